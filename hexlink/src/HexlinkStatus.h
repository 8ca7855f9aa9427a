// Status codes and handle type words of the device access library.
#pragma once

#include <cstdint>

namespace hexlink {

// Signed 64-bit status of every export; 0 is success.
enum Status : int64_t {
  kSuccess = 0,
  kUnknownError = -1,
  kBoardNotFound = -70001,
  kInvalidHandle = -70002,
  kUnknownBoardType = -70003,
  kInvalidComponent = -70004,
  kDllNotFound = -70005,
  kTimeout = -70006,
  kInvalidPath = -70007,
  kTextualError = -70019,  // the detailed text is on the last-error stack
  kNotInitialised = -70020,
  kListTooSmall = -70021,
  kNotComms = -70030,
  kNotCapture = -70031,
  kNotRegmap = -70032,
  kStreamAlreadyInitialised = -70050,
  kInvalidStreamingMode = -70051,
  kPlatformNotImplemented = -70100,
  kNotSupported = -70101,
  kRegisterNotFound = -70201,
  kLutValueNotFound = -70202,
  kOutOfRange = -70203,
  kWrongSpiritVersion = -70204,
  kBadRegisterSize = -70300,
  kScriptLineError = -9000,
  kUserError = -1000000000,
};

// Type word at the start of every record that stands behind a handle.
enum InterfaceTag : uint64_t {
  kTagComms = 100,
  kTagCapture = 101,
  kTagRegmap = 103,
};

}  // namespace hexlink

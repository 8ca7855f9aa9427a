// The bridge board's configuration back-end: its configuration library
// (travik3_...) and the stream set-up functions of its capture library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DynamicLibrary.h"
#include "HexlinkStatus.h"

namespace hexlink {

// Call shapes of the configuration library: 0 or a code of its own.
using Travik3SetupFn = int (*)(uint32_t lanes, uint32_t dataRateMbps);
using Travik3ResetFn = int (*)(uint32_t durationMs);
using Travik3FifoFlushFn = int (*)(uint32_t value);
using Travik3CommandFn = int (*)();
using Travik3VersionFn = int (*)(char* text, uint32_t size);
using Travik3LibInfoFn = const char* (*)();
// And of the capture library's extras.
using Travik3CapResetFn = uint32_t (*)();
using Travik3CapStreamCfgFn = uint32_t (*)(uint8_t channel, uint32_t cmd, uint32_t mode, uint32_t buffer,
                                           uint32_t size, uint32_t extra);
using CapSetMultiBuffersFn = uint32_t (*)(uint32_t count);

class PlatformConfigGrindle {
 public:
  // Size of the device version text.
  static constexpr uint32_t kVersionTextSize = 256;
  // Largest storing set-up: frame buffer size × frame count.
  static constexpr uint64_t kMaxStoringBytes = 188743680;  // 180 MiB

  PlatformConfigGrindle() = default;
  PlatformConfigGrindle(const PlatformConfigGrindle&) = delete;
  PlatformConfigGrindle& operator=(const PlatformConfigGrindle&) = delete;

  // Loads the configuration library from the platform's folder and binds its
  // functions, then the capture library's extras; unloads it again when one
  // is missing.
  int64_t Init(DynamicLibrary* commsLibrary, DynamicLibrary* captureLibrary, const char* platformName,
               const char* libraryName, const char* subFolder, uint32_t busId, uint32_t debug);
  bool Initialised() const { return initialised_ != 0; }

  // Reads the bridge's device version; a "-rc6" device needs its flush abort
  // and status clear before each set-up.
  void ReadDeviceVersion();
  bool Rc6Device() const { return rc6Device_ != 0; }
  // Power on and out of reset of the slot of an address selector (1 or 2;
  // others: nothing); 0 or the library's code.
  int PowerOnUnreset(uint64_t selector, uint32_t durationMs);

  int64_t SetupStreaming(uint64_t selector, uint32_t dataRate, uint8_t lanes, uint64_t bufferSize);
  int64_t SetupStoring(uint64_t selector, uint32_t dataRate, uint8_t lanes, uint64_t bufferSize,
                       uint64_t frameCount);
  // The library information, cut to 255 characters; empty when it gives none.
  int64_t GetBuildInfo(char* text) const;

 private:
  Travik3SetupFn SetupFunction(uint64_t selector) const;

  std::unique_ptr<DynamicLibrary> library_;

 public:
  // Bound functions; null until bound.
  Travik3SetupFn s1_dpc_setup = nullptr;
  Travik3SetupFn s2_dpc_setup = nullptr;
  Travik3ResetFn s1_poweron_unreset = nullptr;
  Travik3ResetFn s2_poweron_unreset = nullptr;
  Travik3CapResetFn Cap_ResetAllStreamsProps = nullptr;
  Travik3CapStreamCfgFn Cap_SetStreamCfg = nullptr;
  Travik3CapResetFn Cap_ForceStopDev = nullptr;
  CapSetMultiBuffersFn SetMultiBuffers = nullptr;
  Travik3FifoFlushFn cap_fifo_flush = nullptr;
  Travik3CommandFn cap_set_flush_abort_cur = nullptr;
  Travik3CommandFn clr_global_status = nullptr;
  Travik3CommandFn reset_status = nullptr;
  Travik3VersionFn get_dev_version_str = nullptr;
  Travik3LibInfoFn lib_info = nullptr;

 private:
  uint8_t rc6Device_ = 0;
  std::string libraryPath_;
  DynamicLibrary* commsLibrary_ = nullptr;
  DynamicLibrary* captureLibrary_ = nullptr;
  std::string platformName_;
  uint32_t initialised_ = 0;
  uint32_t streamsReset_ = 0;
};

}  // namespace hexlink

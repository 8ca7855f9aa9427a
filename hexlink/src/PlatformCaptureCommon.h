// The capture half shared by every platform that grabs frames: its capture
// library and the functions every stream shares.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DynamicLibrary.h"
#include "HexlinkStatus.h"

namespace hexlink {

// Call shapes of the capture contract (Cap_API_...): unsigned 32-bit status, 0 = success.
using CapEnumDevicesFn = uint32_t (*)(uint32_t size, uint8_t* ids, uint32_t* count);
using CapGetErrorTextFn = uint32_t (*)(char* text);  // text: 256 bytes
using CapGetBuildInfoFn = uint32_t (*)(uint32_t* version, char* text);
using CapInitFn = uint32_t (*)(uint32_t board, uint32_t* streamIds, uint32_t* streamCount);
using CapFiniFn = uint32_t (*)();
using CapStartFn = uint32_t (*)(uint32_t stream, uint32_t timeoutMs, uint32_t bufferSize);
using CapStopFn = uint32_t (*)(uint32_t stream, uint32_t timeoutMs);
using CapGrabFromStreamFn = uint32_t (*)(uint32_t stream, uint32_t* bytesUsed, uint8_t* buffer);
using CapSetGrabTimeOutFn = uint32_t (*)(uint32_t stream, uint32_t timeoutMs);
using CapGetNumPropertiesFn = uint32_t (*)();
using CapPropertyFn = uint32_t (*)(uint32_t index, void* property);
using CapSendFrameFn = uint32_t (*)(uint32_t stream, uint8_t* buffer, uint32_t count, uint32_t timeoutMs);

// The functions of a capture library that all its streams share.
struct CaptureFunctionTable {
  CapEnumDevicesFn Enum_Devices = nullptr;
  CapGetErrorTextFn GetErrorText = nullptr;
  CapGetBuildInfoFn GetBuildInfo = nullptr;  // optional
};

class PlatformCaptureCommon {
 public:
  static constexpr size_t kBoardListSize = 64;

  PlatformCaptureCommon() = default;
  PlatformCaptureCommon(const PlatformCaptureCommon&) = delete;
  PlatformCaptureCommon& operator=(const PlatformCaptureCommon&) = delete;
  ~PlatformCaptureCommon() = default;

  // Loads the capture library from the platform's folder and binds the shared
  // functions. May run again: it then replaces the holder and binds anew.
  // A library that does not load pushes "The capture dll '<name>' is not found !!".
  int64_t Init(const char* platformName, const char* dllName, const char* subFolder, uint32_t busId,
               uint32_t debug);
  // The capture library's version word and build text.
  int64_t GetBuildInfo(uint32_t* version, char* text);

  bool IsCaptureLoaded() const { return loaded_ != 0; }
  const CaptureFunctionTable& GetCaptureFunctionTable() const { return functions_; }
  const std::string& CaptureLibraryPath() const { return dllPath_; }
  DynamicLibrary* CaptureLibrary() const { return library_.get(); }

 protected:
  std::string dllPath_;
  uint8_t boardList_[kBoardListSize] = {};
  uint32_t boardCount_ = 0;
  std::unique_ptr<DynamicLibrary> library_;
  CaptureFunctionTable functions_;
  uint32_t loaded_ = 0;
};

BindTable CaptureFunctionBindTable(CaptureFunctionTable& functions);

}  // namespace hexlink

// The capture half shared by every platform that grabs frames: its capture
// library and the functions every stream shares.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// Frame formats of the two frame-grab exports.
inline constexpr uint32_t kCaptureRaw = 80;
inline constexpr uint32_t kCapturePayload = 81;
// Streaming modes of a capture stream.
inline constexpr uint32_t kStreamingModeStreaming = 0;
inline constexpr uint32_t kStreamingModeStoring = 1;

// The record behind a capture handle: one opened capture stream.
struct CaptureInterface {
  uint64_t tag = kTagCapture;
  int64_t boardId = 0;
  uint64_t platformType = 0;
  uint64_t streamId = 0;
  CapInitFn Init = nullptr;
  CapFiniFn Fini = nullptr;
  CapStartFn Start = nullptr;
  CapStopFn Stop = nullptr;
  CapGrabFromStreamFn GrabFromStream = nullptr;
  CapSetGrabTimeOutFn SetGrabTimeOut = nullptr;
  CapGetNumPropertiesFn GetNumProperties = nullptr;
  CapPropertyFn GetProperty = nullptr;
  CapPropertyFn SetProperty = nullptr;
  CapSendFrameFn SendFrame = nullptr;  // optional
  const CaptureFunctionTable* captureFunctions = nullptr;
  uint64_t streamInitialised = 0;
  uint32_t startTimeoutMs = 2000;
  uint32_t stopTimeoutMs = 2000;
  uint64_t requestedSize = 0;
  uint64_t frameCount = 0;
  uint32_t streamingMode = 0;
  uint64_t bufferSize = 0;
  std::unique_ptr<uint8_t[]> buffers[2];
  int32_t bufferIndex = 0;
  uint32_t csi2DataRate = 0;
  uint8_t csi2LaneCount = 0;
};

class PlatformCaptureCommon {
 public:
  static constexpr size_t kBoardListSize = 64;
  // Largest frame buffer: the capture library takes sizes as 32-bit values.
  static constexpr uint64_t kMaxBufferSize = 0xFFFF0000u;

  PlatformCaptureCommon() = default;
  PlatformCaptureCommon(const PlatformCaptureCommon&) = delete;
  PlatformCaptureCommon& operator=(const PlatformCaptureCommon&) = delete;
  // Releases every record still open.
  ~PlatformCaptureCommon();

  // Loads the capture library from the platform's folder and binds the shared
  // functions. May run again: it then replaces the holder and binds anew.
  // A library that does not load pushes "The capture dll '<name>' is not found !!".
  int64_t Init(const char* platformName, const char* dllName, const char* subFolder, uint32_t busId,
               uint32_t debug);
  // The capture library's version word and build text.
  int64_t GetBuildInfo(uint32_t* version, char* text);

  // The capture boards the library lists; at most size ids are written.
  int64_t EnumCapture(uint32_t* list, uint32_t size, uint32_t* count);
  // First half of every platform's GetInterface: a new open record with the
  // stream's functions bound, sharing the stream's initialised state with the
  // open records of the same stream id.
  int64_t OpenCapture(int64_t boardId, uint64_t streamId, uint64_t requestedSize, uint64_t frameCount,
                      uint32_t streamingMode, CaptureInterface** capture);
  int64_t BindStreamFunctions(uint64_t streamId, CaptureInterface* capture);
  // (Re)allocates the record's two zeroed frame buffers of its buffer size.
  int64_t AllocateCaptureBuffers(CaptureInterface* capture);
  // Second half of every platform's GetInterface: refuses a stream another
  // record initialised (-70050), runs the library's initialisation (unless
  // skipped) and gives the record its buffers of bufferSize bytes.
  int64_t InitStream(CaptureInterface* capture, uint32_t captureBoard, uint64_t bufferSize, bool callInit,
                     CaptureInterface** handle);
  // Removes an open record; the last of its stream also finishes the stream.
  // A record that is not open here is left alone (0).
  int64_t ReleaseInterface(CaptureInterface* capture);
  int64_t ReleaseAll();
  bool IsOpen(const CaptureInterface* capture) const;
  const std::vector<CaptureInterface*>& OpenList() const { return open_; }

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
  std::vector<CaptureInterface*> open_;  // owned; freed on release
};

BindTable CaptureFunctionBindTable(CaptureFunctionTable& functions);

}  // namespace hexlink

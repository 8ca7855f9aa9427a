// The lab board's configuration back-end: the grabber configuration library
// (QZRIP_...) with the board's virtual-register handle and a grabber handle
// over it, board identification, sensor reset, GPIO, frame hardware errors,
// and the CSI-2 receiver and grab stream bring-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DynamicLibrary.h"
#include "HexlinkStatus.h"

namespace hexlink {

struct CommsInterface;
struct PlatformHandleBlock;

// Call shapes of the configuration library: 0 or a code of its own.
using QzripGetErrStrFn = const char* (*)(int code);
using QzripGetBrdTypeFn = int (*)(uint64_t grabber, uint32_t* type, char* name);
using QzripGetBuildInfoFn = int (*)(char* text, uint32_t size);
using QzripStreamNewFn = int (*)(uint64_t vreg, uint64_t* grabber);
using QzripStreamNewCFn = int (*)(uint64_t vreg, uint64_t capture, uint64_t* grabber);
using QzripHandleFn = int (*)(uint64_t grabber);
using QzripSetCapFn = int (*)(uint64_t grabber, uint64_t capture);
using QzripStreamTimedFn = int (*)(uint64_t grabber, uint32_t stream, uint32_t timeMs, uint32_t purge);
using QzripIchCfgFn = int (*)(uint64_t grabber, uint8_t ich, uint32_t bufSize, uint32_t lineSize, uint32_t lines);
using QzripIchValueFn = int (*)(uint64_t grabber, uint8_t ich, uint32_t value);
using QzripOchCfgFn = int (*)(uint64_t grabber, uint8_t och, uint32_t ichUse);
using QzripUsbFifoModeFn = int (*)(uint64_t grabber, uint8_t och, uint8_t mode);
using QzripCfgSendFn = int (*)(uint64_t grabber, uint32_t stream, uint32_t frameCount);
using QzripStreamFn = int (*)(uint64_t grabber, uint32_t stream);
using QzripStatusClrFn = int (*)(uint64_t grabber, uint8_t stream);
using QzripLaneMapFn = int (*)(uint64_t grabber, uint8_t lanes, uint8_t* map);
using QzripModeFn = int (*)(uint64_t grabber, uint32_t mode);
using QzripHwCfgFn = int (*)(uint64_t grabber, uint8_t controller);
using QzripGpioFn = int (*)(uint64_t grabber, uint32_t pin, uint32_t value);
using QzripGpioReadFn = int (*)(uint64_t grabber, uint32_t pin, uint8_t* value);
using QzripFrameErrCntFn = int (*)(void* frame, uint32_t length, uint32_t* count);
using QzrVRegNewFn = int32_t (*)(uint64_t* handle, uint32_t board, uint32_t bus);
using QzrVRegDelFn = int32_t (*)(uint64_t handle);
using QzrcErrStringFn = const char* (*)(int code);
using QzrlNbBuffersFn = int (*)(const void* frame, uint32_t length, uint32_t* count);
using QzrlBufferAndMetaFn = int (*)(const void* frame, uint32_t length, unsigned buffer, uint32_t* offset,
                                    uint32_t* size, uint32_t* metaOffset, uint32_t* metaSize);
using QzrgUsbEpsizeFn = int (*)(uint64_t capture, uint32_t* size);
using BoundOnlyFn = void (*)();

// Board numbers by the model name the board reports.
inline constexpr int64_t kBoardZcu104 = 104;
inline constexpr int64_t kBoardZcu102 = 102;
inline constexpr int64_t kBoardUltra96 = 96;
inline constexpr int64_t kBoardMiniQzr = 120;

class PlatformConfigQzrl {
 public:
  PlatformConfigQzrl() = default;
  PlatformConfigQzrl(const PlatformConfigQzrl&) = delete;
  PlatformConfigQzrl& operator=(const PlatformConfigQzrl&) = delete;
  ~PlatformConfigQzrl();

  // Loads the configuration library from the platform's folder and binds its
  // functions and those it needs of the comms and capture libraries.
  int64_t Init(PlatformHandleBlock* handle, DynamicLibrary* commsLibrary, DynamicLibrary* captureLibrary,
               const char* platformName, const char* libraryName, const char* subFolder, uint32_t busId,
               uint32_t debug);
  int64_t BindFunctions();

  bool BoardInitialised() const { return boardInitialised_ != 0; }
  int64_t InitStatus() const { return initStatus_; }
  // What an operation returns while the board is not identified: the
  // configuration's own failure, else a message that it is not identified.
  int64_t NotReadyStatus() const;

  // Makes the board's virtual-register handle (once) and identifies the board.
  int64_t CreateVRegHandle(int64_t boardId, uint32_t bus);
  int64_t GetBoardType();
  // Deletes the grabber and the virtual-register handle (HEXLINKV2_Unload).
  int64_t ReleaseVRegHandle();

  // Sensor reset: the record's reset pin low, then high, durationMs each.
  int64_t Device_Reset(const CommsInterface* comms, uint32_t durationMs);
  int64_t GPIO_Configure(uint32_t pin, uint32_t direction);
  int64_t GPIO_Read(uint32_t pin, uint8_t* value);
  int64_t GPIO_Write(uint32_t pin, uint32_t value);
  int64_t GetFrameHardwareErrors(uint8_t* frame, uint32_t length, uint32_t* count);
  // The configuration library's build text, cut to 255 characters.
  int64_t GetBuildInfo(char* text);
  // Offset and length of a grabbed frame's image data (its buffer 0); false
  // when the frame header is not one the capture library accepts.
  bool LocatePayload(const uint8_t* frame, uint32_t length, uint32_t* offset) const;

  // CSI-2 and grab stream bring-up.
  int64_t SetupStreaming(uint64_t selector, uint8_t lanes, uint64_t bufferSize, const uint8_t* laneMap,
                         uint32_t noDataMode, uint64_t frameCount);
  int64_t SetupStoring(uint64_t selector, uint8_t lanes, uint64_t bufferSize, const uint8_t* laneMap,
                       uint32_t noDataMode, uint64_t frameCount);
  int64_t QZR_ConfigureChannels(uint64_t bufferSize, uint64_t selector, uint8_t outputChannel, uint32_t bulk,
                                uint32_t mux);
  int64_t ConfigureLanesSwap(uint8_t lanes, const uint8_t* laneMap);
  int64_t ConfigureCSI2(uint32_t noDataMode);
  int64_t ConfigureStream(uint8_t outputChannel, uint8_t fifoMode, uint64_t frameCount, uint32_t stream);
  int64_t CSI2_Free(uint32_t timeoutMs);
  int64_t StreamFlush(uint32_t timeoutMs);

  uint64_t VRegHandle() const { return vreg_; }
  uint64_t GrabberHandle() const { return grabber_; }
  uint32_t StreamNumber() const { return streamNumber_; }

 private:
  int64_t Setup(uint64_t selector, uint8_t lanes, uint64_t bufferSize, const uint8_t* laneMap,
                uint32_t noDataMode, uint64_t frameCount, uint8_t fifoMode);
  // "<operation>: [code] text" with the configuration library's text.
  int64_t PushConfigError(const char* operation, int code) const;
  // Makes a grabber handle when none is held.
  int EnsureGrabber();
  void DeleteGrabber();

  std::unique_ptr<DynamicLibrary> library_;

 public:
  // Bound functions; null until bound.
  QzripGetErrStrFn GetErrStr = nullptr;
  QzripGetBrdTypeFn GetBrdType = nullptr;
  QzripGetBuildInfoFn GetBuildInfoFn = nullptr;
  BoundOnlyFn Sensor0_XSdn = nullptr;
  QzripStreamNewFn Stream_New = nullptr;
  QzripStreamNewCFn Stream_NewC = nullptr;
  QzripHandleFn Stream_Del = nullptr;
  QzripSetCapFn Stream_SetCap0 = nullptr;
  QzripSetCapFn Stream_SetCap1 = nullptr;
  BoundOnlyFn Stream_SetIchPresErrMode = nullptr;
  BoundOnlyFn Stream_SetIchMuxErrMode = nullptr;
  QzripIchCfgFn Stream_IchCfg = nullptr;
  QzripIchValueFn Stream_IchCfgMux = nullptr;
  BoundOnlyFn Stream_IchCfgSync = nullptr;
  QzripHandleFn BulkCfgSupported = nullptr;
  BoundOnlyFn Stream_IchMuxBulkCfgIsSupported = nullptr;
  QzripIchValueFn Stream_IchCfgBulk = nullptr;
  QzripOchCfgFn Stream_OchCfg = nullptr;
  BoundOnlyFn Stream_OchCfgFull = nullptr;
  QzripUsbFifoModeFn Stream_SetUsbFifoMode = nullptr;
  QzripCfgSendFn Stream_CfgSend = nullptr;
  QzripStreamFn Stream_Start = nullptr;
  QzripStreamTimedFn Stream_StopFlush = nullptr;
  QzripStreamTimedFn Stream_Reset = nullptr;
  BoundOnlyFn Stream_StopCmd = nullptr;
  BoundOnlyFn Stream_Decfg = nullptr;
  BoundOnlyFn Stream_OFlushCmd = nullptr;
  QzripHandleFn Stream_CfgClear = nullptr;
  QzripIchValueFn Stream_IchCfgErrMeta = nullptr;  // optional
  QzripStatusClrFn Stream_StrStatusClr = nullptr;
  BoundOnlyFn Csi_SetDefCfg = nullptr;
  BoundOnlyFn Csi_SetLaneNb = nullptr;
  BoundOnlyFn Csi_SetLaneMapSingle = nullptr;
  QzripLaneMapFn Csi_SetLaneMapArray = nullptr;
  QzripModeFn Csi_SetNoDataMode = nullptr;
  QzripModeFn Csi_SetStreamMode = nullptr;
  QzripHwCfgFn Csi_HwCfg = nullptr;
  QzrlNbBuffersFn nb_buffers = nullptr;
  QzrlBufferAndMetaFn get_buffer_and_meta = nullptr;
  QzripGpioFn GPIO_ConfigureFn = nullptr;
  QzripGpioFn GPIO_WriteFn = nullptr;
  QzripGpioReadFn GPIO_ReadFn = nullptr;
  QzrVRegNewFn VReg_New = nullptr;
  QzrVRegDelFn VReg_Del = nullptr;
  QzrcErrStringFn get_err_string = nullptr;
  QzrgUsbEpsizeFn usb_epsize = nullptr;
  QzripFrameErrCntFn GetCapFrameErrCnt = nullptr;

 private:
  uint32_t boardInitialised_ = 0;
  int64_t initStatus_ = 1;
  std::string libraryPath_;
  std::string platformName_;
  DynamicLibrary* commsLibrary_ = nullptr;
  DynamicLibrary* captureLibrary_ = nullptr;
  PlatformHandleBlock* handle_ = nullptr;
  uint64_t vreg_ = 0;
  uint64_t grabber_ = 0;
  uint32_t streamNumber_ = 0;
};

}  // namespace hexlink

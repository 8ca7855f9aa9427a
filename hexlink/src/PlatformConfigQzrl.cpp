/*
 * Brings up the board through three libraries and configures its capture stream and GPIO pins.
 * Init binds the functions, then CreateVRegHandle opens the virtual-register handle vreg_ and
 * identifies the board; the methods that work on the board refuse to run before that. Stream and
 * GPIO calls share one grabber handle, grabber_, which is made from vreg_ on demand and must be
 * deleted before it. A set-up replaces the grabber, configures channel, lanes and CSI-2, then
 * sends and starts stream 0. Library codes become textual errors through PushConfigError.
 */
#include "PlatformConfigQzrl.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "LastErrorStack.h"
#include "Platform.h"
#include "PlatformCommsCommon.h"
#include "TraceLog.h"

namespace hexlink {
namespace {
[[maybe_unused]] const int kTraceLevel = 1024;

// Fixed values of the bring-up.
constexpr uint32_t kLineSize = 4096;
constexpr uint32_t kInputMuxCsi2 = 3;
constexpr uint32_t kCsi2StreamStore = 1;
constexpr uint8_t kCsi2Controller = 0;
constexpr uint32_t kStopResetTimeoutMs = 500;
constexpr uint32_t kPurgeOutput0 = 1;
constexpr uint32_t kPurgeAll = 0xFFFFFFFFu;
constexpr uint64_t kMinStreamingFrames = 5;
constexpr uint32_t kMaxLanes = 4;
constexpr size_t kBoardNameSize = 128;

// Sleeps against the steady clock, so a change of the system time cannot shorten or stretch the
// wait.
void WaitFor(std::chrono::steady_clock::duration duration) {
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + duration);
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

struct BoardModel {
  const char* name;
  int64_t number;
};
// Names as the library reports them, matched exactly and with case. The number found here later
// picks the default lane map.
const BoardModel kBoardModels[] = {
    {"ZCU104", kBoardZcu104}, {"ZCU100", kBoardUltra96}, {"ZCU102", kBoardZcu102}, {"ZEZOVAV", kBoardMiniQzr}};
}  // namespace

// The library stays loaded, as the board libraries do until the process ends:
// this runs while the process exits, and the other libraries may still use it.
PlatformConfigQzrl::~PlatformConfigQzrl() {
  if (commsLibrary_ != nullptr) ReleaseVRegHandle();
}

int64_t PlatformConfigQzrl::Init(PlatformHandleBlock* handle, DynamicLibrary* commsLibrary,
                                 DynamicLibrary* captureLibrary, const char* platformName, const char* libraryName,
                                 const char* subFolder, uint32_t busId, uint32_t debug) {
  (void)busId;
  handle_ = handle;
  commsLibrary_ = commsLibrary;
  captureLibrary_ = captureLibrary;
  platformName_ = std::string(OrEmpty(platformName)).substr(0, kMaxNameLength);
  libraryPath_ = BuildLibraryPath(platformName_.c_str(), libraryName, subFolder, debug);
  HEXLINK_TRACE("Config dll path = ", libraryPath_, "\n");
  library_ = std::make_unique<DynamicLibrary>();
  library_->SetPath(libraryPath_);
  if (!library_->Load()) {
    library_.reset();
    return PushLastErrorF("The config dll '%s' is not found !!", OrEmpty(libraryName));
  }
  // The status is kept because later calls hand it back: after a failed bind, CreateVRegHandle,
  // GetBuildInfo and NotReadyStatus return this same value.
  initStatus_ = BindFunctions();
  if (initStatus_ != kSuccess) {
    library_->Free();
    library_.reset();
  }
  return initStatus_;
}

// Binds from three libraries in turn and stops at the first failure. Only Stream_IchCfgErrMeta is
// optional, so it is the one stream function ConfigureStream has to test for null.
int64_t PlatformConfigQzrl::BindFunctions() {
  const BindTable config = {
      Bind(GetErrStr, "QZRIP_GetErrStr"),
      Bind(GetBrdType, "QZRIP_GetBrdType"),
      Bind(GetBuildInfoFn, "QZRIP_GetBuildInfo"),
      Bind(Sensor0_XSdn, "QZRIP_Sensor0_XSdn"),
      Bind(Stream_New, "QZRIP_Stream_New"),
      Bind(Stream_NewC, "QZRIP_Stream_NewC"),
      Bind(Stream_Del, "QZRIP_Stream_Del"),
      Bind(Stream_SetCap0, "QZRIP_Stream_SetCap0"),
      Bind(Stream_SetCap1, "QZRIP_Stream_SetCap1"),
      Bind(Stream_SetIchPresErrMode, "QZRIP_Stream_SetIchPresErrMode"),
      Bind(Stream_SetIchMuxErrMode, "QZRIP_Stream_SetIchMuxErrMode"),
      Bind(Stream_IchCfg, "QZRIP_Stream_IchCfg"),
      Bind(Stream_IchCfgMux, "QZRIP_Stream_IchCfgMux"),
      Bind(Stream_IchCfgSync, "QZRIP_Stream_IchCfgSync"),
      Bind(BulkCfgSupported, "QZRIP_BulkCfgSupported"),
      Bind(Stream_IchMuxBulkCfgIsSupported, "QZRIP_Stream_IchMuxBulkCfgIsSupported"),
      Bind(Stream_IchCfgBulk, "QZRIP_Stream_IchCfgBulk"),
      Bind(Stream_OchCfg, "QZRIP_Stream_OchCfg"),
      Bind(Stream_OchCfgFull, "QZRIP_Stream_OchCfgFull"),
      Bind(Stream_SetUsbFifoMode, "QZRIP_Stream_SetUsbFifoMode"),
      Bind(Stream_CfgSend, "QZRIP_Stream_CfgSend"),
      Bind(Stream_Start, "QZRIP_Stream_Start"),
      Bind(Stream_StopFlush, "QZRIP_Stream_StopFlush"),
      Bind(Stream_Reset, "QZRIP_Stream_Reset"),
      Bind(Stream_StopCmd, "QZRIP_Stream_StopCmd"),
      Bind(Stream_Decfg, "QZRIP_Stream_Decfg"),
      Bind(Stream_OFlushCmd, "QZRIP_Stream_OFlushCmd"),
      Bind(Stream_CfgClear, "QZRIP_Stream_CfgClear"),
      Bind(Stream_StrStatusClr, "QZRIP_Stream_StrStatusClr"),
      Bind(Stream_IchCfgErrMeta, "QZRIP_Stream_IchCfgErrMeta", /*optional=*/true),
      Bind(Csi_SetDefCfg, "QZRIP_Csi_SetDefCfg"),
      Bind(Csi_SetLaneNb, "QZRIP_Csi_SetLaneNb"),
      Bind(Csi_SetLaneMapSingle, "QZRIP_Csi_SetLaneMapSingle"),
      Bind(Csi_SetLaneMapArray, "QZRIP_Csi_SetLaneMapArray"),
      Bind(Csi_SetNoDataMode, "QZRIP_Csi_SetNoDataMode"),
      Bind(Csi_SetStreamMode, "QZRIP_Csi_SetStreamMode"),
      Bind(Csi_HwCfg, "QZRIP_Csi_HwCfg"),
      Bind(GPIO_ConfigureFn, "QZRIP_GPIO_Configure"),
      Bind(GPIO_WriteFn, "QZRIP_GPIO_Write"),
      Bind(GPIO_ReadFn, "QZRIP_GPIO_Read"),
      Bind(GetCapFrameErrCnt, "QZRIP_GetCapFrameErrCnt"),
  };
  // The hexlink:: qualifier is needed, as the member of the same name hides the free function. The
  // bare test of the status relies on kSuccess being 0.
  if (const int64_t status = hexlink::BindFunctions(config, *library_)) return status;
  if (commsLibrary_ == nullptr || captureLibrary_ == nullptr) return kNotInitialised;
  const BindTable comms = {
      Bind(VReg_New, "QZR_VReg_New"),
      Bind(VReg_Del, "QZR_VReg_Del"),
      Bind(get_err_string, "qzrc_get_err_string"),
  };
  if (const int64_t status = hexlink::BindFunctions(comms, *commsLibrary_)) return status;
  const BindTable capture = {
      Bind(nb_buffers, "QZRL_nb_buffers"),
      Bind(get_buffer_and_meta, "QZRL_get_buffer_and_meta"),
      Bind(usb_epsize, "QZRG_usb_epsize"),
  };
  return hexlink::BindFunctions(capture, *captureLibrary_);
}

// Tells two cases apart: a failed bind returns its own status without a new error, while a good
// bind without an identified board pushes a message.
int64_t PlatformConfigQzrl::NotReadyStatus() const {
  if (initStatus_ != kSuccess) return initStatus_;
  return PushLastErrorF("The board is not identified: open a comms interface on it first ");
}

// Returns kTextualError whatever the library's code was; the code itself survives in the message
// and in the pushed value. It is sign-extended there, so -5 is stored as 0xFFFFFFFFFFFFFFFB.
int64_t PlatformConfigQzrl::PushConfigError(const char* operation, int code) const {
  const char* text = GetErrStr != nullptr ? GetErrStr(code) : nullptr;
  char message[LastErrorStack::kFormatBufferSize] = {};
  std::snprintf(message, sizeof message, "%s: [%d] %s", operation, code, OrEmpty(text));
  PushLastError(message, kTextualError, static_cast<uint64_t>(static_cast<int64_t>(code)));
  return kTextualError;
}

// An open handle is reused, and the board id and bus are then not looked at. When only the
// identification fails, vreg_ stays open, so the next call repeats just that step.
int64_t PlatformConfigQzrl::CreateVRegHandle(int64_t boardId, uint32_t bus) {
  if (initStatus_ != kSuccess) return initStatus_;
  if (vreg_ == 0) {
    const int32_t code = VReg_New(&vreg_, static_cast<uint32_t>(boardId), bus);
    if (code != 0) {
      // Cleared so that a value left by the failed call is not taken for an open handle on the
      // next try.
      vreg_ = 0;
      const char* text = get_err_string != nullptr ? get_err_string(code) : nullptr;
      char message[LastErrorStack::kFormatBufferSize] = {};
      std::snprintf(message, sizeof message, "%s: [%d] %s", "PlatformConfigQzrl::CreateVRegHandle", code,
                    OrEmpty(text));
      // Here the code is widened without its sign, unlike in PushConfigError: -5 is stored as
      // 0x00000000FFFFFFFB.
      PushLastError(message, kTextualError, static_cast<uint32_t>(code));
      return kTextualError;
    }
  }
  const int64_t status = GetBoardType();
  if (status == kSuccess) boardInitialised_ = 1;
  return status;
}

// Identifies the board through a short-lived stream handle of its own, so grabber_ is not touched.
// The reported name decides, not the type number; a name outside the table leaves the block's
// boardNumber as it was.
int64_t PlatformConfigQzrl::GetBoardType() {
  WaitFor(std::chrono::microseconds(200));
  uint64_t temporary = 0;
  int code = Stream_NewC(vreg_, 0, &temporary);
  if (code == 0) {
    uint32_t type = 0;
    char name[kBoardNameSize] = {};
    code = GetBrdType(temporary, &type, name);
    name[sizeof name - 1] = '\0';
    for (const BoardModel& model : kBoardModels) {
      if (std::strcmp(name, model.name) == 0 && handle_ != nullptr) handle_->boardNumber = model.number;
    }
    HEXLINK_TRACE("BOARD Type DETECTED : ", handle_ != nullptr ? handle_->boardNumber : 0, "\n");
    // The temporary handle is deleted even when the type query failed, and the earlier code wins
    // over the one from the delete.
    const int deleted = Stream_Del(temporary);
    if (code == 0) code = deleted;
  }
  if (code != 0) return PushConfigError("PlatformConfigQzrl::GetBoardType", code);
  return kSuccess;
}

// May run on an object that never bound its functions, such as from the destructor, hence the null
// test. Clearing the handle makes a repeated call harmless.
void PlatformConfigQzrl::DeleteGrabber() {
  if (grabber_ != 0 && Stream_Del != nullptr) Stream_Del(grabber_);
  grabber_ = 0;
}

// Makes the shared grabber on first use and returns the library's code. The handle then stays open
// for later GPIO and flush calls until a reset, a set-up, CSI2_Free or the release of vreg_
// deletes it.
int PlatformConfigQzrl::EnsureGrabber() {
  if (grabber_ != 0) return 0;
  const int code = Stream_New(vreg_, &grabber_);
  if (code != 0) grabber_ = 0;
  return code;
}

int64_t PlatformConfigQzrl::ReleaseVRegHandle() {
  // The grabber handle works over the virtual-register handle; it goes first.
  DeleteGrabber();
  if (vreg_ != 0 && VReg_Del != nullptr) VReg_Del(vreg_);
  vreg_ = 0;
  return kSuccess;
}

// Drives the pin low, waits, drives it high and waits again, so a duration of 10 ms takes at least
// 20 ms. It works on a fresh grabber and deletes it on success and failure alike, so a stream
// configured earlier has to be set up again afterwards.
int64_t PlatformConfigQzrl::Device_Reset(const CommsInterface* comms, uint32_t durationMs) {
  // vreg_ is tested on its own because ReleaseVRegHandle clears it but leaves boardInitialised_
  // set.
  if (!BoardInitialised() || vreg_ == 0) return NotReadyStatus();
  DeleteGrabber();
  const uint32_t pin = static_cast<uint32_t>(comms->resetPin);
  int code = Stream_New(vreg_, &grabber_);
  if (code != 0) grabber_ = 0;
  // Pin 0, the sensor's shutdown pin, is an output already.
  if (code == 0 && pin != 0) code = GPIO_ConfigureFn(grabber_, pin, 0);
  if (code == 0) code = GPIO_WriteFn(grabber_, pin, 0);
  if (code == 0) {
    WaitFor(std::chrono::milliseconds(durationMs));
    code = GPIO_WriteFn(grabber_, pin, 1);
  }
  if (code == 0) WaitFor(std::chrono::milliseconds(durationMs));
  DeleteGrabber();
  if (code != 0) return PushConfigError("PlatformConfigQzrl::Device_Reset", code);
  return kSuccess;
}

int64_t PlatformConfigQzrl::GPIO_Configure(uint32_t pin, uint32_t direction) {
  if (!BoardInitialised() || vreg_ == 0) return NotReadyStatus();
  // Takes 0 or 1; Device_Reset passes 0 for the pin it is about to drive, so 0 is the output
  // direction.
  if (direction > 1) {
    return PushLastErrorF(
        "The direction must be either HEXLINKV2_GPIO_DIRECTION_OUTPUT or HEXLINKV2_GPIO_DIRECTION_INPUT");
  }
  int code = EnsureGrabber();
  if (code == 0) code = GPIO_ConfigureFn(grabber_, pin, direction);
  if (code != 0) return PushConfigError("PlatformConfigQzrl::GPIO_Configure", code);
  return kSuccess;
}

int64_t PlatformConfigQzrl::GPIO_Read(uint32_t pin, uint8_t* value) {
  if (!BoardInitialised() || vreg_ == 0) return NotReadyStatus();
  uint8_t level = 0;
  int code = EnsureGrabber();
  if (code == 0) code = GPIO_ReadFn(grabber_, pin, &level);
  if (code != 0) return PushConfigError("PlatformConfigQzrl::GPIO_Read", code);
  // Written only after a successful read; a caller that passes null still learns whether the read
  // worked.
  if (value != nullptr) *value = level;
  return kSuccess;
}

int64_t PlatformConfigQzrl::GPIO_Write(uint32_t pin, uint32_t value) {
  if (!BoardInitialised() || vreg_ == 0) return NotReadyStatus();
  int code = EnsureGrabber();
  if (code == 0) code = GPIO_WriteFn(grabber_, pin, value);
  if (code != 0) return PushConfigError("PlatformConfigQzrl::GPIO_Write", code);
  return kSuccess;
}

// Works on the bytes of a captured frame and passes no handle to the library, so unlike the GPIO
// calls it does not need vreg_ to be open.
int64_t PlatformConfigQzrl::GetFrameHardwareErrors(uint8_t* frame, uint32_t length, uint32_t* count) {
  if (!BoardInitialised()) return NotReadyStatus();
  if (frame == nullptr || count == nullptr) {
    return PushLastErrorF("PlatformConfigQzrl::GetFrameHardwareErrors: the frame and the count must be given ");
  }
  const int code = GetCapFrameErrCnt(frame, length, count);
  if (code != 0) return PushConfigError("PlatformConfigQzrl::GetFrameHardwareErrors", code);
  return kSuccess;
}

int64_t PlatformConfigQzrl::GetBuildInfo(char* text) {
  // Needs only a successful bind, not an identified board.
  if (initStatus_ != kSuccess || GetBuildInfoFn == nullptr) return initStatus_ != kSuccess ? initStatus_ : kNotInitialised;
  // The library's text is longer than a caller's 256 bytes: it gets room for
  // all of it, and the caller the first 255 characters.
  std::vector<char> scratch(kLibraryBuildInfoScratch, '\0');
  const int code = GetBuildInfoFn(scratch.data(), static_cast<uint32_t>(scratch.size()));
  if (code != 0) return PushConfigError("PlatformConfigQzrl::GetBuildInfo", code);
  scratch.back() = '\0';
  CopyTruncated(text, kLibraryTextSize, scratch.data());
  return kSuccess;
}

// Returns false without pushing an error and leaves *offset untouched when no payload is found. An
// offset of 0 counts as not found. For a length of 4096, an offset of 4096 still passes and 4097
// does not, so the payload may be empty.
bool PlatformConfigQzrl::LocatePayload(const uint8_t* frame, uint32_t length, uint32_t* offset) const {
  if (get_buffer_and_meta == nullptr) return false;
  uint32_t bufferOffset = 0, bufferLength = 0, metaOffset = 0, metaLength = 0;
  const int code = get_buffer_and_meta(frame, length, 0, &bufferOffset, &bufferLength, &metaOffset, &metaLength);
  if (code != 0 || bufferOffset == 0 || bufferOffset > length) return false;
  *offset = bufferOffset;
  return true;
}

// ---- CSI-2 and grab stream ------------------------------------------------------

int64_t PlatformConfigQzrl::SetupStreaming(uint64_t selector, uint8_t lanes, uint64_t bufferSize,
                                           const uint8_t* laneMap, uint32_t noDataMode, uint64_t frameCount) {
  // Raises small counts to the minimum: 0 or 3 frames become 5, while 8 stays 8. Storing passes
  // its count on unchanged.
  return Setup(selector, lanes, bufferSize, laneMap, noDataMode,
               frameCount < kMinStreamingFrames ? kMinStreamingFrames : frameCount, 1);
}

int64_t PlatformConfigQzrl::SetupStoring(uint64_t selector, uint8_t lanes, uint64_t bufferSize,
                                         const uint8_t* laneMap, uint32_t noDataMode, uint64_t frameCount) {
  return Setup(selector, lanes, bufferSize, laneMap, noDataMode, frameCount, 0);
}

// The order matters: QZR_ConfigureChannels makes the grabber that the later steps use, and
// ConfigureStream comes last because it starts the stream. After a failure partway the grabber
// stays open; the next set-up or CSI2_Free deletes it.
int64_t PlatformConfigQzrl::Setup(uint64_t selector, uint8_t lanes, uint64_t bufferSize, const uint8_t* laneMap,
                                  uint32_t noDataMode, uint64_t frameCount, uint8_t fifoMode) {
  if (!BoardInitialised() || vreg_ == 0) return NotReadyStatus();
  if (int64_t status = QZR_ConfigureChannels(bufferSize, selector, 0, 0, kInputMuxCsi2)) return status;
  if (int64_t status = ConfigureLanesSwap(lanes, laneMap)) return status;
  if (int64_t status = ConfigureCSI2(noDataMode)) return status;
  return ConfigureStream(0, fifoMode, frameCount, 0);
}

int64_t PlatformConfigQzrl::QZR_ConfigureChannels(uint64_t bufferSize, uint64_t selector, uint8_t outputChannel,
                                                  uint32_t bulk, uint32_t mux) {
  static const char kOperation[] = "PlatformConfigQzrl::QZR_ConfigureChannels";
  if (!BoardInitialised() || vreg_ == 0) return NotReadyStatus();
  // The capture stream reads USB output 0 only, and the stream that is sent,
  // started, stopped and flushed is stream 0: input channel 1 and output 1
  // could never deliver a frame to it.
  if (selector == 2) {
    return PushLastErrorF("%s: address selector 2 (input channel 1, USB output 1) is not supported ",
                          kOperation);
  }
  // One line of 4096 bytes is taken off, and the rest must be a non-zero multiple of 4096 that
  // fits 32 bits. A size of 12288 leaves 8192, which is 2 lines. A size of 10000 leaves 5904,
  // which rounds up to 2 lines or 8192 bytes and is refused, as is 4096, which leaves nothing.
  const uint64_t channelBuffer = bufferSize > kLineSize ? bufferSize - kLineSize : 0;
  const uint64_t lines = (channelBuffer + kLineSize - 1) / kLineSize;
  if (channelBuffer == 0 || channelBuffer > UINT32_MAX || lines * kLineSize > channelBuffer) {
    return PushLastErrorF("%s: Error LineSZ*LineNb > BuffSize ", kOperation);
  }
  // Deletes the old grabber directly instead of through DeleteGrabber, because a failed delete has
  // to be reported here. The handle is cleared first either way, so it is not deleted twice.
  if (grabber_ != 0) {
    const int code = Stream_Del(grabber_);
    grabber_ = 0;
    if (code != 0) return PushConfigError(kOperation, code);
  }
  int code = Stream_New(vreg_, &grabber_);
  if (code != 0) {
    grabber_ = 0;
    return PushConfigError(kOperation, code);
  }
  const uint8_t channel = 0;
  streamNumber_ = 0;
  code = Stream_SetCap0(grabber_, 0);
  // The stream is stopped, flushed and reset before the new channel settings are applied, so that
  // nothing from an earlier run carries over into them.
  if (code == 0) code = Stream_StopFlush(grabber_, streamNumber_, kStopResetTimeoutMs, kPurgeOutput0);
  if (code == 0) code = Stream_Reset(grabber_, streamNumber_, kStopResetTimeoutMs, kPurgeAll);
  if (code == 0) {
    code = Stream_IchCfg(grabber_, channel, static_cast<uint32_t>(channelBuffer), kLineSize,
                         static_cast<uint32_t>(lines));
  }
  if (code == 0) code = Stream_IchCfgMux(grabber_, channel, mux);
  // A result of 0 means that bulk configuration is supported. Any other result just skips the step
  // and is not treated as an error.
  if (code == 0 && BulkCfgSupported(grabber_) == 0) code = Stream_IchCfgBulk(grabber_, channel, bulk);
  // The last argument is a bit mask of input channels: channel 0 gives 1u << 0 = 1.
  if (code == 0) code = Stream_OchCfg(grabber_, outputChannel, 1u << channel);
  if (code != 0) return PushConfigError(kOperation, code);
  return kSuccess;
}

// Uses the caller's lane map if there is one, otherwise a default chosen by the board number from
// GetBoardType. The grabber must already exist.
int64_t PlatformConfigQzrl::ConfigureLanesSwap(uint8_t lanes, const uint8_t* laneMap) {
  static const char kOperation[] = "PlatformConfigQzrl::ConfigureLanesSwap";
  // The lane maps hold four lanes.
  if (lanes < 1 || lanes > kMaxLanes) {
    return PushLastErrorF("%s: the lane count must be 1 to %u instead of %u ", kOperation, kMaxLanes,
                          static_cast<unsigned>(lanes));
  }
  // This order stays in force for boards other than the two tested below, including one whose
  // number is not known.
  uint8_t map[kMaxLanes] = {2, 3, 1, 4};
  if (laneMap != nullptr) {
    // Reads exactly as many entries as there are lanes, so the caller's map must hold that many;
    // the check above keeps the copy inside the four-entry array. With 2 lanes and a map of 1, 2
    // the array becomes 1, 2, 1, 4, and the library is told that 2 lanes count.
    std::memcpy(map, laneMap, lanes);
  } else {
    HEXLINK_TRACE("Use default line swap\n");
    const int64_t board = handle_ != nullptr ? handle_->boardNumber : 0;
    if (board == kBoardMiniQzr) {
      const uint8_t mini[kMaxLanes] = {4, 2, 3, 1};
      std::memcpy(map, mini, sizeof map);
    } else if (board == kBoardUltra96) {
      const uint8_t ultra[kMaxLanes] = {1, 2, 3, 4};
      std::memcpy(map, ultra, sizeof map);
    }
  }
  const int code = Csi_SetLaneMapArray(grabber_, lanes, map);
  if (code != 0) return PushConfigError(kOperation, code);
  return kSuccess;
}

// Streaming and storing use the same CSI-2 stream mode; they differ only in the FIFO mode and the
// frame count given to ConfigureStream.
int64_t PlatformConfigQzrl::ConfigureCSI2(uint32_t noDataMode) {
  int code = Csi_SetNoDataMode(grabber_, noDataMode);
  if (code == 0) code = Csi_SetStreamMode(grabber_, kCsi2StreamStore);
  if (code == 0) code = Csi_HwCfg(grabber_, kCsi2Controller);
  if (code != 0) return PushConfigError("PlatformConfigQzrl::ConfigureCSI2", code);
  return kSuccess;
}

// The FIFO mode is 1 for streaming and 0 for storing. FIFO mode and error metadata are set before
// the configuration is sent, and the start comes last.
int64_t PlatformConfigQzrl::ConfigureStream(uint8_t outputChannel, uint8_t fifoMode, uint64_t frameCount,
                                            uint32_t stream) {
  int code = Stream_SetUsbFifoMode(grabber_, outputChannel, fifoMode);
  // The board then records its error counts in each frame's metadata.
  if (code == 0 && Stream_IchCfgErrMeta != nullptr) {
    code = Stream_IchCfgErrMeta(grabber_, static_cast<uint8_t>(stream), 1);
  }
  if (code == 0) code = Stream_CfgSend(grabber_, stream, static_cast<uint32_t>(frameCount));
  if (code == 0) code = Stream_Start(grabber_, stream);
  if (code != 0) return PushConfigError("PlatformConfigQzrl::ConfigureStream", code);
  return kSuccess;
}

// Succeeds at once when no grabber is open, so it can be called repeatedly. vreg_ needs no test:
// ReleaseVRegHandle deletes the grabber first, so an open grabber implies an open vreg_.
int64_t PlatformConfigQzrl::CSI2_Free(uint32_t timeoutMs) {
  if (!BoardInitialised()) return NotReadyStatus();
  if (grabber_ == 0) return kSuccess;
  HEXLINK_TRACE("Call QZRIP_Stream_StopFlush\n");
  int code = Stream_StopFlush(grabber_, streamNumber_, timeoutMs, kPurgeOutput0);
  if (code == 0) code = Stream_StrStatusClr(grabber_, static_cast<uint8_t>(streamNumber_));
  // The grabber is deleted even if the flush failed, so the next set-up starts without one. The
  // first failure is the one reported.
  const int deleted = Stream_Del(grabber_);
  grabber_ = 0;
  if (code == 0) code = deleted;
  HEXLINK_TRACE("End of clean\n");
  if (code != 0) return PushConfigError("PlatformConfigQzrl::CSI2_Free", code);
  return kSuccess;
}

// Flushes and starts the stream again but keeps the grabber, where CSI2_Free gives it up. A
// failure in any step skips the rest, so the stream is then not restarted.
int64_t PlatformConfigQzrl::StreamFlush(uint32_t timeoutMs) {
  static const char kOperation[] = "PlatformConfigQzrl::StreamFlush";
  if (!BoardInitialised() || vreg_ == 0) return NotReadyStatus();
  int code = EnsureGrabber();
  if (code == 0) code = Stream_StopFlush(grabber_, streamNumber_, timeoutMs, kPurgeOutput0);
  if (code == 0) code = Stream_StrStatusClr(grabber_, static_cast<uint8_t>(streamNumber_));
  if (code == 0) code = Stream_CfgClear(grabber_);
  if (code == 0) code = Stream_Start(grabber_, streamNumber_);
  if (code != 0) return PushConfigError(kOperation, code);
  return kSuccess;
}

}  // namespace hexlink

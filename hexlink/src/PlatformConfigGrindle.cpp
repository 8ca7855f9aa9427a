/*
 * Drives the bridge board through function pointers bound at run time from its configuration
 * library and the capture library. Init has to succeed first, since the other methods call through
 * the pointers it binds. ReadDeviceVersion belongs between Init and the first set-up, because the
 * flag it raises adds two calls to both set-up sequences. Each set-up is a chain of library calls
 * that stops at the first non-zero code and turns that code into a pushed error.
 */
#include "PlatformConfigGrindle.h"

#include <cstring>

#include "LastErrorStack.h"
#include "PlatformCommsCommon.h"
#include "TraceLog.h"

namespace hexlink {
namespace {
[[maybe_unused]] const int kTraceLevel = 1024;

// Stream configuration of the capture library's extras.
constexpr uint32_t kStreamCmd = 1;
constexpr uint32_t kStreamingMode = 0x1713;
constexpr uint32_t kStreamingBuffers = 3;
constexpr uint32_t kStoringMode = 0x24713;
constexpr uint32_t kFifoFlush = 128;

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }
}  // namespace

// The platform name is cut to kMaxNameLength before the path is built, so the path holds the cut
// name. The object counts as initialised only once both bind tables went through; on a failed bind
// the configuration library is unloaded and the bind status is returned.
int64_t PlatformConfigGrindle::Init(DynamicLibrary* commsLibrary, DynamicLibrary* captureLibrary,
                                    const char* platformName, const char* libraryName, const char* subFolder,
                                    uint32_t, uint32_t debug) {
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
  const BindTable config = {
      Bind(s1_dpc_setup, "travik3_s1_dpc_setup"),
      Bind(s2_dpc_setup, "travik3_s2_dpc_setup"),
      Bind(s1_poweron_unreset, "travik3_s1_poweron_unreset"),
      Bind(s2_poweron_unreset, "travik3_s2_poweron_unreset"),
      Bind(cap_fifo_flush, "travik3_cap_fifo_flush"),
      Bind(cap_set_flush_abort_cur, "travik3_cap_set_flush_abort_cur"),
      Bind(clr_global_status, "travik3_clr_global_status"),
      Bind(reset_status, "travik3_reset_status"),
      Bind(get_dev_version_str, "travik3_get_dev_version_str"),
      Bind(lib_info, "travik3_lib_info"),
  };
  int64_t status = BindFunctions(config, *library_);
  if (status == kSuccess) {
    // A missing capture library takes the same clean-up path below as a failed bind.
    if (captureLibrary_ == nullptr) {
      status = kNotInitialised;
    } else {
      const BindTable capture = {
          Bind(Cap_ResetAllStreamsProps, "Travik3_Cap_ResetAllStreamsProps"),
          Bind(Cap_SetStreamCfg, "Travik3_Cap_SetStreamCfg"),
          Bind(SetMultiBuffers, "Cap_API_SetMultiBuffers"),
          Bind(Cap_ForceStopDev, "Travik3_Cap_ForceStopDev"),
      };
      status = BindFunctions(capture, *captureLibrary_);
    }
  }
  if (status != kSuccess) {
    library_->Free();
    library_.reset();
    return status;
  }
  initialised_ = 1;
  return kSuccess;
}

// The code of the version call is not looked at: if the library writes nothing, the zeroed buffer
// gives an empty text, which does not match. The flag is only ever raised here, never lowered.
void PlatformConfigGrindle::ReadDeviceVersion() {
  char text[kVersionTextSize] = {};
  get_dev_version_str(text, sizeof text);
  text[sizeof text - 1] = '\0';
  HEXLINK_TRACE("Device version : ", text, "\n");
  if (std::strlen(text) >= 4 && std::strstr(text, "-rc6") != nullptr) rc6Device_ = 1;
}

int PlatformConfigGrindle::PowerOnUnreset(uint64_t selector, uint32_t durationMs) {
  if (selector == 1) return s1_poweron_unreset(durationMs);
  if (selector == 2) return s2_poweron_unreset(durationMs);
  return 0;
}

// Any selector other than 2 gets the slot 1 function, whereas PowerOnUnreset does nothing for
// selectors other than 1 and 2.
Travik3SetupFn PlatformConfigGrindle::SetupFunction(uint64_t selector) const {
  return selector == 2 ? s2_dpc_setup : s1_dpc_setup;
}

int64_t PlatformConfigGrindle::SetupStreaming(uint64_t selector, uint32_t dataRate, uint8_t lanes,
                                              uint64_t bufferSize) {
  const uint8_t channel = selector == 2 ? 1 : 0;
  HEXLINK_TRACE("SetupStreaming NbLaneUsed=", static_cast<unsigned>(lanes), " DataBitsRateInMbps=", dataRate, "\n");
  int64_t code = 0;
  if (rc6Device_ != 0) {
    code = cap_set_flush_abort_cur();
    if (code == 0) code = clr_global_status();
  }
  // Streaming resets the stream properties once per object, not on each set-up. The flag is raised
  // only after the reset succeeded, so a failed one is tried again on the next call.
  if (code == 0 && streamsReset_ == 0) {
    code = Cap_ResetAllStreamsProps();
    if (code == 0) streamsReset_ = 1;
  }
  if (code == 0) code = SetupFunction(selector)(lanes, dataRate);
  if (code == 0) {
    code = Cap_SetStreamCfg(channel, kStreamCmd, kStreamingMode, kStreamingBuffers,
                            static_cast<uint32_t>(bufferSize), 1);
  }
  if (code != 0) {
    return PushLastErrorF("Error in CSI2_InitStreaming : ErrorWQSDK = %d \n", static_cast<int>(code));
  }
  return kSuccess;
}

// Checks the total size before any library call. With a buffer of 1048576 bytes the quotient is
// 188743680 / 1048576 = 180, so 180 frames pass and 181 are refused. A buffer size of 0 skips the
// division. When both values are non-zero, passing the check also means that each fits the 32-bit
// arguments below.
int64_t PlatformConfigGrindle::SetupStoring(uint64_t selector, uint32_t dataRate, uint8_t lanes,
                                            uint64_t bufferSize, uint64_t frameCount) {
  const Travik3SetupFn setup = SetupFunction(selector);
  HEXLINK_TRACE("SetupStoring NbLaneUsed=", static_cast<unsigned>(lanes), " DataBitsRateInMbps=", dataRate,
                " NbFrames=", frameCount, "\n");
  // Compared by division: the product of a large frame count would wrap.
  if (bufferSize != 0 && frameCount > kMaxStoringBytes / bufferSize) {
    return PushLastErrorF("Buffer to big, please reduce the number of frames. ");
  }
  // Unlike streaming, storing resets the stream properties on every call, and again after the lane
  // set-up, without reading or changing streamsReset_.
  int64_t code = Cap_ResetAllStreamsProps();
  if (code == 0) code = cap_fifo_flush(kFifoFlush);
  if (code == 0 && rc6Device_ != 0) {
    code = cap_set_flush_abort_cur();
    if (code == 0) code = clr_global_status();
  }
  if (code == 0) code = setup(lanes, dataRate);
  if (code == 0) code = Cap_ResetAllStreamsProps();
  if (code == 0) code = SetMultiBuffers(1);
  if (code == 0) {
    code = Cap_SetStreamCfg(selector == 2 ? 1 : 0, kStreamCmd, kStoringMode, static_cast<uint32_t>(frameCount),
                            static_cast<uint32_t>(bufferSize), 0);
  }
  // Every failure is reported the same way: a library's own code is positive
  // and would read as success to a caller that tests for negative codes.
  if (code != 0) return PushLastErrorF("Error in CSI2_InitStoring : ErrorWQSDK = %d \n", static_cast<int>(code));
  return kSuccess;
}

int64_t PlatformConfigGrindle::GetBuildInfo(char* text) const {
  const char* info = lib_info();
  // The export takes no size: the caller gets what a build-information buffer holds.
  CopyTruncated(text, kLibraryTextSize, info != nullptr ? info : "");
  return kSuccess;
}

}  // namespace hexlink

#include "PlatformCaptureCommon.h"

#include "LastErrorStack.h"
#include "PlatformCommsCommon.h"
#include "TraceLog.h"

namespace hexlink {
namespace {
[[maybe_unused]] const int kTraceLevel = 1024;
}  // namespace

BindTable CaptureFunctionBindTable(CaptureFunctionTable& f) {
  return {
      Bind(f.Enum_Devices, "Cap_API_Enum_Devices"),
      Bind(f.GetErrorText, "Cap_API_GetErrorText"),
      Bind(f.GetBuildInfo, "Cap_API_GetBuildInfo", /*optional=*/true),
  };
}

int64_t PlatformCaptureCommon::Init(const char* platformName, const char* dllName, const char* subFolder,
                                    uint32_t busId, uint32_t debug) {
  HEXLINK_TRACE("Call PlatformCaptureCommon::Init( ", platformName != nullptr ? platformName : "", "=",
                platformName != nullptr ? platformName : "", ", pstrDllName=", dllName != nullptr ? dllName : "",
                ",BusID", busId, ",Debug=", debug, "\n");
  loaded_ = 0;
  dllPath_ = BuildLibraryPath(platformName, dllName, subFolder, debug);
  HEXLINK_TRACE("DllPath = : ", dllPath_, " \n");
  library_ = std::make_unique<DynamicLibrary>();
  library_->SetPath(dllPath_);
  if (!library_->Load()) {
    HEXLINK_TRACE("Error could not load capture dll\n");
    return PushLastErrorF("The capture dll '%s' is not found !!", dllName != nullptr ? dllName : "");
  }
  HEXLINK_TRACE("Success load capture dll\n");
  const int64_t status = BindFunctions(CaptureFunctionBindTable(functions_), *library_);
  if (status != kSuccess) {
    library_->Free();
    library_.reset();
    return status;
  }
  loaded_ = 1;
  return kSuccess;
}

int64_t PlatformCaptureCommon::GetBuildInfo(uint32_t* version, char* text) {
  if (loaded_ == 0) return kNotInitialised;
  // The build information is optional in the capture contract.
  if (functions_.GetBuildInfo == nullptr) return kNotSupported;
  // The library is told no size: it writes into a buffer of ours, and the
  // caller gets at most a build-information buffer's worth.
  char info[kLibraryBuildInfoScratch] = {};
  uint32_t word = 0;
  const uint32_t status = functions_.GetBuildInfo(&word, info);
  if (status != 0) return PushCaptureError(&functions_, status);
  info[sizeof info - 1] = '\0';
  if (version != nullptr) *version = word;
  CopyTruncated(text, kLibraryTextSize, info);
  return kSuccess;
}

int64_t PushCaptureError(const CaptureFunctionTable* functions, uint32_t captureCode) {
  char text[kLibraryTextSize] = {};
  if (functions != nullptr && functions->GetErrorText != nullptr) {
    functions->GetErrorText(text);
    text[sizeof text - 1] = '\0';
  }
  return PushNativeError(captureCode, text);
}

}  // namespace hexlink

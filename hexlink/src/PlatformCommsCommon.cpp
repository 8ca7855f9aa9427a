#include "PlatformCommsCommon.h"

#include <cstdarg>
#include <cstring>

#include "LastErrorStack.h"
#include "TraceLog.h"

namespace hexlink {
namespace {
[[maybe_unused]] const int kTraceLevel = 1024;
const char kQzrlPrefix[] = "QZRL";
const char kGrindlePrefix[] = "Travik3";

void KeepCommsError(CommsInterface* comms, uint32_t code, const std::string& text) {
  comms->errors.push_back(CommsErrorElement{code, text});
  comms->lastErrorText = text;
}
}  // namespace

BindTable CommonCommsTable(const std::string& prefix, CommsFunctions& f) {
  // The Grindle comms library names its build information without "_COMMS".
  const std::string buildInfo =
      prefix == kGrindlePrefix ? prefix + "_GetBuildInfo" : prefix + "_COMMS_GetBuildInfo";
  return {
      Bind(f.Enum_Devices, prefix + "_COMMS_Enum_Devices"),
      Bind(f.GetBuildInfo, buildInfo),
      Bind(f.Get_Error_Text, prefix + "_COMMS_Get_Error_Text"),
      Bind(f.Get_Num_Comms_Types, prefix + "_COMMS_Get_Num_Comms_Types"),
      Bind(f.Get_Comms_Type_String, prefix + "_COMMS_Get_Comms_Type_String"),
  };
}

BindTable QzrlCommsTable(CommsFunctions& f) {
  return {
      Bind(f.Enum_Devices, "QZRL_COMMS_Enum_Devices"),
      Bind(f.GetBuildInfo, "QZRL_COMMS_GetBuildInfo"),
      Bind(f.Get_Error_Text, "QZRL_COMMS_Get_Error_Text"),
      Bind(f.GetBoardId, "QZR_GetBoardId"),
      Bind(f.VReg_New, "QZR_VReg_New"),
      Bind(f.VReg_Del, "QZR_VReg_Del"),
      Bind(f.Get_Num_Comms_Types, "QZRL_COMMS_Get_Num_Comms_Types"),
      Bind(f.Get_Comms_Type_String, "QZRL_COMMS_Get_Comms_Type_String"),
  };
}

int64_t PlatformCommsCommon::Init(const char* prefix, const char* library, const char* subFolder,
                                  uint32_t debug) {
  if (initialised_ != 0) return kSuccess;
  prefix_ = prefix != nullptr ? std::string(prefix, strnlen(prefix, kMaxNameLength)) : "";
  libraryPath_ = BuildLibraryPath(prefix_.c_str(), library, subFolder, debug);
  HEXLINK_TRACE("Comms dll path = ", libraryPath_, "\n");
  library_ = std::make_unique<DynamicLibrary>();
  library_->SetPath(libraryPath_);
  if (!library_->Load()) return PushLastErrorF("Coudl not find dll : %s ", libraryPath_.c_str());

  if (prefix_ == kQzrlPrefix) {
    // Only the board-id and virtual-register functions are QZRL's own; the
    // common table below decides whether the library is usable.
    BindFunctions(QzrlCommsTable(functions_), *library_);
  }
  const int64_t status = BindFunctions(CommonCommsTable(prefix_, functions_), *library_);
  if (status != kSuccess) {
    HEXLINK_TRACE("Unload dll : ", libraryPath_, "\n");
    library_->Free();
    library_.reset();
    return status;
  }
  initialised_ = 1;
  return kSuccess;
}

int64_t PushCommsError(CommsInterface* comms, uint32_t commsCode) {
  char text[kLibraryTextSize] = {};
  if (comms != nullptr && comms->commsFunctions != nullptr &&
      comms->commsFunctions->Get_Error_Text != nullptr) {
    comms->commsFunctions->Get_Error_Text(text);
    text[sizeof text - 1] = '\0';
  }
  if (comms != nullptr) KeepCommsError(comms, commsCode, text);
  return PushNativeError(commsCode, text);
}

int64_t PushCommsErrorF(CommsInterface* comms, uint32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatMessageV(format, args);
  va_end(args);
  if (comms != nullptr) KeepCommsError(comms, code, text);
  PushLastError(text.c_str(), kTextualError, code);
  return kTextualError;
}

}  // namespace hexlink

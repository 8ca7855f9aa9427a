// The exported functions of hexlink-x64.
#include "hexlinkv2.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "DynamicLibrary.h"
#include "ExportGuard.h"
#include "HexlinkStatus.h"
#include "LastErrorStack.h"
#include "Platform.h"
#include "PlatformCaptureCommon.h"
#include "TraceLog.h"
#include "platformEmulate.h"
#include "platformcx3.h"
#include "platformgeneric.h"
#include "platformgrindle.h"
#include "platformqzrl.h"

using namespace hexlink;

namespace {
// Serves the error, life-cycle and information exports on top of process-wide singletons: the
// last-error stack, the library paths and the per-platform settings. Init turns a platform name
// into a handle: it checks the names, stores them in that platform's settings, fetches the
// platform object and hands out its handle block. Later exports choose their path by the type in
// that handle. A failure gives a bare status or also leaves a text on the error stack, which the
// host takes off through the two GetLastErrorString exports. Each export body is a
// function-try-block, so an exception is turned into a return value at the boundary.
[[maybe_unused]] const int kTraceLevel = 1024;

// Stands in for a message when the stack is empty; the return value 0, not this text, is what
// tells a host to stop asking.
const char kNoMoreErrors[] = "no more error Message!!";

// Gives 1 when an entry was taken off the stack and 0 when there was none, so its result is not a
// status code. Reading is destructive: an entry handed out once is gone.
int64_t PopLastError(char* text, uint64_t size, uint32_t* remaining, uint64_t* code,
                     uint64_t* nativeCode) {
  LastErrorEntry entry;
  size_t left = 0;
  if (!LastErrorStack::Instance().Pop(entry, left)) {
    CopyTruncated(text, size, kNoMoreErrors);
    // The two code outputs are not written on this path, so they mean something only when the
    // result is 1.
    if (remaining != nullptr) *remaining = 0;
    return 0;
  }
  CopyTruncated(text, size, entry.text.c_str());
  if (remaining != nullptr) *remaining = static_cast<uint32_t>(left);
  if (code != nullptr) *code = static_cast<uint64_t>(entry.code);
  if (nativeCode != nullptr) *nativeCode = entry.nativeCode;
  return 1;
}
}  // namespace

int64_t HEXLINKV2_GetErrorString(int64_t code, char* text, uint32_t size) try {
  const char* fixed = ErrorStringTable::Instance().Find(code);
  // An unknown code leaves the buffer untouched and adds nothing to the error stack.
  if (fixed == nullptr) return -1;
  CopyTruncated(text, size, fixed);
  return 0;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_GetLastErrorString(char* text, uint64_t size, uint32_t* remaining) try {
  return PopLastError(text, size, remaining, nullptr, nullptr);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_GetLastErrorStringEx(char* text, uint64_t size, uint32_t* remaining,
                                       uint64_t* code, uint64_t* nativeCode) try {
  return PopLastError(text, size, remaining, code, nativeCode);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_SetUserError(const char* format, va_list args) try {
  const std::string text = FormatMessageV(format, args);
  PushLastError(text.c_str(), kUserError, 0);
  // The normal result is the error code itself, so a host can pass it on directly as its own
  // failure status.
  return kUserError;
} HEXLINK_EXPORT_CATCH

// ---- Life cycle and information -------------------------------------------

namespace {

// Must be changed together with the numbers below, since GetVersion hands out both. The trailing
// space counts towards the length a host's buffer needs.
const char kVersionText[] = "2.4.2 ";
const uint16_t kVersionMajor = 2, kVersionMinor = 4, kVersionPatch = 2;

// A std::string must not be built from a null pointer, so an absent library name becomes an empty
// one.
std::string NameOrEmpty(const char* name) { return name != nullptr ? name : ""; }

// Names from the host become folder and file names.
bool CheckName(const char* name, bool allowEmpty) {
  if (IsSafeName(name, allowEmpty)) return true;
  // The echoed name is cut at 100 characters, and null is replaced because %s needs a real string.
  PushLastErrorF("Invalid name '%.100s': at most %d characters, without '/', '\\' or '..' ",
                 name != nullptr ? name : "", static_cast<int>(kMaxNameLength));
  return false;
}

}  // namespace

int64_t HEXLINKV2_Load(uint64_t, const char* loadPath) try {
  LibraryPaths& paths = LibraryPaths::Instance();
  // The path is set before the folder is tested, and a failed test does not undo it.
  paths.SetLoadPath(loadPath);
  // A folder whose existence cannot be told counts as missing.
  std::error_code error;
  if (!std::filesystem::is_directory(paths.BaseFolder(), error)) {
    return PushLastErrorF("Could not find path  %s ", paths.BaseFolder().c_str());
  }
  return kSuccess;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_Init(const char* platformName, const char* commsLibrary, const char* captureLibrary,
                       const char* configLibrary, int16_t debug, PlatformHandle* handle) try {
  if (handle == nullptr) return kInvalidHandle;
  // All four names are checked before any settings change, so a refused name leaves the earlier
  // configuration as it was. Only the platform name has to be non-empty.
  if (!CheckName(platformName, false) || !CheckName(commsLibrary, true) ||
      !CheckName(captureLibrary, true) || !CheckName(configLibrary, true)) {
    return kTextualError;
  }
  // Relies on the check above to have turned away a null platform name.
  const std::string name = platformName;
  PlatformSettings& settings = PlatformSettings::Instance();
  Platform* platform = nullptr;
  int64_t status = kSuccess;
  const char* available = nullptr;

  if (name == kGrindleName) {
    // Here and in the branches below, the settings are filled before the platform is fetched, so
    // whatever the getter sets up can already read them.
    LibraryNames& names = settings.Names(kPlatformGrindle);
    names.comms = NameOrEmpty(commsLibrary);
    names.capture = NameOrEmpty(captureLibrary);
    names.config = NameOrEmpty(configLibrary);
    names.debug = debug;
    platform = GetPlatformGrindle();
    status = platform->InitStatus();
    available = "Grindle platform available: ";
  } else if (name == kEmulateName) {
    // Capture and config names are checked for this platform but not stored.
    LibraryNames& names = settings.Names(kPlatformEmulate);
    names.comms = NameOrEmpty(commsLibrary);
    names.debug = debug;
    // Its status waits for the first comms interface.
    platform = GetPlatformEmulate();
    status = kSuccess;
    available = "Emulate platform available: ";
  } else if (name == kQzrlName) {
    LibraryNames& names = settings.Names(kPlatformQzrl);
    names.comms = NameOrEmpty(commsLibrary);
    names.capture = NameOrEmpty(captureLibrary);
    names.config = NameOrEmpty(configLibrary);
    names.debug = debug;
    platform = GetPlatformQzrl();
    status = platform->InitStatus();
    available = "QZR platform available: ";
  } else if (name == kCx3Name) {
    LibraryNames& names = settings.Names(kPlatformCx3);
    names.comms = NameOrEmpty(commsLibrary);
    names.capture = NameOrEmpty(captureLibrary);
    names.debug = debug;
    platform = GetPlatformCx3();
    status = platform->InitStatus();
    available = "Cx3 platform available: ";
  } else {
    // Any name that matches none of the four above lands here, a misspelt one included; it is kept
    // as the platform name that GetPlatformName later returns.
    LibraryNames& names = settings.Names(kPlatformGeneric);
    names.platform = name;
    names.comms = NameOrEmpty(commsLibrary);
    names.capture = NameOrEmpty(captureLibrary);
    names.debug = debug;
    platform = GetPlatformGeneric();
    status = platform->InitStatus();
    available = "Generic legacy platform available: ";
  }
  *handle = platform->Handle();
  HEXLINK_TRACE(available, static_cast<const void*>(platform->Handle()), "\n");
  // The handle has been written by now even if the status is a failure, so a host must go by the
  // status and not by a non-null handle.
  return status;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_Unload(uint64_t) try {
  UnloadPlatformGrindle();
  UnloadPlatformEmulate();
  UnloadPlatformQzrl();
  UnloadPlatformCx3();
  // The generic platform lives as long as the process.
  RunUnloadSteps();
  return kSuccess;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_GetVersion(uint16_t* major, uint16_t* minor, uint16_t* patch, char* text, int32_t size) try {
  if (major != nullptr) *major = kVersionMajor;
  if (minor != nullptr) *minor = kVersionMinor;
  if (patch != nullptr) *patch = kVersionPatch;
  if (text == nullptr) return kSuccess;
  const long long length = static_cast<long long>(sizeof kVersionText) - 1;
  // The text has 6 characters, so a size of 6 is refused and 7 is the smallest that fits it with
  // its zero. Negative sizes fail here too, which keeps the cast below meaningful.
  if (size <= length) {
    return PushLastErrorF("Invalid parameterstrInof must be at least %lld characters ", length);
  }
  CopyTruncated(text, static_cast<size_t>(size), kVersionText);
  return kSuccess;
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_GetPath(char* text, int32_t size) try {
  if (text == nullptr || size <= 0) return -1;
  // Clearing first means that a buffer too short for the path comes back as an empty string.
  std::memset(text, 0, static_cast<size_t>(size));
  const std::string& path = LibraryPaths::Instance().LoadPath();
  if (path.size() + 1 > static_cast<size_t>(size)) return -1;
  std::memcpy(text, path.c_str(), path.size() + 1);
  return kSuccess;
} HEXLINK_EXPORT_CATCH

const char* HEXLINKV2_GetPlatformName(PlatformHandle handle) try {
  const char* unknown = "Unknow";
  if (handle == nullptr) return unknown;
  switch (handle->type) {
    case kPlatformGrindle: return "Grindle";
    case kPlatformQzrl: return GetPlatformQzrl()->GetBoardName();
    case kPlatformCx3: return "cx3";
    // Points into the stored settings, so the text holds only until a later Init assigns that name
    // again.
    case kPlatformGeneric: return PlatformSettings::Instance().Names(kPlatformGeneric).platform.c_str();
    case kPlatformEmulate: return "Emulate";
    default: return unknown;
  }
} catch (...) {
  // Locals of the function body are out of scope in this handler, hence the repeated literal; the
  // status has no way out through a text result.
  ExportExceptionStatus(__func__);
  return "Unknow";
}

int64_t HEXLINKV2_GetBuildInfoCapture(PlatformHandle handle, uint32_t* version, char* text) try {
  if (handle == nullptr) return kInvalidHandle;
  if (handle->type == kPlatformEmulate) return kUnknownBoardType;  // no capture side
  Platform* platform = GetPlatform(handle->type);
  if (platform == nullptr || platform->CaptureSide() == nullptr) return kUnknownBoardType;
  return platform->CaptureSide()->GetBuildInfo(version, text);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_GetBuildInfoConfig(PlatformHandle handle, char* text) try {
  if (handle == nullptr) return kInvalidHandle;
  // The other platform types get the same status as a null handle.
  if (handle->type != kPlatformGrindle && handle->type != kPlatformQzrl) return kInvalidHandle;
  return GetPlatform(handle->type)->GetBuildInfoConfig(text);
} HEXLINK_EXPORT_CATCH

int64_t HEXLINKV2_SettingForTorvaneAndSnapwell(uint32_t flag) try {
  // Kept for the whole process, not per handle.
  PlatformSettings::Instance().torvaneAndSnapwell = flag;
  return kSuccess;
} HEXLINK_EXPORT_CATCH

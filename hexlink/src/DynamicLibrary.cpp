/*
 * Turns a board library's name into a file path, opens that file with the dynamic loader and fills
 * function pointers from its exports. BuildLibraryPath reads the base folder shared through
 * LibraryPaths, so SetLoadPath affects only paths built after it. A path then goes through
 * SetPath, Load and BindFunctions in that order, because a lookup before a successful Load yields
 * null.
 */
#include "DynamicLibrary.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "HexlinkStatus.h"
#include "LastErrorStack.h"
#include "TraceLog.h"

namespace hexlink {
namespace {
[[maybe_unused]] const int kTraceLevel = 1024;
const char kBoardLibraryFolder[] = "hexlink/dlls/comms_capture/";
const char kArchitectureFolder[] = "x64/";
}  // namespace

bool DynamicLibrary::Load() {
  // A library already loaded stays in place even if SetPath has since changed the path; Free has
  // to come first.
  if (module_ != nullptr) return true;
  loadError_.clear();
  if (path_.empty()) {
    loadError_ = "no path";
    return false;
  }
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps this
  // library's exports from resolving symbols of others.
  module_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) {
    const char* reason = dlerror();
    loadError_ = reason != nullptr ? reason : "unknown";
    // Asked again, the loader frees its record of the failure now rather than
    // at the thread's very end, where the leak checker no longer sees it.
    dlerror();
    HEXLINK_TRACE("dlopen failed: ", loadError_, "\n");
  }
  return module_ != nullptr;
}

void* DynamicLibrary::GetFunction(const char* name) const {
  // Never dlsym(NULL, ...): that would search the whole process.
  if (module_ == nullptr || name == nullptr) return nullptr;
  return dlsym(module_, name);
}

void DynamicLibrary::Free() {
  if (module_ == nullptr) return;
  dlclose(module_);
  module_ = nullptr;
}

int64_t BindFunctions(const BindTable& table, const DynamicLibrary& library) {
  for (size_t index = 0; index < table.size(); ++index) {
    const BindEntry& entry = table[index];
    void* address = library.GetFunction(entry.name.c_str());
    // Assigned before the check, so a missing function leaves its target null, and an optional one
    // can be tested that way.
    entry.assign(address);
    if (address == nullptr && !entry.optional) {
      return PushLastErrorF("Function Not Found: '%s' at index: %d ", entry.name.c_str(),
                            static_cast<int>(index));
    }
  }
  return kSuccess;
}

LibraryPaths& LibraryPaths::Instance() {
  static LibraryPaths paths;
  return paths;
}

namespace {
[[maybe_unused]] const bool kBuiltAtLoad = (LibraryPaths::Instance(), true);
}  // namespace

LibraryPaths::LibraryPaths() : baseFolder_(kBoardLibraryFolder) {}

void LibraryPaths::SetLoadPath(const char* loadPath) {
  loadPath_ = loadPath != nullptr ? loadPath : "";
  baseFolder_ = loadPath_ + kBoardLibraryFolder;
}

bool IsSafeName(const char* name, bool allowEmpty) {
  if (name == nullptr || name[0] == '\0') return allowEmpty;
  // Counting stops at 80, enough to reject a longer name; the searches below then run on a
  // terminated string.
  const size_t length = strnlen(name, kMaxNameLength + 1);
  if (length > kMaxNameLength) return false;
  return std::strpbrk(name, "/\\") == nullptr && std::strstr(name, "..") == nullptr;
}

// With the initial base folder, prefix "p", sub-folder "s" and name "n" give
// "hexlink/dlls/comms_capture/p/s/x64/n.so".
std::string BuildLibraryPath(const char* prefix, const char* name, const char* subFolder, uint32_t debug) {
  const bool hasSubFolder = subFolder != nullptr && subFolder[0] != '\0';
  if (!IsSafeName(prefix, false) || !IsSafeName(name, true) ||
      (hasSubFolder && !IsSafeName(subFolder, false))) {
    return {};
  }
  std::string path = LibraryPaths::Instance().BaseFolder();
  path += prefix;
  path += "/";
  if (hasSubFolder) {
    path += subFolder;
    path += "/";
  }
  path += kArchitectureFolder;
  path += name != nullptr ? name : "";
  if (debug != 0) {
    // Whatever keeps us from telling whether the debug build exists counts as its absence.
    std::error_code error;
    if (std::filesystem::is_regular_file(path + kDebugLibraryMark + kLibrarySuffix, error)) {
      path += kDebugLibraryMark;
    }
  }
  path += kLibrarySuffix;
  return path;
}

}  // namespace hexlink

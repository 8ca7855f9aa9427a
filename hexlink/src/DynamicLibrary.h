// Run-time loading of the board host libraries: the holder of one loaded
// library, where a library's file is found, and binding functions by name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hexlink {

// The one place where a library name becomes a file name.
inline constexpr const char kLibrarySuffix[] = ".so";
// Inserted between the name and the suffix for debug builds of a library.
inline constexpr const char kDebugLibraryMark[] = "d";
// Platform and library names become folder and file names; their fields hold 79 characters.
inline constexpr size_t kMaxNameLength = 79;

// One loaded library. Destruction keeps the library loaded: board libraries
// stay in the process once loaded (only a failed bind unloads, by Free).
class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary() = default;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  void SetPath(std::string path) { path_ = std::move(path); }
  const std::string& Path() const { return path_; }
  bool Load();
  bool IsLoaded() const { return module_ != nullptr; }
  // Null when the library does not export the name or nothing is loaded.
  void* GetFunction(const char* name) const;
  void Free();
  // The loader's reason for the latest failed Load.
  const std::string& LoadError() const { return loadError_; }

 private:
  void* module_ = nullptr;
  std::string path_;
  std::string loadError_;
};

// One function to bind: where its address goes, its exported name, and
// whether the library may lack it.
struct BindEntry {
  std::function<void(void*)> assign;
  std::string name;
  bool optional = false;
};

template <typename FunctionPointer>
BindEntry Bind(FunctionPointer& target, std::string name, bool optional = false) {
  return BindEntry{[&target](void* address) { target = reinterpret_cast<FunctionPointer>(address); },
                   std::move(name), optional};
}

using BindTable = std::vector<BindEntry>;

// Binds the entries in order. A required function that is missing pushes
// "Function Not Found: '<name>' at index: <position> " and ends the walk with
// kTextualError; later targets are left as they were.
int64_t BindFunctions(const BindTable& table, const DynamicLibrary& library);

// The host's load path and the base folder of the board libraries under it.
class LibraryPaths {
 public:
  static LibraryPaths& Instance();
  // Stores the load path as given; the base folder is joined without a separator.
  void SetLoadPath(const char* loadPath);
  const std::string& LoadPath() const { return loadPath_; }
  const std::string& BaseFolder() const { return baseFolder_; }

 private:
  LibraryPaths();
  std::string loadPath_;
  std::string baseFolder_;
};

// A name that may be used as one folder or file name component: at most
// kMaxNameLength characters and no '/', '\\' or "..". Null counts as empty.
bool IsSafeName(const char* name, bool allowEmpty);

// <base folder><prefix>/[<sub-folder>/]x64/<name>[d].so; the debug build
// ("d") is taken only when debug is set and its file exists. Empty when a
// component is not a safe name.
std::string BuildLibraryPath(const char* prefix, const char* name, const char* subFolder, uint32_t debug);

}  // namespace hexlink

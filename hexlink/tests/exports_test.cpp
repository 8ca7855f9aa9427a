// Loads hexlink-x64.so the way the program does: by path, binding by name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "standin_kit.h"

namespace {

// Returns the names in file order, skipping blank lines and lines starting with '#'. A list file
// that cannot be opened gives an empty vector, which the size check in the first test turns into a
// failure.
std::vector<std::string> ListedExports() {
  std::ifstream in(HEXLINK_EXPORTS_LIST);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') names.push_back(line);
  }
  return names;
}

class SharedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves undefined functions at load time, so a missing dependency fails here and
    // not at a first call. RTLD_LOCAL keeps the names out of the global scope, so lookups must go
    // through module.
    module = dlopen(HEXLINK_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there is nothing to close.
    if (module != nullptr) dlclose(module);
  }
  // Fn must repeat the export's exact signature, since dlsym knows no types. A missing name comes
  // back as a null function pointer.
  template <typename Fn>
  Fn Get(const char* name) {
    return reinterpret_cast<Fn>(dlsym(module, name));
  }
  void* module = nullptr;
};

TEST_F(SharedLibrary, EveryListedExportResolvesAndNothingElseIsExported) {
  const std::vector<std::string> listed = ListedExports();
  ASSERT_GE(listed.size(), 13u);
  for (const std::string& name : listed) EXPECT_NE(dlsym(module, name.c_str()), nullptr) << name;

  // The loop above proves that listed names exist; nm is needed for the reverse, to find exports
  // that are not listed.
  FILE* nm = popen("nm -D --defined-only '" HEXLINK_SO "'", "r");
  ASSERT_NE(nm, nullptr);
  char line[1024];
  int symbols = 0;
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    std::string symbol(line);
    // A line such as "0000000000001139 T name" is cut after its last space, leaving the name and
    // its newline.
    symbol = symbol.substr(symbol.find_last_of(' ') + 1);
    symbol.pop_back();  // newline
    // These names come from the toolchain and belong to no interface, so they are not counted.
    if (symbol == "_init" || symbol == "_fini" || symbol == "_edata" || symbol == "_end" ||
        symbol == "__bss_start") {
      continue;
    }
    ++symbols;
    EXPECT_NE(std::find(listed.begin(), listed.end(), symbol), listed.end()) << "exported: " << symbol;
  }
  EXPECT_EQ(pclose(nm), 0);
  // With each symbol found in the list, equal counts also expose a name listed twice.
  EXPECT_EQ(symbols, static_cast<int>(listed.size()));
  // The flat interface; only C++ functions keep decorated names.
  for (const std::string& name : listed) {
    EXPECT_TRUE(name.rfind("HEXLINKV2_", 0) == 0 || name.rfind("_Z", 0) == 0) << name;
  }
}

TEST_F(SharedLibrary, BringsAPlatformUpFromItsRunTimeFolder) {
  standin::RuntimeFolder folder;
  folder.Install("QZRL", "comms_QZRL", "QZRL_COMMS");
  folder.Install("QZRL", "capture_QZRL", "QZRL_capture_API_x64");
  folder.Install("QZRL", "config_QZRIP", "QZR_IP-w64");

  auto load = Get<int64_t (*)(uint64_t, const char*)>("HEXLINKV2_Load");
  auto init = Get<int64_t (*)(const char*, const char*, const char*, const char*, int16_t, void**)>(
      "HEXLINKV2_Init");
  auto name = Get<const char* (*)(void*)>("HEXLINKV2_GetPlatformName");
  auto lastError = Get<int64_t (*)(char*, uint64_t, uint32_t*)>("HEXLINKV2_GetLastErrorString");
  auto userError = Get<int64_t (*)(const char*, va_list)>("HEXLINKV2_SetUserError");
  auto unload = Get<int64_t (*)(uint64_t)>("HEXLINKV2_Unload");

  ASSERT_EQ(load(0, folder.LoadPath().c_str()), 0);
  void* platform = nullptr;
  ASSERT_EQ(init("QZRL", "QZRL_COMMS", "QZRL_capture_API_x64", "QZR_IP-w64", 0, &platform), 0);
  EXPECT_STREQ(name(platform), "Board Not Dectected");
  EXPECT_EQ(unload(0), 0);

  // The host's print function hands over its own started argument list.
  auto print = [userError](const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int64_t status = userError(format, args);
    va_end(args);
    return status;
  };
  EXPECT_EQ(print("[Error][Quillfin]: %s %d", "boot", 3), -1000000000);
  char text[512] = {};
  // Starts at 99 so that the 0 expected below must have been written by the call.
  uint32_t remaining = 99;
  EXPECT_EQ(lastError(text, sizeof text, &remaining), 1);
  EXPECT_STREQ(text, "[Error][Quillfin]: boot 3");
  EXPECT_EQ(remaining, 0u);
}

}  // namespace

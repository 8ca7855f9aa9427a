// The binding to hexlink-x64: loading, version and export checks against the
// stand-in library, the platform object's refusals, and the error texts of
// both channels against the stand-in and the real library.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hexlink_binding.h"
#include "standin_kit.h"

namespace fs = std::filesystem;

namespace {

// A temporary folder whose sub-folders hold copies of a stand-in library in
// <sub-folder>hexlink/x64/; each copy is a library of its own, with its own
// state. A loaded copy is never overwritten.
class StandinHexLink : public ::testing::Test {
 protected:
  void Install(const std::string& standin, const std::string& folder) {
    const std::string dir = root.LoadPath() + folder + "hexlink/x64/";
    fs::create_directories(dir);
    library = dir + "hexlink-x64.so";
    fs::copy_file(standin::StandinDir() + "/" + standin + ".so", library, fs::copy_options::overwrite_existing);
    module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
  }

  template <typename Fn>
  Fn Control(const char* name) {
    void* address = dlsym(module, name);
    EXPECT_NE(address, nullptr) << name;
    return reinterpret_cast<Fn>(address);
  }
  void SetVersion(uint16_t major, uint16_t minor, uint16_t patch) {
    Control<void (*)(uint16_t, uint16_t, uint16_t)>("standin_hexlink_set_version")(major, minor, patch);
  }
  uint32_t Calls(const char* function) {
    return Control<uint32_t (*)(const char*)>("standin_hexlink_call_count")(function);
  }

  // Binds the library in the sub-folder, with it as the library directory.
  int64_t Bind(const std::string& folder) { return loadHexLink(root.LoadPath() + folder); }

  standin::RuntimeFolder root;
  std::string library;
  void* module = nullptr;
};

TEST_F(StandinHexLink, VersionAndExportChecksDecideTheBinding) {
  struct Case {
    const char* standin;
    uint16_t major, minor, patch;
    int64_t status;
    const char* text;
  } const cases[] = {
      {"hexlink_x64", 1, 9, 0, -4000, "Invalid Hexlink version, you must have version 2.x.x installed: 1.9.0\n"},
      {"hexlink_x64", 2, 4, 2, 0, nullptr},
      {"hexlink_x64", 3, 0, 0, 0, nullptr},
      // Required although nothing calls it.
      {"hexlink_x64_no_torvane", 2, 4, 2, -4000,
       "Error to map function : HEXLINKV2_SettingForTorvaneAndSnapwell \n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.standin) + " " + std::to_string(c.major));
    const std::string folder = "case" + std::to_string(n++) + "/";
    Install(c.standin, folder);
    SetVersion(c.major, c.minor, c.patch);
    EXPECT_EQ(Bind(folder), c.status);
    EXPECT_EQ(isHexLinkBound(), c.status == 0);
    if (c.text != nullptr) {
      EXPECT_STREQ(CHexLinkv2::getErrorText(-4000, nullptr), c.text);
    }
    // Bound, the library got its directory; refused, it is never asked.
    EXPECT_EQ(Calls("HEXLINKV2_Load"), c.status == 0 ? 1u : 0u);
  }
}

TEST_F(StandinHexLink, ObjectsRefuseAfterAFailedBinding) {
  Install("hexlink_x64_no_torvane", "");
  ASSERT_EQ(Bind(""), -4000);

  CPlatformQzr platform;
  EXPECT_EQ(platform.status(), kHexLinkNotInitialised);
  EXPECT_STREQ(CHexLinkv2::getErrorText(-4000, nullptr),
               "Error in HEX_Link frameworks, did you call Load function first !! ?");
  EXPECT_EQ(platform.init(0, 0, nullptr), -4000);
  int64_t status = 0;
  EXPECT_EQ(platform.openDevice(&status, "CCI", 48, 0, 400, 1, 8, 0, nullptr), nullptr);
  EXPECT_EQ(status, kHexLinkNotInitialised);
  EXPECT_EQ(platform.openCapture(&status, 4096, 0, 18, 1, 0, 0), nullptr);
  EXPECT_EQ(status, kHexLinkNotInitialised);
  EXPECT_EQ(platform.csi2Init(nullptr, nullptr, 4, nullptr, 0, 0, 0, 0, 8, 38), kHexLinkNotInitialised);
  // Unbound, a driver message cannot reach the stack but still fails.
  EXPECT_EQ(hexLinkPrint("[Error][Quillfin]: %s", "lost"), kHexLinkUserError);
  // None of this reached the half-bound library.
  for (const char* function : {"HEXLINKV2_Init", "HEXLINKV2_EnumComms", "HEXLINKV2_CommsLegacyGetInterface",
                               "HEXLINKV2_CaptureLegacyGetInterface", "HEXLINKV2_SetUserError"}) {
    EXPECT_EQ(Calls(function), 0u) << function;
  }
}

TEST_F(StandinHexLink, LibraryMissingOrUnloadable) {
  const std::string file = root.LoadPath() + "hexlink/x64/hexlink-x64.so";
  EXPECT_EQ(Bind(""), -4000);
  EXPECT_EQ(std::string(CHexLinkv2::getErrorText(-4000, nullptr)), "Hexlink dll not found : Path = '" + file + "' ");

  fs::create_directories(root.LoadPath() + "hexlink/x64");
  std::ofstream(file) << "not a shared library";
  EXPECT_EQ(Bind(""), -4000);
  EXPECT_EQ(std::string(CHexLinkv2::getErrorText(-4000, nullptr)),
            "The file '" + file + "' is present but could not be loaded, may be missing dependancies !!");
  EXPECT_FALSE(isHexLinkBound());
}

// The library directory is the working directory joined with the argument,
// normalised and ending with '/'; without an argument it is ../HEX_Link.
TEST_F(StandinHexLink, LibraryDirectoryFromTheWorkingDirectory) {
  const fs::path saved = fs::current_path();
  const std::string base = fs::path(root.LoadPath()).parent_path().string();  // no trailing '/'
  fs::create_directories(base + "/run/deeper");

  struct Case {
    const char* cwd;
    const char* directory;
    const char* expected;  // below the base folder
  } const cases[] = {
      {"", ".", ""},
      {"/run/deeper", "../../c/./d/..", "c/"},
      {"/run", nullptr, "HEX_Link/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory != nullptr ? c.directory : "(null)");
    Install("hexlink_x64", c.expected);
    fs::current_path(base + c.cwd);
    uint16_t major = 0, minor = 0, patch = 0;
    std::string path;
    const int64_t status = openHexLink(c.directory, 0, &major, &minor, &patch, &path);
    fs::current_path(saved);
    ASSERT_EQ(status, 0) << CHexLinkv2::getErrorText(status, nullptr);
    EXPECT_EQ(path, base + "/" + c.expected);
    EXPECT_EQ(hexLinkDirectory(), path);
    EXPECT_STREQ(Control<const char* (*)()>("standin_hexlink_load_path")(), path.c_str());
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 20402);
  }
}

TEST_F(StandinHexLink, PlatformOpensOnlyWhatItMay) {
  Install("hexlink_x64", "");
  Control<void (*)(uint32_t)>("standin_hexlink_set_boards")(40);
  ASSERT_EQ(Bind(""), 0);

  CPlatformQzr platform;
  ASSERT_EQ(platform.status(), 0);
  EXPECT_EQ(platform.buildInfoComms(), "stand-in comms");
  // Enumeration found 40 boards; the list holds 32.
  ASSERT_EQ(platform.boards().size(), 32u);
  EXPECT_EQ(platform.boards().front(), 1u);
  EXPECT_EQ(platform.boards().back(), 32u);

  // Too small a buffer is refused before the library is asked.
  int64_t status = 0;
  EXPECT_EQ(platform.openCapture(&status, 1023, 0, 18, 1, 0, 0), nullptr);
  EXPECT_EQ(status, kHexLinkUserError);
  EXPECT_EQ(Calls("HEXLINKV2_CaptureLegacyGetInterface"), 0u);
  uint32_t remaining = 1;
  EXPECT_STREQ(CHexLinkv2::getErrorText(status, &remaining), "parameter OneBufferSize too small, !!");
  EXPECT_EQ(remaining, 0u);

  HexLinkCapture* capture = platform.openCapture(&status, 1024, 0, 18, 1, 0, 0);
  EXPECT_NE(capture, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Calls("HEXLINKV2_CaptureLegacyGetInterface"), 1u);

  // A failing Init leaves the platform refusing.
  Control<void (*)(int64_t)>("standin_hexlink_set_init_status")(-70019);
  CPlatformQzr failed;
  EXPECT_EQ(failed.status(), -70019);
  EXPECT_TRUE(failed.boards().empty());
  EXPECT_EQ(failed.openDevice(&status, "CCI", 48, 0, 400, 1, 8, 0, nullptr), nullptr);
  EXPECT_EQ(status, -70019);
}

TEST_F(StandinHexLink, ErrorTextsOfTheBindingAndTheStack) {
  Install("hexlink_x64", "");
  ASSERT_EQ(Bind(""), 0);
  formatBindingError("binding failed at step %d", 5);

  struct Case {
    int64_t code;
    const char* text;
  } const ownTexts[] = {
      {-9001, "Platform is not Initlaized, you must call Initialize function first !!"},
      {-9500, "Oups!!, Unkow error in CHexLinkv2!!"},
      {-4000, "binding failed at step 5"},
      {-8999, "binding failed at step 5"},
      {0, "Unknow Error !!"},
      {-1000000000, "Unknow Error !!"},
      {-70006, "Unknow Error !!"},  // the stand-in has no fixed texts
  };
  for (const Case& c : ownTexts) {
    uint32_t remaining = 7;
    EXPECT_STREQ(CHexLinkv2::getErrorText(c.code, &remaining), c.text) << c.code;
    EXPECT_EQ(remaining, 0u);
  }

  // Texts on the stack come first, newest first, whatever the code.
  EXPECT_EQ(hexLinkPrint("first %d", 1), kHexLinkUserError);
  EXPECT_EQ(hexLinkPrint("second %s", "two"), kHexLinkUserError);
  EXPECT_EQ(hexLinkPrint("third"), kHexLinkUserError);
  uint32_t remaining = 0;
  EXPECT_STREQ(CHexLinkv2::getErrorText(-1000000000, &remaining), "third");
  EXPECT_EQ(remaining, 2u);
  EXPECT_STREQ(CHexLinkv2::getErrorText(-102, &remaining), "second two");
  EXPECT_EQ(remaining, 1u);
  // The binding's own codes keep their text and leave the stack.
  EXPECT_STREQ(CHexLinkv2::getErrorText(-9001, &remaining), ownTexts[0].text);
  EXPECT_EQ(remaining, 0u);
  EXPECT_STREQ(CHexLinkv2::getErrorText(0, &remaining), "first 1");

  // Taking the texts empties the stack, also behind a binding code.
  hexLinkPrint("a");
  hexLinkPrint("b");
  EXPECT_EQ(CHexLinkv2::takeErrorTexts(-1000000000), (std::vector<std::string>{"b", "a"}));
  hexLinkPrint("c");
  EXPECT_EQ(CHexLinkv2::takeErrorTexts(-4000), (std::vector<std::string>{"binding failed at step 5", "c"}));
  EXPECT_EQ(CHexLinkv2::takeErrorTexts(-1000000000), (std::vector<std::string>{"Unknow Error !!"}));
}

// The real library: bound from the program's run-time folder, with the fixed
// texts of its codes when its stack is empty.
TEST(RealHexLink, BindsFromTheRunTimeFolderAndGivesFixedTexts) {
  uint16_t major = 0, minor = 0, patch = 0;
  std::string path;
  ASSERT_EQ(openHexLink(HEXLINK_DIST_DIR, 0, &major, &minor, &patch, &path), 0)
      << CHexLinkv2::getErrorText(-4000, nullptr);
  EXPECT_EQ(path, fs::path(HEXLINK_DIST_DIR "/").lexically_normal().string());
  EXPECT_EQ(major, 2);
  CHexLinkv2::takeErrorTexts(0);

  uint32_t remaining = 3;
  EXPECT_STREQ(CHexLinkv2::getErrorText(-70006, &remaining), "Timeout occurs");
  EXPECT_EQ(remaining, 0u);
  EXPECT_STREQ(CHexLinkv2::getErrorText(-70299, &remaining), "Unknow Error !!");
  // A driver message reaches the real stack and comes back whole.
  hexLinkPrint("[Error][Quillfin]: contextToSet is out of range ([%d,%d]), got %d", 0, 2, 3);
  EXPECT_EQ(CHexLinkv2::takeErrorTexts(kHexLinkUserError),
            (std::vector<std::string>{"[Error][Quillfin]: contextToSet is out of range ([0,2]), got 3"}));
}

}  // namespace

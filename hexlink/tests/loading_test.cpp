#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DynamicLibrary.h"
#include "HexlinkStatus.h"
#include "LastErrorStack.h"
#include "PlatformCaptureCommon.h"
#include "PlatformCommsCommon.h"
#include "error_test_util.h"
#include "standin_kit.h"

using namespace hexlink;
using namespace hexlink_test;

namespace {

class Loading : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entries left by an earlier test would upset the exact stack sizes and "remaining" counts
    // checked below.
    DrainStack();
    LibraryPaths::Instance().SetLoadPath(folder.LoadPath().c_str());
  }
  // Built before SetUp needs its path, and destroyed only after the locals of the test body, so
  // the installed files outlast the objects that loaded them.
  standin::RuntimeFolder folder;
};

TEST(LibraryPath, IsFormedUnderTheBaseFolder) {
  LibraryPaths::Instance().SetLoadPath("/opt/app/");
  EXPECT_EQ(LibraryPaths::Instance().BaseFolder(), "/opt/app/hexlink/dlls/comms_capture/");
  // Has to outlive rows, which keeps only the pointer from c_str().
  const std::string tooLong(80, 'n');
  struct Row {
    const char* prefix;
    const char* name;
    // Null and "" both mean no extra folder; "v2" is put between the prefix and x64.
    const char* sub;
    std::string expected;
  } rows[] = {
      {"QZRL", "QZRL_COMMS", nullptr, "/opt/app/hexlink/dlls/comms_capture/QZRL/x64/QZRL_COMMS.so"},
      {"Travik3", "cap", "", "/opt/app/hexlink/dlls/comms_capture/Travik3/x64/cap.so"},
      {"CX3_KORVID", "c", "v2", "/opt/app/hexlink/dlls/comms_capture/CX3_KORVID/v2/x64/c.so"},
      {"EMULATE", nullptr, nullptr, "/opt/app/hexlink/dlls/comms_capture/EMULATE/x64/.so"},
      // Names that would leave the platform's folder give no path at all.
      {"QZRL", "../../evil", nullptr, ""},
      {"..", "QZRL_COMMS", nullptr, ""},
      {"a/b", "x", nullptr, ""},
      {"QZRL", "x\\y", nullptr, ""},
      {"QZRL", "x", "..", ""},
      {"", "x", nullptr, ""},
      {nullptr, "x", nullptr, ""},
      {"QZRL", tooLong.c_str(), nullptr, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(BuildLibraryPath(row.prefix, row.name, row.sub, 0), row.expected)
        << (row.prefix ? row.prefix : "(null)") << " " << (row.name ? row.name : "(null)");
  }
  // The limit from both sides: 79 characters still give a path, while the 80 of tooLong above give
  // none.
  const std::string longest(79, 'n');
  EXPECT_NE(BuildLibraryPath("QZRL", longest.c_str(), nullptr, 0), "");
  // No separator is added after the load path.
  LibraryPaths::Instance().SetLoadPath("/opt/app");
  EXPECT_EQ(BuildLibraryPath("QZRL", "L", nullptr, 0), "/opt/apphexlink/dlls/comms_capture/QZRL/x64/L.so");
  // A null load path counts as empty, which leaves a relative path.
  LibraryPaths::Instance().SetLoadPath(nullptr);
  EXPECT_EQ(BuildLibraryPath("QZRL", "L", nullptr, 0), "hexlink/dlls/comms_capture/QZRL/x64/L.so");
}

// The debug file is the same name with a "d" appended. With only the plain file installed, asking
// for debug falls back to it; once both exist, the flag alone decides.
TEST_F(Loading, DebugBuildIsTakenOnlyWhenAskedForAndPresent) {
  const std::string plain = folder.Install("QZRL", "comms_QZRL", "QZRL_COMMS");
  EXPECT_EQ(BuildLibraryPath("QZRL", "QZRL_COMMS", nullptr, 1), plain);
  const std::string debug = folder.Install("QZRL", "comms_QZRL", "QZRL_COMMSd");
  EXPECT_EQ(BuildLibraryPath("QZRL", "QZRL_COMMS", nullptr, 1), debug);
  EXPECT_EQ(BuildLibraryPath("QZRL", "QZRL_COMMS", nullptr, 0), plain);

  PlatformCommsCommon comms;
  ASSERT_EQ(comms.Init("QZRL", "QZRL_COMMS", nullptr, 1), kSuccess);
  EXPECT_TRUE(standin::IsLoaded(debug));
  EXPECT_FALSE(standin::IsLoaded(plain));
}

TEST(DynamicLibraryTest, LooksNothingUpWithoutALoadedLibrary) {
  DynamicLibrary library;
  // dlsym(NULL, ...) would find this in the process.
  EXPECT_EQ(library.GetFunction("malloc"), nullptr);
  library.SetPath("/nonexistent/lib.so");
  EXPECT_FALSE(library.Load());
  EXPECT_FALSE(library.LoadError().empty());
  EXPECT_EQ(library.GetFunction("malloc"), nullptr);
  // Nothing is loaded here, so Free has to cope with a library whose Load failed.
  library.Free();
  // A library with no path must refuse to load: dlopen with a null name would succeed and return
  // the main program.
  DynamicLibrary empty;
  EXPECT_FALSE(empty.Load());
}

TEST_F(Loading, BinderStopsAtTheFirstMissingRequiredFunction) {
  DynamicLibrary library;
  library.SetPath(folder.Install("GENBOARD", "comms_GENBOARD", "lib"));
  ASSERT_TRUE(library.Load());
  using Fn = uint32_t (*)();
  // The values 1 and 2 are markers and are not called. They tell an entry the binder set to null
  // (optional) from one it did not reach (after).
  Fn first = nullptr, optional = reinterpret_cast<Fn>(1), missing = nullptr, after = reinterpret_cast<Fn>(2);
  const BindTable table = {
      Bind(first, "GENBOARD_COMMS_Get_Num_Comms_Types"),
      Bind(optional, "GENBOARD_COMMS_Nothing", /*optional=*/true),
      Bind(missing, "GENBOARD_COMMS_Missing"),
      Bind(after, "GENBOARD_COMMS_Fini_CCI"),
  };
  EXPECT_EQ(BindFunctions(table, library), kTextualError);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(optional, nullptr);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(after, reinterpret_cast<Fn>(2)) << "entries after the failure are left alone";
  // The index counts from zero and includes optional entries: first is 0, the absent optional one
  // 1, the missing one 2.
  EXPECT_EQ(PopEx().text, "Function Not Found: 'GENBOARD_COMMS_Missing' at index: 2 ");
  // The absent optional function at index 1 left no entry of its own.
  EXPECT_EQ(LastErrorStack::Instance().Size(), 0u);
  EXPECT_EQ(first(), 5u);  // the stand-in's protocol count: really bound
}

TEST_F(Loading, CommsLibraryOfEachPrefixBindsItsCommonFunctions) {
  struct Row {
    const char* prefix;
    const char* standin;
    // Whether GetBoardId and the two VReg functions are expected; for the other prefixes they stay
    // null and no error is reported.
    bool qzrlExtras;
  } rows[] = {
      {"QZRL", "comms_QZRL", true},
      {"Travik3", "comms_Travik3", false},  // build information without "_COMMS"
      {"CX3_KORVID", "comms_CX3_KORVID", false},
      {"EMULATE", "comms_EMULATE", false},
      {"GENBOARD", "comms_GENBOARD", false},
  };
  for (const Row& row : rows) {
    const std::string path = folder.Install(row.prefix, row.standin, "comms");
    PlatformCommsCommon comms;
    ASSERT_EQ(comms.Init(row.prefix, "comms", nullptr, 0), kSuccess) << row.prefix << ": " << PopEx().text;
    EXPECT_TRUE(comms.IsCommsInitialised());
    EXPECT_EQ(comms.CommsLibraryPath(), path);
    const CommsFunctions& f = comms.GetCommsFunctionTable();
    ASSERT_NE(f.Enum_Devices, nullptr);
    ASSERT_NE(f.GetBuildInfo, nullptr);
    ASSERT_NE(f.Get_Error_Text, nullptr);
    ASSERT_NE(f.Get_Num_Comms_Types, nullptr);
    ASSERT_NE(f.Get_Comms_Type_String, nullptr);
    EXPECT_EQ(f.GetBoardId != nullptr, row.qzrlExtras) << row.prefix;
    EXPECT_EQ(f.VReg_New != nullptr, row.qzrlExtras) << row.prefix;
    EXPECT_EQ(f.VReg_Del != nullptr, row.qzrlExtras) << row.prefix;

    standin::Library control(path);
    uint32_t version = 0;
    char text[kLibraryTextSize] = {};
    EXPECT_EQ(f.GetBuildInfo(&version, text), 0u);
    EXPECT_EQ(std::string(text), std::string("stand-in ") + row.prefix + " library");
    EXPECT_EQ(LastErrorStack::Instance().Size(), 0u) << row.prefix;
  }
}

TEST_F(Loading, InitialisedCommsHalfIsNotLoadedAgain) {
  folder.Install("QZRL", "comms_QZRL", "QZRL_COMMS");
  PlatformCommsCommon comms;
  ASSERT_EQ(comms.Init("QZRL", "QZRL_COMMS", nullptr, 0), kSuccess);
  const DynamicLibrary* library = comms.CommsLibrary();
  // No library called "other" is installed, so success here shows that the second Init returned
  // without trying to load one.
  EXPECT_EQ(comms.Init("QZRL", "other", nullptr, 0), kSuccess);
  EXPECT_EQ(comms.CommsLibrary(), library);
  EXPECT_EQ(comms.CommsPrefix(), "QZRL");
}

TEST_F(Loading, MissingCommsLibraryNamesItsFullPath) {
  PlatformCommsCommon comms;
  EXPECT_EQ(comms.Init("QZRL", "QZRL_COMMS", nullptr, 0), kTextualError);
  EXPECT_FALSE(comms.IsCommsInitialised());
  Popped p = PopEx();
  // Compared character for character, including the spelling and the trailing space.
  EXPECT_EQ(p.text, "Coudl not find dll : " + folder.PlatformFolder("QZRL") + "QZRL_COMMS.so ");
  EXPECT_EQ(static_cast<int64_t>(p.code), kTextualError);
  EXPECT_EQ(p.remaining, 0u);
}

TEST_F(Loading, MissingCommonFunctionFailsTheLoadAndUnloadsTheLibrary) {
  const std::string path = folder.Install("QZRL", "comms_QZRL_no_type_string", "QZRL_COMMS");
  PlatformCommsCommon comms;
  EXPECT_EQ(comms.Init("QZRL", "QZRL_COMMS", nullptr, 0), kTextualError);
  EXPECT_FALSE(comms.IsCommsInitialised());
  EXPECT_EQ(comms.CommsLibrary(), nullptr);
  EXPECT_FALSE(standin::IsLoaded(path));
  // Common table first (newest), the QZRL table's failure below it.
  const std::vector<std::string> texts = DrainStack();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Function Not Found: 'QZRL_COMMS_Get_Comms_Type_String' at index: 4 ");
  // The same function sits at index 4 of the common table and index 7 of the QZRL one. The QZRL
  // table is tried first and its failure alone is not fatal; the common table's failure is what
  // fails Init.
  EXPECT_EQ(texts[1], "Function Not Found: 'QZRL_COMMS_Get_Comms_Type_String' at index: 7 ");
}

TEST_F(Loading, MissingQzrlOnlyFunctionStillLoads) {
  const std::string path = folder.Install("QZRL", "comms_QZRL_no_vreg_del", "QZRL_COMMS");
  PlatformCommsCommon comms;
  EXPECT_EQ(comms.Init("QZRL", "QZRL_COMMS", nullptr, 0), kSuccess);
  EXPECT_TRUE(standin::IsLoaded(path));
  const CommsFunctions& f = comms.GetCommsFunctionTable();
  EXPECT_NE(f.GetBoardId, nullptr);
  EXPECT_NE(f.VReg_New, nullptr);
  EXPECT_EQ(f.VReg_Del, nullptr);
  // The QZRL table stopped at index 5, before it reached this function at index 7, so the pointer
  // comes from the common table bound afterwards.
  EXPECT_NE(f.Get_Comms_Type_String, nullptr);
  const std::vector<std::string> texts = DrainStack();
  // Init succeeded, yet the QZRL table's failure stays on the stack for the caller to find.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "Function Not Found: 'QZR_VReg_Del' at index: 5 ");
}

TEST_F(Loading, CaptureLibraryLoadsAndReportsItsMessages) {
  const std::string ok = folder.Install("QZRL", "capture", "QZRL_capture_API_x64");
  PlatformCaptureCommon capture;
  ASSERT_EQ(capture.Init("QZRL", "QZRL_capture_API_x64", nullptr, 0, 0), kSuccess);
  EXPECT_TRUE(capture.IsCaptureLoaded());
  EXPECT_EQ(capture.CaptureLibraryPath(), ok);

  // A missing library is named as given, not by its path.
  PlatformCaptureCommon missing;
  EXPECT_EQ(missing.Init("QZRL", "nocap", nullptr, 0, 0), kTextualError);
  EXPECT_EQ(PopEx().text, "The capture dll 'nocap' is not found !!");
  // With no library loaded the status is kNotInitialised, even with null arguments; a loaded
  // library that lacks the function gives kNotSupported, as further down.
  EXPECT_EQ(missing.GetBuildInfo(nullptr, nullptr), kNotInitialised);

  const std::string broken = folder.Install("CX3_KORVID", "capture_no_error_text", "cap");
  PlatformCaptureCommon incomplete;
  EXPECT_EQ(incomplete.Init("CX3_KORVID", "cap", nullptr, 0, 0), kTextualError);
  EXPECT_FALSE(incomplete.IsCaptureLoaded());
  EXPECT_FALSE(standin::IsLoaded(broken));
  EXPECT_EQ(PopEx().text, "Function Not Found: 'Cap_API_GetErrorText' at index: 1 ");

  // Build information is optional.
  folder.Install("Travik3", "capture_no_build_info", "cap");
  PlatformCaptureCommon noInfo;
  EXPECT_EQ(noInfo.Init("Travik3", "cap", nullptr, 0, 0), kSuccess);
  uint32_t version = 0;
  // Preset so that a write to the buffer would show, although the call is refused.
  char text[kLibraryTextSize] = "untouched";
  EXPECT_EQ(noInfo.GetBuildInfo(&version, text), kNotSupported);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(LastErrorStack::Instance().Size(), 0u);
}

TEST_F(Loading, CaptureBuildInformationIsCutToTheBufferAndErrorsCarryTheLibraryText) {
  const std::string path = folder.Install("QZRL", "capture", "cap");
  PlatformCaptureCommon capture;
  ASSERT_EQ(capture.Init("QZRL", "cap", nullptr, 0, 0), kSuccess);
  // Acts on the same loaded copy that capture uses, so the build information and faults set here
  // show up in its calls.
  standin::Library control(path);
  control.SetBuildInfo(0x000301B2, std::string(600, 'b'));
  uint32_t version = 0;
  // One byte more than the library text may fill; the '#' in the last place shows a write past the
  // end.
  std::vector<char> text(kLibraryTextSize + 1, '#');
  EXPECT_EQ(capture.GetBuildInfo(&version, text.data()), kSuccess);
  EXPECT_EQ(version, 0x000301B2u);
  // The 600 characters are cut to one less than the buffer size, leaving room for the terminating
  // null.
  EXPECT_EQ(std::string(text.data()), std::string(kLibraryTextSize - 1, 'b'));
  EXPECT_EQ(text[kLibraryTextSize], '#');

  control.SetFault("Cap_API_GetBuildInfo", 19);
  // Clears the text of the first call, so that anything found after the failing call was written
  // by it.
  std::fill(text.begin(), text.end(), 0);
  EXPECT_EQ(capture.GetBuildInfo(&version, text.data()), kTextualError);
  EXPECT_STREQ(text.data(), "") << "the caller's buffer is left alone on failure";
  Popped p = PopEx();
  // The library's own code in brackets, then the text it gives for that code; the code is also
  // kept apart as native.
  EXPECT_EQ(p.text, "[19] injected fault 19 in Cap_API_GetBuildInfo");
  EXPECT_EQ(p.native, 19u);
}

}  // namespace

/*
 * Follows the library through Load, Init and Unload and checks what each platform keeps between
 * them. The fixture builds a run-time folder of small board libraries and loads from it; tests
 * then initialise platforms by name and look behind the returned handle at the platform object and
 * its library objects. Load has to come before Init, because the board libraries are sought below
 * the loaded path. Failures are checked twice, by status and by the text popped from the
 * process-wide error stack, which is why that stack is drained first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DynamicLibrary.h"
#include "HexlinkStatus.h"
#include "LastErrorStack.h"
#include "Platform.h"
#include "error_test_util.h"
#include "hexlinkv2.h"
#include "platformEmulate.h"
#include "platformgeneric.h"
#include "platformgrindle.h"
#include "platformqzrl.h"
#include "standin_kit.h"

using namespace hexlink;
using namespace hexlink_test;

namespace {

// A run-time folder with the lab board's three libraries; the library is
// loaded from it. Every test runs in a process of its own.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    DrainStack();
    commsPath = folder.Install("QZRL", "comms_QZRL", "QZRL_COMMS");
    capturePath = folder.Install("QZRL", "capture_QZRL", "QZRL_capture_API_x64");
    folder.Install("QZRL", "config_QZRIP", "QZR_IP-w64");
    ASSERT_EQ(HEXLINKV2_Load(0, folder.LoadPath().c_str()), kSuccess);
  }
  int64_t InitQzrl(PlatformHandle* handle) {
    return HEXLINKV2_Init("QZRL", "QZRL_COMMS", "QZRL_capture_API_x64", "QZR_IP-w64", 0, handle);
  }
  standin::RuntimeFolder folder;
  std::string commsPath, capturePath;
};

// Uses no fixture, since the folder must be absent. The path is stored even though Load fails, and
// a null path counts as empty, so the message then starts at "hexlink/".
TEST(Load, MissingBaseFolderIsReportedAndThePathKept) {
  EXPECT_EQ(HEXLINKV2_Load(0, "/nonexistent/app/"), kTextualError);
  EXPECT_EQ(PopEx().text, "Could not find path  /nonexistent/app/hexlink/dlls/comms_capture/ ");
  char path[64];
  EXPECT_EQ(HEXLINKV2_GetPath(path, sizeof path), 0);
  EXPECT_STREQ(path, "/nonexistent/app/");
  EXPECT_EQ(HEXLINKV2_Load(0, nullptr), kTextualError);
  EXPECT_EQ(PopEx().text, "Could not find path  hexlink/dlls/comms_capture/ ");
}

TEST_F(Lifecycle, GetPathCopiesOnlyWhenTheWholePathFits) {
  const std::string& path = folder.LoadPath();
  // The smallest size that works: the path's length plus its terminator.
  const int32_t fits = static_cast<int32_t>(path.size() + 1);
  std::vector<char> buffer(path.size() + 8, '#');
  EXPECT_EQ(HEXLINKV2_GetPath(buffer.data(), fits), 0);
  EXPECT_EQ(std::string(buffer.data()), path);
  // The byte just past the given size must stay untouched.
  EXPECT_EQ(buffer[fits], '#');

  std::fill(buffer.begin(), buffer.end(), '#');
  // One byte short gives an empty string and not a cut path, again with nothing written past the
  // given size.
  EXPECT_EQ(HEXLINKV2_GetPath(buffer.data(), fits - 1), -1);
  EXPECT_EQ(std::string(buffer.data()), "");
  EXPECT_EQ(buffer[fits - 1], '#');

  std::fill(buffer.begin(), buffer.end(), '#');
  // With no room even for a terminator, the buffer is left alone.
  for (int32_t size : {0, -1, -100000}) {
    EXPECT_EQ(HEXLINKV2_GetPath(buffer.data(), size), -1) << size;
    EXPECT_EQ(buffer[0], '#') << size;
  }
  EXPECT_EQ(HEXLINKV2_GetPath(nullptr, 10), -1);
}

TEST(Version, NumbersAndTextNeedRoomForTheTerminator) {
  uint16_t major = 0, minor = 0, patch = 0;
  EXPECT_EQ(HEXLINKV2_GetVersion(&major, &minor, &patch, nullptr, 0), 0);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 4);
  EXPECT_EQ(patch, 2);
  EXPECT_EQ(HEXLINKV2_GetVersion(nullptr, nullptr, nullptr, nullptr, 0), 0);

  // The version text "2.4.2 " ends in a space, so it has 6 characters and needs 7 bytes. A size of
  // 6 is therefore still refused, and the buffer keeps its contents.
  for (int32_t size : {-1, 0, 6}) {
    char text[8] = "#######";
    EXPECT_EQ(HEXLINKV2_GetVersion(nullptr, nullptr, nullptr, text, size), kTextualError) << size;
    EXPECT_STREQ(text, "#######");
    EXPECT_EQ(PopEx().text, "Invalid parameterstrInof must be at least 6 characters ");
  }
  char text[7];
  EXPECT_EQ(HEXLINKV2_GetVersion(nullptr, nullptr, nullptr, text, sizeof text), 0);
  EXPECT_STREQ(text, "2.4.2 ");
}

TEST_F(Lifecycle, QzrlInitTwiceGivesTheSameHandleAndLoadsOnce) {
  PlatformHandle first = nullptr, second = nullptr;
  ASSERT_EQ(InitQzrl(&first), kSuccess) << PopEx().text;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->type, kPlatformQzrl);
  PlatformQzrl* platform = GetPlatformQzrl();
  EXPECT_EQ(platform->Handle(), first);
  EXPECT_TRUE(standin::IsLoaded(commsPath));
  EXPECT_TRUE(standin::IsLoaded(capturePath));
  // These library objects are compared by address after the second Init; the same addresses show
  // that nothing was loaded again.
  const DynamicLibrary* comms = platform->CommsLibrary();
  const DynamicLibrary* capture = platform->CaptureLibrary();

  EXPECT_EQ(InitQzrl(&second), kSuccess);
  EXPECT_EQ(second, first);
  EXPECT_EQ(GetPlatformQzrl(), platform);
  EXPECT_EQ(platform->CommsLibrary(), comms);
  EXPECT_EQ(platform->CaptureLibrary(), capture);
  EXPECT_STREQ(HEXLINKV2_GetPlatformName(first), "Board Not Dectected");
}

TEST_F(Lifecycle, QzrlSurvivesUnloadAndInitialisesAgainWithoutReloadingComms) {
  PlatformHandle handle = nullptr;
  ASSERT_EQ(InitQzrl(&handle), kSuccess);
  PlatformQzrl* platform = GetPlatformQzrl();
  const DynamicLibrary* comms = platform->CommsLibrary();
  const DynamicLibrary* capture = platform->CaptureLibrary();

  EXPECT_EQ(HEXLINKV2_Unload(0), 0);
  // The slot is read directly, to see what is stored there now. Unload leaves the QZRL object in
  // place and marks it for another initialisation.
  EXPECT_EQ(PlatformSlot<PlatformQzrl>::Get(), platform);
  EXPECT_TRUE(platform->NeedsReinit());
  EXPECT_TRUE(standin::IsLoaded(commsPath)) << "board libraries stay loaded";

  PlatformHandle again = nullptr;
  // Init clears the mark and gives back the old handle. The comms library object is reused, while
  // the capture half gets a new one.
  EXPECT_EQ(InitQzrl(&again), kSuccess);
  EXPECT_EQ(again, handle);
  EXPECT_EQ(GetPlatformQzrl(), platform);
  EXPECT_FALSE(platform->NeedsReinit());
  EXPECT_EQ(platform->CommsLibrary(), comms) << "the comms half is not loaded again";
  EXPECT_NE(platform->CaptureLibrary(), capture) << "the capture half is";
  EXPECT_TRUE(platform->IsCaptureLoaded());
}

TEST_F(Lifecycle, FailedLoadSkipsLaterStepsButStillGivesTheHandle) {
  PlatformHandle handle = nullptr;
  // The comms name matches no installed file, while the capture name is good, so an unloaded
  // capture library shows that loading stopped at the first failure.
  EXPECT_EQ(HEXLINKV2_Init("QZRL", "NO_COMMS", "QZRL_capture_API_x64", "", 0, &handle), kTextualError);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->type, kPlatformQzrl);
  EXPECT_FALSE(standin::IsLoaded(capturePath)) << "capture is not tried after a comms failure";
  const std::vector<std::string> texts = DrainStack();
  // The skipped steps add no texts of their own.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "Coudl not find dll : " + folder.PlatformFolder("QZRL") + "NO_COMMS.so ");
  // A second Init keeps the first status.
  EXPECT_EQ(InitQzrl(&handle), kTextualError);
}

TEST_F(Lifecycle, PlatformsAreSelectedByExactName) {
  folder.Install("Travik3", "comms_Travik3", "tcomms");
  folder.Install("Travik3", "capture_Travik3", "tcap");
  folder.Install("Travik3", "config_travik3", "tcfg");
  folder.Install("CX3_KORVID", "comms_CX3_KORVID", "ccomms");
  folder.Install("CX3_KORVID", "capture", "ccap");
  folder.Install("EMULATE", "comms_EMULATE", "ecomms");
  folder.Install("GENBOARD", "comms_GENBOARD", "gcomms");
  folder.Install("GENBOARD", "capture", "gcap");
  // A null capture or config means that the row names no such library. The expected name need not
  // be the one passed to Init: Travik3 reports "Grindle" and CX3_KORVID "cx3".
  struct Row {
    const char* platform;
    const char* comms;
    const char* capture;
    const char* config;
    uint64_t type;
    const char* name;
  } rows[] = {
      {"Travik3", "tcomms", "tcap", "tcfg", kPlatformGrindle, "Grindle"},
      {"CX3_KORVID", "ccomms", "ccap", nullptr, kPlatformCx3, "cx3"},
      {"EMULATE", "ecomms", nullptr, nullptr, kPlatformEmulate, "Emulate"},
      {"GENBOARD", "gcomms", "gcap", nullptr, kPlatformGeneric, "GENBOARD"},
  };
  for (const Row& row : rows) {
    PlatformHandle handle = nullptr;
    EXPECT_EQ(HEXLINKV2_Init(row.platform, row.comms, row.capture, row.config, 0, &handle), kSuccess)
        << row.platform << ": " << PopEx().text;
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->type, row.type);
    EXPECT_STREQ(HEXLINKV2_GetPlatformName(handle), row.name);
    // The status of Init is not proof enough, because EMULATE returns success even when its
    // library is missing. The stored load status is checked as well.
    EXPECT_EQ(GetPlatform(row.type)->InitStatus(), kSuccess) << row.platform;
  }
  EXPECT_EQ(LastErrorStack::Instance().Size(), 0u);
}

TEST_F(Lifecycle, LowerCaseNameIsAGenericPlatformOfThatPrefix) {
  // Installed under the lower-case folder so that the file itself is found and the failure comes
  // from looking up its functions.
  folder.Install("qzrl", "comms_QZRL", "QZRL_COMMS");
  PlatformHandle handle = nullptr;
  // The QZRL stand-in names its functions QZRL_..., so the prefix "qzrl" finds none.
  EXPECT_EQ(HEXLINKV2_Init("qzrl", "QZRL_COMMS", "", "", 0, &handle), kTextualError);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->type, kPlatformGeneric);
  EXPECT_EQ(GetPlatformGeneric()->CommsPrefix(), "qzrl");
  EXPECT_STREQ(HEXLINKV2_GetPlatformName(handle), "qzrl");
  // The function name is built from the platform name as given, "qzrl" plus "_COMMS_Enum_Devices",
  // and the first lookup already fails.
  EXPECT_EQ(PopEx().text, "Function Not Found: 'qzrl_COMMS_Enum_Devices' at index: 0 ");
  EXPECT_EQ(PlatformSlot<PlatformQzrl>::Get(), nullptr);
}

TEST_F(Lifecycle, GenericPlatformKeepsItsFirstLibrariesButReportsTheLatestName) {
  folder.Install("GENBOARD", "comms_GENBOARD", "gcomms");
  PlatformHandle handle = nullptr;
  EXPECT_EQ(HEXLINKV2_Init("GENBOARD", "gcomms", nullptr, nullptr, 0, &handle), kSuccess);
  EXPECT_FALSE(GetPlatformGeneric()->IsCaptureLoaded()) << "no capture library named";
  PlatformHandle other = nullptr;
  // No library "x" is installed, so success shows that the second Init does not load one. It
  // changes the reported name, but the function prefix stays that of the first board.
  EXPECT_EQ(HEXLINKV2_Init("OTHERBOARD", "x", nullptr, nullptr, 0, &other), kSuccess);
  EXPECT_EQ(other, handle);
  EXPECT_STREQ(HEXLINKV2_GetPlatformName(handle), "OTHERBOARD");
  EXPECT_EQ(GetPlatformGeneric()->CommsPrefix(), "GENBOARD");
  HEXLINKV2_Unload(0);
  EXPECT_NE(PlatformSlot<PlatformGeneric>::Get(), nullptr) << "the generic platform lives on";
}

TEST_F(Lifecycle, EmulateInitSucceedsAndKeepsTheLoadStatus) {
  PlatformHandle handle = nullptr;
  // Init returns success without the library; the failure is visible through InitStatus and the
  // error stack.
  EXPECT_EQ(HEXLINKV2_Init("EMULATE", "missing", nullptr, nullptr, 0, &handle), kSuccess);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->type, kPlatformEmulate);
  EXPECT_EQ(GetPlatformEmulate()->InitStatus(), kTextualError);
  EXPECT_EQ(PopEx().text, "Coudl not find dll : " + folder.PlatformFolder("EMULATE") + "missing.so ");
  EXPECT_EQ(HEXLINKV2_GetBuildInfoCapture(handle, nullptr, nullptr), kUnknownBoardType);
}

TEST_F(Lifecycle, UnloadFinishesEachPlatformItsOwnWay) {
  folder.Install("Travik3", "comms_Travik3", "tcomms");
  folder.Install("Travik3", "capture_Travik3", "tcap");
  folder.Install("Travik3", "config_travik3", "tcfg");
  folder.Install("EMULATE", "comms_EMULATE", "ecomms");
  // Static, so that the lambda can count without capturing anything.
  static int unloadSteps = 0;
  AddUnloadStep([] { ++unloadSteps; });

  PlatformHandle grindle = nullptr, emulate = nullptr, qzrl = nullptr;
  ASSERT_EQ(HEXLINKV2_Init("Travik3", "tcomms", "tcap", "tcfg", 0, &grindle), kSuccess);
  ASSERT_EQ(HEXLINKV2_Init("EMULATE", "ecomms", nullptr, nullptr, 0, &emulate), kSuccess);
  ASSERT_EQ(InitQzrl(&qzrl), kSuccess);
  PlatformQzrl* platform = GetPlatformQzrl();

  // The argument 12345 gives the same status as 0. Of the three platforms, Travik3 and EMULATE
  // lose their objects, while QZRL keeps its own.
  EXPECT_EQ(HEXLINKV2_Unload(12345), 0);
  EXPECT_EQ(PlatformSlot<PlatformGrindle>::Get(), nullptr);
  EXPECT_EQ(PlatformSlot<PlatformEmulate>::Get(), nullptr);
  EXPECT_EQ(PlatformSlot<PlatformQzrl>::Get(), platform);
  EXPECT_EQ(unloadSteps, 1);

  // A handle kept across the unload reaches a new platform object of its kind.
  EXPECT_STREQ(HEXLINKV2_GetPlatformName(grindle), "Grindle");
  char text[kLibraryTextSize];
  EXPECT_EQ(HEXLINKV2_GetBuildInfoCapture(grindle, nullptr, text), kSuccess);
  EXPECT_NE(PlatformSlot<PlatformGrindle>::Get(), nullptr);
  // The new object takes over the old handle, so the caller's pointer stays usable although the
  // platform object behind it was replaced.
  EXPECT_EQ(PlatformSlot<PlatformGrindle>::Get()->Handle(), grindle);
}

TEST_F(Lifecycle, UnsafeNamesAndNoHandleAreRefusedBeforeAnythingIsLoaded) {
  const std::string tooLong(80, 'x');
  struct Row {
    const char* platform;
    const char* comms;
  } rows[] = {
      {"../QZRL", "QZRL_COMMS"}, {"a/b", "c"},          {"a\\b", "c"},
      {"", "c"},                 {nullptr, "c"},        {tooLong.c_str(), "c"},
      {"QZRL", "../QZRL/x64/QZRL_COMMS"}, {"QZRL", "/etc/evil"}, {"GENBOARD", tooLong.c_str()},
  };
  for (const Row& row : rows) {
    // A recognisable value, to show that a refused Init does not write the caller's handle.
    PlatformHandle handle = reinterpret_cast<PlatformHandle>(0x1234);
    EXPECT_EQ(HEXLINKV2_Init(row.platform, row.comms, nullptr, nullptr, 0, &handle), kTextualError);
    EXPECT_EQ(handle, reinterpret_cast<PlatformHandle>(0x1234));
    // rfind from position 0 can match at the start alone, so this tests the beginning of the text.
    EXPECT_EQ(PopEx().text.rfind("Invalid name '", 0), 0u);
  }
  // Nowhere to hand the platform: refused like the other null out-pointers.
  EXPECT_EQ(HEXLINKV2_Init("QZRL", "QZRL_COMMS", "QZRL_capture_API_x64", "QZR_IP-w64", 0, nullptr), kInvalidHandle);
  // Read from the slots, so that the check does not depend on the Get functions. The refusals left
  // no platform object behind.
  EXPECT_EQ(PlatformSlot<PlatformQzrl>::Get(), nullptr);
  EXPECT_EQ(PlatformSlot<PlatformGeneric>::Get(), nullptr);
  EXPECT_FALSE(standin::IsLoaded(commsPath));

  // Null library names count as empty.
  PlatformHandle handle = nullptr;
  // The empty name reaches the file search and becomes ".so", so the failure is a missing file and
  // not an invalid name.
  EXPECT_EQ(HEXLINKV2_Init("QZRL", nullptr, nullptr, nullptr, 0, &handle), kTextualError);
  EXPECT_EQ(PopEx().text, "Coudl not find dll : " + folder.PlatformFolder("QZRL") + ".so ");
}

TEST_F(Lifecycle, InformationExportsCheckTheirHandle) {
  PlatformHandle qzrl = nullptr;
  ASSERT_EQ(InitQzrl(&qzrl), kSuccess);
  PlatformHandleBlock fake;
  // A handle block made by hand, with a type that the information exports do not recognise.
  fake.type = 5;

  EXPECT_STREQ(HEXLINKV2_GetPlatformName(nullptr), "Unknow");
  EXPECT_STREQ(HEXLINKV2_GetPlatformName(&fake), "Unknow");

  uint32_t version = 0;
  char text[kLibraryTextSize] = {};
  EXPECT_EQ(HEXLINKV2_GetBuildInfoCapture(nullptr, &version, text), kInvalidHandle);
  // For the same unknown type the capture query answers kUnknownBoardType, while the config query
  // below answers kInvalidHandle, as it does for a handle of type kPlatformCx3.
  EXPECT_EQ(HEXLINKV2_GetBuildInfoCapture(&fake, &version, text), kUnknownBoardType);
  EXPECT_EQ(HEXLINKV2_GetBuildInfoCapture(qzrl, &version, text), kSuccess);
  EXPECT_EQ(version, 0x00010000u);
  EXPECT_STREQ(text, "stand-in Cap_API library");

  EXPECT_EQ(HEXLINKV2_GetBuildInfoConfig(nullptr, text), kInvalidHandle);
  EXPECT_EQ(HEXLINKV2_GetBuildInfoConfig(&fake, text), kInvalidHandle);
  fake.type = kPlatformCx3;
  EXPECT_EQ(HEXLINKV2_GetBuildInfoConfig(&fake, text), kInvalidHandle);

  // The flag is stored as given and not reduced to 0 or 1: 0xFFFFFFFF comes back unchanged.
  for (uint32_t flag : {0u, 1u, 0xFFFFFFFFu}) {
    EXPECT_EQ(HEXLINKV2_SettingForTorvaneAndSnapwell(flag), 0);
    EXPECT_EQ(PlatformSettings::Instance().torvaneAndSnapwell, flag);
  }
}

}  // namespace

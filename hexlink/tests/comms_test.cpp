#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HexlinkStatus.h"
#include "Platform.h"
#include "PlatformCommsCommon.h"
#include "comms_test_util.h"
#include "error_test_util.h"
#include "hexlinkv2.h"
#include "platformEmulate.h"
#include "platformgeneric.h"
#include "standin_kit.h"

using namespace hexlink;
using namespace hexlink_test;

namespace {

TEST(EmulateMissingLibrary, InitSucceedsAndTheFirstOpenReportsTheLibrary) {
  standin::RuntimeFolder folder;
  ASSERT_EQ(HEXLINKV2_Load(0, folder.LoadPath().c_str()), kSuccess);
  PlatformHandle platform = nullptr;
  // Init does not load the comms library, so a name that does not exist still gives a usable
  // handle. The failure shows up at the first open.
  EXPECT_EQ(HEXLINKV2_Init("EMULATE", "absent_comms", nullptr, nullptr, 0, &platform), kSuccess);
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(platform->type, kPlatformEmulate);
  // Cleared so that the text popped below comes from the open and not from Init.
  DrainStack();

  CommsInterface* comms = nullptr;
  EXPECT_EQ(HEXLINKV2_CommsLegacyGetInterface(platform, 1, "CCI", 0, 400, 0x48, 0, 0, 0, nullptr, &comms),
            kTextualError);
  EXPECT_EQ(comms, nullptr);
  // The path is the platform's folder followed by the given name with .so added to it.
  EXPECT_EQ(PopEx().text, "Coudl not find dll : " + folder.PlatformFolder("EMULATE") + "absent_comms.so ");
  // Nothing is called in a library that is not there.
  uint32_t count = 99;
  // Filled in beforehand, like the count, to show that a refused call leaves the caller's outputs
  // alone.
  char name[16] = "untouched";
  EXPECT_EQ(HEXLINKV2_CommsGetProtocol(platform, &count, 0, name, sizeof name), kNotInitialised);
  EXPECT_EQ(count, 99u);
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(HEXLINKV2_EnumComms(platform, nullptr, 0, &count), kNotInitialised);
  uint32_t version = 0;
  char text[256];
  EXPECT_EQ(HEXLINKV2_GetBuildInfoComms(platform, &version, text), kNotInitialised);
}

TEST(CommsExports, HandleChecksComeFirst) {
  // A handle that is not null but has a platform type no platform answers to. It separates the
  // check for null from the check of the type.
  PlatformHandleBlock unknown;
  unknown.type = 42;
  CommsInterface notComms;
  // A comms record with the capture tag, so that only its tag can give it away.
  notComms.tag = kTagCapture;
  CommsInterface* none = nullptr;
  CommsInterface* wrong = &notComms;
  uint32_t count = 0;
  uint64_t code = 0;
  struct Case {
    const char* what;
    int64_t result, expected;
  };
  // The exports run while this table is being built, in the order written, and the loop only
  // compares the results. The reset cases show the order of its checks: both handles for null,
  // then the comms tag, and the platform type not before that. Asking an unknown platform for
  // protocols counts as success, unlike the other exports tried with it.
  const Case cases[] = {
      {"enum null", HEXLINKV2_EnumComms(nullptr, nullptr, 0, &count), kInvalidHandle},
      {"enum unknown", HEXLINKV2_EnumComms(&unknown, nullptr, 0, &count), kUnknownBoardType},
      {"open null",
       HEXLINKV2_CommsLegacyGetInterface(nullptr, 1, "CCI", 0, 0, 0, 0, 0, 0, nullptr, &none), kInvalidHandle},
      {"open unknown",
       HEXLINKV2_CommsLegacyGetInterface(&unknown, 1, "CCI", 0, 0, 0, 0, 0, 0, nullptr, &none), kUnknownBoardType},
      {"release null pointer", HEXLINKV2_CommsLegacyReleaseInterface(nullptr), kInvalidHandle},
      {"release null", HEXLINKV2_CommsLegacyReleaseInterface(&none), kInvalidHandle},
      {"release wrong tag", HEXLINKV2_CommsLegacyReleaseInterface(&wrong), kNotComms},
      {"protocol null", HEXLINKV2_CommsGetProtocol(nullptr, &count, 0, nullptr, 0), kInvalidHandle},
      {"protocol unknown", HEXLINKV2_CommsGetProtocol(&unknown, &count, 0, nullptr, 0), kSuccess},
      {"error null", HEXLINKV2_CommsGetError(nullptr, &code, nullptr, 0, nullptr), kInvalidHandle},
      {"error wrong tag", HEXLINKV2_CommsGetError(&notComms, &code, nullptr, 0, nullptr), kNotComms},
      {"endianness null", HEXLINKV2_CommsChangeEndianess(nullptr, 1), kInvalidHandle},
      {"endianness wrong tag", HEXLINKV2_CommsChangeEndianess(&notComms, 1), kNotComms},
      {"reset null platform", HEXLINKV2_DeviceReset(nullptr, &notComms, 1), kInvalidHandle},
      {"reset null comms", HEXLINKV2_DeviceReset(&unknown, nullptr, 1), kInvalidHandle},
      {"reset wrong tag", HEXLINKV2_DeviceReset(&unknown, &notComms, 1), kNotComms},
      {"build info null", HEXLINKV2_GetBuildInfoComms(nullptr, nullptr, nullptr), kInvalidHandle},
      {"build info unknown", HEXLINKV2_GetBuildInfoComms(&unknown, nullptr, nullptr), kUnknownBoardType},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(wrong, &notComms) << "a refused release leaves the caller's handle";
}

using Comms = EmulateComms;

TEST_F(Comms, OpenTwiceInitsOnceAndTheLastReleaseFinishes) {
  CommsInterface* first = nullptr;
  CommsInterface* second = nullptr;
  // After the board and the output come the device address and the byte swap flag. Both belong to
  // the record, so two opens of one protocol may differ in them.
  ASSERT_EQ(Open("CCI", 1, &first, 0x48, 1), kSuccess);
  ASSERT_EQ(Open("CCI", 1, &second, 0x20, 0), kSuccess);
  ASSERT_NE(first, second);
  EXPECT_EQ(library->CallCount("EMULATE_COMMS_Init_CCI"), 1u);
  EXPECT_EQ(first->tag, kTagComms);
  EXPECT_EQ(first->platformType, kPlatformEmulate);
  EXPECT_STREQ(first->protocol, "CCI");
  EXPECT_EQ(first->deviceAddress, 0x48u);
  EXPECT_EQ(second->deviceAddress, 0x20u);
  EXPECT_EQ(first->swapBytes, 1u);
  EXPECT_EQ(first->busSpeed, 400u);
  // The second open made no Init call, yet its record shows the protocol as initialised because
  // that state is shared.
  EXPECT_EQ(second->protocolInitialised, 1u);

  CommsInterface* keep = second;
  EXPECT_EQ(HEXLINKV2_CommsLegacyReleaseInterface(&first), kSuccess);
  EXPECT_EQ(first, nullptr);
  // The second record still holds the protocol, so the library must not be finished yet.
  EXPECT_EQ(library->CallCount("EMULATE_COMMS_Fini_CCI"), 0u);
  EXPECT_EQ(HEXLINKV2_CommsLegacyReleaseInterface(&second), kSuccess);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(library->CallCount("EMULATE_COMMS_Fini_CCI"), 1u);
  EXPECT_EQ(library->ProtocolUsers("CCI"), 0);
  // The variable is null after the first release, so a repeated release is refused and causes no
  // extra Fini.
  EXPECT_EQ(HEXLINKV2_CommsLegacyReleaseInterface(&second), kInvalidHandle);
  EXPECT_TRUE(GetPlatformEmulate()->Interfaces().empty());
  (void)keep;
}

TEST_F(Comms, ProtocolsInitAndFinishEachOnTheirOwn) {
  CommsInterface* cci = OpenCci();
  CommsInterface* platformProtocol = nullptr;
  ASSERT_EQ(Open("PLATFORM", 1, &platformProtocol), kSuccess);
  // The logged arguments are the board and the number of init arguments, here none.
  EXPECT_EQ(Calls("EMULATE_COMMS_Init_PLATFORM"), std::vector<std::string>{"EMULATE_COMMS_Init_PLATFORM(1, 0)"});
  EXPECT_EQ(HEXLINKV2_CommsLegacyReleaseInterface(&cci), kSuccess);
  // Users are counted for each protocol: the last CCI release finishes CCI while PLATFORM stays
  // up.
  EXPECT_EQ(library->CallCount("EMULATE_COMMS_Fini_CCI"), 1u);
  EXPECT_EQ(library->CallCount("EMULATE_COMMS_Fini_PLATFORM"), 0u);
}

TEST_F(Comms, InitArgumentsReachTheLibraryAndAFailedInitIsRetried) {
  // Writable arrays, because the argument list takes pointers to plain char and string literals
  // are constant.
  char a[] = "SPEED=400", b[] = "ADDR=0x48";
  char* argv[] = {a, b};
  library->SetFault("EMULATE_COMMS_Init_CCI", 7);
  CommsInterface* failed = nullptr;
  EXPECT_EQ(Open("CCI", 1, &failed, 0x48, 0, 2, argv), kTextualError);
  // A failing library Init still hands back a record, which the caller has to release. This
  // differs from a protocol the library lacks, where the handle stays null.
  ASSERT_NE(failed, nullptr) << "the record stays open";
  EXPECT_EQ(failed->protocolInitialised, 0u);
  EXPECT_EQ(PopEx().text, "[7] injected fault 7 in EMULATE_COMMS_Init_CCI");

  library->SetFault("EMULATE_COMMS_Init_CCI", 0);
  CommsInterface* second = nullptr;
  // The protocol is not marked as initialised, so this open calls Init again with the same
  // arguments. Once it had succeeded, a further open would not.
  ASSERT_EQ(Open("CCI", 1, &second, 0x48, 0, 2, argv), kSuccess);
  EXPECT_EQ(Calls("EMULATE_COMMS_Init_CCI"),
            (std::vector<std::string>{"EMULATE_COMMS_Init_CCI(1, 2, SPEED=400, ADDR=0x48)",
                                      "EMULATE_COMMS_Init_CCI(1, 2, SPEED=400, ADDR=0x48)"}));
  EXPECT_EQ(failed->protocolInitialised, 1u) << "the protocol's state is shared";
  EXPECT_EQ(HEXLINKV2_CommsLegacyReleaseInterface(&second), kSuccess);
  EXPECT_EQ(HEXLINKV2_CommsLegacyReleaseInterface(&failed), kSuccess);
  // Two records are released but there is one Fini, because only one Init succeeded and it is
  // undone at the last release.
  EXPECT_EQ(library->CallCount("EMULATE_COMMS_Fini_CCI"), 1u);
}

TEST_F(Comms, AProtocolNeverInitialisedIsNotFinished) {
  library->SetFault("EMULATE_COMMS_Init_CCI", 7);
  CommsInterface* comms = nullptr;
  EXPECT_EQ(Open("CCI", 1, &comms), kTextualError);
  DrainStack();
  EXPECT_EQ(HEXLINKV2_CommsLegacyReleaseInterface(&comms), kSuccess);
  // Fini is called only to undo an Init that worked. Skipping it is no error, so the release
  // succeeds and pushes no message.
  EXPECT_EQ(library->CallCount("EMULATE_COMMS_Fini_CCI"), 0u);
  EXPECT_EQ(DrainStack().size(), 0u);
}

TEST_F(Comms, FiniFailureIsReportedAndTheRecordStillGoes) {
  CommsInterface* comms = OpenCci();
  library->SetFault("EMULATE_COMMS_Fini_CCI", 9);
  EXPECT_EQ(HEXLINKV2_CommsLegacyReleaseInterface(&comms), kTextualError);
  // The record is gone and the handle is null in spite of the error, so the caller can neither
  // retry the release nor needs to.
  EXPECT_EQ(comms, nullptr);
  EXPECT_EQ(PopEx().text, "[9] injected fault 9 in EMULATE_COMMS_Fini_CCI");
  EXPECT_TRUE(GetPlatformEmulate()->Interfaces().empty());
}

TEST_F(Comms, BoardMinusOneTakesTheFirstListedBoard) {
  library->SetBoards({7, 3});
  CommsInterface* comms = nullptr;
  ASSERT_EQ(Open("CCI", -1, &comms), kSuccess);
  // The first board in the library's order is taken, 7, and not the lowest number. The record
  // stores the board found instead of -1, and Init receives it too.
  EXPECT_EQ(comms->boardId, 7);
  EXPECT_EQ(Calls("EMULATE_COMMS_Init_CCI"), std::vector<std::string>{"EMULATE_COMMS_Init_CCI(7, 0)"});

  library->SetBoards({});
  CommsInterface* none = nullptr;
  // CCI is still held on board 7, so opening PLATFORM keeps the rule of one board for each
  // protocol out of this result.
  EXPECT_EQ(Open("PLATFORM", -1, &none), kBoardNotFound);
  EXPECT_EQ(none, nullptr);
}

TEST_F(Comms, AProtocolHeldOnOneBoardIsRefusedOnAnother) {
  library->SetBoards({1, 2});
  CommsInterface* first = OpenCci();
  CommsInterface* other = nullptr;
  // A protocol has one shared state in the library, and that state belongs to a single board.
  // Opening it on a second board is refused before a record is made or Init is called.
  EXPECT_EQ(Open("CCI", 2, &other), kTextualError);
  EXPECT_EQ(other, nullptr);
  const std::vector<std::string> texts = DrainStack();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "The protocol 'CCI' is open on board 1; release it there before opening it on board 2 ");
  EXPECT_EQ(library->CallCount("EMULATE_COMMS_Init_CCI"), 1u);
  EXPECT_EQ(GetPlatformEmulate()->Interfaces().size(), 1u);

  CommsInterface* platformOnTwo = nullptr;
  EXPECT_EQ(Open("PLATFORM", 2, &platformOnTwo), kSuccess) << "other protocols are free";
  // This was the only CCI record, so its release finishes the protocol and frees it for board 2.
  ASSERT_EQ(HEXLINKV2_CommsLegacyReleaseInterface(&first), kSuccess);
  ASSERT_EQ(Open("CCI", 2, &other), kSuccess);
  EXPECT_EQ(Calls("EMULATE_COMMS_Init_CCI").back(), "EMULATE_COMMS_Init_CCI(2, 0)");
}

TEST_F(Comms, AProtocolTheLibraryLacksIsNotOpened) {
  CommsInterface* comms = nullptr;
  EXPECT_EQ(Open("NOPE", 1, &comms), kTextualError);
  EXPECT_EQ(comms, nullptr);
  const std::vector<std::string> texts = DrainStack();
  // The platform's general message comes first in the drained list and the binder's reason last.
  // The missing function's name shows how prefix and protocol are joined.
  EXPECT_EQ(texts, (std::vector<std::string>{"PlatformEmulate: ERROR, could not load Comms interface : 'NOPE' ",
                                             "Function Not Found: 'EMULATE_COMMS_Init_NOPE' at index: 0 "}));
  EXPECT_TRUE(GetPlatformEmulate()->Interfaces().empty());

  // One character over the limit of 79. The reason is again the last text in the list.
  const std::string tooLong(80, 'P');
  EXPECT_EQ(Open(tooLong.c_str(), 1, &comms), kTextualError);
  EXPECT_EQ(DrainStack().back(), "Invalid protocol name '" + tooLong + "': 1 to 79 characters ");
  // A null name is refused with an error status, and the handle stays null.
  EXPECT_EQ(Open(nullptr, 1, &comms), kTextualError);
  EXPECT_EQ(comms, nullptr);
}

TEST_F(Comms, EnumerationListsBoardsUpToItsCapacity) {
  uint32_t list[64];
  std::fill(std::begin(list), std::end(list), 0xEEEEEEEEu);
  uint32_t count = 0;
  // The array has 64 entries, so accepting 65 would let the export write past its end.
  EXPECT_EQ(HEXLINKV2_EnumComms(platform, list, 65, &count), kTextualError);
  EXPECT_EQ(PopEx().text, "Size list must be <=64");

  library->SetBoards({4, 9});
  EXPECT_EQ(HEXLINKV2_EnumComms(platform, list, 64, &count), kSuccess);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(list[0], 4u);
  EXPECT_EQ(list[1], 9u);
  // Entries beyond the boards found are set to zero up to the size given, which is why the last
  // one is checked too.
  EXPECT_EQ(list[2], 0u);
  EXPECT_EQ(list[63], 0u);

  std::fill(std::begin(list), std::end(list), 0xEEEEEEEEu);
  // With room for one board, the second entry keeps its fill value while the count still says 2. A
  // caller that loops up to the count must first limit it to its own size.
  EXPECT_EQ(HEXLINKV2_EnumComms(platform, list, 1, &count), kSuccess);
  EXPECT_EQ(count, 2u) << "the count is the library's";
  EXPECT_EQ(list[0], 4u);
  EXPECT_EQ(list[1], 0xEEEEEEEEu) << "nothing past the capacity";

  library->SetBoards({});
  count = 77;
  EXPECT_EQ(HEXLINKV2_EnumComms(platform, list, 64, &count), kBoardNotFound);
  // Without a board the count is not written, so the caller must look at the status before using
  // it.
  EXPECT_EQ(count, 77u);
}

TEST_F(Comms, EnumerationErrorsCarryTheLibraryTextAfterTheList) {
  library->SetBoards({5});
  library->SetFault("EMULATE_COMMS_Enum_Devices", 3);
  uint32_t list[4] = {};
  uint32_t count = 0;
  EXPECT_EQ(HEXLINKV2_EnumComms(platform, list, 4, &count), kTextualError);
  EXPECT_EQ(PopEx().text, "Error to call enumeration  3: injected fault 3 in EMULATE_COMMS_Enum_Devices ");
  // The list and the count are filled in even though the library reported an error, so a failing
  // status does not mean that the outputs are unchanged.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(list[0], 5u);
  // No board is "no board", whatever the status.
  library->SetBoards({});
  // Fault 3 is still set, but an empty list is checked first and decides the result.
  EXPECT_EQ(HEXLINKV2_EnumComms(platform, list, 4, &count), kBoardNotFound);
}

TEST_F(Comms, ProtocolNamesByIndex) {
  uint32_t count = 0;
  // Without a text buffer the call only reports how many protocols there are, so the index and the
  // size of 0 are not refused.
  EXPECT_EQ(HEXLINKV2_CommsGetProtocol(platform, &count, 0, nullptr, 0), kSuccess);
  EXPECT_EQ(count, 5u);

  char text[16];
  std::memset(text, '#', sizeof text);
  // The count may be left out when only a name is wanted.
  EXPECT_EQ(HEXLINKV2_CommsGetProtocol(platform, nullptr, 1, text, sizeof text), kSuccess);
  EXPECT_STREQ(text, "CCI");
  EXPECT_EQ(text[sizeof text - 1], '\0') << "zeroed over its size";

  struct Case {
    int32_t index, size;
    std::string message;
  };
  // The first two cases are indexes just outside the five protocols. The others are sizes too
  // small for CCI, which takes four bytes with its terminator.
  const Case cases[] = {
      {5, 16, "IndexName must be >=0 and <= 5 "},
      {-1, 16, "IndexName must be >=0 and <= 5 "},
      {1, 3, "Error size of parameter sizeOfText  must be >= 4 "},
      {1, 0, "Error size of parameter sizeOfText  must be >= 4 "},
  };
  for (const Case& c : cases) {
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(HEXLINKV2_CommsGetProtocol(platform, &count, c.index, text, c.size), kTextualError) << c.index;
    EXPECT_EQ(PopEx().text, c.message);
    // The fill character is still there, so a refused call neither clears nor partly fills the
    // buffer.
    EXPECT_EQ(text[0], '#');
  }
  // Exactly enough room: three letters and the terminator.
  EXPECT_EQ(HEXLINKV2_CommsGetProtocol(platform, &count, 1, text, 4), kSuccess);
  EXPECT_STREQ(text, "CCI");

  library->SetFault("EMULATE_COMMS_Get_Comms_Type_String", 6);
  EXPECT_EQ(HEXLINKV2_CommsGetProtocol(platform, &count, 0, text, sizeof text), kTextualError);
  EXPECT_EQ(PopEx().text,
            "Error to call Get_Comms_Type_String  6: injected fault 6 in EMULATE_COMMS_Get_Comms_Type_String ");
}

TEST_F(Comms, ErrorListDrainsOldestFirst) {
  CommsInterface* comms = OpenCci();
  uint64_t code = 1234;
  char text[64] = "untouched";
  uint32_t more = 55;
  // An empty list still gives success and writes none of the outputs. A caller must set them
  // beforehand to be able to tell that there was no error.
  EXPECT_EQ(HEXLINKV2_CommsGetError(comms, &code, text, sizeof text, &more), kSuccess);
  EXPECT_EQ(code, 1234u);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(more, 55u);

  uint8_t value = 0;
  // Three failing reads put the codes 11, 12 and 13 on this record's list, from which they are
  // later taken in the same order.
  for (uint32_t fault : {11u, 12u, 13u}) {
    library->SetFault("EMULATE_COMMS_Read_CCI", fault);
    EXPECT_EQ(HEXLINKV2_Read8(comms, 0x10, &value), kTextualError);
  }
  // The record's own text holds just the latest failure, while the list keeps the earlier ones.
  EXPECT_EQ(comms->lastErrorText, "injected fault 13 in EMULATE_COMMS_Read_CCI");
  // A flag and not a number: after the first entry is taken two remain, yet it is 1. It turns 0
  // with the last entry, so a loop can run until then.
  const uint32_t expectedMore[] = {1, 1, 0};
  for (uint32_t i = 0; i < 3; ++i) {
    more = 55;
    // Ten bytes leave room for nine characters and the terminator, hence the cut after the space.
    // The entry is removed even though its text was shortened.
    EXPECT_EQ(HEXLINKV2_CommsGetError(comms, &code, text, 10, &more), kSuccess);
    EXPECT_EQ(code, 11u + i);
    EXPECT_EQ(std::string(text), "injected ") << "cut to the size";
    EXPECT_EQ(more, expectedMore[i]) << i;
  }
  more = 55;
  EXPECT_EQ(HEXLINKV2_CommsGetError(comms, &code, text, sizeof text, &more), kSuccess);
  EXPECT_EQ(more, 55u) << "an empty list writes nothing";
}

TEST_F(Comms, EndiannessBuildInfoAndReset) {
  CommsInterface* comms = OpenCci();
  EXPECT_EQ(HEXLINKV2_CommsChangeEndianess(comms, 1), kSuccess);
  // The change applies to a record that is already open; it need not be opened again.
  EXPECT_EQ(comms->swapBytes, 1u);
  EXPECT_EQ(HEXLINKV2_DeviceReset(platform, comms, 10), kNotSupported);
  uint32_t version = 0;
  // This platform was made without a capture library, and its capture build info is refused as an
  // unknown board type.
  EXPECT_EQ(HEXLINKV2_GetBuildInfoCapture(platform, &version, nullptr), kUnknownBoardType);

  library->SetBuildInfo(0x20304, std::string(300, 'b'));
  // The export is given no size and writes at most 256 bytes, so the caller must provide that
  // many. The eight extra bytes show any write beyond them.
  std::vector<char> text(256 + 8, '#');
  EXPECT_EQ(HEXLINKV2_GetBuildInfoComms(platform, &version, text.data()), kSuccess);
  EXPECT_EQ(version, 0x20304u);
  // The library's 300 characters are cut to 255, which leaves one byte for the terminator.
  EXPECT_EQ(std::string(text.data()), std::string(255, 'b'));
  EXPECT_EQ(text[256], '#');

  library->SetFault("EMULATE_COMMS_GetBuildInfo", 4);
  version = 0;
  EXPECT_EQ(HEXLINKV2_GetBuildInfoComms(platform, &version, text.data()), kTextualError);
  EXPECT_EQ(PopEx().text, "Error to call BuildInfo  4: injected fault 4 in EMULATE_COMMS_GetBuildInfo ");
  // Set to 0 before the failing call, so the library's version was not passed on with the error.
  EXPECT_EQ(version, 0u);
}

TEST_F(Comms, UnloadReleasesEveryRecordAndANewPlatformLoadsAgain) {
  OpenCci();
  CommsInterface* second = nullptr;
  ASSERT_EQ(Open("CCI", 1, &second), kSuccess);
  // The variable is used again, so the second CCI record can no longer be reached by the test and
  // only the unload can release it.
  ASSERT_EQ(Open("V2W8", 1, &second), kSuccess);
  EXPECT_EQ(HEXLINKV2_Unload(0), kSuccess);
  EXPECT_EQ(PlatformSlot<PlatformEmulate>::Get(), nullptr);
  // Two CCI records existed, yet Fini ran once: unload follows the same rule of finishing with the
  // last record.
  EXPECT_EQ(library->CallCount("EMULATE_COMMS_Fini_CCI"), 1u);
  EXPECT_EQ(library->CallCount("EMULATE_COMMS_Fini_V2W8"), 1u);
  EXPECT_EQ(library->ProtocolUsers("CCI"), 0);

  PlatformHandle again = nullptr;
  // No new load call is needed after the unload. The platform handle comes back with the same
  // value, so the fixture's Open can go on using it.
  ASSERT_EQ(HEXLINKV2_Init("EMULATE", "emu_comms", nullptr, nullptr, 0, &again), kSuccess);
  EXPECT_EQ(again, platform);
  CommsInterface* comms = nullptr;
  EXPECT_EQ(Open("CCI", 1, &comms), kSuccess);
  // The count covers both lives of the platform: one Init before the unload and one after it.
  EXPECT_EQ(library->CallCount("EMULATE_COMMS_Init_CCI"), 2u);
}

TEST(GenericComms, PlatformNameIsThePrefixAndResetIsNotOffered) {
  standin::RuntimeFolder folder;
  const std::string path = folder.Install("GENBOARD", "comms_GENBOARD", "gen_comms");
  ASSERT_EQ(HEXLINKV2_Load(0, folder.LoadPath().c_str()), kSuccess);
  PlatformHandle platform = nullptr;
  ASSERT_EQ(HEXLINKV2_Init("GENBOARD", "gen_comms", nullptr, nullptr, 0, &platform), kSuccess);
  standin::Library library(path);
  library.SetBoards({2});

  CommsInterface* comms = nullptr;
  // Board -1 becomes board 2, the only one listed, as on the other platform.
  ASSERT_EQ(HEXLINKV2_CommsLegacyGetInterface(platform, -1, "SPISB", 0, 0, 0x30, 0, 0, 0, nullptr, &comms),
            kSuccess);
  EXPECT_EQ(comms->platformType, kPlatformGeneric);
  EXPECT_EQ(library.CallCount("GENBOARD_COMMS_Init_SPISB"), 1u);
  EXPECT_EQ(HEXLINKV2_Write8(comms, 0x5, 0xA5), kSuccess);
  // Read back from the library directly under device address 0x30, which shows that the record's
  // address went along with the one-byte write.
  EXPECT_EQ(library.ReadRegister("SPISB", 0x30, 0x5, 1), std::vector<uint8_t>{0xA5});
  EXPECT_EQ(HEXLINKV2_DeviceReset(platform, comms, 1), kNotSupported);

  // Binding failures are the binder's own message, without a platform message.
  DrainStack();
  CommsInterface* none = nullptr;
  EXPECT_EQ(HEXLINKV2_CommsLegacyGetInterface(platform, 2, "NOPE", 0, 0, 0, 0, 0, 0, nullptr, &none),
            kTextualError);
  // There is a single message here, where the emulated platform puts one of its own before it.
  EXPECT_EQ(DrainStack(), std::vector<std::string>{"Function Not Found: 'GENBOARD_COMMS_Init_NOPE' at index: 0 "});

  // Unloading drops the emulated platform's records but not the generic ones. The handle stays
  // valid, and the caller has to release it.
  EXPECT_EQ(HEXLINKV2_Unload(0), kSuccess);
  EXPECT_EQ(GetPlatformGeneric()->Interfaces().size(), 1u) << "the generic platform is left as it is";
  EXPECT_EQ(HEXLINKV2_CommsLegacyReleaseInterface(&comms), kSuccess);
  EXPECT_EQ(library.CallCount("GENBOARD_COMMS_Fini_SPISB"), 1u);
}

TEST(GenericComms, AFailedPlatformInitIsWhatOpeningReturns) {
  standin::RuntimeFolder folder;
  folder.Install("GENBOARD", "comms_GENBOARD_no_error_text", "gen_comms");
  ASSERT_EQ(HEXLINKV2_Load(0, folder.LoadPath().c_str()), kSuccess);
  PlatformHandle platform = nullptr;
  EXPECT_EQ(HEXLINKV2_Init("GENBOARD", "gen_comms", nullptr, nullptr, 0, &platform), kTextualError);
  DrainStack();
  CommsInterface* comms = nullptr;
  // Init returned an error but the handle can still be used. Opening repeats the status stored at
  // Init instead of trying again, which is why the stack stays empty.
  EXPECT_EQ(HEXLINKV2_CommsLegacyGetInterface(platform, 1, "CCI", 0, 0, 0, 0, 0, 0, nullptr, &comms),
            kTextualError);
  EXPECT_EQ(DrainStack().size(), 0u) << "the stored status, nothing new";
  // Asking for protocols gives kNotInitialised rather than the stored status, so the two calls
  // report the same failed Init differently.
  EXPECT_EQ(HEXLINKV2_CommsGetProtocol(platform, nullptr, 0, nullptr, 0), kNotInitialised);
}

}  // namespace

// The two bridge platforms over stand-ins of their libraries: the CX3 bridge
// ("CX3_KORVID": its own PLATFORM interface, bridge-register reset and CSI-2
// set-up) and the CSI-2-to-USB3 bridge ("Travik3": PLATFORM first, device
// version, slot resets, streaming and storing set-ups, frame header, address
// prefix, configuration library).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HexlinkStatus.h"
#include "Platform.h"
#include "PlatformCaptureCommon.h"
#include "PlatformCommsCommon.h"
#include "RegisterAccess.h"
#include "error_test_util.h"
#include "live_record_util.h"
#include "hexlinkv2.h"
#include "platformcx3.h"
#include "platformgrindle.h"
#include "standin_kit.h"

using namespace hexlink;
using namespace hexlink_test;

namespace {

// The comms interfaces' register bus with a clock that only sleeps move.
class TestClock : public CommsRegisterBus {
 public:
  uint64_t TickMs() override { return now; }
  // Moves the clock at once instead of waiting, so timeouts pass without real delay and the tests
  // can check the exact waits asked for.
  void SleepMs(uint32_t ms) override {
    sleeps.push_back(ms);
    now += ms;
  }
  uint64_t now = 1000;
  std::vector<uint32_t> sleeps;
};

// Lines of a call log that start with one of the prefixes, in order.
std::vector<std::string> Calls(const std::vector<std::string>& log, std::initializer_list<const char*> prefixes) {
  std::vector<std::string> calls;
  for (const std::string& line : log) {
    for (const char* prefix : prefixes) {
      if (line.rfind(prefix, 0) == 0) {
        calls.push_back(line);
        // Without this a line matching two prefixes would be listed twice.
        break;
      }
    }
  }
  return calls;
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    DrainStack();
    // The former bus is kept because the setting outlives the test; TearDown puts it back before
    // clock is destroyed.
    previousBus = SetMapRegisterBus(&clock);
  }
  void TearDown() override {
    // Unloading comes first, while the test clock is still the installed bus.
    HEXLINKV2_Unload(0);
    SetMapRegisterBus(previousBus);
    DrainStack();
  }
  // Board 1, device address 0x48 and reset pin 8 are fixed here; the tests vary the protocol,
  // selector, speed and extra texts.
  int64_t Open(const char* protocol, CommsInterface** handle, uint64_t selector = 1, uint64_t speed = 0,
               uint32_t argc = 0, char** argv = nullptr) {
    return HEXLINKV2_CommsLegacyGetInterface(platform, 1, protocol, selector, speed, 0x48, 0, 8, argc, argv, handle);
  }
  // Mode 0 opens a streaming interface and mode 1 a storing one. A failed open is reported but
  // does not stop the test, which then gets whatever the handle holds, null at the start.
  CaptureInterface* OpenStream(uint64_t size, uint32_t mode = 0, uint64_t frames = 18) {
    CaptureInterface* handle = nullptr;
    EXPECT_EQ(HEXLINKV2_CaptureLegacyGetInterface(platform, 1, 0, size, frames, mode, 0, 0, &handle), kSuccess)
        << PopEx().text;
    return handle;
  }

  // Declared first and so destroyed last, after the library objects that were opened from files in
  // it.
  standin::RuntimeFolder folder;
  TestClock clock;
  RegisterBus* previousBus = nullptr;
  PlatformHandle platform = nullptr;
  std::unique_ptr<standin::Library> comms, capture, config;
};

// ---- CX3 bridge --------------------------------------------------------------------------

class Cx3 : public Bridge {
 protected:
  int64_t Bring(const char* commsName = "ccomms") {
    const std::string c = folder.Install("CX3_KORVID", "comms_CX3_KORVID", "ccomms");
    const std::string k = folder.Install("CX3_KORVID", "capture", "ccap");
    EXPECT_EQ(HEXLINKV2_Load(0, folder.LoadPath().c_str()), 0);
    const int64_t status = HEXLINKV2_Init("CX3_KORVID", commsName, "ccap", "ignored", 0, &platform);
    // After a failed Init comms and capture stay null, so a test of that case must not use them or
    // BridgeWrites.
    if (status == kSuccess) {
      comms = std::make_unique<standin::Library>(c);
      capture = std::make_unique<standin::Library>(k);
      comms->Reset();
      capture->Reset();
    }
    return status;
  }
  std::vector<std::string> BridgeWrites() { return Calls(comms->CallLog(), {"CX3_KORVID_COMMS_Write_PLATFORM"}); }
};

// Builds the log line expected for one 4-byte write to a bridge register. The bytes are given in
// log order, lowest first, so 800 (0x320) is written as "20 03 00 00".
std::string Cx3Write(uint32_t reg, const char* bytes) {
  char line[96];
  std::snprintf(line, sizeof line, "CX3_KORVID_COMMS_Write_PLATFORM(0x0, 0x0, 0x%x, 4, %s)", reg, bytes);
  return line;
}

TEST_F(Cx3, NothingOfTheBridgeWorksBeforeTheFirstCommsInterface) {
  ASSERT_EQ(Bring(), kSuccess) << PopEx().text;
  // An arbitrary non-null value that is only compared, never followed; it shows that a refused
  // open leaves the caller's handle alone.
  CaptureInterface* sentinel = reinterpret_cast<CaptureInterface*>(0x5151);
  CaptureInterface* stream = sentinel;
  EXPECT_EQ(HEXLINKV2_CaptureLegacyGetInterface(platform, 1, 0, 4096, 1, 0, 0, 0, &stream), kTextualError);
  EXPECT_EQ(stream, sentinel);
  EXPECT_EQ(PopEx().text, "The CX3 bridge is not configured: open a comms interface first ");
  // A record of this platform, made without opening (and so without the bridge).
  CommsInterface record;
  // Makes the hand-built record count as a live comms handle for the calls below, which would
  // otherwise be given an unknown pointer.
  const LiveRecord live(&record, kTagComms);
  record.platformType = kPlatformCx3;
  EXPECT_EQ(HEXLINKV2_DeviceReset(platform, &record, 500), kTextualError);
  EXPECT_EQ(GetPlatformCx3()->CSI2Init(&record, nullptr, 800, 2, 0, 0, 0, 0), kTextualError);
  // One text for each of the two refused calls above.
  EXPECT_EQ(DrainStack().size(), 2u);
  EXPECT_TRUE(BridgeWrites().empty());
  EXPECT_EQ(capture->CallCount("Cap_API_Init"), 0u);
}

TEST_F(Cx3, FirstInterfaceOpensPlatformOnTheCallersBoardOnce) {
  ASSERT_EQ(Bring(), kSuccess);
  CommsInterface* mine = nullptr;
  ASSERT_EQ(Open("PLATFORM", &mine, /*selector=*/5, /*speed=*/400), kSuccess) << PopEx().text;
  // The platform's own record and the caller's; the protocol's init ran once.
  ASSERT_EQ(GetPlatformCx3()->Interfaces().size(), 2u);
  // The platform's own record comes first in the list. It takes over the caller's selector 5, but
  // not the speed, device address or reset pin, which stay 0.
  const CommsInterface* own = GetPlatformCx3()->Interfaces()[0];
  EXPECT_NE(own, mine);
  EXPECT_EQ(own->addressSelector, 5u);
  EXPECT_EQ(own->busSpeed, 0u);
  EXPECT_EQ(own->deviceAddress, 0u);
  EXPECT_EQ(own->resetPin, 0u);
  EXPECT_EQ(mine->busSpeed, 400u);
  EXPECT_EQ(mine->resetPin, 8u);
  // Two records share this protocol, yet the library is initialised for it a single time.
  EXPECT_EQ(Calls(comms->CallLog(), {"CX3_KORVID_COMMS_Init_"}),
            std::vector<std::string>{"CX3_KORVID_COMMS_Init_PLATFORM(1, 0)"});
  CommsInterface* cci = nullptr;
  ASSERT_EQ(Open("CCI", &cci), kSuccess);
  EXPECT_EQ(comms->CallCount("CX3_KORVID_COMMS_Init_PLATFORM"), 1u);
  // The platform's own record, mine and cci: the second open adds one record and no further
  // PLATFORM interface.
  EXPECT_EQ(GetPlatformCx3()->Interfaces().size(), 3u);
}

TEST_F(Cx3, DeviceResetPulsesRegisterZeroForTheGivenMicroseconds) {
  ASSERT_EQ(Bring(), kSuccess);
  CommsInterface* cci = nullptr;
  ASSERT_EQ(Open("CCI", &cci), kSuccess);
  comms->ClearLog();
  ASSERT_EQ(HEXLINKV2_DeviceReset(platform, cci, 500), kSuccess) << PopEx().text;
  const std::vector<std::string> log = comms->CallLog();
  ASSERT_EQ(log, (std::vector<std::string>{Cx3Write(0, "01 00 00 00"), Cx3Write(0, "00 00 00 00")}));
  const std::vector<uint64_t> times = comms->CallTimes();
  EXPECT_GE(times[1] - times[0], 500000u);
}

TEST_F(Cx3, Csi2InitResetsThenWritesItsSetUpInOrder) {
  ASSERT_EQ(Bring(), kSuccess);
  CommsInterface* cci = nullptr;
  ASSERT_EQ(Open("CCI", &cci), kSuccess);
  CaptureInterface* stream = OpenStream(100000);
  ASSERT_NE(stream, nullptr);
  // No rounding on this bridge.
  EXPECT_EQ(stream->bufferSize, 100000u);
  uint64_t required = 0;
  EXPECT_EQ(HEXLINKV2_CaptureGetRequestedFrameSize(platform, 100000, &required), kSuccess);
  EXPECT_EQ(required, 100000u);
  comms->ClearLog();
  // The 9s are there to be recognised; none of the expected writes carries them, so this bridge
  // does not pass the map on.
  uint8_t map[4] = {9, 9, 9, 9};
  ASSERT_EQ(HEXLINKV2_CSI2Init(platform, cci, stream, 800, 2, map, 1, 10, 11, 12, 13), kSuccess) << PopEx().text;
  // The first two writes are the reset pulse. After it the last argument, 13, goes to register 1,
  // the lane count 2 to register 2, the rate 800 to register 3, and 10, 11 and 12 to registers 4
  // to 6.
  EXPECT_EQ(BridgeWrites(), (std::vector<std::string>{
                                Cx3Write(0, "01 00 00 00"), Cx3Write(0, "00 00 00 00"), Cx3Write(1, "0d 00 00 00"),
                                Cx3Write(2, "02 00 00 00"), Cx3Write(3, "20 03 00 00"), Cx3Write(4, "0a 00 00 00"),
                                Cx3Write(5, "0b 00 00 00"), Cx3Write(6, "0c 00 00 00")}));
  EXPECT_EQ(stream->csi2DataRate, 800u);
  EXPECT_EQ(stream->csi2LaneCount, 2u);
  // Answers of the platform to the other capture-path exports.
  EXPECT_EQ(HEXLINKV2_CSI2Free(platform, 500, 0), kUnknownBoardType);
  EXPECT_EQ(HEXLINKV2_StreamFlush(platform, 500), kUnknownBoardType);
}

TEST_F(Cx3, FramesComeWholeInBothFormats) {
  ASSERT_EQ(Bring(), kSuccess);
  CommsInterface* cci = nullptr;
  ASSERT_EQ(Open("CCI", &cci), kSuccess);
  CaptureInterface* stream = OpenStream(4096);
  ASSERT_EQ(HEXLINKV2_CaptureStart(stream), kSuccess) << PopEx().text;
  capture->SetFrame(std::vector<uint8_t>(3000, 1));
  std::vector<uint8_t> mine(4096);
  for (uint32_t format : {80u, 81u}) {
    // offset and status start at values the call must replace, so a result that was never written
    // cannot pass.
    uint32_t count = 0, offset = 99;
    int64_t status = 1;
    EXPECT_EQ(HEXLINKV2_CaptureGetFrameUser(stream, mine.data(), 4096, &count, &offset, nullptr, format, &status),
              mine.data());
    EXPECT_EQ(status, kSuccess);
    // No header is taken off: format 81 gives the same 3000 bytes at offset 0 as format 80, unlike
    // on the other bridge.
    EXPECT_EQ(count, 3000u);
    EXPECT_EQ(offset, 0u);
  }
}

TEST_F(Cx3, Csi2InitRefusesAStoringStreamAfterTheReset) {
  ASSERT_EQ(Bring(), kSuccess);
  CommsInterface* cci = nullptr;
  ASSERT_EQ(Open("CCI", &cci), kSuccess);
  CaptureInterface* stream = OpenStream(4096, /*mode=*/1);
  comms->ClearLog();
  EXPECT_EQ(HEXLINKV2_CSI2Init(platform, cci, stream, 800, 2, nullptr, 0, 0, 0, 0, 0), kInvalidStreamingMode);
  // Both writes belong to the reset, so the mode is checked after it and before the first set-up
  // register.
  EXPECT_EQ(BridgeWrites().size(), 2u);
  // The rate is already stored in the stream when the call refuses it, so a caller cannot take the
  // field as proof of a finished set-up.
  EXPECT_EQ(stream->csi2DataRate, 800u);
}

TEST_F(Cx3, FailingBridgeWritesAreReportedAsErrors) {
  ASSERT_EQ(Bring(), kSuccess);
  CommsInterface* cci = nullptr;
  ASSERT_EQ(Open("CCI", &cci), kSuccess);
  CaptureInterface* stream = OpenStream(4096);
  // The fault stays on for both calls below. The set-up starts with the same reset, so it fails at
  // the same write.
  comms->SetFault("CX3_KORVID_COMMS_Write_PLATFORM", 7);
  EXPECT_EQ(HEXLINKV2_DeviceReset(platform, cci, 10), kTextualError);
  Popped popped = PopEx();
  EXPECT_EQ(popped.text, "[7] injected fault 7 in CX3_KORVID_COMMS_Write_PLATFORM");
  EXPECT_EQ(popped.native, 7u);
  EXPECT_EQ(HEXLINKV2_CSI2Init(platform, cci, stream, 800, 2, nullptr, 0, 0, 0, 0, 0), kTextualError);
  EXPECT_EQ(BridgeWrites().size(), 2u);  // the reset's first write, twice, and nothing after it
}

TEST_F(Cx3, OpeningRefusals) {
  ASSERT_EQ(Bring(), kSuccess);
  // No board: nothing is opened.
  comms->SetBoards({});
  CommsInterface* handle = nullptr;
  EXPECT_EQ(Open("CCI", &handle), kBoardNotFound);
  EXPECT_FALSE(GetPlatformCx3()->Config().Configured());
  comms->SetBoards({1});
  // The PLATFORM init fails: the configuration stays as it was, the next open tries again.
  comms->SetFault("CX3_KORVID_COMMS_Init_PLATFORM", 4);
  EXPECT_EQ(Open("CCI", &handle), kTextualError);
  // The open must not leave the bridge half configured: no flag and no record, or the next open
  // would skip the PLATFORM init that never succeeded.
  EXPECT_FALSE(GetPlatformCx3()->Config().Configured());
  EXPECT_TRUE(GetPlatformCx3()->Interfaces().empty());
  comms->SetFault("CX3_KORVID_COMMS_Init_PLATFORM", 0);
  // 30 texts are taken, 31 refused without a record.
  std::vector<std::string> texts(31, "K=V");
  // The pointers lead into texts, which is filled to its full size beforehand and must not grow
  // while argv is in use.
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  ASSERT_EQ(Open("CCI", &handle, 1, 0, 30, argv.data()), kSuccess) << PopEx().text;
  // Counted after the accepted open, so the comparison below shows that the refused one added
  // nothing.
  const size_t records = GetPlatformCx3()->Interfaces().size();
  CommsInterface* refused = nullptr;
  EXPECT_EQ(Open("V2W8", &refused, 1, 0, 31, argv.data()), kTextualError);
  // The number in the text is the count that was passed, not the limit of 30.
  EXPECT_EQ(PopEx().text, "Max argv parameter is 31 ");
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(GetPlatformCx3()->Interfaces().size(), records);
}

TEST_F(Cx3, MissingCommsLibraryIsWhatEveryOpenReturns) {
  EXPECT_EQ(Bring("absent"), kTextualError);
  // Compared character for character, with the platform folder, the added ".so" and the blank at
  // the end.
  EXPECT_EQ(PopEx().text, "Coudl not find dll : " + folder.PlatformFolder("CX3_KORVID") + "absent.so ");
  CommsInterface* handle = nullptr;
  EXPECT_EQ(HEXLINKV2_CommsLegacyGetInterface(platform, 1, "CCI", 1, 0, 0, 0, 0, 0, nullptr, &handle),
            kTextualError);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(Cx3, BinaryFilesGoInBurstsOf128BytesAtMost) {
  ASSERT_EQ(Bring(), kSuccess);
  CommsInterface* cci = nullptr;
  ASSERT_EQ(Open("CCI", &cci), kSuccess);
  const std::string path = folder.LoadPath() + "blob.bin";
  std::ofstream(path, std::ios::binary) << std::string(300, '\x5a');
  comms->ClearLog();
  // The caller allows 256 bytes at a time, but the bridge's own limit of 128 wins: 300 bytes go
  // out as 128, 128 and 44.
  ASSERT_EQ(HEXLINKV2_WriteBinary(cci, path.c_str(), 0x100, 256), kSuccess) << PopEx().text;
  std::vector<uint32_t> counts;
  for (const std::string& line : Calls(comms->CallLog(), {"CX3_KORVID_COMMS_Write_CCI"})) {
    // The fields are the device address, the high and low halves of the register address and the
    // byte count; only the count is kept.
    unsigned device = 0, high = 0, low = 0, count = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "CX3_KORVID_COMMS_Write_CCI(0x%x, 0x%x, 0x%x, %u", &device, &high, &low,
                          &count),
              4);
    counts.push_back(count);
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{128, 128, 44}));
}

// ---- CSI-2-to-USB3 bridge ----------------------------------------------------------------

class Grindle : public Bridge {
 protected:
  int64_t Bring(const char* captureStandin = "capture_Travik3", const char* configStandin = "config_travik3") {
    const std::string c = folder.Install("Travik3", "comms_Travik3", "tcomms");
    const std::string k = folder.Install("Travik3", captureStandin, "tcap");
    const std::string g = folder.Install("Travik3", configStandin, "tcfg");
    EXPECT_EQ(HEXLINKV2_Load(0, folder.LoadPath().c_str()), 0);
    const int64_t status = HEXLINKV2_Init("Travik3", "tcomms", "tcap", "tcfg", 0, &platform);
    comms = std::make_unique<standin::Library>(c);
    capture = std::make_unique<standin::Library>(k);
    config = std::make_unique<standin::Library>(g);
    return status;
  }
  // Brings the platform up with a given device version and one CCI interface on slot 1, then
  // empties the logs so that a test sees only its own calls. A failing ASSERT here leaves this
  // function only, and the test body goes on.
  void SetUpBoard(const char* version = "TRAVIK3-v2.1") {
    ASSERT_EQ(Bring(), kSuccess) << PopEx().text;
    // Must come before the first open, which is when the platform asks for the version.
    config->SetDeviceVersion(version);
    ASSERT_EQ(Open("CCI", &cci), kSuccess) << PopEx().text;
    config->ClearLog();
    config->SetDeviceVersion(version);
    capture->ClearLog();
    comms->ClearLog();
  }
  // The configuration library's and the capture extras' calls, in order.
  std::vector<std::string> SetupCalls() {
    std::vector<std::string> calls = config->CallLog();
    for (const std::string& line :
         Calls(capture->CallLog(), {"Travik3_Cap_", "Cap_API_SetMultiBuffers", "Cap_API_GetProperty"})) {
      calls.push_back(line);
    }
    return calls;
  }
  CommsInterface* cci = nullptr;
};

TEST_F(Grindle, MissingLibrariesAndFunctionsAreTheInitStatus) {
  struct Case {
    const char* capture;
    const char* config;
    const char* message;
  } cases[] = {
      {"capture_Travik3", "absent", "The config dll 'tcfg' is not found !!"},
      {"capture_Travik3", "config_travik3_no_lib_info", "Function Not Found: 'travik3_lib_info' at index: 9 "},
      {"capture_Travik3_no_set_stream_cfg", "config_travik3",
       "Function Not Found: 'Travik3_Cap_SetStreamCfg' at index: 1 "},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so a library installed for an earlier one cannot stand in for
    // the missing one.
    standin::RuntimeFolder own;
    const std::string comms = own.Install("Travik3", "comms_Travik3", "tcomms");
    own.Install("Travik3", c.capture, "tcap");
    if (std::string(c.config) != "absent") own.Install("Travik3", c.config, "tcfg");
    ASSERT_EQ(HEXLINKV2_Load(0, own.LoadPath().c_str()), 0);
    EXPECT_EQ(HEXLINKV2_Init("Travik3", "tcomms", "tcap", "tcfg", 0, &platform), kTextualError);
    EXPECT_EQ(PopEx().text, c.message);
    // Nothing is bound or called while the platform is not initialised.
    standin::Library library(comms);
    library.Reset();
    CommsInterface* handle = nullptr;
    EXPECT_EQ(Open("CCI", &handle), kTextualError);
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(library.CallLog().empty());
    // Preset so that the refused call can be seen to leave the caller's buffer as it was.
    char text[256] = "kept";
    EXPECT_EQ(HEXLINKV2_GetBuildInfoConfig(platform, text), kTextualError);
    EXPECT_STREQ(text, "kept");
    // The next case loads from another folder, so this one has to be unloaded within the loop and
    // not only in TearDown.
    HEXLINKV2_Unload(0);
  }
}

TEST_F(Grindle, PlatformOpensOnceAndOnlyI2cProtocolsGetTheSpeed) {
  ASSERT_EQ(Bring(), kSuccess) << PopEx().text;
  char first[] = "A=1";
  char* argv[] = {first};
  ASSERT_EQ(Open("CCI", &cci, 2, 400, 1, argv), kSuccess) << PopEx().text;
  CommsInterface* spi = nullptr;
  ASSERT_EQ(Open("SPISB", &spi, 2, 400), kSuccess);
  CommsInterface* v2w8 = nullptr;
  ASSERT_EQ(Open("V2W8", &v2w8, 2, 0), kSuccess);
  // The number after the board is the count of texts that follow. CCI gets 2, its speed placed
  // ahead of the caller's A=1. SPISB is opened with speed 400 too and gets none, and V2W8 is
  // opened with speed 0 and has none either.
  EXPECT_EQ(Calls(comms->CallLog(), {"Travik3_COMMS_Init_"}),
            (std::vector<std::string>{"Travik3_COMMS_Init_PLATFORM(1, 1, A=1)",
                                      "Travik3_COMMS_Init_CCI(1, 2, I2C_SPEED_KHZ=400, A=1)",
                                      "Travik3_COMMS_Init_SPISB(1, 0)", "Travik3_COMMS_Init_V2W8(1, 0)"}));
  // Three opens, one version query: the answer is fetched with the first interface and kept.
  EXPECT_EQ(config->CallLog(), std::vector<std::string>{"travik3_get_dev_version_str(256)"});
  EXPECT_EQ(cci->platformType, kPlatformGrindle);
  EXPECT_EQ(cci->busSpeed, 400u);
  EXPECT_FALSE(GetPlatformGrindle()->Config().Rc6Device());
}

TEST_F(Grindle, RegisterAddressesCarryTheSlotPrefix) {
  SetUpBoard();
  CommsInterface* slot2 = nullptr;
  ASSERT_EQ(Open("V2W8", &slot2, 2), kSuccess);
  comms->ClearLog();
  uint8_t value = 0;
  ASSERT_EQ(HEXLINKV2_Read8(cci, 0x10, &value), kSuccess);
  ASSERT_EQ(HEXLINKV2_Read8(slot2, 0x10, &value), kSuccess);
  // The prefix arrives in the high half of the address, 0x6000000 for selector 1 and 0x2000000 for
  // selector 2, while the register 0x10 stays in the low half.
  EXPECT_EQ(comms->CallLog(), (std::vector<std::string>{"Travik3_COMMS_Read_CCI(0x48, 0x6000000, 0x10, 1)",
                                                        "Travik3_COMMS_Read_V2W8(0x48, 0x2000000, 0x10, 1)"}));
}

TEST_F(Grindle, DeviceResetActsOnSlotsOneAndTwoAndAlwaysWaits) {
  SetUpBoard();
  // Selector 3 has no reset function. The call still succeeds and still waits, it just reaches no
  // library.
  struct Case {
    uint64_t selector;
    const char* call;
  } cases[] = {{1, "travik3_s1_poweron_unreset(250)"}, {2, "travik3_s2_poweron_unreset(250)"}, {3, nullptr}};
  for (const Case& c : cases) {
    config->ClearLog();
    clock.sleeps.clear();
    // Changing the record is enough, because the reset reads the selector at the time of the call.
    cci->addressSelector = c.selector;
    EXPECT_EQ(HEXLINKV2_DeviceReset(platform, cci, 250), kSuccess);
    EXPECT_EQ(config->CallLog(), c.call != nullptr ? std::vector<std::string>{c.call} : std::vector<std::string>{});
    // The wait is 100 ms on the test clock, whatever duration is handed to the library, here 250.
    EXPECT_EQ(clock.sleeps, std::vector<uint32_t>{100});
  }
  // Back to slot 1, since selector 3 from the last case makes no library call and the fault would
  // never be met.
  cci->addressSelector = 1;
  config->SetFault("travik3_s1_poweron_unreset", 9);
  EXPECT_EQ(HEXLINKV2_DeviceReset(platform, cci, 250), kTextualError);
  EXPECT_EQ(PopEx().text, "Error Grindle config lib : 9 ");
}

TEST_F(Grindle, StreamingSetUpAfterTheReset) {
  SetUpBoard();
  CaptureInterface* stream = OpenStream(1626912, 0);
  ASSERT_NE(stream, nullptr);
  // The requested size is rounded up to 51 units of 32768 bytes.
  EXPECT_EQ(stream->bufferSize, 1671168u);
  clock.sleeps.clear();
  ASSERT_EQ(HEXLINKV2_CSI2Init(platform, cci, stream, 1200, 4, nullptr, 0, 0, 0, 0, 0), kSuccess) << PopEx().text;
  // Reset, link set-up, clearing of the stream properties, then the stream itself. The stream is
  // set up with 3 buffers of the rounded size, although OpenStream asked for 18 frames.
  std::vector<std::string> expected = {"travik3_s1_poweron_unreset(500)", "travik3_s1_dpc_setup(4, 1200)",
                                       "Travik3_Cap_ResetAllStreamsProps()",
                                       "Travik3_Cap_SetStreamCfg(0, 1, 0x1713, 3, 1671168, 1)"};
  // The properties 0 to 22 are read back after the stream has been configured.
  for (int i = 0; i < 23; ++i) expected.push_back("Cap_API_GetProperty(" + std::to_string(i) + ")");
  std::vector<std::string> calls = SetupCalls();
  // The configuration library's calls come first in SetupCalls; put them in call order.
  EXPECT_EQ(calls.size(), expected.size());
  EXPECT_EQ(config->CallLog(), (std::vector<std::string>{expected[0], expected[1]}));
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()),
            std::vector<std::string>(expected.begin() + 2, expected.end()));
  EXPECT_EQ(clock.sleeps, std::vector<uint32_t>{100});
  EXPECT_EQ(stream->csi2DataRate, 1200u);
  // The streams are reset once; slot 2 sets up channel 1.
  capture->ClearLog();
  cci->addressSelector = 2;
  ASSERT_EQ(HEXLINKV2_CSI2Init(platform, cci, stream, 1200, 4, nullptr, 0, 0, 0, 0, 0), kSuccess);
  EXPECT_EQ(capture->CallCount("Travik3_Cap_ResetAllStreamsProps"), 0u);
  EXPECT_EQ(Calls(capture->CallLog(), {"Travik3_Cap_SetStreamCfg"}),
            std::vector<std::string>{"Travik3_Cap_SetStreamCfg(1, 1, 0x1713, 3, 1671168, 1)"});
  // A failing step stops the set-up.
  config->SetFault("travik3_s2_dpc_setup", 5);
  capture->ClearLog();
  EXPECT_EQ(HEXLINKV2_CSI2Init(platform, cci, stream, 1200, 4, nullptr, 0, 0, 0, 0, 0), kTextualError);
  EXPECT_EQ(PopEx().text, "Error in CSI2_InitStreaming : ErrorWQSDK = 5 \n");
  EXPECT_EQ(capture->CallCount("Travik3_Cap_SetStreamCfg"), 0u);
  // Answers of the platform to the other capture-path exports.
  EXPECT_EQ(HEXLINKV2_CSI2Free(platform, 500, 0), kSuccess);
  EXPECT_EQ(HEXLINKV2_StreamFlush(platform, 500), kSuccess);
  uint8_t level = 0;
  EXPECT_EQ(HEXLINKV2_GPIO_Read(platform, 1, &level), kNotSupported);
}

TEST_F(Grindle, Rc6DevicesFlushAndClearBeforeEitherSetUp) {
  SetUpBoard("TRAVIK3-v3.0-rc6");
  // The version text decides this; the "TRAVIK3-v2.1" of the other tests does not count as such a
  // device.
  EXPECT_TRUE(GetPlatformGrindle()->Config().Rc6Device());
  CaptureInterface* stream = OpenStream(1626912, 0);
  ASSERT_EQ(HEXLINKV2_CSI2Init(platform, cci, stream, 800, 2, nullptr, 0, 0, 0, 0, 0), kSuccess);
  // The two extra calls sit between the reset and the link set-up; devices with other versions go
  // straight from one to the other.
  EXPECT_EQ(config->CallLog(),
            (std::vector<std::string>{"travik3_s1_poweron_unreset(500)", "travik3_cap_set_flush_abort_cur()",
                                      "travik3_clr_global_status()", "travik3_s1_dpc_setup(2, 800)"}));
}

TEST_F(Grindle, StoringSetUpWithTheBufferLimit) {
  // A text that shares only "-rc6" with the full version string is treated as such a device too,
  // as the flush and clear calls below show.
  SetUpBoard("x-rc6");
  struct Case {
    uint64_t frames;
    bool accepted;
  } cases[] = {{112, true}, {113, false}, {uint64_t{1} << 62, false}};
  for (const Case& c : cases) {
    CaptureInterface* stream = OpenStream(1626912, 1, c.frames);
    ASSERT_NE(stream, nullptr);
    config->ClearLog();
    capture->ClearLog();
    const int64_t status = HEXLINKV2_CSI2Init(platform, cci, stream, 800, 4, nullptr, 0, 0, 0, 0, 0);
    if (c.accepted) {
      ASSERT_EQ(status, kSuccess) << PopEx().text;
      EXPECT_EQ(config->CallLog(),
                (std::vector<std::string>{"travik3_s1_poweron_unreset(500)", "travik3_cap_fifo_flush(128)",
                                          "travik3_cap_set_flush_abort_cur()", "travik3_clr_global_status()",
                                          "travik3_s1_dpc_setup(4, 800)"}));
      // Unlike streaming, storing passes on the caller's 112 frames as the buffer count and
      // switches multiple buffers on before the stream is configured. The property reset shows up
      // twice in this first set-up.
      EXPECT_EQ(Calls(capture->CallLog(), {"Travik3_Cap_", "Cap_API_SetMultiBuffers"}),
                (std::vector<std::string>{"Travik3_Cap_ResetAllStreamsProps()", "Travik3_Cap_ResetAllStreamsProps()",
                                          "Cap_API_SetMultiBuffers(1)",
                                          "Travik3_Cap_SetStreamCfg(0, 1, 0x24713, 112, 1671168, 0)"}));
    } else {
      EXPECT_EQ(status, kTextualError);
      EXPECT_EQ(PopEx().text, "Buffer to big, please reduce the number of frames. ");
      // The size is checked after the slot reset, so a refused set-up has reset the device but
      // flushed and configured nothing.
      EXPECT_EQ(config->CallLog(), std::vector<std::string>{"travik3_s1_poweron_unreset(500)"});
    }
    ASSERT_EQ(HEXLINKV2_CaptureLegacyReleaseInterface(&stream), kSuccess);
  }
  // A failing library call is an error, whichever call it is.
  CaptureInterface* stream = OpenStream(1626912, 1, 2);
  capture->SetFault("Cap_API_SetMultiBuffers", 3);
  EXPECT_EQ(HEXLINKV2_CSI2Init(platform, cci, stream, 800, 4, nullptr, 0, 0, 0, 0, 0), kTextualError);
  EXPECT_EQ(PopEx().text, "Error in CSI2_InitStoring : ErrorWQSDK = 3 \n");
}

TEST_F(Grindle, FrameSizesAndThePayloadBehindTheHeader) {
  const struct {
    // Multiples of 32768 keep their size. The others grow by more than plain rounding: 1 takes two
    // units, and 31744, which is 1024 short of one unit, takes three.
    uint64_t size, buffer;
  } sizes[] = {{1, 65536}, {31744, 98304}, {32768, 32768}, {65536, 65536}, {100000, 163840}, {1626912, 1671168}};
  for (const auto& c : sizes) EXPECT_EQ(GrindleFrameBufferSize(c.size), c.buffer) << c.size;

  SetUpBoard();
  CaptureInterface* stream = OpenStream(4096, 0);
  ASSERT_EQ(HEXLINKV2_CaptureStart(stream), kSuccess) << PopEx().text;
  std::vector<uint8_t> frame(5000);
  // Each byte holds its index modulo 256, so the value of a word tells where in the frame it was
  // read.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  capture->SetFrame(frame);
  uint32_t count = 0, offset = 0, word = 0;
  int64_t status = 1;
  uint8_t* raw = HEXLINKV2_CaptureGetFrame(stream, &count, &offset, &word, 80, &status);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(count, 5000u);
  // Raw format returns the whole frame and only reports where the payload begins.
  EXPECT_EQ(offset, 1024u);
  EXPECT_EQ(word, 0x4F4E4D4Cu);  // bytes 76..79, little-endian
  uint8_t* payload = HEXLINKV2_CaptureGetFrame(stream, &count, &offset, &word, 81, &status);
  ASSERT_NE(payload, nullptr);
  // The payload pointer leads into the stream's current buffer, just past the 1024 header bytes,
  // and is no copy; 5000 - 1024 leaves 3976 bytes.
  EXPECT_EQ(payload, stream->buffers[stream->bufferIndex].get() + 1024);
  EXPECT_EQ(count, 3976u);
  // A frame shorter than its header has no payload; raw it comes whole.
  capture->SetFrame(std::vector<uint8_t>(500, 7));
  EXPECT_NE(HEXLINKV2_CaptureGetFrame(stream, &count, &offset, &word, 80, &status), nullptr);
  EXPECT_EQ(count, 500u);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(HEXLINKV2_CaptureGetFrame(stream, &count, &offset, &word, 81, &status), nullptr);
  EXPECT_EQ(status, kTextualError);
  DrainStack();
}

TEST_F(Grindle, ConfigurationBuildTextIsBounded) {
  ASSERT_EQ(Bring(), kSuccess);
  struct Case {
    const char* info;
    std::string expected;
  } cases[] = {{"bridge lib 1.2", "bridge lib 1.2"}, {nullptr, ""}};
  for (const Case& c : cases) {
    config->SetLibInfo(c.info);
    char text[256];
    // Filled with '#' so that the comparison below fails if the call writes no terminator, also in
    // the null case, which must give an empty text.
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(HEXLINKV2_GetBuildInfoConfig(platform, text), kSuccess);
    EXPECT_EQ(text, c.expected);
  }
  const std::string longText(400, 'L');
  config->SetLibInfo(longText.c_str());
  // Exactly 256 bytes on the heap, where a memory checker can notice a write beyond the end; 255
  // characters and the terminator fill it.
  std::vector<char> exact(256, '#');
  EXPECT_EQ(HEXLINKV2_GetBuildInfoConfig(platform, exact.data()), kSuccess);
  EXPECT_EQ(std::string(exact.data()), longText.substr(0, 255));
}

}  // namespace

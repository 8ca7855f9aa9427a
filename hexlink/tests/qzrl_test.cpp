// The lab board platform ("QZRL") over stand-ins of its three libraries:
// board detection and enumeration, protocol opens with the bus speed,
// capture streams and frame payloads, sensor reset, GPIO, the CSI-2 and
// grab stream bring-up, and what Unload leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HexlinkStatus.h"
#include "Platform.h"
#include "PlatformCaptureCommon.h"
#include "PlatformCommsCommon.h"
#include "error_test_util.h"
#include "hexlinkv2.h"
#include "platformqzrl.h"
#include "standin_kit.h"

using hexlink::CaptureInterface;
using hexlink::CommsInterface;
using namespace hexlink_test;

namespace {

constexpr uint64_t kSystemFrameSize = 1626912;

class Qzrl : public ::testing::Test {
 protected:
  void SetUp() override { DrainStack(); }
  void TearDown() override { HEXLINKV2_Unload(0); }

  // Installs the three libraries (the configuration one from `config`) and initialises.
  int64_t Bring(const char* config = "config_QZRIP") {
    const std::string c = folder.Install("QZRL", "comms_QZRL", "QZRL_COMMS");
    const std::string k = folder.Install("QZRL", "capture_QZRL", "QZRL_capture_API_x64");
    const std::string g = folder.Install("QZRL", config, "QZR_IP-w64");
    EXPECT_EQ(HEXLINKV2_Load(0, folder.LoadPath().c_str()), 0);
    const int64_t status = HEXLINKV2_Init("QZRL", "QZRL_COMMS", "QZRL_capture_API_x64", "QZR_IP-w64", 0, &platform);
    comms = std::make_unique<standin::Library>(c);
    capture = std::make_unique<standin::Library>(k);
    grabber = std::make_unique<standin::Library>(g);
    return status;
  }
  void SetUpBoard() { ASSERT_EQ(Bring(), 0) << PopEx().text; }
  int64_t Open(const char* protocol, CommsInterface** handle, uint64_t speed = 400, int64_t board = -1,
               uint64_t selector = 1, uint32_t argc = 0, char** argv = nullptr) {
    return HEXLINKV2_CommsLegacyGetInterface(platform, board, protocol, selector, speed, 0x10, 0, 8, argc, argv,
                                             handle);
  }
  CaptureInterface* OpenStream(uint32_t mode = 1, uint64_t frames = 18) {
    CaptureInterface* handle = nullptr;
    EXPECT_EQ(HEXLINKV2_CaptureLegacyGetInterface(platform, -1, 0, kSystemFrameSize, frames, mode, 0, 0, &handle),
              0)
        << PopEx().text;
    return handle;
  }
  // The set-up board with a PLATFORM interface and a capture stream, which
  // the CSI-2 set-up takes with the lane order 1, 2, 3, 4.
  void SetUpCsi2() {
    SetUpBoard();
    ASSERT_EQ(Open("PLATFORM", &csi2Comms, 0), 0);
    csi2Stream = OpenStream();
  }
  int64_t Csi2Init() {
    return HEXLINKV2_CSI2Init(platform, csi2Comms, csi2Stream, 0, 4, csi2Lanes, 0, 0, 0, 0, 0);
  }
  // The configuration library's calls from the given one on, handles left out.
  std::vector<std::string> GrabberCalls() {
    std::vector<std::string> calls;
    for (const std::string& line : grabber->CallLog())
      if (line.rfind("QZRIP_GetBrdType", 0) != 0 && line.rfind("QZRIP_Stream_NewC", 0) != 0) calls.push_back(line);
    return calls;
  }

  standin::RuntimeFolder folder;
  PlatformHandle platform = nullptr;
  std::unique_ptr<standin::Library> comms, capture, grabber;
  CommsInterface* csi2Comms = nullptr;
  CaptureInterface* csi2Stream = nullptr;
  uint8_t csi2Lanes[4] = {1, 2, 3, 4};
};

TEST(QzrlFrameSize, EveryBufferHoldsTheLargestFrameOfItsSize) {
  const struct {
    uint64_t size, buffer;
  } cases[] = {{1, 65536}, {24575, 65536}, {24576, 98304}, {32768, 98304}, {65536, 131072},
               {kSystemFrameSize, 1671168}};
  for (const auto& c : cases) {
    EXPECT_EQ(hexlink::QzrlFrameBufferSize(c.size), c.buffer) << c.size;
    // A transfer is the frame and its 1024-byte header; the grab needs more room than that.
    EXPECT_GT(hexlink::QzrlFrameBufferSize(c.size), c.size + 1024) << c.size;
    EXPECT_EQ(hexlink::QzrlFrameBufferSize(c.size) % 32768, 0u) << c.size;
  }
}

TEST_F(Qzrl, BoardModelDecidesNameAndBusSpeedText) {
  SetUpBoard();
  EXPECT_STREQ(HEXLINKV2_GetPlatformName(platform), "Board Not Dectected");
  char caller[] = "EXTRA=1";
  char* argv[] = {caller};
  CommsInterface* handle = nullptr;
  ASSERT_EQ(Open("CCI", &handle, 400, -1, 1, 1, argv), 0) << PopEx().text;
  EXPECT_STREQ(HEXLINKV2_GetPlatformName(platform), "QZR-Zcu104");
  EXPECT_EQ(handle->resetPin, 8u);

  const struct {
    const char* protocol;
    uint64_t speed;
    const char* init;
  } cases[] = {
      {"CCI", 400, "QZRL_COMMS_Init_CCI(1, 2, I2C_SPEED_KHZ=400, EXTRA=1)"},
      {"V2W8", 100, "QZRL_COMMS_Init_V2W8(1, 2, I2C_SPEED_KHZ=100, EXTRA=1)"},
      {"PLATFORM", 400, "QZRL_COMMS_Init_PLATFORM(1, 1, EXTRA=1)"},
      {"I3C_CCI", 400, "QZRL_COMMS_Init_I3C_CCI(1, 1, EXTRA=1)"},
      {"SPISB", 400, "QZRL_COMMS_Init_SPISB(1, 1, EXTRA=1)"},
  };
  for (const auto& c : cases) {
    CommsInterface* other = nullptr;
    if (std::strcmp(c.protocol, "CCI") != 0) {
      ASSERT_EQ(Open(c.protocol, &other, c.speed, -1, 1, 1, argv), 0);
    }
    bool found = false;
    for (const std::string& line : comms->CallLog()) found = found || line == c.init;
    EXPECT_TRUE(found) << c.init;
  }
  // Speed 0, and any speed on the Ultra96 board, add nothing.
  comms->Reset();
  HEXLINKV2_Unload(0);
  grabber->SetBoardName("ZCU100");
  ASSERT_EQ(HEXLINKV2_Init("QZRL", "QZRL_COMMS", "QZRL_capture_API_x64", "QZR_IP-w64", 0, &platform), 0);
  EXPECT_STREQ(HEXLINKV2_GetPlatformName(platform), "Unkwown");
  ASSERT_EQ(Open("CCI", &handle, 400), 0);
  EXPECT_STREQ(HEXLINKV2_GetPlatformName(platform), "QZR-Ultra96");
  ASSERT_EQ(Open("V2W8", &handle, 0), 0);
  std::vector<std::string> inits;
  for (const std::string& line : comms->CallLog())
    if (line.rfind("QZRL_COMMS_Init_", 0) == 0) inits.push_back(line);
  EXPECT_EQ(inits, (std::vector<std::string>{"QZRL_COMMS_Init_CCI(1, 0)", "QZRL_COMMS_Init_V2W8(1, 0)"}));
}

TEST_F(Qzrl, EnumerationGivesServerIdsThatOpenTheirBoards) {
  SetUpBoard();
  comms->SetBoards({1, 2, 3});
  comms->SetServerIds({5, 2, 3});
  uint32_t ids[8] = {}, count = 0;
  ASSERT_EQ(HEXLINKV2_EnumComms(platform, ids, 8, &count), 0) << PopEx().text;
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(std::vector<uint32_t>(ids, ids + 3), (std::vector<uint32_t>{5, 2, 3}));
  CommsInterface* handle = nullptr;
  ASSERT_EQ(Open("PLATFORM", &handle, 0, ids[0]), 0) << PopEx().text;
  EXPECT_EQ(handle->boardId, 5);
  EXPECT_EQ(comms->CallLog().back(), "QZRL_COMMS_Init_PLATFORM(5, 0)");
}

// No board at the first detection: a comms library that could not list the
// boards (no board server answering) leaves its code and text, the cause a
// host shows, beneath the fixed text; one that listed none leaves only the status.
TEST_F(Qzrl, NoBoardAtTheFirstDetectionKeepsWhyTheListWasEmpty) {
  SetUpBoard();
  comms->SetBoards({});
  const char* const notFound = "The board is not found, please check connection and driver installation !!";
  const char* const connectFail = "[131079] injected fault 131079 in QZRL_COMMS_Enum_Devices";
  struct Entry {
    const char* text;
    int64_t code;
    uint64_t native;
  };
  const struct {
    uint32_t fault;
    int64_t board;  // -1: the export enumerates, else the platform's detection
    std::vector<Entry> stacked;  // newest first
  } cases[] = {
      {0, 1, {}},
      {0, -1, {}},
      {0x20007, 1, {{notFound, hexlink::kBoardNotFound, 0}, {connectFail, hexlink::kTextualError, 0x20007}}},
      {0x20007, -1, {{notFound, hexlink::kBoardNotFound, 0}, {connectFail, hexlink::kTextualError, 0x20007}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "fault " << c.fault << ", board " << c.board);
    comms->SetFault("QZRL_COMMS_Enum_Devices", c.fault);
    CommsInterface* handle = nullptr;
    EXPECT_EQ(Open("CCI", &handle, 400, c.board), hexlink::kBoardNotFound);
    EXPECT_EQ(handle, nullptr);
    for (const Entry& e : c.stacked) {
      const Popped popped = PopEx();
      EXPECT_EQ(popped.text, e.text);
      EXPECT_EQ(popped.code, static_cast<uint64_t>(e.code));
      EXPECT_EQ(popped.native, e.native);
    }
    EXPECT_EQ(PopEx().result, 0) << "nothing more stacked";
  }
  EXPECT_STREQ(HEXLINKV2_GetPlatformName(platform), "Board Not Dectected");
}

// Whatever the latest listing met, a comms open identifies the board through
// a virtual-register handle of its own: the listing's failure is not said
// again in its place, and the open goes through once the board answers.
TEST_F(Qzrl, ACommsOpenAfterAFailedListingIdentifiesTheBoardItself) {
  SetUpBoard();
  const struct {
    const char* function;
    uint32_t fault;
    std::vector<uint8_t> boards;
  } cases[] = {
      {"QZRL_COMMS_Enum_Devices", 0x20009, {}},  // the listing's read ran out
      {"QZR_VReg_New", 0x20012, {1}},            // the board's first request did
      {"QZRL_COMMS_Enum_Devices", 0x20007, {}},  // refused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.function << " " << std::hex << c.fault);
    // A bring-up: initialised again, then the host lists the boards.
    HEXLINKV2_Unload(0);
    ASSERT_EQ(HEXLINKV2_Init("QZRL", "QZRL_COMMS", "QZRL_capture_API_x64", "QZR_IP-w64", 0, &platform), 0);
    comms->SetBoards(c.boards);
    comms->SetFault(c.function, c.fault);
    uint32_t ids[4] = {}, count = 0;
    ASSERT_NE(HEXLINKV2_EnumComms(platform, ids, 4, &count), 0);
    DrainStack();
    // The board answers again.
    comms->SetFault(c.function, 0);
    comms->SetBoards({1});
    grabber->ClearLog();
    CommsInterface* handle = nullptr;
    EXPECT_EQ(Open("CCI", &handle, 400, 1), 0) << PopEx().text;
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(grabber->CallCount("QZRIP_GetBrdType"), 1u);  // the identification
    EXPECT_EQ(PopEx().result, 0) << "left on the stack";
  }
}

TEST_F(Qzrl, FailedIdentificationGivesAnErrorAndNoHandle) {
  SetUpBoard();
  grabber->SetFault("QZRIP_GetBrdType", 12);
  CommsInterface* handle = nullptr;
  EXPECT_EQ(Open("CCI", &handle), hexlink::kTextualError);
  EXPECT_EQ(handle, nullptr);
  const Popped popped = PopEx();
  EXPECT_EQ(popped.text, "PlatformConfigQzrl::GetBoardType: [12] grabber status 12");
  EXPECT_EQ(popped.native, 12u);

  // Before identification the board's operations refuse instead of doing nothing.
  CaptureInterface* stream = nullptr;
  EXPECT_EQ(HEXLINKV2_CaptureLegacyGetInterface(platform, 1, 0, kSystemFrameSize, 18, 1, 0, 0, &stream),
            hexlink::kTextualError);
  EXPECT_EQ(HEXLINKV2_GPIO_Write(platform, 3, 1), hexlink::kTextualError);
  EXPECT_EQ(HEXLINKV2_StreamFlush(platform, 10), hexlink::kTextualError);
  EXPECT_EQ(HEXLINKV2_CSI2Free(platform, 10, 0), hexlink::kTextualError);
  EXPECT_EQ(PopEx().text, "The board is not identified: open a comms interface on it first ");

  comms->SetBoards({});
  EXPECT_EQ(Open("CCI", &handle), hexlink::kBoardNotFound);
}

TEST_F(Qzrl, CaptureStreamGivesPayloadsInTheCallersMemory) {
  SetUpBoard();
  CommsInterface* sensor = nullptr;
  ASSERT_EQ(Open("CCI", &sensor), 0);
  CaptureInterface* stream = OpenStream();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->bufferSize, 1671168u);
  uint64_t required = 0;
  ASSERT_EQ(HEXLINKV2_CaptureGetRequestedFrameSize(platform, kSystemFrameSize, &required), 0);
  EXPECT_EQ(required, stream->bufferSize);

  std::vector<uint8_t> frame(1024 + kSystemFrameSize);
  std::memcpy(frame.data(), "UQZR", 4);
  frame[12] = 3;  // error count
  for (size_t i = 1024; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  capture->SetFrame(frame);
  ASSERT_EQ(HEXLINKV2_CaptureStart(stream), 0);

  std::vector<uint8_t> mine(required);
  uint32_t count = 0, offset = 0, word = 9;
  int64_t status = -1;
  uint8_t* payload = HEXLINKV2_CaptureGetFrameUser(stream, mine.data(), static_cast<uint32_t>(required), &count,
                                                   &offset, &word, HEXLINKV2_CAPTURE_PAYLOAD, &status);
  ASSERT_EQ(status, 0) << PopEx().text;
  EXPECT_EQ(payload, mine.data() + 1024);
  EXPECT_EQ(offset, 1024u);
  EXPECT_EQ(count, kSystemFrameSize);
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(std::memcmp(payload, frame.data() + 1024, kSystemFrameSize), 0);

  uint32_t errors = 0;
  EXPECT_EQ(HEXLINKV2_GetFrameHardwareErrors(platform, mine.data(), static_cast<uint32_t>(frame.size()), &errors), 0);
  EXPECT_EQ(errors, 3u);

  // A frame whose header the capture library rejects: no payload, an error;
  // as RAW it still comes back whole, with payload offset 0.
  frame[0] = 'X';
  capture->SetFrame(frame);
  EXPECT_EQ(HEXLINKV2_CaptureGetFrameUser(stream, mine.data(), static_cast<uint32_t>(required), &count, &offset,
                                          nullptr, HEXLINKV2_CAPTURE_PAYLOAD, &status),
            nullptr);
  EXPECT_EQ(status, hexlink::kTextualError);
  EXPECT_EQ(PopEx().text, "The frame of 1627936 bytes has no valid frame header: no payload ");
  EXPECT_EQ(HEXLINKV2_CaptureGetFrameUser(stream, mine.data(), static_cast<uint32_t>(required), &count, &offset,
                                          nullptr, HEXLINKV2_CAPTURE_RAW, &status),
            mine.data());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(count, frame.size());
  EXPECT_EQ(HEXLINKV2_GetFrameHardwareErrors(platform, mine.data(), count, &errors), hexlink::kTextualError);
  EXPECT_EQ(PopEx().text, "PlatformConfigQzrl::GetFrameHardwareErrors: [7] grabber status 7");

  // Board ids from 256 on address a stream of that board.
  CaptureInterface* far = nullptr;
  HEXLINKV2_CaptureLegacyGetInterface(platform, 300, 1, 1000, 5, 0, 0, 0, &far);
  EXPECT_EQ(capture->CallLog().back(), "Cap_API_Init(1201)");
}

TEST_F(Qzrl, Csi2InitResetsTheSensorThenBringsTheStreamUp) {
  SetUpCsi2();
  grabber->Reset();
  ASSERT_EQ(Csi2Init(), 0) << PopEx().text;
  const std::vector<std::string> expected = {
      "QZRIP_Stream_New(0x5a000001)",
      "QZRIP_GPIO_Configure(8, 0)",
      "QZRIP_GPIO_Write(8, 0)",
      "QZRIP_GPIO_Write(8, 1)",
      "QZRIP_Stream_Del()",
      "QZRIP_Stream_New(0x5a000001)",
      "QZRIP_Stream_SetCap0(0)",
      "QZRIP_Stream_StopFlush(0, 500, 0x1)",
      "QZRIP_Stream_Reset(0, 500, 0xffffffff)",
      "QZRIP_Stream_IchCfg(0, 1667072, 4096, 407)",
      "QZRIP_Stream_IchCfgMux(0, 3)",
      "QZRIP_BulkCfgSupported()",
      "QZRIP_Stream_IchCfgBulk(0, 0)",
      "QZRIP_Stream_OchCfg(0, 1)",
      "QZRIP_Csi_SetLaneMapArray(4, {1, 2, 3, 4})",
      "QZRIP_Csi_SetNoDataMode(0)",
      "QZRIP_Csi_SetStreamMode(1)",
      "QZRIP_Csi_HwCfg(0)",
      "QZRIP_Stream_SetUsbFifoMode(0, 0)",
      "QZRIP_Stream_IchCfgErrMeta(0, 1)",
      "QZRIP_Stream_CfgSend(0, 18)",
      "QZRIP_Stream_Start(0)",
  };
  EXPECT_EQ(GrabberCalls(), expected);
  EXPECT_EQ(csi2Stream->csi2LaneCount, 4);

  // Flush: stop purging output 0, clear, restart; free: stop, clear, delete.
  grabber->Reset();
  ASSERT_EQ(HEXLINKV2_StreamFlush(platform, 250), 0);
  ASSERT_EQ(HEXLINKV2_CSI2Free(platform, 300, 0), 0);
  EXPECT_EQ(GrabberCalls(), (std::vector<std::string>{
                                "QZRIP_Stream_StopFlush(0, 250, 0x1)", "QZRIP_Stream_StrStatusClr(0)",
                                "QZRIP_Stream_CfgClear()", "QZRIP_Stream_Start(0)",
                                "QZRIP_Stream_StopFlush(0, 300, 0x1)", "QZRIP_Stream_StrStatusClr(0)",
                                "QZRIP_Stream_Del()"}));
  // Nothing held any more: nothing to stop.
  grabber->Reset();
  EXPECT_EQ(HEXLINKV2_CSI2Free(platform, 300, 0), 0);
  EXPECT_TRUE(GrabberCalls().empty());
}

// A grabber call that failed leaves one entry, the grabber's code and text,
// and asks the board nothing more, whatever the code.
TEST_F(Qzrl, AGrabberFailureLeavesTheGrabbersEntryAlone) {
  SetUpCsi2();
  const struct {
    const char* function;
    int code;
    const char* operation;
  } cases[] = {
      {"QZRIP_Stream_New", 31, "Device_Reset"},  // the system information read
      {"QZRIP_Stream_Reset", 10, "QZR_ConfigureChannels"},
      {"QZRIP_Stream_CfgSend", 17, "ConfigureStream"},
      {"QZRIP_Stream_StopFlush", 32, "QZR_ConfigureChannels"},  // the USB side's flush
      {"QZRIP_Csi_HwCfg", 0x20012, "ConfigureCSI2"},            // a comms code
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.code));
    grabber->SetFault(c.function, static_cast<uint32_t>(c.code));
    comms->ClearLog();
    EXPECT_EQ(Csi2Init(), hexlink::kTextualError);
    grabber->SetFault(c.function, 0);
    const Popped grabberText = PopEx();
    EXPECT_EQ(grabberText.text, std::string("PlatformConfigQzrl::") + c.operation + ": [" + std::to_string(c.code) +
                                    "] grabber status " + std::to_string(c.code));
    EXPECT_EQ(grabberText.native, static_cast<uint32_t>(c.code));
    EXPECT_EQ(grabberText.remaining, 0u);
    EXPECT_EQ(comms->CallLog(), std::vector<std::string>{}) << "the board asked after the failure";
  }
}

// A program that ends with its board open (a device, a capture stream and
// the grab stream up): the board libraries' static objects may be destroyed
// before this library's, so nothing may call into them any more at exit.
// The stand-ins end the process with code 70 when that happens.
TEST_F(Qzrl, AProgramEndingWithItsBoardOpenOrUnloadedCallsNoBoardLibraryAtExit) {
  for (const bool unloadFirst : {false, true}) {
    const auto end = [this, unloadFirst] {
      CommsInterface* platformComms = nullptr;
      uint8_t lanes[4] = {1, 2, 3, 4};
      if (Bring() != 0 || Open("PLATFORM", &platformComms, 0) != 0 ||
          HEXLINKV2_CSI2Init(platform, platformComms, OpenStream(), 0, 4, lanes, 0, 0, 0, 0, 0) != 0)
        std::_Exit(2);
      if (unloadFirst && HEXLINKV2_Unload(0) != 0) std::_Exit(3);
      std::exit(0);
    };
    EXPECT_EXIT(end(), testing::ExitedWithCode(0), "") << (unloadFirst ? "unloaded" : "board open");
  }
}

TEST_F(Qzrl, Csi2RefusesWhatTheBoardCannotServeBeforeTheReset) {
  SetUpBoard();
  grabber->SetBoardName("ZEZOVAV");
  CommsInterface* platformComms = nullptr;
  ASSERT_EQ(Open("PLATFORM", &platformComms, 0), 0);
  CaptureInterface* stream = OpenStream(0, 3);
  grabber->Reset();
  for (uint8_t lanes : {0, 5}) {
    EXPECT_EQ(HEXLINKV2_CSI2Init(platform, platformComms, stream, 0, lanes, nullptr, 0, 0, 0, 0, 0),
              hexlink::kTextualError);
    EXPECT_NE(PopEx().text.find("the lane count must be 1 to 4"), std::string::npos);
  }
  platformComms->addressSelector = 2;
  EXPECT_EQ(HEXLINKV2_CSI2Init(platform, platformComms, stream, 0, 4, nullptr, 0, 0, 0, 0, 0),
            hexlink::kTextualError);
  EXPECT_NE(PopEx().text.find("address selector 2"), std::string::npos);
  EXPECT_TRUE(GrabberCalls().empty());
  EXPECT_EQ(HEXLINKV2_CSI2Init(platform, platformComms, reinterpret_cast<CaptureInterface*>(platformComms), 0, 4,
                               nullptr, 0, 0, 0, 0, 0),
            hexlink::kNotCapture);

  // Streaming mode, few frames, no map on this board: FIFO mode 1, five frames, its own lane order.
  platformComms->addressSelector = 1;
  platformComms->resetPin = 0;
  ASSERT_EQ(HEXLINKV2_CSI2Init(platform, platformComms, stream, 0, 4, nullptr, 0, 0, 0, 0, 0), 0);
  const std::vector<std::string> calls = GrabberCalls();
  EXPECT_EQ(calls[1], "QZRIP_GPIO_Write(0, 0)");  // pin 0 is not configured
  auto has = [&](const std::string& call) {
    for (const std::string& line : calls)
      if (line == call) return true;
    return false;
  };
  EXPECT_TRUE(has("QZRIP_Csi_SetLaneMapArray(4, {4, 2, 3, 1})"));
  EXPECT_TRUE(has("QZRIP_Stream_SetUsbFifoMode(0, 1)"));
  EXPECT_TRUE(has("QZRIP_Stream_CfgSend(0, 5)"));
}

TEST_F(Qzrl, GpioAndUnload) {
  SetUpBoard();
  CommsInterface* handle = nullptr;
  ASSERT_EQ(Open("PLATFORM", &handle, 0), 0);
  EXPECT_EQ(HEXLINKV2_GPIO_Configure(platform, 3, 2), hexlink::kTextualError);
  EXPECT_EQ(PopEx().text,
            "The direction must be either HEXLINKV2_GPIO_DIRECTION_OUTPUT or HEXLINKV2_GPIO_DIRECTION_INPUT");
  ASSERT_EQ(HEXLINKV2_GPIO_Configure(platform, 3, 0), 0);
  ASSERT_EQ(HEXLINKV2_GPIO_Write(platform, 3, 1), 0);
  uint8_t level = 0;
  ASSERT_EQ(HEXLINKV2_GPIO_Read(platform, 3, &level), 0);
  EXPECT_EQ(level, 1);
  hexlink::PlatformHandleBlock grindle;
  grindle.type = hexlink::kPlatformGrindle;
  EXPECT_EQ(HEXLINKV2_GPIO_Write(&grindle, 3, 1), hexlink::kNotSupported);
  grabber->SetFault("QZRIP_GPIO_Write", 21);
  EXPECT_EQ(HEXLINKV2_GPIO_Write(platform, 3, 0), hexlink::kTextualError);
  EXPECT_EQ(PopEx().text, "PlatformConfigQzrl::GPIO_Write: [21] grabber status 21");
  grabber->SetFault("QZRIP_GPIO_Write", 0);

  // Unload releases the grabber with the board handle; kept handles are refused.
  CaptureInterface* stream = OpenStream();
  const uint32_t deletes = comms->CallCount("QZR_VReg_Del");
  ASSERT_EQ(HEXLINKV2_Unload(0), 0);
  EXPECT_EQ(comms->CallCount("QZR_VReg_Del"), deletes + 1);
  grabber->Reset();
  EXPECT_EQ(HEXLINKV2_CaptureStart(stream), hexlink::kNotCapture);
  EXPECT_EQ(HEXLINKV2_GPIO_Write(platform, 3, 1), hexlink::kTextualError);
  EXPECT_TRUE(GrabberCalls().empty());
  // The next use initialises the same platform again.
  PlatformHandle again = nullptr;
  ASSERT_EQ(HEXLINKV2_Init("QZRL", "QZRL_COMMS", "QZRL_capture_API_x64", "QZR_IP-w64", 0, &again), 0);
  EXPECT_EQ(again, platform);
  ASSERT_EQ(Open("PLATFORM", &handle, 0), 0);
  EXPECT_EQ(HEXLINKV2_GPIO_Write(platform, 3, 1), 0);
}

TEST_F(Qzrl, ConfigurationLibraryBindingAndBuildText) {
  ASSERT_EQ(Bring("config_QZRIP_no_errmeta"), 0);
  grabber->SetBuildInfo(0, std::string(300, 'b'));
  char text[256];
  std::memset(text, '#', sizeof text);
  // The whole text does not fit a caller's 256 bytes: its first 255 characters.
  EXPECT_EQ(HEXLINKV2_GetBuildInfoConfig(platform, text), 0);
  EXPECT_EQ(std::string(text), std::string(255, 'b'));
}

TEST_F(Qzrl, ConfigurationLibraryMissingAFunctionFailsTheInit) {
  EXPECT_EQ(Bring("config_QZRIP_no_lane_nb"), hexlink::kTextualError);
  EXPECT_EQ(PopEx().text, "Function Not Found: 'QZRIP_Csi_SetLaneNb' at index: 31 ");
  CommsInterface* handle = nullptr;
  EXPECT_EQ(Open("CCI", &handle), hexlink::kTextualError);
  EXPECT_EQ(handle, nullptr);
}

}  // namespace

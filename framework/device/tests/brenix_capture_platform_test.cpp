// The capture platform's bring-up against the simulated lab board through
// the real libraries: its order as the board saw it, its lines, a module
// ready to stream with its calibration, injected failures with their texts,
// the Tx board left disarmed and off, and bring-ups one after the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <fstream>
#include <iterator>
#include <regex>

#include "board_rig.h"
#include "log_capture.h"
#include "osal.h"
#include "platform_board.h"
#include "standin_kit.h"

namespace sensor_test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kPowerUp = {
    "cfg 0",       "cfg 11",    "cfg 12",   "cfg 13",   "cfg 14",   "cfg 15",   "pin 0=0",  "pin 11=0",
    "info length", "info text", "pin 13=1", "pin 14=1", "pin 15=1", "pin 12=1", "pin 11=1",
};
// The CSI-2 set-up resets the sensor (GPIO 8) before its boot; then the Tx board is enabled.
const std::vector<std::string> kBootAndTxEnable = {"cfg 8", "pin 8=0", "pin 8=1", "sensor", "pin 0=1"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The steps without the grabber's set-up, runs joined again.
std::vector<std::string> BoardSteps(const std::vector<std::string>& steps) {
  std::vector<std::string> kept;
  for (const std::string& step : steps) {
    if (step != "grabber" && (kept.empty() || kept.back() != step)) kept.push_back(step);
  }
  return kept;
}

// The last step; "" when there is none, as from a board that never answered.
std::string Last(const std::vector<std::string>& steps) { return steps.empty() ? "" : steps.back(); }

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::vector<uint8_t> FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The writes among a Tx board's operations (a kick may still read after the
// last one, until its driver has gone).
std::vector<std::string> WritesOf(const std::vector<std::string>& operations) {
  std::vector<std::string> writes;
  for (const std::string& operation : operations) {
    if (operation.rfind("w ", 0) == 0) writes.push_back(operation);
  }
  return writes;
}

enum class Module { kMarlo, kGlimwick, kNoTx };

void PrintTo(Module module, std::ostream* out) {
  *out << (module == Module::kMarlo ? "Marlo" : module == Module::kGlimwick ? "Glimwick" : "NoTx");
}

class BringUp : public PlatformBoard, public testing::WithParamInterface<Module> {
 protected:
  // The sensor's uid as its NVM mirror holds it.
  std::string SensorUid() {
    char uid[32];
    std::snprintf(uid, sizeof uid, "%08X%08X%08X", static_cast<unsigned>(Register("NVM_MIRROR.EWS_TOP_CHIP_ID_1")),
                  static_cast<unsigned>(Register("NVM_MIRROR.EWS_TOP_CHIP_ID_2")),
                  static_cast<unsigned>(Register("NVM_MIRROR.EWS_BOT_CHIP_ID_2")));
    return uid;
  }
};

TEST_P(BringUp, FollowsItsOrderAndLeavesAModuleReadyToStreamWithItsCalibration) {
  const Module module = GetParam();
  // The Glimwick module carries the Marlo board's uid here, so the example pair is its own too.
  Start(module == Module::kMarlo      ? Marlo()
        : module == Module::kGlimwick ? Glimwick(R"("identity": {"uid": "0x0B1E5A7C00012345"})")
                                      : "");
  const BringUpResult result = Initialize();
  ASSERT_EQ(result.status, 0) << testing::PrintToString(result.errors);
  ASSERT_EQ(result.thrown, "");
  BrenixCapturePlatform* platform = BrenixCapturePlatform::instance();

  // The calibration id: the sensor's uid, then the Tx board's in lower case
  // (the module's id, which names its example pair in lower case).
  const std::string uid = SensorUid();
  std::string id = uid;
  if (module != Module::kNoTx) {
    const std::string answer = Tx("ID");
    ASSERT_EQ(answer.rfind("id ", 0), 0u) << answer;
    id = answer.substr(3, answer.find('\n') - 3);
    ASSERT_GT(id.size(), uid.size());
    id = uid + id.substr(uid.size());
  }
  EXPECT_EQ(platform->calibrationId, id);
  EXPECT_EQ(uid.size(), 24u);
  std::string fileId = id;
  std::transform(fileId.begin(), fileId.end(), fileId.begin(), [](unsigned char c) { return std::tolower(c); });

  const std::string calibrationLines =
      module == Module::kNoTx
          ? Lines({"Tx disabled", "[Brenix] No Tx module found.", "[Brenix] Calibration file not found.",
                   "[Brenix] Load default calibration file.", "[Brenix] Calibration map not found.",
                   "[Brenix] Load default calibration map."})
          : Lines({"[Brenix] Calibration file found : ./Resources/calibration/" + fileId + ".json",
                   "[Brenix] Calibration map found : ./Resources/calibration/calibrationPixMap/" + fileId + ".bin"});
  EXPECT_EQ(result.out, Lines({"Tx disabled", "Quillfin disabled", "[Brenix] SD version: 3", "Supplies ON",
                               "Quillfin enabled", "[Quillfin] Boot completed", "Tx enabled"}) +
                            calibrationLines + "[Brenix] Capture platform initialized.\n");
  EXPECT_EQ(platform->sdVersion, 3u);

  // The order as the board saw it.
  const std::vector<std::string> steps = BoardSteps(Steps());
  const std::vector<std::string> upToTx = Join(kPowerUp, kBootAndTxEnable);
  ASSERT_GT(steps.size(), upToTx.size());
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + upToTx.size()), upToTx);
  const std::vector<std::string> detection(steps.begin() + upToTx.size(), steps.end());
  switch (module) {
    case Module::kMarlo:
      EXPECT_EQ(detection, std::vector<std::string>{"marlo"});  // then only its kicks
      break;
    case Module::kGlimwick:
      ASSERT_GE(detection.size(), 3u);
      EXPECT_EQ(detection[0], "marlo");  // tried first, absent
      EXPECT_EQ(detection[1], "glimwick");
      EXPECT_TRUE(Contains(detection, "eeprom") && Contains(detection, "sensor")) << testing::PrintToString(detection);
      break;
    case Module::kNoTx:
      EXPECT_EQ(detection, (std::vector<std::string>{"marlo", "glimwick", "sensor", "pin 0=0"}));
      break;
  }

  // Ready to stream: booted, GPIO1 routed for the module, the Tx board armed.
  EXPECT_EQ(Fsm(), 7u);
  EXPECT_EQ(Register("STREAM_STATICS.SIGNALS_CTRL.GPIO1_MAP"), module == Module::kNoTx ? 32u : 96u);
  ASSERT_NE(platform->sensor, nullptr);
  ASSERT_NE(platform->capture, nullptr);
  EXPECT_EQ(platform->tx == nullptr, module == Module::kNoTx);
  EXPECT_EQ(platform->txDevice == nullptr, module == Module::kNoTx);
  if (module != Module::kNoTx) {
    EXPECT_EQ(TxState()["armed"], "1");
    EXPECT_EQ(TxState()["enabled"], "1");
  }
  ASSERT_EQ(platform->sensor->setProfile(1), 0);
  ASSERT_EQ(captureStart(platform->capture), 0);
  ASSERT_EQ(platform->sensor->startStreaming(), 0);
  std::vector<uint8_t> frame(0x198000);
  int64_t status = 0;
  uint32_t size = 0, offset = 0, word = 0;
  EXPECT_NE(captureGetFrame(platform->capture, &status, frame.data(), static_cast<uint32_t>(frame.size()), &size,
                            &word, &offset, 81),
            nullptr)
      << ErrorText(status);
  EXPECT_EQ(platform->sensor->stopStreaming(), 0);
  EXPECT_EQ(captureStop(platform->capture), 0);

  // The calibration of the module: the example pair, or the defaults.
  const fs::path shipped = fs::path(QZR_RESOURCES_DIR) / "calibration";
  EXPECT_EQ(platform->pixMap,
            FileBytes(shipped / "calibrationPixMap" / (module == Module::kNoTx ? "default.bin" : fileId + ".bin")));
  EXPECT_EQ(platform->pixMapWidth, 600);
  EXPECT_EQ(platform->pixMapHeight, 804);
  EXPECT_EQ(platform->calibrationGroups[0].frequencyMhz, 200.0);
  EXPECT_EQ(platform->calibrationGroups[0].hwDelayNs, module == Module::kNoTx ? 0.85 : 0.87);
  EXPECT_EQ(platform->fPix, 783.0);

  // Nothing of the detection is left for whoever reads the error stack next.
  hexLinkPrint("marker");
  EXPECT_EQ(Errors(kHexLinkUserError), std::vector<std::string>{"marker"});

  // Closed: the Tx board disarmed, then switched off.
  const uint64_t closing = LastRequest();
  testing::internal::CaptureStdout();
  BrenixCapturePlatform::destroyInstance();
  const std::string closingOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Pin(0), 0);
  if (module != Module::kNoTx) {
    EXPECT_EQ(TxState()["armed"], "0");
    EXPECT_EQ(TxState()["enabled"], "0");
    EXPECT_EQ(Last(BoardSteps(Steps(closing))), "pin 0=0");
    EXPECT_NE(closingOut.find("KickThread terminated.\nTx disabled\n"), std::string::npos) << closingOut;
  }
  if (module == Module::kMarlo) {
    const std::vector<std::string> writes = WritesOf(TxOperations());
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), "w CONTROL.FSM_CTRL=0");
  }

  // Opened again in the same process: the same module.
  const BringUpResult again = Initialize();
  ASSERT_EQ(again.status, 0) << testing::PrintToString(again.errors);
  EXPECT_EQ(BrenixCapturePlatform::instance()->calibrationId, id);
  EXPECT_EQ(again.out, result.out);
}

INSTANTIATE_TEST_SUITE_P(Modules, BringUp, testing::Values(Module::kMarlo, Module::kGlimwick, Module::kNoTx),
                         testing::PrintToStringParamName());

TEST_F(PlatformBoard, RefusedGpioWriteStopsBeforeAnySupply) {
  // Pin 13 (cfg_d, supply d) is not on this board: its direction write is refused.
  Start(Marlo(), "", R"({"kind": "gpio", "present": "0xFFFFDFFF"})");
  const BringUpResult result = Initialize();
  EXPECT_NE(result.status, 0);
  EXPECT_EQ(result.thrown, "");
  ASSERT_FALSE(result.errors.empty());
  EXPECT_EQ(result.errors[0], "[65568] dev: target gpio bit is not available");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(BoardSteps(Steps()), (std::vector<std::string>{"cfg 0", "cfg 11", "cfg 12", "cfg 13"}));
  for (int pin : {0, 11, 12, 14, 15}) EXPECT_EQ(Pin(pin), 0) << pin;
  EXPECT_EQ(BrenixCapturePlatform::instance()->platform, nullptr);  // released
  BrenixCapturePlatform::destroyInstance();
}

struct BoardInformationCase {
  const char* name;
  std::string sysinfo;  // settings entry of the system information
  uint32_t length;      // written at 1100 after the board started; 0: as set up
  const char* thrown;
};

void PrintTo(const BoardInformationCase& c, std::ostream* out) { *out << c.name; }

class BoardInformation : public PlatformBoard, public testing::WithParamInterface<BoardInformationCase> {};

TEST_P(BoardInformation, WithoutAnSdVersionTheBringUpThrowsBeforeTheSupplies) {
  const BoardInformationCase& c = GetParam();
  Start(Marlo(), "", c.sysinfo);
  if (c.length != 0) {
    char poke[64];
    std::snprintf(poke, sizeof poke, "POKE 1 0 10 1100 %02x%02x%02x%02x", c.length & 255, c.length >> 8 & 255,
                  c.length >> 16 & 255, c.length >> 24);
    ASSERT_EQ(Control(poke), "OK\n");
  }
  const uint64_t first = LastRequest();
  const BringUpResult result = Initialize();
  EXPECT_NE(result.thrown.find(c.thrown), std::string::npos) << result.thrown;
  EXPECT_EQ(result.out, "Tx disabled\nQuillfin disabled\n");
  const std::vector<std::string> steps = BoardSteps(Steps(first));
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), c.length > 4096 ? "info length" : "info text");
  for (int pin : {12, 13, 14, 15}) EXPECT_EQ(Pin(pin), 0) << pin;
  EXPECT_EQ(BrenixCapturePlatform::instance()->platform, nullptr);
  BrenixCapturePlatform::destroyInstance();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BoardInformation,
    testing::Values(
        BoardInformationCase{"NoSdLine", R"({"kind": "sysinfo", "board_cfg": "i2c0 secure\ni2c1\nsd 3\n"})", 0,
                             "No \"SD \" line in the board information text (PLATFORM device 10, text at 1104)"},
        BoardInformationCase{"SdNotANumber", R"({"kind": "sysinfo", "board_cfg": "i2c0\nSD three\nSD 3\n"})", 0,
                             "The board information's \"SD \" line holds no version number: \"SD three\""},
        BoardInformationCase{"LongerThanItsRecord", "", 4097,
                             "The board information text length 4097 (PLATFORM device 10, address 1100) exceeds "
                             "the record's 4096 bytes"}),
    [](const testing::TestParamInfo<BoardInformationCase>& info) { return info.param.name; });

TEST_F(PlatformBoard, BootFailureIsReturnedWithItsTextAndTheNextBringUpWorks) {
  Start(Marlo(), R"("faults": ["bad_patch count=1"])");
  const BringUpResult result = Initialize();
  EXPECT_EQ(result.status, kHexLinkUserError);
  EXPECT_TRUE(Contains(result.errors, "Error loading firmware patch 0.0")) << testing::PrintToString(result.errors);
  EXPECT_EQ(result.out, "Tx disabled\nQuillfin disabled\n[Brenix] SD version: 3\nSupplies ON\nQuillfin enabled\n");
  EXPECT_EQ(TxState()["enabled"], "0");
  BrenixCapturePlatform* platform = BrenixCapturePlatform::instance();
  EXPECT_EQ(platform->sensor, nullptr);
  EXPECT_EQ(platform->platform, nullptr);
  EXPECT_EQ(platform->capture, nullptr);

  // The same object brought up again, over nothing left from the failure.
  const BringUpResult again = Initialize();
  ASSERT_EQ(again.status, 0) << testing::PrintToString(again.errors);
  EXPECT_NE(platform->tx, nullptr);
  EXPECT_EQ(TxState()["armed"], "1");
}

// A register map missing from the run folder: the bring-up stops there, and
// the text it leaves names the file and the folder it was looked for from.
TEST_F(PlatformBoard, AMissingRegisterMapIsNamed) {
  Start(Marlo());
  const fs::path maps = run / "Resources" / "maps";
  fs::remove(maps);
  fs::create_directory(maps);
  for (const fs::directory_entry& shipped : fs::directory_iterator(fs::path(QZR_RESOURCES_DIR) / "maps")) {
    if (shipped.path().filename() != "X7R4_UI_1.4_no_trq32.xml") {
      fs::create_symlink(shipped.path(), maps / shipped.path().filename());
    }
  }
  const BringUpResult result = Initialize();
  EXPECT_EQ(result.status, -70019);  // the text is on the error stack
  EXPECT_EQ(result.errors, std::vector<std::string>{"RegMapXml error : 'Could not find map file "
                                                    "./Resources/maps/X7R4_UI_1.4_no_trq32.xml (working directory " +
                                                    fs::current_path().string() + ") : No such file or directory'"});
  EXPECT_EQ(BrenixCapturePlatform::instance()->platform, nullptr);
}

TEST_F(PlatformBoard, TxBoardNeverReadyIsPassedOverForTheNext) {
  Start(Marlo(R"("faults": ["never_ready"])"));
  const BringUpResult result = Initialize();
  ASSERT_EQ(result.status, 0) << testing::PrintToString(result.errors);
  EXPECT_NE(result.out.find("Tx enabled\nTx disabled\n[Brenix] No Tx module found.\n"), std::string::npos)
      << result.out;
  const std::vector<std::string> steps = BoardSteps(Steps());
  const std::vector<std::string> tail(steps.end() - std::min<size_t>(steps.size(), 5), steps.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"pin 0=1", "marlo", "glimwick", "sensor", "pin 0=0"}));
  BrenixCapturePlatform* platform = BrenixCapturePlatform::instance();
  EXPECT_EQ(platform->tx, nullptr);
  EXPECT_EQ(platform->calibrationId.size(), 24u);
  EXPECT_EQ(TxState()["enabled"], "0");
}

TEST_F(PlatformBoard, FailedBringUpLeavesTheTxBoardDisarmedAndOff) {
  Start(Marlo());
  const fs::path calibration = OwnCalibrationFolder();
  std::ofstream(calibration / "default.json") << "{}";
  std::ofstream(calibration / "calibrationPixMap" / "default.bin") << std::string(1000, '\0');
  const BringUpResult result = Initialize();
  EXPECT_NE(result.thrown.find("Calibration map ./Resources/calibration/calibrationPixMap/default.bin holds 1000 "
                               "bytes; a 600 x 804 map holds 482400"),
            std::string::npos)
      << result.thrown;
  EXPECT_EQ(TxState()["armed"], "0");
  EXPECT_EQ(TxState()["enabled"], "0");
  const std::vector<std::string> writes = WritesOf(TxOperations());
  EXPECT_EQ(writes, (std::vector<std::string>{"w CONTROL.FSM_CTRL=172", "w CONTROL.FSM_CTRL=0"}));
  EXPECT_EQ(Last(BoardSteps(Steps())), "pin 0=0");
  BrenixCapturePlatform* platform = BrenixCapturePlatform::instance();
  EXPECT_EQ(platform->tx, nullptr);
  EXPECT_EQ(platform->calibrationId, "");
  EXPECT_TRUE(platform->pixMap.empty());
}

// Another program streams from the board: it holds the capture function's
// lock, as the capture library does while a stream is open. A bring-up then
// leaves the board alone (no GPIO written, no supply, no sensor boot under
// the other program's stream) and says why, the library's text kept; once the
// other program has let go, the board comes up.
TEST_F(PlatformBoard, ABoardInUseByAnotherProgramIsLeftAlone) {
  Start(Marlo());
  ASSERT_EQ(Initialize().status, 0);
  BrenixCapturePlatform::destroyInstance();
  // The lock file the bring-up's capture stream took: the function's identification.
  const std::regex functionLock("V[0-9A-F]{4}P[0-9A-F]{4}_I[0-9]+_B[0-9a-f]+A[0-9]+");
  std::string lockName;
  for (const fs::directory_entry& entry : fs::directory_iterator(shared)) {
    if (std::regex_match(entry.path().filename().string(), functionLock)) lockName = entry.path().filename();
  }
  ASSERT_NE(lockName, "") << "no lock file in " << shared;
  osal_psys_mutex otherProgram = osal_psysmutex_open(lockName.c_str(), 1);
  ASSERT_NE(otherProgram, nullptr);

  const uint64_t before = LastRequest();
  const BringUpResult refused = Initialize();
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(BoardSteps(Steps(before)), std::vector<std::string>{});
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.errors, std::vector<std::string>{"[7] could not acquire system lock (likely stream is in used). "
                                                     "The board is in use by another program, which keeps it: close "
                                                     "that one first."});
  EXPECT_EQ(BrenixCapturePlatform::instance()->capture, nullptr);

  osal_psysmutex_close(otherProgram);
  const BringUpResult again = Initialize();
  EXPECT_EQ(again.status, 0) << testing::PrintToString(again.errors);
}

// The capture function's USB interface refused: the board is said to be in
// use only when libusb refused the claim as busy (another program claimed it,
// whatever folder it keeps its locks in); any other refusal says that the
// function could not be claimed, with libusb's result. The board is left
// alone either way, and the capture library's own message is in the log.
TEST_F(PlatformBoard, ARefusedClaimIsSaidToBeInUseOnlyWhenBusy) {
  Start(Marlo());
  const struct {
    int result;
    std::string explanation;
  } cases[] = {
      {-6, "The board is in use by another program, which keeps it: close that one first."},  // LIBUSB_ERROR_BUSY
      {-3, "The board's USB function could not be claimed (libusb error -3)."},              // LIBUSB_ERROR_ACCESS
      {-6, "The board is in use by another program, which keeps it: close that one first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    ASSERT_EQ(usb.dev_fault(0, QZRSIM_CLAIM_FAIL, c.result), 0);
    LogCapture log;
    const uint64_t before = LastRequest();
    const BringUpResult refused = Initialize();
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(BoardSteps(Steps(before)), std::vector<std::string>{});
    EXPECT_EQ(refused.errors, std::vector<std::string>{"[8] Query access to usb device fail. " + c.explanation});
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "USB fail to claim interface 0 rc=" + std::to_string(c.result)))
        << log.all();
  }
  ASSERT_EQ(usb.dev_fault(0, QZRSIM_CLAIM_FAIL, 0), 0);
  const BringUpResult again = Initialize();
  EXPECT_EQ(again.status, 0) << testing::PrintToString(again.errors);
}

// The capture library marks the notices of its logger being changed as
// errors, as it always writes those: the log has them as what they are, at
// every bring-up (the second one's first notice comes through the logger the
// first one installed).
TEST_F(PlatformBoard, TheCaptureLibrarysLoggerNoticesAreNoErrors) {
  Start(Marlo());
  LogCapture log;
  for (int run = 0; run < 2; ++run) {
    const BringUpResult result = Initialize();
    ASSERT_EQ(result.status, 0) << testing::PrintToString(result.errors);
    BrenixCapturePlatform::destroyInstance();
  }
  EXPECT_EQ(log.count(google::GLOG_INFO, " New logger "), 2) << log.all();
  EXPECT_GE(log.count(google::GLOG_INFO, " to set new logger "), 1) << log.all();
  EXPECT_EQ(log.count(google::GLOG_ERROR, "[E CAP]"), 0) << log.all();
}

// The board these tests start: its server listens before the comms library
// looks for it, however long it took to come up (the library's own start
// waits about a second), and it is gone once stopped, its named mutex with
// it; a server that cannot start says why.
TEST_F(PlatformBoard, TheBoardServerListensOnceStartedAndIsGoneOnceStopped) {
  Start(Marlo());
  EXPECT_EQ(osal_check_sysmutex("QZR_SERVICE_MAIN_MUTEX"), 1);
  const std::string state = Control("STATE");
  EXPECT_EQ(state.substr(state.size() - std::min<size_t>(state.size(), 3)), "OK\n") << state;
  standin::StopBoardServer(shared);
  EXPECT_EQ(osal_check_sysmutex("QZR_SERVICE_MAIN_MUTEX"), 0);
}

TEST_F(PlatformBoard, ABoardServerThatCannotStartSaysWhy) {
  const std::string why = board_rig::StartBoard(R"({"kind": "nonsense"})", &shared, &usb);
  EXPECT_NE(why.find("qzr_hsrv ended (exit status 1): qzr_hsrv: board 1: "), std::string::npos) << why;
  EXPECT_NE(why.find("nonsense"), std::string::npos) << why;
}

}  // namespace
}  // namespace sensor_test

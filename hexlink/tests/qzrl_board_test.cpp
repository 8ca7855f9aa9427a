// The lab board end to end: the real hexlink-x64.so and board libraries in a
// temporary run-time folder, the simulated board server started by the comms
// library itself, and the simulated USB function in place of libusb.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framegen.h"
#include "qzrsim_usb.h"
#include "sim_calibration.h"
#include "smia_status_parser.h"
#include "standin_kit.h"
#include "wait_until.h"

namespace {

constexpr uint64_t kFrameSize = 1626912;
constexpr int kFrames = 40;

constexpr uint32_t kSubFrame = 900 * 1614;
// Boards 2, 3 and 5; board 5 with the sensor (unpaced: sub-frames leave as
// fast as the host takes them) and a Tx board on its I2C bus.
const char kSettings[] = R"({"boards": [
  {"id": 2, "model": "lab"},
  {"id": 3, "model": "lab"},
  {"id": 5, "model": "lab", "grabber": {"fps": 0},
   "devices": [{"kind": "sensor", "paced": false},
               {"kind": "i2c_device", "addr": 64, "index_bytes": 1}]}]})";

struct Api {
  void* so = nullptr;
  template <typename Fn>
  Fn Get(const char* name) {
    void* f = dlsym(so, name);
    EXPECT_NE(f, nullptr) << name;
    return reinterpret_cast<Fn>(f);
  }
};

// How many loaded objects of the process have this file name.
int LoadedCopies(const std::string& fileName) {
  struct Search {
    std::string name;
    int count = 0;
  } search{fileName};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name != nullptr && std::filesystem::path(info->dlpi_name).filename() == s->name) ++s->count;
        return 0;
      },
      &search);
  return search.count;
}

// True once every thread of the process has stopped (SIGSTOP taken): until
// then the process may still answer what it has read.
bool Stopped(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string line;
    std::getline(std::ifstream(task.path() / "stat"), line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') return false;
  }
  return !error;
}

namespace fg = qzr::framegen;

// The sensor through its register map, as its driver boots it.
struct Sensor {
  Api& api;
  void* comms;
  uint64_t map = 0;

  int64_t Write(const std::string& name, uint64_t value) {
    return api.Get<int64_t (*)(uint64_t, void*, const char*, uint64_t)>("HEXLINKV2_MapWrite")(
        map, comms, ("quillfin_userinterface." + name).c_str(), value);
  }
  uint64_t Read(const std::string& name) {
    uint64_t v = 0;
    EXPECT_EQ(api.Get<int64_t (*)(uint64_t, void*, const char*, uint64_t*)>("HEXLINKV2_MapRead")(
                  map, comms, ("quillfin_userinterface." + name).c_str(), &v),
              0)
        << name;
    return v;
  }
  int64_t Wait(const std::string& name, uint64_t value) {
    return api.Get<int64_t (*)(uint64_t, void*, const char*, uint64_t, uint64_t, uint32_t)>(
        "HEXLINKV2_MapWaitForReg")(map, comms, ("quillfin_userinterface." + name).c_str(), value, 5000, 1);
  }
  int64_t Command(const std::string& name) {
    const int64_t status = Write(name, 1);
    return status != 0 ? status : Wait(name, 0);
  }
  std::string Boot() {
    if (api.Get<int64_t (*)(const char*, uint64_t*)>("HEXLINKV2_MapLoad")(QZR_RESOURCES "/maps/X7R4_UI_1.4_no_trq32.xml",
                                                                          &map) != 0)
      return "map";
    if (Wait("STATUS_SENSOR.SYSTEM_FSM", 1) != 0 || Command("CMD.BOOT.START_BOOT") != 0 ||
        Write("CLOCK_SETTINGS.EXT_CLOCK", 12000000) != 0)
      return "start of the boot";
    if (api.Get<int64_t (*)(void*, const char*, uint64_t, uint32_t)>("HEXLINKV2_WriteBinary")(
            comms, QZR_RESOURCES "/patch/fw_patch/ROM_1.0.0/X7R4_FWP_1.12.bin", 4096, 1024) != 0)
      return "patch";
    if (Command("CMD.BOOT.FWP_UPLOADED") != 0 || Command("CMD.BOOT.END_BOOT") != 0 ||
        Wait("STATUS_SENSOR.SYSTEM_FSM", 7) != 0)
      return "end of the boot";
    return "";
  }
  // The frame generator with what the registers hold, the scene the settings
  // leave at its default (a wall at 1000 mm) and the shipped calibration.
  fg::FrameGenerator Generator() {
    fg::SensorSettings s;
    s.modulationHz[0] = uint32_t(Read("STREAM_CTX_0.ITOF_CLK_TARGET"));
    s.exposureCoarse[0] = uint16_t(Read("STREAM_CTX_0.EXPOSURE_TIME_LONG.COARSE"));
    s.exposureFine[0] = uint16_t(Read("STREAM_CTX_0.EXPOSURE_TIME_LONG.FINE"));
    s.globalPhaseOffset[0] = int16_t(Read("STREAM_CTX_0.GLOBAL_PHASE_OFFSET"));
    s.pixelClockHz = uint32_t(Read("CLOCK_SETTINGS.PIXEL_CLK_TARGET"));
    s.lineLength = uint16_t(Read("STREAM_STATICS.LINE_LENGTH"));
    s.orientation = uint8_t(Read("STREAM_STATICS.ORIENTATION"));
    for (int j = 0; j < 6; ++j)
      s.columnPhaseOffsets[j] = uint8_t(Read("STREAM_STATICS.COL_PHASE_OFFSET_" + std::to_string(j)));
    for (int j = 0; j < 3; ++j) s.phaseStarts[j] = uint8_t(Read("STREAM_STATICS.PHASE_START_" + std::to_string(j)));
    fg::Scene scene;
    scene.planes = {fg::Plane::wall(1000.0)};
    qzrsim::CalibrationPair pair;
    EXPECT_EQ(qzrsim::load_calibration(QZR_RESOURCES "/calibration/default.json",
                                       QZR_RESOURCES "/calibration/calibrationPixMap/default.bin", &pair),
              "");
    return fg::FrameGenerator(s, scene, qzrsim::calibration_for(pair, s.modulationHz, 0, 0, 600, 804));
  }
};

class LabBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    shared = getenv("QZR_SHARED_DIR") != nullptr ? getenv("QZR_SHARED_DIR") : "/var/tmp/qzr/";
    if (shared.back() != '/') shared += '/';
    std::filesystem::create_directories(shared);
    std::ofstream(shared + "qzrl_board_settings.json") << kSettings;
    setenv("QZR_SIM_SETTINGS", (shared + "qzrl_board_settings.json").c_str(), 1);
    ASSERT_EQ(standin::StartBoardServer(shared), "");
    // The USB stand-in in place of libusb, reachable for its control functions.
    usb = dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(usb, nullptr) << dlerror();
    ASSERT_EQ(qzrsim_usb_bind(&sim), 0) << "the libusb stand-in is not loaded (LD_LIBRARY_PATH)";
    boardSource = reinterpret_cast<qzrsim_frame_source_t* (*)(const char*)>(dlsym(usb, "qzrsim_board_source"));
    ASSERT_NE(boardSource, nullptr);
    sim.reset();
    qzrsim_usb_dev_cfg_t cfg;
    sim.dev_cfg_default(&cfg);
    ASSERT_EQ(sim.add_device(&cfg), 0);

    const std::string folderPath = folder.PlatformFolder("QZRL");
    std::filesystem::create_directories(folderPath);
    for (const char* name : {"QZRL_COMMS.so", "QZRL_capture_API_x64.so", "QZR_IP-w64.so"}) {
      std::filesystem::copy_file(std::string(QZR_BOARD_LIB_DIR) + "/" + name, folderPath + name);
    }
    api.so = dlopen(HEXLINK_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(api.so, nullptr) << dlerror();
  }

  void TearDown() override { standin::StopBoardServer(shared); }

  // Pops the newest error text.
  std::string LastError(uint32_t* remaining = nullptr) {
    char text[512] = {};
    uint32_t left = 0;
    api.Get<int64_t (*)(char*, uint64_t, uint32_t*)>("HEXLINKV2_GetLastErrorString")(text, sizeof text, &left);
    if (remaining != nullptr) *remaining = left;
    return text;
  }
  void DrainErrors() {
    for (uint32_t remaining = 1; remaining != 0;) LastError(&remaining);
  }

  // One bring-up, grab, tear-down cycle; loss: USB transfers cut on the way.
  void RunOnce(bool loss);

  // Loads the library from the run-time folder, initialises the platform
  // into *platform and opens board 5's GPIO device into *gpio, which
  // identifies the board.
  void OpenBoard(void** platform, void** gpio);
  // The board server's pid, read from its pid file.
  pid_t ServerPid();
  // The requests the board has seen after request `after`, one line each:
  // "req <seq> conn <no> board <id> org <o> dst <d> len <l> <hex bytes>".
  std::vector<std::string> Requests(uint64_t after);
  // Number of the newest request so far.
  uint64_t LastRequest();

  std::string shared;
  void* usb = nullptr;
  qzrsim_usb_api_t sim{};
  qzrsim_frame_source_t* (*boardSource)(const char*) = nullptr;
  standin::RuntimeFolder folder;
  Api api;
};

void LabBoard::RunOnce(bool loss) {
  using Handle = void*;
  auto init = api.Get<int64_t (*)(const char*, const char*, const char*, const char*, int16_t, Handle*)>(
      "HEXLINKV2_Init");
  auto enumComms = api.Get<int64_t (*)(Handle, uint32_t*, uint32_t, uint32_t*)>("HEXLINKV2_EnumComms");
  auto open = api.Get<int64_t (*)(Handle, int64_t, const char*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint32_t, char**, Handle*)>("HEXLINKV2_CommsLegacyGetInterface");
  auto release = api.Get<int64_t (*)(Handle*)>("HEXLINKV2_CommsLegacyReleaseInterface");
  auto frameSize = api.Get<int64_t (*)(Handle, uint64_t, uint64_t*)>("HEXLINKV2_CaptureGetRequestedFrameSize");
  auto openStream = api.Get<int64_t (*)(Handle, int64_t, uint64_t, uint64_t, uint64_t, uint32_t, uint64_t, uint64_t,
                                        Handle*)>("HEXLINKV2_CaptureLegacyGetInterface");
  auto releaseStream = api.Get<int64_t (*)(Handle*)>("HEXLINKV2_CaptureLegacyReleaseInterface");
  auto csi2Init = api.Get<int64_t (*)(Handle, Handle, Handle, uint32_t, uint8_t, uint8_t*, uint32_t, uint32_t,
                                      uint32_t, uint32_t, uint32_t)>("HEXLINKV2_CSI2Init");
  auto csi2Free = api.Get<int64_t (*)(Handle, uint32_t, uint32_t)>("HEXLINKV2_CSI2Free");
  auto start = api.Get<int64_t (*)(Handle)>("HEXLINKV2_CaptureStart");
  auto stop = api.Get<int64_t (*)(Handle)>("HEXLINKV2_CaptureStop");
  auto grab = api.Get<uint8_t* (*)(Handle, uint8_t*, uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t,
                                   int64_t*)>("HEXLINKV2_CaptureGetFrameUser");
  auto errors = api.Get<int64_t (*)(Handle, uint8_t*, uint32_t, uint32_t*)>("HEXLINKV2_GetFrameHardwareErrors");
  auto flush = api.Get<int64_t (*)(Handle, uint32_t)>("HEXLINKV2_StreamFlush");
  auto unload = api.Get<int64_t (*)(uint64_t)>("HEXLINKV2_Unload");
  auto name = api.Get<const char* (*)(Handle)>("HEXLINKV2_GetPlatformName");

  Handle platform = nullptr, again = nullptr;
  ASSERT_EQ(init("QZRL", "QZRL_COMMS", "QZRL_capture_API_x64", "QZR_IP-w64", 0, &platform), 0) << LastError();
  ASSERT_EQ(init("QZRL", "QZRL_COMMS", "QZRL_capture_API_x64", "QZR_IP-w64", 0, &again), 0);
  ASSERT_EQ(again, platform);

  // Enumeration gives the server's ids, and each opens that same board.
  uint32_t ids[32] = {}, count = 0;
  ASSERT_EQ(enumComms(platform, ids, 32, &count), 0) << LastError();
  ASSERT_EQ(count, 3u);
  std::vector<uint32_t> sorted(ids, ids + 3);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<uint32_t>{2, 3, 5}));
  // Board 5 is listed first (no board claims position 1 by its id): the first
  // open identifies it, and the platform configures its grabber from then on.
  ASSERT_EQ(ids[0], 5u);
  for (uint32_t i = 0; i < count; ++i) {
    Handle vreg = nullptr;
    ASSERT_EQ(open(platform, ids[i], "PLATFORM", 1, 0, 0, 0, 8, 0, nullptr, &vreg), 0) << LastError();
    EXPECT_EQ(*reinterpret_cast<int64_t*>(static_cast<uint8_t*>(vreg) + 8), ids[i]);
    ASSERT_EQ(release(&vreg), 0);
  }
  // The board that streams is 5; its USB output 0 feeds the capture function.
  ASSERT_EQ(sim.set_source(0, 0, boardSource((shared + "qzrsim_usb_b5_o0.ring").c_str())), 0);

  Handle board = nullptr, sensor = nullptr, tx = nullptr;
  ASSERT_EQ(open(platform, 5, "PLATFORM", 1, 400, 0, 0, 8, 0, nullptr, &board), 0) << LastError();
  ASSERT_EQ(open(platform, 5, "CCI", 1, 400, 0x30, 0, 0, 0, nullptr, &sensor), 0) << LastError();
  ASSERT_EQ(open(platform, 5, "V2W8", 1, 400, 0x40, 0, 0, 0, nullptr, &tx), 0) << LastError();
  EXPECT_STREQ(name(platform), "QZR-Zcu104");
  // The sensor's supplies and enable on the GPIO device: outputs driven high.
  Handle gpio = nullptr;
  ASSERT_EQ(open(platform, 5, "PLATFORM", 1, 400, 8, 0, 8, 0, nullptr, &gpio), 0) << LastError();
  auto write8 = api.Get<int64_t (*)(Handle, uint64_t, uint8_t)>("HEXLINKV2_Write8");
  auto write32 = api.Get<int64_t (*)(Handle, uint64_t, uint32_t)>("HEXLINKV2_Write32");
  for (uint64_t pin : {11, 12, 13, 14, 15}) {
    ASSERT_EQ(write32(gpio, 0x40000000 + 4 * pin, 1), 0) << LastError();
    ASSERT_EQ(write8(gpio, 0xC0000000 + pin, 1), 0) << LastError();
  }

  uint64_t required = 0;
  ASSERT_EQ(frameSize(platform, kFrameSize, &required), 0);
  Handle stream = nullptr;
  ASSERT_EQ(openStream(platform, -1, 0, kFrameSize, 18, 1, 0, 0, &stream), 0) << LastError();
  uint8_t lanes[4] = {1, 2, 3, 4};
  ASSERT_EQ(csi2Init(platform, board, stream, 0, 4, lanes, 0, 0, 0, 0, 0), 0) << LastError();
  // After the reset pulse: boot the sensor and let it stream its one context.
  Sensor s{api, sensor};
  ASSERT_EQ(s.Boot(), "") << LastError();
  fg::FrameGenerator expected = s.Generator();
  ASSERT_EQ(s.Command("CMD.STREAMING.START_STREAM"), 0) << LastError();
  // As the camera device starts: flush, then start. A flush purges USB output
  // 0, which the capture library allows only while its stream is stopped.
  ASSERT_EQ(flush(platform, 500), 0) << LastError();
  ASSERT_EQ(start(stream), 0) << LastError();

  std::vector<std::vector<uint8_t>> buffers(2, std::vector<uint8_t>(required));
  int good = 0, failed = 0;
  uint32_t lastXfer = 0;
  for (int i = 0; good < kFrames && i < 4 * kFrames; ++i) {
    // A transfer cut without its short packet runs on into the next one; cut
    // late enough, the two together overflow the buffer and the grab resynchronises.
    if (loss && i % 5 == 2) sim.cut_next_frame(0, 0, 400000, 5);
    std::vector<uint8_t>& mine = buffers[i % 2];
    uint32_t bytes = 0, offset = 0, word = 1;
    int64_t status = -1;
    uint8_t* payload = grab(stream, mine.data(), static_cast<uint32_t>(required), &bytes, &offset, &word, 81, &status);
    if (status != 0) {
      ++failed;
      LastError();
      continue;
    }
    // In the caller's memory, behind the header and the buffer's metadata.
    ASSERT_EQ(payload, mine.data() + offset);
    ASSERT_GE(offset, 1024u + 128u);
    ASSERT_EQ(std::memcmp(mine.data(), "UQZR", 4), 0);
    uint32_t xfer = 0;
    std::memcpy(&xfer, payload - 128, 4);
    if (good > 0) {
      EXPECT_GT(xfer, lastXfer);
    }
    lastXfer = xfer;
    // The sub-frame and the receiver's 8-byte trailer; the sub-frame is the
    // generator's for the sensor's registers and the place its status lines name.
    ASSERT_EQ(bytes, kSubFrame + 8);
    SmiaStatusParser top(1, 0, 4, 900);
    ASSERT_EQ(top.parse(payload, 3600, nullptr, 0, true), 3600);
    const fg::SubFrameTag tag{uint16_t(top.read(payload, 3600, 0x100, 2)), uint8_t(top.read(payload, 3600, 0x104, 1)),
                              uint8_t(top.read(payload, 3600, 0x102, 1))};
    EXPECT_EQ(tag.frequencyIndex, 0);
    const std::vector<uint8_t> want = expected.render(tag);
    ASSERT_EQ(want.size(), kSubFrame);
    EXPECT_EQ(std::memcmp(payload, want.data(), kSubFrame), 0) << "sub-frame " << tag.frameCounter << "/"
                                                                << int(tag.subFrameIndex);
    uint32_t hardware = 99;
    ASSERT_EQ(errors(platform, mine.data(), offset + bytes, &hardware), 0) << LastError();
    EXPECT_EQ(hardware, 0u);
    ++good;
  }
  EXPECT_EQ(good, kFrames);
  if (loss) {
    EXPECT_GT(failed, 0);
  } else {
    EXPECT_EQ(failed, 0);
  }
  EXPECT_EQ(stop(stream), 0) << LastError();
  EXPECT_EQ(flush(platform, 500), 0) << LastError();
  EXPECT_EQ(csi2Free(platform, 500, 0), 0) << LastError();
  EXPECT_EQ(releaseStream(&stream), 0) << LastError();
  EXPECT_EQ(unload(0), 0);
  // Init again after the unload.
  ASSERT_EQ(init("QZRL", "QZRL_COMMS", "QZRL_capture_API_x64", "QZR_IP-w64", 0, &again), 0) << LastError();
  EXPECT_EQ(again, platform);
  EXPECT_EQ(unload(0), 0);
}

void LabBoard::OpenBoard(void** platform, void** gpio) {
  auto load = api.Get<int64_t (*)(uint64_t, const char*)>("HEXLINKV2_Load");
  auto init = api.Get<int64_t (*)(const char*, const char*, const char*, const char*, int16_t, void**)>(
      "HEXLINKV2_Init");
  auto open = api.Get<int64_t (*)(void*, int64_t, const char*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint32_t, char**, void**)>("HEXLINKV2_CommsLegacyGetInterface");
  ASSERT_EQ(load(0, folder.LoadPath().c_str()), 0);
  ASSERT_EQ(init("QZRL", "QZRL_COMMS", "QZRL_capture_API_x64", "QZR_IP-w64", 0, platform), 0) << LastError();
  ASSERT_EQ(open(*platform, 5, "PLATFORM", 1, 400, 8, 0, 8, 0, nullptr, gpio), 0) << LastError();
}

pid_t LabBoard::ServerPid() {
  pid_t pid = 0;
  std::ifstream(shared + "qzr_hsrv.pid") >> pid;
  return pid;
}

std::vector<std::string> LabBoard::Requests(uint64_t after) {
  std::istringstream answer(standin::BoardServerControl(shared, "LOG " + std::to_string(after)));
  std::vector<std::string> lines;
  for (std::string line; std::getline(answer, line);) {
    if (line.rfind("req ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

uint64_t LabBoard::LastRequest() {
  const std::string state = standin::BoardServerControl(shared, "STATE");
  const size_t at = state.find("\nrequests ");
  return at == std::string::npos ? 0 : std::stoull(state.substr(at + 10));
}

// A listing the board server took and left unanswered (stopped) fails after
// the comms library's wait; once the server goes on, the next comms open
// identifies the board and opens, without the caller listing again: no
// listing would go through, the server refuses them all from then on.
TEST_F(LabBoard, ACommsOpenAfterAListingTheStoppedServerLeftUnansweredOpensOnceItGoesOn) {
  ASSERT_EQ(setenv("QZR_COMMS_TIMEOUT_MS", "2000", 1), 0);  // the comms library's wait for an answer
  void* platform = nullptr;
  void* gpio = nullptr;
  OpenBoard(&platform, &gpio);
  auto enumComms = api.Get<int64_t (*)(void*, uint32_t*, uint32_t, uint32_t*)>("HEXLINKV2_EnumComms");
  auto open = api.Get<int64_t (*)(void*, int64_t, const char*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint32_t, char**, void**)>("HEXLINKV2_CommsLegacyGetInterface");
  auto read32 = api.Get<int64_t (*)(void*, uint64_t, uint32_t*)>("HEXLINKV2_Read32");

  const pid_t server = ServerPid();
  ASSERT_GT(server, 0);
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  const bool stopped = waitUntil([&] { return Stopped(server); });
  uint32_t ids[32] = {}, count = 0;
  const int64_t listed = stopped ? enumComms(platform, ids, 32, &count) : 0;
  ASSERT_EQ(kill(server, SIGCONT), 0);
  ASSERT_TRUE(stopped);
  ASSERT_NE(listed, 0);
  // The listing's own wait ran out.
  EXPECT_EQ(LastError(), "The board is not found, please check connection and driver installation !!");
  EXPECT_EQ(LastError(), "[131081] clt: socket error while running enum (service shutdown?)");
  DrainErrors();

  // Every listing from here on is refused.
  ASSERT_EQ(standin::BoardServerControl(shared, "FAULT status cmd=1 count=0 value=0x80003").rfind("OK", 0), 0u);
  void* again = nullptr;
  ASSERT_EQ(open(platform, 5, "PLATFORM", 1, 400, 8, 0, 8, 0, nullptr, &again), 0) << LastError();
  ASSERT_NE(again, nullptr);
  uint32_t direction = 99;
  EXPECT_EQ(read32(again, 0x40000000, &direction), 0) << LastError();
}

// A grabber call that fails because the board answered a register read with
// an error leaves one entry, the grabber's, and the board sees no request
// after the refused one.
TEST_F(LabBoard, AGrabberFailureOnARefusedReadLeavesTheGrabbersEntryAndAsksTheBoardNothingMore) {
  void* platform = nullptr;
  void* gpio = nullptr;
  OpenBoard(&platform, &gpio);
  auto openStream = api.Get<int64_t (*)(void*, int64_t, uint64_t, uint64_t, uint64_t, uint32_t, uint64_t, uint64_t,
                                        void**)>("HEXLINKV2_CaptureLegacyGetInterface");
  auto csi2Init = api.Get<int64_t (*)(void*, void*, void*, uint32_t, uint8_t, uint8_t*, uint32_t, uint32_t,
                                      uint32_t, uint32_t, uint32_t)>("HEXLINKV2_CSI2Init");
  void* stream = nullptr;
  ASSERT_EQ(openStream(platform, -1, 0, kFrameSize, 18, 1, 0, 0, &stream), 0) << LastError();

  // The system information's first word, which the grabber reads first, is
  // refused from now on (an address out of the board's range).
  ASSERT_EQ(standin::BoardServerControl(shared, "FAULT status dev=10 off=0 count=0 value=6").rfind("OK", 0), 0u);
  const uint64_t before = LastRequest();
  uint8_t lanes[4] = {1, 2, 3, 4};
  EXPECT_NE(csi2Init(platform, gpio, stream, 0, 4, lanes, 0, 0, 0, 0, 0), 0);
  uint32_t remaining = 99;
  EXPECT_EQ(LastError(&remaining), "PlatformConfigQzrl::Device_Reset: [31] QZRIP fail to rd  sysinfo");
  EXPECT_EQ(remaining, 0u);

  // The refused read is the only one of its kind and the newest request: a
  // virtual-register request (destination 16) whose first entry is device
  // 10 at offset 0 (the entry's device byte and offset word, in hex).
  const auto refusedRead = [](const std::string& request) {
    const std::string bytes = request.substr(request.rfind(' ') + 1);
    return request.find(" dst 16 ") != std::string::npos && bytes.size() >= 48 && bytes.substr(32, 2) == "0a" &&
           bytes.substr(40, 8) == "00000000";
  };
  const std::vector<std::string> requests = Requests(before);
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(refusedRead(requests.back())) << requests.back();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), refusedRead), 1) << "the board asked again";
}

TEST_F(LabBoard, BringUpGrabAndTearDown) {
  auto load = api.Get<int64_t (*)(uint64_t, const char*)>("HEXLINKV2_Load");
  ASSERT_EQ(load(0, folder.LoadPath().c_str()), 0);
  RunOnce(false);
  // The configuration library linked the very copies hexlink loaded by path.
  for (const char* library : {"QZRL_COMMS.so", "QZRL_capture_API_x64.so", "QZR_IP-w64.so", "hexlink-x64.so"}) {
    EXPECT_EQ(LoadedCopies(library), 1) << library;
  }
  EXPECT_TRUE(standin::IsLoaded(folder.PlatformFolder("QZRL") + "QZRL_COMMS.so"));
}

TEST_F(LabBoard, KeepsStreamingWhenUsbTransfersAreLost) {
  auto load = api.Get<int64_t (*)(uint64_t, const char*)>("HEXLINKV2_Load");
  ASSERT_EQ(load(0, folder.LoadPath().c_str()), 0);
  RunOnce(true);
}

}  // namespace

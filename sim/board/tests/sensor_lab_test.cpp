// The simulated sensor through the real capture path: hexlink-x64, the board
// libraries, the board server of the service folder, the USB stand-in.
// The bring-up, boot and profiles are written by register name; the frames
// are decoded by the status-line parser and turned into depth by the
// processing library with the shipped calibration.
#include <gtest/gtest.h>

#include "lab_depth.h"
#include "wait_until.h"

namespace {

namespace fg = qzr::framegen;
using namespace QX77R4IppOpencl;

const std::string kSettings = std::string(R"({"boards": [{"id": 1, "model": "lab", "devices": [
  {"kind": "sensor", "paced": false, "scene": )") + labrun::kWallAndBox + "}]}]}";

using labrun::SubFrame;

class SensorLab : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lab.Open(kSettings), "");
    ASSERT_EQ(lab.BringUp(), "");
    ASSERT_EQ(lab.Boot(), "");
  }

  uint16_t NextCounter() { return labrun::NextCounter(lab); }
  std::vector<SubFrame> Take(int frequencies, size_t count, uint16_t first) {
    return labrun::Take(lab, frequencies, count, first);
  }

  labrun::Session lab;
};

TEST_F(SensorLab, ProfilesWrittenByNameStreamWhatTheyWrote) {
  EXPECT_NE(lab.board_text.find("\nSD 3\n"), std::string::npos) << lab.board_text;
  for (int profile : {1, 4, 5}) {
    SCOPED_TRACE(profile);
    const labrun::Profile p = labrun::ProfileOf(profile);
    ASSERT_EQ(lab.SetProfile(profile), "");
    const uint16_t first = NextCounter();
    ASSERT_EQ(lab.CaptureStart(), 0) << lab.Errors();
    ASSERT_EQ(lab.StartStreaming(), "");
    const size_t n = size_t(p.frequencies) * 3 * 2;
    std::vector<SubFrame> frames = Take(p.frequencies, n, first);
    ASSERT_EQ(frames.size(), n);
    EXPECT_EQ(frames[0].meta.frameCounter, first);
    for (size_t i = 0; i < n; ++i) {
      const Metadata& m = frames[i].meta;
      const int f = int(i / 3) % p.frequencies, e = int(i % 3) + 1, depth = int(i / 3) / p.frequencies;
      EXPECT_EQ(m.modelId, 0x58375234u);
      EXPECT_EQ(m.frequencyIndex, f) << i;
      EXPECT_EQ(m.subFrameIndex, e) << i;
      EXPECT_EQ(m.frameCounter, uint16_t(first + depth * p.frequencies + f)) << i;
      EXPECT_EQ(m.modulationFrequency, uint32_t(p.mhz[f] * 1000000)) << i;
      // The exposure written (0.35 ms) to the pixel clock.
      EXPECT_NEAR(m.timingValue, 0.35, 0.0001) << i;
      EXPECT_EQ(m.globalPhaseOffset, 15);
      EXPECT_EQ(m.windowWidth, 600);
      EXPECT_EQ(m.windowHeight, 804);
      EXPECT_EQ(frames[i].event, e == 3 && f == p.frequencies - 1 ? 4 : (i % (3 * p.frequencies) == 0 ? 3 : 0))
          << i;
    }
    ASSERT_EQ(lab.StopStreaming(), "");
    ASSERT_EQ(lab.CaptureStop(), 0) << lab.Errors();
  }
}

TEST_F(SensorLab, DepthOfTheSceneWithTheShippedCalibration) {
  qzrsim::CalibrationPair cal;
  ASSERT_EQ(qzrsim::load_calibration(QZR_RESOURCES_DIR "/calibration/default.json",
                                     QZR_RESOURCES_DIR "/calibration/calibrationPixMap/default.bin", &cal),
            "");
  const int profile = 5;
  const labrun::Profile p = labrun::ProfileOf(profile);
  ASSERT_EQ(lab.SetProfile(profile), "");
  const uint16_t first = NextCounter();
  ASSERT_EQ(lab.CaptureStart(), 0);
  ASSERT_EQ(lab.StartStreaming(), "");
  std::vector<SubFrame> frames = Take(p.frequencies, 9, first);
  ASSERT_EQ(frames.size(), 9u);

  const std::vector<uint16_t> depth = labrun::DepthOf(frames, cal, p);
  ASSERT_EQ(depth.size(), 600u * 804);

  // Pixels near a depth edge are left out.
  labrun::TrueDepth truth(labrun::WallAndBox(), cal);
  size_t checked = 0, box = 0;
  for (int y = 4; y < 800; y += 3)
    for (int x = 4; x < 596; x += 3) {
      if (!truth.Flat(x, y)) continue;
      const double z = truth.Z(x, y);
      ASSERT_NEAR(double(depth[size_t(y) * 600 + x] & 0x1FFF), z, 1.0) << "pixel " << x << ", " << y;
      ++checked;
      box += z < 1600;
    }
  EXPECT_GT(checked, 40000u);
  EXPECT_GT(box, 2000u);
}

TEST_F(SensorLab, StreamFaultsAsTheCameraDeviceMeetsThem) {
  ASSERT_EQ(lab.SetProfile(1), "");
  // An error code after the start: the status check fails, the sensor
  // streams. Two sub-frames of the second frame never come: the decoder
  // restarts its sequence.
  ASSERT_EQ(lab.Control("SENSOR 1 FAULT error cmd=START_STREAM value=0x42"), "OK\n");
  ASSERT_EQ(lab.Control("SENSOR 1 FAULT lose after=4 count=2"), "OK\n");
  const uint16_t first = NextCounter();
  ASSERT_EQ(lab.CaptureStart(), 0);
  EXPECT_EQ(lab.StartStreaming(), "WarningCode: 0x0000, ErrorCode: 0x0042");
  EXPECT_EQ(lab.Read("STATUS_SENSOR.SYSTEM_FSM"), 8u);
  std::vector<SubFrame> frames = Take(1, 6, first);
  ASSERT_EQ(frames.size(), 6u);
  std::vector<int> subs;
  for (const SubFrame& f : frames) subs.push_back(f.meta.subFrameIndex);
  EXPECT_EQ(subs, (std::vector<int>{1, 2, 3, 1, 1, 2})) << "two sub-frames lost in the second frame";
  EXPECT_EQ(frames[4].event, 1) << "a restart";

  // Paced: what finds no free buffer while the host does not read is lost,
  // and the next frame it takes says so.
  ASSERT_EQ(lab.Control(R"(SENSOR 1 SET {"paced": true})"), "OK\n");
  std::string state;
  ASSERT_TRUE(waitUntil([&] {
    state = lab.Control("SENSOR 1 STATE");
    return state.find(" lost 0 ") == std::string::npos;
  })) << state;
  uint32_t hardware = 0;
  for (int i = 0; i < 30 && hardware == 0; ++i) {
    uint32_t bytes;
    int64_t status;
    ASSERT_NE(lab.Grab(&bytes, &status), nullptr) << lab.Errors();
    hardware = lab.FrameErrors();
  }
  EXPECT_GT(hardware, 0u);

  // Halt on start, with the code the driver reports.
  ASSERT_EQ(lab.StopStreaming(), "");
  ASSERT_EQ(lab.Control("SENSOR 1 FAULT halt_on_start value=0x99"), "OK\n");
  EXPECT_NE(lab.StartStreaming(100), "");
  EXPECT_EQ(lab.Read("STATUS_SENSOR.SYSTEM_FSM"), 255u);
  EXPECT_EQ(lab.Read("STATUS_SENSOR.ERROR_CODE"), 0x99u);
}

TEST_F(SensorLab, BootFaultsAsTheDriverMeetsThem) {
  // The access log shows the boot's traffic, the registers what it left.
  std::string log = lab.Control("BUSLOG 1 i2c 0 0 24");
  EXPECT_NE(log.find(" w 4096 514657500100010c"), std::string::npos) << "the patch, written to 0x1000";
  EXPECT_EQ(lab.Control("BUSREAD 1 i2c 0 0 24 10 2"), "data 0c01\nOK\n");

  // A patch running past the 16-bit index is refused by the sensor.
  const std::string big = lab.shared() + "overrun.bin";
  std::ofstream(big, std::ios::binary) << std::string(0xF001, '\x5A');
  auto writeBinary = lab.Get<int64_t (*)(labrun::Handle, const char*, uint64_t, uint32_t)>("HEXLINKV2_WriteBinary");
  EXPECT_NE(writeBinary(lab.sensor, big.c_str(), 4096, 1024), 0);
  lab.Errors();

  // A sensor power-cycled with faults armed: the model id never appears; a
  // command bit that never clears stops the boot where the driver polls it.
  auto gpio = [&](const char* bit, uint64_t v) {
    return lab.Get<int64_t (*)(uint64_t, labrun::Handle, const char*, uint64_t)>("HEXLINKV2_MapWrite")(
        lab.gpio_map, lab.gpio, (std::string("QZR_GPIO.io_single.") + bit).c_str(), v);
  };
  ASSERT_EQ(lab.Control("SENSOR 1 FAULT no_model_id"), "OK\n");
  ASSERT_EQ(gpio("bit_b", 0), 0);
  ASSERT_EQ(gpio("bit_b", 1), 0);
  EXPECT_NE(lab.Wait("STATUS_SENSOR.DEVICE_MODEL_ID", 0x58375234, 100), 0);
  lab.Errors();
  ASSERT_EQ(lab.Control("SENSOR 1 CLEARFAULTS"), "OK\n");
  ASSERT_EQ(lab.Control("SENSOR 1 FAULT cmd_stuck cmd=END_BOOT"), "OK\n");
  ASSERT_EQ(gpio("bit_b", 0), 0);
  ASSERT_EQ(gpio("bit_b", 1), 0);
  ASSERT_EQ(lab.Wait("STATUS_SENSOR.SYSTEM_FSM", 1), 0);
  ASSERT_EQ(lab.Command("CMD.BOOT.START_BOOT"), 0);
  EXPECT_NE(lab.Command("CMD.BOOT.END_BOOT", 100), 0) << "the poll times out";
  lab.Errors();
  EXPECT_EQ(lab.Read("STATUS_SENSOR.SYSTEM_FSM"), 4u);
  EXPECT_EQ(lab.Read("CMD.BOOT.END_BOOT"), 1u);
}

}  // namespace

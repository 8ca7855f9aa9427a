// The camera device on the simulated lab board through the real libraries:
// the groups each sensor mode gives, what USB-side losses and the sensor's
// faulty sub-frames do to them, the grouping by the processing's events,
// the controls by what the sensor received, and the identity dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "device_board.h"
#include "board_rig.h"
#include "log_capture.h"
#include "wait_until.h"

namespace device_test {
namespace {

using namespace TofFramework;

TEST_F(DeviceBoard, EachSensorModeGivesCompleteGroupsInCaptureOrder) {
  ASSERT_EQ(Open(), 0);
  for (uint8_t profile = 1; profile <= 6; ++profile) {
    SCOPED_TRACE("sensor mode " + std::to_string(profile));
    const Mode& mode = ModeOf(profile);
    const double exposure = 0.2 + 0.05 * profile;
    Configure(profile, exposure);
    consumer->Clear();
    if (profile == 1) LendAll();
    const uint16_t next = NextCounter();
    ASSERT_EQ(device->startCapture(), 0);
    ASSERT_TRUE(consumer->WaitForGroups(5));
    ASSERT_EQ(device->stopCapture(), 0);

    // The board keeps what the sensor sent after the last stream's threads
    // ended; an unpaced stream leaves it enough to make whole groups of the
    // earlier mode, which come first. This mode's groups follow.
    std::vector<Group> groups = consumer->Groups();
    groups.erase(groups.begin(), std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
                   return int16_t(g[0].status.frameCounter - next) >= 0;
                 }));
    ASSERT_GE(groups.size(), 3u);
    for (size_t g = 0; g < groups.size(); ++g) {
      ASSERT_EQ(CheckGroup(groups[g], mode.frequencies), "") << "group " << g;
      if (g > 0) {
        EXPECT_EQ(groups[g][0].status.frameCounter, uint16_t(groups[g - 1][0].status.frameCounter + mode.frequencies))
            << "group " << g << " does not follow the one before";
      }
      for (const Frame& frame : groups[g]) {
        EXPECT_NEAR(frame.exposureMs, exposure, 0.001);
        EXPECT_NEAR(frame.status.modulationFrequency, mode.mhz[frame.status.frequencyIndex] * 1e6, 1.0);
      }
    }
    ::Control<double> read(CTRL_ID_EXPOSURE, 0);
    EXPECT_EQ(device->getControl(&read), 0);
    EXPECT_NEAR(read.value, exposure, 0.001);
  }
}

TEST_F(DeviceBoard, LostCutRepeatedAndMiscountedSubFramesCostOnlyTheirGroups) {
  // The sensor's faults by sub-frames sent since streaming started (a group
  // of 3 frequencies is 9): one lost, one sent twice, one miscounted.
  ASSERT_EQ(Open(R"("paced": false, "faults": ["lose after=40", "repeat after=130", "miscount delta=2 after=220"])"),
            0);
  Configure(5);
  LendAll();
  LogCapture log;
  ASSERT_EQ(device->startCapture(), 0);
  ASSERT_TRUE(consumer->WaitForGroups(30));
  // On the USB side: a frame cut short, then a failing bulk read.
  ASSERT_EQ(usb.cut_next_frame(0, 0, 100000, 0), 0);
  ASSERT_TRUE(consumer->WaitForGroups(consumer->Count() + 10));
  ASSERT_EQ(usb.fail_bulk(0, 0, -1, 1), 0);
  ASSERT_TRUE(consumer->WaitForGroups(consumer->Count() + 10));
  ASSERT_EQ(device->stopCapture(), 0);
  // Each failed grab run is logged once: the failed read, and the cut frame
  // when the capture library finds it out of step.
  EXPECT_EQ(log.count(google::GLOG_ERROR, "Error Get Frame: [16] usb bulk i/o error"), 1) << log.all();
  EXPECT_LE(log.count(google::GLOG_ERROR, "Error Get Frame: "), 2) << log.all();

  // Every group emitted is whole; each fault cost the one group it hit. The
  // sensor's faults hit the depth frames of counters 12, 42 and 72 (the
  // sub-frame sent twice shifts the later ones by one).
  const std::vector<Group> groups = consumer->Groups();
  std::map<uint16_t, int> lost;
  int total = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    ASSERT_EQ(CheckGroup(groups[g], 3), "") << "group " << g;
    if (g == 0) continue;
    const int gap = uint16_t(groups[g][0].status.frameCounter - groups[g - 1][0].status.frameCounter) / 3 - 1;
    if (gap != 0) lost[uint16_t(groups[g - 1][0].status.frameCounter + 3)] = gap;
    total += gap;
  }
  EXPECT_EQ(lost[12], 1);
  EXPECT_EQ(lost[42], 1);
  EXPECT_EQ(lost[72], 1);
  // A failed read or a cut frame costs the group it hits, or the next one
  // too when the frame after it is lost as well.
  EXPECT_GE(total, 4) << "three sensor faults and two on the USB side";
  EXPECT_LE(total, 7) << "three sensor faults and two on the USB side";
  // Twelve buffers gave fifty groups of nine: every buffer came back each
  // time. After the stop none holds frame memory.
  for (Buffer* b : buffers) EXPECT_EQ(b->buffer, nullptr) << b->label;
}

TEST_F(DeviceBoard, GroupsFollowTheProcessingsEvents) {
  // Sensor mode 1 (groups of three), four buffers: any buffer not given back
  // stalls the stream. Buffers are numbered by the order they were checked,
  // whatever their frames; the scripted events come first, the status lines'
  // after them.
  struct Case {
    const char* what;
    std::vector<int32_t> events;
    std::vector<int> emitted;    // the first group emitted
    std::vector<int> givenBack;  // filled again later
  } cases[] = {
      {"start, in sequence, complete", {0, 1, 2}, {0, 1, 2}, {}},
      {"a restart drops what came before it", {0, -2, 1, 2}, {1, 2, 3}, {0}},
      {"out of sequence drops it and what came before it", {0, 1, -1, 0, 1, 2}, {3, 4, 5}, {0, 1, 2}},
  };
  ASSERT_EQ(Open(R"("paced": false)", 4), 0);
  Configure(1);
  LendAll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    consumer->Clear();
    processing->ClearChecks();
    processing->scriptEvents(c.events);
    ASSERT_EQ(device->startCapture(), 0);
    ASSERT_TRUE(consumer->WaitForGroups(3));
    ASSERT_EQ(device->stopCapture(), 0);

    const Group first = consumer->Groups()[0];
    std::vector<int> emitted;
    for (const Frame& frame : first) emitted.push_back(processing->IndexOf(frame));
    EXPECT_EQ(emitted, c.emitted);
    const std::vector<RecordingProcessing::Check> checks = processing->Checks();
    for (int i : c.givenBack) {
      const bool again = std::any_of(checks.begin() + i + 1, checks.end(),
                                     [&](const RecordingProcessing::Check& later) { return later.buffer == checks[i].buffer; });
      EXPECT_TRUE(again) << "buffer of check " << i << " was not filled again";
    }
  }
}

TEST_F(DeviceBoard, APayloadShorterThanItsTrailerIsAFailedGrab) {
  ASSERT_EQ(Open(), 0);
  Configure(1);
  LendAll();
  LogCapture log;
  // Frames whose payload is 4 bytes, shorter than the receiver's trailer.
  qzrsim_pattern_cfg_t tiny{0x10002, 1, 128 + 4, 0, 0};
  ASSERT_EQ(usb.set_source(0, 0, usb.pattern_source(&tiny)), 0);
  ASSERT_EQ(device->startCapture(), 0);
  const char* const refused = "Error Get Frame: a payload of 4 bytes at 1152 is not a sub-frame";
  EXPECT_TRUE(waitUntil([&] { return log.has(google::GLOG_ERROR, refused); })) << log.all();
  EXPECT_EQ(consumer->Count(), 0u) << "nothing of them reaches the processing";
  // The buffers stayed with the device: the board's frames fill them.
  ASSERT_TRUE(board_rig::SendBoardFrames(shared, usb));
  ASSERT_TRUE(consumer->WaitForGroups(3));
  ASSERT_EQ(device->stopCapture(), 0);
  for (const Group& g : consumer->Groups()) EXPECT_EQ(CheckGroup(g, 1), "");
}

// The contexts whose long exposure the writes reached, in their order.
std::vector<int> ExposureContexts(const std::vector<sensor_test::Access>& writes) {
  std::vector<int> contexts;
  for (const sensor_test::Access& w : writes) {
    if (w.name.rfind("STREAM_CTX_", 0) != 0 || w.name.find("EXPOSURE_TIME_LONG") == std::string::npos) continue;
    const int context = w.name[11] - '0';
    if (contexts.empty() || contexts.back() != context) contexts.push_back(context);
  }
  return contexts;
}

TEST_F(DeviceBoard, ControlsReachTheSensor) {
  ASSERT_EQ(Open(), 0);
  LogCapture log;

  // The exposure goes to the contexts of the current format, the last first.
  struct ExposureCase {
    const Stream::PixelFormat& format;
    std::vector<int> contexts;
  } exposures[] = {
      {Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_3F, {2, 1, 0}},
      {Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_2F, {1, 0}},
      {Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P, {0}},
      {Stream::PX_FMT_DEPTH16, {}},
  };
  double ms = 0.2;
  for (const ExposureCase& c : exposures) {
    SCOPED_TRACE(c.format.label);
    ms += 0.02;
    ASSERT_EQ(device->setFormat(c.format, W600xH1614), 0);
    const uint64_t mark = LastAccess();
    ::Control<double> exposure(CTRL_ID_EXPOSURE, ms);
    EXPECT_EQ(device->setControls({&exposure}), 0);
    EXPECT_EQ(ExposureContexts(Writes(mark)), c.contexts);
    ::Control<double> read(CTRL_ID_EXPOSURE, -1);
    EXPECT_EQ(device->getControl(&read), 0);
    if (c.contexts.empty()) {
      EXPECT_EQ(read.value, -1) << "left as it was";
    } else {
      EXPECT_NEAR(read.value, ms, 0.001);
    }
  }
  EXPECT_EQ(log.count(google::GLOG_ERROR, "Unknown PixelFormat"), 2) << "set and read";

  // The other controls, each by what the sensor then holds.
  ::Control<QuillfinVideoMode> videoMode(CTRL_ID_VIDEO_MODE, QuillfinVideoMode());
  videoMode.value = {17, 2, {200.0, 166.666667, 0}, 15.0, 0.3, 0.05, 2, 0, 12, 0};
  QuillfinPhasePattern pattern;
  pattern.phaseStart[0] = 3, pattern.phaseStart[1] = 9, pattern.phaseStart[2] = 5, pattern.pattern = 1;
  for (int i = 0; i < 6; ++i) pattern.colPhaseOffset[i] = uint8_t(11 - i);
  ::Control<QuillfinPhasePattern> phases(CTRL_ID_PHASE_PATTERN, pattern);
  ::Control<unsigned int> orientation(CTRL_ID_ORIENTATION, 0x102);
  ::Control<QuillfinDarkCalConfig> darkCalibration(CTRL_ID_DARK_CALIBRATION, QuillfinDarkCalConfig{1, 7, 300});
  ::Control<unsigned char> profile(CTRL_ID_PROFILE, 6);
  struct ControlCase {
    IControlId* control;
    std::vector<std::pair<const char*, uint64_t>> registers;
  } controls[] = {
      {&videoMode,
       {{"STREAM_STATICS.FRAME_COMPOSITION", 17}, {"STREAM_CTX_1.ITOF_CLK_TARGET", 166666667},
        {"STREAM_CTX_0.GLOBAL_PHASE_OFFSET", 2}}},
      {&phases,
       {{"STREAM_STATICS.PHASE_START_0", 3}, {"STREAM_STATICS.PHASE_START_2", 5},
        {"STREAM_STATICS.COL_PHASE_OFFSET_5", 6}}},
      {&orientation, {{"STREAM_STATICS.ORIENTATION", 2}}},
      {&darkCalibration,
       {{"STREAM_STATICS.DARKCAL_CTRL.MODE", 1}, {"STREAM_STATICS.DARKCAL_CTRL.LEAKYNESS", 7},
        {"STREAM_DYNAMICS.DARKCAL_PEDESTAL", 300}}},
      {&profile, {{"STREAM_STATICS.FRAME_COMPOSITION", 16}, {"STREAM_CTX_2.ITOF_CLK_TARGET", 157142857}}},
  };
  for (const ControlCase& c : controls) {
    SCOPED_TRACE("control " + std::to_string(c.control->id));
    EXPECT_EQ(device->setControls({c.control}), 0);
    for (const auto& [name, value] : c.registers) EXPECT_EQ(Register(name), value) << name;
  }

  // An unknown id or a value of another type changes nothing; the controls
  // after them still apply.
  ::Control<double> unknown(99, 1.0);
  ::Control<int> wrongType(CTRL_ID_ORIENTATION, 1);
  ::Control<unsigned int> upright(CTRL_ID_ORIENTATION, 0);
  const uint64_t mark = LastAccess();
  EXPECT_EQ(device->setControls({&unknown, &wrongType, &upright}), 0);
  EXPECT_EQ(Register("STREAM_STATICS.ORIENTATION"), 0u);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "Unknown control"), 1);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "Control 4 does not hold the value type of its id"), 1);
  for (const sensor_test::Access& w : Writes(mark)) EXPECT_EQ(w.name.find("CTX"), std::string::npos) << w.name;
  EXPECT_EQ(device->getControl(&unknown), 0);
  EXPECT_EQ(unknown.value, 1.0);
  EXPECT_EQ(log.count(google::GLOG_ERROR, "Unknown control"), 2);
}

class IdentityDump : public DeviceBoard, public ::testing::WithParamInterface<bool> {};

// The sensor's identity, then the Tx board's when the module has one, on
// standard output; the calibration id in the log.
TEST_P(IdentityDump, OpenPrintsTheModulesIdentity) {
  const bool withTx = GetParam();
  LogCapture log;
  testing::internal::CaptureStdout();
  // The Tx board on a manual clock: a slow host cannot trip its watchdog.
  const int opened =
      Open(R"("paced": false)", 12, withTx ? R"({"kind": "tx", "type": "marlo", "clock": "manual", "ready_ms": 0})" : "");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(opened, 0) << out;
  ASSERT_EQ(Platform()->tx != nullptr, withTx);
  const QuillfinIdentity id = Platform()->sensor->identity();
  const std::string stars(46, '*');
  std::ostringstream expected;
  expected << stars << "\n"
           << "Quillfin device ID : 0x58375234\n"
           << "Quillfin device revision : 0x" << std::hex << id.deviceRevision << "\n"
           << "Quillfin firmware revision : 0x" << id.romRevision << "\n"
           << "Quillfin firmware patch : 0x10c\n" << std::dec
           << "Quillfin uid : 0x" << id.uid << "\n"
           << "Quillfin bot lot ID : QX7A1B3\n"
           << "Quillfin bot wafer ID : 11\n"
           << "Quillfin top lot ID : QX7A1B2\n"
           << "Quillfin top wafer ID : 7\n"
           << "Quillfin die X : -3\n"
           << "Quillfin die Y : 12\n"
           << stars << "\n";
  if (withTx) {
    TxIdentity tx;
    ASSERT_EQ(Platform()->tx->readEepromId(&tx), 0);
    EXPECT_TRUE(tx.eepromDataValid);
    expected << std::hex << "Tx device ID : 0x" << tx.deviceId << "\n"
             << "Tx rom version : 0x" << tx.romDate << "\n"
             << "Tx test revision : 0x" << tx.testRevision << "\n"
             << "Tx laser class 1 : 0x" << unsigned(tx.laserClass1) << "\n"
             << "Tx uid : 0x" << tx.uid << "\n"
             << stars << "\n";
  }
  const size_t at = out.find(expected.str());
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find("Tx ", at + expected.str().size()), std::string::npos) << out;
  EXPECT_TRUE(log.has(google::GLOG_INFO, "Platform calibration ID : " + Platform()->calibrationId)) << log.all();
  EXPECT_EQ(Platform()->calibrationId.rfind(id.uid, 0), 0u) << "the sensor's uid first";
  // With a Tx board, its fault policy: stop on a fault.
  EXPECT_EQ(log.has(google::GLOG_INFO, "Tx policy on fault : STOP_ON_FAULT_POLICY"), withTx);
  EXPECT_EQ(Platform()->txFaultPolicy, 0);
}

INSTANTIATE_TEST_SUITE_P(Module, IdentityDump, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "WithTx" : "WithoutTx"; });

}  // namespace
}  // namespace device_test

// The image-sensor driver against the simulated sensor on the lab board:
// boot and identity, the profiles' register writes, conversions and limits,
// refusals that write nothing, streaming and the stream interlock, and the
// texts of injected failures.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "sensor_board.h"

namespace sensor_test {
namespace {

using Texts = std::vector<std::string>;

// Pins down the state boot must reach, which the other tests start from: FSM 7 is software
// standby, and streaming begins from there.
TEST_F(SensorBoard, BootPrintsItsLineAndLeavesTheSensorInStandby) {
  BringUp();
  testing::internal::CaptureStdout();
  const int64_t status = sensor->boot();
  // The capture ends before the first ASSERT, because a failed ASSERT leaves the test body at once
  // and gtest allows one stdout capture at a time.
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 0) << ErrorText(status);
  EXPECT_EQ(out, "[Quillfin] Boot completed\n");
  EXPECT_EQ(Fsm(), 7u);
  EXPECT_EQ(Register("STATUS_SENSOR.BOOT_FSM"), 188u);
  EXPECT_EQ(Register("CLOCK_SETTINGS.EXT_CLOCK"), 12000000u);
  // 0x10C is patch 1.12: the high byte is the major number and the low byte the minor. The failure
  // cases below use 267 = 0x10B, which is reported as 1.11.
  EXPECT_EQ(Register("STATUS_SENSOR.FWPATCH_REVISION"), 0x10Cu);
  EXPECT_FALSE(sensor->isStreaming());

  // The bring-up's routing of GPIO1, with and without a Tx board; the
  // command has run when its bit reads 0 again.
  ASSERT_EQ(sensor->setGpio1MapWithTx(), 0);
  EXPECT_EQ(Register("STREAM_STATICS.SIGNALS_CTRL.GPIO1_MAP"), 96u);
  EXPECT_EQ(Register("CMD.STBY.GPIO_CONFIG"), 0u);
  ASSERT_EQ(sensor->setGpio1MapNoTx(), 0);
  EXPECT_EQ(Register("STREAM_STATICS.SIGNALS_CTRL.GPIO1_MAP"), 32u);
}

// Wafer-test identities of the two dies, as the NVM mirror carries them.
struct Nvm {
  // The lot strings go into the board's JSON settings unescaped, so a case must not contain a
  // double quote or a backslash.
  const char* topLot;
  int topWafer;
  const char* bottomLot;
  int bottomWafer;
  int dieX, dieY;
};

// gtest finds this overload through the namespace of Nvm, so it has to stay beside the type.
// Without it a failing case would be shown as raw bytes, which for the lots are just pointers.
void PrintTo(const Nvm& nvm, std::ostream* out) {
  *out << "die " << nvm.dieX << " " << nvm.dieY;
}

class SensorIdentity : public SensorBoard, public testing::WithParamInterface<Nvm> {};

// Sends the identity round a full circle: the case's plain values go into the simulated sensor's
// settings, the simulator holds them in its NVM mirror, and the driver has to decode the same
// values out of the registers at boot.
TEST_P(SensorIdentity, DecodesLotsWafersDiePositionsAndUid) {
  const Nvm& nvm = GetParam();
  char members[256];
  // The fixed text and the longest case together stay well below 256 characters. snprintf would
  // cut a longer entry short and leave broken JSON, so the buffer has to grow with the format.
  std::snprintf(members, sizeof members,
                R"("nvm": {"top_lot": "%s", "top_wafer": %d, "bottom_lot": "%s", "bottom_wafer": %d, )"
                R"("die_x": %d, "die_y": %d})",
                nvm.topLot, nvm.topWafer, nvm.bottomLot, nvm.bottomWafer, nvm.dieX, nvm.dieY);
  BringUp(members);
  Boot();
  const QuillfinIdentity id = sensor->identity();
  EXPECT_EQ(id.modelId, QuillfinSensor::kModelId);
  // The two revisions are compared with what the board server reports for the registers, not with
  // constants, so a new register map or ROM revision needs no change here.
  EXPECT_EQ(id.deviceRevision, Register("STATUS_SENSOR.DEVICE_REVISION"));
  EXPECT_EQ(id.romRevision, Register("STATUS_SENSOR.ROM_REVISION"));
  EXPECT_EQ(id.fwPatchRevision, 0x10C);
  EXPECT_EQ(id.topLotId, nvm.topLot);
  EXPECT_EQ(id.bottomLotId, nvm.bottomLot);
  EXPECT_EQ(id.topWaferId, nvm.topWafer);
  EXPECT_EQ(id.bottomWaferId, nvm.bottomWafer);
  EXPECT_EQ(id.dieX, nvm.dieX);
  EXPECT_EQ(id.dieY, nvm.dieY);
  char uid[32];
  // The UID is 24 hex digits, from three 32-bit words of eight digits each with leading zeros
  // kept: both words of the top die, then the second word of the bottom die. With the terminator
  // that is 25 bytes of the 32.
  std::snprintf(uid, sizeof uid, "%08X%08X%08X", static_cast<unsigned>(Register("NVM_MIRROR.EWS_TOP_CHIP_ID_1")),
                static_cast<unsigned>(Register("NVM_MIRROR.EWS_TOP_CHIP_ID_2")),
                static_cast<unsigned>(Register("NVM_MIRROR.EWS_BOT_CHIP_ID_2")));
  EXPECT_EQ(id.uid, uid);

  // Read again on request, into the caller's record.
  QuillfinIdentity again;
  ASSERT_EQ(sensor->getIdentification(&again), 0);
  EXPECT_EQ(again.uid, id.uid);
}

// The cases sit on the ends of the ranges: wafers 0 and 31, die positions -128 and 127, lot
// characters from space up to underscore. The negative positions show a lost sign, as -3 read as
// an unsigned byte would be 253.
INSTANTIATE_TEST_SUITE_P(Dies, SensorIdentity,
                         testing::Values(Nvm{"QX7A1B2", 7, "QX7A1B3", 11, -3, 12},
                                         Nvm{" !#$%&'", 0, "YZ[]^_?", 31, -128, 127},
                                         Nvm{"AAAAAAA", 31, "0000000", 0, 127, -1},
                                         Nvm{"LOT_0@Z", 16, "LOT-1=9", 1, 0, -128}));

// What each profile writes: frequencies (Hz) and frame lengths (lines) of its
// contexts; everything else is common to all eight.
struct ProfileCase {
  // The number handed to setProfile; frequencies is how many contexts that profile uses, counted
  // from context 0. Array entries past that count stay zero and are not compared.
  int profile;
  uint8_t frequencies;
  uint64_t hertz[3];
  uint64_t frameLength[3];
};

// Checks the writes in the bus log and not the register contents. The profiles run one after
// another on the same sensor, so a value left by the previous profile would otherwise hide a write
// that is missing.
TEST_F(SensorBoard, EachProfileWritesItsContextRegisters) {
  BringUp();
  Boot();
  // Frame lengths are line counts at 142020 lines/s. Profile 1 has a single context at 30 fps:
  // 142020 / 30 = 4734. With more frequencies each context but the last takes 2051 lines, and the
  // last one gets a longer frame that fills up the period.
  const ProfileCase cases[] = {
      {1, 1, {200000000}, {4734}},
      {2, 2, {200000000, 166666667}, {2051, 7474}},
      {3, 3, {200000000, 177777778, 133333333}, {2051, 2051, 10144}},
      {4, 2, {200000000, 166666667}, {2051, 2731}},
      {5, 3, {200000000, 177777778, 133333333}, {2051, 2051, 2088}},
      {6, 3, {200000000, 185714286, 157142857}, {2051, 2051, 10144}},
      {7, 3, {200000000, 177777778, 133333333}, {2051, 2051, 5462}},
      {8, 3, {200000000, 177777778, 133333333}, {2051, 2051, 3021}},
  };
  const std::pair<const char*, uint64_t> common[] = {
      {"STREAM_STATICS.OIF_CTRL.DATALANE_NB", 4},
      {"CLOCK_SETTINGS.MIPI_CLK_TARGET", 1250000000},
      {"DBG.BYPASS_CTRL.MOTION_BLUR_OPTIM", 0},
      {"STREAM_STATICS.FRAME_COMPOSITION", 16},
      {"STREAM_STATICS.PHASE_START_0", 0},
      {"STREAM_STATICS.PHASE_START_1", 8},
      {"STREAM_STATICS.PHASE_START_2", 4},
      {"STREAM_STATICS.COL_PHASE_OFFSET_0", 0},
      {"STREAM_STATICS.COL_PHASE_OFFSET_1", 2},
      {"STREAM_STATICS.COL_PHASE_OFFSET_2", 4},
      {"STREAM_STATICS.COL_PHASE_OFFSET_3", 6},
      {"STREAM_STATICS.COL_PHASE_OFFSET_4", 8},
      {"STREAM_STATICS.COL_PHASE_OFFSET_5", 10},
  };
  // 0.35 ms long and 0.05 ms short exposure at 142020 lines/s of 1000 pixel clocks.
  const std::pair<const char*, uint64_t> everyContext[] = {
      {"EXPOSURE_TIME_LONG.COARSE", 49}, {"EXPOSURE_TIME_LONG.FINE", 706},
      {"EXPOSURE_TIME_SHORT.COARSE", 7},  {"EXPOSURE_TIME_SHORT.FINE", 101},
      {"GLOBAL_PHASE_OFFSET", 1},         {"LVDS_DUTY_CYCLE.RISE", 0},
      {"LVDS_DUTY_CYCLE.FALL", 12},       {"LVDS_PHASE_OFFSET", 0},
  };
  for (const ProfileCase& c : cases) {
    SCOPED_TRACE("profile " + std::to_string(c.profile));
    // Taken anew for each profile, so that LastWritten below sees this profile's accesses and none
    // of an earlier one.
    const uint64_t mark = LastAccess();
    testing::internal::CaptureStdout();
    const int64_t status = sensor->setProfile(static_cast<uint8_t>(c.profile));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Quillfin] VideoMode = 0x10\n");
    ASSERT_EQ(status, 0) << ErrorText(status);
    const std::vector<Access> accesses = Accesses(mark);
    uint64_t value = 0;
    for (const auto& [name, expected] : common) {
      ASSERT_TRUE(LastWritten(accesses, name, &value)) << name;
      EXPECT_EQ(value, expected) << name;
    }
    // The exposure, phase and LVDS values are expected in each of the three contexts, even for a
    // profile that uses one; the ring values further down are expected in the active contexts
    // only.
    for (int context = 0; context < 3; ++context) {
      const std::string ctx = "STREAM_CTX_" + std::to_string(context) + ".";
      for (const auto& [name, expected] : everyContext) {
        ASSERT_TRUE(LastWritten(accesses, ctx + name, &value)) << ctx + name;
        EXPECT_EQ(value, expected) << ctx + name;
      }
      const bool active = context < c.frequencies;
      // NEXT_CONTEXT closes the active contexts into a ring: with three frequencies 0 goes to 1, 1
      // to 2 and 2 back to 0, and with one frequency context 0 follows itself.
      const std::pair<std::string, uint64_t> ring[] = {
          {"CONTEXT_REPEAT_COUNT", 1},
          {"NEXT_CONTEXT", (context + 1) % c.frequencies},
          {"ITOF_CLK_TARGET", c.hertz[context]},
          {"FRAME_LENGTH", c.frameLength[context]},
      };
      for (const auto& [name, expected] : ring) {
        // Contexts beyond the profile's frequencies are left alone.
        ASSERT_EQ(LastWritten(accesses, ctx + name, &value), active) << ctx + name;
        if (active) {
          EXPECT_EQ(value, expected) << ctx + name;
        }
      }
    }
    // The sensor holds what was written: a frequency read back in MHz.
    double mhz = 0;
    // Reads the last active context, the one whose frequency differs most between profiles. The
    // register holds whole hertz, so 166666667 comes back as 166.666667 MHz.
    ASSERT_EQ(sensor->getContextParameters(static_cast<uint8_t>(c.frequencies - 1), CTX_PARAM_MODULATION_FREQUENCY,
                                           &mhz),
              0);
    EXPECT_DOUBLE_EQ(mhz, c.hertz[c.frequencies - 1] / 1e6);
  }
}

// Exposures above the limit are clamped with a warning and still succeed, whereas frequencies and
// frame rates outside their range are refused, as the next test shows. The steps build on one
// another in the same sensor, so their order matters.
TEST_F(SensorBoard, ConversionsClampAndLimits) {
  BringUp();
  Boot();
  double value = 0;

  // Above the maximum: two warnings and the maximum written, FINE before COARSE.
  testing::internal::CaptureStdout();
  uint64_t mark = LastAccess();
  ASSERT_EQ(sensor->setExposureTime(0, CTX_PARAM_EXPOSURE_LONG, 1.0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Warning][Quillfin]: Long exposure time is higher than the maximum exposure time allowed (0.8), got 1.\n"
            "[Warning][Quillfin]: Long exposure time has been set to the maximum exposure time allowed : 0.8\n");
  // 0.8 ms is 113.616 lines, hence 113 in COARSE and 616 in FINE. Both share one 32-bit register,
  // FINE in the low half. The first write is therefore masked, since its upper half belongs to
  // COARSE, while the second must carry the two new halves together.
  std::vector<Access> writes = Writes(mark);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].value & 0xFFFF, 616u);      // FINE first
  EXPECT_EQ(writes[1].value, 113u << 16 | 616u);  // then COARSE
  ASSERT_EQ(sensor->getContextParameters(0, CTX_PARAM_EXPOSURE_LONG, &value), 0);
  // One pixel clock is about 7e-6 ms, so the tolerance of 1e-5 ms allows an error of one clock but
  // not of two.
  EXPECT_NEAR(value, 0.8, 1e-5);

  testing::internal::CaptureStdout();
  // Exactly 0.8 is still allowed and prints nothing: the captured text below holds just the two
  // lines of the short exposure.
  ASSERT_EQ(sensor->setExposureTime(2, CTX_PARAM_EXPOSURE_LONG, 0.8), 0);
  ASSERT_EQ(sensor->setExposureTime(2, CTX_PARAM_EXPOSURE_SHORT, 0.9), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Warning][Quillfin]: Short exposure time is higher than the maximum exposure time allowed (0.8), got "
            "0.9.\n"
            "[Warning][Quillfin]: Short exposure time has been set to the maximum exposure time allowed : 0.8\n");
  ASSERT_EQ(sensor->getContextParameters(2, CTX_PARAM_EXPOSURE_SHORT, &value), 0);
  EXPECT_NEAR(value, 0.8, 1e-5);

  // The range ends are accepted.
  ASSERT_EQ(sensor->setExposureTime(1, CTX_PARAM_MODULATION_FREQUENCY, 250.0), 0);
  EXPECT_EQ(Register("STREAM_CTX_1.ITOF_CLK_TARGET"), 250000000u);
  ASSERT_EQ(sensor->setExposureTime(1, CTX_PARAM_FRAME_RATE, 120.0), 0);
  // 142020 / 120 = 1183.5, cut to 1183 lines. Read back that is 120.05 fps, which is why the check
  // below allows 0.1.
  EXPECT_EQ(Register("STREAM_CTX_1.FRAME_LENGTH"), 1183u);
  ASSERT_EQ(sensor->getContextParameters(1, CTX_PARAM_FRAME_RATE, &value), 0);
  EXPECT_NEAR(value, 120.0, 0.1);
  ASSERT_EQ(sensor->setExposureTime(1, CTX_PARAM_MODULATION_FREQUENCY, 15.0), 0);
  // 2.2 fps needs 64554 lines and is accepted; 2.0 fps would need 71010 and is refused in the next
  // test, although it lies within the 1 to 120 range.
  ASSERT_EQ(sensor->setExposureTime(1, CTX_PARAM_FRAME_RATE, 2.2), 0);  // the longest frame that fits

  // Two frequencies at 15 fps: context 0 at 69.223, context 1 at 142020 / 7416 = 19.
  mark = LastAccess();
  // The last context's rate is cut to a whole number before it becomes lines: 19.15 turns into 19,
  // and 142020 / 19 gives 7474 instead of the 7416 left over. The two frames take 9525 lines, so
  // the real rate is about 14.9 fps.
  ASSERT_EQ(sensor->setFrameRate(2, 15.0), 0);
  writes = Writes(mark);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].name, "STREAM_CTX_0.FRAME_LENGTH");
  EXPECT_EQ(writes[0].value, 2051u);
  EXPECT_EQ(writes[1].name, "STREAM_CTX_1.FRAME_LENGTH");
  EXPECT_EQ(writes[1].value, 7474u);

  // Raw parameters read back as written.
  ASSERT_EQ(sensor->setContextParameter(2, CTX_PARAM_LVDS_PHASE_OFFSET, 23), 0);
  ASSERT_EQ(sensor->setContextParameter(2, CTX_PARAM_CONTEXT_REPEAT_COUNT, 200), 0);
  ASSERT_EQ(sensor->getContextParameters(2, CTX_PARAM_LVDS_PHASE_OFFSET, &value), 0);
  EXPECT_EQ(value, 23);
  ASSERT_EQ(sensor->getContextParameters(2, CTX_PARAM_CONTEXT_REPEAT_COUNT, &value), 0);
  EXPECT_EQ(value, 200);
}

// Every refused argument is refused before anything is written, also while
// the sensor streams (no stop, no restart), with its text on the error stack.
TEST_F(SensorBoard, RefusalsWriteNothingAndKeepTheStream) {
  BringUp();
  Boot();
  ASSERT_EQ(sensor->setProfile(1), 0);
  ASSERT_EQ(sensor->startStreaming(), 0);
  // Empties the error stack, because the loop below compares the whole list of texts after each
  // refusal and not just the newest one.
  Errors(0);
  const uint8_t offsets[6] = {0, 2, 4, 6, 8, 10};
  // Differs from the accepted offsets in the last element alone, so the check has to walk the full
  // array to find it.
  const uint8_t badOffset[6] = {0, 2, 4, 6, 8, 12};
  QuillfinVideoMode mode;
  mode.videoMode = 16;
  mode.nbFrequencies = 2;
  mode.frequenciesMHz[0] = 200;
  mode.frequenciesMHz[1] = 166.666667;
  mode.frameRate = 15;
  mode.exposureLongMs = 0.35;
  mode.exposureShortMs = 0.05;
  // Changes a copy of the mode above, so each case differs from it in the member named and no case
  // leaks into the next.
  auto withMode = [&](std::function<void(QuillfinVideoMode&)> change) {
    QuillfinVideoMode changed = mode;
    change(changed);
    return sensor->setVideoMode(changed);
  };
  // One refused call with a label for the test's output and the one text it must leave. The calls
  // capture the locals above by reference and run in the loop below, so those locals have to
  // outlive the table.
  struct Refusal {
    const char* what;
    std::function<int64_t()> call;
    const char* text;
  } const refusals[] = {
      {"250.5 MHz", [&] { return sensor->setExposureTime(0, CTX_PARAM_MODULATION_FREQUENCY, 250.5); },
       "[Error][Quillfin]: modulationFrequency is out of range ([15:250]), got 250.500000"},
      {"0.5 fps", [&] { return sensor->setFrameRate(1, 0.5); },
       "[Error][Quillfin]: frameRate is out of range ([1:120]), got 0.500000"},
      {"0.5 fps in a context", [&] { return sensor->setExposureTime(0, CTX_PARAM_FRAME_RATE, 0.5); },
       "[Error][Quillfin]: frameRate is out of range ([1:120]), got 0.500000"},
      {"3 frequencies at 30 fps (last context at 225)", [&] { return sensor->setFrameRate(3, 30); },
       "[Error][Quillfin]: frameRate is out of range ([1:120]), got 225.000000"},
      {"3 frequencies at 40 fps", [&] { return sensor->setFrameRate(3, 40); },
       "[Error][Quillfin]: impossible to set the desired FPS, got 40.000000"},
      {"a frame longer than FRAME_LENGTH holds", [&] { return sensor->setFrameRate(1, 2.0); },
       "[Error][Quillfin]: impossible to set the desired FPS, got 2.000000"},
      {"4 frequencies", [&] { return sensor->setFrameRate(4, 10); },
       "[Error][Quillfin]: nbFreqs is out of range ([1:3]), got 4"},
      {"context 3 exposure", [&] { return sensor->setExposureTime(3, CTX_PARAM_EXPOSURE_LONG, 0.3); },
       "[Error][Quillfin]: contextToSet is out of range ([0,2]), got 3"},
      {"context 3 raw", [&] { return sensor->setContextParameter(3, CTX_PARAM_GLOBAL_PHASE_OFFSET, 1); },
       "[Error][Quillfin]: contextToSet is out of range ([0,2]), got 3"},
      {"NaN exposure", [&] { return sensor->setExposureTime(0, CTX_PARAM_EXPOSURE_LONG, std::nan("")); },
       "[Error][Quillfin]: Long exposure time is invalid, got nan"},
      {"negative exposure", [&] { return sensor->setExposureTime(1, CTX_PARAM_EXPOSURE_SHORT, -0.1); },
       "[Error][Quillfin]: Short exposure time is invalid, got -0.100000"},
      {"exposure as a raw parameter", [&] { return sensor->setContextParameter(0, CTX_PARAM_EXPOSURE_LONG, 1); },
       "[Error][Quillfin]: invalid parameter to set, got 1"},
      {"raw parameter as a time", [&] { return sensor->setExposureTime(0, CTX_PARAM_LVDS_PHASE_OFFSET, 1); },
       "[Error][Quillfin]: invalid parameter to set, got 7"},
      {"LVDS rise 24", [&] { return sensor->setContextParameter(0, CTX_PARAM_LVDS_DUTY_CYCLE_RISE, 24); },
       "[Error][Quillfin]: lvdsDutyCycleR is out of range ([0x00:0x17]), got 0x18"},
      {"next context 3", [&] { return sensor->setContextParameter(0, CTX_PARAM_NEXT_CONTEXT, 3); },
       "[Error][Quillfin]: nextContext is out of range ([0x00:0x02]), got 0x03"},
      {"video mode 0", [&] { return withMode([](QuillfinVideoMode& m) { m.videoMode = 0; }); },
       "[Error][Quillfin]: VideoMode is invalid, got 0x00000000"},
      {"video mode with 300 MHz", [&] { return withMode([](QuillfinVideoMode& m) { m.frequenciesMHz[1] = 300; }); },
       "[Error][Quillfin]: modulationFrequency is out of range ([15:250]), got 300.000000"},
      {"video mode at 0.5 fps", [&] { return withMode([](QuillfinVideoMode& m) { m.frameRate = 0.5; }); },
       "[Error][Quillfin]: frameRate is out of range ([1:120]), got 0.500000"},
      {"video mode with LVDS fall 30", [&] { return withMode([](QuillfinVideoMode& m) { m.lvdsDutyCycleFall = 30; }); },
       "[Error][Quillfin]: lvdsDutyCycleF is out of range ([0x00:0x17]), got 0x1e"},
      {"no frequencies", [&] { return sensor->setFrequencies(0, mode.frequenciesMHz); },
       "[Error][Quillfin]: nbFreqs is out of range ([1:3]), got 0"},
      {"orientation 4", [&] { return sensor->setOrientation(4); },
       "[Error][Quillfin]: orientation is out of range ([0x00:0x03]), got 0x04"},
      {"leakyness 16", [&] { return sensor->configureDarkCalibration(1, 16, 100); },
       "[Error][Quillfin] leakyness argument out of range (max: 0xF), got 0x10"},
      {"phase start 2 at 12", [&] { return sensor->setPhasePattern(0, 8, 12, 1, offsets); },
       "[Error][Quillfin]: phaseStart2 is out of range ([0x00:0x0b]), got 0x0c"},
      {"pattern 2", [&] { return sensor->setPhasePattern(0, 8, 4, 2, offsets); },
       "[Error][Quillfin]: phasePattern is invalid ([0x00,0x01]), got 0x02"},
      {"column offset 12", [&] { return sensor->setPhasePattern(0, 8, 4, 1, badOffset); },
       "[Error][Quillfin]: colOffset[5] is out of range ([0x00:0x0b]), got 0x0c"},
      {"profile 9", [&] { return sensor->setProfile(9); }, "[Error][Quillfin]: invalid profile to set, got 9"},
  };
  // Set after the profile and the start, so their own writes do not count. The check after the
  // loop covers the whole series of refusals, including the refused reads.
  const uint64_t mark = LastAccess();
  for (const Refusal& refusal : refusals) {
    // EXPECT and not ASSERT, so that one wrong row does not hide the rows after it. Errors takes
    // the texts it returns off the stack, which lets the next row again expect exactly one. Two
    // frame-rate rows show the split: 3 frequencies at 30 fps leave 630 lines for the last
    // context, or 225 fps, above 120; at 40 fps the period has 3550 lines and the first two
    // contexts already need 4102.
    EXPECT_EQ(refusal.call(), kHexLinkUserError) << refusal.what;
    EXPECT_EQ(Errors(kHexLinkUserError), Texts{refusal.text}) << refusal.what;
  }
  // Reading refuses too, and leaves the caller's value.
  double value = 42;
  EXPECT_EQ(sensor->getContextParameters(3, CTX_PARAM_EXPOSURE_LONG, &value), kHexLinkUserError);
  EXPECT_EQ(sensor->getContextParameters(0, 10, &value), kHexLinkUserError);
  EXPECT_EQ(value, 42);
  // The stack gives the newest text first, so the refused parameter 10 comes before the earlier
  // refused context 3.
  EXPECT_EQ(Errors(kHexLinkUserError), (Texts{"[Error][Quillfin]: invalid parameter to get, got 10",
                                              "[Error][Quillfin]: contextToSet is out of range ([0,2]), got 3"}));

  // The log proves that the stream was not touched: a stop and restart would end in the same state
  // 8 and would be seen only as two CMD.STREAMING writes.
  EXPECT_TRUE(Writes(mark).empty());
  EXPECT_EQ(Fsm(), 8u);
  EXPECT_TRUE(sensor->isStreaming());
}

// Follows one sensor from standby to streaming and back, and looks at the same call,
// setOrientation, once with the stream on and once with it off.
TEST_F(SensorBoard, StreamingAndTheStreamInterlock) {
  BringUp();
  Boot();
  ASSERT_EQ(sensor->setProfile(1), 0);

  testing::internal::CaptureStdout();
  int64_t status = sensor->startStreaming();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Quillfin] Streaming ON\n");
  ASSERT_EQ(status, 0) << ErrorText(status);
  EXPECT_EQ(Fsm(), 8u);
  EXPECT_TRUE(sensor->isStreaming());
  // Starting twice is refused by the state.
  EXPECT_EQ(sensor->startStreaming(), kHexLinkUserError);
  // Starting demands FSM state 7 and finds 8. The text also shows how the numbers are printed: the
  // expected state with two digits, the one found with sixteen.
  EXPECT_EQ(Errors(kHexLinkUserError),
            Texts{"[Error][Quillfin]: FSM state expected was 0x07 (SW_STBY), got 0x0000000000000008"});

  // Operations of the interlock stop the stream around their writes.
  uint64_t mark = LastAccess();
  ASSERT_EQ(sensor->setOrientation(2), 0);
  std::vector<Access> writes = Writes(mark);
  // The exact count matters as much as the order: the orientation may change only between the stop
  // and the start, and nothing else may be written in between.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].name, "CMD.STREAMING");
  EXPECT_EQ(writes[0].value, 2u);  // STOP_STREAM
  EXPECT_EQ(writes[1].name, "STREAM_STATICS.ORIENTATION");
  EXPECT_EQ(writes[1].value, 2u);
  EXPECT_EQ(writes[2].name, "CMD.STREAMING");
  EXPECT_EQ(writes[2].value, 1u);  // START_STREAM
  EXPECT_EQ(Fsm(), 8u);

  // The dark calibration as the control carries it: mode, leakyness, 16-bit pedestal.
  testing::internal::CaptureStdout();
  mark = LastAccess();
  // Taken from the low end, 0xABCD0301 splits into mode 0x01, leakyness 0x03 and pedestal 0xABCD
  // in the upper 16 bits.
  ASSERT_EQ(sensor->setDarkCalibration(0xABCD0301), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // Searched for inside the output instead of compared with the whole of it, so lines printed by
  // other steps of the call do not matter.
  EXPECT_NE(out.find("[Quillfin] Dark Calibration ON\n"), std::string::npos) << out;
  const std::vector<Access> accesses = Accesses(mark);
  uint64_t value = 0;
  ASSERT_TRUE(LastWritten(accesses, "STREAM_STATICS.DARKCAL_CTRL.MODE", &value));
  EXPECT_EQ(value, 1u);
  ASSERT_TRUE(LastWritten(accesses, "STREAM_STATICS.DARKCAL_CTRL.LEAKYNESS", &value));
  EXPECT_EQ(value, 3u);
  ASSERT_TRUE(LastWritten(accesses, "STREAM_DYNAMICS.DARKCAL_PEDESTAL", &value));
  EXPECT_EQ(value, 0xABCDu);

  testing::internal::CaptureStdout();
  status = sensor->stopStreaming();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Quillfin] Streaming OFF\n");
  ASSERT_EQ(status, 0) << ErrorText(status);
  EXPECT_EQ(Fsm(), 7u);
  EXPECT_FALSE(sensor->isStreaming());

  // Without a stream, the interlock writes only.
  mark = LastAccess();
  ASSERT_EQ(sensor->setOrientation(1), 0);
  writes = Writes(mark);
  // A single write: with the stream off there is no stop and, above all, no start, which would
  // leave the sensor streaming against the caller's wish.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].name, "STREAM_STATICS.ORIENTATION");
}

// An operation that fails under the interlock still leaves the sensor
// streaming, and the streaming flag follows the state the sensor reached.
TEST_F(SensorBoard, FailureUnderTheInterlockRestartsTheStream) {
  BringUp();
  Boot();
  ASSERT_EQ(sensor->setProfile(1), 0);
  ASSERT_EQ(sensor->startStreaming(), 0);
  // Set once the stream runs, so that the fault meets the interlock's stop and not the bring-up.
  // The command is then answered with warning code 5, which the driver treats as a failure.
  ASSERT_EQ(Control("SENSOR 1 FAULT warning cmd=STOP_STREAM value=5"), "OK\n");

  const int64_t status = sensor->setOrientation(3);
  EXPECT_EQ(status, kHexLinkUserError);
  const Texts texts = Errors(status);
  // Guards back() below, which must not be called on an empty list. As the newest text comes
  // first, back() is the oldest one, the cause from which the other texts followed.
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "[Quillfin]: WarningCode: 0x0005, ErrorCode: 0x0000");
  EXPECT_EQ(Fsm(), 8u);
  EXPECT_TRUE(sensor->isStreaming());
  // The failed stop must also keep the new orientation from being written, so the sensor goes on
  // with its old one.
  EXPECT_NE(Register("STREAM_STATICS.ORIENTATION"), 3u);
}

// Injected failures: each gives its text on the error stack, and logging
// the failure takes every text off the stack.
struct Failure {
  // In the board server's own fault syntax, put into the sensor's settings as it stands. Numbers
  // in it are decimal, while the expected texts show codes in hex: value=33 is reported as 0x0021
  // and value=48 as 0x0030.
  const char* fault;
  bool atStart;  // else at boot
  int64_t status;
  Texts texts;
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.fault; }

class SensorFailure : public SensorBoard, public testing::WithParamInterface<Failure> {};

// The fault is part of the settings, so it is in place before the first access. For a start fault,
// boot and profile must still succeed, or the case would be testing the wrong step.
TEST_P(SensorFailure, GivesItsText) {
  const Failure& failure = GetParam();
  BringUp(std::string(R"("faults": [")") + failure.fault + "\"]");
  int64_t status = sensor->boot();
  if (failure.atStart) {
    ASSERT_EQ(status, 0) << ErrorText(status);
    ASSERT_EQ(sensor->setProfile(1), 0);
    status = sensor->startStreaming();
    EXPECT_FALSE(sensor->isStreaming());
  }
  EXPECT_EQ(status, failure.status);
  testing::internal::CaptureStderr();
  // Logging is the step that takes the texts off the stack, so it has to come before the check for
  // an empty stack at the end.
  CHexLinkv2::logErrorTexts(status, "Sensor");
  const std::string log = testing::internal::GetCapturedStderr();
  for (const std::string& text : failure.texts) EXPECT_NE(log.find(text), std::string::npos) << log;
  // On an empty stack Errors returns this one fallback text, not an empty list; the spelling has
  // to match the text as it is given.
  EXPECT_EQ(Errors(0), Texts{"Unknow Error !!"});
}

// The cases follow the boot in order: finding the sensor, loading the patch, checking its
// revision, ending the boot, and last the start of the stream. Waits that run out give -70006;
// failures found by a check give kHexLinkUserError.
INSTANTIATE_TEST_SUITE_P(
    Faults, SensorFailure,
    testing::Values(
        Failure{"no_model_id", false, -70006, {"Timeout occurs"}},
        Failure{"cmd_stuck cmd=FWP_UPLOADED", false, -70006, {"Timeout occurs"}},
        // Out of its boot state the sensor takes no patch.
        Failure{"fsm_stuck value=1", false, kHexLinkUserError, {"Error loading firmware patch 0.0"}},
        Failure{"patch_revision value=267", false, kHexLinkUserError, {"Error loading firmware patch 1.11"}},
        Failure{"bad_patch", false, kHexLinkUserError, {"Error loading firmware patch 0.0"}},
        Failure{"error cmd=END_BOOT value=33", false, kHexLinkUserError,
                {"[Quillfin]: WarningCode: 0x0000, ErrorCode: 0x0021"}},
        Failure{"halt_on_start value=48", true, kHexLinkUserError,
                {"[Error][Quillfin]: Sensor is in HALT. WarningCode: 0x0000, ErrorCode: 0x0030"}}));

}  // namespace
}  // namespace sensor_test

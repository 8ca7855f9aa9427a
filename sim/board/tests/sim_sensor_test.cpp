// The simulated image sensor in-process: power, boot, the patch check, the
// command faults, and the sub-frames it streams through the grabber.
#include "sensor_rig.h"
#include "sim_calibration.h"
#include "sim_fwpatch.h"
#include "smia_status_parser.h"

namespace sensortest {
namespace {

namespace fg = qzr::framegen;

// Powers a simulated sensor in a Rig, boots it over I2C by register name and compares what a
// driver would read back: states, codes, chip ids and streamed sub-frames. Command writes 1 to a
// command bit and waits until the sensor clears it, so a register read on the next line shows the
// finished command. The stream tests need power, boot, StartGrabber and START_STREAM in that
// order, because Next reads the ring that StartGrabber opens. Expected frames come from a
// generator fed with the sensor's own registers, or from a Place worked out from the transfer's
// position in the stream.
TEST(SimSensor, AnswersOnlyWhilePoweredAndRestartsOnReset) {
  Rig rig;
  ASSERT_EQ(rig.error, "");
  uint8_t b[4];
  EXPECT_EQ(rig.Read(0, b, 4), kStAddrPresent) << "no supplies: no acknowledge";
  rig.Power(true);
  ASSERT_TRUE(rig.WaitFor("STATUS_SENSOR.SYSTEM_FSM", 1));
  EXPECT_EQ(rig.Get("STATUS_SENSOR.DEVICE_MODEL_ID"), 0x58375234u);
  ASSERT_TRUE(rig.Command("CMD.BOOT.START_BOOT"));
  EXPECT_EQ(rig.Get("STATUS_SENSOR.SYSTEM_FSM"), 4u);

  // A reset pulse on pin 8 (held low: no acknowledge) starts it afresh.
  rig.Pin(8, 0);
  EXPECT_EQ(rig.Read(0, b, 4), kStAddrPresent);
  rig.Pin(8, 1);
  // The state was 4 before the pulse, so seeing 1 again proves that the boot progress was dropped
  // and not merely paused.
  ASSERT_TRUE(rig.WaitFor("STATUS_SENSOR.SYSTEM_FSM", 1));

  // So does switching its enable off and on; one supply off silences it.
  rig.Pin(11, 0);
  EXPECT_EQ(rig.Read(0, b, 4), kStAddrPresent);
  rig.Pin(11, 1);
  EXPECT_TRUE(rig.WaitFor("STATUS_SENSOR.SYSTEM_FSM", 1));
  rig.Pin(14, 0);
  EXPECT_EQ(rig.Read(0, b, 4), kStAddrPresent);
}

TEST(SimSensor, BootsWithThePatchAndTellsItsIdentity) {
  Rig rig(SensorEntry(R"(, "nvm": {"top_lot": "AB12CD3", "top_wafer": 21, "bottom_lot": "ZZ9_ 01",
                       "bottom_wafer": 3, "die_x": -7, "die_y": 100})"));
  ASSERT_EQ(rig.error, "");
  rig.Power(true);
  rig.Boot();
  EXPECT_EQ(rig.Get("STATUS_SENSOR.FWPATCH_REVISION.MAJOR"), 1u);
  EXPECT_EQ(rig.Get("STATUS_SENSOR.FWPATCH_REVISION.MINOR"), 12u);
  EXPECT_EQ(rig.Get("STATUS_SENSOR.BOOT_FSM"), 188u);
  EXPECT_EQ(rig.Get("STATUS_SENSOR.ERROR_CODE"), 0u);
  // The driver's timing constants: 142020 lines per second.
  EXPECT_EQ(rig.Get("CLOCK_SETTINGS.PIXEL_CLK_TARGET") / rig.Get("STREAM_STATICS.LINE_LENGTH"), 142020u);

  // The chip ids decoded the driver's way: 6-bit characters, wafer, signed dies.
  const uint32_t t1 = uint32_t(rig.Get("NVM_MIRROR.EWS_TOP_CHIP_ID_1")),
                 t2 = uint32_t(rig.Get("NVM_MIRROR.EWS_TOP_CHIP_ID_2")),
                 b1 = uint32_t(rig.Get("NVM_MIRROR.EWS_BOT_CHIP_ID_1")),
                 b2 = uint32_t(rig.Get("NVM_MIRROR.EWS_BOT_CHIP_ID_2"));
  // The first word holds five characters and the second two, the highest bits first. Six bits plus
  // 32 reach from space (32) to underscore (95), and the lot "ZZ9_ 01" contains both ends of that
  // range.
  auto lot = [](uint32_t x1, uint32_t x2) {
    std::string s;
    for (int shift : {24, 18, 12, 6, 0}) s += char(((x1 >> shift) & 0x3F) + 32);
    for (int shift : {24, 18}) s += char(((x2 >> shift) & 0x3F) + 32);
    return s;
  };
  EXPECT_EQ(lot(t1, t2), "AB12CD3");
  EXPECT_EQ(lot(b1, b2), "ZZ9_ 01");
  EXPECT_EQ((t2 >> 13) & 0x1F, 21u);
  EXPECT_EQ((b2 >> 13) & 0x1F, 3u);
  // The die position is a signed byte: -7 is stored as 0xF9 and would read as 249 without the
  // cast.
  EXPECT_EQ(int8_t(t2 & 0xFF), -7);
  EXPECT_EQ(int8_t(b2 & 0xFF), 100);
}

TEST(SimSensor, ChecksThePatchInPatchRam) {
  // The body is longer than the 1024 bytes that Upload sends at a time, so the check has to work
  // on a patch that arrived in several writes.
  const std::vector<uint8_t> body(4000, 0x5A);
  std::vector<uint8_t> corrupt = make_fw_patch(1, 12, 0x0100, body);
  corrupt[100] ^= 1;
  std::vector<uint8_t> oversized = make_fw_patch(1, 12, 0x0100, body);
  // The length is little-endian from byte 12. From 0x1000 to the top of the 16-bit index there is
  // room for 61440 bytes, so 65535 cannot fit whatever the rest of the patch says.
  oversized[12] = 0xFF, oversized[13] = 0xFF, oversized[14] = 0x00;  // claims 65535 bytes
  // The revision register packs major and minor into two bytes, so 1.12 reads as 0x010C. A refused
  // patch leaves it at 0.
  const struct {
    const char* what;
    std::vector<uint8_t> patch;
    const char* fault;
    uint64_t error, revision;
  } cases[] = {
      {"good", make_fw_patch(1, 12, 0x0100, body), "", 0, 0x010C},
      {"older revision", make_fw_patch(1, 11, 0x0100, body), "", 0, 0x010B},
      {"corrupt body", corrupt, "", 0x0101, 0},
      {"another ROM", make_fw_patch(1, 12, 0x0200, body), "", 0x0103, 0},
      {"larger than patch RAM", oversized, "", 0x0102, 0},
      {"fault: bad patch", make_fw_patch(1, 12, 0x0100, body), R"("bad_patch")", 0x0101, 0},
      {"fault: revision", make_fw_patch(1, 12, 0x0100, body), R"("patch_revision value=0x010B")", 0, 0x010B},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh rig per row keeps one patch or fault from colouring the next. The fault goes in
    // through the settings, so it is armed before the sensor gets power.
    Rig rig(SensorEntry(*c.fault ? std::string(R"(, "faults": [)") + c.fault + "]" : ""));
    ASSERT_EQ(rig.error, "");
    rig.Power(true);
    ASSERT_TRUE(rig.WaitFor("STATUS_SENSOR.SYSTEM_FSM", 1));
    ASSERT_TRUE(rig.Command("CMD.BOOT.START_BOOT"));
    ASSERT_EQ(rig.Upload(c.patch), 0u);
    // The command completes for a bad patch too. The verdict stands in the error code, not in the
    // command bit.
    ASSERT_TRUE(rig.Command("CMD.BOOT.FWP_UPLOADED"));
    EXPECT_EQ(rig.Get("STATUS_SENSOR.ERROR_CODE"), c.error);
    EXPECT_EQ(rig.Get("STATUS_SENSOR.FWPATCH_REVISION"), c.revision);
  }
  // A write running past the 16-bit index is refused whole.
  Rig rig;
  rig.Power(true);
  ASSERT_TRUE(rig.WaitFor("STATUS_SENSOR.SYSTEM_FSM", 1));
  // 0xFC01 plus 1024 is 0x10001, so the last byte alone falls outside. That 0xFFFF still reads 0
  // shows that the bytes which would have fitted were not written either.
  EXPECT_EQ(rig.Write(0xFC01, std::vector<uint8_t>(1024, 0xEE)), kStAddrRange);
  uint8_t last = 0;
  ASSERT_EQ(rig.Read(0xFFFF, &last, 1), 0u);
  EXPECT_EQ(last, 0);
}

TEST(SimSensor, CommandFaultsShowAsTheDriverSeesThem) {
  {  // A command bit that never clears: the command never runs.
    Rig rig(SensorEntry(R"(, "faults": ["cmd_stuck cmd=START_BOOT"])"));
    rig.Power(true);
    ASSERT_TRUE(rig.WaitFor("STATUS_SENSOR.SYSTEM_FSM", 1));
    // Set is used in place of Command, which would wait for a bit that stays set until its time
    // limit ran out.
    rig.Set("CMD.BOOT.START_BOOT", 1);
    EXPECT_EQ(rig.GetAfterCommandTime("CMD.BOOT.START_BOOT"), 1u);
    EXPECT_EQ(rig.Get("STATUS_SENSOR.SYSTEM_FSM"), 1u);
  }
  {  // The model id never appears.
    Rig rig(SensorEntry(R"(, "faults": ["no_model_id"])"));
    rig.Power(true);
    // The read itself succeeds, because Get checks the transfer's status. The sensor answers on
    // the bus and shows 0 as its id.
    EXPECT_EQ(rig.GetAfterCommandTime("STATUS_SENSOR.DEVICE_MODEL_ID"), 0u);
  }
  {  // Error and warning codes after a command, cleared by the next command.
    Rig rig(SensorEntry(R"(, "faults": ["error cmd=END_BOOT value=0x77", "warning cmd=END_BOOT value=0x5"])"));
    rig.Power(true);
    // Boot passes in spite of the error, since it looks at command bits and states and not at the
    // codes. END_BOOT is its last command, so nothing has cleared the codes yet.
    rig.Boot();
    EXPECT_EQ(rig.Get("STATUS_SENSOR.ERROR_CODE"), 0x77u);
    EXPECT_EQ(rig.Get("STATUS_SENSOR.WARNING_CODE"), 0x5u);
    ASSERT_TRUE(rig.Command("CMD.STBY.GPIO_CONFIG"));
    EXPECT_EQ(rig.Get("STATUS_SENSOR.ERROR_CODE"), 0u);
    EXPECT_EQ(rig.Get("STATUS_SENSOR.WARNING_CODE"), 0u);
  }
  {  // Halt on start, with its code; a halted sensor runs no command.
    Rig rig(SensorEntry(R"(, "faults": ["halt_on_start value=0x1234"])"));
    rig.Power(true);
    rig.Boot();
    // The start command still counts as done when it halts the sensor, so the state and the code
    // have to be read to notice it.
    ASSERT_TRUE(rig.Command("CMD.STREAMING.START_STREAM"));
    EXPECT_EQ(rig.Get("STATUS_SENSOR.SYSTEM_FSM"), 255u);
    EXPECT_EQ(rig.Get("STATUS_SENSOR.ERROR_CODE"), 0x1234u);
    rig.Set("CMD.STREAMING.STOP_STREAM", 1);
    EXPECT_EQ(rig.GetAfterCommandTime("CMD.STREAMING.STOP_STREAM"), 1u);
  }
  {  // The state stays at 4: the boot never ends.
    Rig rig(SensorEntry(R"(, "faults": ["fsm_stuck value=4"])"));
    rig.Power(true);
    ASSERT_TRUE(rig.WaitFor("STATUS_SENSOR.SYSTEM_FSM", 1));
    ASSERT_TRUE(rig.Command("CMD.BOOT.START_BOOT"));
    // Boot cannot be used here, as it ends by waiting for state 7. The command bit clears as usual
    // and the state alone gives the fault away.
    ASSERT_TRUE(rig.Command("CMD.BOOT.END_BOOT"));
    EXPECT_EQ(rig.Get("STATUS_SENSOR.SYSTEM_FSM"), 4u);
  }
}

TEST(SimSensor, HaltsOnAStartItCannotStream) {
  const struct {
    const char* what;
    // These are written over the registers as the boot left them, so a row names just what it
    // spoils. In the ring row the contexts go 0, 1, 2, 1, 2 and so on. In the window row the full
    // width of 600 starts at column 2 and would end at 602.
    std::vector<std::pair<const char*, uint64_t>> writes;
    uint64_t error;
  } cases[] = {
      {"video mode 0", {{"STREAM_STATICS.FRAME_COMPOSITION", 0}}, 0x31},
      {"window past the array", {{"STREAM_STATICS.WINDOW_X", 2}}, 0x32},
      {"a ring that never returns to context 0",
       {{"STREAM_CTX_0.NEXT_CONTEXT", 1}, {"STREAM_CTX_1.NEXT_CONTEXT", 2}, {"STREAM_CTX_2.NEXT_CONTEXT", 1}},
       0x33},
      {"modulation below 15 MHz", {{"STREAM_CTX_0.ITOF_CLK_TARGET", 10000000}}, 0x34},
      {"frame too short for its exposure", {{"STREAM_CTX_0.FRAME_LENGTH", 800}}, 0x35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.Power(true);
    rig.Boot();
    for (const auto& w : c.writes) rig.Set(w.first, w.second);
    ASSERT_TRUE(rig.Command("CMD.STREAMING.START_STREAM"));
    EXPECT_EQ(rig.Get("STATUS_SENSOR.SYSTEM_FSM"), 255u);
    EXPECT_EQ(rig.Get("STATUS_SENSOR.ERROR_CODE"), c.error);
  }
}

// What the sensor's registers say, as the generator's settings.
fg::SensorSettings SettingsOf(Rig& rig, int frequencies) {
  // Reading the settings back, rather than repeating the test's numbers, also covers registers
  // that the test left at their defaults. The window and the temperature are not read here, so a
  // test that changes them must set them in the result itself.
  fg::SensorSettings s;
  s.frequencies = frequencies;
  for (int c = 0; c < frequencies; ++c) {
    const std::string p = "STREAM_CTX_" + std::to_string(c) + ".";
    s.modulationHz[c] = uint32_t(rig.Get(p + "ITOF_CLK_TARGET"));
    s.exposureCoarse[c] = uint16_t(rig.Get(p + "EXPOSURE_TIME_LONG.COARSE"));
    s.exposureFine[c] = uint16_t(rig.Get(p + "EXPOSURE_TIME_LONG.FINE"));
    // The register is read as an unsigned number; the cast brings back the sign of a negative
    // offset.
    s.globalPhaseOffset[c] = int16_t(rig.Get(p + "GLOBAL_PHASE_OFFSET"));
  }
  s.pixelClockHz = uint32_t(rig.Get("CLOCK_SETTINGS.PIXEL_CLK_TARGET"));
  s.lineLength = uint16_t(rig.Get("STREAM_STATICS.LINE_LENGTH"));
  s.orientation = uint8_t(rig.Get("STREAM_STATICS.ORIENTATION"));
  for (int j = 0; j < 6; ++j)
    s.columnPhaseOffsets[j] = uint8_t(rig.Get("STREAM_STATICS.COL_PHASE_OFFSET_" + std::to_string(j)));
  for (int j = 0; j < 3; ++j) s.phaseStarts[j] = uint8_t(rig.Get("STREAM_STATICS.PHASE_START_" + std::to_string(j)));
  return s;
}

// The status line's place of a transfer's sub-frame: counter, frequency, sub-frame.
struct Place {
  uint16_t counter;
  int freq, sub;
  bool operator==(const Place& o) const { return counter == o.counter && freq == o.freq && sub == o.sub; }
};
std::ostream& operator<<(std::ostream& o, const Place& p) {
  return o << p.counter << "/" << p.freq << "/" << p.sub;
}
Place PlaceOf(const std::vector<uint8_t>& xfer) {
  // The sub-frame follows 1024 bytes of header and 128 of metadata and opens with four status
  // lines of 900 bytes. An empty transfer, which is what Next returns after a timeout, ends here
  // too. The place returned then has frequency -1 and so equals no expected one.
  if (xfer.size() < 1024 + 128 + 4 * 900) {
    ADD_FAILURE() << "no sub-frame: a transfer of " << xfer.size() << " bytes";
    return {0xFFFF, -1, -1};
  }
  const uint8_t* data = xfer.data() + 1024 + 128;
  SmiaStatusParser top(1, 0, 4, 900);
  top.parse(data, 4 * 900, nullptr, 0, true);
  return {uint16_t(top.read(data, 3600, 0x100, 2)), int(top.read(data, 3600, 0x104, 1)),
          int(top.read(data, 3600, 0x102, 1))};
}

TEST(SimSensorStream, SubFramesAreTheGeneratorsFramesForTheRegisters) {
  Rig rig(SensorEntry(R"(, "paced": false, "scene": {"walls": [1200], "boxes": [{"min": [-100, -100, 700],
          "max": [100, 100, 800], "reflectivity": 0.5}], "sensor_temperature": 31.5})"));
  ASSERT_EQ(rig.error, "");
  rig.Power(true);
  rig.Boot();
  rig.Contexts({200.0, 177.777778, 133.333333});
  // The contexts differ in exposure and phase offset as well as frequency, so a sub-frame made
  // with another context's registers would not match.
  rig.Set("STREAM_CTX_1.EXPOSURE_TIME_LONG.COARSE", 80);
  rig.Set("STREAM_CTX_2.GLOBAL_PHASE_OFFSET", 5);
  rig.Set("STREAM_STATICS.ORIENTATION", 2);
  rig.StartGrabber();
  ASSERT_TRUE(rig.Command("CMD.STREAMING.START_STREAM"));
  ASSERT_EQ(rig.Get("STATUS_SENSOR.SYSTEM_FSM"), 8u);

  // The same scene as in the settings above, built by hand. A change to one must be made in the
  // other.
  fg::Scene scene;
  scene.planes = {fg::Plane::wall(1200)};
  fg::Box box;
  box.min[0] = box.min[1] = -100, box.min[2] = 700;
  box.max[0] = box.max[1] = 100, box.max[2] = 800;
  box.reflectivity = 0.5;
  scene.boxes = {box};
  CalibrationPair pair;
  ASSERT_EQ(load_calibration(QZR_RESOURCES "/calibration/default.json",
                             QZR_RESOURCES "/calibration/calibrationPixMap/default.bin", &pair),
            "");
  fg::SensorSettings settings = SettingsOf(rig, 3);
  settings.sensorTemperature = 31.5;
  fg::FrameGenerator gen(settings, scene, calibration_for(pair, settings.modulationHz, 0, 0, 600, 804));

  uint32_t first_xfer = 0;
  for (int i = 0; i < 12; ++i) {
    std::vector<uint8_t> xfer = rig.Next();
    ASSERT_EQ(xfer.size() % 32, 0u);
    ASSERT_GE(xfer.size(), 1024 + 128 + Rig::kFrameBytes + 8);
    // The header describes one buffer: metadata, the sub-frame, the trailer.
    EXPECT_EQ(Get32(&xfer[0]), 0x525A5155u);
    EXPECT_EQ(Get32(&xfer[32 + 4]), 128 + Rig::kFrameBytes + 8);
    EXPECT_EQ(Get32(&xfer[1024 + 128 + Rig::kFrameBytes]), Rig::kFrameBytes);
    // The transfer number is compared with the first one seen, so the test does not depend on
    // where the count begins.
    if (i == 0) first_xfer = Get32(&xfer[8]);
    EXPECT_EQ(Get32(&xfer[8]), first_xfer + i) << "consecutive transfers";

    // Three sub-frames make one frequency and three frequencies one round. Transfer 7 has counter
    // 2, frequency 2 and sub-frame 2.
    const int f = (i / 3) % 3, e = i % 3 + 1;
    const Place expect{uint16_t(i / 3), f, e};
    ASSERT_EQ(PlaceOf(xfer), expect) << i;
    const std::vector<uint8_t> want = gen.render({expect.counter, uint8_t(f), uint8_t(e)});
    ASSERT_EQ(want.size(), Rig::kFrameBytes);
    // The comparison runs over the whole sub-frame, status lines included, so a wrong register
    // value in them fails as surely as a wrong pixel.
    EXPECT_EQ(memcmp(xfer.data() + 1024 + 128, want.data(), want.size()), 0) << "sub-frame " << i;
  }
  EXPECT_EQ(rig.Get("FRAME_STATUS.FREQUENCY_INDEX"), rig.Get("STATUS_CTX.ACTIVE_CONTEXT"));
}

// Dark calibration sets the black level; the light a Tx board lets through
// scales the modulated amplitude; a smaller window makes a smaller sub-frame.
TEST(SimSensorStream, PedestalLightAndWindow) {
  Rig rig(SensorEntry(R"(, "paced": false)"));
  rig.Power(true);
  rig.Boot();
  rig.Set("STREAM_STATICS.DARKCAL_CTRL.MODE", 1);
  rig.Set("STREAM_DYNAMICS.DARKCAL_PEDESTAL", 300);
  // For a moment the window starts at 100 and is still 600 wide, past the array. That does no
  // harm, because the window is judged when the stream starts.
  rig.Set("STREAM_STATICS.WINDOW_X", 100);
  rig.Set("STREAM_STATICS.WINDOW_WIDTH", 400);
  rig.Set("STREAM_STATICS.WINDOW_Y", 4);
  rig.Set("STREAM_STATICS.WINDOW_HEIGHT", 600);
  rig.sensor->set_light([] { return 0.5; });
  rig.StartGrabber();
  ASSERT_TRUE(rig.Command("CMD.STREAMING.START_STREAM"));

  fg::Scene scene;
  // The settings name no scene, so this wall at 1000 is the sensor's default scene.
  scene.planes = {fg::Plane::wall(1000)};
  scene.pedestal = 300;
  scene.amplitude *= 0.5;
  CalibrationPair pair;
  ASSERT_EQ(load_calibration(QZR_RESOURCES "/calibration/default.json",
                             QZR_RESOURCES "/calibration/calibrationPixMap/default.bin", &pair),
            "");
  fg::SensorSettings settings = SettingsOf(rig, 1);
  settings.windowX = 100, settings.windowWidth = 400, settings.windowY = 4, settings.windowHeight = 600;
  fg::FrameGenerator gen(settings, scene, calibration_for(pair, settings.modulationHz, 100, 4, 400, 600));
  const std::vector<uint8_t> want = gen.render({0, 0, 1});
  // A row of 400 pixels takes 600 bytes, 1.5 per pixel. The 1206 lines are two for each of the 600
  // rows plus 6, as the full frame has 2 * 804 + 6 = 1614.
  ASSERT_EQ(want.size(), 600u * 1206);
  const std::vector<uint8_t> xfer = rig.Next();
  ASSERT_EQ(Get32(&xfer[32 + 4]), 128 + want.size() + 8);
  EXPECT_EQ(memcmp(xfer.data() + 1024 + 128, want.data(), want.size()), 0);
}

// Booted, one context of 2.8 ms sub-frames, four buffers, the first
// transfer read.
void StartFastStream(Rig& rig) {
  rig.Power(true);
  rig.Boot();
  // 1200 lines at 142020 lines per second last 8.45 ms, and a third of that is one sub-frame.
  rig.Contexts({200.0}, 1200);
  rig.StartGrabber(1626912 - 4096, 4);
  ASSERT_TRUE(rig.Command("CMD.STREAMING.START_STREAM"));
  // With this one taken, a reader that stops leaves four more in the buffers, which makes five
  // sent.
  ASSERT_FALSE(rig.Next().empty());
}

TEST(SimSensorStream, PacedLosesWhatFindsNoBufferAndCountsIt) {
  Rig rig(SensorEntry(), 4);
  // A failed assertion in a helper ends the helper alone; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(StartFastStream(rig));
  // Nobody reads: the four buffers fill, later sub-frames are lost.
  ASSERT_TRUE(waitUntil([&] { return rig.sensor->state().lost > 0; }));
  uint32_t carried = 0;
  Place last{0, 0, 0};
  std::vector<uint8_t> xfer;
  for (int i = 0; i < 6 && carried == 0; ++i) {
    xfer = rig.Next();
    ASSERT_FALSE(xfer.empty());
    carried = Get32(&xfer[292]);  // frames lost since the transfer before
    // The last place before the gap is kept. Transfers that were already buffered when the loss
    // began still carry 0, so several may pass before the loss shows.
    if (carried == 0) last = PlaceOf(xfer);
  }
  // The first transfer after the loss carries it; its sub-frame comes later
  // in the sequence by that many.
  ASSERT_GT(carried, 0u);
  const Place now = PlaceOf(xfer);
  // With one context the counter rises every three sub-frames, so counter * 3 + sub numbers them
  // in a row. From 1/0/2 (5) to 3/0/1 (10) is a step of 5, which means 4 were lost.
  const int step = (now.counter * 3 + now.sub) - (last.counter * 3 + last.sub);
  EXPECT_EQ(step, int(carried) + 1);
}

// Lossless: paced, but what finds no free buffer waits for one.
TEST(SimSensorStream, LosslessPacedWaitsForTheReader) {
  Rig rig(SensorEntry(R"(, "lossless": true)"), 4);
  ASSERT_NO_FATAL_FAILURE(StartFastStream(rig));
  // Nobody reads: the four buffers fill; ten periods of the sensor's
  // timeline (the host's clock) later nothing is lost.
  ASSERT_TRUE(waitUntil([&] { return rig.sensor->state().sent >= 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(28));
  EXPECT_EQ(rig.sensor->state().lost, 0u);
  // Still 5 after the pause: the sixth waits for a buffer and is not counted as sent.
  EXPECT_EQ(rig.sensor->state().sent, 5u);
  // Counting starts at 1 because StartFastStream has already read sub-frame 0.
  for (int i = 1; i < 12; ++i) {
    const std::vector<uint8_t> xfer = rig.Next();
    ASSERT_FALSE(xfer.empty());
    EXPECT_EQ(Get32(&xfer[292]), 0u);
    EXPECT_EQ(PlaceOf(xfer), (Place{uint16_t(i / 3), 0, i % 3 + 1})) << i;
  }
  EXPECT_EQ(rig.sensor->state().lost, 0u);
}

TEST(SimSensorStream, UnpacedWaitsForTheReaderAndLosesNothing) {
  Rig rig(SensorEntry(R"(, "paced": false)"), 4);
  rig.Power(true);
  rig.Boot();
  rig.Contexts({200.0, 166.666667});
  rig.StartGrabber(1626912 - 4096, 4);
  ASSERT_TRUE(rig.Command("CMD.STREAMING.START_STREAM"));
  for (int i = 0; i < 20; ++i) {
    // A pause of the reader: the ring's four slots fill and the sensor waits.
    if (i == 5) {
      // Five have been read by now and four fit into the ring, so the count reaches 9 and the
      // sensor then has to wait.
      ASSERT_TRUE(waitUntil([&] { return rig.sensor->state().sent >= 9; }));
    }
    std::vector<uint8_t> xfer = rig.Next();
    ASSERT_FALSE(xfer.empty());
    EXPECT_EQ(Get32(&xfer[292]), 0u);
    // The two contexts take turns every three sub-frames. Transfer 10 is counter 3, frequency 1,
    // sub-frame 2.
    EXPECT_EQ(PlaceOf(xfer), (Place{uint16_t(i / 3), (i / 3) % 2, i % 3 + 1})) << i;
  }
  EXPECT_EQ(rig.sensor->state().lost, 0u);

  // Nobody reads: the buffers fill and a sub-frame waits for one. Turned
  // paced, the stream loses that one and the next instead of waiting on.
  waitUntil([&] { return rig.sensor->state().sent >= 24; });
  // 20 read plus 4 in the ring. The exact comparison matters, as the wait before it would also
  // accept a larger count.
  ASSERT_EQ(rig.sensor->state().sent, 24u);
  ASSERT_EQ(rig.sensor->apply(rapidjson::Document().Parse(R"({"paced": true})")), "");
  EXPECT_TRUE(waitUntil([&] { return rig.sensor->state().lost >= 2; }));
}

TEST(SimSensorStream, FaultsOnTheStream) {
  const struct {
    const char* fault;
    // The value after= is the number of sub-frames that pass before the fault strikes. A lost
    // sub-frame leaves a gap in the sequence, a repeated one is sent twice, and a miscount changes
    // the counter of a single sub-frame, after which the count goes on as if nothing had happened.
    std::vector<Place> places;  // the first sub-frames received
  } cases[] = {
      {"lose after=1 count=2", {{0, 0, 1}, {1, 0, 1}, {1, 0, 2}}},
      {"repeat after=1", {{0, 0, 1}, {0, 0, 1}, {0, 0, 2}}},
      {"miscount after=2 delta=5", {{0, 0, 1}, {0, 0, 2}, {5, 0, 3}, {1, 0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Rig rig(SensorEntry(std::string(R"(, "paced": false, "faults": [")") + c.fault + "\"]"));
    rig.Power(true);
    rig.Boot();
    rig.StartGrabber();
    ASSERT_TRUE(rig.Command("CMD.STREAMING.START_STREAM"));
    for (const Place& p : c.places) EXPECT_EQ(PlaceOf(rig.Next()), p);
  }
  // Damaged status lines: as the parser meets them.
  Rig rig(SensorEntry(R"(, "paced": false, "faults": ["corrupt line=1 damage=start", "corrupt damage=model",
                        "corrupt damage=truncate value=5000"])"));
  rig.Power(true);
  rig.Boot();
  rig.StartGrabber();
  ASSERT_TRUE(rig.Command("CMD.STREAMING.START_STREAM"));
  // The three faults strike one sub-frame each in the order listed, and the initialisers run from
  // left to right, so each name gets the transfer with its own damage.
  std::vector<uint8_t> bad_line = rig.Next(), bad_model = rig.Next(), cut = rig.Next();
  EXPECT_NE(bad_line[1024 + 128 + 900], 0x0A);
  SmiaStatusParser top(1, 0, 4, 900);
  EXPECT_EQ(top.parse(bad_line.data() + 1152, 3600, nullptr, 0, true), -1);
  // A wrong model id does not disturb the line format. The parser gets through all four lines,
  // 3600 bytes, and the damage shows only when the value is compared.
  EXPECT_EQ(top.parse(bad_model.data() + 1152, 3600, nullptr, 0, true), 3600);
  EXPECT_EQ(top.read(bad_model.data() + 1152, 3600, 0, 4) == 0x58375234u, false);
  EXPECT_EQ(Get32(&cut[36]), 128u + 5000 + 8);
  // The faults used up the three sub-frames of frame 0. The next one is whole and in sequence, so
  // none of them strikes twice.
  EXPECT_EQ(PlaceOf(rig.Next()), (Place{1, 0, 1}));
}

TEST(SimSensorStream, StopsAndRestartsWithTheSequenceFromContextZero) {
  Rig rig(SensorEntry(R"(, "paced": false)"));
  rig.Power(true);
  rig.Boot();
  rig.Contexts({200.0, 166.666667});
  rig.StartGrabber();
  ASSERT_TRUE(rig.Command("CMD.STREAMING.START_STREAM"));
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(rig.Next().empty());
  // The four ring slots fill again and the next sub-frame waits for one
  // (asleep, though the stream has more buffers than the ring has slots): the
  // stream stops with none on its way but those four.
  waitUntil([&] { return rig.sensor->state().sent >= 8; });
  // std::clock counts the processor time of the whole process, the sensor's thread included. A
  // thread polling for a free slot would use up to 0.3 s here, well over the limit of 0.1.
  const std::clock_t cpu = std::clock();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(double(std::clock() - cpu) / CLOCKS_PER_SEC, 0.1) << "processor seconds while waiting 0.3 s";
  ASSERT_EQ(rig.sensor->state().sent, 8u);
  // The stop must get through while a sub-frame is still waiting for a slot, since nobody reads
  // until it has completed.
  ASSERT_TRUE(rig.Command("CMD.STREAMING.STOP_STREAM"));
  EXPECT_EQ(rig.Get("STATUS_SENSOR.SYSTEM_FSM"), 7u);
  // The old stream's four transfers are read out first; otherwise the next one would be taken for
  // the start of the new stream.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(rig.Next().empty());
  const uint16_t counter = uint16_t(rig.Get("FRAME_STATUS.FRAME_COUNTER"));
  ASSERT_TRUE(rig.Command("CMD.STREAMING.START_STREAM"));
  const Place p = PlaceOf(rig.Next());
  EXPECT_EQ(p.freq, 0);
  EXPECT_EQ(p.sub, 1);
  // The context and the sub-frame begin again, but the frame counter runs on across the restart.
  EXPECT_GT(p.counter, counter);
}

TEST(SimSensor, SettingsNameWhatIsWrong) {
  const struct {
    const char* extra;
    const char* error;
  } cases[] = {
      {R"(, "scen": {})", "unknown member \"scen\""},
      {R"(, "scene": {"walls": [-5]})", "scene.walls"},
      {R"(, "scene": {"planes": [{"normal": [0, 0, 0]}]})", "scene.planes[0].normal"},
      {R"(, "scene": {"boxes": [{"min": [1, 2]}]})", "scene.boxes[0]"},
      {R"(, "calibration": {"json": "no-such-file.json"})", "no-such-file.json"},
      {R"(, "calibration": {"pixmap": ")" QZR_RESOURCES R"(/calibration/default.json"})", "bytes instead of"},
      {R"(, "nvm": {"top_lot": "short"})", "nvm.top_lot"},
      {R"(, "nvm": {"die_x": 200})", "nvm.die_x"},
      {R"(, "pins": {"reset": 40})", "pins.reset"},
      {R"(, "faults": ["cmd_stuck"])", "needs cmd="},
      {R"(, "faults": ["corrupt line=9 damage=start"])", "line=9"},
      {R"(, "map": "no-map.xml")", "no-map.xml"},
  };
  for (const auto& c : cases) {
    Rig rig(SensorEntry(c.extra));
    // A part of the message is enough, so the wording around the member's name may change. After
    // an error the rig stops before it looks up its devices, so nothing but the error text may be
    // used here.
    EXPECT_NE(rig.error.find(c.error), std::string::npos) << c.extra << " -> " << rig.error;
  }
}

}  // namespace
}  // namespace sensortest

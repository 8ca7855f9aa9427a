// The Tx drivers against the simulated Tx boards on the lab board: the
// registers each operation reads and writes (from the boards' access logs)
// and the values it decodes, the refusals, the kick thread and the status
// watch with their fault reports, the Glimwick set-up with its failures and
// the SPI bridge in standby and while streaming.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "tx_board.h"
#include "wait_until.h"

namespace sensor_test {
namespace {

using Texts = std::vector<std::string>;
using std::chrono::milliseconds;

// What Errors gives when the library's error stack is empty.
const Texts kNoTexts = {"Unknow Error !!"};

// Members without enclosing braces, because BringUpTx appends them after a comma to the Tx board's
// settings entry.
const char kIdentity[] =
    R"("identity": {"device_id": 19763, "uid": "0x0B1E5A7C00012345", "rom_date": [23, 5, 17, 9, 41, 26], )"
    R"("test_revision": "0x01020302", "data_valid": true, "flag_a": true, "laser_class_1": false})";

Texts Names(const char* prefix, std::initializer_list<const char*> names) {
  Texts out;
  for (const char* name : names) out.push_back(std::string(prefix) + name);
  return out;
}

Texts Concat(std::initializer_list<Texts> parts) {
  Texts out;
  for (const Texts& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// ---- Marlo3 ----------------------------------------------------------------------

TEST_F(TxBoardTest, MarloConstructionReadsTheIdentityAndArmsTheBoard) {
  BringUpTx(TxKind::kMarlo, kIdentity);
  // The board must start disarmed, or the armed state checked at the end would prove nothing about
  // the constructor.
  EXPECT_EQ(TxNumber("armed"), 0u);
  const uint64_t mark = LastTxAccess();
  MakeMarlo();

  const TxIdentity& id = marlo->identity();
  EXPECT_EQ(id.deviceId, 19763);
  EXPECT_EQ(id.uid, 0x0B1E5A7C00012345u);
  // One byte per part, from the year in bits 40 to 47 down to the second in bits 0 to 7. The upper
  // three parts need 64-bit operands, since their shifts would overflow an int.
  EXPECT_EQ(id.romDate, 23ull << 40 | 5ull << 32 | 17ull << 24 | 9 << 16 | 41 << 8 | 26);
  EXPECT_EQ(id.testRevision, 0x01020302u);
  EXPECT_TRUE(id.eepromDataValid);
  EXPECT_TRUE(id.flagA);
  EXPECT_FALSE(id.laserClass1);

  Texts expected;
  for (int i = 0; i < 10; ++i) expected.push_back("r E2P_ID.E2P_ID_" + std::to_string(i));
  expected = Concat({expected, Names("r ROM.", {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"}),
                     Names("r E2P_DATA.E2P_DATA_", {"1", "2", "3", "4"}),
                     {"r STATUS_REGISTERS.STATUS", "w CONTROL.FSM_CTRL=172"}});
  // Compares content and order: the identity is read first, and the arming write comes last, after
  // the status has been read.
  EXPECT_EQ(TxOperations(mark), expected);
  EXPECT_EQ(TxNumber("armed"), 1u);
  EXPECT_TRUE(marlo->isKickThreadRunning());
}

TEST_F(TxBoardTest, MarloIdentityFlagsCountOnlyWithValidEepromData) {
  // Both flags are set in the settings while the data is marked invalid, so a driver that passed
  // them on unchecked would fail here.
  BringUpTx(TxKind::kMarlo,
            R"("identity": {"data_valid": false, "flag_a": true, "laser_class_1": true, "test_revision": "0x01020303"})");
  MakeMarlo();
  EXPECT_FALSE(marlo->identity().eepromDataValid);
  EXPECT_FALSE(marlo->identity().flagA);
  EXPECT_FALSE(marlo->identity().laserClass1);
  // The test revision is not tied to the valid mark and still comes through.
  EXPECT_EQ(marlo->identity().testRevision, 0x01020303u);
}

TEST_F(TxBoardTest, MarloOperationsReadTheirRegistersAndDecode) {
  BringUpTx(TxKind::kMarlo, R"("temperature_raw": 400, "dac": 150)");
  MakeMarlo();
  Errors(0);

  struct Case {
    const char* what;
    std::function<int64_t()> run;
    Texts registers;
  };
  // Start values that no expected result equals, so a call that returns success without storing
  // anything shows up below.
  double temperature = 0, current = 0, limit = 0, unchanged = 7;
  uint8_t state = 9;
  TxFaultFlags faults;
  faults.flag[TX_FAULT_ITO_EM] = 1;  // not a Marlo flag: left as it is
  TxSafetyThresholds thresholds;
  TxIdentity identity;
  // The cases run in this order on one board. The current is read while the DAC still holds 150
  // from the settings, before the two writes, and arming comes last so that the board ends armed.
  const Case cases[] = {
      {"temperature", [&] { return marlo->getTemperature(&temperature); },
       Names("r STATUS_REGISTERS.", {"THSENS_TEMP_LSB", "THSENS_TEMP_MSB"})},
      {"current", [&] { return marlo->getCurrent(&current); }, {"r CONTROL.DAC_VALUE"}},
      {"status", [&] { return marlo->getStatus(&state); }, {"r STATUS_REGISTERS.STATUS"}},
      {"faults", [&] { return marlo->getLatchedFaults(&faults); },
       Names("r STATUS_REGISTERS.", {"LATCHED_FAULT_0", "LATCHED_FAULT_1", "LATCHED_FAULT_2"})},
      {"thresholds", [&] { return marlo->getSafetyThresholds(&thresholds); },
       Names("r SAFETY.", {"STROBE_HIGHSTATE_THR_LSB", "STROBE_HIGHSTATE_THR_MSB", "STROBE_LOWSTATE_THR_LSB",
                           "STROBE_LOWSTATE_THR_MSB", "STROBE_RATIO_THR_0", "STROBE_RATIO_THR_1", "STROBE_RATIO_THR_2",
                           "VCSEL_CURR_FB_N_DELAY_THR"})},
      {"watchdog", [&] { return marlo->getWatchdogLimit(&limit); }, {"r SAFETY.WATCHDOG_LIMIT"}},
      {"identity", [&] { return marlo->readEepromId(&identity); }, {}},
      {"convertRaw", [&] { return marlo->convertRaw(300, &unchanged); }, {}},
      {"current 4.5", [&] { return marlo->setCurrent(4.5); }, {"w CONTROL.DAC_VALUE=210"}},
      {"current 0", [&] { return marlo->setCurrent(0); }, {"w CONTROL.DAC_VALUE=0"}},
      {"disarm", [&] { return marlo->setState(1); }, {"w CONTROL.FSM_CTRL=0"}},
      {"arm", [&] { return marlo->setState(0); }, {"w CONTROL.FSM_CTRL=172"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh mark for each case limits the comparison to the accesses of that one call.
    const uint64_t mark = LastTxAccess();
    const int64_t status = c.run();
    ASSERT_EQ(status, 0) << testing::PrintToString(Errors(status));
    if (c.registers.empty()) continue;  // identity: checked at construction
    EXPECT_EQ(TxOperations(mark), c.registers);
  }
  // The raw value 400 counts sixteenths of a degree: 400 / 16 = 25.
  EXPECT_EQ(temperature, 25.0);
  EXPECT_EQ(current, Marlo3::dacTable()[150]);
  EXPECT_EQ(state, kTxStateArmed);
  EXPECT_EQ(txFaultsToText(faults), "ITO_EM ");
  // 1500, 200 and 20 are scaled by one millionth, to 0.0015, 0.0002 and 0.00002. The ratio's 35000
  // is scaled by one hundred-thousandth, to 0.35.
  EXPECT_DOUBLE_EQ(thresholds.strobeHighState, 0.0015);  // the simulator's 1500, 200, 35000, 20
  EXPECT_DOUBLE_EQ(thresholds.strobeLowState, 0.0002);
  EXPECT_DOUBLE_EQ(thresholds.strobeRatio, 0.35);
  EXPECT_DOUBLE_EQ(thresholds.vcselCurrentFeedbackDelay, 0.00002);
  // Ten watchdog steps of 20 ms, the same step that makes a limit of 5 trip after 100 ms in the
  // kick test.
  EXPECT_DOUBLE_EQ(limit, 0.2);
  EXPECT_EQ(identity.uid, marlo->identity().uid);
  EXPECT_DOUBLE_EQ(unchanged, 62.5);  // 300 x 0.05 + 52.29, at most 62.5
  // Below the cap the formula shows unclipped: 100 x 0.05 + 52.29 = 57.29.
  ASSERT_EQ(marlo->convertRaw(100, &unchanged), 0);
  EXPECT_DOUBLE_EQ(unchanged, 57.29);
  EXPECT_EQ(TxNumber("armed"), 1u);

  // The lowest temperature step below zero.
  ASSERT_NE(Tx(R"(SET {"temperature_raw": 4095})").find("OK"), std::string::npos);
  // 4095 is 0xFFF, which is -1 in 12-bit two's complement, so the result is -1/16 of a degree.
  ASSERT_EQ(marlo->getTemperature(&temperature), 0);
  EXPECT_EQ(temperature, -0.0625);

  // 4.5 reached code 210; its current reads back.
  ASSERT_EQ(marlo->setCurrent(4.5), 0);
  EXPECT_EQ(TxNumber("dac"), 210u);
  ASSERT_EQ(marlo->getCurrent(&current), 0);
  // Code 210 stands for about 4.5064 A, 0.0064 from the request. The neighbouring code 209, at
  // about 4.4789 A, would miss this tolerance.
  EXPECT_NEAR(current, 4.5, 0.01);

  // Refusals write nothing, each with its text as the only one.
  const struct {
    std::function<int64_t()> run;
    const char* text;
  } refusals[] = {
      {[&] { return marlo->setCurrent(4.6); }, "[Error][Marlo]: vcselCurrent is out of range ([0.000000:4.500000]), got 4.600000"},
      {[&] { return marlo->setCurrent(-0.1); }, "[Error][Marlo]: vcselCurrent is out of range ([0.000000:4.500000]), got -0.100000"},
      {[&] { return marlo->setCurrent(NAN); }, "[Error][Marlo]: vcselCurrent is out of range ([0.000000:4.500000]), got nan"},
      {[&] { return marlo->setState(2); }, "[Error][Marlo]: state is invalid ([0x00, 0x01]), got 0x02"},
  };
  for (const auto& refusal : refusals) {
    const uint64_t mark = LastTxAccess();
    const int64_t status = refusal.run();
    EXPECT_EQ(status, kHexLinkUserError);
    EXPECT_EQ(Errors(status), Texts{refusal.text});
    EXPECT_EQ(TxOperations(mark), Texts{}) << refusal.text;
  }
  // Still the code of the last accepted current, so no refused value reached the board.
  EXPECT_EQ(TxNumber("dac"), 210u);
}

TEST_F(TxBoardTest, MarloKicksKeepTheWatchdogQuietUntilTheDriverGoes) {
  // The watchdog trips after 100 ms (five kick periods) without a status read.
  BringUpTx(TxKind::kMarlo, R"("safety": {"watchdog_limit": 5}, "temperature_raw": 400, "dac": 150)");
  // Taken before the driver exists. The manual clock stands still during construction, so the
  // first sleep ends exactly one period after this time.
  const TxClock::time_point start = kickClock.now();
  MakeMarlo();
  // Read after construction, because the constructor itself reads the status before arming.
  const uint64_t readsBefore = TxNumber("status_reads");
  // Two seconds of both clocks: each kick sleeps one period after the last.
  for (int kick = 1; kick <= 100; ++kick) {
    // Waiting for the exact deadline shows that the previous kick is finished and the thread
    // asleep again. Without it, two advances could fall into one kick and the count of 100 below
    // would come out short.
    ASSERT_TRUE(kickClock.waitForSleep(start + kick * Marlo3::kKickPeriod)) << kick;
    Advance(Marlo3::kKickPeriod);
  }
  // The 101st sleep begins after the 100th kick has ended, so the counts read next are settled.
  ASSERT_TRUE(kickClock.waitForSleep(start + 101 * Marlo3::kKickPeriod));
  auto state = TxState();
  EXPECT_EQ(state["watchdog_trips"], "0");
  EXPECT_EQ(state["armed"], "1");
  EXPECT_EQ(state["flags"], "-");
  EXPECT_TRUE(marlo->isKickThreadRunning());
  // One status read for each of the 100 periods, none skipped and none doubled.
  EXPECT_EQ(std::stoull(state["status_reads"]) - readsBefore, 100u);

  // The snapshot has to agree with the settings: raw temperature 400 gives 25.0, and DAC code 150
  // gives its table current.
  const TxSnapshot snapshot = marlo->snapshot();
  EXPECT_EQ(snapshot.uid, marlo->identity().uid);
  EXPECT_EQ(snapshot.temperature, 25.0);
  EXPECT_EQ(snapshot.state, kTxStateArmed);
  EXPECT_EQ(snapshot.faultText, "");
  EXPECT_EQ(snapshot.current, Marlo3::dacTable()[150]);

  // Gone without waiting out its sleep: the kick clock stands still.
  testing::internal::CaptureStdout();
  StopDriver();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Marlo3] KickThread terminated.\n");
  // No more status reads once the driver is gone.
  const uint64_t reads = TxNumber("status_reads");
  // Longer than seven kick periods of 20 ms, so a thread that had survived the stop would have
  // added status reads.
  Advance(milliseconds(150));
  EXPECT_EQ(TxNumber("status_reads"), reads);
  EXPECT_EQ(Errors(0), kNoTexts);
}

TEST_F(TxBoardTest, MarloFaultEndsTheKickThreadOnceWithItsText) {
  BringUpTx(TxKind::kMarlo);
  MakeMarlo();
  // Empties the error stack, so the comparison below sees nothing but the text of the fault.
  Errors(0);
  LogCapture log;
  testing::internal::CaptureStdout();
  // The kick clock stands still, so the fault is latched before the next kick can look for it.
  ASSERT_NE(Tx("FAULT latch flag=THSD").find("OK"), std::string::npos);
  // The next kick finds it.
  ASSERT_TRUE(kickClock.waitForSleep(kickClock.now() + Marlo3::kKickPeriod));
  Advance(Marlo3::kKickPeriod);
  // The result is kept and the output capture closed before the assertion, so a failure does not
  // leave standard output captured.
  const bool ended = waitUntil([&] { return !marlo->isKickThreadRunning(); });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  // The comparison relies on the thread printing this line before isKickThreadRunning turns false,
  // since the output is collected right after that change.
  EXPECT_EQ(out, "[Marlo3] KickThread terminated.\n");
  EXPECT_EQ(Errors(0), Texts{"[Marlo] Errors: THSD "});
  // The fault goes to the error stack and to the log, once in each.
  EXPECT_EQ(log.count(google::GLOG_ERROR, "[Marlo] Errors: THSD "), 1) << log.all();
  // What the last kick found stays available after the thread has ended.
  EXPECT_EQ(marlo->snapshot().state, kTxStateFault);
  EXPECT_EQ(marlo->snapshot().faultText, "THSD ");
  EXPECT_EQ(txFaultsToText(marlo->latchedFaults()), "THSD ");
  // The thread is gone: no more kicks.
  const uint64_t reads = TxNumber("status_reads");
  // Five kick periods, enough for a thread that was still alive to be noticed.
  Advance(milliseconds(100));
  EXPECT_EQ(TxNumber("status_reads"), reads);
  TxFaultFlags faults;
  // A direct read does not depend on the kick thread, and the board still holds the fault latched.
  ASSERT_EQ(marlo->getLatchedFaults(&faults), 0);
  EXPECT_EQ(txFaultsToText(faults), "THSD ");

  // A board that stops answering ends it too, without a fault text.
  MakeMarlo();
  Errors(0);
  ASSERT_NE(Tx("FAULT absent").find("OK"), std::string::npos);
  ASSERT_TRUE(kickClock.waitForSleep(kickClock.now() + Marlo3::kKickPeriod));
  Advance(Marlo3::kKickPeriod);
  ASSERT_TRUE(waitUntil([&] { return !marlo->isKickThreadRunning(); }));
  // Texts about the failed transfer may be on the stack. The loop rules out just a fault report,
  // since no fault bits could be read from an absent board.
  for (const std::string& text : Errors(0)) EXPECT_EQ(text.find("[Marlo] Errors"), std::string::npos) << text;
}

// The steady clock, each sleep the hang limit longer than the driver asks:
// only the stop's wake-up ends one before that.
class SteadyClockSleepingLonger : public TxClock {
 public:
  time_point now() override { return TxClock::steady().now(); }
  void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point deadline) override {
    // With the driver's own deadline, a stop that forgot its wake-up would still end within one
    // kick period and pass unnoticed. The extra hang limit makes the difference measurable.
    const time_point until = deadline + kHangLimit;
    // Set under the driver's lock, which only the steady clock's wait gives up.
    sleepsUntil_ = until.time_since_epoch().count();
    TxClock::steady().waitUntil(wake, lock, until);
  }
  // The end of the sleep under way; 0 before the first.
  time_point::rep sleepsUntil() const { return sleepsUntil_; }

 private:
  // Atomic because the test reads it without the driver's lock while the kick thread may be
  // storing a new value.
  std::atomic<time_point::rep> sleepsUntil_{0};
};

TEST_F(TxBoardTest, AStopEndsASleepOnTheSteadyClock) {
  // The board keeps its manual clock here, so the lengthened sleep of the kick thread takes no
  // board time and cannot trip the watchdog.
  BringUpTx(TxKind::kMarlo);
  // The kick thread sleeps on this local object, so the driver has to be destroyed before the test
  // body ends.
  SteadyClockSleepingLonger clock;
  marlo = std::make_unique<Marlo3>(txDevice, &clock);
  // A value other than 0 means the thread has entered its wait, so the stop below meets a sleeper
  // and not a thread that is still starting.
  ASSERT_TRUE(waitUntil([&] { return clock.sleepsUntil() != 0; }));
  testing::internal::CaptureStdout();
  marlo.reset();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Marlo3] KickThread terminated.\n");
  // Ended by the wake-up, not by the sleep's end: a stop that forgets it, or
  // a steady wait that ignores it, takes the whole sleep.
  EXPECT_LT(TxClock::steady().now().time_since_epoch().count(), clock.sleepsUntil());
}

// ---- Glimwick ------------------------------------------------------------------

// EEPROM reads as {first byte, count}.
std::vector<std::pair<uint64_t, size_t>> EepromReads(const std::vector<Access>& accesses) {
  // Keeps the log's order and drops writes, which include the index set-ups in front of the reads.
  std::vector<std::pair<uint64_t, size_t>> reads;
  for (const Access& access : accesses) {
    if (!access.write) reads.emplace_back(access.index, access.bytes.size());
  }
  return reads;
}

TEST_F(TxBoardTest, GlimwickConstructionLoadsTheLaserDriverAndTheSafetyWords) {
  BringUpTx(TxKind::kGlimwick, kIdentity);
  // The sensor, the Tx board's FPGA and the EEPROM are looked up separately, so each gets its own
  // mark before the constructor runs.
  const uint64_t sensorMark = LastAccess(), txMark = LastTxAccess();
  const std::vector<Access> eepromBefore = EepromAccesses();
  const uint64_t eepromMark = eepromBefore.empty() ? 0 : eepromBefore.back().seq;
  MakeGlimwick();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(glimwick->identity().uid, 0x0B1E5A7C00012345u);
  EXPECT_TRUE(glimwick->isKickThreadRunning());

  // The EEPROM: byte 0, the calibration marks, the three driver images, the
  // safety marks, the patch revision and the safety words.
  const std::vector<Access> eeprom = EepromAccesses(eepromMark);
  // The three images are bytes 0 to 19, 37 to 40 and 42 to 50. The last entry, 12 bytes from 55,
  // holds three safety words of four bytes each.
  const std::vector<std::pair<uint64_t, size_t>> expectedReads = {{0, 1},  {51, 2}, {0, 20}, {37, 4},
                                                                  {42, 9}, {67, 2}, {53, 2}, {55, 12}};
  // Fatal on a mismatch, because the expected bridge traffic below is built from these same reads.
  ASSERT_EQ(EepromReads(eeprom), expectedReads);

  // The sensor: GPIO routing, strobe delay and laser id, then the bridge.
  const std::vector<Access> accesses = Accesses(sensorMark);
  const std::pair<const char*, uint64_t> sensorValues[] = {
      {"STREAM_STATICS.SIGNALS_CTRL.GPIO0_MAP", 80},  {"STREAM_STATICS.SIGNALS_CTRL.GPIO1_MAP", 96},
      {"STREAM_STATICS.SIGNALS_CTRL.GPIO2_MAP", 16},  {"STREAM_STATICS.SIGNALS_CTRL.GPIO3_MAP", 224},
      {"STREAM_DYNAMICS.STROBE_START_DELAY_L", 65506}, {"STREAM_STATICS.LASER_ID", 66820},
      {"NVM_MIRROR_CTM.LASER_SAFETY_0", 0x5A3C0F01},  {"NVM_MIRROR_CTM.LASER_SAFETY_1", 0x00C8012C},
      {"NVM_MIRROR_CTM.LASER_SAFETY_2", 0x1F400BB8},
  };
  // The last write of each register counts, so values written on the way to the final one do not
  // matter here.
  for (const auto& [name, value] : sensorValues) {
    uint64_t written = 0;
    EXPECT_TRUE(LastWritten(accesses, name, &written)) << name;
    EXPECT_EQ(written, value) << name;
  }
  uint64_t command = 0;
  EXPECT_TRUE(LastWritten(accesses, "CMD.STBY.GPIO_CONFIG", &command));
  EXPECT_TRUE(LastWritten(accesses, "CMD.DEBUG.NVM_UNPACK", &command));
  // The unpack bit must read zero again by the time the constructor has returned.
  EXPECT_EQ(Register("CMD.DEBUG.NVM_UNPACK"), 0u);

  // Id check, then each image written as the EEPROM gave it.
  Texts expected = {"start=37", "count=1", "w LD_37=1", "SPI_WRITE", "start=35", "count=1", "SPI_READ", "r LD_35",
                    "start=41", "count=1", "SPI_READ", "r LD_41"};
  for (const Access& read : eeprom) {
    // Leaves the three driver images. The single byte at 0 and the two-byte marks are too short,
    // and the safety words start beyond byte 50.
    if (read.write || read.index > 50 || read.bytes.size() < 4) continue;
    expected.push_back("start=" + std::to_string(read.index));
    expected.push_back("count=" + std::to_string(read.bytes.size()));
    for (size_t i = 0; i < read.bytes.size(); ++i) {
      // The image at 37, for example, gives start=37, count=4, the writes of LD_37 to LD_40 and
      // then SPI_WRITE.
      expected.push_back("w LD_" + std::to_string(read.index + i) + "=" + std::to_string(read.bytes[i]));
    }
    expected.push_back("SPI_WRITE");
  }
  // An exact match, so a transfer that is missing, repeated or out of order fails, and so does a
  // byte that differs from the EEPROM's.
  EXPECT_EQ(BridgeTraffic(accesses), expected);

  // The board: its driver loaded, the safety words unpacked, armed by the
  // start-up check; the light is on.
  auto state = TxState();
  EXPECT_EQ(state["driver_loaded"], "1");
  EXPECT_EQ(state["armed"], "1");
  EXPECT_EQ(state["light"], "1");
  Texts txExpected;
  for (int i = 0; i < 10; ++i) txExpected.push_back("r E2P_ID.E2P_ID_" + std::to_string(i));
  // The same identity reads and arming write as the Marlo driver makes. The laser driver's set-up
  // adds no FPGA access of its own to this list.
  txExpected = Concat({txExpected, Names("r ROM.", {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"}),
                       Names("r E2P_DATA.E2P_DATA_", {"1", "2", "3", "4"}),
                       {"r STATUS_REGISTERS.STATUS", "w CONTROL.FSM_CTRL=172"}});
  EXPECT_EQ(TxOperations(txMark), txExpected);

  // With the safety words in the sensor's mirror they are not loaded again.
  glimwick.reset();
  const uint64_t again = LastAccess();
  // The log cannot be empty here, since the first construction has read the EEPROM.
  const uint64_t eepromAgain = EepromAccesses().back().seq;
  MakeGlimwick();
  // Drops the reads at 53 and 55, the patch revision and the words themselves. The safety marks at
  // 67 are still read.
  const std::vector<std::pair<uint64_t, size_t>> withoutWords(expectedReads.begin(), expectedReads.end() - 2);
  EXPECT_EQ(EepromReads(EepromAccesses(eepromAgain)), withoutWords);
  uint64_t unused = 0;
  EXPECT_FALSE(LastWritten(Accesses(again), "NVM_MIRROR_CTM.LASER_SAFETY_0", &unused));
  EXPECT_FALSE(LastWritten(Accesses(again), "CMD.DEBUG.NVM_UNPACK", &unused));
}

TEST_F(TxBoardTest, GlimwickConstructionFailuresGiveTheirTexts) {
  BringUpTx(TxKind::kGlimwick);
  // The numbers in the faults are decimal: 68 is 0x44, one below the expected id 0x45, and 267 is
  // the 0x010B that the last text names.
  const struct {
    const char* fault;
    const char* text;
  } cases[] = {
      {"laser_id value=68", "[Glimwick]: Error: Laser ID different from 0x45"},
      {"uncalibrated value=0", "[Glimwick]: Error: Laser not calibrated"},
      {"no_safety_marks", "[Glimwick]: Error: No laser safety CRC available in EEPROM."},
      {"eeprom_revision value=267", "[Glimwick]: Error: EEPROM config is for FWP 0x010B, loaded FWP is 0x010C."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // All cases share one board, so the previous fault has to go first, or its text could hide the
    // one expected here.
    ASSERT_NE(Tx("CLEARFAULTS").find("OK"), std::string::npos);
    ASSERT_NE(Tx(std::string("FAULT ") + c.fault).find("OK"), std::string::npos);
    // Starts as success, so the constructor has to store the failure itself. MakeGlimwick is not
    // used because it demands success.
    int64_t status = 0;
    glimwick = std::make_unique<Glimwick>(&status, txDevice, sensorDevice, platform.get(), &kickClock);
    EXPECT_EQ(status, kHexLinkUserError);
    EXPECT_EQ(Errors(status), Texts{c.text});
    // A failed construction still leaves an object, but one without a running kick thread.
    EXPECT_FALSE(glimwick->isKickThreadRunning());
    // The EEPROM device stays the platform's: destroying the driver leaves it.
    HexLinkDevice* eeprom = glimwick->eepromDevice();
    glimwick.reset();
    uint8_t byte = 0;
    EXPECT_EQ(eeprom->read8(51, &byte), 0);
    EXPECT_EQ(byte, 202);
  }
  // None of the four failed constructions got as far as arming the board.
  EXPECT_EQ(TxState()["armed"], "0");

  // While the sensor streams the laser driver cannot be configured.
  ASSERT_NE(Tx("CLEARFAULTS").find("OK"), std::string::npos);
  ASSERT_EQ(sensor->setProfile(1), 0);
  ASSERT_EQ(sensor->startStreaming(), 0);
  Errors(0);
  // Marked after the stream's start, so the bridge check below covers the constructor alone.
  const uint64_t mark = LastAccess();
  testing::internal::CaptureStdout();
  int64_t status = 0;
  glimwick = std::make_unique<Glimwick>(&status, txDevice, sensorDevice, platform.get(), &kickClock);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Glimwick] Warning : Forbidden SPI access to Tx while sensor is streaming!\n");
  EXPECT_EQ(status, kHexLinkUserError);
  EXPECT_EQ(Errors(status), Texts{"[Glimwick]: Error: Laser driver not configured, the sensor is not in standby."});
  // The refusal comes before the bridge is touched: neither a buffer write nor a command reached
  // the sensor.
  EXPECT_EQ(BridgeTraffic(Accesses(mark)), Texts{});
}

TEST_F(TxBoardTest, GlimwickOperationsThroughTheBridgeInStandbyAndWhileStreaming) {
  // The temperature conversions take the board's time from the host.
  BringUpTx(TxKind::kGlimwick, R"("laser": {"current": 139, "gain": 1, "temperature": 31.0})", "",
            TxTime::kHostWithoutWatchdog);
  MakeGlimwick();
  ASSERT_FALSE(HasFatalFailure());
  // Degrees per step of the reading. A rounded result lies at most half a step from the true
  // value, hence the tolerance of gain / 2.
  const double gain = 0.371;

  // Standby: a fresh conversion, polled until done, then the result.
  uint64_t mark = LastAccess();
  double temperature = 0;
  ASSERT_EQ(glimwick->getTemperature(&temperature), 0);
  EXPECT_NEAR(temperature, 31.0, gain / 2);
  Texts traffic = BridgeTraffic(Accesses(mark));
  const Texts read19 = {"start=19", "count=1", "SPI_READ", "r LD_19"};
  const Texts start = {"start=19", "count=1", "w LD_19=96", "SPI_WRITE"};  // gain 1 (0x40), conversion 0x20
  const Texts poll = {"start=20", "count=1", "SPI_READ", "r LD_20", "start=19", "count=1", "SPI_READ", "r LD_19"};
  const Texts result = {"start=20", "count=2", "SPI_READ", "r LD_20", "r LD_21"};
  // The shortest valid sequence has 8 + 4 + 8 + 5 = 25 entries. The check is fatal because the
  // ranges cut out below would otherwise run past the ends.
  ASSERT_GE(traffic.size(), 2 * read19.size() + start.size() + poll.size() + result.size());
  // Register 19 is read before it is written, so the gain bit survives: 0x40 and 0x20 together
  // give the 96 written back.
  EXPECT_EQ(Texts(traffic.begin(), traffic.begin() + 12), Concat({read19, read19, start}));
  EXPECT_EQ(Texts(traffic.end() - 5, traffic.end()), result);
  // The 12 entries at the start and 5 at the end are fixed, and each poll adds 8. So 25 entries
  // mean one poll and 33 mean two; how many occur depends on the host's speed.
  const size_t polls = (traffic.size() - 17) / poll.size();
  EXPECT_GE(polls, 1u);
  // The division above drops a remainder, so this confirms that the middle consists of whole
  // polls.
  EXPECT_EQ(traffic.size(), 17 + polls * poll.size());
  for (size_t k = 0; k < polls; ++k) {
    EXPECT_EQ(Texts(traffic.begin() + 12 + k * 8, traffic.begin() + 20 + k * 8), poll) << k;
  }
  ASSERT_NE(Tx(R"(SET {"laser_temperature": -20.0})").find("OK"), std::string::npos);
  // A reading below zero checks that the sign survives the conversion.
  ASSERT_EQ(glimwick->getTemperature(&temperature), 0);
  EXPECT_NEAR(temperature, -20.0, gain / 2);

  mark = LastAccess();
  double current = 0;
  ASSERT_EQ(glimwick->getCurrent(&current), 0);
  // Register 8 holds 139 from the settings, and 139 x 0.018 = 2.502.
  EXPECT_DOUBLE_EQ(current, 139 * 0.018);
  EXPECT_EQ(BridgeTraffic(Accesses(mark)), (Texts{"start=8", "count=1", "SPI_READ", "r LD_8"}));

  double unchanged = 7;
  EXPECT_EQ(glimwick->convertRaw(300, &unchanged), 0);
  // This driver reports success for a raw conversion but leaves the output as it was, so callers
  // cannot tell from the status that nothing was stored.
  EXPECT_EQ(unchanged, 7);
  mark = LastAccess();
  uint64_t txMark = LastTxAccess();
  testing::internal::CaptureStdout();
  // Succeeds with just a warning. The checks that follow show that neither the sensor nor the FPGA
  // was written.
  EXPECT_EQ(glimwick->setCurrent(1.0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Glimwick] Warning : Impossible to set the current with this Tx.\n");
  EXPECT_EQ(Writes(mark).size(), 0u);
  EXPECT_EQ(TxOperations(txMark), Texts{});
  EXPECT_EQ(glimwick->setState(2), kHexLinkUserError);
  EXPECT_EQ(Errors(kHexLinkUserError), Texts{"[Error][Glimwick]: state is invalid ([0x00, 0x01]), got 0x02"});

  // A latched driver fault: read with the FPGA's, cleared in standby.
  ASSERT_NE(Tx("FAULT latch flag=ITO_EM").find("OK"), std::string::npos);
  mark = LastAccess();
  txMark = LastTxAccess();
  TxFaultFlags faults;
  ASSERT_EQ(glimwick->getLatchedFaults(&faults), 0);
  // One driver fault shows as two flags: DRV_ALERT from the FPGA's registers and ITO_EM from the
  // laser driver's own.
  EXPECT_EQ(txFaultsToText(faults), "DRV_ALERT ITO_EM ");
  EXPECT_EQ(TxOperations(txMark),
            Names("r STATUS_REGISTERS.", {"LATCHED_FAULT_0", "LATCHED_FAULT_1", "LATCHED_FAULT_2"}));
  // Registers 35 and 36 are read one at a time, then written together to clear them. 248 sets bits
  // 3 to 7 and 3 sets bits 0 and 1.
  EXPECT_EQ(BridgeTraffic(Accesses(mark)),
            (Texts{"start=35", "count=1", "SPI_READ", "r LD_35", "start=36", "count=1", "SPI_READ", "r LD_36",
                   "start=35", "count=2", "w LD_35=248", "w LD_36=3", "SPI_WRITE"}));
  EXPECT_EQ(TxState()["driver_latched"], "0000");
  uint8_t state = 0;
  ASSERT_EQ(glimwick->getStatus(&state), 0);
  // Clearing the laser driver's bits does not clear the board's state, which still reports a
  // fault.
  EXPECT_EQ(state, kTxStateFault);

  // Streaming: reads come from the sensor's mirror, writes are refused.
  ASSERT_EQ(sensor->setProfile(1), 0);
  ASSERT_EQ(sensor->startStreaming(), 0);
  ASSERT_NE(Tx("FAULT latch flag=OC_EM").find("OK"), std::string::npos);
  // The mirror follows the driver at the next frame.
  uint8_t mirrored = 0;
  // Bit 3 of register 35 is OC_EM. The wait is needed because the mirror lags behind the laser
  // driver, and an immediate read could still show the old value.
  ASSERT_TRUE(waitUntil([&] { return glimwick->spiRead(35, 1, &mirrored) == 0 && (mirrored & 8) != 0; }));
  ASSERT_EQ(glimwick->spiRead(8, 1, &mirrored), 0);
  EXPECT_EQ(mirrored, 139);
  // Marked after the polling above, whose number of mirror reads varies, so that the traffic
  // compared below is fixed.
  mark = LastAccess();
  const uint8_t value = 50;
  testing::internal::CaptureStdout();
  // The refused write still returns 0. The printed warning and the unchanged register are what
  // show that it had no effect.
  EXPECT_EQ(glimwick->spiWrite(8, 1, &value), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Glimwick] Warning : Forbidden SPI access to Tx while sensor is streaming!\n");
  EXPECT_EQ(Writes(mark).size(), 0u);
  // The text holds two hexadecimal digits per register, so register 8 starts at character 16, and
  // 139 is 8b.
  EXPECT_EQ(TxState()["ld"].substr(16, 2), "8b");  // register 8 still 139
  // While streaming, no conversion is started: registers 19 to 21 are taken from the mirror, which
  // still gives the earlier -20 degrees.
  ASSERT_EQ(glimwick->getTemperature(&temperature), 0);
  EXPECT_NEAR(temperature, -20.0, gain / 2);
  ASSERT_EQ(glimwick->getLatchedFaults(&faults), 0);
  // ITO_EM is gone because the standby read cleared it, while the new OC_EM has taken its place.
  EXPECT_EQ(txFaultsToText(faults), "DRV_ALERT OC_EM ");
  EXPECT_EQ(BridgeTraffic(Accesses(mark)), (Texts{"r STATUS_LD_19", "r STATUS_LD_20", "r STATUS_LD_21",
                                                  "r STATUS_LD_35", "r STATUS_LD_36"}));
  EXPECT_EQ(Writes(mark).size(), 0u);
  // Two digits per register again: 08 is bit 3 of register 35, and 00 is register 36.
  EXPECT_EQ(TxState()["driver_latched"], "0800");  // not cleared while streaming
  EXPECT_EQ(Errors(0), kNoTexts);
}

TEST_F(TxBoardTest, GlimwickWatchReportsAFaultOnceAndDestructionDoesNotWait) {
  BringUpTx(TxKind::kGlimwick);
  MakeGlimwick();
  ASSERT_FALSE(HasFatalFailure());
  double limit = 0;
  ASSERT_EQ(glimwick->getWatchdogLimit(&limit), 0);
  // 250 steps of 20 ms are 5 seconds, which is longer than the watch's sleep of 3 seconds.
  EXPECT_DOUBLE_EQ(limit, 5.0);  // the module's 250 steps
  // Gone at once, not after the watch's 3 s sleep: the kick clock stands still.
  ASSERT_TRUE(kickClock.waitForSleep(kickClock.now() + Glimwick::kWatchPeriod));
  testing::internal::CaptureStdout();
  StopDriver();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Glimwick] KickThread terminated.\n");

  // The second driver's first pass is due one watch period after this time, as construction does
  // not move the clock.
  const TxClock::time_point start = kickClock.now();
  MakeGlimwick();
  Errors(0);
  LogCapture log;
  testing::internal::CaptureStdout();
  ASSERT_NE(Tx("FAULT latch flag=THSD").find("OK"), std::string::npos);
  // Found at the watch's next pass, not before.
  ASSERT_TRUE(kickClock.waitForSleep(start + Glimwick::kWatchPeriod));
  // This advance wakes the thread 1 ms early. The driver has to look at the time again and go back
  // to sleep without checking the board.
  Advance(Glimwick::kWatchPeriod - milliseconds(1));
  EXPECT_TRUE(glimwick->isKickThreadRunning());
  // No wait for the sleep is needed in between: a thread that is not asleep again yet finds the
  // new time when it next asks the clock to wait.
  Advance(milliseconds(1));
  const bool ended = waitUntil([&] { return !glimwick->isKickThreadRunning(); });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  // The order is part of the check: the thread's end is printed before the fault text, and both
  // have to be out before isKickThreadRunning turns false.
  EXPECT_EQ(out, "[Glimwick] KickThread terminated.\n[Glimwick] Errors: THSD \n");
  EXPECT_EQ(Errors(0), Texts{"[Glimwick] Errors: THSD "});
  EXPECT_EQ(log.count(google::GLOG_ERROR, "[Glimwick] Errors: THSD "), 1) << log.all();
  EXPECT_EQ(txFaultsToText(glimwick->latchedFaults()), "THSD ");
}

}  // namespace
}  // namespace sensor_test

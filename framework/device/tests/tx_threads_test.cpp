// The Tx drivers' threads beside the sensor driver's: kicks, the status watch
// and the drivers' operations on other threads while the sensor streams,
// stops and starts and its exposure changes. Every bridge transfer and the
// temperature conversion stay whole in the sensor's access log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tx_board.h"
#include "wait_until.h"

namespace sensor_test {
namespace {

using namespace std::chrono_literals;

TEST_F(TxBoardTest, MarloKicksAndOperationsWhileTheSensorStreams) {
  BringUpTx(TxKind::kMarlo, R"("safety": {"watchdog_limit": 5})");
  const TxClock::time_point start = kickClock.now();
  MakeMarlo();
  ASSERT_EQ(sensor->setProfile(1), 0);
  ASSERT_EQ(sensor->startStreaming(), 0);
  std::atomic<int> exposure{0}, operation{0}, kicks{0};
  Concurrent run(20);
  run.Until(LastAccess(), [&] { return lacking({{kicks, 25}, {exposure, 100}, {operation, 120}}); },
          {[&] {
             // The kick thread's period on both clocks, each kick one period after the last.
             if (!kickClock.waitForSleep(start + (kicks + 1) * Marlo3::kKickPeriod) ||
                 Tx("ADVANCE " + std::to_string(Marlo3::kKickPeriod.count())) != "OK\n")
               return false;
             kickClock.advance(Marlo3::kKickPeriod);
             ++kicks;
             return true;
           },
           [&] {
             std::this_thread::sleep_for(2ms);
             return sensor->setExposureTime(0, CTX_PARAM_EXPOSURE_LONG, 0.1 + 0.01 * (++exposure % 40)) == 0;
           },
           [&] {
             double value = 0;
             uint8_t state = 0;
             TxFaultFlags faults;
             std::this_thread::sleep_for(1ms);
             switch (++operation % 6) {
               case 0: return marlo->getTemperature(&value) == 0 && value == 25.0;
               case 1: return marlo->getStatus(&state) == 0 && state == kTxStateArmed;
               case 2: return marlo->getLatchedFaults(&faults) == 0 && txFaultsToText(faults).empty();
               case 3: return marlo->setCurrent(operation % 4 == 0 ? 1.0 : 2.0) == 0;
               case 4: return marlo->kick() == 0 && marlo->snapshot().state == kTxStateArmed;
               default: return marlo->getCurrent(&value) == 0 && txFaultsToText(marlo->latchedFaults()).empty();
             }
           }},
          [&](uint64_t after) { return Accesses(after); });
  EXPECT_EQ(run.failures, 0) << testing::PrintToString(Errors(0));
  EXPECT_TRUE(marlo->isKickThreadRunning());
  EXPECT_TRUE(sensor->isStreaming());
  EXPECT_EQ(TxState()["watchdog_trips"], "0");
  // Gone without a kick period more.
  ASSERT_TRUE(kickClock.waitForSleep(start + (kicks + 1) * Marlo3::kKickPeriod));
  testing::internal::CaptureStdout();
  StopDriver();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Marlo3] KickThread terminated.\n");
}

bool IsBridge(const std::string& name) {
  return name == "SENSOR_SETTINGS.SPI_NB_OF_WORDS" || name == "CMD.STBY" || name.rfind("LASER_DRIVER.LD_", 0) == 0;
}

TEST_F(TxBoardTest, GlimwickBridgeAndWatchWhileTheSensorStreamsStopsAndStarts) {
  // The temperature conversions take the board's time from the host.
  BringUpTx(TxKind::kGlimwick, "", "", TxTime::kHostWithoutWatchdog);
  const TxClock::time_point start = kickClock.now();
  MakeGlimwick();
  ASSERT_FALSE(HasFatalFailure());
  // The watch asleep until its first pass, before the clock moves: a watch
  // thread that started late would take the moved time as its start and sleep
  // past the one advance.
  ASSERT_TRUE(kickClock.waitForSleep(start + Glimwick::kWatchPeriod));
  ASSERT_EQ(sensor->setProfile(1), 0);
  const uint64_t watchReads = TxNumber("status_reads");
  std::atomic<int> toggles{0}, exposure{0}, operation{0};
  bool watched = false;
  Concurrent run(20);
  // The streaming warnings of refused writes go to standard output.
  testing::internal::CaptureStdout();
  // Until the watch has looked once, among enough of everything else.
  run.Until(
      LastAccess(),
      [&] {
        if (!watched && operation > 50) {
          kickClock.advance(Glimwick::kWatchPeriod);
          watched = true;
        }
        const bool watchRead = watched && TxNumber("status_reads") > watchReads;
        return lacking({{toggles, 10}, {exposure, 100}, {operation, 250}, {watchRead, 1}});
      },
          {[&] {
             std::this_thread::sleep_for(40ms);
             ++toggles;
             return (sensor->isStreaming() ? sensor->stopStreaming() : sensor->startStreaming()) == 0;
           },
           [&] {
             std::this_thread::sleep_for(3ms);
             return sensor->setExposureTime(0, CTX_PARAM_EXPOSURE_LONG, 0.1 + 0.01 * (++exposure % 40)) == 0;
           },
           [&] {
             double value = 0;
             uint8_t byte = 0;
             TxFaultFlags faults;
             std::this_thread::sleep_for(2ms);
             switch (++operation % 5) {
               // Right after a start the sensor's mirror may not hold the driver yet:
               // the value is checked where the state is known.
               case 0: return glimwick->getTemperature(&value) == 0;
               case 1: return glimwick->getLatchedFaults(&faults) == 0 && txFaultsToText(faults).empty();
               case 2: return glimwick->getCurrent(&value) == 0;
               case 3: return glimwick->spiRead(8, 1, &byte) == 0;
               default: {
                 const uint8_t current = 139;
                 return glimwick->spiWrite(8, 1, &current) == 0;
               }
             }
           }},
          [&](uint64_t after) { return Accesses(after); },
          [&] {
            return "toggles " + std::to_string(toggles) + ", exposures " + std::to_string(exposure) + ", operations " +
                   std::to_string(operation) + ", watch reads " + std::to_string(TxNumber("status_reads") - watchReads);
          });
  const std::string warnings = testing::internal::GetCapturedStdout();
  // A failure meanwhile was said there too.
  if (HasFailure()) std::fputs(warnings.c_str(), stdout);
  EXPECT_EQ(run.failures, 0) << testing::PrintToString(Errors(0));
  EXPECT_TRUE(glimwick->isKickThreadRunning());

  std::vector<Access>& accesses = run.accesses;
  for (size_t k = 1; k < accesses.size(); ++k) {
    ASSERT_EQ(accesses[k].seq, accesses[k - 1].seq + 1) << "the access log lost entries";
  }
  accesses.erase(std::remove_if(accesses.begin(), accesses.end(), [](const Access& a) { return a.indexOnly; }),
                 accesses.end());
  // Each transfer: the state, its start and count, then only its own
  // command and buffer accesses, as many as it counted.
  int transfers = 0, conversions = 0;
  for (size_t k = 0; k < accesses.size(); ++k) {
    if (!accesses[k].write || accesses[k].name != "SENSOR_SETTINGS.SPI_START_ADDRESS") continue;
    ++transfers;
    ASSERT_GT(k, 0u);
    EXPECT_EQ(accesses[k - 1].name, "STATUS_SENSOR.SYSTEM_FSM") << k;
    ASSERT_LT(k + 1, accesses.size());
    ASSERT_EQ(accesses[k + 1].name, "SENSOR_SETTINGS.SPI_NB_OF_WORDS") << k;
    const uint64_t count = accesses[k + 1].value;
    uint64_t buffer = 0;
    size_t end = k + 2;
    for (; end < accesses.size() && IsBridge(accesses[end].name); ++end) {
      if (accesses[end].name.rfind("LASER_DRIVER.", 0) == 0) ++buffer;
    }
    EXPECT_EQ(buffer, count) << "transfer at " << k << " ends at " << accesses[end < accesses.size() ? end : k].name;
  }
  // Each temperature conversion, from its start to its result, holds the
  // sensor: only bridge transfers and their state reads in between.
  for (size_t k = 0; k < accesses.size(); ++k) {
    const Access& a = accesses[k];
    if (!a.write || a.name != "LASER_DRIVER.LD_19" || (a.value & 0x20) == 0) continue;
    ++conversions;
    size_t end = k + 1;
    for (; end < accesses.size() && accesses[end].name != "LASER_DRIVER.LD_21"; ++end) {
      const std::string& name = accesses[end].name;
      EXPECT_TRUE(IsBridge(name) || name == "STATUS_SENSOR.SYSTEM_FSM" || name == "SENSOR_SETTINGS.SPI_START_ADDRESS")
          << name << " inside the conversion at " << k;
    }
    EXPECT_LT(end, accesses.size());
  }
  EXPECT_GT(transfers, 50);
  EXPECT_GT(conversions, 0);

  // Gone without waiting out the watch's sleep after its pass: the kick
  // clock stands still.
  ASSERT_TRUE(kickClock.waitForSleep(start + 2 * Glimwick::kWatchPeriod));
  testing::internal::CaptureStdout();
  StopDriver();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Glimwick] KickThread terminated.\n");
}

}  // namespace
}  // namespace sensor_test

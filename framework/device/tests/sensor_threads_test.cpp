// The sensor device shared by three threads, as the GUI's controls, a Tx
// driver's SPI bridge and the camera's start and stop share it: every
// sequence holds the device's lock, so none lands inside another, which the
// simulated sensor's access log shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "sensor_board.h"
#include "wait_until.h"

namespace sensor_test {
namespace {

const char kFsm[] = "quillfin_userinterface.STATUS_SENSOR.SYSTEM_FSM";
const char kStart[] = "quillfin_userinterface.SENSOR_SETTINGS.SPI_START_ADDRESS";
const char kCount[] = "quillfin_userinterface.SENSOR_SETTINGS.SPI_NB_OF_WORDS";

TEST_F(SensorBoard, ControlsBridgeAndStreamingNeverInterleave) {
  BringUp();
  Boot();
  ASSERT_EQ(sensor->setProfile(1), 0);
  Errors(0);
  const uint64_t mark = LastAccess();
  std::atomic<int> controlRounds{0}, toggles{0}, bridgeSequences{0};
  std::atomic<bool> controlsDone{false};
  Concurrent run(8);
  run.Until(
      mark, [&] { return lacking({{std::min(controlRounds.load(), 8), 8}, {controlsDone, 1}, {toggles, 6}}); },
      {[&] {
         const int i = controlRounds++;
         if (i >= 8) {
           controlsDone = true;
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
           return true;
         }
         bool ok = sensor->setExposureTime(static_cast<uint8_t>(i % 3), CTX_PARAM_EXPOSURE_LONG, 0.1 + 0.02 * i) == 0;
         // Mostly while streaming, so the interlock stops and starts around it.
         waitUntil([&] { return sensor->isStreaming(); }, std::chrono::milliseconds(200));
         const uint8_t offsets[6] = {0, 2, 4, 6, 8, static_cast<uint8_t>(i)};
         ok = sensor->setPhasePattern(static_cast<uint8_t>(i), 8, 4, 1, offsets) == 0 && ok;
         double exposure = 0;
         return sensor->getContextParameters(0, CTX_PARAM_EXPOSURE_LONG, &exposure) == 0 && ok;
       },
       [&] {
         ++toggles;
         const bool ok = (sensor->isStreaming() ? sensor->stopStreaming() : sensor->startStreaming()) == 0;
         std::this_thread::sleep_for(std::chrono::milliseconds(3));
         return ok;
       },
       // As the Tx driver's SPI bridge, for as long as the others run: the
       // sensor's state, then a transfer set-up that must read back as
       // written, the state unchanged.
       [&] {
         const int i = bridgeSequences % 100;
         bool ok = true;
         {
           auto lock = sensorDevice->lock();
           uint64_t before = 0, after = 0, start = 0, count = 0;
           ok = sensorDevice->mapRead(kFsm, &before) == 0 && sensorDevice->mapWrite(kStart, i) == 0 &&
                sensorDevice->mapWrite(kCount, 100 + i) == 0 && sensorDevice->mapRead(kStart, &start) == 0 &&
                sensorDevice->mapRead(kCount, &count) == 0 && sensorDevice->mapRead(kFsm, &after) == 0 &&
                before == after && start == static_cast<uint64_t>(i) && count == static_cast<uint64_t>(100 + i);
         }
         ++bridgeSequences;
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
         return ok;
       }},
      [&](uint64_t after) { return Accesses(after); });
  std::vector<Access>& accesses = run.accesses;
  const int failures = run.failures;
  EXPECT_EQ(failures, 0) << testing::PrintToString(Errors(0));

  // In the sensor's log each bridge sequence is whole.
  ASSERT_FALSE(accesses.empty());
  for (size_t k = 0; k < accesses.size(); ++k) {
    ASSERT_EQ(accesses[k].seq, (k == 0 ? mark : accesses[k - 1].seq) + 1) << "the access log lost entries";
  }
  // Reads and writes of data, in order.
  accesses.erase(std::remove_if(accesses.begin(), accesses.end(), [](const Access& a) { return a.indexOnly; }),
                 accesses.end());
  int bridges = 0;
  for (size_t k = 0; k < accesses.size(); ++k) {
    if (accesses[k].write && accesses[k].name == "SENSOR_SETTINGS.SPI_START_ADDRESS") {
      ++bridges;
      ASSERT_GT(k, 0u);
      ASSERT_LT(k + 4, accesses.size());
      EXPECT_EQ(accesses[k - 1].name, "STATUS_SENSOR.SYSTEM_FSM") << k;
      EXPECT_TRUE(accesses[k + 1].write && accesses[k + 1].name == "SENSOR_SETTINGS.SPI_NB_OF_WORDS") << k;
      EXPECT_EQ(accesses[k + 2].name, "SENSOR_SETTINGS.SPI_START_ADDRESS") << k;
      EXPECT_EQ(accesses[k + 3].name, "SENSOR_SETTINGS.SPI_NB_OF_WORDS") << k;
      EXPECT_EQ(accesses[k + 4].name, "STATUS_SENSOR.SYSTEM_FSM") << k;
    }
  }
  EXPECT_EQ(bridges, bridgeSequences);
  // Each phase pattern's nine writes follow one another: nothing of the
  // bridge or of the stream's start and stop came between.
  int patterns = 0;
  for (size_t k = 0; k < accesses.size(); ++k) {
    if (!accesses[k].write || accesses[k].name != "STREAM_STATICS.PHASE_START_0") continue;
    ++patterns;
    ASSERT_LT(k + 8, accesses.size());
    for (size_t i = 1; i < 9; ++i) {
      const std::string expected = i < 3 ? "STREAM_STATICS.PHASE_START_" + std::to_string(i)
                                         : "STREAM_STATICS.COL_PHASE_OFFSET_" + std::to_string(i - 3);
      EXPECT_TRUE(accesses[k + i].write && accesses[k + i].name == expected)
          << k + i << ": " << accesses[k + i].name << " where " << expected << " belongs";
    }
  }
  EXPECT_EQ(patterns, 8);
}

}  // namespace
}  // namespace sensor_test

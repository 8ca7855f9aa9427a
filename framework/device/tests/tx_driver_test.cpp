// The Tx drivers' decoders without a board: the DAC table and the current to
// DAC code, temperatures, board states, latched-fault bits and their text;
// the steady clock the kick threads and the capture back-off sleep on.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "marlo3.h"
#include "wait_until.h"

namespace {

TEST(Marlo3Dac, TableIsZeroBelowCode70ThenRisesToAbove4_5) {
  const Marlo3::DacTable& table = Marlo3::dacTable();
  for (int i = 0; i < 70; ++i) EXPECT_EQ(table[i], 0.0) << i;
  EXPECT_NEAR(table[70], 0.005163, 1e-6);
  EXPECT_NEAR(table[128], 0.000533 * 128 * 128 - 0.000001159 * 128 * 128 * 128 - 0.04326 * 128 + 0.8192, 1e-12);
  EXPECT_NEAR(table[255], 5.2280, 1e-3);
  for (int i = 71; i < 256; ++i) EXPECT_GT(table[i], table[i - 1]) << i;
}

TEST(Marlo3Dac, CurrentGoesToTheNearestCodeATieToTheHigher) {
  const Marlo3::DacTable& table = Marlo3::dacTable();
  EXPECT_EQ(Marlo3::dacCode(0), 0);
  // Below the first driving code's current: the nearer of code 69 (0) and 70.
  EXPECT_EQ(Marlo3::dacCode(0.002), 69);
  EXPECT_EQ(Marlo3::dacCode(0.004), 70);
  EXPECT_EQ(Marlo3::dacCode(4.5), 210);  // 4.5064 A, nearer than code 209's 4.4789 A
  int ties = 0;
  for (int i = 71; i < 256; ++i) {
    const double low = table[i - 1], high = table[i], middle = (low + high) / 2;
    if (i < 255) {
      EXPECT_EQ(Marlo3::dacCode(high), i);
    }
    EXPECT_EQ(Marlo3::dacCode(std::nextafter(middle, 0.0)), i - 1) << i;
    EXPECT_EQ(Marlo3::dacCode(std::nextafter(middle, 10.0)), i) << i;
    if (middle - low == high - middle) {
      ++ties;
      EXPECT_EQ(Marlo3::dacCode(middle), i) << i;
    }
  }
  EXPECT_GT(ties, 0);
  // From the table's last current on no code exceeds it: 0 (only beyond
  // what setCurrent accepts).
  EXPECT_EQ(Marlo3::dacCode(table[255]), 0);
}

TEST(TxDecoding, TemperaturesAre12BitTwosComplementSixteenthsOfADegree) {
  const struct {
    uint16_t raw;  // the 12-bit value, in the upper bits of MSB:LSB
    double celsius;
  } cases[] = {{0x190, 25.0}, {0xFFF, -0.0625}, {0x000, 0.0}, {0x7FF, 127.9375}, {0x800, -128.0}, {0xE70, -25.0}};
  for (const auto& c : cases) {
    const uint16_t word = static_cast<uint16_t>(c.raw << 4 | 0xF);  // the low nibble is not part of it
    EXPECT_EQ(tx_detail::temperatureOf(static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)), c.celsius)
        << std::hex << c.raw;
  }
}

TEST(TxDecoding, StatusBitsGiveTheBoardState) {
  // Bit 0 armed, bit 1 ready, bit 2 fault: not ready or a fault is state 2.
  const uint8_t expected[8] = {2, 2, 1, 0, 2, 2, 2, 2};
  for (uint8_t status = 0; status < 8; ++status) EXPECT_EQ(tx_detail::stateOf(status), expected[status]) << +status;
  EXPECT_EQ(tx_detail::stateOf(0xF3), 0);
}

TEST(TxDecoding, LatchedFaultBitsGiveFlags0To16) {
  TxFaultFlags faults;
  tx_detail::decodeFpgaFaults(0xFF, 0xFF, 0xFF, &faults);
  for (int i = 0; i < TX_FAULT_COUNT; ++i) EXPECT_EQ(faults.flag[i], i <= TX_FAULT_VCSEL_CAP ? 1 : 0) << i;

  // One bit at a time: {register, bit, flag}; bit 4 of the second register is no flag.
  const int bits[][3] = {{0, 0, 0},  {0, 5, 5},   {1, 0, 6},   {1, 3, 9},   {1, 4, -1},
                         {1, 5, 10}, {1, 7, 12},  {2, 0, 13},  {2, 3, 16},  {0, 6, -1}, {2, 4, -1}};
  for (const auto& b : bits) {
    uint8_t registers[3] = {};
    registers[b[0]] = static_cast<uint8_t>(1 << b[1]);
    TxFaultFlags one;
    tx_detail::decodeFpgaFaults(registers[0], registers[1], registers[2], &one);
    for (int i = 0; i < TX_FAULT_COUNT; ++i) {
      EXPECT_EQ(one.flag[i], i == b[2] ? 1 : 0) << "register " << b[0] << " bit " << b[1] << " flag " << i;
    }
  }
}

TEST(TxDecoding, FaultTextNamesTheLatchedFlagsInOrder) {
  TxFaultFlags faults;
  EXPECT_EQ(txFaultsToText(faults), "");
  faults.flag[TX_FAULT_ITO_EM] = 1;
  faults.flag[TX_FAULT_CLK_DEF] = 1;
  EXPECT_EQ(txFaultsToText(faults), "CLK_DEF ITO_EM ");
  for (uint8_t& flag : faults.flag) flag = 1;
  EXPECT_EQ(txFaultsToText(faults),
            "CLK_DEF WATCHDOG LOW_TEMP I2C_DEFAULT DRV_CURR_ON VCSEL_CURR_FB_N STROBE_LOW_STATE_UDF STROBE_RATIO_OVF "
            "STROBE_HIGH_STATE_OVF THSD UVP OVP OVC_DC OVC_BURST PWR_OK DRV_ALERT VCSEL_CAP OC_EM DIF_EM VCC_EM "
            "APC1_EM APC2_EM LVDS_EM ITO_EM ");
}

// A wait that returned at once would leave its callers spinning until their
// deadline; one that missed the wake-up would make a stop wait for it.
TEST(TxSteadyClock, AWaitBlocksUntilItsDeadlineAndAWakeUpEndsItBefore) {
  TxClock& clock = TxClock::steady();
  std::mutex mutex;
  std::condition_variable wake;
  {
    // Nothing wakes it, so no slow machine makes it return before.
    std::unique_lock<std::mutex> lock(mutex);
    const TxClock::time_point deadline = clock.now() + std::chrono::milliseconds(100);
    clock.waitUntil(wake, lock, deadline);
    const auto early = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock.now());
    EXPECT_LE(early.count(), 0) << "returned " << early.count() << " us before its deadline";
    EXPECT_TRUE(lock.owns_lock());
  }

  bool waiting = false;
  TxClock::time_point deadline, returned;
  std::thread sleeper([&] {
    std::unique_lock<std::mutex> lock(mutex);
    deadline = clock.now() + kHangLimit;
    waiting = true;
    clock.waitUntil(wake, lock, deadline);
    returned = clock.now();
  });
  // The sleeper gives up the lock only inside its wait.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> guard(mutex);
    return waiting;
  }));
  wake.notify_all();  // what a stop does, after setting its flag under the lock
  sleeper.join();
  EXPECT_LT(returned, deadline) << "the wake-up did not end the wait";
}

}  // namespace

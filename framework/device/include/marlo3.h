// Driver of the FPGA-based Tx board (map root FPGA_marloV3) on its "V2W8"
// device: identity, temperature, drive current through the DAC table, status,
// latched faults, safety thresholds, watchdog limit, arming, and the kick
// thread that reads the board's status every 20 ms, which keeps its watchdog
// from tripping.
#pragma once

#include <array>

#include "tx_driver.h"

// What the last kick found.
struct TxSnapshot {
  uint64_t uid = 0;
  double temperature = 0;
  uint8_t state = 0;
  std::string faultText;
  double current = 0;
};

class Marlo3 : public TxFpgaDriver {
 public:
  static constexpr std::chrono::milliseconds kKickPeriod{20};
  static constexpr double kMaxCurrent = 4.5;

  // Reads the identity, starts the kick thread and arms a disarmed board.
  // Never fails. clock: the kick thread's (null: the steady clock).
  explicit Marlo3(HexLinkDevice* device, TxClock* clock = nullptr);
  // Returns at once: the kick thread is woken and joined.
  ~Marlo3() override;

  int64_t getTemperature(double* temperature) override;
  int64_t getCurrent(double* current) override;
  int64_t getLatchedFaults(TxFaultFlags* faults) override;
  int64_t convertRaw(double raw, double* value) override;
  // 0 to 4.5: the nearest DAC code (a tie takes the higher one).
  int64_t setCurrent(double current) override;

  // One status burst into the snapshot and the latched faults.
  int64_t kick();
  TxSnapshot snapshot() const;

  // Current of each DAC code.
  using DacTable = std::array<double, 256>;
  static const DacTable& dacTable();
  // The DAC code setCurrent writes for a current within 0 to 4.5.
  static uint8_t dacCode(double current);

 protected:
  void KickThread() override;

 private:
  TxSnapshot snapshot_;  // under mutex_
};

// Drivers of the camera module's illumination (Tx) board: the abstract Tx,
// its identity, latched faults and safety thresholds, and the part both Tx
// boards share (their FPGA's status, fault, safety and identity registers on
// the board's "V2W8" device, the start-up state check and the kick thread).
//
// Errors go onto the device access library's error stack (hexLinkPrint);
// informational lines to standard output.
//
// Locks: every multi-step sequence holds the device lock of the device it
// uses (HexLinkDevice::lock); where a sequence uses the Tx board and the
// sensor, the Tx board's lock is taken first. A driver's own mutex guards its
// kick results; it is taken last, never held while a device lock is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "hexlink_binding.h"

struct TxIdentity {
  uint16_t deviceId = 0;
  uint64_t uid = 0;
  uint64_t romDate = 0;  // year << 40 | month << 32 | day << 24 | hour << 16 | minute << 8 | second
  uint32_t testRevision = 0;
  bool eepromDataValid = false;
  bool flagA = false;
  bool laserClass1 = false;
};

// Latched faults, 1 when latched: 0 to 16 from the board's FPGA, 17 to 23
// from the Glimwick laser driver.
enum TxFault : uint8_t {
  TX_FAULT_CLK_DEF,
  TX_FAULT_WATCHDOG,
  TX_FAULT_LOW_TEMP,
  TX_FAULT_I2C_DEFAULT,
  TX_FAULT_DRV_CURR_ON,
  TX_FAULT_VCSEL_CURR_FB_N,
  TX_FAULT_STROBE_LOW_STATE_UDF,
  TX_FAULT_STROBE_RATIO_OVF,
  TX_FAULT_STROBE_HIGH_STATE_OVF,
  TX_FAULT_THSD,
  TX_FAULT_UVP,
  TX_FAULT_OVP,
  TX_FAULT_OVC_DC,
  TX_FAULT_OVC_BURST,
  TX_FAULT_PWR_OK,
  TX_FAULT_DRV_ALERT,
  TX_FAULT_VCSEL_CAP,
  TX_FAULT_OC_EM,
  TX_FAULT_DIF_EM,
  TX_FAULT_VCC_EM,
  TX_FAULT_APC1_EM,
  TX_FAULT_APC2_EM,
  TX_FAULT_LVDS_EM,
  TX_FAULT_ITO_EM,
  TX_FAULT_COUNT
};

struct TxFaultFlags {
  uint8_t flag[TX_FAULT_COUNT] = {};
};

// The names of the latched flags in flag order, each followed by one blank.
std::string txFaultsToText(const TxFaultFlags& faults);

struct TxSafetyThresholds {
  double strobeHighState = 0;
  double strobeLowState = 0;
  double strobeRatio = 0;
  double vcselCurrentFeedbackDelay = 0;
};

// The time of a driver's kick thread: the steady clock, or a test's clock
// that moves only when the test says.
class TxClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~TxClock() = default;
  virtual time_point now() = 0;
  // Waits on wake, with lock held, until the deadline or a notification; it
  // may return early, so the caller checks again.
  virtual void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point deadline) = 0;
  static TxClock& steady();
};

// Board states of Tx::getStatus.
constexpr uint8_t kTxStateArmed = 0;
constexpr uint8_t kTxStateDisarmed = 1;
constexpr uint8_t kTxStateFault = 2;

// Every operation returns 0, the device access library's code or the
// -1000000000 of a message pushed onto its error stack.
class Tx {
 public:
  virtual ~Tx() = default;
  virtual int64_t readEepromId(TxIdentity* identity) = 0;
  // Degrees Celsius.
  virtual int64_t getTemperature(double* temperature) = 0;
  virtual int64_t getCurrent(double* current) = 0;
  // 0 armed, 1 disarmed, 2 fault.
  virtual int64_t getStatus(uint8_t* state) = 0;
  virtual int64_t getLatchedFaults(TxFaultFlags* faults) = 0;
  virtual int64_t convertRaw(double raw, double* value) = 0;
  virtual int64_t getSafetyThresholds(TxSafetyThresholds* thresholds) = 0;
  virtual int64_t getWatchdogLimit(double* limit) = 0;
  virtual int64_t setCurrent(double current) = 0;
  // 0 arms the board, 1 disarms it.
  virtual int64_t setState(uint8_t state) = 0;

 protected:
  // The body of the driver's kick thread.
  virtual void KickThread() = 0;
};

// What both Tx boards share: their FPGA's registers under the map's root.
class TxFpgaDriver : public Tx {
 public:
  TxFpgaDriver(const TxFpgaDriver&) = delete;
  TxFpgaDriver& operator=(const TxFpgaDriver&) = delete;

  int64_t readEepromId(TxIdentity* identity) override;
  int64_t getStatus(uint8_t* state) override;
  int64_t getSafetyThresholds(TxSafetyThresholds* thresholds) override;
  int64_t getWatchdogLimit(double* limit) override;
  int64_t setState(uint8_t state) override;

  // The identity read at construction.
  const TxIdentity& identity() const { return identity_; }
  // The faults the kick thread found last.
  TxFaultFlags latchedFaults() const;
  // False once the kick thread has ended (stopped, a failed access or a fault).
  bool isKickThreadRunning() const { return kickRunning_; }
  HexLinkDevice* device() const { return device_; }

 protected:
  // root: the map's root ("FPGA_marloV3"); name: the board's name in
  // messages; clock: the kick thread's (null: the steady clock).
  TxFpgaDriver(HexLinkDevice* device, const char* root, const char* name, TxClock* clock);

  std::string reg(const char* name) const { return root_ + "." + name; }
  int64_t read(const char* name, uint64_t* value);
  int64_t write(const char* name, uint64_t value);
  // Flags 0 to 16 from LATCHED_FAULT_0 to _2.
  int64_t readFpgaFaults(TxFaultFlags* faults);
  // A disarmed, fault-free board is armed.
  void startupStateCheck();

  void startKickThread();
  // Wakes a sleeping kick thread and joins it. Every derived destructor calls
  // it first: the thread runs the derived class's code.
  void stopKickThread();
  // Sleeps until the deadline of the driver's clock; false when the driver
  // is being destroyed.
  bool sleepUntil(TxClock::time_point deadline);
  TxClock& clock() const { return *clock_; }
  // Reports the fault text of a board in state 2 ("[<name>] Errors: <text>"),
  // once, as the thread ends.
  void reportFaults(const std::string& text);

  HexLinkDevice* device_;
  TxIdentity identity_;
  TxFaultFlags faults_;           // under mutex_
  mutable std::mutex mutex_;      // the kick results; a leaf lock

 private:
  std::string root_;
  std::string name_;
  TxClock* clock_;
  std::thread kickThread_;
  std::atomic<bool> kickRunning_{false};
  std::mutex stopMutex_;
  std::condition_variable stopWake_;
  bool stop_ = false;  // under stopMutex_
};

// Decoders shared by the drivers and their tests.
namespace tx_detail {
// State 0, 1 or 2 of STATUS_REGISTERS.STATUS.
uint8_t stateOf(uint64_t status);
// Flags 0 to 16 from the three LATCHED_FAULT registers (bit 4 of the second unused).
void decodeFpgaFaults(uint8_t fault0, uint8_t fault1, uint8_t fault2, TxFaultFlags* faults);
// The 12-bit two's-complement temperature in the upper bits of MSB:LSB, in degrees.
double temperatureOf(uint8_t lsb, uint8_t msb);
// One line on standard output.
void printLine(const std::string& line);
}  // namespace tx_detail

/*
 * Talks to a light transmitter board by reading and writing named FPGA registers through a
 * HexLinkDevice, and turns raw bytes into states, fault flags, thresholds and identity fields.
 * Methods that need several registers hold the device lock across the whole sequence, and a
 * nonzero status from a read ends them at once. The pure decoding lives in tx_detail, apart from
 * device access. A background kick thread is started, slept and stopped here, with stop_, guarded
 * by stopMutex_, as its exit signal.
 */
#include "tx_driver.h"

#include <glog/logging.h>
#include <pthread.h>

#include <iostream>

namespace {

// The order must match the TxFaultFlags indexes, because txFaultsToText pairs name and flag by
// position alone.
const char* const kFaultNames[TX_FAULT_COUNT] = {
    "CLK_DEF",  "WATCHDOG", "LOW_TEMP", "I2C_DEFAULT", "DRV_CURR_ON", "VCSEL_CURR_FB_N", "STROBE_LOW_STATE_UDF",
    "STROBE_RATIO_OVF", "STROBE_HIGH_STATE_OVF", "THSD", "UVP", "OVP", "OVC_DC", "OVC_BURST", "PWR_OK",
    "DRV_ALERT", "VCSEL_CAP", "OC_EM", "DIF_EM", "VCC_EM", "APC1_EM", "APC2_EM", "LVDS_EM", "ITO_EM",
};

// CONTROL.FSM_CTRL values of setState 0 and 1.
constexpr uint64_t kFsmArm = 172, kFsmDisarm = 0;

}  // namespace

// Each name is followed by a space, so the text ends in one; with no flag set it is empty.
std::string txFaultsToText(const TxFaultFlags& faults) {
  std::string text;
  for (int i = 0; i < TX_FAULT_COUNT; ++i) {
    if (faults.flag[i] != 0) text += std::string(kFaultNames[i]) + " ";
  }
  return text;
}

namespace tx_detail {

// Bit 1 must be set and bit 2 clear, or the result is a fault whatever bit 0 says. So 3 is armed,
// 2 is disarmed, and 0 or 7 is a fault.
uint8_t stateOf(uint64_t status) {
  if ((status & 2) == 0 || (status & 4) != 0) return kTxStateFault;
  return (status & 1) == 0 ? kTxStateDisarmed : kTxStateArmed;
}

// Writes flags 0 to 16 only and leaves the later ones as the caller had them. For example, fault1
// = 0x20 has bit 5 set, which sets flag 10, UVP.
void decodeFpgaFaults(uint8_t fault0, uint8_t fault1, uint8_t fault2, TxFaultFlags* faults) {
  // {register, bit} of flags 0 to 16.
  static const uint8_t kBits[][2] = {
      {0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5},          // LATCHED_FAULT_0
      {1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 5}, {1, 6}, {1, 7},  // LATCHED_FAULT_1, bit 4 unused
      {2, 0}, {2, 1}, {2, 2}, {2, 3},                          // LATCHED_FAULT_2
  };
  const uint8_t registers[3] = {fault0, fault1, fault2};
  for (size_t i = 0; i < sizeof kBits / sizeof kBits[0]; ++i) {
    faults->flag[i] = (registers[kBits[i][0]] >> kBits[i][1]) & 1;
  }
}

// The reading is a 12-bit two's complement number in the upper bits of the pair, in steps of
// 0.0625. Bytes 0x19, 0x00 (msb first) give 0x190 = 400, so 25.0; 0xE7, 0x00 give 0xE70, less
// 0x1000 is -400, so -25.0.
double temperatureOf(uint8_t lsb, uint8_t msb) {
  const int raw = (msb << 8 | lsb) >> 4;
  return (raw >= 0x800 ? raw - 0x1000 : raw) * 0.0625;
}

void printLine(const std::string& line) { std::cout << line + "\n" << std::flush; }

}  // namespace tx_detail

TxClock& TxClock::steady() {
  class Steady : public TxClock {
   public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point deadline) override {
      // May return before the deadline on a notify or a spurious wake, so callers must recheck
      // their condition.
      wake.wait_until(lock, deadline);
    }
  };
  static Steady clock;
  return clock;
}

// Reads the identity registers during construction, so the device must already be usable. A null
// clock selects the steady one.
TxFpgaDriver::TxFpgaDriver(HexLinkDevice* device, const char* root, const char* name, TxClock* clock)
    : device_(device), root_(root), name_(name), clock_(clock != nullptr ? clock : &TxClock::steady()) {
  readEepromId(&identity_);
}

// Returns a copy made under the mutex, so the caller can use it without holding a lock.
TxFaultFlags TxFpgaDriver::latchedFaults() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return faults_;
}

int64_t TxFpgaDriver::read(const char* name, uint64_t* value) { return device_->mapRead(reg(name).c_str(), value); }

int64_t TxFpgaDriver::write(const char* name, uint64_t value) { return device_->mapWrite(reg(name).c_str(), value); }

int64_t TxFpgaDriver::readEepromId(TxIdentity* identity) {
  auto guard = device_->lock();
  uint64_t id[10] = {}, rom[6] = {}, data[4] = {};
  for (int i = 0; i < 10; ++i) {
    const std::string name = "E2P_ID.E2P_ID_" + std::to_string(i);
    if (const int64_t status = read(name.c_str(), &id[i])) return status;
  }
  const char* const romNames[6] = {"ROM.YEAR", "ROM.MONTH", "ROM.DAY", "ROM.HOUR", "ROM.MINUTE", "ROM.SECOND"};
  for (int i = 0; i < 6; ++i) {
    if (const int64_t status = read(romNames[i], &rom[i])) return status;
  }
  for (int i = 0; i < 4; ++i) {
    const std::string name = "E2P_DATA.E2P_DATA_" + std::to_string(i + 1);
    if (const int64_t status = read(name.c_str(), &data[i])) return status;
  }
  // Masking to one byte keeps stray upper bits from spilling into neighbouring fields in the
  // shifts below.
  for (uint64_t& byte : id) byte &= 0xFF;
  for (uint64_t& byte : rom) byte &= 0xFF;
  for (uint64_t& byte : data) byte &= 0xFF;

  TxIdentity& out = *identity;
  out.deviceId = static_cast<uint16_t>(id[1] << 8 | id[0]);
  // The byte order is not sequential: id[2] is the highest byte and id[8] the lowest.
  out.uid = id[2] << 56 | id[3] << 48 | id[4] << 40 | id[7] << 32 | id[6] << 24 | id[5] << 16 | id[9] << 8 | id[8];
  out.romDate = rom[0] << 40 | rom[1] << 32 | rom[2] << 24 | rom[3] << 16 | rom[4] << 8 | rom[5];
  out.testRevision = static_cast<uint32_t>(data[0] << 24 | data[1] << 16 | data[2] << 8 | (data[3] & 3));
  // An upper nibble of 10 marks the data as valid, and both flags below stay false without it.
  // With data[3] = 0xA9 the data is valid, flagA is false, laserClass1 is true and the revision's
  // low byte is 1.
  out.eepromDataValid = (data[3] >> 4) == 10;
  out.flagA = out.eepromDataValid && (data[3] & 4) != 0;
  out.laserClass1 = out.eepromDataValid && (data[3] & 8) != 0;
  return 0;
}

int64_t TxFpgaDriver::getStatus(uint8_t* state) {
  uint64_t status = 0;
  if (const int64_t result = read("STATUS_REGISTERS.STATUS", &status)) return result;
  *state = tx_detail::stateOf(status);
  return 0;
}

int64_t TxFpgaDriver::readFpgaFaults(TxFaultFlags* faults) {
  auto guard = device_->lock();
  uint64_t latched[3] = {};
  const char* const names[3] = {"STATUS_REGISTERS.LATCHED_FAULT_0", "STATUS_REGISTERS.LATCHED_FAULT_1",
                                "STATUS_REGISTERS.LATCHED_FAULT_2"};
  for (int i = 0; i < 3; ++i) {
    if (const int64_t status = read(names[i], &latched[i])) return status;
  }
  // Decoding waits until all three reads succeed, so a failure leaves the caller's flags
  // unchanged.
  tx_detail::decodeFpgaFaults(static_cast<uint8_t>(latched[0]), static_cast<uint8_t>(latched[1]),
                              static_cast<uint8_t>(latched[2]), faults);
  return 0;
}

// Fields are filled as their registers arrive, so use the result only when 0 is returned.
int64_t TxFpgaDriver::getSafetyThresholds(TxSafetyThresholds* thresholds) {
  auto guard = device_->lock();
  uint64_t lsb = 0, msb = 0;
  if (const int64_t status = read("SAFETY.STROBE_HIGHSTATE_THR_LSB", &lsb)) return status;
  if (const int64_t status = read("SAFETY.STROBE_HIGHSTATE_THR_MSB", &msb)) return status;
  thresholds->strobeHighState = static_cast<double>(msb * 256 + lsb) * 0.000001;
  if (const int64_t status = read("SAFETY.STROBE_LOWSTATE_THR_LSB", &lsb)) return status;
  if (const int64_t status = read("SAFETY.STROBE_LOWSTATE_THR_MSB", &msb)) return status;
  thresholds->strobeLowState = static_cast<double>(msb * 256 + lsb) * 0.000001;
  uint64_t ratio[3] = {};
  for (int i = 0; i < 3; ++i) {
    const std::string name = "SAFETY.STROBE_RATIO_THR_" + std::to_string(i);
    if (const int64_t status = read(name.c_str(), &ratio[i])) return status;
  }
  // Three bytes, lowest first, in units of 1/100000: 0x50, 0xC3, 0x00 make 50000, so 0.5.
  thresholds->strobeRatio = static_cast<double>(ratio[2] << 16 | ratio[1] << 8 | ratio[0]) / 100000;
  uint64_t delay = 0;
  if (const int64_t status = read("SAFETY.VCSEL_CURR_FB_N_DELAY_THR", &delay)) return status;
  thresholds->vcselCurrentFeedbackDelay = static_cast<double>(delay) / 1000000;
  return 0;
}

int64_t TxFpgaDriver::getWatchdogLimit(double* limit) {
  uint64_t value = 0;
  if (const int64_t status = read("SAFETY.WATCHDOG_LIMIT", &value)) return status;
  *limit = static_cast<double>(value) * 0.02;
  return 0;
}

// State 0 writes the arm value and 1 the disarm value. Anything higher is rejected before the
// register is touched.
int64_t TxFpgaDriver::setState(uint8_t state) {
  if (state > 1) {
    return hexLinkPrint("[Error][%s]: state is invalid ([0x%02x, 0x%02x]), got 0x%02x", name_.c_str(), 0, 1, state);
  }
  return write("CONTROL.FSM_CTRL", state == 0 ? kFsmArm : kFsmDisarm);
}

// Arms only a board that reports disarmed; a fault state or a failed read writes nothing. The lock
// keeps the check and the write together.
void TxFpgaDriver::startupStateCheck() {
  auto guard = device_->lock();
  uint64_t status = 0;
  if (read("STATUS_REGISTERS.STATUS", &status) != 0) return;
  if (tx_detail::stateOf(status) == kTxStateDisarmed) write("CONTROL.FSM_CTRL", kFsmArm);
}

// ---- Kick thread -------------------------------------------------------------------

void TxFpgaDriver::startKickThread() {
  // Set before the thread exists, so that it cannot overwrite the false stored when KickThread
  // returns.
  kickRunning_ = true;
  kickThread_ = std::thread([this] {
    // Named for the camera, not after whichever thread brought the board up.
    pthread_setname_np(pthread_self(), "tof-tx-kick");
    KickThread();
    kickRunning_ = false;
  });
}

void TxFpgaDriver::stopKickThread() {
  {
    // Changing stop_ under the mutex keeps sleepUntil from missing the wake between its check and
    // its wait.
    std::lock_guard<std::mutex> guard(stopMutex_);
    stop_ = true;
  }
  stopWake_.notify_all();
  // Skips a thread that was not started or is already joined. The kick thread must not call this,
  // as it would join itself.
  if (kickThread_.joinable()) kickThread_.join();
}

// Returns true once the deadline has passed and false as soon as a stop is requested. The loop
// absorbs early wakes, and a past deadline returns without waiting.
bool TxFpgaDriver::sleepUntil(TxClock::time_point deadline) {
  std::unique_lock<std::mutex> guard(stopMutex_);
  while (!stop_ && clock_->now() < deadline) clock_->waitUntil(stopWake_, guard, deadline);
  return !stop_;
}

void TxFpgaDriver::reportFaults(const std::string& text) {
  const std::string line = "[" + name_ + "] Errors: " + text;
  // Passed through "%s" so that a percent sign in the text is not read as a format.
  hexLinkPrint("%s", line.c_str());
  // Streaming goes on without light: say so now, not at some later failure.
  LOG(ERROR) << line;
}

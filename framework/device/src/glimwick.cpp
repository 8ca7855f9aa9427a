/*
 * Drives a laser driver chip that is reached only through the image sensor, whose registers act as
 * an SPI bridge. Construction routes sensor signals, checks the laser id, then copies settings
 * from an EEPROM into the driver and, if needed, the sensor, and only then starts a watch thread.
 * Reads and writes of driver registers go through bridgeRead and bridgeWrite, which look at the
 * sensor's state first: in standby they run a bridge command, otherwise reads use the sensor's
 * mirror and writes are skipped. Where both locks are needed, the Tx board's is taken before the
 * sensor's.
 */
#include "glimwick.h"

#include <string>

namespace {

constexpr uint32_t kWaitTimeoutMs = 5000;
constexpr uint32_t kWaitPollMs = 10;
constexpr uint32_t kEepromChunk = 1024;
// The sensor's software standby (STATUS_SENSOR.SYSTEM_FSM), the only state in
// which the bridge's commands reach the laser driver.
constexpr uint64_t kFsmStandby = 7;

// Laser-driver registers.
constexpr uint8_t kLdCurrent = 8;
constexpr uint8_t kLdTemperatureControl = 19;  // bits 7:6 gain, bits 5:4 conversion
constexpr uint8_t kLdTemperatureHigh = 20;     // also busy while 64 or more
constexpr uint8_t kLdFaults = 35;              // bits 0 to 2 id, bits 3 to 7 latched faults
constexpr uint8_t kLdFaults2 = 36;             // bits 0 and 1 latched faults
constexpr uint8_t kLdIdLow = 41;
constexpr uint8_t kLdIdReadout = 37;  // set to 1 before the id is read

constexpr int kConversionPasses = 101;
// Indexed by the top two bits of the control register: 0x80 >> 6 is 2, which gives 0.742 per
// count.
constexpr double kTemperatureGain[4] = {0.186, 0.371, 0.742, 1.48};

// EEPROM layout: register images, marks and the sensor's safety words.
struct EepromBlock {
  uint8_t start, count;
};
// Each start is both the EEPROM address and the first driver register. The blocks cover 0 to 19,
// 37 to 40 and 42 to 50, so the temperature result, the fault registers and the low id register
// are not overwritten.
constexpr EepromBlock kDriverImages[] = {{0, 20}, {37, 4}, {42, 9}};
// The marks and the revision take two bytes each and the safety words twelve, so 55 to 66 hold the
// words and the next mark starts at 67.
constexpr uint8_t kCalibratedMark = 51, kPatchRevision = 53, kSafetyWords = 55, kSafetyMark = 67;

std::string sensorReg(const std::string& name) { return "quillfin_userinterface." + name; }

std::string ldReg(const char* block, unsigned index) {
  return sensorReg(std::string(block) + ".LD_" + std::to_string(index));
}

// The bytes are widened before shifting, since a first byte of 128 or more would otherwise reach
// the sign bit of an int. Bytes 12 34 56 78 (hex) give 0x12345678.
uint32_t bigEndian32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

}  // namespace

// A constructor cannot return a code, so the outcome goes to status. After a failure the object
// still exists, but its watch thread was not started.
Glimwick::Glimwick(int64_t* status, HexLinkDevice* txDevice, HexLinkDevice* sensorDevice, CPlatformQzr* platform,
                   TxClock* clock)
    : TxFpgaDriver(txDevice, "FPGA_TX_Rovax", "Glimwick", clock), sensorDevice_(sensorDevice) {
  const int64_t result = construct(platform);
  if (status != nullptr) *status = result;
}

Glimwick::~Glimwick() { stopKickThread(); }

int64_t Glimwick::construct(CPlatformQzr* platform) {
  int64_t status = 0;
  // The platform keeps ownership of the device, so eeprom_ is valid only while the platform object
  // lives. 400 is the I2C speed in kHz and 8 the reset GPIO.
  eeprom_ = platform->openDevice(&status, "CCI", kEepromAddress, 0, 400, 1, 8, 0, nullptr);
  if (eeprom_ == nullptr) return status;
  {
    // The whole set-up is one sequence on the sensor; the EEPROM, on the
    // Tx board, is locked first.
    auto eepromGuard = eeprom_->lock();
    // The helpers below lock the sensor again on this thread, so the lock has to be re-entrant.
    auto sensorGuard = sensorDevice_->lock();
    // The value is not used; the read shows that the EEPROM answers before anything on the sensor
    // is changed.
    uint8_t first = 0;
    if ((status = eeprom_->read8(0, &first))) return status;
    if ((status = routeSensorSignals())) return status;
    if ((status = checkLaserId())) return status;
    uint8_t marks[2] = {};
    if ((status = readEeprom(kCalibratedMark, 2, marks))) return status;
    // hexLinkPrint records the text and returns the user error code, so this line also ends the
    // set-up as failed.
    if (marks[0] != 202 || marks[1] != 1) return hexLinkPrint("[Glimwick]: Error: Laser not calibrated");
    if ((status = loadDriverFromEeprom())) return status;
    if ((status = readEeprom(kSafetyMark, 2, marks))) return status;
    if (marks[0] != 90 || marks[1] != 254) {
      return hexLinkPrint("[Glimwick]: Error: No laser safety CRC available in EEPROM.");
    }
    if ((status = loadSafetyWords())) return status;
  }
  // Started after both guards have gone out of scope, because the thread takes the same locks.
  startKickThread();
  startupStateCheck();
  return 0;
}

// ---- Construction steps ----------------------------------------------------------

int64_t Glimwick::routeSensorSignals() {
  const std::pair<const char*, uint64_t> writes[] = {
      {"STREAM_STATICS.SIGNALS_CTRL.GPIO0_MAP", 80},
      {"STREAM_STATICS.SIGNALS_CTRL.GPIO1_MAP", 96},
      {"STREAM_STATICS.SIGNALS_CTRL.GPIO2_MAP", 16},
      {"STREAM_STATICS.SIGNALS_CTRL.GPIO3_MAP", 224},
  };
  for (const auto& [name, value] : writes) {
    if (const int64_t status = sensorWrite(name, value)) return status;
  }
  if (const int64_t status = sensorCommand("CMD.STBY.GPIO_CONFIG")) return status;
  if (const int64_t status = sensorWrite("STREAM_DYNAMICS.STROBE_START_DELAY_L", 65506)) return status;
  return sensorWrite("STREAM_STATICS.LASER_ID", 66820);
}

int64_t Glimwick::checkLaserId() {
  const uint8_t enable = 1;
  // configureWrite fails outside standby, so the set-up stops here rather than go on with a write
  // that was skipped.
  if (const int64_t status = configureWrite(kLdIdReadout, 1, &enable)) return status;
  uint8_t high = 0, low = 0;
  if (const int64_t status = spiRead(kLdFaults, 1, &high)) return status;
  if (const int64_t status = spiRead(kLdIdLow, 1, &low)) return status;
  // Bits 0 to 2 of the first register become bits 4 to 6, and the mask drops its latched faults.
  // With 0x0C and 5, 0xC0 & 0x7F is 0x40, and 0x40 | 5 is 0x45.
  if ((((high << 4) & 0x7F) | (low & 7)) != kLaserId) {
    return hexLinkPrint("[Glimwick]: Error: Laser ID different from 0x45");
  }
  return 0;
}

int64_t Glimwick::loadDriverFromEeprom() {
  for (const EepromBlock& block : kDriverImages) {
    // Must hold the largest count in kDriverImages, now 20.
    uint8_t bytes[32] = {};
    if (const int64_t status = readEeprom(block.start, block.count, bytes)) return status;
    if (const int64_t status = configureWrite(block.start, block.count, bytes)) return status;
  }
  return 0;
}

// The sensor's laser-safety words, unless its NVM mirror holds them already.
int64_t Glimwick::loadSafetyWords() {
  const char* const words[3] = {"NVM_MIRROR_CTM.LASER_SAFETY_0", "NVM_MIRROR_CTM.LASER_SAFETY_1",
                                "NVM_MIRROR_CTM.LASER_SAFETY_2"};
  bool present = true;
  for (const char* word : words) {
    uint64_t value = 0;
    if (const int64_t status = sensorRead(word, &value)) return status;
    // A single zero word counts as missing, and then all three are written again.
    present = present && value != 0;
  }
  if (present) return 0;

  uint64_t loaded = 0;
  if (const int64_t status = sensorRead("STATUS_SENSOR.FWPATCH_REVISION", &loaded)) return status;
  uint8_t revision[2] = {};
  if (const int64_t status = readEeprom(kPatchRevision, 2, revision)) return status;
  // High byte first: 0x12 and 0x34 stand for revision 0x1234. The comparison comes before any
  // write, so words meant for another patch never reach the sensor.
  const uint64_t expected = static_cast<uint64_t>(revision[0]) << 8 | revision[1];
  if (expected != loaded) {
    return hexLinkPrint("[Glimwick]: Error: EEPROM config is for FWP 0x%.4X, loaded FWP is 0x%.4X.",
                        static_cast<unsigned>(expected), static_cast<unsigned>(loaded));
  }
  uint8_t bytes[12] = {};
  if (const int64_t status = readEeprom(kSafetyWords, sizeof bytes, bytes)) return status;
  // Word i comes from bytes 4i to 4i + 3, so word 1 is read from EEPROM addresses 59 to 62.
  for (int i = 0; i < 3; ++i) {
    if (const int64_t status = sensorWrite(words[i], bigEndian32(bytes + 4 * i))) return status;
  }
  return sensorCommand("CMD.DEBUG.NVM_UNPACK");
}

int64_t Glimwick::readEeprom(uint8_t start, uint8_t count, uint8_t* bytes) {
  return eeprom_->readBurst(start, bytes, count, kEepromChunk);
}

// ---- Sensor access -----------------------------------------------------------------

int64_t Glimwick::sensorRead(const char* name, uint64_t* value) {
  // The temporary name lives until the call returns, which keeps the c_str() pointer valid.
  return sensorDevice_->mapRead(sensorReg(name).c_str(), value);
}

int64_t Glimwick::sensorWrite(const char* name, uint64_t value) {
  return sensorDevice_->mapWrite(sensorReg(name).c_str(), value);
}

int64_t Glimwick::sensorCommand(const char* name) {
  // Held over the write and the wait, so no other thread using this lock can start a command in
  // between. The command is done when its register reads 0 again, polled every 10 ms for up to 5
  // s.
  auto guard = sensorDevice_->lock();
  if (const int64_t status = sensorWrite(name, 1)) return status;
  return sensorDevice_->mapWaitForReg(sensorReg(name).c_str(), 0, kWaitTimeoutMs, kWaitPollMs);
}

// ---- SPI bridge ------------------------------------------------------------------

int64_t Glimwick::spiRead(uint8_t start, uint8_t count, uint8_t* bytes) {
  uint64_t fsm = 0;
  return bridgeRead(start, count, bytes, &fsm);
}

// Hands the state it saw back through fsm, so that callers can tell a fresh driver value from a
// mirrored one.
int64_t Glimwick::bridgeRead(uint8_t start, uint8_t count, uint8_t* bytes, uint64_t* fsm) {
  auto guard = sensorDevice_->lock();
  if (const int64_t status = sensorRead("STATUS_SENSOR.SYSTEM_FSM", fsm)) return status;
  const char* block = "STATUS_LASER_DRIVER";  // the sensor's mirror of the driver
  if (*fsm == kFsmStandby) {
    block = "LASER_DRIVER";
    // Address and count must be in place before the command, which fills the LASER_DRIVER
    // registers read below.
    if (const int64_t status = sensorWrite("SENSOR_SETTINGS.SPI_START_ADDRESS", start)) return status;
    if (const int64_t status = sensorWrite("SENSOR_SETTINGS.SPI_NB_OF_WORDS", count)) return status;
    if (const int64_t status = sensorCommand("CMD.STBY.SPI_READ")) return status;
  }
  for (unsigned i = 0; i < count; ++i) {
    uint64_t value = 0;
    if (const int64_t status = sensorDevice_->mapRead(ldReg(block, start + i).c_str(), &value)) return status;
    bytes[i] = static_cast<uint8_t>(value);
  }
  return 0;
}

// Returns 0 for a write skipped outside standby too; use configureWrite where the write must have
// happened.
int64_t Glimwick::spiWrite(uint8_t start, uint8_t count, const uint8_t* bytes) {
  bool written = false;
  return bridgeWrite(start, count, bytes, &written);
}

int64_t Glimwick::bridgeWrite(uint8_t start, uint8_t count, const uint8_t* bytes, bool* written) {
  auto guard = sensorDevice_->lock();
  *written = false;
  uint64_t fsm = 0;
  if (const int64_t status = sensorRead("STATUS_SENSOR.SYSTEM_FSM", &fsm)) return status;
  if (fsm != kFsmStandby) {
    tx_detail::printLine("[Glimwick] Warning : Forbidden SPI access to Tx while sensor is streaming!");
    return 0;
  }
  if (const int64_t status = sensorWrite("SENSOR_SETTINGS.SPI_START_ADDRESS", start)) return status;
  if (const int64_t status = sensorWrite("SENSOR_SETTINGS.SPI_NB_OF_WORDS", count)) return status;
  // The data is placed first, and the command after the loop sends it on to the driver.
  for (unsigned i = 0; i < count; ++i) {
    if (const int64_t status = sensorDevice_->mapWrite(ldReg("LASER_DRIVER", start + i).c_str(), bytes[i])) {
      return status;
    }
  }
  const int64_t status = sensorCommand("CMD.STBY.SPI_WRITE");
  *written = status == 0;
  return status;
}

int64_t Glimwick::configureWrite(uint8_t start, uint8_t count, const uint8_t* bytes) {
  bool written = false;
  if (const int64_t status = bridgeWrite(start, count, bytes, &written)) return status;
  if (!written) {
    return hexLinkPrint("[Glimwick]: Error: Laser driver not configured, the sensor is not in standby.");
  }
  return 0;
}

// ---- Operations ------------------------------------------------------------------

int64_t Glimwick::getTemperature(double* temperature) {
  // Held for the whole conversion, so other users of the sensor may wait through all its polls.
  auto guard = sensorDevice_->lock();
  uint8_t control = 0;
  uint64_t fsm = 0;
  if (const int64_t status = bridgeRead(kLdTemperatureControl, 1, &control, &fsm)) return status;
  const double gain = kTemperatureGain[control >> 6];
  if (fsm == kFsmStandby) {
    // A fresh conversion; done when the busy value drops below 64 and the
    // control register is back to what it was.
    uint8_t before = 0;
    if (const int64_t status = spiRead(kLdTemperatureControl, 1, &before)) return status;
    // Keeps the gain and the other bits and replaces only bits 5:4 with binary 10: 0x90 becomes
    // 0xA0.
    const uint8_t convert = static_cast<uint8_t>((before & 0xCF) | 0x20);
    if (const int64_t status = spiWrite(kLdTemperatureControl, 1, &convert)) return status;
    // The first pass does not sleep, so 101 passes add at most 100 sleeps of 1 ms to the
    // transfers.
    for (int pass = 0; pass < kConversionPasses; ++pass) {
      if (pass > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      uint8_t busy = 0, now = 0;
      if (const int64_t status = spiRead(kLdTemperatureHigh, 1, &busy)) return status;
      if (const int64_t status = spiRead(kLdTemperatureControl, 1, &now)) return status;
      if (busy < 64 && now == before) break;
    }
  }
  // The result has ten bits, two in the first byte. Bytes 1 and 60 make 316, which is 20 above
  // 296; at gain 0.742 that gives 14.84 + 25 = 39.84.
  uint8_t result[2] = {};
  if (const int64_t status = spiRead(kLdTemperatureHigh, 2, result)) return status;
  *temperature = (static_cast<double>((result[0] & 3) * 256 + result[1]) - 296) * gain + 25;
  return 0;
}

int64_t Glimwick::getCurrent(double* current) {
  uint8_t value = 0;
  if (const int64_t status = spiRead(kLdCurrent, 1, &value)) return status;
  *current = value * 0.018;
  return 0;
}

int64_t Glimwick::getLatchedFaults(TxFaultFlags* faults) {
  // The Tx board's lock before the sensor's.
  auto txGuard = device_->lock();
  TxFaultFlags found;
  // Collected in a local and copied out at the very end, so a failure on the way leaves the
  // caller's flags untouched.
  if (const int64_t status = readFpgaFaults(&found)) return status;
  auto sensorGuard = sensorDevice_->lock();
  uint8_t driver[2] = {};
  uint64_t fsm = 0;
  if (const int64_t status = bridgeRead(kLdFaults, 1, &driver[0], &fsm)) return status;
  if (const int64_t status = spiRead(kLdFaults2, 1, &driver[1])) return status;
  // Relies on five consecutive flag indexes from TX_FAULT_OC_EM on, in the order of bits 3 to 7.
  for (int bit = 3; bit <= 7; ++bit) found.flag[TX_FAULT_OC_EM + bit - 3] = (driver[0] >> bit) & 1;
  found.flag[TX_FAULT_LVDS_EM] = driver[1] & 1;
  found.flag[TX_FAULT_ITO_EM] = (driver[1] >> 1) & 1;
  // The id bits alone reach at most 7, so 8 or more means a latched fault. Outside standby the
  // bridge would refuse the write, so the clear is not tried.
  if (fsm == kFsmStandby && (driver[0] >= 8 || driver[1] != 0)) {
    const uint8_t clear[2] = {0xF8, 3};
    if (const int64_t status = spiWrite(kLdFaults, 2, clear)) return status;
  }
  *faults = found;
  return 0;
}

int64_t Glimwick::convertRaw(double, double*) { return 0; }

int64_t Glimwick::setCurrent(double) {
  tx_detail::printLine("[Glimwick] Warning : Impossible to set the current with this Tx.");
  return 0;
}

// Watches for one fault only: the loop ends at the first fault reported, at a failed read or when
// sleepUntil returns false.
void Glimwick::KickThread() {
  std::string faultText;
  bool faulted = false;
  while (sleepUntil(clock().now() + kWatchPeriod)) {
    uint8_t state = 0;
    if (getStatus(&state) != 0) break;
    if (state != kTxStateFault) continue;
    TxFaultFlags faults;
    if (getLatchedFaults(&faults) != 0) break;
    {
      // Covers only the copy into faults_; the mutex is free again before the text is built and
      // reported.
      std::lock_guard<std::mutex> guard(mutex_);
      faults_ = faults;
    }
    faultText = txFaultsToText(faults);
    faulted = true;
    reportFaults(faultText);
    break;
  }
  tx_detail::printLine("[Glimwick] KickThread terminated.");
  if (faulted) tx_detail::printLine("[Glimwick] Errors: " + faultText);
}

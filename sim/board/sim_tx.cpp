/*
 * Models the illumination board as a state machine that is brought up to date lazily: there is no
 * timer, so advance() settles readiness and the watchdog when an I2C transfer, a peek, a state
 * query or the sensor's light callback arrives. One Impl holds the state, shared by the board, the
 * EEPROM device and the SPI bridge peer, and held weakly by the GPIO and sensor callbacks. Faults,
 * whether injected or raised by the watchdog, go through latch(), which sets the register bits and
 * disarms. create() runs init() before it attaches any hook, because register access and latching
 * index through positions that init() takes from the map.
 */
#include "sim_tx.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "sim_catalog.h"
#include "sim_regmap.h"
#include "sim_sysdev.h"

namespace qzrsim {

// The position in this table is the flag number used throughout, and the first 17 names are also
// looked up in the register map, so order and spelling both matter.
const char *const kTxFlagNames[kTxFlags] = {
    "CLK_DEF",   "WATCHDOG", "LOW_TEMP", "I2C_DEFAULT", "DRV_CURR_ON", "VCSEL_CURR_FB_N", "STROBE_LOW_STATE_UDF",
    "STROBE_RATIO_OVF", "STROBE_HIGH_STATE_OVF", "THSD", "UVP", "OVP", "OVC_DC", "OVC_BURST", "PWR_OK",
    "DRV_ALERT", "VCSEL_CAP", "OC_EM", "DIF_EM", "VCC_EM", "APC1_EM", "APC2_EM", "LVDS_EM", "ITO_EM"};

namespace {

using Clock = std::chrono::steady_clock;

// Positions in kTxFlagNames; they must move with the table if it is reordered.
constexpr int kFlagWatchdog = 1, kFlagDrvAlert = 15;
constexpr uint8_t kArm = 172;
// One unit of WATCHDOG_LIMIT: a limit of 10 allows a gap of 200 ms, a limit of 250 allows 5 s.
constexpr auto kWatchdogStep = std::chrono::milliseconds(20);

// The laser driver's registers that this model gives a meaning.
constexpr int kLdRegs = 64;
enum : int {
  kLdCurrent = 8,
  kLdTempCtrl = 19,   // bits 7, 6 gain; bit 5 start (reads 1 while converting)
  kLdTempHigh = 20,   // bit 6 busy; bits 1, 0 the result's top bits
  kLdTempLow = 21,
  kLdFaultsA = 35,    // bits 7 to 3 latched faults (write 1 clears), bits 2 to 0 id high
  kLdFaultsB = 36,    // bits 1, 0 latched faults (write 1 clears)
  kLdIdEnable = 37,   // bit 0 shows the id bits
  kLdIdLow = 41,      // bits 2 to 0 id low
};
constexpr uint8_t kTempStart = 0x20, kTempBusy = 0x40;
constexpr auto kConversion = std::chrono::milliseconds(1);
// Degrees per count of the temperature result, indexed by bits 7 and 6 of register 19.
const double kTempGain[4] = {0.186, 0.371, 0.742, 1.48};

// The EEPROM of the laser driver: register images at 0 to 50 (of which the
// driver loads 0 to 19, 37 to 40 and 42 to 50), the calibration mark, the
// patch revision, three big-endian safety words and the safety mark.
constexpr size_t kEepromSize = 256;
enum : size_t { kEeCalMark = 51, kEeRevision = 53, kEeSafetyWords = 55, kEeSafetyMark = 67 };
// Leaves out 20 to 36 and 41, among them the temperature result, the fault bits and the low id
// bits, which read back live state and so could not be compared with a stored image.
bool loaded_image(int i) { return i <= 19 || (i >= 37 && i <= 40) || (i >= 42 && i <= 50); }

}  // namespace

// ---------------------------------------------------------------- model

struct TxBoard::Impl {
  Impl(Board &b, const TxOptions &o) : mu(b.mutex()), opt(o), manual_now(Clock::now()) {}

  // It has to be recursive: apply() calls add_fault() with the lock already held.
  std::recursive_mutex &mu;  // the board's: guards everything below
  TxOptions opt;
  std::shared_ptr<GpioDevice> gpio;
  // Weak because the sensor is handed a bridge peer that owns this Impl; a strong pointer back
  // could keep both alive for good.
  std::weak_ptr<SensorDevice> sensor;

  // FPGA registers, from the map.
  struct {
    uint32_t status, fsm_ctrl, dac, temp_lsb, temp_msb, latched[3];
    uint32_t armed_bit, ready_bit, fault_bit;
  } at{};
  // For an FPGA flag, which of the three latched-fault registers holds it and at which bit. The
  // laser driver's flags have fixed places, worked out in latch().
  int flag_reg[kTxFpgaFlags] = {}, flag_bit[kTxFpgaFlags] = {};
  std::vector<uint8_t> regs = std::vector<uint8_t>(256, 0);  // identity and safety; the rest is state
  // Kept between transfers, so a read continues where the last message ended; being 8 bits wide it
  // wraps from 255 to 0.
  uint8_t index = 0;
  Clock::time_point manual_now;  // the board's time with a manual clock

  bool powered = false, ready = false, armed = false;
  // last_status is where the watchdog's gap starts: the last read of STATUS, or the arming if that
  // came later.
  Clock::time_point ready_at, last_status;
  uint8_t latched[3] = {};
  uint8_t dac = 0;
  uint16_t temperature_raw = 0;
  uint64_t status_reads = 0, watchdog_trips = 0;
  std::vector<TxFault> faults;          // held
  std::vector<TxFault> pending;         // act once at the next power-up
  // Not reset by a power cycle; arm() uses it up and clear_faults() drops it.
  bool trip_when_armed = false;         // once, at the next arming

  // Laser driver (Glimwick).
  uint8_t ld[kLdRegs] = {};
  // Kept in register position but outside ld, because a write to these registers clears bits
  // instead of storing them.
  uint8_t ld_faults_a = 0, ld_faults_b = 0;
  double laser_temperature = 25.0;
  Clock::time_point converting_until;

  std::string init();
  Clock::time_point now() const { return opt.manual_clock ? manual_now : Clock::now(); }
  // The first match wins, so of two held faults of one kind the earlier one supplies the value.
  // The pointer is good only until the list changes.
  const TxFault *held(TxFault::Kind kind) const {
    for (const TxFault &f : faults)
      if (f.kind == kind) return &f;
    return nullptr;
  }
  bool glimwick() const { return opt.type == TxType::kGlimwick; }
  // An absent board still keeps power and time; it just stays silent on I2C and on the SPI bridge
  // and gives no light.
  bool answers() const { return powered && !held(TxFault::kAbsent); }
  bool fault() const { return latched[0] || latched[1] || latched[2]; }
  uint32_t watchdog_limit() const { return opt.safety.watchdog_limit; }

  void power_changed();
  void power_up(Clock::time_point now);
  void advance(Clock::time_point now);
  void latch(int flag);
  bool latched_flag(int flag) const;
  void act(const TxFault &f);
  void trip();
  void arm(Clock::time_point now);

  uint8_t fpga_read(uint8_t addr) const;
  void fpga_write(uint8_t addr, uint8_t v, Clock::time_point now);

  uint8_t laser_id() const {
    const TxFault *f = held(TxFault::kLaserId);
    return f ? uint8_t(f->value) : opt.laser.id;
  }
  uint16_t laser_result() const;
  uint8_t ld_read(int r, Clock::time_point now) const;
  void ld_write(int r, uint8_t v, Clock::time_point now);
  bool driver_loaded() const;

  uint8_t eeprom_byte(size_t i) const;
  bool safety_unpacked();
  bool light(Clock::time_point now);
};

std::string TxBoard::Impl::init() {
  RegisterMap map;
  std::string err = map.load(opt.map_path);
  if (!err.empty()) return err;
  // Keeps the first error and lets later lookups run on. On failure the outputs stay unwritten, so
  // callers must test err before using them. Addresses above 255 are refused because the bus index
  // has one byte.
  auto need = [&](const std::string &name, uint32_t *addr, uint32_t *bit) {
    const MapItem *it = map.find_below_root(name);
    if (!it || it->bytes != 1 || it->address > 255) {
      if (err.empty()) err = "the Tx map " + opt.map_path + " has no one-byte register " + name;
      return;
    }
    *addr = uint32_t(it->address);
    if (bit) *bit = it->lsb;
  };
  need("STATUS_REGISTERS.STATUS", &at.status, nullptr);
  uint32_t ignored;
  need("STATUS_REGISTERS.STATUS.armed", &ignored, &at.armed_bit);
  need("STATUS_REGISTERS.STATUS.ready", &ignored, &at.ready_bit);
  need("STATUS_REGISTERS.STATUS.fault", &ignored, &at.fault_bit);
  need("STATUS_REGISTERS.THSENS_TEMP_LSB", &at.temp_lsb, nullptr);
  need("STATUS_REGISTERS.THSENS_TEMP_MSB", &at.temp_msb, nullptr);
  need("CONTROL.FSM_CTRL", &at.fsm_ctrl, nullptr);
  need("CONTROL.DAC_VALUE", &at.dac, nullptr);
  for (int i = 0; i < 3; ++i) need("STATUS_REGISTERS.LATCHED_FAULT_" + std::to_string(i), &at.latched[i], nullptr);
  // The map decides which of the three registers carries a flag. The -1 marks a flag not found
  // yet, and one left at the end makes init() fail, since latch() would use it as an array index.
  for (int f = 0; f < kTxFpgaFlags; ++f) {
    flag_reg[f] = -1;
    for (int i = 0; i < 3 && flag_reg[f] < 0; ++i) {
      const MapItem *it = map.find_below_root("STATUS_REGISTERS.LATCHED_FAULT_" + std::to_string(i) + "." +
                                              kTxFlagNames[f]);
      if (it) flag_reg[f] = i, flag_bit[f] = int(it->lsb);
    }
    if (flag_reg[f] < 0 && err.empty()) err = std::string("the Tx map has no latched fault ") + kTxFlagNames[f];
  }

  // Identity and safety thresholds: fixed bytes.
  uint32_t a = 0;
  // Stores the low byte of v, so callers shift the wanted byte down first: a strobe_high of 1500
  // (0x05DC) gives LSB 0xDC and MSB 0x05. The err test matters because a is stale after a failed
  // lookup.
  auto put = [&](const std::string &name, uint64_t v) {
    need(name, &a, nullptr);
    if (err.empty()) regs[a] = uint8_t(v);
  };
  const TxIdentity &id = opt.identity;
  // How far to shift the uid for each E2P_ID byte; the first two entries are unused, as those
  // bytes carry the device id. The order is not linear: uid 0x0B1E5A7C00012345 fills bytes 2 to 9
  // with 0B 1E 5A 01 00 7C 45 23.
  const uint8_t uid_at[10] = {0, 0, 56, 48, 40, 16, 24, 32, 0, 8};
  for (int i = 0; i < 10; ++i)
    put("E2P_ID.E2P_ID_" + std::to_string(i), i < 2 ? id.device_id >> (8 * i) : id.uid >> uid_at[i]);
  const char *const date[6] = {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};
  for (int i = 0; i < 6; ++i) put(std::string("ROM.") + date[i], id.rom_date[i]);
  put("E2P_DATA.E2P_DATA_1", id.test_revision >> 24);
  put("E2P_DATA.E2P_DATA_2", id.test_revision >> 16);
  put("E2P_DATA.E2P_DATA_3", id.test_revision >> 8);
  // The lowest revision byte shares its place with flags, so just its bits 1 and 0 survive. Valid
  // data, laser class 1, flag_a off and revision bits of 0 give 0xA8.
  put("E2P_DATA.E2P_DATA_4", (id.data_valid ? 0xA0 : 0) | (id.laser_class_1 ? 8 : 0) | (id.flag_a ? 4 : 0) |
                                 (id.test_revision & 3));
  const TxSafety &s = opt.safety;
  put("SAFETY.STROBE_HIGHSTATE_THR_LSB", s.strobe_high);
  put("SAFETY.STROBE_HIGHSTATE_THR_MSB", s.strobe_high >> 8);
  put("SAFETY.STROBE_LOWSTATE_THR_LSB", s.strobe_low);
  put("SAFETY.STROBE_LOWSTATE_THR_MSB", s.strobe_low >> 8);
  for (int i = 0; i < 3; ++i) put("SAFETY.STROBE_RATIO_THR_" + std::to_string(i), s.strobe_ratio >> (8 * i));
  put("SAFETY.VCSEL_CURR_FB_N_DELAY_THR", s.fb_delay);
  // This copy is what the bus reads; the watchdog itself takes its limit from the options.
  put("SAFETY.WATCHDOG_LIMIT", s.watchdog_limit);
  return err;
}

// ---------------------------------------------------------------- power and time

void TxBoard::Impl::power_changed() {
  const bool on = gpio->driven(opt.enable_pin, true);
  // Acts on edges alone: a callback that finds the level unchanged must not clear latches or
  // restart the ready delay. At power-off the latched bits stay visible in state() until the next
  // power-up clears them.
  if (on == powered) return;
  powered = on;
  armed = ready = false;
  if (on) power_up(now());
}

// A fresh start: nothing latched, disarmed, ready later; the laser driver
// at its reset values (not loaded).
void TxBoard::Impl::power_up(Clock::time_point now) {
  index = 0;
  ready_at = now + std::chrono::milliseconds(opt.ready_ms);
  std::fill(latched, latched + 3, 0);
  dac = opt.dac;
  std::fill(ld, ld + kLdRegs, 0);
  ld_faults_a = ld_faults_b = 0;
  // The end of the conversion set to the present means that none is running.
  converting_until = now;
  // Must follow the clearing above, which would otherwise wipe the flags these faults latch. Held
  // faults act at each power-up, pending ones once.
  for (const TxFault &f : faults) act(f);
  for (const TxFault &f : pending) act(f);
  pending.clear();
}

void TxBoard::Impl::advance(Clock::time_point now) {
  if (!powered) return;
  // Ready is sticky until power changes, so a never_ready fault added after this point has no
  // effect before the next power-up.
  if (!ready && now >= ready_at && !held(TxFault::kNeverReady)) ready = true;
  const auto limit = kWatchdogStep * watchdog_limit();
  // The gap must exceed the limit; one exactly as long is still accepted. A zero limit skips the
  // test, and so does a disarmed board.
  if (armed && limit.count() && now - last_status > limit) trip();
}

void TxBoard::Impl::trip() {
  ++watchdog_trips;
  // Latching also disarms, which keeps the next advance() from counting the same overrun again.
  latch(kFlagWatchdog);
}

void TxBoard::Impl::latch(int flag) {
  if (flag >= kTxFpgaFlags) {
    // Without a laser driver its flags are ignored completely: no latch and no disarming.
    if (!glimwick()) return;
    const int bit = flag - kTxFpgaFlags;  // flags 17 to 21: register 35 bits 3 to 7; 22, 23: register 36 bits 0, 1
    // Flag 18, for example, is bit 1 here and sets 0x10 in register 35; flag 22 is bit 5 and sets
    // bit 0 of register 36.
    if (bit < 5) ld_faults_a |= uint8_t(8 << bit);
    else ld_faults_b |= uint8_t(1 << (bit - 5));
    flag = kFlagDrvAlert;  // the driver's alert line
  }
  latched[flag_reg[flag]] |= uint8_t(1 << flag_bit[flag]);
  armed = false;
}

// The inverse of the mapping in latch(); change the two together.
bool TxBoard::Impl::latched_flag(int flag) const {
  if (flag < kTxFpgaFlags) return (latched[flag_reg[flag]] >> flag_bit[flag]) & 1;
  const int bit = flag - kTxFpgaFlags;
  return bit < 5 ? (ld_faults_a >> (bit + 3)) & 1 : (ld_faults_b >> (bit - 5)) & 1;
}

// Only latches and one-shot watchdog trips do something here. The other kinds are looked up
// through held() where they matter, and so is a lasting watchdog trip, in arm().
void TxBoard::Impl::act(const TxFault &f) {
  if (f.kind == TxFault::kLatch) {
    latch(f.flag);
  } else if (f.kind == TxFault::kWatchdogTrip && f.once) {
    if (armed) trip();
    else trip_when_armed = true;
  }
}

void TxBoard::Impl::arm(Clock::time_point now) {
  // A refused request leaves no trace but FSM_CTRL still reading 0. Since nothing written over I2C
  // clears a latched FPGA fault, arming after one takes a power cycle.
  if (!ready || fault()) return;
  armed = true;
  // Starts the gap afresh; with an older time here the next advance() could trip at once. Writing
  // the arm code while already armed restarts it too.
  last_status = now;
  if (trip_when_armed || held(TxFault::kWatchdogTrip)) {
    // Uses up the one-shot request, while a held fault stays in the list and trips at each arming.
    trip_when_armed = false;
    trip();
  }
}

// ---------------------------------------------------------------- FPGA registers

uint8_t TxBoard::Impl::fpga_read(uint8_t addr) const {
  if (addr == at.status)
    return uint8_t((armed ? 1u << at.armed_bit : 0) | (ready ? 1u << at.ready_bit : 0) |
                   (fault() ? 1u << at.fault_bit : 0));
  for (int i = 0; i < 3; ++i)
    if (addr == at.latched[i]) return latched[i];
  // 12 bits left-aligned in the two bytes.
  if (addr == at.temp_lsb) return uint8_t((temperature_raw & 0xF) << 4);
  // The default 400 (0x190) reads as MSB 0x19 and LSB 0x00: at 1/16 degree a count, the MSB is the
  // whole degrees, here 25.
  if (addr == at.temp_msb) return uint8_t(temperature_raw >> 4);
  // Reports the actual state, not the last value written, so it drops to 0 when a fault disarms
  // the board.
  if (addr == at.fsm_ctrl) return armed ? kArm : 0;
  if (addr == at.dac) return dac;
  // Addresses without a value from init() read 0.
  return regs[addr];
}

void TxBoard::Impl::fpga_write(uint8_t addr, uint8_t v, Clock::time_point now) {
  if (addr == at.fsm_ctrl) {
    if (v == kArm) arm(now);
    else if (v == 0) armed = false;
  } else if (addr == at.dac) {
    dac = v;
  }
  // Everything else is read-only.
}

// ---------------------------------------------------------------- laser driver

uint16_t TxBoard::Impl::laser_result() const {
  // The result is 296 at 25 degrees and follows the gain bits written last. At 31 degrees, gain 1
  // gives 6 / 0.371, rounded to 16, so 312; at reset, gain 0 gives 32 + 296 = 328. Clamping keeps
  // it within the 10 bits that registers 20 and 21 can carry.
  const double g = kTempGain[ld[kLdTempCtrl] >> 6];
  const long raw = std::lround((laser_temperature - 25.0) / g) + 296;
  return uint16_t(std::min(1023L, std::max(0L, raw)));
}

uint8_t TxBoard::Impl::ld_read(int r, Clock::time_point now) const {
  const bool converting = now < converting_until;
  const bool show_id = ld[kLdIdEnable] & 1;
  switch (r) {
    // The start bit is never stored; it is derived from the time, so it falls by itself when the
    // conversion ends.
    case kLdTempCtrl: return uint8_t(ld[r] | (converting ? kTempStart : 0));
    case kLdTempHigh: return uint8_t((converting ? kTempBusy : 0) | (laser_result() >> 8));
    case kLdTempLow: return uint8_t(laser_result());
    // Bits 6 to 4 of the id appear here and bits 2 to 0 in register 41; id 0x45 shows as 4 and 5.
    // Bit 3 has no place in either. Until register 37 enables them, the id bits read 0.
    case kLdFaultsA: return uint8_t(ld_faults_a | (show_id ? (laser_id() >> 4) & 7 : 0));
    case kLdFaultsB: return ld_faults_b;
    case kLdIdLow: return uint8_t((ld[r] & 0xF8) | (show_id ? laser_id() & 7 : 0));
    default: return ld[r];
  }
}

void TxBoard::Impl::ld_write(int r, uint8_t v, Clock::time_point now) {
  switch (r) {
    case kLdTempCtrl:
      ld[r] = uint8_t(v & ~kTempStart);
      // A start during a conversion begins the wait again.
      if (v & kTempStart) converting_until = now + kConversion;
      break;
    case kLdTempHigh:
    case kLdTempLow: break;
    // This clears the driver's own bit alone: DRV_ALERT stays latched on the FPGA side, so the
    // board remains in fault until it is powered up again.
    case kLdFaultsA: ld_faults_a = uint8_t(ld_faults_a & ~(v & 0xF8)); break;
    case kLdFaultsB: ld_faults_b = uint8_t(ld_faults_b & ~(v & 3)); break;
    case kLdIdLow: ld[r] = uint8_t(v & 0xF8); break;
    default: ld[r] = v;
  }
}

// True once the registers match the EEPROM images, however they were written. Freshly reset
// registers never pass, since the image of register 0 is 0x5B.
bool TxBoard::Impl::driver_loaded() const {
  for (int i = 0; i < kLdRegs; ++i) {
    if (!loaded_image(i)) continue;
    const uint8_t mask = i == kLdTempCtrl ? uint8_t(~kTempStart) : 0xFF;
    if ((ld[i] & mask) != (eeprom_byte(size_t(i)) & mask)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- EEPROM

uint8_t TxBoard::Impl::eeprom_byte(size_t i) const {
  const LaserOptions &l = opt.laser;
  const TxFault *f;
  if (i <= 50) {
    if (i == kLdCurrent) return l.current;
    if (i == kLdTempCtrl) return uint8_t(l.gain << 6);
    // This is the bit that shows the id, so loading the images also makes the laser id readable.
    if (i == kLdIdEnable) return 0x01;
    // The driver's other settings: calibrated values of this module.
    return loaded_image(int(i)) ? uint8_t(0x5B + 37 * i) : 0x00;
  }
  if (i == kEeCalMark) return 202;
  if (i == kEeCalMark + 1) return (f = held(TxFault::kUncalibrated)) ? uint8_t(f->value) : 1;
  if (i == kEeRevision || i == kEeRevision + 1) {
    const uint16_t rev = (f = held(TxFault::kEepromRevision)) ? uint16_t(f->value) : l.patch_revision;
    return i == kEeRevision ? uint8_t(rev >> 8) : uint8_t(rev);
  }
  if (i >= kEeSafetyWords && i < kEeSafetyWords + 12) {
    const size_t k = i - kEeSafetyWords;
    // The most significant byte comes first: offset 1 of 0x5A3C0F01 takes a shift of 16 and gives
    // 0x3C.
    return uint8_t(l.safety_words[k / 4] >> (8 * (3 - k % 4)));
  }
  if (i == kEeSafetyMark || i == kEeSafetyMark + 1)
    return held(TxFault::kNoSafetyMarks) ? 0 : i == kEeSafetyMark ? 90 : 254;
  return 0xFF;  // erased
}

bool TxBoard::Impl::safety_unpacked() {
  auto s = sensor.lock();
  // With the sensor gone there is nobody to have unpacked the words, so there is no light.
  if (!s) return false;
  uint32_t words[3];
  s->laser_safety(words);
  return std::equal(words, words + 3, opt.laser.safety_words);
}

bool TxBoard::Impl::light(Clock::time_point now) {
  // Comes first so that a watchdog overrun since the last access puts the light out for this very
  // query.
  advance(now);
  if (!answers() || !armed || fault()) return false;
  return !glimwick() || (driver_loaded() && safety_unpacked());
}

// ---------------------------------------------------------------- devices

namespace {

// The laser driver behind the sensor's SPI bridge (called with the board
// locked).
class LaserDriver : public SpiBridgePeer {
 public:
  explicit LaserDriver(std::shared_ptr<TxBoard::Impl> m) : m_(std::move(m)) {}
  void bridge_read(uint8_t reg, uint8_t *out, size_t n) override {
    // One time for the whole burst, so the busy bit and the start bit agree within it. Registers
    // past 63, or a silent board, read as 0.
    const Clock::time_point now = m_->now();
    for (size_t i = 0; i < n; ++i) {
      const int r = reg + int(i);
      out[i] = m_->answers() && r < kLdRegs ? m_->ld_read(r, now) : 0;
    }
  }
  void bridge_write(uint8_t reg, const uint8_t *data, size_t n) override {
    const Clock::time_point now = m_->now();
    // A burst running past register 63 is cut there; the registers before it keep their new
    // values.
    for (size_t i = 0; i < n && m_->answers() && reg + i < size_t(kLdRegs); ++i)
      m_->ld_write(reg + int(i), data[i], now);
  }

 private:
  std::shared_ptr<TxBoard::Impl> m_;
};

// The laser driver's EEPROM: 16-bit big-endian index, sequential reads,
// write-protected.
class TxEeprom : public I2cDevice, public InspectableRegs {
 public:
  explicit TxEeprom(std::shared_ptr<TxBoard::Impl> m) : m_(std::move(m)) {}
  uint32_t i2c_transfer(I2cMsg *msgs, size_t n) override {
    std::lock_guard<std::recursive_mutex> lk(m_->mu);
    // The EEPROM shares the board's supply, so it gives no acknowledge while the board is off or
    // absent.
    if (!m_->answers()) return kStAddrPresent;
    for (size_t k = 0; k < n; ++k) {
      I2cMsg &msg = msgs[k];
      // Messages with either of these bits are refused; those before it in the same transfer have
      // already taken effect.
      if (msg.flags & 0x00C0) return kStInvCmd;
      if (msg.flags & 1) {
        for (uint16_t i = 0; i < msg.len; ++i) msg.data[i] = byte(index_ + i);
        log_.record(false, index_, msg.data, msg.len);
        index_ = uint16_t(index_ + msg.len);
      } else {
        if (msg.len < 2) return kStReqSize;
        index_ = uint16_t(msg.data[0] << 8 | msg.data[1]);
        // Bytes after the index are logged but not stored, which is the write protection. A
        // message with the two index bytes alone just sets the read position.
        log_.record(true, index_, msg.data + 2, msg.len - 2u);
      }
    }
    return kStOk;
  }
  // Works without power and leaves the index and the access log alone.
  bool peek_regs(uint64_t index, uint8_t *out, size_t n) const override {
    std::lock_guard<std::recursive_mutex> lk(m_->mu);
    for (size_t i = 0; i < n; ++i) out[i] = byte(index + i);
    return true;
  }
  const AccessLog &access_log() const override { return log_; }
  void clear_access_log() override { log_.clear(); }

 private:
  uint8_t byte(uint64_t i) const { return i < kEepromSize ? m_->eeprom_byte(size_t(i)) : 0xFF; }
  std::shared_ptr<TxBoard::Impl> m_;
  uint16_t index_ = 0;
  AccessLog log_;
};

}  // namespace

TxBoard::TxBoard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TxBoard::~TxBoard() = default;

std::shared_ptr<TxBoard> TxBoard::create(Board &board, const TxOptions &opts, std::shared_ptr<SensorDevice> sensor,
                                         std::string *err) {
  auto impl = std::make_shared<Impl>(board, opts);
  impl->gpio = board.vreg_as<GpioDevice>(0, GpioDevice::kDev);
  if (!impl->gpio) {
    *err = "the Tx board needs the board's GPIO";
    return nullptr;
  }
  if (opts.type == TxType::kGlimwick && !sensor) {
    *err = "the Glimwick module needs the sensor (its SPI bridge) listed before it";
    return nullptr;
  }
  // Also leaves err empty on success.
  if (!(*err = impl->init()).empty()) return nullptr;
  impl->sensor = sensor;
  impl->temperature_raw = opts.temperature_raw;
  impl->laser_temperature = opts.laser.temperature;
  impl->faults = opts.faults;
  std::shared_ptr<TxBoard> dev(new TxBoard(impl));

  std::lock_guard<std::recursive_mutex> lk(board.mutex());
  if (sensor) {
    // The callback must not own the Impl, or the sensor would keep the board's state alive; once
    // the board is gone it reports no light.
    std::weak_ptr<Impl> weak = impl;
    sensor->set_light([weak] {
      auto i = weak.lock();
      return i && i->light(i->now()) ? 1.0 : 0.0;
    });
    if (opts.type == TxType::kGlimwick) sensor->set_spi_peer(std::make_shared<LaserDriver>(impl));
    // The module's own calibration pair, as the program finds it by id.
    const std::string dir = QZR_SIM_RESOURCES "/calibration/", id = dev->calibration_id();
    const std::string json = dir + id + ".json", map = dir + "calibrationPixMap/" + id + ".bin";
    // A module without a pair of its own is no error: the sensor keeps what it has. If just the
    // pixel map is missing, the default one goes with the module's JSON.
    if (std::filesystem::exists(json)) {
      CalibrationPair pair;
      *err = load_calibration(json, std::filesystem::exists(map) ? map : dir + "calibrationPixMap/default.bin", &pair);
      if (!err->empty()) return nullptr;
      sensor->set_module_calibration(pair);
    }
  }
  if (opts.type == TxType::kGlimwick) {
    // The bus may already exist for another device, so it is added only when missing.
    if (!board.has_i2c_bus(opts.channel, opts.adapter)) board.add_i2c_bus(opts.channel, opts.adapter);
    board.add_i2c(opts.channel, opts.adapter, opts.eeprom_addr, std::make_shared<TxEeprom>(impl));
  }
  std::weak_ptr<Impl> weak = impl;
  impl->gpio->add_listener([weak] {
    if (auto i = weak.lock()) i->power_changed();
  });
  // Picks up an enable pin that was already high before the listener was attached; otherwise the
  // board would stay off until the next change.
  impl->power_changed();
  return dev;
}

uint32_t TxBoard::i2c_transfer(I2cMsg *msgs, size_t n) {
  Impl &m = *impl_;
  std::lock_guard<std::recursive_mutex> lk(m.mu);
  if (!m.answers()) return kStAddrPresent;  // no acknowledge
  const Clock::time_point now = m.now();
  // Must precede the messages: a STATUS read that comes too late has to trip the watchdog before
  // it restarts the gap below.
  m.advance(now);
  for (size_t k = 0; k < n; ++k) {
    I2cMsg &msg = msgs[k];
    if (msg.flags & 0x00C0) return kStInvCmd;
    if (msg.flags & 1) {
      bool status = false;
      for (uint16_t i = 0; i < msg.len; ++i) {
        const uint8_t addr = uint8_t(m.index + i);
        msg.data[i] = m.fpga_read(addr);
        // A burst that passes over STATUS counts as a read of it, once per message however long it
        // is.
        status = status || addr == m.at.status;
      }
      log_.record(false, m.index, msg.data, msg.len);
      m.index = uint8_t(m.index + msg.len);
      if (status) {
        ++m.status_reads;
        m.last_status = now;
      }
    } else {
      if (msg.len < 1) return kStReqSize;
      m.index = msg.data[0];
      log_.record(true, m.index, msg.data + 1, msg.len - 1u);
      // Byte 1 goes to the index itself: writing {a, x, y} puts x at a and y at a + 1 and leaves
      // the index at a + 2.
      for (uint16_t i = 1; i < msg.len; ++i) m.fpga_write(uint8_t(m.index + i - 1), msg.data[i], now);
      m.index = uint8_t(m.index + msg.len - 1);
    }
  }
  return kStOk;
}

bool TxBoard::peek_regs(uint64_t index, uint8_t *out, size_t n) const {
  std::lock_guard<std::recursive_mutex> lk(impl_->mu);
  // Testing index first keeps 256 - index from wrapping below zero.
  if (index > 256 || n > 256 - index) return false;
  // A peek can therefore reveal a watchdog trip, but it does not restart the gap as a bus read of
  // STATUS does.
  impl_->advance(impl_->now());
  for (size_t i = 0; i < n; ++i) out[i] = impl_->fpga_read(uint8_t(index + i));
  return true;
}

TxBoard::State TxBoard::state() {
  Impl &m = *impl_;
  std::lock_guard<std::recursive_mutex> lk(m.mu);
  const Clock::time_point now = m.now();
  State s;
  s.light = m.light(now);  // advances the board
  s.type = m.opt.type;
  s.enabled = m.powered;
  s.ready = m.ready;
  s.armed = m.armed;
  s.fault = m.fault();
  std::copy(m.latched, m.latched + 3, s.latched);
  s.driver_latched[0] = m.ld_faults_a;
  s.driver_latched[1] = m.ld_faults_b;
  for (int f = 0; f < kTxFlags; ++f)
    if (m.latched_flag(f)) s.flags += (s.flags.empty() ? "" : ",") + std::string(kTxFlagNames[f]);
  s.status_reads = m.status_reads;
  s.watchdog_trips = m.watchdog_trips;
  s.dac = m.dac;
  s.temperature_raw = m.temperature_raw;
  if (m.glimwick()) {
    s.driver_loaded = m.answers() && m.driver_loaded();
    for (int i = 0; i < kLdRegs; ++i) s.ld[i] = m.answers() ? m.ld_read(i, now) : 0;
  }
  return s;
}

std::string TxBoard::add_fault(TxFault f) {
  Impl &m = *impl_;
  std::string err = tx_fault_fits(m.opt.type, f);
  if (!err.empty()) return err;
  std::lock_guard<std::recursive_mutex> lk(m.mu);
  // Settles time that has already passed under the old faults; a never_ready added after the delay
  // ran out must not undo a readiness that was due.
  m.advance(m.now());
  // Overrides what the caller set: faults added at run time that latch or trip act once and never
  // enter the held list.
  f.once = f.kind == TxFault::kLatch || f.kind == TxFault::kWatchdogTrip;
  if (!f.once) m.faults.push_back(f);
  else if (m.powered) m.act(f);
  else m.pending.push_back(f);
  return "";
}

// Removes causes, not effects: flags already latched stay until the next power-up.
void TxBoard::clear_faults() {
  std::lock_guard<std::recursive_mutex> lk(impl_->mu);
  impl_->faults.clear();
  impl_->pending.clear();
  impl_->trip_when_armed = false;
}

std::string TxBoard::apply(const rapidjson::Value &changes) {
  Impl &m = *impl_;
  if (!changes.IsObject()) return "the changes must be a JSON object";
  std::string err = json_unknown_member(changes, "tx", {"temperature", "temperature_raw", "laser_temperature", "faults"});
  if (!err.empty()) return err;
  std::lock_guard<std::recursive_mutex> lk(m.mu);
  // Parsing works on a copy, so an error leaves the board unchanged. The current temperatures are
  // put in because m.opt still holds those from creation, which would otherwise come back when a
  // change names just one of them.
  TxOptions o = m.opt;
  o.temperature_raw = m.temperature_raw;
  o.laser.temperature = m.laser_temperature;
  std::vector<TxFault> faults;
  if (!(err = parse_tx_changes(changes, &o, &faults)).empty()) return err;
  // Checked as a whole before anything is applied, so one unsuitable fault rejects the request;
  // this is also why the results of add_fault() below can be dropped.
  for (const TxFault &f : faults)
    if (!(err = tx_fault_fits(o.type, f)).empty()) return err;
  m.temperature_raw = o.temperature_raw;
  m.laser_temperature = o.laser.temperature;
  for (const TxFault &f : faults) add_fault(f);
  return "";
}

std::string TxBoard::advance_clock(std::chrono::milliseconds by) {
  Impl &m = *impl_;
  std::lock_guard<std::recursive_mutex> lk(m.mu);
  if (!m.opt.manual_clock) return "the Tx board runs on the host's clock";
  if (by.count() < 0) return "the Tx board's clock does not go back";
  m.manual_now += by;
  // The jump is judged in one step: with a limit of 10, moving an armed board on by 1 s trips the
  // watchdog once.
  m.advance(m.manual_now);
  return "";
}

std::string TxBoard::calibration_id() {
  auto sensor = impl_->sensor.lock();
  uint64_t w[3] = {};
  const char *const words[3] = {"NVM_MIRROR.EWS_TOP_CHIP_ID_1", "NVM_MIRROR.EWS_TOP_CHIP_ID_2",
                                "NVM_MIRROR.EWS_BOT_CHIP_ID_2"};
  // Without all three words there is no id, and the result is empty.
  for (int i = 0; i < 3; ++i)
    if (!sensor || !sensor->read_reg(words[i], &w[i])) return "";
  char id[48];
  // Three words of 8 digits and at most 16 for the uid fit the buffer. The uid is not padded:
  // 0x0B1E5A7C00012345 is written without its leading zero, and file names must follow that.
  snprintf(id, sizeof id, "%08X%08X%08X%llx", unsigned(w[0]), unsigned(w[1]), unsigned(w[2]),
           (unsigned long long)impl_->opt.identity.uid);
  std::string s = id;
  for (char &c : s) c = char(tolower(uint8_t(c)));
  return s;
}

}  // namespace qzrsim

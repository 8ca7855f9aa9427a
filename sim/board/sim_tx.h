// The illumination (Tx) board of the camera module on the board's I2C bus:
// the Marlo board or the Glimwick module. Both carry the same FPGA registers
// (V2W8: one-byte index, one byte per register), laid out by the board's
// register map, which it reads with its own reader: state, latched faults,
// temperature, laser control, safety thresholds and the identity from the
// board's EEPROM. The Glimwick module adds its laser driver, reached only
// through the sensor's SPI bridge, and that driver's EEPROM (CCI: 16-bit
// big-endian index) with the driver's register images, calibration marks,
// the patch revision and the sensor's laser-safety words.
//
// Everything answers only while the enable pin is driven high; power-up
// clears the state and the latched faults, and the board reports ready a
// settable time later. FSM_CTRL 172 arms the laser (ready, no fault), 0
// disarms it. While armed, a gap between two reads of STATUS longer than
// WATCHDOG_LIMIT x 20 ms latches WATCHDOG (a limit of 0 turns the watchdog
// off). Any latched fault sets the fault bit and disarms; a latched fault of
// the laser driver latches DRV_ALERT too.
//
// The sensor renders modulated light only while the board is enabled, armed
// and without fault; the Glimwick module also needs its driver loaded with
// the EEPROM's images and the EEPROM's safety words unpacked by the sensor.
// With a sensor whose settings chose no calibration pair, the module hands
// the sensor its own pair: calibration/<id>.json and calibrationPixMap/
// <id>.bin of the shipped resources, named by the module's calibration id
// (the sensor's uid, then the board's uid in lower-case hexadecimal).
//
// The board's time (the ready delay, the watchdog, the laser driver's
// temperature conversion) is the host's steady clock, or a manual clock that
// moves only when advanced: tests that measure these times, or that must not
// see a slow host trip the watchdog, take the manual one.
#pragma once

#include <rapidjson/document.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim_board.h"
#include "sim_sensor.h"

namespace qzrsim {

enum class TxType { kMarlo, kGlimwick };

// The 24 latched-fault flags in the drivers' order: 0 to 16 the FPGA's,
// 17 to 23 the Glimwick laser driver's.
constexpr int kTxFlags = 24, kTxFpgaFlags = 17;
extern const char *const kTxFlagNames[kTxFlags];

// A fault of the Tx board; text form "<kind> [flag=NAME] [value=N]". Kinds:
//   absent                 nothing of the board answers
//   never_ready            the ready bit never comes
//   latch flag=NAME        the flag latches (one of kTxFlagNames)
//   watchdog_trip          the watchdog trips as soon as the board is armed
//   laser_id value=N       the laser driver's id bits give N (7 bits, bit 3 clear)
//   uncalibrated [value=N] the EEPROM's calibration mark reads 202, N (default 0)
//   eeprom_revision value=N  the EEPROM names patch revision N
//   no_safety_marks        the EEPROM's safety marks read 0, 0
// From the settings a fault holds for the board's life: latch and
// watchdog_trip act at every power-up. From the control socket, latch and
// watchdog_trip act once (at once, or at the next power-up while the board
// is off); the others hold until the faults are cleared.
struct TxFault {
  enum Kind { kAbsent, kNeverReady, kLatch, kWatchdogTrip, kLaserId, kUncalibrated, kEepromRevision, kNoSafetyMarks };
  Kind kind = kAbsent;
  int flag = -1;
  uint32_t value = 0;
  bool once = false;
};
bool parse_tx_fault(const std::string &text, TxFault *out, std::string *err);
// "" when the board has what the fault acts on (the laser driver, its EEPROM).
std::string tx_fault_fits(TxType type, const TxFault &f);

// Identity as the drivers decode it from E2P_ID, ROM and E2P_DATA.
struct TxIdentity {
  uint16_t device_id = 0;
  uint64_t uid = 0;
  uint8_t rom_date[6] = {};  // year (since 2000), month, day, hour, minute, second
  uint32_t test_revision = 0;  // bits 7 to 2 are 0
  bool data_valid = true, flag_a = false, laser_class_1 = true;
};

// Raw safety thresholds (the SAFETY registers).
struct TxSafety {
  uint16_t strobe_high = 1500, strobe_low = 200;  // microseconds
  uint32_t strobe_ratio = 35000;                   // 24 bits, 1/100000
  uint8_t fb_delay = 20;                           // microseconds
  uint8_t watchdog_limit = 10;                     // 20 ms steps, 0: off
};

// The Glimwick laser driver and its EEPROM.
struct LaserOptions {
  uint8_t id = 0x45;
  uint8_t current = 139;    // register 8, 18 mA steps
  uint8_t gain = 1;         // register 19 bits 7 and 6 of the loaded image
  double temperature = 31.0;
  uint16_t patch_revision = 0x010C;
  uint32_t safety_words[3] = {0x5A3C0F01, 0x00C8012C, 0x1F400BB8};
};

struct TxOptions {
  TxType type = TxType::kMarlo;
  unsigned channel = 0;
  uint16_t adapter = 0, addr = 0x3C, eeprom_addr = 0x50;  // 7-bit I2C addresses
  std::string map_path;
  int enable_pin = 0;
  uint32_t ready_ms = 30;
  bool manual_clock = false;
  TxIdentity identity;
  TxSafety safety;
  uint8_t dac = 150;
  uint16_t temperature_raw = 0x190;  // 12 bits, 1/16 degree
  LaserOptions laser;
  std::vector<TxFault> faults;
};

class TxBoard : public I2cDevice, public InspectableRegs {
 public:
  // The board needs its GPIO (device 8); the Glimwick module the sensor.
  // Null with err set when the map cannot be read or lacks a register.
  static std::shared_ptr<TxBoard> create(Board &board, const TxOptions &opts, std::shared_ptr<SensorDevice> sensor,
                                         std::string *err);
  ~TxBoard() override;

  uint32_t i2c_transfer(I2cMsg *msgs, size_t n) override;
  // The FPGA registers as a read would give them, without counting as one.
  bool peek_regs(uint64_t index, uint8_t *out, size_t n) const override;
  const AccessLog &access_log() const override { return log_; }
  void clear_access_log() override { log_.clear(); }

  struct State {
    TxType type = TxType::kMarlo;
    bool enabled = false, ready = false, armed = false, fault = false, light = false;
    uint8_t latched[3] = {};         // LATCHED_FAULT_0 to _2
    uint8_t driver_latched[2] = {};  // laser-driver registers 35 and 36, fault bits
    std::string flags;               // names of the latched flags, comma-separated
    uint64_t status_reads = 0, watchdog_trips = 0;
    uint8_t dac = 0;
    uint16_t temperature_raw = 0;
    bool driver_loaded = false;      // Glimwick: the images of the EEPROM
    uint8_t ld[64] = {};             // Glimwick: the laser driver's registers
  };
  // These lock the board.
  State state();
  // "" or why the board cannot have it.
  std::string add_fault(TxFault f);
  void clear_faults();
  // Run-time changes: "temperature" (degrees) or "temperature_raw" (12 bits)
  // of the board, "laser_temperature" (degrees, Glimwick), "faults" (added,
  // acting once). "" or the error; nothing changes then.
  std::string apply(const rapidjson::Value &changes);
  // The module's calibration id.
  std::string calibration_id();
  // Moves a manual clock on; "" or why not (the board runs on the host's clock).
  std::string advance_clock(std::chrono::milliseconds by);

  static std::string parse_options(const Board &board, const rapidjson::Value &e, TxOptions *opts);

  struct Impl;  // sim_tx.cpp

 private:
  explicit TxBoard(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the EEPROM, the laser driver and the listeners
  AccessLog log_;
};

// The temperatures and faults of a "tx" entry or of run-time changes, into
// the options and the list of faults. "" or the error.
std::string parse_tx_changes(const rapidjson::Value &e, TxOptions *o, std::vector<TxFault> *faults);

// Settings kind "tx" (after the sensor on the board's device list):
//  {"kind": "tx", "type": "marlo" | "glimwick", "channel": 0, "adapter": 0,
//   "addr": 60 (marlo) | 15 (glimwick), "eeprom_addr": 80, "map": "<xml>",
//   "enable_pin": 0, "ready_ms": 30, "clock": "host" | "manual",
//   "identity": {"device_id": 19763, "uid": "0x0B1E5A7C00012345",
//                "rom_date": [23, 5, 17, 9, 41, 26], "test_revision": "0x01020300",
//                "data_valid": true, "flag_a": false, "laser_class_1": true},
//   "safety": {"strobe_high": 1500, "strobe_low": 200, "strobe_ratio": 35000,
//              "fb_delay": 20, "watchdog_limit": 10},
//   "dac": 150, "temperature": 25.0 | "temperature_raw": 400,
//   "laser": {"id": 69, "current": 139, "gain": 1, "temperature": 31.0,
//             "patch_revision": 268, "safety_words": [w0, w1, w2]},
//   "faults": ["latch flag=THSD"]}
// The Glimwick module's watchdog limit defaults to 250 (its driver reads
// the state every 3 s).
std::string build_tx(Board &b, const rapidjson::Value &e);

}  // namespace qzrsim

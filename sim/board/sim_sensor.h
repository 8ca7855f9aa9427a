// The image sensor of the camera module on the board's I2C bus (CCI: 16-bit
// big-endian register index, little-endian values), its registers laid out
// by the sensor's register map, which it reads with its own reader.
//
// It answers while its supplies and its enable pin are driven high and its
// reset pin is not driven low (an undriven reset line is pulled up); power-up
// and reset restart it. Boot: model id, SYSTEM_FSM 1, START_BOOT (to 4), the
// patch written to patch RAM (0x1000 to 0xFFFF) and checked by FWP_UPLOADED,
// END_BOOT (BOOT_FSM 188, SYSTEM_FSM 7); a command bit reads 1 until the
// command has run a few milliseconds later. START_STREAM (to 8) checks the
// set-up and halts (255, ERROR_CODE) when it cannot stream it.
//
// While streaming, a frame thread renders each sub-frame from the registers
// (contexts in NEXT_CONTEXT order from context 0, three sub-frames per
// FRAME_LENGTH lines of a context) with the frame generator and sends it
// through the grabber's CSI-2 input, paced by the line time or, unpaced, as
// fast as the grabber takes them. It holds the board's lock only to read the
// registers and advance the sequence, never while rendering or sending.
#pragma once

#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framegen.h"
#include "sim_board.h"
#include "sim_calibration.h"
#include "sim_regmap.h"

namespace qzrsim {

class GpioDevice;
class GrabberDevice;

// The laser driver behind the sensor's SPI bridge (added by a Tx board).
class SpiBridgePeer {
 public:
  virtual ~SpiBridgePeer() = default;
  virtual void bridge_read(uint8_t reg, uint8_t *out, size_t n) = 0;
  virtual void bridge_write(uint8_t reg, const uint8_t *data, size_t n) = 0;
};

// A fault of the sensor, armed by the settings or the control socket; text
// form "<kind> [cmd=NAME] [value=N] [delta=N] [line=N] [damage=D] [count=N]
// [after=N]". Kinds:
//   no_model_id            the model id never appears
//   fsm_stuck value=S      SYSTEM_FSM never leaves state S once there (default 1)
//   cmd_stuck cmd=NAME     the command bit NAME never clears, the command never runs
//   bad_patch              FWP_UPLOADED finds the patch corrupt
//   patch_revision value=R FWP_UPLOADED reports revision R (major << 8 | minor)
//   error cmd=NAME value=N   ERROR_CODE N once command NAME has run
//   warning cmd=NAME value=N WARNING_CODE N likewise
//   halt_on_start value=N  START_STREAM halts with ERROR_CODE N (default 0x30)
//   lose                   sub-frames never sent (the sequence goes on)
//   repeat                 the previous sub-frame is sent again
//   miscount delta=N       a sub-frame's counter is off by N
//   corrupt line=L damage=start|short|address|tag|model|truncate [value=bytes]
//                          a status line (0-3 top, 4-5 bottom) is damaged
// count: how many commands or sub-frames it applies to (default 1, 0: all);
// after: sub-frames sent since the stream started before it applies.
struct SensorFault {
  enum Kind {
    kNoModelId, kFsmStuck, kCmdStuck, kBadPatch, kPatchRevision, kError, kWarning, kHaltOnStart,
    kLose, kRepeat, kMiscount, kCorrupt,
  };
  enum Damage { kBadStart, kShort, kAddress, kTag, kModel, kTruncate };
  Kind kind = kLose;
  std::string cmd;
  uint32_t value = 0;
  int32_t delta = 1;
  int line = 0;
  Damage damage = kBadStart;
  uint32_t count = 1;
  uint32_t after = 0;
};
bool parse_sensor_fault(const std::string &text, SensorFault *out, std::string *err);

// Wafer-test identity of the two dies, as the NVM mirror carries it.
struct NvmIdentity {
  std::string top_lot = "QX7A1B2", bottom_lot = "QX7A1B3";  // 7 characters, ' ' to '_'
  int top_wafer = 7, bottom_wafer = 11;                     // 0 to 31
  int die_x = -3, die_y = 12;                               // -128 to 127
};
// EWS_TOP_CHIP_ID_1, _2, EWS_BOT_CHIP_ID_1, _2.
void encode_nvm(const NvmIdentity &id, uint32_t words[4]);

// What the sensor sees and how fast it sends it.
struct SensorRendering {
  qzr::framegen::Scene scene;
  bool noise = false;
  uint64_t seed = 1;
  double sensor_temperature = 24.25, footer_temperature = 24.3;
  CalibrationPair calibration;
  bool paced = true;
  // Paced, a sub-frame that finds no free buffer waits for one instead of
  // being lost, and the sensor's timeline resumes from then: a host too
  // slow for the sensor gets fewer sub-frames, never gaps.
  bool lossless = false;
};

struct SensorOptions {
  unsigned channel = 0;
  uint16_t adapter = 0, addr = 0x18;  // 7-bit I2C address (CCI device address 0x30)
  uint32_t input = 0;                 // grabber input channel of its CSI-2 link
  std::string map_path;
  std::vector<int> supply_pins = {12, 13, 14, 15};
  int enable_pin = 11, reset_pin = 8;
  uint32_t command_us = 2000, ready_us = 1000;
  NvmIdentity nvm;
  SensorRendering rendering;
  bool calibration_named = false;  // the settings chose the calibration pair
  std::vector<SensorFault> faults;
};

class SensorDevice : public I2cDevice, public InspectableRegs {
 public:
  // The board must have its GPIO (device 8) and grabber (device 1). Null
  // with err set when the map cannot be read or lacks a register it needs.
  static std::shared_ptr<SensorDevice> create(Board &board, const SensorOptions &opts, std::string *err);
  ~SensorDevice() override;

  uint32_t i2c_transfer(I2cMsg *msgs, size_t n) override;
  bool peek_regs(uint64_t index, uint8_t *out, size_t n) const override;
  const AccessLog &access_log() const override { return log_; }
  void clear_access_log() override { log_.clear(); }

  struct State {
    bool powered = false;
    uint8_t fsm = 0, boot_fsm = 0;
    uint16_t error = 0, warning = 0, patch = 0;
    bool paced = true;
    uint8_t context = 0;
    uint16_t counter = 0;      // of the next sub-frame
    uint64_t sent = 0;         // sub-frames delivered to the grabber
    uint64_t lost = 0;         // found no free buffer (paced)
    uint64_t unrouted = 0;     // no grabber stream took them (paced)
    uint64_t skipped = 0;      // never sent by a fault
    uint64_t nvm_unpacks = 0;
    uint32_t laser_safety[3] = {};  // applied by NVM_UNPACK; 0 after power-up
  };
  // These lock the board.
  State state();
  // A register or bit field by its name below the map's root.
  bool read_reg(const std::string &name, uint64_t *value);
  void add_fault(const SensorFault &f);
  void clear_faults();
  // Run-time changes: the settings members "scene", "calibration", "paced"
  // and "faults" (added to those armed). "" or the error; nothing changes then.
  std::string apply(const rapidjson::Value &changes);
  void set_spi_peer(std::shared_ptr<SpiBridgePeer> peer);
  // Share of the illumination that reaches the scene (default 1). Called
  // with the board locked, from the frame thread.
  void set_light(std::function<double()> factor);
  // The words NVM_UNPACK last applied. Leaves the sensor's time alone, so a
  // light callback may ask.
  void laser_safety(uint32_t out[3]);
  // The calibration of the module the sensor sits on: rendered with unless
  // the settings chose a pair.
  void set_module_calibration(const CalibrationPair &pair);

  // The settings' sensor entry (see build_sensor) parsed into options;
  // relative paths start from the board's settings folder.
  static std::string parse_options(const Board &board, const rapidjson::Value &e, SensorOptions *opts);

  struct Impl;  // sim_sensor_impl.h

 private:
  explicit SensorDevice(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the GPIO's listener, which holds it weakly
  AccessLog log_;
};

// Settings kind "sensor":
//  {"kind": "sensor", "channel": 0, "adapter": 0, "addr": 24, "input": 0,
//   "map": "<xml>", "paced": true, "lossless": false,
//   "scene": {"planes": [{"normal": [0, 0, 1], "offset": 1000, "reflectivity": 1}],
//             "walls": [1500], "boxes": [{"min": [x, y, z], "max": [x, y, z], "reflectivity": 1}],
//             "amplitude": 1600, "ambient": 400, "unmodulated": 1, "pedestal": 128,
//             "reference_distance": 0, "reference_exposure_ms": 0.35, "noise": false, "seed": 1,
//             "sensor_temperature": 24.25, "footer_temperature": 24.3},
//   "calibration": {"json": "<file>", "pixmap": "<file>"},
//   "nvm": {"top_lot": "QX7A1B2", "top_wafer": 7, "bottom_lot": "QX7A1B3", "bottom_wafer": 11,
//           "die_x": -3, "die_y": 12},
//   "pins": {"supplies": [12, 13, 14, 15], "enable": 11, "reset": 8},
//   "timing": {"command_us": 2000, "ready_us": 1000},
//   "faults": ["cmd_stuck cmd=END_BOOT"]}
// Without "scene" the sensor faces a wall at 1000 mm; without "calibration"
// it carries its module's calibration pair (set by the Tx board, sim_tx.h)
// or else the calibration shipped as the program's default.
std::string build_sensor(Board &b, const rapidjson::Value &e);

}  // namespace qzrsim

// Standard virtual-register devices of the lab board: the GPIO space
// (device 8) and the system information with the clock synthesizer
// (device 10). Settings kinds "gpio" and "sysinfo"; the "lab" model adds both.
#pragma once

#include <rapidjson/document.h>

#include <functional>
#include <string>
#include <vector>

#include "sim_board.h"

namespace qzrsim {

// 32 pins: configuration words at 0x40000000 + 4 * pin (bit 0 output, bit 1
// input, bit 16 initial high; reads add bit 31 for a pin that exists), level
// bytes at 0xC0000000 + pin (0xFF high, 0x00 low). An input pin reads the
// level that the outside world drives (set_input).
class GpioDevice : public VregMemory {
 public:
  static constexpr uint8_t kDev = 8;
  static constexpr uint64_t kCfgBase = 0x40000000, kLvlBase = 0xC0000000;
  static constexpr uint32_t kOut = 1, kIn = 2, kInitHigh = 0x10000, kAvailable = 0x80000000;
  static constexpr int kPins = 32;

  explicit GpioDevice(uint32_t present_mask = 0xFFFFFFFFu);
  void set_input(int pin, bool high);
  uint32_t config(int pin) const;  // direction bits as configured
  bool level(int pin) const;
  // What the board drives on a pin: an output at that level.
  bool driven(int pin, bool high) const { return config(pin) == kOut && level(pin) == high; }
  // Called (board lock held) after every accepted write, for the devices
  // the pins power, enable or reset.
  void add_listener(std::function<void()> fn) { listeners_.push_back(std::move(fn)); }

 protected:
  uint32_t on_write(uint64_t offset, const uint8_t *data, uint32_t n) override;
  uint32_t on_read(uint64_t offset, uint8_t *out, uint32_t n) override;

 private:
  uint32_t present_;
  std::vector<std::function<void()>> listeners_;
  uint32_t cfg_[kPins] = {};
  bool level_[kPins] = {};
  bool input_[kPins] = {};
};

// System information record (5204 bytes at 0: kernel name at 0, software
// version at 128, interface revision at 384, board type at 388, model name at
// 400, update count at 1024, contiguous memory at 1056/1060, configuration
// text length at 1100 and text at 1104; read only), the system command word
// at 0x8000000 (1: refresh, which advances the update count), clock control
// at 0x20000000 (clk_out, status_read) and clock status at 0x28000000
// (in_khz, clk_khz, dcm_d, dcm_m, dcm_o, dcm_vco, status).
class SysInfoDevice : public VregMemory {
 public:
  static constexpr uint8_t kDev = 10;
  static constexpr uint64_t kInfoSize = 5204;
  static constexpr uint64_t kClkCtrl = 0x20000000, kClkStat = 0x28000000;
  static constexpr uint64_t kSysCmd = 0x8000000;
  static constexpr uint32_t kInKhz = 25000;

  SysInfoDevice();
  void set_texts(const std::string &kern_name, const std::string &git_ver,
                 const std::string &board_cfg);
  // The synthesizer shows lock at the n-th status read after a new frequency
  // (1: at once; the default 2 needs one re-poll); 0: it never locks.
  void set_lock_after(int n) { lock_after_ = n; }
  uint32_t clk_hz() const { return clk_out_; }
  // Identity of the board (revision 0: a board without it). By default
  // revision 1, type 1 and model "ZCU104".
  void set_identity(uint32_t ui_rev, uint8_t brd_type, const std::string &model16);
  // Each refresh adds step to the update count (0: the refresh never completes).
  void set_update_step(uint32_t step) { update_step_ = step; }
  void set_cma(uint32_t total, uint32_t free_now);
  int status_reads() const { return reads_since_set_; }

 protected:
  uint32_t on_write(uint64_t offset, const uint8_t *data, uint32_t n) override;
  uint32_t on_read(uint64_t offset, uint8_t *out, uint32_t n) override;

 private:
  void refresh_status();
  uint32_t clk_out_ = 0, update_step_ = 1;
  int lock_after_ = 2, reads_since_set_ = 0;
  bool locked_ = false;
};

// Adds the lab board's standard devices (GPIO, system information) to a board.
std::string add_lab_sysdevs(Board &b, const rapidjson::Value &board_settings);
// Settings kinds: {"kind": "gpio", "bus": 0, "present": "0xFFFFFFFF"} and
// {"kind": "sysinfo", "bus": 0, "kern_name": "...", "git_ver": "...",
//  "board_cfg": "...", "clk_lock_after": 2}.
std::string build_gpio(Board &b, const rapidjson::Value &e);
std::string build_sysinfo(Board &b, const rapidjson::Value &e);

}  // namespace qzrsim

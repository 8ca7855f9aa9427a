/*
 * Models two register devices: a block of GPIO pins, and a board information record with a clock
 * synthesizer. The real state of the pins and the clock is kept in members. on_write checks a
 * request and updates them, and on_read copies them into the register memory with poke, so the
 * stored bytes follow the members. Accepted pin writes also run the listeners, which lets other
 * devices react to power, enable or reset pins. The functions at the end create the devices, with
 * defaults or from settings, and attach them to a board.
 */
#include "sim_sysdev.h"

#include <cstring>

#include "sim_catalog.h"

namespace qzrsim {

namespace {

// Copies the bytes because p may not be aligned for a 32-bit read.
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The board's configuration text: its buses and the SD card's slot.
const char kDefaultBoardCfg[] = "i2c0 secure\ni2c1\nspi0 delay_index\nSD 3\n";

// Tells whether n bytes at off lie inside the size bytes at base. Subtracting instead of adding
// avoids overflow, and n <= size must be tested before size - n. With size 128, offset 124 and n 4
// pass (124 <= 124); n 8 fails (124 <= 120).
bool in_range(uint64_t off, uint64_t n, uint64_t base, uint64_t size) {
  return off >= base && n <= size && off - base <= size - n;
}

}  // namespace

// ---------------------------------------------------------------- GPIO

GpioDevice::GpioDevice(uint32_t present_mask) : present_(present_mask) {
  add_region(kCfgBase, 4 * kPins, false, 0, 4);
  add_region(kLvlBase, kPins, false, 0, 1);
}

// Only records the outside level; the listeners are not run and the next level read picks it up.
void GpioDevice::set_input(int pin, bool high) {
  if (pin >= 0 && pin < kPins) input_[pin] = high;
}

uint32_t GpioDevice::config(int pin) const { return pin >= 0 && pin < kPins ? cfg_[pin] : 0; }

// Gives the last output level even if the pin is now an input, which is why driven() checks the
// direction as well.
bool GpioDevice::level(int pin) const { return pin >= 0 && pin < kPins && level_[pin]; }

// A write takes effect as a whole or not at all: one loop checks all pins, a second one applies.
// The first bad pin decides the status.
uint32_t GpioDevice::on_write(uint64_t offset, const uint8_t *data, uint32_t n) {
  if (in_range(offset, n, kCfgBase, 4 * kPins)) {
    uint32_t st = kStOk;
    if (n % 4) st = kStReqSize;
    for (uint32_t i = 0; st == kStOk && i < n; i += 4) {
      int pin = int((offset - kCfgBase + i) / 4);
      // Exactly one direction bit must be set, so 0 and 3 are both refused. 0x10001 is an output
      // that starts high.
      uint32_t w = get32(data + i), dir = w & (kOut | kIn);
      if (!((present_ >> pin) & 1))
        st = kStGpioBitsPres;
      else if (dir != kOut && dir != kIn)
        st = kStGpioBitsCap;
    }
    if (st == kStOk) {
      for (uint32_t i = 0; i < n; i += 4) {
        int pin = int((offset - kCfgBase + i) / 4);
        uint32_t w = get32(data + i);
        cfg_[pin] = w & (kOut | kIn);
        if (cfg_[pin] == kOut) level_[pin] = (w & kInitHigh) != 0;
      }
    }
    // Keep the stored words what the pins really are (a refused word too).
    for (uint32_t i = 0; i + 4 <= n; i += 4) {
      int pin = int((offset - kCfgBase + i) / 4);
      // Stored without the available and initial-high bits; on_read adds the available bit back.
      poke(kCfgBase + 4ull * pin, &cfg_[pin], 4);
    }
    if (st == kStOk)
      for (auto &fn : listeners_) fn();
    return st;
  }
  // Level bytes: only pins already configured as outputs can be written.
  for (uint32_t i = 0; i < n; i++) {
    int pin = int(offset - kLvlBase + i);
    if (!((present_ >> pin) & 1)) return kStGpioBitsPres;
    if (cfg_[pin] != kOut) return kStNoWr;
  }
  // Each nonzero byte means high, so a written 0x01 reads back as 0xFF.
  for (uint32_t i = 0; i < n; i++) level_[offset - kLvlBase + i] = data[i] != 0;
  for (auto &fn : listeners_) fn();
  return kStOk;
}

uint32_t GpioDevice::on_read(uint64_t offset, uint8_t *, uint32_t n) {
  if (in_range(offset, n, kCfgBase, 4 * kPins)) {
    // Rebuilds all 32 words, whichever were asked for. A missing pin reads 0, since on_write never
    // lets it be configured.
    for (int pin = 0; pin < kPins; pin++) {
      uint32_t w = cfg_[pin] | (((present_ >> pin) & 1) ? kAvailable : 0);
      poke(kCfgBase + 4ull * pin, &w, 4);
    }
    return kStOk;
  }
  for (uint32_t i = 0; i < n; i++) {
    int pin = int(offset - kLvlBase + i);
    if (!((present_ >> pin) & 1)) return kStGpioBitsPres;
    // A pin with no direction yet reads its output level, which is low at the start.
    bool high = cfg_[pin] == kIn ? input_[pin] : level_[pin];
    uint8_t v = high ? 0xFF : 0x00;
    poke(offset + i, &v, 1);
  }
  return kStOk;
}

// ---------------------------------------------------------------- system

SysInfoDevice::SysInfoDevice() {
  add_region(0, kInfoSize, true, 0, 1);
  add_region(kSysCmd, 4, false, 0, 4);
  add_region(kClkCtrl, 8, false, 0, 4);
  add_region(kClkStat, 28, true, 0, 4);
  set_texts("Linux qzr-lab 5.10.0-xilinx-v2021.1", "v3.1b2-0-gsimboard", kDefaultBoardCfg);
  set_identity(1, 1, "ZCU104");
  set_cma(1u << 20, 3u << 18);
  refresh_status();
}

void SysInfoDevice::set_identity(uint32_t ui_rev, uint8_t brd_type, const std::string &model16) {
  char model[16] = {};
  // A name of 16 characters fills the field with no ending zero; a shorter one is padded with
  // zeros.
  memcpy(model, model16.data(), model16.size() < 16 ? model16.size() : 16);
  poke(384, &ui_rev, 4);
  poke(388, &brd_type, 1);
  poke(400, model, 16);
}

void SysInfoDevice::set_cma(uint32_t total, uint32_t free_now) {
  poke(1056, &total, 4);
  poke(1060, &free_now, 4);
}

void SysInfoDevice::set_texts(const std::string &kern_name, const std::string &git_ver,
                              const std::string &board_cfg) {
  char k[128] = {}, v[128] = {};
  // Cut to 4095 so that the 4096-byte field always ends in a zero. The whole field is written,
  // which also clears the rest of a longer earlier text.
  std::string c = board_cfg.substr(0, 4095);
  memcpy(k, kern_name.data(), kern_name.size() < 127 ? kern_name.size() : 127);
  memcpy(v, git_ver.data(), git_ver.size() < 127 ? git_ver.size() : 127);
  uint32_t len = uint32_t(c.size());
  std::string cfg(4096, '\0');
  memcpy(&cfg[0], c.data(), c.size());
  poke(0, k, sizeof k);
  poke(128, v, sizeof v);
  poke(1100, &len, 4);
  poke(1104, cfg.data(), cfg.size());
}

// The synthesizer runs at 25000 * 40 / 1 = 1000000 kHz. A requested 100000000 Hz gives an output
// divider of 10 and, once locked, reads as 100000 kHz; until then frequency and status read 0. No
// request yet means divider 0, which avoids dividing by zero.
void SysInfoDevice::refresh_status() {
  uint32_t d = 1, m = 40, vco_khz = kInKhz * m / d;
  uint32_t o = clk_out_ ? uint32_t((uint64_t(vco_khz) * 1000) / clk_out_) : 0;
  uint32_t regs[7] = {kInKhz, locked_ ? clk_out_ / 1000 : 0, d, m, o, vco_khz, locked_ ? 1u : 0u};
  poke(kClkStat, regs, sizeof regs);
}

uint32_t SysInfoDevice::on_write(uint64_t offset, const uint8_t *data, uint32_t n) {
  if (offset == kSysCmd && n == 4 && get32(data) == 1) {
    uint32_t cnt = 0;
    // The count lives only in the register memory, so it is read back, advanced and stored.
    peek(1024, &cnt, 4);
    cnt += update_step_;
    poke(1024, &cnt, 4);
    return kStOk;
  }
  // Setting a frequency drops the lock and restarts the count of status reads, even if the value
  // is the same.
  if (offset == kClkCtrl && n >= 4) {
    clk_out_ = get32(data);
    locked_ = false;
    reads_since_set_ = 0;
    refresh_status();
  }
  return kStOk;
}

uint32_t SysInfoDevice::on_read(uint64_t offset, uint8_t *, uint32_t n) {
  // Reading the status word is what lets the synthesizer report its lock.
  if (in_range(kClkStat + 24, 4, offset, n) && clk_out_ && !locked_) {
    ++reads_since_set_;
    if (lock_after_ > 0 && reads_since_set_ >= lock_after_) locked_ = true;
  }
  // Comes after the lock decision, so the read that reaches the limit already shows the lock. With
  // the default of 2, the first read shows 0 and the second 1.
  if (in_range(offset, n, kClkStat, 28)) refresh_status();
  return kStOk;
}

// ---------------------------------------------------------------- settings

std::string add_lab_sysdevs(Board &b, const rapidjson::Value &) {
  b.add_vreg(0, GpioDevice::kDev, std::make_shared<GpioDevice>());
  b.add_vreg(0, SysInfoDevice::kDev, std::make_shared<SysInfoDevice>());
  return "";
}

std::string build_gpio(Board &b, const rapidjson::Value &e) {
  std::string err;
  uint64_t bus, present;
  if (!json_u64(e, "bus", 0, &bus, &err) || !json_u64(e, "present", 0xFFFFFFFFu, &present, &err))
    return err;
  // The mask was read as 64 bits, so a longer one is refused here instead of being cut.
  if (bus > 1 || present > 0xFFFFFFFFu) return "gpio needs bus 0 or 1 and a 32-bit present mask";
  b.add_vreg(unsigned(bus), GpioDevice::kDev, std::make_shared<GpioDevice>(uint32_t(present)));
  return "";
}

std::string build_sysinfo(Board &b, const rapidjson::Value &e) {
  std::string err;
  uint64_t bus, lock_after;
  if (!json_u64(e, "bus", 0, &bus, &err) || !json_u64(e, "clk_lock_after", 2, &lock_after, &err))
    return err;
  if (bus > 1 || lock_after > 1000) return "sysinfo needs bus 0 or 1 and clk_lock_after <= 1000";
  auto text = [&e](const char *key, const char *def) {
    return e.HasMember(key) && e[key].IsString() ? std::string(e[key].GetString()) : std::string(def);
  };
  // Needed because text() would quietly use the default for a value of the wrong type.
  for (const char *key : {"kern_name", "git_ver", "board_cfg"})
    if (e.HasMember(key) && !e[key].IsString()) return std::string("\"") + key + "\" must be a text";
  auto d = std::make_shared<SysInfoDevice>();
  // set_texts writes all three texts, so those not named must be given their defaults again.
  d->set_texts(text("kern_name", "Linux qzr-lab 5.10.0-xilinx-v2021.1"),
               text("git_ver", "v3.1b2-0-gsimboard"),
               text("board_cfg", kDefaultBoardCfg));
  d->set_lock_after(int(lock_after));
  b.add_vreg(unsigned(bus), SysInfoDevice::kDev, d);
  return "";
}

}  // namespace qzrsim

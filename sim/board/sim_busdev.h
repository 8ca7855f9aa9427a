// Register devices on the board's I2C, I3C and SPI buses, as sensors and
// their companions speak them: an index of 0 to 8 bytes in either byte order
// followed by data, with optional auto-increment. I2C devices may also speak
// the secured form (count byte and CRC-8 both ways) and an address window;
// SPI devices take the read/write flag in the index's top bit, answer reads
// after a number of latency bytes, and may offer the delay after the index.
// Settings kinds "i2c_device", "i3c_device" and "spi_device".
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <map>
#include <string>

#include "sim_board.h"

namespace qzrsim {

// CRC-8 with polynomial 0x07 over seed, then data (as the secured bus uses).
uint8_t bus_crc8(uint8_t seed, const uint8_t *data, size_t n);

// Sparse register space behind a multi-byte index, with the log of its
// transfers.
class BusRegs : public InspectableRegs {
 public:
  struct Options {
    unsigned index_bytes = 2;   // 0 to 8
    bool index_le = false;      // least significant index byte first
    bool auto_increment = true; // else every byte of a burst hits one register
  };
  explicit BusRegs(const Options &o) : opt_(o) {}

  // Sets the index from the first index_bytes bytes, stores the rest.
  uint32_t write_stream(const uint8_t *data, uint32_t n);
  uint32_t read_stream(uint8_t *out, uint32_t n);
  uint64_t decode_index(const uint8_t *p) const;

  uint8_t get(uint64_t reg) const;
  void set(uint64_t reg, uint8_t v) { regs_[reg] = v; }
  uint64_t index() const { return index_; }
  void set_index(uint64_t i) { index_ = i; }
  const Options &options() const { return opt_; }

  bool peek_regs(uint64_t index, uint8_t *out, size_t n) const override;
  const AccessLog &access_log() const override { return log_; }
  void clear_access_log() override { log_.clear(); }

 protected:
  AccessLog log_;

 private:
  Options opt_;
  uint64_t index_ = 0;
  std::map<uint64_t, uint8_t> regs_;
};

// An I2C register device. Secured: a write carries a count byte (index and
// data bytes), the index, the data and a CRC-8 seeded with the 8-bit write
// address; a secured read (flag 0x0040) returns the data and a CRC-8 seeded
// with the 8-bit read address. Window: a 16-byte record written at the
// configuration index (0x00000A0A, start, 4, target index; little-endian)
// maps accesses at the window start to the target index.
class I2cBusDevice : public I2cDevice, public BusRegs {
 public:
  struct Options : BusRegs::Options {
    bool secure = false;
    uint32_t win_cfg_addr = 0, win_start_addr = 0;  // both non-zero: window
  };
  I2cBusDevice(uint16_t addr, const Options &o) : BusRegs(o), addr_(addr), sopt_(o) {}
  uint32_t i2c_transfer(I2cMsg *msgs, size_t n) override;

  // Tests: make the next secured reads answer with a wrong CRC; counters.
  void set_bad_crc(bool on) { bad_crc_ = on; }
  int crc_errors() const { return crc_errors_; }
  uint16_t last_flags() const { return last_flags_; }
  uint64_t window_target() const { return win_target_; }

 private:
  uint32_t write_msg(const I2cMsg &m);
  uint32_t read_msg(I2cMsg &m);
  uint64_t mapped(uint64_t index) const;
  uint16_t addr_;
  Options sopt_;
  bool bad_crc_ = false;
  int crc_errors_ = 0;
  uint16_t last_flags_ = 0;
  uint64_t win_target_ = 0;
  bool win_set_ = false;
};

class I3cBusDevice : public I3cDevice, public BusRegs {
 public:
  using BusRegs::BusRegs;
  uint32_t i3c_transfer(I3cXfer *xfers, size_t n) override;
};

// A SPI single-burst register device: the index field's top bit is 1 for a
// write; a read answers in the bytes after index and latency bytes of the
// same full-duplex transfer, or, with the delay feature, in the transfer
// after a transmit-only index transfer.
class SpiBusDevice : public SpiDevice, public BusRegs {
 public:
  struct Options : BusRegs::Options {
    unsigned latency_bytes = 1;
    bool delay_index = false;
    uint32_t modes = 0x3;  // supported mode bits
    uint32_t min_khz = 100, max_khz = 50000;
    Options() { index_bytes = 3; }
  };
  explicit SpiBusDevice(const Options &o) : BusRegs(o), sopt_(o) {}
  uint32_t spi_message(SpiXfer *xfers, size_t n, uint16_t delay_us) override;
  SpiInfo spi_info() const override;

  uint16_t last_delay_us() const { return last_delay_; }
  int configured() const { return configured_; }
  uint32_t spi_configure(uint32_t mode, uint32_t speed_khz) override;

 private:
  uint32_t burst(const uint8_t *tx, uint8_t *rx, uint32_t n);
  Options sopt_;
  uint16_t last_delay_ = 0;
  int configured_ = 0;
};

// Settings kinds:
//  {"kind": "i2c_device", "channel": 0, "adapter": 0, "addr": 16, "index_bytes": 2,
//   "index_le": false, "auto_increment": true, "secure": false,
//   "win_cfg_addr": 0, "win_start_addr": 0, "hz": 400000}
//  {"kind": "i3c_device", "channel": 0, "addr": 48, "index_bytes": 2, ...}
//  {"kind": "spi_device", "channel": 0, "bus": 0, "cs": 0, "index_bytes": 3,
//   "latency_bytes": 1, "delay_index": false, "modes": 3, "min_khz": 100,
//   "max_khz": 50000}
std::string build_i2c_device(Board &b, const rapidjson::Value &e);
std::string build_i3c_device(Board &b, const rapidjson::Value &e);
std::string build_spi_device(Board &b, const rapidjson::Value &e);

}  // namespace qzrsim

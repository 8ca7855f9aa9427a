/*
 * Implements register-file devices for the I2C, I3C and SPI buses, and builds them from JSON
 * settings. The shared base keeps a sparse register map, a current index and a log; a write sets
 * the index and stores data, and a read continues from wherever the index stands. The bus classes
 * add their own framing on top: checksums and an address window for I2C, a direction bit and
 * latency bytes for SPI. The build functions check a settings entry first and register the device
 * on the board last, so a rejected entry adds nothing.
 */
#include "sim_busdev.h"

#include <cstring>

#include "sim_catalog.h"

namespace qzrsim {

// Computes a CRC-8 with polynomial 0x07, highest bit first. The seed is processed like a leading
// data byte, which lets callers include the bus address without copying it before the data. With
// seed 0x01 and no data the result is 0x07.
uint8_t bus_crc8(uint8_t seed, const uint8_t *data, size_t n) {
  auto step = [](uint8_t c) {
    for (int b = 0; b < 8; ++b) c = uint8_t((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    return c;
  };
  uint8_t crc = step(seed);
  for (size_t i = 0; i < n; ++i) crc = step(uint8_t(crc ^ data[i]));
  return crc;
}

// ---------------------------------------------------------------- registers

uint64_t BusRegs::decode_index(const uint8_t *p) const {
  uint64_t v = 0;
  for (unsigned i = 0; i < opt_.index_bytes; ++i) {
    // Picks the bytes from most to least significant. For the bytes 12 34 (hex) the result is
    // 0x1234, or 0x3412 when index_le is set. With no index bytes the result is 0.
    unsigned at = opt_.index_le ? opt_.index_bytes - 1 - i : i;
    v = (v << 8) | p[at];
  }
  return v;
}

uint8_t BusRegs::get(uint64_t reg) const {
  auto it = regs_.find(reg);
  // A register never written reads as 0, and looking it up adds no entry.
  return it == regs_.end() ? 0 : it->second;
}

// Reads consecutive registers whatever auto_increment says, and neither moves the index nor writes
// to the log.
bool BusRegs::peek_regs(uint64_t index, uint8_t *out, size_t n) const {
  for (size_t i = 0; i < n; ++i) out[i] = get(index + i);
  return true;
}

uint32_t BusRegs::write_stream(const uint8_t *data, uint32_t n) {
  if (n < opt_.index_bytes) return kStReqSize;
  // Without index bytes the data goes to the current index. A message holding just an index stores
  // nothing but sets the place for the next read.
  if (opt_.index_bytes) index_ = decode_index(data);
  log_.record(true, index_, data + opt_.index_bytes, n - opt_.index_bytes);
  for (uint32_t i = opt_.index_bytes; i < n; ++i) {
    regs_[index_] = data[i];
    if (opt_.auto_increment) ++index_;
  }
  return kStOk;
}

uint32_t BusRegs::read_stream(uint8_t *out, uint32_t n) {
  // The log entry needs the first index, and index_ has moved on by the time the data is complete.
  const uint64_t start = index_;
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = get(index_);
    if (opt_.auto_increment) ++index_;
  }
  log_.record(false, start, out, n);
  return kStOk;
}

// ---------------------------------------------------------------- I2C

uint64_t I2cBusDevice::mapped(uint64_t index) const {
  bool window = sopt_.win_cfg_addr && sopt_.win_start_addr;
  // Just the exact start index is redirected, and not before a target has been set; start + 1 is
  // left as it is.
  return window && win_set_ && index == sopt_.win_start_addr ? win_target_ : index;
}

uint32_t I2cBusDevice::write_msg(const I2cMsg &m) {
  const uint8_t *p = m.data;
  uint32_t n = m.len;
  if (sopt_.secure) {
    // A secure message is a length byte, the payload and a CRC, and the length counts the payload
    // alone: two index bytes and one data byte give n = 5 and p[0] = 3.
    if (n < 2 || p[0] != n - 2) return kStInvFormat;
    // The CRC covers the write address byte, the length and the payload, so a message meant for
    // another address does not match.
    if (bus_crc8(uint8_t(addr_ << 1), p, n - 1) != p[n - 1]) {
      ++crc_errors_;
      return kStIo;
    }
    // From here on p and n describe the bare payload, as in a plain message.
    ++p;
    n -= 2;
  }
  unsigned ib = options().index_bytes;
  if (n < ib) return kStReqSize;
  uint64_t index = ib ? decode_index(p) : this->index();
  bool window = sopt_.win_cfg_addr && sopt_.win_start_addr;
  // A 16-byte write to the configuration address sets the window instead of registers. It returns
  // before the index is moved and before anything is logged.
  if (window && ib && index == sopt_.win_cfg_addr && n - ib == 16) {
    uint32_t rec[4];
    memcpy(rec, p + ib, sizeof rec);
    if (rec[0] != 0x0A0A || rec[1] != sopt_.win_start_addr || rec[2] != 4) return kStInvFormat;
    win_target_ = rec[3];
    win_set_ = true;
    return kStOk;
  }
  // The redirected index is stored, so a read later in the same transfer also starts at the
  // window's target.
  set_index(mapped(index));
  log_.record(true, this->index(), p + ib, n - ib);
  // The index is already taken: store the data bytes from the current index.
  BusRegs::Options o = options();
  for (uint32_t i = ib; i < n; ++i) {
    set(this->index(), p[i]);
    if (o.auto_increment) set_index(this->index() + 1);
  }
  return kStOk;
}

uint32_t I2cBusDevice::read_msg(I2cMsg &m) {
  // Either of the two flag bits marks a secure read. The two kinds of mismatch give different
  // errors: kStInvCmd for a secure read of a plain device, kStInvFormat for a plain read of a
  // secure one.
  bool sec = (m.flags & 0x00C0) != 0;
  if (sec != sopt_.secure) return sec ? kStInvCmd : kStInvFormat;
  uint32_t n = m.len;
  if (sec) {
    if (n < 1) return kStInvFormat;
    // The last byte of the buffer is kept for the CRC: a length of 5 returns 4 data bytes and the
    // CRC in data[4].
    --n;
  }
  read_stream(m.data, n);
  // The seed is the address byte with the read bit set. Flipping all bits when bad_crc_ is set
  // guarantees a wrong checksum.
  if (sec) m.data[n] = uint8_t(bus_crc8(uint8_t((addr_ << 1) | 1), m.data, n) ^ (bad_crc_ ? 0xFF : 0));
  return kStOk;
}

uint32_t I2cBusDevice::i2c_transfer(I2cMsg *msgs, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    last_flags_ = msgs[i].flags;
    uint32_t st = (msgs[i].flags & 1) ? read_msg(msgs[i]) : write_msg(msgs[i]);
    // The first error ends the transfer, but the messages before it keep their effect on registers
    // and index.
    if (st) return st;
  }
  return kStOk;
}

// ---------------------------------------------------------------- I3C

uint32_t I3cBusDevice::i3c_transfer(I3cXfer *xfers, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t st = xfers[i].rnw ? read_stream(xfers[i].data, xfers[i].len)
                               : write_stream(xfers[i].data, xfers[i].len);
    if (st) return st;
  }
  return kStOk;
}

// ---------------------------------------------------------------- SPI

SpiInfo SpiBusDevice::spi_info() const {
  SpiInfo i;
  i.features = sopt_.delay_index ? 1 : 0;
  i.spi_mode = sopt_.modes;
  i.min_khz = sopt_.min_khz;
  i.max_khz = sopt_.max_khz;
  return i;
}

uint32_t SpiBusDevice::spi_configure(uint32_t mode, uint32_t speed_khz) {
  // Counted before the base class judges the request, so refused configurations count too.
  ++configured_;
  return SpiDevice::spi_configure(mode, speed_khz);
}

uint32_t SpiBusDevice::spi_message(SpiXfer *xfers, size_t n, uint16_t delay_us) {
  last_delay_ = delay_us;
  if (delay_us && !sopt_.delay_index) return kStInvCmd;
  unsigned ib = options().index_bytes;
  // The highest bit of the index field gives the direction. With three index bytes it is 0x800000,
  // so 0x800010 writes to 0x10 and 0x000010 reads from it. The shift needs at least one index
  // byte.
  uint64_t top = uint64_t(1) << (8 * ib - 1);
  bool pending_read = false;  // a transmit-only read index was sent
  for (size_t k = 0; k < n; ++k) {
    SpiXfer &x = xfers[k];
    // Both cases carry no index of their own and continue from the current one. The pending flag
    // is local, so a delayed read must complete within one message.
    if (pending_read || x.lw == 0) {  // data phase of a delayed read, or receive only
      read_stream(x.rx, x.lr);
      pending_read = false;
      continue;
    }
    if (x.lw < ib) return kStReqSize;
    uint64_t field = decode_index(x.tx);
    set_index(field & (top - 1));
    if (field & top) {  // write: the rest of the burst is data
      log_.record(true, index(), x.tx + ib, x.lw - ib);
      BusRegs::Options o = options();
      for (uint32_t i = ib; i < x.lw; ++i) {
        set(index(), x.tx[i]);
        if (o.auto_increment) set_index(index() + 1);
      }
      continue;
    }
    if (x.lr == 0) {  // read index alone: the data comes in the next transfer
      pending_read = true;
      continue;
    }
    // Reception runs while the index and latency bytes are clocked, so that part of the buffer is
    // zeroed. With 3 index bytes and 1 latency byte, a length of 8 gives 4 zeros and 4 data bytes.
    uint32_t skip = ib + sopt_.latency_bytes;
    if (x.lr < skip) return kStReqSize;
    memset(x.rx, 0, skip);
    read_stream(x.rx + skip, x.lr - skip);
  }
  return kStOk;
}

// ---------------------------------------------------------------- settings

#define TAKE(obj, key, def, var)                         \
  uint64_t var;                                          \
  if (!json_u64(obj, key, def, &var, &err)) return err;
// Like TAKE, this declares the variable in the calling function and returns from it on a bad
// value, so it needs a local err and a function returning a string.
#define TAKE_BOOL(obj, key, def, var)                    \
  bool var;                                              \
  if (!json_bool(obj, key, def, &var, &err)) return err;

static std::string reg_options(const rapidjson::Value &e, BusRegs::Options *o, uint64_t def_ib,
                               uint64_t min_ib) {
  std::string err;
  TAKE(e, "index_bytes", def_ib, ib);
  TAKE_BOOL(e, "index_le", false, le);
  TAKE_BOOL(e, "auto_increment", true, inc);
  // Eight bytes fill the 64-bit index. The options are stored after this check, so a refused entry
  // leaves them unchanged.
  if (ib < min_ib || ib > 8) return "index_bytes must be " + std::to_string(min_ib) + " to 8";
  o->index_bytes = unsigned(ib);
  o->index_le = le;
  o->auto_increment = inc;
  return "";
}

std::string build_i2c_device(Board &b, const rapidjson::Value &e) {
  std::string err;
  TAKE(e, "channel", 0, channel);
  TAKE(e, "adapter", 0, adapter);
  // The default is out of range on purpose of the check below: an entry without an addr is refused
  // like one with a bad addr.
  TAKE(e, "addr", ~0ull, addr);
  TAKE(e, "hz", 400000, hz);
  TAKE(e, "win_cfg_addr", 0, wcfg);
  TAKE(e, "win_start_addr", 0, wstart);
  TAKE_BOOL(e, "secure", false, secure);
  if (channel > 3 || adapter > 0xFFFF || addr > 0x7F || hz > 0xFFFFFFFFu || wcfg > 0xFFFFFFFFu ||
      wstart > 0xFFFFFFFFu)
    return "i2c_device needs channel 0-3, a 16-bit adapter and a 7-bit addr";
  I2cBusDevice::Options o;
  if (!(err = reg_options(e, &o, 2, 0)).empty()) return "i2c_device: " + err;
  o.secure = secure;
  o.win_cfg_addr = uint32_t(wcfg);
  o.win_start_addr = uint32_t(wstart);
  // A bus that exists keeps its rate, so hz takes effect just for the entry that creates the bus.
  if (!b.has_i2c_bus(unsigned(channel), uint16_t(adapter)))
    b.add_i2c_bus(unsigned(channel), uint16_t(adapter), uint32_t(hz));
  b.add_i2c(unsigned(channel), uint16_t(adapter), uint16_t(addr),
            std::make_shared<I2cBusDevice>(uint16_t(addr), o));
  return "";
}

std::string build_i3c_device(Board &b, const rapidjson::Value &e) {
  std::string err;
  TAKE(e, "channel", 0, channel);
  TAKE(e, "addr", ~0ull, addr);
  if (channel > 3 || addr > 0xFFFF) return "i3c_device needs channel 0-3 and a 16-bit addr";
  BusRegs::Options o;
  if (!(err = reg_options(e, &o, 2, 0)).empty()) return "i3c_device: " + err;
  b.add_i3c(unsigned(channel), uint16_t(addr), std::make_shared<I3cBusDevice>(o));
  return "";
}

std::string build_spi_device(Board &b, const rapidjson::Value &e) {
  std::string err;
  TAKE(e, "channel", 0, channel);
  TAKE(e, "bus", 0, bus);
  TAKE(e, "cs", 0, cs);
  TAKE(e, "latency_bytes", 1, lat);
  TAKE(e, "modes", 3, modes);
  TAKE(e, "min_khz", 100, min_khz);
  TAKE(e, "max_khz", 50000, max_khz);
  TAKE_BOOL(e, "delay_index", false, delay);
  // Since min_khz may not exceed max_khz, limiting max_khz to 32 bits limits both.
  if (channel > 3 || bus > 0xFFFF || cs > 0xFFFF || lat > 8 || modes > 0xFFFFFFFFu ||
      min_khz > max_khz || max_khz > 0xFFFFFFFFu)
    return "spi_device needs channel 0-3, 16-bit bus and cs, latency_bytes 0-8, min_khz <= max_khz";
  SpiBusDevice::Options o;
  // At least one index byte is required here, where the other buses accept none, because
  // spi_message takes the direction from the index.
  if (!(err = reg_options(e, &o, 3, 1)).empty()) return "spi_device: " + err;
  o.latency_bytes = unsigned(lat);
  o.delay_index = delay;
  o.modes = uint32_t(modes);
  o.min_khz = uint32_t(min_khz);
  o.max_khz = uint32_t(max_khz);
  b.add_spi(unsigned(channel), uint16_t(bus), uint16_t(cs), std::make_shared<SpiBusDevice>(o));
  return "";
}

}  // namespace qzrsim

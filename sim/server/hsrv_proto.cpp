/*
 * Turns one framed request into one framed reply for a simulated board. board_request takes the
 * board's mutex and picks a parser by destination id; the parser checks lengths, looks up the
 * device and calls it. Register reads gather their data for a new reply built by make_reply, while
 * bus transfers let the device write straight into the copy of the request made by echo. An error
 * drops the partial reply for a bare header with a status, and nothing undoes device calls already
 * made.
 */
#include "hsrv_proto.h"

#include <cstring>

namespace qzrsim {
namespace wire {

namespace {

constexpr uint32_t kI2cAbi = 0x49324302u, kI3cAbi = 0x49324303u, kSpiAbi = 0x53504902u;
// Counted from the start of the message, so these lengths include the 24 bytes ahead of the ABI
// word.
constexpr uint32_t kI2cHdr = 36, kI3cHdr = 36, kSpiHdr = 40;

uint32_t org_of(const uint8_t *m) { return get32(m + 8); }
uint32_t dst_of(const uint8_t *m) { return get32(m + 12); }

std::vector<uint8_t> fail(const uint8_t *m, uint32_t status) {
  return make_reply(org_of(m), dst_of(m), status);
}

// Bus payloads are answered by the request itself with the received bytes
// in its data areas: a copy whose status and transfer-count bytes are 0.
std::vector<uint8_t> echo(const uint8_t *m, uint32_t len) {
  std::vector<uint8_t> r(m, m + len);
  memset(r.data() + 16, 0, 8);
  return r;
}

// ---- virtual registers -----------------------------------------------------

std::vector<uint8_t> vreg_request(Board &b, unsigned bus, const uint8_t *m, uint32_t len) {
  std::vector<uint8_t> data;  // reply data after the 24-byte header
  unsigned reads = 0;
  uint64_t off = kHdrLen;
  bool any = false;
  std::vector<uint8_t> tmp;
  // Entries start on 4-byte boundaries. Rounding up before the test lets the last write end
  // unpadded: one ending at 37 in a 37-byte request moves off to 40 and ends the loop.
  while ((off = up4(off)) < len) {
    if (off + 4 > len) return fail(m, kStInvFormat);
    uint8_t dev = m[off], cmd = m[off + 1];
    uint32_t n = get16(m + off + 2);
    // Bit 0x10 selects a 64-bit offset, making the entry header 12 bytes instead of 8; the switch
    // masks the bit off, so 0x11 is a wide write.
    bool wide = cmd & 0x10;
    uint32_t entry = wide ? 12 : 8;
    if (off + entry > len) return fail(m, kStInvFormat);
    uint64_t where = wide ? get64(m + off + 4) : get32(m + off + 4);
    if (n == 0) return fail(m, kStReqSize);
    any = true;
    VregDevice *d = b.vreg(bus, dev);
    switch (cmd & ~0x10) {
      case 0: {  // read
        // Aligned relative to the whole reply, not to data. A first read of 3 bytes fills data 0
        // to 4; the next begins at up4(24 + 5) - 24 = 8.
        size_t at = up4(kRepHdrLen + data.size()) - kRepHdrLen;
        // Checked before the device is read, so an oversized reply costs neither the allocation
        // nor that read.
        if (kRepHdrLen + at + 2 + n > kMaxLen) return fail(m, kStRepSize);
        // The reply header holds the read count in one byte, hence the limit of 255.
        if (++reads > 255) return fail(m, kStReqSize);
        if (!d) return fail(m, kStAddrPresent);
        tmp.assign(n, 0);
        if (uint32_t st = d->vreg_read(where, tmp.data(), n)) return fail(m, st);
        data.resize(at + 2 + n, 0);
        set16(data.data() + at, n);
        memcpy(data.data() + at + 2, tmp.data(), n);
        off += entry;
        break;
      }
      case 1:  // write
        if (off + entry + n > len) return fail(m, kStInvFormat);
        if (!d) return fail(m, kStAddrPresent);
        if (uint32_t st = d->vreg_write(where, m + off + entry, n)) return fail(m, st);
        off += entry + n;
        break;
      default:
        return fail(m, kStInvCmd);
    }
  }
  // A request with no entries is malformed, not an empty success.
  if (!any) return fail(m, kStInvFormat);
  return make_reply(org_of(m), dst_of(m), 0, uint8_t(reads), data.data(), data.size());
}

// ---- I2C ---------------------------------------------------------------------

std::vector<uint8_t> i2c_request(Board &b, unsigned ch, const uint8_t *m, uint32_t len) {
  if (len < kI2cHdr || get32(m + 24) != kI2cAbi) return fail(m, kStInvFormat);
  uint16_t adapter = uint16_t(get16(m + 28));
  uint32_t count = get16(m + 30), type = get16(m + 32);
  if (!b.has_i2c_bus(ch, adapter)) return fail(m, kStAddrPresent);
  std::vector<uint8_t> r = echo(m, len);
  // Types 1 and 2 set and get the bus speed in the word after the header. A set returns the
  // requested value unchanged from the copy; a get overwrites it.
  if (type == 1 || type == 2) {
    if (len < kI2cHdr + 4 || count != 1) return fail(m, kStInvFormat);
    if (type == 1)
      b.set_i2c_bus_hz(ch, adapter, get32(m + kI2cHdr));
    else
      set32(r.data() + kI2cHdr, b.i2c_bus_hz(ch, adapter));
    return r;
  }
  if (type != 0) return fail(m, kStInvCmd);
  if (count == 0) return fail(m, kStInvFormat);
  std::vector<I2cMsg> msgs;
  uint64_t off = kI2cHdr;
  for (uint32_t i = 0; i < count; ++i) {
    off = up4(off);
    if (off + 6 > len) return fail(m, kStInvFormat);
    I2cMsg msg;
    msg.addr = uint16_t(get16(m + off));
    msg.flags = uint16_t(get16(m + off + 2));
    msg.len = uint16_t(get16(m + off + 4));
    if (off + 6 + msg.len > len) return fail(m, kStInvFormat);
    // Points into r, so received bytes land in the reply without another copy. r must not be
    // resized while msgs is in use.
    msg.data = r.data() + off + 6;
    // Flag bit 0 marks a read. Clearing its area keeps the requester's own bytes from coming back
    // as device data.
    if (msg.flags & 1) memset(msg.data, 0, msg.len);
    msgs.push_back(msg);
    off += 6 + msg.len;
  }
  // Each run of messages to one address is one transaction of that device.
  for (size_t i = 0; i < msgs.size();) {
    // Messages i to j - 1 form the run. Addresses A, A, B, A give three transfers of 2, 1 and 1
    // messages, as only neighbours are joined. The framing of the whole request has passed by now.
    size_t j = i + 1;
    while (j < msgs.size() && msgs[j].addr == msgs[i].addr) ++j;
    I2cDevice *d = b.i2c(ch, adapter, msgs[i].addr);
    if (!d) return fail(m, kStAddrPresent);
    if (uint32_t st = d->i2c_transfer(&msgs[i], j - i)) return fail(m, st);
    i = j;
  }
  return r;
}

// ---- I3C ---------------------------------------------------------------------

std::vector<uint8_t> i3c_request(Board &b, unsigned ch, const uint8_t *m, uint32_t len) {
  if (len < kI3cHdr || get32(m + 24) != kI3cAbi) return fail(m, kStInvFormat);
  uint16_t addr = uint16_t(get16(m + 28));
  uint32_t count = get16(m + 30), type = get16(m + 32);
  if (type != 0) return fail(m, kStInvCmd);
  if (count == 0) return fail(m, kStInvFormat);
  // One address serves the whole request, so its transfers go to the device in a single call,
  // unlike the I2C runs.
  I3cDevice *d = b.i3c(ch, addr);
  if (!d) return fail(m, kStAddrPresent);
  std::vector<uint8_t> r = echo(m, len);
  std::vector<I3cXfer> xfers;
  uint64_t off = kI3cHdr;
  for (uint32_t i = 0; i < count; ++i) {
    off = up4(off);
    if (off + 8 > len) return fail(m, kStInvFormat);
    I3cXfer x;
    x.rnw = get32(m + off) != 0;
    x.len = get32(m + off + 4);
    if (off + 8 + x.len > len) return fail(m, kStInvFormat);
    x.data = r.data() + off + 8;
    if (x.rnw) memset(x.data, 0, x.len);
    xfers.push_back(x);
    off += 8 + uint64_t(x.len);
  }
  if (uint32_t st = d->i3c_transfer(xfers.data(), xfers.size())) return fail(m, st);
  return r;
}

// ---- SPI ---------------------------------------------------------------------

std::vector<uint8_t> spi_request(Board &b, unsigned ch, const uint8_t *m, uint32_t len) {
  if (len < kSpiHdr || get32(m + 24) != kSpiAbi) return fail(m, kStInvFormat);
  uint16_t bus = uint16_t(get16(m + 28)), cs = uint16_t(get16(m + 30));
  uint32_t count = get32(m + 32), type = get16(m + 36), pad = get16(m + 38);
  SpiDevice *d = b.spi(ch, bus, cs);
  if (!d) return fail(m, kStAddrPresent);
  switch (type) {
    case 0:
    case 3: {
      if (count == 0) return fail(m, kStInvFormat);
      std::vector<uint8_t> r = echo(m, len);
      std::vector<SpiXfer> xfers;
      uint64_t off = kSpiHdr;
      // count is an unchecked 32-bit value, but each pass needs at least 9 bytes of message, so a
      // huge count soon fails the length test.
      for (uint32_t i = 0; i < count; ++i) {
        off = up4(off);
        if (off + 8 > len) return fail(m, kStInvFormat);
        SpiXfer x;
        x.lw = get32(m + off);
        x.lr = get32(m + off + 4);
        // The 64-bit sum keeps two large 32-bit lengths from wrapping past the check.
        if ((x.lw == 0 && x.lr == 0) || off + 8 + uint64_t(x.lw) + x.lr > len)
          return fail(m, kStInvFormat);
        x.tx = r.data() + off + 8;
        // Received bytes follow the sent ones directly. With lw 3 and lr 4 at offset 40, tx is at
        // 48, rx at 51, and the next transfer starts at 56.
        x.rx = r.data() + off + 8 + x.lw;
        memset(x.rx, 0, x.lr);
        xfers.push_back(x);
        off += 8 + uint64_t(x.lw) + x.lr;
      }
      if (uint32_t st = d->spi_message(xfers.data(), xfers.size(), type == 3 ? uint16_t(pad) : 0))
        return fail(m, st);
      return r;
    }
    case 1: {
      if (len < kSpiHdr + 12 || count != 1 || get32(m + kSpiHdr) != 1) return fail(m, kStInvFormat);
      if (uint32_t st = d->spi_configure(get32(m + kSpiHdr + 4), get32(m + kSpiHdr + 8)))
        return fail(m, st);
      return echo(m, len);
    }
    case 2: {
      SpiInfo info = d->spi_info();
      // Built afresh instead of echoed, since the request need not have room for 140 bytes. Bytes
      // past the last field stay zero.
      uint8_t rec[140] = {};
      set32(rec, sizeof rec);
      memcpy(rec + 4, info.version, 4);
      set32(rec + 8, info.is_set);
      set32(rec + 12, info.features);
      set32(rec + 16, info.max_khz);
      set32(rec + 20, info.min_khz);
      set32(rec + 24, info.spi_mode);
      return make_reply(org_of(m), dst_of(m), 0, 0, rec, sizeof rec);
    }
    default:
      return fail(m, kStInvCmd);
  }
}

}  // namespace

std::vector<uint8_t> make_reply(uint32_t org_id, uint32_t dst_id, uint32_t status, uint8_t n_xfer,
                                const uint8_t *data, size_t n) {
  std::vector<uint8_t> r(kRepHdrLen + n, 0);
  set32(r.data(), kMagic);
  set32(r.data() + 4, uint32_t(r.size()));
  set32(r.data() + 8, org_id);
  set32(r.data() + 12, dst_id);
  set32(r.data() + 16, status);
  r[20] = n_xfer;
  // data may be null when n is 0, as in the replies from fail.
  if (n) memcpy(r.data() + kRepHdrLen, data, n);
  return r;
}

// The caller must pass at least 24 bytes: dst_of reads the header unchecked and echo clears up to
// byte 23.
std::vector<uint8_t> board_request(Board &board, const uint8_t *m, uint32_t len) {
  uint32_t dst = dst_of(m);
  // Held for the whole request, so a PEEK or POKE on the control socket cannot fall between its
  // entries.
  std::lock_guard<std::recursive_mutex> lk(board.mutex());
  if (dst == 16 || dst == 17) return vreg_request(board, dst - 16, m, len);
  // The distance from the base id is the channel: 22 is I2C channel 2, 24 is SPI channel 0.
  if (dst >= 20 && dst < 24) return i2c_request(board, dst - 20, m, len);
  if (dst >= 24 && dst < 28) return spi_request(board, dst - 24, m, len);
  if (dst >= 28 && dst < 32) return i3c_request(board, dst - 28, m, len);
  return fail(m, kStInvFormat);
}

}  // namespace wire
}  // namespace qzrsim

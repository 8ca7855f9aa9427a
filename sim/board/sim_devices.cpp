/*
 * Backs the simulated registers with plain byte vectors: regions at 64-bit offsets for VregMemory,
 * and one indexed array shared by the I2C and I3C register files. Ranges are checked before bytes
 * move, and virtual hooks run around the copy. Messages of a transfer run in order and stop at the
 * first failure, while earlier ones keep their effect. Nothing here locks, so callers must
 * serialise access.
 */
#include "sim_devices.h"

#include <cstring>

namespace qzrsim {

// The reference points into a vector, so the next add_region may invalidate it.
VregMemory::Region &VregMemory::add_region(uint64_t base, uint64_t size, bool read_only,
                                           uint8_t fill, uint32_t align) {
  Region r;
  r.base = base;
  r.size = size;
  r.read_only = read_only;
  r.align = align ? align : 1;
  r.bytes.assign(size, fill);
  regions_.push_back(std::move(r));
  return regions_.back();
}

VregMemory::Region *VregMemory::find(uint64_t offset, uint64_t n) {
  // The first region added wins where regions overlap. Testing n against the size first keeps the
  // subtraction from wrapping: with size 16, 4 bytes at 12 fit (12 <= 12), but 5 do not (12 > 11).
  for (Region &r : regions_)
    if (offset >= r.base && n <= r.size && offset - r.base <= r.size - n) return &r;
  return nullptr;
}

const VregMemory::Region *VregMemory::find(uint64_t offset, uint64_t n) const {
  return const_cast<VregMemory *>(this)->find(offset, n);
}

uint32_t VregMemory::vreg_read(uint64_t offset, uint8_t *out, uint32_t n) {
  Region *r = find(offset, n);
  if (!r) return kStAddrRange;
  // Alignment counts from the region's base, not from address zero, and the length is not tested.
  if ((offset - r->base) % r->align) return kStAlign;
  uint32_t st = on_read(offset, out, n);
  if (st) return st;
  memcpy(out, r->bytes.data() + (offset - r->base), n);
  return kStOk;
}

uint32_t VregMemory::vreg_write(uint64_t offset, const uint8_t *data, uint32_t n) {
  Region *r = find(offset, n);
  if (!r) return kStAddrRange;
  if (r->read_only) return kStNoWr;
  if ((offset - r->base) % r->align) return kStAlign;
  memcpy(r->bytes.data() + (offset - r->base), data, n);
  // A failure status from on_write does not take the stored bytes back.
  return on_write(offset, data, n);
}

// Skips the alignment check and on_write as well.
bool VregMemory::poke(uint64_t offset, const void *data, size_t n) {
  Region *r = find(offset, n);
  if (!r) return false;
  memcpy(r->bytes.data() + (offset - r->base), data, n);
  return true;
}

bool VregMemory::peek(uint64_t offset, void *out, size_t n) const {
  const Region *r = find(offset, n);
  if (!r) return false;
  memcpy(out, r->bytes.data() + (offset - r->base), n);
  return true;
}

uint32_t VregMemory::on_write(uint64_t, const uint8_t *, uint32_t) { return kStOk; }
uint32_t VregMemory::on_read(uint64_t, uint8_t *, uint32_t) { return kStOk; }

// Numbering continues after clear(), so a reader can keep passing the last seq it saw to
// entries().
void AccessLog::record(bool write, uint64_t index, const uint8_t *data, size_t n) {
  log_.push_back({next_seq_++, write, index, std::vector<uint8_t>(data, data + n)});
  while (log_.size() > limit_) log_.pop_front();
}

std::vector<BusAccess> AccessLog::entries(uint64_t after_seq) const {
  std::vector<BusAccess> out;
  for (const BusAccess &a : log_)
    if (a.seq > after_seq) out.push_back(a);
  return out;
}

uint32_t SpiDevice::spi_configure(uint32_t mode, uint32_t speed_khz) {
  SpiInfo info = spi_info();
  if (mode & ~info.spi_mode) return kStSpiMode;
  // Speed 0 skips the bounds and is stored as 0. A refusal leaves the earlier mode and speed in
  // place.
  if (speed_khz && (speed_khz > info.max_khz || speed_khz < info.min_khz)) return kStSpiFreqBound;
  mode_ = mode;
  speed_khz_ = speed_khz;
  return kStOk;
}

// At most four bytes, so the index fits 32 bits.
IndexedRegFile::IndexedRegFile(unsigned index_bytes, uint32_t size)
    : index_bytes_(index_bytes < 1 ? 1 : index_bytes > 4 ? 4 : index_bytes), regs_(size, 0) {}

uint32_t IndexedRegFile::reg_write_stream(const uint8_t *data, uint32_t n) {
  if (n < index_bytes_) return kStReqSize;
  uint32_t index = 0;
  for (unsigned i = 0; i < index_bytes_; ++i) index = (index << 8) | data[i];
  uint32_t len = n - index_bytes_;
  // An index just past the end is accepted when no data follows.
  if (index > regs_.size() || len > regs_.size() - index) return kStAddrRange;
  index_ = index;
  if (len) {
    // on_write runs while index_ still holds the start of the burst.
    memcpy(regs_.data() + index, data + index_bytes_, len);
    on_write(index, data + index_bytes_, len);
    index_ = index + len;
  }
  return kStOk;
}

uint32_t IndexedRegFile::reg_read_stream(uint8_t *out, uint32_t n) {
  if (index_ > regs_.size() || n > regs_.size() - index_) return kStAddrRange;
  // The hook may refresh the registers, but whatever it puts in out is overwritten by the copy.
  on_read(index_, out, n);
  memcpy(out, regs_.data() + index_, n);
  index_ += n;
  return kStOk;
}

void IndexedRegFile::on_write(uint32_t, const uint8_t *, uint32_t) {}
void IndexedRegFile::on_read(uint32_t, uint8_t *, uint32_t) {}

uint32_t I2cRegFile::i2c_transfer(I2cMsg *msgs, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Bit 0 marks a read, which continues from the index the previous message left.
    uint32_t st = (msgs[i].flags & 1) ? reg_read_stream(msgs[i].data, msgs[i].len)
                                      : reg_write_stream(msgs[i].data, msgs[i].len);
    if (st) return st;
  }
  return kStOk;
}

uint32_t I3cRegFile::i3c_transfer(I3cXfer *xfers, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t st = xfers[i].rnw ? reg_read_stream(xfers[i].data, xfers[i].len)
                               : reg_write_stream(xfers[i].data, xfers[i].len);
    if (st) return st;
  }
  return kStOk;
}

}  // namespace qzrsim

// Device interfaces of the simulated lab board. The board server parses the
// wire and calls these; a device never sees message bytes, only its own
// accesses. Every call returns a board status number (0 success, else the
// device-class number n that the board reports, e.g. kStAddrRange).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qzrsim {

// Board status numbers as the board firmware reports them in a reply.
enum BoardStatus : uint32_t {
  kStOk = 0,
  kStIo = 1,
  kStReqSize = 2,
  kStRepSize = 3,
  kStInvFormat = 4,
  kStInvCmd = 5,
  kStAddrRange = 6,
  kStNoWr = 7,
  kStAlign = 8,
  kStIndexRange = 9,
  kStAddrPresent = 10,
  kStNoMem = 11,
  kStBankRange = 12,
  kStIdleReq = 13,
  kStGpioBitsPres = 32,
  kStGpioBitsCap = 33,
  kStGpioCfgNoset = 34,
  kStGpioNoSupport = 35,
  kStGpioCfgFail = 36,
  kStSpiMode = 38,
  kStSpiFreqBound = 39,
};

// One address space of the virtual-register coprocessor (device number
// dev_addr of a virtual-register entry). Accesses are byte-granular at a
// 64-bit offset.
class VregDevice {
 public:
  virtual ~VregDevice() = default;
  virtual uint32_t vreg_read(uint64_t offset, uint8_t *out, uint32_t n) = 0;
  virtual uint32_t vreg_write(uint64_t offset, const uint8_t *data, uint32_t n) = 0;
};

// Memory-backed address space made of regions; an access must lie inside
// one region (else kStAddrRange); writes to a read-only region give kStNoWr.
// Devices with behaviour derive from it and override on_read (runs once the
// access is checked, before the bytes are copied out, so it may refresh
// them) and on_write (runs after the bytes landed); a non-zero status from
// either is the access's answer.
class VregMemory : public VregDevice {
 public:
  struct Region {
    uint64_t base = 0;
    uint64_t size = 0;
    bool read_only = false;
    uint32_t align = 1;  // accesses must start on a multiple (else kStAlign)
    std::vector<uint8_t> bytes;
  };

  Region &add_region(uint64_t base, uint64_t size, bool read_only = false, uint8_t fill = 0,
                     uint32_t align = 1);

  uint32_t vreg_read(uint64_t offset, uint8_t *out, uint32_t n) override;
  uint32_t vreg_write(uint64_t offset, const uint8_t *data, uint32_t n) override;

  // Board-side access that ignores read-only (the model setting its own
  // status registers); false when the range is outside every region.
  bool poke(uint64_t offset, const void *data, size_t n);
  bool peek(uint64_t offset, void *out, size_t n) const;

 protected:
  virtual uint32_t on_write(uint64_t offset, const uint8_t *data, uint32_t n);
  virtual uint32_t on_read(uint64_t offset, uint8_t *out, uint32_t n);
  Region *find(uint64_t offset, uint64_t n);
  const Region *find(uint64_t offset, uint64_t n) const;

 private:
  std::vector<Region> regions_;
};

// What a bus device was asked for, newest last: the register index of each
// transfer and the bytes written or read. Bounded: the oldest entries go.
struct BusAccess {
  uint64_t seq;  // 1, 2, ... over the device's life
  bool write;
  uint64_t index;
  std::vector<uint8_t> data;
};

class AccessLog {
 public:
  explicit AccessLog(size_t limit = 4096) : limit_(limit) {}
  void record(bool write, uint64_t index, const uint8_t *data, size_t n);
  std::vector<BusAccess> entries(uint64_t after_seq = 0) const;
  void clear() { log_.clear(); }

 private:
  size_t limit_;
  uint64_t next_seq_ = 1;
  std::deque<BusAccess> log_;
};

// A bus device whose registers and access log tests and the control socket
// can read (under the board's lock), without the side effects of a bus read.
class InspectableRegs {
 public:
  virtual ~InspectableRegs() = default;
  // False when the range lies outside the device's registers.
  virtual bool peek_regs(uint64_t index, uint8_t *out, size_t n) const = 0;
  virtual const AccessLog &access_log() const = 0;
  virtual void clear_access_log() = 0;
};

// One I2C message as the bus carries it. For a write, data holds the bytes
// sent; for a read, the device fills data[0..len).
struct I2cMsg {
  uint16_t addr;
  uint16_t flags;  // 0x0001 read, 0x0040/0x0080 secured read, 0x8000 stop after
  uint16_t len;
  uint8_t *data;
};

// A device on an I2C bus. The server hands it each run of consecutive
// messages addressed to it (typically an index write then a read).
class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  virtual uint32_t i2c_transfer(I2cMsg *msgs, size_t n) = 0;
};

struct I3cXfer {
  bool rnw;
  uint32_t len;
  uint8_t *data;
};

class I3cDevice {
 public:
  virtual ~I3cDevice() = default;
  virtual uint32_t i3c_transfer(I3cXfer *xfers, size_t n) = 0;
};

// One SPI transfer: lw bytes sent from tx, then room for lr bytes in rx
// (full duplex: lw == lr).
struct SpiXfer {
  const uint8_t *tx;
  uint32_t lw;
  uint8_t *rx;
  uint32_t lr;
};

// Capabilities a SPI device reports to an information request.
struct SpiInfo {
  uint8_t version[4] = {0, 1, 0, 0};
  uint32_t is_set = 0xF;
  uint32_t features = 0;
  uint32_t max_khz = 50000;
  uint32_t min_khz = 100;
  uint32_t spi_mode = 0xB;  // CPHA, CPOL, lsb first
};

// A device behind one chip select. A message is one chip-select assertion;
// delay_us is the xferv2 wait after the index transfer (0 otherwise).
class SpiDevice {
 public:
  virtual ~SpiDevice() = default;
  virtual uint32_t spi_message(SpiXfer *xfers, size_t n, uint16_t delay_us) = 0;
  // Default: any mode the info announces, any speed within its bounds.
  virtual uint32_t spi_configure(uint32_t mode, uint32_t speed_khz);
  virtual SpiInfo spi_info() const { return SpiInfo(); }
  uint32_t mode() const { return mode_; }
  uint32_t speed_khz() const { return speed_khz_; }

 protected:
  uint32_t mode_ = 0;
  uint32_t speed_khz_ = 0;
};

// Register file behind an index of 1 to 4 big-endian bytes, as sensors and
// EEPROMs speak it: a write sets the index and stores the bytes after it at
// consecutive addresses; a read continues from the index. Derived devices
// add behaviour in on_write / on_read.
class IndexedRegFile {
 public:
  IndexedRegFile(unsigned index_bytes, uint32_t size);
  virtual ~IndexedRegFile() = default;
  uint32_t reg_write_stream(const uint8_t *data, uint32_t n);
  uint32_t reg_read_stream(uint8_t *out, uint32_t n);
  std::vector<uint8_t> &regs() { return regs_; }
  uint32_t index() const { return index_; }

 protected:
  virtual void on_write(uint32_t index, const uint8_t *data, uint32_t n);
  virtual void on_read(uint32_t index, uint8_t *out, uint32_t n);

 private:
  unsigned index_bytes_;
  uint32_t index_ = 0;
  std::vector<uint8_t> regs_;
};

class I2cRegFile : public I2cDevice, public IndexedRegFile {
 public:
  using IndexedRegFile::IndexedRegFile;
  uint32_t i2c_transfer(I2cMsg *msgs, size_t n) override;
};

class I3cRegFile : public I3cDevice, public IndexedRegFile {
 public:
  using IndexedRegFile::IndexedRegFile;
  uint32_t i3c_transfer(I3cXfer *xfers, size_t n) override;
};

}  // namespace qzrsim

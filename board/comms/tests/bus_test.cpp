// I2C/CCI, I3C and SPI register access against the simulated board server:
// the bytes each family puts on the wire (from the server's request log),
// round trips through the board's bus devices, and the error codes.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_srv.h"
#include "hsrv_server.h"
#include "qzrl_comms.h"
#include "sim_busdev.h"
#include "sim_sysdev.h"

namespace {

using Bytes = std::vector<uint8_t>;

// I2C addresses here are 7-bit decimals, while the calls take the 8-bit form: 16 is dev 0x20, 17
// is 0x22, up to 22, which is 0x2C. I3C addresses are used as they stand, so 48 is dev 0x30. The
// secure device shares address 16 with a plain one but sits on channel 1. Changing an index or
// latency size here breaks the cases that open the device with matching numbers.
const char *kSettings = R"({"boards": [{"id": 1, "devices": [
  {"kind": "i2c_device", "addr": 16, "index_bytes": 2},
  {"kind": "i2c_device", "addr": 17, "index_bytes": 3},
  {"kind": "i2c_device", "addr": 18, "index_bytes": 1},
  {"kind": "i2c_device", "addr": 19, "index_bytes": 4, "index_le": true},
  {"kind": "i2c_device", "addr": 20, "index_bytes": 4},
  {"kind": "i2c_device", "addr": 21, "index_bytes": 0},
  {"kind": "i2c_device", "addr": 22, "win_cfg_addr": "0x100", "win_start_addr": "0x200"},
  {"kind": "i2c_device", "channel": 1, "addr": 16, "secure": true},
  {"kind": "i3c_device", "addr": 48, "index_bytes": 2},
  {"kind": "i3c_device", "addr": 49, "index_bytes": 1},
  {"kind": "spi_device", "cs": 0, "index_bytes": 3, "latency_bytes": 1, "delay_index": true},
  {"kind": "spi_device", "cs": 1, "index_bytes": 2, "latency_bytes": 0, "modes": 1},
  {"kind": "spi_device", "cs": 2, "index_bytes": 1, "latency_bytes": 2}]}]})";

// Copies the bytes instead of casting, because a field may sit at an unaligned offset. The value
// is in host byte order, and at + 4 must lie within b.
uint32_t Get32(const Bytes &b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}
uint16_t Get16(const Bytes &b, size_t at) {
  uint16_t v;
  memcpy(&v, &b[at], 2);
  return v;
}
// Rounds up to a multiple of four: 10 becomes 12, and 12 stays 12.
size_t Up4(size_t v) { return (v + 3) & ~size_t(3); }

// One bus message taken out of a request; for I3C the addr field holds the read flag instead of an
// address.
struct I2cM {
  uint16_t addr, flags;
  Bytes data;
};
// The messages of an I2C transfer request, or of an I3C one (addr = rnw).
std::vector<I2cM> Msgs(const Bytes &r, bool i3c = false) {
  std::vector<I2cM> out;
  // The messages start after 36 bytes of headers; their count is the 16-bit field at offset 30.
  size_t off = 36;
  for (unsigned i = 0; i < Get16(r, 30); i++) {
    I2cM m;
    // An I2C message has three 16-bit fields before its data: address, flags and length. An I3C
    // message has two 32-bit ones: the read flag and the length.
    size_t hdr = i3c ? 8 : 6;
    uint32_t len = i3c ? Get32(r, off + 4) : Get16(r, off + 4);
    m.addr = i3c ? uint16_t(Get32(r, off)) : Get16(r, off);
    m.flags = i3c ? 0 : Get16(r, off + 2);
    m.data.assign(r.begin() + off + hdr, r.begin() + off + hdr + len);
    out.push_back(m);
    // Messages are padded to four bytes. A CCI write of two bytes has 6 header and 4 data bytes,
    // so the next message would start 12 bytes on.
    off += Up4(hdr + len);
  }
  return out;
}

// One SPI transfer of a request: the bytes sent and the number of bytes to receive.
struct SpiX {
  Bytes tx;
  uint32_t lr;
};
std::vector<SpiX> SpiXfers(const Bytes &r) {
  std::vector<SpiX> out;
  // SPI transfers start at offset 40 and their 32-bit count is at offset 32.
  size_t off = 40;
  for (unsigned i = 0; i < Get32(r, 32); i++) {
    uint32_t lw = Get32(r, off), lr = Get32(r, off + 4);
    out.push_back({Bytes(r.begin() + off + 8, r.begin() + off + 8 + lw), lr});
    // The request also reserves room for the bytes to be received, so both lengths count in the
    // step. A transfer of 6 bytes each way takes 8 + 6 + 6 = 20.
    off += Up4(8 + lw + lr);
  }
  return out;
}

// Test data that starts with the seed and steps by 13 modulo 256, so a shifted or swapped byte
// shows. Being odd, the step repeats no value within 256 bytes.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + 13 * i);
  return b;
}

// Runs each case against its own simulated server and board 1. A case calls the library, then
// looks at both ends: the request log through Last and Seq for the bytes sent, and the simulated
// devices through I2c and Spi for what arrived. Device state is read under the board's mutex,
// because the server works on the same board.
class Bus : public ::testing::Test {
 protected:
  // Both server calls return an error text, so an empty string means success. board_ is fetched
  // once the server runs, for the helpers below.
  void SetUp() override {
    rapidjson::Document d;
    d.Parse(kSettings);
    ASSERT_EQ(server_.load_settings(d), "");
    ASSERT_EQ(server_.start(), "");
    board_ = server_.board(1);
  }
  // ReadersAre(0) catches a case that left a connection open, for instance through a missing Del
  // or Fini.
  void TearDown() override {
    server_.stop();
    EXPECT_TRUE(ReadersAre(0));
  }
  // The newest request to a destination.
  Bytes Last(uint32_t dst) {
    auto log = server_.requests();
    // Walks backwards, because opening a handle may already have logged requests to the same
    // destination.
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->dst_id == dst) return it->bytes;
    ADD_FAILURE() << "no request to " << dst;
    // Sixty-four zero bytes keep the fixed-offset readers within bounds after the failure, and
    // their zero count yields no messages.
    return Bytes(64, 0);
  }
  // Marks a place in the log: requests(seq) with this value gives what was sent afterwards.
  uint64_t Seq() {
    auto log = server_.requests();
    return log.empty() ? 0 : log.back().seq;
  }
  // Looks on adapter 0 and takes the 7-bit address. The result is null when the device there is
  // not an I2cBusDevice.
  qzrsim::I2cBusDevice *I2c(unsigned ch, uint16_t addr) {
    return dynamic_cast<qzrsim::I2cBusDevice *>(board_->i2c(ch, 0, addr));
  }
  qzrsim::SpiBusDevice *Spi(uint16_t cs) {
    return dynamic_cast<qzrsim::SpiBusDevice *>(board_->spi(0, 0, cs));
  }
  // Replaces the configuration text that a secured open consults, and so decides whether the bus
  // counts as secure.
  void SetBoardCfg(const std::string &cfg) {
    std::lock_guard<std::recursive_mutex> g(board_->mutex());
    auto sys = board_->vreg_as<qzrsim::SysInfoDevice>(0, qzrsim::SysInfoDevice::kDev);
    sys->set_texts("Linux", "v", cfg);
  }
  qzrsim::Server server_;
  std::shared_ptr<qzrsim::Board> board_;
};

// ---------------------------------------------------------------- I2C bytes

TEST_F(Bus, CciMessagesOnTheWire) {
  uint64_t h;
  ASSERT_EQ(QZR_CCI_New(&h, 1, -1, -1, -1), 0);
  uint8_t w[2] = {0x12, 0x34};
  // The 8-bit device 0x20 must go out as the 7-bit address 0x10, and the index high byte first.
  ASSERT_EQ(QZR_CCI_Write(h, 0x20, 0x3000, w, 2), 0);
  Bytes r = Last(20);
  auto m = Msgs(r);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(Get32(r, 24), 0x49324302u);
  EXPECT_EQ(Get16(r, 28), 0);  // adapter
  EXPECT_EQ(m[0].addr, 0x10);
  EXPECT_EQ(m[0].flags, 0);
  EXPECT_EQ(m[0].data, (Bytes{0x30, 0x00, 0x12, 0x34}));

  uint8_t rd[4];
  ASSERT_EQ(QZR_CCI_Read(h, 0x20, 0x0010, rd, 4), 0);
  m = Msgs(Last(20));
  // A read takes two messages: the index is written without flags, then the data is read with flag
  // 0x0001.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].addr, 0x10);
  EXPECT_EQ(m[0].flags, 0);
  EXPECT_EQ(m[0].data, (Bytes{0x00, 0x10}));
  EXPECT_EQ(m[1].addr, 0x10);
  EXPECT_EQ(m[1].flags, 0x0001);
  EXPECT_EQ(m[1].data.size(), 4u);

  // A read form in the high byte: index written to 0x10, read from 0x10.
  ASSERT_EQ(QZR_CCI_Read(h, 0x2120, 0x0010, rd, 4), 0);
  m = Msgs(Last(20));
  // 0x2120 holds 0x20 for the write and 0x21 for the read. Shifted right by one, both give 0x10.
  EXPECT_EQ(m[0].addr, 0x10);
  EXPECT_EQ(m[1].addr, 0x10);
  EXPECT_EQ(QZR_CCI_Del(h), 0);

  // No repeated start from the legacy key; indexed size 0 reads in one message.
  char key[] = "I2C_NO_REPEAT_START=1";
  char *argv[] = {key};
  ASSERT_EQ(QZRL_COMMS_Init_CCI(1, 1, argv), 0);
  ASSERT_EQ(QZRL_COMMS_Read_CCI(0x20, 0, 0x0010, rd, 4), 0);
  EXPECT_EQ(Msgs(Last(20))[0].flags, 0x8000);
  EXPECT_EQ(QZRL_COMMS_Fini_CCI(), 0);
  ASSERT_EQ(QZR_I2C_INDEXED_New(&h, 1, -1, -1, -1, 0, 0), 0);
  // 0x2A is device 21, the one configured without index bytes, so the read has no index message in
  // front.
  ASSERT_EQ(QZR_I2C_INDEXED_Read(h, 0x2A, 0, rd, 3), 0);
  m = Msgs(Last(20));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].flags, 1);
  EXPECT_EQ(QZR_I2C_INDEXED_Del(h), 0);
}

TEST_F(Bus, I2cRoundTripsEveryFamily) {
  // One row per handle family; h is filled in by the New calls below, which must follow the order
  // of the rows.
  struct Case {
    const char *name;
    uint32_t dev;
    uint64_t index;
    uint64_t h;
    Bytes index_bytes;  // as the device must receive them
  };
  std::vector<Case> cases = {
      {"CCI", 0x20, 0x3000, 0, {0x30, 0x00}},
      {"CCI_24", 0x22, 0x123456, 0, {0x12, 0x34, 0x56}},
      {"V2W8", 0x24, 0x7F, 0, {0x7F}},
      {"I2C_INDEXED le", 0x26, 0x89ABCDEF, 0, {0xEF, 0xCD, 0xAB, 0x89}},
      {"I2C_INDEXED be", 0x28, 0x89ABCDEF, 0, {0x89, 0xAB, 0xCD, 0xEF}},
      {"SEC_CCI", 0x20, 0x0102, 0, {}},
  };
  ASSERT_EQ(QZR_CCI_New(&cases[0].h, 1, -1, 0, 0), 0);
  ASSERT_EQ(QZR_CCI_24_New(&cases[1].h, 1, -1, 0, 0), 0);
  ASSERT_EQ(QZR_V2W8_New(&cases[2].h, 1, -1, 0, 0), 0);
  ASSERT_EQ(QZR_I2C_INDEXED_New(&cases[3].h, 1, -1, 0, 0, 4, 1), 0);
  ASSERT_EQ(QZR_I2C_INDEXED_New(&cases[4].h, 1, -1, 0, 0, 4, 0), 0);
  ASSERT_EQ(QZR_SEC_CCI_New(&cases[5].h, 1, -1, 1, 0), 0);
  // The loop index selects the family's functions, so a new row needs its place in the switch.
  // Rows 3 and 4 share the default branch and differ only in the index order chosen at opening.
  for (size_t i = 0; i < cases.size(); i++) {
    Case &c = cases[i];
    // The seeds 0, 40, 80 and so on differ per row, so data left by one family cannot pass for
    // another's.
    Bytes w = Pattern(6, uint8_t(i * 40)), r(6, 0);
    int wrc, rrc;
    switch (i) {
      case 0:
        wrc = QZR_CCI_Write(c.h, c.dev, uint16_t(c.index), w.data(), 6);
        rrc = QZR_CCI_Read(c.h, c.dev, uint16_t(c.index), r.data(), 6);
        break;
      case 1:
        wrc = QZR_CCI_24_Write(c.h, c.dev, uint32_t(c.index), w.data(), 6);
        rrc = QZR_CCI_24_Read(c.h, c.dev, uint32_t(c.index), r.data(), 6);
        break;
      case 2:
        wrc = QZR_V2W8_Write(c.h, c.dev, uint8_t(c.index), w.data(), 6);
        rrc = QZR_V2W8_Read(c.h, c.dev, uint8_t(c.index), r.data(), 6);
        break;
      case 5:
        wrc = QZR_SEC_CCI_Write(c.h, c.dev, uint16_t(c.index), w.data(), 6);
        rrc = QZR_SEC_CCI_Read(c.h, c.dev, uint16_t(c.index), r.data(), 6);
        break;
      default:
        wrc = QZR_I2C_INDEXED_Write(c.h, c.dev, c.index, w.data(), 6);
        rrc = QZR_I2C_INDEXED_Read(c.h, c.dev, c.index, r.data(), 6);
    }
    EXPECT_EQ(wrc, 0) << c.name;
    EXPECT_EQ(rrc, 0) << c.name;
    EXPECT_EQ(r, w) << c.name;
    std::lock_guard<std::recursive_mutex> g(board_->mutex());
    // The secured device is on channel 1 and the others on channel 0; the shift turns 0x22 into
    // address 0x11.
    auto *d = I2c(c.name == std::string("SEC_CCI") ? 1 : 0, uint16_t(c.dev >> 1));
    ASSERT_NE(d, nullptr);
    // Looks at the last of the six bytes inside the device. This proves that the index was decoded
    // as meant, which a round trip with the same mistake on both ways would hide.
    EXPECT_EQ(d->get(c.index + 5), w[5]) << c.name;
  }
  // One delete call closes the handles of these I2C families, whichever New opened them.
  for (auto &c : cases) EXPECT_EQ(QZR_CCI_Del(c.h), 0);

  // The legacy contract of each family on the same devices.
  typedef int32_t (*Init)(uint32_t, uint32_t, char **);
  typedef int32_t (*Xfer)(uint32_t, uint32_t, uint32_t, uint8_t *, uint32_t);
  typedef int32_t (*Fini)(void);
  // One row per legacy type: its four functions, the Init arguments, and a device and index to
  // use.
  struct Legacy {
    const char *name;
    Init init;
    Xfer wr, rd;
    Fini fini;
    std::vector<std::string> args;
    uint32_t dev, index;
  } legacy[] = {
      {"CCI", QZRL_COMMS_Init_CCI, QZRL_COMMS_Write_CCI, QZRL_COMMS_Read_CCI, QZRL_COMMS_Fini_CCI,
       {}, 0x20, 0x1234},
      {"CCI_24", QZRL_COMMS_Init_CCI_24, QZRL_COMMS_Write_CCI_24, QZRL_COMMS_Read_CCI_24,
       QZRL_COMMS_Fini_CCI_24, {"I2C_SPEED_KHZ=400"}, 0x22, 0xFFFFF0},
      {"V2W8", QZRL_COMMS_Init_V2W8, QZRL_COMMS_Write_V2W8, QZRL_COMMS_Read_V2W8,
       QZRL_COMMS_Fini_V2W8, {"I2C_CHANNEL_ID=0"}, 0x24, 0x10},
      {"I2C_INDEXED", QZRL_COMMS_Init_I2C_INDEXED, QZRL_COMMS_Write_I2C_INDEXED,
       QZRL_COMMS_Read_I2C_INDEXED, QZRL_COMMS_Fini_I2C_INDEXED, {"I2C_INDEX_BYTE_SIZE=4"}, 0x26,
       0x01020304},  // little-endian by default
      {"I2C_INDEXED be", QZRL_COMMS_Init_I2C_INDEXED, QZRL_COMMS_Write_I2C_INDEXED,
       QZRL_COMMS_Read_I2C_INDEXED, QZRL_COMMS_Fini_I2C_INDEXED,
       {"I2C_INDEX_BYTE_SIZE=4", "I2C_INDEX_LE=0"}, 0x28, 0x01020304},
      {"SEC_CCI", QZRL_COMMS_Init_SEC_CCI, QZRL_COMMS_Write_SEC_CCI, QZRL_COMMS_Read_SEC_CCI,
       QZRL_COMMS_Fini_SEC_CCI, {"I2C_CHANNEL_ID=1"}, 0x20, 0x4000},
  };
  for (auto &l : legacy) {
    std::vector<char *> argv;
    // Init takes char pointers that are not const, so argv points into the row's own strings,
    // which outlive the call.
    for (auto &a : l.args) argv.push_back(&a[0]);
    ASSERT_EQ(l.init(1, uint32_t(argv.size()), argv.data()), 0) << l.name;
    Bytes w = Pattern(5, 0x51), r(5, 0);
    EXPECT_EQ(l.wr(l.dev, 0, l.index, w.data(), 5), 0) << l.name;
    EXPECT_EQ(l.rd(l.dev, 0, l.index, r.data(), 5), 0) << l.name;
    EXPECT_EQ(r, w) << l.name;
    EXPECT_EQ(l.fini(), 0) << l.name;
    // The single Init has been matched by the first Fini, so a second one finds no instance and
    // gives 0x20022.
    EXPECT_EQ(l.fini(), 0x20022) << l.name;
    // A transfer without an open legacy instance has a code of its own, 0x20023.
    EXPECT_EQ(l.rd(l.dev, 0, l.index, r.data(), 5), 0x20023) << l.name;
  }
  std::lock_guard<std::recursive_mutex> g(board_->mutex());
  // Device 19 takes its index low byte first and device 20 high byte first. Both must hold the
  // first pattern byte, 0x51, at the same register number, so the default order and I2C_INDEX_LE=0
  // each reached the right place.
  EXPECT_EQ(I2c(0, 0x13)->get(0x01020304), 0x51);
  EXPECT_EQ(I2c(0, 0x14)->get(0x01020304), 0x51);
}

TEST_F(Bus, LegacyUsersAndWarning) {
  std::vector<std::string> lines;
  // The lambda captures nothing, as it must to convert to a plain function pointer; the vector
  // travels through ctx.
  QZR_SetCommLogger(&lines, [](void *ctx, const char *t) {
    static_cast<std::vector<std::string> *>(ctx)->push_back(t);
  });
  ASSERT_EQ(QZRL_COMMS_Init_CCI(1, 0, nullptr), 0);
  // The second Init opens nothing new, it only counts a second user and logs a warning.
  ASSERT_EQ(QZRL_COMMS_Init_CCI(1, 0, nullptr), 0);
  EXPECT_EQ(lines.back(), "[W]COMM I2C legacy open multiple time ref now 2\n");
  EXPECT_EQ(QZRL_COMMS_Fini_CCI(), 0);
  uint8_t b[2];
  // One user is left after the first Fini, so the instance must still work.
  EXPECT_EQ(QZRL_COMMS_Read_CCI(0x20, 0, 0, b, 2), 0);
  EXPECT_EQ(QZR_CCI_SetSpeed(0, 100), 0);  // handle 0: the legacy instance
  EXPECT_EQ(QZRL_COMMS_Fini_CCI(), 0);
  EXPECT_EQ(QZRL_COMMS_Read_CCI(0x20, 0, 0, b, 2), 0x20023);
  // With the instance gone, handle 0 gives 0x20020 here, while the legacy read above gives
  // 0x20023.
  EXPECT_EQ(QZR_CCI_SetSpeed(0, 100), 0x20020);
  // The logger holds the address of a local vector, so it must be detached before the case returns
  // and the fixture closes down.
  QZR_SetCommLogger(nullptr, nullptr);
}

TEST_F(Bus, CciWindow) {
  char k1[] = "I2C_WIN_CFG_ADDR=0x100", k2[] = "I2C_WIN_START_ADDR=0x200";
  char *argv[] = {k1, k2};
  ASSERT_EQ(QZRL_COMMS_Init_CCIWIN(1, 2, argv), 0);
  // Taken after Init, so that the requests counted below belong to the write alone.
  uint64_t seq = Seq();
  uint8_t w[2] = {0xC1, 0xC2}, r[2] = {};
  ASSERT_EQ(QZRL_COMMS_Write_CCIWIN(0x2C, 0, 0x12345, w, 2), 0);
  auto log = server_.requests(seq);
  // One windowed write makes two requests: the first sets the window up, the second carries the
  // data.
  ASSERT_EQ(log.size(), 2u);
  auto m = Msgs(log[0].bytes);
  // The first two bytes are the configuration register 0x100, high byte first. Inside the record
  // the start 0x200 and the target address 0x12345 are little-endian, as 00 02 00 00 and 45 23 01
  // 00.
  EXPECT_EQ(m[0].data, (Bytes{0x01, 0x00, 0x0A, 0x0A, 0, 0, 0x00, 0x02, 0, 0, 4, 0, 0, 0, 0x45,
                              0x23, 0x01, 0x00}));
  // The data goes to the window start at 0x200 and not to the target address, which would not fit
  // a 16-bit index.
  EXPECT_EQ(Msgs(log[1].bytes)[0].data, (Bytes{0x02, 0x00, 0xC1, 0xC2}));
  ASSERT_EQ(QZRL_COMMS_Read_CCIWIN(0x2C, 0, 0x12345, r, 2), 0);
  EXPECT_EQ(memcmp(r, w, 2), 0);
  {
    std::lock_guard<std::recursive_mutex> g(board_->mutex());
    // The second byte must be at 0x12346 in the device itself, which shows that the window led to
    // the right place.
    EXPECT_EQ(I2c(0, 0x16)->get(0x12346), 0xC2);
  }
  EXPECT_EQ(QZRL_COMMS_Fini_CCIWIN(), 0);
  // A window handle through the CCI transfers: no window record.
  uint64_t h;
  ASSERT_EQ(QZR_CCIWIN_New(&h, 1, -1, 0, 0, 0x100, 0x200), 0);
  seq = Seq();
  ASSERT_EQ(QZR_CCI_Write(h, 0x2C, 0x0300, w, 2), 0);
  // A single request proves that no window was set up; index 0x0300 went out directly.
  EXPECT_EQ(server_.requests(seq).size(), 1u);
  EXPECT_EQ(QZR_CCI_Del(h), 0);
}

// ---------------------------------------------------------------- secured

TEST_F(Bus, SecureCountByteAndCrcBothWays) {
  uint64_t h;
  // Channel 1 carries the secured device, and its requests go to destination 21 instead of 20.
  ASSERT_EQ(QZR_SEC_CCI_New(&h, 1, -1, 1, 0), 0);
  uint8_t w = 0xAB;
  ASSERT_EQ(QZR_SEC_CCI_Write(h, 0x20, 0x0102, &w, 1), 0);
  auto m = Msgs(Last(21));
  ASSERT_EQ(m.size(), 1u);
  // The count byte comes first: 2 index bytes and 1 data byte make 3.
  Bytes body = {0x03, 0x01, 0x02, 0xAB};
  Bytes want = body;
  // The CRC starts from the 8-bit device address 0x20 and covers the count, the index and the
  // data.
  want.push_back(qzrsim::bus_crc8(0x20, body.data(), 4));
  EXPECT_EQ(m[0].data, want);

  uint8_t r[3];
  // An ack of -1 marks the plain read call; 1 and 0 go through ReadAck. Only the requested
  // acknowledge adds 0x80 to the read flags.
  struct {
    int ack;
    uint16_t flags;
  } reads[] = {{-1, 0x41}, {1, 0xC1}, {0, 0x41}};
  for (auto &c : reads) {
    int rc = c.ack < 0 ? QZR_SEC_CCI_Read(h, 0x20, 0x0102, r, 1)
                       : QZR_SEC_CCI_ReadAck(h, 0x20, 0x0102, r, 1, uint8_t(c.ack));
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(r[0], 0xAB);
    m = Msgs(Last(21));
    // For a read the count covers the index alone, so it is 2, and the CRC covers those three
    // bytes.
    Bytes idx = {0x02, 0x01, 0x02};
    idx.push_back(qzrsim::bus_crc8(0x20, idx.data(), 3));
    EXPECT_EQ(m[0].data, idx);
    EXPECT_EQ(m[1].flags, c.flags);
    EXPECT_EQ(m[1].data.size(), 2u);  // data and CRC
  }
  // A wrong CRC from the board: 0x20028, and the data is still handed over.
  {
    std::lock_guard<std::recursive_mutex> g(board_->mutex());
    // Stays switched on for the rest of the case, which is why the legacy read at the end fails
    // the same way.
    I2c(1, 0x10)->set_bad_crc(true);
  }
  // Cleared, so that the 0xAB found below must come from the failing read.
  r[0] = 0;
  EXPECT_EQ(QZR_SEC_CCI_Read(h, 0x20, 0x0102, r, 1), 0x20028);
  EXPECT_EQ(r[0], 0xAB);
  char txt[256];
  QZRL_COMMS_Get_Error_Text(txt);
  EXPECT_STREQ(txt, "clt: bad i2c secure crc");
  // 253 bytes of index and data at most.
  Bytes big(252, 1);
  // 252 data bytes and 2 index bytes make 254, one too many; 251 make exactly 253.
  EXPECT_EQ(QZR_SEC_CCI_Write(h, 0x20, 0, big.data(), 252), 0x20019);
  EXPECT_EQ(QZR_SEC_CCI_Write(h, 0x20, 0, big.data(), 251), 0);
  EXPECT_EQ(QZR_SEC_CCI_Del(h), 0);
  // Legacy reads ask for the acknowledge by default.
  char k[] = "I2C_CHANNEL_ID=1";
  char *argv[] = {k};
  ASSERT_EQ(QZRL_COMMS_Init_SEC_CCI(1, 1, argv), 0);
  // The CRC is still wrong, but the request has gone out, so its flags can be checked on the next
  // line.
  ASSERT_EQ(QZRL_COMMS_Read_SEC_CCI(0x20, 0, 0x0102, r, 1), 0x20028);
  EXPECT_EQ(Msgs(Last(21))[1].flags, 0xC1);
  EXPECT_EQ(QZRL_COMMS_Fini_SEC_CCI(), 0);
}

TEST_F(Bus, SecureSupportFromTheBoardConfiguration) {
  // The first line is 12 characters long, so the padding brings the text to exactly 4096 and
  // leaves no room for a terminator. The lookup must stop at the end of the field by itself.
  std::string full = "i2c0 secure\n" + std::string(4096 - 12, 'x');  // no terminator
  // The word must match whole: insecure does not count, nor does secure on a later line, and i2c10
  // is not i2c1. The handle is opened on channel 1 and adapter 0, and the i2c0 line is the one
  // that counts.
  struct Case {
    std::string cfg;
    int rc;
  } cases[] = {
      {"i2c0 secure\n", 0},
      {"spi0 delay_index\r\ni2c0 fast, secure\r\n", 0},
      {full, 0},
      {"i2c0 insecure\n", 0x2002C},
      {"i2c0\nsecure\n", 0x2002C},
      {"i2c1 secure\ni2c10 secure\n", 0x2002C},
      {"", 0x2002C},
  };
  for (auto &c : cases) {
    // The full-length text is written raw over the field, as this case needs all 4096 bytes
    // without a terminator.
    if (c.cfg.size() == 4096) {
      std::lock_guard<std::recursive_mutex> g(board_->mutex());
      board_->vreg_as<qzrsim::SysInfoDevice>(0, 10)->poke(1104, c.cfg.data(), 4096);
    } else {
      SetBoardCfg(c.cfg);
    }
    // Starts nonzero, so that a refused open visibly resets it to 0.
    uint64_t h = 1;
    EXPECT_EQ(QZR_SEC_CCI_New(&h, 1, -1, 1, 0), c.rc) << c.cfg.substr(0, 40);
    if (c.rc) {
      EXPECT_EQ(h, 0u);
      EXPECT_TRUE(ReadersAre(0));  // nothing left open
    } else {
      EXPECT_EQ(QZR_SEC_CCI_Del(h), 0);
    }
  }
  // The check can be switched off by the secured type's own key.
  SetBoardCfg("i2c0 insecure\n");
  char k1[] = "SEC_SUPPORT_CHECK=0", k2[] = "I2C_CHANNEL_ID=1";
  char *argv[] = {k1, k2};
  EXPECT_EQ(QZRL_COMMS_Init_SEC_CCI(1, 2, argv), 0);
  // The key changes the process-wide variable, so its effect outlasts the instance.
  EXPECT_EQ(g_sec_check, 0);
  EXPECT_EQ(QZRL_COMMS_Fini_SEC_CCI(), 0);
  // Back to -1, or the Init below and later cases would skip the check.
  g_sec_check = -1;
  // Skips the first argument, so only the channel is passed and the check applies again.
  EXPECT_EQ(QZRL_COMMS_Init_SEC_CCI(1, 1, argv + 1), 0x2002C);
  // The refused Init left no legacy instance behind.
  EXPECT_EQ(QZRL_COMMS_Fini_SEC_CCI(), 0x20022);
}

// ---------------------------------------------------------------- I2C errors

TEST_F(Bus, I2cErrors) {
  uint64_t h;
  ASSERT_EQ(QZR_CCI_New(&h, 1, -1, 0, 0), 0);
  // Larger than the transfers tried below, so that a refused size still points at valid memory.
  Bytes big(16400, 0);
  EXPECT_EQ(QZR_CCI_Read(h, 0x50, 0, big.data(), 4), 0x1000A);  // nobody at 0x28
  // The read limit is 16384 data bytes; one more is refused.
  EXPECT_EQ(QZR_CCI_Read(h, 0x20, 0, big.data(), 16385), 0x20019);
  // The whole request is limited, not the data alone: 36 header, 6 message and 2 index bytes plus
  // 16340 data bytes make 16384.
  EXPECT_EQ(QZR_CCI_Write(h, 0x20, 0, big.data(), 16341), 0x20019);
  EXPECT_EQ(QZR_CCI_Write(h, 0x20, 0, big.data(), 16340), 0);
  EXPECT_EQ(QZR_CCI_Read(0, 0x20, 0, big.data(), 1), 0x20023);
  EXPECT_EQ(QZR_I2C_SetFreq(0, 100), 0x20023);
  // A reply cut short inside the read data: refused, the buffer untouched.
  server_.add_fault([] {
    qzrsim::FaultSpec f;
    f.kind = qzrsim::FaultSpec::kBadLength;
    f.dst = 20;
    // Cuts the reply in the middle of the data, so only two of the four bytes arrive.
    f.value = 52;  // of 56: the 4 data bytes end at 54
    return f;
  }());
  // A marker to show that a refused reply leaves the caller's buffer as it was.
  big[0] = 0x77;
  EXPECT_EQ(QZR_CCI_Read(h, 0x20, 0, big.data(), 4), 0x2002A);
  EXPECT_EQ(big[0], 0x77);
  EXPECT_EQ(QZR_CCI_Del(h), 0);

  // Register addresses that do not fit the index are refused, not cut.
  ASSERT_EQ(QZRL_COMMS_Init_V2W8(1, 0, nullptr), 0);
  ASSERT_EQ(QZRL_COMMS_Init_CCI(1, 0, nullptr), 0);
  uint64_t seq = Seq();
  // 0x1FF needs nine bits and the V2W8 index has eight; cut down, it would have hit register 0xFF.
  EXPECT_EQ(QZRL_COMMS_Write_V2W8(0x24, 0, 0x1FF, big.data(), 1), 0x20024);
  EXPECT_EQ(QZRL_COMMS_Read_CCI(0x20, 0, 0x10000, big.data(), 1), 0x20024);
  // Both calls must fail before anything is sent.
  EXPECT_TRUE(server_.requests(seq).empty());
  EXPECT_EQ(QZRL_COMMS_Fini_V2W8(), 0);
  EXPECT_EQ(QZRL_COMMS_Fini_CCI(), 0);

  // Refused at opening: channels outside the I2C destinations, index sizes
  // no transfer could use.
  h = 1;
  EXPECT_EQ(QZR_CCI_New(&h, 1, -1, 4, 0), 0x20027);
  EXPECT_EQ(h, 0u);
  // Only -1 stands for the default; other negative channels are refused.
  EXPECT_EQ(QZR_CCI_New(&h, 1, -1, -2, 0), 0x20027);
  // 0x10000 is one more than the 16-bit adapter field can hold.
  EXPECT_EQ(QZR_CCI_New(&h, 1, -1, 0, 0x10000), 0x20027);
  char k[] = "I2C_CHANNEL_ID=4";
  char *argv[] = {k};
  EXPECT_EQ(QZRL_COMMS_Init_CCI(1, 1, argv), 0x20027);
  // Eight index bytes are the maximum, and the size is checked when opening; the handle with 8
  // further down opens and takes an index with all bits set.
  EXPECT_EQ(QZR_I2C_INDEXED_New(&h, 1, -1, 0, 0, 9, 0), 0x20034);
  char ki[] = "I2C_INDEX_BYTE_SIZE=9";
  argv[0] = ki;
  EXPECT_EQ(QZRL_COMMS_Init_I2C_INDEXED(1, 1, argv), 0x20034);
  EXPECT_EQ(QZR_I2C_INDEXED_New(&h, 1, -1, 0, 0, 8, 0), 0);
  EXPECT_EQ(QZR_I2C_INDEXED_Write(h, 0x28, ~0ull, big.data(), 1), 0);
  EXPECT_EQ(QZR_I2C_INDEXED_Del(h), 0);
  EXPECT_EQ(QZR_I2C_INDEXED_Del(0), 0x20022);
  // The Init with channel 4 failed, so there is nothing to close.
  EXPECT_EQ(QZRL_COMMS_Fini_CCI(), 0x20022);
}

// A handle kept after its delete, one of another protocol and one never
// given out are all refused with 0x20020, sent nowhere and never read (the
// stale ones would be a use after free under AddressSanitizer).
TEST_F(Bus, StaleAndForeignHandlesAreRefusedUnread) {
  uint64_t vreg, cci, sec, idx, spi, live_vreg, live_cci;
  ASSERT_EQ(QZR_VReg_New(&vreg, 1, 0), 0);
  ASSERT_EQ(QZR_CCI_New(&cci, 1, -1, 0, 0), 0);
  ASSERT_EQ(QZR_SEC_CCI_New(&sec, 1, -1, 1, 0), 0);
  ASSERT_EQ(QZR_I2C_INDEXED_New(&idx, 1, -1, 0, 0, 2, 0), 0);
  ASSERT_EQ(QZR_SPISB_New(&spi, 1, -1, 0, 0, 1, 0, 2, 0), 0);
  // These are opened before the deletes, so the allocator cannot hand them one of the addresses
  // kept as stale.
  ASSERT_EQ(QZR_VReg_New(&live_vreg, 1, 0), 0);
  ASSERT_EQ(QZR_CCI_New(&live_cci, 1, -1, 0, 0), 0);
  EXPECT_EQ(QZR_VReg_Del(vreg), 0);
  EXPECT_EQ(QZR_CCI_Del(cci), 0);
  EXPECT_EQ(QZR_SEC_CCI_Del(sec), 0);
  EXPECT_EQ(QZR_I2C_INDEXED_Del(idx), 0);
  EXPECT_EQ(QZR_SPISB_Del(spi), 0);
  // Readable memory that no New call returned, so the address is valid but must be refused by the
  // list lookup.
  uint64_t made_up[16] = {};
  const uint64_t fake = (uint64_t)(uintptr_t)made_up;

  Bytes b(16, 0);
  uint8_t *p = b.data();
  char text[128];
  uint32_t u;
  // A name for the failure message and a call that takes just the handle, so that one loop covers
  // functions with different arguments.
  struct Call {
    const char *name;
    std::function<int(uint64_t)> call;
  };
  // These calls expect a virtual-register handle, and the delete is among them: given a live CCI
  // handle it must refuse and leave it open.
  const Call vreg_calls[] = {
      {"VReg_Read", [&](uint64_t h) { return QZR_VReg_Read(h, 8, 0, p, 1); }},
      {"VReg_Write", [&](uint64_t h) { return QZR_VReg_Write(h, 8, 0, p, 1); }},
      {"GPIO_Configure", [&](uint64_t h) { return QZR_GPIO_Configure(h, 0, 1); }},
      {"GPIO_Write", [&](uint64_t h) { return QZR_GPIO_Write(h, 0, 1); }},
      {"GPIO_Read", [&](uint64_t h) { return QZR_GPIO_Read(h, 0, p); }},
      {"Clk_Configure", [&](uint64_t h) { return QZR_Clk_Configure(h, 0, 1000); }},
      {"Clk_GetConfig", [&](uint64_t h) { return QZR_Clk_GetConfig(h, 0, &u, &u); }},
      {"GetUname", [&](uint64_t h) { return QZR_GetUname(h, text); }},
      {"VReg_Del", [&](uint64_t h) { return QZR_VReg_Del(h); }},
  };
  // The same for I2C and SPI calls; CCI_Del and SPISB_Del must both refuse a virtual-register
  // handle.
  const Call bus_calls[] = {
      {"CCI_Read", [&](uint64_t h) { return QZR_CCI_Read(h, 0x20, 0, p, 1); }},
      {"CCI_Write", [&](uint64_t h) { return QZR_CCI_Write(h, 0x20, 0, p, 1); }},
      {"CCI_24_Read", [&](uint64_t h) { return QZR_CCI_24_Read(h, 0x22, 0, p, 1); }},
      {"V2W8_Write", [&](uint64_t h) { return QZR_V2W8_Write(h, 0x24, 0, p, 1); }},
      {"SEC_CCI_Read", [&](uint64_t h) { return QZR_SEC_CCI_Read(h, 0x20, 0, p, 1); }},
      {"SEC_CCI_ReadAck", [&](uint64_t h) { return QZR_SEC_CCI_ReadAck(h, 0x20, 0, p, 1, 1); }},
      {"SEC_CCI_Write", [&](uint64_t h) { return QZR_SEC_CCI_Write(h, 0x20, 0, p, 1); }},
      {"I2C_INDEXED_Read", [&](uint64_t h) { return QZR_I2C_INDEXED_Read(h, 0x20, 0, p, 1); }},
      {"I2C_INDEXED_Write", [&](uint64_t h) { return QZR_I2C_INDEXED_Write(h, 0x20, 0, p, 1); }},
      {"CCI_SetSpeed", [&](uint64_t h) { return QZR_CCI_SetSpeed(h, 400); }},
      {"I2C_SetFreq", [&](uint64_t h) { return QZR_I2C_SetFreq(h, 400); }},
      {"SPISB_Read", [&](uint64_t h) { return QZR_SPISB_Read(h, 0, 0, p, 1); }},
      {"SPISB_Write", [&](uint64_t h) { return QZR_SPISB_Write(h, 0, 0, p, 1); }},
      {"SPI_RawWriteRead", [&](uint64_t h) { return QZR_SPI_RawWriteRead(h, p, p, 1); }},
      {"SPI_SetReadDelay", [&](uint64_t h) { return QZR_SPI_SetReadDelay(h, 1); }},
      {"SPI_SetSpeed", [&](uint64_t h) { return QZR_SPI_SetSpeed(h, 1000); }},
      {"CCI_Del", [&](uint64_t h) { return QZR_CCI_Del(h); }},
      {"SPISB_Del", [&](uint64_t h) { return QZR_SPISB_Del(h); }},
  };
  // Taken after the opens and deletes, so that a request sent by a refused call would show up.
  const uint64_t seq = Seq();
  // Adds a live handle of the wrong protocol to the stale ones. It is listed somewhere, yet these
  // calls must not accept it.
  for (uint64_t h : {vreg, cci, sec, idx, spi, fake, live_cci}) {
    SCOPED_TRACE(h == live_cci ? "live CCI handle" : h == fake ? "made-up handle" : "deleted handle");
    for (const Call &c : vreg_calls) EXPECT_EQ(c.call(h), 0x20020) << c.name;
  }
  for (uint64_t h : {vreg, cci, sec, idx, spi, fake, live_vreg}) {
    SCOPED_TRACE(h == live_vreg ? "live virtual-register handle" : h == fake ? "made-up handle" : "deleted handle");
    for (const Call &c : bus_calls) EXPECT_EQ(c.call(h), 0x20020) << c.name;
    // QZR_GetBoardId accepts a live handle of either protocol, so only the dead ones must give 0.
    if (h != live_vreg) {
      EXPECT_EQ(QZR_GetBoardId(h), 0u);
    }
  }
  EXPECT_TRUE(server_.requests(seq).empty());
  // The live handles still answer, so none of the refused deletes closed them.
  EXPECT_EQ(QZR_GetBoardId(live_vreg), 1u);
  EXPECT_EQ(QZR_GetBoardId(live_cci), 1u);
  EXPECT_EQ(QZR_VReg_Del(live_vreg), 0);
  EXPECT_EQ(QZR_CCI_Del(live_cci), 0);
}

TEST_F(Bus, SpeedSetting) {
  uint64_t h;
  ASSERT_EQ(QZR_CCI_New(&h, 1, 1000, 0, 0), 0);
  Bytes r = Last(20);
  // A speed request is 36 bytes of headers and one 32-bit value.
  EXPECT_EQ(r.size(), 40u);
  EXPECT_EQ(Get16(r, 30), 1);  // count
  EXPECT_EQ(Get16(r, 32), 1);  // set frequency
  // The argument is in kHz and the wire in Hz: 1000 becomes 1000000.
  EXPECT_EQ(Get32(r, 36), 1000000u);
  EXPECT_EQ(QZR_I2C_SetFreq(h, 100), 0);
  EXPECT_EQ(QZR_CCI_SetSpeed(h, 400), 0);
  {
    std::lock_guard<std::recursive_mutex> g(board_->mutex());
    // The last setting wins: 400 kHz after 1000 and 100.
    EXPECT_EQ(board_->i2c_bus_hz(0, 0), 400000u);
  }
  // A board that refuses the speed: the error, nothing left open, no hang.
  auto status = [](uint32_t v) {
    qzrsim::FaultSpec f;
    f.kind = qzrsim::FaultSpec::kStatus;
    f.dst = 20;
    f.value = v;
    return f;
  };
  server_.add_fault(status(39));
  // The board's status is added to 0x10000: 39 is 0x27, hence 0x10027.
  EXPECT_EQ(QZR_I2C_SetFreq(h, 5000), 0x10027);
  EXPECT_EQ(QZR_CCI_Del(h), 0);
  EXPECT_TRUE(ReadersAre(0));
  server_.add_fault(status(39));
  // Nonzero at first, so that the failed open must be the one that sets it to 0.
  uint64_t h2 = 1;
  EXPECT_EQ(QZR_CCI_New(&h2, 1, 5000, 0, 0), 0x10027);
  EXPECT_EQ(h2, 0u);
  EXPECT_EQ(QZR_V2W8_New(&h2, 1, 400, 0, 7), 0x1000A);  // adapter 7 absent
  EXPECT_TRUE(ReadersAre(0));
  EXPECT_EQ(QZR_CCI_New(&h2, 1, 400, 0, 0), 0);  // and the board is still reachable
  EXPECT_EQ(QZR_CCI_Del(h2), 0);
}

TEST_F(Bus, ThreadsShareOneBoard) {
  const int kThreads = 6, kRounds = 40;
  std::vector<uint64_t> h(kThreads);
  for (auto &x : h) ASSERT_EQ(QZR_CCI_New(&x, 1, -1, 0, 0), 0);
  ASSERT_EQ(QZRL_COMMS_Init_I2C_INDEXED(1, 0, nullptr), 0);
  // One counter per thread, the last for the legacy reader, so no slot is shared and no lock is
  // needed. The checks follow after the join.
  std::vector<int> bad(kThreads + 1, 0);
  std::vector<std::thread> t;
  // The loop variable is captured by value, as it changes while the threads run.
  for (int i = 0; i < kThreads; i++)
    t.emplace_back([&, i] {
      for (int k = 0; k < kRounds; k++) {
        Bytes w = Pattern(8, uint8_t(i * 50 + k)), r(8, 0);
        // Each thread has its own register range, 0x100 apart. A mismatch therefore means mixed-up
        // replies and not another thread's data.
        uint16_t at = uint16_t(0x100 * i);
        if (QZR_CCI_Write(h[i], 0x20, at, w.data(), 8) || QZR_CCI_Read(h[i], 0x20, at, r.data(), 8) ||
            r != w)
          bad[i]++;
      }
    });
  t.emplace_back([&] {
    for (int k = 0; k < kRounds; k++) {
      uint8_t b[4];
      if (QZRL_COMMS_Read_I2C_INDEXED(0x2A, 0, 0, b, 4)) bad[kThreads]++;
    }
  });
  for (auto &x : t) x.join();
  for (int i = 0; i <= kThreads; i++) EXPECT_EQ(bad[i], 0) << i;
  // The six handles and the legacy instance share one connection to the board.
  EXPECT_EQ(server_.connections().size(), 1u);
  for (auto x : h) EXPECT_EQ(QZR_CCI_Del(x), 0);
  EXPECT_EQ(QZRL_COMMS_Fini_I2C_INDEXED(), 0);
}

// ---------------------------------------------------------------- I3C

TEST_F(Bus, I3c) {
  ASSERT_EQ(QZRL_COMMS_Init_I3C_CCI(1, 0, nullptr), 0);
  char k[] = "I3C_CHANNEL_ID=0";
  char *argv[] = {k};
  ASSERT_EQ(QZRL_COMMS_Init_I3C_V2W8(1, 1, argv), 0);
  uint8_t w = 0x5A;
  ASSERT_EQ(QZRL_COMMS_Write_I3C_CCI(0x30, 0, 0x1234, &w, 1), 0);
  Bytes r = Last(28);
  // 36 header bytes, 8 message bytes and 3 bytes of index and data make 47, padded to 48.
  EXPECT_EQ(r.size(), 48u);
  EXPECT_EQ(Get32(r, 24), 0x49324303u);
  // Unlike I2C, the device address is sent unshifted, and it sits in the request header and not in
  // each message.
  EXPECT_EQ(Get16(r, 28), 0x30);
  auto m = Msgs(r, true);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].addr, 0);  // rnw
  EXPECT_EQ(m[0].data, (Bytes{0x12, 0x34, 0x5A}));

  Bytes w2 = {0x0A, 0x0B}, r2(2, 0);
  ASSERT_EQ(QZRL_COMMS_Write_I3C_V2W8(0x31, 0, 0x07, w2.data(), 2), 0);
  ASSERT_EQ(QZRL_COMMS_Read_I3C_V2W8(0x31, 0, 0x07, r2.data(), 2), 0);
  EXPECT_EQ(r2, w2);
  m = Msgs(Last(28), true);
  // The index write and the data read again form two messages; the read flag is 0 in the first and
  // 1 in the second.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].addr, 0);
  EXPECT_EQ(m[0].data, Bytes{0x07});
  EXPECT_EQ(m[1].addr, 1);
  EXPECT_EQ(m[1].data.size(), 2u);

  // 300 bytes is more than an 8-bit length could hold, so both directions must carry the longer
  // count.
  Bytes big = Pattern(300, 3), back(300, 0);
  ASSERT_EQ(QZRL_COMMS_Write_I3C_CCI(0x30, 0, 0x0200, big.data(), 300), 0);
  ASSERT_EQ(QZRL_COMMS_Read_I3C_CCI(0x30, 0, 0x0200, back.data(), 300), 0);
  EXPECT_EQ(back, big);

  EXPECT_EQ(QZRL_COMMS_Read_I3C_CCI(0x32, 0, 0, back.data(), 1), 0x1000A);  // absent
  // 0x100 does not fit the one-byte index and is refused, not cut to 0.
  EXPECT_EQ(QZRL_COMMS_Read_I3C_V2W8(0x31, 0, 0x100, back.data(), 1), 0x20024);
  EXPECT_EQ(QZRL_COMMS_Read_I3C_CCI(0x30, 0, 0, back.data(), 16385), 0x20019);
  qzrsim::FaultSpec f;
  f.kind = qzrsim::FaultSpec::kBadLength;
  f.dst = 28;
  f.value = 56;  // of 60: the 4 data bytes end at 60
  server_.add_fault(f);
  EXPECT_EQ(QZRL_COMMS_Read_I3C_CCI(0x30, 0, 0, back.data(), 4), 0x2002A);
  EXPECT_EQ(QZRL_COMMS_Fini_I3C_CCI(), 0);
  EXPECT_EQ(QZRL_COMMS_Fini_I3C_V2W8(), 0);
  // Closing both types is counted separately, and afterwards a read finds no instance.
  EXPECT_EQ(QZRL_COMMS_Read_I3C_CCI(0x30, 0, 0, back.data(), 1), 0x20023);
  EXPECT_EQ(QZRL_COMMS_Fini_I3C_V2W8(), 0x20022);
  char bad_ch[] = "I3C_CHANNEL_ID=4";
  argv[0] = bad_ch;
  EXPECT_EQ(QZRL_COMMS_Init_I3C_CCI(1, 1, argv), 0x20027);
}

// ---------------------------------------------------------------- SPI

TEST_F(Bus, SpiBytes) {
  uint64_t h;
  ASSERT_EQ(QZR_SPISB_New(&h, 1, -1, -1, -1, 0, -1, 3, 1), 0);
  uint8_t w[2] = {0xAA, 0xBB}, r[2] = {};
  ASSERT_EQ(QZR_SPISB_Write(h, 0, 0x000123, w, 2), 0);
  Bytes req = Last(24);
  EXPECT_EQ(Get32(req, 24), 0x53504902u);
  auto x = SpiXfers(req);
  ASSERT_EQ(x.size(), 1u);
  // The write flag turns the first index byte from 0x00 into 0x80; the data follows in the same
  // burst.
  EXPECT_EQ(x[0].tx, (Bytes{0x80, 0x01, 0x23, 0xAA, 0xBB}));
  EXPECT_EQ(x[0].lr, 0u);
  ASSERT_EQ(QZR_SPISB_Read(h, 0, 0x000123, r, 2), 0);
  EXPECT_EQ(memcmp(r, w, 2), 0);
  x = SpiXfers(Last(24));
  ASSERT_EQ(x.size(), 1u);
  // A read sends the plain index, one latency byte of 0xA5, then counting filler for the two data
  // bytes.
  EXPECT_EQ(x[0].tx, (Bytes{0x00, 0x01, 0x23, 0xA5, 0x01, 0x02}));
  // Full duplex: 3 index, 1 latency and 2 data bytes are received as well, and the library hands
  // over only the last two.
  EXPECT_EQ(x[0].lr, 6u);
  EXPECT_EQ(QZR_SPISB_Del(h), 0);

  // Two index bytes: the top bit is the direction, whatever the index.
  ASSERT_EQ(QZR_SPISB_New(&h, 1, -1, 0, 0, 1, 0, 2, 0), 0);
  // Bit 15 of 0x8123 is the flag position, so it is cleared for a read and the index goes out as
  // 0x0123.
  ASSERT_EQ(QZR_SPISB_Read(h, 0, 0x8123, r, 1), 0);
  Bytes tx = SpiXfers(Last(24))[0].tx;
  EXPECT_EQ(Bytes(tx.begin(), tx.begin() + 2), (Bytes{0x01, 0x23}));
  ASSERT_EQ(QZR_SPISB_Write(h, 0, 0x8123, w, 1), 0);
  // A write sets that same bit, so the index looks unchanged on the wire.
  EXPECT_EQ(SpiXfers(Last(24))[0].tx, (Bytes{0x81, 0x23, 0xAA}));
  EXPECT_EQ(QZR_SPISB_Del(h), 0);
}

TEST_F(Bus, SpiRoundTripsAndReadForms) {
  struct Case {
    // These must match the simulated device behind the chip select, or it would split the burst at
    // the wrong place.
    uint32_t cs, index_bytes, latency;
    uint64_t index;
  } cases[] = {{0, 3, 1, 0x012345}, {2, 1, 2, 0x12}, {1, 2, 0, 0x0456}};
  for (auto &c : cases) {
    uint64_t h;
    ASSERT_EQ(QZR_SPISB_New(&h, 1, -1, 0, 0, c.cs, 0, c.index_bytes, c.latency), 0);
    Bytes w = Pattern(9, uint8_t(c.index)), r(9, 0);
    EXPECT_EQ(QZR_SPISB_Write(h, 0, c.index, w.data(), 9), 0);
    EXPECT_EQ(QZR_SPISB_Read(h, 0, c.index, r.data(), 9), 0);
    EXPECT_EQ(r, w) << c.cs << " " << c.index_bytes;
    EXPECT_EQ(QZR_SPISB_Del(h), 0);
  }
  // Delayed reads: two transfers in one xferv2 request with the delay.
  uint64_t h;
  ASSERT_EQ(QZR_SPISB_New(&h, 1, -1, 0, 0, 0, 0, 3, 1), 0);
  Bytes w = Pattern(5, 9), r(5, 0);
  ASSERT_EQ(QZR_SPISB_Write(h, 0, 0x000200, w.data(), 5), 0);
  // Chip select 0 is configured with the delay feature, without which this call gives 0x20029.
  ASSERT_EQ(QZR_SPI_SetReadDelay(h, 10), 0);
  ASSERT_EQ(QZR_SPISB_Read(h, 0, 0x000200, r.data(), 5), 0);
  EXPECT_EQ(r, w);
  Bytes req = Last(24);
  EXPECT_EQ(Get16(req, 36), 3);   // xferv2
  EXPECT_EQ(Get16(req, 38), 10);  // delay in microseconds
  auto x = SpiXfers(req);
  ASSERT_EQ(x.size(), 2u);
  // No latency byte appears in either transfer, although the handle was opened with one: the delay
  // takes its place.
  EXPECT_EQ(x[0].tx, (Bytes{0x00, 0x02, 0x00}));
  EXPECT_EQ(x[0].lr, 0u);
  EXPECT_EQ(x[1].tx, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(x[1].lr, 5u);
  {
    std::lock_guard<std::recursive_mutex> g(board_->mutex());
    EXPECT_EQ(Spi(0)->last_delay_us(), 10);
  }
  // Raw transfers: a read burst written by hand, then the size limit.
  Bytes tx = {0x00, 0x02, 0x00, 0xA5, 0, 0, 0}, rx(7, 0);
  // Index 0x000200, one latency byte, then three clocks for data, so the data begins at byte 4 of
  // what is received.
  ASSERT_EQ(QZR_SPI_RawWriteRead(h, tx.data(), rx.data(), 7), 0);
  EXPECT_EQ(Bytes(rx.begin() + 4, rx.end()), Bytes(w.begin(), w.begin() + 3));
  Bytes big(8169, 0), big_rx(8169, 0);
  // Both directions count towards the limit: 2 * 8169 + 48 is 16386, while 8168 gives exactly
  // 16384.
  EXPECT_EQ(QZR_SPI_RawWriteRead(h, big.data(), big_rx.data(), 8169), 0x20019);
  EXPECT_EQ(QZR_SPI_RawWriteRead(h, big.data(), big_rx.data(), 8168), 0);
  EXPECT_EQ(SpiXfers(Last(24))[0].lr, 8168u);
  // Without a receive buffer the call only sends.
  EXPECT_EQ(QZR_SPI_RawWriteRead(h, big.data(), nullptr, 100), 0);
  EXPECT_EQ(QZR_SPI_RawWriteRead(0, big.data(), nullptr, 100), 0x20023);
  EXPECT_EQ(QZR_SPISB_Del(h), 0);

  // The legacy type with the delay form.
  char k1[] = "INDEX_DELAY_USEC=20", k2[] = "SPI_SPEED_KHZ=2000";
  char *argv[] = {k1, k2};
  ASSERT_EQ(QZRL_COMMS_Init_SPISB(1, 2, argv), 0);
  ASSERT_EQ(QZRL_COMMS_Read_SPISB(0, 0, 0x000200, r.data(), 5), 0);
  // The device kept what the earlier handle wrote, so the legacy read must return the same five
  // bytes.
  EXPECT_EQ(r, w);
  EXPECT_EQ(Get16(Last(24), 38), 20);
  // Handle 0 reaches the open legacy instance.
  EXPECT_EQ(QZR_SPI_SetSpeed(0, 3000), 0);
  {
    std::lock_guard<std::recursive_mutex> g(board_->mutex());
    EXPECT_EQ(Spi(0)->speed_khz(), 3000u);
  }
  EXPECT_EQ(QZRL_COMMS_Fini_SPISB(), 0);
}

TEST_F(Bus, SpiConfigurationAndErrors) {
  // Mode bits go out as clock phase and polarity, most significant bit first.
  char a1[] = "SPI_CPHA=1", a2[] = "SPI_CPOL=1", a3[] = "SPI_CS_NO=0";
  char *argv[] = {a1, a2, a3};
  ASSERT_EQ(QZRL_COMMS_Init_SPISB(1, 3, argv), 0);
  auto log = server_.requests();
  Bytes cfg;
  // Keeps the last configuration message in the log; its type 1 at offset 36 sets it apart from
  // the information request sent before it.
  for (auto &rec : log)
    if (rec.dst_id == 24 && Get16(rec.bytes, 36) == 1) cfg = rec.bytes;
  ASSERT_EQ(cfg.size(), 52u);
  EXPECT_EQ(Get32(cfg, 40), 1u);  // version
  // Phase is bit 0 and polarity bit 1, so both set give 3.
  EXPECT_EQ(Get32(cfg, 44), 3u);  // mode: no bit-order flag
  EXPECT_EQ(Get32(cfg, 48), 0u);  // no speed given
  EXPECT_EQ(QZRL_COMMS_Fini_SPISB(), 0);

  uint64_t h = 1;
  // Each row spoils one argument. Codes starting 0x1002 or 0x1000 come from the board, those
  // starting 0x2002 from the library's own checks.
  struct Case {
    uint32_t cs, speed, channel, mode, index_bytes, latency;
    int rc;
  } opens[] = {
      {1, 60000, 0, 0, 2, 0, 0x10027},        // speed out of the device's bounds
      {1, uint32_t(-1), 0, 2, 2, 0, 0x10026},  // mode the device does not support
      {1, uint32_t(-1), 4, 0, 2, 0, 0x20027},
      {1, uint32_t(-1), 0, 0, 0, 0, 0x20024},  // no index
      {1, uint32_t(-1), 0, 0, 9, 0, 0x20024},
      {1, uint32_t(-1), 0, 0, 2, 9, 0x20024},
      {5, uint32_t(-1), 0, 0, 2, 0, 0x1000A},  // nobody behind chip select 5
  };
  for (auto &c : opens) {
    EXPECT_EQ(QZR_SPISB_New(&h, 1, c.speed, c.channel, 0, c.cs, c.mode, c.index_bytes, c.latency),
              c.rc);
    EXPECT_EQ(h, 0u);
    // A refused open must close its connection as well as clear the handle.
    EXPECT_TRUE(ReadersAre(0));
  }
  ASSERT_EQ(QZR_SPISB_New(&h, 1, 1000, 0, 0, 1, 1, 2, 0), 0);
  // The device behind chip select 1 refuses this speed at opening too, so the same limit holds for
  // later changes.
  EXPECT_EQ(QZR_SPI_SetSpeed(h, 60000), 0x10027);
  EXPECT_EQ(QZR_SPI_SetReadDelay(h, 10), 0x20029);  // device without the delay
  uint8_t b[4];
  EXPECT_EQ(QZR_SPISB_Read(h, 0, 0, b, 16385), 0x20019);
  qzrsim::FaultSpec f;
  f.kind = qzrsim::FaultSpec::kBadLength;
  f.dst = 24;
  // Two index and two data bytes go each way: 40 + 8 + 4 + 4 is 56, so 52 cuts off what was
  // received.
  f.value = 52;  // of 56: the received bytes end at 56
  server_.add_fault(f);
  EXPECT_EQ(QZR_SPISB_Read(h, 0, 0, b, 2), 0x2002A);
  EXPECT_EQ(QZR_SPISB_Del(h), 0);
  EXPECT_EQ(QZR_SPISB_Read(0, 0, 0, b, 1), 0x20023);
  EXPECT_EQ(QZR_SPI_SetReadDelay(0, 5), 0x20023);

  char d1[] = "INDEX_DELAY_USEC=10", d2[] = "SPI_CS_NO=1", d3[] = "INDEX_BYTES=2";
  char *dargv[] = {d1, d2, d3};
  // The device itself opens, but it lacks the delay, so Init closes it again and fails as a whole.
  EXPECT_EQ(QZRL_COMMS_Init_SPISB(1, 3, dargv), 0x20029);
  // The failed Init must not leave a usable legacy instance.
  EXPECT_EQ(QZRL_COMMS_Read_SPISB(0, 0, 0, b, 1), 0x20023);
  char i9[] = "INDEX_BYTES=9";
  dargv[0] = i9;
  EXPECT_EQ(QZRL_COMMS_Init_SPISB(1, 1, dargv), 0x20024);
  EXPECT_EQ(QZRL_COMMS_Fini_SPISB(), 0x20022);
}

}  // namespace

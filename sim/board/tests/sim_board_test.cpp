// Board model: address-space limits and the settings catalog.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include "sim_board.h"
#include "sim_busdev.h"
#include "sim_catalog.h"

namespace qzrsim {
namespace {

// Drives the board model in memory, with no server behind it, at two levels. The lower one calls
// memory regions and bus devices directly with offsets or I2C messages and compares the status
// they return. The upper one feeds JSON to build_board and then looks the devices up on the board
// by bus, channel and address. Most checks are rows of a table, so a new limit or a new error text
// is a new row. An empty error text means that the board must build.
TEST(SimBoard, VregMemoryLimits) {
  VregMemory m;
  m.add_region(0x1000, 16);
  m.add_region(0x2000, 8, /*read_only=*/true, 0xAB);
  m.add_region(0x3000, 16, false, 0, 4);
  uint8_t b[16] = {1, 2, 3, 4};
  // The rows sit on the edges of the regions. Two bytes at 0x100F pass the end 0x1010 by one,
  // while eight at 0x1008 stop exactly there. The offset ~0ull plus 2 wraps round to 1, so a range
  // check that simply adds offset and length would not see that it is out of range.
  struct {
    bool write;
    uint64_t off;
    uint32_t n;
    uint32_t status;
  } cases[] = {
      {true, 0x1000, 16, kStOk},         {true, 0x100F, 2, kStAddrRange},
      {false, 0x0FFF, 2, kStAddrRange},  {false, ~0ull, 2, kStAddrRange},
      {true, 0x2000, 1, kStNoWr},        {false, 0x2004, 4, kStOk},
      {true, 0x3002, 2, kStAlign},       {true, 0x3004, 4, kStOk},
      {false, 0x1008, 8, kStOk},
  };
  for (auto &c : cases)
    EXPECT_EQ(c.write ? m.vreg_write(c.off, b, c.n) : m.vreg_read(c.off, b, c.n), c.status)
        << std::hex << c.off;
  uint8_t ro[2];
  EXPECT_TRUE(m.poke(0x2000, "\x01\x02", 2)) << "the model writes read-only areas";
  ASSERT_EQ(m.vreg_read(0x2000, ro, 2), kStOk);
  // The region was filled with 0xAB, so reading 2 at 0x2001 shows that the poke replaced the fill.
  // Being allowed past the read-only mark does not lift the bounds: two bytes at 0x2007 would need
  // 0x2008, which is outside.
  EXPECT_EQ(ro[1], 2);
  EXPECT_FALSE(m.poke(0x2007, "\x01\x02", 2));
}

TEST(SimBoard, IndexedRegisterFile) {
  // Two index bytes, most significant first, lead each write, and the index moves on by one per
  // data byte. The first write puts 0xA1 at 0x10 and 0xA2 at 0x11. The read starts at 0x11 and
  // takes three bytes, which leaves the index at 0x14.
  I2cRegFile dev(2, 0x100);
  uint8_t wr[] = {0x00, 0x10, 0xA1, 0xA2}, idx[] = {0x00, 0x11}, rd[3] = {};
  I2cMsg w = {0x10, 0, 4, wr};
  ASSERT_EQ(dev.i2c_transfer(&w, 1), kStOk);
  I2cMsg rdmsgs[2] = {{0x10, 0, 2, idx}, {0x10, 1, 3, rd}};
  ASSERT_EQ(dev.i2c_transfer(rdmsgs, 2), kStOk);
  EXPECT_EQ(rd[0], 0xA2);
  EXPECT_EQ(dev.index(), 0x14u);
  // The first data byte would still fit at 0xFF, the last index of the file, but the second would
  // land at 0x100.
  uint8_t far[] = {0x00, 0xFF, 1, 2};
  I2cMsg f = {0x10, 0, 4, far};
  EXPECT_EQ(dev.i2c_transfer(&f, 1), kStAddrRange);
}

TEST(SimBoard, CatalogBuildsBoardsAndNamesBadSettings) {
  struct {
    const char *json;
    const char *error;  // "" when it builds
  } cases[] = {
      {R"({"devices":[{"kind":"vreg_memory","dev":8,"regions":[{"base":"0xC0000000","size":32}]},
                      {"kind":"i2c_regfile","channel":1,"addr":16},
                      {"kind":"i3c_regfile","addr":48}]})", ""},
      {R"({"devices":[{"kind":"nope"}]})", "unknown device kind \"nope\""},
      {R"({"devices":[{"kind":"vreg_memory","dev":8,"regions":[{"base":-1,"size":4}]}]})",
       "\"base\" must be an unsigned number"},
      {R"({"devices":[{"kind":"vreg_memory","bus":2,"dev":8,"regions":[]}]})",
       "vreg_memory needs bus 0 or 1 and dev 0 to 255"},
      {R"({"devices":[{"kind":"i2c_regfile","addr":200}]})",
       "i2c_regfile needs channel 0-3, adapter, a 7-bit addr and a size"},
      {R"({"devices":{}})", "devices must be an array"},
  };
  for (auto &c : cases) {
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(c.json).HasParseError()) << c.json;
    Board b(3, "lab");
    // The whole text is compared, so rewording a message in the catalog breaks its row here.
    EXPECT_EQ(build_board(b, d), c.error) << c.json;
    if (!*c.error) {
      // These lookups belong to the one row that builds. It names no bus or adapter, so finding
      // its devices at 0 also checks the defaults, and the empty I2C channel 0 shows that channel
      // 1 was not ignored.
      EXPECT_NE(b.vreg(0, 8), nullptr);
      EXPECT_NE(b.i2c(1, 0, 16), nullptr);
      EXPECT_EQ(b.i2c(0, 0, 16), nullptr);
      EXPECT_NE(b.i3c(0, 48), nullptr);
    }
  }
  // The model name is checked even when the settings list no devices.
  Board other(1, "unknown-model");
  rapidjson::Document d;
  d.Parse("{}");
  EXPECT_EQ(build_board(other, d), "unknown board model \"unknown-model\"");
}


TEST(SimBoard, BusDeviceKindsAndTheirSettings) {
  struct {
    const char *json;
    const char *error;
  } cases[] = {
      {R"({"devices":[{"kind":"i2c_device","channel":2,"adapter":1,"addr":16,"secure":true},
                      {"kind":"i3c_device","addr":48,"index_bytes":1},
                      {"kind":"spi_device","cs":3,"delay_index":true,"modes":"0xB"}]})", ""},
      {R"({"devices":[{"kind":"i2c_device","addr":16,"index_bytes":9}]})",
       "i2c_device: index_bytes must be 0 to 8"},
      {R"({"devices":[{"kind":"i2c_device","addr":128}]})",
       "i2c_device needs channel 0-3, a 16-bit adapter and a 7-bit addr"},
      {R"({"devices":[{"kind":"i2c_device","addr":16,"secure":1}]})",
       "\"secure\" must be true or false"},
      {R"({"devices":[{"kind":"i3c_device","channel":4,"addr":1}]})",
       "i3c_device needs channel 0-3 and a 16-bit addr"},
      {R"({"devices":[{"kind":"spi_device","index_bytes":0}]})",
       "spi_device: index_bytes must be 1 to 8"},
      {R"({"devices":[{"kind":"spi_device","latency_bytes":9}]})",
       "spi_device needs channel 0-3, 16-bit bus and cs, latency_bytes 0-8, min_khz <= max_khz"},
  };
  for (auto &c : cases) {
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(c.json).HasParseError()) << c.json;
    Board b(3, "lab");
    EXPECT_EQ(build_board(b, d), c.error) << c.json;
    if (!*c.error) {
      // As above, one row builds, and its channel 2, adapter 1 and cs 3 are the numbers looked up
      // here. The casts check that the kind in the settings chose the class, which a plain
      // non-null pointer would not show.
      EXPECT_TRUE(b.has_i2c_bus(2, 1));
      EXPECT_NE(dynamic_cast<I2cBusDevice *>(b.i2c(2, 1, 16)), nullptr);
      EXPECT_NE(dynamic_cast<I3cBusDevice *>(b.i3c(0, 48)), nullptr);
      auto *spi = dynamic_cast<SpiBusDevice *>(b.spi(0, 0, 3));
      ASSERT_NE(spi, nullptr);
      EXPECT_EQ(spi->spi_info().features, 1u);
      EXPECT_EQ(spi->spi_configure(8, 0), kStOk);  // least significant bit first offered
      // The settings offer the mode bits 0xB, which is 8 + 2 + 1. Mode 8 lies within them, mode 4
      // does not and is refused.
      EXPECT_EQ(spi->spi_configure(4, 0), kStSpiMode);
    }
  }
}

TEST(SimBoard, SecuredAndWindowedI2cDevice) {
  I2cBusDevice::Options o;
  o.secure = true;
  I2cBusDevice sec(0x10, o);
  // A secured write is a count, the index, the data and a CRC. The count 3 covers two index bytes
  // and one data byte. The CRC starts from 0x20, the 7-bit address 0x10 shifted left with the
  // write bit 0, so it covers the address as well.
  uint8_t w[5] = {3, 0x01, 0x02, 0xAB, 0};
  w[4] = bus_crc8(0x20, w, 4);
  I2cMsg m = {0x10, 0, 5, w};
  EXPECT_EQ(sec.i2c_transfer(&m, 1), kStOk);
  EXPECT_EQ(sec.get(0x0102), 0xAB);
  w[4] ^= 1;
  EXPECT_EQ(sec.i2c_transfer(&m, 1), kStIo);  // the board checks the CRC
  EXPECT_EQ(sec.crc_errors(), 1);
  w[0] = 4;
  EXPECT_EQ(sec.i2c_transfer(&m, 1), kStInvFormat);  // count byte disagrees
  uint8_t r[2] = {};
  I2cMsg plain = {0x10, 1, 1, r};
  EXPECT_EQ(sec.i2c_transfer(&plain, 1), kStInvFormat);  // reads must be secured too

  I2cBusDevice::Options wo;
  wo.win_cfg_addr = 0x100;
  wo.win_start_addr = 0x200;
  I2cBusDevice win(0x11, wo);
  // After the index 0x0100 comes a 16-byte record with little-endian words: the window start 0x200
  // at rec[6], the length 4 at rec[10] and the target 0x12345 at rec[14].
  uint8_t rec[18] = {0x01, 0x00, 0x0A, 0x0A, 0, 0, 0x00, 0x02, 0, 0, 4, 0, 0, 0, 0x45, 0x23, 1, 0};
  I2cMsg mr = {0x11, 0, 18, rec};
  EXPECT_EQ(win.i2c_transfer(&mr, 1), kStOk);
  EXPECT_EQ(win.window_target(), 0x12345u);
  rec[10] = 5;  // not the record the window expects
  EXPECT_EQ(win.i2c_transfer(&mr, 1), kStInvFormat);
  uint8_t data[3] = {0x02, 0x00, 0x5C};
  I2cMsg md = {0x11, 0, 3, data};
  EXPECT_EQ(win.i2c_transfer(&md, 1), kStOk);
  // The write to 0x200 went to the target instead, and 0x200 itself stayed 0. As the refused
  // record came in between, this also shows that a bad record leaves the earlier target in force.
  EXPECT_EQ(win.get(0x12345), 0x5C);
  EXPECT_EQ(win.get(0x200), 0);
}

}  // namespace
}  // namespace qzrsim

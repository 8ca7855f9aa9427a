// Board model: address-space limits and the settings catalog.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include "sim_board.h"
#include "sim_catalog.h"

namespace qzrsim {
namespace {

TEST(SimBoard, VregMemoryLimits) {
  VregMemory m;
  m.add_region(0x1000, 16);
  m.add_region(0x2000, 8, /*read_only=*/true, 0xAB);
  m.add_region(0x3000, 16, false, 0, 4);
  uint8_t b[16] = {1, 2, 3, 4};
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
  EXPECT_EQ(ro[1], 2);
  EXPECT_FALSE(m.poke(0x2007, "\x01\x02", 2));
}

TEST(SimBoard, IndexedRegisterFile) {
  I2cRegFile dev(2, 0x100);
  uint8_t wr[] = {0x00, 0x10, 0xA1, 0xA2}, idx[] = {0x00, 0x11}, rd[3] = {};
  I2cMsg w = {0x10, 0, 4, wr};
  ASSERT_EQ(dev.i2c_transfer(&w, 1), kStOk);
  I2cMsg rdmsgs[2] = {{0x10, 0, 2, idx}, {0x10, 1, 3, rd}};
  ASSERT_EQ(dev.i2c_transfer(rdmsgs, 2), kStOk);
  EXPECT_EQ(rd[0], 0xA2);
  EXPECT_EQ(dev.index(), 0x14u);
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
    EXPECT_EQ(build_board(b, d), c.error) << c.json;
    if (!*c.error) {
      EXPECT_NE(b.vreg(0, 8), nullptr);
      EXPECT_NE(b.i2c(1, 0, 16), nullptr);
      EXPECT_EQ(b.i2c(0, 0, 16), nullptr);
      EXPECT_NE(b.i3c(0, 48), nullptr);
    }
  }
  Board other(1, "unknown-model");
  rapidjson::Document d;
  d.Parse("{}");
  EXPECT_EQ(build_board(other, d), "unknown board model \"unknown-model\"");
}

}  // namespace
}  // namespace qzrsim

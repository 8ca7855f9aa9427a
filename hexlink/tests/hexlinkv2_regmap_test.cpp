/*
 * Exercises the register map exports through their flat interface, against a register file in
 * memory instead of hardware. The fixture installs that bus, loads regfile.xml and hands the tests
 * a map handle and a live comms record. Tests set registers in the bus, call an export, and
 * compare status, outputs and register contents; out-values are preset so that an untouched one
 * can be told from a written one. Error texts travel through a shared store, which is emptied
 * before each test.
 */
#include "hexlinkv2.h"

#include <gtest/gtest.h>

#include <cstring>

#include "PlatformCommsCommon.h"
#include "live_record_util.h"
#include "regmap_test_util.h"

using namespace hexlink;
using hexlink_test::TakePushed;

namespace {

const std::string kData = HEXLINK_TEST_DATA;

// Fetches the error text through the library's own export. The buffer starts zeroed, so the result
// is an empty string if nothing is written.
std::string LastError() {
  char text[512] = {};
  uint32_t remaining = 0;
  HEXLINKV2_GetLastErrorString(text, sizeof text, &remaining);
  return text;
}

class MapExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops texts left by earlier tests, so that LastError and the emptiness checks see those of
    // the current test.
    TakePushed();
    // The bus is shared by the whole process; the former one is kept so that TearDown can put it
    // back before this fixture's bus is destroyed.
    previous = SetMapRegisterBus(&bus);
    ASSERT_EQ(HEXLINKV2_MapLoad((kData + "/regfile.xml").c_str(), &map), 0);
  }
  void TearDown() override {
    HEXLINKV2_MapRelease();
    SetMapRegisterBus(previous);
  }

  hexlink_test::RegisterFile bus;
  RegisterBus *previous = nullptr;
  CommsInterface comms;
  // Makes &comms pass as a live comms handle. It must stay declared after comms: members are
  // destroyed in reverse order, so the record goes before the object it points to.
  hexlink_test::LiveRecord liveComms{&comms, kTagComms};
  uint64_t map = 0;
};

TEST_F(MapExportsTest, LoadingAndRelease) {
  uint64_t handle = 77;
  EXPECT_EQ(HEXLINKV2_MapLoad((kData + "/missing.xml").c_str(), &handle), -70019);
  // The preset 77 is gone: a failed load clears the handle.
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(LastError(), "RegMapXml error : 'Could not find map file " + kData + "/missing.xml : No such file or directory'");
  EXPECT_EQ(HEXLINKV2_MapLoadWithIni((kData + "/regfile.xml").c_str(), &handle), -70019);
  EXPECT_EQ(LastError(), "RegMapXml error : 'Could not load ini file " + kData + "/regfile.ini : No such file or directory'");
  EXPECT_EQ(HEXLINKV2_MapLoad((kData + "/regfile.xml").c_str(), nullptr), -70002);

  uint64_t other = 0;
  ASSERT_EQ(HEXLINKV2_MapLoadWithIni((kData + "/sensor.xml").c_str(), &other), 0);
  EXPECT_NE(other, map);
  // A map handle is the address of a record that begins with a 64-bit 103.
  EXPECT_EQ(*reinterpret_cast<const uint64_t *>(other), 103u);
  char type[80];
  EXPECT_EQ(HEXLINKV2_MapGetCommsType(other, type), 0);
  EXPECT_STREQ(type, "CCI");

  // Released handles are refused, not read (the sanitizers would see a read).
  EXPECT_EQ(HEXLINKV2_MapRelease(), 0);
  uint64_t count = 0;
  EXPECT_EQ(HEXLINKV2_MapGetNbItems(map, &count), -70032);
  EXPECT_EQ(HEXLINKV2_MapGetNbItems(other, &count), -70032);
  EXPECT_EQ(HEXLINKV2_MapGetCommsParams(other, "", 0), nullptr);
  // Releasing again with no map left still succeeds.
  EXPECT_EQ(HEXLINKV2_MapRelease(), 0);

  // Unloading the library releases the maps too.
  ASSERT_EQ(HEXLINKV2_MapLoad((kData + "/regfile.xml").c_str(), &map), 0);
  EXPECT_EQ(HEXLINKV2_Unload(0), 0);
  EXPECT_EQ(HEXLINKV2_MapGetNbItems(map, &count), -70032);
}

TEST_F(MapExportsTest, HandleChecksComeFirst) {
  // A live record of the wrong kind, to show that handles are checked for kind and not just for
  // being known.
  const uint64_t commsAsMap = reinterpret_cast<uint64_t>(&comms);
  CommsInterface *mapAsComms = reinterpret_cast<CommsInterface *>(map);
  uint64_t value = 5;
  // Each row must give the same status from all five exports below. A null handle gives -70002, a
  // map handle that is no map -70032, and a map passed as comms -70030.
  const struct {
    uint64_t map;
    CommsInterface *comms;
    int64_t status;
  } cases[] = {
      {0, &comms, -70002},      {commsAsMap, &comms, -70032}, {0x1000, &comms, -70032},
      {map, nullptr, -70002},   {map, mapAsComms, -70030},    {0, nullptr, -70002},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(HEXLINKV2_MapRead(c.map, c.comms, "dev.G.R16", &value), c.status);
    EXPECT_EQ(HEXLINKV2_MapWrite(c.map, c.comms, "dev.G.R16", 1), c.status);
    EXPECT_EQ(HEXLINKV2_MapWaitForReg(c.map, c.comms, "dev.G.R16", 0, 0, 1), c.status);
    EXPECT_EQ(HEXLINKV2_MapWriteReg(c.map, c.comms, "dev.G.STATE", "ON"), c.status);
    char text[8];
    EXPECT_EQ(HEXLINKV2_MapReadReg(c.map, c.comms, "dev.G.STATE", text, sizeof text), c.status);
  }
  // Neither the output nor the bus was touched, so the refusals came before any register access.
  EXPECT_EQ(value, 5u);
  EXPECT_TRUE(bus.accesses.empty());
  // The name checks of the text wait come before the comms handle is used.
  EXPECT_EQ(HEXLINKV2_MapWaitForRegText(map, nullptr, "dev.G.NONE", "ON", 10, 1), -70201);
  EXPECT_EQ(HEXLINKV2_MapWaitForRegText(map, nullptr, "dev.G.STATE", "MAYBE", 10, 1), -70202);
  EXPECT_EQ(HEXLINKV2_MapWaitForRegText(map, nullptr, "dev.G.STATE", "ON", 10, 1), -70002);
  // The map handle still comes before the names: a null map gives -70002 although the register and
  // value names are good.
  EXPECT_EQ(HEXLINKV2_MapWaitForRegText(0, &comms, "dev.G.STATE", "ON", 10, 1), -70002);
  EXPECT_EQ(HEXLINKV2_MapGetCommsParams(0, "", 0), nullptr);
  uint32_t count = 0;
  EXPECT_EQ(HEXLINKV2_MapGetCommsParamsCount(commsAsMap, &count), -70032);
}

TEST_F(MapExportsTest, Items) {
  uint64_t count = 0, first = 0;
  EXPECT_EQ(HEXLINKV2_MapGetNbItems(map, &count), 0);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(HEXLINKV2_MapGetList(map, &first), 0);
  EXPECT_NE(first, 0u);

  // None of the expected results is 9, so a value that was not written would show.
  uint32_t type = 9, dataType = 9, access = 9, size = 9, lsb = 9, msb = 9, fraction = 9, reserved = 9;
  uint64_t base = 9, offset = 9, reset = 9;
  EXPECT_EQ(HEXLINKV2_MapGetItemInfo(map, "dev.G.R8.F", &type, &dataType, &access, &size, &lsb, &msb, &fraction,
                                     &base, &offset, &reset, &reserved),
            0);
  // Field F spans bits 4 to 6 of the register at 0x100; the vector follows the order type, data
  // type, access, size, lsb, msb, fraction, base, offset, reset, reserved.
  EXPECT_EQ(std::vector<uint64_t>({type, dataType, access, size, lsb, msb, fraction, base, offset, reset, reserved}),
            std::vector<uint64_t>({8, 1, 0, 1, 4, 6, 0, 0x100, 0, 0, 0}));
  // Names must match exactly: one trailing space makes the item unknown.
  EXPECT_EQ(HEXLINKV2_MapGetItemInfo(map, "dev.G.R8.F ", &type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr),
            -70201);

  const std::string name = "dev.G.R64.ALL";  // item 8
  char text[32];
  std::memset(text, '#', sizeof text);
  // The name has 13 characters and needs 14 with its terminator. A size of 13 is refused and the
  // buffer keeps its '#'.
  EXPECT_EQ(HEXLINKV2_MapGetItemInfoByIndex(map, 8, text, static_cast<int32_t>(name.size()), &type, nullptr,
                                            nullptr, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr),
            -70019);
  EXPECT_EQ(LastError(), "the parameter pFullPathNameReg must have at least 14 characters !!");
  EXPECT_EQ(text[0], '#');
  // A negative size is refused like a short one, not taken as a huge unsigned value.
  EXPECT_EQ(HEXLINKV2_MapGetItemInfoByIndex(map, 8, text, -1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr),
            -70019);
  TakePushed();
  // Exactly 14 bytes are enough, and unwanted outputs may be null.
  EXPECT_EQ(HEXLINKV2_MapGetItemInfoByIndex(map, 8, text, static_cast<int32_t>(name.size() + 1), &type, nullptr,
                                            nullptr, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr),
            0);
  EXPECT_EQ(std::string(text), name);
  EXPECT_EQ(type, 8u);
  EXPECT_EQ(size, 8u);
  // Valid indexes end at count - 1, so count itself is the first one refused.
  EXPECT_EQ(HEXLINKV2_MapGetItemInfoByIndex(map, count, text, sizeof text, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            -70203);
}

TEST_F(MapExportsTest, EnumeratedValues) {
  uint64_t count = 9;
  // R16 exists but has no enumerated values, which gives the same status as an unknown name; the
  // count is cleared from 9 to 0.
  EXPECT_EQ(HEXLINKV2_MapGetLutSize(map, "dev.G.R16", &count), -70201);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(HEXLINKV2_MapGetLutSize(map, "dev.G.NONE", &count), -70201);
  EXPECT_EQ(HEXLINKV2_MapGetLutSize(map, "dev.G.R8.F", &count), 0);
  EXPECT_EQ(count, 3u);  // duplicates counted

  char name[4];
  uint64_t value = 0;
  EXPECT_EQ(HEXLINKV2_MapGetLutEntrie(map, "dev.G.R8.F", 2, name, sizeof name, &value), 0);
  EXPECT_STREQ(name, "B");
  EXPECT_EQ(value, 6u);
  EXPECT_EQ(HEXLINKV2_MapGetLutEntrie(map, "dev.G.R8.F", 3, name, sizeof name, &value), -70203);
  EXPECT_EQ(HEXLINKV2_MapGetLutEntrie(map, "dev.G.R16", 0, name, sizeof name, &value), -70201);
  // "ENABLED" needs 8 bytes with its terminator and name has 4. The value is not written either,
  // so it is still the 6 read above.
  EXPECT_EQ(HEXLINKV2_MapGetLutEntrie(map, "dev.G.STATE", 1, name, sizeof name, &value), -70019);
  EXPECT_EQ(LastError(), "the parameter pOutLutName must have at least 8 characters !!");
  EXPECT_EQ(value, 6u);

  bus.regs[0x130] = 1;
  char text[8];
  EXPECT_EQ(HEXLINKV2_MapReadReg(map, &comms, "dev.G.STATE", text, 7), -70019);
  EXPECT_EQ(HEXLINKV2_MapReadReg(map, &comms, "dev.G.STATE", text, 8), 0);
  EXPECT_STREQ(text, "ENABLED");
  EXPECT_EQ(HEXLINKV2_MapWriteReg(map, &comms, "dev.G.STATE", "OFF"), 0);
  EXPECT_EQ(bus.regs[0x130], 0u);
  // The register already holds OFF, so the wait succeeds even with a 0 as its next argument.
  EXPECT_EQ(HEXLINKV2_MapWaitForRegText(map, &comms, "dev.G.STATE", "OFF", 0, 1), 0);
  TakePushed();
}

TEST_F(MapExportsTest, RegisterAccessByName) {
  // 0xF5 is 1111 0101, so bits 4 to 6 read as 7. Writing 2 there gives 1010 0101, or 0xA5: bit 7
  // and the low four bits are kept.
  bus.regs[0x100] = 0xF5;
  uint64_t value = 0;
  EXPECT_EQ(HEXLINKV2_MapRead(map, &comms, "dev.G.R8.F", &value), 0);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(HEXLINKV2_MapWrite(map, &comms, "dev.G.R8.F", 2), 0);
  EXPECT_EQ(bus.regs[0x100], 0xA5u);
  value = 42;
  // A failed read leaves the caller's value alone.
  EXPECT_EQ(HEXLINKV2_MapRead(map, &comms, "dev.G.R24", &value), -70300);
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(HEXLINKV2_MapWaitForReg(map, &comms, "dev.G.R8", 0xA5, 0, 1), 0);
  EXPECT_EQ(HEXLINKV2_MapWaitForReg(map, &comms, "dev.G.R8", 0, 0, 1), -70006);
  // The failures above are reported by status alone and push no text.
  EXPECT_TRUE(TakePushed().empty());
}

TEST_F(MapExportsTest, BusParameters) {
  char type[80];
  uint64_t address = 9;
  uint32_t flag = 9, count = 9;
  EXPECT_EQ(HEXLINKV2_MapGetCommsType(map, type), 0);
  EXPECT_STREQ(type, "TEST");
  EXPECT_EQ(HEXLINKV2_MapGetDeviceAddress(map, &address), 0);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(HEXLINKV2_MapGetEndianness(map, &flag), 0);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(HEXLINKV2_MapGetCommsParamsCount(map, &count), 0);
  EXPECT_EQ(count, 0u);

  // The ini file holds two parameters, one of them for QZRL. An empty platform name selects both,
  // and an unknown one gives a count of 0 with a success status.
  uint64_t withIni = 0;
  ASSERT_EQ(HEXLINKV2_MapLoadWithIni((kData + "/sensor.xml").c_str(), &withIni), 0);
  EXPECT_EQ(HEXLINKV2_MapGetCommsParamsCount(withIni, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(HEXLINKV2_MapGetCommsParamsCountPlatform(withIni, "QZRL", &count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(HEXLINKV2_MapGetCommsParamsCountPlatform(withIni, "", &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(HEXLINKV2_MapGetCommsParamsCountPlatform(withIni, "NONE", &count), 0);
  EXPECT_EQ(count, 0u);
  // The index counts within the selected platform's parameters, not within the whole file; past
  // the end the result is null.
  EXPECT_STREQ(HEXLINKV2_MapGetCommsParams(withIni, "QZRL", 0), "I2C_SPEED_KHZ=400");
  EXPECT_STREQ(HEXLINKV2_MapGetCommsParams(withIni, "", 1), "KEY=2");
  EXPECT_EQ(HEXLINKV2_MapGetCommsParams(withIni, "", 2), nullptr);
  EXPECT_EQ(HEXLINKV2_MapGetDeviceAddress(withIni, &address), 0);
  EXPECT_EQ(address, 0x10u);
  EXPECT_EQ(HEXLINKV2_MapGetEndianness(withIni, &flag), 0);
  EXPECT_EQ(flag, 1u);
}

}  // namespace

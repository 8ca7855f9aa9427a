/*
 * Checks a register map read from XML and the functions that reach hardware items through it by
 * dotted name. A fresh map is opened for each test and paired with a register file that stands in
 * for the bus and records accesses and sleeps, so widths, order and timing can be compared
 * exactly. Name lookup, item type, field limits and the comms handle are checked before the bus is
 * used; after that a whole register takes one access, and a field write takes a read followed by a
 * write. Names for values and the polling waits are tested on top of these reads and writes.
 * Messages collect in a shared list that TakePushed returns and empties, so tests clear it before
 * a call whose messages they compare.
 */
#include "cmanagexmlmap.h"

#include "PlatformCommsCommon.h"

#include <gtest/gtest.h>

#include "live_record_util.h"
#include "regmap_test_util.h"

#include <functional>
#include <map>

using namespace hexlink;
using hexlink_test::TakePushed;

namespace {

const std::string kData = HEXLINK_TEST_DATA;
CommsInterface commsRecord;
// Defined after the record it refers to: objects in one file are built in order and destroyed in
// reverse, so the record exists for as long as its entry does.
const hexlink_test::LiveRecord liveComms(&commsRecord, kTagComms);
const uint64_t kComms = reinterpret_cast<uint64_t>(&commsRecord);
// Readable memory that starts with another record's tag, the other three words being zero. Its
// address serves as a handle that is not null but is not a comms record either.
const uint64_t notComms[4] = {kTagRegmap};
const uint64_t kNotComms = reinterpret_cast<uint64_t>(notComms);

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TakePushed();
    // A fatal failure here makes the test framework skip the test body, so no test runs on a map
    // that did not open.
    ASSERT_EQ(map.OpenMap((kData + "/regfile.xml").c_str(), false), 0);
  }
  CManageXmlMap map;
  hexlink_test::RegisterFile bus;
};

TEST_F(ManagerTest, OpenMapIndexesItemsAndTheirValues) {
  // There is one description for each model item, in the same order, and it points at the model's
  // own item rather than at an equal one.
  EXPECT_EQ(map.Descriptions().size(), map.Model().Items().size());
  for (size_t i = 0; i < map.Descriptions().size(); ++i)
    EXPECT_EQ(map.Descriptions()[i]->pDef, map.Model().Items()[i]);
  // Two registers named R8: the first one is found.
  ASSERT_NE(map.Find("dev.G.R8"), nullptr);
  EXPECT_EQ(map.Find("dev.G.R8")->pDef->offset, 0u);
  // Names are matched exactly: a trailing space is not trimmed, and a null name finds nothing.
  EXPECT_EQ(map.Find("dev.G.R8 "), nullptr);
  EXPECT_EQ(map.Find(nullptr), nullptr);
  // A name given twice keeps its first value.
  const auto &lut = map.Find("dev.G.R8.F")->lut;
  EXPECT_EQ(lut, (std::map<std::string, uint64_t>{{"A", 0}, {"B", 5}}));
  EXPECT_TRUE(map.Find("dev.G.R16")->lut.empty());

  char type[CManageXmlMap::kCommsTypeBufferSize];
  map.GetCommsType(type);
  EXPECT_STREQ(type, "TEST");
  // These start at 1 so that the zeros below are seen to be written. This map gives a comms type
  // but no address, byte order flag or parameters.
  uint64_t address = 1;
  uint32_t flag = 1, count = 1;
  map.GetDeviceAddress(address);
  map.GetEndianness(flag);
  map.GetCommsParamsCount("", count);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(map.GetCommsParams("", 0), nullptr);

  CManageXmlMap withIni;
  ASSERT_EQ(withIni.OpenMap((kData + "/sensor.xml").c_str(), true), 0);
  withIni.GetCommsType(type);
  EXPECT_STREQ(type, "CCI");
  withIni.GetEndianness(flag);
  EXPECT_EQ(flag, 1u);
  withIni.GetCommsParamsCount("QZRL", count);
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(withIni.GetCommsParams("QZRL", 0), "I2C_SPEED_KHZ=400");
  // An index just past the single parameter gives null.
  EXPECT_EQ(withIni.GetCommsParams("QZRL", 1), nullptr);
}

TEST_F(ManagerTest, OpenMapFailureIsReported) {
  CManageXmlMap missing;
  EXPECT_EQ(missing.OpenMap((kData + "/missing.xml").c_str(), false), -70019);
  // One message is expected, and it ends with the system's own text for a file that does not
  // exist.
  EXPECT_EQ(TakePushed(), (std::vector<std::string>{"RegMapXml error : 'Could not find map file " + kData +
                                                    "/missing.xml : No such file or directory'"}));
  EXPECT_TRUE(missing.Descriptions().empty());

  CManageXmlMap twice;
  // Whatever opening this map prints is caught and dropped to keep it out of the test log. The
  // capture must be ended before another one can begin.
  testing::internal::CaptureStdout();
  EXPECT_EQ(twice.OpenMap((kData + "/two_devices.xml").c_str(), false), -70019);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(TakePushed(), std::vector<std::string>{"RegMapXml error : 'Oupps DEvice already defined'"});
  // The model keeps the two items parsed before the error, but no descriptions are made from them.
  // A failed open can thus leave a model that is partly filled.
  EXPECT_EQ(twice.Model().Items().size(), 2u);
  EXPECT_TRUE(twice.Descriptions().empty());
}

TEST_F(ManagerTest, BitFieldsReadAndReadModifyWrite) {
  using A = hexlink_test::RegisterFile::Access;
  // F is the three bits 4 to 6. 0xF5 is 1111 0101, so F reads 7. Writing 2 clears those bits,
  // giving 0x85, and adds 0x20, giving 0xA5; the other five bits stay as they were.
  bus.regs[0x100] = 0xF5;
  uint64_t value = 0;
  EXPECT_EQ(MapReadItem(map, bus, kComms, "dev.G.R8.F", value), 0);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(MapWriteItem(map, bus, kComms, "dev.G.R8.F", 2), 0);
  EXPECT_EQ(bus.regs[0x100], 0xA5u);
  // The first read belongs to MapReadItem. The write call then makes its own read before it
  // writes, since it must know the neighbouring bits.
  EXPECT_EQ(bus.accesses, (std::vector<A>{{'R', 1, 0x100, 0xF5}, {'R', 1, 0x100, 0xF5}, {'W', 1, 0x100, 0xA5}}));

  // ALL covers 64 bits, a width at which a mask built by shifting 1 would be undefined, and TOP is
  // bit 63 alone. Writing ALL clears the top bit, and writing 1 to TOP brings back 0x81 as the
  // highest byte.
  bus.regs[0x108] = 0x8123456789ABCDEFull;
  EXPECT_EQ(MapReadItem(map, bus, kComms, "dev.G.R64.ALL", value), 0);
  EXPECT_EQ(value, 0x8123456789ABCDEFull);
  EXPECT_EQ(MapReadItem(map, bus, kComms, "dev.G.R64.TOP", value), 0);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(MapWriteItem(map, bus, kComms, "dev.G.R64.ALL", 0x0123456789ABCDEFull), 0);
  EXPECT_EQ(bus.regs[0x108], 0x0123456789ABCDEFull);
  EXPECT_EQ(MapWriteItem(map, bus, kComms, "dev.G.R64.TOP", 1), 0);
  EXPECT_EQ(bus.regs[0x108], 0x8123456789ABCDEFull);

  // Whole registers of each size go through in one access of that size.
  const struct {
    const char *name;
    uint32_t bytes;
    uint64_t address;
  } regs[] = {{"dev.G.R8", 1, 0x100}, {"dev.G.R16", 2, 0x120}, {"dev.G.R32", 4, 0x124}, {"dev.G.R64", 8, 0x108}};
  for (const auto &r : regs) {
    bus.accesses.clear();
    EXPECT_EQ(MapWriteItem(map, bus, kComms, r.name, 0x1122334455667788ull), 0) << r.name;
    EXPECT_EQ(MapReadItem(map, bus, kComms, r.name, value), 0) << r.name;
    // The expected value keeps the low bytes: 0x88, 0x7788 and 0x55667788 for 1, 2 and 4 bytes.
    // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined. A whole
    // register cuts a value that is too wide, while a bit field refuses it.
    const uint64_t cut = r.bytes == 8 ? 0x1122334455667788ull : 0x1122334455667788ull & ((1ull << (8 * r.bytes)) - 1);
    EXPECT_EQ(value, cut) << r.name;
    EXPECT_EQ(bus.accesses, (std::vector<A>{{'W', r.bytes, r.address, cut}, {'R', r.bytes, r.address, cut}}));
  }

  // A failed read leaves the register unwritten.
  bus.accesses.clear();
  // Writing F without knowing the other bits would destroy them, so the failed read has to end the
  // call.
  bus.failReads = true;
  EXPECT_EQ(MapWriteItem(map, bus, kComms, "dev.G.R8.F", 1), -70019);
  EXPECT_TRUE(bus.accesses.empty());
}

TEST_F(ManagerTest, RefusalsComeBeforeAnyBusAccess) {
  // Cases run from a bad register size, items that are neither register nor field, and fields
  // beyond their register, to unknown names and bad handles. A null message means that nothing may
  // be pushed. In the EMPTY case, 4294967295 is what 0 - 1 becomes in 32 unsigned bits.
  const struct {
    const char *name;
    uint64_t comms;
    int64_t status;
    const char *message;
  } cases[] = {
      {"dev.G.R24", kComms, -70300, nullptr},
      {"dev.G.R24.X", kComms, -70300, nullptr},
      {"dev.G", kComms, -70019, "The type is not a register or bit field  : type= 1 !!"},
      {"dev", kComms, -70019, "The type is not a register or bit field  : type= 0 !!"},
      {"dev.G.R8.OUTSIDE", kComms, -70019,
       "The bit field dev.G.R8.OUTSIDE (bits 6 to 9) does not fit in its register of 1 bytes !!"},
      {"dev.G.R8.EMPTY", kComms, -70019,
       "The bit field dev.G.R8.EMPTY (bits 0 to 4294967295) does not fit in its register of 1 bytes !!"},
      {"dev.G.R8.FAR", kComms, -70019,
       "The bit field dev.G.R8.FAR (bits 200 to 200) does not fit in its register of 1 bytes !!"},
      {"dev.G.R16 ", kComms, -70201, nullptr},
      {"", kComms, -70201, nullptr},
      {"dev.G.R16", 0, -70002, nullptr},
      {"dev.G.R16", kNotComms, -70030, nullptr},
  };
  for (const auto &c : cases) {
    // Reads and writes must refuse in the same way, with the same status and message.
    for (bool write : {false, true}) {
      TakePushed();
      // The value must come back unchanged, so a refused read does not touch the caller's
      // variable.
      uint64_t value = 0x77;
      const int64_t status = write ? MapWriteItem(map, bus, c.comms, c.name, 1)
                                   : MapReadItem(map, bus, c.comms, c.name, value);
      EXPECT_EQ(status, c.status) << c.name << (write ? " write" : " read");
      EXPECT_EQ(value, 0x77u);
      EXPECT_EQ(TakePushed(), c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{}) << c.name;
    }
  }
  EXPECT_TRUE(bus.accesses.empty());

  // A value wider than its field would change the neighbouring bits.
  EXPECT_EQ(MapWriteItem(map, bus, kComms, "dev.G.R8.F", 8), -70019);
  // 8 is 1000 in binary and needs four bits; the largest value F can take is 7.
  EXPECT_EQ(TakePushed(), std::vector<std::string>{"The value 0x8 does not fit in the 3 bits of bit field dev.G.R8.F !!"});
  EXPECT_TRUE(bus.accesses.empty());
}

TEST_F(ManagerTest, EnumeratedValueNames) {
  // The value 1 has two names, ON and ENABLED. Reading gives ENABLED because it sorts first,
  // though either name may be used to write.
  bus.regs[0x130] = 1;
  char text[16];
  EXPECT_EQ(MapReadItemName(map, bus, kComms, "dev.G.STATE", text, sizeof text), 0);
  EXPECT_STREQ(text, "ENABLED");  // the first name in ascending order
  TakePushed();
  // ENABLED needs eight bytes with its terminator, so 7 is refused and 8 below is just enough. The
  // message repeats the size that was passed in.
  EXPECT_EQ(MapReadItemName(map, bus, kComms, "dev.G.STATE", text, 7), -70019);
  EXPECT_EQ(TakePushed(), (std::vector<std::string>{"Output parameter pValue too small, request al least 7 characters 7 "}));
  // A negative size must be refused as it is; turned into an unsigned number it would look like a
  // huge buffer.
  EXPECT_EQ(MapReadItemName(map, bus, kComms, "dev.G.STATE", text, -1), -70019);
  EXPECT_EQ(TakePushed(), std::vector<std::string>{"Output parameter pValue too small, request al least 7 characters -1 "});
  EXPECT_EQ(MapReadItemName(map, bus, kComms, "dev.G.STATE", text, 8), 0);
  EXPECT_STREQ(text, "ENABLED");

  bus.regs[0x130] = 3;
  // A value without a name and an item without any names give the same status.
  EXPECT_EQ(MapReadItemName(map, bus, kComms, "dev.G.STATE", text, sizeof text), -70202);
  EXPECT_EQ(MapReadItemName(map, bus, kComms, "dev.G.R16", text, sizeof text), -70202);

  EXPECT_EQ(MapWriteItemName(map, bus, kComms, "dev.G.STATE", "OFF"), 0);
  EXPECT_EQ(bus.regs[0x130], 0u);
  // B stands for 5, which goes into bits 4 to 6 as 0x50; the low four bits stay set, giving 0x5F.
  bus.regs[0x100] = 0x0F;
  EXPECT_EQ(MapWriteItemName(map, bus, kComms, "dev.G.R8.F", "B"), 0);
  EXPECT_EQ(bus.regs[0x100], 0x5Fu);
  bus.accesses.clear();
  EXPECT_EQ(MapWriteItemName(map, bus, kComms, "dev.G.STATE", "0"), -70202);  // never read as a number
  EXPECT_EQ(MapWriteItemName(map, bus, kComms, "dev.G.STATE", nullptr), -70202);
  // The group exists but has no value names, hence -70202, while an item that is not in the map
  // gives -70201.
  EXPECT_EQ(MapWriteItemName(map, bus, kComms, "dev.G", "ON"), -70202);
  EXPECT_EQ(MapWriteItemName(map, bus, kComms, "dev.G.NONE", "ON"), -70201);
  EXPECT_TRUE(bus.accesses.empty());
}

TEST_F(ManagerTest, WaitsPollUntilTheValueOrTheTimeout) {
  // Time-out 0 still reads once.
  EXPECT_EQ(MapWaitForItem(map, bus, kComms, "dev.G.R16", 5, 0, 10), -70006);
  EXPECT_EQ(bus.accesses.size(), 1u);
  EXPECT_TRUE(bus.sleeps.empty());
  // Running out of time is reported by the status alone, with no message.
  EXPECT_TRUE(TakePushed().empty());

  // Never reached: reads at 0, 10, ... 50 ms, sleeping the poll period between.
  bus.accesses.clear();
  EXPECT_EQ(MapWaitForItem(map, bus, kComms, "dev.G.R16", 5, 50, 10), -70006);
  EXPECT_EQ(bus.accesses.size(), 6u);
  EXPECT_EQ(bus.sleeps, std::vector<uint32_t>(5, 10));

  // Reached on the third read.
  int reads = 0;
  // The hook changes the register before the read returns it, so the third read already sees 5 and
  // only two sleeps come before it.
  bus.onRead = [&](uint64_t address) {
    if (++reads == 3) bus.regs[address] = 5;
  };
  bus.sleeps.clear();
  EXPECT_EQ(MapWaitForItem(map, bus, kComms, "dev.G.R16", 5, 1000, 7), 0);
  EXPECT_EQ(bus.sleeps, (std::vector<uint32_t>{7, 7}));

  EXPECT_EQ(MapWaitForItem(map, bus, kComms, "dev.G.NONE", 5, 1000, 7), -70201);
  bus.failReads = true;
  // A failed read ends the wait with its own status; it is not polled again until the time-out.
  EXPECT_EQ(MapWaitForItem(map, bus, kComms, "dev.G.R16", 5, 1000, 7), -70019);
  EXPECT_EQ(MapWaitForItem(map, bus, 0, "dev.G.R16", 5, 1000, 7), -70002);
}

TEST_F(ManagerTest, WaitsForAnEnumeratedValueName) {
  bus.regs[0x130] = 0;
  // Refused before any bus access.
  EXPECT_EQ(MapWaitForItemName(map, bus, kComms, "dev.G.NONE", "ON", 100, 10), -70201);
  EXPECT_EQ(MapWaitForItemName(map, bus, kComms, "dev.G.STATE", "MAYBE", 100, 10), -70202);
  EXPECT_EQ(MapWaitForItemName(map, bus, kComms, "dev.G.STATE", "", 100, 10), -70202);
  EXPECT_TRUE(bus.accesses.empty());

  int count = 0;
  // The value turns to 1 during the second read, so a single sleep lies between the two reads. The
  // wait compares names, not numbers.
  bus.onRead = [&](uint64_t address) {
    if (++count == 2) bus.regs[address] = 1;
  };
  EXPECT_EQ(MapWaitForItemName(map, bus, kComms, "dev.G.STATE", "ENABLED", 100, 10), 0);
  EXPECT_EQ(bus.sleeps, (std::vector<uint32_t>{10}));

  bus.onRead = nullptr;
  bus.sleeps.clear();
  EXPECT_EQ(MapWaitForItemName(map, bus, kComms, "dev.G.STATE", "OFF", 30, 10), -70006);
  // With 30 ms and a period of 10, reads happen at 0, 10, 20 and 30 ms, with three sleeps between
  // them.
  EXPECT_EQ(bus.sleeps, (std::vector<uint32_t>(3, 10)));
  // Waiting for ON can never end: the value 1 reads as ENABLED.
  EXPECT_EQ(MapWaitForItemName(map, bus, kComms, "dev.G.STATE", "ON", 0, 10), -70006);

  // A current value without a name, or a name too long for the 80-byte buffer, ends the wait.
  bus.regs[0x130] = 3;
  // The wait stops at the first read that cannot be turned into a name, although there is time
  // left for more.
  EXPECT_EQ(MapWaitForItemName(map, bus, kComms, "dev.G.STATE", "OFF", 100, 10), -70202);
  bus.regs[0x130] = 9;
  TakePushed();
  EXPECT_EQ(MapWaitForItemName(map, bus, kComms, "dev.G.STATE", "OFF", 100, 10), -70019);
  EXPECT_EQ(TakePushed(), (std::vector<std::string>{"Output parameter pValue too small, request al least 80 characters 80 "}));
}

}  // namespace

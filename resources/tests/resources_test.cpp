// The shipped register maps, patch and calibration: every name the drivers
// and the bring-up address resolves, both readers (the program's and the
// simulator's) agree on every item, and the status-line registers sit where
// the status-line parser reads them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "cmanagexmlmap.h"
#include "map_names.h"
#include "sim_calibration.h"
#include "sim_fwpatch.h"
#include "sim_regmap.h"

namespace {

// The macro must expand to a string naming the resources folder. The paths below are built from
// this constant during start-up, in order of definition, so it has to stay ahead of them.
const std::string kRoot = QZR_RESOURCES_SOURCE;
const std::string kSensorMap = kRoot + "/maps/X7R4_UI_1.4_no_trq32.xml";
const std::string kGpioMap = kRoot + "/maps/qzr_gpio.xml";
const std::string kMarloMap = kRoot + "/maps/marloV3.xml";
const std::string kGlimwickMap = kRoot + "/maps/glimwick.xml";

// Opens one map file with both readers so that a test can compare them. The readers report success
// differently, the program with 0 and the simulator with an empty text. A failed load is recorded
// but does not stop the test, so the lookups that follow may fail as well.
struct Maps {
  hexlink::CManageXmlMap program;
  qzrsim::RegisterMap sim;
  explicit Maps(const std::string& path) {
    EXPECT_EQ(program.OpenMap(path.c_str(), true), 0) << path;
    EXPECT_EQ(sim.load(path), "");
  }
};

// The first name missing in either reader ends this helper, but not the test that called it: an
// ASSERT returns from the function it stands in.
void ExpectBothResolve(Maps& m, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const hexlink::REG_Description* d = m.program.Find(name.c_str());
    const qzrsim::MapItem* s = m.sim.find(name);
    ASSERT_NE(d, nullptr) << name;
    ASSERT_NE(s, nullptr) << name;
  }
}

// Every register and field of a map, the same in both readers.
void ExpectReadersAgree(Maps& m) {
  size_t items = 0;
  // The program's list leads and the simulator is asked for the same full name. Items other than
  // registers and bit-fields are passed over.
  for (const auto& desc : m.program.Descriptions()) {
    const hexlink::RegmapxmlItem& it = *desc->pDef;
    if (it.type != hexlink::REGMAPXML_ITEM_TYPE_REGISTER && it.type != hexlink::REGMAPXML_ITEM_TYPE_BITFIELD) continue;
    const qzrsim::MapItem* s = m.sim.find(it.fullName);
    ASSERT_NE(s, nullptr) << it.fullName;
    EXPECT_EQ(s->address, it.Address()) << it.fullName;
    EXPECT_EQ(s->bytes, it.size) << it.fullName;
    EXPECT_EQ(s->lsb, it.lsb) << it.fullName;
    // The simulator keeps a width where the program keeps the highest bit, so one is converted:
    // lsb 16 with width 16 gives msb 31.
    EXPECT_EQ(s->lsb + s->width - 1, it.msb) << it.fullName;
    ++items;
  }
  // Without a minimum, a map that yields no items would pass, since the loop would have compared
  // nothing.
  EXPECT_GT(items, 10u);
}

// A shipped map: its root, the names resolving alike in both readers, and
// the device address the bring-up uses in its companion.
void ExpectShippedMap(Maps& m, const std::string& root, const std::vector<std::string>& names, uint64_t address) {
  EXPECT_EQ(m.sim.root(), root);
  ExpectBothResolve(m, names);
  ExpectReadersAgree(m);
  // Zero differs from each address the tests expect, so a call that stores nothing is noticed.
  uint64_t a = 0;
  m.program.GetDeviceAddress(a);
  EXPECT_EQ(a, address) << root;
}

TEST(ShippedMaps, EveryNameResolvesAlikeInBothReaders) {
  Maps sensor(kSensorMap), gpio(kGpioMap);
  ExpectShippedMap(sensor, "quillfin_userinterface", maptest::SensorNames(), 48);
  ExpectShippedMap(gpio, "QZR_GPIO", maptest::GpioNames(), 8);
}

// Both boards must place these registers at the same addresses, because one burst layout serves
// the two maps.
TEST(ShippedMaps, TxMapsNameTheirRegistersAlikeWhereTheKickBurstReadsThem) {
  Maps marlo(kMarloMap), glimwick(kGlimwickMap);
  ExpectShippedMap(marlo, "FPGA_marloV3", maptest::TxNames("FPGA_marloV3"), 120);
  ExpectShippedMap(glimwick, "FPGA_TX_Rovax", maptest::TxNames("FPGA_TX_Rovax"), 30);
  // The 13-byte burst from STATUS: bytes 0, 4 to 6, 11 and 12.
  const std::pair<const char*, uint64_t> burst[] = {
      {"STATUS", 6}, {"LATCHED_FAULT_0", 10}, {"LATCHED_FAULT_1", 11}, {"LATCHED_FAULT_2", 12},
      {"THSENS_TEMP_LSB", 17}, {"THSENS_TEMP_MSB", 18}};
  // A register's place in the burst is its address minus 6, the address of STATUS: LATCHED_FAULT_0
  // at 10 is byte 4 and THSENS_TEMP_MSB at 18 is byte 12.
  for (const auto& b : burst)
    for (const qzrsim::RegisterMap* m : {&marlo.sim, &glimwick.sim}) {
      const qzrsim::MapItem* it = m->find_below_root(std::string("STATUS_REGISTERS.") + b.first);
      ASSERT_NE(it, nullptr) << b.first;
      EXPECT_EQ(it->address, b.second) << b.first;
      EXPECT_EQ(it->bytes, 1u) << b.first;
    }
  EXPECT_EQ(marlo.sim.find_below_root("STATUS_REGISTERS.STATUS.ready")->lsb, 1u);
  EXPECT_EQ(marlo.sim.find_below_root("STATUS_REGISTERS.LATCHED_FAULT_1.UVP")->lsb, 5u);
  // Every register fits the one-byte index.
  for (const qzrsim::RegisterMap* m : {&marlo.sim, &glimwick.sim})
    for (const qzrsim::MapItem& r : m->registers()) EXPECT_LE(r.address + r.bytes, 0x100u) << r.name;
}

// Pins addresses and sizes as literal numbers, so a map that moves one of these registers fails
// here even if both readers still agree on it.
TEST(ShippedMaps, StatusLineRegistersSitWhereTheParserReadsThem) {
  qzrsim::RegisterMap m;
  ASSERT_EQ(m.load(kSensorMap), "");
  const struct {
    const char* name;
    uint64_t address;
    uint32_t bytes;
  } table[] = {
      {"STATUS_SENSOR.DEVICE_MODEL_ID", 0x000, 4},   {"CLOCK_SETTINGS.PIXEL_CLK_TARGET", 0x078, 4},
      {"STATUS_SENSOR.SENSOR_TEMPERATURE", 0x0AE, 2}, {"FRAME_STATUS.FRAME_COUNTER", 0x100, 2},
      {"FRAME_STATUS.SUBFRAME_INDEX", 0x102, 1},      {"FRAME_STATUS.FREQUENCY_INDEX", 0x104, 1},
      {"STREAM_STATICS.LINE_LENGTH", 0x118, 2},       {"STREAM_STATICS.ORIENTATION", 0x11A, 1},
      {"STREAM_STATICS.WINDOW_X", 0x11C, 2},          {"STREAM_STATICS.WINDOW_WIDTH", 0x11E, 2},
      {"STREAM_STATICS.WINDOW_Y", 0x120, 2},          {"STREAM_STATICS.WINDOW_HEIGHT", 0x122, 2},
      {"STREAM_STATICS.COL_PHASE_OFFSET_0", 0x128, 1}, {"STREAM_STATICS.COL_PHASE_OFFSET_5", 0x12D, 1},
      {"STATUS_CTX.EXPOSURE_TIME", 0x194, 4},         {"STATUS_CTX.ITOF_CLK", 0x198, 4},
      {"STATUS_CTX.GLOBAL_PHASE_OFFSET", 0x19C, 2},   {"STATUS_FOOTER.FOOTER_TEMPERATURE", 0x200, 2},
  };
  for (const auto& t : table) {
    const qzrsim::MapItem* it = m.find_below_root(t.name);
    // This has to be fatal, since the next lines read through the pointer.
    ASSERT_NE(it, nullptr) << t.name;
    EXPECT_EQ(it->address, t.address) << t.name;
    EXPECT_EQ(it->bytes, t.bytes) << t.name;
  }
  // The exposure word the parser splits: whole lines above, pixel clocks below.
  EXPECT_EQ(m.find_below_root("STATUS_CTX.EXPOSURE_TIME.COARSE")->lsb, 16u);
  // With 16 bits below and the coarse part starting at bit 16, a word of 0x00020010 means 2 lines
  // and 16 pixel clocks.
  EXPECT_EQ(m.find_below_root("STREAM_CTX_1.EXPOSURE_TIME_LONG.FINE")->width, 16u);
  // Registers stay out of patch RAM.
  for (const qzrsim::MapItem& r : m.registers()) EXPECT_LE(r.address + r.bytes, 0x1000u) << r.name;
}

// Ties two address ranges together: data registers take one byte per pin from 0xC0000000,
// configuration words four bytes per pin from 0x40000000.
TEST(ShippedMaps, EachPinTheBringUpDrivesIsMadeAnOutputByItsConfigurationWord) {
  qzrsim::RegisterMap m;
  ASSERT_EQ(m.load(kGpioMap), "");
  // Each pair holds the suffix of the configuration word and that of the data register, which
  // differ for the first pin.
  const std::pair<const char*, const char*> pairs[] = {{"a", "0"}, {"b", "b"}, {"c", "c"},
                                                        {"d", "d"}, {"e", "e"}, {"f", "f"}};
  for (const auto& p : pairs) {
    const qzrsim::MapItem* cfg = m.find_below_root(std::string("cfg.cfg_") + p.first);
    const qzrsim::MapItem* bit = m.find_below_root(std::string("io_single.bit_") + p.second);
    ASSERT_TRUE(cfg && bit) << p.first;
    // The pin's offset in the data range, times 4, is its offset in the configuration range: a
    // data register at 0xC0000003 needs its word at 0x4000000C.
    EXPECT_EQ(cfg->address, 0x40000000u + 4 * (bit->address - 0xC0000000u)) << p.first;
    EXPECT_EQ(cfg->bytes, 4u);
    EXPECT_EQ(bit->bytes, 1u);
  }
}

TEST(ShippedPatchAndCalibration, AreWhatTheSensorAndTheBringUpExpect) {
  std::ifstream in(kRoot + "/patch/fw_patch/ROM_1.0.0/X7R4_FWP_1.12.bin", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. If the file cannot be opened the vector is empty, and the patch check gets zero
  // bytes.
  std::vector<uint8_t> patch((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  qzrsim::FwPatchInfo info;
  ASSERT_EQ(qzrsim::check_fw_patch(patch.data(), patch.size(), 0x0100, &info), qzrsim::FwPatchCheck::kOk);
  EXPECT_EQ(info.major, 1);
  EXPECT_EQ(info.minor, 12);
  // The patch has to fit between 0x1000, the limit that the registers keep below, and 0x10000,
  // which leaves 61440 bytes.
  EXPECT_LE(patch.size(), 0x10000u - 0x1000u);

  qzrsim::CalibrationPair pair;
  ASSERT_EQ(qzrsim::load_calibration(kRoot + "/calibration/default.json",
                                     kRoot + "/calibration/calibrationPixMap/default.bin", &pair),
            "");
  // The comparison allows just a few units in the last place of a double, so the file must hold
  // these values rounded to six decimals; an unrounded 1600/9 would not match 177.777778.
  const double profiles[6] = {200.0, 177.777778, 133.333333, 166.666667, 185.714286, 157.142857};
  for (int g = 0; g < 6; ++g) {
    EXPECT_DOUBLE_EQ(pair.groups[g].frequency_mhz, profiles[g]);
    EXPECT_GT(pair.groups[g].hw_delay_ns, 0.0);
  }
  EXPECT_EQ(pair.f_pix, 783.0);
  EXPECT_EQ(pair.pixmap.size(), 600u * 804u);
  // A fatal check stops at the first non-zero entry, where a plain EXPECT could report up to
  // 482400 failures.
  for (int8_t b : pair.pixmap) ASSERT_EQ(b, 0);
  // Every member of the file's table is there.
  std::ifstream js(kRoot + "/calibration/default.json");
  const std::string text((std::istreambuf_iterator<char>(js)), std::istreambuf_iterator<char>());
  // The search includes both quotation marks, so "hwDelay" is not satisfied by "hwDelay3". It
  // shows that a name is present, not where it sits in the structure.
  for (const char* member : {"calibrationFreq6", "colDzero5Mm", "driftTxMmPerC", "opticalCenter", "yCenter",
                             "distCoefficients", "alpha", "hwDelay", "hwDelay3"})
    EXPECT_NE(text.find(std::string("\"") + member + "\""), std::string::npos) << member;
}

}  // namespace

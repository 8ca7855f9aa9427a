// The simulated Tx boards in-process, beside the simulated sensor: power and
// readiness, identity, arming, the watchdog, latched faults, the Glimwick
// laser driver behind the sensor's SPI bridge and its EEPROM, the light the
// sensor renders, the faults and the settings.
#include "sensor_rig.h"
#include "sim_tx.h"

namespace sensortest {
namespace {

// The boards run on a manual clock: the test alone moves their time.
std::string MarloEntry(const std::string& extra = "", int ready_ms = 0) {
  // The extra text is pasted in directly before the closing brace, so it must start with a comma
  // and hold whole members, such as `, "dac": 77`. Since the clock is manual, a ready_ms above 0
  // only runs out through Advance.
  return R"({"kind": "tx", "type": "marlo", "clock": "manual", "ready_ms": )" + std::to_string(ready_ms) + extra + "}";
}
// Takes the same kind of extra text as MarloEntry, but fixes ready_ms at 0, so the board is ready
// as soon as enable goes high.
std::string GlimwickEntry(const std::string& extra = "") {
  return R"({"kind": "tx", "type": "glimwick", "clock": "manual", "ready_ms": 0)" + extra + "}";
}

// A board with the sensor and a Tx board, which it reaches as the drivers
// do: its FPGA over V2W8 (one-byte index), the laser driver's EEPROM over
// CCI, the laser driver through the sensor's SPI bridge.
class TxRig : public Rig {
 public:
  // The sensor comes first in the board's list, then the Tx entry. When the settings are refused,
  // error holds the text and the constructor returns early: tx stays null and the map stays empty,
  // so a test must check error before it uses any helper. The type is found by searching the
  // entry's text for "glimwick", which then selects both the bus address and the register map.
  explicit TxRig(const std::string& tx_entry, const std::string& sensor_extra = "")
      : Rig(SensorEntry(sensor_extra) + "," + tx_entry) {
    if (!error.empty()) return;
    tx = board->first_i2c_as<TxBoard>();
    glimwick = tx_entry.find("glimwick") != std::string::npos;
    addr = glimwick ? 0x0F : 0x3C;
    EXPECT_EQ(txmap.load(QZR_RESOURCES + std::string(glimwick ? "/maps/glimwick.xml" : "/maps/marloV3.xml")), "");
  }
  ~TxRig() { tx.reset(); }

  // Sensor powered and booted, Tx enabled and ready.
  void Up() {
    // Relies on a ready_ms of 0, as nothing here moves the manual clock. The ASSERT leaves only
    // this helper: after a failure the calling test is marked failed but runs on.
    Power(true);
    Boot();
    Pin(0, 1);
    ASSERT_EQ(TxGet("STATUS_REGISTERS.STATUS.ready"), 1u);
  }
  void Advance(int ms) { ASSERT_EQ(tx->advance_clock(std::chrono::milliseconds(ms)), ""); }

  // One write message carries the index and then the value. The result is the transfer's status, 0
  // on success, left to the caller because some tests expect a refusal. The board's mutex is held
  // over both the device lookup and the transfer.
  uint32_t TxWrite(uint8_t index, uint8_t value) {
    uint8_t msg[2] = {index, value};
    I2cMsg m = {addr, 0, 2, msg};
    std::lock_guard<std::recursive_mutex> lk(board->mutex());
    return board->i2c(0, 0, addr)->i2c_transfer(&m, 1);
  }
  // A combined transfer: the first message writes the index, the second reads n bytes from there
  // on. With n above 1 it is a burst over consecutive registers, and out must have room for n
  // bytes.
  uint32_t TxRead(uint8_t index, uint8_t* out, uint16_t n) {
    I2cMsg m[2] = {{addr, 0, 1, &index}, {addr, 1, n, out}};
    std::lock_guard<std::recursive_mutex> lk(board->mutex());
    return board->i2c(0, 0, addr)->i2c_transfer(m, 2);
  }
  // Reads the whole register and cuts out the named field, so a name may stand for a full register
  // or for some of its bits. With STATUS at 6, the ready field at bit 1 gives (6 >> 1) & 1 = 1.
  // Any read of STATUS through here also restarts the watchdog's count, which matters in the
  // timing tests.
  uint64_t TxGet(const std::string& name) {
    const MapItem* it = txmap.find_below_root(name);
    EXPECT_NE(it, nullptr) << name;
    uint8_t b = 0;
    EXPECT_EQ(TxRead(uint8_t(it->address), &b, 1), 0u) << name;
    return (b >> it->lsb) & ((1u << it->width) - 1);
  }
  // The value goes out as the register's whole byte, with no shift to the field's lsb and no merge
  // with the other bits. Use it only with names that cover a full register, such as
  // CONTROL.DAC_VALUE.
  void TxSet(const std::string& name, uint8_t v) {
    const MapItem* it = txmap.find_below_root(name);
    ASSERT_NE(it, nullptr) << name;
    ASSERT_EQ(TxWrite(uint8_t(it->address), v), 0u) << name;
  }

  // The EEPROM takes a two-byte index, high byte first, unlike the FPGA's single byte: offset 51
  // is sent as 0, 51.
  std::vector<uint8_t> Eeprom(uint16_t at, uint16_t n) {
    uint8_t idx[2] = {uint8_t(at >> 8), uint8_t(at)};
    std::vector<uint8_t> out(n);
    I2cMsg m[2] = {{0x50, 0, 2, idx}, {0x50, 1, n, out.data()}};
    std::lock_guard<std::recursive_mutex> lk(board->mutex());
    EXPECT_EQ(board->i2c(0, 0, 0x50)->i2c_transfer(m, 2), 0u);
    return out;
  }

  // The laser driver through the bridge, in standby.
  void LdWrite(int reg, std::vector<uint8_t> bytes) {
    // Start address and word count describe the transfer, and the bytes are staged in the sensor's
    // LD_ registers of the same numbers before the command sends them on. Command also returns
    // true when the sensor refuses the transfer, as it does while streaming, so a refusal shows
    // only in STATUS_SENSOR.ERROR_CODE.
    Set("SENSOR_SETTINGS.SPI_START_ADDRESS", reg);
    Set("SENSOR_SETTINGS.SPI_NB_OF_WORDS", bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) Set("LASER_DRIVER.LD_" + std::to_string(reg + i), bytes[i]);
    ASSERT_TRUE(Command("CMD.STBY.SPI_WRITE"));
  }
  uint8_t LdRead(int reg) {
    // The command copies the driver's register into the sensor's LD_ register, and only then does
    // Get see the current value. Without the command it would return whatever was staged or read
    // last.
    Set("SENSOR_SETTINGS.SPI_START_ADDRESS", reg);
    Set("SENSOR_SETTINGS.SPI_NB_OF_WORDS", 1);
    EXPECT_TRUE(Command("CMD.STBY.SPI_READ"));
    return uint8_t(Get("LASER_DRIVER.LD_" + std::to_string(reg)));
  }
  // The driver's load: images from the EEPROM, safety words unpacked.
  void LoadDriver() {
    // The images lie in the EEPROM at the offsets of their registers: 0 to 19, 37 to 40 and 42 to
    // 50. The registers between them, such as the conversion result in 20 and 21 and the fault
    // flags in 35 and 36, are left alone.
    const std::vector<uint8_t> ee = Eeprom(0, 69);
    LdWrite(0, std::vector<uint8_t>(ee.begin(), ee.begin() + 20));
    LdWrite(37, std::vector<uint8_t>(ee.begin() + 37, ee.begin() + 41));
    LdWrite(42, std::vector<uint8_t>(ee.begin() + 42, ee.begin() + 51));
    // Word i starts at byte 55 + 4 * i, most significant byte first: word 1 is bytes 59 to 62, and
    // 0, 0, 0, 2 gives 2. The first byte is cast to unsigned, since shifting it by 24 as an int
    // could reach the sign bit.
    for (int i = 0; i < 3; ++i)
      Set("NVM_MIRROR_CTM.LASER_SAFETY_" + std::to_string(i),
          uint32_t(ee[55 + 4 * i]) << 24 | ee[56 + 4 * i] << 16 | ee[57 + 4 * i] << 8 | ee[58 + 4 * i]);
    ASSERT_TRUE(Command("CMD.DEBUG.NVM_UNPACK"));
  }

  // Null when the settings were refused.
  std::shared_ptr<TxBoard> tx;
  RegisterMap txmap;
  bool glimwick = false;
  // The FPGA's bus address, 0x0F on a glimwick board and 0x3C on a marlo.
  uint16_t addr = 0;
};

TEST(SimTx, AnswersWhileEnabledAndIsReadyAfterItsDelay) {
  TxRig rig(MarloEntry("", 40));
  ASSERT_EQ(rig.error, "");
  uint8_t b;
  EXPECT_EQ(rig.TxRead(6, &b, 1), kStAddrPresent) << "enable low: no acknowledge";
  rig.Pin(0, 1);
  EXPECT_EQ(rig.TxGet("STATUS_REGISTERS.STATUS.ready"), 0u);
  // One millisecond short of the delay, so that the next step pins the change to exactly 40 ms.
  rig.Advance(39);
  EXPECT_EQ(rig.TxGet("STATUS_REGISTERS.STATUS.ready"), 0u);
  rig.Advance(1);
  EXPECT_EQ(rig.TxGet("STATUS_REGISTERS.STATUS.ready"), 1u);
  rig.Pin(0, 0);
  EXPECT_EQ(rig.TxRead(6, &b, 1), kStAddrPresent);
}

TEST(SimTx, IdentityTemperatureAndDacAsTheDriversDecodeThem) {
  TxRig rig(MarloEntry(R"(, "temperature_raw": 400, "dac": 77, "identity": {"device_id": "0xBEEF",
      "uid": "0x0102030405060708", "rom_date": [24, 2, 29, 23, 59, 58], "test_revision": "0xA1B2C301",
      "data_valid": true, "flag_a": true, "laser_class_1": false}, "safety": {"strobe_high": 1234,
      "strobe_low": 56, "strobe_ratio": "0x123456", "fb_delay": 9, "watchdog_limit": 7})"));
  ASSERT_EQ(rig.error, "");
  rig.Pin(0, 1);
  auto g = [&](const std::string& n) { return rig.TxGet(n); };
  // The id is split over two registers with the high byte in E2P_ID_1: 0xBE there and 0xEF in
  // E2P_ID_0.
  EXPECT_EQ((g("E2P_ID.E2P_ID_1") << 8) + g("E2P_ID.E2P_ID_0"), 0xBEEFu);
  // The uid's bytes do not follow the register numbers: from the top they are 2, 3, 4, 7, 6, 5, 9,
  // 8. TxGet returns 64 bits, which the shifts by 32 and more depend on.
  const uint64_t uid = g("E2P_ID.E2P_ID_2") << 56 | g("E2P_ID.E2P_ID_3") << 48 | g("E2P_ID.E2P_ID_4") << 40 |
                       g("E2P_ID.E2P_ID_7") << 32 | g("E2P_ID.E2P_ID_6") << 24 | g("E2P_ID.E2P_ID_5") << 16 |
                       g("E2P_ID.E2P_ID_9") << 8 | g("E2P_ID.E2P_ID_8");
  EXPECT_EQ(uid, 0x0102030405060708u);
  // One byte for each part of the date: 24, 2, 29, 23, 59, 58 are 0x18, 0x02, 0x1D, 0x17, 0x3B,
  // 0x3A.
  EXPECT_EQ(g("ROM.YEAR") << 40 | g("ROM.MONTH") << 32 | g("ROM.DAY") << 24 | g("ROM.HOUR") << 16 |
                g("ROM.MINUTE") << 8 | g("ROM.SECOND"),
            0x18021D173B3Au);
  // This register packs three things: the revision's lowest two bits in bits 0 and 1, the two
  // flags in bits 2 and 3, and the valid mark in the upper four. Here it is 10 << 4 | 1 << 2 | 1 =
  // 0xA5.
  const uint64_t d4 = g("E2P_DATA.E2P_DATA_4");
  EXPECT_EQ(g("E2P_DATA.E2P_DATA_1") << 24 | g("E2P_DATA.E2P_DATA_2") << 16 | g("E2P_DATA.E2P_DATA_3") << 8 | (d4 & 3),
            0xA1B2C301u);
  EXPECT_EQ(d4 >> 4, 10u) << "valid";
  EXPECT_EQ((d4 >> 2) & 3, 1u) << "flag A, not laser class 1";
  EXPECT_EQ(g("SAFETY.STROBE_HIGHSTATE_THR_MSB") * 256 + g("SAFETY.STROBE_HIGHSTATE_THR_LSB"), 1234u);
  EXPECT_EQ(g("SAFETY.STROBE_RATIO_THR_2") << 16 | g("SAFETY.STROBE_RATIO_THR_1") << 8 | g("SAFETY.STROBE_RATIO_THR_0"),
            0x123456u);
  EXPECT_EQ(g("SAFETY.WATCHDOG_LIMIT"), 7u);
  EXPECT_EQ(g("CONTROL.DAC_VALUE"), 77u);
  rig.TxSet("CONTROL.DAC_VALUE", 201);
  EXPECT_EQ(g("CONTROL.DAC_VALUE"), 201u);

  // The kick's 13-byte burst from STATUS: the temperature in bytes 11 and 12.
  for (const auto& t : {std::make_pair(R"({"temperature_raw": 400})", 25.0),
                        std::make_pair(R"({"temperature_raw": 4095})", -0.0625),
                        std::make_pair(R"({"temperature": -12.5})", -12.5)}) {
    rapidjson::Document d;
    d.Parse(t.first);
    ASSERT_EQ(rig.tx->apply(d), "");
    uint8_t burst[13];
    ASSERT_EQ(rig.TxRead(6, burst, 13), 0u);
    // The reading is a signed 12-bit number, left-aligned in two bytes with the low byte first.
    // 400 arrives as 0x00, 0x19, which is 0x1900 >> 4. Values from 2048 up are negative: 4095
    // becomes -1, or -0.0625 degrees. A step of 1/16 is exact in a double, so EXPECT_EQ is fine.
    const int raw = (burst[12] << 8 | burst[11]) >> 4;
    EXPECT_EQ((raw >= 2048 ? raw - 4096 : raw) * 0.0625, t.second) << t.first;
  }
  // A power cycle restores the DAC code of the settings.
  rig.Pin(0, 0);
  rig.Pin(0, 1);
  EXPECT_EQ(g("CONTROL.DAC_VALUE"), 77u);
}

TEST(SimTx, ArmsWhenReadyAndWithoutFaultAndTheWatchdogDisarms) {
  // A 300 ms watchdog and a 150 ms ready delay, of the board's time.
  TxRig rig(MarloEntry(R"(, "safety": {"watchdog_limit": 15})", 150));
  ASSERT_EQ(rig.error, "");
  rig.Pin(0, 1);
  rig.TxSet("CONTROL.FSM_CTRL", 172);
  EXPECT_EQ(rig.TxGet("STATUS_REGISTERS.STATUS.armed"), 0u) << "not ready yet";
  rig.Advance(150);
  ASSERT_EQ(rig.TxGet("STATUS_REGISTERS.STATUS.ready"), 1u);
  rig.TxSet("CONTROL.FSM_CTRL", 172);
  // 3 is armed (bit 0) and ready (bit 1).
  EXPECT_EQ(rig.TxGet("STATUS_REGISTERS.STATUS"), 3u);
  EXPECT_EQ(rig.TxGet("CONTROL.FSM_CTRL"), 172u);
  rig.TxSet("CONTROL.FSM_CTRL", 0);
  EXPECT_EQ(rig.TxGet("STATUS_REGISTERS.STATUS"), 2u);

  // Status reads every 10 ms keep it armed; other registers do not count:
  // it trips once the gap is longer than the limit.
  rig.TxSet("CONTROL.FSM_CTRL", 172);
  // 40 steps of 10 ms make 400 ms, more than the 300 ms limit, so only the status reads can
  // explain that it is still armed.
  for (int i = 0; i < 40; ++i) {
    rig.Advance(10);
    ASSERT_EQ(rig.TxGet("STATUS_REGISTERS.STATUS.armed"), 1u) << i;
  }
  // From here on the test looks through state(), not the STATUS register, because a read over the
  // bus would restart the count it is measuring. The reads counter is compared after the trip to
  // show that nothing else counted.
  const uint64_t reads = rig.tx->state().status_reads;
  for (int i = 0; i < 30; ++i) {
    rig.Advance(10);
    rig.TxGet("CONTROL.DAC_VALUE");
    ASSERT_TRUE(rig.tx->state().armed) << "after " << (i + 1) * 10 << " ms";
  }
  // The loop ended at exactly 300 ms, still armed; 301 ms is the first value past the limit.
  rig.Advance(1);
  EXPECT_FALSE(rig.tx->state().armed);
  TxBoard::State s = rig.tx->state();
  EXPECT_EQ(s.status_reads, reads);
  EXPECT_EQ(s.watchdog_trips, 1u);
  EXPECT_EQ(s.flags, "WATCHDOG");
  EXPECT_EQ(rig.TxGet("STATUS_REGISTERS.STATUS"), 6u) << "ready, fault, disarmed";
  EXPECT_EQ(rig.TxGet("STATUS_REGISTERS.LATCHED_FAULT_0.WATCHDOG"), 1u);
  rig.TxSet("CONTROL.FSM_CTRL", 172);
  EXPECT_EQ(rig.TxGet("STATUS_REGISTERS.STATUS.armed"), 0u) << "a fault refuses arming";

  // Power-up clears it.
  rig.Pin(0, 0);
  rig.Pin(0, 1);
  // The ready delay starts again with each power-up, so it has to run out before STATUS can read
  // 2.
  rig.Advance(150);
  ASSERT_EQ(rig.TxGet("STATUS_REGISTERS.STATUS"), 2u);
  EXPECT_EQ(rig.TxGet("STATUS_REGISTERS.LATCHED_FAULT_0"), 0u);
}

TEST(SimTx, TheWatchdogTripsAfterItsLimitWithoutAStatusReadAndNeverWithLimit0) {
  // The limit counts in steps of 20 ms and trips only when the gap exceeds it: limit 1 holds at 20
  // ms and trips at 21, limit 255 holds at 5100 and trips at 5101. The week is 604,800,000 ms,
  // which still fits an int.
  const struct {
    int limit, quiet_ms;
    uint64_t trips;
  } cases[] = {
      {1, 20, 0}, {1, 21, 1},  // 20 ms steps
      {255, 5100, 0}, {255, 5101, 1},
      {0, 7 * 24 * 3600 * 1000, 0},  // off: a week of the board's time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", " << c.quiet_ms << " ms");
    TxRig rig(MarloEntry(R"(, "safety": {"watchdog_limit": )" + std::to_string(c.limit) + "}"));
    ASSERT_EQ(rig.error, "");
    rig.Up();
    rig.TxSet("CONTROL.FSM_CTRL", 172);
    // Besides checking, this status read sets the start of the quiet time.
    ASSERT_EQ(rig.TxGet("STATUS_REGISTERS.STATUS.armed"), 1u);
    rig.Advance(c.quiet_ms);
    const TxBoard::State s = rig.tx->state();
    EXPECT_EQ(s.watchdog_trips, c.trips);
    EXPECT_EQ(s.armed, c.trips == 0);
  }
}

TEST(SimTx, LightOnlyWhileEnabledArmedAndWithoutFault) {
  TxRig rig(MarloEntry(R"(, "safety": {"watchdog_limit": 0})"));
  ASSERT_EQ(rig.error, "");
  rig.Up();
  EXPECT_FALSE(rig.tx->state().light);
  rig.TxSet("CONTROL.FSM_CTRL", 172);
  EXPECT_TRUE(rig.tx->state().light);
  // Flag number 9 reads back as THSD. A fault added this way is gone after a power cycle, whereas
  // one from the settings comes back.
  ASSERT_EQ(rig.tx->add_fault({TxFault::kLatch, 9}), "");
  EXPECT_FALSE(rig.tx->state().light);
  EXPECT_EQ(rig.tx->state().flags, "THSD");
  rig.Pin(0, 0);
  rig.Pin(0, 1);
  ASSERT_EQ(rig.TxGet("STATUS_REGISTERS.STATUS.ready"), 1u);
  rig.TxSet("CONTROL.FSM_CTRL", 172);
  EXPECT_TRUE(rig.tx->state().light) << "a fault from the control socket latches once";
  rig.Pin(0, 0);
  EXPECT_FALSE(rig.tx->state().light);

  // What the sensor renders: modulated light only while lit.
  rig.Pin(0, 1);
  ASSERT_EQ(rig.TxGet("STATUS_REGISTERS.STATUS.ready"), 1u);
  // Parse returns a reference to the temporary document, which lives until the end of the full
  // statement and so outlasts the call to apply.
  ASSERT_EQ(rig.sensor->apply(rapidjson::Document().Parse(R"({"paced": false})")), "");
  rig.Contexts({200.0});
  rig.StartGrabber();
  ASSERT_TRUE(rig.Command("CMD.STREAMING.START_STREAM"));
  // Pixels of a middle row whose taps differ in one of three sub-frames:
  // tap A (row 2y) against tap B (row 2y + 1), high bits of every other pixel.
  auto modulated = [&] {
    std::vector<bool> differ(300);
    for (int k = 0; k < 3; ++k) {
      const std::vector<uint8_t> x = rig.Next();
      EXPECT_FALSE(x.empty());
      if (x.empty()) break;
      // A row is 900 bytes and each pixel row takes two of them, one per tap. Past the leading
      // bytes and four rows, pixel row 402 has tap A at row 804 and tap B in the 900 bytes after
      // it.
      const uint8_t* a = x.data() + 1024 + 128 + (4 + 2 * 402) * 900;
      // Every third byte is compared, 300 samples to a row, and a difference of up to 2 counts as
      // equal. The results are ORed over three frames, since a lit pixel may have nearly equal
      // taps in one of them.
      for (int i = 0; i < 300; ++i) differ[i] = differ[i] || std::abs(int(a[3 * i]) - int(a[3 * i + 900])) > 2;
    }
    return std::count(differ.begin(), differ.end(), true);
  };
  auto drain = [&] {  // what was rendered before a change
    for (int i = 0; i < 6; ++i) rig.Next();
  };
  drain();
  rig.TxSet("CONTROL.FSM_CTRL", 172);
  drain();
  EXPECT_EQ(modulated(), 300);
  rig.TxSet("CONTROL.FSM_CTRL", 0);
  drain();
  EXPECT_EQ(modulated(), 0);
}

TEST(SimTx, GlimwickLaserDriverThroughTheBridgeAndItsEeprom) {
  TxRig rig(GlimwickEntry(R"(, "laser": {"temperature": 47.0, "current": 111, "gain": 2,
      "safety_words": [1, 2, 3]})"));
  ASSERT_EQ(rig.error, "");
  rig.Up();
  // The EEPROM: images, marks, revision, big-endian safety words.
  const std::vector<uint8_t> ee = rig.Eeprom(0, 69);
  EXPECT_EQ(ee[8], 111);
  EXPECT_EQ(ee[19], 0x80);
  EXPECT_EQ(std::vector<uint8_t>(ee.begin() + 51, ee.end()),
            (std::vector<uint8_t>{202, 1, 1, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 90, 254}));

  // Round trip in standby; registers beyond 63 are refused by the sensor.
  rig.LdWrite(22, {0x11, 0x22, 0x33});
  // The second of the three bytes, which shows that a block write goes to consecutive registers.
  EXPECT_EQ(rig.LdRead(23), 0x22);
  // Five words from 60 would reach register 64, one past the last. The command itself still
  // returns true; the refusal is in the error code.
  rig.Set("SENSOR_SETTINGS.SPI_START_ADDRESS", 60);
  rig.Set("SENSOR_SETTINGS.SPI_NB_OF_WORDS", 5);
  ASSERT_TRUE(rig.Command("CMD.STBY.SPI_READ"));
  EXPECT_EQ(rig.Get("STATUS_SENSOR.ERROR_CODE"), 0x120u);

  // The id bits after register 37 = 1.
  EXPECT_EQ(rig.LdRead(35) & 7, 0);
  rig.LdWrite(37, {1});
  // Register 35 holds the upper id digit in its low three bits and register 41 the lower one. 4 <<
  // 4 is 0x40, and with 5 it gives 0x45. The mask drops the fault flags, which sit above the id
  // bits in register 35.
  EXPECT_EQ(((rig.LdRead(35) << 4) & 0x7F) | (rig.LdRead(41) & 7), 0x45);

  // The temperature conversion with the loaded gain (0.742 per step).
  rig.LoadDriver();
  EXPECT_TRUE(rig.tx->state().driver_loaded);
  EXPECT_EQ(rig.LdRead(8) * 0.018, 111 * 0.018);
  const uint8_t r = rig.LdRead(19);
  // Clears bits 4 and 5, then sets bit 5, which starts a conversion. The bit drops by itself when
  // the conversion is done, so register 19 reads r again afterwards.
  rig.LdWrite(19, {uint8_t((r & 0xCF) | 0x20)});
  // Busy until 1 ms of the board's time has passed.
  EXPECT_GE(rig.LdRead(20), 64);
  EXPECT_EQ(rig.LdRead(19), r | 0x20);
  rig.Advance(1);
  EXPECT_LT(rig.LdRead(20), 64);
  EXPECT_EQ(rig.LdRead(19), r);
  // A 10-bit result with its top two bits in register 20. 47 degrees is 29.65 steps above 25, so
  // the nearest code is 296 + 30 = 326, which converts back to 47.26; hence the tolerance of half
  // a step.
  const int raw = (rig.LdRead(20) & 3) * 256 + rig.LdRead(21);
  EXPECT_NEAR((raw - 296) * 0.742 + 25, 47.0, 0.742 / 2);

  // Driver faults: latched with the FPGA's DRV_ALERT; cleared by writing 1s.
  ASSERT_EQ(rig.tx->add_fault({TxFault::kLatch, 17}), "");
  ASSERT_EQ(rig.tx->add_fault({TxFault::kLatch, 23}), "");
  // The three id bits are shifted out, leaving the first flag at bit 3. The second flag is in
  // register 36, at bit 1.
  EXPECT_EQ(rig.LdRead(35) >> 3, 1);
  EXPECT_EQ(rig.LdRead(36), 2);
  EXPECT_EQ(rig.tx->state().flags, "DRV_ALERT,OC_EM,ITO_EM");
  EXPECT_EQ(rig.TxGet("STATUS_REGISTERS.STATUS.fault"), 1u);
  // 0xF8 covers the five flag bits and leaves out the id bits. Clearing the driver's flags does
  // not clear DRV_ALERT, which the FPGA latches on its own.
  rig.LdWrite(35, {0xF8});
  rig.LdWrite(36, {3});
  EXPECT_EQ(rig.LdRead(35), 4) << "the id bits stay";
  EXPECT_EQ(rig.LdRead(36), 0);
  EXPECT_EQ(rig.tx->state().flags, "DRV_ALERT");
}

TEST(SimTx, GlimwickLightNeedsTheLoadedDriverAndTheMirrorFollowsWhileStreaming) {
  TxRig rig(GlimwickEntry(), R"(, "paced": false)");
  ASSERT_EQ(rig.error, "");
  rig.Up();
  // The test never advances the manual clock, so the watchdog cannot trip and light depends on the
  // driver alone.
  rig.TxSet("CONTROL.FSM_CTRL", 172);
  EXPECT_FALSE(rig.tx->state().light) << "driver not loaded";
  rig.LoadDriver();
  EXPECT_TRUE(rig.tx->state().light);
  // Register 8 is part of the loaded images, so one differing byte is enough to turn the light
  // off, and writing the EEPROM's byte back restores it.
  rig.LdWrite(8, {3});
  EXPECT_FALSE(rig.tx->state().light) << "an image changed";
  rig.LdWrite(8, {rig.Eeprom(8, 1)[0]});
  EXPECT_TRUE(rig.tx->state().light);

  rig.Contexts({200.0});
  rig.StartGrabber();
  ASSERT_TRUE(rig.Command("CMD.STREAMING.START_STREAM"));
  rig.Next();
  rig.Next();
  EXPECT_EQ(rig.Get("STATUS_LASER_DRIVER.LD_8"), rig.Eeprom(8, 1)[0]);
  EXPECT_EQ(rig.Get("STATUS_LASER_DRIVER.LD_41") & 7, 5u);
  // The bridge refuses commands while streaming: the driver stays as it was.
  rig.Set("SENSOR_SETTINGS.SPI_START_ADDRESS", 8);
  // LdWrite's steps are written out here because the refusal has to be read from the error code.
  rig.Set("SENSOR_SETTINGS.SPI_NB_OF_WORDS", 1);
  rig.Set("LASER_DRIVER.LD_8", 7);
  ASSERT_TRUE(rig.Command("CMD.STBY.SPI_WRITE"));
  EXPECT_EQ(rig.Get("STATUS_SENSOR.ERROR_CODE"), 0x21u);
  // The driver's register is looked up in the board's state, since the bridge cannot read it
  // during streaming.
  EXPECT_EQ(rig.tx->state().ld[8], rig.Eeprom(8, 1)[0]);
  EXPECT_TRUE(rig.tx->state().light);
}

TEST(SimTx, FaultsAsTheDriversMeetThem) {
  const struct {
    const char* fault;
    std::function<void(TxRig&)> check;
  } cases[] = {
      {"absent", [](TxRig& r) { uint8_t b; EXPECT_EQ(r.TxRead(6, &b, 1), kStAddrPresent); }},
      {"never_ready",
       [](TxRig& r) {
         // An hour of the board's time, to show that no delay is running.
         r.Advance(3600000);
         EXPECT_EQ(r.TxGet("STATUS_REGISTERS.STATUS.ready"), 0u);
       }},
      {"latch flag=UVP",
       [](TxRig& r) {
         EXPECT_EQ(r.TxGet("STATUS_REGISTERS.LATCHED_FAULT_1"), 0x20u);
         EXPECT_EQ(r.TxGet("STATUS_REGISTERS.STATUS.fault"), 1u);
       }},
      {"watchdog_trip",
       [](TxRig& r) {
         ASSERT_EQ(r.TxGet("STATUS_REGISTERS.STATUS.ready"), 1u);
         // Arming alone sets off the trip: the clock has not moved, yet STATUS already reads 6,
         // ready with a fault and disarmed.
         r.TxSet("CONTROL.FSM_CTRL", 172);
         EXPECT_EQ(r.TxGet("STATUS_REGISTERS.STATUS"), 6u);
         EXPECT_EQ(r.TxGet("STATUS_REGISTERS.LATCHED_FAULT_0.WATCHDOG"), 1u);
       }},
      {"laser_id value=0x44",
       [](TxRig& r) {
         r.LdWrite(37, {1});
         EXPECT_EQ(((r.LdRead(35) << 4) & 0x7F) | (r.LdRead(41) & 7), 0x44);
       }},
      {"uncalibrated", [](TxRig& r) { EXPECT_EQ(r.Eeprom(51, 2), (std::vector<uint8_t>{202, 0})); }},
      {"eeprom_revision value=0x010B", [](TxRig& r) { EXPECT_EQ(r.Eeprom(53, 2), (std::vector<uint8_t>{1, 11})); }},
      {"no_safety_marks", [](TxRig& r) { EXPECT_EQ(r.Eeprom(67, 2), (std::vector<uint8_t>{0, 0})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // From the settings, they hold through power cycles.
    TxRig rig(GlimwickEntry(std::string(R"(, "faults": [")") + c.fault + "\"]"));
    ASSERT_EQ(rig.error, "");
    // Up() is not used because its check for ready would fail with faults such as absent and
    // never_ready. The sensor still has to be booted, as some checks go through its bridge.
    rig.Power(true);
    rig.Boot();
    for (int cycle = 0; cycle < 2; ++cycle) {
      rig.Pin(0, 0);
      rig.Pin(0, 1);
      c.check(rig);
    }
  }
}

TEST(SimTx, SettingsAndFaultTextsNameWhatIsWrong) {
  // Each error is a fragment that must occur in the message, not the whole text. Laser id 8 is
  // refused because it needs bit 3, and the two id registers carry only bits 0 to 2 and 4 to 6.
  const struct {
    const char* entry;
    const char* error;
  } cases[] = {
      {R"({"kind": "tx"})", "type must be"},
      {R"({"kind": "tx", "type": "marlo", "dacs": 1})", "unknown member \"dacs\""},
      {R"({"kind": "tx", "type": "marlo", "dac": 256})", "tx.dac must be at most 255"},
      {R"({"kind": "tx", "type": "marlo", "temperature": 200})", "tx.temperature"},
      {R"({"kind": "tx", "type": "marlo", "identity": {"test_revision": 5}})", "test_revision"},
      {R"({"kind": "tx", "type": "marlo", "identity": {"rom_date": [1, 2]}})", "rom_date"},
      {R"({"kind": "tx", "type": "glimwick", "laser": {"id": 8}})", "bit 3"},
      {R"({"kind": "tx", "type": "glimwick", "laser": {"safety_words": [1, 0, 2]}})", "safety_words"},
      {R"({"kind": "tx", "type": "marlo", "map": "no-map.xml"})", "no-map.xml"},
      {R"({"kind": "tx", "type": "marlo", "faults": ["latch"]})", "needs flag="},
      {R"({"kind": "tx", "type": "marlo", "faults": ["latch flag=NOPE"]})", "flag=NOPE"},
      {R"({"kind": "tx", "type": "marlo", "faults": ["laser_id"]})", "needs value="},
      {R"({"kind": "tx", "type": "marlo", "faults": ["melt"]})", "unknown Tx fault"},
      {R"({"kind": "tx", "type": "marlo", "faults": ["latch flag=OC_EM"]})", "no laser driver"},
      {R"({"kind": "tx", "type": "marlo", "clock": "wall"})", "clock must be \"host\" or \"manual\""},
  };
  for (const auto& c : cases) {
    TxRig rig(c.entry);
    // Settings that are wrongly accepted fail here too, because an empty error contains none of
    // the fragments.
    EXPECT_NE(rig.error.find(c.error), std::string::npos) << c.entry << " -> " << rig.error;
  }
  // Without a clock member the board follows the host's time, and moving it by hand is refused
  // with a text.
  TxRig host(R"({"kind": "tx", "type": "marlo"})");
  ASSERT_EQ(host.error, "");
  EXPECT_EQ(host.tx->advance_clock(std::chrono::milliseconds(1)), "the Tx board runs on the host's clock");
  // A plain Rig leaves out the sensor entry that TxRig always adds; the glimwick's laser driver is
  // reached through that sensor, so the board is refused.
  Rig alone(GlimwickEntry());
  EXPECT_NE(alone.error.find("needs the sensor"), std::string::npos) << alone.error;
}

}  // namespace
}  // namespace sensortest

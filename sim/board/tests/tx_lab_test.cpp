// The simulated Tx boards through the real path: hexlink-x64, the board
// libraries and the board server of the service folder. The Tx board is
// detected as the bring-up detects it and driven by register name the way
// the Tx drivers drive it (the kick's burst, the Glimwick laser driver
// through the sensor's SPI bridge, its EEPROM); the module's frames are
// turned into depth with the example calibration pair.
#include <gtest/gtest.h>

#include <chrono>

#include "lab_depth.h"
#include "map_names.h"
#include "sim_tx.h"

namespace {

using Clock = std::chrono::steady_clock;
using labrun::Handle;
using labrun::SubFrame;

// The Tx board's entry: on a manual clock, so that only the test moves the
// board's time (a slow host can neither trip its watchdog nor outlast a
// delay), and ready at power-up.
std::string TxEntry(const std::string& type, const std::string& members = "") {
  return R"({"kind": "tx", "type": ")" + type + R"(", "clock": "manual", "ready_ms": 0)" +
         (members.empty() ? "" : ", " + members) + "}";
}

// The sensor before a wall and a box, and the Tx board.
std::string Settings(const std::string& tx_entry) {
  return std::string(R"({"boards": [{"id": 1, "model": "lab", "devices": [
    {"kind": "sensor", "paced": false, "scene": )") +
         labrun::kWallAndBox + "}, " + tx_entry + "]}]}";
}

// Pixels of a middle row whose taps differ (12 bits) in any of the sub-frames.
int Modulated(const std::vector<SubFrame>& frames) {
  std::vector<bool> differ(600);
  for (const SubFrame& f : frames) {
    const uint8_t* a = f.bytes.data() + (4 + 2 * 402) * 900;
    const uint8_t* b = a + 900;
    for (int i = 0; i < 300; ++i) {
      const int a0 = a[3 * i] << 4 | (a[3 * i + 2] & 15), a1 = a[3 * i + 1] << 4 | a[3 * i + 2] >> 4;
      const int b0 = b[3 * i] << 4 | (b[3 * i + 2] & 15), b1 = b[3 * i + 1] << 4 | b[3 * i + 2] >> 4;
      differ[2 * i] = differ[2 * i] || std::abs(a0 - b0) > 16;
      differ[2 * i + 1] = differ[2 * i + 1] || std::abs(a1 - b1) > 16;
    }
  }
  return int(std::count(differ.begin(), differ.end(), true));
}

class TxLab : public ::testing::Test {
 protected:
  // The bring-up up to the Tx detection: the sensor booted with GPIO1_MAP
  // for a Tx board, the Tx enable, then the board's device, map and ready bit.
  void Up(const std::string& tx_entry) {
    glimwick_ = tx_entry.find("glimwick") != std::string::npos;
    ASSERT_EQ(lab.Open(Settings(tx_entry)), "");
    ASSERT_EQ(lab.BringUp(), "");
    ASSERT_EQ(lab.Boot(), "");
    ASSERT_EQ(lab.Write("STREAM_STATICS.SIGNALS_CTRL.GPIO1_MAP", 96), 0);
    ASSERT_EQ(lab.Command("CMD.STBY.GPIO_CONFIG"), 0);
    ASSERT_EQ(lab.Gpio("io_single.bit_0", 1), 0);
    tx = lab.OpenDevice("V2W8", glimwick_ ? 30 : 120);
    ASSERT_NE(tx, nullptr) << lab.Errors();
    ASSERT_EQ(lab.MapLoad(glimwick_ ? "glimwick.xml" : "marloV3.xml", &tx_map), 0) << lab.Errors();
    ASSERT_EQ(TxWait("STATUS_REGISTERS.STATUS.ready", 1), 0) << lab.Errors();
  }

  std::string Root() const { return glimwick_ ? "FPGA_TX_Rovax" : "FPGA_marloV3"; }
  int64_t TxRead(const std::string& name, uint64_t* v) {
    return lab.Get<int64_t (*)(uint64_t, Handle, const char*, uint64_t*)>("HEXLINKV2_MapRead")(
        tx_map, tx, (Root() + "." + name).c_str(), v);
  }
  uint64_t TxGet(const std::string& name) {
    uint64_t v = ~0ull;
    EXPECT_EQ(TxRead(name, &v), 0) << name << ": " << lab.Errors();
    return v;
  }
  int64_t TxSet(const std::string& name, uint64_t v) {
    return lab.Get<int64_t (*)(uint64_t, Handle, const char*, uint64_t)>("HEXLINKV2_MapWrite")(
        tx_map, tx, (Root() + "." + name).c_str(), v);
  }
  int64_t TxWait(const std::string& name, uint64_t v, uint64_t timeout_ms = 5000) {
    return lab.Get<int64_t (*)(uint64_t, Handle, const char*, uint64_t, uint64_t, uint32_t)>(
        "HEXLINKV2_MapWaitForReg")(tx_map, tx, (Root() + "." + name).c_str(), v, timeout_ms, 10);
  }
  int64_t Burst(Handle dev, uint64_t at, uint8_t* out, int64_t n) {
    return lab.Get<int64_t (*)(Handle, uint64_t, uint8_t*, int64_t, uint32_t)>("HEXLINKV2_ReadBurst")(dev, at, out,
                                                                                                   n, 1024);
  }
  // The Marlo driver's kick: 13 bytes from STATUS.
  void Kick() {
    uint8_t b[13];
    ASSERT_EQ(Burst(tx, 6, b, 13), 0) << lab.Errors();
  }
  // A field of the control socket's Tx state line.
  std::string TxState(const std::string& key) {
    const std::string s = " " + lab.Control("TX 1 STATE");
    size_t at = s.find(" " + key + " ");
    if (at == std::string::npos) at = s.find("\n" + key + " ");
    if (at == std::string::npos) return "no " + key + " in " + s;
    const size_t from = at + key.size() + 2;
    return s.substr(from, s.find_first_of(" \n", from) - from);
  }
  // Sub-frames of depth frames begun after this call, the board kicked
  // between grabs: the frame under way may have taken its first sub-frame
  // (and its light) already.
  std::vector<SubFrame> Frames(int frequencies, size_t count) {
    return labrun::Take(lab, frequencies, count, uint16_t(labrun::NextCounter(lab) + 1), [this] { Kick(); });
  }

  // The laser driver's registers through the sensor, as the Glimwick
  // driver moves them: in standby by the bridge commands, else from the
  // sensor's mirror; writes only in standby.
  int64_t SpiRead(int start, int count, uint8_t* out) {
    int64_t st = 0;
    const uint64_t fsm = lab.Read("STATUS_SENSOR.SYSTEM_FSM", &st);
    if (st) return st;
    std::string block = "STATUS_LASER_DRIVER.LD_";
    if (fsm == 7) {
      if ((st = lab.Write("SENSOR_SETTINGS.SPI_START_ADDRESS", start)) ||
          (st = lab.Write("SENSOR_SETTINGS.SPI_NB_OF_WORDS", count)) || (st = lab.Command("CMD.STBY.SPI_READ")))
        return st;
      block = "LASER_DRIVER.LD_";
    }
    for (int i = 0; i < count; ++i) {
      out[i] = uint8_t(lab.Read(block + std::to_string(start + i), &st));
      if (st) return st;
    }
    return 0;
  }
  uint8_t Ld(int reg) {
    uint8_t v = 0;
    EXPECT_EQ(SpiRead(reg, 1, &v), 0) << lab.Errors();
    return v;
  }
  int64_t SpiWrite(int start, std::vector<uint8_t> bytes) {
    int64_t st = 0;
    if (lab.Read("STATUS_SENSOR.SYSTEM_FSM", &st) != 7) return st;  // refused while streaming
    if ((st = lab.Write("SENSOR_SETTINGS.SPI_START_ADDRESS", start)) ||
        (st = lab.Write("SENSOR_SETTINGS.SPI_NB_OF_WORDS", bytes.size())))
      return st;
    for (size_t i = 0; i < bytes.size(); ++i)
      if ((st = lab.Write("LASER_DRIVER.LD_" + std::to_string(start + i), bytes[i]))) return st;
    return lab.Command("CMD.STBY.SPI_WRITE");
  }
  std::vector<uint8_t> Eeprom(uint64_t at, int n) {
    std::vector<uint8_t> b(static_cast<size_t>(n));
    EXPECT_EQ(Burst(eeprom, at, b.data(), n), 0) << lab.Errors();
    return b;
  }

  // The Glimwick driver's construction after reading the identity: "" or
  // its error text.
  std::string GlimwickLoad() {
    if (!(eeprom = lab.OpenDevice("CCI", 160))) return "EEPROM: " + lab.Errors();
    uint8_t first;
    if (lab.Get<int64_t (*)(Handle, uint64_t, uint8_t*)>("HEXLINKV2_Read8")(eeprom, 0, &first))
      return "EEPROM byte 0: " + lab.Errors();
    const std::pair<const char*, uint64_t> sensor[] = {{"STREAM_STATICS.SIGNALS_CTRL.GPIO0_MAP", 80},
                                                       {"STREAM_STATICS.SIGNALS_CTRL.GPIO1_MAP", 96},
                                                       {"STREAM_STATICS.SIGNALS_CTRL.GPIO2_MAP", 16},
                                                       {"STREAM_STATICS.SIGNALS_CTRL.GPIO3_MAP", 224}};
    for (const auto& w : sensor)
      if (lab.Write(w.first, w.second)) return w.first;
    if (lab.Command("CMD.STBY.GPIO_CONFIG") || lab.Write("STREAM_DYNAMICS.STROBE_START_DELAY_L", 65506) ||
        lab.Write("STREAM_STATICS.LASER_ID", 66820))
      return "sensor set-up: " + lab.Errors();
    if (SpiWrite(37, {1})) return "id enable: " + lab.Errors();
    if ((((Ld(35) << 4) & 0x7F) | (Ld(41) & 7)) != 0x45) return "[Glimwick]: Error: Laser ID different from 0x45";
    std::vector<uint8_t> ee = Eeprom(0, 69);
    if (ee[51] != 202 || ee[52] != 1) return "[Glimwick]: Error: Laser not calibrated";
    for (const auto& block : {std::make_pair(0, 20), std::make_pair(37, 4), std::make_pair(42, 9)}) {
      const std::vector<uint8_t> image = Eeprom(uint64_t(block.first), block.second);
      if (SpiWrite(block.first, image)) return "images: " + lab.Errors();
    }
    if (ee[67] != 90 || ee[68] != 254) return "[Glimwick]: Error: No laser safety CRC available in EEPROM.";
    uint64_t safety[3];
    for (int i = 0; i < 3; ++i) safety[i] = lab.Read("NVM_MIRROR_CTM.LASER_SAFETY_" + std::to_string(i));
    if (!(safety[0] && safety[1] && safety[2])) {
      const uint64_t fwp = lab.Read("STATUS_SENSOR.FWPATCH_REVISION"), eeprom_fwp = uint64_t(ee[53]) << 8 | ee[54];
      if (fwp != eeprom_fwp) {
        char text[96];
        snprintf(text, sizeof text, "[Glimwick]: Error: EEPROM config is for FWP 0x%.4X, loaded FWP is 0x%.4X.",
                 unsigned(eeprom_fwp), unsigned(fwp));
        return text;
      }
      for (int i = 0; i < 3; ++i) {
        const uint8_t* w = &ee[55 + 4 * i];
        if (lab.Write("NVM_MIRROR_CTM.LASER_SAFETY_" + std::to_string(i),
                      uint32_t(w[0]) << 24 | w[1] << 16 | w[2] << 8 | w[3]))
          return "safety words: " + lab.Errors();
      }
      if (lab.Command("CMD.DEBUG.NVM_UNPACK")) return "NVM_UNPACK: " + lab.Errors();
    }
    return StartUpCheck();
  }
  // The drivers' start-up check: arm a board that is ready and without fault.
  std::string StartUpCheck() {
    uint64_t s = 0;
    if (TxRead("STATUS_REGISTERS.STATUS", &s)) return "status: " + lab.Errors();
    if ((s & 7) == 2 && TxSet("CONTROL.FSM_CTRL", 172)) return "arm: " + lab.Errors();
    return "";
  }

  // The Glimwick temperature and latched faults, as its driver reads them.
  double GlimwickTemperature() {
    const double gains[4] = {0.186, 0.371, 0.742, 1.48};
    const double g = gains[Ld(19) >> 6];
    if (lab.Read("STATUS_SENSOR.SYSTEM_FSM") == 7) {
      const uint8_t r2 = Ld(19);
      EXPECT_EQ(SpiWrite(19, {uint8_t((r2 & 0xCF) | 0x20)}), 0);
      // The conversion takes 1 ms of the board's time.
      for (int pass = 0; pass < 101; ++pass) {
        if (Ld(20) < 64 && Ld(19) == r2) break;
        EXPECT_EQ(lab.Control("TX 1 ADVANCE 1"), "OK\n");
      }
    }
    return ((Ld(20) & 3) * 256 + Ld(21) - 296) * g + 25;
  }
  // Names of the flags that are set, each followed by a blank.
  std::string GlimwickFaults() {
    bool flags[24] = {};
    const uint64_t f0 = TxGet("STATUS_REGISTERS.LATCHED_FAULT_0"), f1 = TxGet("STATUS_REGISTERS.LATCHED_FAULT_1"),
                   f2 = TxGet("STATUS_REGISTERS.LATCHED_FAULT_2");
    const uint8_t a = Ld(35), b = Ld(36);
    for (int i = 0; i < 5; ++i) flags[17 + i] = (a >> (3 + i)) & 1;
    for (int i = 0; i < 2; ++i) flags[22 + i] = (b >> i) & 1;
    if (lab.Read("STATUS_SENSOR.SYSTEM_FSM") == 7 && (a >= 8 || b != 0)) {
      EXPECT_EQ(SpiWrite(35, {0xF8}), 0);
      EXPECT_EQ(SpiWrite(36, {3}), 0);
    }
    for (int i = 0; i < 6; ++i) flags[i] = (f0 >> i) & 1;
    const int bits1[7] = {0, 1, 2, 3, 5, 6, 7};
    for (int i = 0; i < 7; ++i) flags[6 + i] = (f1 >> bits1[i]) & 1;
    for (int i = 0; i < 4; ++i) flags[13 + i] = (f2 >> i) & 1;
    std::string text;
    for (int i = 0; i < 24; ++i)
      if (flags[i]) text += std::string(qzrsim::kTxFlagNames[i]) + " ";
    return text;
  }

  labrun::Session lab;
  Handle tx = nullptr, eeprom = nullptr;
  uint64_t tx_map = 0;
  bool glimwick_ = false;
};

TEST_F(TxLab, MarloByNameArmsAndReportsWhatItIsSet) {
  Up(TxEntry("marlo", R"("dac": 180, "identity": {"uid": "0x00C0FFEE12345678"})"));
  for (const std::string& name : maptest::TxNames("FPGA_marloV3")) {
    uint64_t v;
    EXPECT_EQ(lab.Get<int64_t (*)(uint64_t, Handle, const char*, uint64_t*)>("HEXLINKV2_MapRead")(tx_map, tx,
                                                                                                name.c_str(), &v),
              0)
        << name;
  }
  auto g = [&](const char* n) { return TxGet(std::string("E2P_ID.") + n); };
  EXPECT_EQ(g("E2P_ID_2") << 56 | g("E2P_ID_3") << 48 | g("E2P_ID_4") << 40 | g("E2P_ID_7") << 32 |
                g("E2P_ID_6") << 24 | g("E2P_ID_5") << 16 | g("E2P_ID_9") << 8 | g("E2P_ID_8"),
            0x00C0FFEE12345678u);
  EXPECT_EQ(lab.Control("TX 1 ID"), "id 31e178512248e0fd224d600cc0ffee12345678\nOK\n");

  // Temperatures as the kick's burst carries them.
  for (const auto& t : {std::make_pair(0x190, 25.0), std::make_pair(0xFFF, -0.0625)}) {
    ASSERT_EQ(lab.Control("TX 1 SET {\"temperature_raw\": " + std::to_string(t.first) + "}"), "OK\n");
    uint8_t b[13];
    ASSERT_EQ(Burst(tx, 6, b, 13), 0);
    const int raw = (b[12] << 8 | b[11]) >> 4;
    EXPECT_EQ((raw >= 2048 ? raw - 4096 : raw) * 0.0625, t.second) << t.first;
  }
  EXPECT_EQ(TxGet("CONTROL.DAC_VALUE"), 180u);
  ASSERT_EQ(TxSet("CONTROL.DAC_VALUE", 96), 0);
  EXPECT_EQ(TxGet("CONTROL.DAC_VALUE"), 96u);

  // Armed by the start-up check, disarmed by name.
  ASSERT_EQ(StartUpCheck(), "");
  EXPECT_EQ(TxGet("STATUS_REGISTERS.STATUS"), 3u);
  ASSERT_EQ(TxSet("CONTROL.FSM_CTRL", 0), 0);
  EXPECT_EQ(TxGet("STATUS_REGISTERS.STATUS.armed"), 0u);
  ASSERT_EQ(TxSet("CONTROL.FSM_CTRL", 172), 0);
  EXPECT_EQ(TxGet("STATUS_REGISTERS.STATUS.armed"), 1u);

  // Latched faults by name, and in the kick's burst; arming refused.
  ASSERT_EQ(lab.Control("TX 1 FAULT latch flag=STROBE_RATIO_OVF"), "OK\n");
  ASSERT_EQ(lab.Control("TX 1 FAULT latch flag=VCSEL_CAP"), "OK\n");
  EXPECT_EQ(TxGet("STATUS_REGISTERS.LATCHED_FAULT_1.STROBE_RATIO_OVF"), 1u);
  uint8_t b[13];
  ASSERT_EQ(Burst(tx, 6, b, 13), 0);
  EXPECT_EQ(b[0] & 7, 6) << "ready, fault, disarmed";
  EXPECT_EQ(std::vector<uint8_t>(b + 4, b + 7), (std::vector<uint8_t>{0, 2, 8}));
  ASSERT_EQ(TxSet("CONTROL.FSM_CTRL", 172), 0);
  EXPECT_EQ(TxGet("STATUS_REGISTERS.STATUS.armed"), 0u);
  EXPECT_EQ(TxState("flags"), "STROBE_RATIO_OVF,VCSEL_CAP");

  // The control socket names what it refuses.
  EXPECT_EQ(lab.Control("TX 1 FAULT latch flag=OC_EM"), "ERR the Marlo board has no laser driver and no EEPROM of its own\n");
  EXPECT_EQ(lab.Control("TX 1 FAULT latch"), "ERR Tx fault \"latch\" needs flag=<latched fault name>\n");
  EXPECT_EQ(lab.Control(R"(TX 1 SET {"temperature_raw": 4096})"), "ERR tx.temperature_raw must be at most 4095\n");
  EXPECT_EQ(lab.Control("TX 2 STATE"), "ERR no Tx board on board 2\n");
  EXPECT_EQ(lab.Control("TX 1 ADVANCE -5"), "ERR usage: TX <board> ADVANCE <ms>\n");
}

TEST_F(TxLab, MarloWatchdogTripDarkensTheFramesUntilAPowerCycle) {
  Up(TxEntry("marlo"));  // WATCHDOG_LIMIT 10: 200 ms
  EXPECT_EQ(TxGet("SAFETY.WATCHDOG_LIMIT"), 10u);
  ASSERT_EQ(lab.SetProfile(1), "");
  ASSERT_EQ(lab.CaptureStart(), 0) << lab.Errors();
  ASSERT_EQ(StartUpCheck(), "");
  ASSERT_EQ(lab.StartStreaming(), "");
  EXPECT_GT(Modulated(Frames(1, 6)), 550);
  EXPECT_EQ(TxState("armed"), "1");

  // Kicks keep it armed; without status reads it trips once the gap is
  // longer than 200 ms of the board's time.
  for (int i = 0; i < 5; ++i) {
    Kick();
    ASSERT_EQ(lab.Control("TX 1 ADVANCE 200"), "OK\n");
    ASSERT_EQ(TxState("armed"), "1") << i;
  }
  ASSERT_EQ(TxGet("CONTROL.DAC_VALUE"), 150u) << "not a status read";
  ASSERT_EQ(lab.Control("TX 1 ADVANCE 1"), "OK\n");
  EXPECT_EQ(TxState("armed"), "0");
  EXPECT_EQ(TxState("watchdog_trips"), "1");
  EXPECT_EQ(TxState("flags"), "WATCHDOG");
  EXPECT_EQ(TxState("light"), "0");
  EXPECT_EQ(TxGet("STATUS_REGISTERS.LATCHED_FAULT_0.WATCHDOG"), 1u);
  EXPECT_EQ(Modulated(Frames(1, 6)), 0) << "ambient light alone";

  // A power cycle of the enable clears it; armed again, the light is back.
  ASSERT_EQ(lab.Gpio("io_single.bit_0", 0), 0);
  uint64_t v;
  EXPECT_NE(TxRead("STATUS_REGISTERS.STATUS", &v), 0) << "no acknowledge while disabled";
  lab.Errors();
  ASSERT_EQ(lab.Gpio("io_single.bit_0", 1), 0);
  ASSERT_EQ(TxWait("STATUS_REGISTERS.STATUS.ready", 1), 0);
  EXPECT_EQ(TxGet("STATUS_REGISTERS.LATCHED_FAULT_0"), 0u);
  ASSERT_EQ(StartUpCheck(), "");
  EXPECT_GT(Modulated(Frames(1, 6)), 550);
}

TEST_F(TxLab, GlimwickDriverSequencesThroughTheBridge) {
  Up(TxEntry("glimwick", R"("laser": {"temperature": 38.5})"));
  for (const std::string& name : maptest::TxNames("FPGA_TX_Rovax")) {
    uint64_t v;
    EXPECT_EQ(lab.Get<int64_t (*)(uint64_t, Handle, const char*, uint64_t*)>("HEXLINKV2_MapRead")(tx_map, tx,
                                                                                                name.c_str(), &v),
              0)
        << name;
  }
  EXPECT_EQ(TxState("light"), "0");
  ASSERT_EQ(GlimwickLoad(), "");
  EXPECT_EQ(TxState("driver_loaded"), "1");
  EXPECT_EQ(TxState("armed"), "1");
  EXPECT_EQ(TxState("light"), "1");
  EXPECT_NE(lab.Control("SENSOR 1 STATE").find("laser_safety 5a3c0f01 c8012c 1f400bb8"), std::string::npos);
  // The current of the loaded image, 18 mA steps.
  EXPECT_DOUBLE_EQ(Ld(8) * 0.018, 139 * 0.018);

  // Round trip in standby.
  ASSERT_EQ(SpiWrite(22, {0xA5, 0x5A, 0x3C}), 0);
  uint8_t back[3];
  ASSERT_EQ(SpiRead(22, 3, back), 0);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 3), (std::vector<uint8_t>{0xA5, 0x5A, 0x3C}));

  // The temperature conversion (gain 0.371 of the loaded image).
  EXPECT_NEAR(GlimwickTemperature(), 38.5, 0.371 / 2);
  ASSERT_EQ(lab.Control(R"(TX 1 SET {"laser_temperature": 61.0})"), "OK\n");
  EXPECT_NEAR(GlimwickTemperature(), 61.0, 0.371 / 2);

  // Driver faults: read, cleared in standby; the FPGA keeps DRV_ALERT.
  ASSERT_EQ(lab.Control("TX 1 FAULT latch flag=APC1_EM"), "OK\n");
  ASSERT_EQ(lab.Control("TX 1 FAULT latch flag=LVDS_EM"), "OK\n");
  EXPECT_EQ(GlimwickFaults(), "DRV_ALERT APC1_EM LVDS_EM ");
  EXPECT_EQ(GlimwickFaults(), "DRV_ALERT ");
  EXPECT_EQ(TxGet("STATUS_REGISTERS.STATUS"), 6u);

  // Streaming (after a power cycle, loaded and armed again): reads come
  // from the mirror; a write through the bridge changes nothing.
  ASSERT_EQ(lab.Gpio("io_single.bit_0", 0), 0);
  ASSERT_EQ(lab.Gpio("io_single.bit_0", 1), 0);
  ASSERT_EQ(TxWait("STATUS_REGISTERS.STATUS.ready", 1), 0);
  ASSERT_EQ(GlimwickLoad(), "");
  ASSERT_EQ(SpiWrite(22, {0x11, 0x22}), 0);
  ASSERT_EQ(lab.SetProfile(1), "");
  ASSERT_EQ(lab.CaptureStart(), 0);
  ASSERT_EQ(lab.StartStreaming(), "");
  EXPECT_GT(Modulated(labrun::Take(lab, 1, 3, labrun::NextCounter(lab))), 550);
  ASSERT_EQ(SpiRead(22, 2, back), 0);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 2), (std::vector<uint8_t>{0x11, 0x22})) << "the mirror";
  EXPECT_EQ(((Ld(35) << 4) & 0x7F) | (Ld(41) & 7), 0x45);
  EXPECT_EQ(SpiWrite(22, {0x77}), 0) << "refused as the driver refuses it";
  // The bridge's own command, while streaming: refused by the sensor.
  ASSERT_EQ(lab.Write("SENSOR_SETTINGS.SPI_START_ADDRESS", 22), 0);
  ASSERT_EQ(lab.Write("SENSOR_SETTINGS.SPI_NB_OF_WORDS", 1), 0);
  ASSERT_EQ(lab.Write("LASER_DRIVER.LD_22", 0x77), 0);
  ASSERT_EQ(lab.Command("CMD.STBY.SPI_WRITE"), 0);
  EXPECT_EQ(lab.Status(), "WarningCode: 0x0000, ErrorCode: 0x0021");
  EXPECT_EQ(TxState("ld").substr(44, 4), "1122");
  EXPECT_NEAR(GlimwickTemperature(), 61.0, 0.371 / 2) << "from the mirror";
}

TEST_F(TxLab, FaultsAsTheDriversSeeThem) {
  Up(TxEntry("glimwick"));
  // Detection: a board that does not answer fails the read at once, not
  // after the poll's minute; one that is never ready makes the poll time out.
  ASSERT_EQ(lab.Control("TX 1 FAULT absent"), "OK\n");
  const auto start = Clock::now();
  const int64_t absent = TxWait("STATUS_REGISTERS.STATUS.ready", 1, 60000);
  EXPECT_NE(absent, 0);
  EXPECT_NE(absent, -70006);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  lab.Errors();
  ASSERT_EQ(lab.Control("TX 1 CLEARFAULTS"), "OK\n");
  ASSERT_EQ(lab.Control("TX 1 FAULT never_ready"), "OK\n");
  ASSERT_EQ(lab.Gpio("io_single.bit_0", 0), 0);
  ASSERT_EQ(lab.Gpio("io_single.bit_0", 1), 0);
  EXPECT_EQ(TxWait("STATUS_REGISTERS.STATUS.ready", 1, 100), -70006);
  lab.Errors();
  ASSERT_EQ(lab.Control("TX 1 CLEARFAULTS"), "OK\n");
  ASSERT_EQ(TxWait("STATUS_REGISTERS.STATUS.ready", 1), 0);

  // The construction's checks, each with its message.
  const std::pair<const char*, const char*> cases[] = {
      {"laser_id value=0x44", "[Glimwick]: Error: Laser ID different from 0x45"},
      {"uncalibrated", "[Glimwick]: Error: Laser not calibrated"},
      {"no_safety_marks", "[Glimwick]: Error: No laser safety CRC available in EEPROM."},
      {"eeprom_revision value=0x010B", "[Glimwick]: Error: EEPROM config is for FWP 0x010B, loaded FWP is 0x010C."},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(lab.Control(std::string("TX 1 FAULT ") + c.first), "OK\n");
    EXPECT_EQ(GlimwickLoad(), c.second);
    ASSERT_EQ(lab.Control("TX 1 CLEARFAULTS"), "OK\n");
  }
  ASSERT_EQ(GlimwickLoad(), "");
  EXPECT_EQ(TxGet("STATUS_REGISTERS.STATUS"), 3u);

  // A watchdog trip, an FPGA fault: the fault bit, the flags.
  ASSERT_EQ(lab.Control("TX 1 FAULT watchdog_trip"), "OK\n");
  EXPECT_EQ(TxGet("STATUS_REGISTERS.STATUS"), 6u);
  ASSERT_EQ(lab.Control("TX 1 FAULT latch flag=THSD"), "OK\n");
  EXPECT_EQ(GlimwickFaults(), "WATCHDOG THSD ");
}

TEST_F(TxLab, ModuleDepthWithItsCalibrationPairAndOffByItWithTheDefault) {
  Up(TxEntry("marlo"));
  ASSERT_EQ(lab.Control("TX 1 ID"), "id 31e178512248e0fd224d600cb1e5a7c00012345\nOK\n");
  const std::string dir = QZR_RESOURCES_DIR "/calibration/";
  qzrsim::CalibrationPair pair, fallback;
  ASSERT_EQ(qzrsim::load_calibration(dir + "31e178512248e0fd224d600cb1e5a7c00012345.json",
                                     dir + "calibrationPixMap/31e178512248e0fd224d600cb1e5a7c00012345.bin", &pair),
            "");
  ASSERT_EQ(qzrsim::load_calibration(dir + "default.json", dir + "calibrationPixMap/default.bin", &fallback), "");

  const labrun::Profile p = labrun::ProfileOf(5);
  ASSERT_EQ(lab.SetProfile(5), "");
  ASSERT_EQ(lab.CaptureStart(), 0);
  ASSERT_EQ(StartUpCheck(), "");
  ASSERT_EQ(lab.StartStreaming(), "");
  const std::vector<SubFrame> frames = Frames(3, 9);
  ASSERT_EQ(frames.size(), 9u);
  const std::vector<uint16_t> depth = labrun::DepthOf(frames, pair, p), off = labrun::DepthOf(frames, fallback, p);
  ASSERT_EQ(depth.size(), 600u * 804);
  ASSERT_EQ(off.size(), 600u * 804);

  // With its pair: the scene's distances. With the default: off by the
  // pair's delay, column and per-pixel offsets (radial, the same for each
  // frequency), compared in blocks of 6 x 6 pixels: the processing's 5 x 5
  // filter averages neighbouring columns' offsets.
  const qzrsim::CalibrationGroup &a = pair.groups[0], &b = fallback.groups[0];
  const double delay_mm = (a.hw_delay_ns - b.hw_delay_ns) * 299.792448 / 2;
  labrun::TrueDepth truth(labrun::WallAndBox(), pair);
  size_t checked = 0, blocks = 0;
  double worst = 0, sum = 0, sum2 = 0;
  for (int by = 6; by + 6 < 798; by += 6)
    for (int bx = 6; bx + 6 < 594; bx += 6) {
      double measured = 0, expected = 0;
      int n = 0;
      for (int y = by; y < by + 6; ++y)
        for (int x = bx; x < bx + 6; ++x) {
          if (!truth.Flat(x, y)) continue;
          const size_t i = size_t(y) * 600 + x;
          const double z = truth.Z(x, y);
          ASSERT_NEAR(double(depth[i] & 0x1FFF), z, 1.0) << "pixel " << x << ", " << y;
          const double radial = delay_mm + (a.col_dzero_mm[x % 6] - b.col_dzero_mm[x % 6]) / 2 + pair.pixmap[i];
          measured += double(off[i] & 0x1FFF) - double(depth[i] & 0x1FFF);
          expected += radial * z / truth.Radial(x, y);
          ++n;
          ++checked;
        }
      if (n < 36) continue;
      const double dev = measured / n - expected / n;
      worst = std::max(worst, std::fabs(dev));
      sum += dev;
      sum2 += dev * dev;
      ++blocks;
    }
  EXPECT_GT(checked, 100000u);
  EXPECT_GT(blocks, 3000u);
  // The offsets span 0.5 to 7.5 mm; rounding to whole millimetres and the
  // filter leave the blocks within a fraction of one.
  EXPECT_NEAR(sum / blocks, 0.0, 0.1);
  EXPECT_LT(std::sqrt(sum2 / blocks), 0.25);
  EXPECT_LT(worst, 0.75);
}

}  // namespace

// A lab board with the simulated sensor, driven in-process: the GPIO and the
// grabber through their address spaces, the sensor through I2C transfers as
// the board server hands them over, and frames taken from the grabber's ring.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim_board.h"
#include "sim_catalog.h"
#include "sim_frame_ring.h"
#include "sim_grabber.h"
#include "sim_regmap.h"
#include "sim_sensor.h"
#include "sim_sysdev.h"
#include "wait_until.h"

namespace sensortest {

using namespace qzrsim;

inline std::string TestDir() {
  const char* d = getenv("QZR_SHARED_DIR");
  std::string dir = d && *d ? d : "/tmp/";
  if (dir.back() != '/') dir += '/';
  return dir + "sensor_rig_" + std::to_string(getpid()) + "/";
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The sensor's settings entry with fast commands; extra members are appended.
constexpr int kCommandUs = 300;  // above its time out of reset
inline std::string SensorEntry(const std::string& extra = "") {
  return R"({"kind": "sensor", "timing": {"command_us": )" + std::to_string(kCommandUs) + R"(, "ready_us": 100})" +
         extra + "}";
}

class Rig {
 public:
  static constexpr uint8_t kAddr = 0x18;
  static constexpr size_t kFrameBytes = 900 * 1614;

  explicit Rig(const std::string& sensor_entry = SensorEntry(), uint32_t ring_slots = 4) : dir_(TestDir()) {
    const std::string json = R"({"id": 1, "model": "lab", "grabber": {"ring_dir": ")" + dir_ +
                             R"(", "ring_slots": )" + std::to_string(ring_slots) + R"(, "ring_slot_size": 2000000},
      "devices": [)" + sensor_entry + "]}";
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    board = std::make_shared<Board>(1, "lab");
    error = build_board(*board, doc);
    if (!error.empty()) return;
    sensor = board->first_i2c_as<SensorDevice>();
    gpio = board->vreg_as<GpioDevice>(0, GpioDevice::kDev).get();
    grabber = board->vreg_as<GrabberDevice>(0, GrabberDevice::kDev).get();
    EXPECT_EQ(map.load(QZR_SENSOR_MAP), "");
  }
  ~Rig() {
    ring.reset();
    sensor.reset();  // the sensor works under its board's lock: it goes first
    board.reset();
  }

  // Pins as the bring-up drives them: outputs, then levels.
  void Pin(int pin, int level) {
    std::lock_guard<std::recursive_mutex> lk(board->mutex());
    uint32_t out = 1;
    if (gpio->config(pin) != GpioDevice::kOut) {
      ASSERT_EQ(gpio->vreg_write(GpioDevice::kCfgBase + 4ull * pin, reinterpret_cast<uint8_t*>(&out), 4), 0u);
    }
    uint8_t v = uint8_t(level);
    ASSERT_EQ(gpio->vreg_write(GpioDevice::kLvlBase + pin, &v, 1), 0u);
  }
  void Power(bool on) {
    for (int pin : {13, 14, 15, 12, 11}) Pin(pin, on);
  }

  uint32_t Write(uint16_t index, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> msg = {uint8_t(index >> 8), uint8_t(index)};
    msg.insert(msg.end(), data.begin(), data.end());
    I2cMsg m = {kAddr, 0, uint16_t(msg.size()), msg.data()};
    std::lock_guard<std::recursive_mutex> lk(board->mutex());
    return sensor->i2c_transfer(&m, 1);
  }
  uint32_t Read(uint16_t index, uint8_t* out, uint16_t n) {
    uint8_t idx[2] = {uint8_t(index >> 8), uint8_t(index)};
    I2cMsg m[2] = {{kAddr, 0, 2, idx}, {kAddr, 1, n, out}};
    std::lock_guard<std::recursive_mutex> lk(board->mutex());
    return sensor->i2c_transfer(m, 2);
  }

  // By name, as a driver does over the bus: registers little-endian, bit
  // fields read, changed and written back.
  uint64_t Get(const std::string& name) {
    const MapItem* it = map.find_below_root(name);
    EXPECT_NE(it, nullptr) << name;
    if (!it) return ~0ull;
    uint8_t b[8] = {};
    EXPECT_EQ(Read(uint16_t(it->address), b, uint16_t(it->bytes)), 0u) << name;
    uint64_t v = 0;
    for (uint32_t i = 0; i < it->bytes; ++i) v |= uint64_t(b[i]) << (8 * i);
    return (v >> it->lsb) & (it->width >= 64 ? ~0ull : (1ull << it->width) - 1);
  }
  void Set(const std::string& name, uint64_t value) {
    const MapItem* it = map.find_below_root(name);
    ASSERT_NE(it, nullptr) << name;
    uint64_t v = value;
    if (it->field) {
      const MapItem* reg = map.find_below_root(name.substr(0, name.rfind('.')));
      const uint64_t mask = ((it->width >= 64 ? ~0ull : (1ull << it->width) - 1)) << it->lsb;
      v = (Get(reg->name.substr(map.root().size() + 1)) & ~mask) | ((value << it->lsb) & mask);
    }
    std::vector<uint8_t> b(it->bytes);
    for (uint32_t i = 0; i < it->bytes; ++i) b[i] = uint8_t(v >> (8 * i));
    ASSERT_EQ(Write(uint16_t(it->address), b), 0u) << name;
  }
  bool WaitFor(const std::string& name, uint64_t value) {
    return waitUntil([&] { return Get(name) == value; });
  }
  // The value once the sensor's command time (and its time out of reset)
  // has passed: the sensor runs on the host's steady clock, so what has not
  // happened by then never will.
  uint64_t GetAfterCommandTime(const std::string& name) {
    std::this_thread::sleep_for(std::chrono::microseconds(2 * kCommandUs));
    return Get(name);
  }
  bool Command(const std::string& name) {
    Set(name, 1);
    return WaitFor(name, 0);
  }

  // The driver's boot with the shipped patch.
  void Boot() {
    ASSERT_TRUE(WaitFor("STATUS_SENSOR.DEVICE_MODEL_ID", 0x58375234));
    ASSERT_TRUE(WaitFor("STATUS_SENSOR.SYSTEM_FSM", 1));
    ASSERT_TRUE(Command("CMD.BOOT.START_BOOT"));
    Set("CLOCK_SETTINGS.EXT_CLOCK", 12000000);
    Upload(ReadFile(QZR_RESOURCES "/patch/fw_patch/ROM_1.0.0/X7R4_FWP_1.12.bin"));
    ASSERT_TRUE(Command("CMD.BOOT.FWP_UPLOADED"));
    ASSERT_TRUE(Command("CMD.BOOT.END_BOOT"));
    ASSERT_TRUE(WaitFor("STATUS_SENSOR.SYSTEM_FSM", 7));
  }
  uint32_t Upload(const std::vector<uint8_t>& patch, uint32_t at = 0x1000) {
    for (size_t off = 0; off < patch.size(); off += 1024) {
      std::vector<uint8_t> chunk(patch.begin() + off, patch.begin() + std::min(patch.size(), off + 1024));
      if (uint32_t st = Write(uint16_t(at + off), chunk)) return st;
    }
    return 0;
  }

  // Contexts in a ring 0 -> 1 -> ... -> 0 with these frequencies (MHz).
  void Contexts(const std::vector<double>& mhz, uint16_t frame_length = 2051) {
    for (size_t c = 0; c < mhz.size(); ++c) {
      const std::string p = "STREAM_CTX_" + std::to_string(c) + ".";
      Set(p + "ITOF_CLK_TARGET", uint64_t(mhz[c] * 1e6));
      Set(p + "NEXT_CONTEXT", (c + 1) % mhz.size());
      Set(p + "CONTEXT_REPEAT_COUNT", 1);
      Set(p + "FRAME_LENGTH", frame_length);
    }
  }

  // Stream 0 of the grabber takes input 0 through the CSI-2 receiver and
  // sends it on USB output 0, whose ring this rig reads.
  void StartGrabber(uint32_t buffer = 1626912 - 4096, uint32_t frames = 18) {
    std::lock_guard<std::recursive_mutex> lk(board->mutex());
    uint32_t ich[6] = {0, 0, buffer, 4096, (buffer + 4095) / 4096, GrabberDevice::kMuxCsi2 << 8};
    uint32_t str[4] = {frames, 0, 1, 1};
    ASSERT_EQ(grabber->vreg_write(4352, reinterpret_cast<uint8_t*>(ich), sizeof ich), 0u);
    ASSERT_EQ(grabber->vreg_write(256, reinterpret_cast<uint8_t*>(str), sizeof str), 0u);
    for (uint32_t cmd : {1u, 2u, 3u}) {
      uint32_t word[2] = {cmd, 1};
      ASSERT_EQ(grabber->vreg_write(0, reinterpret_cast<uint8_t*>(word), 8), 0u) << cmd;
    }
    ring.reset(FrameRing::open(grabber->ring_path(0)));
    ASSERT_NE(ring, nullptr);
    ring->set_host_running(true);
  }

  // The next USB transfer, copied out of the ring; none after the hang limit
  // (a sub-frame may take long to render under a sanitizer on a loaded machine).
  std::vector<uint8_t> Next(int wait_ms = int(kHangLimit.count())) {
    const uint8_t* data;
    size_t len;
    uint64_t ticket;
    if (ring->next(wait_ms, &data, &len, &ticket) <= 0) return {};
    std::vector<uint8_t> out(data, data + len);
    ring->release(ticket);
    return out;
  }

  std::shared_ptr<Board> board;
  std::shared_ptr<SensorDevice> sensor;
  GpioDevice* gpio = nullptr;
  GrabberDevice* grabber = nullptr;
  RegisterMap map;
  std::unique_ptr<FrameRing> ring;
  std::string error;

 private:
  std::string dir_;
};

inline uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

}  // namespace sensortest

/*
 * Runs the image-sensor driver against a simulated lab board and lets a test see what reached the
 * sensor. BringUp starts the board server, opens the platform's devices, powers the sensor through
 * the GPIO and builds the driver; Boot then has to succeed before a test goes on. Questions to the
 * server go as control lines over the shared connection, beside the driver's own path. The bus log
 * numbers its accesses, so a test notes LastAccess, acts, and asks for what came after. Concurrent
 * uses the same log to watch several threads at work.
 */
#include "sensor_board.h"

#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "board_rig.h"
#include "standin_kit.h"
#include "wait_until.h"

namespace sensor_test {

namespace {

const char kBoard[] = "1";
// The sensor on I2C channel 0, adapter 0, 7-bit address 0x18 (CCI device address 48).
const char kSensorBus[] = "i2c 0 0 24";
// Tests name registers without this root. LastWritten puts it back for the map lookup, and
// BusAccesses cuts it from the names it reports.
const char kRoot[] = "quillfin_userinterface.";

// The first byte is the lowest: 0C 01 gives 0x010C. No bytes give 0, and beyond eight bytes the
// highest ones are kept out only by the caller's data, as earlier bits are shifted out.
uint64_t LittleEndian(const std::vector<uint8_t>& bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

// Takes two digits at a time; a single digit left at the end is dropped, and text that is not hex
// makes stoul throw.
std::vector<uint8_t> Unhex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The members are raw JSON, with the comma added here only when there are some. The map has to be
// the one StartBoard loads, or names and addresses would not agree.
std::string SensorBoard::SensorEntry(const std::string& members) {
  return std::string(R"({"kind": "sensor", "map": ")") + QZR_RESOURCES_DIR + "/maps/X7R4_UI_1.4_no_trq32.xml\"" +
         (members.empty() ? "" : ", ") + members + "}";
}

void SensorBoard::StartBoard(const std::string& devices) {
  ASSERT_EQ(map.load(std::string(QZR_RESOURCES_DIR) + "/maps/X7R4_UI_1.4_no_trq32.xml"), "");
  ASSERT_EQ(board_rig::StartBoard(devices, &shared, &usb), "");
}

void SensorBoard::BringUp(const std::string& sensorMembers, const std::string& moreDevices) {
  StartBoard(SensorEntry(sensorMembers) + (moreDevices.empty() ? "" : ", ") + moreDevices);

  platform = std::make_unique<CPlatformQzr>();
  ASSERT_EQ(platform->status(), 0) << ErrorText(platform->status());
  ASSERT_EQ(platform->init(0, 0, nullptr), 0);
  int64_t status = 0;
  gpio = platform->openDevice(&status, "PLATFORM", 8, 0, 400, 1, 8, 0, nullptr);
  ASSERT_NE(gpio, nullptr) << ErrorText(status);
  ASSERT_EQ(gpio->loadMap("./Resources/maps/qzr_gpio.xml"), 0);
  // Pins made outputs, Tx and sensor off, supplies on, sensor on.
  for (const char* name : {"QZR_GPIO.cfg.cfg_a", "QZR_GPIO.cfg.cfg_b", "QZR_GPIO.cfg.cfg_c", "QZR_GPIO.cfg.cfg_d",
                           "QZR_GPIO.cfg.cfg_e", "QZR_GPIO.cfg.cfg_f"}) {
    ASSERT_EQ(gpio->mapWrite(name, 1), 0) << name;
  }
  ASSERT_EQ(gpio->mapWrite("QZR_GPIO.io_single.bit_0", 0), 0);
  ASSERT_EQ(gpio->mapWrite("QZR_GPIO.io_single.bit_b", 0), 0);
  // The order of the list counts: bit_b, driven low above, rises last, once the other four are up.
  for (const char* name : {"QZR_GPIO.io_single.bit_d", "QZR_GPIO.io_single.bit_e", "QZR_GPIO.io_single.bit_f",
                           "QZR_GPIO.io_single.bit_c", "QZR_GPIO.io_single.bit_b"}) {
    ASSERT_EQ(gpio->mapWrite(name, 1), 0) << name;
  }
  sensorDevice = platform->openDevice(&status, "CCI", 48, 0, 400, 1, 8, 0, nullptr);
  ASSERT_NE(sensorDevice, nullptr) << ErrorText(status);
  ASSERT_EQ(sensorDevice->loadMap("./Resources/maps/X7R4_UI_1.4_no_trq32.xml"), 0);
  capture = platform->openCapture(&status, 1626912, 0, 18, 1, 0, 0);
  ASSERT_NE(capture, nullptr) << ErrorText(status);
  uint8_t lanes[4] = {1, 2, 3, 4};
  ASSERT_EQ(status = platform->csi2Init(sensorDevice, capture, 4, lanes, 0, 0, 0, 0, 8, 38), 0) << ErrorText(status);
  sensor = std::make_unique<QuillfinSensor>(sensorDevice);
  // Clears what the set-up left on the error stack, so a test can compare the whole stack with its
  // own texts.
  Errors(0);
}

// Takes things down in reverse: the driver uses a device the platform opened, and the platform
// talks to the server, which therefore stops last.
void SensorBoard::TearDown() {
  sensor.reset();
  platform.reset();
  standin::StopBoardServer(shared);
}

void SensorBoard::Boot() {
  const int64_t status = sensor->boot();
  ASSERT_EQ(status, 0) << ErrorText(status);
}

std::string SensorBoard::Control(const std::string& line) { return standin::BoardServerControl(shared, line); }

std::vector<Access> SensorBoard::Accesses(uint64_t after) { return BusAccesses(kSensorBus, &map, after); }

// Each log line reads "acc", number, kind, register index and, where there is data, hex bytes;
// other lines are skipped. Without a map the accesses simply stay unnamed.
std::vector<Access> SensorBoard::BusAccesses(const std::string& bus, const qzrsim::RegisterMap* names, uint64_t after) {
  std::map<uint64_t, const qzrsim::MapItem*> byAddress;
  size_t rootLength = 0;
  if (names != nullptr) {
    for (const qzrsim::MapItem& item : names->registers()) byAddress[item.address] = &item;
    // Length of the root up to and including the first dot, taken from one register and used for
    // all. A name without a dot gives npos + 1 = 0 and stays whole.
    if (!byAddress.empty()) rootLength = byAddress.begin()->second->name.find('.') + 1;
  }
  std::vector<Access> accesses;
  std::istringstream lines(Control(std::string("BUSLOG ") + kBoard + " " + bus + " " + std::to_string(after)));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string tag, kind, hex;
    Access access;
    if (!(fields >> tag >> access.seq >> kind >> access.index) || tag != "acc") continue;
    fields >> hex;
    access.write = kind == "w";
    // A write without data merely sets the register index, as before a read, so Writes and
    // LastWritten leave it out.
    access.indexOnly = access.write && hex.empty();
    const auto item = byAddress.find(access.index);
    if (item != byAddress.end()) access.name = item->second->name.substr(rootLength);
    access.bytes = Unhex(hex);
    access.value = LittleEndian(access.bytes);
    accesses.push_back(access);
  }
  return accesses;
}

std::vector<Access> SensorBoard::Writes(uint64_t after) {
  std::vector<Access> writes;
  for (const Access& access : Accesses(after)) {
    if (access.write && !access.indexOnly) writes.push_back(access);
  }
  return writes;
}

uint64_t SensorBoard::LastAccess() {
  const std::vector<Access> accesses = Accesses();
  return accesses.empty() ? 0 : accesses.back().seq;
}

// Asks the simulator directly, not through the driver, so a driver error cannot confirm itself. An
// answer that does not parse fails the test and gives 0.
uint64_t SensorBoard::Register(const std::string& name) {
  const std::string answer = Control(std::string("SENSOR ") + kBoard + " REG " + name);
  uint64_t value = 0;
  EXPECT_EQ(std::sscanf(answer.c_str(), "value %" SCNu64, &value), 1) << name << ": " << answer;
  return value;
}

// Returns false and leaves the value alone when there was no such write. An unknown name also
// fails the test, since a mere false would satisfy a check that nothing was written.
bool SensorBoard::LastWritten(const std::vector<Access>& accesses, const std::string& name, uint64_t* value) {
  const qzrsim::MapItem* item = map.find(kRoot + name);
  if (item == nullptr) {
    ADD_FAILURE() << "no register " << name;
    return false;
  }
  // Searches from the newest access back. The field is cut out by lsb and width: 113 << 16 | 616
  // with lsb 16 and width 16 gives 113. Widths of 64 skip the mask, as shifting by 64 is
  // undefined.
  for (auto access = accesses.rbegin(); access != accesses.rend(); ++access) {
    if (!access->write || access->indexOnly || access->index != item->address) continue;
    *value = item->width >= 64 ? access->value >> item->lsb : (access->value >> item->lsb) & ((1ull << item->width) - 1);
    return true;
  }
  return false;
}

// Runs each job over and over in its own thread while this thread collects the log, until lack is
// satisfied or progress ends. The threads share one budget of rounds per collection, so they
// cannot run far ahead of the collector.
void Concurrent::Until(uint64_t mark, const std::function<int()>& lack,
                       const std::vector<std::function<bool()>>& jobs,
                       const std::function<std::vector<Access>(uint64_t)>& log,
                       const std::function<std::string()>& state) {
  std::mutex mutex;
  std::condition_variable collected;
  int rounds = 0;  // since the last collection, under mutex
  bool done = false;
  std::vector<std::thread> threads;
  for (const auto& job : jobs) {
    threads.emplace_back([&, job] {
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(mutex);
          collected.wait(lock, [&] { return done || rounds < roundsPerCollection; });
          if (done) return;
          ++rounds;
        }
        // Runs outside the lock, so the jobs really overlap.
        if (!job()) ++failures;
      }
    });
  }
  auto collect = [&] {
    // Continues after the newest access held, so none is collected twice.
    const std::vector<Access> more = log(accesses.empty() ? mark : accesses.back().seq);
    accesses.insert(accesses.end(), more.begin(), more.end());
    {
      std::lock_guard<std::mutex> lock(mutex);
      rounds = 0;
    }
    collected.notify_all();
  };
  EXPECT_TRUE(waitWhileProgressing([&] {
    collect();
    return lack();
  })) << "the jobs stopped short of enough" << (state ? ": " + state() : "");
  {
    // Set under the mutex, so a thread about to wait cannot miss it. The joins must follow before
    // the locals the threads refer to go away.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  collected.notify_all();
  for (std::thread& thread : threads) thread.join();
  // Picks up the accesses of rounds that finished after the last collection.
  collect();
}

}  // namespace sensor_test

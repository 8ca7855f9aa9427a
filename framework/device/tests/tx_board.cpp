/*
 * Brings the simulated lab board up with a Tx board, makes and destroys the driver under test, and
 * turns the simulator's access logs into short texts that tests compare. BringUpTx has to come
 * first, since it sets the board kind, the register map and the opened device that the later calls
 * use. A driver made afterwards runs its kick thread on the manual clock, which Advance moves
 * together with the simulator's time. StopDriver leaves that clock still, so that the driver's own
 * wake-up has to end the sleep.
 */
#include "tx_board.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "wait_until.h"

namespace sensor_test {

namespace {

// The Tx boards' FPGAs at 7-bit I2C addresses 0x3C and 0x0F (V2W8 device
// addresses 120 and 30), the Glimwick EEPROM at 0x50 (CCI address 160).
const char kMarloBus[] = "i2c 0 0 60";
const char kGlimwickBus[] = "i2c 0 0 15";
const char kEepromBus[] = "i2c 0 0 80";

// The kick's status burst: 13 bytes from STATUS.
constexpr uint64_t kKickIndex = 6;
constexpr size_t kKickBytes = 13;

}  // namespace

TxClock::time_point ManualTxClock::now() {
  std::lock_guard<std::mutex> guard(mutex_);
  return now_;
}

void ManualTxClock::waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                              time_point deadline) {
  {
    // The time check and the entry in the list share one lock, so an advance either finds this
    // sleeper listed or has already moved the time checked here.
    std::lock_guard<std::mutex> guard(mutex_);
    if (now_ >= deadline) return;  // moved on since the driver looked
    sleepers_.push_back({&wake, lock.mutex(), deadline});
  }
  // No time-out: the driver's stop or advance wakes it.
  wake.wait(lock);
  // The driver (its lock and wake-up) must outlive an advance that is still
  // waking it; that advance needs the driver's lock.
  lock.unlock();
  {
    std::unique_lock<std::mutex> guard(mutex_);
    sleepers_.erase(
        std::find_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.wake == &wake; }));
    idle_.wait(guard, [this] { return waking_ == 0; });
  }
  lock.lock();
}

void ManualTxClock::advance(std::chrono::milliseconds by) {
  std::vector<Sleeper> sleepers;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    now_ += by;
    if (sleepers_.empty()) return;
    // Works from a copy because the loop below takes the drivers' locks, while a driver entering
    // waitUntil takes mutex_ with its own lock held. Keeping mutex_ through the loop could
    // deadlock.
    sleepers = sleepers_;
    // Counted before mutex_ is released, so a sleeper that its driver's stop wakes meanwhile stays
    // in waitUntil until the copied pointers are no longer used.
    ++waking_;
  }
  for (const Sleeper& sleeper : sleepers) {
    // Under its lock: the sleeper either waits already or sees the new time.
    std::lock_guard<std::mutex> guard(*sleeper.lock);
    sleeper.wake->notify_all();
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (--waking_ == 0) idle_.notify_all();
}

bool ManualTxClock::waitForSleep(time_point deadline) {
  // Looks for the exact deadline, so a sleep of the previous period that is still listed does not
  // pass for the next one.
  return ::waitUntil([&] {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::any_of(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.until == deadline; });
  });
}

void TxBoardTest::BringUpTx(TxKind txKind, const std::string& txMembers, const std::string& sensorMembers,
                            TxTime time) {
  kind = txKind;
  const bool isMarlo = kind == TxKind::kMarlo;
  const std::string entry = std::string(R"({"kind": "tx", "type": ")") + (isMarlo ? "marlo" : "glimwick") + "\", " +
                            (time == TxTime::kManual ? kManualClock : R"("ready_ms": 5, "safety": {"watchdog_limit": 0})") +
                            (txMembers.empty() ? "" : ", " + txMembers) + "}";
  BringUp(sensorMembers, entry);
  if (HasFatalFailure()) return;
  Boot();
  if (HasFatalFailure()) return;
  ASSERT_EQ(sensor->setGpio1MapWithTx(), 0);
  ASSERT_EQ(gpio->mapWrite("QZR_GPIO.io_single.bit_0", 1), 0);  // Tx enabled

  const std::string mapFile = isMarlo ? "marloV3.xml" : "glimwick.xml";
  // This copy names the registers in the simulator's log. The device loads its own below, by a
  // path relative to the run-time folder.
  ASSERT_EQ(txMap.load(std::string(QZR_RESOURCES_DIR) + "/maps/" + mapFile), "");
  int64_t status = 0;
  txDevice = platform->openDevice(&status, "V2W8", isMarlo ? 120 : 30, 0, 400, 1, 8, 0, nullptr);
  ASSERT_NE(txDevice, nullptr) << ErrorText(status);
  ASSERT_EQ(status = txDevice->loadMap(("./Resources/maps/" + mapFile).c_str()), 0) << ErrorText(status);
  const std::string ready = std::string(isMarlo ? "FPGA_marloV3" : "FPGA_TX_Rovax") + ".STATUS_REGISTERS.STATUS.ready";
  ASSERT_EQ(status = txDevice->mapWaitForReg(ready.c_str(), 1, 5000, 10), 0) << ErrorText(status);
  Errors(0);
}

void TxBoardTest::TearDown() {
  StopDriver();
  SensorBoard::TearDown();
}

void TxBoardTest::MakeMarlo() { marlo = std::make_unique<Marlo3>(txDevice, &kickClock); }

void TxBoardTest::MakeGlimwick() {
  // Starts as a failure, so a constructor that never reports success is noticed.
  int64_t status = -1;
  glimwick = std::make_unique<Glimwick>(&status, txDevice, sensorDevice, platform.get(), &kickClock);
  ASSERT_EQ(status, 0) << testing::PrintToString(Errors(status));
}

void TxBoardTest::StopDriver() {
  std::atomic<bool> gone{false};
  // The destructors run on a thread of their own, so a stop that hangs can be noticed here and
  // then released by moving the clock.
  std::thread stop([&] {
    marlo.reset();
    glimwick.reset();
    gone = true;
  });
  const bool stopped = waitUntil([&] { return gone.load(); });
  if (!stopped) kickClock.advance(std::chrono::hours(1));
  stop.join();
  EXPECT_TRUE(stopped) << "the stop left the kick thread asleep";
}

void TxBoardTest::Advance(std::chrono::milliseconds by) {
  // The board's time moves first, so a kick woken by the second step meets a board that is already
  // at the new time.
  ASSERT_EQ(Tx("ADVANCE " + std::to_string(by.count())), "OK\n");
  kickClock.advance(by);
}

std::string TxBoardTest::Tx(const std::string& command) { return Control("TX 1 " + command); }

std::map<std::string, std::string> TxBoardTest::TxState() {
  std::map<std::string, std::string> state;
  // An answer such as "tx armed 1 flags - OK" gives armed=1 and flags=-, and the closing OK ends
  // the loop.
  std::istringstream words(Tx("STATE"));
  std::string key, value;
  words >> key;  // "tx"
  while (words >> key && key != "OK" && words >> value) state[key] = value;
  return state;
}

// Throws when the state lacks the name or its value is no number, such as the "-" of empty flags.
uint64_t TxBoardTest::TxNumber(const std::string& name) { return std::stoull(TxState().at(name)); }

std::vector<Access> TxBoardTest::TxAccesses(uint64_t after) {
  return BusAccesses(kind == TxKind::kMarlo ? kMarloBus : kGlimwickBus, &txMap, after);
}

std::vector<Access> TxBoardTest::EepromAccesses(uint64_t after) { return BusAccesses(kEepromBus, nullptr, after); }

uint64_t TxBoardTest::LastTxAccess() {
  const std::vector<Access> accesses = TxAccesses();
  return accesses.empty() ? 0 : accesses.back().seq;
}

std::vector<std::string> TxBoardTest::TxOperations(uint64_t after) {
  std::vector<std::string> operations;
  for (const Access& access : TxAccesses(after)) {
    if (access.indexOnly) continue;
    // Kicks come from another thread and would disturb an exact comparison. A shorter read of
    // STATUS, as the constructor makes, differs in length and stays in the list.
    if (!access.write && access.index == kKickIndex && access.bytes.size() == kKickBytes) continue;
    operations.push_back((access.write ? "w " : "r ") + access.name +
                         (access.write ? "=" + std::to_string(access.value) : ""));
  }
  return operations;
}

std::vector<std::string> BridgeTraffic(const std::vector<Access>& accesses) {
  std::vector<std::string> traffic;
  for (const Access& access : accesses) {
    if (access.indexOnly) continue;
    const std::string& name = access.name;
    if (name.rfind("LASER_DRIVER.", 0) == 0) {
      const std::string ld = name.substr(name.find('.') + 1);
      traffic.push_back(access.write ? "w " + ld + "=" + std::to_string(access.value) : "r " + ld);
    } else if (name.rfind("STATUS_LASER_DRIVER.", 0) == 0 && !access.write) {
      traffic.push_back("r STATUS_" + name.substr(name.find('.') + 1));
    } else if (name == "SENSOR_SETTINGS.SPI_START_ADDRESS" && access.write) {
      traffic.push_back("start=" + std::to_string(access.value));
    } else if (name == "SENSOR_SETTINGS.SPI_NB_OF_WORDS" && access.write) {
      traffic.push_back("count=" + std::to_string(access.value));
    } else if (name == "CMD.STBY" && access.write && access.value != 0) {
      // Bit 1 SPI_READ, bit 2 SPI_WRITE.
      if (access.value & 2) traffic.push_back("SPI_READ");
      // Tested apart from the read bit, so a value of 6 gives both commands, the read first.
      if (access.value & 4) traffic.push_back("SPI_WRITE");
    }
  }
  return traffic;
}

}  // namespace sensor_test

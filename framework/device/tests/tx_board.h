// Test fixture: the simulated lab board with the sensor and a Tx board, brought
// up as the capture platform does: the sensor booted with GPIO1 routed for a
// Tx board, the Tx board enabled, its "V2W8" device opened with its map and
// ready. And the simulator's view of the Tx board: its FPGA's and its
// EEPROM's accesses, its state, its faults.
//
// Time, on both sides, moves only when a test moves it: the Tx board runs on
// the simulator's manual clock, the drivers' kick threads on a ManualTxClock.
// So a slow host neither trips the board's watchdog nor shifts a kick.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "glimwick.h"
#include "marlo3.h"
#include "sensor_board.h"

namespace sensor_test {

enum class TxKind { kMarlo, kGlimwick };

// The board's time: the simulator's manual clock (ready at power-up), or the
// host's, for the laser driver's temperature conversions, with the watchdog
// off so that a slow host cannot trip it.
enum class TxTime { kManual, kHostWithoutWatchdog };
// The members of the Tx board's settings entry for the manual clock.
constexpr char kManualClock[] = R"("clock": "manual", "ready_ms": 0)";

// A kick-thread clock that moves only when the test advances it, and tells
// until when the thread sleeps. A sleep ends only when the driver wakes it
// (its stop) or the clock moves: a stop that forgets to wake the thread
// leaves it asleep.
class ManualTxClock : public TxClock {
 public:
  time_point now() override;
  void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point deadline) override;
  // Moves the time on and wakes the sleeping threads.
  void advance(std::chrono::milliseconds by);
  // Waits until a thread sleeps until the deadline (after its last kick);
  // false only when that never happens.
  bool waitForSleep(time_point deadline);

 private:
  struct Sleeper {
    std::condition_variable* wake;
    std::mutex* lock;  // the driver's, which its sleep gives up
    time_point until;
  };
  std::mutex mutex_;
  std::condition_variable idle_;  // no advance is waking a sleeper
  time_point now_ = time_point() + std::chrono::hours(1);
  std::vector<Sleeper> sleepers_;
  int waking_ = 0;  // advances notifying sleepers
};

class TxBoardTest : public SensorBoard {
 protected:
  // txMembers: further members of the Tx board's settings entry.
  void BringUpTx(TxKind kind, const std::string& txMembers = "", const std::string& sensorMembers = "",
                 TxTime time = TxTime::kManual);
  // Drivers first, then the board.
  void TearDown() override;

  // Make the drivers on the test's kick clock; the Glimwick driver stops the
  // test when its construction fails.
  void MakeMarlo();
  void MakeGlimwick();
  // Destroys the driver, the kick clock standing still: only the stop's
  // wake-up can end a sleeping kick thread. A stop without it fails the
  // test at the hang limit (the clock then moves to let the thread end).
  void StopDriver();
  // Moves the board's manual clock and the kick clock on together.
  void Advance(std::chrono::milliseconds by);

  // "TX <board> <command>" on the control socket.
  std::string Tx(const std::string& command);
  // The Tx board's state by name ("armed", "status_reads", "flags", "ld", ...).
  std::map<std::string, std::string> TxState();
  uint64_t TxNumber(const std::string& name);

  // The FPGA's accesses, registers named below the map's root; and the
  // EEPROM's (by byte index).
  std::vector<Access> TxAccesses(uint64_t after = 0);
  std::vector<Access> EepromAccesses(uint64_t after = 0);
  uint64_t LastTxAccess();
  // Names of the FPGA accesses other than the kick's status bursts and the
  // reads' index set-ups: "r STATUS_REGISTERS.STATUS", "w CONTROL.FSM_CTRL=172".
  std::vector<std::string> TxOperations(uint64_t after = 0);

  TxKind kind = TxKind::kMarlo;
  qzrsim::RegisterMap txMap;
  HexLinkDevice* txDevice = nullptr;
  ManualTxClock kickClock;
  std::unique_ptr<Marlo3> marlo;
  std::unique_ptr<Glimwick> glimwick;
};

// Bridge transfers among the sensor's accesses: "start=37", "count=1",
// "w LD_37=1" / "r LD_19" (the bridge's buffer), "r STATUS_LD_19" (the
// mirror) and the commands "SPI_READ" / "SPI_WRITE"; nothing else.
std::vector<std::string> BridgeTraffic(const std::vector<Access>& accesses);

}  // namespace sensor_test

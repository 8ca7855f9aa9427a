// Test fixture: the simulated lab board with the sensor and a Tx board, brought
// up as the capture platform does: the sensor booted with GPIO1 routed for a
// Tx board, the Tx board enabled, its "V2W8" device opened with its map and
// ready. And the simulator's view of the Tx board: its FPGA's and its
// EEPROM's accesses, its state, its faults.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "glimwick.h"
#include "marlo3.h"
#include "sensor_board.h"

namespace sensor_test {

enum class TxKind { kMarlo, kGlimwick };

class TxBoardTest : public SensorBoard {
 protected:
  // txMembers: further members of the Tx board's settings entry.
  void BringUpTx(TxKind kind, const std::string& txMembers = "", const std::string& sensorMembers = "");
  // Drivers first, then the board.
  void TearDown() override;

  // Makes the Glimwick driver; stops the test when construction fails.
  void MakeGlimwick();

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
  std::unique_ptr<Marlo3> marlo;
  std::unique_ptr<Glimwick> glimwick;
};

// Bridge transfers among the sensor's accesses: "start=37", "count=1",
// "w LD_37=1" / "r LD_19" (the bridge's buffer), "r STATUS_LD_19" (the
// mirror) and the commands "SPI_READ" / "SPI_WRITE"; nothing else.
std::vector<std::string> BridgeTraffic(const std::vector<Access>& accesses);

}  // namespace sensor_test

// Test fixture: the capture platform's bring-up against the simulated lab
// board with the sensor and a Marlo board, a Glimwick module or no Tx board,
// run from a run-time folder of its own (the build's maps and patch, a
// calibration folder of the test's choice); and the board's view of it: the
// order of the requests the board server received.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "brenix_capture_platform.h"
#include "tx_board.h"

namespace sensor_test {

// What one bring-up gave.
struct BringUpResult {
  int64_t status = 0;
  std::string out;                  // standard output
  std::string thrown;               // the exception's text, "" when none
  std::vector<std::string> errors;  // the error stack's texts for the status
};

class PlatformBoard : public TxBoardTest {
 protected:
  // Settings entries of the Tx boards.
  static std::string Marlo(const std::string& members = "");
  static std::string Glimwick(const std::string& members = "");

  // Starts the board: boardDevices (entries before the sensor, e.g. the
  // GPIO or the system information), the sensor with its members, then the
  // Tx entry ("" for none). Enters the run folder, whose calibration folder
  // is the shipped one.
  void Start(const std::string& tx, const std::string& sensorMembers = "", const std::string& boardDevices = "");
  // Makes the run folder's calibration folder an empty one of its own and returns it.
  std::filesystem::path OwnCalibrationFolder();
  // BrenixCapturePlatform::instance()->initialize(1, 18, 0).
  BringUpResult Initialize();
  void TearDown() override;

  // The requests of the board since request `after`, as steps: "cfg 11" (a
  // GPIO direction), "pin 13=1" (a GPIO level), "info length" and "info text"
  // (the board information), "grabber" (the capture and CSI-2 set-up) and the
  // I2C devices "sensor", "marlo", "glimwick", "eeprom"; a run of the same
  // step is one. Server commands and I2C bus settings are left out.
  std::vector<std::string> Steps(uint64_t after = 0);
  // Number of the newest request so far.
  uint64_t LastRequest();
  // The GPIO level of a pin as the board drives it (0 or 1).
  int Pin(int pin);

  std::filesystem::path run;
};

}  // namespace sensor_test

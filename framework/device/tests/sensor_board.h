// Test fixture: the simulated lab board with the image sensor, reached
// through the real hexlink-x64, board libraries and board server and the USB
// stand-in, brought up as the capture platform does up to the sensor driver;
// and the simulator's view of the sensor: its register accesses by name, its
// registers, its state.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fatal_failure_stop.h"
#include "hexlink_binding.h"
#include "qzrsim_usb.h"
#include "quillfin_sensor.h"
#include "sim_regmap.h"

namespace sensor_test {

// One register access the simulated sensor received, its register resolved.
struct Access {
  uint64_t seq = 0;
  bool write = false;
  // A write without data: it only sets the index of the read that follows.
  bool indexOnly = false;
  uint64_t index = 0;
  std::string name;  // register below the map's root, e.g. "STREAM_CTX_0.FRAME_LENGTH"
  uint64_t value = 0;
  std::vector<uint8_t> bytes;  // the data, as many bytes as the transfer moved
};

// The bytes of a hexadecimal text, as the control socket gives them.
std::vector<uint8_t> Unhex(const std::string& hex);

// Runs jobs on threads of their own, each again and again (false counts as
// a failure), until nothing is lacking, collecting the sensor's accesses as
// they come: the simulator keeps only the newest few thousand, so the jobs
// wait while a collection is due, however slowly the collecting thread runs.
struct Concurrent {
  // At most this many rounds of all jobs together between two collections.
  explicit Concurrent(int roundsPerCollection) : roundsPerCollection(roundsPerCollection) {}
  // lack: what the jobs still lack, 0 when they did enough (see lacking() in
  // wait_until.h). A hang is a whole hang limit in which it did not go down.
  // state: what the jobs did, said when they hung.
  void Until(uint64_t mark, const std::function<int()>& lack, const std::vector<std::function<bool()>>& jobs,
             const std::function<std::vector<Access>(uint64_t)>& log,
             const std::function<std::string()>& state = nullptr);

  const int roundsPerCollection;
  std::atomic<int> failures{0};
  std::vector<Access> accesses;
};

class SensorBoard : public ::testing::Test {
 protected:
  SensorBoard() { stopTestOnFatalFailure(); }

  // The board's settings entry of the sensor with the extra members.
  static std::string SensorEntry(const std::string& members = "");
  // Starts the board server with the devices (settings entries,
  // comma-separated), puts the USB stand-in in place, binds hexlink-x64 and
  // enters the run-time folder.
  void StartBoard(const std::string& devices);
  // Starts the board with the sensor (its settings entry gets the extra
  // members, e.g. "faults": [...]; further devices follow it), powers the
  // module, opens the sensor's device, map and the capture stream, sets up
  // CSI-2 and makes the driver.
  void BringUp(const std::string& sensorMembers = "", const std::string& moreDevices = "");
  void TearDown() override;

  // Boots; stops the test when booting fails.
  void Boot();

  // A control-socket command's answer.
  std::string Control(const std::string& line);
  // Accesses after the one numbered after (0: all kept).
  std::vector<Access> Accesses(uint64_t after = 0);
  // The same for another device on the board's bus ("i2c 0 0 60"), its
  // registers named by the map (below its root) when one is given.
  std::vector<Access> BusAccesses(const std::string& bus, const qzrsim::RegisterMap* names, uint64_t after = 0);
  // The writes of data among them.
  std::vector<Access> Writes(uint64_t after = 0);
  // Number of the newest access so far.
  uint64_t LastAccess();
  // A register or bit field as the sensor holds it.
  uint64_t Register(const std::string& name);
  // SYSTEM_FSM as the sensor holds it.
  uint64_t Fsm() { return Register("STATUS_SENSOR.SYSTEM_FSM"); }
  // The value of a field (or register) in the last write of its register
  // among the accesses; false when there was none.
  bool LastWritten(const std::vector<Access>& accesses, const std::string& name, uint64_t* value);
  // Every text on the library's error stack for the status, newest first.
  std::vector<std::string> Errors(int64_t status) { return CHexLinkv2::takeErrorTexts(status); }
  // The same, printed as one text (also when there is none).
  std::string ErrorText(int64_t status) { return testing::PrintToString(Errors(status)); }

  std::string shared;
  qzrsim_usb_api_t usb{};
  qzrsim::RegisterMap map;
  std::unique_ptr<CPlatformQzr> platform;
  HexLinkDevice* gpio = nullptr;
  HexLinkDevice* sensorDevice = nullptr;
  HexLinkCapture* capture = nullptr;
  std::unique_ptr<QuillfinSensor> sensor;
};

}  // namespace sensor_test

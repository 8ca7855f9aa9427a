// The simulated lab board with the image sensor, reached through the real
// hexlink-x64, board libraries and board server (started by the comms
// library) and the USB stand-in, brought up as the capture platform does up
// to the sensor driver; and a capture platform for the camera device made of
// it. No test framework: tests and benchmarks share it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brenix_video_device.h"
#include "hexlink_binding.h"
#include "qzrsim_usb.h"
#include "quillfin_sensor.h"

namespace board_rig {

struct BoardRig {
  // Starts the board with the sensor (its settings entry gets the extra
  // members, e.g. "faults": [...]), powers the module, opens the sensor's
  // device, map and the capture stream, sets up CSI-2 and makes the driver.
  // "" or what failed.
  std::string Up(const std::string& sensorMembers = "");
  // The sensor driver and the platform object, then the board server.
  void Down();
  // A command on the board server's control socket and its answer.
  std::string Control(const std::string& line);
  // The board's frames on the USB function instead of test patterns.
  bool SendBoardFrames();

  std::string shared;  // the board libraries' shared folder
  qzrsim_usb_api_t usb{};
  std::unique_ptr<CPlatformQzr> platform;
  HexLinkDevice* gpio = nullptr;
  HexLinkDevice* sensorDevice = nullptr;
  HexLinkCapture* capture = nullptr;
  std::unique_ptr<QuillfinSensor> sensor;
};

// The camera device's capture platform on the rig: its bring-up is the rig's,
// with the board's frames on the USB function, the sensor booted and GPIO1
// routed for a module without Tx board.
class RigPlatform : public TofFramework::CapturePlatformPort {
 public:
  RigPlatform(BoardRig* rig, std::string sensorMembers) : rig_(rig), members_(std::move(sensorMembers)) {}
  // Releases the sensor driver and the platform object; the server stays.
  ~RigPlatform() override;

  int64_t initialize(uint32_t streamingMode, uint64_t captureParameter, int64_t boardId) override;
  QuillfinSensor* sensor() override { return rig_->sensor.get(); }
  HexLinkCapture* captureStream() override { return rig_->capture; }
  // The rig has no Tx board; a test may give the platform one's identity.
  bool txIdentity(TofFramework::TxBoardIdentity* identity) override;
  void setTxFaultPolicy(uint8_t policy) override { txFaultPolicy = policy; }
  std::string calibrationId() override;
  // What the bring-up found wrong ("" when nothing).
  const std::string& failure() const { return failure_; }

  std::optional<TofFramework::TxBoardIdentity> tx;
  int txFaultPolicy = -1;  // -1 until set

 private:
  BoardRig* rig_;
  std::string members_;
  std::string failure_;
};

// The stat file of the camera device's capture thread in this process ("" when it does not run).
std::string CaptureThreadStat();

}  // namespace board_rig

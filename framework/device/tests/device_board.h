// Test fixture: the camera device on the simulated lab board through the real
// libraries, on the process-wide capture platform; the processing is the fake
// one, classifying frames by their status lines with the real decoder; a
// consumer takes each emitted group, notes what its frames carry, frees their
// memory and lends the buffers back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brenix_capture_platform.h"
#include "brenix_video_device.h"
#include "fake_processing.h"
#include "ipp_types.h"
#include "sensor_board.h"
#include "sigslot.h"

namespace device_test {

// What one raw buffer of an emitted group carried.
struct Frame {
  Buffer* buffer = nullptr;
  int64_t offset = 0;
  int64_t size = 0;
  QX77R4IppOpencl::Metadata status;  // the decoded status line
  float exposureMs = 0;
};
using Group = std::vector<Frame>;

// A sensor mode: the raw format's frequencies and their MHz.
struct Mode {
  uint8_t profile;
  int frequencies;
  double mhz[3];
};
const Mode& ModeOf(uint8_t profile);
const TofFramework::Stream::PixelFormat& FormatOf(int frequencies);

// The fake processing, noting every buffer it was asked about in order.
class RecordingProcessing : public TofTesting::FakeProcessing {
 public:
  struct Check {
    Buffer* buffer;
    uint16_t counter;
    uint8_t frequency, subFrame;
    int32_t event;
  };
  RecordingProcessing();
  int checkFrameStatus(Buffer* buffer, BufferEvent& event) override;
  std::vector<Check> Checks();
  void ClearChecks();
  // Index of the frame's check (-1 when none).
  int IndexOf(const Frame& frame);
  // While closed, checks wait (the dispatch thread stands still).
  void Gate(bool closed);
  // Waits until a check waits at the closed gate.
  bool WaitAtGate(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::mutex mutex_;
  std::condition_variable gateChanged_;
  bool gateClosed_ = false;
  bool waiting_ = false;
  std::vector<Check> checks_;
};

class Consumer : public sigslot::has_slots {
 public:
  explicit Consumer(TofFramework::BrenixVideoDevice* device) : device_(device) {}
  void Take(std::vector<Buffer*> buffers);
  // Waits until at least n groups came; false after the time-out.
  bool WaitForGroups(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t Count();
  std::vector<Group> Groups();
  void Clear();
  // While holding, emitted buffers keep their memory and are not lent back.
  void Hold(bool hold);
  // Lends back (and frees) what was held.
  void ReleaseHeld();

 private:
  TofFramework::BrenixVideoDevice* device_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Group> groups_;
  bool hold_ = false;
  std::vector<Buffer*> held_;
};

class DeviceBoard : public sensor_test::SensorBoard {
 protected:
  DeviceBoard();
  ~DeviceBoard() override;
  void TearDown() override;

  // Starts a board whose sensor entry has these members (unpaced by
  // default), further devices after it, with its frames on the USB side;
  // makes the device there and opens it; open's result.
  int Open(const std::string& sensorMembers = R"("paced": false)", uint32_t buffers = 12,
           const std::string& moreDevices = "");
  // The device made on the process-wide capture platform, the buffers
  // allocated, without opening.
  void Make(uint32_t buffers = 12);
  BrenixCapturePlatform* Platform() { return BrenixCapturePlatform::instance(); }
  // Format and profile of the sensor mode, its exposure, the processing
  // configured for the format; the buffers lent.
  void Configure(uint8_t profile, double exposureMs = 0.35);
  void LendAll();

  // The frame counter of the sensor's next sub-frame.
  uint16_t NextCounter();
  // USB capture of the stand-in's function as it stands.
  qzrsim_usb_fn_state_t UsbState();
  // Threads of this process that have not begun to end.
  static int Threads();
  // CPU time of the device's capture thread so far (0 when it does not run).
  static std::chrono::microseconds CaptureThreadCpu();

  // The clock the device is made with (null: the steady clock).
  TxClock* captureClock = nullptr;
  std::unique_ptr<RecordingProcessing> processing;
  std::unique_ptr<TofFramework::BrenixVideoDevice> device;
  std::unique_ptr<Consumer> consumer;
  std::vector<Buffer*> buffers;
  int platformsDestroyed = 0;
};

// Every frame of the group is the next sub-frame of one complete sequence
// of the given frequencies; "" or what is wrong.
std::string CheckGroup(const Group& group, int frequencies);

}  // namespace device_test

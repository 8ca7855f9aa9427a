/*
 * Feeds a video device from a simulated board and records its frames at two points: when their
 * status is checked and when their groups are emitted. The check log notes which buffer was seen
 * and with which counters; the group log copies the same decoded values, so IndexOf can match one
 * to the other. Each recorder has its own mutex because the test reads its state while frames
 * arrive. Open creates the device that Configure and LendAll then work on, and buffers circulate
 * because the consumer queues each one again unless told to hold it.
 */
#include "device_board.h"


#include <any>
#include <filesystem>
#include <sstream>

#include "aligned_memory.h"
#include "bench_figures.h"
#include "board_rig.h"
#include "thread_list.h"

namespace device_test {

using namespace TofFramework;

// Profiles count from 1, so profile 4 reads modes[3]; the caller must pass 1 to 6. Unused MHz
// slots are 0.
const Mode& ModeOf(uint8_t profile) {
  static const Mode modes[6] = {
      {1, 1, {200.0, 0, 0}},
      {2, 2, {200.0, 166.666667, 0}},
      {3, 3, {200.0, 177.777778, 133.333333}},
      {4, 2, {200.0, 166.666667, 0}},
      {5, 3, {200.0, 177.777778, 133.333333}},
      {6, 3, {200.0, 185.714286, 157.142857}},
  };
  return modes[profile - 1];
}

const Stream::PixelFormat& FormatOf(int frequencies) {
  return frequencies == 1   ? Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P
         : frequencies == 2 ? Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_2F
                            : Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_3F;
}

// ---- Processing and consumer ---------------------------------------------------

namespace {
// A function, so that the option is already set when the base class is constructed from it.
TofTesting::FakeProcessingOptions Decoding() {
  TofTesting::FakeProcessingOptions options;
  options.decodeStatusLines = true;
  return options;
}
}  // namespace

RecordingProcessing::RecordingProcessing() : FakeProcessing(Decoding()) {}

int RecordingProcessing::checkFrameStatus(Buffer* buffer, BufferEvent& event) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Set and announced before the wait, so WaitAtGate wakes once a check is really held. With the
    // gate open this stores false and the wait returns at once.
    waiting_ = gateClosed_;
    gateChanged_.notify_all();
    gateChanged_.wait(lock, [this] { return !gateClosed_; });
    waiting_ = false;
  }
  // Runs outside the lock, so a slow check does not block the test's calls. The entry is made
  // afterwards and so holds what this call left in the metadata and the event.
  const int result = FakeProcessing::checkFrameStatus(buffer, event);
  std::lock_guard<std::mutex> lock(mutex_);
  checks_.push_back({buffer, buffer->metadata->frameCounter, buffer->metadata->frequencyIndex,
                     buffer->metadata->subframeIndex, event.event});
  return result;
}

std::vector<RecordingProcessing::Check> RecordingProcessing::Checks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return checks_;
}

void RecordingProcessing::Gate(bool closed) {
  std::lock_guard<std::mutex> lock(mutex_);
  gateClosed_ = closed;
  // One condition variable serves both the held check and WaitAtGate, hence notify_all; each
  // waiter tests its own predicate.
  gateChanged_.notify_all();
}

bool RecordingProcessing::WaitAtGate(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return gateChanged_.wait_for(lock, timeout, [this] { return waiting_; });
}

void RecordingProcessing::ClearChecks() {
  std::lock_guard<std::mutex> lock(mutex_);
  checks_.clear();
}

// All four values must match, as a buffer comes round again with other counters. The first match
// wins, so an earlier check with equal values hides a later one.
int RecordingProcessing::IndexOf(const Frame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < checks_.size(); ++i) {
    const Check& c = checks_[i];
    if (c.buffer == frame.buffer && c.counter == frame.status.frameCounter &&
        c.frequency == frame.status.frequencyIndex && c.subFrame == frame.status.subFrameIndex)
      return int(i);
  }
  return -1;
}

// ---- Consumer ----------------------------------------------------------------

void Consumer::Take(std::vector<Buffer*> buffers) {
  Group group;
  for (Buffer* b : buffers) {
    Frame frame;
    frame.buffer = b;
    frame.offset = b->offset;
    frame.size = b->size;
    // Without metadata, or without the decoded record, the frame keeps its default status.
    if (b->metadata) {
      frame.exposureMs = b->metadata->exposure.value_or(0.0f);
      const auto record = b->metadata->values.find("metadata");
      if (record != b->metadata->values.end())
        frame.status = *std::any_cast<std::shared_ptr<QX77R4IppOpencl::Metadata>>(record->second);
    }
    group.push_back(frame);
  }
  // Held until the group is stored, so a test woken for this group finds its buffers already
  // queued again or in held_.
  std::lock_guard<std::mutex> lock(mutex_);
  for (Buffer* b : buffers) {
    if (b->buffer == nullptr) ADD_FAILURE() << b->label << " emitted without frame memory";
    if (hold_) {
      held_.push_back(b);
      continue;
    }
    QX77R4IppOpencl::alignedFree(b->buffer);
    b->buffer = nullptr;
    EXPECT_EQ(device_->queueBuffer(b), 0);
  }
  groups_.push_back(std::move(group));
  changed_.notify_all();
}

bool Consumer::WaitForGroups(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return groups_.size() >= n; });
}

size_t Consumer::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return groups_.size();
}

std::vector<Group> Consumer::Groups() {
  std::lock_guard<std::mutex> lock(mutex_);
  return groups_;
}

void Consumer::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  groups_.clear();
}

void Consumer::Hold(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = hold;
}

// Hold(false) affects later groups only; buffers already held come back through this call.
void Consumer::ReleaseHeld() {
  std::vector<Buffer*> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Emptied under the lock but queued after it, so Take can run while the buffers go back.
    held.swap(held_);
  }
  for (Buffer* b : held) {
    QX77R4IppOpencl::alignedFree(b->buffer);
    b->buffer = nullptr;
    EXPECT_EQ(device_->queueBuffer(b), 0);
  }
}

std::string CheckGroup(const Group& group, int frequencies) {
  std::ostringstream why;
  // Returning here also keeps group[0] below from being read on an empty group.
  if (group.size() != size_t(3 * frequencies)) {
    why << group.size() << " frames";
    return why.str();
  }
  const uint16_t first = group[0].status.frameCounter;
  for (size_t i = 0; i < group.size(); ++i) {
    const QX77R4IppOpencl::Metadata& s = group[i].status;
    // Three sub-frames per frequency: with two frequencies, frame 4 must have f 1, e 2 and counter
    // first + 1. The cast lets the counter wrap, so 65535 is followed by 0.
    const unsigned f = unsigned(i / 3), e = unsigned(i % 3) + 1;
    if (s.frequencyIndex != f || s.subFrameIndex != e || s.frameCounter != uint16_t(first + f))
      why << "frame " << i << " is f " << unsigned(s.frequencyIndex) << " e " << unsigned(s.subFrameIndex)
          << " counter " << s.frameCounter << " after " << first << "; ";
    // 600 pixels of 12 packed bits make 900 bytes a row, and 1614 rows make 1452600 bytes.
    if (group[i].size != 900 * 1614) why << "frame " << i << " of " << group[i].size << " bytes; ";
  }
  return why.str();
}

DeviceBoard::DeviceBoard() = default;
DeviceBoard::~DeviceBoard() = default;

void DeviceBoard::TearDown() {
  // The consumer goes before the device, so no group reaches it during close. The processing goes
  // after the device, which was given its raw pointer.
  consumer.reset();
  if (device) device->close();
  device.reset();
  processing.reset();
  // Also after a test that destroyed the device without closing it.
  BrenixCapturePlatform::destroyInstance();
  SensorBoard::TearDown();
}

void DeviceBoard::Make(uint32_t count) {
  CapturePlatformSource platform = brenixCapturePlatform();
  // The capture keeps the former function under its own name; calling platform.destroyInstance
  // inside would lead back to this wrapper.
  platform.destroyInstance = [this, destroy = platform.destroyInstance] {
    destroy();
    ++platformsDestroyed;
  };
  device = std::make_unique<BrenixVideoDevice>(platform, captureClock);
  processing = std::make_unique<RecordingProcessing>();
  device->setProcessing(processing.get());
  consumer = std::make_unique<Consumer>(device.get());
  device->bufferReady.connect(consumer.get(), [this](std::vector<Buffer*> list) { consumer->Take(list); });
  ASSERT_EQ(device->allocateBuffers(count, &buffers, 64), 0);
}

int DeviceBoard::Open(const std::string& sensorMembers, uint32_t count, const std::string& moreDevices) {
  // The comma is added only when more devices follow, to keep the device list well formed.
  StartBoard(SensorEntry(sensorMembers) + (moreDevices.empty() ? "" : ", ") + moreDevices);
  EXPECT_TRUE(board_rig::SendBoardFrames(shared, usb));
  Make(count);
  return device->open();
}

void DeviceBoard::Configure(uint8_t profile, double exposureMs) {
  const Mode& mode = ModeOf(profile);
  const Stream::PixelFormat& format = FormatOf(mode.frequencies);
  // The device and the processing must get the same format and size, so the processing is
  // configured with them below.
  ASSERT_EQ(device->setFormat(format, W600xH1614), 0);
  ::Control<unsigned char> profileControl(CTRL_ID_PROFILE, profile);
  ::Control<double> exposure(CTRL_ID_EXPOSURE, exposureMs);
  ASSERT_EQ(device->setControls({&profileControl, &exposure}), 0);
  ProcessingConfiguration config;
  config.inputs.push_back({"Raw", format, W600xH1614});
  ASSERT_EQ(processing->configure(config), 0);
}

void DeviceBoard::LendAll() {
  for (Buffer* b : buffers) ASSERT_EQ(device->queueBuffer(b), 0);
}

// Cut to 16 bits to compare directly with the counters in the frames.
uint16_t DeviceBoard::NextCounter() { return uint16_t(board_rig::Field(Control("SENSOR 1 STATE"), "counter")); }

qzrsim_usb_fn_state_t DeviceBoard::UsbState() {
  qzrsim_usb_fn_state_t state{};
  EXPECT_EQ(usb.state(0, 0, &state), 0);
  return state;
}

int DeviceBoard::Threads() { return threadlist::running(); }

std::chrono::microseconds DeviceBoard::CaptureThreadCpu() {
  const int thread = board_rig::CaptureThreadId();
  // Thread id 0 means no capture thread. Seconds become whole microseconds: 0.5 gives 500000.
  return std::chrono::microseconds(thread == 0 ? 0 : int64_t(benchcommon::threadCpuSecondsOf(thread) * 1e6));
}

}  // namespace device_test

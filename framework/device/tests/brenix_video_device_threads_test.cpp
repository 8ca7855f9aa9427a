// The camera device's threads on the simulated board: start and stop in
// every order, starts that fail, what a stop leaves, a grab that waits or
// keeps failing, and destruction after a failed open. Each stop must leave
// no thread and no frame memory, the sensor in standby and USB capture
// stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_rig.h"
#include "device_board.h"
#include "log_capture.h"
#include "wait_until.h"

namespace device_test {
namespace {

using namespace TofFramework;
using namespace std::chrono_literals;

constexpr int kUsbIoError = -1;  // LIBUSB_ERROR_IO
constexpr int kStartRequest = 0xF0;

// The capture thread's clock: a pause after a failed grab is noted and
// passes at once; while held, a pause ends only when the thread is woken.
class PauseClock : public TxClock {
 public:
  time_point now() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return now_;
  }
  void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point deadline) override {
    std::unique_lock<std::mutex> guard(mutex_);
    if (held_) {
      pausing_ = true;
      guard.unlock();
      wake.wait(lock);
      return;
    }
    pausesMs_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_).count());
    now_ = deadline;
  }
  void Hold() {
    std::lock_guard<std::mutex> guard(mutex_);
    held_ = true;
  }
  std::vector<int64_t> PausesMs() {
    std::lock_guard<std::mutex> guard(mutex_);
    return pausesMs_;
  }
  bool Pausing() {
    std::lock_guard<std::mutex> guard(mutex_);
    return pausing_;
  }

 private:
  std::mutex mutex_;
  time_point now_ = time_point() + std::chrono::hours(1);
  std::vector<int64_t> pausesMs_;
  bool held_ = false;
  bool pausing_ = false;
};

class DeviceThreads : public DeviceBoard {
 protected:
  // What a stop must leave.
  void ExpectStopped(int threadsBefore, const char* where) {
    SCOPED_TRACE(where);
    // A joined thread can stay listed until the kernel has reaped it.
    EXPECT_TRUE(waitUntil([&] { return Threads() == threadsBefore; })) << Threads() << " threads";
    EXPECT_EQ(Fsm(), 7u) << "sensor in standby";
    EXPECT_EQ(UsbState().running, 0) << "USB capture stopped";
    for (Buffer* b : buffers) EXPECT_EQ(b->buffer, nullptr) << b->label << " keeps frame memory";
  }

  // Why the device's grabs fail, as it answers the control.
  std::string GrabFailure() {
    ::Control<std::string> failure(CTRL_ID_CAPTURE_FAILURE, "");
    EXPECT_EQ(device->getControl(&failure), 0);
    return failure.value;
  }

  PauseClock clock;  // the device's when a test gives it; outlives the device
};

TEST_F(DeviceThreads, StartStopStartAndStopsThatFindNothingRunning) {
  ASSERT_EQ(Open(), 0);
  Configure(5);
  const int threads = Threads();
  EXPECT_EQ(device->stopCapture(), 22) << "stop without start";
  LendAll();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    consumer->Clear();
    ASSERT_EQ(device->startCapture(), 0);
    EXPECT_EQ(device->startCapture(), 22) << "already capturing";
    ASSERT_TRUE(consumer->WaitForGroups(3));
    ASSERT_EQ(device->stopCapture(), 0);
    ExpectStopped(threads, "after the stop");
    EXPECT_EQ(device->stopCapture(), 22) << "second stop";
    for (const Group& g : consumer->Groups()) EXPECT_EQ(CheckGroup(g, 3), "");
  }
}

TEST_F(DeviceThreads, StopDropsFramesNotYetHandedOn) {
  ASSERT_EQ(Open(), 0);
  Configure(1);
  const int threads = Threads();
  LendAll();
  // The dispatch thread stands at its first frame while the capture thread
  // fills every other buffer.
  processing->Gate(true);
  ASSERT_EQ(device->startCapture(), 0);
  ASSERT_TRUE(processing->WaitAtGate());
  ASSERT_TRUE(waitUntil([&] { return UsbState().frames >= buffers.size(); }));
  // Opened once the stop has ended the capture thread and waits for the dispatch thread.
  std::thread opener([&] {
    EXPECT_TRUE(waitUntil([] { return board_rig::CaptureThreadId() == 0; }));
    processing->Gate(false);
  });
  ASSERT_EQ(device->stopCapture(), 0);
  opener.join();
  ExpectStopped(threads, "with frames waiting for the dispatch thread");

  // Their buffers were lent again: the next start fills them.
  consumer->Clear();
  ASSERT_EQ(device->startCapture(), 0);
  ASSERT_TRUE(consumer->WaitForGroups(5));
  ASSERT_EQ(device->stopCapture(), 0);
  for (const Group& g : consumer->Groups()) EXPECT_EQ(CheckGroup(g, 1), "");
  ExpectStopped(threads, "after the second stop");
}

TEST_F(DeviceThreads, StopWhileThePipelineHoldsEveryBuffer) {
  ASSERT_EQ(Open(R"("paced": false)", 6), 0);
  Configure(1);
  const int threads = Threads();
  consumer->Hold(true);
  LendAll();
  ASSERT_EQ(device->startCapture(), 0);
  ASSERT_TRUE(consumer->WaitForGroups(2));
  // The capture thread waits for a buffer without using the processor.
  const auto before = CaptureThreadCpu();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(CaptureThreadCpu() - before, 50ms) << "the idle capture thread polls";
  ASSERT_EQ(device->stopCapture(), 0);
  EXPECT_TRUE(waitUntil([&] { return Threads() == threads; })) << Threads() << " threads";
  consumer->ReleaseHeld();
  ExpectStopped(threads, "after the held buffers came back");
}

TEST_F(DeviceThreads, LendingDoesNotWaitForAGrab) {
  ASSERT_EQ(Open(R"("paced": false)", 2), 0);
  Configure(1);
  // One buffer lent: the capture thread takes it and waits in its grab
  // while no data comes for three seconds.
  ASSERT_EQ(usb.push_gap(0, 0, 3000), 0);
  ASSERT_EQ(device->queueBuffer(buffers[0]), 0);
  ASSERT_EQ(device->startCapture(), 0);
  ASSERT_TRUE(waitUntil([&] { return UsbState().readers == 1; }));
  ASSERT_EQ(device->queueBuffer(buffers[1]), 0);
  const qzrsim_usb_fn_state_t after = UsbState();
  EXPECT_EQ(after.readers, 1) << "lending waited for the grab";
  EXPECT_EQ(after.frames, 0u) << "lending waited for the grab";
  ASSERT_EQ(device->stopCapture(), 0);
}

// Failed grabs in a row: from the second on, each is followed by a pause
// twice as long as the one before, up to a second, and the log has the first
// and then one line per 5 s. The pauses run on the test's clock, so they are
// seen as the thread takes them, whatever the host's speed.
TEST_F(DeviceThreads, AGrabThatKeepsFailingNeitherSpinsNorFloodsTheLog) {
  captureClock = &clock;
  ASSERT_EQ(Open(), 0);
  Configure(1);
  LogCapture log;
  // Set before the first start, which flushes nothing: every one fails a grab.
  ASSERT_EQ(usb.fail_bulk(0, 0, kUsbIoError, 14), 0);
  ASSERT_EQ(device->startCapture(), 0);
  // Lent once the sensor streams, so the grabs begin then: the one after the
  // failures finds frames coming, however long the sensor took to start (a
  // grab before would wait out the USB time-out and fail once more).
  LendAll();
  ASSERT_TRUE(consumer->WaitForGroups(3));
  ASSERT_EQ(device->stopCapture(), 0);
  // No pause after the first failure, then 10 ms doubling up to a second.
  EXPECT_EQ(clock.PausesMs(), (std::vector<int64_t>{10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 1000, 1000, 1000}));
  // The first failure, and the 13th, 5270 ms after it.
  EXPECT_EQ(log.count(google::GLOG_ERROR, "Error Get Frame: "), 2) << log.all();
  EXPECT_EQ(log.count(google::GLOG_ERROR, "(13 failed grabs in a row)"), 1) << log.all();
  EXPECT_TRUE(log.has(google::GLOG_INFO, "Frames again after 14 failed grabs")) << log.all();
  EXPECT_EQ(GrabFailure(), "") << "frames came again";

  // A stop in the middle of a pause ends it: held, a pause ends only when
  // the thread is woken.
  clock.Hold();
  ASSERT_EQ(usb.fail_bulk(0, 0, kUsbIoError, 1000000), 0);
  ASSERT_EQ(device->startCapture(), 0);
  ASSERT_TRUE(waitUntil([&] { return clock.Pausing(); }));
  EXPECT_EQ(GrabFailure(), "Error Get Frame: [16] usb bulk i/o error") << "what the device says while grabs fail";
  EXPECT_EQ(device->stopCapture(), 0);
  EXPECT_EQ(usb.fail_bulk(0, 0, kUsbIoError, 0), 0);
}

TEST_F(DeviceThreads, FailedStartsUndoWhatTheyBegan) {
  ASSERT_EQ(Open(R"("paced": false, "faults": ["error cmd=START_STREAM value=0x21"])"), 0);
  Configure(1);
  const int threads = Threads();
  LendAll();
  LogCapture log;
  ASSERT_EQ(usb.fail_ctrl(0, kStartRequest, kUsbIoError, 1), 0);
  EXPECT_EQ(device->startCapture(), 22) << "USB capture does not start";
  ExpectStopped(threads, "after the failed USB start");
  EXPECT_TRUE(log.has(google::GLOG_ERROR, "USB capture start")) << log.all();

  EXPECT_EQ(device->startCapture(), 22) << "the sensor does not start streaming";
  ExpectStopped(threads, "after the failed streaming start");
  EXPECT_TRUE(log.has(google::GLOG_ERROR, "Sensor start")) << log.all();

  // The fault was for one start: the next one works.
  consumer->Clear();
  ASSERT_EQ(device->startCapture(), 0);
  ASSERT_TRUE(consumer->WaitForGroups(2));
  ASSERT_EQ(device->stopCapture(), 0);
  ExpectStopped(threads, "after a good start and stop");
}

TEST_F(DeviceThreads, AFailedSensorStopStillStopsUsbCapture) {
  ASSERT_EQ(Open(R"("paced": false, "faults": ["error cmd=STOP_STREAM value=0x22"])"), 0);
  Configure(1);
  const int threads = Threads();
  LendAll();
  ASSERT_EQ(device->startCapture(), 0);
  ASSERT_TRUE(consumer->WaitForGroups(1));
  LogCapture log;
  EXPECT_EQ(device->stopCapture(), 22);
  EXPECT_TRUE(log.has(google::GLOG_ERROR, "Sensor stop")) << log.all();
  ExpectStopped(threads, "after the failed sensor stop");
}

// A stop that fails gives its own first failure, whatever another thread
// left on the process-wide stack before it, and with it whether the board
// answered: by the board library's code, not by the text.
TEST_F(DeviceThreads, AFailedStopGivesItsOwnFailureAndWhetherTheBoardAnswered) {
  ASSERT_EQ(Open(), 0);
  Configure(1);
  LendAll();
  const std::string sensorError = "[Quillfin]: WarningCode: 0x0000, ErrorCode: 0x0022";
  const auto armSensorError = [&] {
    EXPECT_EQ(Control("SENSOR 1 FAULT error cmd=STOP_STREAM value=0x22").rfind("OK", 0), 0u);
  };
  const struct {
    const char* what;
    std::function<void()> arm;
    std::string text;
    bool unanswered;
  } cases[] = {
      {"the board reports an error", [&] { armSensorError(); }, sensorError, false},
      {"another thread's text is on the stack before it",
       [&] {
         armSensorError();
         std::thread([] { stackError({"[131090] clt: request cancel, closing/unrecoverable error", 0x20012}); })
             .join();
       },
       sensorError, false},
      // Last: the connection to the board server is gone after it.
      {"the board server does not answer", [&] { EXPECT_EQ(Control("FAULT close").rfind("OK", 0), 0u); },
       "[131091] clt: remote closed cancel before request completed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    consumer->Clear();
    ASSERT_EQ(device->startCapture(), 0);
    ASSERT_TRUE(consumer->WaitForGroups(1));
    c.arm();
    EXPECT_EQ(device->stopCapture(), 22);
    const std::vector<StackedError> stacked = CHexLinkv2::takeStackedErrors();
    ASSERT_FALSE(stacked.empty());
    EXPECT_EQ(stacked.back().text, c.text);
    EXPECT_EQ(stacked.back().unanswered(), c.unanswered) << std::hex << stacked.back().nativeCode;
  }
}

TEST_F(DeviceThreads, DestructionAfterAFailedOpen) {
  // A sanitizer's own thread starts with the first thread of the process.
  std::thread([] {}).join();
  const int threads = Threads();
  EXPECT_EQ(Open(R"("paced": false, "faults": ["bad_patch"])"), 22);
  EXPECT_EQ(platformsDestroyed, 1);
  EXPECT_EQ(device->startCapture(), 22);
  EXPECT_EQ(device->stopCapture(), 22);
  consumer.reset();
  device.reset();
  EXPECT_TRUE(waitUntil([&] { return Threads() == threads; })) << Threads() << " threads";
}

TEST_F(DeviceThreads, DestructionWhileCapturingStopsFirst) {
  ASSERT_EQ(Open(), 0);
  Configure(3);
  LendAll();
  ASSERT_EQ(device->startCapture(), 0);
  ASSERT_TRUE(consumer->WaitForGroups(1));
  const uint64_t stopsBefore = UsbState().stops;
  device.reset();
  EXPECT_EQ(Fsm(), 7u);
  EXPECT_GT(UsbState().stops, stopsBefore);
}

}  // namespace
}  // namespace device_test

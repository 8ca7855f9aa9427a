// The camera device of the Brenix module: binds hexlink-x64 when it is made,
// brings the capture platform up when it is opened, offers the raw stream
// "Sensor", maps the sensor controls onto the sensor driver and, while it
// captures, runs two threads: the capture thread grabs USB frames into the
// buffers the pipeline lends it, the dispatch thread asks the processing
// where each one stands in its frequency sequence and emits complete
// sequences on bufferReady.
//
// Threads and locks: open, close, controls, start, stop and queueBuffer come
// from the caller's threads; bufferReady is emitted on the dispatch thread
// with no device lock held, and its receivers may call queueBuffer. The
// capture-queue mutex guards the buffers waiting to be filled, the dispatch
// mutex the filled ones waiting to be classified; no thread holds both, and
// a grab holds neither. The failure mutex guards the failing grab's text
// only, and is taken with no other lock held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "abstract_video_device.h"
#include "hexlink_binding.h"
#include "quillfin_sensor.h"
#include "tx_driver.h"

namespace TofFramework {

// What the device uses of the process-wide capture platform: the bring-up,
// and what it then reads of the platform.
class CapturePlatformPort {
 public:
  virtual ~CapturePlatformPort() = default;
  // The bring-up: 0 or the first failing code; may throw.
  virtual int64_t initialize(uint32_t streamingMode, uint64_t captureParameter, int64_t boardId) = 0;
  virtual QuillfinSensor* sensor() = 0;
  virtual HexLinkCapture* captureStream() = 0;
  // False when the module has no Tx board.
  virtual bool txIdentity(TxIdentity* identity) = 0;
  virtual void setTxFaultPolicy(uint8_t policy) = 0;
  virtual std::string calibrationId() = 0;
};

// Gives the process-wide platform, made on first use (null when none can be
// made), and destroys it.
struct CapturePlatformSource {
  std::function<CapturePlatformPort*()> instance;
  std::function<void()> destroyInstance;
};

// The process-wide BrenixCapturePlatform.
CapturePlatformSource brenixCapturePlatform();

class BrenixVideoDevice : public AbstractVideoDevice {
 public:
  // Memory allocated for every frame: what the device access library needs
  // for the capture stream's one-buffer size.
  static constexpr uint32_t kFrameSize = 0x198000;
  static constexpr uint32_t kOneBufferSize = 1626912;

  // Binds hexlink-x64 from the working folder; a failed binding is logged
  // and the device is made all the same (its open fails). Its platform is
  // the process-wide BrenixCapturePlatform unless another is given. The
  // capture thread's pauses after failed grabs, and the spacing of their log
  // lines, go by captureClock (null: the steady clock).
  BrenixVideoDevice();
  explicit BrenixVideoDevice(CapturePlatformSource platform, TxClock* captureClock = nullptr);
  // Does not close: its owner closes it. A capture still running is stopped.
  ~BrenixVideoDevice() override;

  // 0; 22 when the bring-up or the sensor set-up fails; -1 when they throw.
  int open() override;
  int close() override;
  // 22 before a successful open, while capturing, or when USB capture or
  // streaming does not start (what was started is stopped again).
  int startCapture() override;
  // 22 before a successful open or without a running capture; otherwise the
  // threads end, frames not yet handed on are freed and their buffers queued
  // again, the sensor stops streaming and USB capture stops (22 when either
  // fails).
  int stopCapture() override;
  int queueBuffer(Buffer* buffer) override;
  int allocateBuffers(uint32_t count, std::vector<Buffer*>* buffers, int32_t alignment) override;
  std::vector<Stream::StreamInfo*> getStreamInfos() override;
  int setFormat(const Stream::PixelFormat& format, const Size& size) override;
  int getDefectivePixels(std::vector<std::pair<int32_t, int32_t>>* pixels) override;
  int setControls(const std::vector<IControlId*>& controls) override;
  // Answers CTRL_ID_EXPOSURE (a Control<double>, ms) with context 0's long
  // exposure, and CTRL_ID_CAPTURE_FAILURE (a Control<std::string>) with why
  // the grabs of this capture fail ("" once one has succeeded).
  int getControl(IControlId* control) override;

 private:
  static Buffer* makeBuffer(uint32_t index);
  // The Tx lines only with a Tx board's identity.
  void dumpIdentity(const TxIdentity* tx);
  void setExposure(double ms);
  void captureThread();
  void dispatchThread();
  // Fills the buffer with the next frame; false with the reason when that failed.
  bool grab(Buffer* buffer, std::string* failure);
  // Frees the buffer's frame memory and queues it for filling again.
  void giveBack(Buffer* buffer);
  bool capturing() const { return captureThread_.joinable() || dispatchThread_.joinable(); }
  // Ends and joins both threads, then gives back every buffer they held.
  void endThreads();
  // Runs one step of a start or stop and gives its status. What the step
  // stacks is told apart from what was on the process-wide error stack
  // before it; a failure is logged, and its first text (the oldest it
  // stacked) goes into *failure unless an earlier step's is there.
  int64_t runStep(const char* what, const std::function<int64_t()>& step, StackedError* failure);
  void releasePlatform();

  // Notes the failing grab's text for CTRL_ID_CAPTURE_FAILURE ("" clears it).
  void setGrabFailure(const std::string& text);

  CapturePlatformSource source_;
  TxClock* clock_;                           // the capture thread's
  CapturePlatformPort* platform_ = nullptr;  // null while closed
  bool testMode_ = false;                    // only logged

  std::mutex captureMutex_;
  std::condition_variable captureWake_;
  std::deque<Buffer*> captureQueue_;

  std::vector<Buffer*> pending_;  // the sequence being collected; dispatch thread only
  Stream::StreamInfo sensorStream_;
  std::vector<Stream::StreamInfo*> streams_;
  HexLinkCapture* capture_ = nullptr;

  std::thread captureThread_;
  std::thread dispatchThread_;

  std::mutex dispatchMutex_;
  std::condition_variable dispatchWake_;
  std::deque<Buffer*> dispatchQueue_;

  std::mutex failureMutex_;
  std::string grabFailure_;  // under failureMutex_

  std::atomic<bool> captureStop_{false};
  std::atomic<bool> dispatchStop_{false};
  bool notOpened_ = true;
};

}  // namespace TofFramework

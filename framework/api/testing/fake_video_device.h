// A camera device without hardware: buffers lent to it are filled with
// aligned memory and emitted in groups on its own capture thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "abstract_video_device.h"
#include "call_log.h"

namespace TofTesting {

struct FakeVideoDeviceOptions {
    int openResult = 0;   // what open returns
    int startResult = 0;  // non-zero: startCapture returns it and starts nothing
    bool capture = true;  // false: started without a capture thread; the test emits the lists
    int defectivePixelsResult = 0;
    std::vector<std::pair<int32_t, int32_t>> defectivePixels;
    std::set<int32_t> failingControlIds;  // setControls and getControl return 22 for these
    int64_t frameBytes = 4096;            // image memory given to each filled buffer
    // Buffers per emitted list while no processing is set; 0 means the
    // current format's frame x subframe.
    uint32_t groupSize = 0;
    std::chrono::microseconds framePeriod{0};  // pause after each filled buffer
    // What CTRL_ID_CAPTURE_FAILURE reads ("" when not given).
    std::function<std::string()> captureFailure;
    Size sensorSize = TofFramework::W600xH1614;  // the one size "Sensor" offers for each format
    // Fills a buffer taken from the queue: puts a frame in fresh memory from
    // QX77R4IppOpencl::alignedAlloc (the alignment given) into buffer, offset
    // and size. Runs on the capture thread. When not given, frameBytes of one
    // byte value per frame.
    std::function<void(Buffer& buffer, uint64_t alignment)> frameSource;
    // Calls seen ("device.open", "device.startCapture", "device.stopCapture",
    // "device.setFormat", "device.setControl <id>", "device.close",
    // "device.destroyed"); made when not given.
    std::shared_ptr<CallLog> log;
};

// With a processing set (AbstractVideoDevice::setProcessing) every filled
// buffer's place in its sequence comes from IPPInterface::checkFrameStatus and
// groups are formed as the camera device forms them; without one, every
// groupSize buffers form a group. An emitted list's image memory belongs to
// the receiver (free it with QX77R4IppOpencl::alignedFree). Destroying the
// device while it captures ends the process, as a real device's threads do.
class FakeVideoDevice : public TofFramework::AbstractVideoDevice {
public:
    explicit FakeVideoDevice(FakeVideoDeviceOptions options = {});
    ~FakeVideoDevice() override;

    int open() override;
    int close() override;
    int startCapture() override;
    int stopCapture() override;
    int queueBuffer(Buffer* buffer) override;
    int allocateBuffers(uint32_t count, std::vector<Buffer*>* buffers, int32_t alignment) override;
    std::vector<TofFramework::Stream::StreamInfo*> getStreamInfos() override;
    int setFormat(const TofFramework::Stream::PixelFormat& format, const Size& size) override;
    int getDefectivePixels(std::vector<std::pair<int32_t, int32_t>>* pixels) override;
    int setControls(const std::vector<IControlId*>& controls) override;
    // Answers CTRL_ID_EXPOSURE (a Control<double>) with the last exposure
    // set, and CTRL_ID_CAPTURE_FAILURE (a Control<std::string>) with the
    // option's text.
    int getControl(IControlId* control) override;

    // The last value set for each control id whose value is a bool, an
    // integer or a double.
    std::map<int32_t, double> controlValues() const;
    // Exposures set, in order.
    std::vector<double> exposures() const;

    CallLog& log() { return *log_; }
    bool capturing() const { return capturing_.load(); }
    int emittedLists() const { return emitted_.load(); }
    int queuedBuffers() const { return queued_.load(); }
    TofFramework::Stream::PixelFormat format() const;

private:
    void captureLoop();
    void fill(Buffer* buffer);
    void giveBack(Buffer* buffer);  // frees its memory and queues it again
    void emitPending();

    FakeVideoDeviceOptions options_;
    std::shared_ptr<CallLog> log_;
    TofFramework::Stream::StreamInfo sensor_;
    std::vector<TofFramework::Stream::StreamInfo*> streamInfos_;

    mutable std::mutex mutex_;  // guards queue_, stop_, the control values and the format
    std::condition_variable wake_;
    std::deque<Buffer*> queue_;
    bool stop_ = false;
    double exposure_ = 0.0;
    std::map<int32_t, double> controlValues_;
    std::vector<double> exposures_;

    std::vector<Buffer*> pending_;  // capture thread only
    uint32_t filledCount_ = 0;     // capture thread only
    std::thread thread_;
    std::atomic<bool> capturing_{false};
    std::atomic<int> emitted_{0};
    std::atomic<int> queued_{0};
};

}  // namespace TofTesting

#include "brenix_video_device.h"

#include <glog/logging.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>

#include "aligned_memory.h"
#include "brenix_capture_platform.h"
#include "ipp_interface.h"
#include "tof_utils.h"

namespace TofFramework {

using QX77R4IppOpencl::alignedAlloc;
using QX77R4IppOpencl::alignedFree;

namespace {

// What open asks of the bring-up: streaming mode, capture parameter, board.
constexpr uint32_t kStreamingMode = 1;
constexpr uint64_t kCaptureParameter = 18;
constexpr int64_t kBoardId = 0;
constexpr uint8_t kOpenProfile = 1;
constexpr uint8_t kStopOnFaultPolicy = 0;
// Format of a grab: the payload behind the frame header.
constexpr uint32_t kPayloadFormat = 81;
// Bytes at the end of a payload that are not the sensor's.
constexpr uint32_t kPayloadTrailer = 8;

const char kStars[] = "**********************************************";

// Priorities where the system allows them: the process's high class, and
// the capture thread above it. Linux has no class for a whole process: the
// class is the nice value of the camera's threads (the processing's too),
// not of the main thread, whose drawing must not outrank them.
constexpr int kHighClassNice = -5;
constexpr int kHighestThreadNice = -7;

// Sets the nice value of a task; a refusal is logged once per process and text.
void setNice(pid_t task, int nice, const char* failure, std::once_flag& logged) {
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(task), nice) == 0) return;
  const int err = errno;
  std::call_once(logged, [&] { LOG(ERROR) << failure << std::strerror(err); });
}

std::once_flag captureLogged, dispatchLogged;

// Consecutive failed grabs: the first is logged at once, then at most one
// line per interval; from the second on the thread waits before the next
// try, longer each time, so a stream that is gone costs neither a core nor
// the log. Time is the capture thread's clock.
class GrabFailures {
 public:
  static constexpr auto kLogInterval = std::chrono::seconds(5);
  static constexpr auto kFirstPause = std::chrono::milliseconds(10);
  static constexpr auto kLongestPause = std::chrono::milliseconds(1000);

  explicit GrabFailures(TxClock& clock) : clock_(clock) {}

  void failed(const std::string& line) {
    const auto now = clock_.now();
    if (++count_ == 1) {
      LOG(ERROR) << line;
      logged_ = now;
    } else if (now - logged_ >= kLogInterval) {
      LOG(ERROR) << line << " (" << count_ << " failed grabs in a row)";
      logged_ = now;
    }
  }
  // True when grabs had failed before this one.
  bool succeeded() {
    if (count_ > 1) LOG(INFO) << "Frames again after " << count_ << " failed grabs";
    return std::exchange(count_, 0) != 0;
  }
  // How long to wait before the next grab.
  std::chrono::milliseconds pause() const {
    if (count_ < 2) return std::chrono::milliseconds(0);
    const int shift = static_cast<int>(std::min<uint64_t>(count_ - 2, 10));
    return std::min<std::chrono::milliseconds>(kFirstPause * (1 << shift), kLongestPause);
  }

 private:
  TxClock& clock_;
  uint64_t count_ = 0;
  TxClock::time_point logged_;
};

// The value of a control of the given type, or null with the refusal logged.
template <typename T>
T* valueOf(IControlId* control) {
  if (auto* typed = controlAs<T>(control)) return &typed->value;
  LOG(ERROR) << "Control " << control->id << " does not hold the value type of its id";
  return nullptr;
}

// Contexts whose exposure follows the raw format: one per modulation
// frequency (codes 3, 4 and 5); 0 for another format.
int exposureContexts(const Stream::PixelFormat& format) {
  switch (format.code) {
    case 3: return 1;
    case 4: return 2;
    case 5: return 3;
    default: return 0;
  }
}

// The device's view of BrenixCapturePlatform.
class ProcessPlatform : public CapturePlatformPort {
 public:
  explicit ProcessPlatform(BrenixCapturePlatform* platform) : platform_(platform) {}
  int64_t initialize(uint32_t streamingMode, uint64_t captureParameter, int64_t boardId) override {
    return platform_->initialize(streamingMode, captureParameter, boardId);
  }
  QuillfinSensor* sensor() override { return platform_->sensor.get(); }
  HexLinkCapture* captureStream() override { return platform_->capture; }
  bool txIdentity(TxIdentity* identity) override {
    if (!platform_->tx) return false;
    platform_->tx->readEepromId(identity);
    return true;
  }
  void setTxFaultPolicy(uint8_t policy) override { platform_->txFaultPolicy = policy; }
  std::string calibrationId() override { return platform_->calibrationId; }

 private:
  BrenixCapturePlatform* platform_;
};

}  // namespace

CapturePlatformSource brenixCapturePlatform() {
  auto port = std::make_shared<std::unique_ptr<ProcessPlatform>>();
  return {[port]() -> CapturePlatformPort* {
            if (!*port) *port = std::make_unique<ProcessPlatform>(BrenixCapturePlatform::instance());
            return port->get();
          },
          [port] {
            port->reset();
            BrenixCapturePlatform::destroyInstance();
          }};
}

BrenixVideoDevice::BrenixVideoDevice() : BrenixVideoDevice(brenixCapturePlatform()) {}

BrenixVideoDevice::BrenixVideoDevice(CapturePlatformSource platform, TxClock* captureClock)
    : source_(std::move(platform)),
      clock_(captureClock != nullptr ? captureClock : &TxClock::steady()),
      sensorStream_("Sensor",
                    {Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P,
                     Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_2F,
                     Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_3F},
                    {{Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P, {W600xH1614}},
                     {Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_2F, {W600xH1614}},
                     {Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_3F, {W600xH1614}}}),
      streams_{&sensorStream_} {
  LOG(INFO) << "BrenixVideoDevice()";
  uint16_t major = 0, minor = 0, patch = 0;
  const int64_t status = openHexLink(".", 0, &major, &minor, &patch, nullptr);
  if (status != 0) {
    LOG(ERROR) << "ERORR cound not Initialize HEX_Link ";
    uint32_t remaining = 0;
    StackedError oldest;
    do {
      oldest = CHexLinkv2::takeError(status, &remaining);
      LOG(ERROR) << oldest.text;
    } while (remaining != 0);
    // For whoever gives up last: the window names the file not found and
    // where it was looked for, which only the log said.
    stackError(oldest);
    return;
  }
  LOG(INFO) << "HEX_Link version : " << major << "." << minor << "." << patch;
}

BrenixVideoDevice::~BrenixVideoDevice() {
  LOG(INFO) << "~BrenixVideoDevice()";
  // The threads must not outlive the device, whatever the owner did.
  if (capturing()) stopCapture();
}

int BrenixVideoDevice::open() {
  try {
    platform_ = source_.instance ? source_.instance() : nullptr;
    if (platform_ == nullptr) {
      LOG(ERROR) << "No capture platform";
      return 22;
    }
    int64_t status = platform_->initialize(kStreamingMode, kCaptureParameter, kBoardId);
    if (status == 0) {
      capture_ = platform_->captureStream();
      TxIdentity tx;
      const bool hasTx = platform_->txIdentity(&tx);
      dumpIdentity(hasTx ? &tx : nullptr);
      if (hasTx) {
        platform_->setTxFaultPolicy(kStopOnFaultPolicy);
        LOG(INFO) << "Tx policy on fault : STOP_ON_FAULT_POLICY";
      }
      status = platform_->sensor()->setProfile(kOpenProfile);
      if (status == 0) {
        notOpened_ = false;
        return 0;
      }
    }
    const std::vector<StackedError> errors = CHexLinkv2::takeErrors(status);
    for (const StackedError& error : errors) LOG(INFO) << "[ ERROR  ] " << error.text;
    // Logged, the texts are gone from the stack: the cause goes back on it for
    // whoever gives up last (the program's window shows it).
    stackError(causeOf(errors));
    notOpened_ = true;
    releasePlatform();
    return 22;
  } catch (const std::exception& e) {
    LOG(ERROR) << "Buffer not allocated " << e.what();
    stackErrorText(e.what());
  } catch (...) {
    try {
      logCaughtException(std::current_exception());
    } catch (...) {
      LOG(ERROR) << "Caught an exception that is not a standard exception";
    }
  }
  releasePlatform();
  return -1;
}

int BrenixVideoDevice::close() {
  if (capturing()) stopCapture();
  releasePlatform();
  notOpened_ = true;
  return 0;
}

void BrenixVideoDevice::releasePlatform() {
  capture_ = nullptr;
  if (platform_ == nullptr) return;
  platform_ = nullptr;
  if (source_.destroyInstance) source_.destroyInstance();
}

void BrenixVideoDevice::dumpIdentity(const TxIdentity* tx) {
  const QuillfinIdentity id = platform_->sensor()->identity();
  std::ostringstream out;
  out << kStars << "\n" << std::hex
      << "Quillfin device ID : 0x" << id.modelId << "\n"
      << "Quillfin device revision : 0x" << id.deviceRevision << "\n"
      << "Quillfin firmware revision : 0x" << id.romRevision << "\n"
      << "Quillfin firmware patch : 0x" << id.fwPatchRevision << "\n"
      << std::dec
      << "Quillfin uid : 0x" << id.uid << "\n"
      << "Quillfin bot lot ID : " << id.bottomLotId << "\n"
      << "Quillfin bot wafer ID : " << unsigned(id.bottomWaferId) << "\n"
      << "Quillfin top lot ID : " << id.topLotId << "\n"
      << "Quillfin top wafer ID : " << unsigned(id.topWaferId) << "\n"
      << "Quillfin die X : " << id.dieX << "\n"
      << "Quillfin die Y : " << id.dieY << "\n"
      << kStars << "\n";
  if (tx != nullptr) {
    out << std::hex << "Tx device ID : 0x" << tx->deviceId << "\n"
        << "Tx rom version : 0x" << tx->romDate << "\n"
        << "Tx test revision : 0x" << tx->testRevision << "\n"
        << "Tx laser class 1 : 0x" << unsigned(tx->laserClass1) << "\n"
        << "Tx uid : 0x" << tx->uid << "\n"
        << std::dec << kStars << "\n";
  }
  std::cout << out.str() << std::flush;
  LOG(INFO) << "Platform calibration ID : " << platform_->calibrationId();
  LOG(INFO) << kStars;
}

// ---- Buffers ---------------------------------------------------------------

Buffer* BrenixVideoDevice::makeBuffer(uint32_t index) {
  return new Buffer(nullptr, 0, 0, 1, "in" + std::to_string(index));
}

int BrenixVideoDevice::allocateBuffers(uint32_t count, std::vector<Buffer*>* buffers, int32_t alignment) {
  if (buffers == nullptr) return 22;
  if (!buffers_.empty()) {
    LOG(ERROR) << "Buffers already allocated";
    return 22;
  }
  alignment_ = alignment;
  for (uint32_t i = 0; i < count; ++i) {
    Buffer* buffer = makeBuffer(i);
    LOG(INFO) << "Allocate buffers==>" << buffer->toString();
    buffers_.push_back(buffer);
    buffers->push_back(buffer);
  }
  return 0;
}

int BrenixVideoDevice::queueBuffer(Buffer* buffer) {
  if (std::find(buffers_.begin(), buffers_.end(), buffer) == buffers_.end()) {
    LOG(ERROR) << "Buffer not allocated " << (buffer != nullptr ? buffer->toString() : std::string("null"));
    return 22;
  }
  {
    std::lock_guard<std::mutex> lock(captureMutex_);
    captureQueue_.push_back(buffer);
  }
  captureWake_.notify_one();
  return 0;
}

void BrenixVideoDevice::giveBack(Buffer* buffer) {
  alignedFree(buffer->buffer);
  buffer->buffer = nullptr;
  buffer->offset = 0;
  buffer->size = 0;
  queueBuffer(buffer);
}

std::vector<Stream::StreamInfo*> BrenixVideoDevice::getStreamInfos() { return streams_; }

int BrenixVideoDevice::setFormat(const Stream::PixelFormat& format, const Size& size) {
  format_ = format;
  size_ = size;
  return 0;
}

int BrenixVideoDevice::getDefectivePixels(std::vector<std::pair<int32_t, int32_t>>*) { return 0; }

// ---- Controls ----------------------------------------------------------------

int BrenixVideoDevice::setControls(const std::vector<IControlId*>& controls) {
  QuillfinSensor* sensor = platform_ != nullptr ? platform_->sensor() : nullptr;
  if (sensor == nullptr) {
    LOG(ERROR) << "Controls refused: the device is not open";
    return 0;
  }
  for (IControlId* control : controls) {
    if (control == nullptr) continue;
    switch (control->id) {
      case CTRL_ID_VIDEO_MODE:
        if (const auto* mode = valueOf<QuillfinVideoMode>(control)) sensor->setVideoMode(*mode);
        break;
      case CTRL_ID_EXPOSURE:
        if (const auto* ms = valueOf<double>(control)) setExposure(*ms);
        break;
      case CTRL_ID_PHASE_PATTERN:
        if (const auto* pattern = valueOf<QuillfinPhasePattern>(control)) sensor->setPhasePatternPacked(*pattern);
        break;
      case CTRL_ID_ORIENTATION:
        if (const auto* orientation = valueOf<unsigned int>(control))
          sensor->setOrientation(static_cast<uint8_t>(*orientation & 0xFF));
        break;
      case CTRL_ID_DARK_CALIBRATION:
        if (const auto* config = valueOf<QuillfinDarkCalConfig>(control)) sensor->setDarkCalibration(config->toWord());
        break;
      case CTRL_ID_PROFILE:
        if (const auto* profile = valueOf<unsigned char>(control)) sensor->setProfile(*profile);
        break;
      default:
        LOG(ERROR) << "Unknown control";
    }
  }
  return 0;
}

void BrenixVideoDevice::setExposure(double ms) {
  const int contexts = exposureContexts(format_);
  if (contexts == 0) {
    LOG(ERROR) << "Unknown PixelFormat";
    return;
  }
  // The last context first, down to context 0.
  for (int context = contexts - 1; context >= 0; --context)
    platform_->sensor()->setExposureTime(static_cast<uint8_t>(context), CTX_PARAM_EXPOSURE_LONG, ms);
}

int BrenixVideoDevice::getControl(IControlId* control) {
  if (control == nullptr) return 0;
  if (control->id == CTRL_ID_CAPTURE_FAILURE) {
    if (auto* text = valueOf<std::string>(control)) {
      std::lock_guard<std::mutex> lock(failureMutex_);
      *text = grabFailure_;
    }
    return 0;
  }
  if (control->id != CTRL_ID_EXPOSURE) {
    LOG(ERROR) << "Unknown control";
    return 0;
  }
  auto* exposure = controlAs<double>(control);
  QuillfinSensor* sensor = platform_ != nullptr ? platform_->sensor() : nullptr;
  if (exposure == nullptr) {
    LOG(ERROR) << "Control " << control->id << " does not hold the value type of its id";
  } else if (exposureContexts(format_) == 0) {
    LOG(ERROR) << "Unknown PixelFormat";
  } else if (sensor == nullptr) {
    LOG(ERROR) << "Controls refused: the device is not open";
  } else {
    double ms = 0;
    if (sensor->getContextParameters(0, CTX_PARAM_EXPOSURE_LONG, &ms) == 0) exposure->value = ms;
  }
  return 0;
}

void BrenixVideoDevice::setGrabFailure(const std::string& text) {
  std::lock_guard<std::mutex> lock(failureMutex_);
  grabFailure_ = text;
}

// ---- Start and stop --------------------------------------------------------------

int BrenixVideoDevice::startCapture() {
  if (notOpened_) return 22;
  if (capturing()) {
    LOG(ERROR) << "Capture already started";
    return 22;
  }
  captureStop_ = false;
  dispatchStop_ = false;
  setGrabFailure("");
  LOG(INFO) << " Call startCapture ";
  // A failed start leaves its own first failure on the stack for the
  // program's window, once what it began is undone.
  StackedError failure;
  if (runStep("USB capture start", [this] { return captureStart(capture_); }, &failure) != 0) {
    stackError(failure);
    return 22;
  }
  try {
    captureThread_ = std::thread(&BrenixVideoDevice::captureThread, this);
    dispatchThread_ = std::thread(&BrenixVideoDevice::dispatchThread, this);
  } catch (const std::system_error& e) {
    LOG(ERROR) << "Failed to start the capture threads: " << e.what();
    endThreads();
    captureStop(capture_);
    return 22;
  }
  QuillfinSensor* sensor = platform_->sensor();
  if (runStep("Sensor start", [sensor] { return sensor->startStreaming(); }, &failure) == 0) return 0;
  endThreads();
  if (sensor->isStreaming()) runStep("Sensor stop", [sensor] { return sensor->stopStreaming(); }, &failure);
  runStep("USB capture stop", [this] { return captureStop(capture_); }, &failure);
  stackError(failure);
  return 22;
}

int BrenixVideoDevice::stopCapture() {
  if (notOpened_ || !capturing()) return 22;
  endThreads();
  // USB capture stops even when the sensor does not. The first failure goes
  // back on the stack for the program's window.
  StackedError failure;
  const int64_t sensor = runStep("Sensor stop", [this] { return platform_->sensor()->stopStreaming(); }, &failure);
  const int64_t usb = runStep("USB capture stop", [this] { return captureStop(capture_); }, &failure);
  if (sensor == 0 && usb == 0) return 0;
  stackError(failure);
  return 22;
}

int64_t BrenixVideoDevice::runStep(const char* what, const std::function<int64_t()>& step, StackedError* failure) {
  // The stack is the whole process's: what is on it before the step is not
  // the step's (a failing grab's text, a Tx board's), only logged.
  for (const StackedError& earlier : CHexLinkv2::takeStackedErrors())
    LOG(WARNING) << "Stacked before " << what << ": " << earlier.text;
  const int64_t status = step();
  if (status == 0) return 0;
  StackedError own = CHexLinkv2::logErrorTexts(status, what);  // the cause among what the step stacked
  if (failure->text.empty()) *failure = std::move(own);
  return status;
}

void BrenixVideoDevice::endThreads() {
  captureStop_ = true;
  dispatchStop_ = true;
  // Under each mutex, so no thread misses the wake-up between its test and its wait.
  {
    std::lock_guard<std::mutex> lock(captureMutex_);
    captureWake_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(dispatchMutex_);
    dispatchWake_.notify_all();
  }
  if (captureThread_.joinable()) captureThread_.join();
  if (dispatchThread_.joinable()) dispatchThread_.join();
  // Frames not handed on are dropped; their buffers stay lent for the next start.
  std::deque<Buffer*> filled;
  {
    std::lock_guard<std::mutex> lock(dispatchMutex_);
    filled.swap(dispatchQueue_);
  }
  for (Buffer* buffer : pending_) giveBack(buffer);
  pending_.clear();
  for (Buffer* buffer : filled) giveBack(buffer);
}

// ---- Threads -------------------------------------------------------------------

void BrenixVideoDevice::captureThread() {
  pthread_setname_np(pthread_self(), "tof-capture");
  setNice(gettid(), kHighestThreadNice, "Failed to set thread priority: ", captureLogged);
  LOG(INFO) << " Start thread capture, testmode =  " << testMode_;
  LOG(INFO) << "Max buffer size " << kOneBufferSize;
  GrabFailures failures(*clock_);
  while (!captureStop_) {
    Buffer* buffer = nullptr;
    {
      // Sleeps while the pipeline holds every buffer: polling here, at the
      // highest priority, would take a whole core from the processing.
      std::unique_lock<std::mutex> lock(captureMutex_);
      captureWake_.wait(lock, [this] { return captureStop_ || !captureQueue_.empty(); });
      if (captureStop_) break;
      buffer = captureQueue_.front();
      captureQueue_.pop_front();
    }
    std::string failure;
    if (!grab(buffer, &failure)) {
      failures.failed(failure);
      setGrabFailure(failure);
      queueBuffer(buffer);
      std::unique_lock<std::mutex> lock(captureMutex_);
      const TxClock::time_point until = clock_->now() + failures.pause();
      while (!captureStop_ && clock_->now() < until) clock_->waitUntil(captureWake_, lock, until);
      continue;
    }
    if (failures.succeeded()) setGrabFailure("");
    {
      std::lock_guard<std::mutex> lock(dispatchMutex_);
      dispatchQueue_.push_back(buffer);
    }
    dispatchWake_.notify_one();
  }
}

bool BrenixVideoDevice::grab(Buffer* buffer, std::string* failure) {
  void* memory = alignedAlloc(kFrameSize, static_cast<uint64_t>(std::max<int32_t>(alignment_, 64)));
  if (memory == nullptr) {
    *failure = "Failed to allocate memory";
    return false;
  }
  buffer->buffer = memory;
  buffer->flags = 1;
  int64_t status = 0;
  uint32_t payloadSize = 0, word = 0, payloadOffset = 0;
  const uint8_t* payload = captureGetFrame(capture_, &status, static_cast<uint8_t*>(memory), kFrameSize,
                                           &payloadSize, &word, &payloadOffset, kPayloadFormat);
  if (payload != nullptr && status == 0 && payloadSize >= kPayloadTrailer &&
      uint64_t(payloadOffset) + payloadSize <= kFrameSize) {
    buffer->offset = payloadOffset;
    buffer->size = payloadSize - kPayloadTrailer;
    return true;
  }
  if (payload == nullptr || status != 0) {
    *failure = std::string("Error Get Frame: ") + CHexLinkv2::getErrorText(status, nullptr);
  } else {
    std::ostringstream text;
    text << "Error Get Frame: a payload of " << payloadSize << " bytes at " << payloadOffset
         << " is not a sub-frame (" << kPayloadTrailer << " bytes at least, within the " << kFrameSize
         << " bytes of frame memory)";
    *failure = text.str();
  }
  alignedFree(memory);
  buffer->buffer = nullptr;
  return false;
}

void BrenixVideoDevice::dispatchThread() {
  pthread_setname_np(pthread_self(), "tof-dispatch");
  setNice(gettid(), kHighClassNice, "Failed to set thread priority: ", dispatchLogged);
  while (!dispatchStop_) {
    Buffer* buffer = nullptr;
    {
      std::unique_lock<std::mutex> lock(dispatchMutex_);
      dispatchWake_.wait(lock, [this] { return dispatchStop_ || !dispatchQueue_.empty(); });
      if (dispatchStop_) break;
      buffer = dispatchQueue_.front();
      dispatchQueue_.pop_front();
    }
    IPPInterface::BufferEvent event;
    if (IPPInterface* processing = getProcessing()) {
      processing->checkFrameStatus(buffer, event);
    } else {
      LOG_FIRST_N(ERROR, 1) << "No processing to place raw frames in their sequence: frames dropped";
      event.event = IPPInterface::BufferEvent::OUT_OF_SEQUENCE;
    }
    switch (event.event) {
      case IPPInterface::BufferEvent::SEQUENCE_START:
      case IPPInterface::BufferEvent::IN_SEQUENCE:
        pending_.push_back(buffer);
        break;
      case IPPInterface::BufferEvent::SEQUENCE_COMPLETE: {
        pending_.push_back(buffer);
        std::vector<Buffer*> group;
        group.swap(pending_);
        bufferReady.emit(group);
        break;
      }
      case IPPInterface::BufferEvent::RESTART:
        for (Buffer* earlier : pending_) giveBack(earlier);
        pending_.assign(1, buffer);
        break;
      default:  // out of sequence, or an event no sequence knows
        giveBack(buffer);
        for (Buffer* earlier : pending_) giveBack(earlier);
        pending_.clear();
    }
  }
}

}  // namespace TofFramework

// The camera device streaming the simulated sensor's 3 frequencies at 23
// frames per second (sensor mode 5, 207 sub-frames/s, paced) to a consumer
// that returns every buffer at once, through the whole capture path (sensor
// model and grabber in the board server, the USB stand-in, the capture
// library, hexlink-x64). Prints sub-frames/s, groups lost, the capture
// thread's CPU time, the time from a frame's last byte on the USB side to
// the emission of its group (median, 95th percentile), how much of the USB
// data landed straight in the device's frame memory, and the capture
// thread's CPU time while the consumer holds every buffer. Baseline in the
// same run: a plain grab loop on the same stream without the device.
// Run: build/bench/video_device/video_device_bench [seconds]
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aligned_memory.h"
#include "bench_figures.h"
#include "board_rig.h"
#include "brenix_capture_platform.h"
#include "brenix_video_device.h"
#include "fake_processing.h"
#include "sim_frame_ring.h"
#include "standin_kit.h"

namespace {

using namespace TofFramework;
using benchcommon::Clock;
using benchcommon::cpuSecondsOf;
using benchcommon::loadAverage;
using benchcommon::threadCpuSeconds;
using benchcommon::threadCpuSecondsOf;

constexpr int kBuffers = 18;  // two depth frames of 3 frequencies
constexpr uint64_t kSubFrameBytes = 900 * 1614;

// The board's frames, noting when the USB side has handed each one out
// whole (its last byte read by the capture library).
struct TimedSource {
  qzrsim_frame_source_t src{};
  qzrsim_frame_source_t* inner = nullptr;
  std::mutex mutex;
  std::vector<Clock::time_point> delivered;

  static TimedSource* Make(qzrsim_frame_source_t* inner) {
    auto* s = new TimedSource;
    s->inner = inner;
    s->src = {s,
              [](void* c, int mode) { static_cast<TimedSource*>(c)->inner->start(static_cast<TimedSource*>(c)->inner->ctx, mode); },
              [](void* c) { static_cast<TimedSource*>(c)->inner->stop(static_cast<TimedSource*>(c)->inner->ctx); },
              [](void* c, int wait, qzrsim_frame_t* out) {
                return static_cast<TimedSource*>(c)->inner->next(static_cast<TimedSource*>(c)->inner->ctx, wait, out);
              },
              [](void* c, qzrsim_frame_t* frame) {
                auto* self = static_cast<TimedSource*>(c);
                {
                  std::lock_guard<std::mutex> lock(self->mutex);
                  self->delivered.push_back(Clock::now());
                }
                self->inner->release(self->inner->ctx, frame);
              },
              [](void* c) {
                auto* self = static_cast<TimedSource*>(c);
                self->inner->destroy(self->inner->ctx);
                delete self;
              },
              [](void* c) {
                qzrsim_frame_source_t* inner = static_cast<TimedSource*>(c)->inner;
                return inner->waiting ? inner->waiting(inner->ctx) : 0;
              }};
    return s;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    delivered.clear();
  }
  std::vector<Clock::time_point> Delivered() {
    std::lock_guard<std::mutex> lock(mutex);
    return delivered;
  }
};

// The processing's classification, noting the order in which buffers came.
class CountingProcessing : public TofTesting::FakeProcessing {
 public:
  CountingProcessing() : FakeProcessing(Options()) {}
  int checkFrameStatus(Buffer* buffer, BufferEvent& event) override {
    const int result = FakeProcessing::checkFrameStatus(buffer, event);
    std::lock_guard<std::mutex> lock(mutex_);
    index_[buffer] = checks_++;
    return result;
  }
  // Check number of the buffer's current frame.
  uint64_t IndexOf(Buffer* buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_[buffer];
  }
  uint64_t Checks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return checks_;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    checks_ = 0;
  }

 private:
  static TofTesting::FakeProcessingOptions Options() {
    TofTesting::FakeProcessingOptions o;
    o.decodeStatusLines = true;
    return o;
  }
  std::mutex mutex_;
  std::map<Buffer*, uint64_t> index_;
  uint64_t checks_ = 0;
};

// Takes every group, notes when and what, frees the frames and lends the
// buffers back at once (or holds them, when asked).
class Consumer : public sigslot::has_slots {
 public:
  struct Emission {
    Clock::time_point at;
    uint64_t lastCheck;
    uint16_t counter;
  };
  Consumer(BrenixVideoDevice* device, CountingProcessing* processing) : device_(device), processing_(processing) {}

  void Take(std::vector<Buffer*> group) {
    const auto now = Clock::now();
    Emission e{now, processing_->IndexOf(group.back()), group.front()->metadata->frameCounter};
    std::lock_guard<std::mutex> lock(mutex_);
    emissions_.push_back(e);
    for (Buffer* b : group) {
      frames_.emplace(static_cast<uint8_t*>(b->buffer), static_cast<uint8_t*>(b->buffer) + BrenixVideoDevice::kFrameSize);
      if (hold_) {
        held_.push_back(b);
        continue;
      }
      QX77R4IppOpencl::alignedFree(b->buffer);
      b->buffer = nullptr;
      device_->queueBuffer(b);
    }
    changed_.notify_all();
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
  }
  bool WaitHolding(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return held_.size() >= n; });
  }
  void ReleaseHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Buffer* b : held_) {
      QX77R4IppOpencl::alignedFree(b->buffer);
      b->buffer = nullptr;
      device_->queueBuffer(b);
    }
    held_.clear();
  }
  std::vector<Emission> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Emission> all;
    all.swap(emissions_);
    return all;
  }
  // Whether the address lies in frame memory the device handed out.
  bool InFrameMemory(const void* p) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* a = static_cast<const uint8_t*>(p);
    auto it = frames_.upper_bound(a);
    if (it == frames_.begin()) return false;
    --it;
    return a >= it->first && a < it->second;
  }

 private:
  BrenixVideoDevice* device_;
  CountingProcessing* processing_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Emission> emissions_;
  std::map<const uint8_t*, const uint8_t*> frames_;  // start, end of every frame memory handed out
  bool hold_ = false;
  std::vector<Buffer*> held_;
};

int Run(double seconds) {
  // The module of the run command: the sensor, paced, and a Marlo Tx board.
  std::string shared;
  qzrsim_usb_api_t usb{};
  const std::string started =
      board_rig::StartBoard(R"({"kind": "sensor"}, {"kind": "tx", "type": "marlo"})", &shared, &usb);
  if (!started.empty()) {
    fprintf(stderr, "board: %s\n", started.c_str());
    return 1;
  }
  BrenixVideoDevice device;
  CountingProcessing processing;
  device.setProcessing(&processing);
  Consumer consumer(&device, &processing);
  device.bufferReady.connect(&consumer, [&](std::vector<Buffer*> group) { consumer.Take(std::move(group)); });
  if (device.open() != 0) {
    fprintf(stderr, "open failed\n");
    return 1;
  }
  BrenixCapturePlatform* platform = BrenixCapturePlatform::instance();
  // Sensor mode 5: 3 frequencies at 23 frames per second.
  const Stream::PixelFormat& format = Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_3F;
  device.setFormat(format, W600xH1614);
  ::Control<unsigned char> mode(CTRL_ID_PROFILE, 5);
  device.setControls({&mode});
  ProcessingConfiguration config;
  config.inputs.push_back({"Raw", format, W600xH1614});
  processing.configure(config);
  std::vector<Buffer*> buffers;
  device.allocateBuffers(kBuffers, &buffers, 64);
  for (Buffer* b : buffers) device.queueBuffer(b);

  // The board's frames, timed as the USB side hands them out.
  auto boardSource = reinterpret_cast<qzrsim_frame_source_t* (*)(const char*)>(dlsym(RTLD_DEFAULT, "qzrsim_board_source"));
  TimedSource* timed = TimedSource::Make(boardSource(qzrsim::FrameRing::path_for(shared, 1, 0).c_str()));
  usb.set_source(0, 0, &timed->src);
  auto sensorState = [&] { return board_rig::Control(shared, "SENSOR 1 STATE"); };
  int server = 0;
  std::ifstream(shared + "qzr_hsrv.pid") >> server;

  printf("load average before: %s\n", loadAverage().c_str());
  printf("%-34s %10s %8s %11s %11s %10s %10s %9s\n", "", "sub-fr/s", "groups", "groups lost", "board lost",
         "grab CPU", "server CPU", "wall s");

  // Baseline: the same stream grabbed in a plain loop into one buffer.
  {
    void* memory = QX77R4IppOpencl::alignedAlloc(BrenixVideoDevice::kFrameSize, 64);
    captureStart(platform->capture);
    platform->sensor->startStreaming();
    const uint64_t lost0 = board_rig::Field(sensorState(), "lost");
    const double cpu0 = threadCpuSeconds(), server0 = cpuSecondsOf(server);
    uint64_t got = 0;
    const auto begin = Clock::now();
    double wall = 0;
    while ((wall = std::chrono::duration<double>(Clock::now() - begin).count()) < seconds) {
      int64_t status = 0;
      uint32_t size = 0, word = 0, offset = 0;
      if (captureGetFrame(platform->capture, &status, static_cast<uint8_t*>(memory), BrenixVideoDevice::kFrameSize, &size,
                          &word, &offset, 81) != nullptr)
        ++got;
    }
    const double cpu = threadCpuSeconds() - cpu0, serverCpu = cpuSecondsOf(server) - server0;
    const uint64_t lost = board_rig::Field(sensorState(), "lost") - lost0;
    platform->sensor->stopStreaming();
    captureStop(platform->capture);
    QX77R4IppOpencl::alignedFree(memory);
    printf("%-34s %10.1f %8s %11s %11llu %7.3f s/s %7.3f s/s %9.2f\n", "baseline: plain grab loop", got / wall, "",
           "", (unsigned long long)lost, cpu / wall, serverCpu / wall, wall);
  }

  // The device, the consumer returning buffers at once.
  timed->Clear();
  processing.Reset();
  usb.log_clear();
  const uint64_t lost0 = board_rig::Field(sensorState(), "lost");
  if (device.startCapture() != 0) {
    fprintf(stderr, "start failed\n");
    return 1;
  }
  const int captureThread = board_rig::CaptureThreadId();
  const double server0 = cpuSecondsOf(server), capture0 = threadCpuSecondsOf(captureThread);
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  const double captureCpu = threadCpuSecondsOf(captureThread) - capture0, serverCpu = cpuSecondsOf(server) - server0;
  const uint64_t checks = processing.Checks();
  const uint64_t boardLost = board_rig::Field(sensorState(), "lost") - lost0;

  // The consumer holds every buffer: the capture thread waits for one.
  consumer.Hold(true);
  consumer.WaitHolding(kBuffers / 9 * 9);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double idle0 = threadCpuSecondsOf(captureThread);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idleCpu = threadCpuSecondsOf(captureThread) - idle0;
  device.stopCapture();
  consumer.ReleaseHeld();

  const std::vector<Consumer::Emission> emissions = consumer.Take();
  const std::vector<Clock::time_point> delivered = timed->Delivered();
  uint64_t groupsLost = 0;
  std::vector<double> latencies;
  for (size_t i = 0; i < emissions.size(); ++i) {
    if (i > 0) groupsLost += uint16_t(emissions[i].counter - emissions[i - 1].counter) / 3 - 1;
    if (emissions[i].lastCheck < delivered.size())
      latencies.push_back(std::chrono::duration<double, std::milli>(emissions[i].at - delivered[emissions[i].lastCheck]).count());
  }
  printf("%-34s %10.1f %8zu %11llu %11llu %7.3f s/s %7.3f s/s %9.2f\n", "camera device, buffers back at once",
         checks / wall, emissions.size(), (unsigned long long)groupsLost, (unsigned long long)boardLost,
         captureCpu / wall, serverCpu / wall, wall);
  printf("capture thread CPU per sub-frame: %.1f us\n", checks ? 1e6 * captureCpu / double(checks) : 0.0);
  printf("last byte on the USB side to emission: median %.3f ms, 95th percentile %.3f ms (%zu groups; %zu frames "
         "handed out, %llu checked)\n",
         benchcommon::percentile(latencies, 0.5), benchcommon::percentile(latencies, 0.95), latencies.size(), delivered.size(),
         (unsigned long long)checks);
  // Bulk reads of the capture library: where the bytes went.
  uint64_t bytes = 0, direct = 0;
  for (int i = 0, n = usb.log_count(); i < n; ++i) {
    qzrsim_usb_call_t call;
    if (usb.log_get(i, &call) != 0 || call.op != QZRSIM_OP_BULK || call.transferred <= 0) continue;
    bytes += uint64_t(call.transferred);
    if (consumer.InFrameMemory(call.data)) direct += uint64_t(call.transferred);
  }
  printf("USB bytes read straight into the device's frame memory: %.1f %% of %.1f MB (sub-frame %.2f MB)\n",
         bytes ? 100.0 * double(direct) / double(bytes) : 0.0, double(bytes) / 1e6, kSubFrameBytes / 1e6);
  printf("capture thread CPU while the consumer holds every buffer: %.3f s in 1 s\n", idleCpu);
  printf("load average after: %s\n", loadAverage().c_str());
  device.close();
  standin::StopBoardServer(shared);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/video-device-bench-XXXXXX";
  if (mkdtemp(root) == nullptr) return 1;
  setenv("QZR_SHARED_DIR", (std::string(root) + "/").c_str(), 1);
  setenv("QZR_SERVICE_PATH", QZR_SERVICE_DIR, 1);
  // The USB stand-in, loaded first under libusb's name, is the libusb the
  // capture library gets.
  if (dlopen(QZR_SIM_USB_DIR "/libusb-1.0.so.0", RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  // The device binds hexlink-x64 from the working folder.
  if (chdir(QZR_DIST_DIR) != 0) return 1;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const int rc = Run(seconds > 0.5 ? seconds : 0.5);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}

// The camera "QX77R4" streaming at sensor pacing through the camera manager,
// the Brenix pipeline handler and the processing adapter, for each of the six
// operating profiles, with a client that requeues every released request.
//
//   pipeline_bench [--seconds S] [--profile TEXT] [--device board|frames]
//
// Device: the lab board's camera device when the build has it (the simulated
// board paces the sensor itself); otherwise the fake camera device fed with
// rendered 600 x 804 sub-frames at the sensor's sub-frame timing ("frames").
//
// Per profile it prints, beside the depth library run directly at the same
// pacing in the same run (the depth chain's paced figure):
//  - delivered: completed requests per second over the window;
//  - dropped: complete depth frames the handler did not process;
//  - latency: from the status check of a depth frame's last sub-frame (right
//    after its grab) to requestCompleted, median and 95th percentile;
//  - raw peak: raw memory the processing held at most, plus the depth frame
//    being captured, in depth frames;
//  - output peak: result images allocated and not yet handed over, at most;
//  - stop: the time TOF::stop took;
//  - CPU time of the whole process per delivered frame, and the load average.
#include <dlfcn.h>
#include <glog/logging.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include "board_rig.h"
#include "brenix_board_parts.h"
#include "brenix_pipeline_handler.h"
#include "fake_video_device.h"
#include "paced_frames.h"
#include "qx77r4_ipp_wrapper_opencl.h"
#include "request.h"
#include "tof.h"
#include "tof_manager.h"

using namespace benchcommon;

namespace {

// The processing with counters around it: raw memory held, depth frames
// checked, posted and in flight, and when each posted one was checked.
class CountingProcessing : public IPPInterface, public sigslot::has_slots {
public:
    explicit CountingProcessing(std::unique_ptr<IPPInterface> inner) : inner_(std::move(inner)) {
        // Connected before the handler: runs first in each emission.
        inner_->bufferReady().connect(this, [this](std::vector<Buffer*>) { delivered(); });
    }
    ~CountingProcessing() override { disconnect_all(); }

    int configure(const ProcessingConfiguration& c) override {
        outputSetBytes_ = 0;
        for (const auto& o : c.outputs)
            outputSetBytes_ += uint64_t(o.pixelFormat.nbpp / 8) * o.size.size * o.pixelFormat.frame;
        return inner_->configure(c);
    }
    int startCapture() override { return inner_->startCapture(); }
    int stopCapture() override { return inner_->stopCapture(); }
    int allocateBuffers(std::string name, int32_t count, std::vector<Buffer*>* list) override {
        return inner_->allocateBuffers(std::move(name), count, list);
    }
    int checkFrameStatus(Buffer* buffer, BufferEvent& event) override {
        const int result = inner_->checkFrameStatus(buffer, event);
        if (event.event == BufferEvent::SEQUENCE_COMPLETE) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++checkedFrames_;
            checkedAt_[buffer] = Clock::now();
        }
        return result;
    }
    int queueFrame(Buffer* buffer, std::function<void()> done, std::function<void(int32_t)> error) override {
        const int64_t bytes = buffer->size;
        const bool start = buffer->metadata && buffer->metadata->sequenceStart;
        const bool last = buffer->metadata && buffer->metadata->sequenceComplete;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            rawHeld_ += bytes;
            rawPeak_ = std::max(rawPeak_, rawHeld_);
            if (start) outputSetsPeak_ = std::max(outputSetsPeak_, ++outputSets_);
            if (last) {
                ++postedFrames_;
                posted_.push_back(checkedAt_[buffer]);
            }
        }
        auto counted = [this, bytes, done = std::move(done)] {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                rawHeld_ -= bytes;
            }
            if (done) done();
        };
        auto failed = [this, last, error = std::move(error)](int32_t code) {
            if (last) {
                std::lock_guard<std::mutex> lock(mutex_);
                --outputSets_;
                if (!posted_.empty()) posted_.pop_front();
            }
            if (error) error(code);
        };
        return inner_->queueFrame(buffer, counted, failed);
    }
    int queueBuffer(std::string name, Buffer* buffer) override { return inner_->queueBuffer(std::move(name), buffer); }
    std::vector<HardwareAccelerator> getHardwareAccelerators() override { return inner_->getHardwareAccelerators(); }
    int setHardwareAccelerator(HardwareAccelerator a) override { return inner_->setHardwareAccelerator(a); }
    sigslot::signal<std::vector<Buffer*>>& bufferReady() override { return inner_->bufferReady(); }
    std::vector<Stream::StreamInfo*> getInputStreamInfos() override { return inner_->getInputStreamInfos(); }
    std::vector<Stream::StreamInfo*> getOutputStreamInfos() override { return inner_->getOutputStreamInfos(); }
    int getControl(IControlId& c) override { return inner_->getControl(c); }
    int setControl(const IControlId& c) override { return inner_->setControl(c); }

    // When the depth frame being delivered now was checked.
    Clock::time_point deliveredCheck() {
        std::lock_guard<std::mutex> lock(mutex_);
        return deliveredCheck_;
    }
    struct Counts {
        int64_t checked = 0, posted = 0;
        int64_t rawPeak = 0;
        int outputSetsPeak = 0;
        uint64_t outputSetBytes = 0;
    };
    Counts counts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {checkedFrames_, postedFrames_, rawPeak_, outputSetsPeak_, outputSetBytes_};
    }
    void resetPeaks() {
        std::lock_guard<std::mutex> lock(mutex_);
        rawPeak_ = rawHeld_;
        outputSetsPeak_ = outputSets_;
    }

private:
    void delivered() {
        std::lock_guard<std::mutex> lock(mutex_);
        --outputSets_;
        if (posted_.empty()) return;
        deliveredCheck_ = posted_.front();
        posted_.pop_front();
    }

    std::unique_ptr<IPPInterface> inner_;
    std::mutex mutex_;
    std::map<Buffer*, Clock::time_point> checkedAt_;
    std::deque<Clock::time_point> posted_;
    Clock::time_point deliveredCheck_;
    int64_t checkedFrames_ = 0, postedFrames_ = 0;
    int64_t rawHeld_ = 0, rawPeak_ = 0;
    int outputSets_ = 0, outputSetsPeak_ = 0;
    uint64_t outputSetBytes_ = 0;
};

// The capture platform as the rendered frames were made: calibration groups
// at the profiles' frequencies with nothing to correct, the generator's lens.
class RenderedPlatform : public CapturePlatformAccess {
public:
    explicit RenderedPlatform(const Profile& p) : profile_(p), map_(size_t(kWidth) * kHeight, 0) {}
    int readCalibration(PlatformCalibration* c) override {
        *c = PlatformCalibration();
        const double mhz[6] = {200.0, 177.777778, 133.333333, 166.666667, 185.714286, 157.142857};
        for (int g = 0; g < 6; ++g) c->groups[size_t(g)].frequencyMhz = mhz[g];
        c->fPix = 500.0;
        c->xCenter = 300.0;
        c->yCenter = 402.0;
        c->perPixelMap = map_.data();
        c->mapWidth = kWidth;
        c->mapHeight = kHeight;
        return 0;
    }
    int contextFrequencyMhz(int context, double* mhz) override {
        *mhz = profile_.hz[context] / 1e6;
        return 0;
    }
    int maxExposureMs(double* value) override {
        *value = 0.8;
        return 0;
    }

private:
    const Profile& profile_;
    std::vector<uint8_t> map_;
};

// The fake camera device handing out the rendered sub-frames at the sensor's
// timing, each in fresh memory as a grab gives it.
std::unique_ptr<AbstractVideoDevice> renderedDevice(Rig& rig) {
    TofTesting::FakeVideoDeviceOptions options;
    auto next = std::make_shared<int64_t>(0);
    auto start = std::make_shared<Clock::time_point>(Clock::now());
    options.frameSource = [&rig, next, start](Buffer& b, uint64_t alignment) {
        const int perFrame = rig.subFramesPerDepthFrame();
        const int64_t i = (*next)++;
        if (i == 0) *start = Clock::now();
        std::this_thread::sleep_until(rig.arrival(*start, int(i / perFrame), int(i % perFrame)));
        Block& raw = rig.raw(int(i / perFrame), int(i % perFrame));
        b.buffer = lib::alignedAlloc(raw.bytes, alignment);
        std::memcpy(b.buffer, raw.p, raw.bytes);
        b.offset = 0;
        b.size = int64_t(raw.bytes);
    };
    return std::make_unique<TofTesting::FakeVideoDevice>(options);
}

// Requeues what is released, frees what completes and notes its latency.
class Client : public sigslot::has_slots {
public:
    Client(std::shared_ptr<TOF> camera, CountingProcessing& processing) : camera_(std::move(camera)) {
        camera_->requestReleased().connect(this, [this](Request* released) {
            auto* next = new Request(camera_.get());
            released->copyBuffersTo(next);
            if (camera_->queueRequest(next) != 0) delete next;
        });
        camera_->requestCompleted().connect(this, [this, &processing](Request* done) {
            const auto now = Clock::now();
            for (auto& entry : done->completed)
                for (Buffer& b : entry.second) lib::alignedFree(b.buffer);
            std::lock_guard<std::mutex> lock(mutex_);
            latencies_.push_back(ms(now - processing.deliveredCheck()));
        });
    }
    ~Client() override { disconnect_all(); }
    std::vector<double> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(latencies_);
    }

private:
    std::shared_ptr<TOF> camera_;
    std::mutex mutex_;
    std::vector<double> latencies_;
};

struct Row {
    double direct = 0, delivered = 0, lat50 = 0, lat95 = 0, cpuMs = 0, rawFrames = 0, outputMb = 0, stopMs = 0;
    int64_t dropped = 0;
    bool failed = false;
};

Row runCamera(Rig& rig, bool board, double seconds) {
    Row row;
    CountingProcessing* counting = nullptr;
    BrenixPipelineHandlerFactory factory("Benchmark", [&]() {
        BrenixPipelineParts parts;
        if (board) {
            parts = boardParts();
        } else {
            parts.processing = std::make_unique<QX77R4IppWrapperOpencl>();
            parts.device = renderedDevice(rig);
            parts.platform = std::make_unique<RenderedPlatform>(rig.profile());
        }
        auto wrapped = std::make_unique<CountingProcessing>(std::move(parts.processing));
        counting = wrapped.get();
        parts.processing = std::move(wrapped);
        return parts;
    });
    TofManager manager;
    std::shared_ptr<TOF> camera;
    if (manager.init() != 0 || !(camera = manager.getTof("QX77R4"))) return row.failed = true, row;
    Stream::StreamProfile profile;
    for (const auto& p : camera->getStreamProfiles())
        if (p.description == rig.profile().name) profile = p;
    auto configs = camera->generateConfiguration(profile);
    if (camera->configure(configs) != 0) return row.failed = true, row;
    auto* first = new Request(camera.get());
    for (const auto& c : configs) {
        std::vector<Buffer*> list;
        if (camera->allocateBuffers(c.stream, &list) != 0) return delete first, row.failed = true, row;
        first->addBuffers(c.stream, list);
    }
    Client client(camera, *counting);
    if (camera->start() != 0) return delete first, row.failed = true, row;
    camera->queueRequest(first);

    std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
    client.take();
    counting->resetPeaks();
    const auto before = counting->counts();
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::vector<double> latencies = client.take();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    const auto after = counting->counts();
    const auto s0 = Clock::now();
    camera->stop();
    row.stopMs = ms(Clock::now() - s0);

    row.delivered = double(latencies.size()) / wall;
    row.lat50 = percentile(latencies, 0.5);
    row.lat95 = percentile(latencies, 0.95);
    row.cpuMs = latencies.empty() ? 0.0 : 1000.0 * cpu / double(latencies.size());
    row.dropped = (after.checked - before.checked) - (after.posted - before.posted);
    const double depthFrameBytes = double(rig.raw(0, 0).bytes) * rig.subFramesPerDepthFrame();
    row.rawFrames = double(after.rawPeak) / depthFrameBytes + 1.0;  // + the one being captured
    row.outputMb = double(after.outputSetsPeak) * double(after.outputSetBytes) / 1e6;
    return row;
}

// The simulated lab board in a folder of its own: the board server the comms
// library starts (a wall in front of the paced sensor), the USB stand-in in
// place of libusb sending the board's frames, the run-time folder as the
// working folder.
class SimulatedBoard {
public:
    ~SimulatedBoard() {
        if (!shared_.empty()) board_rig::StopServer(shared_);
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    // "" or what failed.
    std::string start() {
        char root[] = "/tmp/pipeline-bench-XXXXXX";
        if (mkdtemp(root) == nullptr) return "no temporary folder";
        root_ = root;
        setenv("QZR_SHARED_DIR", (root_ + "/").c_str(), 1);
        setenv("QZR_SERVICE_PATH", QZR_SERVICE_DIR, 1);
        // Loaded first under libusb's name, it is the libusb the capture library gets.
        if (dlopen(QZR_SIM_USB_DIR "/libusb-1.0.so.0", RTLD_NOW | RTLD_GLOBAL) == nullptr) return dlerror();
        return board_rig::StartCameraBoard(R"({"kind": "sensor", "paced": true, "scene": {"walls": [600]}})", &shared_,
                                           &usb_);
    }

private:
    std::string root_, shared_;
    qzrsim_usb_api_t usb_{};
};

}  // namespace

int main(int argc, char** argv) {
    google::InitGoogleLogging(argv[0]);
    FLAGS_minloglevel = 2;
    FLAGS_logtostderr = 1;
    double seconds = 4.0;
    std::string only, device = boardDeviceBuilt() ? "board" : "frames";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::max(0.5, std::atof(argv[++i]));
        else if (a == "--profile" && i + 1 < argc) only = argv[++i];
        else if (a == "--device" && i + 1 < argc) device = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--profile TEXT] [--device board|frames]\n", argv[0]);
            return 2;
        }
    }
    if (device == "board" && !boardDeviceBuilt()) {
        std::fprintf(stderr, "the camera device of the lab board is not part of this build\n");
        return 2;
    }
    SimulatedBoard board;
    if (device == "board") {
        const std::string failed = board.start();
        if (!failed.empty()) {
            std::fprintf(stderr, "board: %s\n", failed.c_str());
            return 1;
        }
    }
    std::printf("device: %s; 600 x 804, Depth + Ambient + Amplitude + Confidence; %.1f s per profile\n",
                device == "board" ? "lab board" : "fake device with rendered sub-frames at sensor timing", seconds);
    std::printf("load average at start: %s\n", loadAverage().c_str());
    std::printf("%-22s %6s %7s %7s | %9s %6s %7s %7s %7s %7s | %8s %8s %7s\n", "profile", "sensor", "direct",
                "cpu/fr", "delivered", "ratio", "dropped", "lat50", "lat95", "cpu/fr", "raw peak", "out peak", "stop");
    std::printf("%-22s %6s %7s %7s | %9s %6s %7s %7s %7s %7s | %8s %8s %7s\n", "", "fps", "fps", "ms", "fps", "",
                "", "ms", "ms", "ms", "frames", "MB", "ms");
    int failures = 0;
    for (const Profile& p : kProfiles) {
        if (!only.empty() && std::string(p.name).find(only) == std::string::npos) continue;
        Rig rig(p);
        const Result direct = rig.direct(int(std::max(10.0, p.fps * 1.5)), true);
        const Row row = runCamera(rig, device == "board", seconds);
        if (row.failed || direct.failures) {
            std::printf("%-22s failed\n", p.name);
            ++failures;
            continue;
        }
        std::printf("%-22s %6.1f %7.1f %7.1f | %9.1f %6.2f %7lld %7.1f %7.1f %7.1f | %8.2f %8.1f %7.1f\n", p.name,
                    p.fps, direct.fps, direct.cpuMsPerFrame, row.delivered, direct.fps > 0 ? row.delivered / direct.fps : 0.0,
                    static_cast<long long>(row.dropped), row.lat50, row.lat95, row.cpuMs, row.rawFrames,
                    row.outputMb, row.stopMs);
        std::fflush(stdout);
    }
    std::printf("load average at end: %s\n", loadAverage().c_str());
    return failures ? 1 : 0;
}

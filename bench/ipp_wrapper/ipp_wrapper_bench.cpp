// Depth frames per second and latency of the processing adapter on the
// streamed 600 x 804 window, for each of the six operating profiles, beside
// the depth library called directly on the same sub-frames in the same run.
//
//   ipp_wrapper_bench [--frames N] [--rounds R] [--mode both|back-to-back|paced] [--profile TEXT]
//
// The machine is shared: each figure is the best of R alternating rounds of
// the direct and the adapter run (by fps), printed with the load average.
// Direct: one thread parses and processes each sub-frame in turn (the depth
// chain benchmark's loop). Adapter: the feeding thread checks each sub-frame's
// status and queues a depth frame's sub-frames once its last one is in, as
// the camera device and the pipeline handler do; the worker processes them
// and emits the outputs, which the receiver frees and lends again.
//  - back to back: sub-frames as fast as they are taken (the adapter keeps
//    two depth frames in flight);
//  - paced: sub-frames at the sensor's timing; the adapter drops depth frames
//    by the pipeline handler's rule (start above 4 in processing, go on until
//    at most 1 is left).
// Latency: direct, from the arrival of a depth frame's last sub-frame to the
// end of its processing; adapter, from its last queueFrame to the emission.
// CPU: the whole process's CPU time per processed depth frame (every OpenCL
// thread); the steadiest figure on a shared machine.
#include <glog/logging.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aligned_memory.h"
#include "framegen.h"
#include "ipp_opencl.h"
#include "qx77r4_ipp_wrapper_opencl.h"

namespace lib = QX77R4IppOpencl;
namespace fg = qzr::framegen;
using namespace TofFramework;
using Clock = std::chrono::steady_clock;

namespace {

struct Profile {
    const char* name;
    int frequencies;
    uint32_t hz[3];
    double fps;  // depth frames per second
};

// The depth chain benchmark's profiles, in the order the camera offers them.
const Profile kProfiles[] = {
    {"1F short range", 1, {200000000u, 0, 0}, 30.0},
    {"2F mid range", 2, {200000000u, 166666667u, 0}, 15.0},
    {"2F mid range high fps", 2, {200000000u, 166666667u, 0}, 30.0},
    {"3F mid range", 3, {200000000u, 177777778u, 133333333u}, 10.0},
    {"3F mid range high fps", 3, {200000000u, 177777778u, 133333333u}, 23.0},
    {"3F long range", 3, {200000000u, 185714286u, 157142857u}, 10.0},
};
constexpr int kWidth = 600, kHeight = 804;
constexpr double kBurstFps = 69.223;  // contexts 0 and 1 of a multi-frequency profile

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Arrival offsets (seconds from the depth frame's start) of its sub-frames at
// sensor timing: context c's three sub-frames at its own frame rate.
std::vector<double> arrivals(const Profile& p) {
    std::vector<double> t;
    double at = 0.0;
    for (int f = 0; f < p.frequencies; ++f) {
        const bool burst = p.frequencies > 1 && f < 2;
        const double left = 1.0 / p.fps - at;
        const double contextFps = burst ? kBurstFps : left > 0 ? 1.0 / left : kBurstFps;
        for (int e = 0; e < 3; ++e) {
            t.push_back(at);
            at += 1.0 / (3.0 * contextFps);
        }
    }
    return t;
}

struct Block {
    void* p;
    size_t bytes;
    Block(size_t n, uint64_t alignment) : p(lib::alignedAlloc(n, alignment)), bytes(n) {}
    ~Block() { lib::alignedFree(p); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
};

struct Result {
    double fps = 0, cpuMsPerFrame = 0, lat50 = 0, lat95 = 0;
    int dropped = 0, failures = 0;
};

// Two depth frames of a noisy box before a wall, rendered once and fed in turn.
class Rig {
public:
    explicit Rig(const Profile& p) : p_(p), perFrame_(3 * p.frequencies), offsets_(arrivals(p)) {
        fg::SensorSettings settings;
        settings.windowWidth = kWidth;
        settings.windowHeight = kHeight;
        settings.frequencies = p.frequencies;
        for (int f = 0; f < 3; ++f) settings.modulationHz[f] = p.hz[f];
        fg::Scene scene;
        scene.planes.push_back(fg::Plane::wall(2500.0, 0.6));
        fg::Box box;
        box.min[0] = -300, box.min[1] = -200, box.min[2] = 1200;
        box.max[0] = 300, box.max[1] = 200, box.max[2] = 1600;
        scene.boxes.push_back(box);
        fg::FrameGenerator gen(settings, scene);
        gen.setNoise(true, 3);
        fg::SubFrameSequencer sensor(p.frequencies, 100);
        for (int i = 0; i < 2 * perFrame_; ++i) {
            raw_.push_back(std::make_unique<Block>(gen.frameBytes(), 4096));
            gen.render(sensor.next(), static_cast<uint8_t*>(raw_.back()->p), gen.frameBytes());
        }

        const Size window(kWidth, kHeight, "W600xH804");
        config_.inputs = {{"Input", Stream::pixelFormats[2 + p.frequencies], W600xH1614}};
        config_.outputs = {{"Depth", Stream::PX_FMT_DEPTH16, window},
                           {"Ambient", Stream::PX_FMT_AMBIENT_RAW16, window},
                           {"Amplitude", Stream::PX_FMT_AMPLITUDE_RAW16, window},
                           {"Confidence", Stream::PX_FMT_CONFIDENCE_RAW16, window}};
        for (int f = 0; f < p.frequencies; ++f) {
            config_.frequencies.push_back(float(p.hz[f]));
            config_.columnOffsets.emplace_back(6, 0.0);
            config_.temperatureDrift1.push_back(0.0f);
            config_.temperatureDrift2.push_back(0.0f);
        }
        config_.binningX = config_.binningY = 1.0f;
        config_.filterSize = 5;
        config_.opticalCenterX = 300.0f;
        config_.opticalCenterY = 402.0f;
        config_.lensParameter1 = 500.0f;
        config_.statisticsEnabled = 1;
    }

    // When sub-frame s of the i-th measured depth frame arrives.
    Clock::time_point arrival(Clock::time_point start, int i, int s) const {
        return start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(i / p_.fps + offsets_[size_t(s)]));
    }
    Block& raw(int depthFrame, int s) { return *raw_[size_t((depthFrame % 2) * perFrame_ + s)]; }

    Result direct(int frames, bool paced);
    Result adapter(int frames, bool paced);

private:
    const Profile& p_;
    const int perFrame_;
    const std::vector<double> offsets_;
    std::vector<std::unique_ptr<Block>> raw_;
    ProcessingConfiguration config_;
};

// The library called directly with the configuration the adapter makes.
Result Rig::direct(int frames, bool paced) {
    IppOpencl ipp;
    ipp.create();
    Result r;
    if (ipp.init() != 0) return r.failures = 1, r;
    lib::IppConfig c;
    c.input = {"Input", lib::pixelFormats[2 + p_.frequencies], lib::Size(kWidth, 2 * kHeight + 6)};
    const int32_t codes[] = {22, 18, 19, 20};
    for (size_t i = 0; i < config_.outputs.size(); ++i)
        c.outputs.push_back({config_.outputs[i].name, lib::pixelFormats[codes[i]], lib::Size(kWidth, kHeight)});
    c.frequencies = config_.frequencies;
    c.columnOffsets = config_.columnOffsets;
    c.temperatureDrift1 = config_.temperatureDrift1;
    c.temperatureDrift2 = config_.temperatureDrift2;
    c.binningX = c.binningY = 1.0f;
    c.filterSize = config_.filterSize;
    c.opticalCenterX = config_.opticalCenterX;
    c.opticalCenterY = config_.opticalCenterY;
    c.lensParameter1 = config_.lensParameter1;
    c.statisticsEnabled = config_.statisticsEnabled;
    c.perPixelMapSize = kWidth * kHeight;
    c.perPixelMap = lib::alignedAlloc(uint64_t(c.perPixelMapSize), 64);
    std::memset(c.perPixelMap, 0, size_t(c.perPixelMapSize));
    if (ipp.configure(c) != 0) return r.failures = 1, r;
    const uint64_t alignment = uint64_t(std::max(ipp.getMemoryAlignment(), 64));

    std::vector<std::unique_ptr<Block>> memory;
    std::vector<lib::Frame> outputs[2];
    for (auto& set : outputs)
        for (const auto& o : c.outputs) {
            const size_t bytes = size_t(o.format.nbpp / 8) * size_t(o.size.size);
            memory.push_back(std::make_unique<Block>(bytes, alignment));
            set.emplace_back(o.name, memory.back()->p, 0, bytes, 1, o.name + "0");
        }
    std::vector<double> latencies;
    // Depth frame n (its raw sub-frames alternate), arriving as the i-th.
    auto feed = [&](int n, int i, Clock::time_point start, bool record) {
        for (int s = 0; s < perFrame_; ++s) {
            if (paced) std::this_thread::sleep_until(arrival(start, i, s));
            const auto t0 = Clock::now();
            Block& b = raw(n, s);
            lib::Frame frame("Raw", b.p, 0, b.bytes, 0, "sensor");
            lib::FrameEvent event;
            ipp.parseStatusLine(frame, event);
            if (ipp.process(frame, outputs[n % 2], n) != 0) ++r.failures;
            if (record && s == perFrame_ - 1)
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    };
    feed(0, 0, Clock::now(), false);  // warm-up
    feed(1, 0, Clock::now(), false);
    const double cpu0 = cpuSeconds();
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) feed(i + 2, i, start, true);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpuMsPerFrame = 1000.0 * (cpuSeconds() - cpu0) / frames;
    r.fps = frames / seconds;
    r.lat50 = percentile(latencies, 0.5);
    r.lat95 = percentile(latencies, 0.95);
    ipp.release();
    return r;
}

// Stands in for the pipeline handler: frees the delivered images, lends the
// buffers again and notes when each depth frame came out.
class Receiver : public sigslot::has_slots {
public:
    explicit Receiver(QX77R4IppWrapperOpencl& adapter) : adapter_(adapter) {
        adapter.bufferReady().connect(this, [this](std::vector<Buffer*> list) { take(list); });
    }
    ~Receiver() override { disconnect_all(); }

    void posted(Clock::time_point at) {
        std::lock_guard<std::mutex> lock(mutex_);
        postedAt_.push_back(at);
    }
    void failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++failures_;
        if (!postedAt_.empty()) postedAt_.pop_front();
        wake_.notify_all();
    }
    size_t inFlight() {
        std::lock_guard<std::mutex> lock(mutex_);
        return postedAt_.size();
    }
    void waitBelow(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return postedAt_.size() < count; });
    }
    std::vector<double> latencies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return latencies_;
    }
    int failures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        latencies_.clear();
    }

private:
    void take(const std::vector<Buffer*>& list) {
        const auto now = Clock::now();
        for (Buffer* b : list) {
            lib::alignedFree(b->buffer);
            b->buffer = nullptr;
            adapter_.queueBuffer(b->label.substr(0, b->label.size() - 1), b);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!postedAt_.empty()) {
            latencies_.push_back(std::chrono::duration<double, std::milli>(now - postedAt_.front()).count());
            postedAt_.pop_front();
        }
        wake_.notify_all();
    }

    QX77R4IppWrapperOpencl& adapter_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Clock::time_point> postedAt_;
    std::vector<double> latencies_;
    int failures_ = 0;
};

Result Rig::adapter(int frames, bool paced) {
    Result r;
    QX77R4IppWrapperOpencl adapter;
    if (adapter.configure(config_) != 0) return r.failures = 1, r;
    Receiver receiver(adapter);
    for (const auto& o : config_.outputs) {
        std::vector<Buffer*> buffers;
        adapter.allocateBuffers(o.name, 8, &buffers);
        for (Buffer* b : buffers) adapter.queueBuffer(o.name, b);
    }
    adapter.startCapture();

    bool dropping = false;
    auto feed = [&](int n, int i, Clock::time_point start) {
        std::vector<Buffer> group;
        group.reserve(size_t(perFrame_));
        for (int s = 0; s < perFrame_; ++s) {
            if (paced) std::this_thread::sleep_until(arrival(start, i, s));
            Block& b = raw(n, s);
            group.emplace_back(b.p, 0, int64_t(b.bytes), 0, "Input");
            IPPInterface::BufferEvent event;
            adapter.checkFrameStatus(&group.back(), event);
        }
        // The pipeline handler's drop rule, by the depth frames in processing.
        const size_t inProcessing = receiver.inFlight();
        if (dropping || inProcessing > 4) {
            dropping = inProcessing > 1;
            ++r.dropped;
            return;
        }
        for (Buffer& b : group) {
            const bool last = &b == &group.back();
            if (last) receiver.posted(Clock::now());
            adapter.queueFrame(&b, [] {}, [&receiver, last](int32_t) {
                if (last) receiver.failed();
            });
        }
    };
    for (int n = 0; n < 2; ++n) feed(n, 0, Clock::now());  // warm-up
    receiver.waitBelow(1);
    receiver.clear();
    r.dropped = 0;
    const double cpu0 = cpuSeconds();
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        if (!paced) receiver.waitBelow(2);
        feed(i + 2, i, start);
    }
    receiver.waitBelow(1);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpu0;
    adapter.stopCapture();
    const std::vector<double> latencies = receiver.latencies();
    r.cpuMsPerFrame = latencies.empty() ? 0.0 : 1000.0 * cpu / double(latencies.size());
    r.fps = double(latencies.size()) / seconds;
    r.lat50 = percentile(latencies, 0.5);
    r.lat95 = percentile(latencies, 0.95);
    r.failures = receiver.failures();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    google::InitGoogleLogging(argv[0]);
    FLAGS_minloglevel = 2;  // errors only
    FLAGS_logtostderr = 1;
    int frames = 30, rounds = 3;
    std::string mode = "both", only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc) frames = std::max(1, std::atoi(argv[++i]));
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--mode" && i + 1 < argc) mode = argv[++i];
        else if (a == "--profile" && i + 1 < argc) only = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--frames N] [--rounds R] [--mode both|back-to-back|paced] [--profile TEXT]\n", argv[0]);
            return 2;
        }
    }
    std::printf("600 x 804 window, RAW12, DEPTH_16 + ambient, amplitude, confidence, statistic on; "
                "%d depth frames, best of %d rounds\n",
                frames, rounds);
    std::printf("load average at start: %s\n", loadAverage().c_str());
    std::printf("%-22s %-6s | %-31s | %-38s | %s\n", "", "", "direct library", "through the adapter",
                "adapter / direct");
    std::printf("%-22s %-6s | %6s %7s %7s %7s | %6s %7s %7s %7s %6s | %6s %6s\n", "profile", "feed", "fps", "lat50",
                "lat95", "cpu/fr", "fps", "lat50", "lat95", "cpu/fr", "drops", "fps", "cpu");
    std::printf("%-22s %-6s | %6s %7s %7s %7s | %6s %7s %7s %7s %6s |\n", "", "", "", "ms", "ms", "ms", "", "ms",
                "ms", "ms", "");
    int failures = 0;
    for (const Profile& p : kProfiles) {
        if (!only.empty() && std::string(p.name).find(only) == std::string::npos) continue;
        Rig rig(p);
        for (bool paced : {false, true}) {
            if ((paced && mode == "back-to-back") || (!paced && mode == "paced")) continue;
            Result d, a;
            int rowFailures = 0;
            for (int round = 0; round < rounds; ++round) {
                const Result dr = rig.direct(frames, paced), ar = rig.adapter(frames, paced);
                if (round == 0 || dr.fps > d.fps) d = dr;
                if (round == 0 || ar.fps > a.fps) a = ar;
                rowFailures += dr.failures + ar.failures;
            }
            failures += rowFailures;
            std::printf("%-22s %-6s | %6.1f %7.1f %7.1f %7.1f | %6.1f %7.1f %7.1f %7.1f %6d | %6.3f %6.3f%s\n",
                        p.name, paced ? "paced" : "b2b", d.fps, d.lat50, d.lat95, d.cpuMsPerFrame, a.fps, a.lat50,
                        a.lat95, a.cpuMsPerFrame, a.dropped, d.fps > 0 ? a.fps / d.fps : 0.0,
                        d.cpuMsPerFrame > 0 ? a.cpuMsPerFrame / d.cpuMsPerFrame : 0.0,
                        rowFailures ? " (failed frames!)" : "");
            std::fflush(stdout);
        }
    }
    std::printf("load average at end: %s\n", loadAverage().c_str());
    return failures ? 1 : 0;
}

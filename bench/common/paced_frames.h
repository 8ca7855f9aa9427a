// What the processing benchmarks share: the six operating profiles with the
// sensor's sub-frame timing, two rendered depth frames of a noisy box before a
// wall per profile, the depth library run directly on them, and the figures
// every benchmark prints beside its rates (CPU time, load average).
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aligned_memory.h"
#include "framegen.h"
#include "ipp_opencl.h"
#include "processing_configuration.h"

namespace benchcommon {

namespace lib = QX77R4IppOpencl;
namespace fg = qzr::framegen;
using namespace TofFramework;
using Clock = std::chrono::steady_clock;

struct Profile {
    const char* name;
    int frequencies;
    uint32_t hz[3];
    double fps;  // depth frames per second
};

// The depth chain benchmark's profiles, in the order the camera offers them.
inline const Profile kProfiles[] = {
    {"1F short range", 1, {200000000u, 0, 0}, 30.0},
    {"2F mid range", 2, {200000000u, 166666667u, 0}, 15.0},
    {"2F mid range high fps", 2, {200000000u, 166666667u, 0}, 30.0},
    {"3F mid range", 3, {200000000u, 177777778u, 133333333u}, 10.0},
    {"3F mid range high fps", 3, {200000000u, 177777778u, 133333333u}, 23.0},
    {"3F long range", 3, {200000000u, 185714286u, 157142857u}, 10.0},
};
inline constexpr int kWidth = 600, kHeight = 804;
inline constexpr double kBurstFps = 69.223;  // contexts 0 and 1 of a multi-frequency profile

inline double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Arrival offsets (seconds from the depth frame's start) of its sub-frames at
// sensor timing: context c's three sub-frames at its own frame rate.
inline std::vector<double> arrivals(const Profile& p) {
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

    // The depth library called directly with the configuration the adapter
    // makes, one thread parsing and processing each sub-frame in turn.
    Result direct(int frames, bool paced);

    const Profile& profile() const { return p_; }
    int subFramesPerDepthFrame() const { return perFrame_; }
    const ProcessingConfiguration& configuration() const { return config_; }

private:
    const Profile& p_;
    const int perFrame_;
    const std::vector<double> offsets_;
    std::vector<std::unique_ptr<Block>> raw_;
    ProcessingConfiguration config_;
};

inline Result Rig::direct(int frames, bool paced) {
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

}  // namespace benchcommon

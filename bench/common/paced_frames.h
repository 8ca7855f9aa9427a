// What the processing benchmarks share beside the rendered frames: a rig
// that lends a profile's sub-frames at sensor timing, with the framework's
// configuration for them, and the depth library run directly on them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "ipp_opencl.h"
#include "processing_configuration.h"
#include "profile_frames.h"

namespace benchcommon {

namespace lib = QX77R4IppOpencl;
using namespace TofFramework;

struct Result {
    double fps = 0, cpuMsPerFrame = 0, lat50 = 0, lat95 = 0;
    int dropped = 0, failures = 0;
};

// Two depth frames of a noisy box before a wall, rendered once and fed in turn.
class Rig {
public:
    explicit Rig(const Profile& p)
        : p_(p), perFrame_(3 * p.frequencies), offsets_(arrivals(p)), raw_(renderDepthFrames(p, 4096)) {
        const Size window(kWidth, kHeight, "W600xH804");
        config_.inputs = {{"Input", Stream::pixelFormats[2 + p.frequencies], W600xH1614}};
        config_.outputs = {{"Depth", Stream::PX_FMT_DEPTH16, window},
                           {"Ambient", Stream::PX_FMT_AMBIENT_RAW16, window},
                           {"Amplitude", Stream::PX_FMT_AMPLITUDE_RAW16, window},
                           {"Confidence", Stream::PX_FMT_CONFIDENCE_RAW16, window}};
        setChainSettings(config_, p);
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
    setChainSettings(c, p_);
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

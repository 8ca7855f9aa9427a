// Depth frames per second of the kernel chain on the streamed 600 x 804 window,
// for each of the six operating profiles: generated RAW12 sub-frames go
// through the status-line parser and the chain, beside the C++ reference on
// the same sub-frames.
//
//   depth_chain_bench [--paced] [--frames N] [--reference-frames N]
//
// By default sub-frames are fed back to back (throughput). With --paced they
// arrive at the sensor's timing: within a depth frame, contexts 0 and 1 at
// 69.223 frames per second each (three sub-frames per context), the last
// context at its own rate, the depth frames at the profile's rate.
#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aligned_memory.h"
#include "framegen.h"
#include "opencl_handler.h"
#include "reference_chain.h"

using namespace QX77R4IppOpencl;
namespace fg = qzr::framegen;
using Clock = std::chrono::steady_clock;

namespace {

struct Profile {
    const char* name;
    int frequencies;
    uint32_t hz[3];
    double fps;  // depth frames per second
};

// The six profiles in the order the camera offers them.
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

struct Block {
    void* p;
    size_t bytes;
    Block(size_t n, size_t alignment) : p(alignedAlloc(n, alignment)), bytes(n) {}
    ~Block() { alignedFree(p); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * (v.size() - 1) + 0.5))];
}

// Arrival offsets (seconds from the depth frame's start) of its sub-frames at
// sensor timing: context c's three sub-frames at its own frame rate.
std::vector<double> arrivals(const Profile& p) {
    std::vector<double> t;
    double at = 0.0;
    const double framePeriod = 1.0 / p.fps;
    for (int f = 0; f < p.frequencies; ++f) {
        const bool burst = p.frequencies > 1 && f < 2;
        double contextFps = burst ? kBurstFps : 0.0;
        if (!burst) {
            // The last context takes what the frame period leaves.
            const double left = framePeriod - at;
            contextFps = left > 0 ? 1.0 / left : kBurstFps;
        }
        for (int e = 0; e < 3; ++e) {
            t.push_back(at);
            at += 1.0 / (3.0 * contextFps);
        }
    }
    return t;
}

int run(const Profile& p, int frames, int referenceFrames, bool paced) {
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

    IppConfig config;
    const PixelFormat& raw = p.frequencies == 1 ? MFM_1F_3D_RAW12 : p.frequencies == 2 ? MFM_2F_3D_RAW12 : MFM_3F_3D_RAW12;
    config.input = {"Raw", raw, Size(kWidth, 2 * kHeight + 6)};
    config.outputs = {{"Depth", DEPTH_16, Size(kWidth, kHeight)},
                      {"Ambient", AMBIENT_32, Size(kWidth, kHeight)},
                      {"Amplitude", AMPLITUDE_32, Size(kWidth, kHeight)},
                      {"Confidence", CONFIDENCE_32, Size(kWidth, kHeight)}};
    for (int f = 0; f < p.frequencies; ++f) {
        config.frequencies.push_back(float(p.hz[f]));
        config.columnOffsets.emplace_back(6, 0.0);
        config.temperatureDrift1.push_back(0.0f);
        config.temperatureDrift2.push_back(0.0f);
    }
    config.binningX = config.binningY = 1.0f;
    config.filterSize = 5;
    config.opticalCenterX = 300.0f;
    config.opticalCenterY = 402.0f;
    config.lensParameter1 = 500.0f;
    config.statisticsEnabled = 1;

    OpenclHandler handler(QZR_PROGRAM_DIR);
    if (handler.init() != 0 || handler.configure(config) != 0) {
        std::fprintf(stderr, "%s: the OpenCL chain does not start\n", p.name);
        return 1;
    }
    const size_t alignment = std::max<size_t>(64, handler.selectedDevice()->memBaseAddrAlign);

    // Two depth frames of sub-frames, rendered once and fed in turn.
    const int perFrame = 3 * p.frequencies;
    std::vector<std::unique_ptr<Block>> rawBlocks;
    fg::SubFrameSequencer sensor(p.frequencies, 100);
    for (int i = 0; i < 2 * perFrame; ++i) {
        rawBlocks.push_back(std::make_unique<Block>(gen.frameBytes(), alignment));
        gen.render(sensor.next(), static_cast<uint8_t*>(rawBlocks.back()->p), gen.frameBytes());
    }
    // Two output sets, alternating.
    std::vector<std::unique_ptr<Block>> outBlocks;
    std::vector<Frame> outputs[2];
    for (int set = 0; set < 2; ++set)
        for (const StreamFormat& o : config.outputs) {
            const size_t bytes = size_t(kWidth) * kHeight * (o.name == "Depth" ? 2 : 4);
            outBlocks.push_back(std::make_unique<Block>(bytes, alignment));
            outputs[set].emplace_back(o.name, outBlocks.back()->p, 0, bytes, 0, o.name);
        }

    const std::vector<double> offsets = arrivals(p);
    std::vector<double> latencies;
    std::vector<Metadata> metadata(rawBlocks.size());
    int failures = 0;
    auto feed = [&](int depthFrame, Clock::time_point frameStart, bool record) {
        std::vector<Frame*> outs;
        for (Frame& f : outputs[depthFrame % 2]) outs.push_back(&f);
        for (int s = 0; s < perFrame; ++s) {
            const size_t index = size_t((depthFrame % 2) * perFrame + s);
            if (paced)
                std::this_thread::sleep_until(frameStart + std::chrono::duration_cast<Clock::duration>(
                                                               std::chrono::duration<double>(offsets[s])));
            const auto t0 = Clock::now();
            Frame rawFrame("Raw", rawBlocks[index]->p, 0, rawBlocks[index]->bytes, 0, "Raw");
            FrameEvent event;
            handler.parseStatusLine(rawFrame, event);
            metadata[index] = *rawFrame.metadata;
            if (handler.processFrame(rawFrame, outs, depthFrame) != 0) ++failures;
            if (record && s == perFrame - 1)
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    };

    feed(0, Clock::now(), false);  // warm-up
    feed(1, Clock::now(), false);
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i)
        feed(i + 2, start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / p.fps)),
             true);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // The reference on the same sub-frames and their decoded status lines.
    QX77R4IppReference::ReferenceChain reference;
    reference.configure(config);
    const auto refStart = Clock::now();
    for (int i = 0; i < referenceFrames; ++i)
        for (int s = 0; s < perFrame; ++s) {
            const size_t index = size_t((i % 2) * perFrame + s);
            reference.process(static_cast<const uint8_t*>(rawBlocks[index]->p), rawBlocks[index]->bytes, metadata[index]);
        }
    const double refSeconds = std::chrono::duration<double>(Clock::now() - refStart).count();

    const double fps = frames / seconds;
    const double subPerSecond = fps * perFrame;
    // Multi-frequency profiles deliver contexts 0 and 1 in bursts near 69 fps.
    const double needed = std::max(p.fps * perFrame, p.frequencies > 1 ? 3 * kBurstFps : 0.0);
    std::printf("%-22s %6.1f %8.1f %8.1f %7.1f %7.1f %8.2f %8.1f   %s%s\n", p.name, fps, subPerSecond, needed,
                percentile(latencies, 0.5), percentile(latencies, 0.95), referenceFrames / refSeconds,
                referenceFrames / refSeconds * perFrame,
                paced ? (fps >= 0.98 * p.fps ? "keeps up" : "falls behind")
                      : (subPerSecond >= needed ? "faster than the sensor"
                                                                                 : "slower than the sensor"),
                failures ? " (failed frames!)" : "");
    handler.release();
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    google::InitGoogleLogging(argv[0]);
    FLAGS_minloglevel = 2;  // errors only
    FLAGS_logtostderr = 1;
    bool paced = false;
    int frames = 30, referenceFrames = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--paced") paced = true;
        else if (a == "--frames" && i + 1 < argc) frames = std::max(1, std::atoi(argv[++i]));
        else if (a == "--reference-frames" && i + 1 < argc) referenceFrames = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--paced] [--frames N] [--reference-frames N]\n", argv[0]);
            return 2;
        }
    }
    std::printf("600 x 804 window, RAW12, DEPTH_16 + ambient, amplitude, confidence, statistic on; sub-frames fed %s\n",
                paced ? "at sensor timing" : "back to back");
    std::printf("%-22s %6s %8s %8s %7s %7s %8s %8s\n", "profile", "fps", "sub/s", "needed", "lat50", "lat95",
                "ref fps", "ref sub/s");
    std::printf("%-22s %6s %8s %8s %7s %7s %8s %8s\n", "", "", "", "", "ms", "ms", "", "");
    int result = 0;
    for (const Profile& p : kProfiles) result |= run(p, frames, referenceFrames, paced);
    return result;
}

// Cost and speed of the kernel chain on the streamed 600 x 804 window, for each
// of the six operating profiles: generated RAW12 sub-frames go through the
// status-line parser and the chain, beside the C++ reference on the same
// sub-frames.
//
//   depth_chain_bench [--seconds S] [--paced-seconds S] [--reference-seconds S] [--profile TEXT]
//   depth_chain_bench --count-frames N [--profile TEXT] [--program-dir DIR]
//
// --count-frames feeds N depth frames per profile after the warm-up and
// measures nothing: count_instructions.sh runs it under callgrind for N and
// 2N frames, and the difference is the chain's instructions per sub-frame in
// the steady state, whatever the machine's load. --program-dir takes the
// program files from DIR/cl instead of the build's: the script's, made for the
// device that valgrind shows.
//
// The machine is shared, so wall-clock rates move with the load; the figure
// that stays put is the process's user CPU time per sub-frame, printed beside
// a memcpy of one raw sub-frame timed in the same run and the load average.
//
// Per profile:
//  - back to back: sub-frames fed as fast as the chain takes them, for at
//    least --seconds; the rate against the sustained need (depth fps x
//    sub-frames) and the queue of raw sub-frames that absorbs the burst of
//    contexts 0 and 1 (each at 69.223 frames/s) with the measured call times;
//  - the C++ reference on the same sub-frames for at least --reference-seconds;
//  - paced (unless --paced-seconds 0): sub-frames arrive at sensor timing;
//    latency from the arrival of a depth frame's first and of its last
//    sub-frame to its mapped outputs, and the deepest queue seen.
#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "opencl_handler.h"
#include "profile_frames.h"
#include "reference_chain.h"

using namespace QX77R4IppOpencl;
using namespace benchcommon;

namespace {

// The profile whose back-to-back work p repeats: the first one before it with
// as many frequencies; "" when there is none.
std::string sameWorkAs(const Profile& p) {
    for (const Profile& q : kProfiles) {
        if (&q == &p) break;
        if (q.frequencies != p.frequencies) continue;
        const bool sameHz = std::equal(q.hz, q.hz + 3, p.hz);
        return sameHz ? q.name : q.name + std::string(" (other frequencies)");
    }
    return "";
}

// Deepest queue of raw sub-frames waiting for the worker when they arrive at
// sensor timing and each call takes the time measured for its position in the
// depth frame; -1 when the queue keeps growing.
int simulatedQueueDepth(const Profile& p, const std::vector<double>& callSeconds) {
    const std::vector<double> offsets = arrivals(p);
    const size_t perFrame = offsets.size();
    const int frames = 200;
    std::vector<double> arrival, start;
    double free = 0.0;
    int deepest = 0;
    for (int n = 0; n < frames; ++n)
        for (size_t s = 0; s < perFrame; ++s) {
            const double at = n / p.fps + offsets[s];
            arrival.push_back(at);
            start.push_back(std::max(at, free));
            free = start.back() + callSeconds[s];
        }
    for (size_t m = 0; m < arrival.size(); ++m) {
        int waiting = 0;
        for (size_t j = m + 1; j-- > 0 && start[j] > arrival[m];) ++waiting;
        deepest = std::max(deepest, waiting);
    }
    // Behind by more than a depth frame at the end: the queue grows without bound.
    const double lag = start.back() - arrival.back();
    return lag > 1.0 / p.fps ? -1 : deepest;
}

struct Settings {
    double seconds = 1.0;
    double pacedSeconds = 2.0;
    double referenceSeconds = 1.0;
    std::string only;
    int countFrames = 0;
    std::string programDir = QZR_PROGRAM_DIR;
};

struct Result {
    double ratePerNeed = 0.0;
    double cpuMsPerSubFrame = 0.0;
    double cpuOverMemcpy = 0.0;
    bool failed = false;
};

// Mean CPU time of copying one raw sub-frame, hot in the cache like the chain's input.
double memcpyMs(size_t bytes) {
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    int copies = 0;
    const CpuTimes c0 = CpuTimes::now();
    const auto t0 = Clock::now();
    do {
        std::memcpy(to.data(), from.data(), bytes);
        from[size_t(copies) % bytes] = to[bytes - 1 - size_t(copies) % bytes];  // keeps the copies alive
        ++copies;
    } while (seconds(Clock::now() - t0) < 0.2);
    const CpuTimes c = CpuTimes::now() - c0;
    return c.total() * 1e3 / copies;
}

// One profile's chain with two depth frames of rendered sub-frames, fed in turn
// into two alternating output sets.
class Rig {
public:
    Rig(const Profile& p, const std::string& programDir) : perFrame_(3 * p.frequencies), handler_(programDir) {
        const PixelFormat& raw = p.frequencies == 1   ? MFM_1F_3D_RAW12
                                 : p.frequencies == 2 ? MFM_2F_3D_RAW12
                                                      : MFM_3F_3D_RAW12;
        config_.input = {"Raw", raw, Size(kWidth, 2 * kHeight + 6)};
        config_.outputs = {{"Depth", DEPTH_16, Size(kWidth, kHeight)},
                           {"Ambient", AMBIENT_32, Size(kWidth, kHeight)},
                           {"Amplitude", AMPLITUDE_32, Size(kWidth, kHeight)},
                           {"Confidence", CONFIDENCE_32, Size(kWidth, kHeight)}};
        setChainSettings(config_, p);
        if (handler_.init() != 0 || handler_.configure(config_) != 0) return;
        const size_t alignment = std::max<size_t>(64, handler_.selectedDevice()->memBaseAddrAlign);

        raw_ = renderDepthFrames(p, alignment);
        metadata_.resize(raw_.size());
        for (int set = 0; set < 2; ++set)
            for (const StreamFormat& o : config_.outputs) {
                const size_t bytes = size_t(kWidth) * kHeight * (o.name == "Depth" ? 2 : 4);
                outputBlocks_.push_back(std::make_unique<Block>(bytes, alignment));
                outputs_[set].emplace_back(o.name, outputBlocks_.back()->p, 0, bytes, 0, o.name);
            }
        ready_ = true;
        for (int n = 0; n < 2; ++n)  // warm-up
            for (int s = 0; s < perFrame_; ++s) feed(s);
    }
    ~Rig() { handler_.release(); }

    bool ready() const { return ready_; }
    int perFrame() const { return perFrame_; }
    size_t rawBytes() const { return raw_.front()->bytes; }
    int failures() const { return failures_; }

    // Sub-frame s of the next depth frame through the parser and the chain;
    // returns when process does.
    void feed(int s) {
        const int set = depthFrame_ % 2;
        std::vector<Frame*> outs;
        for (Frame& f : outputs_[set]) outs.push_back(&f);
        const size_t index = size_t(set * perFrame_ + s);
        Frame rawFrame("Raw", raw_[index]->p, 0, raw_[index]->bytes, 0, "Raw");
        FrameEvent event;
        handler_.parseStatusLine(rawFrame, event);
        metadata_[index] = *rawFrame.metadata;
        if (handler_.processFrame(rawFrame, outs, depthFrame_) != 0) ++failures_;
        if (s == perFrame_ - 1) ++depthFrame_;
    }

    // Depth frame n % 2 through the reference, with the status lines the chain decoded.
    void reference(QX77R4IppReference::ReferenceChain& chain, int n) const {
        for (int s = 0; s < perFrame_; ++s) {
            const size_t index = size_t((n % 2) * perFrame_ + s);
            chain.process(static_cast<const uint8_t*>(raw_[index]->p), raw_[index]->bytes, metadata_[index]);
        }
    }
    const IppConfig& config() const { return config_; }

private:
    const int perFrame_;
    OpenclHandler handler_;
    IppConfig config_;
    std::vector<std::unique_ptr<Block>> raw_, outputBlocks_;
    std::vector<Frame> outputs_[2];
    std::vector<Metadata> metadata_;
    int depthFrame_ = 0;
    int failures_ = 0;
    bool ready_ = false;
};

// Sub-frames back to back, then the reference on the same sub-frames.
Result backToBack(const Profile& p, const Settings& settings) {
    Result result;
    Rig rig(p, settings.programDir);
    if (!rig.ready()) {
        std::fprintf(stderr, "%s: the OpenCL chain does not start\n", p.name);
        result.failed = true;
        return result;
    }
    const int perFrame = rig.perFrame();
    const double copyMs = memcpyMs(rig.rawBytes());
    std::vector<double> callSeconds(size_t(perFrame), 0.0);
    int frames = 0;
    const CpuTimes cpu0 = CpuTimes::now();
    const auto start = Clock::now();
    do {
        for (int s = 0; s < perFrame; ++s) {
            const auto t0 = Clock::now();
            rig.feed(s);
            callSeconds[size_t(s)] += seconds(Clock::now() - t0);
        }
        ++frames;
    } while (frames < 10 || seconds(Clock::now() - start) < settings.seconds);
    const double wall = seconds(Clock::now() - start);
    const CpuTimes cpu = CpuTimes::now() - cpu0;
    const double load = oneMinuteLoad();
    for (double& c : callSeconds) c /= frames;

    QX77R4IppReference::ReferenceChain reference;
    reference.configure(rig.config());
    int referenceFrames = 0;
    const CpuTimes refCpu0 = CpuTimes::now();
    const auto refStart = Clock::now();
    do rig.reference(reference, referenceFrames++);
    while (referenceFrames < 2 || seconds(Clock::now() - refStart) < settings.referenceSeconds);
    const double refWall = seconds(Clock::now() - refStart);
    const CpuTimes refCpu = CpuTimes::now() - refCpu0;

    const double subFrames = double(frames) * perFrame, refSubFrames = double(referenceFrames) * perFrame;
    const double rate = subFrames / wall;
    const double need = p.fps * perFrame;
    const double cpuMs = cpu.user * 1e3 / subFrames;
    const int queue = simulatedQueueDepth(p, callSeconds);
    char burst[16] = "-", queueText[16] = "grows";
    if (p.frequencies > 1) std::snprintf(burst, sizeof burst, "%.1f", 3 * kBurstFps);
    if (queue >= 0) std::snprintf(queueText, sizeof queueText, "%d", queue);
    std::printf("%-22s %5.0f %6s %7.1f %6.2f %6.2f %5.2f %7.3f %6.0f %6s %6.1f %7.2f %5.2f  %s\n", p.name, need, burst,
                rate, rate / need, cpuMs, cpu.system * 1e3 / subFrames, copyMs, cpuMs / copyMs, queueText,
                refSubFrames / refWall, refCpu.total() * 1e3 / refSubFrames, load, sameWorkAs(p).c_str());
    result.ratePerNeed = rate / need;
    result.cpuMsPerSubFrame = cpuMs;
    result.cpuOverMemcpy = cpuMs / copyMs;
    result.failed = rig.failures() != 0;
    if (result.failed) std::printf("%-22s %d calls failed\n", p.name, rig.failures());
    return result;
}

// Sub-frames at sensor timing: keeping up means starting the last depth
// frame's last sub-frame less than a depth frame period after its arrival.
Result paced(const Profile& p, const Settings& settings) {
    Result result;
    Rig rig(p, settings.programDir);
    if (!rig.ready()) {
        result.failed = true;
        return result;
    }
    const int perFrame = rig.perFrame();
    const std::vector<double> offsets = arrivals(p);
    std::vector<double> fromFirst, fromLast;
    double worstLag = 0.0, finalLag = 0.0;
    int deepest = 0;
    const int frames = std::max(3, int(settings.pacedSeconds * p.fps));
    const CpuTimes cpu0 = CpuTimes::now();
    const auto start = Clock::now() + std::chrono::milliseconds(10);
    auto at = [&](int n, int s) {
        return start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(n / p.fps + offsets[size_t(s)]));
    };
    for (int n = 0; n < frames; ++n) {
        for (int s = 0; s < perFrame; ++s) {
            std::this_thread::sleep_until(at(n, s));
            const auto now = Clock::now();
            // Sub-frames that have arrived and wait for the worker, this one included.
            int waiting = 0;
            for (int m = n, t = s; m < frames && at(m, t) <= now;) {
                ++waiting;
                if (++t == perFrame) t = 0, ++m;
            }
            deepest = std::max(deepest, waiting);
            finalLag = seconds(now - at(n, s));
            worstLag = std::max(worstLag, finalLag);
            rig.feed(s);
        }
        const auto done = Clock::now();
        fromFirst.push_back(seconds(done - at(n, 0)) * 1e3);
        fromLast.push_back(seconds(done - at(n, perFrame - 1)) * 1e3);
    }
    const CpuTimes cpu = CpuTimes::now() - cpu0;
    const bool keepsUp = finalLag < 1.0 / p.fps;
    std::printf("%-22s %5.1f %8.1f %8.1f %8.1f %8.1f %6.1f %6d %6.2f %5.2f  %s\n", p.name, p.fps,
                percentile(fromFirst, 0.5), percentile(fromFirst, 0.95), percentile(fromLast, 0.5),
                percentile(fromLast, 0.95), worstLag * 1e3, deepest, cpu.user * 1e3 / (double(frames) * perFrame),
                oneMinuteLoad(), keepsUp ? "keeps up" : "falls behind");
    result.failed = rig.failures() != 0;
    if (result.failed) std::printf("%-22s %d calls failed\n", p.name, rig.failures());
    return result;
}

void printHeader(bool paced) {
    if (!paced) {
        std::printf("back to back: need = sustained sub-frames/s (depth fps x sub-frames), burst = contexts 0 and 1\n"
                    "cpu = user CPU ms per sub-frame of the whole process (sys beside it), memcpy = CPU ms to copy\n"
                    "one raw sub-frame, queue = raw sub-frames that wait at sensor timing with the measured call times\n");
        std::printf("%-22s %5s %6s %7s %6s %6s %5s %7s %6s %6s %6s %7s %5s  %s\n", "profile", "need", "burst", "sub/s",
                    "x need", "cpu", "sys", "memcpy", "xcopy", "queue", "ref/s", "ref cpu", "load", "same work as");
    } else {
        std::printf("\npaced at sensor timing: latency from the arrival of a depth frame's first / last sub-frame to\n"
                    "its mapped outputs; lag = worst delay of a sub-frame's start after its arrival\n");
        std::printf("%-22s %5s %8s %8s %8s %8s %6s %6s %6s %5s\n", "profile", "fps", "first50", "first95", "last50",
                    "last95", "lag", "queue", "cpu", "load");
    }
}

}  // namespace

int main(int argc, char** argv) {
    google::InitGoogleLogging(argv[0]);
    FLAGS_minloglevel = 2;  // errors only
    FLAGS_logtostderr = 1;
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--seconds" && hasValue) settings.seconds = std::max(0.0, std::atof(argv[++i]));
        else if (a == "--paced-seconds" && hasValue) settings.pacedSeconds = std::max(0.0, std::atof(argv[++i]));
        else if (a == "--reference-seconds" && hasValue) settings.referenceSeconds = std::max(0.0, std::atof(argv[++i]));
        else if (a == "--profile" && hasValue) settings.only = argv[++i];
        else if (a == "--count-frames" && hasValue) settings.countFrames = std::max(1, std::atoi(argv[++i]));
        else if (a == "--program-dir" && hasValue) settings.programDir = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--paced-seconds S (0: none)] [--reference-seconds S] "
                         "[--profile TEXT]\n       %s --count-frames N [--profile TEXT] [--program-dir DIR]\n",
                         argv[0], argv[0]);
            return 2;
        }
    }
    const char* threads = std::getenv("POCL_MAX_PTHREAD_COUNT");
    std::printf("600 x 804 window, RAW12, DEPTH_16 + ambient, amplitude, confidence, statistic on; %u hardware "
                "threads, POCL_MAX_PTHREAD_COUNT=%s, load average %.2f\n",
                std::thread::hardware_concurrency(), threads ? threads : "unset", oneMinuteLoad());
    // A profile's whole name chooses it alone, else every name containing the text.
    std::vector<const Profile*> chosen;
    for (const Profile& p : kProfiles)
        if (settings.only == p.name) chosen.push_back(&p);
    if (chosen.empty())
        for (const Profile& p : kProfiles)
            if (settings.only.empty() || std::strstr(p.name, settings.only.c_str())) chosen.push_back(&p);
    if (chosen.empty()) {
        std::fprintf(stderr, "no profile matches \"%s\"\n", settings.only.c_str());
        return 2;
    }
    if (settings.countFrames > 0) {
        bool failed = false;
        for (const Profile* p : chosen) {
            Rig rig(*p, settings.programDir);
            for (int n = 0; rig.ready() && n < settings.countFrames; ++n)
                for (int s = 0; s < rig.perFrame(); ++s) rig.feed(s);
            std::printf("%s: %d depth frames of %d sub-frames%s\n", p->name, settings.countFrames, rig.perFrame(),
                        rig.ready() && rig.failures() == 0 ? "" : ", failed");
            failed |= !rig.ready() || rig.failures() != 0;
        }
        return failed ? 1 : 0;
    }
    // Back to back for every profile first, then paced, so that each table is
    // measured under one stretch of load.
    printHeader(false);
    double worstRate = 1e30, worstCpu = 0.0, worstCopy = 0.0;
    bool failed = false;
    for (const Profile* p : chosen) {
        const Result r = backToBack(*p, settings);
        worstRate = std::min(worstRate, r.ratePerNeed);
        worstCpu = std::max(worstCpu, r.cpuMsPerSubFrame);
        worstCopy = std::max(worstCopy, r.cpuOverMemcpy);
        failed |= r.failed;
    }
    if (settings.pacedSeconds > 0.0) {
        printHeader(true);
        for (const Profile* p : chosen) {
            failed |= paced(*p, settings).failed;
        }
    }
    std::printf("summary: worst_rate_over_sustained_need=%.2f worst_cpu_ms_per_subframe=%.2f cpu_over_memcpy=%.0f\n",
                worstRate, worstCpu, worstCopy);
    return failed ? 1 : 0;
}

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

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "paced_frames.h"
#include "qx77r4_ipp_wrapper_opencl.h"

using namespace benchcommon;

namespace {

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

// Through the adapter, fed as the camera device and the pipeline handler feed it.
Result adapterRun(Rig& rig, int frames, bool paced) {
    Result r;
    const int perFrame = rig.subFramesPerDepthFrame();
    QX77R4IppWrapperOpencl adapter;
    if (adapter.configure(rig.configuration()) != 0) return r.failures = 1, r;
    Receiver receiver(adapter);
    for (const auto& o : rig.configuration().outputs) {
        std::vector<Buffer*> buffers;
        adapter.allocateBuffers(o.name, 8, &buffers);
        for (Buffer* b : buffers) adapter.queueBuffer(o.name, b);
    }
    adapter.startCapture();

    bool dropping = false;
    auto feed = [&](int n, int i, Clock::time_point start) {
        std::vector<Buffer> group;
        group.reserve(size_t(perFrame));
        for (int s = 0; s < perFrame; ++s) {
            if (paced) std::this_thread::sleep_until(rig.arrival(start, i, s));
            Block& b = rig.raw(n, s);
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
                const Result dr = rig.direct(frames, paced), ar = adapterRun(rig, frames, paced);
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

// Time from a completed request (pushed from the fake camera's processing
// thread at 30 depth frames per second, 600 x 804 images) to the display step
// of the capture thread (updateFrame reaching the scene), with an idle
// display. Beside it: CPU time, the load average, and as a baseline the
// wake-up time of a bare condition variable between two threads, measured in
// the same run.
//
//   capture_queue_bench [seconds]   (default 10)
#include <QApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "cameramirova.h"
#include "cthreadcaptureMirova.h"
#include "fake_camera.h"
#include "guimodel.h"
#include "request.h"
#include "scene_processing.h"

using namespace benchcommon;

namespace {

// Completion times by depth image, taken before the capture object sees the
// request (connected first).
class CompletionClock : public sigslot::has_slots {
public:
    void stamp(TofFramework::Request* request) {
        auto found = request->completed.find("Depth");
        if (found == request->completed.end() || found->second.empty()) return;
        std::lock_guard<std::mutex> lock(mutex);
        pushed[found->second.front().buffer] = Clock::now();
    }
    std::mutex mutex;
    std::map<const void*, Clock::time_point> pushed;
};

// An idle display: notes the time the frame arrives, then reads its depth.
class TimingScene : public SceneProcessing {
public:
    explicit TimingScene(CompletionClock& clock) : clock_(clock) {}
    void processFrame(const CFrameData* frame) override {
        const auto now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(clock_.mutex);
            auto found = clock_.pushed.find(frame->depth);
            if (found != clock_.pushed.end()) {
                latencies.push_back(ms(now - found->second));
                clock_.pushed.erase(found);
            }
        }
        uint64_t sum = 0;
        for (int64_t i = 0; i < int64_t(frame->imageWidth) * frame->imageHeight; ++i)
            sum += frame->depth[i];
        checksum += sum;
    }
    void invalidateVertexArray() override {}
    void requestSnapshot(const QString&) override {}
    QString dropSnapshotRequest() override { return {}; }

    std::vector<double> latencies;  // capture thread until stopped
    uint64_t checksum = 0;

private:
    CompletionClock& clock_;
};

// Wake-up time of a thread waiting on a condition variable.
Spread baselineWakeUp(int samples) {
    std::mutex m;
    std::condition_variable cv;
    Clock::time_point sent;
    bool ready = false;
    bool done = false;
    std::vector<double> times;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return ready || done; });
            if (done) return;
            times.push_back(ms(Clock::now() - sent));
            ready = false;
        }
    });
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
        {
            std::lock_guard<std::mutex> lock(m);
            sent = Clock::now();
            ready = true;
        }
        cv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    waiter.join();
    return spread(times);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    QTemporaryDir configHome;
    qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "minimal");
    QApplication app(argc, argv);

    GuiModel* model = GuiModel::instance();
    model->sourceName.store("Live");
    model->selectedProfile = 0;     // one frequency: three raw frames per depth frame
    model->selectedResolution = 0;  // 600 x 804
    model->hwAcceleratorIndex = 0;
    model->displayFpsLimit = 60;

    CompletionClock clock;
    OvidexTesting::FakeCameraSetup setup;
    setup.camera.device.framePeriod = std::chrono::microseconds(1000000 / 90);
    setup.camera.device.frameBytes = 600 * 1614 * 2;
    OvidexTesting::ScopedFakeCamera* fakePtr = nullptr;
    setup.onHandlerMade = [&] {
        fakePtr->handler()->requestCompleted.connect(
            &clock, [&clock](TofFramework::Request* r) { clock.stamp(r); });
    };
    OvidexTesting::ScopedFakeCamera fake(setup);
    fakePtr = &fake;

    TimingScene scene(clock);
    int frames = 0;
    double cpu = 0, wall = 0;
    {
        CameraMirova camera(&scene);
        camera.initCaptureThread();
        const double cpu0 = cpuSeconds();
        const auto t0 = Clock::now();
        model->ToogleRanging();
        if (!model->streaming.load()) {
            std::fprintf(stderr, "capture did not start\n");
            return 1;
        }
        const auto end = t0 + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            app.processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        model->ToogleRanging();
        while (!camera.captureThread()->isFinished()) {
            app.processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        wall = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu = cpuSeconds() - cpu0;
    }
    frames = int(scene.latencies.size());
    const Spread p = spread(scene.latencies);
    const Spread base = baselineWakeUp(100);

    std::printf("frames displayed        %d in %.2f s (%.1f fps), capture rate %.1f fps\n", frames,
                wall, frames / wall, model->captureRate.load());
    std::printf("push to updateFrame     median %.3f ms, p95 %.3f ms, max %.3f ms\n", p.median,
                p.p95, p.max);
    std::printf("baseline wake-up        median %.3f ms, p95 %.3f ms, max %.3f ms\n", base.median,
                base.p95, base.max);
    std::printf("CPU time                %.2f s over %.2f s wall (%.0f%% of one core)\n", cpu, wall,
                100.0 * cpu / wall);
    std::printf("load average            %s\n", loadAverage().c_str());
    return 0;
}

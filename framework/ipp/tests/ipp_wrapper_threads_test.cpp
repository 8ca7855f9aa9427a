// The adapter's threads while frames flow: stops and starts in between, and
// destruction with frames still queued. Every raw frame gets its done
// callback exactly once and nothing hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "adapter_harness.h"
#include "log_capture.h"
#include "thread_list.h"
#include "wait_until.h"

using namespace adaptertest;

namespace {

// As the pipeline handler does: every emitted buffer goes straight back into its queue.
void lendAgain(QX77R4IppWrapperOpencl& adapter, Collector& collector) {
    collector.onList = [&adapter](const std::vector<Buffer*>& list) {
        for (Buffer* b : list) {
            const std::string stream = b->label.substr(0, b->label.size() - 1);
            EXPECT_EQ(adapter.queueBuffer(stream, b), 0);
        }
    };
}

TEST(IppWrapperThreads, StopAndStartWhileFramesFlow) {
    const Scenario s = scenario(2);
    const std::vector<int8_t> map = calibration(s).perPixelMap;
    const ProcessingConfiguration config = configuration(s, map);
    QX77R4IppWrapperOpencl adapter;
    ASSERT_EQ(adapter.configure(config), 0);
    Collector collector(adapter);
    lendOutputBuffers(adapter, config, 2);
    lendAgain(adapter, collector);
    Sensor sensor(s);
    Callbacks callbacks;
    Feeder feeder(adapter, sensor, callbacks);
    ASSERT_EQ(adapter.startCapture(), 0);

    // At least 24 depth frames, and on until three stops and starts have
    // come in between, however slowly they go on a loaded machine.
    constexpr int kDepthFrames = 24, kRounds = 3;
    std::atomic<bool> fed{false};
    std::atomic<int> rounds{0};
    int depthFrames = 0;
    std::thread producer([&] {
        for (; depthFrames < kDepthFrames || rounds < kRounds; ++depthFrames) {
            feeder.depthFrames(1, s.frequencies);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        fed = true;
    });
    for (; !fed; ++rounds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_EQ(adapter.stopCapture(), 0);
        EXPECT_EQ(adapter.startCapture(), 0);
        EXPECT_EQ(adapter.startCapture(), 0);  // a running worker is kept
    }
    EXPECT_GE(rounds.load(), kRounds);
    producer.join();
    adapter.stopCapture();

    // Frames posted behind a stop are dropped, the rest are processed.
    EXPECT_EQ(callbacks.count("done"), depthFrames * 3 * s.frequencies);
    EXPECT_LE(collector.count(), size_t(depthFrames));
    EXPECT_GT(collector.count(), 0u);
    uint16_t last = 0;
    for (size_t n = 0; n < collector.count(); ++n) {
        const auto& list = collector.list(n);
        ASSERT_EQ(list.size(), 4u);
        EXPECT_GT(list[0].metadata.frameCounter, last) << "depth frames in order";
        last = list[0].metadata.frameCounter;
    }
}

// Destroying the adapter ends its worker after the frames queued before, and
// frames that no worker will process still release their raw memory.
TEST(IppWrapperThreads, DestructionWithFramesQueued) {
    LogCapture log;
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        const Scenario s = scenario(1);
        const std::vector<int8_t> map = calibration(s).perPixelMap;
        const ProcessingConfiguration config = configuration(s, map);
        Sensor sensor(s);
        Callbacks callbacks;
        auto adapter = std::make_unique<QX77R4IppWrapperOpencl>();
        ASSERT_EQ(adapter->configure(config), 0);
        auto collector = std::make_unique<Collector>(*adapter);
        lendOutputBuffers(*adapter, config, 2);
        EXPECT_EQ(running ? adapter->startCapture() : 0, 0);
        Feeder(*adapter, sensor, callbacks).depthFrames(4, 1);
        // A depth frame begun and never completed: its result memory waits.
        Sensor::Raw start = sensor.next(rawAlignment(*adapter));
        IPPInterface::BufferEvent event;
        ASSERT_EQ(adapter->checkFrameStatus(&start.buffer, event), 0);
        ASSERT_EQ(event.event, IPPInterface::BufferEvent::SEQUENCE_START);
        ASSERT_EQ(adapter->queueFrame(&start.buffer, callbacks.done(start.memory), callbacks.error()), 0);
        std::thread destroyer([&] { adapter.reset(); });
        destroyer.join();
        EXPECT_EQ(callbacks.count("done"), 13);
        EXPECT_EQ(collector->count(), running ? 2u : 0u);
        EXPECT_EQ(log.count(google::GLOG_INFO, "~QX77R4IppWrapperOpencl()"), running ? 1 : 2);
    }
}

}  // namespace

// The worker and the OpenCL runtime's threads carry names of their own and,
// where the system allows raising it, the processing's priority: nothing that
// only draws outranks them. Without the privilege they keep the priority of
// the thread that started them.
TEST(IppWrapperThreads, ProcessingThreadsAreNamedAndRanked) {
    const Scenario s = scenario(1);
    const std::vector<int8_t> map = calibration(s).perPixelMap;
    QX77R4IppWrapperOpencl adapter;
    ASSERT_EQ(adapter.configure(configuration(s, map)), 0);
    ASSERT_EQ(adapter.startCapture(), 0);
    // The worker names itself once it runs.
    waitUntil([] { return !threadlist::named("OpenclDepthWork").empty(); });
    const auto workers = threadlist::named("OpenclDepthWork");
    const auto runtime = threadlist::named("opencl-runtime");
    adapter.stopCapture();

    ASSERT_EQ(workers.size(), 1u);
    ASSERT_FALSE(runtime.empty()) << "the OpenCL runtime's threads";
    const int started = threadlist::niceOf(gettid());
    const bool raised = threadlist::mayRaiseTo(-7);
    EXPECT_EQ(workers[0].nice, raised ? -7 : started);
    for (const auto& t : runtime) EXPECT_EQ(t.nice, raised ? -5 : started) << t.id;
}

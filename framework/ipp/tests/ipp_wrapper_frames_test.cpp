// Generated raw sub-frames through the adapter's frame path on the OpenCL
// device: the depth frames it emits against the scene and against the depth
// library called directly, sensor faults, missing buffers and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "adapter_harness.h"
#include "log_capture.h"
#include "wait_until.h"

using namespace adaptertest;
using TofFramework::IPPInterface;

namespace {

// Perpendicular distance (mm) of pixel i of a delivered depth image.
double depthAt(const Delivered& d, uint32_t code, size_t i) {
    if (code == 17) return static_cast<const float*>(d.memory)[4 * i + 2];
    const uint16_t v = static_cast<const uint16_t*>(d.memory)[i];
    return code == 16 ? double(v & 0x1FFF) : double(int16_t(v));
}

void expectWallDepth(const Scenario& s, const Delivered& depth, uint32_t code) {
    size_t off = 0;
    for (int y = 1; y < s.height - 1; ++y)
        for (int x = 1; x < s.width - 1; ++x)
            if (std::fabs(depthAt(depth, code, size_t(y) * s.width + x) - s.wallZ) > 1.0) ++off;
    EXPECT_EQ(off, 0u) << depth.label << ": pixels more than 1 mm off the wall at " << s.wallZ;
}

class AdapterFrames : public testing::Test {
protected:
    void start(const Scenario& s) {
        scenario_ = s;
        map_ = calibration(s).perPixelMap;
        config_ = configuration(s, map_);
        adapter_ = std::make_unique<QX77R4IppWrapperOpencl>();
        collector_ = std::make_unique<Collector>(*adapter_);
        sensor_ = std::make_unique<Sensor>(s);
        ASSERT_EQ(adapter_->configure(config_), 0) << log_.all();
        feeder_ = std::make_unique<Feeder>(*adapter_, *sensor_, callbacks_);
        ASSERT_EQ(adapter_->startCapture(), 0);
    }
    void TearDown() override {
        if (adapter_) adapter_->stopCapture();
        feeder_.reset();
        collector_.reset();
        adapter_.reset();
    }

    LogCapture log_;
    Scenario scenario_;
    std::vector<int8_t> map_;
    ProcessingConfiguration config_;
    Callbacks callbacks_;
    std::unique_ptr<QX77R4IppWrapperOpencl> adapter_;
    std::unique_ptr<Collector> collector_;
    std::unique_ptr<Sensor> sensor_;
    std::unique_ptr<Feeder> feeder_;
};

// One list per depth frame, its buffers in the configured order taken from the
// front of their queues, the depth on the wall and every image equal to the
// library's own on the same sub-frames.
TEST_F(AdapterFrames, OneListPerDepthFrameInConfiguredOrderAsTheLibraryMakesIt) {
    for (int frequencies = 1; frequencies <= 3; ++frequencies) {
        SCOPED_TRACE(std::to_string(frequencies) + "F");
        Scenario s = scenario(frequencies);
        s.outputs = {{"Depth", 16},
                     {"Inphase", uint32_t(5 + frequencies)},
                     {"Ambient", 12},
                     {"Quadrature", uint32_t(8 + frequencies)},
                     {"Amplitude", 13},
                     {"Confidence", 14}};
        start(s);
        const auto lent = lendOutputBuffers(*adapter_, config_, 2 * frequencies);
        feeder_->depthFrames(2, frequencies);
        ASSERT_TRUE(collector_->waitFor(2)) << log_.all();
        adapter_->stopCapture();
        EXPECT_EQ(collector_->count(), 2u);
        EXPECT_EQ(callbacks_.count("done"), 2 * 3 * frequencies);
        EXPECT_EQ(callbacks_.events().size(), size_t(2 * 3 * frequencies)) << "no error expected";

        std::vector<std::string> labels;
        for (const Output& o : s.outputs)
            for (int i = 0; i < (o.name == "Inphase" || o.name == "Quadrature" ? frequencies : 1); ++i)
                labels.push_back(o.name + std::to_string(i));
        const std::vector<int32_t> libraryCodes = {22, 11 + frequencies, 18, 14 + frequencies, 19, 20};
        Sensor again(s);
        DirectLibrary direct(s, config_, libraryCodes);
        for (size_t n = 0; n < 2; ++n) {
            SCOPED_TRACE("depth frame " + std::to_string(n));
            direct.runDepthFrame(again, int32_t(n));
            const std::vector<Delivered>& list = collector_->list(n);
            ASSERT_EQ(list.size(), labels.size());
            for (size_t i = 0; i < list.size(); ++i) {
                const Delivered& d = list[i];
                EXPECT_EQ(d.label, labels[i]);
                const lib::Frame& want = direct.outputs()[i];
                ASSERT_EQ(uint64_t(d.size), want.size) << d.label;
                EXPECT_EQ(std::memcmp(d.memory, want.buffer, want.size), 0) << d.label << " differs from the library's";
                EXPECT_EQ(d.metadata.size.label, "W60xH20");
                ASSERT_EQ(d.metadata.values.size(), 1u);
                ASSERT_EQ(d.metadata.values.count("metadata"), 1u);
                EXPECT_TRUE(d.metadata.sequenceComplete);
                EXPECT_EQ(d.metadata.frameCounter, s.firstCounter + frequencies * (n + 1) - 1);
                EXPECT_GT(d.metadata.dmax_mm, 0.0f);
                EXPECT_GT(d.metadata.exposure.value_or(0.0f), 0.0f);
                EXPECT_FLOAT_EQ(d.metadata.xCenter, s.width / 2.0f);
            }
            EXPECT_EQ(list[0].size, int64_t(s.width) * s.height * 2);
            EXPECT_EQ(list[1].size, int64_t(s.width) * s.height * 4);
            expectWallDepth(s, list[0], 16);
        }
        // Buffers leave their queues in the order they were lent.
        EXPECT_EQ(collector_->list(0)[0].buffer, lent.at("Depth")[0]);
        EXPECT_EQ(collector_->list(1)[0].buffer, lent.at("Depth")[1]);
        EXPECT_EQ(collector_->list(0)[1].buffer, lent.at("Inphase")[0]);
        TearDown();
        callbacks_.reset();
    }
}

// The depth formats reach the library converted (15 as the signed depth, 17 as
// the 128-bit point cloud, sized from the library's format); without a given
// map the adapter hands the library a zero-filled one.
TEST_F(AdapterFrames, DepthFormatsAndMapSource) {
    struct Case {
        uint32_t code;
        int32_t libraryCode;
        int64_t bytesPerPixel;
        bool perPixelMap;
    } cases[] = {{15, 24, 2, true}, {16, 22, 2, false}, {17, 25, 16, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Scenario s = scenario(1);
        s.outputs = {{"Depth", c.code}};
        s.perPixelMap = c.perPixelMap;
        start(s);
        lendOutputBuffers(*adapter_, config_, 1);
        feeder_->depthFrames(1, 1);
        ASSERT_TRUE(collector_->waitFor(1)) << log_.all();
        const Delivered& depth = collector_->list(0).at(0);
        EXPECT_EQ(depth.size, int64_t(s.width) * s.height * c.bytesPerPixel);
        expectWallDepth(s, depth, c.code);
        Sensor again(s);
        DirectLibrary direct(s, config_, {c.libraryCode});
        direct.runDepthFrame(again, 0);
        EXPECT_EQ(std::memcmp(depth.memory, direct.outputs()[0].buffer, size_t(depth.size)), 0);
        TearDown();
    }
}

// Sensor faults as the device groups them: the statuses follow the sequence
// rules, and only whole depth frames come out, each on the wall.
TEST_F(AdapterFrames, SubFrameSequencerFaults) {
    struct Case {
        const char* name;
        int frequencies;
        int faultAfter;  // sub-frames sent before the fault
        std::function<void(fg::SubFrameSequencer&)> fault;
        std::vector<int32_t> statuses;
        size_t depthFrames;
    } cases[] = {
        {"lost start", 1, 3, [](fg::SubFrameSequencer& q) { q.loseNext(); }, {0, 1, 2, -1, -1, 0, 1, 2}, 2},
        {"lost last", 1, 2, [](fg::SubFrameSequencer& q) { q.loseNext(); }, {0, 1, -2, 1, 2}, 1},
        {"lost second", 1, 4, [](fg::SubFrameSequencer& q) { q.loseNext(); }, {0, 1, 2, 0, -1, 0, 1, 2}, 2},
        {"repeated", 1, 2, [](fg::SubFrameSequencer& q) { q.repeatNext(); }, {0, 1, -1, -1, 0, 1, 2}, 1},
        {"repeated start", 1, 1, [](fg::SubFrameSequencer& q) { q.repeatNext(); }, {0, -2, 1, 2, 0, 1, 2}, 2},
        {"miscounted", 2, 4, [](fg::SubFrameSequencer& q) { q.miscountNext(1); },
         {0, 1, 1, 1, -1, -1, 0, 1, 1, 1, 1, 2}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s = scenario(c.frequencies);
        s.outputs = {{"Depth", 16}};
        start(s);
        lendOutputBuffers(*adapter_, config_, 4);
        std::vector<int32_t> statuses;
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            if (int(i) == c.faultAfter) c.fault(sensor_->sequencer());
            statuses.push_back(feeder_->step());
            if (statuses.back() == IPPInterface::BufferEvent::OUT_OF_SEQUENCE) {
                // Out of sequence: only the position fields are filled.
                ASSERT_TRUE(feeder_->lastMetadata);
                EXPECT_GT(feeder_->lastMetadata->subframeIndex, 0);
                EXPECT_EQ(feeder_->lastMetadata->exposure.value_or(-1.0f), 0.0f);
                EXPECT_EQ(feeder_->lastMetadata->temperature, 0.0f);
                EXPECT_EQ(feeder_->lastMetadata->values.count("metadata"), 1u);
            }
        }
        EXPECT_EQ(statuses, c.statuses);
        ASSERT_EQ(size_t(feeder_->queuedDepthFrames()), c.depthFrames);
        ASSERT_TRUE(collector_->waitFor(c.depthFrames)) << log_.all();
        adapter_->stopCapture();
        EXPECT_EQ(collector_->count(), c.depthFrames);
        for (size_t n = 0; n < c.depthFrames; ++n) expectWallDepth(s, collector_->list(n).at(0), 16);
        EXPECT_EQ(callbacks_.count("done"), int(c.depthFrames) * 3 * c.frequencies);
        TearDown();
        callbacks_.reset();
    }
}

// Raw frames that carry no usable description are refused before anything is
// posted: no callback runs and nothing is emitted.
TEST_F(AdapterFrames, RawFramesWithoutMetadata) {
    Scenario s = scenario(1);
    start(s);
    Sensor::Raw raw = sensor_->next(64);
    // Known frame of an earlier use: the failed check must not leave it there.
    raw.buffer.metadata = BufferMetadata();
    raw.buffer.metadata->values["metadata"] = std::make_shared<lib::Metadata>();

    QX77R4IppWrapperOpencl unconfigured;
    IPPInterface::BufferEvent event(7);
    EXPECT_EQ(unconfigured.checkFrameStatus(&raw.buffer, event), 0);
    EXPECT_EQ(event.event, IPPInterface::BufferEvent::OUT_OF_SEQUENCE);
    EXPECT_FALSE(raw.buffer.metadata);
    EXPECT_TRUE(log_.has(google::GLOG_ERROR, "No status-line parser"));

    BufferMetadata wrongType;
    wrongType.values["metadata"] = 5;
    BufferMetadata noValue;
    const std::optional<BufferMetadata> cases[] = {std::nullopt, noValue, wrongType};
    for (const auto& metadata : cases) {
        raw.buffer.metadata = metadata;
        EXPECT_EQ(adapter_->queueFrame(&raw.buffer, callbacks_.done(nullptr), callbacks_.error()), 22);
    }
    EXPECT_EQ(adapter_->queueFrame(nullptr, callbacks_.done(nullptr), callbacks_.error()), 22);
    EXPECT_EQ(adapter_->checkFrameStatus(nullptr, event), 22);
    adapter_->stopCapture();
    EXPECT_TRUE(callbacks_.events().empty());
    lib::alignedFree(raw.memory);
}

// A depth frame completing while the Depth queue is empty: the others are
// delivered, the missing buffer reported once after the raw frames were
// released, and the worker goes on with the next frame.
TEST_F(AdapterFrames, EmptyDepthQueue) {
    Scenario s = scenario(1);
    s.outputs = {{"Depth", 16}, {"Ambient", 12}};
    start(s);
    std::vector<Buffer*> depth, ambient;
    ASSERT_EQ(adapter_->allocateBuffers("Depth", 1, &depth), 0);
    ASSERT_EQ(adapter_->allocateBuffers("Ambient", 2, &ambient), 0);
    for (Buffer* b : ambient) ASSERT_EQ(adapter_->queueBuffer("Ambient", b), 0);
    feeder_->depthFrames(1, 1);
    ASSERT_TRUE(collector_->waitFor(1));
    ASSERT_EQ(adapter_->queueBuffer("Depth", depth[0]), 0);
    feeder_->depthFrames(1, 1);
    ASSERT_TRUE(collector_->waitFor(2));
    adapter_->stopCapture();

    ASSERT_EQ(collector_->list(0).size(), 1u);
    EXPECT_EQ(collector_->list(0)[0].label, "Ambient0");
    EXPECT_EQ(log_.count(google::GLOG_ERROR, "Empty Queue: missing buffer"), 1);
    EXPECT_EQ(callbacks_.events(), (std::vector<std::string>{"done", "done", "done", "error -1", "done", "done",
                                                              "done"}));
    ASSERT_EQ(collector_->list(1).size(), 2u);
    EXPECT_EQ(collector_->list(1)[0].label, "Depth0");
    expectWallDepth(s, collector_->list(1)[0], 16);
}

// A sub-frame the library refuses: done comes first for every sub-frame, then
// the error; the library also fails the depth frame's last sub-frame, nothing
// of that depth frame is emitted and its result memory is freed. A receiver
// that throws is reported the same way. The next depth frame comes out whole.
TEST_F(AdapterFrames, FailuresReleaseTheRawFrameFirst) {
    Scenario s = scenario(1);
    start(s);
    lendOutputBuffers(*adapter_, config_, 3);
    feeder_->beforeQueue = [](Buffer& b, const fg::SubFrameTag& tag) {
        if (tag.subFrameIndex == 2) b.size /= 2;
    };
    feeder_->depthFrames(1, 1);
    feeder_->beforeQueue = nullptr;
    bool thrown = false;
    collector_->onList = [&thrown](const std::vector<Buffer*>&) {
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("receiver failed");
        }
    };
    feeder_->depthFrames(2, 1);
    ASSERT_TRUE(collector_->waitFor(2)) << log_.all();
    adapter_->stopCapture();

    const auto events = callbacks_.events();
    ASSERT_EQ(events.size(), 12u);
    EXPECT_EQ(events[0], "done");
    EXPECT_EQ(events[1], "done");
    EXPECT_EQ(events[2], "error 22");
    EXPECT_EQ(events[3], "done");
    EXPECT_EQ(events[4].rfind("error ", 0), 0u) << events[4];
    EXPECT_EQ(events[5], "done");
    EXPECT_EQ(events[6], "done");
    EXPECT_EQ(events[7], "done");
    EXPECT_EQ(events[8], "error -1");
    EXPECT_TRUE(log_.has(google::GLOG_ERROR, "Exceptionreceiver failed"));
    EXPECT_EQ(collector_->count(), 2u);
    for (size_t n = 0; n < 2; ++n) {
        EXPECT_EQ(collector_->list(n).size(), 4u);
        expectWallDepth(s, collector_->list(n).at(0), 16);
    }
}

// A stop while frames wait: every frame posted before it is processed, one
// posted after it is not (its raw memory is still released), and the worker
// starts again on the next startCapture.
TEST_F(AdapterFrames, StopWithFiveQueued) {
    Scenario s = scenario(1);
    start(s);
    lendOutputBuffers(*adapter_, config_, 4);
    std::mutex gate;
    gate.lock();
    std::atomic<bool> holding{true};
    collector_->onList = [&](const std::vector<Buffer*>&) {
        if (holding.exchange(false)) std::lock_guard<std::mutex> wait(gate);
    };
    feeder_->depthFrames(1, 1);
    feeder_->depthFrames(1, 1);  // five waiting: this depth frame and two
    feeder_->step();
    feeder_->step();
    std::thread stopper([&] { adapter_->stopCapture(); });
    EXPECT_TRUE(waitUntil([&] { return log_.has(google::GLOG_INFO, "joining..."); }));
    feeder_->step();  // completes the third depth frame, behind the exit
    gate.unlock();
    stopper.join();

    EXPECT_EQ(collector_->count(), 2u);
    EXPECT_EQ(callbacks_.count("done"), 9);
    EXPECT_TRUE(log_.has(google::GLOG_INFO, "Exit thread..."));
    EXPECT_EQ(adapter_->stopCapture(), 0);
    EXPECT_EQ(log_.count(google::GLOG_INFO, "ExitThread()"), 2);

    // The fourth depth frame runs on a new worker.
    ASSERT_EQ(adapter_->startCapture(), 0);
    feeder_->depthFrames(1, 1);
    ASSERT_TRUE(collector_->waitFor(3));
    adapter_->stopCapture();  // before the gate goes
    expectWallDepth(s, collector_->list(2).at(0), 16);
}

}  // namespace

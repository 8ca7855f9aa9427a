// The request cycle of the Brenix pipeline handler, driven step by step: the
// test delivers raw lists as the camera device does and finishes frames as
// the processing does, on its own thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aligned_memory.h"
#include "log_capture.h"
#include "pipeline_rig.h"

using namespace pipelinetest;

namespace {

// A configured and started rig with the client connected.
struct Streaming {
    explicit Streaming(bool requeue = true, int profileIndex = 0) {
        rig.configure(profileIndex);
        EXPECT_EQ(rig.camera->start(), 0);
        client = std::make_unique<Client>(rig.camera, requeue);
    }
    ~Streaming() {
        client.reset();
        EXPECT_EQ(rig.manual->doubleLends(), 0);
    }
    // Delivers the next depth frame of the request the device fills.
    void frame() { rig.deliverRaw(rig.sensorBuffers(), counter++); }

    Rig rig;
    std::unique_ptr<Client> client;
    uint16_t counter = 1;
};

}  // namespace

TEST(BrenixRequestCycle, FirstRequestIsLentToBothThenReleasedAndCompleted) {
    Streaming s(false);
    Rig& rig = s.rig;
    Request* first = rig.request();
    ASSERT_EQ(rig.camera->queueRequest(first), 0);
    EXPECT_EQ(rig.device->queuedBuffers(), 3);
    for (const char* name : {"Ambient", "Amplitude", "Confidence", "Depth"}) EXPECT_EQ(rig.manual->lent(name), 1u);
    EXPECT_EQ(first->getStatus(), Request::STATUS_WITH_DEVICE);

    LogCapture logs;
    s.frame();
    EXPECT_EQ(rig.manual->posted(), 3u);
    EXPECT_EQ(s.client->released(), 1);
    EXPECT_EQ(first->getStatus(), Request::STATUS_PROCESSING);
    EXPECT_TRUE(logs.has(google::GLOG_WARNING, "No pending request"));
    for (Buffer* b : rig.sensorBuffers()) EXPECT_EQ(b->buffer, nullptr);  // freed once the processing is done

    // Queued later and not the front: the device has nothing, so it gets this one.
    Request* second = rig.request();
    ASSERT_EQ(rig.camera->queueRequest(second), 0);
    EXPECT_EQ(rig.device->queuedBuffers(), 6);
    EXPECT_EQ(second->getStatus(), Request::STATUS_WITH_DEVICE);

    rig.manual->finish(3);
    ASSERT_EQ(s.client->completed().size(), 1u);
    const Client::Completed done = s.client->completed()[0];
    EXPECT_EQ(done.lists, (std::map<std::string, size_t>{
                              {"Ambient", 1}, {"Amplitude", 1}, {"Confidence", 1}, {"Depth", 1}, {"Sensor", 0}}));
    EXPECT_TRUE(done.imagesFilled);
    EXPECT_EQ(done.frameCounter, 1);
    // The second is the front now and has the output buffers.
    EXPECT_EQ(rig.manual->lent("Depth"), 1u);
    s.frame();
    rig.manual->finish(3);
    ASSERT_EQ(s.client->completed().size(), 2u);
    EXPECT_EQ(s.client->completed()[1].frameCounter, 2);
}

// Five requests ahead in the processing start dropping; it goes on until a
// frame finds at most one ahead, which is still dropped. A dropped frame
// posts nothing and goes back to the device for the same request.
TEST(BrenixRequestCycle, DropRule) {
    Streaming s;
    Rig& rig = s.rig;
    ASSERT_EQ(rig.camera->queueRequest(rig.request()), 0);
    struct Row {
        size_t finishBefore;  // depth frames the processing finishes first
        bool processed;
    };
    const Row rows[] = {
        {0, true}, {0, true}, {0, true}, {0, true}, {0, true},  // 0 to 4 ahead
        {0, false},                                             // 5 ahead: dropping starts
        {0, false},                                             // still 5
        {3, false},                                             // 2 ahead: dropping goes on
        {1, false},                                             // 1 ahead: the last one dropped
        {0, true},                                              // 1 ahead, not dropping
        {0, true}, {2, true},
    };
    size_t completed = 0;
    int lent = rig.device->queuedBuffers();
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        rig.manual->finish(3 * row.finishBefore);
        completed += row.finishBefore;
        const size_t posted = rig.manual->posted();
        const int released = s.client->released();
        s.frame();
        EXPECT_EQ(rig.manual->posted(), posted + (row.processed ? 3 : 0)) << "frame " << i;
        EXPECT_EQ(s.client->released(), released + (row.processed ? 1 : 0)) << "frame " << i;
        // Processed or dropped, the device gets three buffers to fill.
        EXPECT_EQ(rig.device->queuedBuffers(), lent + 3) << "frame " << i;
        lent = rig.device->queuedBuffers();
        EXPECT_EQ(s.client->completed().size(), completed) << "frame " << i;
    }
    rig.manual->finish(rig.manual->waiting());
    const auto done = s.client->completed();
    ASSERT_EQ(done.size(), 8u);
    const uint16_t counters[] = {1, 2, 3, 4, 5, 10, 11, 12};
    for (size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i].frameCounter, counters[i]) << i;
}

// An unknown buffer is logged and the rest of its list still handled.
TEST(BrenixRequestCycle, UnknownBufferInARawList) {
    Streaming s;
    Rig& rig = s.rig;
    ASSERT_EQ(rig.camera->queueRequest(rig.request()), 0);
    Buffer stray(nullptr, 0, 0, 1, "stray");
    std::vector<Buffer*> list = rig.sensorBuffers();
    list.insert(list.begin() + 1, &stray);
    LogCapture logs;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == &stray) continue;
        list[i]->buffer = QX77R4IppOpencl::alignedAlloc(64, 64);
        BufferMetadata m;
        m.sequenceComplete = list[i] == list.back();
        list[i]->metadata = m;
    }
    rig.device->bufferReady.emit(list);
    EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Unknown buffer Buffer@0x"));
    EXPECT_EQ(rig.manual->posted(), 3u);
    EXPECT_EQ(s.client->released(), 1);
    rig.processing->bufferReady().emit({&stray});
    EXPECT_EQ(logs.count(google::GLOG_ERROR, "Unknown buffer"), 2);
}

// Lists that cannot make a depth frame go back to the device for the same request.
TEST(BrenixRequestCycle, IncompleteOrRefusedFramesGoBackToTheDevice) {
    Streaming s;
    Rig& rig = s.rig;
    ASSERT_EQ(rig.camera->queueRequest(rig.request()), 0);
    rig.deliverRaw(rig.sensorBuffers(), 1, false);  // no last sub-frame
    EXPECT_EQ(rig.manual->posted(), 0u);
    EXPECT_EQ(rig.device->queuedBuffers(), 6);

    rig.manual->queueFrameResult = 22;
    LogCapture logs;
    s.frame();
    EXPECT_TRUE(logs.has(google::GLOG_ERROR, "The processing refused a raw frame: 22"));
    EXPECT_EQ(s.client->released(), 0);
    EXPECT_EQ(rig.device->queuedBuffers(), 9);

    rig.manual->queueFrameResult = 0;
    s.frame();
    rig.manual->finish(3);
    ASSERT_EQ(s.client->completed().size(), 1u);
    EXPECT_EQ(s.client->completed()[0].frameCounter, s.counter - 1);
}

// A request with one active output completes on that output alone.
TEST(BrenixRequestCycle, OneActiveOutputStream) {
    Rig rig;
    auto list = rig.camera->generateConfiguration(Stream::streamProfiles[0]);
    for (auto& c : list)
        if (c.stream->name != "Sensor" && c.stream->name != "Depth") c.m_is_active = false;
    ASSERT_EQ(rig.camera->configure(list), 0);
    rig.configs = list;
    for (const auto& c : list) ASSERT_EQ(rig.camera->allocateBuffers(c.stream, &rig.buffers[c.stream]), 0);
    ASSERT_EQ(rig.camera->start(), 0);
    Client client(rig.camera, false);
    ASSERT_EQ(rig.camera->queueRequest(rig.request()), 0);
    rig.deliverRaw(rig.sensorBuffers(), 1);
    // Only Depth is delivered: the others stay lent and are not waited for.
    Buffer* depth = rig.buffers.at(rig.stream("Depth")).front();
    depth->buffer = QX77R4IppOpencl::alignedAlloc(64, 64);
    depth->metadata = BufferMetadata();
    rig.processing->bufferReady().emit({depth});
    ASSERT_EQ(client.completed().size(), 1u);
    EXPECT_EQ(client.completed()[0].lists,
              (std::map<std::string, size_t>{{"Depth", 1}, {"Sensor", 0}}));
}

// A failed depth frame takes its request out without completing it; the
// next request takes over the output buffers still lent, and capture goes on.
TEST(BrenixRequestCycle, FailedDepthFramesNeverStopTheStream) {
    Streaming s;
    Rig& rig = s.rig;
    std::vector<int> errors;
    sigslot::has_slots receiver;
    ASSERT_EQ(rig.camera->queueRequest(rig.request()), 0);
    LogCapture logs;
    size_t expected = 0;
    for (int i = 0; i < 30; ++i) {
        s.frame();
        switch (i % 3) {
        case 0:  // the last sub-frame fails
            rig.manual->finish(2);
            rig.manual->failNext(-5);
            break;
        case 1:  // a middle one fails, and with it the last
            rig.manual->finish(1);
            rig.manual->failNext(-7);
            rig.manual->failNext(-7);
            break;
        default:
            rig.manual->finish(3);
            ++expected;
        }
        ASSERT_EQ(s.client->completed().size(), expected) << "frame " << i;
    }
    EXPECT_EQ(logs.count(google::GLOG_ERROR, "Failed to process buffer "), 30);
    for (size_t i = 0; i < expected; ++i) EXPECT_EQ(s.client->completed()[i].frameCounter, 3 * (i + 1));
    EXPECT_EQ(rig.manual->lent("Depth"), 1u);  // lent once, for the next request
}

// Frames queued behind a failed one: the failed request leaves the queue
// wherever its frame is, and the ones behind complete in order.
TEST(BrenixRequestCycle, FailureWithFramesQueuedBehind) {
    Streaming s;
    Rig& rig = s.rig;
    ASSERT_EQ(rig.camera->queueRequest(rig.request()), 0);
    for (int i = 0; i < 3; ++i) s.frame();
    rig.manual->failDepthFrame(-3);
    rig.manual->finish(6);
    const auto done = s.client->completed();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].frameCounter, 2);
    EXPECT_EQ(done[1].frameCounter, 3);
}

// Automatic exposure: one step per completed request, sent to the device;
// nothing without a statistic.
TEST(BrenixRequestCycle, ExposureRegulatedAfterEachCompletedRequest) {
    Streaming s;
    Rig& rig = s.rig;
    Control<bool> autoExposure(CTRL_ID_AUTO_EXPOSURE, true);
    ASSERT_EQ(rig.camera->setControls({&autoExposure}), 0);
    rig.platform->maxExposure = 0.8;
    ASSERT_EQ(rig.camera->stop(), 0);
    ASSERT_EQ(rig.camera->configure(rig.configs), 0);  // takes the maximum
    ASSERT_EQ(rig.camera->start(), 0);
    ASSERT_EQ(rig.camera->queueRequest(rig.request()), 0);

    rig.manual->statistic = 13.5f;  // half the target: x 1.5
    rig.manual->exposure = 0.35f;
    s.frame();
    rig.manual->finish(3);
    rig.manual->exposure = 0.7f;  // x 1.5 cut to the maximum
    s.frame();
    rig.manual->finish(3);
    rig.manual->statistic.reset();
    s.frame();
    rig.manual->finish(3);
    EXPECT_EQ(rig.device->exposures(), (std::vector<double>{double(0.35f * 1.5f), double(0.8f)}));

    autoExposure.value = false;
    ASSERT_EQ(rig.camera->setControls({&autoExposure}), 0);
    rig.manual->statistic = 13.5f;
    s.frame();
    rig.manual->finish(3);
    EXPECT_EQ(rig.device->exposures().size(), 2u);
    EXPECT_EQ(s.client->completed().size(), 4u);
}

// Slots may queue requests from either signal; they are lent once the slot
// has returned.
TEST(BrenixRequestCycle, RequestsQueuedFromTheCompletedSlot) {
    Streaming s(false);
    Rig& rig = s.rig;
    s.client->onCompleted = [&](Request*) { EXPECT_EQ(rig.camera->queueRequest(rig.request()), 0); };
    ASSERT_EQ(rig.camera->queueRequest(rig.request()), 0);
    for (int i = 0; i < 4; ++i) {
        s.frame();
        rig.manual->finish(3);
    }
    EXPECT_EQ(s.client->completed().size(), 4u);
}

// Stop leaves the requests as they are; the next start goes on with them,
// and what is left goes with the handler.
TEST(BrenixRequestCycle, StopKeepsRequestsForTheNextStart) {
    Streaming s;
    Rig& rig = s.rig;
    ASSERT_EQ(rig.camera->queueRequest(rig.request()), 0);
    ASSERT_EQ(rig.camera->queueRequest(rig.request()), 0);
    s.frame();  // first in processing, second with the device, a third queued
    ASSERT_EQ(rig.camera->stop(), 0);
    EXPECT_FALSE(rig.manual->running());
    ASSERT_EQ(rig.camera->start(), 0);
    rig.manual->finish(3);
    s.frame();
    rig.manual->finish(3);
    ASSERT_EQ(s.client->completed().size(), 2u);
    s.frame();  // left in processing, with requests queued behind it
}

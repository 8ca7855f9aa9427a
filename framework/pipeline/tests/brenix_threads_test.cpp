// The Brenix pipeline handler while frames flow on the fake device's capture
// thread and the fake processing's worker: stop and start with requests in
// every state, release while streaming, failures on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "log_capture.h"
#include "pipeline_rig.h"
#include "wait_until.h"

using namespace pipelinetest;

namespace {

void expectInOrder(const std::vector<Client::Completed>& done) {
    for (size_t i = 0; i < done.size(); ++i) {
        EXPECT_TRUE(done[i].imagesFilled) << i;
        EXPECT_EQ(done[i].lists.size(), 5u) << i;
        if (i > 0) {
            // The 16-bit counter wraps within seconds of 200 us frames.
            const uint16_t advance = uint16_t(done[i].frameCounter - done[i - 1].frameCounter);
            EXPECT_TRUE(advance > 0 && advance < 0x8000) << i << ": " << done[i - 1].frameCounter << " then "
                                                         << done[i].frameCounter;
        }
    }
}

FakeVideoDeviceOptions paced() {
    FakeVideoDeviceOptions device;
    device.framePeriod = std::chrono::microseconds(200);
    return device;
}

}  // namespace

TEST(BrenixThreads, StopAndStartWithRequestsInEveryState) {
    Rig rig(false, paced());
    rig.configure(1);
    Client client(rig.camera);
    ASSERT_EQ(rig.camera->start(), 0);
    ASSERT_EQ(rig.camera->queueRequest(rig.request()), 0);
    ASSERT_TRUE(client.waitForCompleted(10));

    for (int round = 0; round < 3; ++round) {
        // Stalled: requests pile up in the processing, then frames are dropped;
        // one more waits behind them all.
        rig.fake->setStalled(true);
        const int emitted = rig.device->emittedLists();
        ASSERT_TRUE(waitUntil([&] { return rig.device->emittedLists() >= emitted + 8; }));
        ASSERT_EQ(rig.camera->queueRequest(rig.request()), 0);
        ASSERT_EQ(rig.camera->stop(), 0);  // the processing finishes what it holds
        const size_t completed = client.completed().size();
        rig.fake->setStalled(false);
        ASSERT_EQ(rig.camera->start(), 0);
        ASSERT_TRUE(client.waitForCompleted(completed + 10)) << "round " << round;
    }
    ASSERT_EQ(rig.camera->stop(), 0);
    expectInOrder(client.completed());
    // Requests left queued and with the device go with the handler.
}

TEST(BrenixThreads, ReleaseWhileFramesFlow) {
    for (int round = 0; round < 5; ++round) {
        std::unique_ptr<Client> client;
        Rig rig(false, paced());
        rig.configure(0);
        client = std::make_unique<Client>(rig.camera);
        ASSERT_EQ(rig.camera->start(), 0);
        ASSERT_EQ(rig.camera->queueRequest(rig.request()), 0);
        ASSERT_TRUE(client->waitForCompleted(size_t(3 + round)));
        // The rig goes first: the handler is released while the client streams.
    }
}

TEST(BrenixThreads, InjectedFailuresNeverStopTheStream) {
    Rig rig(false, paced());
    rig.configure(3);
    LogCapture logs;
    Client client(rig.camera);
    // Every completed request makes one later sub-frame fail: a middle one
    // costs nothing, a last one its depth frame.
    client.onCompleted = [&](Request*) { rig.fake->failNextFrame(-9); };
    ASSERT_EQ(rig.camera->start(), 0);
    rig.fake->failNextFrame(-9);
    ASSERT_EQ(rig.camera->queueRequest(rig.request()), 0);
    ASSERT_TRUE(client.waitForCompleted(40));
    ASSERT_EQ(rig.camera->stop(), 0);
    expectInOrder(client.completed());
    EXPECT_GE(logs.count(google::GLOG_ERROR, "Failed to process buffer "), 40);
}

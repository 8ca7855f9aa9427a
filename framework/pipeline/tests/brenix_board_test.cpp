// The camera "QX77R4" on the simulated lab board, end to end: the pipeline
// registered during static initialisation, the camera device bringing the
// board up through hexlink-x64 and the board libraries, the processing
// adapter on the OpenCL device, and a client that requeues every released
// request as the program does. And detection with a board server that has
// stopped answering. Skipped while the build has no camera device for the
// board.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "aligned_memory.h"
#include "board_rig.h"
#include "brenix_board_parts.h"
#include "log_capture.h"
#include "pipeline_handler_factory.h"
#include "qzrsim_usb.h"
#include "request.h"
#include "tof.h"
#include "tof_manager.h"
#include "wait_until.h"

using namespace TofFramework;

namespace {

constexpr double kWallMm = 600.0;  // within every profile's range

class BrenixOnTheBoard : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!boardDeviceBuilt()) GTEST_SKIP() << "the camera device of the lab board is not part of this build";
        // Paced at the sensor's timing, but lossless: a host too slow for
        // the fastest profiles (a sanitizer build on a loaded machine) gets
        // fewer sub-frames instead of sub-frames missing from every depth
        // frame, which would leave nothing to complete.
        const std::string sensor = std::string(R"({"kind": "sensor", "paced": )") +
                                   (GetParam() ? R"(true, "lossless": true)" : "false") +
                                   R"(, "scene": {"walls": [)" + std::to_string(int(kWallMm)) + "]}}";
        ASSERT_EQ(board_rig::StartCameraBoard(sensor, &shared_, &usb_), "");
    }
    void TearDown() override { board_rig::StopServer(shared_); }

    std::string shared_;
    qzrsim_usb_api_t usb_{};
};

// Requeues every released request; checks and frees every completed one.
class Client : public sigslot::has_slots {
public:
    explicit Client(std::shared_ptr<TOF> camera) : camera_(std::move(camera)) {
        camera_->requestReleased().connect(this, [this](Request* released) {
            auto* next = new Request(camera_.get());
            released->copyBuffersTo(next);
            EXPECT_EQ(camera_->queueRequest(next), 0);
        });
        camera_->requestCompleted().connect(this, [this](Request* done) { take(*done); });
    }
    ~Client() override { disconnect_all(); }

    // The limit only ends a hang: the depth processing on a loaded machine
    // may take long.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, std::chrono::minutes(5), [&] { return counters_.size() >= n; });
    }
    std::vector<uint16_t> counters() {
        std::lock_guard<std::mutex> lock(mutex_);
        return counters_;
    }
    std::vector<float> statistics() {
        std::lock_guard<std::mutex> lock(mutex_);
        return statistics_;
    }
    size_t offWall() {
        std::lock_guard<std::mutex> lock(mutex_);
        return offWall_;
    }

private:
    void take(Request& r) {
        const Buffer* depth = r.completed.count("Depth") && !r.completed["Depth"].empty()
                                  ? &r.completed["Depth"].front()
                                  : nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_TRUE(depth && depth->buffer && depth->metadata);
        if (depth && depth->buffer && depth->metadata) {
            const BufferMetadata& m = *depth->metadata;
            const auto* z = static_cast<const int16_t*>(depth->buffer);
            // The centre quarter of the image, away from borders.
            for (uint32_t y = m.size.height * 3 / 8; y < m.size.height * 5 / 8; ++y)
                for (uint32_t x = m.size.width * 3 / 8; x < m.size.width * 5 / 8; ++x)
                    if (std::fabs(z[y * m.size.width + x] - kWallMm) > 1.0) ++offWall_;
            counters_.push_back(m.frameCounter);
            if (m.confidenceStatistic) statistics_.push_back(*m.confidenceStatistic);
        }
        for (auto& entry : r.completed)
            for (Buffer& b : entry.second) QX77R4IppOpencl::alignedFree(b.buffer);
        wake_.notify_all();
    }

    std::shared_ptr<TOF> camera_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<uint16_t> counters_;
    std::vector<float> statistics_;
    size_t offWall_ = 0;
};

// Configures the profile, allocates every stream and starts the camera with
// one request holding every list.
void startStreaming(TOF& camera, const Stream::StreamProfile& profile) {
    const auto configs = camera.generateConfiguration(profile);
    ASSERT_EQ(camera.configure(configs), 0) << profile.description;
    auto first = std::make_unique<Request>(&camera);
    for (const auto& c : configs) {
        std::vector<Buffer*> list;
        ASSERT_EQ(camera.allocateBuffers(c.stream, &list), 0);
        first->addBuffers(c.stream, list);
    }
    ASSERT_EQ(camera.start(), 0);
    ASSERT_EQ(camera.queueRequest(first.release()), 0);
}

}  // namespace

// The program links the pipeline and names nothing of it.
TEST(BrenixRegistration, ThePipelineIsInTheRegistryBeforeMain) {
    std::vector<std::string> names;
    for (PipelineHandlerFactory* f : PipelineHandlerFactory::factories()) names.push_back(f->getName());
    EXPECT_EQ(names, std::vector<std::string>{"BrenixPipelineHandler"});
    if (boardDeviceBuilt()) return;
    LogCapture logs;
    TofManager manager;
    EXPECT_EQ(manager.init(), -1);
    EXPECT_TRUE(logs.has(google::GLOG_ERROR, "The camera device of the lab board is not part of this build"));
    EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Failed to initialize"));
    EXPECT_FALSE(manager.getTof("QX77R4"));
}

// Every profile streams, completes in queue order with the wall's depth, and
// goes on through the drops of the profiles the processing cannot keep up with.
TEST_P(BrenixOnTheBoard, EveryProfileStreamsTheScene) {
    for (size_t index = 0; index < 6; ++index) {
        TofManager manager;
        ASSERT_EQ(manager.init(), 0);
        std::shared_ptr<TOF> camera = manager.getTof("QX77R4");
        ASSERT_TRUE(camera);
        const auto profiles = camera->getStreamProfiles();
        ASSERT_EQ(profiles.size(), 6u);
        Client client(camera);
        startStreaming(*camera, profiles[index]);
        EXPECT_TRUE(client.waitFor(30)) << profiles[index].description;
        ASSERT_EQ(camera->stop(), 0);
        const auto counters = client.counters();
        for (size_t i = 1; i < counters.size(); ++i) {
            const uint16_t advance = uint16_t(counters[i] - counters[i - 1]);  // the counter wraps
            EXPECT_TRUE(advance > 0 && advance < 0x8000) << "request " << i << " out of order";
        }
        EXPECT_EQ(client.offWall(), 0u) << profiles[index].description;
        camera.reset();
        manager.release();
    }
}

// Automatic exposure writes the sensor and moves the statistic towards 27.
TEST_P(BrenixOnTheBoard, AutomaticExposure) {
    TofManager manager;
    ASSERT_EQ(manager.init(), 0);
    // Bright ambient light, so that it decides the statistic, which then
    // follows the exposure: from the wall alone the statistic is its share of
    // the range, which no exposure changes.
    ASSERT_EQ(board_rig::Control(shared_, R"(SENSOR 1 SET {"scene": {"walls": [)" + std::to_string(int(kWallMm)) +
                                              R"(], "ambient": 1500}})"),
              "OK\n");
    std::shared_ptr<TOF> camera = manager.getTof("QX77R4");
    ASSERT_TRUE(camera);
    Control<bool> automatic(CTRL_ID_AUTO_EXPOSURE, true);
    ASSERT_EQ(camera->setControls({&automatic}), 0);
    Client client(camera);
    Control<double> before(CTRL_ID_EXPOSURE, 0.0);
    startStreaming(*camera, camera->getStreamProfiles()[0]);
    ASSERT_EQ(camera->getControls({&before}), 0);
    EXPECT_TRUE(client.waitFor(40));
    ASSERT_EQ(camera->stop(), 0);
    Control<double> after(CTRL_ID_EXPOSURE, 0.0);
    ASSERT_EQ(camera->getControls({&after}), 0);
    EXPECT_NE(after.value, before.value);
    const auto statistics = client.statistics();
    ASSERT_GE(statistics.size(), 2u);
    EXPECT_LT(std::fabs(statistics.back() - 27.0f), std::fabs(statistics.front() - 27.0f));
}

INSTANTIATE_TEST_SUITE_P(Pacing, BrenixOnTheBoard, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Paced" : "Fast"; });

namespace {

// The board client's wait for an answer, short for the test.
constexpr int kWaitMs = 4000;

// The camera's detection as the program's window runs it; true when the
// camera is listed.
bool detectTheCamera() {
    TofManager manager;
    const bool listed = manager.init() == 0 && manager.getTof("QX77R4") != nullptr;
    manager.release();
    return listed;
}

// How often the text occurs in said.
int occurrences(const std::string& said, const std::string& text) {
    int n = 0;
    for (size_t at = said.find(text); at != std::string::npos; at = said.find(text, at + 1)) ++n;
    return n;
}

// A board server that has stopped (SIGSTOP: the kernel still accepts its
// connections, and nothing answers them), at the first detection of the
// process or after a detection that found the camera.
class DetectionWithTheBoardServerFrozen : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!boardDeviceBuilt()) GTEST_SKIP() << "the camera device of the lab board is not part of this build";
        ASSERT_EQ(setenv("QZR_COMMS_TIMEOUT_MS", std::to_string(kWaitMs).c_str(), 1), 0);
        ASSERT_EQ(board_rig::StartCameraBoard(R"({"kind": "sensor", "paced": false, "scene": {"walls": [600]}})",
                                              &shared_, &usb_),
                  "");
    }
    void TearDown() override {
        if (server_ > 0) kill(server_, SIGCONT);
        board_rig::StopServer(shared_);
    }

    bool detectedBefore() const { return GetParam(); }

    std::string shared_;
    qzrsim_usb_api_t usb_{};
    int server_ = 0;
};

// The detection ends after one wait of the board's client: the listing that
// waited for the whole wait is not followed by another one, which the
// stopped server would leave unanswered as long again. Once the server goes
// on, the next detection finds the camera.
TEST_P(DetectionWithTheBoardServerFrozen, EndsAfterOneWaitAndTheNextFindsTheCameraOnceItGoesOn) {
    // The fixture's board server listens already: the board libraries use it
    // and start none of their own.
    if (detectedBefore()) {
        ASSERT_TRUE(detectTheCamera());
    }
    // Written once the server listens.
    ASSERT_TRUE(waitUntil([&] { return std::ifstream(shared_ + "qzr_hsrv.pid") >> server_ && server_ > 0; }));
    ASSERT_EQ(kill(server_, SIGSTOP), 0);

    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const bool listed = detectTheCamera();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(listed);
    // The board client says each wait that ran out.
    const int fullWaits = occurrences(said, "no reply to msg #");
    EXPECT_EQ(fullWaits, 1) << said;
    // The rest of the detection is short beside a wait; the bound ends a
    // detection that waited more often than it says.
    EXPECT_LT(took, std::chrono::milliseconds((fullWaits + 2) * kWaitMs)) << said;

    ASSERT_EQ(kill(server_, SIGCONT), 0);
    EXPECT_TRUE(detectTheCamera());
}

INSTANTIATE_TEST_SUITE_P(When, DetectionWithTheBoardServerFrozen, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "AfterADetection" : "AtTheFirstDetection";
                         });

}  // namespace

// Live capture with the program's own pipeline on the simulated lab board:
// the real libraries, the processing on the OpenCL device, a wall in front
// of the paced sensor. Frames of the wall reach the scene until stop, and an
// exposure set in the program reaches the sensor only while automatic
// exposure is off (each frame carries the exposure its sensor used).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <QCoreApplication>

#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "board_rig.h"
#include "cameramirova.h"
#include "cthreadcaptureMirova.h"
#include "guimodel.h"
#include "message_box.h"
#include "qzrsim_usb.h"
#include "stand_in_scene.h"
#include "wait_for.h"

using OvidexTesting::StandInScene;
using OvidexTesting::waitFor;

namespace {

constexpr int kWallMm = 600;
constexpr int kFramesMs = 60000;  // the first frames wait for the board's bring-up

class LiveOnTheBoard : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string sensor =
            R"({"kind": "sensor", "paced": true, "scene": {"walls": [)" + std::to_string(kWallMm) + "]}}";
        ASSERT_EQ(board_rig::StartCameraBoard(sensor, &shared_, &usb_), "");

        setModalMessageSink([this](const QString& text) { boxes << text; });
        model->sourceName.store("Live");
        model->selectedProfile = 0;
        model->selectedResolution = 0;
        model->hwAcceleratorIndex = 0;
        model->exposure = 0.35;
        model->displayFpsLimit = 60;
        model->recordingFrames = 0;
        model->StreamingStateUpdateSlot(false);
    }
    void TearDown() override {
        setModalMessageSink(nullptr);
        board_rig::StopServer(shared_);
    }

    bool stopped(CameraMirova& camera) {
        return waitFor([&] { return !model->streaming.load() && camera.captureThread()->isFinished(); });
    }

    std::string shared_;
    qzrsim_usb_api_t usb_{};
    GuiModel* model = GuiModel::instance();
    StandInScene scene;
    QStringList boxes;
};

}  // namespace

TEST_F(LiveOnTheBoard, FramesOfTheWallAndTheExposureOnlyWithAutomaticExposureOff) {
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic);
        model->autoExposure = automatic;
        auto camera = std::make_unique<CameraMirova>(&scene);
        camera->initCaptureThread();
        // Above the start: on this scene the statistic is above its target,
        // so the regulation only ever lowers the exposure from 0.35.
        constexpr float kSet = 0.6f;
        std::atomic<int> offWall{0};
        std::string offWallFrames;  // what the scene's thread saw of them
        std::atomic<bool> carriesIt{false};
        int unseen = 0;  // frames without signal at the centre
        scene.onFrame = [&](const CFrameData* f) {
            const int centre = (f->height / 2) * f->width + f->width / 2;
            // The regulation lowers the exposure once per processed frame,
            // however few of them the scene is shown, and on this scene as
            // far as the sensor goes: how far it got when a frame is checked
            // depends on the machine. The 12-bit rounding of the sensor's taps
            // moves I and Q by up to about 2: the phase by up to 2 / amplitude,
            // the depth by up to dmax / (pi * amplitude). Below an amplitude
            // of 1 the chain gives no depth.
            const float amplitude = f->amplitude ? f->amplitude[centre] : 0.0f;
            const bool seen = amplitude >= 1.0f;
            unseen += !seen;
            const double allowedMm = seen ? 2.0 + f->dmax_mm / (M_PI * amplitude) : 0.0;
            const int expectedMm = seen ? kWallMm : 0;
            if (!f->depth || std::abs(int(f->depth[centre]) - expectedMm) > allowedMm) {
                if (offWall++ < 10)
                    offWallFrames += "frame " + std::to_string(f->serial) + ": depth " +
                                     (f->depth ? std::to_string(f->depth[centre]) : "none") +
                                     " mm, amplitude " +
                                     (f->amplitude ? std::to_string(f->amplitude[centre]) : "none") +
                                     ", confidence " +
                                     (f->confidence ? std::to_string(f->confidence[centre]) : "none") +
                                     ", exposure " + std::to_string(f->exposure) + " ms, " +
                                     std::to_string(allowedMm) + " mm allowed\n";
            }
            if (std::fabs(f->exposure - kSet) < 0.001f) carriesIt = true;
        };
        const int before = scene.frames();
        model->ToogleRanging();
        ASSERT_TRUE(model->streaming.load());
        EXPECT_TRUE(boxes.isEmpty()) << boxes.join("; ").toStdString();
        ASSERT_TRUE(waitFor([&] { return scene.frames() >= before + 10; }, kFramesMs));

        model->setExposure(kSet);
        if (automatic) {
            const int now = scene.frames();
            ASSERT_TRUE(waitFor([&] { return scene.frames() >= now + 10; }, kFramesMs));
            EXPECT_FALSE(carriesIt.load());
        } else {
            EXPECT_TRUE(waitFor([&] { return carriesIt.load(); }, kFramesMs));
        }

        model->ToogleRanging();
        ASSERT_TRUE(stopped(*camera));
        EXPECT_EQ(camera->captureThread()->queuedFrames(), 0);
        EXPECT_GT(model->captureRate.load(), 0.0);
        RecordProperty(automatic ? "captureRateAutomatic" : "captureRate", std::to_string(model->captureRate.load()));
        camera.reset();
        EXPECT_EQ(offWall.load(), 0) << offWallFrames;
        // Without the regulation every frame has the wall's signal.
        if (!automatic) {
            EXPECT_EQ(unseen, 0);
        }
        RecordProperty(automatic ? "framesWithoutSignalAutomatic" : "framesWithoutSignal", unseen);
        scene.onFrame = nullptr;
    }
    model->autoExposure = false;
}

// A board that hangs while live (its server frozen): the exposure asked for
// cannot be read back. The model keeps it (not the 0 that the camera device's
// unanswered read leaves), and the window is told that the board could not
// be reached, with the board client's own text.
TEST_F(LiveOnTheBoard, AnExposureChangeWhileTheBoardHangsKeepsTheValueAskedFor) {
    ASSERT_EQ(setenv("QZR_COMMS_TIMEOUT_MS", "2000", 1), 0);  // the board client's wait for any answer
    model->autoExposure = false;
    auto camera = std::make_unique<CameraMirova>(&scene);
    camera->initCaptureThread();
    CThreadCaptureMirova* capture = camera->captureThread();
    struct Said {
        bool unconfirmed, unreached;
        QString cause;
    };
    std::vector<Said> said;
    const QMetaObject::Connection connection = QObject::connect(
        model, &GuiModel::ExposureUnconfirmedChanged,
        [&](bool unconfirmed, const QString& cause, bool unreached) { said.push_back({unconfirmed, unreached, cause}); });
    const int before = scene.frames();
    model->ToogleRanging();
    ASSERT_TRUE(model->streaming.load());
    ASSERT_TRUE(waitFor([&] { return scene.frames() >= before + 2; }, kFramesMs));

    pid_t server = 0;
    std::ifstream(shared_ + "qzr_hsrv.pid") >> server;
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    // Stopped once the system says so: a signal takes effect later.
    const auto state = [&] {
        std::string stat;
        std::getline(std::ifstream("/proc/" + std::to_string(server) + "/stat"), stat);
        const size_t name = stat.rfind(") ");
        return name == std::string::npos ? '?' : stat[name + 2];
    };
    ASSERT_TRUE(waitFor([&] { return state() == 'T'; }, kFramesMs)) << state();
    model->setExposure(0.95);
    const bool answered = waitFor([&] { return !capture->isBoardBusy(); }, kFramesMs);
    ASSERT_EQ(kill(server, SIGCONT), 0);
    ASSERT_TRUE(answered) << "the exposure's work on the board's thread did not end";
    QCoreApplication::sendPostedEvents();  // what the board's thread handed over
    QObject::disconnect(connection);
    EXPECT_EQ(model->exposure.load(), 0.95);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].unconfirmed);
    EXPECT_TRUE(said[0].unreached);
    EXPECT_TRUE(said[0].cause.contains("] clt: ")) << said[0].cause.toStdString();

    model->ToogleRanging();
    ASSERT_TRUE(stopped(*camera));
}

// Live capture with the program's own pipeline on the simulated lab board:
// the real libraries, the processing on the OpenCL device, a wall in front
// of the paced sensor. Frames of the wall reach the scene until stop, and an
// exposure set in the program reaches the sensor only while automatic
// exposure is off (each frame carries the exposure its sensor used).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>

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
        std::atomic<bool> carriesIt{false};
        scene.onFrame = [&](const CFrameData* f) {
            if (!f->depth || std::abs(int(f->depth[(f->height / 2) * f->width + f->width / 2]) - kWallMm) > 2)
                ++offWall;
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
        EXPECT_EQ(offWall.load(), 0);
        scene.onFrame = nullptr;
    }
    model->autoExposure = false;
}

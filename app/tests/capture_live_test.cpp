// Live capture through the camera framework, with the fake camera "QX77R4":
// starting (and every way it fails), frames on their way to the scene,
// exposure, stopping, and stops that come early.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QVector2D>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aligned_memory.h"
#include "cameramirova.h"
#include "controls.h"
#include "cthreadcaptureMirova.h"
#include "fake_camera.h"
#include "guimodel.h"
#include "log_capture.h"
#include "message_box.h"
#include "request.h"
#include "stand_in_scene.h"
#include "wait_for.h"

using OvidexTesting::FakeCameraSetup;
using OvidexTesting::ScopedFakeCamera;
using OvidexTesting::StandInScene;
using OvidexTesting::waitFor;
using QX77R4IppOpencl::alignedAlloc;

// Texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

constexpr int kSmallResolution = 3;  // W75xH100 among the fake's depth sizes

// Toggles the model's ranging flag once the event loop runs (from inside a start).
void postRangingToggle() {
    QMetaObject::invokeMethod(GuiModel::instance(), "ToogleRanging", Qt::QueuedConnection);
}

// From the board's thread in the middle of a start: the ranging toggled on the
// GUI thread (as a STOP press) before the start goes on.
void toggleRangingOnGuiThread() {
    EXPECT_TRUE(OvidexTesting::onGuiThread([] { GuiModel::instance()->ToogleRanging(); }));
}

// A fake camera with small frames at a steady pace.
FakeCameraSetup steadyCamera() {
    FakeCameraSetup setup;
    setup.camera.device.framePeriod = std::chrono::microseconds(3000);
    return setup;
}

class LiveCapture : public ::testing::Test {
protected:
    void SetUp() override {
        boxes.clear();
        setModalMessageSink([this](const QString& text) { boxes << text; });
        model->sourceName.store("Live");
        model->selectedProfile = 0;
        model->selectedResolution = kSmallResolution;
        model->hwAcceleratorIndex = 0;
        model->autoExposure = false;
        model->exposure = 0.35;
        model->displayFpsLimit = 60;
        model->recordingFrames = 0;
        model->StreamingStateUpdateSlot(false);
    }
    void TearDown() override { setModalMessageSink(nullptr); }

    // The program's own objects, made after the camera scope so they go first.
    std::unique_ptr<CameraMirova> makeCamera() {
        auto camera = std::make_unique<CameraMirova>(&scene);
        camera->initCaptureThread();
        return camera;
    }
    // As the start button does.
    void toggle() { model->ToogleRanging(); }
    bool stopped(CameraMirova& camera) {
        return waitFor([&] {
            return !model->streaming.load() && camera.captureThread()->isFinished();
        });
    }
    // Starts live, waits until the scene has two more frames, and stops.
    void streamTwoFramesAndStop(CameraMirova& camera) {
        const int before = scene.frames();
        toggle();
        ASSERT_TRUE(model->streaming.load());
        EXPECT_TRUE(waitFor([&] { return scene.frames() >= before + 2; }));
        toggle();
        ASSERT_TRUE(stopped(camera));
    }

    GuiModel* model = GuiModel::instance();
    StandInScene scene;
    QStringList boxes;
};

TEST_F(LiveCapture, EachStartFailureReturnsItsCodeShowsTheBoxAndReleasesEverything) {
    const struct Case {
        const char* name;
        std::function<void(FakeCameraSetup&)> setup;
        std::function<void(GuiModel*)> settings;
        int result;
        const char* logged;
    } cases[] = {
        {"manager", [](FakeCameraSetup& s) { s.failInit = true; }, nullptr, 3,
         "Failed to initialize"},
        {"no QX77R4", [](FakeCameraSetup& s) { s.camera.cameraName = "QX11"; }, nullptr, 3,
         "No camera QX77R4"},
        {"profile past the list", nullptr, [](GuiModel* m) { m->selectedProfile = 6; }, 3,
         "Profile 6 is not offered (6 profiles)"},
        {"negative profile", nullptr, [](GuiModel* m) { m->selectedProfile = -1; }, 3,
         "Profile -1 is not offered"},
        {"accelerator past the list", nullptr, [](GuiModel* m) { m->hwAcceleratorIndex = 1; }, 3,
         "Processing device 1 is not offered (1 devices)"},
        {"no accelerator", [](FakeCameraSetup& s) { s.camera.processing.accelerators.clear(); },
         nullptr, 3, "Processing device 0 is not offered (0 devices)"},
        {"configure", [](FakeCameraSetup& s) { s.camera.processing.configureResult = 22; },
         nullptr, 3, nullptr},
        {"allocation", [](FakeCameraSetup& s) { s.failAllocationFor = "Depth"; }, nullptr, 2,
         "Failed to allocate buffers for Stream@"},
        {"start", [](FakeCameraSetup& s) { s.camera.device.startResult = 5; }, nullptr, 3,
         "Failed to start the camera"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.settings) c.settings(model);
        FakeCameraSetup setup;
        if (c.setup) c.setup(setup);
        ScopedFakeCamera fake(setup);
        auto camera = makeCamera();
        CThreadCaptureMirova* capture = camera->captureThread();
        {
            LogCapture log;
            EXPECT_EQ(capture->startLive(), c.result);
            if (c.logged) {
            EXPECT_TRUE(log.has(google::GLOG_ERROR, c.logged)) << log.all();
        }
        }
        EXPECT_EQ(fake.handlersAlive(), 0);
        EXPECT_EQ(fake.log().count("processing.destroyed"), fake.handlersMade());
        EXPECT_FALSE(capture->isStarting());

        // The same through the start button: the box, and streaming stays off.
        toggle();
        EXPECT_EQ(boxes, QStringList{"Error ! Cannot start capture... \nPlease check your hardware"});
        EXPECT_FALSE(model->streaming.load());
        EXPECT_FALSE(model->ranging.load());
        EXPECT_FALSE(capture->isRunning());
        EXPECT_EQ(fake.handlersAlive(), 0);
    }
}

TEST_F(LiveCapture, FramesReachTheSceneUntilStop) {
    ScopedFakeCamera fake(steadyCamera());
    auto camera = makeCamera();
    std::vector<std::string> problems;
    scene.onFrame = [&](const CFrameData* f) {
        if (f->width != 75 || f->height != 100 || f->imageWidth != 75 || f->imageHeight != 100 ||
            f->sampleCount != 7500 || !f->isZCompensated || f->exposure != 0.35f ||
            !f->hasFlags(FRAME_DISPLAY_STARTED) || f->hasFlags(FRAME_QUEUED))
            problems.push_back("frame " + std::to_string(f->serial));
    };
    toggle();
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_TRUE(model->streaming.load());
    EXPECT_EQ(model->resolution.load(), QVector2D(75, 100));
    EXPECT_GE(scene.invalidations.load(), 1);
    ASSERT_TRUE(waitFor([&] { return scene.frames() >= 10; }));

    toggle();
    ASSERT_TRUE(stopped(*camera));
    EXPECT_EQ(fake.handlersAlive(), 0);
    EXPECT_EQ(camera->captureThread()->queuedFrames(), 0);
    camera.reset();  // the capture thread's writes are ordered before what follows
    EXPECT_TRUE(problems.empty()) << problems.front();
    const std::vector<int32_t> serials = scene.serials();
    for (size_t i = 1; i < serials.size(); ++i) EXPECT_LT(serials[i - 1], serials[i]);
    EXPECT_GT(model->captureRate.load(), 0.0);
}

// The start's resolution reaches the model on the GUI thread, which may be
// busy while the first frames come: every frame is indexed by the size of
// the stream that made it, not by the last start's resolution.
TEST_F(LiveCapture, FramesTakeTheirStreamsSizeWhileTheModelHasTheLastStartsResolution) {
    model->setResolution(QVector2D(600, 804));  // as the last start left it
    ScopedFakeCamera fake(steadyCamera());
    auto camera = makeCamera();
    CThreadCaptureMirova* capture = camera->captureThread();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> sizes;  // of every frame queued, in order
    capture->setFrameRecorder([&](CFrameData* f) {
        std::lock_guard<std::mutex> lock(mutex);
        sizes.push_back(std::to_string(f->imageWidth) + "x" + std::to_string(f->imageHeight));
        changed.notify_all();
    });
    model->recordingFrames = -1;  // every frame passes the recorder
    // Before the start picks its size: the GUI thread serves no event until
    // three frames have been queued.
    capture->setStartStepHook([&](int step) {
        if (step != 50) return;
        QMetaObject::invokeMethod(
            model,
            [&] {
                std::unique_lock<std::mutex> lock(mutex);
                EXPECT_TRUE(changed.wait_for(lock, std::chrono::milliseconds(OvidexTesting::kHangMs),
                                             [&] { return sizes.size() >= 3; }));
                EXPECT_EQ(model->resolution.load(), QVector2D(600, 804));
            },
            Qt::QueuedConnection);
    });
    toggle();
    ASSERT_TRUE(model->streaming.load());
    EXPECT_EQ(model->resolution.load(), QVector2D(75, 100));
    toggle();
    ASSERT_TRUE(stopped(*camera));
    capture->setStartStepHook(nullptr);
    model->recordingFrames = 0;
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(sizes.size(), 3u);
    const size_t wrong =
        size_t(std::find_if(sizes.begin(), sizes.end(), [](const std::string& s) { return s != "75x100"; }) -
               sizes.begin());
    EXPECT_EQ(wrong, sizes.size()) << "frame " << wrong + 1 << " of " << sizes.size() << " is indexed as "
                                   << sizes[wrong];
}

TEST_F(LiveCapture, AResolutionIndexPastTheSizesTakesTheLastSize) {
    for (int32_t index : {7, 99, -1}) {
        SCOPED_TRACE(index);
        model->selectedResolution = index;
        ScopedFakeCamera fake(steadyCamera());
        auto camera = makeCamera();
        EXPECT_EQ(camera->captureThread()->startLive(), 0);
        EXPECT_EQ(model->selectedResolution.load(), 6);  // seven sizes
        EXPECT_EQ(model->resolution.load(), QVector2D(25, 33));
        camera->captureThread()->captureStop();
    }
}

TEST_F(LiveCapture, AFailedStartLeavesNothingInTheWayOfTheNext) {
    ScopedFakeCamera fake(steadyCamera());
    auto camera = makeCamera();
    model->selectedProfile = 9;
    toggle();
    ASSERT_EQ(boxes.size(), 1);
    model->selectedProfile = 0;
    toggle();
    EXPECT_EQ(boxes.size(), 1);
    EXPECT_TRUE(waitFor([&] { return scene.frames() >= 3; }));
    toggle();
    EXPECT_TRUE(stopped(*camera));
    EXPECT_EQ(fake.handlersAlive(), 0);
}

TEST_F(LiveCapture, ExposureReachesTheSensorOnlyWithAutomaticExposureOff) {
    const struct {
        bool automatic;
        int atStart, afterChange;  // exposures written to the device
    } cases[] = {{false, 1, 2}, {true, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.automatic);
        SetUp();
        model->autoExposure = c.automatic;
        ScopedFakeCamera fake(steadyCamera());
        auto camera = makeCamera();
        toggle();
        ASSERT_TRUE(model->streaming.load());
        EXPECT_EQ(fake.log().count("device.setControl 2"), c.atStart);
        model->setExposure(1.25);  // reaches the device on the board's thread
        ASSERT_TRUE(waitFor([&] { return !camera->captureThread()->isBoardBusy(); }));
        EXPECT_EQ(fake.log().count("device.setControl 2"), c.afterChange);
        // The fake reads back what it was given: the model keeps the value.
        EXPECT_EQ(model->exposure.load(), 1.25);
        toggle();
        EXPECT_TRUE(stopped(*camera));
        model->setExposure(0.5);  // stopped: nothing to reach
        EXPECT_EQ(fake.log().count("device.setControl 2"), c.afterChange);
    }
    model->autoExposure = false;
}

// Changes while the board's thread is busy leave only the newest value to
// send: a spin box dragged meanwhile queues one job, and a STOP waits behind
// no more than it. A value the device holds otherwise is read back into the
// model, but not over a newer one that waits to be sent.
TEST_F(LiveCapture, ExposureChangesWhileTheBoardIsBusyLeaveOnlyTheNewestToSend) {
    static constexpr double kDeviceMaximum = 2.0, kHeld = 3.0;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, released = false;
    std::vector<double> sent;  // exposures given to the camera, in order
    FakeCameraSetup setup = steadyCamera();
    setup.onSetControl = [&](const IControlId& control) {
        const auto* exposure = controlAs<double>(&control);
        if (control.id != CTRL_ID_EXPOSURE || !exposure) return;
        std::unique_lock<std::mutex> lock(mutex);
        sent.push_back(exposure->value);
        if (exposure->value != kHeld) return;
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    setup.exposureReadBack = [](double set) { return std::min(set, kDeviceMaximum); };
    const auto sentNow = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    };
    ScopedFakeCamera fake(setup);
    auto camera = makeCamera();
    CThreadCaptureMirova* capture = camera->captureThread();
    toggle();
    ASSERT_TRUE(model->streaming.load());

    // Beyond the device's range: what it holds comes back into the model,
    // which sends that again.
    model->setExposure(5.0);
    ASSERT_TRUE(waitFor([&] { return model->exposure.load() == kDeviceMaximum && !capture->isBoardBusy(); }));
    EXPECT_EQ(sentNow(), (std::vector<double>{0.35, 5.0, kDeviceMaximum}));

    // A drag from kHeld down to 1.5 while the board's thread is held at its start.
    model->setExposure(kHeld);
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    for (int step = 1; step <= 24; ++step) model->setExposure(kHeld - step / 16.0);
    EXPECT_EQ(sentNow(), (std::vector<double>{0.35, 5.0, kDeviceMaximum, kHeld}));

    // STOP, and the board's thread let go once the stop waits for it.
    QTimer::singleShot(0, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    });
    toggle();
    ASSERT_TRUE(stopped(*camera));
    QCoreApplication::sendPostedEvents();  // what the board's thread handed over
    EXPECT_EQ(sentNow(), (std::vector<double>{0.35, 5.0, kDeviceMaximum, kHeld, 1.5}));
    const std::vector<std::string> calls = fake.log().calls();
    const auto stop = std::find(calls.begin(), calls.end(), "device.stopCapture");
    EXPECT_EQ(std::count(calls.begin(), stop, "device.setControl 2"), 5);
    EXPECT_EQ(std::count(stop, calls.end(), "device.setControl 2"), 0);
    // The held value's own read-back did not replace the newest one.
    EXPECT_EQ(model->exposure.load(), 1.5);
}

// An exposure the camera cannot read back (the board does not answer) leaves
// the value asked for in the model, and says so until one is read back again.
TEST_F(LiveCapture, AnExposureTheCameraCannotReadBackKeepsTheValueAskedFor) {
    std::atomic<bool> unread{false};
    FakeCameraSetup setup = steadyCamera();
    setup.exposureUnread = [&] { return unread.load(); };
    ScopedFakeCamera fake(setup);
    auto camera = makeCamera();
    CThreadCaptureMirova* capture = camera->captureThread();
    std::vector<bool> unconfirmed;  // as the model says it, in order
    const QMetaObject::Connection said =
        QObject::connect(model, &GuiModel::ExposureUnconfirmedChanged,
                         [&](bool isUnconfirmed, const QString&, bool) { unconfirmed.push_back(isUnconfirmed); });
    toggle();
    ASSERT_TRUE(model->streaming.load());
    const struct {
        bool unread;
        double value;
    } cases[] = {{true, 0.95}, {true, 1.05}, {false, 1.25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        unread = c.unread;
        model->setExposure(c.value);
        ASSERT_TRUE(waitFor([&] { return !capture->isBoardBusy(); }));
        QCoreApplication::sendPostedEvents();  // what the board's thread handed over
        EXPECT_EQ(model->exposure.load(), c.value);
        ASSERT_FALSE(unconfirmed.empty());
        EXPECT_EQ(unconfirmed.back(), c.unread);
    }
    EXPECT_EQ(unconfirmed, (std::vector<bool>{true, true, false}));
    QObject::disconnect(said);
    toggle();
    ASSERT_TRUE(stopped(*camera));
}

// A snapshot waits for the next frame; when live or playback stops before one
// came, it is given up and said, not taken from the next start's frames.
TEST_F(LiveCapture, ASnapshotNoFrameCameForIsGivenUpWhenTheStreamStops) {
    const struct {
        const char* name;
        const char* source;  // a recording: "Records/<source>" holds no frame
    } cases[] = {{"live, no frame yet", "Live"}, {"playback of a folder without frames", "NoFramesHere"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        QObject receiver;
        QStringList dropped;
        QObject::connect(model, &GuiModel::SnapshotDroppedSignal, &receiver,
                         [&](const QString& baseName) { dropped << baseName; });
        {
            FakeCameraSetup silent;
            silent.camera.device.capture = false;  // no frame comes
            ScopedFakeCamera fake(silent);
            auto camera = makeCamera();
            model->sourceName.store(c.source);
            toggle();
            ASSERT_TRUE(model->streaming.load());
            Q_EMIT model->SaveAsFileSignal("Snapshots/asked");
            if (QString(c.source) == "Live") toggle();  // a playback without frames stops by itself
            ASSERT_TRUE(stopped(*camera));
        }
        EXPECT_EQ(dropped, QStringList{"Snapshots/asked"});

        // The next start's frames take no snapshot.
        model->sourceName.store("Live");
        ScopedFakeCamera fake(steadyCamera());
        auto camera = makeCamera();
        ASSERT_NO_FATAL_FAILURE(streamTwoFramesAndStop(*camera));
        EXPECT_EQ(scene.takenSnapshots(), QStringList());
        EXPECT_EQ(dropped.size(), 1);
    }
}

TEST_F(LiveCapture, ExposureDuringPlaybackChangesNothing) {
    ScopedFakeCamera fake;
    auto camera = makeCamera();
    model->sourceName.store("Rec1");
    ASSERT_TRUE(camera->captureThread()->captureStart());
    EXPECT_TRUE(camera->captureThread()->isPlayback());
    model->setExposure(2.0);
    EXPECT_EQ(fake.handlersMade(), 0);
    camera->captureThread()->captureStop();

    // Live after playback: stop stops the camera and releases the manager.
    model->sourceName.store("Live");
    toggle();
    ASSERT_TRUE(model->streaming.load());
    EXPECT_FALSE(camera->captureThread()->isPlayback());
    toggle();
    EXPECT_TRUE(stopped(*camera));
    EXPECT_EQ(fake.log().count("device.stopCapture"), 1);
    EXPECT_EQ(fake.handlersAlive(), 0);
}

TEST_F(LiveCapture, RepeatedStartAndStopIsClean) {
    ScopedFakeCamera fake(steadyCamera());
    auto camera = makeCamera();
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(streamTwoFramesAndStop(*camera));
        EXPECT_EQ(fake.handlersAlive(), 0);
    }
    EXPECT_EQ(fake.handlersMade(), 5);
    EXPECT_TRUE(boxes.isEmpty());
}

// Stopped and shown stopped, the thread still frees its queue after the
// recording being written: a press of START then starts again.
TEST_F(LiveCapture, AStartWhileTheStoppedThreadWaitsForARecordingStarts) {
    ScopedFakeCamera fake(steadyCamera());
    auto camera = makeCamera();
    CThreadCaptureMirova* capture = camera->captureThread();
    std::mutex mutex;
    std::condition_variable changed;
    bool recording = false, open = false;
    capture->setFrameRecorder([&](CFrameData*) {
        std::unique_lock<std::mutex> lock(mutex);
        recording = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    });
    model->recordingFrames = 1;
    toggle();
    ASSERT_TRUE(model->streaming.load());
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return recording; });
    }
    toggle();
    ASSERT_TRUE(waitFor([&] { return !model->streaming.load(); }));
    EXPECT_TRUE(capture->isRunning()) << "the drain waits for the recording";

    // The recording ends once the press has been given.
    std::thread writer([&] {
        while (!model->ranging.load()) std::this_thread::yield();
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    });
    toggle();
    writer.join();
    EXPECT_TRUE(model->streaming.load());
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("; ").toStdString();
    const int before = scene.frames();
    EXPECT_TRUE(waitFor([&] { return scene.frames() >= before + 2; }));
    toggle();
    EXPECT_TRUE(stopped(*camera));
    EXPECT_EQ(fake.handlersMade(), 2);
    EXPECT_EQ(fake.handlersAlive(), 0);
}

TEST_F(LiveCapture, AStopBeforeTheThreadRunsEndsIt) {
    ScopedFakeCamera fake(steadyCamera());
    auto camera = makeCamera();
    for (int i = 0; i < 10; ++i) {
        toggle();
        toggle();  // the thread may not have begun yet
        ASSERT_TRUE(stopped(*camera)) << "cycle " << i;
        EXPECT_EQ(fake.handlersAlive(), 0);
    }
}

TEST_F(LiveCapture, AStopDuringTheStartEndsItAndReleasesEverything) {
    const struct Case {
        const char* name;
        std::function<void(FakeCameraSetup&)> setup;
        bool early;  // before the manager is made
    } cases[] = {
        {"before the camera is up", nullptr, true},
        {"after the camera is up",
         [](FakeCameraSetup& s) { s.onHandlerMade = toggleRangingOnGuiThread; }, false},
        {"while buffers are allocated",
         [](FakeCameraSetup& s) { s.onAllocate = toggleRangingOnGuiThread; }, false},
        {"cancel in the dialog",
         [](FakeCameraSetup& s) {
             // The camera comes up on the board's thread: the click is the GUI thread's.
             s.onHandlerMade = [] {
                 EXPECT_TRUE(OvidexTesting::onGuiThread([] {
                     for (QWidget* w : QApplication::topLevelWidgets())
                         if (auto* dialog = qobject_cast<QProgressDialog*>(w))
                             dialog->findChild<QPushButton*>()->click();
                 }));
             };
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        FakeCameraSetup setup = steadyCamera();
        if (c.setup) c.setup(setup);
        ScopedFakeCamera fake(setup);
        auto camera = makeCamera();
        int cancelled = 0;
        QObject::connect(camera.get(), &CameraMirova::startCancelled, [&] { ++cancelled; });
        if (c.early) postRangingToggle();
        toggle();
        // Asked for: no hardware fault.
        EXPECT_TRUE(boxes.isEmpty()) << boxes.join("\n").toStdString();
        EXPECT_EQ(cancelled, 1);
        EXPECT_EQ(camera->captureThread()->startResult(), CThreadCaptureMirova::START_CANCELLED);
        EXPECT_FALSE(model->streaming.load());
        EXPECT_FALSE(camera->captureThread()->isRunning());
        EXPECT_FALSE(camera->captureThread()->isStarting());
        EXPECT_EQ(fake.handlersMade(), c.early ? 0 : 1);
        EXPECT_EQ(fake.handlersAlive(), 0);
        EXPECT_EQ(fake.log().count("device.startCapture"), 0);
    }
}

// Output buffers of a completed request, as the pipeline hands them over.
struct Outputs {
    std::vector<void*> memory;
    void* image(int64_t bytes) {
        memory.push_back(alignedAlloc(uint64_t(bytes), 64));
        return memory.back();
    }
};

TEST(CompletedRequest, ItsImagesGoIntoTheFrameByPointer) {
    const struct Case {
        const char* name;
        bool metadata;
        bool exposure;
        int64_t ambientSamples;
        int32_t samples;
        const char* logged;
    } cases[] = {
        {"with metadata", true, true, 12, 12, nullptr},
        {"without exposure", true, false, 12, 12, nullptr},
        {"without metadata", false, false, 12, 12, "Invalid Metadata"},
        {"short ambient", true, true, 10, 10, "Frame images hold 10 samples, its depth 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CThreadCaptureMirova capture;
        Outputs out;
        TofFramework::Request request(nullptr);
        BufferMetadata m;
        m.size = Size(4, 3, "W4xH3");
        m.orientation = 2;
        m.temperature = -7.9f;
        m.dmax_mm = 1.5f;
        m.xCenter = 2.5f;
        m.yCenter = 3.5f;
        m.focal = 4.5f;
        m.alpha = 5.5f;
        m.xScale = 2.0f;
        m.yScale = 0.5f;
        if (c.exposure) m.exposure = 0.75f;
        auto buffer = [&](int64_t bytes, bool withMetadata) {
            return Buffer(out.image(bytes), 0, bytes, 4, "out",
                          withMetadata ? std::optional<BufferMetadata>(m) : std::nullopt);
        };
        // Its images are laid out as the request's Depth stream is configured,
        // with or without metadata, whatever the model's resolution.
        TofFramework::Stream::Stream depthStream(1, {}, "Depth", {}, {}, true);
        depthStream.config.size = Size(4, 3, "W4xH3");
        ASSERT_EQ(request.addBuffers(&depthStream, {}), 0);
        GuiModel::instance()->resolution.store(QVector2D(600, 804));
        void* depth = nullptr;
        request.completed["Depth"] = {buffer(24, c.metadata), buffer(24, c.metadata)};
        depth = request.completed["Depth"][0].buffer;
        request.completed["Ambient"] = {buffer(c.ambientSamples * 4, true)};
        request.completed["Amplitude"] = {buffer(48, true)};
        request.completed["Confidence"] = {buffer(48, true)};
        request.completed["Inphase"] = {buffer(48, true), buffer(48, true)};
        request.completed["Quadrature"] = {buffer(48, true), buffer(48, true)};
        request.completed["Sensor"] = {};
        request.completed["PointCloud"] = {buffer(64, true)};  // not the frame's: freed

        LogCapture log;
        capture.onRequestCompleted(&request);
        if (c.logged) {
            EXPECT_TRUE(log.has(google::GLOG_ERROR, c.logged)) << log.all();
        }
        ASSERT_EQ(capture.queuedFrames(), 1);
        const CFrameData* f = capture.nextFrameToShow();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->depth, depth);
        EXPECT_EQ(f->ambient, request.completed["Ambient"][0].buffer);
        EXPECT_EQ(f->amplitude, request.completed["Amplitude"][0].buffer);
        EXPECT_EQ(f->confidence, request.completed["Confidence"][0].buffer);
        EXPECT_EQ(f->inphaseBuffers.size(), 2);
        EXPECT_EQ(f->quadratureBuffers.size(), 2);
        EXPECT_EQ(f->quadratureBuffers[1], request.completed["Quadrature"][1].buffer);
        EXPECT_TRUE(f->sensorBuffers.isEmpty());
        EXPECT_EQ(f->sampleCount, c.samples);
        EXPECT_EQ(f->imageWidth, 4);
        EXPECT_EQ(f->imageHeight, c.samples / 4);
        EXPECT_TRUE(f->isZCompensated);
        if (c.metadata) {
            EXPECT_EQ(f->width, 4);
            EXPECT_EQ(f->height, 3);
            EXPECT_EQ(f->orientation, 2);
            EXPECT_EQ(f->temperature, -7);
            EXPECT_EQ(f->dmax_mm, 1.5f);
            EXPECT_EQ(f->xCenter, 2.5f);
            EXPECT_EQ(f->yCenter, 3.5f);
            EXPECT_EQ(f->focal, 4.5f);
            EXPECT_EQ(f->alpha, 5.5f);
            EXPECT_EQ(f->xScale, 2.0f);
            EXPECT_EQ(f->yScale, 0.5f);
        } else {
            EXPECT_EQ(f->width, 0);
            EXPECT_EQ(f->dmax_mm, 0.0f);
        }
        EXPECT_EQ(f->exposure, c.exposure ? 0.75f : 0.0f);
        // The frame owns the images: the capture object frees them with it.
    }
}

}  // namespace

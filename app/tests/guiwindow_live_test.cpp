// The main window on the test command's X display, streaming from the fake
// camera "QX77R4": the start button, the keyboard shortcuts with the focus on
// a control and on the 3-D view, status tips under the pointer, and closing
// while frames are handed over.
#include <QAction>
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSettings>
#include <QSlider>
#include <QStatusBar>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cameramirova.h"
#include "controls.h"
#include "cthreadcaptureMirova.h"
#include "live_window.h"
#include "log_capture.h"
#include "recording_files.h"
#include "recording_frames.h"
#include "saveoptionsdialog.h"
#include "scene_frames.h"
#include "tick_count.h"
#include "typed_keys.h"
#include "x_display.h"

using OvidexTesting::FakeCameraSetup;
using OvidexTesting::ScopedFakeCamera;
using namespace live;

namespace {

// Ends the test program when the scope has not ended within the bound: a GUI
// thread stuck in a nested wait of the program's own never comes back to a
// wait of the test's.
class HangWatch {
public:
    HangWatch(std::string what, int ms)
        : thread_([this, what = std::move(what), ms] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ended_; })) {
                  std::fprintf(stderr, "%s did not end within %d ms\n", what.c_str(), ms);
                  std::abort();
              }
          }) {}
    ~HangWatch() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    std::thread thread_;  // last: it starts once the others are made
};

// Runs the program's event loop as main does, until the program ends (its
// last window closed): its exit code, or 1 when it ran on for the hang bound.
int runUntilTheProgramEnds() {
    QTimer hang;
    hang.setSingleShot(true);
    QObject::connect(&hang, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    hang.start(OvidexTesting::kHangMs);
    return QApplication::exec();
}

// The settings the last close saved.
QSettings savedSettings() {
    return QSettings(QSettings(QSettings::NativeFormat, QSettings::UserScope, "Nalvora", "Ovidex").fileName(),
                     QSettings::IniFormat);
}

TEST_F(LiveWindow, StartAndStopButtonTextsAndColours) {
    FakeCameraSetup setup;
    setup.camera.device.framePeriod = std::chrono::microseconds(3000);
    ScopedFakeCamera fake(setup);
    openWindow();
    auto* start = child<QAbstractButton>("startButton");
    auto* source = child<QComboBox>("sourceComboBox");
    ASSERT_EQ(source->currentText(), "Live");
    model().sourceName.store("Rabbits");

    start->click();
    ASSERT_TRUE(waitFor([&] { return streaming(); }));
    EXPECT_EQ(model().sourceName.load(), "Live");
    EXPECT_EQ(start->text(), "STOP");
    EXPECT_EQ(start->styleSheet(), "background-color: rgb(255, 50, 50);");
    EXPECT_FALSE(source->isEnabled());
    EXPECT_FALSE(child<QWidget>("refreshButton")->isEnabled());
    EXPECT_TRUE(child<QWidget>("exposureDoubleSpinBox")->isEnabled());
    EXPECT_FALSE(child<QWidget>("profileComboBox")->isEnabled());
    ASSERT_TRUE(waitFor([&] { return child<QLabel>("captureFrameRateLabel")->text() != "Capture rate: N/A"; }));

    start->click();
    ASSERT_TRUE(waitFor([&] { return !streaming(); }));
    EXPECT_EQ(start->text(), "START");
    EXPECT_EQ(start->styleSheet(), "background-color: rgb(50, 255, 50);");
    EXPECT_EQ(child<QLabel>("captureFrameRateLabel")->text(), "Capture rate: N/A");
    EXPECT_EQ(child<QLabel>("displayFrameRateLabel")->text(), "Display rate: N/A");
    EXPECT_TRUE(source->isEnabled());
    EXPECT_TRUE(child<QWidget>("refreshButton")->isEnabled());
    EXPECT_TRUE(child<QWidget>("profileComboBox")->isEnabled());
}

// The program's tick while a test holds it: it moves only when the test says.
class HeldTicks {
public:
    explicit HeldTicks(uint64_t start) {
        now_ = start;
        setTickSource([] { return now_.load(); });
    }
    ~HeldTicks() { setTickSource(nullptr); }
    void set(uint64_t tick) { now_ = tick; }

private:
    static inline std::atomic<uint64_t> now_{0};
};

// A live stream that gives no frame for 3 s is shown lost (before its first
// frame, while the processing warms up, only when the grabs fail too): the
// rates fall to 0 (N/A, the window's "Frame rate" line logged) and the status
// bar says why the camera's grabs fail and what to do, beside the status tips.
// The next frame takes the message away, and the capture rate counts only the
// frames from then on.
TEST_F(LiveWindow, AStreamWithoutFramesIsShownLostUntilFramesComeAgain) {
    constexpr uint64_t kStart = 100000;
    std::string failure;  // why the camera's grabs fail, as it says
    FakeCameraSetup setup;
    setup.camera.device.capture = false;  // no frame but those the test gives
    setup.camera.device.captureFailure = [&] { return failure; };
    ScopedFakeCamera fake(setup);
    HeldTicks ticks(kStart);
    openWindow();
    auto* captureRate = child<QLabel>("captureFrameRateLabel");
    auto* displayRate = child<QLabel>("displayFrameRateLabel");
    const auto standing = [&] { return gui::standingMessages(*window); };
    child<QAbstractButton>("startButton")->click();
    ASSERT_TRUE(waitFor([&] { return streaming(); }));
    CThreadCaptureMirova* capture = view()->cameraMirova()->captureThread();
    const auto look = [&](uint64_t tick) {
        ticks.set(tick);
        capture->watchStream();
        return capture->isStreamLost();
    };
    const auto framesFrom = [&](uint64_t first, uint64_t last) {
        for (uint64_t tick = first; tick <= last; tick += 100) {
            ticks.set(tick);
            capture->pushFrame(makeFrame(75, 100).release());
        }
    };
    const auto lost = [](const QString& why) {
        return "Live stream lost: no frame for 3 s" + why + ". Press STOP, then START or refresh the hardware list.";
    };

    EXPECT_FALSE(look(kStart + 10000)) << "no frame yet, no failing grab";
    failure = "Error Get Frame: [16] usb bulk i/o error";
    EXPECT_TRUE(look(kStart + 10000)) << "no frame yet, failing grabs";
    EXPECT_EQ(standing(), lost(" (Error Get Frame: [16] usb bulk i/o error)"));
    failure.clear();
    framesFrom(kStart + 10000, kStart + 12000);
    EXPECT_TRUE(waitFor([&] { return standing().isEmpty(); })) << standing().toStdString();
    ASSERT_TRUE(waitFor([&] { return captureRate->text() != "Capture rate: N/A"; }));

    LogCapture log;
    EXPECT_FALSE(look(kStart + 12000 + 2999));
    EXPECT_TRUE(look(kStart + 12000 + 3000));
    EXPECT_EQ(standing(), lost(""));
    failure = "Error Get Frame: [17] usb bulk time out";
    EXPECT_TRUE(look(kStart + 15500));
    EXPECT_EQ(standing(), lost(" (Error Get Frame: [17] usb bulk time out)")) << "the cause, once known";
    EXPECT_EQ(model().captureRate.load(), 0.0);
    EXPECT_EQ(model().displayRate.load(), 0.0);
    EXPECT_EQ(captureRate->text(), "Capture rate: N/A");
    EXPECT_EQ(displayRate->text(), "Display rate: N/A");
    EXPECT_EQ(log.count(google::GLOG_WARNING, "Frame rate: 0.00 fps"), 1) << log.all();
    EXPECT_EQ(child<QAbstractButton>("startButton")->text(), "STOP") << "stopping is the user's";

    framesFrom(kStart + 17200, kStart + 17200);
    EXPECT_TRUE(waitFor([&] { return standing().isEmpty(); })) << standing().toStdString();
    EXPECT_FALSE(capture->isStreamLost());
    // The first frame after the loss closes a window of its own: 1 frame in 5 s.
    EXPECT_EQ(model().captureRate.load(), 0.2);

    // Lost again, then the pointer onto the 3-D view: its status tip shows,
    // and the message stays beside it.
    QCursor::setPos(window->screen()->geometry().bottomRight());
    EXPECT_TRUE(waitFor([&] { return window->statusBar()->currentMessage().isEmpty(); }));
    failure = "Error Get Frame: [16] usb bulk i/o error";
    EXPECT_TRUE(look(kStart + 17200 + 3000));
    QWidget* display = child<QWidget>("OpenGLGUIDisplay");
    QCursor::setPos(display->mapToGlobal(display->rect().center()));
    EXPECT_TRUE(waitFor([&] { return window->statusBar()->currentMessage() == display->statusTip(); }));
    EXPECT_EQ(standing(), lost(" (Error Get Frame: [16] usb bulk i/o error)"));
    EXPECT_TRUE(child<QWidget>("standingMessageLabel")->isVisible());

    // STOP ends the loss; a new start that loses its frames the same way says so again.
    child<QAbstractButton>("startButton")->click();
    ASSERT_TRUE(waitFor([&] { return !streaming(); }));
    EXPECT_TRUE(waitFor([&] { return standing().isEmpty(); })) << standing().toStdString();
    child<QAbstractButton>("startButton")->click();
    ASSERT_TRUE(waitFor([&] { return streaming(); }));
    EXPECT_TRUE(look(kStart + 20200 + 3000));
    EXPECT_EQ(standing(), lost(" (Error Get Frame: [16] usb bulk i/o error)"));
    child<QAbstractButton>("startButton")->click();
    ASSERT_TRUE(waitFor([&] { return !streaming(); }));
}

// One row of the keyboard table: the keys and what they did.
struct KeyCase {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    std::function<bool()> acted;
};

TEST_F(LiveWindow, KeyboardShortcutsWithTheFocusOnAControlAndOnTheThreeDView) {
    FakeCameraSetup setup;
    setup.camera.device.framePeriod = std::chrono::microseconds(3000);
    ScopedFakeCamera fake(setup);
    ASSERT_TRUE(QDir().mkpath("Anims"));
    QFile("Anims/orbit").open(QIODevice::WriteOnly);
    openWindow();
    GuiModel& m = model();
    // An animation chosen, so that the play button (F6) is enabled.
    auto* presets = child<QComboBox>("presetComboBox");
    presets->showPopup();
    presets->hidePopup();
    presets->setCurrentIndex(7);
    auto* full = child<QAbstractButton>("fullScreenCheckBox");
    int refreshes = 0, snapshots = 0, depthWindows = 0;
    QObject::connect(child<QAbstractButton>("refreshButton"), &QAbstractButton::clicked, [&] { ++refreshes; });
    // Stopped by then: each snapshot is asked for and told that there is no frame to take.
    QObject::connect(child<QAbstractButton>("snapButton"), &QAbstractButton::clicked, [&] { ++snapshots; });
    const auto noFrameSaid = [&] { return gui::standingMessages(*window).contains("there is no frame to take"); };

    auto state = [&] { return m.viewPresetState.load(); };
    // Each key is pressed twice: every one of them toggles something.
    const KeyCase keys[] = {
        // Refresh detects again; start and refresh wait for it.
        {"Ctrl+U", Qt::Key_U, Qt::ControlModifier, [&] { return refreshes == 1 && !window->isDetecting(); }},
        {"Ctrl+U", Qt::Key_U, Qt::ControlModifier, [&] { return refreshes == 2 && !window->isDetecting(); }},
        {"Ctrl+B", Qt::Key_B, Qt::ControlModifier, [&] { return waitFor([&] { return streaming(); }); }},
        {"Ctrl+B", Qt::Key_B, Qt::ControlModifier, [&] { return waitFor([&] { return !streaming(); }); }},
        {"Ctrl+D", Qt::Key_D, Qt::ControlModifier, [&] { return window->depthWindows().size() == depthWindows + 1; }},
        {"Ctrl+D", Qt::Key_D, Qt::ControlModifier, [&] { return window->depthWindows().size() == depthWindows + 2; }},
        {"F6", Qt::Key_F6, Qt::NoModifier, [&] { return state() == VIEW_PRESET_PLAY; }},
        {"F5", Qt::Key_F5, Qt::NoModifier, [&] { return state() == VIEW_PRESET_PAUSE; }},
        {"Escape", Qt::Key_Escape, Qt::NoModifier, [&] { return state() == VIEW_PRESET_PLAY; }},
        {"F6", Qt::Key_F6, Qt::NoModifier, [&] { return state() == VIEW_PRESET_STOP; }},
        {"F8", Qt::Key_F8, Qt::NoModifier, [&] { return state() == VIEW_PRESET_RECORD; }},
        {"F8", Qt::Key_F8, Qt::NoModifier, [&] { return state() == VIEW_PRESET_STOP; }},
        {"Ctrl+R", Qt::Key_R, Qt::ControlModifier, [&] { return m.recordingFrames == -1; }},
        {"Ctrl+R", Qt::Key_R, Qt::ControlModifier, [&] { return m.recordingFrames == 0; }},
        {"Ctrl+S", Qt::Key_S, Qt::ControlModifier, [&] { return snapshots == 1 && noFrameSaid(); }},
        {"Ctrl+S", Qt::Key_S, Qt::ControlModifier, [&] { return snapshots == 2 && noFrameSaid(); }},
        {"C", Qt::Key_C, Qt::NoModifier, [&] { return !m.showCross; }},
        {"Ctrl+C", Qt::Key_C, Qt::ControlModifier, [&] { return m.showCross.load(); }},
        {"M", Qt::Key_M, Qt::NoModifier, [&] { return !m.mirrorView; }},
        {"Ctrl+M", Qt::Key_M, Qt::ControlModifier, [&] { return m.mirrorView.load(); }},
        {"F11", Qt::Key_F11, Qt::NoModifier, [&] { return full->isChecked() && window->isFullScreen(); }},
        // In full screen Escape leaves it and leaves the animation alone.
        {"Escape", Qt::Key_Escape, Qt::NoModifier,
         [&] { return !full->isChecked() && !window->isFullScreen() && state() == VIEW_PRESET_STOP; }},
        {"F11", Qt::Key_F11, Qt::NoModifier, [&] { return full->isChecked(); }},
        {"F11", Qt::Key_F11, Qt::NoModifier, [&] { return !full->isChecked(); }},
    };

    auto* slider = child<QSlider>("dotSizeSlider");
    const struct {
        const char* focus;
        std::function<QWindow*()> focusOn;
    } targets[] = {
        {"a control",
         [&] {
             window->activateWindow();
             slider->setFocus();
             waitFor([&] { return QGuiApplication::focusWindow() == window->windowHandle() && slider->hasFocus(); });
             return window->windowHandle();
         }},
        {"the 3-D view",
         [&] {
             view()->requestActivate();
             waitFor([&] { return QGuiApplication::focusWindow() == view(); });
             return view();
         }},
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target.focus);
        m.showCross = true;
        m.mirrorView = true;
        m.viewPresetState = VIEW_PRESET_STOP;
        child<QAbstractButton>("playViewPresetButton")->setChecked(false);
        refreshes = snapshots = 0;
        depthWindows = window->depthWindows().size();
        QWindow* focus = target.focusOn();
        ASSERT_EQ(QGuiApplication::focusWindow(), focus);
        for (const KeyCase& k : keys) {
            SCOPED_TRACE(std::string(k.name) + " (row " + std::to_string(&k - keys) + ")");
            EXPECT_TRUE(gui::typeKey(focus, k.key, k.modifiers));
            EXPECT_TRUE(waitFor(k.acted));
            // Full screen and new depth windows may take the focus: give it back.
            if (QGuiApplication::focusWindow() != focus) focus = target.focusOn();
        }
    }
}

// A failure whose cause stands stays shown beside them.
TEST_F(LiveWindow, StatusTipsShowUnderThePointer) {
    ScopedFakeCamera fake;
    openWindow();
    QStatusBar* status = window->statusBar();
    Q_EMIT model().RecordingFailedSignal("File Records/x_1_depth.pgm not found (No space left on device)");
    const QString failures = "Recording stopped: File Records/x_1_depth.pgm not found (No space left on device)";
    auto* label = child<QLabel>("standingMessageLabel");
    const auto stillShown = [&] {
        EXPECT_EQ(gui::standingMessages(*window), failures);
        EXPECT_TRUE(label->isVisible());
        EXPECT_EQ(label->text(), failures) << "the bar is wide enough for all of it";
    };
    for (const char* name : {"startButton", "dotSizeSlider", "exposureDoubleSpinBox", "label_11", "histogramChart",
                             "OpenGLGUIDisplay", "sourceComboBox", "autoExpoCheckBox"}) {
        SCOPED_TRACE(name);
        QWidget* control = child<QWidget>(name);
        QCursor::setPos(control->mapToGlobal(control->rect().center()));
        EXPECT_TRUE(waitFor([&] { return status->currentMessage() == control->statusTip(); }))
            << status->currentMessage().toStdString();
        stillShown();
        // Away again: the tip goes.
        QCursor::setPos(window->mapToGlobal(QPoint(2, window->height() - 2)));
        EXPECT_TRUE(waitFor([&] { return status->currentMessage().isEmpty(); }));
        stillShown();
    }
}

// A cancel (Escape on the start's dialog) or a STOP (the model's, as closing
// the window gives it) at any moment of a start, after its last step too,
// ends what started: no stream, the button offers START, and the status bar
// says that the start was cancelled, never the box of a hardware fault.
// Meanwhile the window takes no click: its dialog blocks it.
TEST_F(LiveWindow, AStopAtAnyMomentOfAStartEndsWhatStarted) {
    ScopedFakeCamera fake(steadyCamera());
    openWindow();
    auto* start = child<QAbstractButton>("startButton");
    auto* refresh = child<QAbstractButton>("refreshButton");
    CThreadCaptureMirova* capture = view()->cameraMirova()->captureThread();
    const struct {
        const char* name;
        std::function<void()> stop;
    } ways[] = {
        {"Escape on the dialog",
         [] {
             QWidget* dialog = QApplication::activeModalWidget();
             ASSERT_NE(dialog, nullptr);
             EXPECT_TRUE(gui::typeKey(dialog->windowHandle(), Qt::Key_Escape));
         }},
        {"STOP", [] { model().ToogleRanging(); }},
    };
    // 0: before the start's first step, as the first thing the start's dialog sees.
    for (int moment : {0, 10, 50, 60, 70, 80, 90, 100}) {
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(way.name) + " once the start has shown " + std::to_string(moment));
            bool clickRefused = false;
            const auto stopNow = [&] {
                gui::clickThroughTheWindowSystem(start);
                gui::clickThroughTheWindowSystem(refresh);
                clickRefused = model().ranging.load() && !window->isDetecting();
                way.stop();
            };
            capture->setStartStepHook([&](int step) {
                if (step == moment) {
                    EXPECT_TRUE(OvidexTesting::onGuiThread(stopNow));
                }
            });
            if (moment == 0) QMetaObject::invokeMethod(window.get(), stopNow, Qt::QueuedConnection);
            window->statusBar()->clearMessage();
            start->click();
            capture->setStartStepHook(nullptr);
            EXPECT_TRUE(clickRefused) << "a click on START or refresh during the start was taken";
            EXPECT_FALSE(streaming());
            EXPECT_EQ(start->text(), "START");
            EXPECT_EQ(start->styleSheet(), "background-color: rgb(50, 255, 50);");
            EXPECT_TRUE(refresh->isEnabled());
            EXPECT_EQ(window->statusBar()->currentMessage(), "Live start cancelled");
            EXPECT_FALSE(capture->isRunning());
            EXPECT_EQ(fake.handlersAlive(), 0);
            EXPECT_EQ(fake.log().count("device.startCapture"), fake.log().count("device.stopCapture"));
            EXPECT_TRUE(boxes.isEmpty()) << boxes.join("\n").toStdString();
            boxes.clear();
        }
    }
    // Nothing is left in the way of the next start.
    start->click();
    EXPECT_TRUE(streaming());
    EXPECT_EQ(start->text(), "STOP");
    start->click();
    ASSERT_TRUE(waitFor([&] { return !streaming() && !capture->isRunning(); }));
}

// START pressed again and again as fast as things happen (a click at each
// start step, each dialog shown and each change of the stream's state):
// clicks that land while a start or stop runs are not taken, and once all is
// done the button says what its next press does and the stream agrees.
TEST_F(LiveWindow, QuickPressesOfStartEndWithTheButtonAndTheStreamAgreeing) {
    ScopedFakeCamera fake(steadyCamera());
    openWindow();
    auto* start = child<QAbstractButton>("startButton");
    CThreadCaptureMirova* capture = view()->cameraMirova()->captureThread();
    constexpr int kClicks = 20;
    int posted = 0, given = 0;
    const auto clickSoon = [&] {
        if (posted == kClicks) return;
        ++posted;
        QMetaObject::invokeMethod(
            window.get(),
            [&] {
                gui::clickThroughTheWindowSystem(start);
                ++given;
            },
            Qt::QueuedConnection);
    };
    struct DialogShown : QObject {
        std::function<void()> react;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Show && qobject_cast<QProgressDialog*>(watched)) react();
            return false;
        }
    } dialogs;
    dialogs.react = clickSoon;
    qApp->installEventFilter(&dialogs);
    capture->setStartStepHook([&](int) { QMetaObject::invokeMethod(window.get(), clickSoon, Qt::QueuedConnection); });
    const QMetaObject::Connection stateChanges =
        QObject::connect(&model(), &GuiModel::StreamingStatusUpdate, window.get(), clickSoon);

    clickSoon();
    const auto settled = [&] {
        // The capture thread ended (or runs) and the window has heard of it.
        return given == kClicks && !capture->isStarting() && !capture->isBoardBusy() &&
               capture->isCaptureRunning() == streaming() && capture->isRunning() == streaming();
    };
    const bool done = waitFor(settled);
    qApp->removeEventFilter(&dialogs);
    QObject::disconnect(stateChanges);
    capture->setStartStepHook(nullptr);
    ASSERT_TRUE(done) << given << " of " << kClicks << " clicks given";
    EXPECT_GE(fake.handlersMade(), 2) << "clicks between the dialogs are taken";
    EXPECT_EQ(start->text(), streaming() ? "STOP" : "START");
    EXPECT_EQ(fake.handlersAlive(), streaming() ? 1 : 0);
    EXPECT_EQ(fake.log().count("device.startCapture") - fake.log().count("device.stopCapture"), streaming() ? 1 : 0);
    EXPECT_EQ(child<QWidget>("refreshButton")->isEnabled(), !streaming());
    if (streaming()) {
        start->click();
        ASSERT_TRUE(waitFor([&] { return !streaming() && !capture->isRunning(); }));
    }
}

// Calls back with each progress dialog of the label as it shows (GUI thread).
class DialogShown : public QObject {
public:
    DialogShown(QString label, std::function<void(QProgressDialog*)> shown)
        : label_(std::move(label)), shown_(std::move(shown)) {
        qApp->installEventFilter(this);
    }
    ~DialogShown() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* dialog = qobject_cast<QProgressDialog*>(watched);
        if (event->type() == QEvent::Show && dialog && dialog->labelText() == label_) shown_(dialog);
        return false;
    }

private:
    QString label_;
    std::function<void(QProgressDialog*)> shown_;
};

// The window system's close request taken while the GUI thread runs a start
// step's update (showing the step, the start's dialog serves events): the
// close stops the start, which ends without waiting for the GUI thread; the
// window closes with the settings saved and the program's event loop ends.
TEST_F(LiveWindow, ClosedInsideAStartStepsUpdateTheStartAndTheProgramEnd) {
    ScopedFakeCamera fake(steadyCamera());
    OvidexTesting::XDisplay display;
    ASSERT_TRUE(display.usable());
    for (int step : {10, 50, 60, 70, 80, 90, 100}) {
        SCOPED_TRACE("closed inside the update of step " + std::to_string(step));
        openWindow();
        child<QSlider>("dotSizeSlider")->setValue(step / 10);
        CThreadCaptureMirova* capture = view()->cameraMirova()->captureThread();
        bool requested = false, closed = false;
        // Each step shows as the dialog's bar takes its value, inside the update.
        const auto closeAtStep = [&](int value) {
            if (value != step || requested) return;
            requested = true;
            display.close(xcb_window_t(window->winId()));
            closed = waitFor([&] { return !window->isVisible(); });
        };
        DialogShown starting("Starting live, please wait...", [&](QProgressDialog* dialog) {
            QObject::connect(dialog->findChild<QProgressBar*>(), &QProgressBar::valueChanged, dialog, closeAtStep);
        });
        int ended = -1;
        {
            // Inside the update the GUI thread waits for the close's end.
            HangWatch watch("the close inside the start's update", OvidexTesting::kHangMs * 2);
            QTimer::singleShot(0, child<QAbstractButton>("startButton"), &QAbstractButton::click);
            ended = runUntilTheProgramEnds();
        }
        EXPECT_EQ(ended, 0) << "the program did not end";
        EXPECT_TRUE(requested) << "the start's dialog never showed the step";
        EXPECT_TRUE(closed);
        EXPECT_EQ(capture->startResult(), CThreadCaptureMirova::START_CANCELLED);
        EXPECT_FALSE(streaming());
        EXPECT_FALSE(capture->isRunning());
        EXPECT_FALSE(capture->isBoardBusy());
        EXPECT_EQ(fake.handlersAlive(), 0);
        EXPECT_EQ(fake.log().count("device.startCapture"), fake.log().count("device.stopCapture"));
        EXPECT_EQ(savedSettings().value("ui/dotSize").toDouble(), step / 10);
    }
}

namespace {

// Counts the close events of the objects it filters (the window system's
// close requests a dialog took).
struct CloseSeen : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        count += event->type() == QEvent::Close;
        return false;
    }
};

bool shownAndBlocking(QProgressDialog* dialog) {
    return dialog->isVisible() && QApplication::activeModalWidget() == dialog;
}

// Holds the board's thread where a test needs the work in hand until the
// test lets go; bounded, so that a test that fails before it lets go still ends.
class Hold {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(OvidexTesting::kHangMs), [&] { return released_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

}  // namespace

// A stop cannot be cancelled: while it goes on (the board's thread held
// behind an exposure change), Escape and the window system's close on its
// dialog leave the dialog up and the window blocked (a click on START is not
// taken) until the stop has ended.
TEST_F(LiveWindow, EscapeAndCloseLeaveTheStoppingDialogUpUntilTheStopHasEnded) {
    static constexpr double kHeld = 3.0;
    Hold hold;
    const auto release = [&] { hold.release(); };
    FakeCameraSetup setup = steadyCamera();
    setup.onSetControl = [&](const IControlId& control) {
        const auto* exposure = controlAs<double>(&control);
        if (control.id != CTRL_ID_EXPOSURE || !exposure || exposure->value != kHeld) return;
        hold.wait();
    };
    ScopedFakeCamera fake(setup);
    model().autoExposure = false;
    openWindow();
    auto* start = child<QAbstractButton>("startButton");
    start->click();
    ASSERT_TRUE(waitFor([&] { return streaming(); }));
    model().setExposure(kHeld);  // the stop's work waits behind it

    OvidexTesting::XDisplay display;
    ASSERT_TRUE(display.usable());
    bool acted = false, afterEscape = false, afterClose = false, blocked = false, clickTaken = true;
    CloseSeen closeSeen;
    const auto act = [&](QProgressDialog* dialog) {
        acted = true;
        EXPECT_TRUE(gui::typeKey(dialog->windowHandle(), Qt::Key_Escape));
        afterEscape = shownAndBlocking(dialog);
        dialog->installEventFilter(&closeSeen);
        display.close(xcb_window_t(dialog->winId()));
        EXPECT_TRUE(waitFor([&] { return closeSeen.count == 1; })) << "the dialog's close did not come";
        afterClose = shownAndBlocking(dialog);
        gui::clickThroughTheWindowSystem(start);
        clickTaken = model().ranging.load();
        blocked = shownAndBlocking(dialog);
        release();
    };
    {
        DialogShown stopping("Stopping live, please wait...", [&](QProgressDialog* dialog) {
            QTimer::singleShot(0, dialog, [&act, dialog] { act(dialog); });  // once it shows
        });
        start->click();  // returns once the stop has ended
    }
    release();
    ASSERT_TRUE(waitFor([&] { return !streaming(); }));
    EXPECT_TRUE(acted) << "no stopping dialog";
    EXPECT_TRUE(afterEscape) << "Escape hid the stopping dialog";
    EXPECT_TRUE(afterClose) << "the close hid the stopping dialog";
    EXPECT_FALSE(clickTaken) << "a click on START during the stop was taken";
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(streaming());
    EXPECT_EQ(start->text(), "START");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// A start's cancel is a request the start's next step takes: while the
// start's work goes on (the board's thread held at a step), its dialog stays
// up and the window blocked, whether the cancel came from the Cancel button,
// Escape or the window system's close. The Cancel button is then disabled,
// a second Escape or close does nothing more, a click on START is not taken,
// and once the work has ended the start ends cancelled.
TEST_F(LiveWindow, ACancelledStartKeepsItsDialogUpUntilTheStartHasEnded) {
    static constexpr int kHeldStep = 50;
    ScopedFakeCamera fake(steadyCamera());
    openWindow();
    auto* start = child<QAbstractButton>("startButton");
    CThreadCaptureMirova* capture = view()->cameraMirova()->captureThread();
    OvidexTesting::XDisplay display;
    ASSERT_TRUE(display.usable());
    CloseSeen closeSeen;
    const auto closeThroughTheWindowSystem = [&](QProgressDialog* dialog) {
        const int before = closeSeen.count;
        display.close(xcb_window_t(dialog->winId()));
        EXPECT_TRUE(waitFor([&] { return closeSeen.count == before + 1; })) << "the dialog's close did not come";
    };
    const auto escape = [](QProgressDialog* dialog) {
        EXPECT_TRUE(gui::typeKey(dialog->windowHandle(), Qt::Key_Escape));
    };
    const auto cancelButton = [](QProgressDialog* dialog) { return dialog->findChild<QAbstractButton*>(); };
    const struct {
        const char* name;
        std::function<void(QProgressDialog*)> cancel;
    } ways[] = {
        {"the Cancel button", [&](QProgressDialog* dialog) { gui::clickThroughTheWindowSystem(cancelButton(dialog)); }},
        {"Escape", escape},
        {"the window system's close", closeThroughTheWindowSystem},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(std::string("cancelled with ") + way.name);
        Hold hold;
        const auto release = [&] { hold.release(); };
        bool acted = false, afterCancel = false, buttonDisabled = false, afterAgain = false, blocked = false,
             clickTaken = true;
        const auto act = [&] {
            acted = true;
            auto* dialog = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
            if (!dialog || dialog->labelText() != "Starting live, please wait...") return release();
            dialog->installEventFilter(&closeSeen);
            way.cancel(dialog);
            afterCancel = shownAndBlocking(dialog);
            buttonDisabled = cancelButton(dialog) && !cancelButton(dialog)->isEnabled();
            if (afterCancel) {
                escape(dialog);
                closeThroughTheWindowSystem(dialog);
                afterAgain = shownAndBlocking(dialog);
            }
            gui::clickThroughTheWindowSystem(start);
            clickTaken = !model().ranging.load();
            blocked = shownAndBlocking(dialog);
            release();
        };
        std::atomic<int> lastStep{0};
        Mailbox toGui(window.get());
        capture->setStartStepHook([&](int step) {
            lastStep = step;
            if (step != kHeldStep) return;
            toGui.post(act);
            hold.wait();
        });
        window->statusBar()->clearMessage();
        start->click();  // returns once the start has ended
        capture->setStartStepHook(nullptr);
        release();
        EXPECT_TRUE(acted) << "the start was never held";
        EXPECT_TRUE(afterCancel) << "the cancel hid the start's dialog";
        EXPECT_TRUE(buttonDisabled) << "the Cancel button is still offered";
        EXPECT_TRUE(afterAgain) << "a second Escape or close hid the start's dialog";
        EXPECT_FALSE(clickTaken) << "a click on START during the start was taken";
        EXPECT_TRUE(blocked);
        EXPECT_EQ(lastStep.load(), kHeldStep) << "a step after the cancel went on";
        EXPECT_EQ(capture->startResult(), CThreadCaptureMirova::START_CANCELLED);
        EXPECT_EQ(window->statusBar()->currentMessage(), "Live start cancelled");
        EXPECT_FALSE(streaming());
        EXPECT_EQ(start->text(), "START");
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_EQ(fake.handlersAlive(), 0);
        EXPECT_TRUE(boxes.isEmpty()) << boxes.join("\n").toStdString();
        boxes.clear();
    }
}

// A program given its display by option (-display) while DISPLAY names
// another (here one where no server answers) reads the window system's close
// request with its own display's atoms: closed while a dialog blocks it, the
// window closes.
TEST_F(LiveWindow, TheCloseRequestIsReadWithTheAtomsOfTheProgramsOwnDisplay) {
    ScopedFakeCamera fake;
    openWindow();
    OvidexTesting::XDisplay display;  // the program's display, before DISPLAY changes
    ASSERT_TRUE(display.usable());
    struct OtherDisplay {
        QByteArray own = qgetenv("DISPLAY");
        OtherDisplay() { qputenv("DISPLAY", ":4093"); }
        ~OtherDisplay() { qputenv("DISPLAY", own); }
    } other;
    xcb_connection_t* none = xcb_connect(nullptr, nullptr);
    ASSERT_TRUE(xcb_connection_has_error(none)) << "a server answers on DISPLAY " << qgetenv("DISPLAY").constData();
    xcb_disconnect(none);
    QDialog blocking(window.get());
    blocking.setWindowModality(Qt::WindowModal);
    blocking.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&blocking, OvidexTesting::kHangMs));
    ASSERT_EQ(QApplication::activeModalWidget(), &blocking);
    display.close(xcb_window_t(window->winId()));
    EXPECT_TRUE(waitFor([&] { return !window->isVisible(); })) << "the close request was not taken";
}

// A recording of three small frames in Records/<name>; false when it could not be written.
bool recordThreeFrames(const QString& name) {
    RecordingSettings settings = recordingSettingsFromModel();
    settings.dir = "Records/" + name;
    if (!QDir().mkpath(settings.dir)) return false;
    for (int seed = 1; seed <= 3; ++seed) {
        std::unique_ptr<CFrameData> frame(RecordingTesting::patternFrame(8, 6, seed));
        if (recordFrameFiles(*frame, settings) != 0) return false;
    }
    return true;
}

// The recording chosen as the source (the list is read from Records as the popup opens).
void chooseSource(QComboBox* source, const QString& recording) {
    source->showPopup();
    source->hidePopup();
    source->setCurrentText(recording);
    EXPECT_EQ(source->currentText(), recording);
}

// The window closed through its close button (the window system's request,
// which Qt drops for a window that a dialog blocks) while a recording loads:
// the loading stops, the settings are saved, no box is left and the
// program's event loop ends.
TEST_F(LiveWindow, ClosedWhileARecordingLoadsTheProgramEnds) {
    ASSERT_TRUE(recordThreeFrames("Held"));
    ScopedFakeCamera fake;
    openWindow();
    chooseSource(child<QComboBox>("sourceComboBox"), "Held");
    child<QSlider>("dotSizeSlider")->setValue(4);

    OvidexTesting::XDisplay display;
    ASSERT_TRUE(display.usable());
    CThreadCaptureMirova* capture = view()->cameraMirova()->captureThread();
    int loading = 0;
    bool closed = false;
    capture->setFrameLoader([&](const QString& base, CFrameData& frame) {
        if (++loading == 2) {
            display.close(xcb_window_t(window->winId()));
            closed = waitFor([&] { return !window->isVisible(); });
        }
        return loadRecordedFrame(base, frame);
    });
    QTimer::singleShot(0, child<QAbstractButton>("startButton"), &QAbstractButton::click);
    const int ended = runUntilTheProgramEnds();
    capture->setFrameLoader(loadRecordedFrame);
    EXPECT_EQ(ended, 0) << "the program did not end";
    EXPECT_TRUE(closed) << "the close button was not taken while the recording loaded";
    EXPECT_EQ(capture->loadedFrames(), 2) << "the loading went on after the close";
    EXPECT_FALSE(streaming());
    EXPECT_EQ(savedSettings().value("ui/dotSize").toDouble(), 4.0);
}

// Closing while frames are handed over (2-D images and depth images wait for
// the GUI thread) returns once streaming has stopped, and saves the settings.
TEST_F(LiveWindow, ClosingWhileStreamingStopsAndSavesTheSettings) {
    FakeCameraSetup setup;
    setup.camera.device.framePeriod = std::chrono::microseconds(3000);
    setup.camera.processing.onDeliver = fillScene;
    ScopedFakeCamera fake(setup);
    openWindow();
    int shownDepthImages = 0;
    child<QAbstractButton>("depthWindowPushButton")->click();
    ASSERT_EQ(window->depthWindows().size(), 1);
    QObject::connect(&model(), &GuiModel::UpdateDepthViewSignal, window->depthWindows()[0],
                     [&] { ++shownDepthImages; }, Qt::BlockingQueuedConnection);
    int shown2DImages = 0;
    QObject::connect(&model(), &GuiModel::Update2DViewSignal, window.get(), [&] { ++shown2DImages; },
                     Qt::BlockingQueuedConnection);
    child<QAbstractButton>("startButton")->click();
    ASSERT_TRUE(waitFor([&] { return streaming(); }));
    // Changed settings, as a person would change them.
    child<QSlider>("dotSizeSlider")->setValue(4);
    child<QSlider>("confidenceHorizontalSlider")->setValue(30);
    child<QComboBox>("view2DComboBox")->setCurrentIndex(1);
    ASSERT_TRUE(waitFor([&] { return shownDepthImages >= 1 && shown2DImages >= 3; }));

    CThreadCaptureMirova* capture = view()->cameraMirova()->captureThread();
    {
        // A stuck close would leave this test hanging: the watch ends it instead.
        HangWatch watch("closing the window", 60000);
        EXPECT_TRUE(window->close());
    }
    EXPECT_FALSE(streaming());
    ASSERT_NE(capture, nullptr);
    // The thread frees its queue after the stop is shown, and then ends.
    EXPECT_TRUE(waitFor([&] { return capture->isFinished(); }));
    EXPECT_TRUE(window->depthWindows().isEmpty());

    const QSettings saved = savedSettings();
    EXPECT_EQ(saved.value("ui/dotSize").toDouble(), 4.0);
    EXPECT_EQ(saved.value("ui/minRequiredConfidenceLevel").toDouble(), 3.0);
    EXPECT_EQ(saved.value("ui/selected2DView").toInt(), 1);
    EXPECT_EQ(saved.value("ui/selectedResolution").toInt(), kResolution75x100);
}

// Calls back with each modal dialog of the program (message boxes too) once
// it is up, from inside its own event loop (GUI thread).
class DialogUp : public QObject {
public:
    explicit DialogUp(std::function<void(QDialog*)> up) : up_(std::move(up)) { qApp->installEventFilter(this); }
    ~DialogUp() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (event->type() == QEvent::Show && dialog && dialog->isModal())
            QTimer::singleShot(0, dialog, [this, dialog] { up_(dialog); });
        return false;
    }

private:
    std::function<void(QDialog*)> up_;
};

// The next run starts from a stopped program, whatever a failed one left
// running: the window goes with its capture, and the model stops.
void endTheRun(std::unique_ptr<GuiWindow>& window) {
    window.reset();
    model().StreamingStateUpdateSlot(false);
}

// How a close reaches the window while a box or dialog blocks it: its close
// on the GUI thread, as a termination signal closes it, or the window
// system's request (its close button).
struct CloseWay {
    const char* name;
    bool asASignal;
};
constexpr CloseWay kCloseWays[] = {{"closed as a termination signal closes it", true},
                                   {"the window system's close request", false}};

void closeBy(const CloseWay& way, QWidget& window, OvidexTesting::XDisplay& display) {
    if (way.asASignal)
        window.close();
    else
        display.close(xcb_window_t(window.winId()));
}

bool noWindowShown() {
    const QWidgetList windows = QApplication::topLevelWidgets();
    return std::none_of(windows.begin(), windows.end(), [](QWidget* w) { return w->isVisible(); });
}

// START fails with its box (the camera gives no buffers). While the box is up
// the window is closed, as a termination signal closes it, or the window
// system asks it to close: the close starts nothing, whether the camera could
// start by then or not (no second start, no second box, no stream); the box
// goes as its close button would dismiss it, the settings are saved and the
// program's event loop ends.
TEST_F(LiveWindow, ClosedUnderAFailedStartsBoxTheProgramEndsAndStartsNothing) {
    OvidexTesting::XDisplay display;
    ASSERT_TRUE(display.usable());
    FakeCameraSetup failing = steadyCamera();
    failing.failAllocationFor = "Depth";
    setModalMessageSink(nullptr);  // the program's own box
    int run = 0;
    for (bool freeByThen : {false, true}) {
        for (const CloseWay& way : kCloseWays) {
            SCOPED_TRACE(std::string(way.name) + (freeByThen ? ", the camera free by then" : ", the camera failing"));
            std::optional<ScopedFakeCamera> fake(std::in_place, steadyCamera());
            openWindow();
            child<QSlider>("dotSizeSlider")->setValue(++run);
            fake.reset();
            fake.emplace(failing);
            CThreadCaptureMirova* capture = view()->cameraMirova()->captureThread();
            // A second start would stream on, and the close wait for it: it
            // is stopped at its first step.
            std::atomic<int> starts{0};
            capture->setStartStepHook([&](int step) {
                if (step == 10 && ++starts > 1) {
                    EXPECT_TRUE(OvidexTesting::onGuiThread([] { model().ToogleRanging(); }));
                }
            });
            QStringList shown;
            DialogUp up([&](QDialog* dialog) {
                auto* box = qobject_cast<QMessageBox*>(dialog);
                if (!box) return;
                shown << box->text();
                if (shown.size() > 1) return void(box->close());
                if (freeByThen) {
                    fake.reset();
                    fake.emplace(steadyCamera());
                }
                closeBy(way, *window, display);
            });
            QTimer::singleShot(0, child<QAbstractButton>("startButton"), &QAbstractButton::click);
            const int ended = runUntilTheProgramEnds();
            capture->setStartStepHook(nullptr);
            EXPECT_EQ(ended, 0) << "the program did not end";
            ASSERT_FALSE(shown.isEmpty()) << "no box";
            EXPECT_TRUE(shown[0].startsWith("Error ! Cannot start capture...")) << shown[0].toStdString();
            EXPECT_EQ(shown.size(), 1) << shown.join("\n").toStdString();
            EXPECT_EQ(starts.load(), 1) << "the close started again";
            EXPECT_TRUE(noWindowShown());
            EXPECT_FALSE(streaming());
            EXPECT_FALSE(model().ranging.load());
            EXPECT_FALSE(capture->isRunning());
            EXPECT_EQ(fake->handlersAlive(), 0);
            EXPECT_EQ(savedSettings().value("ui/dotSize").toDouble(), run);
            endTheRun(window);
        }
    }
}

// Whatever box or dialog of the program is up (About, the playback's boxes,
// the recording set-up and its folder browser), the window's close (as a
// termination signal closes it) or the window system's close request ends
// the program: the box or dialog goes as its close button would dismiss it
// (the set-up keeps nothing of what was typed), the stream stops, the
// settings are saved and the program's event loop ends.
TEST_F(LiveWindow, WhateverBoxOrDialogIsUpACloseEndsTheProgram) {
    // Two recordings: one without frames, one of three whose second cannot be read.
    ASSERT_TRUE(QDir().mkpath("Records/Empty"));
    ASSERT_TRUE(recordThreeFrames("Held"));
    ScopedFakeCamera fake;
    OvidexTesting::XDisplay display;
    ASSERT_TRUE(display.usable());
    const auto play = [&](const QString& recording) {
        chooseSource(child<QComboBox>("sourceComboBox"), recording);
        child<QAbstractButton>("startButton")->click();
    };
    const auto box = [](const QString& text) {
        return [text](QDialog* dialog) {
            auto* shown = qobject_cast<QMessageBox*>(dialog);
            return shown && shown->text() == text;
        };
    };
    const struct {
        const char* name;
        std::function<void()> open;
        std::function<bool(QDialog*)> isIt;
    } dialogs[] = {
        {"About", [&] { window->aboutAction()->trigger(); },
         [](QDialog* dialog) { return dialog->objectName() == "AboutDialog"; }},
        {"no recorded frames", [&] { play("Empty"); }, box("No recorded frames (*_depth.pgm) in Records/Empty")},
        {"frames not loaded", [&] { play("Held"); },
         box("2 of 3 recorded frames in Records/Held were loaded. 1 could not be read (see the log).")},
        {"the recording set-up", [&] { child<QAbstractButton>("saveSetupButton")->click(); },
         [](QDialog* dialog) { return qobject_cast<SaveOptionsDialog*>(dialog) != nullptr; }},
        {"the set-up's folder browser", [&] { child<QAbstractButton>("saveSetupButton")->click(); },
         [](QDialog* dialog) { return qobject_cast<QFileDialog*>(dialog) != nullptr; }},
    };
    setModalMessageSink(nullptr);  // the program's own boxes
    int run = 0;
    for (const auto& d : dialogs) {
        for (const CloseWay& way : kCloseWays) {
            SCOPED_TRACE(std::string(d.name) + ", " + way.name);
            openWindow();
            child<QSlider>("dotSizeSlider")->setValue(++run);
            CThreadCaptureMirova* capture = view()->cameraMirova()->captureThread();
            int loading = 0;
            capture->setFrameLoader([&](const QString& base, CFrameData& frame) {
                return ++loading != 2 && loadRecordedFrame(base, frame);
            });
            bool up = false;
            DialogUp watch([&](QDialog* dialog) {
                if (auto* setUp = qobject_cast<SaveOptionsDialog*>(dialog)) {
                    gui::child<QLineEdit>(*setUp, "recordingBasename")->setText("typed");
                    if (!d.isIt(dialog)) return gui::child<QAbstractButton>(*setUp, "browseRecDirButton")->click();
                }
                if (!d.isIt(dialog) || up) return;
                up = true;
                closeBy(way, *window, display);
            });
            QTimer::singleShot(0, window.get(), d.open);
            const int ended = runUntilTheProgramEnds();
            capture->setFrameLoader(loadRecordedFrame);
            EXPECT_TRUE(up) << "it did not show";
            EXPECT_EQ(ended, 0) << "the program did not end";
            EXPECT_TRUE(noWindowShown());
            EXPECT_FALSE(streaming());
            EXPECT_EQ(model().recordingBasename.load(), "record");
            EXPECT_EQ(savedSettings().value("ui/dotSize").toDouble(), run);
            endTheRun(window);
        }
    }
}

}  // namespace

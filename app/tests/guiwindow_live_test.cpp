// The main window on the test command's X display, streaming from the fake
// camera "QX77R4": the start button, the keyboard shortcuts with the focus on
// a control and on the 3-D view, status tips under the pointer, closing while
// frames are handed over, and a picture of the whole window streaming a
// generated scene (kept under <build>/artifacts/gui).
#include <QAbstractButton>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSettings>
#include <QSlider>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "buffer.h"
#include "cameramirova.h"
#include "cthreadcaptureMirova.h"
#include "fake_camera.h"
#include "gui_test_support.h"
#include "guimodel.h"
#include "guiwindow.h"
#include "message_box.h"
#include "opengldisplay.h"
#include "window.h"

using OvidexTesting::FakeCameraSetup;
using OvidexTesting::ScopedFakeCamera;

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

GuiModel& model() { return *GuiModel::instance(); }

bool waitFor(const std::function<bool()>& condition, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

constexpr int kResolution75x100 = 3;  // among the fake camera's depth sizes
constexpr int kResolution300x402 = 1;

// A scene for the fake processing's outputs: a floor that runs from 0.4 m
// (bottom rows) to 5.8 m (top rows), with a ripple, full confidence, and
// ambient and amplitude patterns.
void fillScene(const std::string& stream, Buffer& buffer) {
    BufferMetadata& m = *buffer.metadata;
    const int w = m.size.width, h = m.size.height;
    m.dmax_mm = 6000;
    m.xCenter = w * 0.5f;
    m.yCenter = h * 0.5f;
    m.focal = 788.0f * w / 600;
    m.xScale = m.yScale = 1;
    const int64_t count = std::min<int64_t>(int64_t(w) * h, buffer.size / (stream == "Depth" ? 2 : 4));
    for (int64_t i = 0; i < count; ++i) {
        const int r = int(i / w), c = int(i % w);
        if (stream == "Depth") {
            const double metres = 5.8 - 5.4 * r / std::max(h - 1, 1) + 0.1 * std::sin(c * 0.1);
            static_cast<uint16_t*>(buffer.buffer)[i] = uint16_t(metres * 1000);
        } else if (stream == "Confidence") {
            static_cast<float*>(buffer.buffer)[i] = 50.0f;
        } else {
            static_cast<float*>(buffer.buffer)[i] = float((c * 13 + r * 7) % 2048);
        }
    }
}

// A window in an empty working folder, with the model as an empty settings
// store leaves it, on screen and active, ready to stream from the fake camera.
class LiveWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(work.isValid());
        previous = QDir::currentPath();
        QDir::setCurrent(work.path());
        QSettings(QSettings::NativeFormat, QSettings::UserScope, "Nalvora", "Ovidex").clear();
        model().initDefaults();
        model().selectedProfile = 0;
        model().selectedResolution = kResolution75x100;
        setModalMessageSink([this](const QString& text) { boxes << text; });
    }
    void TearDown() override {
        window.reset();
        setModalMessageSink(nullptr);
        QDir::setCurrent(previous);
        EXPECT_TRUE(boxes.isEmpty()) << boxes.join("\n").toStdString();
    }

    void openWindow() {
        window = std::make_unique<GuiWindow>();
        window->move(40, 30);
        window->resize(1414, 917);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        ASSERT_TRUE(waitFor([&] { return !window->isDetecting(); })) << "the detection did not end";
    }

    template <typename T>
    T* child(const char* name) {
        return gui::child<T>(*window, name);
    }
    Window* view() { return child<OpenGLDisplay>("OpenGLGUIDisplay")->glWindow(); }
    bool streaming() { return model().streaming.load(); }

    QTemporaryDir work;
    QString previous;
    QStringList boxes;
    std::unique_ptr<GuiWindow> window;
};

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
    QObject::connect(&m, &GuiModel::SaveAsFileSignal, window.get(), [&] { ++snapshots; });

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
        {"Ctrl+S", Qt::Key_S, Qt::ControlModifier, [&] { return snapshots == 1; }},
        {"Ctrl+S", Qt::Key_S, Qt::ControlModifier, [&] { return snapshots == 2; }},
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
            QTest::keyClick(focus, k.key, k.modifiers);
            EXPECT_TRUE(waitFor(k.acted, 5000));
            // Full screen and new depth windows may take the focus: give it back.
            if (QGuiApplication::focusWindow() != focus) focus = target.focusOn();
        }
    }
}

TEST_F(LiveWindow, StatusTipsShowUnderThePointer) {
    openWindow();
    QStatusBar* status = window->statusBar();
    for (const char* name : {"startButton", "dotSizeSlider", "exposureDoubleSpinBox", "label_11", "histogramChart",
                             "OpenGLGUIDisplay", "sourceComboBox", "autoExpoCheckBox"}) {
        SCOPED_TRACE(name);
        QWidget* control = child<QWidget>(name);
        QCursor::setPos(control->mapToGlobal(control->rect().center()));
        EXPECT_TRUE(waitFor([&] { return status->currentMessage() == control->statusTip(); }, 3000))
            << status->currentMessage().toStdString();
        // Away again: the tip goes.
        QCursor::setPos(window->mapToGlobal(QPoint(2, window->height() - 2)));
        EXPECT_TRUE(waitFor([&] { return status->currentMessage().isEmpty(); }, 3000));
    }
}

// Closing while frames are handed over (2-D images and depth images wait for
// the GUI thread) returns once streaming has stopped, and saves the settings.
TEST_F(LiveWindow, ClosingWhileStreamingStopsFirstThenSavesTheSettings) {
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

    // A stuck close would leave this test hanging: a watchdog ends it instead.
    std::atomic<bool> closed{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!closed) {
            std::fprintf(stderr, "closing the window did not return within 30 s\n");
            std::abort();
        }
    });
    CThreadCaptureMirova* capture = view()->cameraMirova()->captureThread();
    EXPECT_TRUE(window->close());
    closed = true;
    watchdog.join();
    EXPECT_FALSE(streaming());
    ASSERT_NE(capture, nullptr);
    EXPECT_TRUE(capture->isFinished());
    EXPECT_TRUE(window->depthWindows().isEmpty());

    QSettings saved(QSettings(QSettings::NativeFormat, QSettings::UserScope, "Nalvora", "Ovidex").fileName(),
                    QSettings::IniFormat);
    EXPECT_EQ(saved.value("ui/dotSize").toDouble(), 4.0);
    EXPECT_EQ(saved.value("ui/minRequiredConfidenceLevel").toDouble(), 3.0);
    EXPECT_EQ(saved.value("ui/selected2DView").toInt(), 1);
    EXPECT_EQ(saved.value("ui/selectedResolution").toInt(), kResolution75x100);
}

// The whole window streaming a generated scene, as a person sees it.
TEST_F(LiveWindow, ScreenshotOfTheWindowStreamingAScene) {
    FakeCameraSetup setup;
    setup.camera.device.framePeriod = std::chrono::microseconds(30000);
    setup.camera.processing.onDeliver = fillScene;
    ScopedFakeCamera fake(setup);
    model().selectedResolution = kResolution300x402;
    model().showCross = false;
    model().dotSize = 2;
    model().histogramResolution = 0.05;  // bars wide enough to see their colours
    openWindow();
    Window* view3D = view();
    int histograms = 0, images = 0;
    QObject::connect(&model(), &GuiModel::BinChartResultsChanged, window.get(), [&] { ++histograms; });
    QObject::connect(&model(), &GuiModel::Update2DViewSignal, window.get(), [&] { ++images; });
    child<QAbstractButton>("startButton")->click();
    ASSERT_TRUE(waitFor([&] { return streaming(); }));
    ASSERT_TRUE(waitFor([&] { return histograms >= 3 && images >= 5; }, 20000));
    QTest::qWait(300);  // a few more paints of the 3-D view
    ASSERT_TRUE(view3D->isDrawing()) << "the 3-D view has no OpenGL 3.3 core context";

    // The screen under the window: the 3-D view is a window of its own, which
    // a grab of the widgets would leave out.
    const QRect frame(window->mapToGlobal(QPoint(0, 0)), window->size());
    const QImage shot =
        QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
    const QString dir = qEnvironmentVariable("QZR_TEST_BINARY_DIR", QCoreApplication::applicationDirPath()) +
                        "/artifacts/gui";
    QDir().mkpath(dir);
    EXPECT_TRUE(shot.save(dir + "/main_window_streaming.png"));
    child<QAbstractButton>("startButton")->click();
    ASSERT_TRUE(waitFor([&] { return !streaming(); }));

    // Each area of the picture by where its widget sits in the window.
    auto area = [&](const char* name) {
        QWidget* w = child<QWidget>(name);
        return shot.copy(QRect(w->mapTo(window.get(), QPoint(0, 0)), w->size()));
    };
    auto count = [](const QImage& image, const std::function<bool(QColor)>& test) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) n += test(image.pixelColor(x, y));
        return n;
    };
    auto distinctColours = [](const QImage& image) {
        std::set<QRgb> colours;
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
        return colours.size();
    };
    const QImage cloud = area("OpenGLGUIDisplay");
    const int red = count(cloud, [](QColor c) { return c.red() > 150 && c.green() < 80 && c.blue() < 80; });
    const int blue = count(cloud, [](QColor c) { return c.blue() > 150 && c.red() < 80 && c.green() < 120; });
    EXPECT_GT(red, 500) << "red (near) points in the 3-D view";
    EXPECT_GT(blue, 500) << "blue (far) points in the 3-D view";
    // The 2-D view shows the ambient pattern, the histogram its coloured bars.
    EXPECT_GT(distinctColours(area("ambientView")), 20u);
    const QImage chart = area("histogramChart");
    EXPECT_GT(count(chart, [](QColor c) { return c.red() > 150 && c.green() < 80 && c.blue() < 80; }), 500);
    EXPECT_GT(count(chart, [](QColor c) { return c.blue() > 150 && c.red() < 80 && c.green() < 120; }), 500);
}

}  // namespace

// The main window on an X display of its own, streaming from the fake camera
// "QX77R4": what the tests of the window in use share.
#pragma once

#include <QAbstractButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "buffer.h"
#include "fake_camera.h"
#include "fresh_start.h"
#include "gui_test_support.h"
#include "guimodel.h"
#include "guiwindow.h"
#include "message_box.h"
#include "opengldisplay.h"
#include "wait_for.h"
#include "window.h"

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace live {

inline GuiModel& model() { return *GuiModel::instance(); }

using OvidexTesting::waitFor;

constexpr int kResolution75x100 = 3;  // among the fake camera's depth sizes
constexpr int kResolution300x402 = 1;

// A scene for the fake processing's outputs: a floor that runs from 0.4 m
// (bottom rows) to 5.8 m (top rows), with a ripple, full confidence, and
// ambient and amplitude patterns.
inline void fillScene(const std::string& stream, Buffer& buffer) {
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

// The fake camera with small frames at a steady pace.
inline OvidexTesting::FakeCameraSetup steadyCamera() {
    OvidexTesting::FakeCameraSetup setup;
    setup.camera.device.framePeriod = std::chrono::microseconds(3000);
    return setup;
}

// A window from a fresh start, on screen and active, ready to stream from the
// fake camera.
class LiveWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(start.isValid());
        model().selectedProfile = 0;
        model().selectedResolution = kResolution75x100;
        setModalMessageSink([this](const QString& text) { boxes << text; });
    }
    void TearDown() override {
        window.reset();
        setModalMessageSink(nullptr);
        EXPECT_TRUE(boxes.isEmpty()) << boxes.join("\n").toStdString();
    }

    void openWindow() {
        window = std::make_unique<GuiWindow>();
        window->move(40, 30);
        window->resize(1414, 917);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), OvidexTesting::kHangMs));
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), OvidexTesting::kHangMs));
        ASSERT_TRUE(OvidexTesting::waitFor([&] { return !window->isDetecting(); })) << "the detection did not end";
    }

    template <typename T>
    T* child(const char* name) {
        return gui::child<T>(*window, name);
    }
    Window* view() { return child<OpenGLDisplay>("OpenGLGUIDisplay")->glWindow(); }
    bool streaming() { return model().streaming.load(); }

    OvidexTesting::FreshStart start;
    QStringList boxes;
    std::unique_ptr<GuiWindow> window;
};

}  // namespace live

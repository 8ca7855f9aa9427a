// A picture of the whole main window streaming a generated scene from the
// fake camera, drawn by X with Mesa's OpenGL and kept as
// <build>/artifacts/gui/main_window_streaming.png; each area is checked.
#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include <chrono>
#include <set>

#include "live_window.h"

using OvidexTesting::FakeCameraSetup;
using OvidexTesting::ScopedFakeCamera;
using namespace live;

namespace {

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
    ASSERT_TRUE(gui::waitForPictures(view3D, 3)) << "the 3-D view shows no more pictures";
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

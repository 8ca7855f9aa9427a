// Repaints per second of the 3-D view with a full 600 x 804 cloud and the axis
// cross, uploading the whole vertex array on every paint as the view does, at
// the main window form's view size and at 1920 x 1080. Beside it: the CPU
// time the process used (Mesa's software renderer draws on several threads),
// the GUI thread's CPU time per repaint (the renderer's vertex and set-up
// stages run there: it bounds the rate on an idle machine), the load average,
// and as a baseline the repaints per second of a window that only clears and
// swaps, measured in the same run at the same size.
//
// Needs an X display (scripts/with-xvfb.sh gives a private one):
//   scripts/with-xvfb.sh build/bench/gl_view/gl_view_bench [seconds per run]   (default 5)
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "bench_figures.h"
#include "cursor_position.h"
#include "guimodel.h"
#include "opengldisplay.h"
#include "scene_points.h"
#include "tilted_plane.h"
#include "window.h"

namespace {

using benchcommon::cpuSeconds;
using benchcommon::loadAverage;
// Called in the GUI thread, where the view and the renderer's vertex and
// set-up stages run.
using benchcommon::threadCpuSeconds;

// Runs the event loop for the given time.
void runFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QPoint stillCursor() { return QPoint(0, 0); }

// A window that only clears and swaps: what a repaint costs without the cloud.
class ClearOnly : public QOpenGLWindow {
protected:
    void paintGL() override {
        context()->functions()->glClearColor(0, 0, 0, 1);
        context()->functions()->glClear(GL_COLOR_BUFFER_BIT);
    }
};

struct Rate {
    double perSecond = 0;
    double cpuPerSecond = 0;     // whole process
    double guiCpuPerRepaint = 0;  // GUI thread, seconds
};

// Repaints back to back for the given time, each one asked for after the
// previous swap; prepare runs before each repaint request.
Rate measure(QOpenGLWindow* window, double seconds, const std::function<void()>& prepare) {
    int swaps = 0;
    const auto connection = QObject::connect(window, &QOpenGLWindow::frameSwapped, [&] {
        ++swaps;
        prepare();
        window->requestUpdate();
    });
    // Warm up: the first paints compile shaders and size buffers.
    prepare();
    window->requestUpdate();
    for (int waited = 0; swaps < 5 && waited < 20000; waited += 50) runFor(50);
    const int startSwaps = swaps;
    const double startCpu = cpuSeconds(), startGuiCpu = threadCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    runFor(int(seconds * 1000));
    const double elapsed = clock.elapsed() / 1000.0;
    const int repaints = std::max(swaps - startSwaps, 1);
    const double guiCpu = threadCpuSeconds() - startGuiCpu;
    QObject::disconnect(connection);
    return {repaints / elapsed, (cpuSeconds() - startCpu) / elapsed, guiCpu / repaints};
}

void waitExposed(QWindow* window) {
    for (int waited = 0; !window->isExposed() && waited < 10000; waited += 10) runFor(10);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    setCursorSource(&stillCursor);

    // The model loaded the user's settings before main: start from the defaults.
    QTemporaryDir settingsHome;
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, settingsHome.path());
    GuiModel& m = *GuiModel::instance();
    m.initDefaults();
    m.setResolution(QVector2D(600, 804));
    m.showCross = true;
    m.dotAutoZoom = false;
    const auto frame = OvidexTesting::tiltedPlaneFrame(600, 804, 1.0, 4.0);

    // The form's 1414 x 917 window leaves the view about 1100 x 450 beside the
    // settings column and above the 2-D view and histogram.
    const QSize sizes[] = {QSize(1100, 450), QSize(1920, 1080)};
    const std::string loadBefore = loadAverage();
    bool met = true;
    for (const QSize& size : sizes) {
        QWidget top;
        auto* layout = new QVBoxLayout(&top);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* display = new OpenGLDisplay;
        layout->addWidget(display);
        top.resize(size);
        top.show();
        Window* window = display->glWindow();
        waitExposed(window);
        SceneVertexArray::instance().invalidate();
        window->scene()->processFrame(frame.get());
        if (size == sizes[0]) {
            QOpenGLContext* ctx = window->context();
            if (!window->isDrawing() || !ctx) {
                std::printf("gl_view_bench: the view cannot draw here (see the log)\n");
                return 1;
            }
            window->makeCurrent();
            std::printf("gl_view_bench: %s, %s\n",
                        reinterpret_cast<const char*>(ctx->functions()->glGetString(GL_RENDERER)),
                        reinterpret_cast<const char*>(ctx->functions()->glGetString(GL_VERSION)));
            std::printf("cloud: %llu vertices (600 x 804 points + cross), %.1f MB uploaded per paint\n",
                        static_cast<unsigned long long>(SceneVertexArray::instance().vertexCount()),
                        SceneVertexArray::instance().vertexCount() * sizeof(SceneVertex) / 1e6);
        }
        const Rate cloud = measure(window, seconds, [] { GuiModel::instance()->sceneChanged = true; });
        top.hide();

        ClearOnly baseline;
        baseline.setFormat(OpenGLDisplay::surfaceFormat());
        baseline.resize(size);
        baseline.show();
        waitExposed(&baseline);
        const Rate clear = measure(&baseline, seconds, [] {});
        baseline.hide();

        std::printf("view %4d x %4d: cloud %5.1f repaints/s (%5.1f ms each; GUI thread CPU %5.1f ms per repaint, "
                    "process CPU %.2f s per s) | baseline clear+swap %6.1f repaints/s (GUI thread CPU %4.1f ms)\n",
                    size.width(), size.height(), cloud.perSecond, 1000.0 / cloud.perSecond,
                    cloud.guiCpuPerRepaint * 1000, cloud.cpuPerSecond, clear.perSecond,
                    clear.guiCpuPerRepaint * 1000);
        met = met && cloud.perSecond >= 30;
    }
    std::printf("load average before: %s, after: %s (%ld processors)\n", loadBefore.c_str(), loadAverage().c_str(),
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("target 30 repaints/s: %s\n", met ? "met at both sizes" : "NOT met");
    setCursorSource(nullptr);
    return 0;
}

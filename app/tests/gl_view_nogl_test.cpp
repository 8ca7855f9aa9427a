// The 3-D view where no OpenGL 3.3 core context can be had. The test program
// runs twice on Xvfb: with Qt's OpenGL integration of X turned off (no context
// at all) and with Mesa held to OpenGL 3.0. Each build names its test suite
// (GL_FAULT_SUITE) and the reason the view must give (GL_FAULT_REASON).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

#include "guimodel.h"
#include "log_capture.h"
#include "opengldisplay.h"
#include "scene_points.h"
#include "tilted_plane.h"
#include "wait_for.h"
#include "window.h"

using OvidexTesting::waitFor;

namespace {

// Counts the repaint requests delivered to a window.
class UpdateRequests : public QObject {
public:
    explicit UpdateRequests(QObject* window) { window->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::UpdateRequest) ++count;
        return false;
    }
};

void click(QWidget* widget) {
    const QPointF at(widget->width() / 2, widget->height() / 2);
    QMouseEvent press(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
    QCoreApplication::sendEvent(widget, &release);
}

// No picture, or a black one.
bool isEmpty(const QImage& picture) {
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x)
            if ((rgb.pixel(x, y) & 0xffffff) != 0) return false;
    return true;
}

}  // namespace

TEST(GL_FAULT_SUITE, StaysEmptySaysWhyOnceAndTheWindowAroundItWorks) {
    LogCapture log;
    const char* const kCannotDraw = "The 3-D view cannot draw";

    auto top = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(top.get());
    auto* button = new QPushButton("Start");
    auto* display = new OpenGLDisplay;
    layout->addWidget(button);
    layout->addWidget(display);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    top->resize(500, 400);
    top->show();
    ASSERT_TRUE(waitFor([&] { return log.count(google::GLOG_ERROR, kCannotDraw) > 0; }));

    // A frame arrives, the view is resized and repainted many times.
    const auto frame = OvidexTesting::tiltedPlaneFrame(600, 804, 1.0, 4.0);
    display->glWindow()->scene()->processFrame(frame.get());
    UpdateRequests requests(display->glWindow());
    for (QSize size : {QSize(640, 480), QSize(200, 0), QSize(800, 600)}) {
        top->resize(size);
        GuiModel::instance()->sceneChanged = true;
        const int before = requests.count;
        display->glWindow()->requestUpdate();
        ASSERT_TRUE(waitFor([&] { return requests.count > before; })) << "the repaint was never asked for";
    }
    EXPECT_FALSE(display->glWindow()->isDrawing());
    EXPECT_EQ(log.count(google::GLOG_ERROR, kCannotDraw), 1) << log.all();
    EXPECT_TRUE(log.has(google::GLOG_ERROR, GL_FAULT_REASON)) << log.all();
    EXPECT_TRUE(isEmpty(display->glWindow()->grabFramebuffer()));

    click(button);
    EXPECT_EQ(clicks, 1) << "the rest of the window works";
    top.reset();  // destroyed with the view in it
    QCoreApplication::sendPostedEvents();  // what was still on its way to it
    QCoreApplication::processEvents();
}

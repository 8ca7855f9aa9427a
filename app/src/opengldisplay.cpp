#include "opengldisplay.h"

#include <QResizeEvent>

#include "window.h"

QSurfaceFormat OpenGLDisplay::surfaceFormat() {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setVersion(3, 3);
    format.setSwapInterval(1);
    format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    return format;
}

OpenGLDisplay::OpenGLDisplay(QWidget* parent) : QWidget(parent), window_(new Window) {
    window_->setFormat(surfaceFormat());
    container_ = QWidget::createWindowContainer(window_, this);
}

// The container would delete the window too; deleting it first leaves the
// container nothing to do.
OpenGLDisplay::~OpenGLDisplay() { delete window_; }

void OpenGLDisplay::resizeEvent(QResizeEvent* event) {
    container_->resize(event->size());
    QWidget::resizeEvent(event);
}

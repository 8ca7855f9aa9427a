// The 3-D view as the main window's form places it: a widget that holds the
// drawing Window in a window container and keeps the container at its size.
#pragma once

#include <QPointer>
#include <QSurfaceFormat>
#include <QWidget>

class Window;

class OpenGLDisplay : public QWidget {
    Q_OBJECT

public:
    explicit OpenGLDisplay(QWidget* parent = nullptr);
    ~OpenGLDisplay() override;

    // The drawing window (presets, board rotation).
    Window* glWindow() const { return window_; }
    QWidget* container() const { return container_; }

    // OpenGL 3.3 core, swap interval 1, double buffered.
    static QSurfaceFormat surfaceFormat();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointer<Window> window_;
    QWidget* container_ = nullptr;
};

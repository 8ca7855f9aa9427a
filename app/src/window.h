// The 3-D view's drawing window: the shared point cloud with its axis cross,
// turned with the left mouse button (about the view axis with Ctrl), panned
// with the right one, zoomed with the wheel and the keys S and X, moved with
// the arrow keys, reset with R; a middle click asks the parent window for full
// screen (F11). The window also owns the per-frame processing: the scene, the
// camera object and, through it, the capture-thread object.
//
// Everything runs in the GUI thread. Input goes into the process-wide
// InputState and is acted on by update(), every 8 ms.
#pragma once

#include <QBasicTimer>
#include <QMatrix4x4>
#include <QMetaObject>
#include <QOpenGLBuffer>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLWindow>
#include <QVector3D>

#include <memory>

#include "guimodel.h"
#include "opengl_objects.h"
#include "view_transforms.h"

class CameraMirova;
class scene_points;

class Window : public QOpenGLWindow, protected QOpenGLFunctions_3_3_Core {
    Q_OBJECT

public:
    static constexpr int kUpdateMs = 8;
    static const char* const kVertexShader;    // ":/shaders/simple.vert"
    static const char* const kFragmentShader;  // ":/shaders/simple.frag"
    // Where construction and the R key put the camera and construction the cloud.
    static const QVector3D kCameraStart;
    static const QVector3D kModelStart;

    explicit Window(QWindow* parent = nullptr);
    ~Window() override;

    // Viewpoint presets 1..6 of the main window's list: the camera back on the
    // view axis at its distance, the cloud turned by the board rotation and
    // then by the preset (any other number: the board rotation alone).
    void applyViewPreset(int preset);
    // A value of ui/boardRotation: 2 turns the cloud 90 degrees about the view
    // axis, 1 turns it 180 degrees, any other value leaves it unturned.
    void applyBoardRotation(int rotation);

    const ViewCamera& camera() const { return camera_; }
    const ModelTransform& modelTransform() const { return model_; }
    const QMatrix4x4& projection() const { return projection_; }
    // True between a successful initializeGL and teardownGL: without a usable
    // OpenGL 3.3 core context the view draws nothing.
    bool isDrawing() const { return drawing_; }
    CameraMirova* cameraMirova() const { return cameraMirova_.get(); }
    scene_points* scene() const { return scene_.get(); }

public slots:
    // Releases the vertex array object, the buffer and the program.
    void teardownGL();
    // The 8-ms step: input, wheel zoom, turning, panning, keys, repaint request.
    void update();
    // After a swap: repaint again while the scene keeps changing. The first
    // swap after the set-up lowers the rasterizer threads that have named
    // themselves since.
    void updateFromSwap();
    // A command of the view-animation control, handed to the installed animation.
    void ViewPresetStateChangedSlot(view_preset_state_t state);

protected:
    bool event(QEvent* event) override;
    void exposeEvent(QExposeEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;

    // The part of paintGL that needs no context: brings the board rotation and
    // the mirror in line with ui/boardRotation and ui/mirrorView. Each change
    // of the mirror setting flips one axis of the cloud (relative to the state
    // at construction).
    void applyViewSettings();

private:
    // Whether Qt's own painting can run: it calls through the context, which
    // must exist. Makes the context (and runs initializeGL) on first use.
    bool contextUsable();
    bool setUpGL(QString* reason);
    void setUpLines();
    // Escape, F11 and the middle click's F11 go to the window that holds the view.
    void sendKeyToParent(int key, Qt::KeyboardModifiers modifiers, const QString& text = QString(),
                         bool autoRepeat = false);

    // OpenGL objects, between initializeGL and teardownGL.
    OpenGLShaderProgram* program_ = nullptr;  // child of this window
    QOpenGLBuffer buffer_{QOpenGLBuffer::VertexBuffer};
    OpenGLVertexArrayObject vao_;
    int uModelToWorld_ = -1, uWorldToCamera_ = -1, uCameraToView_ = -1, uPointSize_ = -1;
    float maxPointSize_ = 1;
    // What the buffer holds: the vertex count and the array's change count.
    uint64_t uploadedCount_ = 0, uploadedChanges_ = 0;
    bool drawing_ = false;
    // The rasterizer's threads are looked for again after the next swap.
    bool rasterizerLookPending_ = false;
    QMetaObject::Connection teardownConnection_;

    QMatrix4x4 projection_;
    ViewCamera camera_;
    ModelTransform model_;
    int boardRotation_ = 0;  // applied
    bool mirrored_ = false;  // applied: ui/mirrorView at construction
    QVector3D pendingTranslation_;  // from the wheel, applied by the next update

    std::unique_ptr<scene_points> scene_;  // outlives the camera object
    std::unique_ptr<CameraMirova> cameraMirova_;
    QBasicTimer timer_;
};

/*
 * Draws the shared vertex array from one vertex buffer and moves camera and cloud by the user's
 * input. Event handlers record input: keys and buttons in InputState, the wheel in
 * pendingTranslation_. The 8-ms timer runs update(), which turns that record into changes of
 * camera_ and model_ and requests a repaint while GuiModel's sceneChanged is set. paintGL applies
 * the board and mirror settings, uploads changed vertices, draws and clears the flag. OpenGL
 * objects live between setUpGL and teardownGL; when the set-up fails, input and timer go on and
 * the view stays black.
 */
#include "window.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QResizeEvent>
#include <QTimerEvent>
#include <QVector2D>
#include <QWheelEvent>
#include <glog/logging.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <utility>

#include "cameramirova.h"
#include "display_priority.h"
#include "input_state.h"
#include "program_resources.h"
#include "scene_points.h"
#include "view_animation.h"

const char* const Window::kVertexShader = ":/shaders/simple.vert";
const char* const Window::kFragmentShader = ":/shaders/simple.frag";
const QVector3D Window::kCameraStart(0, 0, 4.5f);
const QVector3D Window::kModelStart(0, 0, -2.5f);

namespace {

constexpr float kMoveStep = 0.05f;     // view units per update of panning or a held key
constexpr float kTurnPerPixel = -0.1f;  // degrees per pixel of a left drag
constexpr float kWheelStep = -0.05f;    // view units per degree of the wheel
constexpr float kCrossLineWidth = 5.0f;
constexpr int kVertexBytes = 7 * sizeof(float);

const QVector3D kYAxis(0, 1, 0), kXAxis(1, 0, 0), kZAxis(0, 0, 1);

// A middle click asks for full screen once, however long the button is held;
// the request is the process's, like the input state.
bool fullScreenRequested = false;

// Saturating (int) of a dot size.
int dotSizeOf(double size) {
    // True only for NaN, which clamp would pass through to a cast with undefined behaviour.
    if (!(size == size)) return 1;
    return int(std::clamp(size, double(INT_MIN), double(INT_MAX)));
}

}  // namespace

// The mirror setting is taken over without flipping the cloud, so the state at construction counts
// as unflipped. The scene must exist before the camera object, which keeps working on it, and the
// timer starts last, when all that update() touches is there.
Window::Window(QWindow* parent) : QOpenGLWindow(QOpenGLWindow::NoPartialUpdate, parent) {
    initProgramResources();
    GuiModel* model = GuiModel::instance();
    model_.translate(kModelStart);
    camera_.translate(kCameraStart);
    mirrored_ = model->mirrorView;

    scene_ = std::make_unique<scene_points>();
    cameraMirova_ = std::make_unique<CameraMirova>(scene_.get());
    cameraMirova_->initCaptureThread();

    connect(this, &QOpenGLWindow::frameSwapped, this, &Window::updateFromSwap);
    connect(model, &GuiModel::ViewPresetStateChangedSignal, this, &Window::ViewPresetStateChangedSlot);
    InputState::instance().setAnimation(&ViewAnimation::instance());
    timer_.start(kUpdateMs, this);
}

Window::~Window() {
    QOpenGLContext* ctx = context();
    // The buffer, vertex array and program can be released only with their context current.
    const bool current = ctx && ctx->isValid() && ctx->makeCurrent(this);
    cameraMirova_.reset();  // stops the capture thread before the scene goes
    timer_.stop();
    teardownGL();
    // The base class destroys the context after this class's members are gone; a connection still
    // in place would then call teardownGL on them.
    disconnect(teardownConnection_);
    if (current) ctx->doneCurrent();
}

// ---------------------------------------------------------------- OpenGL

bool Window::contextUsable() {
    // QOpenGLWindow makes its context on its first resize or paint.
    if (!context() && handle()) {
        // A resize event with equal old and new size changes nothing on screen but makes the base
        // class create the context and run initializeGL. It needs a platform window, hence the
        // handle() test.
        QResizeEvent resize(size(), size());
        QOpenGLWindow::resizeEvent(&resize);
    }
    return context() && context()->isValid();
}

void Window::exposeEvent(QExposeEvent* event) {
    if (contextUsable()) QOpenGLWindow::exposeEvent(event);
}

bool Window::event(QEvent* event) {
    // Reported as handled, because the base class would go on to paint through a context that does
    // not exist.
    if (event->type() == QEvent::UpdateRequest && !contextUsable()) return true;
    return QOpenGLWindow::event(event);
}

void Window::initializeGL() {
    QString reason;
    drawing_ = setUpGL(&reason);
    if (!drawing_) {
        LOG(ERROR) << "The 3-D view cannot draw: " << reason.toStdString()
                   << ". It stays empty; the rest of the program works without it.";
        teardownGL();
    }
}

// Returns false at the first step that fails, with the reason filled in. What was created up to
// then stays behind for initializeGL to release through teardownGL.
bool Window::setUpGL(QString* reason) {
    QOpenGLContext* ctx = context();
    if (!ctx || !ctx->isValid()) {
        *reason = QStringLiteral("no OpenGL context could be created");
        return false;
    }
    if (QOpenGLContext::currentContext() != ctx) {
        *reason = QStringLiteral("the OpenGL context cannot be made current");
        return false;
    }
    if (!initializeOpenGLFunctions()) {
        const QSurfaceFormat f = ctx->format();
        *reason = QStringLiteral("the context offers OpenGL %1.%2%3, not 3.3 core")
                      .arg(f.majorVersion())
                      .arg(f.minorVersion())
                      .arg(f.profile() == QSurfaceFormat::CoreProfile ? " core" : "");
        return false;
    }
    lowerRasterizerThreads();
    rasterizerLookPending_ = true;
    // Direct, so that teardownGL runs while the context still exists. Unique, so that a repeated
    // set-up on the same context does not connect twice.
    teardownConnection_ = connect(ctx, &QOpenGLContext::aboutToBeDestroyed, this, &Window::teardownGL,
                                  Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));

    glEnable(GL_CULL_FACE);
    // Lets the vertex shader set the point size, which is why the dot size travels as a uniform.
    glEnable(GL_PROGRAM_POINT_SIZE);
    setUpLines();
    glClearColor(0, 0, 0, 1);
    // The pair keeps 1 and 1 if the query writes nothing, and the upper bound never falls below 1:
    // paintGL's clamp needs a maximum no smaller than its minimum.
    GLfloat pointSizes[2] = {1, 1};
    glGetFloatv(GL_POINT_SIZE_RANGE, pointSizes);
    maxPointSize_ = std::max(pointSizes[1], 1.0f);

    program_ = new OpenGLShaderProgram(this);
    if (!program_->buildFromFiles(kVertexShader, kFragmentShader, reason)) return false;
    program_->bind();
    uModelToWorld_ = program_->uniformLocation("modelToWorld");
    uWorldToCamera_ = program_->uniformLocation("worldToCamera");
    uCameraToView_ = program_->uniformLocation("cameraToView");
    uPointSize_ = program_->uniformLocation("pointSize");

    if (!buffer_.create()) {
        *reason = QStringLiteral("no vertex buffer can be created");
        return false;
    }
    buffer_.bind();
    buffer_.setUsagePattern(QOpenGLBuffer::DynamicDraw);
    {
        SceneVertexArray& array = SceneVertexArray::instance();
        // Vertices, count and change number must be read under one lock, or the buffer could be
        // recorded as holding a state it does not hold.
        std::lock_guard<std::mutex> locker(array.mutex());
        buffer_.allocate(array.vertices(), int(array.vertexCount() * kVertexBytes));
        uploadedCount_ = array.vertexCount();
        uploadedChanges_ = array.changes();
    }
    if (!vao_.createChecked(reason)) return false;
    vao_.bind();
    program_->enableAttributeArray(0);
    program_->enableAttributeArray(1);
    // Vertices are interleaved, 7 floats or 28 bytes apart: attribute 0 takes 3 floats at offset
    // 0, attribute 1 takes 4 floats at offset 12. The vertex array object records these along with
    // the buffer bound now, so both must be bound here.
    program_->setAttributeBuffer(0, GL_FLOAT, 0, 3, kVertexBytes);
    program_->setAttributeBuffer(1, GL_FLOAT, 3 * sizeof(float), 4, kVertexBytes);
    vao_.release();
    buffer_.release();
    program_->release();
    return true;
}

// Smooth cross lines 5 pixels wide where the context draws wide lines. A
// forward-compatible core context (what Mesa gives) refuses any width above
// 1: the cross is drawn 1 pixel wide there.
void Window::setUpLines() {
    // Static, so one message is logged per process: a second window, or a second shortcoming of
    // the same context, adds none.
    static bool reported = false;
    const auto report = [](const QString& what) {
        if (reported) return;
        reported = true;
        LOG(ERROR) << "3-D view: " << what.toStdString();
    };
    glEnable(GL_LINE_SMOOTH);
    if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
        // Empties the error queue, so that the check after glLineWidth sees only errors raised
        // from here on.
        while (glGetError() != GL_NO_ERROR) {}
        report(QStringLiteral("the context does not smooth lines (GL error 0x%1)").arg(error, 0, 16));
    }
    GLint flags = 0;
    glGetIntegerv(GL_CONTEXT_FLAGS, &flags);
    GLfloat range[2] = {1, 1};
    glGetFloatv(GL_ALIASED_LINE_WIDTH_RANGE, range);
    const bool wide = !(flags & GL_CONTEXT_FLAG_FORWARD_COMPATIBLE_BIT) && range[1] >= kCrossLineWidth;
    glLineWidth(wide ? kCrossLineWidth : 1.0f);
    bool refused = false;
    while (glGetError() != GL_NO_ERROR) refused = true;
    // The context may refuse the width despite the range it reports; the width is then set to 1,
    // which every context accepts.
    if (refused) glLineWidth(1.0f);
    if (!wide || refused)
        report(QStringLiteral("the context draws no lines wider than 1 pixel: the axis cross is 1 pixel wide"));
}

// Runs after a failed set-up, when the context is about to go, and from the destructor. Each step
// checks or resets what it releases, so a further call finds nothing left to do.
void Window::teardownGL() {
    QOpenGLContext* ctx = context();
    if (ctx && ctx->isValid() && QOpenGLContext::currentContext() != ctx) makeCurrent();
    if (vao_.isCreated()) vao_.destroy();
    if (buffer_.isCreated()) buffer_.destroy();
    uploadedCount_ = 0;
    delete program_;
    program_ = nullptr;
    drawing_ = false;
}

void Window::resizeGL(int w, int h) {
    projection_.setToIdentity();
    // Near plane 0: every point gets the same depth. Depth testing stays off,
    // so points are drawn in array order.
    projection_.perspective(45.0f, float(w) / float(std::max(h, 1)), 0.0f, 1000.0f);
}

// The rotation comes first because the mirror's axis depends on it. Scaling acts before rotation,
// so at rotation 2 the cloud's y axis ends up horizontal after the 90-degree turn, and flipping y
// still swaps left and right on screen. Flipping the same axis twice restores it: -1 x -1 = 1.
void Window::applyViewSettings() {
    GuiModel& m = *GuiModel::instance();
    const int rotation = m.boardRotation;
    if (rotation != boardRotation_) {
        boardRotation_ = rotation;
        applyBoardRotation(rotation);
    }
    const bool mirror = m.mirrorView;
    if (mirror != mirrored_) {
        model_.scale(rotation == 2 ? QVector3D(1, -1, 1) : QVector3D(-1, 1, 1));
        mirrored_ = mirror;
    }
}

void Window::paintGL() {
    GuiModel& m = *GuiModel::instance();
    // Ahead of the drawing_ test, so that the transforms follow the settings even when nothing can
    // be drawn.
    applyViewSettings();
    if (!drawing_) {
        // Empty, not whatever the buffer held.
        QOpenGLContext* ctx = QOpenGLContext::currentContext();
        if (ctx && ctx == context()) {
            ctx->functions()->glClearColor(0, 0, 0, 1);
            ctx->functions()->glClear(GL_COLOR_BUFFER_BIT);
        }
        // Cleared here too, or update() would request a repaint at every step.
        m.sceneChanged = false;
        return;
    }

    program_->bind();
    program_->setUniformValue(uWorldToCamera_, camera_.toMatrix());
    program_->setUniformValue(uCameraToView_, projection_);
    program_->setUniformValue(uModelToWorld_, model_.toMatrix());
    buffer_.bind();
    vao_.bind();

    const QColor background = m.backgroundColor.load();
    glClearColor(GLfloat(background.redF()), GLfloat(background.greenF()), GLfloat(background.blueF()), 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    const double dotSize = m.dotSize;
    // A dot size of 0 or less is drawn as 1, one beyond the context's range as its maximum; the
    // model's own value stays as it is.
    program_->setUniformValue(uPointSize_, GLfloat(std::clamp(dotSize, 1.0, double(maxPointSize_))));

    uint64_t count = 0, points = 0;
    {
        SceneVertexArray& array = SceneVertexArray::instance();
        // Held for the counts and the copy only. The draw calls below read the buffer, so whoever
        // fills the array need not wait for them.
        std::lock_guard<std::mutex> locker(array.mutex());
        count = array.vertexCount();
        points = array.pointCount();
        // The buffer is filled again only when the vertices changed since, in
        // its storage when their number did not.
        if (count > 0 && (count != uploadedCount_ || array.changes() != uploadedChanges_)) {
            if (count == uploadedCount_)
                buffer_.write(0, array.vertices(), int(count * kVertexBytes));
            else
                buffer_.allocate(array.vertices(), int(count * kVertexBytes));
            uploadedCount_ = count;
            uploadedChanges_ = array.changes();
        }
    }
    glDrawArrays(GL_POINTS, 0, GLsizei(count));
    // The axis cross follows the points.
    if (count > points) glDrawArrays(GL_LINES, GLint(points), GLsizei(count - points));

    vao_.release();
    buffer_.release();
    program_->release();
    m.sceneChanged = false;
}

// ---------------------------------------------------------------- view

void Window::applyBoardRotation(int rotation) {
    // setRotation replaces the whole rotation, so turns made by dragging are lost here.
    switch (rotation) {
        case 2: model_.setRotation(QQuaternion::fromAxisAndAngle(kZAxis, 90)); break;
        case 1: model_.setRotation(QQuaternion::fromAxisAndAngle(kZAxis, 180)); break;
        default: model_.setRotation(QQuaternion()); break;
    }
}

void Window::applyViewPreset(int preset) {
    const QVector3D t = camera_.translation();
    // Takes back x and y and leaves z, so the zoom distance survives a change of preset.
    camera_.translate(QVector3D(-t.x(), -t.y(), 0));
    model_.setRotation(QQuaternion());
    applyBoardRotation(boardRotation_);
    switch (preset) {
        // rotate() puts the turn in front of the current rotation, so the preset acts after the
        // board rotation and about the fixed axes. With board rotation 1 and preset 3 the cloud is
        // first turned 180 degrees about z, then 90 about y.
        case 1: model_.rotate(45, kYAxis); break;
        case 2: model_.rotate(-45, kYAxis); break;
        case 3: model_.rotate(90, kYAxis); break;
        case 4: model_.rotate(-90, kYAxis); break;
        case 5: model_.rotate(-45, kXAxis); break;
        case 6: model_.rotate(45, kXAxis); break;
        default: break;
    }
    GuiModel::instance()->sceneChanged = true;
}

void Window::update() {
    InputState& in = InputState::instance();
    // Must come before the reads below, which all use the state of this step.
    in.update();
    GuiModel& m = *GuiModel::instance();
    const QPoint delta = in.delta();
    QVector3D v;  // panning and the movement keys of this update

    if (!pendingTranslation_.isNull()) {
        camera_.translate(pendingTranslation_);
        if (m.dotAutoZoom) {
            const double d = camera_.translation().z() - m.dotAutoZoomCeil;
            // The dots grow as the camera comes nearer than the ceiling. With z = 1.5, ceiling 4
            // and factor 2, d is -2.5, its size rounds to 3 and the dot size becomes 3 x 2 + 1 =
            // 7. At or beyond the ceiling it is 1.
            m.setDotSize(d < 0 ? dotSizeOf(std::round(std::fabs(d)) * m.dotAutoZoomFactor + 1) : 1);
        }
        pendingTranslation_ = QVector3D();
    }

    if (in.buttonHeld(Qt::LeftButton)) {
        // A horizontal delta of 10 pixels turns the cloud by -1 degree about y. The axes are fixed
        // ones, not the cloud's, however it is already turned.
        model_.rotate(kTurnPerPixel * delta.x(), kYAxis);
        model_.rotate(kTurnPerPixel * delta.y(), in.keyHeld(Qt::Key_Control) ? kZAxis : kXAxis);
        m.sceneChanged = true;
    }

    if (in.buttonHeld(Qt::RightButton)) {
        // Only the sign of the delta counts, not its length. The camera moves against it, so the
        // cloud appears to move along with it.
        if (delta.x() > 0) v -= camera_.right();
        if (delta.x() < 0) v += camera_.right();
        if (delta.x() != 0) camera_.translate(v * kMoveStep);
        if (delta.y() > 0) v += camera_.up();
        if (delta.y() < 0) v -= camera_.up();
        if (delta.y() != 0) camera_.translate(v * kMoveStep);
        m.sceneChanged = true;
    }

    if (in.buttonHeld(Qt::MiddleButton) && !fullScreenRequested) {
        sendKeyToParent(Qt::Key_F11, Qt::NoModifier);
        fullScreenRequested = true;
    }
    if (in.buttonState(Qt::MiddleButton) == InputState::Released) fullScreenRequested = false;

    struct Move {
        int key;
        QVector3D (ViewCamera::*direction)() const;
        float sign;
    };
    // The arrows also move the camera the opposite way, so the cloud seems to follow the key. S
    // goes forward: from z = 4.5 one step leads to 4.45.
    static const Move moves[] = {
        {Qt::Key_S, &ViewCamera::forward, 1},  {Qt::Key_X, &ViewCamera::forward, -1},
        {Qt::Key_Right, &ViewCamera::right, -1}, {Qt::Key_Left, &ViewCamera::right, 1},
        {Qt::Key_Up, &ViewCamera::up, -1},      {Qt::Key_Down, &ViewCamera::up, 1},
    };
    bool moved = false;
    // Directions of several held keys add up; opposite keys cancel out, though a repaint is still
    // requested.
    for (const Move& move : moves) {
        if (!in.keyHeld(move.key)) continue;
        v += move.sign * (camera_.*move.direction)();
        moved = true;
    }
    if (in.keyHeld(Qt::Key_R)) {
        camera_.setTranslation(kCameraStart);
        model_.setTranslation(QVector3D());
        // Drops the turns made by dragging but keeps the mirror flip, which lies in the scale.
        applyBoardRotation(boardRotation_);
        m.sceneChanged = true;
    }
    if (moved) {
        camera_.translate(v * kMoveStep);
        m.sceneChanged = true;
    }

    // The base class's update() requests the repaint; the unqualified name would call this method
    // again.
    if (m.sceneChanged) QOpenGLWindow::update();
}

void Window::updateFromSwap() {
    // The rasterizer's threads name themselves when they first run, which
    // may be after the set-up; every one of them has run once a frame has
    // been rasterized, and a swap follows that.
    if (std::exchange(rasterizerLookPending_, false)) lowerRasterizerThreads();
    // Anything that sets the flag after paintGL cleared it gets its frame straight after the swap,
    // without waiting for the timer.
    if (GuiModel::instance()->sceneChanged) QOpenGLWindow::update();
}

void Window::ViewPresetStateChangedSlot(view_preset_state_t state) {
    // Without an installed animation the command is dropped.
    if (InputAnimation* animation = InputState::instance().animation()) animation->command(state);
}

// ---------------------------------------------------------------- events

void Window::timerEvent(QTimerEvent* event) {
    if (event->timerId() == timer_.timerId())
        update();
    else
        QOpenGLWindow::timerEvent(event);
}

void Window::sendKeyToParent(int key, Qt::KeyboardModifiers modifiers, const QString& text, bool autoRepeat) {
    QWindow* target = parent();
    if (!target) return;
    QKeyEvent forwarded(QEvent::KeyPress, key, modifiers, text, autoRepeat);
    // sendEvent delivers before it returns, so the event can live on the stack.
    QCoreApplication::sendEvent(target, &forwarded);
}

void Window::keyPressEvent(QKeyEvent* event) {
    // Stands before the auto-repeat test, so the parent also receives the repeats of these two
    // keys.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_F11)
        sendKeyToParent(event->key(), event->modifiers(), event->text(), event->isAutoRepeat());
    if (event->isAutoRepeat()) {
        event->ignore();
        return;
    }
    InputState::instance().pressKey(event->key());
}

void Window::keyReleaseEvent(QKeyEvent* event) {
    // A held key can produce repeated release events; passing them on would make InputState see
    // the key let go while it is still down.
    if (event->isAutoRepeat()) {
        event->ignore();
        return;
    }
    InputState::instance().releaseKey(event->key());
}

void Window::mousePressEvent(QMouseEvent* event) { InputState::instance().pressButton(event->button()); }

void Window::mouseReleaseEvent(QMouseEvent* event) { InputState::instance().releaseButton(event->button()); }

void Window::wheelEvent(QWheelEvent* event) {
    // angleDelta counts eighths of a degree. A usual wheel notch of 120 gives 15 degrees and a
    // translation of 15 x -0.05 = -0.75, which brings the camera nearer.
    const int x = qRound(event->angleDelta().x() / 8.0);
    const int y = qRound(event->angleDelta().y() / 8.0);
    if (event->pixelDelta().isNull() && (x != 0 || y != 0)) {
        // A purely horizontal turn leaves a null translation, which update() skips.
        pendingTranslation_ = QVector3D(0, 0, kWheelStep * y);
        GuiModel::instance()->sceneChanged = true;
    }
    event->accept();
}

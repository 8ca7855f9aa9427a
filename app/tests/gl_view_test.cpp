// The 3-D view without drawing: its transforms, the input state and what the
// 8-ms update does with keys, buttons, the wheel, presets and settings.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWindow>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cameramirova.h"
#include "cthreadcaptureMirova.h"
#include "cursor_position.h"
#include "guimodel.h"
#include "input_state.h"
#include "scene_points.h"
#include "view_transforms.h"
#include "wait_for.h"
#include "window.h"

namespace {

// The pointer position that the tests feed to the input state through setCursorSource(). Assigning
// to it moves the pointer, so the real mouse plays no part. It lives as long as the program and
// keeps its value between tests, so a test that needs a known start has to set it.
QPoint cursor;
QPoint movableCursor() { return cursor; }

::testing::AssertionResult near(const QVector3D& actual, const QVector3D& expected, float tolerance = 1e-4f) {
    // The distance is taken over all three axes together, so the tolerance bounds the whole error
    // and not each coordinate by itself.
    if ((actual - expected).length() <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << actual.x() << ", " << actual.y() << ", " << actual.z()
                                         << ") instead of (" << expected.x() << ", " << expected.y() << ", "
                                         << expected.z() << ")";
}

// Same turn (q and -q are the same rotation).
::testing::AssertionResult sameTurn(const QQuaternion& actual, const QQuaternion& expected) {
    // The dot product of two unit quaternions is the cosine of half the angle between the turns,
    // so 1 or -1 means the same turn. Both are normalized first, since a length other than 1 would
    // shift the result. The limit of 1e-5 lets through a difference of about half a degree.
    if (std::fabs(std::fabs(QQuaternion::dotProduct(actual.normalized(), expected.normalized())) - 1) < 1e-5f)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "rotation (" << actual.scalar() << ", " << actual.x() << ", "
                                         << actual.y() << ", " << actual.z() << ") instead of ("
                                         << expected.scalar() << ", " << expected.x() << ", " << expected.y()
                                         << ", " << expected.z() << ")";
}

// Takes the angle first and the axis after it, the reverse of fromAxisAndAngle(). In a product of
// turns the right one applies first: turn(2, 1, 0, 0) * turn(-1, 0, 1, 0) turns about y, then
// about x.
QQuaternion turn(float degrees, float x, float y, float z) {
    return QQuaternion::fromAxisAndAngle(QVector3D(x, y, z), degrees);
}

}  // namespace

TEST(ViewTransforms, MatricesMapPointsAsComposed) {
    struct Case {
        const char* name;
        // A function and not a finished matrix, so that a case can make a whole series of calls,
        // including reads between the changes.
        std::function<QMatrix4x4()> matrix;
        QVector3D point, expected;
    } cases[] = {
        {"model at rest", [] { return ModelTransform().toMatrix(); }, {1, 2, 3}, {1, 2, 3}},
        {"model: scale, then rotate, then translate",
         [] {
             // The setters are called in the opposite order to the one they take effect in: (1, 0,
             // 0) is scaled to (-1, 0, 0), turned to (0, -1, 0) and then moved to z = -2.5.
             ModelTransform m;
             m.translate({0, 0, -2.5f});
             m.rotate(90, {0, 0, 1});
             m.scale({-1, 1, 1});
             return m.toMatrix();
         },
         {1, 0, 0}, {0, -1, -2.5f}},
        {"model: a later turn applies after the earlier one",
         [] {
             // (1, 0, 0) goes to (0, 1, 0) about z and from there to (0, 0, 1) about x. The other
             // order would end at (0, 1, 0), so the case tells the two apart.
             ModelTransform m;
             m.rotate(90, {0, 0, 1});
             m.rotate(90, {1, 0, 0});
             return m.toMatrix();
         },
         {1, 0, 0}, {0, 0, 1}},
        {"model: setting the rotation replaces it, scales multiply",
         [] {
             // The 30 degrees about y must leave no trace. The two scales multiply to (1, 4, 1),
             // the minus signs cancelling, and the half turn about z then takes (1, 4, 1) to (-1,
             // -4, 1).
             ModelTransform m;
             m.rotate(30, {0, 1, 0});
             m.setRotation(turn(180, 0, 0, 1));
             m.scale({-1, 2, 1});
             m.scale({-1, 2, 1});
             return m.toMatrix();
         },
         {1, 1, 1}, {-1, -4, 1}},
        {"model: the cached matrix follows every change",
         [] {
             // The matrix is read after each change to fill the cache. A change that failed to
             // mark it stale would leave the origin at (1, 0, 0) or (1, 1, 0) instead of (0, 0,
             // 5).
             ModelTransform m;
             m.translate({1, 0, 0});
             (void)m.toMatrix();
             m.translate({0, 1, 0});
             (void)m.toMatrix();
             m.setTranslation({0, 0, 5});
             return m.toMatrix();
         },
         {0, 0, 0}, {0, 0, 5}},
        {"camera at its start",
         [] {
             // The camera's matrix moves the world against the camera: with the camera at z = 4.5,
             // the origin lies 4.5 in front of it, at -4.5.
             ViewCamera c;
             c.translate({0, 0, 4.5f});
             return c.toMatrix();
         },
         {0, 0, 0}, {0, 0, -4.5f}},
        {"camera: translations add up, the cache follows",
         [] {
             ViewCamera c;
             c.translate({0, 0, 4.5f});
             (void)c.toMatrix();
             c.translate({1, -2, 0});
             return c.toMatrix();
         },
         {0, 0, 0}, {-1, 2, -4.5f}},
        {"camera: setting the translation replaces it",
         [] {
             // Only the second position counts: (1, 1, 1) minus (0, 0, 1) is (1, 1, 0). Had the
             // two added up, the result would be (-2, -2, -3).
             ViewCamera c;
             c.translate({3, 3, 3});
             c.setTranslation({0, 0, 1});
             return c.toMatrix();
         },
         {1, 1, 1}, {1, 1, 0}},
    };
    for (const Case& c : cases) EXPECT_TRUE(near(c.matrix().map(c.point), c.expected)) << c.name;

    // With no turn applied the camera looks along negative z, which is why the tests below
    // approach the cloud by lowering z.
    const ViewCamera camera;
    EXPECT_TRUE(near(camera.forward(), {0, 0, -1}));
    EXPECT_TRUE(near(camera.up(), {0, 1, 0}));
    EXPECT_TRUE(near(camera.right(), {1, 0, 0}));
}

TEST(InputStateTable, StatesMoveOnOncePerUpdate) {
    using S = InputState::State;
    // Events before each update ('p' press, 'r' release), then the state after it.
    struct Step {
        // One character per event, all delivered before a single update; an empty string is an
        // update without events. "pr" therefore ends in Released and the Pressed state is not seen
        // at all.
        const char* events;
        S after;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"press, hold, release",
         {{"p", S::Pressed}, {"", S::Held}, {"", S::Held}, {"r", S::Released}, {"", S::Up}}},
        {"press and release between two updates", {{"pr", S::Released}, {"", S::Up}}},
        {"release of a code never pressed", {{"r", S::Up}}},
        {"a second press while held changes nothing", {{"p", S::Pressed}, {"p", S::Held}, {"pp", S::Held}}},
        {"a press while released this update is dropped", {{"p", S::Pressed}, {"r", S::Released}, {"p", S::Up}}},
        {"press again after the entry went", {{"pr", S::Released}, {"", S::Up}, {"p", S::Pressed}}},
    };
    setCursorSource(&movableCursor);
    InputState& in = InputState::instance();
    for (const Case& c : cases) {
        // The input state is one object for the whole program, so whatever an earlier case left
        // pressed has to go before the next begins.
        in.clear();
        int step = 0;
        for (const Step& s : c.steps) {
            for (const char* e = s.events; *e; ++e) {
                // Each event goes to the key and the button table alike, so one list of steps
                // checks that both follow the same rules.
                if (*e == 'p') in.pressKey(Qt::Key_A), in.pressButton(Qt::LeftButton);
                if (*e == 'r') in.releaseKey(Qt::Key_A), in.releaseButton(Qt::LeftButton);
            }
            in.update();
            EXPECT_EQ(in.keyState(Qt::Key_A), s.after) << c.name << ", key after update " << step;
            EXPECT_EQ(in.buttonState(Qt::LeftButton), s.after) << c.name << ", button after update " << step;
            ++step;
        }
    }
    // The two tables are apart: the same code in the other table is up.
    in.clear();
    // The button's number is used as a key code, so a table shared by keys and buttons would
    // report the button as pressed too.
    in.pressKey(int(Qt::LeftButton));
    in.update();
    EXPECT_EQ(in.buttonState(Qt::LeftButton), S::Up);
    EXPECT_EQ(in.keyState(int(Qt::LeftButton)), S::Pressed);
    in.clear();
    setCursorSource(nullptr);
}

namespace {

// An animation that records what the update asked of it.
struct ScriptedAnimation : InputAnimation {
    void command(view_preset_state_t state) override { commands.push_back(state); }
    bool paused() const override { return isPaused; }
    // Returns false without touching the state when not playing, which leaves the update to read
    // the cursor. While playing it presses the right button on each call and doesn't release it,
    // so the button stays down after the replay ends.
    bool replay(InputState& state) override {
        if (!playing) return false;
        state.setPosition(replayed);
        state.pressButton(Qt::RightButton);
        return true;
    }
    // Stores the values as they are at this moment, because the state object goes on changing with
    // later updates.
    void record(const InputState& state) override {
        recorded.push_back({state.position(), state.delta(), state.buttonState(Qt::RightButton)});
    }

    struct Seen {
        QPoint position, delta;
        InputState::State right;
    };
    bool isPaused = false, playing = false;
    QPoint replayed;
    std::vector<view_preset_state_t> commands;
    std::vector<Seen> recorded;
};

}  // namespace

TEST(InputStateTable, PositionDeltaAndTheAnimationHooks) {
    setCursorSource(&movableCursor);
    InputState& in = InputState::instance();
    in.clear();
    // Two updates are needed for a known delta: the first makes (10, 10) the current position, the
    // second moves it to previous and gives (13, 8) - (10, 10) = (3, -2).
    cursor = QPoint(10, 10);
    in.update();
    cursor = QPoint(13, 8);
    in.update();
    EXPECT_EQ(in.previousPosition(), QPoint(10, 10));
    EXPECT_EQ(in.position(), QPoint(13, 8));
    EXPECT_EQ(in.delta(), QPoint(3, -2));

    ScriptedAnimation animation;
    in.setAnimation(&animation);
    // Playing: the replayed position and button, not the cursor; the record
    // hook sees the finished step.
    animation.playing = true;
    animation.replayed = QPoint(50, 40);
    in.update();
    EXPECT_EQ(in.position(), QPoint(50, 40));
    // The delta is measured from the last cursor position, (13, 8), so the jump into the replay
    // counts as movement: 50 - 13 = 37 and 40 - 8 = 32.
    EXPECT_EQ(in.delta(), QPoint(37, 32));
    ASSERT_EQ(animation.recorded.size(), 1u);
    EXPECT_EQ(animation.recorded[0].position, QPoint(50, 40));
    EXPECT_EQ(animation.recorded[0].delta, QPoint(37, 32));
    // A button pressed inside replay() is already Pressed when record() runs in the same update;
    // it isn't held back until the next one.
    EXPECT_EQ(animation.recorded[0].right, InputState::Pressed);

    // Paused: only the delta changes (to zero); states stay, nothing recorded.
    animation.isPaused = true;
    // The cursor moves while paused, so that an update which still read it would show up as a
    // changed position or a delta other than zero.
    cursor = QPoint(0, 0);
    in.update();
    in.update();
    EXPECT_EQ(in.delta(), QPoint(0, 0));
    EXPECT_EQ(in.position(), QPoint(50, 40));
    EXPECT_EQ(in.buttonState(Qt::RightButton), InputState::Pressed);
    EXPECT_EQ(animation.recorded.size(), 1u);

    // Not playing: the cursor again, and the state moves on.
    animation.isPaused = false;
    animation.playing = false;
    in.update();
    EXPECT_EQ(in.position(), QPoint(0, 0));
    // Nothing has released the replayed button. The paused updates didn't count, so this is the
    // first one that takes it from Pressed to Held.
    EXPECT_EQ(in.buttonState(Qt::RightButton), InputState::Held);
    EXPECT_EQ(animation.recorded.size(), 2u);

    // The animation is a local object and the input state outlives it, so it has to be taken out
    // before the test returns, or later updates would call a destroyed object.
    in.setAnimation(nullptr);
    in.clear();
    setCursorSource(nullptr);
}

namespace {

// Stands for the main window: every key press forwarded to it.
class ParentWindow : public QWindow {
public:
    struct Key {
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
    };
    std::vector<Key> keys;

protected:
    // Key presses are caught here and reported as handled. Their parts are copied out, since the
    // event lives only for the duration of the call. Releases and all other events take the usual
    // way, so they don't appear in the list.
    bool event(QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const auto* k = static_cast<QKeyEvent*>(event);
            keys.push_back({k->key(), k->modifiers(), k->text()});
            return true;
        }
        return QWindow::event(event);
    }
};

// Makes applyViewSettings() and resizeGL() callable from the tests, which can then run these steps
// of a paint or a resize on a window that is never shown.
class ProbedWindow : public Window {
public:
    using Window::Window;
    using Window::applyViewSettings;
    using Window::resizeGL;
};

// Drives a window by hand. Events are sent straight to it and step() stands in for the 8-ms timer,
// which can't fire while no event loop runs, so a test decides exactly how many updates happen
// between two events. The settings and the input state are shared by the whole program, hence the
// resetting before and after each test.
class WindowInput : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings come before the window is made, because the window takes the mirror setting
        // at its construction as its starting point.
        GuiModel& m = *GuiModel::instance();
        m.boardRotation = 0;
        m.mirrorView = false;
        m.dotAutoZoom = true;
        m.dotAutoZoomCeil = 0.75;
        m.dotAutoZoomFactor = 1.0;
        m.setDotSize(1);
        setCursorSource(&movableCursor);
        cursor = QPoint(100, 100);
        InputState::instance().clear();
        window = std::make_unique<ProbedWindow>(&parent);
        // One update takes up the cursor at (100, 100), so that the first move of a test is
        // measured from there.
        step();
        // Cleared last, after the construction and the first update, so that a flag found set
        // later comes from the test's own actions.
        m.sceneChanged = false;
    }
    void TearDown() override {
        window.reset();
        InputState::instance().clear();
        setCursorSource(nullptr);
    }

    // A new window and cleared input for the next case of a table.
    void fresh() {
        // Settings return to the values of SetUp() as well, so a case must make its own changes
        // after this call. The parent window stays, and with it the keys it has recorded.
        TearDown();
        SetUp();
    }
    void step(int times = 1) {
        for (int i = 0; i < times; ++i) window->update();
    }
    // The event carries no text. Modifiers are those passed in, whatever keys were pressed before.
    void key(QEvent::Type type, int k, bool autoRepeat = false, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QKeyEvent e(type, k, mods, QString(), autoRepeat);
        QCoreApplication::sendEvent(window.get(), &e);
    }
    void button(QEvent::Type type, Qt::MouseButton b) {
        // The list of held buttons includes the button on a press and is empty on a release, as Qt
        // reports them. The position is fixed: drags come from moving the cursor, not from these
        // events.
        QMouseEvent e(type, QPointF(10, 10), b, type == QEvent::MouseButtonPress ? b : Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window.get(), &e);
    }
    bool wheel(QPoint angle, QPoint pixels = QPoint()) {
        // Angles are in eighths of a degree, so a notch of 120 is 15 degrees.
        QWheelEvent e(QPointF(10, 10), QPointF(10, 10), pixels, angle, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        // An event starts out accepted. Ignoring it first means that a true result was set by the
        // receiver.
        e.ignore();
        QCoreApplication::sendEvent(window.get(), &e);
        return e.isAccepted();
    }
    float cameraZ() const { return window->camera().translation().z(); }

    // Declared before the window so that it is destroyed after it. The window is owned by its
    // pointer and is also a child of this one, and must be gone before the parent deletes its
    // children.
    ParentWindow parent;
    std::unique_ptr<ProbedWindow> window;
};

}  // namespace

TEST_F(WindowInput, ConstructionPlacesCameraAndCloudAndMakesTheCaptureObjects) {
    EXPECT_TRUE(near(window->camera().translation(), {0, 0, 4.5f}));
    EXPECT_TRUE(near(window->modelTransform().translation(), {0, 0, -2.5f}));
    EXPECT_TRUE(sameTurn(window->modelTransform().rotation(), QQuaternion()));
    ASSERT_NE(window->scene(), nullptr);
    ASSERT_NE(window->cameraMirova(), nullptr);
    ASSERT_NE(window->cameraMirova()->captureThread(), nullptr);
    EXPECT_FALSE(window->cameraMirova()->captureThread()->isRunning());
    EXPECT_FALSE(window->isDrawing());  // never shown

    // The 8-ms timer runs the update: a wheel notch reaches the camera.
    wheel(QPoint(0, 120));
    // No step() here: waitFor() has to let the timer run. The limit of 4.0 lies between the start
    // at 4.5 and the goal at 3.75, so the wait ends once the move has arrived and the exact check
    // follows.
    EXPECT_TRUE(OvidexTesting::waitFor([&] { return cameraZ() <= 4.0f; }));
    EXPECT_NEAR(cameraZ(), 3.75f, 1e-4f);
}

TEST_F(WindowInput, WheelMovesTheCameraAndSetsTheDotSize) {
    GuiModel& m = *GuiModel::instance();
    // Each whole degree moves the camera by 0.05: 760 / 8 = 95 degrees is 4.75, from 4.5 to -0.25.
    // The dot size is 1 at the ceiling of 0.75 and above, and grows below it: at -0.25 the camera
    // is 1 below, giving 1 + 1 = 2, or 1 + 2 = 3 with factor 2. At -0.75 the 1.5 rounds to 2,
    // giving 3.
    struct Case {
        const char* name;
        bool autoZoom;
        double factor;
        QPoint angle, pixels;
        float z;       // camera z after the step (from 4.5)
        int dotSize;   // 5 = left as it was
        bool changed;  // scene-changed flag set
    } cases[] = {
        {"one notch", true, 1, {0, 120}, {}, 3.75f, 1, true},
        {"one notch back", true, 1, {0, -120}, {}, 5.25f, 1, true},
        {"to z = -0.25: dot size 2", true, 1, {0, 760}, {}, -0.25f, 2, true},
        {"to z = -0.75: |d| 1.5 rounds to 2", true, 1, {0, 840}, {}, -0.75f, 3, true},
        {"to the ceiling: dot size 1", true, 1, {0, 600}, {}, 0.75f, 1, true},
        {"factor 2 at z = -0.25", true, 2, {0, 760}, {}, -0.25f, 3, true},
        {"auto-zoom off", false, 1, {0, 760}, {}, -0.25f, 5, true},
        {"half a degree rounds up", true, 1, {0, 4}, {}, 4.45f, 1, true},
        {"pixel delta: nothing", true, 1, {0, 120}, {0, 15}, 4.5f, 5, false},
        {"horizontal only: no move, no zoom", true, 1, {120, 0}, {}, 4.5f, 5, true},
        {"below a degree: nothing", true, 1, {0, 3}, {}, 4.5f, 5, false},
    };
    for (const Case& c : cases) {
        fresh();
        m.dotAutoZoom = c.autoZoom;
        m.dotAutoZoomFactor = c.factor;
        // No case works out to a dot size of 5, so finding it afterwards proves that the size was
        // left alone.
        m.setDotSize(5);
        m.sceneChanged = false;
        EXPECT_TRUE(wheel(c.angle, c.pixels)) << c.name << ": the event is always accepted";
        // Checked before any update: the flag is set while the wheel event is handled, even for a
        // horizontal turn that moves nothing.
        EXPECT_EQ(bool(m.sceneChanged), c.changed) << c.name;
        step(2);  // the second step has nothing pending
        EXPECT_NEAR(cameraZ(), c.z, 1e-4f) << c.name;
        EXPECT_EQ(m.dotSize, c.dotSize) << c.name;
    }
}

TEST_F(WindowInput, HeldKeysMoveTheCamera) {
    GuiModel& m = *GuiModel::instance();
    m.setDotSize(7);
    // One second of S: 125 updates of 0.05 towards the cloud.
    key(QEvent::KeyPress, Qt::Key_S);
    step(126);  // the first update only marks the key pressed
    // 125 moves of 0.05 make 6.25. The tolerance is wider than elsewhere because the rounding
    // errors of that many additions pile up.
    EXPECT_NEAR(cameraZ(), 4.5f - 6.25f, 1e-3f);
    EXPECT_TRUE(m.sceneChanged);
    key(QEvent::KeyRelease, Qt::Key_S);
    step(3);
    EXPECT_NEAR(cameraZ(), -1.75f, 1e-3f);
    // The camera now stands at -1.75, well below the auto-zoom ceiling of 0.75, where a wheel turn
    // would have set a new size.
    EXPECT_EQ(m.dotSize, 7) << "keys never change the dot size";

    struct Case {
        int key;
        QVector3D move;  // per update
    } cases[] = {
        {Qt::Key_X, {0, 0, 0.05f}},  {Qt::Key_Right, {-0.05f, 0, 0}}, {Qt::Key_Left, {0.05f, 0, 0}},
        {Qt::Key_Up, {0, -0.05f, 0}}, {Qt::Key_Down, {0, 0.05f, 0}},
    };
    for (const Case& c : cases) {
        const QVector3D before = window->camera().translation();
        key(QEvent::KeyPress, c.key);
        // One update to mark the key pressed and ten that move.
        step(11);
        key(QEvent::KeyRelease, c.key);
        // The first update makes the key Released, the second Up. Neither moves the camera, and
        // the next key starts with nothing held.
        step(2);
        EXPECT_TRUE(near(window->camera().translation(), before + 10 * c.move)) << "key " << c.key;
    }
    // Auto-repeated presses and releases are ignored.
    key(QEvent::KeyPress, Qt::Key_S, true);
    step(3);
    EXPECT_EQ(InputState::instance().keyState(Qt::Key_S), InputState::Up);
    key(QEvent::KeyPress, Qt::Key_S);
    step(2);
    key(QEvent::KeyRelease, Qt::Key_S, true);
    step(1);
    EXPECT_EQ(InputState::instance().keyState(Qt::Key_S), InputState::Held);
    key(QEvent::KeyRelease, Qt::Key_S);
    step(2);
}

TEST_F(WindowInput, RResetsCameraAndPutsTheCloudAtTheOrigin) {
    GuiModel& m = *GuiModel::instance();
    m.boardRotation = 1;
    window->applyViewSettings();  // what the next paint does
    // Turn and distance are both moved away from rest first, so that a reset which forgot one of
    // them would be noticed.
    button(QEvent::MouseButtonPress, Qt::LeftButton);
    step(2);
    cursor += QPoint(30, 40);
    step();
    button(QEvent::MouseButtonRelease, Qt::LeftButton);
    key(QEvent::KeyPress, Qt::Key_X);
    step(10);
    key(QEvent::KeyRelease, Qt::Key_X);
    m.sceneChanged = false;
    key(QEvent::KeyPress, Qt::Key_R);
    step(2);
    EXPECT_TRUE(near(window->camera().translation(), {0, 0, 4.5f}));
    EXPECT_TRUE(near(window->modelTransform().translation(), {0, 0, 0})) << "not the start value (0, 0, -2.5)";
    // The drag is undone but the board's half turn stays: the reset goes back to the rotation of
    // the current setting, not to no rotation.
    EXPECT_TRUE(sameTurn(window->modelTransform().rotation(), turn(180, 0, 0, 1)));
    EXPECT_TRUE(m.sceneChanged);
    key(QEvent::KeyRelease, Qt::Key_R);
    step(2);
}

TEST_F(WindowInput, DragsTurnAndPan) {
    GuiModel& m = *GuiModel::instance();
    // Left drag: -0.1 degree per pixel about y, then about x (about the view
    // axis with Ctrl held).
    struct Case {
        const char* name;
        bool control;
        // For a cursor move of (10, -20): 10 pixels give -1 degree about y, applied first, and -20
        // pixels give +2 degrees about x, or about z with Ctrl.
        QQuaternion expected;
    } cases[] = {
        {"left drag", false, turn(2, 1, 0, 0) * turn(-1, 0, 1, 0)},
        {"Ctrl + left drag", true, turn(2, 0, 0, 1) * turn(-1, 0, 1, 0)},
    };
    for (const Case& c : cases) {
        fresh();
        // Ctrl is sent as a key of its own. The mouse events carry no modifier, so the window has
        // to find it in the key table.
        if (c.control) key(QEvent::KeyPress, Qt::Key_Control);
        button(QEvent::MouseButtonPress, Qt::LeftButton);
        // Takes the button to Held with the cursor at rest, so that the next update is the first
        // with a movement to act on.
        step(2);
        EXPECT_TRUE(sameTurn(window->modelTransform().rotation(), QQuaternion())) << c.name << ": no move yet";
        EXPECT_TRUE(m.sceneChanged) << c.name << ": a held button repaints";
        cursor += QPoint(10, -20);
        step();
        EXPECT_TRUE(sameTurn(window->modelTransform().rotation(), c.expected)) << c.name;
        button(QEvent::MouseButtonRelease, Qt::LeftButton);
        if (c.control) key(QEvent::KeyRelease, Qt::Key_Control);
        step(2);
    }

    // Right drag: right and down, then left only. The vertical step carries
    // the horizontal part of the same update along.
    fresh();
    button(QEvent::MouseButtonPress, Qt::RightButton);
    step(2);
    cursor += QPoint(7, 3);
    step();
    // A pan step is 0.05 whatever the number of pixels. Moving right gives -0.05 in x; the
    // vertical step adds 0.05 in y and the same -0.05 in x again, hence -0.1.
    EXPECT_TRUE(near(window->camera().translation(), {-0.1f, 0.05f, 4.5f}));
    cursor += QPoint(-2, 0);
    step();
    EXPECT_TRUE(near(window->camera().translation(), {-0.05f, 0.05f, 4.5f}));
    button(QEvent::MouseButtonRelease, Qt::RightButton);
    step(2);
    EXPECT_TRUE(sameTurn(window->modelTransform().rotation(), QQuaternion())) << "panning turns nothing";
}

TEST_F(WindowInput, ParentWindowGetsEscapeF11AndOneF11PerMiddleClick) {
    key(QEvent::KeyPress, Qt::Key_Escape);
    key(QEvent::KeyPress, Qt::Key_F11, false, Qt::ShiftModifier);
    key(QEvent::KeyPress, Qt::Key_A);
    // Escape and F11 arrive at once, without an update, while A stays with the view.
    ASSERT_EQ(parent.keys.size(), 2u);
    EXPECT_EQ(parent.keys[0].key, Qt::Key_Escape);
    EXPECT_EQ(parent.keys[1].key, Qt::Key_F11);
    EXPECT_EQ(parent.keys[1].modifiers, Qt::ShiftModifier);
    key(QEvent::KeyRelease, Qt::Key_Escape);
    key(QEvent::KeyRelease, Qt::Key_F11);
    key(QEvent::KeyRelease, Qt::Key_A);
    step(2);
    parent.keys.clear();

    for (int click = 1; click <= 2; ++click) {
        button(QEvent::MouseButtonPress, Qt::MiddleButton);
        step(200);
        ASSERT_EQ(parent.keys.size(), size_t(click)) << "however long the button is held";
        EXPECT_EQ(parent.keys.back().key, Qt::Key_F11);
        EXPECT_EQ(parent.keys.back().modifiers, Qt::NoModifier);
        EXPECT_TRUE(parent.keys.back().text.isEmpty());
        button(QEvent::MouseButtonRelease, Qt::MiddleButton);
        // Takes the button through Released to Up. A press that came too early would be dropped
        // and the second click would bring no F11.
        step(3);
    }
}

TEST_F(WindowInput, PresetsAndBoardRotations) {
    // Indexed by the board rotation setting, so the order of the entries matters.
    const QQuaternion board[] = {QQuaternion(), turn(180, 0, 0, 1), turn(90, 0, 0, 1)};
    struct Case {
        int preset;
        QQuaternion turn;
    } cases[] = {
        {1, turn(45, 0, 1, 0)},  {2, turn(-45, 0, 1, 0)}, {3, turn(90, 0, 1, 0)}, {4, turn(-90, 0, 1, 0)},
        {5, turn(-45, 1, 0, 0)}, {6, turn(45, 1, 0, 0)},  {0, QQuaternion()},     {7, QQuaternion()},
    };
    GuiModel& m = *GuiModel::instance();
    for (int rotation : {0, 1, 2}) {
        for (const Case& c : cases) {
            fresh();
            m.boardRotation = rotation;
            window->applyViewSettings();
            // Panned and turned by hand first.
            button(QEvent::MouseButtonPress, Qt::RightButton);
            step(2);
            cursor += QPoint(5, 5);
            step();
            button(QEvent::MouseButtonRelease, Qt::RightButton);
            key(QEvent::KeyPress, Qt::Key_S);
            // One update to mark the key and four moves of 0.05 bring the camera from 4.5 to 4.3,
            // so a preset that went back to the starting distance would fail.
            step(5);
            key(QEvent::KeyRelease, Qt::Key_S);
            step(2);
            const float z = cameraZ();
            m.sceneChanged = false;
            window->applyViewPreset(c.preset);
            EXPECT_TRUE(near(window->camera().translation(), {0, 0, z}))
                << "preset " << c.preset << ": back on the view axis at the same distance";
            // The board's rotation applies first and the preset's turn after it. The turn made
            // before is replaced, and presets 0 and 7 leave the board's rotation alone.
            EXPECT_TRUE(sameTurn(window->modelTransform().rotation(), c.turn * board[rotation]))
                << "preset " << c.preset << ", board rotation " << rotation;
            EXPECT_TRUE(m.sceneChanged);
        }
    }

    const struct {
        int value;
        QQuaternion rotation;
    } rotations[] = {{0, QQuaternion()}, {1, board[1]}, {2, board[2]}, {3, QQuaternion()}, {-1, QQuaternion()}};
    // The values follow one another on the same window, so 3 coming after 2 shows that an unknown
    // value clears the rotation and doesn't keep the last one.
    for (const auto& r : rotations) {
        window->applyBoardRotation(r.value);
        EXPECT_TRUE(sameTurn(window->modelTransform().rotation(), r.rotation)) << "board rotation " << r.value;
    }
}

TEST_F(WindowInput, MirrorFlipsOneAxisPerChangeOfTheSetting) {
    GuiModel& m = *GuiModel::instance();
    // Reads the window at each call, so it still gives the right scale after the window is
    // replaced below.
    const auto scale = [this] { return window->modelTransform().scaling(); };
    m.boardRotation = 1;
    window->applyViewSettings();
    EXPECT_TRUE(sameTurn(window->modelTransform().rotation(), turn(180, 0, 0, 1))) << "first paint turns 180";
    m.mirrorView = true;
    window->applyViewSettings();
    EXPECT_TRUE(near(scale(), {-1, 1, 1}));
    window->applyViewSettings();
    EXPECT_TRUE(near(scale(), {-1, 1, 1})) << "no change of the setting, no flip";
    m.mirrorView = false;
    window->applyViewSettings();
    EXPECT_TRUE(near(scale(), {1, 1, 1})) << "two changes give the first picture back";

    // A board rotation change between the two changes: flipped on both axes.
    m.mirrorView = true;
    window->applyViewSettings();
    m.boardRotation = 2;
    window->applyViewSettings();
    EXPECT_TRUE(sameTurn(window->modelTransform().rotation(), turn(90, 0, 0, 1)));
    m.mirrorView = false;
    window->applyViewSettings();
    // The axis depends on the board rotation at the time of the change: x was flipped under
    // rotation 1 and y is flipped under rotation 2. The first flip is not taken back, so both stay
    // negative.
    EXPECT_TRUE(near(scale(), {-1, -1, 1}));

    // The mirror is relative to the setting at construction.
    m.mirrorView = true;
    // Made while the mirror setting is already on, so the first use of the settings sees no change
    // and flips nothing.
    window = std::make_unique<ProbedWindow>(&parent);
    m.boardRotation = 0;
    window->applyViewSettings();
    EXPECT_TRUE(near(scale(), {1, 1, 1}));
    m.mirrorView = false;
}

TEST_F(WindowInput, ProjectionGivesEveryPointTheSameDepth) {
    window->resizeGL(800, 600);
    QMatrix4x4 expected;
    // With a near plane of 0, clip z and clip w both come out as -z, for example 10 / 10 at z =
    // -10. The depth is 1 at every distance, so it can't tell a near point from a far one.
    expected.perspective(45, 800.0f / 600.0f, 0, 1000);
    EXPECT_EQ(window->projection(), expected);
    for (float z : {-0.5f, -10.0f, -500.0f}) {
        const QVector4D clip = window->projection() * QVector4D(1, 1, z, 1);
        EXPECT_FLOAT_EQ(clip.z() / clip.w(), 1.0f) << "z " << z;
    }
    // A window of no height gets a projection of numbers, not a division by zero.
    window->resizeGL(800, 0);
    const QVector4D clip = window->projection() * QVector4D(1, 1, -5, 1);
    EXPECT_TRUE(std::isfinite(clip.x() / clip.w()));
}

TEST_F(WindowInput, AnimationCommandsReachTheInstalledAnimation) {
    ScriptedAnimation animation;
    InputState::instance().setAnimation(&animation);
    // Each command is passed on within the call itself and in order; no update is needed.
    GuiModel::instance()->setViewPresetState(VIEW_PRESET_PAUSE);
    GuiModel::instance()->setViewPresetState(VIEW_PRESET_STOP);
    // Detached before the local animation goes out of scope, as the input state would otherwise
    // keep a pointer to it.
    InputState::instance().setAnimation(nullptr);
    EXPECT_EQ(animation.commands, (std::vector<view_preset_state_t>{VIEW_PRESET_PAUSE, VIEW_PRESET_STOP}));
}

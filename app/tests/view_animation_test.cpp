// View animations: the file lines, recording drags through the 3-D view's
// update, replay with interpolation and looping, pause, stop and failures,
// on a clock, a cursor and a keyboard that the test moves by hand; then the
// main window's button and keys driving them on a display of its own.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMouseEvent>
#include <QStatusBar>
#include <QTest>
#include <QThreadPool>

#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cursor_position.h"
#include "fake_camera.h"
#include "fresh_start.h"
#include "gui_test_support.h"
#include "guimodel.h"
#include "guiwindow.h"
#include "input_state.h"
#include "keyboard_modifiers.h"
#include "link_kinds.h"
#include "log_capture.h"
#include "not_regular.h"
#include "tick_count.h"
#include "typed_keys.h"
#include "view_animation.h"
#include "wait_for.h"
#include "window.h"

namespace {

// The clock, cursor and modifiers below are globals because the sources are plain functions
// without state of their own. Tests change them between updates, and SetUp gives them their
// starting values.
uint64_t nowMs = 0;
uint64_t testClock() { return nowMs; }
QPoint cursor;
QPoint testCursor() { return cursor; }
Qt::KeyboardModifiers modifiers;
Qt::KeyboardModifiers testModifiers() { return modifiers; }

// An unreadable file gives a marker text instead of an empty one, so a comparison tells a missing
// file from an empty file.
QByteArray fileText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<cannot be read>");
}

// Makes the parent folder when it is missing and replaces what the file held. ASSERT_TRUE needs a
// void function and leaves only this helper: after a failed open the calling test still goes on.
void writeFile(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// One text per event, so that a failed comparison prints all its fields: delay 8, button 2,
// position (1, 2) with Control gives "8 b2 (1, 2) Control". Any key other than Control is left
// out.
std::string str(const AnimEvent& e) {
    return std::to_string(e.delay) + " b" + std::to_string(e.button) + " (" + std::to_string(e.x) + ", " +
           std::to_string(e.y) + ")" + (e.key == Qt::Key_Control ? " Control" : "");
}

// What the animation says about the files it is given to play, while this lives.
class SaidOnPlay {
public:
    // Connected without a receiver object, so the lambda runs directly inside the call that emits
    // the message, and texts is complete when play() returns. texts is declared before connection_
    // and so exists before the first message can come.
    SaidOnPlay()
        : connection_(QObject::connect(&ViewAnimation::instance(), &ViewAnimation::playbackMessage,
                                       [this](const QString& m) { texts << m; })) {}
    // The animation is a singleton that outlives this object, and the lambda holds this: without
    // the disconnect, a later message would write into a destroyed list.
    ~SaidOnPlay() { QObject::disconnect(connection_); }
    QStringList texts;

private:
    QMetaObject::Connection connection_;
};

// Same turn (q and -q are the same rotation).
::testing::AssertionResult sameTurn(const QQuaternion& a, const QQuaternion& b) {
    // The dot product of two unit quaternions is the cosine of half the angle between the
    // rotations; its absolute value makes q and -q equal. The limit of 1e-6 lets through a
    // difference of about 0.16 degrees.
    if (std::fabs(std::fabs(QQuaternion::dotProduct(a.normalized(), b.normalized())) - 1) < 1e-6f)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "rotation (" << a.scalar() << ", " << a.x() << ", " << a.y() << ", "
                                         << a.z() << ") instead of (" << b.scalar() << ", " << b.x() << ", "
                                         << b.y() << ", " << b.z() << ")";
}

}  // namespace

TEST(AnimLine, ParsesEventsAndRefusesMalformedLines) {
    // The default event, which is what the parser gives for a line it refuses. Comparing with it
    // checks that no half-read field is left behind.
    const AnimEvent none;
    auto event = [](uint64_t delay, int button, int x, int y, bool control = false) {
        AnimEvent e;
        e.delay = delay;
        e.button = button;
        e.x = x;
        e.y = y;
        e.key = control ? Qt::Key_Control : Qt::Key_unknown;
        return e;
    };
    // The rows sit on the edges of the ranges: a delay of 3600000 is taken and 3600001 refused,
    // 18446744073709551616 is one more than 64 unsigned bits hold, and 2147483648 is one more than
    // an int holds. A button other than left or right is not an error and gives button 0.
    const struct {
        const char* line;
        AnimEvent expected;
    } cases[] = {
        {"120 LeftButton x=5 y=-7 ", event(120, 1, 5, -7)},
        {"8 RightButton x=1 y=2 Control", event(8, 2, 1, 2, true)},
        {"1 LeftButton x=640 y=480", event(1, 1, 640, 480)},  // a recording's first line
        {"0 LeftButton x=3 y=4 ", event(0, 1, 3, 4)},
        {"3600000 LeftButton x=1 y=1 ", event(3600000, 1, 1, 1)},
        {"5 MiddleButton x=1 y=2 ", event(5, 0, 1, 2)},
        {"5 LeftButton 7 8 ", event(5, 1, 0, 0)},  // no prefix reads as 0
        // Malformed: the default event.
        {"3600001 LeftButton x=1 y=1 ", none},
        {"18446744073709551616 LeftButton x=1 y=1 ", none},
        {"-1 LeftButton x=1 y=1 ", none},
        {"soon LeftButton x=1 y=1 ", none},
        {"5 LeftButton x=2147483648 y=1 ", none},
        {"5 LeftButton x=1 y=ten ", none},
        {"5 LeftButton x=1", none},
        {"", none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(str(ViewAnimation::parseAnimLine(c.line)), str(c.expected)) << c.line;
}

// Drives a Window that is never shown, with time, cursor and modifiers under the test's control. A
// test sends commands through the model, sends button and key events to the window, and calls
// step() to let the view see them. Nothing moves between steps, so delays and positions can be
// compared exactly.
class ViewAnimationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(start_.isValid());
        nowMs = 1000;
        cursor = QPoint(200, 200);
        modifiers = Qt::NoModifier;
        // The sources are replaced before the window is built, so that it never sees the real
        // clock, cursor or keyboard.
        setTickSource(&testClock);
        setCursorSource(&testCursor);
        setKeyboardModifiersSource(&testModifiers);
        window = std::make_unique<Window>();
        // The animation and the model are singletons shared by the tests of the program: what an
        // earlier test left playing or selected must not reach this one. The state is set directly
        // here, not sent as a command.
        anim().stopAnim();
        model().viewPresetState = VIEW_PRESET_STOP;
    }
    void TearDown() override {
        anim().stopAnim();
        // The window goes while the test's sources are still in place; only then are they taken
        // back with null.
        window.reset();
        setTickSource(nullptr);
        setCursorSource(nullptr);
        setKeyboardModifiersSource(nullptr);
    }

    static ViewAnimation& anim() { return ViewAnimation::instance(); }
    static GuiModel& model() { return *GuiModel::instance(); }
    static InputState& input() { return InputState::instance(); }
    // Commands go the way the main window sends them: through the model.
    static void command(view_preset_state_t state) { model().setViewPresetState(state); }
    // The command carries only the state, so the name has to be in the model before it is sent.
    static void play(const QString& name) {
        model().animationFileName.store(name);
        command(VIEW_PRESET_PLAY);
    }
    // One 8-ms update of the view, after moving the cursor by the step.
    void step(QPoint move = QPoint(), int times = 1) {
        // Time and cursor move before the update, so the update sees both new values: from 1000,
        // the first step runs at 1008 with the cursor already moved. The default move lets time
        // pass with the cursor at rest.
        for (int i = 0; i < times; ++i) {
            nowMs += Window::kUpdateMs;
            cursor += move;
            window->update();
        }
    }
    // As in Qt's own events, the pressed button is among the buttons held during a press and no
    // longer among them at the release. The position is fixed, because drags follow the test's
    // cursor. The event is delivered at once, but a press shows in the input only with the next
    // step.
    void mouse(QEvent::Type type, Qt::MouseButton b) {
        QMouseEvent e(type, QPointF(10, 10), b, type == QEvent::MouseButtonPress ? b : Qt::NoButton,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(window.get(), &e);
    }
    // The event carries no modifiers and does not change the modifiers global. A test that holds
    // Control as a person does sets both, as the replay test does.
    void key(QEvent::Type type, int k) {
        QKeyEvent e(type, k, Qt::NoModifier);
        QCoreApplication::sendEvent(window.get(), &e);
    }
    QQuaternion rotation() const { return window->modelTransform().rotation(); }

    // Declared before the window, so the working folder and settings are there before it is built
    // and remain until it is gone.
    OvidexTesting::FreshStart start_;
    std::unique_ptr<Window> window;
};

TEST_F(ViewAnimationTest, RecordingWithoutAButtonWritesTheHeaderAndTheFirstLineOnly) {
    // The folder must be missing at first, so that the check of the file also shows that recording
    // creates it.
    ASSERT_FALSE(QDir("Anims").exists());
    cursor = QPoint(120, 340);
    command(VIEW_PRESET_RECORD);
    EXPECT_TRUE(anim().recording());
    // The cursor travels 100 by 60 pixels with no button held, and none of it may reach the file.
    // The first line keeps the position at the start of the recording.
    step(QPoint(5, 3), 20);
    command(VIEW_PRESET_STOP);
    EXPECT_FALSE(anim().recording());
    EXPECT_EQ(fileText("Anims/Custom"), QByteArray("Ovidex anim file\n1 LeftButton x=120 y=340\n"));
}

TEST_F(ViewAnimationTest, DragsAreRecordedAndAnAltGapAddsToTheNextDelay) {
    // Recording has to replace this text; had it been appended to, the comparison at the end would
    // show it.
    writeFile("Anims/Custom", "an older recording\n");
    command(VIEW_PRESET_RECORD);               // at 1000, cursor (200, 200)
    mouse(QEvent::MouseButtonPress, Qt::LeftButton);
    step();                                    // 1008: pressed, not yet held
    step(QPoint(3, 2));                        // 1016: held
    step(QPoint(3, 2));                        // 1024
    modifiers = Qt::AltModifier;
    step(QPoint(1, 1), 3);                     // 1032..1048: nothing written
    modifiers = Qt::ControlModifier;
    step(QPoint(-2, 0));                       // 1056: the Alt gap is in this delay
    modifiers = Qt::NoModifier;
    mouse(QEvent::MouseButtonRelease, Qt::LeftButton);
    step(QPoint(0, 0), 2);                     // released: nothing
    mouse(QEvent::MouseButtonPress, Qt::RightButton);
    step(QPoint(0, 0), 2);                     // 1080: pressed, then 1088 held
    command(VIEW_PRESET_PAUSE);
    step(QPoint(4, 4), 5);                     // paused: nothing
    // A second pause command resumes the recording.
    command(VIEW_PRESET_PAUSE);
    step(QPoint(0, -1));                       // 1136
    command(VIEW_PRESET_STOP);
    mouse(QEvent::MouseButtonRelease, Qt::RightButton);
    step();
    // Each delay counts from the line written before, including the time in which nothing was
    // written. The line at 1056 follows the one at 1024, hence 32; the right button's first line
    // at 1088 follows 1056, hence 32 again; the line at 1136 follows 1088, so the 40 ms of pause
    // are part of its 48. The cursor also keeps what it moved meanwhile: the pause takes it from
    // 207 to 227.
    EXPECT_EQ(fileText("Anims/Custom"), QByteArray("Ovidex anim file\n"
                                                   "1 LeftButton x=200 y=200\n"
                                                   "16 LeftButton x=203 y=202 \n"
                                                   "8 LeftButton x=206 y=204 \n"
                                                   "32 LeftButton x=207 y=207 Control\n"
                                                   "32 RightButton x=207 y=207 \n"
                                                   "48 RightButton x=227 y=226 \n"));
}

TEST_F(ViewAnimationTest, ARecordingThatCannotStartSaysSoAndStaysStopped) {
    // The two ways a start can fail: a plain file named Anims, so the folder cannot be made, and a
    // folder named Custom, so the file cannot be opened.
    const struct {
        const char* name;
        const char* blocker;  // a file here, or a folder where the file goes
        bool blockerIsFolder;
        const char* message;
    } cases[] = {
        {"no folder", "Anims", false, "the folder"},
        {"no file", "Anims/Custom", true, "cannot be opened"},
    };
    for (const auto& c : cases) {
        // Both removals are needed, since the row before may have left Anims as a folder or as a
        // file; each ignores the other's kind.
        QDir("Anims").removeRecursively();
        QFile::remove("Anims");
        if (c.blockerIsFolder)
            QDir().mkpath(c.blocker);
        else
            writeFile(c.blocker, "x");
        QStringList said;
        const auto connection = QObject::connect(&anim(), &ViewAnimation::recordingFailed,
                                                 [&](const QString& m) { said << m; });
        LogCapture log;
        command(VIEW_PRESET_RECORD);
        // The lambda refers to said, which ends with this pass of the loop, while the animation
        // lives on.
        QObject::disconnect(connection);
        EXPECT_FALSE(anim().recording()) << c.name;
        ASSERT_EQ(said.size(), 1) << c.name;
        EXPECT_TRUE(said[0].contains(c.message)) << c.name << ": " << said[0].toStdString();
        // The same words go to the listener and to the log, as an error.
        EXPECT_TRUE(log.has(google::GLOG_ERROR, said[0].toStdString())) << c.name;
        command(VIEW_PRESET_STOP);
    }
}

TEST_F(ViewAnimationTest, TwoEventsAlternateWithInterpolationAndLoop) {
    writeFile("Anims/two", "Ovidex anim file\n100 LeftButton x=0 y=0 \n200 LeftButton x=100 y=-50 \n");
    SaidOnPlay said;
    play("two");
    EXPECT_EQ(said.texts.join('|').toStdString(), "") << "a sound file plays without a word";
    ASSERT_TRUE(anim().playing());
    ASSERT_EQ(anim().events().size(), 2u);
    // The first step lands on the first event at once, without waiting for its delay of 100. From
    // then on a stretch lasts as long as the delay of the event it leads to, so one round takes
    // 200 + 100 = 300 ms.
    const uint64_t t0 = nowMs;
    // Positions are cut toward zero, not rounded. At 50 ms a quarter of the way to (100, -50) is
    // (25, -12.5), expected as (25, -12); at 333 ms the second round is 33 ms old, and 33/200 of
    // the way is (16.5, -8.25), expected as (16, -8).
    const struct {
        uint64_t at;  // ms after the first step
        QPoint position;
        int index;
    } steps[] = {
        {0, {0, 0}, 0},       {50, {25, -12}, 0},   {199, {99, -49}, 0},  // toward the second over its 200 ms
        {200, {100, -50}, 1}, {250, {50, -25}, 1},                        // back over the first's 100 ms
        {300, {0, 0}, 0},     {333, {16, -8}, 0},   {500, {100, -50}, 1},  // and again
    };
    for (const auto& s : steps) {
        // Set from t0 and not added up, so each row states its own time whatever the distance to
        // the row before.
        nowMs = t0 + s.at;
        cursor = QPoint(-999, -999);  // playback does not read the cursor
        window->update();
        EXPECT_EQ(input().position(), s.position) << "at " << s.at;
        EXPECT_EQ(anim().currentIndex(), s.index) << "at " << s.at;
    }
    // Both events hold the left button, so it stays held across the loop and is not pressed anew
    // each round.
    EXPECT_TRUE(input().buttonHeld(Qt::LeftButton));
}

TEST_F(ViewAnimationTest, FilesThatGiveNothingToPlay) {
    const struct {
        const char* name;
        QByteArray text;  // null: no file
        bool plays;
        const char* said;  // the message, after "Anims/<name>"
    } cases[] = {
        {"missing", QByteArray(), false, "Cannot play the view animation Anims/missing: No such file or directory"},
        {"wrong case", "Ovidex Anim File\n10 LeftButton x=1 y=1 \n", false,
         "Anims/wrong case is not a view animation: its first line lacks \"Ovidex anim file\""},
        {"empty", "", false, "Anims/empty is not a view animation"},
        {"header only", "Ovidex anim file\n", true, "The view animation Anims/header only holds no events"},
        {"marker among other text", "## Ovidex anim file, v2\n", true,
         "The view animation Anims/marker among other text holds no events"},
        // Only bad lines: nothing to play, said once with the first bad line.
        {"only a long line", "Ovidex anim file\n" + QByteArray(300, '7') + "\n", true,
         "The view animation Anims/only a long line holds no events it can play: line 2 is longer than 256 bytes"},
        {"only long delays", "Ovidex anim file\n" + QByteArray("5000000 LeftButton x=1 y=1 \n").repeated(3), true,
         "The view animation Anims/only long delays holds no events it can play: line 2 has a delay above "
         "3600000 ms, and 2 more malformed lines"},
        {"only odd lines", "Ovidex anim file\nsoon LeftButton x=1 y=1 \n\n5 LeftButton x=1 y=ten \n", true,
         "The view animation Anims/only odd lines holds no events it can play: line 2 does not begin with a "
         "delay in ms, and 2 more malformed lines"},
    };
    for (const auto& c : cases) {
        // Null and empty differ here: the first row's QByteArray() writes no file, while "" writes
        // a file of no bytes.
        if (!c.text.isNull()) writeFile(QString("Anims/") + c.name, c.text);
        const QQuaternion before = rotation();
        // A position that neither the cursor nor a file gives, so any movement by the animation or
        // by the drag below would show.
        input().setPosition(QPoint(7, 7));
        LogCapture log;
        QStringList said;
        {
            SaidOnPlay saying;
            play(c.name);
            // Copied out before the listener goes at the end of the block, so that only messages
            // from loading are counted, not any from the steps below.
            said = saying.texts;
        }
        EXPECT_EQ(anim().playing(), c.plays) << c.name;
        // The events are looked at only where the file plays; after a refusal this checks nothing.
        EXPECT_TRUE(anim().events().empty() || !c.plays) << c.name;
        ASSERT_EQ(said.size(), 1) << c.name;
        EXPECT_TRUE(said[0].startsWith(c.said)) << said[0].toStdString();
        EXPECT_TRUE(log.has(google::GLOG_ERROR, said[0].toStdString())) << log.all();
        // A drag by hand while the file plays without events must not turn the cloud or move the
        // input. Refused files are left out of that check, because without playback the input
        // follows the cursor.
        mouse(QEvent::MouseButtonPress, Qt::LeftButton);
        step(QPoint(10, 10), 5);
        mouse(QEvent::MouseButtonRelease, Qt::LeftButton);
        step();
        if (c.plays) {
            EXPECT_EQ(input().position(), QPoint(7, 7)) << c.name << ": nothing moves";
            EXPECT_TRUE(sameTurn(rotation(), before)) << c.name;
        }
        command(VIEW_PRESET_STOP);
    }
}

// A FIFO, a folder or a link to a device where an animation is played from
// or recorded into: refused at once with the reason, left as it is.
TEST_F(ViewAnimationTest, WhatIsNotARegularFileIsRefusedAtOnce) {
    for (const OvidexTesting::NotRegular kind : OvidexTesting::kNotRegular) {
        SCOPED_TRACE(OvidexTesting::nameOf(kind));
        const QString played = "Anims/odd", recorded = "Anims/Custom";
        ASSERT_TRUE(OvidexTesting::putNotRegular(played, kind));
        ASSERT_TRUE(OvidexTesting::putNotRegular(recorded, kind));
        QStringList said;
        const auto playing = QObject::connect(&anim(), &ViewAnimation::playbackMessage,
                                              [&](const QString& m) { said << m; });
        const auto recording = QObject::connect(&anim(), &ViewAnimation::recordingFailed,
                                                [&](const QString& m) { said << m; });
        // Opening a FIFO in the ordinary way waits until its other end is opened, so a plain call
        // could hold up the whole test program.
        EXPECT_TRUE(OvidexTesting::returnsWithoutHanging([&] { play("odd"); }, {played}));
        EXPECT_FALSE(anim().playing());
        command(VIEW_PRESET_STOP);
        EXPECT_TRUE(OvidexTesting::returnsWithoutHanging([&] { command(VIEW_PRESET_RECORD); }, {recorded}));
        EXPECT_FALSE(anim().recording());
        command(VIEW_PRESET_STOP);
        QObject::disconnect(playing);
        QObject::disconnect(recording);
        // Only the recording tells the kinds apart in its reason; playback gives the same words
        // for each of them.
        const QString why = kind == OvidexTesting::NotRegular::Folder       ? "Is a directory"
                            : kind == OvidexTesting::NotRegular::LinkToZero ? "a link: the file it points to is left alone"
                                                                            : "not a regular file";
        // One message from playing, then one from recording. The order matters to the checks of
        // said[0] and said[1].
        ASSERT_EQ(said.size(), 2);
        EXPECT_EQ(said[0], "Cannot play the view animation Anims/odd: not a regular file");
        EXPECT_TRUE(said[1].startsWith("Cannot record the view animation: ")) << said[1].toStdString();
        EXPECT_TRUE(said[1].endsWith("(" + why + ")")) << said[1].toStdString();
        EXPECT_TRUE(OvidexTesting::stillNotRegular(played, kind));
        EXPECT_TRUE(OvidexTesting::stillNotRegular(recorded, kind));
        // Cleared only after the checks that both are still what they were, to make room for the
        // next kind.
        QDir("Anims").removeRecursively();
    }
}

// Anims/Custom as a link to a file of the user's: the recording is refused
// with the reason, and what the link points to is neither emptied, written
// nor created.
TEST_F(ViewAnimationTest, ARecordingNeverWritesThroughALink) {
    // Absolute, because a symbolic link's relative target is looked up from the folder of the
    // link, here Anims, and not from the working folder.
    const QString theirs = QDir::current().absoluteFilePath("theirs.txt");
    for (const OvidexTesting::LinkKind& c : OvidexTesting::kLinkKinds) {
        SCOPED_TRACE(c.name);
        QDir("Anims").removeRecursively();
        QFile::remove(theirs);
        ASSERT_TRUE(QDir().mkpath("Anims"));
        const QByteArray mine = "the user's own text\n";
        // Kinds without a target leave the link pointing at nothing: opening it for writing could
        // create the user's file, which the last check of the loop rules out.
        if (c.targetThere) writeFile(theirs, mine);
        ASSERT_EQ(c.make(QFile::encodeName(theirs).constData(), "Anims/Custom"), 0);
        QStringList said;
        const auto connection = QObject::connect(&anim(), &ViewAnimation::recordingFailed,
                                                 [&](const QString& m) { said << m; });
        command(VIEW_PRESET_RECORD);
        // Movement after the refusal, so that a recording which had started in spite of the
        // message would have had time to write.
        step(QPoint(3, 3), 3);
        command(VIEW_PRESET_STOP);
        QObject::disconnect(connection);
        EXPECT_FALSE(anim().recording());
        ASSERT_EQ(said.size(), 1);
        // The message names the recording by its absolute path. Both values go in with one arg()
        // call, so a percent sign in the path is not taken for a place marker.
        EXPECT_EQ(said[0], QString("Cannot record the view animation: %1 cannot be opened (%2)")
                               .arg(QDir::current().absoluteFilePath("Anims/Custom"), c.why));
        if (c.targetThere)
            EXPECT_EQ(fileText(theirs), mine);
        else
            EXPECT_FALSE(QFileInfo::exists(theirs));
    }
    QFile::remove(theirs);
    QDir("Anims").removeRecursively();
}

// A file is read up to its size limit, and a line up to its length limit: a
// line of a megabyte is one malformed event, a file past the limit is refused.
TEST_F(ViewAnimationTest, LongLinesAndLargeFilesAreBounded) {
    const QByteArray good = "10 LeftButton x=1 y=2 \n";
    // The overlong line, over a million digits, stands between two good ones. The third event
    // equals the first only if the rest of that line was skipped whole and not read as further
    // events.
    writeFile("Anims/long line",
              "Ovidex anim file\n" + good + "5 LeftButton x=" + QByteArray(1 << 20, '7') + " y=1 \n" + good);
    play("long line");
    ASSERT_TRUE(anim().playing());
    ASSERT_EQ(anim().events().size(), 3u);
    EXPECT_EQ(str(anim().events()[1]), str(AnimEvent()));
    EXPECT_EQ(str(anim().events()[2]), str(anim().events()[0]));
    command(VIEW_PRESET_STOP);

    // Grows past the limit by at most one line of 23 bytes. Every line in it is sound, so the size
    // alone is the reason for the refusal, and no part of the file is played.
    QByteArray large = "Ovidex anim file\n";
    while (large.size() <= ViewAnimation::kMaxFileBytes) large += good;
    writeFile("Anims/large", large);
    SaidOnPlay said;
    play("large");
    EXPECT_FALSE(anim().playing());
    EXPECT_EQ(said.texts, QStringList{"Cannot play the view animation Anims/large: file larger than 8388608 bytes"});
}

TEST_F(ViewAnimationTest, ADelayOfZeroMovesStraightToTheNextPosition) {
    writeFile("Anims/zero", "Ovidex anim file\n5 LeftButton x=0 y=0 \n0 RightButton x=40 y=40 \n"
                            "7200000 LeftButton x=9 y=9 \n100 LeftButton x=80 y=0 \n");
    SaidOnPlay said;
    play("zero");
    ASSERT_EQ(anim().events().size(), 4u);
    EXPECT_EQ(str(anim().events()[2]), str(AnimEvent())) << "an enormous delay is malformed";
    EXPECT_EQ(said.texts.join('|').toStdString(),
              "Part of the view animation Anims/zero cannot be played: line 4 has a delay above 3600000 ms");
    step();
    EXPECT_EQ(input().position(), QPoint(0, 0));
    step();  // due at once: no division by the delay of 0
    EXPECT_EQ(input().position(), QPoint(40, 40));
    EXPECT_EQ(anim().currentIndex(), 1);
    // One update takes one event at most: the delays of the second and third events are both 0,
    // yet each gets a step of its own, so its position is seen.
    step();  // the malformed line's delay of 0 is due at once too
    EXPECT_EQ(input().position(), QPoint(0, 0));
    step();  // then on toward the last over its 100 ms
    // The step is 8 ms of 100, and 80 * 0.08 = 6.4 is cut to 6.
    EXPECT_EQ(input().position(), QPoint(6, 0));
}

TEST_F(ViewAnimationTest, PauseHoldsPlaybackPlayWhilePausedResumesANewFileRestarts) {
    writeFile("Anims/a", "Ovidex anim file\n16 LeftButton x=0 y=0 \n16 LeftButton x=16 y=0 \n");
    writeFile("Anims/b", "Ovidex anim file\n16 RightButton x=500 y=500 \n");
    play("a");
    // The first step lands on (0, 0), the second is 8 of 16 ms toward (16, 0): playback is paused
    // in the middle of a stretch.
    step(QPoint(), 2);
    const QPoint at = input().position();
    command(VIEW_PRESET_PAUSE);
    EXPECT_TRUE(anim().paused());
    step(QPoint(), 10);
    EXPECT_EQ(input().position(), at);
    EXPECT_EQ(input().delta(), QPoint());
    EXPECT_TRUE(input().buttonHeld(Qt::LeftButton)) << "buttons stay as they are";

    // The file on disk now holds no events. If the next play read it again, the count of 2 below
    // would drop to 0.
    writeFile("Anims/a", "Ovidex anim file\n");
    play("a");  // only resumes: the loaded events stay
    EXPECT_FALSE(anim().paused());
    EXPECT_EQ(anim().events().size(), 2u);
    step();
    EXPECT_NE(input().position(), at);

    play("b");  // replaces the events and starts from the first
    ASSERT_EQ(anim().events().size(), 1u);
    // Checked before any step: a newly loaded file must not take over the left button that the
    // file before it held. The right button then shows as Pressed, not Held, after the first
    // update.
    EXPECT_EQ(input().buttonState(Qt::LeftButton), InputState::Up) << "the tables start empty";
    step();
    EXPECT_EQ(input().position(), QPoint(500, 500));
    EXPECT_EQ(input().buttonState(Qt::RightButton), InputState::Pressed);

    command(VIEW_PRESET_STOP);
    EXPECT_FALSE(anim().playing());
    // Stopping releases the button that the animation held, as no release from the mouse will come
    // for it.
    EXPECT_EQ(input().buttonState(Qt::RightButton), InputState::Up);
    step(QPoint(3, 3));
    EXPECT_EQ(input().position(), cursor) << "the cursor again";
}

// A drag by hand, recorded and played back, leaves the cloud turned the same
// way: left drags with and without Control, a right drag between them, and
// the loop's way back to the first left drag.
TEST_F(ViewAnimationTest, ReplayingARecordedDragTurnsTheCloudAsTheDragDid) {
    // Pressed before the recording starts, because the first line of a recording has the left
    // button down at the starting point. The drag and its replay then begin from the same state.
    mouse(QEvent::MouseButtonPress, Qt::LeftButton);
    step();  // pressed
    command(VIEW_PRESET_RECORD);
    step(QPoint(3, 2), 4);
    // The drag needs both: the key event goes to the window, and the modifiers are what the
    // recording reads for its Control mark.
    key(QEvent::KeyPress, Qt::Key_Control);
    modifiers = Qt::ControlModifier;
    step(QPoint(-1, 4), 3);
    key(QEvent::KeyRelease, Qt::Key_Control);
    modifiers = Qt::NoModifier;
    step(QPoint(2, -3), 2);
    mouse(QEvent::MouseButtonRelease, Qt::LeftButton);
    step();
    mouse(QEvent::MouseButtonPress, Qt::RightButton);
    step(QPoint(), 2);
    step(QPoint(5, 0), 2);
    mouse(QEvent::MouseButtonRelease, Qt::RightButton);
    step();
    mouse(QEvent::MouseButtonPress, Qt::LeftButton);
    step(QPoint(), 2);
    step(QPoint(0, 6), 3);
    command(VIEW_PRESET_STOP);
    mouse(QEvent::MouseButtonRelease, Qt::LeftButton);
    step();
    const QQuaternion byHand = rotation();
    const QVector3D cameraByHand = window->camera().translation();
    // Without a visible turn, the comparison after the replay would pass even if nothing had been
    // played.
    ASSERT_FALSE(sameTurn(byHand, QQuaternion()));

    // The cloud turned back, then the recording played until its last event.
    window->applyBoardRotation(0);
    play("Custom");
    // The recording has 17 events: the first line, 9 held steps of the first left drag, 3 of the
    // right one and 4 of the last left one. The last index is therefore 16, above the bound asked
    // for below.
    const int64_t last = int64_t(anim().events().size()) - 1;
    ASSERT_GT(last, 10);
    // Stops on the last event, before the loop leads back to the first and turns the cloud
    // further. The cursor runs off by 50 pixels a step, which must have no effect, and the limit
    // of 1000 steps ends a replay that never arrives.
    for (int i = 0; i < 1000 && anim().currentIndex() != last; ++i) step(QPoint(50, 50));
    ASSERT_EQ(anim().currentIndex(), last);
    EXPECT_TRUE(sameTurn(rotation(), byHand));
    // The right drag panned the camera once more by what it panned by hand.
    const QVector3D panned = window->camera().translation() - cameraByHand;
    // Only the cloud was turned back, not the camera, so the replay pans on from where the hand
    // left it. The pan by hand is cameraByHand minus the starting point, and the replay has to add
    // the same again.
    EXPECT_LT((panned - (cameraByHand - Window::kCameraStart)).length(), 1e-5f);
    // The pan must be real, otherwise two pans of zero would count as equal.
    EXPECT_GT(panned.length(), 0.09f);
}

TEST_F(ViewAnimationTest, CommandsGoThroughTheViewToTheAnimation) {
    writeFile("Anims/a", "Ovidex anim file\n16 LeftButton x=0 y=0 \n");
    EXPECT_EQ(input().animation(), &anim());
    play("a");
    EXPECT_TRUE(anim().playing());
    command(VIEW_PRESET_PAUSE);
    EXPECT_TRUE(anim().paused());
    command(VIEW_PRESET_STOP);
    // Stop ends a paused playback too and clears both flags.
    EXPECT_FALSE(anim().playing() || anim().paused());
    command(VIEW_PRESET_PAUSE);  // nothing to pause
    EXPECT_FALSE(anim().paused());
}

// The main window's animation button (with Ctrl and Shift) and its keys F6,
// F8 and Escape, as a person uses them, down to the animation they drive.
TEST(ViewAnimationWindow, ButtonAndKeysDriveTheAnimation) {
    OvidexTesting::FreshStart start;
    // Written before the window exists, so the file is there whenever the list of presets is
    // filled.
    writeFile("Anims/orbit", "Ovidex anim file\n1 LeftButton x=0 y=0 \n200 LeftButton x=40 y=0 \n");
    OvidexTesting::ScopedFakeCamera fake;
    auto window = std::make_unique<GuiWindow>();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), OvidexTesting::kHangMs));
    window->activateWindow();
    // The keys in the rows below need the window to have the focus, so it must be shown and
    // active, not merely built.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), OvidexTesting::kHangMs));
    ASSERT_TRUE(OvidexTesting::waitFor([&] { return !window->isDetecting(); }));
    auto* presets = window->findChild<QComboBox*>("presetComboBox");
    auto* button = window->findChild<QAbstractButton*>("playViewPresetButton");
    ASSERT_TRUE(presets && button);
    presets->showPopup();
    presets->hidePopup();
    // findText gives -1 for a name the list lacks, and that index selects nothing.
    presets->setCurrentIndex(presets->findText("orbit"));
    ASSERT_TRUE(button->isEnabled());

    // Returns an action to run later, when its row comes up. The modifiers are copied into it,
    // since the parameter is gone by then; button is a local of the test that outlives the rows.
    auto click = [&](Qt::KeyboardModifiers modifiers) {
        return [&, modifiers] { QTest::mouseClick(button, Qt::LeftButton, modifiers); };
    };
    auto key = [&](Qt::Key k) { return [&, k] { EXPECT_TRUE(gui::typeKey(window->windowHandle(), k)); }; };
    const char* const red = "background-color: rgb(255,0,0);";
    const char* const orange = "background-color: rgb(255,140,0);";
    ViewAnimation& anim = ViewAnimation::instance();
    // The rows are one session: each starts in the state the row before left, so they cannot be
    // reordered or run alone. The model's state and the animation's flags are listed apart because
    // they can differ: Shift+click with nothing playing turns the button orange, yet no animation
    // is paused. F6 then stops first and plays only when pressed again, and a plain click ends a
    // paused recording.
    const struct {
        const char* what;
        std::function<void()> act;
        view_preset_state_t state;
        const char* style;
        bool playing, recording, paused;
    } rows[] = {
        {"click", click(Qt::NoModifier), VIEW_PRESET_PLAY, "", true, false, false},
        {"click again", click(Qt::NoModifier), VIEW_PRESET_STOP, "", false, false, false},
        {"Ctrl+click", click(Qt::ControlModifier), VIEW_PRESET_RECORD, red, false, true, false},
        {"Ctrl+click again", click(Qt::ControlModifier), VIEW_PRESET_STOP, "", false, false, false},
        {"Shift+click", click(Qt::ShiftModifier), VIEW_PRESET_PAUSE, orange, false, false, false},
        {"F6", key(Qt::Key_F6), VIEW_PRESET_STOP, "", false, false, false},
        {"F6 again", key(Qt::Key_F6), VIEW_PRESET_PLAY, "", true, false, false},
        {"Escape", key(Qt::Key_Escape), VIEW_PRESET_PAUSE, orange, true, false, true},
        {"Escape again", key(Qt::Key_Escape), VIEW_PRESET_PLAY, "", true, false, false},
        {"F8", key(Qt::Key_F8), VIEW_PRESET_STOP, "", false, false, false},
        {"F8 again", key(Qt::Key_F8), VIEW_PRESET_RECORD, red, false, true, false},
        {"Escape while recording", key(Qt::Key_Escape), VIEW_PRESET_PAUSE, orange, false, true, true},
        {"click", click(Qt::NoModifier), VIEW_PRESET_STOP, "", false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.act();
        // The event loop runs until the model has the new state; style and flags are compared only
        // after that.
        EXPECT_TRUE(OvidexTesting::waitFor(
            [&] { return GuiModel::instance()->viewPresetState == row.state; }));
        EXPECT_EQ(button->styleSheet().toStdString(), row.style);
        EXPECT_EQ(anim.playing(), row.playing);
        EXPECT_EQ(anim.recording(), row.recording);
        EXPECT_EQ(anim.paused(), row.paused);
    }
    // Both Ctrl+click and F8 record into this file. The coordinates stay open, as they depend on
    // where the pointer of the display is.
    EXPECT_TRUE(fileText("Anims/Custom").startsWith("Ovidex anim file\n1 LeftButton x="));

    window.reset();
    // Waits for work still in the global pool, so that none of it runs on while the fake camera
    // and the working folder are taken down at the end of the test.
    QThreadPool::globalInstance()->waitForDone();
}

// A recording that cannot be opened leaves the button as it was before and
// says why in the status bar.
TEST(ViewAnimationWindow, ARecordingThatCannotStartLeavesTheButtonStopped) {
    OvidexTesting::FreshStart start;
    ASSERT_TRUE(QDir().mkpath("Anims/Custom"));  // a folder where the file goes
    OvidexTesting::ScopedFakeCamera fake;
    auto window = std::make_unique<GuiWindow>();
    ASSERT_TRUE(OvidexTesting::waitFor([&] { return !window->isDetecting(); }));
    GuiModel::instance()->viewPresetState = VIEW_PRESET_STOP;
    // Called directly, so this window needs neither to be shown nor to have the focus.
    window->toggleViewAnimRecord();
    auto* button = window->findChild<QAbstractButton*>("playViewPresetButton");
    EXPECT_TRUE(OvidexTesting::waitFor([&] { return GuiModel::instance()->viewPresetState == VIEW_PRESET_STOP; }));
    EXPECT_EQ(button->styleSheet(), "");
    // Only the beginning is compared, as the rest names the path and the reason.
    EXPECT_TRUE(gui::standingMessages(*window).startsWith("Cannot record the view animation"));
    EXPECT_FALSE(ViewAnimation::instance().recording());
    window.reset();
    QThreadPool::globalInstance()->waitForDone();
}

// What a file to play lacks is said in the status bar, and so are files
// of lines that cannot be played (they used to play nothing, without a word).
TEST(ViewAnimationWindow, AFileWithNothingToPlaySaysSoInTheStatusBar) {
    OvidexTesting::FreshStart start;
    writeFile("Anims/none", "Ovidex anim file\n");
    writeFile("Anims/text", "a letter\n");
    // Seven million bytes stay below the file limit of 8388608, so it is the limit on a line that
    // has to answer here.
    writeFile("Anims/huge line", "Ovidex anim file\n" + QByteArray(7000000, 'x') + "\n");
    // A thousand bad lines still give one message: the first is named with its fault, and the
    // other 999 are counted.
    writeFile("Anims/hour-long delays", "Ovidex anim file\n" + QByteArray("5000000 LeftButton x=1 y=1 \n").repeated(1000));
    OvidexTesting::ScopedFakeCamera fake;
    auto window = std::make_unique<GuiWindow>();
    ASSERT_TRUE(OvidexTesting::waitFor([&] { return !window->isDetecting(); }));
    const struct {
        const char* file;
        const char* message;
    } cases[] = {
        {"none", "The view animation Anims/none holds no events"},
        {"text", "Anims/text is not a view animation: its first line lacks \"Ovidex anim file\""},
        {"huge line", "The view animation Anims/huge line holds no events it can play: line 2 is longer than 256 bytes"},
        {"hour-long delays", "The view animation Anims/hour-long delays holds no events it can play: line 2 has a "
                             "delay above 3600000 ms, and 999 more malformed lines"},
    };
    for (const auto& c : cases) {
        // The name goes in first, as playViewAnim is not told which file to play.
        GuiModel::instance()->animationFileName.store(c.file);
        window->playViewAnim();
        // Waits for the whole text, so a message still standing from the case before does not pass
        // for this one.
        EXPECT_TRUE(OvidexTesting::waitFor([&] { return gui::standingMessages(*window) == c.message; }))
            << gui::standingMessages(*window).toStdString();
        // Each case starts from stopped: a file without events counts as playing until it is told
        // to stop.
        window->stopViewAnim();
    }
    window.reset();
    QThreadPool::globalInstance()->waitForDone();
}

// The 3-D view drawing on a real OpenGL context (Mesa under the test
// command's Xvfb display): the pictures it makes of a processed point cloud,
// and the keys it hands to the window around it. Every picture is kept as a
// PNG under the build folder's artifacts/gl_view/.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QResizeEvent>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "cursor_position.h"
#include "display_priority.h"
#include "guimodel.h"
#include "input_state.h"
#include "opengldisplay.h"
#include "program_resources.h"
#include "scene_points.h"
#include "thread_list.h"
#include "tilted_plane.h"
#include "wait_for.h"
#include "window.h"

using OvidexTesting::tiltedPlaneFrame;
using OvidexTesting::waitFor;

namespace {

constexpr int kWidth = 600, kHeight = 804;  // the cloud
const QSize kViewSize(600, 500);
const QColor kBackground(30, 40, 50);

QPoint stillCursor() { return QPoint(5, 5); }

void save(const QImage& image, const QString& name) {
    const QString dir = qEnvironmentVariable("QZR_TEST_BINARY_DIR", QCoreApplication::applicationDirPath()) + "/artifacts/gl_view";
    QDir().mkpath(dir);
    EXPECT_TRUE(image.save(dir + "/" + name + ".png")) << name.toStdString();
}

// Stands for the main window: the keys that reach it.
class MainWindowStandIn : public QWidget {
public:
    std::vector<int> keys;

protected:
    void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

// The view in a top-level widget, placed as the main window's form places it.
struct ShownView {
    ShownView() {
        auto* layout = new QVBoxLayout(&top);
        layout->setContentsMargins(0, 0, 0, 0);
        display = new OpenGLDisplay;
        layout->addWidget(display);
        top.resize(kViewSize);
        top.show();
        window = display->glWindow();
        QObject::connect(window, &QOpenGLWindow::frameSwapped, [this] { ++swaps; });
        EXPECT_TRUE(waitFor([this] { return window->isExposed() && window->isDrawing(); }));
    }

    // Repaints and grabs the picture that was drawn.
    QImage paint() {
        const int before = swaps;
        GuiModel::instance()->sceneChanged = true;
        window->requestUpdate();
        EXPECT_TRUE(waitFor([&] { return swaps > before; }));
        return window->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    }

    MainWindowStandIn top;
    OpenGLDisplay* display = nullptr;
    Window* window = nullptr;
    int swaps = 0;
};

// A thread that has taken its name by the time the constructor returns, and
// lives until the destructor.
struct ThreadNamedNow {
    explicit ThreadNamedNow(const char* name) {
        thread = std::thread([this, name] {
            pthread_setname_np(pthread_self(), name);
            std::unique_lock<std::mutex> lock(mutex);
            id = gettid();
            changed.notify_all();
            changed.wait(lock, [this] { return ending; });
        });
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return id != 0; });
    }
    ~ThreadNamedNow() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ending = true;
        }
        changed.notify_all();
        thread.join();
    }

    std::mutex mutex;
    std::condition_variable changed;
    pid_t id = 0;
    bool ending = false;
    std::thread thread;
};

bool isBackground(QRgb p) { return QColor(p) == kBackground; }
bool isBlack(QRgb p) { return (p & 0xffffff) == 0; }

int count(const QImage& image, const std::function<bool(QRgb)>& test) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += test(image.pixel(x, y));
    return n;
}

// Share of pixels (after a 4 x 4 smoothing) whose colours lie close: two
// pictures of the same cloud differ only where points fall on pixel edges.
double similarity(const QImage& a, const QImage& b) {
    const QImage sa = a.scaled(a.size() / 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage sb = b.scaled(b.size() / 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    int close = 0;
    for (int y = 0; y < sa.height(); ++y) {
        for (int x = 0; x < sa.width(); ++x) {
            const QRgb p = sa.pixel(x, y), q = sb.pixel(x, y);
            close += std::abs(qRed(p) - qRed(q)) <= 40 && std::abs(qGreen(p) - qGreen(q)) <= 40 &&
                     std::abs(qBlue(p) - qBlue(q)) <= 40;
        }
    }
    return double(close) / (sa.width() * sa.height());
}

// The plane without its left quarter, so that no flip of the picture looks
// like the picture itself.
std::unique_ptr<CFrameData> asymmetricPlane() {
    auto frame = tiltedPlaneFrame(kWidth, kHeight, 1.0, 4.0);
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth / 4; ++c) frame->confidence[r * kWidth + c] = 0;
    return frame;
}

class GlViewDraw : public ::testing::Test {
protected:
    void SetUp() override {
        GuiModel& m = *GuiModel::instance();
        m.setResolution(QVector2D(kWidth, kHeight));
        m.boardRotation = 0;
        m.mirrorView = false;
        m.showCross = false;
        m.dotAutoZoom = false;
        m.setDotSize(1);
        m.backgroundColor.store(kBackground);
        // Colours from 1 m (red) to 4 m (blue) over the full 0..6 m range.
        m.minDistanceLevel = 0;
        m.maxDistanceLevel = 32768;
        m.minColorLevel = 1.0 / 6;
        m.maxColorLevel = 4.0 / 6;
        m.confidenceLevel = 5;
        setCursorSource(&stillCursor);
        InputState::instance().clear();
    }
    void TearDown() override { setCursorSource(nullptr); }

    // Into the shared cloud, as the capture thread's display step does.
    static void show(ShownView& view, const CFrameData& frame) {
        SceneVertexArray::instance().invalidate();
        view.window->scene()->processFrame(&frame);
    }
};

}  // namespace

TEST_F(GlViewDraw, PlaneIsRedNearAndBlueFarOnTheBackgroundWithTheCrossOnlyWhileShown) {
    GuiModel& m = *GuiModel::instance();
    const auto frame = tiltedPlaneFrame(kWidth, kHeight, 1.0, 4.0);
    ShownView view;
    m.showCross = true;
    show(view, *frame);
    const QImage crossed = view.paint();
    save(crossed, "plane_cross");
    m.showCross = false;
    show(view, *frame);
    const QImage plain = view.paint();
    save(plain, "plane_no_cross");

    const auto green = [](QRgb p) { return (p & 0xffffff) == 0x00ff00; };
    EXPECT_GT(count(crossed, green), 100) << "the cross's green axis";
    EXPECT_EQ(count(plain, green), 0);

    // The top rows of the cloud are near (1 m), the bottom rows far (4 m).
    int top = -1, bottom = -1;
    for (int y = 0; y < plain.height(); ++y) {
        if (count(plain.copy(0, y, plain.width(), 1), [](QRgb p) { return !isBackground(p); }) > 0) {
            if (top < 0) top = y;
            bottom = y;
        }
    }
    ASSERT_GE(top, 0) << "nothing drawn";
    const auto meanOfRows = [&](int from, int to, int (*channel)(QRgb)) {
        double sum = 0;
        int n = 0;
        for (int y = from; y <= to; ++y)
            for (int x = 0; x < plain.width(); ++x)
                if (!isBackground(plain.pixel(x, y))) sum += channel(plain.pixel(x, y)), ++n;
        return n ? sum / n : 0.0;
    };
    EXPECT_GT(meanOfRows(top, top + 10, qRed), 120);
    EXPECT_LT(meanOfRows(top, top + 10, qBlue), 10);
    EXPECT_GT(meanOfRows(bottom - 10, bottom, qBlue), 200);
    EXPECT_LT(meanOfRows(bottom - 10, bottom, qRed), 10);
    // Each point in its own colour, untouched on its way to the screen: every
    // pixel drawn has exactly the colour of one of the points.
    std::set<QRgb> pointColours;
    {
        SceneVertexArray& array = SceneVertexArray::instance();
        std::lock_guard<std::mutex> locker(array.mutex());
        for (uint64_t i = 0; i < array.pointCount(); ++i) {
            const SceneVertex& v = array.vertices()[i];
            const auto eight = [&v](float c) { return qRound(c * v.alpha * 255); };
            pointColours.insert(qRgb(eight(v.red), eight(v.green), eight(v.blue)));
        }
    }
    EXPECT_GT(pointColours.size(), 100u);
    EXPECT_EQ(count(plain, [&](QRgb p) { return !isBackground(p) && !pointColours.count(p | 0xff000000); }), 0);
    // Above the near end and in the corners: the background.
    EXPECT_TRUE(isBackground(plain.pixel(0, 0)));
    EXPECT_TRUE(isBackground(plain.pixel(plain.width() - 1, 0)));
    EXPECT_GT(top, 5);

    // Without a background setting (an invalid colour): black.
    m.backgroundColor.store(QColor());
    const QImage unset = view.paint();
    save(unset, "plane_unset_background");
    EXPECT_TRUE(isBlack(unset.pixel(0, 0)));
}

// Frame after frame, as the capture thread processes them into the same
// array: every paint shows the last processed frame, whether the vertices
// changed since the last paint or not.
TEST_F(GlViewDraw, EachPaintShowsTheLastProcessedFrame) {
    const auto holed = asymmetricPlane();
    const auto whole = tiltedPlaneFrame(kWidth, kHeight, 1.0, 4.0);
    ShownView view;
    show(view, *holed);
    const QImage first = view.paint();
    view.window->scene()->processFrame(whole.get());
    const QImage second = view.paint();
    const QImage again = view.paint();
    view.window->scene()->processFrame(holed.get());
    const QImage third = view.paint();
    save(second, "frame_after_frame");

    const auto drawn = [](QRgb p) { return !isBackground(p); };
    EXPECT_GT(count(second, drawn), count(first, drawn) + 1000) << "the second frame's left quarter";
    EXPECT_EQ(again, second);
    EXPECT_EQ(third, first);
}

// Mesa's rasterizer threads draw below the processing's priority: where the
// processor is short the display thins out, not the capture. Each names
// itself when it first runs; all have run once a frame has been drawn.
TEST_F(GlViewDraw, RasterizerThreadsRankBelowTheProcessing) {
    ShownView view;
    view.paint();
    const auto rasterizer = threadlist::named("llvmpipe-");
    for (const auto& t : rasterizer) EXPECT_GE(t.nice, kDisplayNice) << t.name;
    if (rasterizer.empty()) std::printf("no rasterizer threads (LP_NUM_THREADS=0?): the GUI thread draws\n");
}

// A rasterizer thread that takes its name only after the view's set-up (it
// had not run yet) draws at the display's priority too, once a frame is drawn.
TEST_F(GlViewDraw, ARasterizerThreadNamedAfterTheSetUpRanksBelowTheProcessing) {
    Window window;
    window.setFormat(OpenGLDisplay::surfaceFormat());
    window.resize(kViewSize);
    window.create();
    int swaps = 0;
    QObject::connect(&window, &QOpenGLWindow::frameSwapped, [&swaps] { ++swaps; });
    // The context and its set-up without a frame, as the first expose makes them.
    QResizeEvent resize(kViewSize, kViewSize);
    QCoreApplication::sendEvent(&window, &resize);
    ASSERT_TRUE(window.isDrawing());
    ASSERT_EQ(swaps, 0);

    // Named before the event loop runs again: after the set-up, before any frame.
    ThreadNamedNow late("llvmpipe-late");
    if (threadlist::niceOf(late.id) >= kDisplayNice) GTEST_SKIP() << "the test runs at the display's priority";

    window.show();
    GuiModel::instance()->sceneChanged = true;
    window.requestUpdate();
    ASSERT_TRUE(waitFor([&swaps] { return swaps > 0; }));
    EXPECT_GE(threadlist::niceOf(late.id), kDisplayNice);
}

TEST_F(GlViewDraw, LargerDotSizeDrawsWiderPoints) {
    GuiModel& m = *GuiModel::instance();
    // A point every 40th pixel of every 40th row; the rest have no depth.
    auto frame = tiltedPlaneFrame(kWidth, kHeight, 1.0, 4.0);
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c)
            if (r % 40 || c % 40) frame->confidence[r * kWidth + c] = 0;
    ShownView view;
    show(view, *frame);
    const auto coloured = [](QRgb p) { return !isBackground(p) && !isBlack(p); };
    const QImage one = view.paint();
    m.setDotSize(4);
    const QImage four = view.paint();
    save(one, "dots_size1");
    save(four, "dots_size4");
    const int n1 = count(one, coloured), n4 = count(four, coloured);
    EXPECT_GE(n1, 300);
    EXPECT_GT(n4, 8 * n1) << n1 << " pixels at size 1, " << n4 << " at size 4";
}

TEST_F(GlViewDraw, BoardRotationOneTurnsThePicture180Degrees) {
    GuiModel& m = *GuiModel::instance();
    const auto frame = asymmetricPlane();
    ShownView view;
    show(view, *frame);
    const QImage upright = view.paint();
    m.boardRotation = 1;
    const QImage turned = view.paint();
    save(upright, "rotation0");
    save(turned, "rotation1");
    EXPECT_GT(similarity(turned, upright.mirrored(true, true)), 0.97);
    EXPECT_LT(similarity(turned, upright), 0.8);
}

TEST_F(GlViewDraw, MirrorTwiceGivesThePictureBackAndARotationBetweenFlipsBothAxes) {
    GuiModel& m = *GuiModel::instance();
    m.boardRotation = 1;
    const auto frame = asymmetricPlane();
    QImage reference90;
    {
        // Board rotation 2 without any mirror change.
        m.boardRotation = 2;
        ShownView view;
        show(view, *frame);
        reference90 = view.paint();
        m.boardRotation = 1;
    }
    ShownView view;
    show(view, *frame);
    const QImage before = view.paint();
    m.mirrorView = true;
    const QImage mirrored = view.paint();
    m.mirrorView = false;
    const QImage back = view.paint();
    save(before, "mirror_before");
    save(mirrored, "mirror_once");
    save(back, "mirror_twice");
    EXPECT_GT(similarity(mirrored, before.mirrored(true, false)), 0.97);
    EXPECT_LT(similarity(mirrored, before), 0.8);
    EXPECT_EQ(back, before);

    m.mirrorView = true;
    view.paint();
    m.boardRotation = 2;
    view.paint();
    m.mirrorView = false;
    const QImage flipped = view.paint();
    save(reference90, "rotation2");
    save(flipped, "rotation2_flipped_both");
    EXPECT_GT(similarity(flipped, reference90.mirrored(true, true)), 0.97);
    EXPECT_LT(similarity(flipped, reference90), 0.8);
}

TEST_F(GlViewDraw, InvalidPointsAreBlackAtTheOrigin) {
    GuiModel& m = *GuiModel::instance();
    m.setDotSize(4);
    // A hole of pixels below the confidence threshold around the centre,
    // where the cloud crosses the view axis.
    auto holed = tiltedPlaneFrame(kWidth, kHeight, 1.0, 4.0);
    for (int r = kHeight / 2 - 40; r < kHeight / 2 + 40; ++r)
        for (int c = kWidth / 2 - 40; c < kWidth / 2 + 40; ++c) holed->confidence[r * kWidth + c] = 0;
    const auto whole = tiltedPlaneFrame(kWidth, kHeight, 1.0, 4.0);
    ShownView view;
    show(view, *holed);
    const QImage hole = view.paint();
    show(view, *whole);
    const QImage full = view.paint();
    save(hole, "invalid_points");
    save(full, "invalid_points_none");

    const int cx = hole.width() / 2, cy = hole.height() / 2;
    for (QPoint p : {QPoint(cx - 1, cy - 1), QPoint(cx, cy), QPoint(cx - 2, cy), QPoint(cx + 1, cy - 2)}) {
        EXPECT_TRUE(isBlack(hole.pixel(p))) << "origin pixel " << p.x() << "," << p.y();
        EXPECT_FALSE(isBlack(full.pixel(p))) << "origin pixel " << p.x() << "," << p.y() << " of the whole plane";
    }
    // Around the origin, inside the hole: the background.
    for (QPoint p : {QPoint(cx - 6, cy), QPoint(cx + 6, cy), QPoint(cx, cy - 6), QPoint(cx, cy + 6)})
        EXPECT_TRUE(isBackground(hole.pixel(p))) << p.x() << "," << p.y();
}

TEST_F(GlViewDraw, MainWindowGetsEscapeAndOneF11PerMiddleClick) {
    ShownView view;
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(view.window, &escape);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(view.window, &release);
    EXPECT_EQ(view.top.keys, std::vector<int>{Qt::Key_Escape});

    const auto click = [&](int keysBefore) {
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(20, 20), Qt::MiddleButton, Qt::MiddleButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(view.window, &press);
        // The view's timer sees the button held over two updates: F11.
        ASSERT_TRUE(waitFor([&] { return int(view.top.keys.size()) > keysBefore; })) << "no F11";
        // Held for 40 more updates: nothing more.
        for (int i = 0; i < 40; ++i) view.window->update();
        QMouseEvent up(QEvent::MouseButtonRelease, QPointF(20, 20), Qt::MiddleButton, Qt::NoButton,
                       Qt::NoModifier);
        QCoreApplication::sendEvent(view.window, &up);
        ASSERT_TRUE(waitFor([] { return InputState::instance().buttonState(Qt::MiddleButton) == InputState::Up; }));
    };
    click(1);
    EXPECT_EQ(view.top.keys, (std::vector<int>{Qt::Key_Escape, Qt::Key_F11}));
    click(2);
    EXPECT_EQ(view.top.keys, (std::vector<int>{Qt::Key_Escape, Qt::Key_F11, Qt::Key_F11}));
}

TEST(GlShaderProgram, SaysWhyItCannotBeBuilt) {
    initProgramResources();
    QSurfaceFormat format = OpenGLDisplay::surfaceFormat();
    QOpenGLContext context;
    context.setFormat(format);
    ASSERT_TRUE(context.create());
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    ASSERT_TRUE(context.makeCurrent(&surface));

    QTemporaryDir dir;
    const auto file = [&](const char* name, const char* text) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return f.fileName();
    };
    const QString broken = file("broken.vert", "#version 330\nvoid main() { gl_Position = undefinedName; }\n");
    const QString noMain = file("nomain.frag", "#version 330\nout vec4 fColor;\nvoid paint() { fColor = vec4(1.0); }\n");
    struct Case {
        const char* name;
        QString vertex, fragment;
        const char* reason;  // empty: builds
    } cases[] = {
        {"the program's shaders", Window::kVertexShader, Window::kFragmentShader, ""},
        {"missing file", ":/shaders/none.vert", Window::kFragmentShader, "cannot be read"},
        {"compile error", broken, Window::kFragmentShader, "does not compile"},
        {"link error: no main", Window::kVertexShader, noMain, "do not link"},
    };
    for (const Case& c : cases) {
        OpenGLShaderProgram program;
        QString reason;
        const bool built = program.buildFromFiles(c.vertex, c.fragment, &reason);
        EXPECT_EQ(built, *c.reason == 0) << c.name << ": " << reason.toStdString();
        EXPECT_TRUE(reason.contains(c.reason)) << c.name << ": " << reason.toStdString();
        if (!built) {
            EXPECT_TRUE(reason.contains(QFileInfo(c.vertex).fileName())) << c.name;
        }
    }
    context.doneCurrent();
}

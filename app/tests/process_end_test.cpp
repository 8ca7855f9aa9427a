// The end without the window's close, from whichever thread calls exit
// (endProcess, which the program exports as its exit): the work runs once on
// the GUI thread, never waits for the thread that called exit, ends within
// its bound, and does nothing in a forked child. Each case ends its process:
// it runs in a death test's process of its own, whose SIGALRM cuts a hang.
// A main of its own, without the GUI tests' fresh settings store: each case's
// process ends without destructors and would leave that folder behind
// (nothing here writes settings).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QThreadPool>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "cameramirova.h"
#include "cframedata.h"
#include "cthreadcaptureMirova.h"
#include "fake_camera.h"
#include "global_pool.h"
#include "guimodel.h"
#include "library_teardown.h"
#include "log_capture.h"
#include "process_end.h"
#include "stand_in_scene.h"
#include "wait_for.h"

namespace {

// The bound of the cases whose work ends: far above any delay.
constexpr std::chrono::milliseconds kNoBound = std::chrono::minutes(10);

void cutAHang() { alarm(OvidexTesting::kHangMs / 1000); }

// Where the work runs, on standard error, which the death test reads.
void sayWhere(std::thread::id gui, const char* what) {
    std::fprintf(stderr, "%s on the %s thread\n", what, std::this_thread::get_id() == gui ? "GUI" : "other");
}

// The work as the window's: the capture ended, said with where it ran.
std::function<void()> endTheCapture(CThreadCaptureMirova*& capture) {
    return [&capture, gui = std::this_thread::get_id()] {
        sayWhere(gui, "work");
        capture->endWithoutTheWindow();
        std::fprintf(stderr, "capture ended\n");
    };
}

// The display's thread, which the end waits for, calls exit; or a worker does
// while the display's thread waits for the GUI thread to take a hand-over,
// and the GUI thread calls exit too, before it has served anything.
void endWithTheDisplaysThread(bool displayCalls) {
    cutAHang();
    CThreadCaptureMirova thread;
    CThreadCaptureMirova* capture = &thread;
    const WorkBeforeExit work(endTheCapture(capture), kNoBound);
    if (displayCalls) {
        QObject::connect(capture, &CThreadCaptureMirova::InitSensorFinished, [] { endProcess(3); });
        capture->start();
        QCoreApplication::exec();
        return;
    }
    QObject::connect(capture, &CThreadCaptureMirova::InitSensorFinished, qApp, [] {},
                     Qt::BlockingQueuedConnection);
    LogCapture log;
    capture->start();
    std::thread([] { endProcess(3); }).detach();
    while (!log.has(google::GLOG_ERROR, "Ending with status 3 ")) std::this_thread::yield();
    endProcess(4);
}

// The board's thread calls exit in the middle of a start, while the GUI
// thread waits for that start serving events.
void endWithTheBoardsThread() {
    cutAHang();
    OvidexTesting::ScopedFakeCamera fake;
    OvidexTesting::StandInScene scene;
    CameraMirova camera(&scene);
    camera.initCaptureThread();
    CThreadCaptureMirova* capture = camera.captureThread();
    const WorkBeforeExit work(endTheCapture(capture), kNoBound);
    GuiModel* model = GuiModel::instance();
    model->sourceName.store("Live");
    model->selectedProfile = 0;
    model->hwAcceleratorIndex = 0;
    capture->setStartStepHook([](int step) {
        if (step == 50) endProcess(3);
    });
    model->ToogleRanging();
    std::fprintf(stderr, "the start returned\n");
}

std::atomic<pthread_t> g_poolThread{};
void exitOnSignal(int) { endProcess(3); }

// A thread of the global pool calls exit, which the end waits for (its
// tasks): in a recording task, in the middle of the frame's write, which the
// display's thread waits for before it ends, and so does the next one's,
// queued behind it on a pool of one thread; in one of the write's jobs on
// another pool thread, which the recording task waits for; or idle (a
// library's signal handler there).
enum class PoolThread { kInARecording, kInAWriteJob, kIdle };

void endWithAPoolThread(PoolThread where) {
    cutAHang();
    CThreadCaptureMirova thread;
    CThreadCaptureMirova* capture = &thread;
    const WorkBeforeExit work(endTheCapture(capture), kNoBound);
    if (where == PoolThread::kInARecording) {
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        capture->setFrameRecorder([](CFrameData*) { endProcess(3); });
        GuiModel::instance()->recordingFrames = 2;
        capture->enqueueFrame(new CFrameData());
        capture->enqueueFrame(new CFrameData());
    } else if (where == PoolThread::kInAWriteJob) {
        // The recording task and the two jobs' threads. The first job waits
        // until another pool thread has taken the second, which exits there.
        QThreadPool::globalInstance()->setMaxThreadCount(3);
        capture->setFrameRecorder([](CFrameData*) {
            static std::atomic<bool> secondTaken{false};
            const int sum = runOnPoolInOrder({[] {
                                                  while (!secondTaken.load()) std::this_thread::yield();
                                                  return 0;
                                              },
                                              [] {
                                                  secondTaken = true;
                                                  endProcess(3);
                                                  return 0;
                                              }});
            if (sum != -1) {
                std::fprintf(stderr, "the write's jobs gave %d, not the exit's -1\n", sum);
                _exit(9);
            }
        });
        GuiModel::instance()->recordingFrames = 1;
        capture->enqueueFrame(new CFrameData());
    } else {
        startOnGlobalPool([] { g_poolThread = pthread_self(); });
        while (!g_poolThread.load() || QThreadPool::globalInstance()->activeThreadCount() != 0)
            std::this_thread::yield();
        signal(SIGUSR1, exitOnSignal);
        pthread_kill(g_poolThread.load(), SIGUSR1);
    }
    capture->start();
    QCoreApplication::exec();
}

TEST(ProcessEnd, AnExitOnAThreadTheEndWaitsForEndsItOnTheGuiThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* const done = "work on the GUI thread\n(.*\n)?capture ended\n";
    EXPECT_EXIT(endWithTheDisplaysThread(true), ::testing::ExitedWithCode(3), done) << "the display's thread";
    // The first caller's status.
    EXPECT_EXIT(endWithTheDisplaysThread(false), ::testing::ExitedWithCode(3), done)
        << "a worker, then the GUI thread";
    EXPECT_EXIT(endWithTheBoardsThread(), ::testing::ExitedWithCode(3), done) << "the board's thread";
    EXPECT_EXIT(endWithAPoolThread(PoolThread::kInARecording), ::testing::ExitedWithCode(3), done)
        << "a pool thread, recording";
    EXPECT_EXIT(endWithAPoolThread(PoolThread::kInAWriteJob), ::testing::ExitedWithCode(3), done)
        << "a pool thread, in a recording's write job";
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds a signal until its thread next calls a function
    // that it intercepts: the idle pool thread's wait is none.
    EXPECT_EXIT(endWithAPoolThread(PoolThread::kIdle), ::testing::ExitedWithCode(3), done) << "a pool thread, idle";
#endif
}

// Past the bound the process ends with the first caller's status, and says
// so: the work holds (a board call that never returns), or a worker's exit
// waits for a GUI thread that never takes it.
void endPastTheBound(bool workHolds) {
    cutAHang();
    const WorkBeforeExit work(
        [] {
            for (;;) pause();
        },
        std::chrono::milliseconds(100));
    if (workHolds) endProcess(5);
    std::thread([] { endProcess(5); }).detach();
    for (;;) pause();
}

TEST(ProcessEnd, PastItsBoundTheProcessEndsWithWhatIsDone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool workHolds : {true, false}) {
        SCOPED_TRACE(workHolds ? "the work holds" : "the GUI thread never takes the end");
        EXPECT_EXIT(endPastTheBound(workHolds), ::testing::ExitedWithCode(5), "did not end within 100 ms");
    }
}

// A forked child that calls exit ends with its status and leaves the work
// alone (the check is the one a vforked child meets, before it touches the
// parent's memory): the program's own exit still runs it.
void endInChildren() {
    cutAHang();
    int ranInAChild[2];
    if (pipe2(ranInAChild, O_NONBLOCK) != 0) _exit(10);
    const pid_t program = getpid();
    const WorkBeforeExit work(
        [&] {
            if (getpid() == program) {
                std::fprintf(stderr, "work ran in the program\n");
            } else if (write(ranInAChild[1], "w", 1) != 1) {
                _exit(11);
            }
        },
        kNoBound);
    const pid_t child = fork();
    if (child == 0) endProcess(7);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 7) {
        std::fprintf(stderr, "the child did not end with its status\n");
        _exit(12);
    }
    char seen = 0;
    if (read(ranInAChild[0], &seen, 1) == 1) {
        std::fprintf(stderr, "the work ran in a child\n");
        _exit(13);
    }
    endProcess(2);
}

TEST(ProcessEnd, InAChildTheWorkIsLeftAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(endInChildren(), ::testing::ExitedWithCode(2), "work ran in the program\n");
}

}  // namespace

int main(int argc, char** argv) {
    checkLeaksBeforeLibraryTeardown();
    qputenv("QT_QPA_PLATFORM", "minimal");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

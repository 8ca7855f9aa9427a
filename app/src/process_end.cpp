#include "process_end.h"

#include <QObject>
#include <glog/logging.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "global_pool.h"
#include "library_teardown.h"

namespace {

enum class Stage { kIdle, kHandedOver, kRunning, kDone };

struct End {
    std::mutex lock;  // guards what follows
    std::condition_variable changed;
    std::function<void()> work;
    std::chrono::milliseconds bound{0};
    std::thread::id home;                 // the work's thread
    std::unique_ptr<QObject> homeObject;  // a hand-over reaches that thread through its events,
    std::unique_ptr<Mailbox> toHome;      // posted so that the race checker sees it handed over
    Stage stage = Stage::kIdle;
    int status = 0;                       // the first caller's
    std::vector<std::thread::id> inExit;  // the callers that wait for the end
};

// Never destroyed: threads wait on it while the library's exit runs.
End& theEnd() {
    static End* const end = new End;
    return *end;
}

// The process that set the work up: a forked child has a copy of it (after
// vfork, the parent's own), which is none of its business.
std::atomic<pid_t> g_program{0};

[[noreturn]] void waitForTheEnd() {
    for (;;) pause();
}

[[noreturn]] void libraryExit(int status) {
    using Exit = void (*)(int);
    static const auto next = reinterpret_cast<Exit>(dlsym(RTLD_NEXT, "exit"));
    if (next) next(status);
    std::fflush(nullptr);
    _exit(status);
}

// Past the bound (the work holds on a board that does not answer, or its
// thread never takes the hand-over) the process ends with what is done.
void bound(std::chrono::milliseconds limit, int status) {
    try {
        std::thread([limit, status] {
            End& end = theEnd();
            {
                std::unique_lock<std::mutex> lock(end.lock);
                if (end.changed.wait_for(lock, limit, [&] { return end.stage == Stage::kDone; })) return;
            }
            LOG(ERROR) << "What the close finishes did not end within " << limit.count()
                       << " ms: the process ends now, with only what the lines before say done";
            _exit(status);
        }).detach();
    } catch (const std::system_error& e) {
        LOG(ERROR) << "The end without the window's close has no bound: " << e.what();
    }
}

// Runs the work once on its thread, and returns there the status to end
// with. Any other thread hands the end over and waits for it.
int finish(int status) {
    End& end = theEnd();
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(end.lock);
    switch (end.stage) {
        case Stage::kIdle:
            if (!end.work) return status;
            end.stage = Stage::kHandedOver;
            end.status = status;
            LOG(ERROR) << "Ending with status " << status << " without the window's close: saving the "
                       << "settings and stopping the capture first";
            bound(end.bound, status);
            if (self != end.home) end.toHome->post([status] { endProcess(status); });
            [[fallthrough]];
        case Stage::kHandedOver:
            if (self != end.home) break;
            end.stage = Stage::kRunning;
            {
                const auto work = std::exchange(end.work, nullptr);
                lock.unlock();
                work();
                // Their libraries' exit handlers follow (a detection brings
                // the board up and down through the same libraries).
                waitForGlobalPoolTasks();
                lock.lock();
            }
            end.stage = Stage::kDone;
            end.changed.notify_all();
            LOG(ERROR) << "What the close finishes is done: the process ends with status " << end.status;
            return end.status;
        case Stage::kRunning:  // from within the work: the exit goes on
        case Stage::kDone:
            if (self == end.home) return end.status;
            break;
    }
    end.inExit.push_back(self);
    lock.unlock();
    leaveGlobalPoolTaskForExit();
    waitForTheEnd();
}

}  // namespace

WorkBeforeExit::WorkBeforeExit(std::function<void()> work, std::chrono::milliseconds bound) {
    End& end = theEnd();
    std::lock_guard<std::mutex> lock(end.lock);
    end.work = std::move(work);
    end.bound = bound;
    end.home = std::this_thread::get_id();
    end.homeObject = std::make_unique<QObject>();
    end.toHome = std::make_unique<Mailbox>(end.homeObject.get());
    g_program = getpid();
}

WorkBeforeExit::~WorkBeforeExit() {
    End& end = theEnd();
    std::unique_lock<std::mutex> lock(end.lock);
    // An exit on another thread came just before: it waits for this one.
    if (end.stage == Stage::kHandedOver) {
        const int status = end.status;
        lock.unlock();
        endProcess(status);
    }
    end.work = nullptr;
    end.toHome->close();
    end.toHome.reset();
    end.homeObject.reset();
}

// The ways into the end, and the thread each runs on:
// - the window's close (its button, the window system's request, SIGINT,
//   SIGTERM or SIGHUP through the signal thread's pipe): the GUI thread, then
//   main's return; the work is gone by then;
// - Qt's or Xlib's exit(1) when the X connection is lost: the GUI thread;
// - a library's exit on any other thread: the display thread (also the
//   scene's processing), the board's thread (a start or stop), a pool thread
//   idle or in a task (scene tiles, a recording's writes, a detection); it
//   hands the end to the GUI thread and waits here for good;
// - a termination signal before the window, a second Ctrl-C: the signal
//   thread, which ends the process at once without coming here;
// - an exit on another thread just before the window's close ended: the GUI
//   thread, from ~WorkBeforeExit;
// - past the bound: the bound's thread, at once;
// - a forked child's exit: the library's exit only.
void endProcess(int status) {
    const pid_t program = g_program.load();
    if (program == 0 || program == getpid()) {
        status = finish(status);
        checkLeaksNow();
    }
    libraryExit(status);
}

bool waitsInExit(std::thread::id thread) {
    End& end = theEnd();
    std::lock_guard<std::mutex> lock(end.lock);
    return std::find(end.inExit.begin(), end.inExit.end(), thread) != end.inExit.end();
}

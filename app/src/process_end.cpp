#include "process_end.h"

#include <QMetaObject>
#include <QObject>
#include <glog/logging.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "global_pool.h"
#include "library_teardown.h"

namespace {

enum class Stage { kIdle, kHandedOver, kRunning, kDone };

struct End {
    std::mutex lock;  // guards what follows
    std::condition_variable changed;
    std::function<void(const ExitCaller&)> work;
    std::chrono::milliseconds bound{0};
    std::thread::id home;                 // the work's thread
    std::unique_ptr<QObject> homeObject;  // a hand-over reaches that thread through its events
    Stage stage = Stage::kIdle;
    ExitCaller caller;  // the first
    int status = 0;     // the first caller's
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
                       << " ms: the process ends without the rest";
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
            end.caller = {self, onGlobalPool()};
            end.status = status;
            LOG(ERROR) << "Ending with status " << status << " without the window's close: the capture is stopped "
                       << "and the settings saved first";
            bound(end.bound, status);
            if (self != end.home)
                QMetaObject::invokeMethod(end.homeObject.get(), [status] { endProcess(status); },
                                          Qt::QueuedConnection);
            [[fallthrough]];
        case Stage::kHandedOver:
            if (self != end.home) break;
            end.stage = Stage::kRunning;
            {
                const auto work = std::exchange(end.work, nullptr);
                const ExitCaller caller = end.caller;
                lock.unlock();
                work(caller);
                lock.lock();
            }
            end.stage = Stage::kDone;
            end.changed.notify_all();
            return end.status;
        case Stage::kRunning:  // from within the work: the exit goes on
        case Stage::kDone:
            if (self == end.home) return end.status;
            break;
    }
    lock.unlock();
    waitForTheEnd();
}

}  // namespace

WorkBeforeExit::WorkBeforeExit(std::function<void(const ExitCaller&)> work, std::chrono::milliseconds bound) {
    End& end = theEnd();
    std::lock_guard<std::mutex> lock(end.lock);
    end.work = std::move(work);
    end.bound = bound;
    end.home = std::this_thread::get_id();
    end.homeObject = std::make_unique<QObject>();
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
    end.homeObject.reset();
}

void endProcess(int status) {
    const pid_t program = g_program.load();
    if (program == 0 || program == getpid()) {
        status = finish(status);
        checkLeaksNow();
    }
    libraryExit(status);
}

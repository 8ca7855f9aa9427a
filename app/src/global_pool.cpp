#include "global_pool.h"

#include <QMetaObject>
#include <QObject>
#include <QRunnable>
#include <QThreadPool>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace {

std::mutex handOver;

// The tasks started and not yet ended (nor left for an exit).
struct Tasks {
    std::mutex lock;  // guards what follows
    std::condition_variable changed;
    int count = 0;
};

// Never destroyed: a task may end while the exit handlers run.
Tasks& tasks() {
    static Tasks* const all = new Tasks;
    return *all;
}

void taskEnded() {
    Tasks& all = tasks();
    std::lock_guard<std::mutex> lock(all.lock);
    --all.count;
    all.changed.notify_all();
}

// The caller's task's ifInExit, while the task runs.
thread_local std::function<void()>* g_ifInExit = nullptr;

// Reads its task only after taking the lock that the starter held while it
// made the task, so the hand-over is ordered for ThreadSanitizer as well.
class OrderedTask : public QRunnable {
public:
    OrderedTask(std::function<void()> task, std::function<void()> ifInExit)
        : task_(std::move(task)), ifInExit_(std::move(ifInExit)) {}
    void run() override {
        { std::lock_guard<std::mutex> ordered(handOver); }
        g_ifInExit = &ifInExit_;
        task_();
        g_ifInExit = nullptr;
        taskEnded();
    }

private:
    std::function<void()> task_;
    std::function<void()> ifInExit_;
};

}  // namespace

void startOnGlobalPool(std::function<void()> task, std::function<void()> ifInExit) {
    {
        Tasks& all = tasks();
        std::lock_guard<std::mutex> lock(all.lock);
        ++all.count;
    }
    std::lock_guard<std::mutex> lock(handOver);
    // Deleted by the pool.
    QThreadPool::globalInstance()->start(new OrderedTask(std::move(task), std::move(ifInExit)));
}

void waitForGlobalPool() {
    QThreadPool::globalInstance()->waitForDone();
    std::lock_guard<std::mutex> ordered(handOver);
}

void waitForGlobalPoolTasks() {
    Tasks& all = tasks();
    std::unique_lock<std::mutex> lock(all.lock);
    all.changed.wait(lock, [&all] { return all.count == 0; });
}

void leaveGlobalPoolTaskForExit() {
    std::function<void()>* const ifInExit = std::exchange(g_ifInExit, nullptr);
    if (!ifInExit) return;
    // The pool no longer counts the thread: the tasks still queued start on
    // others, however many threads wait in exit.
    QThreadPool::globalInstance()->releaseThread();
    if (*ifInExit) (*ifInExit)();
    taskEnded();
}

int runOnPoolInOrder(std::vector<std::function<int()>> jobs) {
    enum State : char { Waiting, Running, Done };
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::vector<std::function<int()>> jobs;
        std::vector<State> state;
        std::vector<int> results;
        void finish(size_t i, int result) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                results[i] = result;
                state[i] = Done;
            }
            done.notify_all();
        }
    };
    auto shared = std::make_shared<Shared>();
    shared->state.assign(jobs.size(), Waiting);
    shared->results.assign(jobs.size(), 0);
    shared->jobs = std::move(jobs);
    // Claims and runs job i; false when another thread has claimed it.
    auto run = [](Shared& s, size_t i) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.state[i] != Waiting) return false;
            s.state[i] = Running;
        }
        s.finish(i, s.jobs[i]());
        return true;
    };
    const size_t count = shared->jobs.size();
    for (size_t i = 0; i < count; ++i) {
        // A job whose thread waits in exit has failed.
        startOnGlobalPool([shared, run, i] { run(*shared, i); }, [shared, i] { shared->finish(i, -1); });
    }
    int sum = 0;
    for (size_t i = 0; i < count; ++i) {
        run(*shared, i);
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->done.wait(lock, [&] { return shared->state[i] == Done; });
        sum += shared->results[i];
    }
    return sum;
}

namespace {

// A posted function. It runs in the receiver's thread and is read and
// destroyed there (also when it never runs) only after the hand-over lock,
// which the poster held after making it.
class OrderedCall {
public:
    explicit OrderedCall(std::function<void()> function)
        : function_(std::make_unique<std::function<void()>>(std::move(function))) {}
    OrderedCall(OrderedCall&&) = default;
    ~OrderedCall() {
        if (!function_) return;  // moved from
        std::lock_guard<std::mutex> ordered(handOver);
        function_.reset();
    }
    void operator()() {
        { std::lock_guard<std::mutex> ordered(handOver); }
        (*function_)();
    }

private:
    std::unique_ptr<std::function<void()>> function_;
};

}  // namespace

void Mailbox::close() {
    std::lock_guard<std::mutex> lock(handOver);
    receiver_ = nullptr;
}

bool Mailbox::post(std::function<void()> function) {
    OrderedCall call(std::move(function));
    std::lock_guard<std::mutex> lock(handOver);
    if (!receiver_) return false;
    QMetaObject::invokeMethod(receiver_, std::move(call), Qt::QueuedConnection);
    return true;
}

#include "global_pool.h"

#include <QMetaObject>
#include <QObject>
#include <QRunnable>
#include <QThreadPool>

#include <memory>
#include <mutex>
#include <utility>

namespace {

std::mutex handOver;
thread_local bool g_onGlobalPool = false;

// Reads its task only after taking the lock that the starter held while it
// made the task, so the hand-over is ordered for ThreadSanitizer as well.
class OrderedTask : public QRunnable {
public:
    explicit OrderedTask(std::function<void()> task) : task_(std::move(task)) {}
    void run() override {
        { std::lock_guard<std::mutex> ordered(handOver); }
        g_onGlobalPool = true;
        task_();
        g_onGlobalPool = false;
    }

private:
    std::function<void()> task_;
};

}  // namespace

void startOnGlobalPool(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(handOver);
    QThreadPool::globalInstance()->start(new OrderedTask(std::move(task)));  // deleted by the pool
}

void waitForGlobalPool() {
    QThreadPool::globalInstance()->waitForDone();
    std::lock_guard<std::mutex> ordered(handOver);
}

bool onGlobalPool() { return g_onGlobalPool; }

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

#include "global_pool.h"

#include <QRunnable>
#include <QThreadPool>

#include <mutex>
#include <utility>

namespace {

std::mutex handOver;

// Reads its task only after taking the lock that the starter held while it
// made the task, so the hand-over is ordered for ThreadSanitizer as well.
class OrderedTask : public QRunnable {
public:
    explicit OrderedTask(std::function<void()> task) : task_(std::move(task)) {}
    void run() override {
        { std::lock_guard<std::mutex> ordered(handOver); }
        task_();
    }

private:
    std::function<void()> task_;
};

}  // namespace

void startOnGlobalPool(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(handOver);
    QThreadPool::globalInstance()->start(new OrderedTask(std::move(task)));  // deleted by the pool
}

#include "global_pool.h"

#include <QThreadPool>

#include <mutex>
#include <utility>

void startOnGlobalPool(std::function<void()> task) {
    static std::mutex handOver;
    std::lock_guard<std::mutex> lock(handOver);
    QThreadPool::globalInstance()->start([task = std::move(task)] {
        { std::lock_guard<std::mutex> ordered(handOver); }
        task();
    });
}

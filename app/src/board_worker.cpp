/*
 * Runs queued jobs one at a time, in the order posted, on a thread started by the first post.
 * Tickets are running counts: post returns the number of jobs posted so far, and a ticket is done
 * once finished_ has reached it. mutex_ guards the queue, the counters and the thread handle, and
 * changed_ wakes both the worker and blocked waiters.
 */
#include "board_worker.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <glog/logging.h>
#include <pthread.h>

#include <exception>
#include <utility>

BoardWorker::~BoardWorker() {
    {
        // Set under the lock, or the worker could test its condition, miss the notification and
        // sleep on while join waits.
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

uint64_t BoardWorker::post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
        pthread_setname_np(thread_.native_handle(), "board-work");
    }
    changed_.notify_all();
    return ++posted_;
}

bool BoardWorker::done(uint64_t ticket) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_ >= ticket;
}

bool BoardWorker::idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_ == posted_;
}

bool BoardWorker::runsOn(std::thread::id thread) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_.joinable() && thread_.get_id() == thread;
}

std::thread::id BoardWorker::threadId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_.get_id();
}

// A job must not wait for its own or a later ticket: finished_ rises only after it returns.
void BoardWorker::wait(uint64_t ticket) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return finished_ >= ticket; });
}

void BoardWorker::waitServingEvents(uint64_t ticket, const std::function<void()>& eachPass) {
    // The timer bounds each round: the end of a job posts no event.
    QTimer wake;
    wake.start(10);
    while (!done(ticket)) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (eachPass) eachPass();
    }
}

void BoardWorker::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // quit, with nothing left to run
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Unlocked while the job runs, so that post and done do not block behind it.
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            // A job that threw this still counts as finished, which releases its waiters.
            LOG(ERROR) << "Board work failed: " << e.what();
        }
        job = nullptr;  // what it holds goes before it counts as run
        lock.lock();
        ++finished_;
        changed_.notify_all();
    }
}

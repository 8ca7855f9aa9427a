#include "abstract_worker.h"

#include <glog/logging.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

namespace TofFramework {

namespace {

// The worker feeds the processing: it runs at the highest thread priority of
// the camera's threads (nice -7, as the capture thread), above everything
// that draws. Without the privilege to raise it the refusal is logged once
// per process.
constexpr int kWorkerNice = -7;

void raiseOwnPriority() {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNice) == 0) return;
    const int err = errno;
    static std::once_flag logged;
    std::call_once(logged, [err] { LOG(ERROR) << "Failed to set priority: " << std::strerror(err); });
}

}  // namespace

AbstractWorker::AbstractWorker(std::string name) : name_(std::move(name)) {}

AbstractWorker::~AbstractWorker() = default;

bool AbstractWorker::StartThread() {
    std::lock_guard<std::mutex> life(lifeMutex_);
    if (thread_) return true;
    try {
        thread_ = std::make_unique<std::thread>(&AbstractWorker::workerLoop, this);
    } catch (const std::system_error& e) {
        LOG(ERROR) << "Unable to start " << name_ << ": " << e.what();
        return false;
    }
    return true;
}

int AbstractWorker::ExitThread() {
    LOG(INFO) << "ExitThread()";
    if (workerId_.load() == std::this_thread::get_id()) {
        LOG(ERROR) << name_ << " cannot end itself";
        return -1;
    }
    std::lock_guard<std::mutex> life(lifeMutex_);
    if (!thread_) return -1;
    postMessage(std::make_unique<WorkerMessage>());
    if (thread_->joinable()) {
        LOG(INFO) << "joining...";
        thread_->join();
    }
    thread_.reset();
    return 0;
}

void AbstractWorker::postMessage(std::unique_ptr<WorkerMessage> message) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(message));
    }
    wake_.notify_one();
}

void AbstractWorker::dropPendingMessages() {
    std::deque<std::unique_ptr<WorkerMessage>> dropped;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        dropped.swap(queue_);
    }
    for (auto& m : dropped)
        if (m->type != WorkerMessage::EXIT) discardMessage(*m);
}

void AbstractWorker::workerLoop() {
    workerId_ = std::this_thread::get_id();
    // Named after the worker, as far as a thread name goes (15 characters).
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    raiseOwnPriority();
    for (;;) {
        std::unique_ptr<WorkerMessage> message;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            wake_.wait(lock, [this] { return !queue_.empty(); });
            message = std::move(queue_.front());
            queue_.pop_front();
        }
        if (message->type == WorkerMessage::EXIT) break;
        try {
            processMessage(message.get());
        } catch (const std::exception& e) {
            LOG(ERROR) << "Exception" << e.what();
        } catch (...) {
            LOG(ERROR) << "Caught exception";
        }
    }
    // Whatever was posted behind the exit message is not processed.
    dropPendingMessages();
    LOG(INFO) << "Exit thread...";
    workerId_ = std::thread::id();
}

}  // namespace TofFramework

// A thread that takes messages from a queue and handles them one at a time,
// strictly in the order they were posted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ipp_types.h"

namespace TofFramework {

// One raw frame posted for processing.
struct FrameJob {
    std::shared_ptr<QX77R4IppOpencl::Frame> raw;
    int32_t outputSetId = 0;            // the depth frame the raw frame belongs to
    std::function<void()> done;         // the raw frame is no longer read
    std::function<void(int32_t)> error;  // processing failed with the code
};

struct WorkerMessage {
    static constexpr int32_t EXIT = 0;
    static constexpr int32_t PROCESS_FRAME = 1;

    int32_t type = EXIT;
    std::unique_ptr<FrameJob> job;  // null for EXIT
};

class AbstractWorker {
public:
    explicit AbstractWorker(std::string name);
    AbstractWorker(const AbstractWorker&) = delete;
    AbstractWorker& operator=(const AbstractWorker&) = delete;
    // The derived destructor ends the thread (ExitThread) before its own
    // members go: the loop calls into them.
    virtual ~AbstractWorker();

    // Runs on the worker thread only.
    virtual int processMessage(WorkerMessage* message) = 0;

    // Posts an exit message behind everything queued and joins the thread:
    // 0, or -1 when no thread runs (or when called from the worker itself).
    int ExitThread();

protected:
    // Starts the worker when none runs; true when one runs afterwards.
    bool StartThread();
    void postMessage(std::unique_ptr<WorkerMessage> message);
    // Messages that will never be processed: those queued behind an exit
    // message (handed over on the worker as it ends) and, through
    // dropPendingMessages, those left without a worker.
    virtual void discardMessage(WorkerMessage& message) = 0;
    void dropPendingMessages();

private:
    void workerLoop();

    std::unique_ptr<std::thread> thread_;  // guarded by lifeMutex_
    std::mutex lifeMutex_;                 // serialises starting and ending the thread
    std::atomic<std::thread::id> workerId_{};
    std::deque<std::unique_ptr<WorkerMessage>> queue_;
    std::mutex queueMutex_;
    std::condition_variable wake_;
    const std::string name_;
};

}  // namespace TofFramework

// The work that reaches the board, one job after another on a thread of its
// own: a board that stops answering holds this thread, never the GUI thread,
// which waits for a job only with its event loop running.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class BoardWorker {
public:
    BoardWorker() = default;
    BoardWorker(const BoardWorker&) = delete;
    BoardWorker& operator=(const BoardWorker&) = delete;
    // Runs what was posted, then joins the thread.
    ~BoardWorker();

    // Queues the job (the thread starts with the first); the ticket tells
    // when it has run.
    uint64_t post(std::function<void()> job);
    bool done(uint64_t ticket) const;
    // No job waiting or running.
    bool idle() const;
    // The caller is the thread that runs the jobs (a job's own code).
    bool onItsThread() const { return runsOn(std::this_thread::get_id()); }
    // That thread runs the jobs.
    bool runsOn(std::thread::id thread) const;
    // The thread that runs the jobs (none before the first).
    std::thread::id threadId() const;
    // Blocks until the job has run (not on the GUI thread while it can be avoided).
    void wait(uint64_t ticket);
    // GUI thread: keeps processing events, eachPass after each round, until
    // the job has run.
    void waitServingEvents(uint64_t ticket, const std::function<void()>& eachPass = {});

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    uint64_t posted_ = 0;
    uint64_t finished_ = 0;
    bool quit_ = false;
    std::thread thread_;
};

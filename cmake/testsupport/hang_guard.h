// Code that opens what a path names must come back even when the path is a
// FIFO that nobody writes. A guard lets a test end all the same when it does
// not: once its deadline has passed, it opens the FIFOs for writing now and
// then (which lets a reader blocked on one go on) until it is destroyed, and
// says that it had to. The deadline only catches a hang: it is far beyond
// what any machine takes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class FifoHangGuard {
public:
    explicit FifoHangGuard(std::vector<std::string> fifos, std::chrono::seconds deadline = std::chrono::seconds(30))
        : thread_([this, fifos = std::move(fifos), deadline] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (wake_.wait_for(lock, deadline, [this] { return done_; })) return;
              released_ = true;
              while (!done_) {
                  for (const std::string& fifo : fifos) {
                      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                      if (fd >= 0) ::close(fd);
                  }
                  wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; });
              }
          }) {}
    ~FifoHangGuard() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    FifoHangGuard(const FifoHangGuard&) = delete;
    FifoHangGuard& operator=(const FifoHangGuard&) = delete;

    // The deadline passed: something waited on a FIFO.
    bool released() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return released_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool released_ = false;
    std::thread thread_;  // last: started once the rest is there
};

// Runs the call; a call that waits on one of the FIFOs past the deadline
// fails the test (and is released).
template <typename Call>
bool ReturnsWithoutHanging(Call&& call, const std::vector<std::string>& fifos,
                           std::chrono::seconds deadline = std::chrono::seconds(30)) {
    bool hung = false;
    {
        FifoHangGuard guard(fifos, deadline);
        call();
        hung = guard.released();
    }
    if (hung) ADD_FAILURE() << "the call waited on a FIFO for more than " << deadline.count() << " s: it hangs";
    return !hung;
}

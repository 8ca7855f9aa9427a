// Code that opens what a path names must come back even when the path is a
// FIFO that nobody writes. A guard watches this process's threads while it
// lives: a thread inside a blocking open of one of the FIFOs waits for a
// writer that never comes, so the guard says it had to release it and opens
// the FIFO for writing, which lets the thread go on and the test end. What it
// looks at is what each thread is doing, not how long anything took, so a
// slow machine is never taken for a hang.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hang_guard_detail {

// The path at addr in this process's memory, read page by page so that a
// pointer gone stale gives an empty path instead of a fault.
inline std::string ReadOwnString(unsigned long long addr) {
    std::string path;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    while (path.size() < PATH_MAX) {
        char chunk[4096];
        const size_t want = std::min(sizeof chunk, page - size_t(addr % page));
        iovec local{chunk, want};
        iovec remote{reinterpret_cast<void*>(addr), want};
        const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (got <= 0) return {};
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] == '\0') return path;
            path += chunk[i];
        }
        addr += static_cast<unsigned long long>(got);
    }
    return {};
}

// The identity of the file a thread opens, or false when the thread is not in
// an open that can wait (open or openat without O_NONBLOCK or O_PATH).
inline bool BlockingOpenOf(const std::string& task, struct stat* target) {
    std::ifstream in("/proc/self/task/" + task + "/syscall");
    long nr = -1;
    if (!(in >> nr)) return false;  // "running"
    unsigned long long args[3] = {};
    in >> std::hex;
    for (auto& arg : args) in >> arg;
    if (!in) return false;
    unsigned long long dirfd = AT_FDCWD, path = 0, flags = 0;
    if (nr == SYS_open) {
        path = args[0];
        flags = args[1];
    } else if (nr == SYS_openat) {
        dirfd = args[0];
        path = args[1];
        flags = args[2];
    } else {
        return false;
    }
    if (flags & (O_NONBLOCK | O_PATH)) return false;
    std::string name = ReadOwnString(path);
    if (name.empty()) return false;
    if (name.front() != '/') {
        const int dir = int(dirfd);
        name = (dir == AT_FDCWD ? std::string("/proc/self/cwd") : "/proc/self/fd/" + std::to_string(dir)) + "/" + name;
    }
    return ::stat(name.c_str(), target) == 0;
}

}  // namespace hang_guard_detail

class FifoHangGuard {
public:
    explicit FifoHangGuard(std::vector<std::string> fifos)
        : thread_([this, fifos = std::move(fifos)] {
              std::unique_lock<std::mutex> lock(mutex_);
              while (!wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return done_; })) {
                  if (blockedOnOneOf(fifos)) released_ = true;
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

    // A thread waited in an open of one of the FIFOs.
    bool released() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return released_;
    }

private:
    // Releases the FIFOs some thread waits to open; true when there was one.
    static bool blockedOnOneOf(const std::vector<std::string>& fifos) {
        bool blocked = false;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
            struct stat opened {};
            if (!hang_guard_detail::BlockingOpenOf(task.path().filename().string(), &opened)) continue;
            for (const std::string& fifo : fifos) {
                struct stat info {};
                if (::stat(fifo.c_str(), &info) != 0 || info.st_dev != opened.st_dev || info.st_ino != opened.st_ino)
                    continue;
                blocked = true;
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
        }
        return blocked;
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool released_ = false;
    std::thread thread_;  // last: started once the rest is there
};

// Runs the call; a call that waits to open one of the FIFOs fails the test
// (and is released).
template <typename Call>
bool ReturnsWithoutHanging(Call&& call, const std::vector<std::string>& fifos) {
    bool hung = false;
    {
        FifoHangGuard guard(fifos);
        call();
        hung = guard.released();
    }
    if (hung) ADD_FAILURE() << "the call waited to open a FIFO that nobody writes: it hangs";
    return !hung;
}

// A call that opens what a path names must come back even when the path is a
// FIFO that nobody writes. The call runs on a thread of its own; one that has
// not returned by the deadline fails the test. The deadline only catches a
// hang: it is far beyond what any machine takes. The FIFOs given are then
// opened for writing, which lets a reader blocked on one go on, and the
// thread is joined.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

template <typename Call>
bool ReturnsWithoutHanging(Call&& call, const std::vector<std::string>& fifos,
                           std::chrono::seconds deadline = std::chrono::seconds(30)) {
    auto done = std::async(std::launch::async, std::forward<Call>(call));
    if (done.wait_for(deadline) == std::future_status::ready) {
        done.get();
        return true;
    }
    ADD_FAILURE() << "the call had not returned after " << deadline.count() << " s: it hangs";
    for (const std::string& fifo : fifos) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    done.get();
    return false;
}

// Waiting in a test for what other threads or processes bring about: the
// test goes on as soon as the condition holds, however slow the machine is;
// the limit only ends a wait that would otherwise hang.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

constexpr std::chrono::milliseconds kHangLimit{30000};

// True once the condition holds; false when the limit passed first.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kHangLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

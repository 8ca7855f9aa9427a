// Waiting in a test for what other threads or processes bring about: the
// test goes on as soon as the condition holds, however slow the machine is;
// the limit only ends a wait that would otherwise hang.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <thread>
#include <utility>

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

// For work counted towards targets: what the counts still lack, summed, from
// {count, target} pairs; 0 when every count has reached its target.
inline int lacking(std::initializer_list<std::pair<int, int>> counts) {
    int sum = 0;
    for (const auto& c : counts) sum += std::max(c.second - c.first, 0);
    return sum;
}

// True once nothing is lacking (lack() gives 0 or less); false when a whole
// limit passed without lack() going down. Work that goes on, however slowly,
// is never taken for a hang.
inline bool waitWhileProgressing(const std::function<int()>& lack, std::chrono::milliseconds limit = kHangLimit) {
    int least = lack();
    auto since = std::chrono::steady_clock::now();
    for (;;) {
        const int now = lack();
        if (now <= 0) return true;
        if (now < least) {
            least = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

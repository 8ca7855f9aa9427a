// Waiting in GUI tests: the event loop runs while a test waits for something
// that other threads or the window system bring about.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "global_pool.h"

namespace OvidexTesting {

// A wait this long is taken for a hang: it only ends a test that would never
// pass, however slowly the machine runs.
constexpr int kHangMs = 30000;

// Processes GUI events until the condition holds; false when ms passed first.
inline bool waitFor(const std::function<bool()>& condition, int ms = kHangMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the action on the GUI thread and returns once it has run there, from
// another thread (the board's thread in the middle of a start, whose GUI
// thread serves events meanwhile). False when it had not run within kHangMs.
inline bool onGuiThread(std::function<void()> action) {
    struct Handover {
        std::mutex mutex;
        std::condition_variable done;
        bool ran = false;
    };
    auto handover = std::make_shared<Handover>();
    // Through a mailbox: its hand-over is ordered for ThreadSanitizer too.
    Mailbox mailbox(qApp);
    mailbox.post([handover, action = std::move(action)] {
        action();
        std::lock_guard<std::mutex> lock(handover->mutex);
        handover->ran = true;
        handover->done.notify_all();
    });
    std::unique_lock<std::mutex> lock(handover->mutex);
    // The deadline only ends a hang.
    return handover->done.wait_for(lock, std::chrono::milliseconds(kHangMs), [&] { return handover->ran; });
}

}  // namespace OvidexTesting

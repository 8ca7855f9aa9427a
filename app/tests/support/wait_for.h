// Waiting in GUI tests: the event loop runs while a test waits for something
// that other threads or the window system bring about.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <thread>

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

}  // namespace OvidexTesting

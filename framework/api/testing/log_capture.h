// Collects log lines for a test.
#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace TofTesting {

// Registered with glog from construction to destruction, so it collects the lines logged in that
// time. They can come from any thread, so mutex_ guards each access to lines_.
class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }

    // The text is bounded by length, not by a terminating zero, and is copied because glog keeps
    // it only for the call.
    void send(google::LogSeverity severity, const char*, const char*, int,
              const google::LogMessageTime&, const char* message, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(severity, std::string(message, length));
    }

    // Lines of that severity that contain the text.
    int count(google::LogSeverity severity, const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& l : lines_)
            if (l.first == severity && l.second.find(text) != std::string::npos) ++n;
        return n;
    }
    // Takes no lock of its own: count locks mutex_, which one thread must not lock twice.
    bool has(google::LogSeverity severity, const std::string& text) const {
        return count(severity, text) > 0;
    }
    std::string all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const auto& l : lines_) text += l.second + "\n";
        return text;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<google::LogSeverity, std::string>> lines_;
};

}  // namespace TofTesting

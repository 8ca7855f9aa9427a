// Collects the log lines of the code under test.
#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

// Copies the glog lines sent while the object lives, for a test to search. Construction registers
// it as a sink and destruction removes it; glog keeps just the pointer, so the object must outlive
// its registration. One mutex guards the lines, since other threads may log while the test reads.
class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }

    void send(google::LogSeverity severity, const char*, const char*, int,
              const google::LogMessageTime&, const char* message, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The length bounds the copy, as the message need not end in a null.
        lines_.push_back({severity, std::string(message, length)});
    }

    // True when a line of that severity contains the text.
    bool has(google::LogSeverity severity, const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_)
            if (l.first == severity && l.second.find(text) != std::string::npos) return true;
        return false;
    }
    // Lines of that severity that contain the text.
    int count(google::LogSeverity severity, const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        // Counts lines, not occurrences: a line holding the text twice adds one.
        for (const auto& l : lines_)
            if (l.first == severity && l.second.find(text) != std::string::npos) ++n;
        return n;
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

// The calls test doubles saw, in order; shared with the test so it outlives
// the doubles.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace TofTesting {

class CallLog {
public:
    void add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    int count(const std::string& call) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return int(std::count(calls_.begin(), calls_.end(), call));
    }
    // Position of the first such call, or -1.
    int indexOf(const std::string& call) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(calls_.begin(), calls_.end(), call);
        return it == calls_.end() ? -1 : int(it - calls_.begin());
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace TofTesting

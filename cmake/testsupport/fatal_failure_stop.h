// Makes a fatal failure stop the whole test, also inside a helper: a gtest
// ASSERT only returns from the function it is in, and a test that goes on
// after a failed set-up helper uses what the helper never made. A fatal
// failure on the thread that installed this throws testing::AssertionException,
// which gtest takes as the end of the test (TearDown still runs); failures on
// other threads keep gtest's own behaviour. Not for ASSERTs in destructors.
#pragma once

#include <gtest/gtest.h>

#include <thread>

inline void stopTestOnFatalFailure() {
    class Stop : public testing::EmptyTestEventListener {
    public:
        void OnTestPartResult(const testing::TestPartResult& result) override {
            if (result.fatally_failed() && std::this_thread::get_id() == thread_)
                throw testing::AssertionException(result);
        }

    private:
        const std::thread::id thread_ = std::this_thread::get_id();
    };
    static const bool installed = [] {
        testing::UnitTest::GetInstance()->listeners().Append(new Stop);
        return true;
    }();
    (void)installed;
}

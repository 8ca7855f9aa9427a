// Binding error texts are per thread: threads that fail at the same time
// each read back their own message.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hexlink_binding.h"

TEST(BindingErrorText, EachThreadReadsItsOwnMessage) {
  std::vector<std::thread> threads;
  std::vector<int> mismatches(3, 0);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(formatBindingError("thread %d failed at %d", t, i), kHexLinkBindingError);
        const std::string expected = "thread " + std::to_string(t) + " failed at " + std::to_string(i);
        if (CHexLinkv2::getErrorText(-4000, nullptr) != expected) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0}));
}

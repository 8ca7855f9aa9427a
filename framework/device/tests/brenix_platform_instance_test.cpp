// The process-wide capture platform made and destroyed from several threads
// at once: one object for every caller, nothing made twice, nothing leaked.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "brenix_capture_platform.h"

namespace {

TEST(PlatformInstance, OneObjectForEveryThread) {
  for (int round = 0; round < 20; ++round) {
    std::vector<BrenixCapturePlatform*> seen(8, nullptr);
    std::vector<int> whole(seen.size(), 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        seen[i] = BrenixCapturePlatform::instance();
        whole[i] = seen[i]->platform == nullptr && seen[i]->calibrationId.empty();  // made before it was handed out
      });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    for (BrenixCapturePlatform* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(whole, std::vector<int>(seen.size(), 1));
    BrenixCapturePlatform::destroyInstance();
  }
  // Destroyed from several threads at once: once.
  BrenixCapturePlatform::instance();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { BrenixCapturePlatform::destroyInstance(); });
  for (std::thread& t : threads) t.join();
  EXPECT_NE(BrenixCapturePlatform::instance(), nullptr);
  BrenixCapturePlatform::destroyInstance();
}

}  // namespace

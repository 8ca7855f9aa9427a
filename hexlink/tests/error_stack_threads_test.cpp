/*
 * Stresses the shared error stack from four threads that push through two entry points and pop in
 * between, then drains it on the main thread to see that it ended full of whole, distinct entries.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HexlinkStatus.h"
#include "LastErrorStack.h"
#include "error_test_util.h"
#include "hexlinkv2.h"

using namespace hexlink;
using namespace hexlink_test;

TEST(LastErrorStackThreads, FourThreadsPushAndPopAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kPushes = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPushes; ++i) {
        if (i % 3 == 0) {
          UserError("thread %d user %d", t, i);
        } else {
          PushLastErrorF("thread %d message %d", t, i);
        }
        if (i % 5 == 0) PopEx();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<std::string> texts = DrainStack();
  // Each pop is followed by four more pushes of the same thread, the last after i = 1995, so any
  // place it freed is filled again by the end.
  EXPECT_EQ(texts.size(), LastErrorStack::kCapacity);
  std::set<std::string> distinct(texts.begin(), texts.end());
  // Thread number and i make each pushed text unique, so equal texts can only come from a fault in
  // the stack.
  EXPECT_EQ(distinct.size(), texts.size()) << "an entry was torn or duplicated";
  for (const std::string& text : texts) EXPECT_EQ(text.rfind("thread ", 0), 0u) << text;
}

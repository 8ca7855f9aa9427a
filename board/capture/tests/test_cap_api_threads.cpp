// The capture library from several threads: devices opened, streamed and
// closed side by side while errors are logged and the bus enumerated.
#include <atomic>
#include <set>
#include <thread>

#include "cap_api_fixture.h"

TEST_F(CapApi, DevicesAndErrorRingFromSeveralThreads) {
  add_board(4, 2);
  // The two boards have two functions each, and the streams below open them as 0, 1, 4 and 5, so
  // ids are not consecutive from one board to the next.
  add_board(5, 2, "1002");
  constexpr int kFrames = 40, kErrors = 200;
  std::atomic<bool> streaming{true};

  auto stream = [&](uint32_t id) {
    uint64_t h = 0;
    // A failed ASSERT returns from this lambda only: that thread ends early, the others go on, and
    // the joins below still complete.
    ASSERT_EQ(0, QZRG_Init(id, &h)) << "id " << id;
    ASSERT_EQ(0, QZRG_Start(h, 2000, kGrabBuf));
    std::vector<uint8_t> buf(kGrabBuf);
    for (uint32_t i = 0; i < kFrames; i++) {
      uint32_t used = 0;
      ASSERT_EQ(0, QZRG_GrabFromStream(h, &used, buf.data())) << "id " << id << " frame " << i;
      check_pattern_frame(buf.data(), used, i);
    }
    EXPECT_EQ(0, QZRG_Stop(h, 0));
    EXPECT_EQ(0, QZRG_dev_stop(h));
    EXPECT_EQ(0, QZRG_Fini(h));
  };
  std::vector<std::thread> threads;
  for (uint32_t id : {0u, 1u, 4u, 5u}) threads.emplace_back(stream, id);
  std::thread errors([&] {
    for (int i = 0; i < kErrors; i++) {
      Cap_API_SendFrame(0, nullptr, 0, 0);
      EXPECT_EQ(QZRG_GetErrorText(1), err_text());
    }
  });
  std::thread enumerate([&] {
    while (streaming) {
      DWORD n = 0;
      BYTE ids[8];
      EXPECT_EQ(0u, Cap_API_Enum_Devices(8, ids, &n));
    }
  });
  for (auto &t : threads) t.join();
  errors.join();
  // Cleared only after the streams and the error thread are joined, so enumeration overlaps all of
  // them; the join below would never return if it stayed set.
  streaming = false;
  enumerate.join();

  // Every logged error got an entry of its own.
  std::set<int> entries;
  {
    std::lock_guard<std::mutex> g(msgs_lock);
    for (const auto &m : msgs) {
      auto p = m.find(" err #");
      if (p != std::string::npos) entries.insert(atoi(m.c_str() + p + 6));
    }
  }
  // A number handed out twice would shrink the set. Size 200 with lowest 0 and highest 199 leaves
  // no gap.
  EXPECT_EQ((size_t)kErrors, entries.size());
  EXPECT_EQ(0, *entries.begin());
  EXPECT_EQ(kErrors - 1, *entries.rbegin());
  for (int d = 0; d < 2; d++)
    for (int i = 0; i < 2; i++) EXPECT_FALSE(claimed(d, i));
}

// Hosts read maps from several threads while another map loads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hexlinkv2.h"

namespace {

// Checks that lookups on one loaded map stay right while the main thread loads another file twenty
// times. The readers share only the first handle, a stop flag and a failure counter.
const std::string kData = HEXLINK_TEST_DATA;

TEST(MapThreads, HandlesAreCheckedWhileMapsLoad) {
  uint64_t first = 0;
  ASSERT_EQ(HEXLINKV2_MapLoad((kData + "/regfile.xml").c_str(), &first), 0);
  std::atomic<bool> loading{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (loading) {
        uint64_t count = 0;
        uint32_t size = 0;
        if (HEXLINKV2_MapGetNbItems(first, &count) != 0 || count != 16) ++failures;
        if (HEXLINKV2_MapGetItemInfo(first, "dev.G.R16", nullptr, nullptr, nullptr, &size, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr) != 0 || size != 2)
          ++failures;
      }
    });
  for (int i = 0; i < 20; ++i) {
    uint64_t handle = 0;
    // EXPECT rather than ASSERT: returning here with joinable threads would end the process.
    EXPECT_EQ(HEXLINKV2_MapLoadWithIni((kData + "/sensor.xml").c_str(), &handle), 0);
  }
  // Must come before the joins, since the readers loop until it clears.
  loading = false;
  for (auto &r : readers) r.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(HEXLINKV2_MapRelease(), 0);
}

}  // namespace

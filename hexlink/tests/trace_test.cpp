/*
 * Captures standard output around trace calls and compares it with the exact text expected at each
 * level, an empty text standing for silence.
 */
#include <gtest/gtest.h>

#include <string>

#include "TraceLog.h"

namespace {

TEST(TraceLog, PrintsOnlyBelowFiveAndPrefixesOnlyAtZero) {
  const int value = -42;
  // This value fills 64 bits, so a conversion to a narrower or signed type on its way to the
  // output would show.
  const unsigned long big = 18446744073709551615ul;
  const void* address = reinterpret_cast<const void*>(0x1234);
  struct Row {
    int level;
    std::string expected;
  } rows[] = {
      {0, "file.cpp(17) : id=-42 18446744073709551615 0x1234\n"},
      {1, "id=-42 18446744073709551615 0x1234\n"},
      {4, "id=-42 18446744073709551615 0x1234\n"},
      {5, ""},
      {1024, ""},
  };
  for (const Row& row : rows) {
    // Capturing has to start before the call; fetching the text also ends it, which leaves the
    // next row a fresh capture.
    testing::internal::CaptureStdout();
    hexlink::TraceLog(row.level, 17, "file.cpp", "id=", value, " ", big, " ", address, "\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.expected) << row.level;
  }
}

TEST(TraceLog, ShippedLevelIsSilent) {
  const int kTraceLevel = 1024;
  testing::internal::CaptureStdout();
  HEXLINK_TRACE("never ", 1, "\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace

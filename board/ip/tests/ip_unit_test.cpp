// Functions of the grabber library that need no board: error texts, the
// frame header's error counts, buffer arithmetic, build texts and the
// version check of the two linked libraries.
#include <gtest/gtest.h>
#include <limits.h>

#include <cstring>
#include <string>
#include <vector>

#include "qzr_ip.h"

namespace {

TEST(IpTexts, ErrorTextsByAbsoluteValue) {
  EXPECT_STREQ(QZRIP_GetErrStr(0), "QZRIP no error");
  EXPECT_STREQ(QZRIP_GetErrStr(-5), QZRIP_GetErrStr(5));
  EXPECT_STREQ(QZRIP_GetErrStr(5), "QZRIP ich must be configure first ");
  EXPECT_STREQ(QZRIP_GetErrStr(51), "QZRIP handle is zero, deleted or not one of this library");
  EXPECT_STREQ(QZRIP_GetErrStr(52), "QZRIP unknown error");
  EXPECT_STREQ(QZRIP_GetErrStr(53), "QZRIP unknown error");
  EXPECT_STREQ(QZRIP_GetErrStr(INT_MIN), "QZRIP unknown error");
  EXPECT_STREQ(QZRIP_Stream_GetIchMuxSelName(3), "Csi Rx");
  EXPECT_EQ(QZRIP_Stream_GetIchMuxSelName(4), nullptr);
}

std::vector<uint8_t> Header(uint32_t ver, uint32_t err, uint32_t resync, uint32_t fifo_low) {
  std::vector<uint8_t> f(1024 + 64, 0);
  memcpy(&f[0], "UQZR", 4);
  memcpy(&f[4], &ver, 4);
  memcpy(&f[292], &err, 4);
  memcpy(&f[300], &resync, 4);
  memcpy(&f[308], &fifo_low, 4);
  return f;
}

TEST(IpFrame, ErrorCountOfAGrabbedFrame) {
  struct Case {
    uint32_t ver, len;
    int rc;
    uint32_t cnt;
  } cases[] = {
      {0x10002, 1088, 0, 6},  {0x10002, 1024, 0, 6},  {2, 1088, 46, ~0u},
      {0x20002, 1088, 46, ~0u}, {1, 1088, 46, ~0u},   {3, 1088, 46, ~0u},
      // The counts lie inside the header: a buffer shorter than it is refused.
      {0x10002, 32, 45, ~0u}, {0x10002, 1023, 45, ~0u},
  };
  for (const Case &c : cases) {
    auto f = Header(c.ver, 1, 2, 3);
    // A heap copy of exactly the given length, so a read past it is caught.
    std::vector<uint8_t> buf(f.begin(), f.begin() + c.len);
    uint32_t cnt = 77;
    EXPECT_EQ(QZRIP_GetCapFrameErrCnt(buf.data(), c.len, &cnt), c.rc) << std::hex << c.ver << " " << c.len;
    EXPECT_EQ(cnt, c.cnt);
  }
}

TEST(IpSys, BuffersInMemory) {
  uint32_t n = 0;
  ASSERT_EQ(QZRIP_Sys_MaxBufferInMem(0, 65536, 1000000, &n), 0);
  EXPECT_EQ(n, 32u);
  ASSERT_EQ(QZRIP_Sys_MaxBufferInMem(0, 65536, 2 * 1024 * 1024, &n), 0);  // 2 MiB + 16 KiB: 4 MiB
  EXPECT_EQ(n, 16u);
  ASSERT_EQ(QZRIP_Sys_MaxBufferInMem(0, 0xFFFFFFFFu, 0xFFFFFFFFu, &n), 0);
  EXPECT_EQ(n, 1023u);  // 4 GiB buffers in 4 TiB: nothing wraps
}

TEST(IpBuild, TextsReportTheirCut) {
  char t[64];
  memset(t, 'x', sizeof t);
  EXPECT_EQ(QZRIP_GetBuildDate(t, 20), QZRIP_STRING_SIZE);
  EXPECT_EQ(strlen(t), 19u);
  EXPECT_EQ(std::string(t), "Built on Apr 26 202");
  // 29 holds the 29 characters but not the terminator: still a cut text.
  EXPECT_EQ(QZRIP_GetBuildDate(t, 29), QZRIP_STRING_SIZE);
  EXPECT_EQ(QZRIP_GetBuildDate(t, 30), 0);
  EXPECT_STREQ(t, "Built on Apr 26 2021 19:31:44");
  EXPECT_EQ(QZRIP_GetBuildDate(t, 1), QZRIP_STRING_SIZE);
  char info[1024];
  ASSERT_EQ(QZRIP_GetBuildInfo(info, sizeof info), 0);
  EXPECT_EQ(std::string(info).rfind("Git versions IPLIB:", 0), 0u);
  EXPECT_NE(std::string(info).find(" COM:v3.1b2-0-g7fcacef CAP:v3.1b2-0-g9d08546 "), std::string::npos);
  EXPECT_EQ(QZRIP_GetBuildInfo(info, 10), QZRIP_STRING_SIZE);
  EXPECT_STREQ(info, "Git versi");
}

TEST(IpBuild, DependencyCheckAgainstTheProjectsLibraries) {
  uint32_t com = 9, cap = 9;
  EXPECT_EQ(QZRIP_CheckDep(&com, &cap), 0);
  EXPECT_EQ(com, 0u);
  EXPECT_EQ(cap, 0u);
}

TEST(IpLog, WarningsFollowTheControlWordAndDebugTheMask) {
  std::vector<std::string> seen, dbg;
  QZRIP_SetLogger(&seen, [](void *a, const char *t) { static_cast<std::vector<std::string> *>(a)->push_back(t); });
  QZRIP_SetDebugLogger(&dbg, [](void *a, const char *t) { static_cast<std::vector<std::string> *>(a)->push_back(t); });
  uint32_t n;
  QZRIP_GetCapFrameErrCnt(nullptr, 0, &n);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("[E QzIp] qzrh_ip.cpp l ", 0), 0u);
  EXPECT_NE(seen[0].find(" rc 45 buf len 0 < hdr 1024 \n"), std::string::npos);
  EXPECT_EQ(QZRIP_SetLogControl(0), 0u);
  EXPECT_EQ(QZRIP_SetDebugControl(7), 7u);
  QZRIP_SetLogger(nullptr, nullptr);
  QZRIP_SetDebugLogger(nullptr, nullptr);
}

}  // namespace

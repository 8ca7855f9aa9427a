// Status codes and their texts.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "qzr_cmsg.h"

namespace {

// Checks the texts cmsg_get_errstring gives: a table of codes with their exact texts, further
// codes that need only give some text, and two threads asking for different daemon codes at once.
// In the table, high bits pick a prefix such as "srv:", "dev:" or "clt:" and the low bits the
// message. Negative codes get prefixed texts just as positive ones do.
struct TextCase {
  int code;
  const char *text;
};

// Prefix bits combine: 0x80000 | 0x20000 | 25 expects "srv-clt:" with the message of 0x20019, as
// 25 is 0x19. INT_MIN has no positive int counterpart, so negating it would overflow.
const TextCase kTexts[] = {
    {0, "no error"},
    {8, "reply header len too small to veen be a valid likely data is not a reply header"},
    {-12, "reply buffer has less data than expected for full reply"},
    {14, "reply xfer len  bad"},
    {15, "unspecified error"},
    {INT_MIN, "unspecified error"},
    {-0x80001, "srv: wrong header magic"},
    {-0x80002, "srv: invalid header len"},
    {0x8000A, "srv: mutliple board plug with ip conflict reconfigured one by one first"},
    {0x8000C, "srv: unknown or unspecified error"},
    {0x10000 | 0x27, "dev: freq out of bound"},
    {0x10030, "dev: unknown or unspecified error"},
    {0x10005, "dev: invalid or unsupported cmd"},
    {-0x10007, "dev: write to rd only, not writable"},
    {0x10024, "dev: gpio configuration was reject by lower level gpio driver ( gpio get claimed or "
              "use by another driver)"},
    {0x10000000 | 0x10006, "dev: unknown or unspecified error"},
    {0x20019, "clt: data to send more than max supported"},
    {0x80000 | 0x20000 | 25, "srv-clt: data to send more than max supported"},
    {0x20040, "clt: unknown or unspecified error"},
    {0x10000000 | 0x20012, "clt: unknown or unspecified error"},
    {0x20025, "clt: enum entry bad out of range,  likely a board got unplugged a connection "
              "failed, try enum again"},
    {0x80000 | 0x20000 | 0x40, "srv-clt: unknown or unspecified error"},
    {0x100000 | 5, "daemon errno 5 0x5 ???TODOww"},
    {-(0x100000 | 0x6E), "daemon errno 110 0x6e ???TODOww"},
    {0x40000, "unspecified error"},
};

TEST(CmsgStatus, TextTable) {
  for (const TextCase &c : kTexts) EXPECT_STREQ(cmsg_get_errstring(c.code), c.text) << std::hex << c.code;
  // Compares the pointers, not the characters: both functions must return the same address for the
  // code.
  EXPECT_EQ(qzrc_get_err_string(0x20019), cmsg_get_errstring(0x20019));
}

TEST(CmsgStatus, EveryCodeHasAText) {
  for (int code : {1, 0x7FFFFFFF, -0x7FFFFFFF, 0x30000, 0x1FFFFF, int(0xEFFF0000u), 0x100000})
    EXPECT_NE(cmsg_get_errstring(code), nullptr);
}

TEST(CmsgStatus, DaemonTextsOfTwoThreadsDoNotMix) {
  // Each string is written by one thread and read only after both joins, so neither needs a lock.
  std::string a, b;
  std::thread t1([&] {
    for (int i = 0; i < 2000; ++i) a = cmsg_get_errstring(0x100000 | 5);
  });
  std::thread t2([&] {
    for (int i = 0; i < 2000; ++i) b = cmsg_get_errstring(0x100000 | 7);
  });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "daemon errno 5 0x5 ???TODOww");
  EXPECT_EQ(b, "daemon errno 7 0x7 ???TODOww");
}

}  // namespace

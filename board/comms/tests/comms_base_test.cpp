// Common base without a server: CRC-8, argument parsing, type names, error
// history, build text, loggers, enumeration text, argument errors.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "comm_base.h"
#include "hc_clt.h"
#include "qzrl_comms.h"
#include "sock_win32.h"

namespace {

// Drops the fraction of a millisecond: 2 s and 345678901 ns give 2345. The monotonic clock keeps
// wall-clock changes out of the elapsed time measured in the socket test.
long long NowMsBase() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The call takes no buffer size, so t has to be large enough for whatever text it writes.
std::string ErrorText() {
  char t[512];
  QZRL_COMMS_Get_Error_Text(t);
  return t;
}

// The third argument acts as a byte fed in ahead of the data: '1' followed by "23456789" makes the
// usual check string "123456789", whose CRC-8 with polynomial 0x07 is 0xF4. With no data, a
// leading 1 comes out as the polynomial itself, and the null pointer is accepted because the
// length is zero.
TEST(Crc8, CheckValueAndEmptyData) {
  const uint8_t d[] = {'2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(QZR_crc8ccitt(d, 8, '1'), 0xF4);
  EXPECT_EQ(QZR_crc8ccitt(nullptr, 0, 0), 0);
  EXPECT_EQ(QZR_crc8ccitt(nullptr, 0, 1), 0x07);
}

// Both outputs start at -1, so a -1 in a successful row means that the key was not given and its
// variable must stay untouched. Values may be decimal, negative or hex (0x190 gives 400), and a
// repeated key keeps its last value.
TEST(ParseArgs, KeysValuesAndErrors) {
  struct Case {
    std::vector<const char *> argv;
    int rc, speed, chan;
  } cases[] = {
      {{"I2C_SPEED_KHZ=0x190"}, 0, 400, -1},
      {{"I2C_SPEED_KHZ=400"}, 0, 400, -1},
      {{"I2C_SPEED_KHZ=-3"}, 0, -3, -1},
      {{"set I2C_SPEED_KHZ=100"}, 0, 100, -1},  // anything before the key
      {{"I2C_SPEED_KHZ=1", "I2C_SPEED_KHZ=2"}, 0, 2, -1},
      {{"I2C_CHANNEL_ID=3", "I2C_SPEED_KHZ=7"}, 0, 7, 3},
      {{"I2C_SPEED_KHZ=fast"}, 0x20024, -1, -1},
      {{"NOKEY=1"}, 0x20024, -1, -1},
      {{}, 0, -1, -1},
  };
  for (const Case &c : cases) {
    int speed = -1, chan = -1;
    comm_arg_t a = {"I2C_SPEED_KHZ=", &speed}, b = {"I2C_CHANNEL_ID=", &chan};
    // The null entry ends the table, since no table length is passed.
    comm_arg_t *table[] = {&a, &b, nullptr};
    std::vector<char *> argv;
    for (const char *s : c.argv) argv.push_back(const_cast<char *>(s));
    EXPECT_EQ(_parse_args(table, (uint32_t)argv.size(), argv.data()), c.rc) << c.argv.size();
    if (c.rc == 0) {
      EXPECT_EQ(speed, c.speed);
      EXPECT_EQ(chan, c.chan);
    } else {
      EXPECT_EQ(ErrorText(), "clt: wrong parameter passed in arguments");
    }
  }
}

// A type's number is its position in names, so inserting or reordering types breaks this test.
// Valid numbers are 0 to 9, and 10 is the first one refused.
TEST(CommsTypes, NamesAndOutOfRange) {
  const char *names[] = {"PLATFORM", "CCI",   "V2W8",   "SEC_CCI",  "CCIWIN",
                         "I2C_INDEXED", "SPISB", "CCI_24", "I3C_CCI", "I3C_V2W8"};
  ASSERT_EQ(QZRL_COMMS_Get_Num_Comms_Types(), 10);
  char t[64];
  for (uint32_t i = 0; i < 10; i++) {
    ASSERT_EQ(QZRL_COMMS_Get_Comms_Type_String(i, t), 0);
    EXPECT_STREQ(t, names[i]);
  }
  EXPECT_EQ(QZRL_COMMS_Get_Comms_Type_String(10, t), 0x20026);
  EXPECT_EQ(ErrorText(), "clt: num com type out of range");
}

// The first expectation needs a history with nothing left to report when the test starts. After
// that, 128 equal errors fill the slots, so the different 129th code shows that the newest entry
// is found even after the wrap.
TEST(ErrorHistory, NewestOfManyIsReported) {
  EXPECT_EQ(ErrorText(), "no error");
  for (int i = 0; i < 128; i++) log_error(0x20019);
  log_error(0x10027);  // the 129th overwrites the first slot
  EXPECT_EQ(ErrorText(), "dev: freq out of bound");
}

TEST(BuildInfo, VersionTextAndDisplayName) {
  uint32_t v = 0;
  char t[256];
  // Filling with 'x' lets the loop below prove that the call zeroes the rest of the 256 bytes, not
  // just one terminator.
  memset(t, 'x', sizeof t);
  ASSERT_EQ(QZRL_COMMS_GetBuildInfo(&v, t), 0);
  EXPECT_EQ(v, 0x000301B2u);
  EXPECT_STREQ(t,
               "Apr 26 2021-19:31:14 GIT core=v3.1b2-0-g7fcacef OSAL=v3.1b0-0-g0b78f35 "
               "HSRV=v3.0b3-0-g45e78ab QZRCOM=v3.1b2-0-g61ce36f");
  for (size_t i = strlen(t); i < sizeof t; i++) ASSERT_EQ(t[i], 0) << i;
  char d[16];
  QZRL_COMMS_Get_Display_String(d);
  EXPECT_STREQ(d, "QZRL-W64");
}

std::vector<std::string> g_lines;
// Puts the context string before the text, so each stored line shows which registration received
// it.
void Collect(void *ctx, const char *txt) {
  g_lines.push_back(std::string(static_cast<const char *>(ctx)) + ":" + txt);
}

// The old logger is told first and the new one second, hence the fixed order of the two lines. The
// clear before the second registration discards whatever the first one printed.
TEST(Loggers, ReplacementIsAnnouncedOnBothAndErrorsGoThrough) {
  static char a[] = "a", b[] = "b";
  QZR_SetCommLogger(a, Collect);
  g_lines.clear();
  QZR_SetCommLogger(b, Collect);
  ASSERT_EQ(g_lines.size(), 2u);
  // rfind with position 0 is a prefix test; the rest of the line is left unchecked.
  EXPECT_EQ(g_lines[0].rfind("a:To chg logger ", 0), 0u) << g_lines[0];
  EXPECT_EQ(g_lines[1].rfind("b:New logger ", 0), 0u) << g_lines[1];
  g_lines.clear();
  char t[16];
  QZRL_COMMS_Get_Comms_Type_String(99, t);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("b:[E]COMM QZRL_COMMS_Get_Comms_Type_String "), std::string::npos);
  EXPECT_NE(g_lines[0].find(":  0x20026 => 'clt: num com type out of range'\n"), std::string::npos);
  // Unregisters Collect so that later tests do not add to g_lines.
  QZR_SetCommLogger(nullptr, nullptr);
}

// The text is a count followed by that many ids, separated by colons. Negative ids are skipped, so
// "3:4:-1:7" yields two. Positions count from 1: in "2:2:7" id 2 takes the second place and 7
// fills the first. A bad count, too few ids and an unreadable id have separate codes.
TEST(EnumText, ParsesAndOrders) {
  struct Case {
    const char *txt;
    int rc;
    std::vector<int32_t> ids;
  } cases[] = {
      {"0", 0, {}},
      {"3:4:-1:7", 0, {4, 7}},
      {"2:3:5", 0, {3, 5}},
      {"2:5", 0x2000B, {}},
      {"2:x:5", 0x2000C, {}},
      {"abc", 0x2000A, {}},
      {"-1", 0x2000A, {}},
      {"", 0x2000A, {}},
      {"99999999999:1", 0x2000A, {}},
      {"1:99999999999", 0x2000C, {}},
      // A server id that is also a valid position takes that position.
      {"2:2:7", 0, {7, 2}},
      {"3:3:1:2", 0, {1, 2, 3}},
      {"2:1:9", 0, {1, 9}},
  };
  for (const Case &c : cases) {
    int32_t ids[HC_MAX_BRDS];
    // Starts at -1 so that a successful parse has to store the count, even for "0".
    int cnt = -1;
    EXPECT_EQ(enum_parse_text(0, c.txt, ids, HC_MAX_BRDS, &cnt), c.rc) << c.txt;
    if (c.rc != 0) continue;
    EXPECT_EQ(std::vector<int32_t>(ids, ids + cnt), c.ids) << c.txt;
  }
}

// Surplus ids are dropped without an error: of 100 to 139, the first 32 are kept, ending at 131.
TEST(EnumText, KeepsThirtyTwoOfForty) {
  std::string t = "40";
  for (int i = 0; i < 40; i++) t += ":" + std::to_string(100 + i);
  int32_t ids[HC_MAX_BRDS];
  int cnt = 0;
  ASSERT_EQ(enum_parse_text(0, t.c_str(), ids, HC_MAX_BRDS, &cnt), 0);
  ASSERT_EQ(cnt, 32);
  EXPECT_EQ(ids[0], 100);
  EXPECT_EQ(ids[31], 131);
}

// Pins 32 and 40 fail the range check with 0x2002D, while pin 1 passes it and then fails with
// 0x20023 for lack of an open instance. The two codes show which check came first.
TEST(ArgumentErrors, RefusedBeforeAnyTransfer) {
  uint8_t b[4] = {};
  uint32_t hz, st;
  EXPECT_EQ(QZR_GPIO_Configure(0, 32, 1), 0x2002D);
  EXPECT_EQ(QZR_GPIO_Write(0, 40, 1), 0x2002D);
  EXPECT_EQ(QZR_GPIO_Read(0, 32, b), 0x2002D);
  EXPECT_EQ(ErrorText(), "clt: invalid,  not supported gpio number");
  EXPECT_EQ(QZR_Clk_Configure(0, 1, 1000), 0x2002E);
  EXPECT_EQ(QZR_Clk_GetConfig(0, 1, &hz, &st), 0x2002E);
  EXPECT_EQ(QZR_VReg_Read(0, 1, 0, b, 4), 0x20023);
  EXPECT_EQ(QZR_VReg_Write(0, 1, 0, b, 4), 0x20023);
  EXPECT_EQ(QZR_VReg_Del(0), 0x20023);
  // Handle 0 without an open PLATFORM instance.
  EXPECT_EQ(QZR_GPIO_Write(0, 1, 1), 0x20023);
  EXPECT_EQ(QZRL_COMMS_Read_PLATFORM(1, 0, 0, b, 4), 0x20023);
  EXPECT_EQ(QZRL_COMMS_Fini_PLATFORM(), 0x20022);
  EXPECT_EQ(QZR_GetLegacyVReg(), 0u);
  char *bad[] = {const_cast<char *>("SPEED=1")};
  EXPECT_EQ(QZRL_COMMS_Init_PLATFORM(0, 1, bad), 0x20024);
}

}  // namespace

namespace {

// Writes that the peer drains slowly come out whole; a peer that never reads
// makes the send give up after its time-out; a closed peer is an error, not
// SIGPIPE.
TEST(SocketSend, ShortWritesContinueAndStallsEnd) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Small buffers keep the 256 KiB from fitting at once, so the sender has to wait for the reader
  // and continue after partial writes.
  int small = 4096;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::vector<uint8_t> out(256 * 1024);
  // 13 is odd, so the pattern runs through all 256 byte values before repeating, and most lost or
  // doubled pieces show in the comparison.
  for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(i * 13);
  std::vector<uint8_t> in;
  // The thread fills in by reference, so the vector may be compared only after the join.
  std::thread reader([&] {
    uint8_t b[1000];
    while (in.size() < out.size()) {
      ssize_t n = recv(sv[1], b, sizeof b, 0);
      if (n <= 0) break;
      in.insert(in.end(), b, b + n);
    }
  });
  EXPECT_EQ(sock_send_all(sv[0], out.data(), out.size(), 5000), 0);
  reader.join();
  EXPECT_EQ(in, out);
  // Nobody reads any more: bounded by the time-out.
  long long t0 = NowMsBase();
  EXPECT_EQ(sock_send_all(sv[0], out.data(), out.size(), 200), ETIMEDOUT);
  // Leaves 10 ms of slack below the 200 ms time-out for rounding.
  EXPECT_GE(NowMsBase() - t0, 190);
  close(sv[1]);
  EXPECT_EQ(sock_send_all(sv[0], out.data(), 16, 200), EPIPE);
  close(sv[0]);
}

}  // namespace

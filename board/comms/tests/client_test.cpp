// Board-server client against a scripted server: enumeration, board ids,
// shared connections and their release, broken streams, silent servers,
// unmatched replies and many threads on one connection.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_srv.h"
#include "hc_clt.h"
#include "qzrl_comms.h"
#include "wait_until.h"

namespace {

const uint64_t kScratch = 0x80000000ull;  // device 1 of the test board

std::string ErrorText() {
  char t[512];
  QZRL_COMMS_Get_Error_Text(t);
  return t;
}

hc_clt_t *Conn(uint64_t h) { return reinterpret_cast<hc_cltinst_t *>(h)->clt; }

bool Closed(uint64_t h) {
  hc_clt_t *c = Conn(h);
  pthread_mutex_lock(&c->lock);
  const bool closed = c->closed != 0;
  pthread_mutex_unlock(&c->lock);
  return closed;
}

// Requests sent on the handle's connection.
uint64_t Sent(uint64_t h) {
  hc_clt_t *c = Conn(h);
  pthread_mutex_lock(&c->lock);
  uint64_t v = c->n_out_msg;
  pthread_mutex_unlock(&c->lock);
  return v;
}

uint64_t Dropped(uint64_t h) {
  hc_clt_t *c = Conn(h);
  pthread_mutex_lock(&c->lock);
  uint64_t v = c->msg_droped;
  pthread_mutex_unlock(&c->lock);
  return v;
}

class Client : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(srv_.Start()); }
  // Writes and reads back a few bytes through a handle.
  int RoundTrip(uint64_t h, uint64_t off, uint8_t seed) {
    uint8_t w[8], r[8] = {};
    for (int i = 0; i < 8; i++) w[i] = uint8_t(seed + i);
    int rc = QZR_VReg_Write(h, 1, kScratch + off, w, 8);
    if (rc) return rc;
    rc = QZR_VReg_Read(h, 1, kScratch + off, r, 8);
    if (rc) return rc;
    return memcmp(w, r, 8) == 0 ? 0 : -1;
  }
  FakeServer srv_;
};

TEST_F(Client, EnumerationTexts) {
  std::string forty = "40";
  for (int i = 0; i < 40; i++) forty += ":" + std::to_string(300 + i);
  struct Case {
    std::string txt;
    int rc;
    uint32_t count;
  } cases[] = {
      {"0", 0, 0},           {"3:4:-1:7", 0, 2},     {"2:5", 0x2000B, 0},
      {"2:x:5", 0x2000C, 0}, {"abc", 0x2000A, 0},    {"2:3:5", 0, 2},
      {forty, 0, 32},        {"3:10:11:12", 0, 3},
  };
  for (const Case &c : cases) {
    srv_.SetEnumText(c.txt);
    uint8_t ids[64];
    memset(ids, 0xEE, sizeof ids);
    uint32_t n = 99;
    ASSERT_EQ(QZRL_COMMS_Enum_Devices(2, ids, &n), c.rc) << c.txt;
    if (c.rc) {
      EXPECT_EQ(ErrorText(), qzrc_get_err_string(c.rc)) << c.txt;
      continue;
    }
    EXPECT_EQ(n, c.count) << c.txt;
    for (uint32_t i = 0; i < 2; i++) EXPECT_EQ(ids[i], i < c.count ? i + 1 : 0xEE) << c.txt;
    EXPECT_EQ(ids[2], 0xEE);  // never past the array
  }
  // A failed enumeration dropped its connection; the good ones kept theirs.
  EXPECT_EQ(srv_.accepted(), 4);
}

TEST_F(Client, EnumerationReplyInPieces) {
  srv_.SetEnumText("2:3:5");
  srv_.enum_split = true;
  uint8_t ids[8];
  uint32_t n = 0;
  ASSERT_EQ(QZRL_COMMS_Enum_Devices(8, ids, &n), 0);
  EXPECT_EQ(n, 2u);
}

TEST_F(Client, ServerIdsAndPositionsSelectTheSameBoards) {
  srv_.SetEnumText("2:3:5");
  uint64_t a = 0, b = 0, c = 0, d = 0;
  ASSERT_EQ(QZR_VReg_New(&a, 1, 0), 0);  // position 1
  EXPECT_EQ(QZR_GetBoardId(a), 3u);
  ASSERT_EQ(QZR_VReg_New(&b, 5, 0), 0);  // server id 5, not position 5
  EXPECT_EQ(QZR_GetBoardId(b), 5u);
  ASSERT_EQ(QZR_VReg_New(&c, 3, 0), 0);  // server id 3: shares a's connection
  EXPECT_EQ(Conn(c), Conn(a));
  ASSERT_EQ(QZR_VReg_New(&d, 2, 0), 0);  // position 2 is board 5
  EXPECT_EQ(Conn(d), Conn(b));
  uint64_t e = 1;
  EXPECT_EQ(QZR_VReg_New(&e, 4, 0), 0x20025);
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(QZR_VReg_New(&e, 1000, 0), 0x20010);
  EXPECT_EQ(srv_.bind_texts(), (std::vector<std::string>{std::string("3\0", 2), std::string("5\0", 2)}));
  for (uint64_t h : {a, b, c, d}) EXPECT_EQ(QZR_VReg_Del(h), 0);
}

TEST_F(Client, ServerIdThatIsAlsoAPosition) {
  srv_.SetEnumText("2:2:7");
  uint64_t p1, p2, s7, s2;
  ASSERT_EQ(QZR_VReg_New(&p1, 1, 0), 0);
  ASSERT_EQ(QZR_VReg_New(&p2, 2, 0), 0);
  ASSERT_EQ(QZR_VReg_New(&s7, QZR_GetBoardId(p1), 0), 0);
  ASSERT_EQ(QZR_VReg_New(&s2, QZR_GetBoardId(p2), 0), 0);
  EXPECT_NE(Conn(p1), Conn(p2));
  EXPECT_EQ(Conn(s7), Conn(p1));
  EXPECT_EQ(Conn(s2), Conn(p2));
  for (uint64_t h : {p1, p2, s7, s2}) QZR_VReg_Del(h);
}

TEST_F(Client, SharedConnectionLastReleaseJoinsReader) {
  uint64_t a, b;
  EXPECT_TRUE(ReadersAre(0));
  ASSERT_EQ(QZR_VReg_New(&a, 1, 0), 0);
  EXPECT_TRUE(ReadersAre(1));
  ASSERT_EQ(QZR_VReg_New(&b, 0, 0), 0);         // any board: the bound one
  EXPECT_EQ(Conn(a), Conn(b));
  EXPECT_EQ(reinterpret_cast<hc_cltinst_t *>(a)->id, 1);
  EXPECT_EQ(reinterpret_cast<hc_cltinst_t *>(b)->id, 2);
  EXPECT_EQ(srv_.accepted(), 1);  // the enumeration connection was handed over
  EXPECT_EQ(QZR_VReg_Del(a), 0);
  EXPECT_EQ(RoundTrip(b, 0, 1), 0);
  EXPECT_TRUE(ReadersAre(1));
  EXPECT_EQ(QZR_VReg_Del(b), 0);
  EXPECT_TRUE(ReadersAre(0));
  EXPECT_EQ(QZR_VReg_Del(b), 0x20020);  // no longer listed
}

TEST_F(Client, BrokenStreamEndsConnection) {
  using M = FakeServer::Mode;
  for (M mode : {M::BadMagic, M::HugeLen, M::ShortLen, M::Close}) {
    srv_.mode = M::Normal;
    uint64_t h;
    ASSERT_EQ(QZR_VReg_New(&h, 1, 0), 0);
    EXPECT_TRUE(ReadersAre(1));
    ASSERT_EQ(RoundTrip(h, 0, 3), 0);
    srv_.mode = mode;
    uint8_t r[4];
    EXPECT_EQ(QZR_VReg_Read(h, 1, kScratch, r, 4), 0x20013) << int(mode);
    EXPECT_EQ(ErrorText(), "clt: remote closed cancel before request completed");
    srv_.mode = M::Normal;
    long long t0 = NowMs();
    EXPECT_EQ(QZR_VReg_Read(h, 1, kScratch, r, 4), 0x20017);
    EXPECT_LT(NowMs() - t0, 15000);  // at once, not after the 30 s wait
    EXPECT_EQ(QZR_VReg_Del(h), 0);
    EXPECT_TRUE(ReadersAre(0));
  }
}

TEST_F(Client, ServerClosingIdleConnection) {
  uint64_t h;
  ASSERT_EQ(QZR_VReg_New(&h, 1, 0), 0);
  srv_.DropClients();
  // Right away the request may still go out (and be aborted) or find the
  // stream over; it never hangs and never raises SIGPIPE.
  uint8_t r[4];
  int rc = QZR_VReg_Read(h, 1, kScratch, r, 4);
  EXPECT_TRUE(rc == 0x20013 || rc == 0x20017 || rc == 0x20018) << std::hex << rc;
  // Once the reader has seen the stream end.
  ASSERT_TRUE(waitUntil([&] { return Closed(h); }));
  EXPECT_EQ(QZR_VReg_Read(h, 1, kScratch, r, 4), 0x20017);
  // Any board skips the ended connection and binds anew.
  uint64_t h2;
  ASSERT_EQ(QZR_VReg_New(&h2, 0, 0), 0);
  EXPECT_NE(Conn(h2), Conn(h));
  EXPECT_EQ(RoundTrip(h2, 0, 9), 0);
  EXPECT_EQ(QZR_VReg_Del(h), 0);
  EXPECT_EQ(QZR_VReg_Del(h2), 0);
}

TEST_F(Client, UnmatchedReplyIsDropped) {
  uint64_t h;
  ASSERT_EQ(QZR_VReg_New(&h, 1, 0), 0);
  srv_.mode = FakeServer::Mode::Unmatched;
  testing::internal::CaptureStderr();
  int rc = RoundTrip(h, 16, 0x40);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(err.find(" byte discarded\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" dst 16  len 24 status 0x0\n"), std::string::npos) << err;
  EXPECT_EQ(Dropped(h), 2u);
  QZR_VReg_Del(h);
}

// A request left unanswered for the whole wait ends its connection: the
// next request on it fails at once, before it is sent, and the board opened
// anew gets a connection of its own.
TEST_F(Client, SilentServerTimesOutAndEndsTheConnection) {
  CommsWaitMs(800);
  uint64_t h;
  ASSERT_EQ(QZR_VReg_New(&h, 1, 0), 0);
  // The reply is held back: only the library's own wait can end the read.
  srv_.HoldAnswers(true);
  uint8_t r[8];
  long long t0 = NowMs();
  testing::internal::CaptureStderr();
  EXPECT_EQ(QZR_VReg_Read(h, 1, kScratch, r, 8), 0x20012);
  EXPECT_GE(NowMs() - t0, 750);
  EXPECT_TRUE(Closed(h));
  const uint64_t sent = Sent(h);
  EXPECT_EQ(QZR_VReg_Read(h, 1, kScratch, r, 8), 0x20017);
  EXPECT_EQ(ErrorText(), "clt: brd disconnected or in error can't perform operation");
  EXPECT_EQ(Sent(h), sent);  // refused before the wire, not after a wait
  srv_.HoldAnswers(false);   // the late reply meets a closed connection
  std::string err = testing::internal::GetCapturedStderr();
  for (const char *said : {" no reply to msg #", " request cancel, closing connection\n",
                           " connection closed\n"})
    EXPECT_NE(err.find(said), std::string::npos) << said << " in " << err;
  EXPECT_EQ(QZR_VReg_Del(h), 0);
  EXPECT_TRUE(ReadersAre(0));
  ASSERT_EQ(QZR_VReg_New(&h, 1, 0), 0);
  EXPECT_EQ(srv_.accepted(), 2);
  EXPECT_EQ(RoundTrip(h, 32, 0x70), 0);
  // The wait ends before an answer that the server sends five waits after
  // the request (a wait ten times too long would take it).
  srv_.delay_ms = 5 * 800;
  testing::internal::CaptureStderr();
  EXPECT_EQ(QZR_VReg_Read(h, 1, kScratch, r, 8), 0x20012);
  testing::internal::GetCapturedStderr();
  srv_.delay_ms = 0;
  EXPECT_EQ(QZR_VReg_Del(h), 0);
  EXPECT_TRUE(ReadersAre(0));
}

// Requests waiting beside one whose wait runs out end with it, at once: the
// connection it ends completes them (0x20013), before their own waits have
// run out, and none of them says a wait of its own.
TEST_F(Client, RequestsBesideOneThatTimesOutEndWithItsConnection) {
  const int kWaitMs = 4000;
  CommsWaitMs(kWaitMs);
  uint64_t a, b;
  ASSERT_EQ(QZR_VReg_New(&a, 1, 0), 0);
  ASSERT_EQ(QZR_VReg_New(&b, 1, 0), 0);
  ASSERT_EQ(Conn(a), Conn(b));
  const uint64_t unanswered = kScratch + 0x100;
  srv_.silent_at = unanswered;
  // The board answers the others half a wait late: a request answered so
  // puts the second unanswered one well after the first, so that its own
  // wait would run out well after the first's.
  srv_.delay_ms = kWaitMs / 2;
  testing::internal::CaptureStderr();
  int first = -1, spacer = -1, beside = -1;
  long long besideSent = 0, besideEnded = 0;
  std::thread firstThread([&] {
    uint8_t r[8];
    first = QZR_VReg_Read(a, 1, unanswered, r, 8);
  });
  ASSERT_TRUE(waitUntil([&] { return srv_.requests().size() == 1; }));
  std::thread besideThread([&] {
    uint8_t r[8];
    spacer = QZR_VReg_Read(b, 1, kScratch, r, 8);
    besideSent = NowMs();
    beside = QZR_VReg_Read(b, 1, unanswered, r, 8);
    besideEnded = NowMs();
  });
  // Both unanswered requests reach the board before the first's wait ends.
  EXPECT_TRUE(waitUntil([&] { return srv_.requests().size() == 3; }));
  firstThread.join();
  besideThread.join();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, 0x20012);
  EXPECT_EQ(spacer, 0);
  EXPECT_EQ(beside, 0x20013);
  EXPECT_LT(besideEnded - besideSent, kWaitMs) << "the request beside sat out its own wait";
  size_t waits = 0;
  for (size_t at = said.find(" no reply to msg #"); at != std::string::npos; at = said.find(" no reply to msg #", at + 1))
    ++waits;
  EXPECT_EQ(waits, 1u) << said;
  uint8_t r[8];
  EXPECT_EQ(QZR_VReg_Read(b, 1, kScratch, r, 8), 0x20017);
  EXPECT_EQ(QZR_VReg_Del(a), 0);
  EXPECT_EQ(QZR_VReg_Del(b), 0);
  EXPECT_TRUE(ReadersAre(0));
}

TEST_F(Client, SilentEnumerationAndBinding) {
  CommsWaitMs(800);
  srv_.enum_silent = true;
  uint8_t ids[4];
  uint32_t n;
  long long t0 = NowMs();
  EXPECT_EQ(QZRL_COMMS_Enum_Devices(4, ids, &n), 0x20009);
  EXPECT_GE(NowMs() - t0, 750);
  srv_.enum_silent = false;
  srv_.bind_silent = true;
  uint64_t h = 5;
  EXPECT_EQ(QZR_VReg_New(&h, 1, 0), 0x20012);
  EXPECT_EQ(h, 0u);
  srv_.bind_silent = false;
  srv_.bind_status = 0x80007;
  EXPECT_EQ(QZR_VReg_New(&h, 1, 0), 0x80007);
  EXPECT_EQ(ErrorText(), "srv: board id not present");
  EXPECT_TRUE(ReadersAre(0));
  srv_.bind_status = 0;
  ASSERT_EQ(QZR_VReg_New(&h, 1, 0), 0);
  EXPECT_EQ(RoundTrip(h, 0, 5), 0);
  QZR_VReg_Del(h);
}

TEST_F(Client, EightThreadsOneConnectionReorderedReplies) {
  srv_.mode = FakeServer::Mode::Reverse;
  srv_.delay_ms = 1;
  const int kThreads = 8, kRounds = 40;
  std::vector<uint64_t> h(kThreads);
  for (auto &x : h) ASSERT_EQ(QZR_VReg_New(&x, 1, 0), 0);
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> t;
  for (int i = 0; i < kThreads; i++)
    t.emplace_back([&, i] {
      for (int k = 0; k < kRounds; k++)
        if (RoundTrip(h[i], 64 * i, uint8_t(i * 16 + k)) != 0) bad[i]++;
    });
  for (auto &x : t) x.join();
  for (int i = 0; i < kThreads; i++) EXPECT_EQ(bad[i], 0) << i;
  EXPECT_EQ(srv_.accepted(), 1);
  for (uint64_t x : h) EXPECT_EQ(Conn(x), Conn(h[0]));
  EXPECT_EQ(Dropped(h[0]), 0u);
  for (auto x : h) EXPECT_EQ(QZR_VReg_Del(x), 0);
}

}  // namespace

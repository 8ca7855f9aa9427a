// The library against the simulated board server: board ids, many boards,
// the server's faults, many threads with delayed and reordered replies, and
// the server program started from the service folder.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_srv.h"
#include "hc_clt.h"
#include "hsrv_server.h"
#include "qzrl_comms.h"
#include "sim_sysdev.h"

namespace {

// Boards are numbered from 1 in the order of this list, so id 1 opens the same board as id 3, and
// id 2 the same board as id 5; the tests use both forms. A lock count of 3 is the slowest clock
// that QZR_Clk_Configure still accepts, since it reads the status at most three times.
const char *kSettings = R"({"boards": [
  {"id": 3, "devices": [{"kind": "vreg_memory", "dev": 1,
                         "regions": [{"base": "0x80000000", "size": 65536}]}]},
  {"id": 5, "devices": [{"kind": "sysinfo", "clk_lock_after": 3}]}]})";

// Start of the 65536-byte region that kSettings gives board 3; board 5 has no such region, so data
// round trips go to board 3.
const uint64_t kScratch = 0x80000000ull;

// A text that does not parse is recorded as a test failure, but the method still returns f and the
// test runs on.
qzrsim::FaultSpec Fault(const std::string &text) {
  qzrsim::FaultSpec f;
  std::string err;
  EXPECT_TRUE(qzrsim::parse_fault(text, &f, &err)) << err;
  return f;
}

// A handle is the address of an instance whose first member is its hc_cltinst_t, which makes this
// cast valid. Two handles that give the same pointer share one connection. The handle must still
// be open.
hc_clt_t *Conn(uint64_t h) { return reinterpret_cast<hc_cltinst_t *>(h)->clt; }

// Returns the library's code if the write or the read fails, -1 if the bytes differ, and 0 if they
// match. The pattern depends on the seed: seed 1 writes 7 to 22 and seed 2 writes 14 to 29, so
// data left by an earlier round cannot pass for the new data.
int RoundTrip(uint64_t h, uint64_t off, uint8_t seed) {
  uint8_t w[16], r[16] = {};
  for (int i = 0; i < 16; i++) w[i] = uint8_t(seed * 7 + i);
  int rc = QZR_VReg_Write(h, 1, kScratch + off, w, 16);
  if (!rc) rc = QZR_VReg_Read(h, 1, kScratch + off, r, 16);
  return rc ? rc : memcmp(w, r, 16) ? -1 : 0;
}

// Gives each test its own running server. Both server calls in SetUp report success as an empty
// string, and a failed ASSERT there keeps the test body from running. Tests delete their own
// handles, because TearDown only stops the server.
class SimServer : public ::testing::Test {
 protected:
  void SetUp() override {
    rapidjson::Document d;
    d.Parse(kSettings);
    ASSERT_EQ(server_.load_settings(d), "");
    ASSERT_EQ(server_.start(), "");
  }
  void TearDown() override { server_.stop(); }
  qzrsim::Server server_;
};

TEST_F(SimServer, BoardIdsSelectTheirBoards) {
  uint8_t ids[8];
  uint32_t n = 0;
  ASSERT_EQ(QZRL_COMMS_Enum_Devices(8, ids, &n), 0);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 2);
  uint64_t a, b, c;
  ASSERT_EQ(QZR_VReg_New(&a, 3, 0), 0);
  ASSERT_EQ(QZR_VReg_New(&b, 5, 0), 0);
  ASSERT_EQ(QZR_VReg_New(&c, 1, 0), 0);
  EXPECT_EQ(QZR_GetBoardId(a), 3u);
  EXPECT_EQ(QZR_GetBoardId(b), 5u);
  // Number 1 is the first listed board, which is board 3, so c joins the connection that a already
  // uses.
  EXPECT_EQ(Conn(c), Conn(a));
  ASSERT_EQ(QZR_GPIO_ConfigureWithValue(b, 4, 0, 1), 0);
  // Boards are fetched before their lock: the server takes its own lock first.
  auto b5 = server_.board(5), b3 = server_.board(3);
  {
    std::lock_guard<std::recursive_mutex> g(b5->mutex());
    EXPECT_EQ(b5->vreg_as<qzrsim::GpioDevice>(0, 8)->config(4), 1u);
    EXPECT_TRUE(b5->vreg_as<qzrsim::GpioDevice>(0, 8)->level(4));
  }
  {
    std::lock_guard<std::recursive_mutex> g(b3->mutex());
    // The same pin on board 3 is untouched, which shows that the request went to the board of its
    // handle and not to both.
    EXPECT_EQ(b3->vreg_as<qzrsim::GpioDevice>(0, 8)->config(4), 0u);
  }
  // The log is taken before the clock calls, while the GPIO request to board 5 is still the newest
  // entry.
  auto log = server_.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().board, 5u);
  // Board 5 locks its clock at the third status read.
  EXPECT_EQ(QZR_Clk_Configure(b, 0, 27000000), 0);
  uint32_t hz = 0, st = 0;
  ASSERT_EQ(QZR_Clk_GetConfig(b, 0, &hz, &st), 0);
  EXPECT_EQ(hz, 27000000u);
  EXPECT_EQ(st, 1u);
  char t[128];
  ASSERT_EQ(QZR_GetUname(a, t), 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(t).rfind("Linux", 0), 0u) << t;
  for (uint64_t h : {a, b, c}) EXPECT_EQ(QZR_VReg_Del(h), 0);
  EXPECT_TRUE(ReadersAre(0));
}

TEST_F(SimServer, FaultsGiveTheirCodes) {
  // One fault and the code that the faulted read must return. The faults name destination 16,
  // which is where bus 0 requests go.
  struct Case {
    const char *fault;
    int rc;
    bool ends;  // the connection is over afterwards
  } cases[] = {
      {"bad_magic dst=16", 0x20013, true},
      {"bad_length dst=16 value=20000", 0x20013, true},
      {"bad_length dst=16 value=8", 0x20013, true},
      {"close dst=16", 0x20013, true},
      {"wrong_dst dst=16", 9, false},
      {"status dst=16 value=5", 0x10005, false},
      {"split dst=16 value=3 gap=1", 0, false},
      {"delay dst=16 value=150", 0, false},
  };
  for (const Case &c : cases) {
    uint64_t h;
    ASSERT_EQ(QZR_VReg_New(&h, 3, 0), 0) << c.fault;
    ASSERT_EQ(RoundTrip(h, 0, 1), 0);
    server_.add_fault(Fault(c.fault));
    uint8_t r[4];
    EXPECT_EQ(QZR_VReg_Read(h, 1, kScratch, r, 4), c.rc) << c.fault;
    // This second trip tells whether the connection survived: 0x20017 once it is over, 0 if it
    // goes on. Getting 0 also shows that the fault was used up by the read before it.
    EXPECT_EQ(RoundTrip(h, 0, 2), c.ends ? 0x20017 : 0) << c.fault;
    server_.clear_faults();
    EXPECT_EQ(QZR_VReg_Del(h), 0);
    EXPECT_TRUE(ReadersAre(0)) << c.fault;
  }
  // Starts nonzero so that the check for 0 below proves the failed open cleared it.
  uint64_t h = 1;
  server_.add_fault(Fault("refuse_bind"));
  EXPECT_EQ(QZR_VReg_New(&h, 5, 0), 0x80007);
  EXPECT_EQ(h, 0u);
  EXPECT_TRUE(ReadersAre(0));
}

// A reply that never comes, or comes for another request: the library's
// own wait ends the read and the connection, so the next request fails at
// once.
TEST_F(SimServer, UnansweredRequestsTimeOut) {
  CommsWaitMs(800);
  for (const char *fault : {"drop dst=16", "wrong_org dst=16"}) {
    uint64_t h;
    ASSERT_EQ(QZR_VReg_New(&h, 3, 0), 0) << fault;
    ASSERT_EQ(RoundTrip(h, 0, 1), 0);
    server_.add_fault(Fault(fault));
    uint8_t r[4];
    const long long t0 = NowMs();
    EXPECT_EQ(QZR_VReg_Read(h, 1, kScratch, r, 4), 0x20012) << fault;
    // The lower bound proves that the read waited and did not fail at once; 750 sits a little
    // under the 800 set above.
    EXPECT_GE(NowMs() - t0, 750) << fault;
    EXPECT_EQ(RoundTrip(h, 0, 2), 0x20017) << fault;
    server_.clear_faults();
    EXPECT_EQ(QZR_VReg_Del(h), 0);
    EXPECT_TRUE(ReadersAre(0)) << fault;
  }
}

// All eight handles use one connection, so each reply has to find the thread that asked for it
// even when replies arrive out of order. Thread i works at offset 256 * i, so no thread overwrites
// another's 16 bytes.
TEST_F(SimServer, EightThreadsDelayedAndReorderedReplies) {
  const int kThreads = 8, kRounds = 30;
  std::vector<uint64_t> h(kThreads);
  for (auto &x : h) ASSERT_EQ(QZR_VReg_New(&x, 3, 0), 0);
  std::atomic<bool> done{false};
  // Random delays on single replies let later replies overtake them.
  std::thread faults([&] {
    std::mt19937 rng(7);
    while (!done) {
      server_.add_fault(Fault("delay dst=16 value=" + std::to_string(rng() % 20)));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> t;
  for (int i = 0; i < kThreads; i++)
    t.emplace_back([&, i] {
      // Each thread changes only its own element of bad, and the elements are read after the
      // joins, so no lock is needed.
      for (int k = 0; k < kRounds; k++)
        if (RoundTrip(h[i], 256 * i, uint8_t(i * 31 + k)) != 0) bad[i]++;
    });
  for (auto &x : t) x.join();
  // The workers are joined first so that delays keep coming while they run; done must be set
  // before the next join or the fault loop would not end.
  done = true;
  faults.join();
  for (int i = 0; i < kThreads; i++) EXPECT_EQ(bad[i], 0) << i;
  EXPECT_EQ(server_.connections().size(), 1u);
  for (auto x : h) EXPECT_EQ(QZR_VReg_Del(x), 0);
  EXPECT_TRUE(ReadersAre(0));
}

// Forty boards, 200 to 239, are announced and the library keeps 32. Board 231 is the 32nd and
// opens; board 232 is the 33rd and gives 0x20025.
TEST(SimServerMany, MoreThanThirtyTwoBoards) {
  qzrsim::Server server;
  for (uint32_t id = 200; id < 240; id++) server.add_board(id);
  ASSERT_EQ(server.start(), "");
  uint8_t ids[64];
  uint32_t n = 0;
  ASSERT_EQ(QZRL_COMMS_Enum_Devices(64, ids, &n), 0);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(ids[31], 32);
  uint64_t h = 0;
  ASSERT_EQ(QZR_VReg_New(&h, 231, 0), 0);  // the last one kept
  EXPECT_EQ(QZR_GetBoardId(h), 231u);
  EXPECT_EQ(QZR_VReg_Del(h), 0);
  EXPECT_EQ(QZR_VReg_New(&h, 232, 0), 0x20025);  // announced, not kept
  server.stop();
}

TEST(SimServerProgram, StartedFromTheServiceFolder) {
  std::string shared = osal_get_tmp_folder();
  // With a server already running, the open below would use that one and start nothing.
  ASSERT_EQ(osal_check_sysmutex("QZR_SERVICE_MAIN_MUTEX"), 0) << "a server is running";
  std::string settings = shared + "comms_sim_settings.json";
  // The temporary stream is closed at the end of this statement, so the settings are complete
  // before the server is started.
  std::ofstream(settings) << kSettings;
  setenv("QZR_SIM_SETTINGS", settings.c_str(), 1);
  setenv("QZR_SERVICE_PATH", getenv("QZR_TEST_SERVICE_DIR"), 1);
  uint64_t h = 0;
  int rc = QZR_VReg_New(&h, 2, 0);
  EXPECT_TRUE(StartedServerRuns(rc)) << std::hex << rc;
  // 0x20007 here means that the server was not ready before the polling ended; a second open then
  // finds it running.
  if (rc == 0x20007) rc = QZR_VReg_New(&h, 2, 0);
  int pid = 0;
  std::ifstream(shared + "qzr_hsrv.pid") >> pid;
  EXPECT_EQ(rc, 0);
  if (rc == 0) {
    EXPECT_EQ(QZR_GetBoardId(h), 5u);
    EXPECT_EQ(QZR_Clk_Configure(h, 0, 24000000), 0);
    EXPECT_EQ(QZR_VReg_Del(h), 0);
  }
  // This guard matters: pid stays 0 if the file cannot be read, and kill with pid 0 would signal
  // the test's own process group.
  ASSERT_GT(pid, 0);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace

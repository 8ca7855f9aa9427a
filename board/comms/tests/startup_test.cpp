// Start of the board server: found by its named mutex, started from the
// service folder when absent, polled for about a second.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_srv.h"
#include "qzrl_comms.h"

namespace {

// File names are appended directly, so the folder has to end with its separator.
std::string Shared() { return osal_get_tmp_folder(); }

// Reads one process id for each start recorded in the file. If the file is missing the stream
// fails at once and the list is empty.
std::vector<int> Starts() {
  std::vector<int> pids;
  std::ifstream f(Shared() + "qzr_hsrv.starts");
  for (int p; f >> p;) pids.push_back(p);
  return pids;
}

// Each test begins without a record of starts and without a running server. TearDown stops and
// reaps every recorded server, so that the next SetUp finds the mutex free again.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink((Shared() + "qzr_hsrv.starts").c_str());
    ASSERT_EQ(osal_check_sysmutex("QZR_SERVICE_MAIN_MUTEX"), 0) << "a server is running";
  }
  void TearDown() override {
    for (int pid : Starts()) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::string ErrorText() {
  char t[512];
  QZRL_COMMS_Get_Error_Text(t);
  return t;
}

TEST_F(Startup, NoServicePathStartsNothing) {
  unsetenv("QZR_SERVICE_PATH");
  uint8_t ids[4];
  uint32_t n;
  // Nothing started, so no second of polling for it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(QZRL_COMMS_Enum_Devices(4, ids, &n), 0x20007);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("service path not set"), std::string::npos) << said;
  EXPECT_EQ(ErrorText(), "clt: socket connection fail");
  EXPECT_TRUE(Starts().empty());
}

TEST_F(Startup, ServerThatCannotStartFailsAfterPolling) {
  setenv("QZR_SERVICE_PATH", "/nonexistent/qzr", 1);
  uint64_t h = 3;
  long long t0 = NowMs();
  EXPECT_EQ(QZR_VReg_New(&h, 0, 0), 0x20007);
  long long took = NowMs() - t0;
  EXPECT_GE(took, 1000);
  EXPECT_LT(took, 10000);  // then it gives up
  EXPECT_EQ(h, 0u);
}

TEST_F(Startup, StartsServerOnceForManyThreads) {
  setenv("QZR_SERVICE_PATH", getenv("QZR_TEST_FAKE_SERVICE"), 1);
  std::vector<int> rc(8, -1);
  std::vector<std::thread> t;
  // Each thread stores its result in its own element; -1 would remain if a thread stored none.
  for (int i = 0; i < 8; i++)
    t.emplace_back([&rc, i] {
      uint64_t h = 0;
      rc[i] = QZR_VReg_New(&h, 1, 0);
      if (rc[i] == 0) rc[i] = QZR_VReg_Del(h);
    });
  for (auto &x : t) x.join();
  bool late = false;
  for (int r : rc) {
    EXPECT_TRUE(StartedServerRuns(r)) << std::hex << r;
    late = late || r != 0;
  }
  // Some threads may have given up before the new server was ready. It runs by now, so an open has
  // to succeed without another start.
  if (late) {
    uint64_t h = 0;
    EXPECT_EQ(QZR_VReg_New(&h, 1, 0), 0);
    EXPECT_EQ(QZR_VReg_Del(h), 0);
  }
  // Eight threads found no server at about the same time, yet only one process may have been
  // started.
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(osal_check_sysmutex("QZR_SERVICE_MAIN_MUTEX"), 1);
}

}  // namespace

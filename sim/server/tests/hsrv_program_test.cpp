// The program qzr_hsrv as the comms library starts it: no arguments, settings
// by environment, pid file, named mutex, control socket, SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "osal.h"
#include "raw_client.h"
#include "wait_until.h"

// Runs the server as a child process and checks it from outside. spawn_server writes the settings
// file, names it in the environment and starts the program; tests that talk to the server first
// wait for its pid file or mutex, since posix_spawn can return before the child is ready.
// RawClient then carries wire requests, while control sends one command line per connection to a
// Unix socket. The pid file and the socket have fixed paths in one shared folder, so a test must
// end its server before the next one starts.
extern char **environ;

namespace hsrvtest {
namespace {

// Callers append file names directly, so the folder has to bring its own trailing slash; with no
// folder the paths are relative to the working directory.
std::string shared_dir() {
  const char *d = osal_get_tmp_folder();
  return d ? d : "";
}

// Returns the child's pid, or -1 if it could not be started. The temporary ofstream closes at the
// end of its statement, so the settings are written out before the child can read them.
pid_t spawn_server(const std::string &settings_json, const std::string &settings = shared_dir() + "settings.json") {
  std::ofstream(settings) << settings_json;
  // A stale file would end a wait for the pid file before this server is up.
  unlink((shared_dir() + "qzr_hsrv.pid").c_str());  // left by a run that crashed
  setenv("QZR_SIM_SETTINGS", settings.c_str(), 1);
  std::string prog = std::string(getenv("QZR_SERVICE_DIR")) + "/qzr_hsrv";
  char *argv[] = {const_cast<char *>(prog.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// Kills and reaps the server if a test stops before it has done so itself,
// so that no server outlives its test.
struct Child {
  pid_t pid;
  // Returns the raw wait status, or -1 if nothing was reaped, which WIFEXITED does not take for an
  // exit. Setting pid to -1 keeps the destructor from signalling a process that is gone.
  int wait_exit() {
    int status = -1;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) pid = -1;
    return status;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::string control(const std::string &line) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un u = {};
  u.sun_family = AF_UNIX;
  std::string path = shared_dir() + "qzr_hsrv.ctl";
  memcpy(u.sun_path, path.c_str(), path.size() + 1);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr *>(&u), sizeof u) == 0) {
    std::string l = line + "\n";
    ::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
      out.append(buf, size_t(n));
      if (out.back() != '\n') continue;
      // The search starts before the final newline to find where the last line begins: in the 13
      // characters of "data 6869\nOK\n" it finds the newline at 9, so tail is "OK\n". A lone line
      // has no earlier newline and is taken whole.
      size_t last = out.rfind('\n', out.size() - 2);
      std::string tail = out.substr(last == std::string::npos ? 0 : last + 1);
      if (tail.rfind("OK", 0) == 0 || tail.rfind("ERR", 0) == 0) break;
    }
  }
  close(fd);
  return out;
}

TEST(HsrvProgram, RunsFromTheServiceFolderAndStopsOnSigterm) {
  Child child{spawn_server(R"({"boards": [{"id": 3, "devices": [
      {"kind": "vreg_memory", "dev": 10, "regions": [{"base": 0, "size": 128, "read_only": true}]}]},
      {"id": 5}]})")};
  pid_t pid = child.pid;
  ASSERT_GT(pid, 0);
  std::string pid_file = shared_dir() + "qzr_hsrv.pid";
  ASSERT_TRUE(waitUntil([&] { return access(pid_file.c_str(), F_OK) == 0; }));
  int file_pid = 0;
  std::ifstream(pid_file) >> file_pid;
  EXPECT_EQ(file_pid, pid);
  EXPECT_EQ(osal_check_sysmutex("QZR_SERVICE_MAIN_MUTEX"), 1);

  RawClient c;
  c.send(server_cmd(0, 1));
  Bytes r = c.recv_msg();
  ASSERT_EQ(r.size(), 29u);
  EXPECT_EQ(std::string(r.begin() + 24, r.end()), "2:3:5");
  ASSERT_EQ(c.bind(3), 0u);

  // The control socket: model-side state, faults, the request log.
  EXPECT_EQ(control("POKE 3 0 10 4 6869"), "OK\n");
  EXPECT_EQ(control("PEEK 3 0 10 4 2"), "data 6869\nOK\n");
  EXPECT_EQ(control("FAULT status dst=16 value=0x10007"), "OK 1\n");
  Bytes b;
  vr_read(b, 10, 4, 2);
  c.send(message(9, 16, b));
  EXPECT_EQ(at32(c.recv_msg(), 16), 0x10007u);
  // The fault covered one reply, so the same read now gets its data: 24 header bytes, 2 of count
  // and 2 of data make 28.
  c.send(message(10, 16, b));
  r = c.recv_msg();
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(r[26], 0x68);
  std::string log = control("LOG 2");
  // Enumeration and bind were requests 1 and 2, so the faulted read is 3. Its len is a 16-byte
  // header plus a 12-byte entry, and the hex starts with the magic 0xDEAD5A0F and the length 28,
  // low byte first.
  EXPECT_NE(log.find("req 3 conn 1 board 3 org 9 dst 16 len 28 0f5aadde1c000000"), std::string::npos) << log;
  EXPECT_NE(control("STATE").find("boards 2:3:5\nconn 1 board 3\n"), std::string::npos);
  EXPECT_EQ(control("FAULT explode"), "ERR unknown fault \"explode\"\n");

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = child.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(c.closed());
  EXPECT_NE(access(pid_file.c_str(), F_OK), 0) << "pid file removed";
  EXPECT_EQ(osal_check_sysmutex("QZR_SERVICE_MAIN_MUTEX"), 0);
}

TEST(HsrvProgram, StopsOnSigtermWhileFlooded) {
  Child child{spawn_server("{}")};
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(waitUntil([] { return osal_check_sysmutex("QZR_SERVICE_MAIN_MUTEX") == 1; }));
  Flooder flood(server_cmd(1, 0));
  ASSERT_TRUE(flood.ok());
  ASSERT_TRUE(waitUntil([&] { return flood.sent() > (4u << 20); })) << flood.sent();
  ASSERT_EQ(kill(child.pid, SIGTERM), 0);
  int status = -1;
  // Polls instead of calling wait_exit, which would block for good on a server that hangs. On a
  // timeout child.pid stays set, so the destructor kills the server.
  EXPECT_TRUE(waitUntil([&] { return waitpid(child.pid, &status, WNOHANG) == child.pid; })) << "no exit on SIGTERM";
  if (WIFEXITED(status)) child.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(HsrvProgram, BadSettingsAreRefusedWithTheirReason) {
  for (const char *json : {R"({"boards": [{"id": 3}, {"id": 3}]})",
                           R"({"boards": [{"id": 3, "devices": [{"kind": "sensor", "scene": {"walls": [-1]}}]}]})"}) {
    Child child{spawn_server(json)};
    ASSERT_GT(child.pid, 0);
    // Nothing to wait for before this: the program is expected to exit by itself, with code 1.
    int status = child.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << json;
    EXPECT_EQ(osal_check_sysmutex("QZR_SERVICE_MAIN_MUTEX"), 0);
  }
}

// Relative paths of the settings start from the settings file's folder,
// though the server runs elsewhere; the control socket reaches a bus
// device's registers and log and the sensor's state, faults and rendering.
TEST(HsrvProgram, SensorSettingsAndTheControlSocket) {
  const std::string dir = shared_dir() + "sensor_settings/";
  mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "cal.json") << R"({"calibrationFreq1": {"frequencyMhz": 200, "hwDelayNs": 0.5}})";
  std::ofstream(dir + "map.bin", std::ios::binary) << std::string(600 * 804, '\0');
  Child child{spawn_server(R"({"boards": [{"id": 4, "devices": [
      {"kind": "sensor", "calibration": {"json": "cal.json", "pixmap": "map.bin"}},
      {"kind": "i2c_device", "addr": 80, "index_bytes": 2}]}]})",
                           dir + "settings.json")};
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(waitUntil([] { return osal_check_sysmutex("QZR_SERVICE_MAIN_MUTEX") == 1; }));

  // The lines run in order against one server, so a SET lasts: paced false is what the STATE check
  // below finds. BUSLOG is expected to be empty just after BUSREAD read the same device, so such a
  // read leaves no entry.
  const struct {
    const char *line, *answer;
  } cases[] = {
      {"SENSOR 4 REG STATUS_SENSOR.ROM_REVISION", "value 256\nOK\n"},
      {"SENSOR 4 REG NO.SUCH", "ERR no register NO.SUCH\n"},
      {"SENSOR 4 FAULT lose count=2", "OK\n"},
      {"SENSOR 4 FAULT explode", "ERR unknown sensor fault \"explode\"\n"},
      {"SENSOR 4 CLEARFAULTS", "OK\n"},
      {R"(SENSOR 4 SET {"paced": false, "scene": {"walls": [800], "noise": true, "seed": 7}})", "OK\n"},
      {R"(SENSOR 4 SET {"scene": {"walls": "x"}})", "ERR scene.walls must be an array of distances\n"},
      {R"(SENSOR 4 SET {"addr": 5})", "ERR sensor: unknown member \"addr\"\n"},
      {"SENSOR 5 STATE", "ERR no sensor on board 5\n"},
      {"BUSREAD 4 i2c 0 0 24 8 2", "data 0001\nOK\n"},
      {"BUSREAD 4 i2c 0 0 80 0 2", "data 0000\nOK\n"},
      {"BUSREAD 4 i2c 0 0 81 0 2", "ERR no register device there\n"},
      {"BUSLOG 4 i2c 0 0 80", "OK\n"},
      {"BUSCLEARLOG 4 i2c 0 0 24", "OK\n"},
      {"BUSREAD 4 i2c 0 0 24", "ERR usage: BUSREAD <board> <i2c|spi|i3c> <channel> <adapter> <addr> <index> <n>\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(control(c.line), c.answer) << c.line;
  const std::string state = control("SENSOR 4 STATE");
  EXPECT_EQ(state.rfind("sensor powered 0 fsm 0 ", 0), 0u) << state;
  EXPECT_NE(state.find(" paced 0 "), std::string::npos) << state;
  ASSERT_EQ(kill(child.pid, SIGTERM), 0);
  int status = child.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(HsrvProgram, StopOverTheControlSocket) {
  Child child{spawn_server("{}")};
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(waitUntil([] { return osal_check_sysmutex("QZR_SERVICE_MAIN_MUTEX") == 1; }));
  // The answer has to come back before the server goes down, and the exit code is 0 as after
  // SIGTERM.
  EXPECT_EQ(control("STOP"), "OK\n");
  int status = child.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace hsrvtest

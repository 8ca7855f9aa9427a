// The shared folder, program start, the Ctrl-C hook and the layer's state per
// library.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "osal.h"
#include "wait_until.h"
#include "peer.h"

namespace {

// Runs `osal_probe folder <next>` with QZR_SHARED_DIR set to `shared` (unset
// when null) and returns its standard output and error.
std::string run_probe(const char *shared, const std::string &next, std::string *err = nullptr) {
  // Separate pipes keep the error text out of the standard output, which the tests compare
  // exactly.
  int out[2], errp[2];
  if (pipe(out) != 0 || pipe(errp) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(errp[1], 2);
    if (shared)
      setenv("QZR_SHARED_DIR", shared, 1);
    else
      unsetenv("QZR_SHARED_DIR");
    execl(OSAL_PROBE, OSAL_PROBE, "folder", next.c_str(), static_cast<char *>(nullptr));
    // Reached only if the program could not be started; _exit skips the exit handlers and buffered
    // output copied from the test process.
    _exit(127);
  }
  // The parent must drop its write ends, or the reads below would never see the end of the data.
  close(out[1]);
  close(errp[1]);
  auto drain = [](int fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(fd);
    return text;
  };
  // Standard output is read to its end first, which relies on the child's error text fitting in
  // the pipe's buffer meanwhile.
  std::string text = drain(out[0]), error = drain(errp[0]);
  waitpid(pid, nullptr, 0);
  if (err) *err = error;
  return text;
}

std::string scratch_dir() {
  // Only builds a path; nothing is created, and each call gives a different one.
  return std::string(osal_get_tmp_folder()) + unique_name("dir");
}

TEST(SharedFolder, IsCreatedEndsWithASlashAndStaysTheSame) {
  // Neither the scratch folder nor its nested part exists yet, so the layer has to make the
  // missing parents as well.
  const std::string base = scratch_dir() + "/nested/shared", next = scratch_dir() + "_next/";
  // Two equal lines show that the first result is kept although the variable has changed to next
  // by the second call.
  EXPECT_EQ(run_probe(base.c_str(), next), base + "/\n" + base + "/\n");
  struct stat st;
  EXPECT_EQ(stat(base.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A slash already at the end is not doubled.
  EXPECT_EQ(run_probe((base + "/").c_str(), next), base + "/\n" + base + "/\n");
  EXPECT_EQ(run_probe(nullptr, next), "/var/tmp/qzr/\n/var/tmp/qzr/\n");
  EXPECT_EQ(run_probe("", next), "/var/tmp/qzr/\n/var/tmp/qzr/\n");

  // Inside this process: the same text on every call.
  const char *first = osal_get_tmp_folder();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first).back(), '/');
  // Both sides are char pointers, so this compares addresses: repeated calls return the same
  // buffer, not just equal text.
  EXPECT_EQ(osal_get_tmp_folder(), first);
}

TEST(SharedFolder, AFolderThatCannotBeMadeIsAnErrorAndTheNextCallTriesAgain) {
  const std::string file = scratch_dir(), next = scratch_dir() + "_next/";
  // A plain file takes the folder's place, so nothing can be created beneath it.
  std::ofstream(file) << "not a folder";
  std::string err;
  // The second line is next, which shows that a failure is not remembered and the variable is read
  // again.
  EXPECT_EQ(run_probe((file + "/sub").c_str(), next, &err), "(null)\n" + next + "\n");
  EXPECT_NE(err.find("[E] osal osal_get_tmp_folder line "), std::string::npos) << err;
  EXPECT_NE(err.find("SHGetFolderPath fail 20\n"), std::string::npos) << err;
  EXPECT_EQ(run_probe(std::string(300, 'x').c_str(), next, &err), "(null)\n" + next + "\n");
}

TEST(SharedFolder, EachLibraryKeepsItsOwnCopy) {
  const std::string a = scratch_dir() + "_a/", b = scratch_dir() + "_b/";
  const char *saved = getenv("QZR_SHARED_DIR");
  // An unset variable is put back as an empty one, which the layer treats the same way.
  const std::string restore = saved ? saved : "";
  auto folder_of = [](const char *lib) -> std::string {
    // RTLD_LOCAL keeps each library's symbols out of the global scope. The handle is not closed,
    // so the library and its stored folder stay loaded for a later call.
    void *h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
    if (!h) return dlerror();
    auto fn = reinterpret_cast<const char *(*)()>(dlsym(h, "state_probe_folder"));
    std::string text = fn ? fn() : "no state_probe_folder";
    // The layer itself stays hidden inside the library.
    if (dlsym(h, "osal_get_tmp_folder")) text += " (osal exported)";
    return text;
  };
  setenv("QZR_SHARED_DIR", a.c_str(), 1);
  EXPECT_EQ(folder_of(OSAL_STATE_A), a);
  setenv("QZR_SHARED_DIR", b.c_str(), 1);
  EXPECT_EQ(folder_of(OSAL_STATE_B), b);
  // The variable now names b, so getting a proves that this library kept its own earlier result.
  EXPECT_EQ(folder_of(OSAL_STATE_A), a);
  setenv("QZR_SHARED_DIR", restore.c_str(), 1);
}

// ------------------------------------------------------------ program start

std::map<std::string, std::string> read_report(const std::string &path, std::set<std::string> *fds) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key;
    // The value is the rest of the line, so paths with spaces survive: "fd 0 /dev/null" gives key
    // "fd" and value "0 /dev/null".
    std::getline(words >> std::ws, value);
    if (key == "fd")
      fds->insert(value);
    else
      values[key] = value;
  }
  // A report that cannot be opened gives an empty map, which the caller tests for.
  return values;
}

TEST(Spawn, StartsTheProgramDetachedInTheSharedFolderWithNoInheritedDescriptors) {
  // Descriptors a careless start would hand on: a plain pipe and a lock file.
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);
  osal_sys_mutex m = osal_sysmutex_open(unique_name("m").c_str(), 1);
  ASSERT_NE(m, nullptr);

  const std::string report = std::string(osal_get_tmp_folder()) + "osal_probe.report";
  // A report left by an earlier run would end the wait below before the new program had written
  // anything.
  std::remove(report.c_str());
  std::string probe = OSAL_PROBE;
  size_t slash = probe.rfind('/');
  osal_spawn_process(probe.substr(0, slash).c_str(), probe.substr(slash + 1).c_str());

  struct stat st;
  // The probe writes under a temporary name and renames at the end, so once this file exists it is
  // complete.
  waitUntil([&] { return stat(report.c_str(), &st) == 0; });
  std::set<std::string> fds;
  auto values = read_report(report, &fds);
  ASSERT_FALSE(values.empty()) << "the program did not report";
  pid_t pid = std::atoi(values["pid"].c_str());
  // Reaps the program if it is a direct child; otherwise the call fails at once, and the result is
  // not needed.
  waitpid(pid, nullptr, 0);

  EXPECT_EQ(values["sid"], values["pid"]);   // its own session
  EXPECT_EQ(values["pgid"], values["pid"]);  // and process group
  EXPECT_NE(values["sid"], std::to_string(getsid(0)));
  char shared[PATH_MAX];
  // getcwd in the probe gives a path with links resolved and no trailing slash, so the expected
  // text needs the same form.
  ASSERT_NE(realpath(osal_get_tmp_folder(), shared), nullptr);
  EXPECT_EQ(values["cwd"], shared);
  // The probe leaves out the descriptors it opened itself, so the exact match fails if the pipe or
  // the lock file was passed on.
  EXPECT_EQ(fds, (std::set<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));

  close(leak[0]);
  close(leak[1]);
  osal_sysmutex_close(m);
}

TEST(Spawn, AProgramThatCannotStartIsReported) {
  testing::internal::CaptureStderr();
  // The call returns nothing, so the log on standard error is where the failure can be seen.
  osal_spawn_process("/nonexistent/folder", "qzr_hsrv");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[E] osal osal_spawn_process line "), std::string::npos) << err;
  EXPECT_NE(err.find(" error start process /nonexistent/folder/qzr_hsrv\n\n"), std::string::npos) << err;
}

// ----------------------------------------------------------------- Ctrl-C

int g_report_fd = -1;

void report_event(int type) {
  // One digit per event, which holds for types 0 to 9. write is used because it may be called
  // inside a signal handler.
  char c = char('0' + type);
  (void)!write(g_report_fd, &c, 1);
}

void earlier_handler(int) { (void)!write(g_report_fd, "h", 1); }

struct Outcome {
  std::string events;
  int status;
};

// Runs fn in a child whose handlers write to a pipe; returns what they wrote
// and how the child ended.
Outcome in_child(void (*fn)()) {
  // fn is a plain function pointer, so the lambdas passed in cannot capture anything.
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    g_report_fd = p[1];
    // The default action of SIGQUIT dumps core, and the limit of 0 keeps the tests from leaving
    // such files.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    fn();
    // Exit status 0 means that fn returned, so the signal did not end the process.
    _exit(0);
  }
  // With the parent's write end closed, the read loop ends when the child does, however it ends.
  close(p[1]);
  Outcome o;
  char c;
  while (read(p[0], &c, 1) == 1) o.events += c;
  close(p[0]);
  waitpid(pid, &o.status, 0);
  return o;
}

TEST(CtrlC, HandlerSeesTheEventAndTheDefaultActionStillEndsTheProcess) {
  Outcome o = in_child([] {
    // Registering twice must not make the handler chain to itself: the expected text is "0", not
    // "00".
    if (osal_set_ctrl_c(report_event) != 0 || osal_set_ctrl_c(report_event) != 0) _exit(2);
    raise(SIGINT);
  });
  EXPECT_EQ(o.events, "0");
  EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGINT) << o.status;

  o = in_child([] {
    osal_set_ctrl_c(report_event);
    raise(SIGQUIT);
  });
  // SIGINT arrives as event 0 and SIGQUIT as event 1.
  EXPECT_EQ(o.events, "1");
  EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGQUIT) << o.status;
}

// Each board library hooks the signal with its own copy: an earlier handler
// (another copy's, or the host's) is called after the stored one.
TEST(CtrlC, AnEarlierHandlerRunsAfterTheStoredOne) {
  Outcome o = in_child([] {
    // Must be installed before the hook, which can only pass the signal on to what it finds in
    // place.
    signal(SIGINT, earlier_handler);
    osal_set_ctrl_c(report_event);
    raise(SIGINT);
  });
  EXPECT_EQ(o.events, "0h");
  // The earlier handler stands in for the default action, so raise returns and the child exits
  // normally.
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.status;
}

}  // namespace

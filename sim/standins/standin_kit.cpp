#include "standin_kit.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "wait_until.h"

namespace fs = std::filesystem;

namespace standin {

std::string StandinDir() { return QZR_STANDIN_DIR; }

// RTLD_NOLOAD makes dlopen return a handle only if the file is already loaded. That handle still
// raises the reference count, so it is closed again to leave the module's lifetime unchanged.
bool IsLoaded(const std::string& path) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (module == nullptr) return false;
  dlclose(module);
  return true;
}

// Sends one command line and returns the whole answer, including its closing status line. The
// result is empty if the send fails or the server hangs up without a word, and partial if it hangs
// up midway.
std::string BoardServerControl(const std::string& sharedDir, const std::string& line) {
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  const std::string path = sharedDir + "qzr_hsrv.ctl";
  // The terminating NUL must fit too: with a 108-byte sun_path, 107 characters pass and 108 are
  // refused.
  if (path.size() >= sizeof a.sun_path) return "ERR control socket path too long";
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return "ERR no control socket";
  }
  const std::string out = line + "\n";
  std::string in;
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end this
  // process.
  if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size())) {
    char buf[65536];
    // The answer ends with its "OK" or "ERR" line.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
      in.append(buf, size_t(n));
      // Starts before the final character, so a closing newline is not taken for the start of the
      // last line. For "a\nOK\n" (5 bytes) the search begins at index 3, finds the newline at 1,
      // and the tail is "OK\n".
      const size_t last = in.rfind('\n', in.size() - 2);
      const std::string tail = in.substr(last == std::string::npos ? 0 : last + 1);
      if (in.back() == '\n' && (tail.rfind("OK", 0) == 0 || tail.rfind("ERR", 0) == 0)) break;
    }
  }
  close(fd);
  return in;
}

// Returns an empty string once the server is up, otherwise the reason it is not, with the server's
// own output appended if it had been spawned.
std::string StartBoardServer(const std::string& sharedDir) {
  const char* folder = getenv("QZR_SERVICE_PATH");
  if (folder == nullptr || folder[0] == '\0') return "no board server folder (QZR_SERVICE_PATH)";
  const std::string program = std::string(folder) + "/qzr_hsrv";
  const std::string pidFile = sharedDir + "qzr_hsrv.pid", log = sharedDir + "qzr_hsrv.log";
  // Detached like the library's start: a session of its own, the shared
  // folder as working folder, none of the test's descriptors (a lock file
  // the test holds stays the test's).
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // File actions run in the order added. The log is opened before the change of folder, so a
  // relative path still means the caller's folder, and O_TRUNC keeps output of earlier runs out of
  // the failure text.
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
  posix_spawn_file_actions_addchdir_np(&files, sharedDir.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &files, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  // posix_spawn returns the error number itself, so strerror gets that value and not errno.
  if (spawned != 0) return "cannot start " + program + ": " + strerror(spawned);

  // Its pid file is written once its named mutex exists and it listens; a
  // server that cannot start ends and says why in its output.
  int status = 0;
  bool ended = false;
  const bool settled = waitUntil([&] {
    // Checked before the pid file, so a server that wrote its pid and then died counts as ended.
    // The assignment also yields true, which stops the wait.
    if (waitpid(pid, &status, WNOHANG) == pid) return ended = true;
    int named = 0;
    std::ifstream(pidFile) >> named;
    // A missing or unreadable file leaves 0, and one left by an earlier server names another pid;
    // neither matches the child.
    return named == pid;
  });
  if (settled && !ended) return "";
  // Still running when the wait gave up: kill it, then reap it so that no zombie remains.
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::ostringstream why;
  why << program;
  if (!ended) {
    why << " never came up";
  } else if (WIFEXITED(status)) {
    why << " ended (exit status " << WEXITSTATUS(status) << ")";
  } else {
    why << " ended (signal " << WTERMSIG(status) << ")";
  }
  // An empty log makes this insertion set failbit on the stream, but the text gathered before it
  // is still returned.
  why << ": " << std::ifstream(log).rdbuf();
  return why.str();
}

void StopBoardServer(const std::string& sharedDir) {
  int pid = 0;
  std::ifstream(sharedDir + "qzr_hsrv.pid") >> pid;
  // A missing pid file leaves 0. Zero and negative values must not reach kill, which would signal
  // whole process groups.
  if (pid <= 0 || kill(pid, SIGTERM) != 0) return;
  // Gone before whoever comes next uses the shared folder and the port: an
  // ending server still holds its named mutex. Reaped when it is this
  // process's child, else gone once it is a zombie that another wait reaps.
  waitUntil([pid] {
    if (waitpid(pid, nullptr, WNOHANG) == pid || kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the reliable mark. In "42 (x) Z 1" it is at index 5 and the state letter at 7.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  });
}

RuntimeFolder::RuntimeFolder() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/hexlink-run-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the real folder name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  loadPath_ = pattern + "/";
  fs::create_directories(loadPath_ + "hexlink/dlls/comms_capture");
}

RuntimeFolder::~RuntimeFolder() {
  // The error_code overload reports failure without throwing; an exception leaving a destructor
  // would end the process.
  std::error_code ignored;
  fs::remove_all(loadPath_, ignored);
}

std::string RuntimeFolder::PlatformFolder(const std::string& platform) const {
  return loadPath_ + "hexlink/dlls/comms_capture/" + platform + "/x64/";
}

std::string RuntimeFolder::Install(const std::string& platform, const std::string& standin,
                                   const std::string& fileName) const {
  const std::string folder = PlatformFolder(platform);
  fs::create_directories(folder);
  const std::string target = folder + fileName + ".so";
  fs::copy_file(StandinDir() + "/" + standin + ".so", target, fs::copy_options::overwrite_existing);
  return target;
}

// If this file is already loaded in the process, dlopen returns the same module, so the calls
// below act on the state its other users see. RTLD_NOW makes unresolved functions fail here and
// not at a later call.
Library::Library(const std::string& path) {
  module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) throw std::runtime_error("cannot open stand-in " + path + ": " + dlerror());
}

Library::~Library() {
  if (module_ != nullptr) dlclose(module_);
}

// Nothing checks Fn against the symbol, so the signature written in each wrapper below must match
// the exported function exactly.
template <typename Fn>
Fn Library::Get(const char* name) const {
  void* address = dlsym(module_, name);
  if (address == nullptr) throw std::runtime_error(std::string("stand-in lacks ") + name);
  return reinterpret_cast<Fn>(address);
}

void Library::SetBoardName(const std::string& name) {
  Get<void (*)(const char*)>("standin_set_board_name")(name.c_str());
}

void Library::Reset() { Get<void (*)()>("standin_reset")(); }

void Library::ClearLog() { Get<void (*)()>("standin_clear_log")(); }

void Library::SetBoards(const std::vector<uint8_t>& ids) {
  Get<void (*)(const uint8_t*, uint32_t)>("standin_set_boards")(ids.data(), static_cast<uint32_t>(ids.size()));
}

void Library::SetServerIds(const std::vector<uint32_t>& ids) {
  Get<void (*)(const uint32_t*, uint32_t)>("standin_set_server_ids")(ids.data(),
                                                                      static_cast<uint32_t>(ids.size()));
}

void Library::SetFault(const std::string& function, uint32_t status) {
  Get<void (*)(const char*, uint32_t)>("standin_set_fault")(function.c_str(), status);
}

uint32_t Library::CallCount(const std::string& function) {
  return Get<uint32_t (*)(const char*)>("standin_call_count")(function.c_str());
}

// The first call, with no buffer, only asks for the length; one extra byte leaves room for a NUL.
// Reading through c_str() drops the padding, so "A\nB\n" gives two lines and an empty log none.
std::vector<std::string> Library::CallLog() {
  auto log = Get<size_t (*)(char*, size_t)>("standin_call_log");
  std::string text(log(nullptr, 0) + 1, '\0');
  log(text.data(), text.size());
  std::vector<std::string> lines;
  std::istringstream in(text.c_str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Same two-step query as CallLog, but sizes count elements, not bytes, and no terminator is
// needed.
std::vector<uint64_t> Library::CallTimes() {
  auto times = Get<size_t (*)(uint64_t*, size_t)>("standin_call_times");
  std::vector<uint64_t> all(times(nullptr, 0));
  times(all.data(), all.size());
  return all;
}

void Library::SetDeviceVersion(const std::string& text) {
  Get<void (*)(const char*)>("standin_set_device_version")(text.c_str());
}

void Library::SetLibInfo(const char* text) { Get<void (*)(const char*)>("standin_set_lib_info")(text); }

void Library::SetBuildInfo(uint32_t version, const std::string& text) {
  Get<void (*)(uint32_t, const char*)>("standin_set_build_info")(version, text.c_str());
}

void Library::WriteRegister(const std::string& protocol, uint32_t device, uint64_t address,
                            const std::vector<uint8_t>& bytes) {
  Get<void (*)(const char*, uint32_t, uint64_t, const uint8_t*, uint32_t)>("standin_reg_write")(
      protocol.c_str(), device, address, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::vector<uint8_t> Library::ReadRegister(const std::string& protocol, uint32_t device, uint64_t address,
                                           uint32_t count) {
  std::vector<uint8_t> bytes(count);
  Get<void (*)(const char*, uint32_t, uint64_t, uint8_t*, uint32_t)>("standin_reg_read")(
      protocol.c_str(), device, address, bytes.data(), count);
  return bytes;
}

int Library::ProtocolUsers(const std::string& protocol) {
  return Get<int (*)(const char*)>("standin_protocol_users")(protocol.c_str());
}

void Library::SetFrame(const std::vector<uint8_t>& frame) {
  Get<void (*)(const uint8_t*, uint32_t)>("standin_set_frame")(frame.data(), static_cast<uint32_t>(frame.size()));
}

void Library::SetGeneratedFrameSize(uint32_t size) {
  Get<void (*)(uint32_t)>("standin_set_generated_frame_size")(size);
}

}  // namespace standin

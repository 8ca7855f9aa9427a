/*
 * Runs a single poll-driven thread that turns the byte stream of each TCP connection into requests
 * and sends the replies in order of due time. Within a round, read_conn adds bytes to rx, frame
 * cuts whole messages out of it, handle logs each one, applies a matching fault and builds the
 * reply, queue sorts it into the connection's out list, and flush writes what is due. Set-up and
 * test calls from other threads share boards, faults, log and connections with this thread under
 * mu_, which the loop does not hold while it waits in poll. The helpers the loop calls expect mu_
 * to be held already and must not lock it again. However a run ends, the tail of loop() does the
 * teardown and clears running_.
 */
#include "hsrv_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "hsrv_mutex.h"
#include "hsrv_proto.h"
#include "sim_catalog.h"

namespace qzrsim {

using namespace wire;

namespace {

// Uses the steady clock, so setting the system time cannot shift the due times of queued replies.
uint64_t now_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Resets the descriptor to -1, which makes a second call harmless. poll ignores negative
// descriptors, so an unopened socket can keep its slot in the poll list.
void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Reads errno when called, so it has to run before any other system call. In start() the text is
// built before fail() closes descriptors and could change errno.
std::string errno_text(const std::string &what) { return what + ": " + strerror(errno); }

// Each connection gets at most one read and kBatch requests per round of the
// server loop, so no client can hold the others (or a stop) back. A client
// whose replies are not taken is not read any more once kMaxQueued bytes of
// them wait: its own sends then block, nobody else's.
constexpr size_t kReadChunk = 65536;
constexpr size_t kBatch = 64;
// Checked before a request is handled, not after, so the queue can pass the limit by one reply:
// with 1048575 bytes waiting, one more request is still answered.
constexpr size_t kMaxQueued = 1 << 20;

}  // namespace

// ---------------------------------------------------------------------------
// Faults

bool parse_fault(const std::string &text, FaultSpec *out, std::string *err) {
  static const std::map<std::string, FaultSpec::Kind> kinds = {
      {"bad_magic", FaultSpec::kBadMagic}, {"bad_length", FaultSpec::kBadLength},
      {"wrong_org", FaultSpec::kWrongOrg}, {"wrong_dst", FaultSpec::kWrongDst},
      {"status", FaultSpec::kStatus},      {"split", FaultSpec::kSplit},
      {"delay", FaultSpec::kDelay},        {"drop", FaultSpec::kDrop},
      {"close", FaultSpec::kClose},        {"refuse_bind", FaultSpec::kRefuseBind},
  };
  // The first word picks the kind, the others are key=value pairs in any order on top of the
  // FaultSpec defaults. "delay dst=16 value=0x32" gives kDelay, dst 16, value 50 and leaves count
  // at 1. *out is written only on success.
  std::istringstream in(text);
  std::string word;
  FaultSpec f;
  if (!(in >> word) || !kinds.count(word)) {
    *err = "unknown fault \"" + word + "\"";
    return false;
  }
  f.kind = kinds.at(word);
  while (in >> word) {
    size_t eq = word.find('=');
    std::string key = word.substr(0, eq);
    // A word without '=' gets an empty number here and is refused by the !*num test below.
    const char *num = eq == std::string::npos ? "" : word.c_str() + eq + 1;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(num, &end, 0);
    const bool any_allowed = key == "dst" || key == "cmd" || key == "dev" || key == "off";
    // Refuses an empty number, trailing characters ("5x"), strtoll overflow and values outside 32
    // bits, so the casts below lose nothing. -1 passes only for the four keys where it means any.
    if (!*num || *end || errno || v < (any_allowed ? -1 : 0) || v > UINT32_MAX) {
      *err = "bad fault argument \"" + word + "\"";
      return false;
    }
    if (key == "conn") f.conn = uint32_t(v);
    else if (key == "board") f.board = uint32_t(v);
    else if (key == "dst") f.dst = v;
    else if (key == "cmd") f.cmd = v;
    else if (key == "dev") f.dev = v;
    else if (key == "off") f.off = v;
    else if (key == "skip") f.skip = uint32_t(v);
    else if (key == "count") f.count = uint32_t(v);
    else if (key == "value") f.value = uint32_t(v);
    else if (key == "gap") f.gap_ms = uint32_t(v);
    else {
      *err = "unknown fault argument \"" + key + "\"";
      return false;
    }
  }
  *out = f;
  return true;
}

// ---------------------------------------------------------------------------
// Set-up

Server::Server(ServerOptions opts) : opts_(std::move(opts)) {}

// Joins the thread before the members it uses go away; destroying a std::thread that is still
// joinable would end the process.
Server::~Server() { stop(); }

// Before start() the publish call returns at once and start() makes up for it. With the server
// running, the new board's outputs are offered right away.
std::shared_ptr<Board> Server::add_board(uint32_t id, const std::string &model) {
  auto b = std::make_shared<Board>(id, model);
  std::lock_guard<std::mutex> lk(mu_);
  boards_.push_back(b);
  publish_locked();
  return b;
}

std::string Server::load_settings(const rapidjson::Value &s, const std::string &base_dir) {
  if (!s.IsObject()) return "settings must be a JSON object";
  // Boards and faults are collected in local lists first, so an error return leaves the server as
  // it was.
  std::vector<std::shared_ptr<Board>> boards;
  if (s.HasMember("boards")) {
    if (!s["boards"].IsArray()) return "\"boards\" must be an array";
    for (const auto &bs : s["boards"].GetArray()) {
      std::string err;
      uint64_t id;
      if (!json_u64(bs, "id", 0, &id, &err)) return err;
      // 0 is kept out because Conn::board uses it for "not bound"; the upper end is the same limit
      // the bind command accepts.
      if (id == 0 || id > INT32_MAX) return "a board needs an id from 1 to 2147483647";
      for (auto &b : boards)
        if (b->id() == id) return "board id " + std::to_string(id) + " given twice";
      std::string model = "lab";
      if (bs.HasMember("model")) {
        if (!bs["model"].IsString()) return "\"model\" must be a text";
        model = bs["model"].GetString();
      }
      auto b = std::make_shared<Board>(uint32_t(id), model);
      b->set_settings_dir(base_dir);
      err = build_board(*b, bs);
      if (!err.empty()) return "board " + std::to_string(id) + ": " + err;
      boards.push_back(b);
    }
  }
  std::vector<FaultSpec> faults;
  if (s.HasMember("faults")) {
    if (!s["faults"].IsArray()) return "\"faults\" must be an array";
    for (const auto &fs : s["faults"].GetArray()) {
      FaultSpec f;
      std::string err;
      // A value that is not a string never reaches parse_fault, so err stays empty and selects the
      // type message.
      if (!fs.IsString() || !parse_fault(fs.GetString(), &f, &err))
        return err.empty() ? "a fault must be a text" : err;
      faults.push_back(f);
    }
  }
  uint64_t limit;
  std::string err;
  if (!json_u64(s, "request_log", opts_.log_limit, &limit, &err)) return err;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A lower limit trims the log at the next recorded request, not here.
    opts_.log_limit = size_t(limit);
    for (auto &b : boards) boards_.push_back(b);
    publish_locked();
  }
  // Done after the lock is released: add_fault takes mu_ itself, and a std::mutex cannot be locked
  // twice by one thread.
  for (auto &f : faults) add_fault(f);
  return "";
}

std::string load_settings_file(const std::string &path, rapidjson::Document *doc) {
  std::ifstream in(path);
  if (!in) return "cannot read settings " + path;
  std::stringstream ss;
  ss << in.rdbuf();
  // Parse copies the strings it keeps, so the document stays valid after ss is gone.
  doc->Parse(ss.str().c_str());
  if (doc->HasParseError())
    return "settings " + path + ": JSON error at offset " + std::to_string(doc->GetErrorOffset());
  return "";
}

// "a.json" gives ".", "/a.json" gives "/", "cfg/a.json" gives "cfg", and the result is then
// resolved to an absolute path. If that fails, for instance because the folder does not exist, the
// unresolved text is returned.
std::string settings_folder(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char *real = realpath(dir.c_str(), nullptr);
  if (!real) return dir;
  std::string out = real;
  free(real);
  return out;
}

std::string Server::start() {
  if (running_) return "already running";
  stop();  // a run ended from the control socket leaves its thread to join
  shared_dir_ = opts_.shared_dir.empty() ? hsrv_shared_folder() : opts_.shared_dir;
  // The path accessors append a bare file name, so the folder has to end in a slash. The result of
  // mkdir is not looked at, since it also fails when the folder exists already.
  if (shared_dir_.empty() || shared_dir_.back() != '/') shared_dir_ += '/';
  mkdir(shared_dir_.c_str(), 0777);
  // Has to come after the stop() above, which sets the flag; otherwise the new thread would leave
  // its loop at once.
  stop_ = false;
  std::string err;
  // Undoes whatever has been opened so far; steps not reached yet still hold -1 or null and are
  // passed over.
  auto fail = [&](const std::string &e) {
    close_fd(listen_fd_);
    close_fd(ctl_fd_);
    close_fd(wake_[0]);
    close_fd(wake_[1]);
    if (named_mutex_) hsrv_mutex_release(named_mutex_);
    named_mutex_ = nullptr;
    return e;
  };
  // Non-blocking at both ends: the loop reads until the pipe is empty without hanging there, and a
  // wake-up on a full pipe fails instead of blocking the caller.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errno_text("pipe"));

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return fail(errno_text("socket"));
  int one = 1;
  // Lets a restarted server bind while connections of the previous run still sit in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(opts_.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_fd_, 16) != 0)
    return fail(errno_text("listen on 127.0.0.1:" + std::to_string(opts_.port)));

  if (opts_.control_socket) {
    sockaddr_un u = {};
    u.sun_family = AF_UNIX;
    std::string path = control_path();
    // ">=" keeps one byte for the terminating zero that the memcpy below copies too.
    if (path.size() >= sizeof u.sun_path) return fail("control socket path too long: " + path);
    memcpy(u.sun_path, path.c_str(), path.size() + 1);
    // A socket file left by a process that ended without teardown would make bind fail. The TCP
    // port is taken first, so a second server on the same port has already failed before it could
    // remove a live socket file.
    unlink(path.c_str());
    ctl_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (ctl_fd_ < 0 || bind(ctl_fd_, reinterpret_cast<sockaddr *>(&u), sizeof u) != 0 ||
        listen(ctl_fd_, 8) != 0)
      return fail(errno_text("control socket " + path));
  }

  // The clients take the mutex as the sign that the server listens.
  if (opts_.named_mutex) {
    named_mutex_ = hsrv_mutex_create();
    if (!named_mutex_) return fail(std::string("cannot create the named mutex ") + kServiceMutexName);
  }
  if (opts_.pid_file) {
    // Written aside and renamed, so a reader finds either no new file or a complete one. As the
    // last step that can fail, it also tells a reader that the sockets are already listening.
    std::string tmp = pid_path() + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f || fprintf(f, "%d\n", int(getpid())) < 0 || fclose(f) != 0 ||
        rename(tmp.c_str(), pid_path().c_str()) != 0)
      return fail(errno_text("pid file " + pid_path()));
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set before publish_locked(), which does nothing otherwise, and before the thread exists,
    // since loop() clears the flag on its way out and a later store here could hide that.
    running_ = true;
    publish_locked();
  }
  thread_ = std::thread([this] { loop(); });
  return "";
}

// One byte makes the read end ready and ends the poll. The result can be ignored: if the pipe is
// full, a wake-up is already pending.
void Server::wake_loop() {
  if (wake_[1] >= 0) {
    char c = 1;
    ssize_t n = write(wake_[1], &c, 1);
    (void)n;
  }
}

// Every USB output of the boards, once, while the server runs. A name that
// another process of the namespace holds stays its own.
void Server::publish_locked() {
  if (!running_) return;
  for (const auto &b : boards_) {
    auto grabber = b->vreg_as<GrabberDevice>(0, GrabberDevice::kDev);
    for (uint32_t och = 0; grabber && och < 2; och++) {
      // An entry whose descriptor is -1 counts as known too, so a name found taken is not tried
      // again during this run.
      const bool known = std::any_of(published_.begin(), published_.end(), [&](const Published &p) {
        return p.board == b->id() && p.och == och;
      });
      if (!known && grabber->ring(och)) published_.push_back({b->id(), och, FrameRing::listen(b->id(), och), grabber});
    }
  }
  // The poll in progress does not know the new descriptors; waking the loop makes it rebuild its
  // list.
  wake_loop();
}

// The flag is set before the wake byte, so the loop sees it when poll returns. Do not call this
// with mu_ held or from the server thread: the loop needs mu_ to finish, and a thread cannot join
// itself.
void Server::stop() {
  stop_ = true;
  wake_loop();
  if (thread_.joinable()) thread_.join();
  // The wake pipe outlives the thread: stop() may write to it at any time.
  close_fd(wake_[0]);
  close_fd(wake_[1]);
}

// Returns at once if the server is not running. It does not join the thread; that is left to
// stop() or the next start().
void Server::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  stopped_cv_.wait(lk, [this] { return !running_; });
}

// ---------------------------------------------------------------------------
// Test interface

std::vector<RequestRecord> Server::requests(uint64_t after_seq) const {
  // Hands out copies, so the caller can go through them while the server keeps logging. after_seq
  // = 5 gives records 6 and up, as far as the log still holds them.
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<RequestRecord> out;
  for (const auto &r : log_)
    if (r.seq > after_seq) out.push_back(r);
  return out;
}

// next_seq_ goes on counting, so an after_seq a caller has kept stays meaningful.
void Server::clear_requests() {
  std::lock_guard<std::mutex> lk(mu_);
  log_.clear();
}

uint32_t Server::add_fault(const FaultSpec &f) {
  std::lock_guard<std::mutex> lk(mu_);
  // Appended at the end, and take_fault searches from the front, so the rule armed earlier wins
  // when several match.
  faults_.push_back({next_fault_id_, f, 0});
  return next_fault_id_++;
}

void Server::clear_faults() {
  std::lock_guard<std::mutex> lk(mu_);
  faults_.clear();
}

std::vector<ConnInfo> Server::connections() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<ConnInfo> out;
  for (const auto &kv : conns_) {
    const Conn &c = kv.second;
    if (c.fd >= 0) out.push_back({kv.first, c.board, !has_room(c), c.received, c.writes});
  }
  return out;
}

// Takes mu_, so code on the server thread that already holds it must search boards_ itself, as
// handle() does.
std::shared_ptr<Board> Server::board(uint32_t id) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto &b : boards_)
    if (b->id() == id) return b;
  return nullptr;
}

// Boards 1 and 7 give "2:1:7", no boards "0". The enumeration command builds the same text inline
// because it runs with mu_ held.
std::string Server::enum_text() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::string t = std::to_string(boards_.size());
  for (const auto &b : boards_) t += ":" + std::to_string(b->id());
  return t;
}

// ---------------------------------------------------------------------------
// Server thread

void Server::loop() {
  std::vector<pollfd> fds;
  std::vector<uint32_t> conn_of;  // connection number per pollfd, 0 for others
  while (!stop_) {
    fds.clear();
    conn_of.clear();
    int timeout = -1;
    // Where the control clients and the published outputs begin in fds. With two connections and
    // one control client, 0 to 2 are the fixed entries, 3 and 4 the connections, ctl_base is 5 and
    // pub_base is 6.
    size_t ctl_base, pub_base;
    {
      std::lock_guard<std::mutex> lk(mu_);
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      fds.push_back({ctl_fd_, POLLIN, 0});
      conn_of.assign(3, 0);
      uint64_t now = now_ms();
      for (auto &kv : conns_) {
        Conn &c = kv.second;
        // Without POLLIN the unread bytes stay in the kernel buffer until the sender blocks.
        // Hang-ups and errors are reported by poll regardless.
        short ev = c.closing || c.backlog || !has_room(c) ? 0 : POLLIN;
        // The requests left over are already in rx and the socket may never become readable again,
        // so the next round must not wait.
        if (c.backlog && has_room(c)) timeout = 0;
        if (!c.out.empty()) {
          if (c.out.front().due_ms <= now) {
            ev |= POLLOUT;
          } else {
            // The nearest due time sets the wait: replies due in 50 and 20 ms give a timeout of
            // 20.
            uint64_t wait = c.out.front().due_ms - now;
            if (timeout < 0 || wait < uint64_t(timeout)) timeout = int(wait);
          }
        }
        fds.push_back({c.fd, ev, 0});
        conn_of.push_back(kv.first);
      }
      ctl_base = fds.size();
      for (auto &cc : ctl_clients_) fds.push_back({cc.fd, short(POLLIN | (cc.tx.empty() ? 0 : POLLOUT)), 0});
      pub_base = fds.size();
      for (const auto &p : published_) fds.push_back({p.fd, POLLIN, 0});
    }
    // After an interrupting signal the round goes on with all revents still zero and just does the
    // work that is due.
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (stop_) break;

    std::lock_guard<std::mutex> lk(mu_);
    // The pipe is emptied completely, or the next poll would return at once.
    if (fds[0].revents) {
      char buf[64];
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) accept_conn();
    if (fds[2].revents & POLLIN) accept_ctl();
    uint64_t now = now_ms();
    // Connections accepted just now have no entry in fds and wait for the next round. frame and
    // flush run even without an event, for backlogged requests and delayed replies, and fd is
    // tested again in between because each step may close the connection.
    for (size_t i = 3; i < ctl_base; ++i) {
      auto it = conns_.find(conn_of[i]);
      if (it == conns_.end() || it->second.fd < 0) continue;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_conn(it->second);
      if (it->second.fd >= 0) frame(it->second);
      if (it->second.fd >= 0) flush(it->second, now);
    }
    // Closed connections leave the map only here, so the Conn references passed down through
    // frame, handle and flush stay valid.
    for (auto it = conns_.begin(); it != conns_.end();)
      it = it->second.fd < 0 ? conns_.erase(it) : std::next(it);

    for (size_t i = pub_base; i < fds.size(); ++i)
      if (fds[i].revents & POLLIN) {
        // Another thread may have published more outputs during the poll, but publish_locked only
        // appends, so the polled entries keep their index.
        const Published &p = published_[i - pub_base];
        p.grabber->ring(p.och)->serve(p.fd);
      }
    for (size_t i = ctl_base; i < pub_base; ++i) {
      CtlClient &cc = ctl_clients_[i - ctl_base];
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_ctl(cc);
      if (cc.fd >= 0 && !cc.tx.empty()) {
        ssize_t n = send(cc.fd, cc.tx.data(), cc.tx.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) cc.tx.erase(0, size_t(n));
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) cc.closing = true;
      }
      if (cc.fd >= 0 && cc.closing && cc.tx.empty()) close_fd(cc.fd);
    }
    ctl_clients_.erase(std::remove_if(ctl_clients_.begin(), ctl_clients_.end(),
                                      [](const CtlClient &cc) { return cc.fd < 0; }),
                       ctl_clients_.end());
  }

  // running_ is cleared last, so when wait() returns, the port, the files and the named mutex have
  // been given up. The wake pipe is left to stop().
  std::lock_guard<std::mutex> lk(mu_);
  for (auto &kv : conns_) close_conn(kv.second);
  conns_.clear();
  for (auto &cc : ctl_clients_) close_fd(cc.fd);
  ctl_clients_.clear();
  for (auto &p : published_) close_fd(p.fd);
  published_.clear();
  close_fd(listen_fd_);
  if (ctl_fd_ >= 0) unlink(control_path().c_str());
  close_fd(ctl_fd_);
  if (opts_.pid_file) unlink(pid_path().c_str());
  if (named_mutex_) hsrv_mutex_release(named_mutex_);
  named_mutex_ = nullptr;
  running_ = false;
  stopped_cv_.notify_all();
}

void Server::accept_conn() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    // Small replies and split pieces go out as they are written.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint32_t no = next_conn_no_++;
    // 0 means "any" in a fault rule and "no connection" in conn_of, so the count goes from
    // 4294967295 to 1.
    if (next_conn_no_ == 0) next_conn_no_ = 1;
    Conn &c = conns_[no];
    c.fd = fd;
    c.no = no;
  }
}

void Server::read_conn(Conn &c) {
  uint8_t buf[kReadChunk];
  ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  // End of stream or a hard error closes the connection and drops its queued replies; would-block
  // and interruption just leave it for a later round.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    close_conn(c);
    return;
  }
  if (n > 0) c.received += uint64_t(n);
  if (n > 0 && !c.closing) c.rx.insert(c.rx.end(), buf, buf + n);  // a broken stream is not read on
}

bool Server::has_room(const Conn &c) const { return c.queued < kMaxQueued; }

// With 60 bytes in rx holding messages of 20 and 24 bytes and the first 16 of a 40-byte one, two
// are handled, pos ends at 44 and the last 16 bytes stay. rx is trimmed only after the loop
// because p points into it.
void Server::frame(Conn &c) {
  size_t pos = 0, handled = 0;
  c.backlog = false;
  while (!c.closing && c.fd >= 0 && c.rx.size() - pos >= kHdrLen) {
    const uint8_t *p = c.rx.data() + pos;
    uint32_t len = get32(p + 4);
    // The lower bound matters for the loop too: a length of 0 would never move pos on.
    uint32_t bad = get32(p) != kMagic ? kSrvHdrMagic : (len < kHdrLen || len > kMaxLen) ? kSrvHdrLen : 0;
    if (bad) {
      // The stream cannot be framed any more: say why, then hang up.
      record(c, p, kHdrLen);
      queue(c, make_reply(get32(p + 8), get32(p + 12), bad), 0, true);
      c.closing = true;
      break;
    }
    // Tested before the backlog check, so backlog is set only for a whole message. Marking a
    // partial one would make the loop spin with a zero timeout.
    if (c.rx.size() - pos < len) break;
    if (handled == kBatch || !has_room(c)) {
      c.backlog = true;
      break;
    }
    handle(c, p, len);
    pos += len;
    ++handled;
  }
  if (c.fd >= 0) c.rx.erase(c.rx.begin(), c.rx.begin() + ptrdiff_t(std::min(pos, c.rx.size())));
}

// Copies the bytes, as msg points into rx. The len field is what the header claims, which after a
// framing error can differ from the 16 bytes kept. A bind request is logged with the board from
// before it ran.
void Server::record(const Conn &c, const uint8_t *msg, uint32_t len) {
  RequestRecord r;
  r.seq = next_seq_++;
  r.conn = c.no;
  r.board = c.board;
  r.org_id = get32(msg + 8);
  r.dst_id = get32(msg + 12);
  r.len = get32(msg + 4);
  r.bytes.assign(msg, msg + len);
  log_.push_back(std::move(r));
  while (log_.size() > opts_.log_limit) log_.pop_front();
}

const Server::ArmedFault *Server::take_fault(const Conn &c, const uint8_t *msg, uint32_t len) {
  uint32_t dst = get32(msg + 12);
  int64_t cmd = (dst == kDstServer && len >= kSrvCmdLen) ? int64_t(get32(msg + 16)) : -1;
  // The first entry of a virtual-register request (bus 0 or 1): device and
  // offset, 64 or 32 bits wide as the entry's command says.
  const uint8_t *entry = msg + kHdrLen;
  // Entry bytes are read only once the length covers them: a narrow entry needs a message of at
  // least 24 bytes, a wide one 28.
  const bool wide = len >= kHdrLen + 2 && (entry[1] & 0x10) != 0;
  const bool vreg = (dst == 16 || dst == 17) && len >= kHdrLen + (wide ? 12 : 8);
  const int64_t dev = vreg ? int64_t(entry[0]) : -1;
  const int64_t off = !vreg ? -1 : wide ? int64_t(get64(entry + 4)) : int64_t(get32(entry + 4));
  for (auto &f : faults_) {
    const FaultSpec &s = f.rule;
    if ((s.conn && s.conn != c.no) || (s.board && s.board != c.board) ||
        (s.dst >= 0 && uint32_t(s.dst) != dst) || (s.cmd >= 0 && s.cmd != cmd) ||
        (s.dev >= 0 && (!vreg || s.dev != dev)) || (s.off >= 0 && (!vreg || s.off != off)) ||
        (s.kind == FaultSpec::kRefuseBind && cmd != kCmdBind))
      continue;
    // With skip=2 and count=1 the first two matches pass (seen 0 and 1) and the third is hit. A
    // skipped rule lets the search go on, so a later rule can still take the same request.
    if (f.seen++ < s.skip) continue;
    ++f.used;
    return &f;
  }
  return nullptr;
}

void Server::handle(Conn &c, const uint8_t *msg, uint32_t len) {
  // Logged before any fault acts, so requests that are dropped or answered by a hang-up show up as
  // well.
  record(c, msg, len);
  uint32_t org = get32(msg + 8), dst = get32(msg + 12);
  FaultSpec fault;
  bool faulty = false;
  if (const ArmedFault *f = take_fault(c, msg, len)) {
    // Copied because the erase below may remove the entry f points to. A rule with count 0 is
    // never removed.
    fault = f->rule;
    faulty = true;
    uint32_t id = f->id;
    if (f->rule.count && f->used >= f->rule.count)
      faults_.erase(std::remove_if(faults_.begin(), faults_.end(),
                                   [id](const ArmedFault &a) { return a.id == id; }),
                    faults_.end());
  }
  if (faulty && fault.kind == FaultSpec::kClose) {
    close_conn(c);
    return;
  }
  std::vector<uint8_t> rep;
  if (faulty && fault.kind == FaultSpec::kStatus) {
    rep = make_reply(org, dst, fault.value);
  } else if (faulty && fault.kind == FaultSpec::kRefuseBind) {
    rep = make_reply(org, dst, fault.value ? fault.value : kSrvBrdIdNc);
  } else if (dst == kDstServer) {
    rep = server_cmd(c, msg, len);
  } else {
    std::shared_ptr<Board> b;
    for (auto &x : boards_)
      if (c.board && x->id() == c.board) b = x;
    // A connection that has not bound a board gets the "not connected" status for anything not
    // addressed to the server.
    rep = b ? board_request(*b, msg, len) : make_reply(org, dst, kSrvBrdIdNc);
  }
  if (!faulty) {
    queue(c, std::move(rep), 0, false);
    return;
  }
  // The request has been run by now, except for kStatus and kRefuseBind, whose replies are
  // finished and go through the default case. The first four cases overwrite the header words at
  // 0, 4, 8 and 12.
  switch (fault.kind) {
    case FaultSpec::kBadMagic: set32(rep.data(), fault.value); break;
    case FaultSpec::kBadLength: set32(rep.data() + 4, fault.value); break;
    // Flipping one bit makes sure the id differs from the real one: 1 becomes 0x40000001.
    case FaultSpec::kWrongOrg: set32(rep.data() + 8, fault.value ? fault.value : org ^ 0x40000000u); break;
    case FaultSpec::kWrongDst: set32(rep.data() + 12, fault.value ? fault.value : dst ^ 0x40000000u); break;
    case FaultSpec::kDrop: return;
    case FaultSpec::kDelay: queue(c, std::move(rep), fault.value, false); return;
    case FaultSpec::kSplit:
      queue(c, std::move(rep), 0, false, fault.value ? fault.value : 1, fault.gap_ms);
      return;
    default: break;
  }
  queue(c, std::move(rep), 0, false);
}

std::vector<uint8_t> Server::server_cmd(Conn &c, const uint8_t *msg, uint32_t len) {
  uint32_t org = get32(msg + 8), dst = get32(msg + 12);
  if (len < kSrvCmdLen) return make_reply(org, dst, kSrvInvCmdFmt);
  switch (get32(msg + 16)) {
    case kCmdEnum: {
      std::string t = std::to_string(boards_.size());
      for (const auto &b : boards_) t += ":" + std::to_string(b->id());
      return make_reply(org, dst, 0, 0, reinterpret_cast<const uint8_t *>(t.data()), t.size());
    }
    case kCmdBind: {
      const uint8_t *d = msg + kSrvCmdLen;
      // The id is decimal text that must end in a zero byte inside the message: "12" plus zero
      // gives 12. At most 10 digits are taken, so the 64-bit sum cannot overflow before the range
      // check.
      size_t n = len - kSrvCmdLen, end = 0;
      while (end < n && d[end]) ++end;
      uint64_t id = 0;
      bool ok = end < n && end > 0 && end <= 10;
      for (size_t i = 0; ok && i < end; ++i) {
        ok = d[i] >= '0' && d[i] <= '9';
        id = id * 10 + uint64_t(d[i] - '0');
      }
      if (!ok || id == 0 || id > INT32_MAX) return make_reply(org, dst, kSrvInvBrdId);
      // A connection binds once; a repeated bind is refused even for the same board.
      if (c.board) return make_reply(org, dst, kSrvAlreadyCon);
      bool present = false;
      for (const auto &b : boards_) present |= b->id() == id;
      if (!present) return make_reply(org, dst, kSrvBrdIdNc);
      c.board = uint32_t(id);
      return make_reply(org, dst, 0);
    }
    case kCmdPing:
    case kCmdTrackInfo:
    case kCmdGetIds:
      return make_reply(org, dst, 0);
    default:
      return make_reply(org, dst, kSrvInvCmd);
  }
}

void Server::queue(Conn &c, std::vector<uint8_t> bytes, uint64_t delay_ms, bool close_after,
                   size_t piece, uint32_t gap_ms) {
  Out o;
  o.due_ms = now_ms() + delay_ms;
  o.bytes = std::move(bytes);
  o.close_after = close_after;
  o.piece = piece;
  o.gap_ms = gap_ms;
  c.queued += o.bytes.size();
  // Keep the queue ordered by due time, never ahead of a reply that has
  // started going out (its remaining bytes must follow at once). Searched
  // from the back: only delayed replies lie behind a new one, so an
  // undelayed reply is appended in constant time.
  const auto first = c.out.begin() + (c.sent && !c.out.empty() ? 1 : 0);
  // The strict comparison below keeps replies with equal due times in the order of their requests.
  auto pos = c.out.end();
  while (pos != first && std::prev(pos)->due_ms > o.due_ms) --pos;
  c.out.insert(pos, std::move(o));
}

void Server::flush(Conn &c, uint64_t now) {
  while (c.fd >= 0 && !c.out.empty() && c.out.front().due_ms <= now) {
    // The limit is the end of the current piece: 24 bytes with piece 10 stop at 10, 20 and 24.
    // After a short write of 5 the limit is still 10, so the piece is completed first.
    Out &o = c.out.front();
    // A split reply goes piece by piece; once started it stays at the front,
    // so no other reply can slip in between its pieces.
    size_t limit = o.piece ? std::min(o.bytes.size(), (c.sent / o.piece + 1) * o.piece) : o.bytes.size();
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE and
    // end the process.
    ssize_t n = send(c.fd, o.bytes.data() + c.sent, limit - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close_conn(c);
      return;
    }
    c.sent += size_t(n);
    ++c.writes;
    if (c.sent < o.bytes.size()) {
      // Only a completed piece starts the gap; after a short write the due time stays, and the
      // rest follows as soon as the socket takes more.
      if (c.sent == limit) o.due_ms = now + o.gap_ms;
      return;
    }
    // Read before pop_front, which destroys the reply o refers to.
    bool close_after = o.close_after;
    c.queued -= o.bytes.size();
    c.out.pop_front();
    c.sent = 0;
    if (close_after) {
      close_conn(c);
      return;
    }
  }
}

// Marks the connection closed with fd -1 and drops its replies, but leaves rx alone, as frame may
// still hold a pointer into it. A second call does nothing.
void Server::close_conn(Conn &c) {
  if (c.fd < 0) return;
  shutdown(c.fd, SHUT_RDWR);
  close_fd(c.fd);
  c.out.clear();
  c.queued = 0;
  c.sent = 0;
  c.backlog = false;
}

}  // namespace qzrsim

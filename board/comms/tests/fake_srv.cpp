/*
 * Plays the board server for the tests. Start opens the port and an accept thread, which gives
 * each connection its own thread; there Serve cuts the byte stream into messages and Answer picks
 * the reply by destination, command and mode. Register requests end in VregReply, which works on
 * the simulated board under the board's mutex. The lists, the enumeration text and the hold flag
 * are shared under mu_. Stop has to wake blocked threads before it joins them and closes their
 * sockets.
 */
#include "fake_srv.h"

#include <rapidjson/document.h>

#include "sim_catalog.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "wait_until.h"

namespace {

const uint32_t kMagic = 0xDEAD5A0F;

// Copies instead of casting because a field in a byte buffer need not be aligned.
uint32_t Get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }

// The header takes 24 bytes: magic, total length, org, dst, status, and four zero bytes from
// offset 20. Data starts at 24, so 10 data bytes give a length of 34.
std::vector<uint8_t> Reply(uint32_t org, uint32_t dst, uint32_t status, size_t data_len) {
  std::vector<uint8_t> r(24 + data_len, 0);
  Put32(r, 0, kMagic);
  Put32(r, 4, (uint32_t)r.size());
  Put32(r, 8, org);
  Put32(r, 12, dst);
  Put32(r, 16, status);
  return r;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// failed call instead of SIGPIPE, and the remainder is then dropped.
void SendAll(int fd, const void *p, size_t n) {
  const char *c = (const char *)p;
  while (n) {
    ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
    if (k <= 0) return;
    c += k;
    n -= (size_t)k;
  }
}

}  // namespace

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int ThreadCount(const char *name) {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (name) {
      char path[300], comm[64] = "";
      snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
      FILE *f = fopen(path, "r");
      // A thread can end between the directory read and this open; it is then not counted.
      if (!f) continue;
      if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
      fclose(f);
      comm[strcspn(comm, "\n")] = 0;
      if (strcmp(comm, name) != 0) continue;
    }
    n++;
  }
  closedir(d);
  return n;
}

bool ReadersAre(int n) {
  return waitUntil([n] { return ReaderCount() == n; });
}

bool StartedServerRuns(int rc) {
  if (rc == 0) return true;
  return rc == 0x20007 && waitUntil([] { return osal_check_sysmutex("QZR_SERVICE_MAIN_MUTEX") == 1; });
}

void CommsWaitMs(int ms) { setenv("QZR_COMMS_TIMEOUT_MS", std::to_string(ms).c_str(), 1); }

// The flag changes under mu_, so a thread about to wait in Answer cannot miss the release. Several
// connections may be waiting, hence notify_all.
void FakeServer::HoldAnswers(bool hold) {
  {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = hold;
  }
  released_.notify_all();
}

bool FakeServer::Start() {
  lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(4012);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (bind(lfd_, (sockaddr *)&sa, sizeof(sa)) != 0 || listen(lfd_, 16) != 0) {
    close(lfd_);
    lfd_ = -1;
    return false;
  }
  // Opened only after listen succeeds, so a client that sees the mutex can already connect.
  mutex_ = osal_sysmutex_open("QZR_SERVICE_MAIN_MUTEX", 1);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return mutex_ != nullptr;
}

// The hold is lifted first, or a worker waiting in Answer could not be joined. The acceptor is
// joined before the clients are dropped, so no new connection slips in between. A second call
// returns at once because lfd_ is -1.
void FakeServer::Stop() {
  if (lfd_ < 0) return;
  HoldAnswers(false);
  stop_ = true;
  shutdown(lfd_, SHUT_RDWR);
  acceptor_.join();
  DropClients();
  std::vector<std::thread> w;
  {
    std::lock_guard<std::mutex> g(mu_);
    w.swap(workers_);
  }
  // Joined without mu_, which the workers themselves take. The descriptors are closed after this,
  // so no worker can touch a number that has been reused.
  for (auto &t : w) t.join();
  for (int fd : fds_) close(fd);
  fds_.clear();
  close(lfd_);
  lfd_ = -1;
  if (mutex_) osal_sysmutex_close(mutex_);
  mutex_ = nullptr;
}

void FakeServer::DropClients() {
  std::lock_guard<std::mutex> g(mu_);
  // Shutdown ends the blocked reads but keeps the descriptors reserved for their Serve threads;
  // Stop closes them.
  for (int fd : fds_) shutdown(fd, SHUT_RDWR);
}

FakeServer::FakeServer() : board(std::make_shared<qzrsim::Board>(7, "lab")) {
  rapidjson::Document d;
  d.Parse("{}");
  qzrsim::build_board(*board, d);
  auto mem = std::make_shared<qzrsim::VregMemory>();
  // Covers 0x80000000 to 0x8000FFFF on bus 0, which requests reach through destination 16.
  mem->add_region(0x80000000ull, 0x10000);
  board->add_vreg(0, 1, mem);
}

std::vector<std::string> FakeServer::bind_texts() {
  std::lock_guard<std::mutex> g(mu_);
  return binds_txt_;
}

std::vector<FakeMsg> FakeServer::requests() {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

void FakeServer::AcceptLoop() {
  while (!stop_) {
    int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    accepted_++;
    std::lock_guard<std::mutex> g(mu_);
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeServer::Serve(int fd) {
  std::vector<uint8_t> buf;
  std::vector<FakeMsg> held;
  // Answers the held requests last to first: with a batch of 3, requests 1, 2, 3 are answered 3,
  // 2, 1.
  auto flush = [&] {
    std::reverse(held.begin(), held.end());
    for (auto &m : held) Answer(fd, m);
    held.clear();
  };
  for (;;) {
    // Whole messages first.
    while (buf.size() >= 8 && buf.size() >= Get32(&buf[4]) && Get32(&buf[4]) >= 16) {
      FakeMsg m;
      uint32_t len = Get32(&buf[4]);
      m.bytes.assign(buf.begin(), buf.begin() + len);
      m.org = Get32(&buf[8]);
      m.dst = Get32(&buf[12]);
      buf.erase(buf.begin(), buf.begin() + len);
      // Messages to 0xFE, enumeration and binding, are neither logged nor held back, so they are
      // answered at once even in Reverse mode.
      if (m.dst != 0xFE) {
        std::lock_guard<std::mutex> g(mu_);
        log_.push_back(m);
      }
      if (m.dst != 0xFE && mode == Mode::Reverse) {
        held.push_back(m);
        if ((int)held.size() >= batch) flush();
      } else {
        Answer(fd, m);
      }
    }
    pollfd p{fd, POLLIN, 0};
    // With requests held, 30 ms of quiet flushes a batch that never filled up. Otherwise the 200
    // ms limit bounds how long an idle connection takes to notice stop_.
    int r = poll(&p, 1, held.empty() ? 200 : 30);
    if (r == 0) {
      if (!held.empty()) flush();
      if (stop_) return;
      continue;
    }
    uint8_t tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
    if (n <= 0) return;
    buf.insert(buf.end(), tmp, tmp + n);
  }
}

void FakeServer::Answer(int fd, const FakeMsg &m) {
  if (m.dst == 0xFE) {
    // A message too short for a command word gets a value that matches no command, and so the
    // 0x80003 reply.
    uint32_t cmd = m.bytes.size() >= 20 ? Get32(&m.bytes[16]) : 0xFFFFFFFF;
    if (cmd == 1) {
      if (enum_silent) return;
      std::string text;
      {
        std::lock_guard<std::mutex> g(mu_);
        text = enum_text_;
      }
      auto r = Reply(m.org, 0xFE, 0, text.size());
      memcpy(&r[24], text.data(), text.size());
      if (!enum_split) return SendAll(fd, r.data(), r.size());
      // Pieces of 5 bytes split even the header: the default text "1:7" makes a 27-byte reply,
      // sent as five pieces and a last one of 2 bytes.
      for (size_t i = 0; i < r.size(); i += 5) {
        SendAll(fd, &r[i], std::min<size_t>(5, r.size() - i));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return;
    }
    if (cmd == 2) {
      // Counted and recorded before the silent check, so tests can also see binds that got no
      // answer.
      binds_++;
      {
        std::lock_guard<std::mutex> g(mu_);
        binds_txt_.emplace_back(m.bytes.begin() + 20, m.bytes.end());
      }
      if (bind_silent) return;
      auto r = Reply(m.org, 0xFE, bind_status, 0);
      return SendAll(fd, r.data(), r.size());
    }
    auto r = Reply(m.org, 0xFE, 0x80003, 0);
    return SendAll(fd, r.data(), r.size());
  }
  // The first entry starts at 16 and its address at 20, so 28 bytes are needed to read it. The
  // return comes before the hold and the delay.
  if (silent_at != 0 && m.bytes.size() >= 28) {
    uint64_t first;
    memcpy(&first, &m.bytes[20], 8);
    if (first == silent_at) return;
  }
  {
    std::unique_lock<std::mutex> g(mu_);
    released_.wait(g, [this] { return !hold_; });
  }
  if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  switch (mode.load()) {
    case Mode::Silent:
      return;
    case Mode::Close:
      shutdown(fd, SHUT_RDWR);
      return;
    case Mode::BadMagic: {
      auto r = Reply(m.org, m.dst, 0, 0);
      Put32(r, 0, 0);
      return SendAll(fd, r.data(), r.size());
    }
    case Mode::HugeLen: {
      auto r = Reply(m.org, m.dst, 0, 0);
      // Only the 24 header bytes are sent, whatever length they claim.
      Put32(r, 4, 20000);
      return SendAll(fd, r.data(), r.size());
    }
    case Mode::ShortLen: {
      auto r = Reply(m.org, m.dst, 0, 0);
      Put32(r, 4, 16);
      return SendAll(fd, r.data(), r.size());
    }
    case Mode::Unmatched: {
      // The shifted org belongs to the stray reply only; the break leads on to the real answer.
      auto r = Reply(m.org + 1000, m.dst, 0, 0);
      SendAll(fd, r.data(), r.size());
      break;
    }
    default:
      break;
  }
  auto r = VregReply(m);
  SendAll(fd, r.data(), r.size());
}

// Decodes the virtual-register entries on its own (not with the library's
// codec), so that a layout slip on one side shows.
std::vector<uint8_t> FakeServer::VregReply(const FakeMsg &m) {
  std::lock_guard<std::recursive_mutex> g(board->mutex());
  const std::vector<uint8_t> &b = m.bytes;
  std::vector<uint8_t> out;
  size_t at = 16;
  uint32_t status = 0;
  int nrd = 0;
  // Destinations 16 and 17 give buses 0 and 1. A smaller one wraps to a huge unsigned value and
  // fails the bus check below.
  unsigned bus = m.dst - 16;
  while (status == 0 && at + 12 <= b.size()) {
    uint8_t dev = b[at], cmd = b[at + 1];
    uint16_t len;
    uint64_t off;
    memcpy(&len, &b[at + 2], 2);
    memcpy(&off, &b[at + 4], 8);
    qzrsim::VregDevice *d = bus < 2 ? board->vreg(bus, dev) : nullptr;
    if (!d) {
      status = qzrsim::kStAddrPresent;
      break;
    }
    if (cmd == 0x11) {
      // The write data must lie wholly inside the message before it is handed to the device.
      if (at + 12 + len > b.size()) {
        status = qzrsim::kStInvFormat;
        break;
      }
      status = d->vreg_write(off, &b[at + 12], len);
      at += 12 + len;
    } else {
      std::vector<uint8_t> data(len, 0);
      status = d->vreg_read(off, data.data(), len);
      while (out.size() % 4) out.push_back(0);
      out.push_back(uint8_t(len & 0xFF));
      out.push_back(uint8_t(len >> 8));
      out.insert(out.end(), data.begin(), data.end());
      nrd++;
      at += 12;
    }
    // Entries start on multiples of 4: a 5-byte write at 16 ends at 33, so the next entry is at
    // 36.
    at = (at + 3) & ~size_t(3);
  }
  // One failed entry discards all the read data, but writes done before it stay in effect.
  if (status) {
    out.clear();
    nrd = 0;
  }
  // Reply records are aligned from the message start: 24 is aligned already.
  auto r = Reply(m.org, m.dst, status, out.size());
  r[20] = uint8_t(nrd);
  if (!out.empty()) memcpy(&r[24], out.data(), out.size());
  return r;
}

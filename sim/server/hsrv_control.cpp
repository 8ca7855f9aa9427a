// Control socket: one command per line, answered by zero or more data lines
// and a last line "OK ..." or "ERR <why>".
//   PING                       -> OK
//   STATE                      -> boards <enum text> / conn <no> board <id> ... / requests <n> / faults <n>
//   LOG [after_seq]            -> req <seq> conn <no> board <id> org <o> dst <d> len <l> <hex bytes>
//   CLEARLOG                   -> OK
//   FAULT <fault text>         -> OK <fault id>     (see parse_fault)
//   CLEARFAULTS                -> OK
//   PEEK <board> <bus> <dev> <offset> <n>   -> data <hex>   (as the board reads it)
//   POKE <board> <bus> <dev> <offset> <hex> -> OK           (model-side write, read-only too)
//   STOP                       -> OK, then the server stops
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "hsrv_server.h"

namespace qzrsim {

namespace {

std::string hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}

bool unhex(const std::string &s, std::vector<uint8_t> *out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v;
    if (!isxdigit(uint8_t(s[i])) || !isxdigit(uint8_t(s[i + 1])) ||
        sscanf(s.substr(i, 2).c_str(), "%2x", &v) != 1)
      return false;
    out->push_back(uint8_t(v));
  }
  return true;
}

bool number(const std::string &s, uint64_t *v) {
  if (s.empty() || s[0] == '-') return false;
  char *end = nullptr;
  errno = 0;
  *v = strtoull(s.c_str(), &end, 0);
  return !*end && !errno;
}

}  // namespace

void Server::accept_ctl() {
  for (;;) {
    int fd = accept4(ctl_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    CtlClient cc;
    cc.fd = fd;
    ctl_clients_.push_back(cc);
  }
}

void Server::read_ctl(CtlClient &cc) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(cc.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      cc.closing = true;
      break;
    }
    if (n < 0) break;
    cc.rx.append(buf, size_t(n));
    if (cc.rx.size() > (1u << 20)) {  // no line is that long
      cc.tx += "ERR line too long\n";
      cc.rx.clear();
      cc.closing = true;
      break;
    }
  }
  size_t nl;
  while ((nl = cc.rx.find('\n')) != std::string::npos) {
    std::string line = cc.rx.substr(0, nl);
    cc.rx.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    cc.tx += control(line);
  }
}

// Runs with mu_ held, on the server thread.
std::string Server::control(const std::string &line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::vector<std::string> args;
  for (std::string a; in >> a;) args.push_back(a);

  if (cmd == "PING") return "OK\n";
  if (cmd == "STATE") {
    std::string out = "boards " + std::to_string(boards_.size());
    for (const auto &b : boards_) out += ":" + std::to_string(b->id());
    out += "\n";
    for (const auto &kv : conns_)
      if (kv.second.fd >= 0)
        out += "conn " + std::to_string(kv.first) + " board " + std::to_string(kv.second.board) + "\n";
    out += "requests " + std::to_string(next_seq_ - 1) + "\n";
    out += "faults " + std::to_string(faults_.size()) + "\nOK\n";
    return out;
  }
  if (cmd == "LOG") {
    uint64_t after = 0;
    if (!args.empty() && !number(args[0], &after)) return "ERR bad sequence number\n";
    std::string out;
    for (const auto &r : log_) {
      if (r.seq <= after) continue;
      out += "req " + std::to_string(r.seq) + " conn " + std::to_string(r.conn) + " board " +
             std::to_string(r.board) + " org " + std::to_string(r.org_id) + " dst " +
             std::to_string(r.dst_id) + " len " + std::to_string(r.len) + " " +
             hex(r.bytes.data(), r.bytes.size()) + "\n";
    }
    return out + "OK\n";
  }
  if (cmd == "CLEARLOG") {
    log_.clear();
    return "OK\n";
  }
  if (cmd == "FAULT") {
    FaultSpec f;
    std::string err;
    if (!parse_fault(line.substr(line.find("FAULT") + 5), &f, &err)) return "ERR " + err + "\n";
    faults_.push_back({next_fault_id_, f, 0});
    return "OK " + std::to_string(next_fault_id_++) + "\n";
  }
  if (cmd == "CLEARFAULTS") {
    faults_.clear();
    return "OK\n";
  }
  if (cmd == "PEEK" || cmd == "POKE") return control_peek_poke(args, cmd == "POKE");
  if (cmd == "STOP") {
    stop_ = true;
    return "OK\n";
  }
  return "ERR unknown command \"" + cmd + "\"\n";
}

std::string Server::control_peek_poke(const std::vector<std::string> &args, bool poke) {
  uint64_t id, bus, dev, off, n = 0;
  std::vector<uint8_t> data;
  if (args.size() != 5 || !number(args[0], &id) || !number(args[1], &bus) || !number(args[2], &dev) ||
      !number(args[3], &off) || (poke ? !unhex(args[4], &data) : !number(args[4], &n)) ||
      (!poke && (n == 0 || n > 65536)))
    return poke ? "ERR usage: POKE <board> <bus> <dev> <offset> <hex>\n"
                : "ERR usage: PEEK <board> <bus> <dev> <offset> <n>\n";
  std::shared_ptr<Board> b;
  for (const auto &x : boards_)
    if (x->id() == id) b = x;
  if (!b) return "ERR no board " + args[0] + "\n";
  std::lock_guard<std::recursive_mutex> lk(b->mutex());
  VregDevice *d = bus > 1 || dev > 255 ? nullptr : b->vreg(unsigned(bus), uint8_t(dev));
  if (!d) return "ERR no address space " + args[1] + "/" + args[2] + "\n";
  if (poke) {
    auto *mem = dynamic_cast<VregMemory *>(d);
    bool ok = mem ? mem->poke(off, data.data(), data.size())
                  : d->vreg_write(off, data.data(), uint32_t(data.size())) == 0;
    return ok ? "OK\n" : "ERR outside the address space\n";
  }
  data.assign(n, 0);
  if (uint32_t st = d->vreg_read(off, data.data(), uint32_t(n)))
    return "ERR status " + std::to_string(st) + "\n";
  return "data " + hex(data.data(), data.size()) + "\nOK\n";
}

}  // namespace qzrsim

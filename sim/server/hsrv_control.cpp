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
//   BUSREAD <board> <bus> <channel> <adapter> <addr> <index> <n>  -> data <hex>
//   BUSLOG <board> <bus> <channel> <adapter> <addr> [after_seq]
//                              -> acc <seq> <w|r> <index> <hex bytes>
//   BUSCLEARLOG <board> <bus> <channel> <adapter> <addr>            -> OK
//                              a bus device's registers (without side effects) and
//                              its transfers; bus i2c (adapter), spi (bus number
//                              for adapter, chip select for addr) or i3c (adapter 0)
//   SENSOR <board> STATE       -> sensor powered <0|1> fsm <n> boot_fsm <n> error <hex>
//                                 warning <hex> patch <hex> paced <0|1> context <n>
//                                 counter <n> sent <n> lost <n> unrouted <n> skipped <n>
//                                 nvm_unpacks <n> laser_safety <hex> <hex> <hex>
//   SENSOR <board> REG <name>  -> value <n>   (register or field below the map's root)
//   SENSOR <board> FAULT <sensor fault text>  -> OK
//   SENSOR <board> CLEARFAULTS -> OK
//   SENSOR <board> SET <json>  -> OK          ("scene", "calibration", "paced", "faults")
//   TX <board> STATE           -> tx type <marlo|glimwick> enabled <0|1> ready <0|1> armed <0|1>
//                                 fault <0|1> light <0|1> latched <hex 3 bytes> driver_latched
//                                 <hex 2 bytes> flags <names,...|-> status_reads <n>
//                                 watchdog_trips <n> dac <n> temperature_raw <n> driver_loaded <0|1>
//                                 [ld <hex 64 bytes>]   (the laser driver's registers, Glimwick)
//   TX <board> FAULT <Tx fault text>  -> OK
//   TX <board> CLEARFAULTS     -> OK
//   TX <board> SET <json>      -> OK          ("temperature", "temperature_raw", "laser_temperature", "faults")
//   TX <board> ID              -> id <calibration id>
//   TX <board> ADVANCE <ms>    -> OK          (a manual clock of the Tx board)
//   STOP                       -> OK, then the server stops
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "hsrv_server.h"
#include "sim_sensor.h"
#include "sim_tx.h"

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

// The line after its first words, as written (JSON, fault texts).
std::string rest_of(const std::string &line, int words) {
  std::istringstream in(line);
  std::string skip, rest;
  for (int i = 0; i < words; ++i) in >> skip;
  std::getline(in >> std::ws, rest);
  return rest;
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
  if (cmd == "BUSREAD" || cmd == "BUSLOG" || cmd == "BUSCLEARLOG") return control_bus(cmd, args);
  if (cmd == "SENSOR") return control_sensor(line, args);
  if (cmd == "TX") return control_tx(line, args);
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

std::shared_ptr<Board> Server::find_board(const std::string &id) const {
  uint64_t n;
  if (!number(id, &n)) return nullptr;
  for (const auto &b : boards_)
    if (b->id() == n) return b;
  return nullptr;
}

std::string Server::control_bus(const std::string &cmd, const std::vector<std::string> &args) {
  const size_t want = cmd == "BUSREAD" ? 7 : 5;
  uint64_t ch, a, d, index = 0, n = 0;
  if (args.size() < want || (cmd == "BUSLOG" ? args.size() > 6 : args.size() != want) || !number(args[2], &ch) ||
      !number(args[3], &a) || !number(args[4], &d) ||
      (cmd == "BUSREAD" && (!number(args[5], &index) || !number(args[6], &n) || n == 0 || n > 65536)) ||
      (cmd == "BUSLOG" && args.size() == 6 && !number(args[5], &index)))
    return "ERR usage: " + cmd + " <board> <i2c|spi|i3c> <channel> <adapter> <addr>" +
           (cmd == "BUSREAD" ? " <index> <n>" : cmd == "BUSLOG" ? " [after_seq]" : "") + "\n";
  std::shared_ptr<Board> b = find_board(args[0]);
  if (!b) return "ERR no board " + args[0] + "\n";
  std::lock_guard<std::recursive_mutex> lk(b->mutex());
  const bool small = ch < 4 && a <= 0xFFFF && d <= 0xFFFF;
  InspectableRegs *dev = nullptr;
  if (small && args[1] == "i2c") dev = dynamic_cast<InspectableRegs *>(b->i2c(unsigned(ch), uint16_t(a), uint16_t(d)));
  else if (small && args[1] == "spi") dev = dynamic_cast<InspectableRegs *>(b->spi(unsigned(ch), uint16_t(a), uint16_t(d)));
  else if (small && args[1] == "i3c") dev = dynamic_cast<InspectableRegs *>(b->i3c(unsigned(ch), uint16_t(d)));
  if (!dev) return "ERR no register device there\n";
  if (cmd == "BUSCLEARLOG") {
    dev->clear_access_log();
    return "OK\n";
  }
  if (cmd == "BUSREAD") {
    std::vector<uint8_t> data(n);
    if (!dev->peek_regs(index, data.data(), data.size())) return "ERR outside the registers\n";
    return "data " + hex(data.data(), data.size()) + "\nOK\n";
  }
  std::string out;
  for (const BusAccess &acc : dev->access_log().entries(index))
    out += "acc " + std::to_string(acc.seq) + (acc.write ? " w " : " r ") + std::to_string(acc.index) + " " +
           hex(acc.data.data(), acc.data.size()) + "\n";
  return out + "OK\n";
}

std::string Server::control_sensor(const std::string &line, const std::vector<std::string> &args) {
  if (args.size() < 2) return "ERR usage: SENSOR <board> STATE|REG|FAULT|CLEARFAULTS|SET ...\n";
  std::shared_ptr<Board> b = find_board(args[0]);
  std::shared_ptr<SensorDevice> sensor;
  if (b) {
    std::lock_guard<std::recursive_mutex> lk(b->mutex());
    sensor = b->first_i2c_as<SensorDevice>();
  }
  if (!sensor) return "ERR no sensor on board " + args[0] + "\n";
  const std::string &what = args[1], rest = rest_of(line, 3);
  if (what == "STATE") {
    SensorDevice::State s = sensor->state();
    char buf[512];
    snprintf(buf, sizeof buf,
             "sensor powered %d fsm %u boot_fsm %u error 0x%04x warning 0x%04x patch 0x%04x paced %d context %u "
             "counter %u sent %llu lost %llu unrouted %llu skipped %llu nvm_unpacks %llu laser_safety %x %x %x\nOK\n",
             s.powered, s.fsm, s.boot_fsm, s.error, s.warning, s.patch, s.paced, s.context, s.counter,
             (unsigned long long)s.sent, (unsigned long long)s.lost, (unsigned long long)s.unrouted,
             (unsigned long long)s.skipped, (unsigned long long)s.nvm_unpacks, s.laser_safety[0], s.laser_safety[1],
             s.laser_safety[2]);
    return buf;
  }
  if (what == "REG" && args.size() == 3) {
    uint64_t v;
    if (!sensor->read_reg(args[2], &v)) return "ERR no register " + args[2] + "\n";
    return "value " + std::to_string(v) + "\nOK\n";
  }
  if (what == "FAULT") {
    SensorFault f;
    std::string err;
    if (!parse_sensor_fault(rest, &f, &err)) return "ERR " + err + "\n";
    sensor->add_fault(f);
    return "OK\n";
  }
  if (what == "CLEARFAULTS") {
    sensor->clear_faults();
    return "OK\n";
  }
  if (what == "SET") {
    rapidjson::Document doc;
    doc.Parse(rest.c_str());
    if (doc.HasParseError()) return "ERR the changes are not JSON\n";
    std::string err = sensor->apply(doc);
    return err.empty() ? "OK\n" : "ERR " + err + "\n";
  }
  return "ERR unknown SENSOR command \"" + what + "\"\n";
}

std::string Server::control_tx(const std::string &line, const std::vector<std::string> &args) {
  if (args.size() < 2) return "ERR usage: TX <board> STATE|FAULT|CLEARFAULTS|SET|ID|ADVANCE ...\n";
  std::shared_ptr<Board> b = find_board(args[0]);
  std::shared_ptr<TxBoard> tx;
  if (b) {
    std::lock_guard<std::recursive_mutex> lk(b->mutex());
    tx = b->first_i2c_as<TxBoard>();
  }
  if (!tx) return "ERR no Tx board on board " + args[0] + "\n";
  const std::string &what = args[1], rest = rest_of(line, 3);
  if (what == "STATE") {
    const TxBoard::State s = tx->state();
    char buf[512];
    snprintf(buf, sizeof buf,
             "tx type %s enabled %d ready %d armed %d fault %d light %d latched %s driver_latched %s flags %s "
             "status_reads %llu watchdog_trips %llu dac %u temperature_raw %u driver_loaded %d\n",
             s.type == TxType::kMarlo ? "marlo" : "glimwick", s.enabled, s.ready, s.armed, s.fault, s.light,
             hex(s.latched, 3).c_str(), hex(s.driver_latched, 2).c_str(), s.flags.empty() ? "-" : s.flags.c_str(),
             (unsigned long long)s.status_reads, (unsigned long long)s.watchdog_trips, s.dac, s.temperature_raw,
             s.driver_loaded);
    std::string out = buf;
    if (s.type == TxType::kGlimwick) out += "ld " + hex(s.ld, sizeof s.ld) + "\n";
    return out + "OK\n";
  }
  if (what == "FAULT") {
    TxFault f;
    std::string err;
    if (!parse_tx_fault(rest, &f, &err) || !(err = tx->add_fault(f)).empty()) return "ERR " + err + "\n";
    return "OK\n";
  }
  if (what == "CLEARFAULTS") {
    tx->clear_faults();
    return "OK\n";
  }
  if (what == "SET") {
    rapidjson::Document doc;
    doc.Parse(rest.c_str());
    if (doc.HasParseError()) return "ERR the changes are not JSON\n";
    std::string err = tx->apply(doc);
    return err.empty() ? "OK\n" : "ERR " + err + "\n";
  }
  if (what == "ID") return "id " + tx->calibration_id() + "\nOK\n";
  if (what == "ADVANCE") {
    uint64_t ms = 0;
    if (args.size() != 3 || !number(args[2], &ms) || ms > 3600000) return "ERR usage: TX <board> ADVANCE <ms>\n";
    const std::string err = tx->advance_clock(std::chrono::milliseconds(ms));
    return err.empty() ? "OK\n" : "ERR " + err + "\n";
  }
  return "ERR unknown TX command \"" + what + "\"\n";
}

}  // namespace qzrsim

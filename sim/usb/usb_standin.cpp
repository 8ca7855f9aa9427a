// The lab board's USB side behind the libusb-1.0 API: enumeration, vendor
// requests, register banks and the bulk frame stream, with the faults and
// the call log that tests drive through qzrsim_usb.h.
#include <errno.h>
#include <libusb.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qzrsim_usb.h"
#include "sim_frame_ring.h"

// C linkage and default visibility let a program built for libusb resolve these names here, even
// when the rest of the library is compiled with hidden symbols.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

// Carries no state: the simulated bus is one per process, so two contexts see the same devices,
// log and faults.
struct libusb_context {
  int unused;
};

qzrsim_frame_source_t *qzrsim_env_board_source(int itf, uint32_t *board);  // board_source.cpp

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBanks = 16;
constexpr int kBankSize = 4096;
constexpr size_t kLogCap = 65536;

// One entry of a function's pipe, read from the front by bulk_read. BYTES and FILL are data pushed
// by a test, FRAME borrows memory of a frame source, and GAP carries no data but holds back what
// is queued behind it.
struct Xfer {
  enum Kind { BYTES, FILL, FRAME, GAP } kind = BYTES;
  std::vector<uint8_t> bytes;
  uint8_t fill = 0;
  // pos counts what earlier requests have taken, so one transfer can be spread over several. pos
  // equal to len with the entry still queued means that its closing zero-length packet is owed.
  uint64_t len = 0, pos = 0;
  // True when the transfer ends the bulk request that drains it. False lets the next entry of the
  // pipe continue in the same request.
  bool short_end = true;
  qzrsim_frame_t frame{};
  // The source that frame must be released to. It is set for FRAME entries, and such an entry has
  // to leave the pipe before its source is destroyed.
  qzrsim_frame_source_t *owner = nullptr;
  int gap_ms = 0;
  bool gap_started = false;
  // Set when a reader first meets the gap at the front of the pipe, not when it is pushed, so a
  // gap of 50 ms counts from that read.
  Clock::time_point gap_until;

  // Copies without moving pos; the caller advances it and keeps n within len - pos.
  void copy_out(uint8_t *dst, uint64_t n) const {
    switch (kind) {
      case BYTES: memcpy(dst, bytes.data() + pos, n); break;
      case FRAME: memcpy(dst, frame.data + pos, n); break;
      case FILL: memset(dst, fill, n); break;
      case GAP: break;
    }
  }
};

// One interface of a device with its first endpoint. All of it is guarded by Bus::m; the lock is
// given up during waits and inside the source's next(), so state read before those must be read
// again after them.
struct Function {
  qzrsim_usb_itf_cfg_t cfg{};
  std::deque<Xfer> pipe;
  qzrsim_frame_source_t *src = nullptr;
  // Set when next() reports an error, so that readers stop asking the source. A start request or a
  // new source clears it.
  bool src_ended = false;
  // True while one reader is inside next() without the lock. It keeps a second reader out of the
  // source and keeps retire_source from destroying it.
  bool fetching = false;
  bool running = false, halted = false;
  // The handle holding the claim, kept as an address to compare with and not dereferenced. Null
  // means unclaimed.
  const void *claim_owner = nullptr;
  // Functions of the simulated board server's device are one per machine,
  // not per process: their claim is held by name (empty: this process's own).
  std::string claim_name;
  int claim_sock = -1;
  // The banks lie end to end: bank 2 starts at byte 8192. The size is fixed here, so pointers
  // given out by qzrsim_usb_bank stay good.
  std::vector<uint8_t> banks = std::vector<uint8_t>(kBanks * kBankSize);
  int bulk_fail_result = 0, bulk_fail_count = 0;
  bool cut_armed = false;
  size_t cut_at = 0;
  int cut_gap = 0;
  uint32_t starts = 0, stops = 0, frames = 0;
  int readers = 0;  // bulk requests in progress
  int last_mode = 0;
};

// One simulated board. Unplugging sets gone and leaves it in its place, so device numbers do not
// shift and open handles still reach it.
struct Device {
  int no = 0;
  qzrsim_usb_dev_cfg_t cfg{};
  bool gone = false;
  std::vector<Function> fn;
  // The faults are result codes except list_twice, which is a flag. They have no count: one stays
  // in force until it is set back to 0.
  int desc_fail = 0, config_fail = 0, list_twice = 0, claim_fail = 0, open_fail = 0;
  int ctrl_fail_req = -1, ctrl_fail_result = 0, ctrl_fail_count = 0;
};

// The state shared by the control interface and the libusb calls. One mutex guards it, and one
// condition variable wakes readers for new data, faults, start, stop and unplug alike, so waiters
// check their condition again.
struct Bus {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Device>> devs;
  // Devices of earlier resets are never freed: handles may outlive a reset.
  std::deque<std::unique_ptr<Device>> retired;
  std::vector<qzrsim_usb_call_t> log = std::vector<qzrsim_usb_call_t>(kLogCap);
  // Calls logged since the last clear, not entries stored: it runs on past kLogCap while the log
  // wraps round.
  uint64_t log_n = 0;
};

// Gives a frame back to the source that lent it. It does not remove the entry, so the caller must
// do that at once or the frame would be released twice.
void drop_xfer(Xfer &x) {
  if (x.kind == Xfer::FRAME && x.owner) x.owner->release(x.owner->ctx, &x.frame);
}

void clear_pipe(Function &f) {
  for (auto &x : f.pipe) drop_xfer(x);
  f.pipe.clear();
}

// Frames of a source leave the pipe with it; pushed data stays.
void drop_frames(Function &f) {
  for (auto it = f.pipe.begin(); it != f.pipe.end();) {
    if (it->kind == Xfer::FRAME) {
      drop_xfer(*it);
      it = f.pipe.erase(it);
    } else {
      ++it;
    }
  }
}

// The claim of a function that other processes see: an abstract socket name,
// seen by every process of the network namespace (where the board server's
// port is), which the kernel frees with its holder, kill -9 included. A
// libusb error: busy when another process holds it.
int hold_claim(Function &f) {
  if (f.claim_name.empty()) return 0;
  sockaddr_un a;
  const socklen_t n = qzrsim::FrameRing::abstract_address(f.claim_name, &a);
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return LIBUSB_ERROR_OTHER;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), n) != 0) {
    // Saved first because close() may change errno.
    const int e = errno;
    close(s);
    return e == EADDRINUSE ? LIBUSB_ERROR_BUSY : LIBUSB_ERROR_OTHER;
  }
  f.claim_sock = s;
  return 0;
}

void drop_claim(Function &f) {
  f.claim_owner = nullptr;
  if (f.claim_sock >= 0) close(f.claim_sock);
  f.claim_sock = -1;
}

// Interface 0 gets 0x81 for IN and 0x01 for OUT, interface 1 gets 0x82 or 0x02. fn_by_ep relies on
// the same rule to find the function again.
uint8_t ep_addr(int itf, const qzrsim_usb_itf_cfg_t &c) { return (uint8_t)((c.ep_in ? 0x80 : 0x00) | (itf + 1)); }

// A function's source is replaced only while no reader is inside next().
void retire_source(Bus &b, std::unique_lock<std::mutex> &lk, Function &f) {
  // Stopped before the wait below, since a reader without a time limit may be inside next() and
  // has to come back first.
  if (f.src) f.src->stop(f.src->ctx);
  // The wait gives up the mutex. The reader clears fetching and queues its last frame under one
  // hold of the lock, so drop_frames finds that frame too and can release it before destroy().
  b.cv.wait(lk, [&] { return !f.fetching; });
  drop_frames(f);
  if (f.src) f.src->destroy(f.src->ctx);
  f.src = nullptr;
}

// The caller holds the bus mutex, except in bus(), where no other thread can see the new bus yet.
// The device number is its index in devs.
void add_device_locked(Bus &b, const qzrsim_usb_dev_cfg_t &cfg) {
  auto d = std::make_unique<Device>();
  d->no = (int)b.devs.size();
  d->cfg = cfg;
  // bulk_read divides by the packet size, so it must not be zero.
  if (d->cfg.max_packet <= 0) d->cfg.max_packet = 1024;
  int n = std::clamp(cfg.n_itf, 0, QZRSIM_USB_MAX_ITF);
  d->cfg.n_itf = n;
  d->fn.resize((size_t)n);
  for (int i = 0; i < n; i++) {
    d->fn[(size_t)i].cfg = cfg.itf[i];
    qzrsim_pattern_cfg_t pc{0x10002, 2, 128 + 65536, 0, 0};
    d->fn[(size_t)i].src = qzrsim_pattern_source(&pc);
  }
  b.devs.push_back(std::move(d));
}

// Built on first use, with one default device, and not destroyed, so calls made late in process
// exit still find it. The static initialiser runs once even when several threads arrive together.
Bus &bus() {
  static Bus *b = [] {
    auto *nb = new Bus;
    qzrsim_usb_dev_cfg_t cfg;
    qzrsim_usb_dev_cfg_default(&cfg);
    add_device_locked(*nb, cfg);
    // A program run against the simulated board server takes its frames.
    for (size_t i = 0; i < nb->devs[0]->fn.size(); i++) {
      uint32_t board = 0;
      if (qzrsim_frame_source_t *bs = qzrsim_env_board_source((int)i, &board)) {
        Function &f = nb->devs[0]->fn[i];
        // add_device_locked has already given the function a pattern source. It was not started
        // and has lent no frames, so it can be destroyed directly, without retire_source.
        f.src->destroy(f.src->ctx);
        f.src = bs;
        f.claim_name = "qzrsim-usb/board" + std::to_string(board) + "/itf" + std::to_string(i);
      }
    }
    return nb;
  }();
  return *b;
}

// Needs the bus mutex. Once the log is full the oldest entry is overwritten: call number 65536
// goes to slot 0.
void log_call(Bus &b, const qzrsim_usb_call_t &c) { b.log[b.log_n++ % kLogCap] = c; }

qzrsim_usb_call_t call(int op, int dev) {
  qzrsim_usb_call_t c{};
  c.op = op;
  c.dev = dev;
  return c;
}

Device *dev_at(Bus &b, int dev) {
  if (dev < 0 || (size_t)dev >= b.devs.size()) return nullptr;
  return b.devs[(size_t)dev].get();
}

Function *fn_at(Bus &b, int dev, int itf) {
  Device *d = dev_at(b, dev);
  if (!d || itf < 0 || (size_t)itf >= d->fn.size()) return nullptr;
  return &d->fn[(size_t)itf];
}

// Counts transfers, not bytes. One that is partly read, or that still owes its zero-length packet,
// counts as a whole; gaps do not count.
int queued(const Function &f) {
  int n = 0;
  for (const auto &x : f.pipe)
    if (x.kind != Xfer::GAP) n++;
  return std::min(n, 255);
}

// Frames the board holds for the function beyond those in the pipe (a frame
// taken into the pipe stays the source's until it has been read).
int waiting(const Function &f) {
  if (!f.src || !f.src->waiting || f.src_ended) return 0;
  // The source's count includes frames already lent to the pipe, so those are taken off. With 3
  // reported and 1 in the pipe the result is 2, and queued() adds the one in the pipe.
  int n = f.src->waiting(f.src->ctx);
  for (const auto &x : f.pipe)
    if (x.kind == Xfer::FRAME && x.owner == f.src) n--;
  return std::max(n, 0);
}

}  // namespace

// Made afresh by each listing, so two listings give different pointers for the same board. The
// reference count covers this record; the Device behind it belongs to the Bus.
struct libusb_device {
  Device *d;
  std::atomic<int> ref;
};

// Holds one reference to its device record, taken in libusb_open and given back in libusb_close.
// Its address is also the identity of a claim.
struct libusb_device_handle {
  libusb_device *dev;
};

// ---- control interface ----------------------------------------------------

SIM_EXPORT void qzrsim_usb_dev_cfg_default(qzrsim_usb_dev_cfg_t *cfg) {
  memset(cfg, 0, sizeof *cfg);
  cfg->vid = QZR_USB_VID;
  cfg->pid = QZR_USB_PID0;
  cfg->bus = 1;
  cfg->addr = 4;
  strcpy(cfg->serial, "1001");
  strcpy(cfg->cfg_text, "QZR1001 usb capture fw 2.2 outputs 2");
  cfg->max_packet = 1024;
  cfg->n_itf = 2;
  for (auto &i : cfg->itf) i = {0xFF, 0, 0, 1, LIBUSB_TRANSFER_TYPE_BULK, 1};
}

// Leaves an empty bus and an empty log: the default device is not put back, so a test adds its
// own, starting again at number 0.
SIM_EXPORT void qzrsim_usb_reset(void) {
  Bus &b = bus();
  std::unique_lock<std::mutex> lk(b.m);
  for (auto &d : b.devs) {
    // Set before the sources are retired, because retire_source may give up the lock and a reader
    // that wakes then must return with no device.
    d->gone = true;
    for (auto &f : d->fn) {
      retire_source(b, lk, f);
      clear_pipe(f);
      drop_claim(f);
    }
  }
  // Moving the unique_ptr leaves the Device where it is, so handles and blocked readers keep valid
  // pointers.
  for (auto &d : b.devs) b.retired.push_back(std::move(d));
  b.devs.clear();
  b.log_n = 0;
  b.cv.notify_all();
}

SIM_EXPORT int qzrsim_usb_add_device(const qzrsim_usb_dev_cfg_t *cfg) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  add_device_locked(b, *cfg);
  return (int)b.devs.size() - 1;
}

SIM_EXPORT int qzrsim_usb_unplug(int dev) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Device *d = dev_at(b, dev);
  if (!d) return -1;
  // The pipe and the sources stay, but bulk_read tests gone ahead of the pipe, so queued data is
  // no longer delivered.
  d->gone = true;
  for (auto &f : d->fn)
    if (f.src) f.src->stop(f.src->ctx);
  b.cv.notify_all();
  return 0;
}

SIM_EXPORT int qzrsim_usb_dev_fault(int dev, int fault, int arg) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Device *d = dev_at(b, dev);
  if (!d) return -1;
  switch (fault) {
    case QZRSIM_DESC_FAIL: d->desc_fail = arg; break;
    case QZRSIM_CONFIG_FAIL: d->config_fail = arg; break;
    case QZRSIM_LIST_TWICE: d->list_twice = arg; break;
    case QZRSIM_CLAIM_FAIL: d->claim_fail = arg; break;
    case QZRSIM_OPEN_FAIL: d->open_fail = arg; break;
    default: return -1;
  }
  return 0;
}

// A negative request number matches every request. A negative result is returned as the error;
// zero or more caps the length reported by a read, so a result of 5 makes a longer text read come
// back as 5 bytes. Each match uses up one of count.
SIM_EXPORT int qzrsim_usb_fail_ctrl(int dev, int request, int result, int count) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Device *d = dev_at(b, dev);
  if (!d) return -1;
  d->ctrl_fail_req = request;
  d->ctrl_fail_result = result;
  d->ctrl_fail_count = count;
  return 0;
}

// The next count bulk reads return result at once with no bytes. The pipe is untouched, so the
// data is still there for the read after them.
SIM_EXPORT int qzrsim_usb_fail_bulk(int dev, int itf, int result, int count) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Function *f = fn_at(b, dev, itf);
  if (!f) return -1;
  f->bulk_fail_result = result;
  f->bulk_fail_count = count;
  return 0;
}

// The halt lasts until libusb_clear_halt on the function's endpoint. Blocked readers are woken to
// report it, and queued data survives it.
SIM_EXPORT int qzrsim_usb_stall(int dev, int itf) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Function *f = fn_at(b, dev, itf);
  if (!f) return -1;
  f->halted = true;
  b.cv.notify_all();
  return 0;
}

// Arms a cut for the next frame taken from the source; frames already in the pipe and pushed data
// are not affected. The frame stops after at bytes without a short packet, then gap_ms passes
// before anything else follows.
SIM_EXPORT int qzrsim_usb_cut_next_frame(int dev, int itf, size_t at, int gap_ms) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Function *f = fn_at(b, dev, itf);
  if (!f) return -1;
  f->cut_armed = true;
  f->cut_at = at;
  f->cut_gap = gap_ms;
  return 0;
}

static int push_xfer(int dev, int itf, Xfer &&x) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Function *f = fn_at(b, dev, itf);
  if (!f) return -1;
  f->pipe.push_back(std::move(x));
  b.cv.notify_all();
  return 0;
}

// Copies the data, so the caller's buffer is free on return. A length of 0 with the short end kept
// is a bare zero-length packet: it completes a read with 0 bytes.
SIM_EXPORT int qzrsim_usb_push(int dev, int itf, const void *data, size_t len, int flags) {
  Xfer x;
  x.kind = Xfer::BYTES;
  x.bytes.assign((const uint8_t *)data, (const uint8_t *)data + len);
  x.len = len;
  x.short_end = !(flags & QZRSIM_NO_SHORT);
  return push_xfer(dev, itf, std::move(x));
}

SIM_EXPORT int qzrsim_usb_push_fill(int dev, int itf, uint8_t fill, size_t len, int flags) {
  Xfer x;
  x.kind = Xfer::FILL;
  x.fill = fill;
  x.len = len;
  // SIZE_MAX stands for an endless stream, which has no end to mark with a short packet.
  x.short_end = !(flags & QZRSIM_NO_SHORT) && len != SIZE_MAX;
  return push_xfer(dev, itf, std::move(x));
}

SIM_EXPORT int qzrsim_usb_push_gap(int dev, int itf, int gap_ms) {
  Xfer x;
  x.kind = Xfer::GAP;
  x.gap_ms = gap_ms;
  return push_xfer(dev, itf, std::move(x));
}

// On success the function owns src and destroys it when it is replaced or on reset; on -1 it stays
// with the caller. Null leaves the function with pushed data alone.
SIM_EXPORT int qzrsim_usb_set_source(int dev, int itf, qzrsim_frame_source_t *src) {
  Bus &b = bus();
  std::unique_lock<std::mutex> lk(b.m);
  Function *f = fn_at(b, dev, itf);
  if (!f) return -1;
  retire_source(b, lk, *f);
  f->src = src;
  f->src_ended = false;
  // The start request went to the old source, so a running function passes its last mode on to the
  // new one.
  if (src && f->running) src->start(src->ctx, f->last_mode);
  return 0;
}

SIM_EXPORT uint8_t *qzrsim_usb_bank(int dev, int itf, int bank) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Function *f = fn_at(b, dev, itf);
  if (!f || bank < 0 || bank >= kBanks) return nullptr;
  return f->banks.data() + bank * kBankSize;
}

SIM_EXPORT int qzrsim_usb_log_error(int dev, int itf, const char *text) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Function *f = fn_at(b, dev, itf);
  if (!f) return -1;
  // Bank 2 holds a 32-bit count followed by eight text slots of 100 bytes, which a host reads with
  // request 0xE0 from value 0x2000 on.
  uint8_t *log = f->banks.data() + 2 * kBankSize;
  uint32_t cnt;
  memcpy(&cnt, log, 4);
  cnt++;
  memcpy(log, &cnt, 4);
  // The count goes on rising while the slots are reused: the ninth error overwrites slot 0.
  // Copying at most 99 bytes into the zeroed slot keeps the text terminated.
  char *entry = (char *)log + 4 + ((cnt - 1) % 8) * 100;
  memset(entry, 0, 100);
  strncpy(entry, text, 99);
  return (int)cnt;
}

SIM_EXPORT int qzrsim_usb_state(int dev, int itf, qzrsim_usb_fn_state_t *st) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Function *f = fn_at(b, dev, itf);
  if (!f) return -1;
  st->running = f->running;
  st->claimed = f->claim_owner != nullptr;
  st->halted = f->halted;
  st->queued = queued(*f);
  st->starts = f->starts;
  st->stops = f->stops;
  st->frames = f->frames;
  st->last_mode = f->last_mode;
  st->readers = f->readers;
  return 0;
}

SIM_EXPORT int qzrsim_usb_log_count(void) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  return (int)std::min<uint64_t>(b.log_n, INT32_MAX);
}

SIM_EXPORT int qzrsim_usb_log_get(int i, qzrsim_usb_call_t *out) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  // i is the call's number since the last clear, not a slot. After 65546 calls number 9 has been
  // overwritten and fails, while number 10 is the oldest still readable.
  if (i < 0 || (uint64_t)i >= b.log_n || b.log_n - (uint64_t)i > kLogCap) return -1;
  *out = b.log[(uint64_t)i % kLogCap];
  return 0;
}

SIM_EXPORT void qzrsim_usb_log_clear(void) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  b.log_n = 0;
}

// ---- libusb-1.0 ----------------------------------------------------------

static libusb_context default_ctx;

SIM_EXPORT int libusb_init(libusb_context **ctx) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  if (ctx) *ctx = new libusb_context{0};
  log_call(b, call(QZRSIM_OP_INIT, -1));
  return 0;
}

SIM_EXPORT void libusb_exit(libusb_context *ctx) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  if (ctx && ctx != &default_ctx) delete ctx;
  log_call(b, call(QZRSIM_OP_EXIT, -1));
}

SIM_EXPORT int libusb_set_option(libusb_context *ctx, enum libusb_option option, ...) {
  (void)ctx;
  int level = 0;
  // The variable argument is read for this option alone; reading one that the caller did not pass
  // would be undefined.
  if (option == LIBUSB_OPTION_LOG_LEVEL) {
    va_list ap;
    va_start(ap, option);
    level = va_arg(ap, int);
    va_end(ap);
  }
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  auto c = call(QZRSIM_OP_OPTION, -1);
  c.request = (int)option;
  c.value = level;
  log_call(b, c);
  return 0;
}

SIM_EXPORT ssize_t libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
  (void)ctx;
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  std::vector<libusb_device *> v;
  for (auto &d : b.devs) {
    if (d->gone) continue;
    auto *ld = new libusb_device{d.get(), {1}};
    v.push_back(ld);
    if (d->list_twice) {
      // The same record appears twice in the list, and libusb_free_device_list drops one reference
      // per entry, so it needs a second one.
      ld->ref++;
      v.push_back(ld);
    }
  }
  // One element more than the devices: the zeroed last pointer ends the list for
  // libusb_free_device_list.
  auto **out = (libusb_device **)calloc(v.size() + 1, sizeof(libusb_device *));
  std::copy(v.begin(), v.end(), out);
  *list = out;
  auto c = call(QZRSIM_OP_LIST, -1);
  c.result = (int)v.size();
  log_call(b, c);
  return (ssize_t)v.size();
}

SIM_EXPORT libusb_device *libusb_ref_device(libusb_device *dev) {
  dev->ref++;
  return dev;
}

SIM_EXPORT void libusb_unref_device(libusb_device *dev) {
  if (dev && --dev->ref == 0) delete dev;
}

SIM_EXPORT void libusb_free_device_list(libusb_device **list, int unref_devices) {
  if (!list) return;
  if (unref_devices)
    for (libusb_device **p = list; *p; p++) libusb_unref_device(*p);
  free(list);
}

// A failing call is logged with its result as well. gone is not looked at, so the descriptor of an
// unplugged device can still be read from an old list.
SIM_EXPORT int libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Device *d = dev->d;
  auto c = call(QZRSIM_OP_DEV_DESC, d->no);
  c.result = d->desc_fail;
  log_call(b, c);
  if (d->desc_fail) return d->desc_fail;
  memset(desc, 0, sizeof *desc);
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->bcdUSB = 0x0300;
  // From USB 3.0 on this field is an exponent: 9 means 512 bytes.
  desc->bMaxPacketSize0 = 9;
  desc->idVendor = d->cfg.vid;
  desc->idProduct = d->cfg.pid;
  desc->bcdDevice = 0x0202;
  desc->iManufacturer = 1;
  desc->iProduct = 2;
  // Index 0 means no string. libusb_get_string_descriptor_ascii agrees and refuses index 3 when
  // the serial is empty.
  desc->iSerialNumber = d->cfg.serial[0] ? 3 : 0;
  desc->bNumConfigurations = 1;
  return 0;
}

namespace {
// One allocation owning the whole descriptor tree, whose parts point into these vectors.
// libusb_free_config_descriptor turns the caller's pointer back into this record and deletes all
// of it together.
struct ConfigHolder {
  libusb_config_descriptor cfg{};  // first: the caller's pointer is this record
  std::vector<libusb_interface> itfs;
  std::vector<libusb_interface_descriptor> alts;
  std::vector<std::vector<libusb_endpoint_descriptor>> eps;
};
}  // namespace

SIM_EXPORT int libusb_get_config_descriptor(libusb_device *dev, uint8_t config_index,
                                            struct libusb_config_descriptor **config) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Device *d = dev->d;
  auto c = call(QZRSIM_OP_CONFIG, d->no);
  c.value = config_index;
  c.result = d->config_fail ? d->config_fail : (config_index ? LIBUSB_ERROR_NOT_FOUND : 0);
  log_call(b, c);
  if (c.result) return c.result;
  auto *h = new ConfigHolder;
  size_t n = d->fn.size();
  // Sized before the loop, because the descriptors keep pointers to these elements and growing a
  // vector later would move them.
  h->itfs.resize(n);
  h->alts.resize(n);
  h->eps.resize(n);
  for (size_t i = 0; i < n; i++) {
    const auto &ic = d->fn[i].cfg;
    for (int e = 0; e < ic.n_ep; e++) {
      libusb_endpoint_descriptor ep{};
      ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
      ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
      // The first endpoint is the one that carries the stream. Further ones exist in the
      // descriptor only: the second endpoint of interface 0 becomes 0x09, which fn_by_ep does not
      // find.
      ep.bEndpointAddress = e == 0 ? ep_addr((int)i, ic) : (uint8_t)(0x08 + i + (size_t)e);
      ep.bmAttributes = (uint8_t)(e == 0 ? ic.ep_type : LIBUSB_TRANSFER_TYPE_BULK);
      ep.wMaxPacketSize = (uint16_t)d->cfg.max_packet;
      h->eps[i].push_back(ep);
    }
    auto &a = h->alts[i];
    a.bLength = LIBUSB_DT_INTERFACE_SIZE;
    a.bDescriptorType = LIBUSB_DT_INTERFACE;
    a.bInterfaceNumber = (uint8_t)i;
    a.bNumEndpoints = (uint8_t)ic.n_ep;
    a.bInterfaceClass = (uint8_t)ic.cls;
    a.bInterfaceSubClass = (uint8_t)ic.sub;
    a.bInterfaceProtocol = (uint8_t)ic.prot;
    // Taken after the last push_back for this interface, as an earlier one could have moved the
    // array.
    a.endpoint = h->eps[i].empty() ? nullptr : h->eps[i].data();
    h->itfs[i].altsetting = &a;
    h->itfs[i].num_altsetting = 1;
  }
  h->cfg.bLength = LIBUSB_DT_CONFIG_SIZE;
  h->cfg.bDescriptorType = LIBUSB_DT_CONFIG;
  h->cfg.bNumInterfaces = (uint8_t)n;
  h->cfg.bConfigurationValue = 1;
  h->cfg.interface = h->itfs.data();
  *config = &h->cfg;
  return 0;
}

SIM_EXPORT void libusb_free_config_descriptor(struct libusb_config_descriptor *config) {
  delete reinterpret_cast<ConfigHolder *>(config);
}

SIM_EXPORT uint8_t libusb_get_bus_number(libusb_device *dev) { return dev->d->cfg.bus; }
SIM_EXPORT uint8_t libusb_get_device_address(libusb_device *dev) { return dev->d->cfg.addr; }

SIM_EXPORT int libusb_open(libusb_device *dev, libusb_device_handle **dev_handle) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Device *d = dev->d;
  auto c = call(QZRSIM_OP_OPEN, d->no);
  c.result = d->gone ? LIBUSB_ERROR_NO_DEVICE : d->open_fail;
  log_call(b, c);
  if (c.result) return c.result;
  // Keeps the device record alive after the caller frees the list with its references.
  dev->ref++;
  *dev_handle = new libusb_device_handle{dev};
  return 0;
}

SIM_EXPORT void libusb_close(libusb_device_handle *h) {
  if (!h) return;
  {
    Bus &b = bus();
    std::lock_guard<std::mutex> lk(b.m);
    // Closing gives up the claims still held through this handle, so a program that skips the
    // release does not leave the interface busy.
    for (auto &f : h->dev->d->fn)
      if (f.claim_owner == h) drop_claim(f);
    log_call(b, call(QZRSIM_OP_CLOSE, h->dev->d->no));
  }
  libusb_unref_device(h->dev);
  delete h;
}

// The checks run in order of precedence: a missing device hides an injected fault, which hides a
// bad interface number. A second claim by the same handle succeeds without binding the socket
// again, which would report busy against itself.
SIM_EXPORT int libusb_claim_interface(libusb_device_handle *h, int itf) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Device *d = h->dev->d;
  auto c = call(QZRSIM_OP_CLAIM, d->no);
  c.index = itf;
  if (d->gone)
    c.result = LIBUSB_ERROR_NO_DEVICE;
  else if (d->claim_fail)
    c.result = d->claim_fail;
  else if (itf < 0 || (size_t)itf >= d->fn.size())
    c.result = LIBUSB_ERROR_NOT_FOUND;
  else if (d->fn[(size_t)itf].claim_owner && d->fn[(size_t)itf].claim_owner != h)
    c.result = LIBUSB_ERROR_BUSY;
  else if (!d->fn[(size_t)itf].claim_owner && (c.result = hold_claim(d->fn[(size_t)itf])) == 0)
    d->fn[(size_t)itf].claim_owner = h;
  log_call(b, c);
  return c.result;
}

SIM_EXPORT int libusb_release_interface(libusb_device_handle *h, int itf) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Device *d = h->dev->d;
  auto c = call(QZRSIM_OP_RELEASE, d->no);
  c.index = itf;
  if (itf < 0 || (size_t)itf >= d->fn.size() || d->fn[(size_t)itf].claim_owner != h)
    c.result = LIBUSB_ERROR_NOT_FOUND;
  else {
    // The claim goes even when the device is gone; the error returned after that tells of the
    // device, not of a claim still held.
    drop_claim(d->fn[(size_t)itf]);
    if (d->gone) c.result = LIBUSB_ERROR_NO_DEVICE;
  }
  log_call(b, c);
  return c.result;
}

// Matches the full address with its direction bit, so 0x01 does not find a function whose endpoint
// is 0x81. Null when nothing matches.
static Function *fn_by_ep(Device *d, unsigned char ep) {
  for (size_t i = 0; i < d->fn.size(); i++) {
    const auto &c = d->fn[i].cfg;
    if (c.n_ep >= 1 && ep_addr((int)i, c) == ep) return &d->fn[i];
  }
  return nullptr;
}

SIM_EXPORT int libusb_clear_halt(libusb_device_handle *h, unsigned char endpoint) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Device *d = h->dev->d;
  auto c = call(QZRSIM_OP_CLEAR_HALT, d->no);
  c.index = endpoint;
  Function *f = fn_by_ep(d, endpoint);
  if (d->gone)
    c.result = LIBUSB_ERROR_NO_DEVICE;
  else if (!f)
    c.result = LIBUSB_ERROR_NOT_FOUND;
  else
    f->halted = false;
  log_call(b, c);
  return c.result;
}

SIM_EXPORT int libusb_get_string_descriptor_ascii(libusb_device_handle *h, uint8_t desc_index, unsigned char *data,
                                                  int length) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Device *d = h->dev->d;
  auto c = call(QZRSIM_OP_STRING, d->no);
  c.index = desc_index;
  c.length = (uint32_t)length;
  const char *s = desc_index == 1 ? "Lab board" : desc_index == 2 ? "Frame capture"
                : (desc_index == 3 && d->cfg.serial[0]) ? d->cfg.serial : nullptr;
  if (d->gone)
    c.result = LIBUSB_ERROR_NO_DEVICE;
  else if (!s)
    c.result = LIBUSB_ERROR_PIPE;
  else if (length <= 0)
    c.result = LIBUSB_ERROR_INVALID_PARAM;
  else {
    // Cut to leave room for the terminator, which the result does not count: a serial of 4
    // characters read into 3 bytes gives 2 characters and returns 2.
    int n = std::min((int)strlen(s), length - 1);
    memcpy(data, s, (size_t)n);
    data[n] = 0;
    c.result = n;
  }
  log_call(b, c);
  return c.result;
}

// The firmware's answer to one vendor request on interface `idx`.
static int vendor_request(Bus &b, Device *d, uint8_t rt, uint8_t req, uint16_t val, uint16_t idx,
                          unsigned char *data, uint16_t wlen) {
  // -1 means no cap. An injected result of zero or more lands here and shortens the answer further
  // down.
  int cap = -1;
  // Tested ahead of the request's type and interface, so an injected failure also answers requests
  // that would be refused below.
  if (d->ctrl_fail_count > 0 && (d->ctrl_fail_req < 0 || d->ctrl_fail_req == req)) {
    d->ctrl_fail_count--;
    if (d->ctrl_fail_result < 0) return d->ctrl_fail_result;
    cap = d->ctrl_fail_result;
  }
  if ((rt & 0x60) != LIBUSB_REQUEST_TYPE_VENDOR || (rt & 0x1F) != LIBUSB_RECIPIENT_INTERFACE ||
      idx >= d->fn.size())
    return LIBUSB_ERROR_PIPE;
  Function &f = d->fn[idx];
  const bool in = (rt & LIBUSB_ENDPOINT_IN) != 0;
  int n = 0;
  switch (req) {
    case 0xFE:
      if (!in) return LIBUSB_ERROR_PIPE;
      n = (int)std::min<size_t>(wlen, strlen(d->cfg.cfg_text));
      memcpy(data, d->cfg.cfg_text, (size_t)n);
      break;
    case 0xF0:
      if (in) return LIBUSB_ERROR_PIPE;
      // State is set before the source starts, and blocked readers are woken because a running
      // function lets them fetch frames. Starting twice in a row counts as two starts.
      f.running = true;
      f.src_ended = false;
      f.starts++;
      f.last_mode = val;
      if (f.src) f.src->start(f.src->ctx, val);
      b.cv.notify_all();
      return 0;
    case 0xF1:
      if (in) return LIBUSB_ERROR_PIPE;
      // Stopping does not clear the pipe: transfers already queued, and frames the source still
      // reports as waiting, can be read afterwards.
      f.running = false;
      f.stops++;
      if (f.src) f.src->stop(f.src->ctx);
      b.cv.notify_all();
      return 0;
    case 0xE0: {
      // The value packs the bank into its top 4 bits and the offset into the lower 12. 0x2FF0 is
      // bank 2, offset 4080, so a request for 64 bytes is cut to the 16 left in that bank.
      const int bank = val >> 12, off = val & 0xFFF;
      uint8_t *mem = f.banks.data() + bank * kBankSize;
      n = std::min<int>(wlen, kBankSize - off);
      if (in) {
        // The status word at offset 4 of bank 0 is refreshed on every bank read, before the copy.
        // The low 8 bits count the transfers ready, held at 255, and bit 8 is the running flag:
        // running with 3 ready gives 0x103.
        uint32_t word = (uint32_t)std::min(queued(f) + waiting(f), 255) | (f.running ? 0x100u : 0u);
        memcpy(f.banks.data() + 4, &word, 4);
        if (cap >= 0) n = std::min(n, cap);
        memcpy(data, mem + off, (size_t)n);
      } else {
        memcpy(mem + off, data, (size_t)n);
      }
      return n;
    }
    default:
      return LIBUSB_ERROR_PIPE;
  }
  return cap >= 0 ? std::min(n, cap) : n;
}

SIM_EXPORT int libusb_control_transfer(libusb_device_handle *h, uint8_t request_type, uint8_t bRequest,
                                       uint16_t wValue, uint16_t wIndex, unsigned char *data, uint16_t wLength,
                                       unsigned int timeout) {
  Bus &b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  Device *d = h->dev->d;
  auto c = call(QZRSIM_OP_CONTROL, d->no);
  c.request_type = request_type;
  c.request = bRequest;
  c.value = wValue;
  c.index = wIndex;
  c.length = wLength;
  c.timeout = timeout;
  c.data = data;
  // The timeout is logged but does not act: the answer is worked out at once under the bus mutex.
  c.result = d->gone ? LIBUSB_ERROR_NO_DEVICE : vendor_request(b, d, request_type, bRequest, wValue, wIndex, data, wLength);
  log_call(b, c);
  return c.result;
}

// One bulk IN request: packets of the current transfers until the request is
// full or a short packet (a zero-length one after a transfer that is a
// multiple of the packet size) ends it.
static int bulk_read(Bus &b, std::unique_lock<std::mutex> &lk, Device *d, unsigned char ep, uint8_t *data,
                     int length, int *got_out, unsigned timeout) {
  int got = 0;
  *got_out = 0;
  Function *fp = fn_by_ep(d, ep);
  if (d->gone) return LIBUSB_ERROR_NO_DEVICE;
  if (!fp || !(ep & LIBUSB_ENDPOINT_IN) || fp->cfg.ep_type != LIBUSB_TRANSFER_TYPE_BULK) return LIBUSB_ERROR_NOT_FOUND;
  if (length < 0) return LIBUSB_ERROR_INVALID_PARAM;
  Function &f = *fp;
  // Counts this request in readers on every way out. The lock is held at each return, so the count
  // needs no atomic.
  struct Reading {
    int &n;
    explicit Reading(int &readers) : n(readers) { ++n; }
    ~Reading() { --n; }
  } reading(f.readers);
  if (f.bulk_fail_count > 0) {
    f.bulk_fail_count--;
    return f.bulk_fail_result;
  }
  // As in libusb, a timeout of 0 means no limit; the deadline worked out below is then not used.
  const bool limited = timeout != 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
  const uint64_t mps = (uint64_t)d->cfg.max_packet;
  // Each pass starts from scratch, since the lock may have been given up. Unplug and halt win over
  // queued data, and queued data wins over the deadline, so a request whose time is up still takes
  // what is there.
  for (;;) {
    *got_out = got;
    if (d->gone) return LIBUSB_ERROR_NO_DEVICE;
    if (f.halted) return LIBUSB_ERROR_PIPE;
    const auto now = Clock::now();
    if (!f.pipe.empty()) {
      Xfer &x = f.pipe.front();
      if (x.kind == Xfer::GAP) {
        if (!x.gap_started) {
          x.gap_started = true;
          x.gap_until = now + std::chrono::milliseconds(x.gap_ms);
        }
        if (now >= x.gap_until) {
          f.pipe.pop_front();
          continue;
        }
        // Bytes gathered before the gap are reported along with the timeout. The gap keeps its end
        // time, so the next request waits out just the remainder.
        if (limited && now >= deadline) return LIBUSB_ERROR_TIMEOUT;
        b.cv.wait_until(lk, limited ? std::min(deadline, x.gap_until) : x.gap_until);
        continue;
      }
      const uint64_t avail = x.len - x.pos, room = (uint64_t)(length - got);
      // The rest of the transfer fits. What follows depends on short_end: go on to the next entry,
      // or finish the request here.
      if (avail <= room) {
        x.copy_out(data + got, avail);
        got += (int)avail;
        x.pos = x.len;
        *got_out = got;
        if (!x.short_end) {
          drop_xfer(x);
          f.pipe.pop_front();
          continue;
        }
        // A transfer of 2048 bytes read with a length of 2048 fills the request before its
        // zero-length packet. It stays queued with nothing left, and the next read returns 0 bytes
        // and removes it. At 1500 bytes the last packet is short and the entry goes at once.
        if (x.len % mps != 0 || (uint64_t)got < (uint64_t)length) {
          drop_xfer(x);
          f.pipe.pop_front();
        }  // else the request is full and the zero-length packet is still to come
        return 0;
      }
      // A packet cannot be split between requests. With packets of 1024 and room for 3000, 2
      // packets or 2048 bytes are delivered and the call reports overflow; with room for 2048 it
      // succeeds.
      const uint64_t whole = room / mps * mps;
      x.copy_out(data + got, whole);
      x.pos += whole;
      got += (int)whole;
      *got_out = got;
      return whole == room ? 0 : LIBUSB_ERROR_OVERFLOW;
    }
    if (limited && now >= deadline) return LIBUSB_ERROR_TIMEOUT;
    // A stopped function still sends what the board already holds.
    if ((f.running || waiting(f) > 0) && f.src && !f.src_ended && !f.fetching) {
      qzrsim_frame_source_t *src = f.src;
      // A stopped function just polls for what is left, with a wait of 0. A running one waits for
      // the time remaining, or without limit at -1.
      int wait = !f.running ? 0
                 : limited  ? (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()
                            : -1;
      // The lock is dropped so that other calls go on while the source blocks. fetching guards src
      // meanwhile; the pipe may change, which is why the result is queued and the loop starts
      // over.
      f.fetching = true;
      lk.unlock();
      qzrsim_frame_t fr{};
      int r = src->next(src->ctx, wait, &fr);
      lk.lock();
      f.fetching = false;
      // Wakes retire_source and readers that were kept out of the source. They cannot go on until
      // this thread gives up the lock, by when the frame is in the pipe.
      b.cv.notify_all();
      if (r > 0) {
        Xfer x;
        x.kind = Xfer::FRAME;
        x.frame = fr;
        x.owner = src;
        x.len = fr.len;
        f.frames++;
        if (f.cut_armed) {
          f.cut_armed = false;
          // With a cut at 1000 a frame of 65664 bytes delivers its first 1000; the rest is not
          // sent. The borrowed frame keeps its full length, so it is released unchanged.
          x.len = std::min<uint64_t>(fr.len, f.cut_at);
          x.short_end = false;
          f.pipe.push_back(std::move(x));
          Xfer g;
          g.kind = Xfer::GAP;
          g.gap_ms = f.cut_gap;
          f.pipe.push_back(std::move(g));
        } else {
          f.pipe.push_back(std::move(x));
        }
      } else if (r < 0) {
        f.src_ended = true;
      }
      continue;
    }
    // Reached when there is nothing to fetch or another reader is fetching. A push, start, stall,
    // unplug or finished fetch wakes it, and the loop then decides again.
    if (limited)
      b.cv.wait_until(lk, deadline);
    else
      b.cv.wait(lk);
  }
}

SIM_EXPORT int libusb_bulk_transfer(libusb_device_handle *h, unsigned char endpoint, unsigned char *data, int length,
                                    int *transferred, unsigned int timeout) {
  Bus &b = bus();
  std::unique_lock<std::mutex> lk(b.m);
  Device *d = h->dev->d;
  int got = 0;
  int rc = bulk_read(b, lk, d, endpoint, data, length, &got, timeout);
  // Set on errors too, so a timeout or overflow can come with data.
  if (transferred) *transferred = got;
  auto c = call(QZRSIM_OP_BULK, d->no);
  c.index = endpoint;
  c.length = (uint32_t)length;
  c.timeout = timeout;
  c.result = rc;
  c.transferred = got;
  c.data = data;
  // Logged when the request ends, so a read that blocks appears in the log after calls made while
  // it waited.
  log_call(b, c);
  return rc;
}

/*
 * Simulates a frame grabber behind a register window: a write at offset 0 runs a command on the
 * streams or inputs in its mask, and a read of the status block rebuilds it first. A producer
 * thread makes frames for running streams and pushes them into one shared ring per output. Streams
 * fed by an attached CSI-2 source are skipped there; the source fills a ring slot itself between
 * begin_input and end_input. mu_ guards the stream states and applied configurations, and the
 * helpers that touch them expect the caller to hold it.
 */
#include "sim_grabber.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "sim_catalog.h"

namespace qzrsim {

namespace {

// Control block (device 1 at 0).
const uint64_t kCtrlStrCfg = 256, kCtrlIchCfg = 4352, kCtrlOchCfg = 8448;
// Status block, offsets from 0x80000000.
const uint64_t kStCfgMax = 128, kStStr = 256, kStIch = 8448, kStStrCfg = 16640,
               kStIchCfg = 20736, kStOchCfg = 24832;
// Commands.
enum : uint8_t {
  kCmdIcfg = 1, kCmdScfg = 2, kCmdStart = 3, kCmdIdcfg = 9, kCmdSdcfg = 10, kCmdStop = 11,
  kCmdFlush = 12, kCmdClrOch = 16, kCmdClrIch = 17, kCmdClrAll = 18, kCmdUnlock = 19,
  kCmdClrStr = 20,
};
const size_t kHdr = 1024, kMeta = 128;

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// mkdir -p: the shared folder and its parents may not exist yet.
void make_dirs(const std::string &dir) {
  // Each prefix that ends before a slash is made in turn: /a/b/ gives /a, /a/b and then the whole
  // string. Starting at 1 skips the root. Results are ignored, since a folder that exists already
  // makes mkdir fail too.
  for (size_t i = 1; i <= dir.size(); i++)
    if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0700);
}

std::string default_ring_dir() {
  const char *d = getenv("QZR_SHARED_DIR");
  // An empty variable counts as unset, so s has at least one character when back() is called. The
  // slash is added because path_for joins folder and file name as they are.
  std::string s = d && *d ? d : "/var/tmp/qzr/";
  if (s.back() != '/') s += '/';
  return s;
}

}  // namespace

GrabberDevice::GrabberDevice(const Options &o) : opt_(o) {
  add_region(0, kCtrlSize, false, 0, 1);
  add_region(kStat, kStatSize, true, 0, 1);
  // An output that is absent, or whose file could not be created, leaves a null ring, which is why
  // the users of ring_ test it first.
  for (uint32_t och = 0; och < 2; och++)
    if (!opt_.ring_dir.empty() && ((opt_.och_pres >> och) & 1))
      ring_[och].reset(FrameRing::create(ring_path(och), opt_.ring_slots, opt_.ring_slot_size));
  // No lock is needed yet: the producer thread starts only on the next line, once the rings are in
  // place.
  render_status();
  thread_ = std::thread([this] { producer(); });
}

GrabberDevice::~GrabberDevice() {
  {
    // Set under mu_, which the producer holds from its test of quit_ until it sleeps, so the
    // notify cannot fall between the two and be missed.
    std::lock_guard<std::mutex> g(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // A reader that still maps a ring keeps its pages; the name goes, unless
  // a board made since (another server) has put its own ring there.
  for (uint32_t och = 0; och < 2; och++)
    if (ring_[och] && ring_[och]->same_file(ring_path(och))) unlink(ring_path(och).c_str());
}

std::string GrabberDevice::ring_path(uint32_t och) const {
  return FrameRing::path_for(opt_.ring_dir, opt_.board_id, och);
}

std::vector<GrabberDevice::Command> GrabberDevice::commands() {
  std::lock_guard<std::mutex> g(mu_);
  return cmds_;
}

uint8_t GrabberDevice::stream_state(int str) {
  std::lock_guard<std::mutex> g(mu_);
  return str >= 0 && str < kStreams ? str_[str].state : 0;
}

void GrabberDevice::set_version(uint8_t sw_rev, uint8_t sub_rev) {
  std::lock_guard<std::mutex> g(mu_);
  opt_.sw_rev = sw_rev;
  opt_.sub_rev = sub_rev;
}

bool GrabberDevice::unlocked() {
  std::lock_guard<std::mutex> g(mu_);
  return unlocked_;
}

void GrabberDevice::set_stuck_stopping(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  stuck_ = on;
}

// Skips the state checks that command() makes. The notify is for a stream forced to kRunning while
// the producer sleeps with nothing to do.
void GrabberDevice::force_state(int str, uint8_t state) {
  std::lock_guard<std::mutex> g(mu_);
  if (str >= 0 && str < kStreams) str_[str].state = state;
  cv_.notify_all();
}

// The producer later charges the whole count to the first running stream it meets, in index order.
void GrabberDevice::inject_loss(uint32_t n) {
  std::lock_guard<std::mutex> g(mu_);
  pending_loss_ += n;
}

uint32_t GrabberDevice::frames_sent(int str) {
  std::lock_guard<std::mutex> g(mu_);
  return str >= 0 && str < kStreams ? str_[str].produced : 0;
}

// Sums over the stream's outputs, so a frame sent to both counts twice until it is read: two
// unread frames give 4. A ring is counted whole, whichever stream filled it.
uint32_t GrabberDevice::outputs_queued(const Stream &s) {
  uint32_t n = 0;
  for (uint32_t och = 0; och < 2; och++)
    if (((s.och_mask >> och) & 1) && ring_[och]) n += ring_[och]->queued();
  return n;
}

uint32_t GrabberDevice::on_write(uint64_t offset, const uint8_t *data, uint32_t n) {
  if (offset != 0) return kStOk;  // configuration words: stored as written
  std::lock_guard<std::mutex> g(mu_);
  // A write too short to carry a mask gets 0, with which a per-stream or per-input command touches
  // nothing and still returns kStOk.
  uint32_t mask = n >= 8 ? get32(data + 4) : 0;
  cmds_.push_back({data[0], mask, n});
  uint32_t st = command(data[0], mask);
  cv_.notify_all();
  return st;
}

uint32_t GrabberDevice::command(uint8_t cmd, uint32_t mask) {
  // Runs fn for the set bits from the lowest up and stops at the first failure, without undoing
  // earlier ones. With mask 6, a refusal by stream 1 leaves stream 2 untouched, while a refusal by
  // stream 2 leaves stream 1 changed. Bits at or above limit are ignored.
  auto each = [&](int limit, auto fn) {
    uint32_t st = kStOk;
    for (int i = 0; i < limit && st == kStOk; i++)
      if ((mask >> i) & 1) st = fn(i);
    return st;
  };
  switch (cmd) {
    case kCmdUnlock:
      unlocked_ = true;
      return kStOk;
    case kCmdIcfg:
      return each(kChans, [&](int i) {
        // Takes a snapshot: later writes to the control block have no effect on the input until
        // this command is sent again.
        peek(kCtrlIchCfg + 128ull * i, applied_icfg_[i], 128);
        return uint32_t(kStOk);
      });
    case kCmdIdcfg:
      return each(kChans, [&](int i) {
        memset(applied_icfg_[i], 0, 128);
        return uint32_t(kStOk);
      });
    case kCmdScfg:
      return each(kStreams, [&](int i) {
        Stream &s = str_[i];
        if (s.state != kOff) return kStStreamState;
        uint8_t c[16];
        peek(kCtrlStrCfg + 128ull * i, c, 16);
        // A fresh Stream also resets the transfer number and the frame and loss counters, so a new
        // configuration counts from its defaults.
        s = Stream();
        s.frame_cnt = get32(c);
        s.ich_mask = get32(c + 8);
        s.och_mask = get32(c + 12);
        s.held = true;
        for (int o = 0; o < kChans; o++)
          if ((s.och_mask >> o) & 1) peek(kCtrlOchCfg + 128ull * o, applied_ocfg_[o], 128);
        s.state = kConfigured;
        return uint32_t(kStOk);
      });
    case kCmdStart:
      return each(kStreams, [&](int i) {
        Stream &s = str_[i];
        // A stream that stopped and drained is off but still holds its
        // configuration, so a start runs it again without a new configure.
        // The device access library's stream flush relies on this; what the real
        // board does here is assumed, not known.
        const bool startable = s.state == kConfigured || s.state == kEnabled || (s.state == kOff && s.held);
        if (!startable) return kStStreamState;
        s.state = kRunning;
        return uint32_t(kStOk);
      });
    case kCmdStop:
      return each(kStreams, [&](int i) {
        Stream &s = str_[i];
        if (s.state != kRunning && s.state != kError) return kStStreamState;
        // With frames still unread the stream waits in kStopping, until render_status finds its
        // outputs empty or a flush drops them. With none queued it is off at once, and a flush
        // after that is refused with kStStreamState.
        s.state = stuck_ || outputs_queued(s) ? kStopping : kOff;
        return uint32_t(kStOk);
      });
    case kCmdFlush:
      return each(kStreams, [&](int i) {
        Stream &s = str_[i];
        if (s.state != kStopping) return kStStreamState;
        for (uint32_t o = 0; o < 2; o++)
          if (((s.och_mask >> o) & 1) && ring_[o]) ring_[o]->flush();
        if (!stuck_) s.state = kOff;
        return uint32_t(kStOk);
      });
    case kCmdSdcfg:
      return each(kStreams, [&](int i) {
        Stream &s = str_[i];
        if (s.state != kConfigured && s.state != kEnabled) return kStStreamState;
        s.state = kOff;
        // Without held, a start from kOff is refused until the stream is configured again.
        s.held = false;
        return uint32_t(kStOk);
      });
    case kCmdClrStr:
      return each(kStreams, [&](int i) {
        Stream &s = str_[i];
        s.err_cnt = s.lost = 0;
        return uint32_t(kStOk);
      });
    case kCmdClrOch:
    case kCmdClrIch:
      return kStOk;
    case kCmdClrAll:
      for (Stream &s : str_) s.err_cnt = s.lost = 0;
      return kStOk;
    default:
      return kStInvCmd;
  }
}

uint32_t GrabberDevice::on_read(uint64_t offset, uint8_t *, uint32_t) {
  if (offset >= kStat) {
    std::lock_guard<std::mutex> g(mu_);
    render_status();
  }
  return kStOk;
}

void GrabberDevice::render_status() {
  // Built in a local buffer and poked in one go at the end, so fields that are not set below read
  // as zero.
  std::vector<uint8_t> st(kStatSize, 0);
  uint8_t *p = st.data();
  p[0] = opt_.sw_rev;
  p[1] = opt_.sub_rev;
  put32(p + 4, opt_.ich_pres);
  put32(p + 8, opt_.och_pres);
  uint32_t alloc = 0;
  for (int i = 0; i < kStreams; i++) {
    Stream &s = str_[i];
    // A stopping stream ends once the host has drained its outputs.
    uint32_t out = s.state == kOff ? 0 : outputs_queued(s);
    // Done before the state byte is written, so the read that finds the outputs drained already
    // reports kOff. A stopping stream makes this move only when the status is rendered.
    if (s.state == kStopping && !stuck_ && !out) s.state = kOff;
    uint8_t *q = p + kStStr + 256ull * i;
    q[0] = s.state;
    // A stream that is off owns no buffers, though its configuration still shows in the block
    // written further down.
    uint32_t owned = s.state == kOff ? 0 : s.frame_cnt;
    alloc += owned;
    // Two outputs can hold more entries than the stream has buffers: with 4 owned and 6 queued,
    // out becomes 4 and the pool 0. Unclamped, the unsigned owned - out would wrap.
    if (out > owned) out = owned;
    put32(q + 8, owned);
    put32(q + 12, owned);
    put32(q + 16, s.ich_mask);
    put32(q + 20, 0);            // in
    put32(q + 24, owned - out);  // pool
    put32(q + 28, out);
    put32(q + 32, s.err_cnt);
    put32(q + 36, s.lost);
    put32(q + 56, s.produced);
    uint8_t *c = p + kStStrCfg + 128ull * i;
    put32(c, s.frame_cnt);
    put32(c + 8, s.ich_mask);
    put32(c + 12, s.och_mask);
  }
  put32(p + 16, alloc);
  p[kStCfgMax] = kStreams;
  p[kStCfgMax + 1] = kChans;
  p[kStCfgMax + 2] = kChans;
  for (int i = 0; i < kChans; i++) {
    if ((opt_.ich_pres >> i) & 1) {
      put32(p + kStIch + 128ull * i + 64, opt_.mux_cap);
      put32(p + kStIch + 128ull * i + 68, opt_.grab_cap);
    }
    memcpy(p + kStIchCfg + 128ull * i, applied_icfg_[i], 128);
    memcpy(p + kStOchCfg + 128ull * i, applied_ocfg_[i], 128);
  }
  poke(kStat, p, st.size());
}

// The transfer header: the buffers' descriptors and metadata blocks, the
// stream and the frames lost since the last one sent.
void GrabberDevice::fill_header(uint8_t *h, int str, Stream &s, const uint32_t *offs, const uint32_t *lens,
                                const uint32_t *ichs, uint32_t nb, uint64_t total) {
  // The header may lie in a ring slot that held an earlier frame, so old descriptors are wiped
  // first.
  memset(h, 0, kHdr);
  put32(h, 0x525A5155);  // "UQZR"
  // Major and minor are joined into one number to compare: 1.2 gives 0x102 and keeps the old
  // value, 1.3 gives 0x103 and takes the new one.
  bool v21 = opt_.sw_rev * 256 + opt_.sub_rev > 0x102;
  put32(h + 4, v21 ? 0x10002 : 2);
  put32(h + 8, s.xfer_no);
  put32(h + 12, kHdr);
  put32(h + 16, (uint32_t)total);
  put32(h + 20, nb);
  // Descriptors are 32 bytes each from offset 32, so eight of them end at 288, exactly where the
  // stream number goes. Callers must not pass more than eight.
  for (uint32_t b = 0; b < nb; b++) {
    uint8_t *d = h + 32 + 32 * b;
    put32(d, offs[b]);
    put32(d + 4, lens[b]);
    d[8] = (uint8_t)ichs[b];
    d[10] = (uint8_t)kMeta;
    // The length rounded up to 32 bytes, the same step produce() uses between buffers: 130 becomes
    // 160.
    put32(d + 12, (lens[b] + 31u) / 32u * 32u);
    uint8_t *meta = h + kHdr + offs[b];
    memset(meta, 0, kMeta);
    put32(meta, s.xfer_no);
    put32(meta + 4, ichs[b]);
  }
  put32(h + 288, (uint32_t)str);
  put32(h + 292, s.pending_loss);  // err_cnt: frames lost since the last one sent
}

void GrabberDevice::produce(int str, Stream &s, std::vector<uint8_t> &buf) {
  // One USB transfer: the header, then one buffer per input of the stream,
  // each led by its 128-byte metadata block.
  uint32_t offs[8], lens[8], ichs[8], nb = 0;
  uint64_t off = 0;
  // At most eight inputs go into a transfer, the size of the arrays and of the header's descriptor
  // table.
  for (int i = 0; i < kChans && nb < 8; i++) {
    if (!((s.ich_mask >> i) & 1)) continue;
    uint32_t sz = get32(applied_icfg_[i] + 8);
    // fill_header clears kMeta bytes at the start of each buffer, so none may be smaller than
    // that.
    if (sz < kMeta) sz = kMeta;
    offs[nb] = (uint32_t)off;
    lens[nb] = sz;
    ichs[nb++] = (uint32_t)i;
    off += (sz + 31u) / 32u * 32u;
  }
  uint64_t total = kHdr + off;
  // With no input selected, or a transfer larger than a slot, nothing is sent and no counter
  // moves.
  if (!nb || total > opt_.ring_slot_size) return;
  if (buf.size() != total) buf.assign(total, 0);
  uint8_t *h = buf.data();
  fill_header(h, str, s, offs, lens, ichs, nb, total);
  bool sent = false;
  // push is called before sent is looked at, so the second output gets its copy even when the
  // first took one. One accepted copy counts as sent.
  for (uint32_t o = 0; o < 2; o++)
    if (((s.och_mask >> o) & 1) && ring_[o]) sent = ring_[o]->push(h, total) || sent;
  if (sent) {
    // Cleared only after a send: losses stay pending while the rings refuse frames and are
    // reported by the next one that gets through.
    s.pending_loss = 0;
    s.produced++;
    s.xfer_no++;
  }
}

void GrabberDevice::producer() {
  std::vector<uint8_t> buf;
  std::unique_lock<std::mutex> lk(mu_);
  auto last = std::chrono::steady_clock::now();
  while (!quit_) {
    bool any = false;
    for (const Stream &s : str_) any = any || s.state == kRunning;
    if (!any) {
      cv_.wait(lk);
      // Pacing restarts from now, otherwise the idle time would be made up with a burst of frames.
      last = std::chrono::steady_clock::now();
      continue;
    }
    if (opt_.fps) {
      auto period = std::chrono::microseconds(1000000 / opt_.fps);
      cv_.wait_until(lk, last + period);
      // A command's notify also ends the wait early. The loop then starts over, so the stream
      // states are looked at again before the frame is due.
      if (std::chrono::steady_clock::now() < last + period) continue;
      // Stepping by the period, not to the current time, keeps late wake-ups from lowering the
      // average rate. At 60 fps the period is 16666 microseconds.
      last += period;
    } else {
      cv_.wait_for(lk, std::chrono::milliseconds(1));
    }
    for (int i = 0; i < kStreams; i++) {
      Stream &s = str_[i];
      if (s.state != kRunning) continue;
      // Skipping transfer numbers lets the reader see the gap: with 3 lost at number 10, the next
      // frame carries 13. Streams fed by a source are charged too, as this runs before they are
      // skipped.
      if (pending_loss_) {
        s.pending_loss += pending_loss_;
        s.lost += pending_loss_;
        s.err_cnt += pending_loss_;
        s.xfer_no += pending_loss_;
        pending_loss_ = 0;
      }
      if (fed_by_source(s)) continue;  // its source paces it
      // Frames wait in the stream's buffers while the host does not read;
      // the input stalls once all of them are at the output.
      if (outputs_queued(s) >= (s.frame_cnt ? s.frame_cnt : 1)) continue;
      produce(i, s, buf);
    }
  }
}

// ---------------------------------------------------------------- CSI-2 sources

bool GrabberDevice::fed_by_source(const Stream &s) const {
  // One attached input whose applied configuration selects CSI-2 is enough to take the whole
  // stream away from the producer.
  for (int i = 0; i < kChans; i++)
    if (((s.ich_mask & csi_sources_) >> i) & 1 && ((get32(applied_icfg_[i] + 20) >> 8) & 0xFF) == kMuxCsi2)
      return true;
  return false;
}

size_t GrabberDevice::input_buffer(uint32_t ich) const { return get32(applied_icfg_[ich] + 8); }

// Finds the lowest running stream that takes this input and has at least one ring. begin_input
// relies on that last condition when it falls back to output 1 without testing its ring.
int GrabberDevice::input_stream(uint32_t ich) {
  if (ich >= uint32_t(kChans) || ((get32(applied_icfg_[ich] + 20) >> 8) & 0xFF) != kMuxCsi2) return -1;
  for (int i = 0; i < kStreams; i++) {
    const Stream &s = str_[i];
    if (s.state == kRunning && ((s.ich_mask >> ich) & 1)) {
      for (uint32_t o = 0; o < 2; o++)
        if (((s.och_mask >> o) & 1) && ring_[o]) return i;
    }
  }
  return -1;
}

void GrabberDevice::attach_csi_source(uint32_t ich) {
  std::lock_guard<std::mutex> g(mu_);
  if (ich < uint32_t(kChans)) csi_sources_ |= 1u << ich;
}

// On kOk the slot stays reserved and the caller fills it without holding mu_. It must then call
// end_input, since until that happens the ring refuses every other push and reserve.
GrabberDevice::Take GrabberDevice::begin_input(uint32_t ich, InputFrame *f) {
  std::lock_guard<std::mutex> g(mu_);
  int str = input_stream(ich);
  if (str < 0) return Take::kNoStream;
  Stream &s = str_[str];
  if (outputs_queued(s) >= (s.frame_cnt ? s.frame_cnt : 1)) return Take::kNoBuffer;
  uint32_t och = (s.och_mask & 1) && ring_[0] ? 0 : 1;
  uint8_t *slot = ring_[och]->reserve();
  if (!slot) return Take::kNoBuffer;
  // The channel's buffer holds the metadata block and the data.
  size_t room = std::min<uint64_t>(input_buffer(ich), ring_[och]->slot_size() - kHdr);
  *f = InputFrame();
  f->slot = slot;
  f->data = slot + kHdr + kMeta;
  // What is left for image data once the metadata block before it and the trailer after it are
  // taken off; 0 when those two already fill the room.
  f->capacity = room > kMeta + kTrailer ? room - kMeta - kTrailer : 0;
  f->str = str;
  f->ich = ich;
  f->och = och;
  return Take::kOk;
}

void GrabberDevice::end_input(InputFrame &f, size_t len) {
  std::lock_guard<std::mutex> g(mu_);
  FrameRing *ring = ring_[f.och].get();
  Stream &s = str_[f.str];
  // The host stopped the stream meanwhile: the frame goes nowhere.
  if (s.state != kRunning || len > f.capacity) {
    // Giving the slot back is required even for a dropped frame, or the ring would stay blocked
    // for writers. The frame is not counted as lost.
    ring->abort_reserved();
    return;
  }
  // The trailer follows the data directly, wherever len ends: the data length, then a counter
  // shared by all inputs.
  put32(f.data + len, (uint32_t)len);
  put32(f.data + len + 4, csi_frame_no_++);
  uint32_t offs[1] = {0}, lens[1] = {uint32_t(kMeta + len + kTrailer)}, ichs[1] = {f.ich};
  uint64_t total = kHdr + (lens[0] + 31u) / 32u * 32u;
  fill_header(f.slot, f.str, s, offs, lens, ichs, 1, total);
  // The slot is still read below for the second output. Holding mu_ until then keeps this device's
  // other writers from reusing it, even if the host releases it at once.
  ring->commit(total);
  // A stream sent to both outputs: the second gets a copy.
  uint32_t other = 1 - f.och;
  if (((s.och_mask >> other) & 1) && ring_[other]) ring_[other]->push(f.slot, total);
  s.pending_loss = 0;
  s.produced++;
  s.xfer_no++;
}

// Records a frame the source could not deliver. The skipped transfer number and the pending count
// both reach the host with the next frame; without a running stream for the input nothing is
// counted.
void GrabberDevice::input_lost(uint32_t ich) {
  std::lock_guard<std::mutex> g(mu_);
  int str = input_stream(ich);
  if (str < 0) return;
  Stream &s = str_[str];
  s.pending_loss++;
  s.lost++;
  s.err_cnt++;
  s.xfer_no++;
}

void GrabberDevice::wait_input_space(uint32_t ich, int ms) {
  FrameRing *ring = nullptr;
  uint32_t limit = 1;
  {
    std::lock_guard<std::mutex> g(mu_);
    int str = input_stream(ich);
    if (str >= 0) {
      const Stream &s = str_[str];
      // The same choice as in begin_input, so the wait is on the ring the next frame will go to.
      ring = ring_[(s.och_mask & 1) && ring_[0] ? 0 : 1].get();
      // A ring smaller than the stream's buffers is full first: waiting on
      // the buffer count alone would return at once and spin the caller.
      limit = std::min(s.frame_cnt ? s.frame_cnt : 1, opt_.ring_slots);
    }
  }
  // Waits without mu_, so commands and status reads go on meanwhile. The plain pointer stays valid
  // because the rings are made in the constructor and kept. With no stream to wait for, the sleep
  // keeps a retrying caller from spinning.
  if (ring)
    ring->wait_below(limit, ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Returns an empty string on success, otherwise the error text. The options are checked before
// anything is added to the board.
std::string add_grabber(Board &b, const rapidjson::Value &e) {
  std::string err;
  GrabberDevice::Options o;
  uint64_t v;
#define OPT(key, field)                                                       \
  if (!json_u64(e, key, o.field, &v, &err)) return err;                       \
  o.field = static_cast<decltype(o.field)>(v);
  OPT("sw_rev", sw_rev)
  OPT("sub_rev", sub_rev)
  OPT("ich_pres", ich_pres)
  OPT("och_pres", och_pres)
  OPT("mux_cap", mux_cap)
  OPT("grab_cap", grab_cap)
  OPT("fps", fps)
  OPT("ring_slots", ring_slots)
  OPT("ring_slot_size", ring_slot_size)
#undef OPT
  if (o.ring_slots < 1 || o.ring_slots > FrameRing::kMaxSlots) return "grabber ring_slots 1 to 64";
  o.ring_dir = e.IsObject() && e.HasMember("ring_dir") && e["ring_dir"].IsString()
                   ? e["ring_dir"].GetString()
                   : default_ring_dir();
  o.board_id = b.id();
  // Must precede the device's constructor, which creates the ring files in this folder.
  make_dirs(o.ring_dir);
  b.add_vreg(0, GrabberDevice::kDev, std::make_shared<GrabberDevice>(o));
  // Each output also gets a small register block of plain memory, at device numbers 16 and 17.
  for (uint8_t och = 0; och < 2; och++) {
    auto usb = std::make_shared<VregMemory>();
    usb->add_region(0x1000, 4, false, 0, 4);
    b.add_vreg(0, uint8_t(16 + och), usb);
  }
  auto csi = std::make_shared<VregMemory>();
  csi->add_region(0xA0004000ull, 0x4000, false, 0, 4);
  b.add_vreg(0, 31, csi);
  return "";
}

}  // namespace qzrsim

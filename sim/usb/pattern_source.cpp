// Test-pattern frame source: frames with a valid 1024-byte header written
// here byte by byte (independently of the capture library's own header
// definitions), from a pool so that each frame is built only once.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "qzrsim_usb.h"

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;

// Little-endian whatever the host's byte order: 1024 is stored as 00 04 00 00.
void put32(uint8_t *p, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) p[off + (size_t)i] = (uint8_t)(v >> (8 * i));
}
void put16(uint8_t *p, size_t off, uint16_t v) {
  p[off] = (uint8_t)v;
  p[off + 1] = (uint8_t)(v >> 8);
}
void put64(uint8_t *p, size_t off, uint64_t v) {
  for (int i = 0; i < 8; i++) p[off + (size_t)i] = (uint8_t)(v >> (8 * i));
}

struct Pattern {
  qzrsim_frame_source_t src{};  // handed out; freed with the pattern
  qzrsim_pattern_cfg_t cfg{};
  // The finished frame that new pool entries are copied from; only its number and time stamp are
  // left at zero.
  std::vector<uint8_t> tmpl;
  std::mutex m;
  std::condition_variable cv;
  // True until the first start, so a paced source gives no frame before it.
  bool stopped = true;
  uint64_t next_no = 0, paced_from = 0;
  Clock::time_point t_start = Clock::now(), t_made = Clock::now();
  std::vector<std::vector<uint8_t> *> pool;

  void build() {
    const bool v2 = (cfg.hdr_ver & 0xFFFF) == 2;
    std::vector<uint32_t> offs;
    uint64_t off = 0;
    for (uint32_t b = 0; b < cfg.n_buffers; b++) {
      offs.push_back((uint32_t)off);
      // Rounds up to the next multiple of 32: payloads of 100 bytes start at 0, 128, 256.
      off += (cfg.payload + 31u) / 32u * 32u;
    }
    // The last buffer is not padded: two of 100 bytes give 1024 + 128 + 100 = 1252.
    const uint64_t total = 1024 + (cfg.n_buffers ? offs.back() + (uint64_t)cfg.payload : 0);
    tmpl.assign(total, 0);
    uint8_t *h = tmpl.data();
    put32(h, 0, 0x525A5155);
    put32(h, 4, cfg.hdr_ver);
    put32(h, 12, 1024);
    put32(h, 16, (uint32_t)total);
    put32(h, 20, cfg.n_buffers);
    for (uint32_t b = 0; b < cfg.n_buffers && b < 16; b++) {
      const size_t d = 32 + 32 * (size_t)b;
      put32(h, d + 0, offs[b]);
      put32(h, d + 4, cfg.payload);
      h[d + 8] = (uint8_t)b;
      if (v2) put16(h, d + 10, 128);
      put32(h, d + 12, (cfg.payload + 31u) / 32u * 32u);
      uint8_t *buf = h + 1024 + offs[b];
      // Capped at the payload, so a buffer shorter than 128 bytes is all metadata; the pattern's
      // index starts at 0 after it.
      uint32_t meta = v2 ? std::min<uint32_t>(128, cfg.payload) : 0;
      memset(buf, 0xA5, meta);
      for (uint64_t i = 0; i + meta < cfg.payload; i++) buf[meta + i] = qzrsim_pattern_byte(b, i);
    }
  }
};

void p_start(void *ctx, int) {
  auto *p = static_cast<Pattern *>(ctx);
  std::lock_guard<std::mutex> g(p->m);
  p->stopped = false;
  p->t_start = Clock::now();
  // Numbering runs on over a restart, but pacing begins anew: at 50 fps, a restart at frame 7
  // makes it due at once and frame 8 after 20 ms.
  p->paced_from = p->next_no;
}

void p_stop(void *ctx) {
  auto *p = static_cast<Pattern *>(ctx);
  std::lock_guard<std::mutex> g(p->m);
  p->stopped = true;
  // Wakes a paced p_next, which then returns 0 without using up a frame number.
  p->cv.notify_all();
}

int p_next(void *ctx, int wait_ms, qzrsim_frame_t *out) {
  auto *p = static_cast<Pattern *>(ctx);
  std::unique_lock<std::mutex> lk(p->m);
  if (p->cfg.n_frames && p->next_no >= p->cfg.n_frames) return -1;
  if (p->cfg.fps) {
    const auto due = p->t_start + std::chrono::microseconds((p->next_no - p->paced_from) * 1000000 / p->cfg.fps);
    const auto limit = wait_ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(wait_ms);
    while (!p->stopped && Clock::now() < due) {
      if (Clock::now() >= limit) return 0;
      // Gives up the lock while waiting, so that p_stop can get in; the loop checks again after
      // any wake-up.
      p->cv.wait_until(lk, std::min(due, limit));
    }
    if (p->stopped) return 0;
  }
  std::vector<uint8_t> *f;
  if (p->pool.empty()) {
    // The pool grows only when every earlier frame is still held by the reader.
    f = new std::vector<uint8_t>(p->tmpl);
  } else {
    f = p->pool.back();
    p->pool.pop_back();
  }
  // Only the number and the time stamp are rewritten, so a reused frame relies on its reader
  // having left the other bytes alone.
  put32(f->data(), 8, (uint32_t)p->next_no++);
  put64(f->data(), 24,
        (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - p->t_made).count());
  out->data = f->data();
  out->len = f->size();
  out->priv = f;
  return 1;
}

void p_release(void *ctx, qzrsim_frame_t *frame) {
  auto *p = static_cast<Pattern *>(ctx);
  std::lock_guard<std::mutex> g(p->m);
  p->pool.push_back(static_cast<std::vector<uint8_t> *>(frame->priv));
}

// Frames must be released before this, since p_release needs the pattern's lock and pool.
void p_destroy(void *ctx) {
  auto *p = static_cast<Pattern *>(ctx);
  for (auto *f : p->pool) delete f;
  delete p;
}

}  // namespace

SIM_EXPORT qzrsim_frame_source_t *qzrsim_pattern_source(const qzrsim_pattern_cfg_t *cfg) {
  auto *p = new Pattern;
  p->cfg = *cfg;
  // Must come before build(), which fills at most 16 descriptors but lays out every buffer.
  if (p->cfg.n_buffers > 16) p->cfg.n_buffers = 16;
  p->build();
  p->src = {p, p_start, p_stop, p_next, p_release, p_destroy, nullptr};
  return &p->src;
}

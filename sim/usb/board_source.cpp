// Frame source fed by the simulated board server: the ring file of one of the
// board's USB outputs (sim_frame_ring.h). The vendor start and stop requests
// reach the board through the ring's host-running flag. The ring is opened
// when the host starts the stream (the server may start after this process,
// or restart), so a source can be made before its board exists.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "qzrsim_usb.h"
#include "sim_frame_ring.h"

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct BoardSource {
  qzrsim_frame_source_t src{};
  std::string path;
  std::mutex mu;  // ring and retired: start() and next() run on different threads
  qzrsim::FrameRing *ring = nullptr;
  ino_t ino = 0;
  // Rings of an earlier server: frames taken from them are still released there.
  std::vector<std::unique_ptr<qzrsim::FrameRing>> retired;

  qzrsim::FrameRing *current() {
    std::lock_guard<std::mutex> g(mu);
    return ring;
  }
  void reopen() {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    std::lock_guard<std::mutex> g(mu);
    if (ring && st.st_ino == ino) return;
    qzrsim::FrameRing *r = qzrsim::FrameRing::open(path);
    if (!r) return;
    if (ring) retired.emplace_back(ring);
    ring = r;
    ino = st.st_ino;
  }
};

void b_start(void *ctx, int) {
  auto *s = static_cast<BoardSource *>(ctx);
  s->reopen();
  if (qzrsim::FrameRing *r = s->current()) r->set_host_running(true);
}

void b_stop(void *ctx) {
  if (qzrsim::FrameRing *r = static_cast<BoardSource *>(ctx)->current()) r->set_host_running(false);
}

struct Held {
  qzrsim::FrameRing *ring;
  uint64_t ticket;
};

int b_next(void *ctx, int wait_ms, qzrsim_frame_t *out) {
  auto *s = static_cast<BoardSource *>(ctx);
  qzrsim::FrameRing *r = s->current();
  if (!r) return 0;
  const uint8_t *data = nullptr;
  size_t len = 0;
  uint64_t ticket = 0;
  if (r->next(wait_ms, &data, &len, &ticket) <= 0) return 0;
  auto *held = new (std::nothrow) Held{r, ticket};
  if (!held) {
    r->release(ticket);
    return 0;
  }
  out->data = data;
  out->len = len;
  out->priv = held;
  return 1;
}

void b_release(void *, qzrsim_frame_t *fr) {
  auto *held = static_cast<Held *>(fr->priv);
  held->ring->release(held->ticket);
  delete held;
}

int b_waiting(void *ctx) {
  qzrsim::FrameRing *r = static_cast<BoardSource *>(ctx)->current();
  return r ? (int)std::min<uint32_t>(r->queued(), 255) : 0;
}

void b_destroy(void *ctx) {
  auto *s = static_cast<BoardSource *>(ctx);
  delete s->ring;
  delete s;
}

}  // namespace

// The source of a board's USB output read from the ring file the board server
// makes (FrameRing::path_for); null only when memory is refused.
SIM_EXPORT qzrsim_frame_source_t *qzrsim_board_source(const char *ring_path) {
  if (!ring_path) return nullptr;
  auto *s = new (std::nothrow) BoardSource;
  if (!s) return nullptr;
  s->path = ring_path;
  s->reopen();
  s->src = {s, b_start, b_stop, b_next, b_release, b_destroy, b_waiting};
  return &s->src;
}

// With QZRSIM_USB_BOARD set to a board id, the stand-in's own device sends
// that board's USB outputs (interface n: output n) instead of test patterns;
// *board is that id.
qzrsim_frame_source_t *qzrsim_env_board_source(int itf, uint32_t *board_out) {
  const char *id = getenv("QZRSIM_USB_BOARD");
  if (!id || !*id) return nullptr;
  char *end = nullptr;
  unsigned long board = strtoul(id, &end, 10);
  if (*end || board == 0 || board > 0xFFFFFFFFul) return nullptr;
  const char *d = getenv("QZR_SHARED_DIR");
  std::string dir = d && *d ? d : "/var/tmp/qzr/";
  if (dir.back() != '/') dir += '/';
  std::string path = qzrsim::FrameRing::path_for(dir, (uint32_t)board, (uint32_t)itf);
  *board_out = (uint32_t)board;
  return qzrsim_board_source(path.c_str());
}

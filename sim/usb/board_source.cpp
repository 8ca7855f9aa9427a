// Frame source fed by the simulated board server: the ring file of one of the
// board's USB outputs (sim_frame_ring.h). The vendor start and stop requests
// reach the board through the ring's host-running flag.
#include <new>
#include <string>

#include "qzrsim_usb.h"
#include "sim_frame_ring.h"

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct BoardSource {
  qzrsim_frame_source_t src{};
  qzrsim::FrameRing *ring = nullptr;
};

void b_start(void *ctx, int) { static_cast<BoardSource *>(ctx)->ring->set_host_running(true); }
void b_stop(void *ctx) { static_cast<BoardSource *>(ctx)->ring->set_host_running(false); }

int b_next(void *ctx, int wait_ms, qzrsim_frame_t *out) {
  auto *s = static_cast<BoardSource *>(ctx);
  const uint8_t *data = nullptr;
  size_t len = 0;
  uint64_t ticket = 0;
  int r = s->ring->next(wait_ms, &data, &len, &ticket);
  if (r <= 0) return 0;
  out->data = data;
  out->len = len;
  out->priv = reinterpret_cast<void *>(static_cast<uintptr_t>(ticket));
  return 1;
}

void b_release(void *ctx, qzrsim_frame_t *fr) {
  static_cast<BoardSource *>(ctx)->ring->release(reinterpret_cast<uintptr_t>(fr->priv));
}

void b_destroy(void *ctx) {
  auto *s = static_cast<BoardSource *>(ctx);
  delete s->ring;
  delete s;
}

}  // namespace

// The source of a board's USB output, from the ring file the board server
// made; null when there is no such ring.
SIM_EXPORT qzrsim_frame_source_t *qzrsim_board_source(const char *ring_path) {
  if (!ring_path) return nullptr;
  qzrsim::FrameRing *ring = qzrsim::FrameRing::open(ring_path);
  if (!ring) return nullptr;
  auto *s = new (std::nothrow) BoardSource;
  if (!s) {
    delete ring;
    return nullptr;
  }
  s->ring = ring;
  s->src = {s, b_start, b_stop, b_next, b_release, b_destroy};
  return &s->src;
}

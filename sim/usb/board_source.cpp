// Frame source fed by the simulated board server: the ring of one of the
// board's USB outputs (sim_frame_ring.h). The vendor start and stop requests
// reach the board through the ring's host-running flag. The ring is found
// when the host starts the stream (the server may start after this process,
// or restart), so a source can be made before its board exists: by the
// board alone, handed over by its server, or in a file the caller names.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

using Clock = std::chrono::steady_clock;

struct BoardSource {
  qzrsim_frame_source_t src{};
  std::string path;             // the ring's file, or empty: the board's server hands it over
  uint32_t board = 0, och = 0;  // of the board's server
  // Wakes a next() that waits for the ring: start and stop write it.
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::mutex mu;  // below: start() and next() run on different threads
  qzrsim::FrameRing *ring = nullptr;
  int asking = -1;  // the connection the server's answer comes on
  bool running = false;
  // Rings of an earlier server: frames taken from them are still released there.
  std::vector<std::unique_ptr<qzrsim::FrameRing>> retired;

  ~BoardSource() {
    delete ring;
    if (asking >= 0) close(asking);
    if (wake >= 0) close(wake);
  }
  void woken() {
    uint64_t n = 1;
    ssize_t w = write(wake, &n, sizeof n);
    (void)w;
  }
  // The rest under mu.
  void adopt(qzrsim::FrameRing *r) {
    if (ring && ring->same_ring(*r)) {
      delete r;
      return;
    }
    if (ring) retired.emplace_back(ring);
    ring = r;
    if (running) ring->set_host_running(true);
  }
  void take_answer() {
    bool ended = false;
    qzrsim::FrameRing *r = asking >= 0 ? qzrsim::FrameRing::answer(asking, &ended) : nullptr;
    if (!ended) return;
    close(asking);
    asking = -1;
    if (r) adopt(r);
  }
  // Never waits: the server's answer is taken when it has come.
  void find() {
    if (path.empty()) {
      if (asking >= 0) close(asking);
      asking = qzrsim::FrameRing::ask(board, och);
      take_answer();
    } else if (!ring || !ring->same_file(path)) {
      if (qzrsim::FrameRing *r = qzrsim::FrameRing::open(path)) adopt(r);
    }
  }
};

void b_start(void *ctx, int) {
  auto *s = static_cast<BoardSource *>(ctx);
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->running = true;
    s->find();
    if (s->ring) s->ring->set_host_running(true);
  }
  s->woken();
}

void b_stop(void *ctx) {
  auto *s = static_cast<BoardSource *>(ctx);
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->running = false;
    if (s->ring) s->ring->set_host_running(false);
  }
  s->woken();
}

struct Held {
  qzrsim::FrameRing *ring;
  uint64_t ticket;
};

int b_next(void *ctx, int wait_ms, qzrsim_frame_t *out) {
  auto *s = static_cast<BoardSource *>(ctx);
  const auto until = Clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
  auto left = [&] {
    if (wait_ms < 0) return -1;
    return int(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now() + std::chrono::microseconds(999))
               .count()));
  };
  qzrsim::FrameRing *r = nullptr;
  // Until the ring the start asked for has come, the stream stops or the wait ends.
  for (;;) {
    int conn = -1;
    {
      std::lock_guard<std::mutex> g(s->mu);
      uint64_t n;
      while (read(s->wake, &n, sizeof n) > 0) {
      }
      s->take_answer();
      if (s->asking < 0 && s->ring) {
        r = s->ring;
        break;
      }
      if (!s->running || left() == 0) return 0;
      // The server may hand the ring over while this waits: a copy to wait on.
      if (s->asking >= 0) conn = dup(s->asking);
    }
    pollfd p[2] = {{conn, POLLIN, 0}, {s->wake, POLLIN, 0}};
    poll(p, 2, left());
    if (conn >= 0) close(conn);
  }
  const uint8_t *data = nullptr;
  size_t len = 0;
  uint64_t ticket = 0;
  if (r->next(left(), &data, &len, &ticket) <= 0) return 0;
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
  auto *s = static_cast<BoardSource *>(ctx);
  std::lock_guard<std::mutex> g(s->mu);
  s->take_answer();
  return s->ring ? (int)std::min<uint32_t>(s->ring->queued(), 255) : 0;
}

void b_destroy(void *ctx) { delete static_cast<BoardSource *>(ctx); }

qzrsim_frame_source_t *make_source(const char *path, uint32_t board, uint32_t och) {
  auto *s = new (std::nothrow) BoardSource;
  if (!s) return nullptr;
  s->path = path;
  s->board = board;
  s->och = och;
  s->src = {s, b_start, b_stop, b_next, b_release, b_destroy, b_waiting};
  if (*path) s->find();  // a ring already there tells its queued frames before the start
  return &s->src;
}

}  // namespace

// The source of a board's USB output read from the ring file the board server
// makes (FrameRing::path_for); null only when memory is refused.
SIM_EXPORT qzrsim_frame_source_t *qzrsim_board_source(const char *ring_path) {
  return ring_path && *ring_path ? make_source(ring_path, 0, 0) : nullptr;
}

// With QZRSIM_USB_BOARD set to a board id, the stand-in's own device sends
// that board's USB outputs (interface n: output n) instead of test patterns,
// handed over by the board server of the network namespace; *board is that id.
qzrsim_frame_source_t *qzrsim_env_board_source(int itf, uint32_t *board_out) {
  const char *id = getenv("QZRSIM_USB_BOARD");
  if (!id || !*id) return nullptr;
  char *end = nullptr;
  unsigned long board = strtoul(id, &end, 10);
  if (*end || board == 0 || board > 0xFFFFFFFFul) return nullptr;
  *board_out = (uint32_t)board;
  return make_source("", (uint32_t)board, (uint32_t)itf);
}

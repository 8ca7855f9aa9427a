// Frame channel from the simulated board (the board server process) to the
// USB stand-in (the host process): a file mapped by both sides, holding a
// ring of frame slots. The host finds it by the board alone, as a USB host
// finds its device: the board server hands the file over on an abstract
// socket named by board and output (rendezvous()), whatever folder either
// side keeps its lock files in. The board's grabber writes whole USB
// transfers (frame header included) while a stream runs; the stand-in's frame
// source reads them for its capture function. Plain C layout: both processes
// map the same bytes.
//
// No lock is shared between the two processes: a board server stopped (or
// killed) anywhere, even halfway through writing a frame, leaves nothing the
// host could wait on beyond its own deadline, and a stopped host leaves the
// board likewise. The board alone moves the head, the host alone the host
// flags and the held frame, and the tail word (released frames and flushes
// together) changes by compare-and-swap from either side. Waits sleep on a
// futex word that every change bumps.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <mutex>
#include <string>

namespace qzrsim {

struct RingHead {
  uint32_t magic;
  uint32_t version;
  uint32_t n_slots;
  uint32_t pad;
  uint64_t slot_size;
  uint32_t seq;           // bumped, and its waiters woken, on every change
  uint32_t host_running;  // the host started the USB stream (0xF0) and not stopped it
  uint32_t stopped;       // the host stopped it: waiting readers leave
  uint32_t pad2;
  uint64_t head;          // frames written (40 bits)
  // Flushes (bits 40..63: a flush voids the frames queued) and frames released
  // by the reader (bits 0..39); 40 bits of frames last 168 years at 207 a second.
  uint64_t tail_gen;
  // The frame the host reads (bit 63 set, its number in bits 0..39), or 0:
  // a flush voids it as queued, yet its slot stays the host's until released.
  uint64_t held;
  uint64_t lens[64];
};

class FrameRing {
 public:
  static constexpr uint32_t kMagic = 0x474E5251;  // "QRNG"
  static constexpr uint32_t kMaxSlots = 64;

  ~FrameRing();
  // The board side creates (or re-creates) the file; the host side opens it.
  static FrameRing *create(const std::string &path, uint32_t n_slots, uint64_t slot_size);
  static FrameRing *open(const std::string &path);
  // The ring file of a board's USB output in a shared folder (ending in '/').
  static std::string path_for(const std::string &shared_dir, uint32_t board, uint32_t och);

  // The name a board's USB output is found by. Abstract socket names are the
  // network namespace's (where the board server's port is, so side by side
  // tests never meet) and go with the process that holds them.
  static std::string rendezvous(uint32_t board, uint32_t och);
  // The address of an abstract socket name and its length.
  static socklen_t abstract_address(const std::string &name, sockaddr_un *a);
  // Board side: a non-blocking socket listening on the output's name (-1:
  // the name is taken or refused), and the answer to every host waiting on
  // it: this ring's file, passed along, never waiting.
  static int listen(uint32_t board, uint32_t och);
  void serve(int listener) const;
  // Host side, never waiting either: a connection the ring will come on
  // (-1: no board listens), and the ring once it has come (null: not yet,
  // *ended false; or the board sent none).
  static int ask(uint32_t board, uint32_t och);
  static FrameRing *answer(int conn, bool *ended);

  // Board side. push copies one transfer when a slot is free (false: full,
  // too large or a slot reserved); wait_space blocks until a slot is free or
  // ms elapse, wait_below until a slot is free and fewer than n frames are
  // queued. The slot of the frame the host reads is never free, flushed or not.
  bool push(const uint8_t *data, size_t len);
  bool wait_space(int ms);
  bool wait_below(uint32_t n, int ms);
  // Zero-copy writing: the next slot (null: full, or already reserved), to be
  // filled, then committed with its length or given up.
  uint8_t *reserve();
  void commit(size_t len);
  void abort_reserved();
  uint64_t slot_size() const { return h_->slot_size; }
  // True while the file at path is the one this ring maps.
  bool same_file(const std::string &path) const;
  bool same_ring(const FrameRing &other) const { return dev_ == other.dev_ && ino_ == other.ino_; }
  uint32_t queued() const;
  // Drops every queued frame (the grabber's flush).
  void flush();
  bool host_running() const;

  // Host side. next: 1 with a frame, 0 after wait_ms (-1: no limit) or,
  // when none is queued, once the host stopped the stream. The frame stays
  // the host's until release, which comes before the next call.
  int next(int wait_ms, const uint8_t **data, size_t *len, uint64_t *ticket);
  void release(uint64_t ticket);
  void set_host_running(bool on);

 private:
  FrameRing() = default;
  // Maps a ring file the other side made, its geometry checked; null when it is none.
  static FrameRing *map(int fd);
  bool has_space() const;
  void changed();
  RingHead *h_ = nullptr;
  uint8_t *slots_ = nullptr;
  size_t map_len_ = 0;
  uint64_t dev_ = 0, ino_ = 0;  // of the mapped file
  int fd_ = -1;                 // the board's: what serve() hands over
  // The board's writers, among themselves: never the host's business.
  std::mutex writers_;
  bool reserved_ = false;  // under writers_
};

}  // namespace qzrsim

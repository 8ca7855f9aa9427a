// Frame channel from the simulated board (the board server process) to the
// USB stand-in (the host process): a file in the shared folder mapped by both
// sides, holding a ring of frame slots under a process-shared mutex and
// condition. The board's grabber writes whole USB transfers (frame header
// included) while a stream runs; the stand-in's frame source reads them for
// its capture function. Plain C layout: both processes map the same bytes.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

namespace qzrsim {

struct RingHead {
  uint32_t magic;
  uint32_t version;
  uint32_t n_slots;
  uint32_t pad;
  uint64_t slot_size;
  pthread_mutex_t mu;
  pthread_cond_t cv;
  uint64_t head;        // frames written
  uint64_t tail;        // frames released by the reader
  uint64_t generation;  // bumped by a board flush: held frames are void
  uint32_t host_running;  // the host started the USB stream (0xF0) and not stopped it
  uint32_t stopped;       // the host stopped it: waiting readers leave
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

  // Board side. push copies one transfer when a slot is free (false: full,
  // too large or a slot reserved); wait_space blocks until a slot is free or
  // ms elapse, wait_below until fewer than n frames are queued.
  bool push(const uint8_t *data, size_t len);
  bool wait_space(int ms);
  bool wait_below(uint32_t n, int ms);
  // Zero-copy writing: the next slot (null: full, or already reserved), to be
  // filled outside any lock, then committed with its length or given up.
  uint8_t *reserve();
  void commit(size_t len);
  void abort_reserved();
  uint64_t slot_size() const { return h_->slot_size; }
  // True while the file at path is the one this ring maps.
  bool same_file(const std::string &path) const;
  uint32_t queued();
  // Drops every queued frame (the grabber's flush).
  void flush();
  bool host_running();

  // Host side. next: 1 with a frame, 0 after wait_ms (-1: no limit) or,
  // when none is queued, once the host stopped the stream.
  int next(int wait_ms, const uint8_t **data, size_t *len, uint64_t *ticket);
  void release(uint64_t ticket);
  void set_host_running(bool on);

 private:
  FrameRing() = default;
  void lock();
  RingHead *h_ = nullptr;
  uint8_t *slots_ = nullptr;
  size_t map_len_ = 0;
  uint64_t dev_ = 0, ino_ = 0;  // of the mapped file
  bool reserved_ = false;  // board side only, under the ring's lock
};

}  // namespace qzrsim

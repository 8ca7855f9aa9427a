#include "sim_frame_ring.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace qzrsim {

namespace {

const uint64_t kHeadSize = 4096;
static_assert(sizeof(RingHead) <= kHeadSize, "ring head fits its page");

struct timespec deadline(int ms) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// Generation and sequence of a held frame, packed into its ticket.
uint64_t ticket_of(uint64_t gen, uint64_t seq) { return (gen << 40) | (seq & ((1ull << 40) - 1)); }

}  // namespace

FrameRing::~FrameRing() {
  if (h_) munmap(h_, map_len_);
}

std::string FrameRing::path_for(const std::string &shared_dir, uint32_t board, uint32_t och) {
  return shared_dir + "qzrsim_usb_b" + std::to_string(board) + "_o" + std::to_string(och) + ".ring";
}

FrameRing *FrameRing::create(const std::string &path, uint32_t n_slots, uint64_t slot_size) {
  if (!n_slots || n_slots > kMaxSlots || !slot_size) return nullptr;
  unlink(path.c_str());  // a reader still mapping an old ring keeps its own
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  size_t len = kHeadSize + (size_t)n_slots * slot_size;
  void *m = MAP_FAILED;
  struct stat st;
  if (ftruncate(fd, (off_t)len) == 0 && fstat(fd, &st) == 0)
    m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (m == MAP_FAILED) return nullptr;
  auto *r = new FrameRing;
  r->dev_ = st.st_dev;
  r->ino_ = st.st_ino;
  r->h_ = static_cast<RingHead *>(m);
  r->slots_ = static_cast<uint8_t *>(m) + kHeadSize;
  r->map_len_ = len;
  RingHead *h = r->h_;
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&h->mu, &ma);
  pthread_mutexattr_destroy(&ma);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&h->cv, &ca);
  pthread_condattr_destroy(&ca);
  h->n_slots = n_slots;
  h->slot_size = slot_size;
  h->version = 1;
  __atomic_store_n(&h->magic, kMagic, __ATOMIC_RELEASE);
  return r;
}

FrameRing *FrameRing::open(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st;
  void *m = MAP_FAILED;
  if (fstat(fd, &st) == 0 && (uint64_t)st.st_size > kHeadSize)
    m = mmap(nullptr, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (m == MAP_FAILED) return nullptr;
  auto *h = static_cast<RingHead *>(m);
  // The file is the other process's: check its geometry against its size.
  if (__atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) != kMagic || h->version != 1 || !h->n_slots ||
      h->n_slots > kMaxSlots || !h->slot_size ||
      h->slot_size > ((uint64_t)st.st_size - kHeadSize) / h->n_slots) {
    munmap(m, (size_t)st.st_size);
    return nullptr;
  }
  auto *r = new FrameRing;
  r->h_ = h;
  r->slots_ = static_cast<uint8_t *>(m) + kHeadSize;
  r->map_len_ = (size_t)st.st_size;
  return r;
}

bool FrameRing::same_file(const std::string &path) const {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && uint64_t(st.st_dev) == dev_ && uint64_t(st.st_ino) == ino_;
}

void FrameRing::lock() {
  if (pthread_mutex_lock(&h_->mu) == EOWNERDEAD) pthread_mutex_consistent(&h_->mu);
}

bool FrameRing::push(const uint8_t *data, size_t len) {
  if (len > h_->slot_size) return false;
  lock();
  bool ok = !reserved_ && h_->head - h_->tail < h_->n_slots;
  if (ok) {
    uint64_t slot = h_->head % h_->n_slots;
    memcpy(slots_ + slot * h_->slot_size, data, len);
    h_->lens[slot] = len;
    h_->head++;
    pthread_cond_broadcast(&h_->cv);
  }
  pthread_mutex_unlock(&h_->mu);
  return ok;
}

bool FrameRing::wait_space(int ms) { return wait_below(h_->n_slots, ms); }

bool FrameRing::wait_below(uint32_t n, int ms) {
  struct timespec ts = deadline(ms);
  lock();
  int rc = 0;
  while (h_->head - h_->tail >= n && rc != ETIMEDOUT) {
    rc = pthread_cond_timedwait(&h_->cv, &h_->mu, &ts);
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&h_->mu);
  }
  bool ok = h_->head - h_->tail < n;
  pthread_mutex_unlock(&h_->mu);
  return ok;
}

uint8_t *FrameRing::reserve() {
  lock();
  uint8_t *slot = nullptr;
  if (!reserved_ && h_->head - h_->tail < h_->n_slots) {
    reserved_ = true;
    slot = slots_ + (h_->head % h_->n_slots) * h_->slot_size;
  }
  pthread_mutex_unlock(&h_->mu);
  return slot;
}

void FrameRing::commit(size_t len) {
  lock();
  // A flush meanwhile voided the queued frames only: the reserved slot is
  // still the one at the head.
  if (reserved_) {
    h_->lens[h_->head % h_->n_slots] = len > h_->slot_size ? h_->slot_size : len;
    h_->head++;
    reserved_ = false;
    pthread_cond_broadcast(&h_->cv);
  }
  pthread_mutex_unlock(&h_->mu);
}

void FrameRing::abort_reserved() {
  lock();
  reserved_ = false;
  pthread_mutex_unlock(&h_->mu);
}

uint32_t FrameRing::queued() {
  lock();
  uint32_t n = (uint32_t)(h_->head - h_->tail);
  pthread_mutex_unlock(&h_->mu);
  return n;
}

void FrameRing::flush() {
  lock();
  h_->tail = h_->head;
  h_->generation++;
  pthread_cond_broadcast(&h_->cv);
  pthread_mutex_unlock(&h_->mu);
}

bool FrameRing::host_running() {
  lock();
  bool on = h_->host_running != 0;
  pthread_mutex_unlock(&h_->mu);
  return on;
}

int FrameRing::next(int wait_ms, const uint8_t **data, size_t *len, uint64_t *ticket) {
  struct timespec ts = deadline(wait_ms < 0 ? 0 : wait_ms);
  lock();
  int rc = 0, res = 0;
  for (;;) {
    // Queued frames are still handed out once the host stopped the stream:
    // its flush reads them out.
    if (h_->head != h_->tail) {
      uint64_t slot = h_->tail % h_->n_slots;
      uint64_t n = h_->lens[slot];
      *data = slots_ + slot * h_->slot_size;
      *len = n > h_->slot_size ? h_->slot_size : n;
      *ticket = ticket_of(h_->generation, h_->tail);
      res = 1;
      break;
    }
    if (h_->stopped || rc == ETIMEDOUT) break;  // stopped: waiting readers leave
    rc = wait_ms < 0 ? pthread_cond_wait(&h_->cv, &h_->mu)
                     : pthread_cond_timedwait(&h_->cv, &h_->mu, &ts);
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&h_->mu);
  }
  pthread_mutex_unlock(&h_->mu);
  return res;
}

void FrameRing::release(uint64_t ticket) {
  lock();
  // A frame voided by a flush is not released twice.
  if (ticket == ticket_of(h_->generation, h_->tail) && h_->head != h_->tail) {
    h_->tail++;
    pthread_cond_broadcast(&h_->cv);
  }
  pthread_mutex_unlock(&h_->mu);
}

void FrameRing::set_host_running(bool on) {
  lock();
  h_->host_running = on;
  h_->stopped = !on;
  pthread_cond_broadcast(&h_->cv);
  pthread_mutex_unlock(&h_->mu);
}

}  // namespace qzrsim

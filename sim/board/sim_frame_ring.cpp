#include "sim_frame_ring.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace qzrsim {

namespace {

const uint64_t kHeadSize = 4096;
static_assert(sizeof(RingHead) <= kHeadSize, "ring head fits its page");
const uint32_t kVersion = 3;
const uint64_t kCount = (1ull << 40) - 1;  // the frame counters of head and tail_gen
const uint64_t kHeld = 1ull << 63;         // of the held word: a frame is held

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

bool passed(const struct timespec &until) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec);
}

template <typename T>
T load(const T *word) {
  return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

template <typename T>
void store(T *word, T value) {
  __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
}

bool swap(uint64_t *word, uint64_t *expected, uint64_t desired) {
  return __atomic_compare_exchange_n(word, expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Until ready() or the deadline (null: none). The futex word is read before
// ready() looks: a change made after that look makes the sleep return.
template <typename Ready>
bool wait_until(uint32_t *seq, const struct timespec *until, Ready ready) {
  for (;;) {
    const uint32_t seen = load(seq);
    if (ready()) return true;
    if (until && passed(*until)) return false;
    // Shared, not private: the other process sleeps on the same page.
    syscall(SYS_futex, seq, FUTEX_WAIT_BITSET, seen, until, nullptr, FUTEX_BITSET_MATCH_ANY);
  }
}

}  // namespace

FrameRing::~FrameRing() {
  if (h_) munmap(h_, map_len_);
  if (fd_ >= 0) close(fd_);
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
  if (m == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  auto *r = new FrameRing;
  r->fd_ = fd;
  r->dev_ = st.st_dev;
  r->ino_ = st.st_ino;
  r->h_ = static_cast<RingHead *>(m);
  r->slots_ = static_cast<uint8_t *>(m) + kHeadSize;
  r->map_len_ = len;
  RingHead *h = r->h_;  // zeroed by ftruncate
  h->n_slots = n_slots;
  h->slot_size = slot_size;
  h->version = kVersion;
  store(&h->magic, kMagic);
  return r;
}

FrameRing *FrameRing::open(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  FrameRing *r = map(fd);
  close(fd);
  return r;
}

FrameRing *FrameRing::map(int fd) {
  struct stat st;
  void *m = MAP_FAILED;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size > kHeadSize)
    m = mmap(nullptr, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) return nullptr;
  auto *h = static_cast<RingHead *>(m);
  // The file is the other process's: check its geometry against its size.
  if (load(&h->magic) != kMagic || h->version != kVersion || !h->n_slots || h->n_slots > kMaxSlots ||
      !h->slot_size || h->slot_size > ((uint64_t)st.st_size - kHeadSize) / h->n_slots) {
    munmap(m, (size_t)st.st_size);
    return nullptr;
  }
  auto *r = new FrameRing;
  r->dev_ = st.st_dev;
  r->ino_ = st.st_ino;
  r->h_ = h;
  r->slots_ = static_cast<uint8_t *>(m) + kHeadSize;
  r->map_len_ = (size_t)st.st_size;
  return r;
}

std::string FrameRing::rendezvous(uint32_t board, uint32_t och) {
  return "qzrsim-usb/board" + std::to_string(board) + "/out" + std::to_string(och);
}

socklen_t FrameRing::abstract_address(const std::string &name, sockaddr_un *a) {
  *a = sockaddr_un{};
  a->sun_family = AF_UNIX;
  const size_t n = std::min(name.size(), sizeof a->sun_path - 1);
  memcpy(a->sun_path + 1, name.data(), n);  // sun_path[0] 0: abstract
  return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n);
}

int FrameRing::listen(uint32_t board, uint32_t och) {
  sockaddr_un a;
  const socklen_t n = abstract_address(rendezvous(board, och), &a);
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), n) != 0 || ::listen(s, 16) != 0) {
    close(s);
    return -1;
  }
  return s;
}

namespace {

// One byte, and a file descriptor beside it.
struct FdMessage {
  char byte = 'R';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  FdMessage() {
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
  }
};

}  // namespace

void FrameRing::serve(int listener) const {
  for (;;) {
    const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    FdMessage msg;
    cmsghdr *c = CMSG_FIRSTHDR(&msg.m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd_, sizeof fd_);
    // Into an empty socket buffer: never full. A host gone meanwhile asks again.
    if (fd_ >= 0) sendmsg(conn, &msg.m, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(conn);
  }
}

int FrameRing::ask(uint32_t board, uint32_t och) {
  sockaddr_un a;
  const socklen_t n = abstract_address(rendezvous(board, och), &a);
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  // Queued by the kernel whether or not the board's process runs.
  if (connect(s, reinterpret_cast<sockaddr *>(&a), n) != 0) {
    close(s);
    return -1;
  }
  return s;
}

FrameRing *FrameRing::answer(int conn, bool *ended) {
  FdMessage msg;
  const ssize_t n = recvmsg(conn, &msg.m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  *ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  // The other process's: every descriptor that came is closed, one ring file mapped.
  FrameRing *r = nullptr;
  for (cmsghdr *c = n > 0 ? CMSG_FIRSTHDR(&msg.m) : nullptr; c; c = CMSG_NXTHDR(&msg.m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < fds; i++) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (!r) r = map(fd);
      close(fd);
    }
  }
  return r;
}

bool FrameRing::same_file(const std::string &path) const {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && uint64_t(st.st_dev) == dev_ && uint64_t(st.st_ino) == ino_;
}

void FrameRing::changed() {
  __atomic_add_fetch(&h_->seq, 1, __ATOMIC_SEQ_CST);
  syscall(SYS_futex, &h_->seq, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

uint32_t FrameRing::queued() const {
  // The tail first: a flush after it moves the tail up to a head read later.
  const uint64_t tail = load(&h_->tail_gen) & kCount;
  return (uint32_t)((load(&h_->head) - tail) & kCount);
}

bool FrameRing::has_space() const {
  // The tail first, then the held frame: the host holds a frame before it
  // checks that no flush came, so a flush seen here shows its frame held.
  const uint64_t head = load(&h_->head), tail = load(&h_->tail_gen) & kCount, held = load(&h_->held);
  uint64_t used = (head - tail) & kCount;
  if (held) used = std::max(used, (head - held) & kCount);
  return used < h_->n_slots;
}

bool FrameRing::push(const uint8_t *data, size_t len) {
  if (len > h_->slot_size) return false;
  std::lock_guard<std::mutex> g(writers_);
  if (reserved_ || !has_space()) return false;
  const uint64_t head = load(&h_->head);
  const uint64_t slot = head % h_->n_slots;
  memcpy(slots_ + slot * h_->slot_size, data, len);
  h_->lens[slot] = len;
  store(&h_->head, (head + 1) & kCount);
  changed();
  return true;
}

bool FrameRing::wait_space(int ms) { return wait_below(h_->n_slots, ms); }

bool FrameRing::wait_below(uint32_t n, int ms) {
  const struct timespec until = deadline(ms);
  return wait_until(&h_->seq, &until, [&] { return queued() < n && has_space(); });
}

uint8_t *FrameRing::reserve() {
  std::lock_guard<std::mutex> g(writers_);
  if (reserved_ || !has_space()) return nullptr;
  reserved_ = true;
  return slots_ + (load(&h_->head) % h_->n_slots) * h_->slot_size;
}

void FrameRing::commit(size_t len) {
  std::lock_guard<std::mutex> g(writers_);
  // A flush meanwhile voided the queued frames only: the reserved slot is
  // still the one at the head.
  if (!reserved_) return;
  const uint64_t head = load(&h_->head);
  h_->lens[head % h_->n_slots] = len > h_->slot_size ? h_->slot_size : len;
  store(&h_->head, (head + 1) & kCount);
  reserved_ = false;
  changed();
}

void FrameRing::abort_reserved() {
  std::lock_guard<std::mutex> g(writers_);
  reserved_ = false;
}

void FrameRing::flush() {
  std::lock_guard<std::mutex> g(writers_);
  uint64_t tail_gen = load(&h_->tail_gen);
  // A frame the reader releases meanwhile makes the swap fail: tried again.
  while (!swap(&h_->tail_gen, &tail_gen, (((tail_gen >> 40) + 1) << 40) | load(&h_->head))) {
  }
  changed();
}

bool FrameRing::host_running() const { return load(&h_->host_running) != 0; }

int FrameRing::next(int wait_ms, const uint8_t **data, size_t *len, uint64_t *ticket) {
  const struct timespec until = deadline(wait_ms < 0 ? 0 : wait_ms);
  uint64_t tail_gen = 0;
  for (;;) {
    bool queued = false;
    wait_until(&h_->seq, wait_ms < 0 ? nullptr : &until, [&] {
      tail_gen = load(&h_->tail_gen);
      queued = (tail_gen & kCount) != load(&h_->head);
      // Queued frames are still handed out once the host stopped the stream:
      // its flush reads them out. Waiting readers leave.
      return queued || load(&h_->stopped) != 0;
    });
    if (!queued) {
      if (load(&h_->held)) {  // a frame a flush voided while it was taken
        store(&h_->held, uint64_t(0));
        changed();
      }
      return 0;
    }
    // Held before it is read: the writer keeps off its slot from here on,
    // flush or not. A flush since the tail was read may have let the writer
    // into it already: that frame is void, the next one is taken.
    store(&h_->held, kHeld | (tail_gen & kCount));
    if (load(&h_->tail_gen) == tail_gen) break;
  }
  const uint64_t slot = (tail_gen & kCount) % h_->n_slots;
  const uint64_t n = h_->lens[slot];
  *data = slots_ + slot * h_->slot_size;
  *len = n > h_->slot_size ? h_->slot_size : n;
  *ticket = tail_gen;
  return 1;
}

void FrameRing::release(uint64_t ticket) {
  // A frame voided by a flush is not released twice: the flush changed the
  // word the ticket was taken from. Its slot is the writer's again either way.
  uint64_t expected = ticket;
  swap(&h_->tail_gen, &expected, (ticket & ~kCount) | ((ticket + 1) & kCount));
  store(&h_->held, uint64_t(0));
  changed();
}

void FrameRing::set_host_running(bool on) {
  store(&h_->host_running, uint32_t(on));
  store(&h_->stopped, uint32_t(!on));
  changed();
}

}  // namespace qzrsim

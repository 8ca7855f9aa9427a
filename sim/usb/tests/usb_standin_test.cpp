// The USB stand-in's device of the simulated board server (QZRSIM_USB_BOARD)
// against other processes: a board server stopped or killed anywhere, even
// halfway through a frame, never holds a transfer past its time-out; and an
// interface of the board is one process's at a time, as the kernel gives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "qzrsim_usb.h"
#include "sim_frame_ring.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr unsigned kTimeoutMs = 100;  // each transfer's
// A wait of the stand-in that its time-out ends returns long before this;
// one on the board's process never does.
constexpr int kBoundInTimeouts = 100;
constexpr uint8_t kGrabEp = 0x81;  // interface 0's bulk IN endpoint

// One byte at a time between the test and a child process.
class Channel {
 public:
  Channel() { EXPECT_EQ(0, pipe2(fd_, O_CLOEXEC)); }
  ~Channel() {
    close(fd_[0]);
    close(fd_[1]);
  }
  void put(char c) { EXPECT_EQ(1, write(fd_[1], &c, 1)); }
  char get() {
    char c = 0;
    return read(fd_[0], &c, 1) == 1 ? c : 0;
  }

 private:
  int fd_[2] = {-1, -1};
};

// A forked process running `body`, killed and reaped with the test at the latest.
class Child {
 public:
  explicit Child(const std::function<void()> &body) {
    pid_ = fork();
    if (pid_ == 0) {
      body();
      _exit(0);
    }
    EXPECT_GT(pid_, 0);
  }
  ~Child() { end(); }
  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// This process's handle on the stand-in's own device.
struct Host {
  libusb_context *ctx = nullptr;
  libusb_device_handle *handle = nullptr;

  Host() {
    EXPECT_EQ(0, libusb_init(&ctx));
    libusb_device **list = nullptr;
    EXPECT_GE(libusb_get_device_list(ctx, &list), 1);
    if (list && list[0]) {
      EXPECT_EQ(0, libusb_open(list[0], &handle));
    }
    libusb_free_device_list(list, 1);
  }
  ~Host() {
    close();
    libusb_exit(ctx);
  }
  void close() {
    if (handle) libusb_close(handle);
    handle = nullptr;
  }
  int claim(int itf) { return libusb_claim_interface(handle, itf); }
  int vendor(uint8_t type, uint8_t request, uint16_t value, unsigned char *data = nullptr, uint16_t len = 0) {
    return libusb_control_transfer(handle, type, request, value, 0, data, len, kTimeoutMs);
  }
};

// A board's ring file, in a folder of the board's own: the host finds it by
// the board alone, whatever folder the host keeps its lock files in.
std::string board_ring(uint32_t board = 1) {
  const char *dir = getenv("QZR_SHARED_DIR");
  std::string folder = std::string(dir && *dir ? dir : "/tmp/") + "/board-" + std::to_string(getpid()) + "/";
  mkdir(folder.c_str(), 0700);
  return qzrsim::FrameRing::path_for(folder, board, 0);
}

// A board's output 0 as its server makes it: the ring and the name it is
// found by (the host asks for it at the start of its stream).
struct BoardOutput {
  std::unique_ptr<qzrsim::FrameRing> ring;
  int listener = -1;
  explicit BoardOutput(uint32_t slots, uint32_t board = 1)
      : ring(qzrsim::FrameRing::create(board_ring(board), slots, 1 << 20)),
        listener(qzrsim::FrameRing::listen(board, 0)) {}
  ~BoardOutput() {
    if (listener >= 0) close(listener);
  }
  bool ok() const { return ring && listener >= 0; }
  void serve() { ring->serve(listener); }
};

// What the board's process does once the host streams, until it stops or ends.
enum class Board {
  kStoppedCopyingAFrameIn,  // inside the ring's copy of a whole frame
  kKilledCopyingAFrameIn,
  kStoppedWritingAReservedSlot,  // one frame queued before it
};

constexpr size_t kQueuedFrame = 3000;  // not whole packets: a short packet ends it

// The copy's source runs into a page that is gone: the fault lands inside the
// ring's copy, and the handler stops or ends the process right there.
void copy_into_a_fault(qzrsim::FrameRing &ring, int signal_in_copy) {
  static int in_copy;
  in_copy = signal_in_copy;
  struct sigaction sa {};
  sa.sa_handler = [](int) { raise(in_copy); };
  sigaction(SIGBUS, &sa, nullptr);
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const int file = memfd_create("frame", MFD_CLOEXEC);
  if (file < 0 || ftruncate(file, off_t(2 * page)) != 0) _exit(2);
  void *source = mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, file, 0);
  if (source == MAP_FAILED || ftruncate(file, off_t(page)) != 0) _exit(3);
  ring.push(static_cast<const uint8_t *>(source), 2 * page);
  _exit(4);  // the copy went through: no fault
}

void run_board(Board what, Channel &ready, Channel &go) {
  BoardOutput out(4);
  if (!out.ok()) _exit(1);
  qzrsim::FrameRing *ring = out.ring.get();
  ready.put('r');
  if (go.get() != 'g') _exit(1);
  out.serve();  // the host asked for the ring as it started, before the go
  switch (what) {
    case Board::kStoppedCopyingAFrameIn:
      copy_into_a_fault(*ring, SIGSTOP);
      break;
    case Board::kKilledCopyingAFrameIn:
      copy_into_a_fault(*ring, SIGKILL);
      break;
    case Board::kStoppedWritingAReservedSlot: {
      std::vector<uint8_t> frame(kQueuedFrame, 0x5A);
      if (!ring->push(frame.data(), frame.size())) _exit(5);
      uint8_t *slot = ring->reserve();
      if (!slot) _exit(5);
      memset(slot, 0xA5, 4096);
      raise(SIGSTOP);
      break;
    }
  }
}

// Runs the call on a thread of its own: its result, or, when it has not ended
// within the bound, a failure; the board's process is then ended so that a
// call held by it comes back and the test goes on.
template <typename Call>
int within_bound(const char *what, Child &board, Call call) {
  auto result = std::async(std::launch::async, call);
  const auto bound = milliseconds(kBoundInTimeouts * kTimeoutMs);
  if (result.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not end within " << kBoundInTimeouts << " time-outs of " << kTimeoutMs << " ms";
    board.end();
  }
  return result.get();
}

// Test-pattern frames (the stand-in's pattern source) and whether one came
// through whole: its header and every byte of its buffer as the pattern gives
// them. The first offset that differs, or -1.
constexpr uint32_t kPatternPayload = 3 * 65536;

struct PatternFrames {
  qzrsim_frame_source_t *src = nullptr;
  PatternFrames() {
    auto make = reinterpret_cast<qzrsim_frame_source_t *(*)(const qzrsim_pattern_cfg_t *)>(
        dlsym(RTLD_DEFAULT, "qzrsim_pattern_source"));
    const qzrsim_pattern_cfg_t cfg{0x10002, 1, kPatternPayload, 0, 0};
    if (make) src = make(&cfg);
    if (src) src->start(src->ctx, 0);
  }
  ~PatternFrames() {
    if (src) src->destroy(src->ctx);
  }
  // The next frame into the ring; false when it took none.
  bool push(qzrsim::FrameRing &ring) {
    qzrsim_frame_t f{};
    if (!src || src->next(src->ctx, 0, &f) != 1) return false;
    const bool took = ring.push(f.data, f.len);
    src->release(src->ctx, &f);
    return took;
  }
};

long pattern_fault(const std::vector<uint8_t> &f, uint32_t xfer_no) {
  const size_t total = 1024 + kPatternPayload;
  if (f.size() != total) return long(std::min(f.size(), total));
  auto word = [&](size_t at) { return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 | uint32_t(f[at + 3]) << 24; };
  if (word(0) != 0x525A5155) return 0;
  if (word(8) != xfer_no) return 8;
  if (word(16) != total) return 16;
  for (size_t i = 0; i < 128; i++)
    if (f[1024 + i] != 0xA5) return long(1024 + i);
  for (size_t i = 0; i + 128 < kPatternPayload; i++)
    if (f[1024 + 128 + i] != qzrsim_pattern_byte(0, i)) return long(1024 + 128 + i);
  return -1;
}

TEST(UsbStandinBoard, ABoardProcessStoppedOrKilledMidFrameLeavesEveryTransferToItsTimeOut) {
  const struct {
    const char *name;
    Board board;
    bool stops;        // else the process ends
    bool frame_queued;  // before the board's process stopped
  } cases[] = {
      {"stopped copying a frame in", Board::kStoppedCopyingAFrameIn, true, false},
      {"killed copying a frame in", Board::kKilledCopyingAFrameIn, false, false},
      {"stopped writing a reserved slot", Board::kStoppedWritingAReservedSlot, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Channel ready, go;
    Child board([&] { run_board(c.board, ready, go); });
    ASSERT_EQ('r', ready.get());
    Host host;
    ASSERT_EQ(0, host.claim(0));
    ASSERT_EQ(0, host.vendor(0x41, 0xF0, 0));  // start: the stand-in opens the ring
    go.put('g');
    int status = 0;
    ASSERT_EQ(board.pid(), waitpid(board.pid(), &status, WUNTRACED));
    ASSERT_TRUE(c.stops ? WIFSTOPPED(status) : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "status " << std::hex << status;

    std::vector<unsigned char> buf(1 << 20);
    int got = -1;
    if (c.frame_queued) {
      EXPECT_EQ(0, within_bound("the queued frame's read", board, [&] {
                  return libusb_bulk_transfer(host.handle, kGrabEp, buf.data(), int(buf.size()), &got, kTimeoutMs);
                }));
      EXPECT_EQ(int(kQueuedFrame), got);
      EXPECT_EQ(0x5A, buf[0]);
    }
    const auto start = Clock::now();
    EXPECT_EQ(LIBUSB_ERROR_TIMEOUT, within_bound("the bulk read", board, [&] {
                return libusb_bulk_transfer(host.handle, kGrabEp, buf.data(), int(buf.size()), &got, kTimeoutMs);
              }));
    EXPECT_GE(Clock::now() - start, milliseconds(kTimeoutMs)) << "the read waited its time-out";
    EXPECT_EQ(0, got);
    // The control requests that reach the board's ring.
    uint32_t word = 0;
    EXPECT_EQ(4, within_bound("the request-count read", board, [&] {
                return host.vendor(0xC1, 0xE0, 4, reinterpret_cast<unsigned char *>(&word), 4);
              }));
    EXPECT_EQ(0x100u, word & 0xFFFF) << "running, nothing queued";
    EXPECT_EQ(0, within_bound("the stop", board, [&] { return host.vendor(0x41, 0xF1, 0); }));
  }
}

// The stand-in's device (board 1 here) streams the frames of board 1's server
// of this network namespace, wherever that keeps its ring and lock files; no
// other board's, and none of a board 1 in another namespace (as tests running
// side by side in their own namespaces have).
TEST(UsbStandinBoard, TheDeviceFindsItsBoardsFramesByTheBoardAlone) {
  const struct {
    const char *name;
    uint32_t board;
    bool own_namespace;
    bool streams;
  } cases[] = {
      {"board 1, its ring in a folder of its own", 1, false, true},
      {"board 2 only", 2, false, false},
      {"board 1 in another network namespace", 1, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Channel said, go;
    Child board([&] {
      if (c.own_namespace && unshare(CLONE_NEWNET) != 0) {
        said.put('u');
        _exit(0);
      }
      BoardOutput out(4, c.board);
      const std::vector<uint8_t> frame(kQueuedFrame, 0x5A);
      if (!out.ok() || !out.ring->push(frame.data(), frame.size())) _exit(1);
      said.put('r');
      if (go.get() != 'g') _exit(1);
      out.serve();
      said.put('s');
      pause();
    });
    const char ready = said.get();
    if (ready == 'u') {
      GTEST_LOG_(INFO) << c.name << ": skipped, no network namespace may be made here";
      continue;
    }
    ASSERT_EQ('r', ready);
    Host host;
    ASSERT_EQ(0, host.claim(0));
    ASSERT_EQ(0, host.vendor(0x41, 0xF0, 0));
    go.put('g');
    ASSERT_EQ('s', said.get());
    std::vector<unsigned char> buf(1 << 20);
    int got = -1;
    if (c.streams) {
      EXPECT_EQ(0, libusb_bulk_transfer(host.handle, kGrabEp, buf.data(), int(buf.size()), &got, kTimeoutMs));
      EXPECT_EQ(int(kQueuedFrame), got);
      EXPECT_EQ(0x5A, buf[0]);
    } else {
      EXPECT_EQ(LIBUSB_ERROR_TIMEOUT,
                libusb_bulk_transfer(host.handle, kGrabEp, buf.data(), int(buf.size()), &got, kTimeoutMs));
      EXPECT_EQ(0, got);
    }
    EXPECT_EQ(0, host.vendor(0x41, 0xF1, 0));
  }
}

// An interface of the board's device that another process holds: busy, as
// the kernel answers, until the holder releases it, closes its handle or ends
// (kill -9 too); the board's other interface stays free meanwhile.
TEST(UsbStandinBoard, AnInterfaceAnotherProcessHoldsIsBusyUntilItLetsGo) {
  const struct {
    const char *name;
    char lets_go;  // 'r' release, 'c' close; 'k' killed
  } cases[] = {{"released", 'r'}, {"handle closed", 'c'}, {"holder killed", 'k'}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Channel said, told;
    Child holder([&] {
      Host host;
      said.put(host.claim(0) == 0 ? 'y' : 'n');
      const char order = told.get();
      if (order == 'r') said.put(libusb_release_interface(host.handle, 0) == 0 ? 'y' : 'n');
      if (order == 'c') {
        host.close();
        said.put('y');
      }
      pause();
    });
    ASSERT_EQ('y', said.get()) << "the holder's claim";
    Host host;
    EXPECT_EQ(LIBUSB_ERROR_BUSY, host.claim(0));
    EXPECT_EQ(0, host.claim(1));
    EXPECT_EQ(0, libusb_release_interface(host.handle, 1));
    if (c.lets_go == 'k') {
      holder.end();
    } else {
      told.put(c.lets_go);
      ASSERT_EQ('y', said.get());
    }
    EXPECT_EQ(0, host.claim(0));
    EXPECT_EQ(0, libusb_release_interface(host.handle, 0));
  }
}

// The host's buffer is its own: a frame it has begun to read stays whole
// when the board flushes the output and writes on, however much it writes,
// and the frame's slot is the board's again once the frame is read.
TEST(UsbStandinBoard, AFrameHandedOverAcrossAFlushIsWhole) {
  constexpr uint32_t kSlots = 4;
  BoardOutput out(kSlots);
  ASSERT_TRUE(out.ok());
  qzrsim::FrameRing *ring = out.ring.get();
  PatternFrames pattern;
  ASSERT_TRUE(pattern.push(*ring));
  Host host;
  ASSERT_EQ(0, host.claim(0));
  ASSERT_EQ(0, host.vendor(0x41, 0xF0, 0));
  out.serve();
  std::vector<uint8_t> frame(2 << 20);
  int got = 0;
  // Its first packet: the rest is still the host's to read.
  ASSERT_EQ(0, libusb_bulk_transfer(host.handle, kGrabEp, frame.data(), 1024, &got, kTimeoutMs));
  ASSERT_EQ(1024, got);

  ring->flush();
  const std::vector<uint8_t> other(1024 + kPatternPayload, 0xEE);
  uint32_t written = 0;
  for (uint32_t i = 0; i <= kSlots; i++) written += ring->push(other.data(), other.size());
  EXPECT_EQ(kSlots - 1, written) << "the slot the host holds is out of the writer's reach";

  int rest = 0;
  ASSERT_EQ(0, libusb_bulk_transfer(host.handle, kGrabEp, frame.data() + 1024, int(frame.size()) - 1024, &rest,
                                    kTimeoutMs));
  frame.resize(size_t(1024 + rest));
  EXPECT_EQ(-1, pattern_fault(frame, 0)) << "the first byte that is not the pattern's";

  // The frames written after the flush follow, whole; the ring takes frames again.
  for (uint32_t i = 0; i < written; i++) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> next(2 << 20);
    ASSERT_EQ(0, libusb_bulk_transfer(host.handle, kGrabEp, next.data(), int(next.size()), &got, kTimeoutMs));
    next.resize(size_t(got));
    EXPECT_EQ(other, next);
  }
  EXPECT_TRUE(ring->push(other.data(), other.size()));
  EXPECT_EQ(0, host.vendor(0x41, 0xF1, 0));
}

}  // namespace

// Frame grab throughput (MB/s) through the libusb stand-in, against a plain
// memory copy of the same frames. The sensor's fastest profile needs about
// 300 MB/s (some 207 sub-frames of 1.45 MB per second).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "cap_log.h"
#include "hfuqzr.h"
#include "hfuqzr_grab.h"
#include "libusb_enum.h"
#include "qzrsim_usb.h"

namespace {

using benchcommon::Clock;
using benchcommon::CpuTimes;
constexpr double kNeedMBs = 300.0;

// The stand-in takes the real libusb's place through the search path.
void ensure_standin(char **argv, qzrsim_usb_api_t *sim) {
  if (qzrsim_usb_bind(sim) == 0) return;
  // The marker is set just before the restart, so a second failure to bind ends with exit code 2
  // instead of restarting forever.
  if (getenv("QZR_BENCH_REEXEC")) {
    fprintf(stderr, "the libusb stand-in is not found in %s\n", QZR_SIM_USB_DIR);
    exit(2);
  }
  std::string path = QZR_SIM_USB_DIR;
  if (const char *old = getenv("LD_LIBRARY_PATH")) path += std::string(":") + old;
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  setenv("QZR_BENCH_REEXEC", "1", 1);
  // The loader reads the search path when a process starts, so only a fresh image of this program
  // sees the change; execv returns only on failure.
  execv("/proc/self/exe", argv);
  perror("execv");
  exit(2);
}

// Page-aligned and zeroed; the memset touches the pages before any timing starts. The caller
// releases the block with free().
uint8_t *aligned(size_t n) {
  void *p = nullptr;
  if (posix_memalign(&p, 4096, n)) exit(3);
  memset(p, 0, n);
  return (uint8_t *)p;
}

struct Result {
  size_t frame;
  double grab_mbs, copy_mbs;
  int frames;
  double grab_cpu_ms;  // process CPU per grabbed frame, every thread of the stand-in included
};

Result run(qzrsim_usb_api_t &sim, const char *name, qzrsim_pattern_cfg_t pc, double seconds) {
  const usb_ids_code_t ids[1] = {{QZR_USB_VID, QZR_USB_PID0, 0xFF, 0, 0, 0}};
  sim.reset();
  qzrsim_usb_dev_cfg_t cfg;
  sim.dev_cfg_default(&cfg);
  sim.add_device(&cfg);
  sim.set_source(0, 0, sim.pattern_source(&pc));

  UsbEnumCtx_t ctx{};
  fuqzr_t fz{};
  UsbEnum_FindMulti(&ctx, ids, 1);
  fuqzr_init_def(&fz);
  if (fuqzr_open(&fz, &ctx, 0) || fuqzr_claim(&fz) || fuqzr_bulk_start(&fz, 0, 0)) {
    fprintf(stderr, "%s: cannot open and start the capture function\n", name);
    exit(1);
  }
  const uint32_t step = (pc.payload + 31) / 32 * 32;
  // Every payload but the last is padded to a multiple of 32. Two payloads of 1450128 bytes give a
  // step of 1450144 and a frame of 1024 + 1450144 + 1450128 = 2901296 bytes.
  const size_t frame = 1024 + (size_t)step * (pc.n_buffers - 1) + pc.payload;
  // Rounds up to the next multiple of 1024, adding a full 1024 even when the frame is already a
  // multiple: 2901296 becomes 2902016.
  const size_t buf_len = (frame / 1024 + 1) * 1024;  // larger than the frame: its end is a short packet
  uint8_t *buf = aligned(buf_len);
  uint32_t glen = 0;

  // Untimed grabs, so start-up costs stay out of the figures.
  for (int i = 0; i < 5; i++) fuqzr_grab_one(&fz, buf, (int)buf_len, &glen);
  int n = 0;
  const CpuTimes cpu0 = CpuTimes::now();
  auto t0 = Clock::now();
  double el = 0;
  do {
    // The clock is read once per 16 grabs, so a run can exceed the requested time by up to one
    // batch.
    for (int i = 0; i < 16; i++, n++)
      if (fuqzr_grab_one(&fz, buf, (int)buf_len, &glen) != 0 || glen != frame) {
        fprintf(stderr, "%s: grab failed\n", name);
        exit(1);
      }
    el = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (el < seconds);
  const double grab_mbs = (double)frame * n / el / 1e6;
  const double grab_cpu_ms = (CpuTimes::now() - cpu0).total() * 1e3 / n;

  // The same frames with a plain copy: the stand-in's transfer is one such copy.
  uint8_t *src = aligned(buf_len);
  memcpy(src, buf, frame);
  int m = 0;
  t0 = Clock::now();
  do {
    for (int i = 0; i < 16; i++, m++) {
      memcpy(buf, src, frame);
      // Tells the compiler that the copied memory may be read here, so it cannot drop the memcpy
      // as unused.
      asm volatile("" : : "r"(buf) : "memory");
    }
    el = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (el < seconds);
  const double copy_mbs = (double)frame * m / el / 1e6;

  fuqzr_bulk_stop(&fz);
  fuqzr_close(&fz);
  UsbEnumCtx_Release(&ctx);
  free(buf);
  free(src);
  return {frame, grab_mbs, copy_mbs, n, grab_cpu_ms};
}

}  // namespace

int main(int argc, char **argv) {
  (void)argc;
  qzrsim_usb_api_t sim;
  ensure_standin(argv, &sim);
  // Applies to the grab loop and the copy loop separately, so three profiles at 1.0 take about six
  // seconds. At zero each loop still runs one batch.
  double seconds = getenv("QZR_BENCH_SECONDS") ? atof(getenv("QZR_BENCH_SECONDS")) : 1.0;

  struct Profile {
    const char *name;
    qzrsim_pattern_cfg_t pc;
  } profiles[] = {
      {"sensor sub-frame 1.45 MB", {0x10002, 1, 128 + 1450000, 0, 0}},
      {"two buffers of 1.45 MB", {0x10002, 2, 128 + 1450000, 0, 0}},
      {"frame over 4 MiB (6.3 MB)", {0x10002, 3, 128 + 2 * 1024 * 1024, 0, 0}},
  };
  printf("load average before: %s\n", benchcommon::loadAverage().c_str());
  printf("%-28s %12s %8s %12s %13s %12s %7s %s\n", "frames", "bytes", "grabs", "grab MB/s", "CPU ms/grab",
         "memcpy MB/s", "ratio", ">= 300 MB/s");
  int ok = 1;
  for (auto &p : profiles) {
    Result r = run(sim, p.name, p.pc, seconds);
    const bool fast = r.grab_mbs >= kNeedMBs;
    // One slow profile clears this for good, and the exit code becomes 1.
    ok &= fast;
    printf("%-28s %12zu %8d %12.0f %13.2f %12.0f %7.2f %s\n", p.name, r.frame, r.frames, r.grab_mbs,
           r.grab_cpu_ms, r.copy_mbs, r.grab_mbs / r.copy_mbs, fast ? "yes" : "NO");
  }
  printf("load average after: %s\n", benchcommon::loadAverage().c_str());
  return ok ? 0 : 1;
}

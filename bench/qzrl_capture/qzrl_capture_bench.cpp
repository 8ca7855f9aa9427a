// Capture throughput through hexlink-x64 on the simulated lab board: the
// stream of the system's frame size grabbed into the caller's buffers, as the
// camera device grabs it. Prints frames per second and MB/s, the CPU time of
// this process and of the board server per frame, a plain copy of the same
// bytes as the baseline, and the load average.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "qzrsim_usb.h"

namespace {

constexpr uint64_t kFrameSize = 1626912;
const char kSettings[] = R"({"boards": [{"id": 5, "model": "lab", "grabber": {"fps": 0}}]})";

void* so = nullptr;
// Exits the process when the symbol is absent, so callers use the result without a null test. The
// cast is unchecked: Fn must match the library's real signature.
template <typename Fn>
Fn Get(const char* name) {
  void* f = dlsym(so, name);
  if (f == nullptr) {
    std::fprintf(stderr, "missing %s\n", name);
    std::exit(1);
  }
  return reinterpret_cast<Fn>(f);
}

// The buffer starts zeroed, so the result is an empty string if the call writes nothing.
std::string LastError() {
  char text[512] = {};
  uint32_t remaining = 0;
  Get<int64_t (*)(char*, uint64_t, uint32_t*)>("HEXLINKV2_GetLastErrorString")(text, sizeof text, &remaining);
  return text;
}

// Evaluates the call once and returns 1 from the enclosing function on a nonzero status, so it
// fits only functions that return int.
#define CHECK(call)                                                                \
  do {                                                                             \
    if (int64_t status_ = (call); status_ != 0) {                                  \
      std::fprintf(stderr, "%s: %lld %s\n", #call, (long long)status_, LastError().c_str()); \
      return 1;                                                                    \
    }                                                                              \
  } while (0)

// Needs root to end in a slash, because paths are made by appending to it, and frames to be at
// least 1, because the CPU figures divide by it.
int Run(int frames, const std::string& root) {
  using Handle = void*;
  const std::string shared = root + "shared/";
  const std::string loadPath = root + "run/";
  const std::string libs = loadPath + "hexlink/dlls/comms_capture/QZRL/x64/";
  std::filesystem::create_directories(shared);
  std::filesystem::create_directories(libs);
  for (const char* name : {"QZRL_COMMS.so", "QZRL_capture_API_x64.so", "QZR_IP-w64.so"}) {
    std::filesystem::copy_file(std::string(QZR_BOARD_LIB_DIR) + "/" + name, libs + name);
  }
  // The temporary stream closes at the end of the statement, so the settings are on disk before
  // any library loads.
  std::ofstream(shared + "settings.json") << kSettings;
  setenv("QZR_SHARED_DIR", shared.c_str(), 1);
  setenv("QZR_SIM_SETTINGS", (shared + "settings.json").c_str(), 1);
  setenv("QZR_SERVICE_PATH", QZR_SERVICE_DIR, 1);

  // RTLD_GLOBAL offers these symbols to libraries loaded later, so this has to precede the dlopen
  // of HEXLINK_SO. A failed bind means some other libusb was found.
  void* usb = dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_GLOBAL);
  qzrsim_usb_api_t sim{};
  if (usb == nullptr || qzrsim_usb_bind(&sim) != 0) {
    std::fprintf(stderr, "the libusb stand-in is not loaded\n");
    return 1;
  }
  auto boardSource = reinterpret_cast<qzrsim_frame_source_t* (*)(const char*)>(dlsym(usb, "qzrsim_board_source"));
  so = dlopen(HEXLINK_SO, RTLD_NOW | RTLD_LOCAL);
  if (so == nullptr || boardSource == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }

  Handle platform = nullptr, board = nullptr, stream = nullptr;
  uint32_t ids[32] = {}, count = 0;
  // The order follows the handles: Init yields platform, EnumComms the id that opens board, and
  // CSI2Init joins board and stream before capture starts.
  CHECK(Get<int64_t (*)(uint64_t, const char*)>("HEXLINKV2_Load")(0, loadPath.c_str()));
  CHECK((Get<int64_t (*)(const char*, const char*, const char*, const char*, int16_t, Handle*)>("HEXLINKV2_Init")(
      "QZRL", "QZRL_COMMS", "QZRL_capture_API_x64", "QZR_IP-w64", 0, &platform)));
  CHECK((Get<int64_t (*)(Handle, uint32_t*, uint32_t, uint32_t*)>("HEXLINKV2_EnumComms")(platform, ids, 32, &count)));
  if (sim.set_source(0, 0, boardSource((shared + "qzrsim_usb_b5_o0.ring").c_str())) != 0) return 1;
  CHECK((Get<int64_t (*)(Handle, int64_t, const char*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint32_t,
                         char**, Handle*)>("HEXLINKV2_CommsLegacyGetInterface")(platform, ids[0], "PLATFORM", 1, 0, 0,
                                                                                0, 8, 0, nullptr, &board)));
  uint64_t required = 0;
  CHECK((Get<int64_t (*)(Handle, uint64_t, uint64_t*)>("HEXLINKV2_CaptureGetRequestedFrameSize")(platform, kFrameSize,
                                                                                                  &required)));
  CHECK((Get<int64_t (*)(Handle, int64_t, uint64_t, uint64_t, uint64_t, uint32_t, uint64_t, uint64_t, Handle*)>(
      "HEXLINKV2_CaptureLegacyGetInterface")(platform, -1, 0, kFrameSize, 18, 1, 0, 0, &stream)));
  uint8_t lanes[4] = {1, 2, 3, 4};
  CHECK((Get<int64_t (*)(Handle, Handle, Handle, uint32_t, uint8_t, uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                         uint32_t)>("HEXLINKV2_CSI2Init")(platform, board, stream, 0, 4, lanes, 0, 0, 0, 0, 0)));
  CHECK(Get<int64_t (*)(Handle)>("HEXLINKV2_CaptureStart")(stream));

  auto grab = Get<uint8_t* (*)(Handle, uint8_t*, uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t, int64_t*)>(
      "HEXLINKV2_CaptureGetFrameUser");
  // Sized by the library's answer, not by kFrameSize. Grabs rotate through the four: frames 0 to 3
  // fill one each, frame 4 overwrites the first.
  std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(required));
  uint64_t bytes = 0;
  int failed = 0;
  auto run = [&](int n) {
    for (int i = 0; i < n; ++i) {
      uint32_t used = 0, offset = 0;
      int64_t status = 0;
      grab(stream, buffers[i % 4].data(), static_cast<uint32_t>(required), &used, &offset, nullptr, 81, &status);
      if (status != 0) {
        ++failed;
        LastError();
      } else {
        // Counts from the buffer's start to the end of the data: offset 16 with 1000 bytes used
        // adds 1016.
        bytes += offset + used;
      }
    }
  };
  run(20);  // warm up
  // Clears what the warm-up counted, so the totals cover the timed run alone.
  bytes = 0;
  failed = 0;
  // Stays 0 if the pid file can't be opened, which the kill at the end relies on.
  int server = 0;
  std::ifstream(shared + "qzr_hsrv.pid") >> server;
  std::printf("load average before: %s\n", benchcommon::loadAverage().c_str());
  // The CPU counters are read outside the wall-clock interval, so reading them doesn't lower the
  // frame rate.
  const double cpu0 = benchcommon::cpuSeconds(), serverCpu0 = benchcommon::cpuSecondsOf(server);
  const auto begin = benchcommon::Clock::now();
  run(frames);
  const double seconds = benchcommon::seconds(benchcommon::Clock::now() - begin);
  const double cpuMs = (benchcommon::cpuSeconds() - cpu0) * 1e3 / frames;
  const double serverCpuMs = (benchcommon::cpuSecondsOf(server) - serverCpu0) * 1e3 / frames;
  // Averages over successful grabs only: with 300 frames and 10 failed it divides by 290, while
  // the CPU figures above divide by 300.
  const double frameBytes = bytes / double(frames - failed);

  // The baseline: the same bytes copied between the same buffers.
  std::vector<uint8_t> source(buffers[0]);
  const auto copyBegin = benchcommon::Clock::now();
  for (int i = 0; i < frames; ++i) {
    std::memcpy(buffers[i % 4].data(), source.data(), size_t(frameBytes));
    // Tells the compiler the copied bytes may be read, so it can't drop a memcpy whose result is
    // otherwise unused.
    asm volatile("" : : "r"(buffers[i % 4].data()) : "memory");
  }
  const double copySeconds = benchcommon::seconds(benchcommon::Clock::now() - copyBegin);

  std::printf("frames %d (failed %d), frame %.2f MB, %.1f frames/s, %.1f MB/s\n", frames, failed, frameBytes / 1e6,
              (frames - failed) / seconds, bytes / seconds / 1e6);
  std::printf("CPU per frame: %.2f ms this process, %.2f ms the board server\n", cpuMs, serverCpuMs);
  std::printf("baseline memcpy of the same frames: %.1f MB/s\n", frameBytes * frames / copySeconds / 1e6);
  std::printf("load average after: %s\n", benchcommon::loadAverage().c_str());

  Get<int64_t (*)(Handle)>("HEXLINKV2_CaptureStop")(stream);
  Get<int64_t (*)(Handle, uint32_t, uint32_t)>("HEXLINKV2_CSI2Free")(platform, 500, 0);
  Get<int64_t (*)(uint64_t)>("HEXLINKV2_Unload")(0);
  // The test matters because kill with pid 0 would signal this process's whole group.
  if (server > 0) kill(server, SIGTERM);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The USB stand-in must be the libusb the capture library loads.
  if (getenv("QZR_BENCH_REEXEC") == nullptr) {
    std::string path = QZR_SIM_USB_DIR;
    if (const char* old = getenv("LD_LIBRARY_PATH")) path += std::string(":") + old;
    setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    setenv("QZR_BENCH_REEXEC", "1", 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  // A writable array, since mkdtemp replaces the X characters in place.
  char root[] = "/tmp/qzrl-bench-XXXXXX";
  if (mkdtemp(root) == nullptr) return 1;
  // Text that isn't a number gives 0 from atoi and is raised to 1 here.
  const int rc = Run(frames < 1 ? 1 : frames, std::string(root) + "/");
  // With an error code, remove_all reports a failed cleanup without throwing, and rc is kept.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}

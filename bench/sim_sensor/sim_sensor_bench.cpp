// The simulated sensor streaming 3 frequencies at 23 frames per second (the
// camera's profile 5) through the whole capture path: sensor model and
// grabber in the board server, the frame ring, the USB stand-in, the capture
// library and hexlink-x64, grabbed as the camera device grabs. Paced and
// unpaced, noise off and on. Prints sub-frames per second against the rate
// the sensor's registers give, the loss, the board server's CPU time, and as
// baselines in the same run the generator's own render rate and the memory
// copy rate of a sub-frame, with the load average.
// Run: build/bench/sim_sensor/sim_sensor_bench [seconds per mode]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_figures.h"
#include "framegen.h"
#include "lab_session.h"

namespace {

namespace fg = qzr::framegen;
using benchcommon::Clock;
using benchcommon::cpuSeconds;
using benchcommon::cpuSecondsOf;
using benchcommon::loadAverage;

const char kSettings[] = R"({"boards": [{"id": 1, "model": "lab", "devices": [
  {"kind": "sensor", "scene": {"walls": [2200], "boxes": [{"min": [-250, -200, 1500], "max": [250, 200, 1700]}]}}]}]})";

uint64_t StateField(const std::string& state, const char* key) {
  const size_t at = state.find(std::string(" ") + key + " ");
  return at == std::string::npos ? 0 : std::stoull(state.substr(at + strlen(key) + 2));
}

// Sub-frames per second the generator renders by itself, and copies of one.
void Baselines(double seconds) {
  fg::SensorSettings s;
  s.frequencies = 3;
  s.modulationHz[1] = 177777778u;
  s.modulationHz[2] = 133333333u;
  fg::Scene scene;
  scene.planes = {fg::Plane::wall(2200)};
  std::vector<uint8_t> frame(labrun::kSubFrameBytes), copy(frame.size());
  for (bool noise : {false, true}) {
    fg::FrameGenerator gen(s, scene);
    gen.setNoise(noise, 7);
    fg::SubFrameSequencer seq(3);
    int n = 0;
    const auto begin = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - begin).count() < seconds / 2 || n < 9) {
      gen.render(seq.next(), frame.data(), frame.size());
      ++n;
    }
    printf("baseline: generator alone, noise %-3s  %8.1f sub-frames/s\n", noise ? "on" : "off",
           n / std::chrono::duration<double>(Clock::now() - begin).count());
  }
  int n = 0;
  const auto begin = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - begin).count() < seconds / 4) {
    memcpy(copy.data(), frame.data(), frame.size());
    frame[size_t(n) % frame.size()] ^= copy[0];
    ++n;
  }
  printf("baseline: memcpy of one sub-frame     %8.1f copies/s (%.0f MB/s)\n",
         n / std::chrono::duration<double>(Clock::now() - begin).count(),
         n * double(frame.size()) / 1e6 / std::chrono::duration<double>(Clock::now() - begin).count());
}

int Run(double seconds) {
  labrun::Session lab;
  std::string err = lab.Open(kSettings);
  if (err.empty()) err = lab.BringUp();
  if (err.empty()) err = lab.Boot();
  if (err.empty()) err = lab.SetProfile(5);
  if (!err.empty()) {
    fprintf(stderr, "bring-up: %s\n", err.c_str());
    return 1;
  }
  int server = 0;
  std::ifstream(lab.shared() + "qzr_hsrv.pid") >> server;

  // The rate the registers give: three sub-frames per FRAME_LENGTH lines of
  // each context, at the line time.
  const double line_s = double(lab.Read("STREAM_STATICS.LINE_LENGTH")) /
                        double(lab.Read("CLOCK_SETTINGS.PIXEL_CLK_TARGET"));
  double period = 0;
  for (int c = 0; c < 3; ++c) period += double(lab.Read("STREAM_CTX_" + std::to_string(c) + ".FRAME_LENGTH")) * line_s;
  const double rate = 9.0 / period;
  printf("load average before: %s\n", loadAverage().c_str());
  printf("registers: 3 frequencies, %.3f depth frames/s, %.2f sub-frames/s, %.1f MB/s\n", 1.0 / period, rate,
         rate * labrun::kSubFrameBytes / 1e6);
  Baselines(seconds);
  // sent: sub-frames the sensor delivered to the grabber; got: grabbed by
  // the reader (the buffers' fill at the start and end makes the difference).
  printf("%-22s %9s %9s %9s %8s %6s %6s %11s %11s %7s\n", "mode", "sent/s", "of regs", "got/s", "MB/s", "lost",
         "failed", "server CPU", "reader CPU", "wall s");

  for (bool paced : {true, false})
    for (bool noise : {false, true}) {
      char set[160];
      snprintf(set, sizeof set,
               R"(SENSOR 1 SET {"paced": %s, "scene": {"walls": [2200], "boxes": [{"min": [-250, -200, 1500], )"
               R"("max": [250, 200, 1700]}], "noise": %s, "seed": 3}})",
               paced ? "true" : "false", noise ? "true" : "false");
      if (lab.Control(set) != "OK\n" || lab.CaptureStart() || !(err = lab.StartStreaming()).empty()) {
        fprintf(stderr, "start: %s %s\n", err.c_str(), lab.Errors().c_str());
        return 1;
      }
      uint32_t bytes;
      int64_t status;
      // Warm up: the generator's caches and noise, and a paced timeline that
      // fell behind meanwhile catches up.
      for (const auto warm = Clock::now(); Clock::now() - warm < std::chrono::milliseconds(500);)
        lab.Grab(&bytes, &status);
      const std::string before = lab.Control("SENSOR 1 STATE");
      const double server0 = cpuSecondsOf(server), own0 = cpuSeconds();
      uint64_t got = 0, failed = 0;
      const auto begin = Clock::now();
      double wall = 0;
      while ((wall = std::chrono::duration<double>(Clock::now() - begin).count()) < seconds) {
        if (lab.Grab(&bytes, &status)) {
          ++got;
        } else {
          ++failed;
          lab.Errors();
        }
      }
      const std::string after = lab.Control("SENSOR 1 STATE");
      const double server_cpu = cpuSecondsOf(server) - server0, own_cpu = cpuSeconds() - own0;
      const uint64_t lost = StateField(after, "lost") - StateField(before, "lost");
      const double sent = double(StateField(after, "sent") - StateField(before, "sent"));
      char mode[32];
      snprintf(mode, sizeof mode, "%s, noise %s", paced ? "paced" : "unpaced", noise ? "on" : "off");
      printf("%-22s %9.2f %8.2f%% %9.2f %8.1f %6llu %6llu %7.2f s/s %7.2f s/s %7.2f\n", mode, sent / wall,
             100.0 * sent / wall / rate, got / wall, got * double(labrun::kSubFrameBytes) / wall / 1e6,
             (unsigned long long)lost, (unsigned long long)failed, server_cpu / wall, own_cpu / wall, wall);
      if (!(err = lab.StopStreaming()).empty() || lab.CaptureStop()) {
        fprintf(stderr, "stop: %s %s\n", err.c_str(), lab.Errors().c_str());
        return 1;
      }
    }
  printf("load average after: %s\n", loadAverage().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/sim-sensor-bench-XXXXXX";
  if (mkdtemp(root) == nullptr) return 1;
  setenv("QZR_SHARED_DIR", (std::string(root) + "/").c_str(), 1);
  setenv("QZR_SERVICE_PATH", QZR_SERVICE_DIR, 1);
  setenv("QZRSIM_USB_BOARD", "1", 1);
  // The USB stand-in, loaded first under libusb's name, is the libusb the
  // capture library gets; it sends board 1's frames.
  if (dlopen(QZR_SIM_USB_DIR "/libusb-1.0.so.0", RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int rc = Run(seconds > 0.2 ? seconds : 0.2);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}

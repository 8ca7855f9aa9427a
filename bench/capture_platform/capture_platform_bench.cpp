// The capture platform's bring-up on the simulated lab board through the
// real hexlink-x64, board libraries, board server and USB stand-in, with a
// Marlo board and without a Tx board: wall time of each step (median of the
// runs), the whole bring-up and the tear-down, the CPU time of this process
// and of the board server per bring-up, and as a baseline in the same run
// the round trip of one sensor register read; with the load average.
// Target: beyond the sensor reset of the CSI-2 set-up (1 s), under 0.5 s.
// Run: build/bench/capture_platform/capture_platform_bench [bring-ups per module]
#include <dlfcn.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "brenix_capture_platform.h"
#include "bench_figures.h"
#include "standin_kit.h"

namespace {

using benchcommon::Clock;
using benchcommon::seconds;

constexpr double kSensorReset = 1.0;  // seconds the CSI-2 set-up holds the sensor in reset
constexpr double kTarget = 0.5;

// When each bring-up step began (the platform logs them at --v=1).
class StepClock : public google::LogSink {
 public:
  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&, const char* message,
            size_t length) override {
    const std::string text(message, length);
    if (text.rfind("Bring-up step ", 0) != 0 && text != "Bring-up done") return;
    std::lock_guard<std::mutex> guard(mutex_);
    marks_.emplace_back(text == "Bring-up done" ? "done" : text.substr(14), Clock::now());
  }
  std::vector<std::pair<std::string, Clock::time_point>> take() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::move(marks_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> marks_;
};

// Standard output of the platform's lines goes to /dev/null while it runs.
class Quiet {
 public:
  Quiet() : saved_(dup(1)) {
    fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~Quiet() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

struct Module {
  const char* name;
  const char* control;  // what the board is told first, "" for nothing
};

int Bench(const std::string& shared, int runs) {
  StepClock steps;
  google::AddLogSink(&steps);
  FLAGS_v = 1;
  printf("load average before: %s\n", benchcommon::loadAverage().c_str());
  // One board server for the whole run: the comms library starts it once per process.
  const std::string settings = shared + "bench_settings.json";
  std::ofstream(settings) << R"({"boards": [{"id": 1, "model": "lab", "devices": [{"kind": "sensor"}, )"
                          << R"({"kind": "tx", "type": "marlo"}]}]})";
  setenv("QZR_SIM_SETTINGS", settings.c_str(), 1);
  const Module modules[] = {{"Marlo board", ""}, {"no Tx board", "TX 1 FAULT absent"}};
  int rc = 0;
  for (const Module& module : modules) {
    if (module.control[0] != '\0' && standin::BoardServerControl(shared, module.control) != "OK\n") {
      fprintf(stderr, "the board refused \"%s\"\n", module.control);
      rc = 1;
      break;
    }

    std::map<std::string, std::vector<double>> perStep;
    std::vector<std::string> order;
    std::vector<double> totals, teardowns, ownCpu, serverCpu;
    double readRoundTrip = 0;
    for (int run = 0; run < runs; ++run) {
      int server = 0;
      std::ifstream(shared + "qzr_hsrv.pid") >> server;
      const double own0 = benchcommon::cpuSeconds();
      double server0 = server > 0 ? benchcommon::cpuSecondsOf(server) : 0;
      const auto begin = Clock::now();
      int64_t status = 0;
      std::string thrown;
      {
        Quiet quiet;
        try {
          status = BrenixCapturePlatform::instance()->initialize(1, 18, 0);
        } catch (const std::exception& e) {
          thrown = e.what();
        }
      }
      const auto end = Clock::now();
      if (status != 0 || !thrown.empty()) {
        fprintf(stderr, "bring-up failed: %lld %s\n", static_cast<long long>(status), thrown.c_str());
        for (const std::string& text : CHexLinkv2::takeErrorTexts(status)) fprintf(stderr, "  %s\n", text.c_str());
        rc = 1;
        break;
      }
      if (server <= 0) {
        std::ifstream(shared + "qzr_hsrv.pid") >> server;  // started by this bring-up
        server0 = 0;
      }
      double baselineCpu = 0;
      if (run == 0) {
        // Baseline: one register read's round trip through every layer.
        HexLinkDevice* sensor = BrenixCapturePlatform::instance()->sensorDevice;
        uint64_t value = 0;
        const int reads = 200;
        const double cpu0 = benchcommon::cpuSeconds();
        const auto readBegin = Clock::now();
        for (int i = 0; i < reads; ++i) sensor->mapRead("quillfin_userinterface.STATUS_SENSOR.SYSTEM_FSM", &value);
        readRoundTrip = seconds(Clock::now() - readBegin) / reads;
        baselineCpu = benchcommon::cpuSeconds() - cpu0;
      }
      const auto marks = steps.take();
      for (size_t i = 0; i + 1 < marks.size(); ++i) {
        if (perStep.find(marks[i].first) == perStep.end()) order.push_back(marks[i].first);
        perStep[marks[i].first].push_back(seconds(marks[i + 1].second - marks[i].second));
      }
      totals.push_back(seconds(end - begin));
      const auto downBegin = Clock::now();
      {
        Quiet quiet;
        BrenixCapturePlatform::destroyInstance();
      }
      teardowns.push_back(seconds(Clock::now() - downBegin));
      ownCpu.push_back(benchcommon::cpuSeconds() - own0 - baselineCpu);
      serverCpu.push_back(server > 0 ? benchcommon::cpuSecondsOf(server) - server0 : 0);
    }
    if (rc != 0) break;

    printf("\n%s: %d bring-ups (seconds; the very first one also starts the board server)\n", module.name, runs);
    printf("  %-28s %9s %9s %9s\n", "step", "median", "min", "max");
    for (const std::string& step : order) {
      const std::vector<double>& t = perStep[step];
      printf("  %-28s %9.4f %9.4f %9.4f\n", step.c_str(), benchcommon::median(t), *std::min_element(t.begin(), t.end()),
             *std::max_element(t.begin(), t.end()));
    }
    const double total = benchcommon::median(totals);
    printf("  %-28s %9.4f %9.4f %9.4f\n", "whole bring-up", total, *std::min_element(totals.begin(), totals.end()),
           *std::max_element(totals.begin(), totals.end()));
    printf("  %-28s %9.4f\n", "tear-down", benchcommon::median(teardowns));
    printf("  beyond the %.1f s sensor reset: %.4f s (target < %.1f s: %s)\n", kSensorReset, total - kSensorReset,
           kTarget, total - kSensorReset < kTarget ? "met" : "MISSED");
    // Averages: the kernel counts a process's CPU time in 10 ms ticks.
    const auto mean = [](const std::vector<double>& v) {
      double sum = 0;
      for (double x : v) sum += x;
      return v.empty() ? 0 : sum / double(v.size());
    };
    printf("  CPU per bring-up and tear-down (mean): this process %.4f s, board server %.4f s\n", mean(ownCpu),
           mean(serverCpu));
    printf("  baseline: one sensor register read %.1f us\n", readRoundTrip * 1e6);
  }
  google::RemoveLogSink(&steps);
  printf("\nload average after: %s\n", benchcommon::loadAverage().c_str());
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/capture-platform-bench-XXXXXX";
  if (mkdtemp(root) == nullptr) return 1;
  const std::string shared = std::string(root) + "/";
  FLAGS_log_dir = root;
  google::InitGoogleLogging(argv[0]);
  setenv("QZR_SHARED_DIR", shared.c_str(), 1);
  setenv("QZR_SERVICE_PATH", QZR_SERVICE_DIR, 1);
  setenv("QZRSIM_USB_BOARD", "1", 1);
  // The USB stand-in, loaded first under libusb's name, is the libusb the
  // capture library gets; it serves board 1.
  if (dlopen(QZR_SIM_USB_DIR "/libusb-1.0.so.0", RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  if (const int64_t status = openHexLink(QZR_DIST_DIR, 0, nullptr, nullptr, nullptr, nullptr)) {
    fprintf(stderr, "hexlink-x64: %s\n", CHexLinkv2::getErrorText(status, nullptr));
    return 1;
  }
  if (chdir(QZR_DIST_DIR) != 0) return 1;  // the platform's files are relative to the run-time folder
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int rc = Bench(shared, runs);
  standin::StopBoardServer(shared);
  std::error_code error;
  std::filesystem::remove_all(root, error);
  return rc;
}

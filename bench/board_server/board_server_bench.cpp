// Prints, for a client doing one register read at a time, its round trips per
// second and the server's requests per second, first alone (the baseline) and
// then while a second client floods the server, with the CPU time of each
// phase and the load average.
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_figures.h"
#include "hsrv_server.h"
#include "raw_client.h"

namespace {

using namespace hsrvtest;
using benchcommon::Clock;
using benchcommon::cpuSeconds;
using benchcommon::loadAverageLine;

struct Phase {
  // The rates are per second of measured wall time. cpu is CPU seconds of the whole process, so it
  // holds the client's share too and can exceed the wall time.
  double clientRate, serverRate, worstMs, cpu;
};

// Round trips of one register read for the given time.
Phase Measure(qzrsim::Server& server, RawClient& client, double seconds) {
  Bytes body;
  vr_read(body, 10, 0, 4);
  const Bytes request = message(7, 16, body);
  // The difference between two sequence numbers gives the number of requests in between. back()
  // needs at least one recorded request, so the client must have bound first.
  const uint64_t seq0 = server.requests().back().seq;
  const double cpu0 = cpuSeconds();
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  uint64_t trips = 0;
  double worst = 0;
  // The end of one trip is the start of the next, so the clock is read once per trip. Time is
  // checked only between trips, and the last one may run past the end.
  for (Clock::time_point now = t0; now < end; ++trips) {
    client.send(request);
    // A timeout and a reply under 24 bytes are treated alike: the run ends, since a rate with lost
    // replies would mean nothing.
    if (client.recv_msg(5000).size() < 24) {
      std::fprintf(stderr, "no reply within 5 s\n");
      std::exit(1);
    }
    const auto after = Clock::now();
    worst = std::max(worst, benchcommon::ms(after - now));
    now = after;
  }
  // Dividing by the real elapsed time allows for the overrun: 10000 trips in 2.004 s give 4990 per
  // second, not 5000.
  const double wall = benchcommon::seconds(Clock::now() - t0);
  // Counts requests from every client, so the flood's are included in the second phase.
  const uint64_t handled = server.requests().back().seq - seq0;
  return {double(trips) / wall, double(handled) / wall, worst, cpuSeconds() - cpu0};
}

void Print(const char* what, const Phase& p, double seconds) {
  std::printf("%-8s client %9.0f reads/s (slowest %.2f ms), server %9.0f requests/s, cpu %.2f s in %.1f s\n", what,
              p.clientRate, p.worstMs, p.serverRate, p.cpu, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  qzrsim::ServerOptions opts;
  opts.control_socket = false;
  opts.named_mutex = false;
  qzrsim::Server server(opts);
  rapidjson::Document settings;
  settings.Parse(R"({"boards": [{"id": 3, "devices": [{"kind": "vreg_memory", "dev": 10,
                     "regions": [{"base": 0, "size": 256}]}]}]})");
  std::string err = server.load_settings(settings);
  if (err.empty()) err = server.start();
  if (!err.empty()) {
    std::fprintf(stderr, "board server: %s\n", err.c_str());
    return 1;
  }
  RawClient client;
  if (client.bind(3) != 0) {
    std::fprintf(stderr, "cannot bind to board 3\n");
    return 1;
  }
  std::printf("load average before: %s\n", loadAverageLine().c_str());
  const Phase alone = Measure(server, client, seconds);
  Print("alone", alone, seconds);
  // Created only after the baseline is taken, and alive through the second measurement.
  Flooder flood(server_cmd(1, 0));
  const Phase flooded = Measure(server, client, seconds);
  Print("flooded", flooded, seconds);
  // A ratio of 1.00 means the flood cost the client nothing, 0.50 that it halved its rate.
  std::printf("flooding client: %.1f MB sent, never read; client rate flooded/alone %.2f\n", double(flood.sent()) / 1e6,
              flooded.clientRate / alone.clientRate);
  std::printf("load average after: %s\n", loadAverageLine().c_str());
  server.stop();
  return 0;
}

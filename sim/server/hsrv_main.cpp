// qzr_hsrv: the simulated board server as its own program. No arguments;
// the settings file is named by QZR_SIM_SETTINGS. Stops on SIGTERM or SIGINT
// (or STOP on its control socket), leaving no socket, pid file or mutex.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "hsrv_server.h"

int main() {
  // Signals are taken synchronously below, so every thread blocks them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  qzrsim::ServerOptions opts;
  opts.pid_file = true;
  qzrsim::Server server(opts);
  const char *path = getenv("QZR_SIM_SETTINGS");
  std::string err;
  if (path && *path) {
    rapidjson::Document doc;
    err = qzrsim::load_settings_file(path, &doc);
    if (err.empty()) err = server.load_settings(doc, qzrsim::settings_folder(path));
  } else {
    server.add_board(1);
  }
  if (err.empty()) err = server.start();
  if (!err.empty()) {
    fprintf(stderr, "qzr_hsrv: %s\n", err.c_str());
    return 1;
  }
  fprintf(stderr, "qzr_hsrv: boards %s on 127.0.0.1:4012\n", server.enum_text().c_str());

  timespec tick = {0, 100 * 1000 * 1000};
  while (server.running()) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig == SIGTERM || sig == SIGINT) break;
  }
  server.stop();
  return 0;
}

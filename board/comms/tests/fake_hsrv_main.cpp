// The scripted server as a program, for start-up tests: started by the
// library from its service folder, it notes each start in the shared folder
// and serves until SIGTERM.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fake_srv.h"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const char *dir = osal_get_tmp_folder();
  if (!dir) return 2;
  std::string starts = std::string(dir) + "qzr_hsrv.starts";
  if (FILE *f = fopen(starts.c_str(), "a")) {
    fprintf(f, "%d\n", (int)getpid());
    fclose(f);
  }
  FakeServer srv;
  if (!srv.Start()) return 1;
  int sig = 0;
  sigwait(&set, &sig);
  srv.Stop();
  return 0;
}

/* Preloaded into a program: sends it SIGTERM while the libraries it was
   linked with are initialised, before its own code runs in main. */
#include <signal.h>
#include <unistd.h>

__attribute__((constructor)) static void signalAtLoad(void) { kill(getpid(), SIGTERM); }

// Socket layer: BSD sockets stand in for the system's socket library.
#include "sock_win32.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

// Wraps BSD socket calls for a stream client: settings, bounded sending, waiting for input and
// teardown. Sending and waiting both work against a fixed monotonic deadline, so retries after
// signals or partial progress do not extend the time allowed. Ending a connection takes two steps,
// sock_shutdown to wake a blocked reader and sock_close to release the descriptor.
int sock_init(void) { return 0; }

int sock_fini(void) { return 0; }

void sock_perror(const char *txt) {
  // Saved first, because fprintf may change errno.
  int e = errno;
  fprintf(stderr, "%s Winsock err %d 0x%x\n", txt, e, e);
}

// A value of 0 disables the time-out; 1500 ms becomes 1 s and 500000 us.
int sock_set_rd_timeout(int fd, int ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

int sock_set_keepalive(int fd, int on) {
  int v = on ? 1 : 0;
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof(v));
}

static long long mono_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int sock_send_all(int fd, const void *buf, size_t len, int timeout_ms) {
  const char *p = (const char *)buf;
  long long end = mono_ms() + timeout_ms;
  while (len > 0) {
    // MSG_DONTWAIT keeps a full socket buffer from blocking past the deadline.
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      len -= (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The server does not drain its side: wait for room, bounded.
      long long left = end - mono_ms();
      if (left <= 0) return ETIMEDOUT;
      struct pollfd pfd = {fd, POLLOUT, 0};
      int r = poll(&pfd, 1, (int)left);
      if (r < 0 && errno != EINTR) return errno;
      continue;
    }
    return n == 0 ? EPIPE : errno;
  }
  return 0;
}

int sock_wait_readable(int fd, int timeout_ms) {
  long long end = mono_ms() + timeout_ms;
  for (;;) {
    long long left = end - mono_ms();
    // A negative time-out would make poll wait forever; 0 still checks once.
    if (left < 0) left = 0;
    struct pollfd pfd = {fd, POLLIN, 0};
    int r = poll(&pfd, 1, (int)left);
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

void sock_shutdown(int fd) {
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void sock_close(int fd) {
  if (fd >= 0) close(fd);
}

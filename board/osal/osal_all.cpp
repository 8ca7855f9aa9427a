// Timers, absolute time-outs, the timed lock and microsecond sleep.
#include "osal.h"

#include <cerrno>

#include "osal_private.h"

namespace {

// Everything here reads one monotonic clock through mono_now, so stamps, deadlines and sleeps can
// be compared with each other. Elapsed time is worked out in 64 bits by dif_us and narrowed to 32
// only on return. Deadlines are the current time plus a delay, with the nanoseconds carried into
// the seconds. The timed lock measures its limit from a stamp the caller took earlier.
constexpr int64_t kUsPerSec = 1000000;
constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kOneWeekSec = 604800;

timespec mono_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

int64_t dif_us(const osal_timer_t *start, const osal_timer_t *end) {
  // The microsecond part may be negative: from 1 s 900000 to 2 s 100000 gives 1000000 - 800000 =
  // 200000.
  return (int64_t(end->tv_sec) - start->tv_sec) * kUsPerSec + (int64_t(end->tv_usec) - start->tv_usec);
}

// Adds sec + nsec (nsec in 0..999999999) to now; one carry keeps nsec normalised.
void abs_from_now(timespec *out, int64_t sec, int64_t nsec) {
  timespec now = mono_now();
  out->tv_sec = now.tv_sec + sec;
  int64_t ns = nsec + now.tv_nsec;
  // Both parts are below one second, so the sum stays under two and a single carry is enough.
  if (ns >= kNsPerSec) {
    out->tv_sec += 1;
    ns -= kNsPerSec;
  }
  out->tv_nsec = ns;
}

}  // namespace

extern "C" {

void osal_timer_start(osal_timer_t *t) {
  timespec now = mono_now();
  t->tv_sec = int32_t(now.tv_sec);
  t->tv_usec = int32_t(now.tv_nsec / 1000);
}

int32_t osal_timer_dif_us(const osal_timer_t *start, const osal_timer_t *end) {
  return int32_t(dif_us(start, end));
}

// Whole milliseconds of the full difference: splitting seconds and
// microseconds before dividing would count a millisecond too many whenever
// the microsecond part goes negative.
int32_t osal_timer_dif_ms(const osal_timer_t *start, const osal_timer_t *end) {
  return int32_t(dif_us(start, end) / 1000);
}

int32_t osal_timer_us(const osal_timer_t *t0) {
  osal_timer_t now;
  osal_timer_start(&now);
  return osal_timer_dif_us(t0, &now);
}

int32_t osal_timer_ms(const osal_timer_t *t0) {
  osal_timer_t now;
  osal_timer_start(&now);
  return osal_timer_dif_ms(t0, &now);
}

void osal_make_abs_delay(timespec *out, int delay_us) {
  if (delay_us < 0) {
    *out = mono_now();
    out->tv_sec += kOneWeekSec;
    out->tv_nsec = 0;
    return;
  }
  // 2500000 us splits into 2 s and 500000000 ns.
  abs_from_now(out, delay_us / kUsPerSec, (delay_us % kUsPerSec) * 1000);
}

void osal_make_abs_delay_ms(timespec *out, int delay_ms) {
  if (delay_ms < 0) {
    osal_make_abs_delay(out, -1);
    return;
  }
  abs_from_now(out, delay_ms / 1000, int64_t(delay_ms % 1000) * 1000000);
}

int pthread_mutex_osaltimed_lock(pthread_mutex_t *lock, const osal_timer_t *tstart, int time_out_ms) {
  if (time_out_ms < 0) return pthread_mutex_lock(lock);
  for (;;) {
    int rc = pthread_mutex_trylock(lock);
    if (rc == 0) return 0;
    if (rc != EBUSY && rc != EAGAIN) {
      OSAL_ERR("pthread_mutex_trylock fail %d\n", rc);
      return rc;
    }
    // Checked after the attempt, so even a spent time-out gets one try. The comparison is strict
    // on whole milliseconds: a limit of 0 gives up once 1 ms has passed.
    if (osal_timer_ms(tstart) > time_out_ms) return OSAL_TIMEOUT;
  }
}

void osal_sleep_us(int64_t us) {
  if (us <= 0) return;
  timespec due = mono_now();
  due.tv_sec += us / kUsPerSec;
  due.tv_nsec += (us % kUsPerSec) * 1000;
  if (due.tv_nsec >= kNsPerSec) {
    due.tv_sec += 1;
    due.tv_nsec -= kNsPerSec;
  }
  // The due time is absolute, so restarting after a signal does not lengthen the sleep.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
  }
}

}  // extern "C"

// Timers and absolute time-outs.
#include <gtest/gtest.h>

#include "osal.h"

namespace {

// Checks the timers and the functions that turn a delay into an absolute end time. Since the clock
// moves during a call, each result is bracketed between a reading taken before and one taken
// after, with the delay added to both. Timer differences use fixed start and end values and can be
// compared exactly.
constexpr int64_t kNs = 1000000000;

int64_t ns_of(const timespec &t) { return int64_t(t.tv_sec) * kNs + t.tv_nsec; }

timespec now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

TEST(AbsDelay, NegativeDelayIsOneWeekAheadOnAWholeSecond) {
  for (auto make : {osal_make_abs_delay, osal_make_abs_delay_ms}) {
    timespec before = now(), out, after;
    make(&out, -1);
    after = now();
    EXPECT_EQ(out.tv_nsec, 0);
    // 604800 is 7 * 24 * 3600 seconds.
    EXPECT_GE(out.tv_sec, before.tv_sec + 604800);
    EXPECT_LE(out.tv_sec, after.tv_sec + 604800);
  }
}

// Remainders that, added to the current sub-second part, pass one second
// carry into the seconds; the result is always normalised.
TEST(AbsDelay, AddsTheDelayToNowAndCarriesIntoSeconds) {
  struct Case {
    bool in_ms;
    int delay;
  };
  for (Case c : {Case{false, 0}, Case{false, 1}, Case{false, 999999}, Case{false, 1999999},
                 Case{false, 2000000}, Case{true, 0}, Case{true, 999}, Case{true, 1999}, Case{true, 2500}}) {
    // Repeating lets the calls start at different sub-second parts, which decide whether a carry
    // happens.
    for (int round = 0; round < 20; ++round) {
      timespec before = now(), out, after;
      (c.in_ms ? osal_make_abs_delay_ms : osal_make_abs_delay)(&out, c.delay);
      after = now();
      // Widened first because 2500 ms is 2500000000 ns, more than a 32-bit int holds.
      int64_t delay_ns = int64_t(c.delay) * (c.in_ms ? 1000000 : 1000);
      EXPECT_GE(out.tv_nsec, 0);
      EXPECT_LT(out.tv_nsec, kNs);
      EXPECT_GE(ns_of(out), ns_of(before) + delay_ns) << c.delay;
      EXPECT_LE(ns_of(out), ns_of(after) + delay_ns) << c.delay;
    }
  }
}

TEST(Timer, DifferencesCountWholeElapsedUnits) {
  struct Case {
    osal_timer_t start, end;
    int32_t us, ms;
  };
  // Milliseconds are cut toward zero, also for an end before the start: -1999500 us gives -1999,
  // not -2000.
  for (const Case &c : {
           Case{{10, 0}, {10, 999}, 999, 0},
           Case{{10, 999999}, {11, 0}, 1, 0},  // a borrowed second is not a millisecond
           Case{{10, 999000}, {11, 1000}, 2000, 2},
           Case{{10, 500000}, {12, 499999}, 1999999, 1999},
           Case{{12, 0}, {10, 500}, -1999500, -1999},
       }) {
    EXPECT_EQ(osal_timer_dif_us(&c.start, &c.end), c.us);
    EXPECT_EQ(osal_timer_dif_ms(&c.start, &c.end), c.ms);
  }
}

TEST(Timer, MeasuresSleepOnTheMonotonicClock) {
  osal_timer_t t0;
  osal_timer_start(&t0);
  osal_sleep_us(20000);
  EXPECT_GE(osal_timer_us(&t0), 20000);
  EXPECT_GE(osal_timer_ms(&t0), 20);
  osal_sleep_us(-5);  // returns at once
}

}  // namespace

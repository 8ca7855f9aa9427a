// Locks shared by threads of one process: the timed lock, the file lock's
// in-process side and the named mutex's thread ownership.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "osal.h"
#include "peer.h"

namespace {

// Checks how locks behave between threads of one process, where ownership by thread matters as
// well as by handle or file. Held supplies the contention: its constructor returns only once its
// own thread has the mutex, and its destructor lets go and joins. The file lock refuses a second
// lock by the holding thread, while the named mutex nests. Atomics carry the signals between
// threads, and plain counters are used where the lock under test is itself the protection.
struct Held {
  pthread_mutex_t *m;
  std::atomic<bool> locked{false}, release{false};
  std::thread t;
  explicit Held(pthread_mutex_t *mutex) : m(mutex) {
    t = std::thread([this] {
      pthread_mutex_lock(m);
      locked = true;
      while (!release) osal_sleep_us(1000);
      // A pthread mutex has to be unlocked by the thread that locked it, so the release happens
      // here and not in the destructor.
      pthread_mutex_unlock(m);
    });
    while (!locked) osal_sleep_us(100);
  }
  ~Held() {
    // The flag must be set before the join, or the thread would keep sleeping and the join would
    // not return.
    release = true;
    t.join();
  }
};

TEST(TimedLock, HeldMutexTimesOutWith138AfterTheTimeOut) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  Held held(&m);
  for (int time_out : {0, 25}) {
    osal_timer_t t0;
    osal_timer_start(&t0);
    EXPECT_EQ(pthread_mutex_osaltimed_lock(&m, &t0, time_out), OSAL_TIMEOUT);
    // Strictly greater: with 25 the call gives up once 26 whole milliseconds have passed, and with
    // 0 after at least one.
    EXPECT_GT(osal_timer_ms(&t0), time_out);
  }
}

TEST(TimedLock, TimeOutCountsFromTheCallersStart) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  Held held(&m);
  // Started a minute ago with a 30 s time-out: over at once. Counted from
  // the call it would wait the whole 30 s.
  osal_timer_t t0;
  osal_timer_start(&t0);
  t0.tv_sec -= 60;
  // A second timer measures the call alone, since t0 has been moved back by a minute.
  osal_timer_t call;
  osal_timer_start(&call);
  EXPECT_EQ(pthread_mutex_osaltimed_lock(&m, &t0, 30000), OSAL_TIMEOUT);
  EXPECT_LT(osal_timer_ms(&call), 30000);
}

TEST(TimedLock, NegativeTimeOutWaitsForTheRelease) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  osal_timer_t t0;
  osal_timer_start(&t0);
  {
    Held held(&m);
    std::thread releaser([&] {
      osal_sleep_us(30000);
      held.release = true;
    });
    EXPECT_EQ(pthread_mutex_osaltimed_lock(&m, &t0, -1), 0);
    releaser.join();
    // t0 started before the 30000 us sleep, so at least 30 ms must have passed once the lock is
    // obtained.
    EXPECT_GE(osal_timer_ms(&t0), 30);
    pthread_mutex_unlock(&m);
  }
  // t0 is already past a time-out of 0, yet a free mutex is still taken: the lock is tried before
  // the time is judged.
  EXPECT_EQ(pthread_mutex_osaltimed_lock(&m, &t0, 0), 0);
  pthread_mutex_unlock(&m);
}

// An owned open leaves the in-process mutex free, so other threads can lock,
// unlock and close the record.
TEST(FileLockThreads, OwnedRecordIsUsableFromAnyThread) {
  const std::string name = unique_name("lock");
  osal_psys_mutex m = osal_psysmutex_open(name.c_str(), 1);
  ASSERT_NE(m, nullptr);
  std::thread([&] {
    // The open already holds the region, so this lock adds a hold and the unlock takes only that
    // one away.
    EXPECT_EQ(osal_psysmutex_lock(m, 100), 0);
    EXPECT_EQ(osal_psysmutex_unlock(m), 0);
  }).join();
  EXPECT_EQ(osal_psysmutex_open(name.c_str(), 1), nullptr);  // the open's hold remains
  std::thread([&] { EXPECT_EQ(osal_psysmutex_close(m), 0); }).join();
  osal_psys_mutex again = osal_psysmutex_open(name.c_str(), 1);
  EXPECT_NE(again, nullptr);
  osal_psysmutex_close(again);
}

TEST(FileLockThreads, ThreadsOfOneRecordExcludeEachOther) {
  const std::string name = unique_name("lock");
  osal_psys_mutex m = osal_psysmutex_open(name.c_str(), 0);
  ASSERT_NE(m, nullptr);
  // Plain ints on purpose: the file lock is all that protects them, so a failing lock can show up
  // as more than one thread inside or a lost count.
  int inside = 0, max_inside = 0, total = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        // Odd rounds wait without limit and even ones up to 5000 ms, so both ways of waiting
        // compete for the same record.
        ASSERT_EQ(osal_psysmutex_lock(m, n % 2 ? -1 : 5000), 0);
        max_inside = std::max(max_inside, ++inside);
        ++total;
        --inside;
        ASSERT_EQ(osal_psysmutex_unlock(m), 0);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 800);
  osal_psys_mutex owned = osal_psysmutex_open(name.c_str(), 1);  // nothing left held
  EXPECT_NE(owned, nullptr);
  osal_psysmutex_close(owned);
  osal_psysmutex_close(m);
}

TEST(FileLockThreads, HoldingThreadGetsAnErrorInsteadOfHanging) {
  const std::string name = unique_name("lock");
  osal_psys_mutex m = osal_psysmutex_open(name.c_str(), 0);
  ASSERT_EQ(osal_psysmutex_lock(m, -1), 0);
  // Without the owner check, a wait of -1 on its own lock would hang this thread for good.
  EXPECT_EQ(osal_psysmutex_lock(m, -1), EDEADLK);
  std::thread([&] {
    EXPECT_EQ(osal_psysmutex_unlock(m), EPERM);
    // A thread that does not own the lock waits and times out, where the owner gets EDEADLK at
    // once.
    EXPECT_EQ(osal_psysmutex_lock(m, 20), OSAL_TIMEOUT);
  }).join();
  EXPECT_EQ(osal_psysmutex_close(m), 0);  // closing while held releases first
}

TEST(SysMutexThreads, OwnershipBelongsToOneThreadAndNests) {
  const std::string name = unique_name("m");
  osal_sys_mutex m = osal_sysmutex_open(name.c_str(), 1);
  ASSERT_NE(m, nullptr);
  // The owned open counts as the first hold, so this makes two and both unlocks below are needed
  // before another thread can lock.
  EXPECT_EQ(osal_sysmutex_lock(m, 0), 0);  // nested
  std::thread([&] {
    EXPECT_EQ(osal_sysmutex_lock(m, 20), OSAL_WAIT_TIMEOUT);
    EXPECT_EQ(osal_sysmutex_unlock(m), 1);
  }).join();
  EXPECT_EQ(osal_sysmutex_unlock(m), 0);
  EXPECT_EQ(osal_sysmutex_unlock(m), 0);
  std::thread([&] {
    EXPECT_EQ(osal_sysmutex_lock(m, 100), 0);
    EXPECT_EQ(osal_sysmutex_unlock(m), 0);
  }).join();
  EXPECT_EQ(osal_sysmutex_lock(m, 0), 0);
  EXPECT_NE(osal_sysmutex_close(m), 0);  // closing while held releases first
}

TEST(SemaphoreThreads, ConcurrentPostsNeverPassTheMaximumCount) {
  const std::string name = unique_name("sem");
  osal_sem_t s = osal_sem_create(name.c_str(), 0);
  ASSERT_NE(s, nullptr);
  std::atomic<int> accepted{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < 4; ++i)
    posters.emplace_back([&] {
      // Nobody waits meanwhile, so of the 800 posts only the two that raise the count from 0 to 2
      // may report success.
      for (int n = 0; n < 200; ++n) accepted += osal_sem_post(s) == 0;
    });
  for (auto &t : posters) t.join();
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(osal_sem_wait(s, 0), 0);
  EXPECT_EQ(osal_sem_wait(s, 0), 0);
  EXPECT_EQ(osal_sem_wait(s, 0), -1);
  osal_sem_destroy(name.c_str(), s);
}

}  // namespace

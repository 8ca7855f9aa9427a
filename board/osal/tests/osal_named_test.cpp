// Named system mutexes, the inter-process file lock, shared memory and
// semaphores, seen from this process and from another one.
#include <sys/stat.h>

#include <cstring>

#include "osal.h"
#include "peer.h"

namespace {

// Exercises the named primitives from two sides: the test process and a Peer process that runs
// numbered lambdas on request. A test makes a fresh name, acts on it here, and reads the other
// side's view from peer.run(i), where a bool arrives as 0 or 1. Handles the peer opens stay open
// between runs, so later actions can use them and peer.kill() shows what a dead holder leaves
// behind. Return codes differ by family: closing a named mutex or shared memory gives non-zero on
// success, while the file lock and semaphores give 0.
bool file_exists(const std::string &name) {
  struct stat st;
  // The folder text ends with a slash, so the name is appended directly. stat follows links, so a
  // link to nothing counts as absent.
  return stat((std::string(osal_get_tmp_folder()) + name).c_str(), &st) == 0;
}

int elapsed_ms(const osal_timer_t &t0) { return osal_timer_ms(&t0); }

// ------------------------------------------------------ named system mutex

TEST(SysMutex, OwnedOpenIsExclusiveAndSeenInThisAndOtherProcesses) {
  const std::string name = unique_name("m");
  // Action 1 keeps no handle, so a success would leave the peer holding the mutex; it is only run
  // where a refusal is expected.
  Peer peer({[&] { return osal_check_sysmutex(name.c_str()); },
             [&] { return osal_sysmutex_open(name.c_str(), 1) != nullptr; }});
  EXPECT_EQ(osal_check_sysmutex(name.c_str()), 0);
  EXPECT_EQ(peer.run(0), 0);

  osal_sys_mutex m = osal_sysmutex_open(name.c_str(), 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(osal_check_sysmutex(name.c_str()), 1);
  EXPECT_EQ(peer.run(0), 1);
  // An owned open must create the mutex, so even the thread that already owns it is refused.
  EXPECT_EQ(osal_sysmutex_open(name.c_str(), 1), nullptr);
  EXPECT_EQ(peer.run(1), 0);

  // An unowned open joins it; the mutex lasts until the last handle closes.
  osal_sys_mutex again = osal_sysmutex_open(name.c_str(), 0);
  ASSERT_NE(again, nullptr);
  // Closing the owner's handle does not end the mutex, because the unowned handle still keeps it
  // present for both processes.
  EXPECT_NE(osal_sysmutex_close(m), 0);
  EXPECT_EQ(peer.run(0), 1);
  EXPECT_NE(osal_sysmutex_close(again), 0);
  EXPECT_EQ(osal_check_sysmutex(name.c_str()), 0);
  EXPECT_EQ(peer.run(0), 0);
  // The file outlives the mutex, so its presence alone says nothing about whether somebody holds
  // the name.
  EXPECT_TRUE(file_exists(name));
}

TEST(SysMutex, KilledHolderLeavesItsLockFileButNoMutex) {
  const std::string name = unique_name("server");
  Peer server({[&] { return osal_sysmutex_open(name.c_str(), 1) != nullptr; }});
  ASSERT_EQ(server.run(0), 1);
  EXPECT_EQ(osal_check_sysmutex(name.c_str()), 1);
  EXPECT_EQ(osal_sysmutex_open(name.c_str(), 1), nullptr);

  // The peer dies without closing, so the next checks must tell a leftover file from a live mutex,
  // and an owned open must succeed over that file.
  server.kill();
  EXPECT_TRUE(file_exists(name));
  EXPECT_EQ(osal_check_sysmutex(name.c_str()), 0);
  osal_sys_mutex m = osal_sysmutex_open(name.c_str(), 1);
  EXPECT_NE(m, nullptr);
  osal_sysmutex_close(m);
}

TEST(SysMutex, LockExcludesOtherHandlesAndIsTakenOverFromADeadOwner) {
  const std::string name = unique_name("m");
  osal_sys_mutex m = osal_sysmutex_open(name.c_str(), 0);
  ASSERT_NE(m, nullptr);
  // Assigned inside the peer process by action 0, which therefore has to run before actions 1 and
  // 2 use it.
  osal_sys_mutex peer_m = nullptr;
  Peer peer({[&] { return (peer_m = osal_sysmutex_open(name.c_str(), 0)) != nullptr; },
             [&] { return osal_sysmutex_lock(peer_m, 30); },
             [&] { return osal_sysmutex_lock(peer_m, -1); }});
  ASSERT_EQ(peer.run(0), 1);

  // A time-out of -1 waits without limit; here the mutex is free and the call returns at once.
  ASSERT_EQ(osal_sysmutex_lock(m, -1), 0);
  osal_timer_t t0;
  osal_timer_start(&t0);
  // The timer started before the request went out, so the measured time includes the round trip
  // and only a lower bound can be checked.
  EXPECT_EQ(peer.run(1), OSAL_WAIT_TIMEOUT);
  EXPECT_GE(elapsed_ms(t0), 30);
  osal_sys_mutex second = osal_sysmutex_open(name.c_str(), 0);  // another handle, same process
  // Ownership is tied to the handle here: the same thread locking through a second handle is shut
  // out, whereas relocking through the owning handle nests.
  EXPECT_EQ(osal_sysmutex_lock(second, 0), OSAL_WAIT_TIMEOUT);
  EXPECT_EQ(osal_sysmutex_unlock(m), 0);

  EXPECT_EQ(peer.run(2), 0);
  EXPECT_EQ(osal_sysmutex_lock(m, 0), OSAL_WAIT_TIMEOUT);
  peer.kill();  // dies owning it
  // The takeover reports plain 0, with no separate code for an abandoned mutex, and has up to 1000
  // ms to happen.
  EXPECT_EQ(osal_sysmutex_lock(m, 1000), 0);
  EXPECT_EQ(osal_sysmutex_unlock(m), 0);
  EXPECT_EQ(osal_sysmutex_unlock(m), 1);  // not held any more
  osal_sysmutex_close(second);
  osal_sysmutex_close(m);
}

TEST(SysMutex, NamesOutsideTheSharedFolderAreRefused) {
  // These names are empty, stand for a folder, or contain a slash, so joined to the shared folder
  // they would not name a file directly inside it.
  for (const char *bad : {"", ".", "..", "../escape", "a/b"}) {
    EXPECT_EQ(osal_sysmutex_open(bad, 0), nullptr) << bad;
    EXPECT_EQ(osal_check_sysmutex(bad), 0) << bad;
    EXPECT_EQ(osal_psysmutex_open(bad, 0), nullptr) << bad;
  }
  // 300 characters exceed the 255 bytes that common Linux file systems allow for one name.
  EXPECT_EQ(osal_sysmutex_open(std::string(300, 'x').c_str(), 0), nullptr);
}

// A link planted under a lock's name is never followed.
TEST(SysMutex, ALinkUnderTheNameIsNotFollowed) {
  const std::string name = unique_name("link"), folder = osal_get_tmp_folder();
  const std::string target = folder + name + ".target";
  // The link's target does not exist, so an open that followed the link and created a file would
  // make the target appear, which the last check looks for.
  ASSERT_EQ(symlink(target.c_str(), (folder + name).c_str()), 0);
  EXPECT_EQ(osal_sysmutex_open(name.c_str(), 1), nullptr);
  EXPECT_EQ(osal_psysmutex_open(name.c_str(), 1), nullptr);
  EXPECT_EQ(osal_check_sysmutex(name.c_str()), 0);
  EXPECT_FALSE(file_exists(name + ".target"));
}

// -------------------------------------------------- inter-process file lock

TEST(FileLock, SecondOwnedOpenIsRefusedUntilTheHolderClosesOrDies) {
  const std::string name = unique_name("V1234P5678_I0_B1A2");
  osal_psys_mutex peer_lock = nullptr;
  Peer peer({[&] { return (peer_lock = osal_psysmutex_open(name.c_str(), 1)) != nullptr; }});

  osal_psys_mutex mine = osal_psysmutex_open(name.c_str(), 1);
  ASSERT_NE(mine, nullptr);
  // fcntl record locks belong to a whole process, so on their own they would not refuse this
  // second open; the layer has to exclude it within the process too.
  EXPECT_EQ(osal_psysmutex_open(name.c_str(), 1), nullptr);  // same process
  EXPECT_EQ(peer.run(0), 0);                                 // another process
  EXPECT_EQ(osal_psysmutex_close(mine), 0);
  EXPECT_TRUE(file_exists(name));

  EXPECT_EQ(peer.run(0), 1);
  EXPECT_EQ(osal_psysmutex_open(name.c_str(), 1), nullptr);
  // The peer dies without unlocking, and its hold on the region must go with it, or the name would
  // stay blocked.
  peer.kill();
  mine = osal_psysmutex_open(name.c_str(), 1);
  EXPECT_NE(mine, nullptr);
  osal_psysmutex_close(mine);
}

TEST(FileLock, TimedLockOnARegionHeldElsewhereTimesOutAndLeavesTheRecordUsable) {
  const std::string name = unique_name("lock");
  Peer holder({[&] { return osal_psysmutex_open(name.c_str(), 1) != nullptr; }});
  ASSERT_EQ(holder.run(0), 1);

  // An unowned open takes no hold, so it succeeds while the region is held elsewhere; only the
  // lock call below has to wait.
  osal_psys_mutex m = osal_psysmutex_open(name.c_str(), 0);
  ASSERT_NE(m, nullptr);
  osal_timer_t t0;
  osal_timer_start(&t0);
  // The file lock reports expiry as OSAL_TIMEOUT, where the named mutex uses OSAL_WAIT_TIMEOUT.
  EXPECT_EQ(osal_psysmutex_lock(m, 40), OSAL_TIMEOUT);
  EXPECT_GE(elapsed_ms(t0), 40);

  holder.kill();
  EXPECT_EQ(osal_psysmutex_lock(m, 0), 0);  // the in-process mutex was left free
  // The refusal shows that the lock through m really took the region; after the unlock the same
  // open succeeds.
  EXPECT_EQ(osal_psysmutex_open(name.c_str(), 1), nullptr);
  EXPECT_EQ(osal_psysmutex_unlock(m), 0);
  osal_psys_mutex owned = osal_psysmutex_open(name.c_str(), 1);
  EXPECT_NE(owned, nullptr);
  osal_psysmutex_close(owned);
  osal_psysmutex_close(m);
}

TEST(FileLock, UnlockOfTheLastHoldFreesTheRegion) {
  const std::string name = unique_name("lock");
  osal_psys_mutex m = osal_psysmutex_open(name.c_str(), 1);  // one hold
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(osal_psysmutex_lock(m, -1), 0);  // two
  EXPECT_EQ(osal_psysmutex_unlock(m), 0);
  EXPECT_EQ(osal_psysmutex_open(name.c_str(), 1), nullptr);  // still held
  ASSERT_EQ(osal_psysmutex_lock(m, 0), 0);
  EXPECT_EQ(osal_psysmutex_unlock(m), 0);
  // Both lock calls are already matched by unlocks, and the open's own hold does not make this
  // thread an owner, so one more unlock gets EPERM.
  EXPECT_EQ(osal_psysmutex_unlock(m), EPERM);  // not held by this thread
  osal_psysmutex_close(m);
}

TEST(FileLockDeathTest, ANullRecordStopsWithTheInvariant) {
  // The pattern is matched against the message on standard error, so changing the condition's text
  // in the layer breaks this test. The DeathTest suffix makes GoogleTest run it ahead of the
  // ordinary tests.
  EXPECT_DEATH(osal_psysmutex_lock(nullptr, 0), "osal_win.*mutex!=NULL && mutex->fd >= 0");
}

// -------------------------------------------------------------- semaphores

TEST(Semaphore, CreateAndOpenRules) {
  const std::string name = unique_name("sem");
  EXPECT_EQ(osal_sem_open(name.c_str()), nullptr);
  // The count runs from 0 to 2, so these are the first values outside either end.
  for (int bad : {-1, 3}) EXPECT_EQ(osal_sem_create(name.c_str(), bad), nullptr) << bad;

  osal_sem_t s = osal_sem_create(name.c_str(), 1);
  ASSERT_NE(s, nullptr);
  // Create refuses an existing name even with a valid count; joining is left to open.
  EXPECT_EQ(osal_sem_create(name.c_str(), 0), nullptr);
  osal_sem_t peer_sem = nullptr;
  Peer peer({[&] { return (peer_sem = osal_sem_open(name.c_str())) != nullptr; },
             [&] { return osal_sem_post(peer_sem); },
             [&] { return osal_sem_create(name.c_str(), 0) != nullptr; }});
  EXPECT_EQ(peer.run(2), 0);
  ASSERT_EQ(peer.run(0), 1);

  EXPECT_EQ(peer.run(1), 0);  // count 2, the maximum
  // The count goes 1, then 2 by the peer's post; this post is refused with 1 and leaves it at 2,
  // so exactly two waits succeed before the third times out.
  EXPECT_EQ(osal_sem_post(s), 1);
  EXPECT_EQ(osal_sem_wait(s, 0), 0);
  EXPECT_EQ(osal_sem_wait(s, -1), 0);
  osal_timer_t t0;
  osal_timer_start(&t0);
  EXPECT_EQ(osal_sem_wait(s, 30), -1);
  EXPECT_GE(elapsed_ms(t0), 30);

  // It lasts while any process holds it, and not after.
  EXPECT_EQ(osal_sem_destroy(name.c_str(), s), 0);
  // The peer still has its handle, so the name can be opened again even after the creator
  // destroyed its own.
  osal_sem_t reopened = osal_sem_open(name.c_str());
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(osal_sem_close(reopened), 0);
  peer.kill();
  EXPECT_EQ(osal_sem_open(name.c_str()), nullptr);
  s = osal_sem_create(name.c_str(), 0);
  EXPECT_NE(s, nullptr);
  osal_sem_close(s);
}

// ----------------------------------------------------------- shared memory

TEST(SharedMemory, FirstOpenCreatesLaterOpensShareTheBytes) {
  const std::string name = unique_name("shm");
  osal_shmem h1 = nullptr, h2 = nullptr;
  int first = -1;
  auto *a = static_cast<char *>(osal_shmem_open(name.c_str(), 4096, &h1, &first));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(first, 1);
  // Fresh shared memory reads as zeros.
  EXPECT_EQ(a[0], 0);
  std::strcpy(a, "hello");

  // A later open may ask for less than the existing size: 1024 of 4096 bytes here.
  auto *b = static_cast<char *>(osal_shmem_open(name.c_str(), 1024, &h2, &first));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(first, 0);
  EXPECT_STREQ(b, "hello");
  EXPECT_EQ(osal_shmem_open(name.c_str(), 8192, nullptr, &first), nullptr);  // larger than it is

  Peer peer({[&] {
    int f = -1;
    osal_shmem h;
    char *p = static_cast<char *>(osal_shmem_open(name.c_str(), 4096, &h, &f));
    if (!p) return -1;
    std::strcpy(p, "peer");
    // Returning the flag lets the parent see 0 for joined, 1 for created and -1 for a failed open.
    // The mapping stays open until the peer is killed.
    return f;
  }});
  EXPECT_EQ(peer.run(0), 0);
  EXPECT_STREQ(a, "peer");
  EXPECT_NE(osal_shmem_close(h1, a), 0);
  EXPECT_NE(osal_shmem_close(h2, b), 0);

  peer.kill();  // the last holder is gone: a new open starts afresh
  a = static_cast<char *>(osal_shmem_open(name.c_str(), 4096, &h1, &first));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(a[0], 0);
  EXPECT_NE(osal_shmem_close(h1, a), 0);
}

}  // namespace

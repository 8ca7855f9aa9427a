// OS layer of the board host libraries: timers and absolute time-outs, the
// timed lock, the shared folder, microsecond sleep, program start, named
// system mutexes, named shared memory, named semaphores, the inter-process
// file lock and the Ctrl-C hook.
//
// Each board library links its own copy (static library, hidden symbols), so
// each keeps its own cached folder and Ctrl-C handler.
//
// Clocks: every time stamp and absolute time-out of this layer is taken on
// CLOCK_MONOTONIC, so wall-clock steps never shorten or stretch a wait. Use
// the absolute times with sem_clockwait / pthread_cond_clockwait on
// CLOCK_MONOTONIC, or with a condition variable whose attribute clock is
// CLOCK_MONOTONIC (pthread_condattr_setclock).
#ifndef QZR_OSAL_H
#define QZR_OSAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Time-out code of the layer's locks.
#define OSAL_TIMEOUT 138
// Time-out code of osal_sysmutex_lock.
#define OSAL_WAIT_TIMEOUT 258
// Size of the shared-folder path buffer, terminator included.
#define OSAL_MAX_PATH 260

// A time stamp: 32-bit seconds and microseconds of the monotonic clock.
typedef struct osal_timer_s {
  int32_t tv_sec;
  int32_t tv_usec;
} osal_timer_t;

typedef struct osal_sysmutex_s *osal_sys_mutex;  // named system mutex
typedef struct osal_shmem_s *osal_shmem;         // named shared memory
typedef struct osal_sem_s *osal_sem_t;           // named semaphore
// Inter-process lock on the first 4 bytes of a lock file in the shared folder.
typedef struct osal_psys_mutex_s osal_psys_mutex_t;
typedef osal_psys_mutex_t *osal_psys_mutex;

// ---- timers (32-bit results; the microsecond forms wrap after ~35 minutes)
void osal_timer_start(osal_timer_t *t);
int32_t osal_timer_us(const osal_timer_t *t0);
int32_t osal_timer_ms(const osal_timer_t *t0);
int32_t osal_timer_dif_us(const osal_timer_t *start, const osal_timer_t *end);
int32_t osal_timer_dif_ms(const osal_timer_t *start, const osal_timer_t *end);

// Absolute monotonic time now + delay, nanoseconds in 0..999999999.
// A negative delay gives a time one week (604800 s) ahead, 0 ns.
void osal_make_abs_delay(struct timespec *out, int delay_us);
void osal_make_abs_delay_ms(struct timespec *out, int delay_ms);

// Locks `lock`, giving up with OSAL_TIMEOUT once more than time_out_ms have
// passed since *tstart (the caller's start of its whole operation). A negative
// time-out waits without limit. Other try-lock errors are returned as they are.
int pthread_mutex_osaltimed_lock(pthread_mutex_t *lock, const osal_timer_t *tstart, int time_out_ms);

void osal_sleep_us(int64_t us);

// ---- shared folder and program start
// The shared writable folder with a trailing '/': $QZR_SHARED_DIR, else
// /var/tmp/qzr/; created when missing. Null on failure (the next call retries).
const char *osal_get_tmp_folder(void);

// Starts <path>/<name> detached (own session, working folder the shared
// folder, standard streams on /dev/null, no inherited descriptors). Does not
// wait for it; failures are only reported on standard error.
void osal_spawn_process(const char *path, const char *name);

// ---- named system mutexes (lock files in the shared folder)
// An owned open succeeds only for the creator of the mutex.
osal_sys_mutex osal_sysmutex_open(const char *name, int init_owner);
// 1 while some handle of that name is open anywhere on the machine, else 0.
int osal_check_sysmutex(const char *name);
// 0 when obtained (also from a dead owner), OSAL_WAIT_TIMEOUT, or -1 on failure.
// A negative time-out waits without limit. Recursive for the owning thread.
int osal_sysmutex_lock(osal_sys_mutex m, int time_out_ms);
int osal_sysmutex_unlock(osal_sys_mutex m);  // 0, or 1 on failure
int osal_sysmutex_close(osal_sys_mutex m);   // non-zero on success

// ---- named shared memory
// Creates or opens `name` with at least `size` bytes and maps it read-write.
// *first is 1 when this call created it. Null on failure.
void *osal_shmem_open(const char *name, size_t size, osal_shmem *phmem, int *first);
int osal_shmem_close(osal_shmem h, void *view);  // non-zero on success

// ---- named semaphores (maximum count 2)
osal_sem_t osal_sem_create(const char *name, int init_count);  // null if it exists
osal_sem_t osal_sem_open(const char *name);                    // null if absent
int osal_sem_wait(osal_sem_t s, int time_out_ms);  // 0, or -1 on time-out or failure
int osal_sem_post(osal_sem_t s);                   // 0, or 1 on failure
int osal_sem_close(osal_sem_t s);                  // 0, or 1 on failure
// Closes the handle and removes the name, so that it can be created anew.
int osal_sem_destroy(const char *name, osal_sem_t s);

// ---- inter-process file lock
osal_psys_mutex osal_psysmutex_open(const char *name, int init_owner);
int osal_psysmutex_lock(osal_psys_mutex m, int time_out_ms);  // 0, OSAL_TIMEOUT or an error
int osal_psysmutex_unlock(osal_psys_mutex m);                 // 0 or an error
int osal_psysmutex_close(osal_psys_mutex m);                  // 0

// ---- console
// Calls handler(0) on SIGINT and handler(1) on SIGQUIT, then lets the
// signal's default action run. 0 on success, 1 when refused.
int osal_set_ctrl_c(void (*handler)(int));

#ifdef __cplusplus
}
#endif

#endif  // QZR_OSAL_H

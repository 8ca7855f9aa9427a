// System services of the OS layer: the shared folder, program start, named
// system mutexes, shared memory and semaphores, the inter-process file lock
// and the Ctrl-C hook.
//
// Everything named lives either as a lock file in the shared folder or as a
// shared-memory object. Its presence is a shared open-file-description lock
// that every open handle holds: such locks belong to the open file, vanish
// with the last descriptor of a holder (also when it is killed), and conflict
// between two opens of one process, as the named objects of the original
// platform do. A file or object left behind by a dead process is therefore
// never taken for a live one.
#include "osal.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "osal_private.h"

namespace {

// ---------------------------------------------------------------- helpers

// Byte ranges of a lock file. The file lock takes bytes 0..3; a named system
// mutex of the same name keeps clear of them, as the two are separate kinds
// of object that may share a name.
constexpr off_t kFileLockStart = 0, kFileLockLen = 4;
constexpr off_t kPresenceByte = 4;  // shared by every open handle
constexpr off_t kOwnerByte = 5;     // exclusive while a handle owns the mutex

constexpr mode_t kAllRw = 0666;

// 0, or the errno of the request (EAGAIN for "held by another open file").
int region_lock(int fd, short type, off_t start, off_t len, bool wait) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EACCES ? EAGAIN : errno;
  }
}

// Takes an exclusive lock on the range, without limit for a negative time-out,
// else polling every microsecond until more than time_out_ms have passed since
// t0 (OSAL_TIMEOUT). 0, OSAL_TIMEOUT or an errno.
int region_lock_until(int fd, off_t start, off_t len, const osal_timer_t *t0, int time_out_ms) {
  if (time_out_ms < 0) return region_lock(fd, F_WRLCK, start, len, true);
  for (;;) {
    int rc = region_lock(fd, F_WRLCK, start, len, false);
    if (rc != EAGAIN) return rc;
    if (osal_timer_ms(t0) > time_out_ms) return OSAL_TIMEOUT;
    osal_sleep_us(1);
  }
}

// A name must be one plain file name: it must not reach outside the folder.
bool valid_name(const char *name) {
  return name && *name && !std::strchr(name, '/') && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

// "<shared folder><name>" into path; false for a bad name, a missing folder or
// a path that does not fit (a cut path would name another file).
bool shared_path(const char *name, char (&path)[OSAL_MAX_PATH]) {
  if (!valid_name(name)) return false;
  const char *folder = osal_get_tmp_folder();
  if (!folder) return false;
  int n = std::snprintf(path, sizeof path, "%s%s", folder, name);
  return n > 0 && size_t(n) < sizeof path;
}

int open_lock_file(const char *path) {
  return open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kAllRw);
}

// Joins the presence of the named object on fd. True when no other open file
// held it, i.e. this call made the object.
//
// The first opener holds the presence byte exclusively for a moment and then
// shares it; later openers wait out that moment, so "exists" is seen from the
// creator's first instant on.
int join_presence(int fd, off_t byte, bool *created) {
  int rc = region_lock(fd, F_WRLCK, byte, 1, false);
  if (rc == 0) {
    *created = true;
    return region_lock(fd, F_RDLCK, byte, 1, false);  // downgrade: cannot conflict
  }
  if (rc != EAGAIN) return rc;
  *created = false;
  return region_lock(fd, F_RDLCK, byte, 1, true);
}

// ------------------------------------------------------------ shared folder

pthread_mutex_t g_folder_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_folder_done{false};
char g_folder[OSAL_MAX_PATH];

// Creates every missing folder along path (which ends with '/').
int make_folders(char *path) {
  for (char *p = path + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    int rc = mkdir(path, 0777) == 0 || errno == EEXIST ? 0 : errno;
    *p = '/';
    if (rc) return rc;
  }
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int compute_folder(char (&out)[OSAL_MAX_PATH]) {
  const char *env = std::getenv("QZR_SHARED_DIR");
  const char *base = env && *env ? env : "/var/tmp/qzr/";
  size_t len = std::strlen(base);
  bool slash = base[len - 1] == '/';
  if (len + (slash ? 0 : 1) >= sizeof out) return ENAMETOOLONG;
  std::memcpy(out, base, len);
  if (!slash) out[len++] = '/';
  out[len] = '\0';
  return make_folders(out);
}

// ------------------------------------------------------------ shared memory

// One mapped shared-memory object, held open (its presence byte shared) from
// open to close. The last holder to close removes the name.
struct shm_obj {
  int fd;
  size_t size;
  void *view;
  char name[NAME_MAX + 1];
};

enum class shm_mode { create_or_open, create_only, open_only };

// Makes the object's posix name "/<name>"; false for a bad name.
bool shm_name(const char *name, char (&out)[NAME_MAX + 1]) {
  if (!valid_name(name)) return false;
  int n = std::snprintf(out, sizeof out, "/%s", name);
  return n > 0 && size_t(n) < sizeof out;
}

// Opens and maps the object. On creation (*first = true) it returns with the
// presence byte still exclusive and the memory zeroed: the caller sets it up
// and then calls shm_publish. Opening waits until a creator has published.
bool shm_attach(shm_obj *o, const char *name, size_t size, shm_mode mode, bool *first) {
  if (!shm_name(name, o->name) || size == 0) return false;
  for (;;) {
    int fd = shm_open(o->name, mode == shm_mode::open_only ? O_RDWR : O_RDWR | O_CREAT, kAllRw);
    if (fd < 0) return false;
    struct stat st;
    if (region_lock(fd, F_WRLCK, 0, 1, false) == 0) {
      // Nobody holds it: new, or left by processes that are gone.
      if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
      }
      if (st.st_nlink == 0) {  // its last holder removed it meanwhile
        close(fd);
        continue;
      }
      if (mode == shm_mode::open_only) {  // it does not exist as a live object
        shm_unlink(o->name);
        close(fd);
        return false;
      }
      if (ftruncate(fd, 0) != 0 || ftruncate(fd, off_t(size)) != 0) {
        close(fd);
        return false;
      }
      *first = true;
      o->size = size;
    } else {
      if (mode == shm_mode::create_only || region_lock(fd, F_RDLCK, 0, 1, true) != 0 ||
          fstat(fd, &st) != 0) {
        close(fd);
        return false;
      }
      if (st.st_nlink == 0) {  // its last holder removed it while we waited
        close(fd);
        continue;
      }
      if (size_t(st.st_size) < size) {  // smaller than the caller will touch
        close(fd);
        return false;
      }
      *first = false;
      o->size = size_t(st.st_size);
    }
    o->view = mmap(nullptr, o->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (o->view == MAP_FAILED) {
      close(fd);
      return false;
    }
    o->fd = fd;
    return true;
  }
}

bool shm_publish(shm_obj *o) { return region_lock(o->fd, F_RDLCK, 0, 1, false) == 0; }

// Unmaps and closes; the last holder removes the name. True on success.
bool shm_detach(shm_obj *o) {
  bool ok = munmap(o->view, o->size) == 0;
  if (region_lock(o->fd, F_WRLCK, 0, 1, false) == 0) shm_unlink(o->name);
  return close(o->fd) == 0 && ok;
}

// --------------------------------------------------------------- Ctrl-C hook

std::atomic<void (*)(int)> g_ctrl_handler{nullptr};
pthread_mutex_t g_ctrl_lock = PTHREAD_MUTEX_INITIALIZER;
bool g_ctrl_installed = false;
struct sigaction g_prev_int, g_prev_quit;

// Calls the stored handler with the console event type (0 Ctrl-C, 1
// Ctrl-Break), then hands the signal on: to the handler that was there before
// (another library's copy of this layer, or the host's), else to the default
// action, which ends the process.
void on_console_signal(int sig, siginfo_t *info, void *ctx) {
  int saved = errno;
  if (void (*h)(int) = g_ctrl_handler.load()) h(sig == SIGINT ? 0 : 1);
  const struct sigaction &prev = sig == SIGINT ? g_prev_int : g_prev_quit;
  if (prev.sa_flags & SA_SIGINFO) {
    prev.sa_sigaction(sig, info, ctx);
  } else if (prev.sa_handler == SIG_DFL) {
    signal(sig, SIG_DFL);
    raise(sig);  // delivered with its default action once this handler returns
  } else if (prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
  }
  errno = saved;
}

}  // namespace

// Record of a named system mutex. Ownership belongs to a thread and nests, so
// threads of one process exclude each other through the recursive `lock`
// before they compete with other processes for the owner byte.
struct osal_sysmutex_s {
  int fd;
  pthread_mutex_t lock;
  std::atomic<pid_t> owner;  // thread holding the mutex, 0 for none
  int depth;                 // nested holds of that thread
};

// Record of the inter-process file lock.
struct osal_psys_mutex_s {
  int fd;                    // open lock file, >= 0 while the record is valid
  char *name;                // full path of the lock file
  std::atomic<int> locked;   // holds of the file region by this record
  pthread_mutex_t lock;      // serialises the threads of this process
  std::atomic<pid_t> holder;  // thread holding `lock`, 0 for none
};

struct osal_shmem_s {
  shm_obj obj;
};

// The shared part of a named semaphore. Posts are serialised so that the
// count never passes its maximum; the lock is robust, so a poster that dies
// holding it does not block the others.
struct sem_block {
  sem_t sem;
  pthread_mutex_t post_lock;
};

struct osal_sem_s {
  shm_obj obj;
  sem_block *block() { return static_cast<sem_block *>(obj.view); }
  sem_t *sem() { return &block()->sem; }
};

extern "C" {

// ------------------------------------------------------------ shared folder

const char *osal_get_tmp_folder(void) {
  if (g_folder_done.load(std::memory_order_acquire)) return g_folder;
  pthread_mutex_lock(&g_folder_lock);
  if (!g_folder_done.load(std::memory_order_relaxed)) {
    char path[OSAL_MAX_PATH];
    int rc = compute_folder(path);
    if (rc != 0) {
      pthread_mutex_unlock(&g_folder_lock);
      OSAL_ERR("SHGetFolderPath fail %d\n", rc);
      return nullptr;
    }
    std::memcpy(g_folder, path, sizeof path);
    g_folder_done.store(true, std::memory_order_release);
  }
  pthread_mutex_unlock(&g_folder_lock);
  return g_folder;
}

// ------------------------------------------------------------ program start

void osal_spawn_process(const char *path, const char *name) {
  char cmd[1024];
  int n = std::snprintf(cmd, sizeof cmd, "%s/%s", path ? path : "", name ? name : "");
  if (n < 0 || size_t(n) >= sizeof cmd) {
    OSAL_ERR(" error start process %s\n\n", cmd);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (const char *folder = osal_get_tmp_folder()) posix_spawn_file_actions_addchdir_np(&fa, folder);
  // Its own session, clean signal state: nothing of the caller's console or
  // signal set-up reaches the program.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char *argv[] = {cmd, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, cmd, &fa, &attr, argv, environ) != 0) OSAL_ERR(" error start process %s\n\n", cmd);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
}

// ---------------------------------------------------- named system mutexes

osal_sys_mutex osal_sysmutex_open(const char *name, int init_owner) {
  char path[OSAL_MAX_PATH];
  int fd = shared_path(name, path) ? open_lock_file(path) : -1;
  bool created = false;
  if (fd < 0 || join_presence(fd, kPresenceByte, &created) != 0) {
    if (fd >= 0) close(fd);
    OSAL_ERR("fail to open mutex name %s owned=%d\n", name ? name : "(null)", init_owner);
    return nullptr;
  }
  if (init_owner && !created) {
    close(fd);
    OSAL_ERR("exclusive owner required and mutex '%s' already exist \n", name);
    return nullptr;
  }
  osal_sys_mutex m = new (std::nothrow) osal_sysmutex_s;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (!m || pthread_mutex_init(&m->lock, &attr) != 0) {
    pthread_mutexattr_destroy(&attr);
    delete m;
    close(fd);
    OSAL_ERR("fail to open mutex name %s owned=%d\n", name, init_owner);
    return nullptr;
  }
  pthread_mutexattr_destroy(&attr);
  m->fd = fd;
  m->owner = 0;
  m->depth = 0;
  // The creator is alone with the mutex, so taking it cannot wait.
  if (init_owner && osal_sysmutex_lock(m, 0) != 0) {
    osal_sysmutex_close(m);
    return nullptr;
  }
  return m;
}

int osal_check_sysmutex(const char *name) {
  char path[OSAL_MAX_PATH];
  if (!shared_path(name, path)) return 0;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kPresenceByte;
  fl.l_len = 1;
  int exists = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return exists;
}

int osal_sysmutex_lock(osal_sys_mutex m, int time_out_ms) {
  if (!m) {
    OSAL_ERR("fail to acquire system lock code %x\n", -1);
    return -1;
  }
  osal_timer_t t0;
  osal_timer_start(&t0);
  int rc = pthread_mutex_osaltimed_lock(&m->lock, &t0, time_out_ms);
  if (rc == 0 && m->depth == 0) {
    rc = region_lock_until(m->fd, kOwnerByte, 1, &t0, time_out_ms);
    if (rc != 0) pthread_mutex_unlock(&m->lock);
  }
  if (rc != 0) {
    rc = rc == OSAL_TIMEOUT ? OSAL_WAIT_TIMEOUT : -1;
    OSAL_ERR("fail to acquire system lock code %x\n", rc);
    return rc;
  }
  m->depth++;
  m->owner = gettid();
  return 0;
}

int osal_sysmutex_unlock(osal_sys_mutex m) {
  if (!m || m->owner != gettid()) {
    OSAL_ERR("fail to release system lock\n");
    return 1;
  }
  int rc = 0;
  if (--m->depth == 0) {
    rc = region_lock(m->fd, F_UNLCK, kOwnerByte, 1, false);
    m->owner = 0;
  }
  pthread_mutex_unlock(&m->lock);
  if (rc != 0) {
    OSAL_ERR("fail to release system lock\n");
    return 1;
  }
  return 0;
}

int osal_sysmutex_close(osal_sys_mutex m) {
  if (!m) {
    OSAL_ERR("fail to close and release mutex %p\n", static_cast<void *>(m));
    return 0;
  }
  // Never destroy a held mutex: release the caller's own holds, wait for
  // another thread's.
  pthread_mutex_lock(&m->lock);
  int holds = 1;
  if (m->owner == gettid()) {
    holds += m->depth;
    m->depth = 0;
    m->owner = 0;
  }
  while (holds--) pthread_mutex_unlock(&m->lock);
  pthread_mutex_destroy(&m->lock);
  int rc = close(m->fd);  // drops the presence and any ownership
  if (rc != 0) OSAL_ERR("fail to close and release mutex %p\n", static_cast<void *>(m));
  delete m;
  return rc == 0 ? 1 : 0;
}

// ------------------------------------------------------------ shared memory

void *osal_shmem_open(const char *name, size_t size, osal_shmem *phmem, int *first) {
  osal_shmem h = new (std::nothrow) osal_shmem_s;
  bool created = false;
  if (!h || !shm_attach(&h->obj, name, size, shm_mode::create_or_open, &created)) {
    delete h;
    return nullptr;
  }
  if (created && !shm_publish(&h->obj)) {
    shm_detach(&h->obj);
    delete h;
    return nullptr;
  }
  if (phmem) *phmem = h;
  if (first) *first = created ? 1 : 0;
  return h->obj.view;
}

int osal_shmem_close(osal_shmem h, void *view) {
  if (!h || view != h->obj.view) return 0;
  bool ok = shm_detach(&h->obj);
  delete h;
  return ok ? 1 : 0;
}

// ------------------------------------------------------- named semaphores

namespace {
constexpr int kSemMaxCount = 2;
}

osal_sem_t osal_sem_create(const char *name, int init_count) {
  if (init_count < 0 || init_count > kSemMaxCount) return nullptr;
  osal_sem_t s = new (std::nothrow) osal_sem_s;
  bool created = false;
  if (!s || !shm_attach(&s->obj, name, sizeof(sem_block), shm_mode::create_only, &created)) {
    delete s;
    return nullptr;
  }
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  bool ready = pthread_mutex_init(&s->block()->post_lock, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (!ready || sem_init(s->sem(), 1, unsigned(init_count)) != 0 || !shm_publish(&s->obj)) {
    shm_detach(&s->obj);
    delete s;
    return nullptr;
  }
  return s;
}

osal_sem_t osal_sem_open(const char *name) {
  osal_sem_t s = new (std::nothrow) osal_sem_s;
  bool created = false;
  if (!s || !shm_attach(&s->obj, name, sizeof(sem_block), shm_mode::open_only, &created)) {
    delete s;
    return nullptr;
  }
  return s;
}

int osal_sem_wait(osal_sem_t s, int time_out_ms) {
  if (!s) return -1;
  int rc;
  if (time_out_ms < 0) {
    while ((rc = sem_wait(s->sem())) != 0 && errno == EINTR) {
    }
  } else {
    timespec until;
    osal_make_abs_delay_ms(&until, time_out_ms);
    while ((rc = sem_clockwait(s->sem(), CLOCK_MONOTONIC, &until)) != 0 && errno == EINTR) {
    }
  }
  return rc == 0 ? 0 : -1;
}

int osal_sem_post(osal_sem_t s) {
  if (!s) return 1;
  pthread_mutex_t *lock = &s->block()->post_lock;
  int rc = pthread_mutex_lock(lock);
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(lock);
  if (rc != 0) return 1;
  int value = 0;
  rc = sem_getvalue(s->sem(), &value) != 0 || value >= kSemMaxCount || sem_post(s->sem()) != 0;
  pthread_mutex_unlock(lock);
  return rc;
}

int osal_sem_close(osal_sem_t s) {
  if (!s) return 1;
  bool ok = shm_detach(&s->obj);
  delete s;
  return ok ? 0 : 1;
}

int osal_sem_destroy(const char *, osal_sem_t s) { return osal_sem_close(s); }

// ------------------------------------------------- inter-process file lock

osal_psys_mutex osal_psysmutex_open(const char *name, int init_owner) {
  osal_psys_mutex mutex = new (std::nothrow) osal_psys_mutex_t;
  if (!mutex) return nullptr;
  int rc = pthread_mutex_init(&mutex->lock, nullptr);
  if (rc != 0) {
    OSAL_ERR("pthread_mutex_init fail %d\n", rc);
    delete mutex;
    return nullptr;
  }
  char path[OSAL_MAX_PATH];
  int fd = -1;
  if (!valid_name(name)) {
    OSAL_ERR("invalid lock name '%s'\n", name ? name : "(null)");
  } else if (shared_path(name, path)) {
    fd = open_lock_file(path);
  }
  // Owned: only when nobody, in this process or another, holds the region.
  // The region stays held by the record; its in-process mutex stays free, so
  // that any thread may lock, unlock or close it later.
  if (fd >= 0 && init_owner && region_lock(fd, F_WRLCK, kFileLockStart, kFileLockLen, false) != 0) {
    close(fd);
    fd = -1;
  }
  char *copy = fd >= 0 ? strdup(path) : nullptr;
  if (!copy) {
    if (fd >= 0) close(fd);
    pthread_mutex_destroy(&mutex->lock);
    delete mutex;
    return nullptr;
  }
  mutex->fd = fd;
  mutex->name = copy;
  mutex->locked = init_owner ? 1 : 0;
  mutex->holder = 0;
  return mutex;
}

int osal_psysmutex_lock(osal_psys_mutex mutex, int time_out_ms) {
  assert(mutex!=NULL && mutex->fd >= 0);
  // A second lock by the holding thread would wait for itself.
  if (mutex->holder == gettid()) return EDEADLK;
  osal_timer_t t0;
  osal_timer_start(&t0);
  int rc = pthread_mutex_osaltimed_lock(&mutex->lock, &t0, time_out_ms);
  if (rc != 0) return rc;
  rc = region_lock_until(mutex->fd, kFileLockStart, kFileLockLen, &t0, time_out_ms);
  if (rc != 0) {
    pthread_mutex_unlock(&mutex->lock);
    return rc;
  }
  mutex->locked++;
  mutex->holder = gettid();
  return 0;
}

int osal_psysmutex_unlock(osal_psys_mutex mutex) {
  assert(mutex!=NULL && mutex->fd >= 0);
  // Only the locking thread may release the in-process mutex.
  if (mutex->holder != gettid()) return EPERM;
  int rc = 0;
  // The region is one lock however often this record took it: it is released
  // with the last hold (an owned open counts as one).
  if (mutex->locked == 1) rc = region_lock(mutex->fd, F_UNLCK, kFileLockStart, kFileLockLen, false);
  if (rc == 0) mutex->locked--;
  mutex->holder = 0;
  pthread_mutex_unlock(&mutex->lock);
  return rc;
}

int osal_psysmutex_close(osal_psys_mutex mutex) {
  assert(mutex!=NULL && mutex->fd >= 0);
  // Never destroy a held mutex: take over the caller's own hold, or wait for
  // another thread's to end.
  if (mutex->holder == gettid())
    mutex->holder = 0;
  else
    pthread_mutex_lock(&mutex->lock);
  pthread_mutex_unlock(&mutex->lock);
  pthread_mutex_destroy(&mutex->lock);
  close(mutex->fd);  // releases a region still held; the file stays
  mutex->fd = -1;
  free(mutex->name);
  delete mutex;
  return 0;
}

// ----------------------------------------------------------------- console

int osal_set_ctrl_c(void (*handler)(int)) {
  g_ctrl_handler.store(handler);
  pthread_mutex_lock(&g_ctrl_lock);
  int rc = 0;
  if (!g_ctrl_installed) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_console_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGQUIT);
    if (sigaction(SIGINT, &sa, &g_prev_int) != 0) {
      rc = 1;
    } else if (sigaction(SIGQUIT, &sa, &g_prev_quit) != 0) {
      sigaction(SIGINT, &g_prev_int, nullptr);
      rc = 1;
    } else {
      g_ctrl_installed = true;
    }
  }
  pthread_mutex_unlock(&g_ctrl_lock);
  return rc;
}

}  // extern "C"

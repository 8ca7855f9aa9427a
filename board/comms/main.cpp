// Board-server client: server start, board list, binding and the request path.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "hc_clt.h"
#include "osal.h"
#include "qzr_cmsg.h"
#include "sock_win32.h"

// Keeps the client's connections to the board server and runs requests over them. Start-up
// launches the server if its system mutex is absent. An enumeration on an unbound connection fills
// the board list; connecting to a board then turns that same connection into the board's own,
// starts its reader and lists it so that later instances can share it. A request is sent under the
// connection lock, and its sender sleeps until a reply, a closed connection or the deadline ends
// the wait. Where both locks are needed, the main lock is taken before the connection lock.
#define SRV_MUTEX_NAME "QZR_SERVICE_MAIN_MUTEX"
#define SRV_PATH_FILE "/etc/nalvora/qzr/service_path"
#define SRV_DST 0xFEu
#define MSG_MAGIC 0xDEAD5A0Fu
#define SRV_CMD_ENUM 1u
#define SRV_CMD_BRD 2u
#define DEFAULT_WAIT_MS 10000

typedef struct {
  int id;
  int portno;
  char name[32];
} g_brd_ids_t;

tracked_t g_track;

static pthread_mutex_t main_lock = PTHREAD_MUTEX_INITIALIZER;
static tq_node_t clt_list = {&clt_list, &clt_list};
// Connection used for enumeration and not yet bound to a board. Binding empties it, so the next
// new board needs a fresh enumeration.
static hc_clt_t *g_clt;
static g_brd_ids_t g_brds[HC_MAX_BRDS];
// 0 stands both for no list yet and for an empty one; either way the next lookup enumerates again.
static int g_brd_cnt;
static uint32_t g_clt_no;
static int g_con_cnt;
static std::atomic<int> g_wait_ms{DEFAULT_WAIT_MS};

static long long mono_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Milliseconds since the first call; g_init makes one early so that log times count from start-up.
double trace_ms(void) {
  static const long long t0 = mono_us();
  return (double)(mono_us() - t0) / 1000.0;
}

int clt_wait_ms(void) { return g_wait_ms.load(std::memory_order_relaxed); }

static void wr32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
static uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// ---------------------------------------------------------------- start-up

// The folder of the board server: the environment's QZR_SERVICE_PATH, else
// the first line of the installation's settings file. Empty = not installed.
static void _get_install_folder(char *folder, size_t sz) {
  folder[0] = 0;
  const char *env = getenv("QZR_SERVICE_PATH");
  char line[PATH_MAX + 2] = "";
  if (env && env[0]) {
    snprintf(line, sizeof(line), "%s", env);
  } else {
    FILE *f = fopen(SRV_PATH_FILE, "re");
    if (!f) {
      fprintf(stderr, "[E] osal %s line %dservice path not set (QZR_SERVICE_PATH, %s)\n", __func__,
              __LINE__, SRV_PATH_FILE);
      return;
    }
    if (!fgets(line, sizeof(line), f)) line[0] = 0;
    fclose(f);
  }
  line[strcspn(line, "\r\n")] = 0;
  // A path cut to fit would name another program: refuse it instead.
  if (strlen(line) >= sz) {
    fprintf(stderr, "[E] osal %s line %dservice path too long (%zu)\n", __func__, __LINE__,
            strlen(line));
    return;
  }
  memcpy(folder, line, strlen(line) + 1);
}

static void start_service(void) {
  if (osal_check_sysmutex(SRV_MUTEX_NAME)) return;
  char folder[260];
  _get_install_folder(folder, sizeof(folder));
  if (!folder[0]) return;  // not installed: nothing to start, connecting fails
  osal_spawn_process(folder, "qzr_hsrv");
  // Polls up to 101 times, 10 ms apart, so about one second. Running out is not reported here;
  // connecting shows whether the server is up.
  for (int i = 0; i < 101; i++) {
    if (osal_check_sysmutex(SRV_MUTEX_NAME)) return;
    osal_sleep_us(10000);
  }
}

int g_init(void) {
  trace_ms();
  const char *w = getenv("QZR_COMMS_TIMEOUT_MS");
  if (w && w[0]) {
    char *end = NULL;
    long v = strtol(w, &end, 10);
    // The whole text must be a positive number: "500" is taken, while "500ms" stops at the m and
    // leaves the default. The upper bound of 2147483 keeps the wait within int range when turned
    // into microseconds.
    if (end && *end == 0 && v > 0 && v <= INT_MAX / 1000) g_wait_ms.store((int)v);
  }
  start_service();
  sock_init();
  return 0;
}

int g_fini(void) { return sock_fini(); }

int get_main_lock(void) { return pthread_mutex_lock(&main_lock); }
void put_main_lock(void) { pthread_mutex_unlock(&main_lock); }

// ---------------------------------------------------------------- enumeration

static int scan_int(const char *p, int *out) {
  char *end = NULL;
  // strtol sets errno only on failure, so an old ERANGE would otherwise be taken for this call's.
  errno = 0;
  long v = strtol(p, &end, 10);
  if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return -1;
  *out = (int)v;
  return 0;
}

// Reads a board count followed by entries that each start with a colon and an id. For "2:5:1" got
// becomes 5, 1; id 1 takes position 1 and id 5 the free position 2, so ids is 1, 5. On an error
// *cnt stays 0 and ids is not written.
int enum_parse_text(int clt_no, const char *txt, int32_t *ids, int max, int *cnt) {
  int n = 0;
  *cnt = 0;
  if (scan_int(txt, &n) != 0 || n < 0) {
    fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d parse error board number scanf %d v= %d\n",
            trace_ms(), clt_no, __func__, __LINE__, 0, n);
    return 0x2000A;
  }
  int32_t got[HC_MAX_BRDS];
  int stored = 0;
  const char *p = txt;
  for (int i = 0; i < n && stored < max && stored < HC_MAX_BRDS; i++) {
    p = strchr(p, ':');
    if (!p) {
      fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d parse error on board entry %d : not found\n",
              trace_ms(), clt_no, __func__, __LINE__, i);
      return 0x2000B;
    }
    p++;
    int id;
    if (scan_int(p, &id) != 0) {
      fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d parse error on board entry id %d %s\n",
              trace_ms(), clt_no, __func__, __LINE__, i, p);
      return 0x2000C;
    }
    // A negative id is left out, so *cnt may end up below the announced count.
    if (id < 0) continue;
    got[stored++] = id;
  }
  // Callers pass either a position (1..n) or a server id back; a board whose
  // server id is a valid position takes that position, so that both readings
  // of such a value name the same board.
  int placed[HC_MAX_BRDS] = {0};
  int used[HC_MAX_BRDS] = {0};
  for (int i = 0; i < stored; i++) {
    int v = got[i];
    if (v >= 1 && v <= stored && !placed[v - 1]) {
      ids[v - 1] = v;
      placed[v - 1] = 1;
      used[i] = 1;
    }
  }
  int slot = 0;
  for (int i = 0; i < stored; i++) {
    if (used[i]) continue;
    while (placed[slot]) slot++;
    ids[slot] = got[i];
    placed[slot] = 1;
  }
  *cnt = stored;
  return 0;
}

// One enumeration exchange on a connection without reader: the reply is
// read until it is whole, bounded by the wait setting.
static int _board_enum(hc_clt_t *clt, char *txt) {
  uint8_t cmd[20];
  wr32(cmd + 8, 0);
  wr32(cmd + 12, SRV_DST);
  wr32(cmd + 16, SRV_CMD_ENUM);
  int rc = clt_fmt_send_dmsg(clt, cmd, 20);
  if (rc != 0) {
    fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d send msg #%d len %d rc=%d\n", trace_ms(), clt->no,
            __func__, __LINE__, 0, 20, rc);
    return 0x20009;
  }
  lk_buf_t *b = &clt->lkbuf;
  // A fixed end time, so a reply that trickles in cannot extend the wait with each piece.
  long long end = mono_us() + (long long)clt_wait_ms() * 1000;
  int len = 0;
  for (;;) {
    // 1 means a whole message of len bytes is at the front of the buffer; 0 asks for more bytes.
    rc = hc_clt_take_msg(clt, &len);
    if (rc == -0x80001) return 0x2001B;
    if (rc < 0) return 0x2001A;
    if (rc == 1) break;
    long long left = (end - mono_us()) / 1000;
    int r = left > 0 ? sock_wait_readable(clt->fd, (int)left) : 0;
    ssize_t n = -1;
    if (r > 0) {
      do {
        n = recv(clt->fd, b->data + b->top, (size_t)(b->len - b->top), 0);
      } while (n < 0 && errno == EINTR);
    }
    if (r == 0) {
      // Said as a request's wait that ran out is: the enumeration is msg #0.
      fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d no reply to msg #%d after %d ms\n", trace_ms(),
              clt->no, __func__, __LINE__, 0, clt_wait_ms());
      return 0x20009;
    }
    if (n <= 0) {
      fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d read msg %d\n", trace_ms(), clt->no, __func__,
              __LINE__, (int)n);
      return 0x20009;
    }
    b->top += (int)n;
    b->n_rd++;
  }
  // The text starts after a 24-byte reply header, so anything shorter cannot carry one.
  if (len < 24) return 0x2001A;
  if (rd32(b->data + 8) != 0 || rd32(b->data + 12) != SRV_DST) {
    fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d dst id mismatch\n", trace_ms(), clt->no, __func__,
            __LINE__);
    return rd32(b->data + 8) != 0 ? 0x2001D : 0x2001E;
  }
  memcpy(txt, b->data + 24, (size_t)(len - 24));
  txt[len - 24] = 0;
  hc_clt_drop_front(b, len);
  return 0;
}

static void drop_enum_clt(void) {
  hc_clt_free(g_clt);
  g_clt = NULL;
  g_brd_cnt = 0;
}

// Needs the main lock. It reuses an unbound connection if one is left, otherwise opens one. A
// success may still leave an empty list, with g_clt kept.
int run_enum(void) {
  int rc;
  if (!g_clt) {
    g_con_cnt++;
    g_clt = hc_clt_new(0);
    if (!g_clt) {
      fprintf(stderr, "%8.1f [E]top\t%-25s %4d fail to alloc mem for client\n", trace_ms(),
              __func__, __LINE__);
      return 0x20001;
    }
    rc = _clt_connect(g_clt, "localhost", HC_SRV_PORT);
    if (rc != 0) {
      drop_enum_clt();
      return rc;
    }
  }
  g_brd_cnt = 0;
  static char txt[HC_CLT_MAX_PAYLOAD + 1];  // main_lock held
  rc = _board_enum(g_clt, txt);
  int32_t ids[HC_MAX_BRDS];
  int cnt = 0;
  if (rc == 0) rc = enum_parse_text(g_clt->no, txt, ids, HC_MAX_BRDS, &cnt);
  if (rc != 0) {
    drop_enum_clt();
    return rc;
  }
  for (int i = 0; i < cnt; i++) {
    memset(&g_brds[i], 0, sizeof(g_brds[i]));
    g_brds[i].id = ids[i];
  }
  g_brd_cnt = cnt;
  return 0;
}

int g_brd_count(void) { return g_brd_cnt; }

static int ensure_list(const char *fn, int line) {
  if (g_brd_cnt != 0) return 0;
  fprintf(stderr, "%8.1f [E]top\t%-25s %4d claiming for id enum without prior successful enum\n",
          trace_ms(), fn, line);
  return run_enum();
}

// entry counts from 0, unlike the positions of map_board_id, which count from 1. An entry out of
// range sets *id to -1; a failed enumeration leaves *id as it was.
int get_enum_entry(int entry, int32_t *id) {
  pthread_mutex_lock(&main_lock);
  int rc = ensure_list(__func__, __LINE__);
  if (rc == 0) {
    if (entry < 0 || entry >= g_brd_cnt) {
      *id = -1;
      rc = 0x20025;
    } else {
      *id = g_brds[entry].id;
    }
  }
  pthread_mutex_unlock(&main_lock);
  return rc;
}

// Takes the main lock itself, so the caller must not hold it. With the list 1, 5: value 2 is a
// position and gives 5, value 5 is beyond the list and matches the id 5, value 3 matches nothing
// and returns 0x20025. 0 is passed on as any board.
int map_board_id(uint32_t board_id, int32_t *srv_id) {
  if (board_id == 0) {
    *srv_id = 0;
    return 0;
  }
  // Passed on unchecked against the list; cltinst_board_connect looks it up, and refuses values
  // that turn negative in the cast.
  if (board_id > 254) {
    *srv_id = (int32_t)board_id;
    return 0;
  }
  pthread_mutex_lock(&main_lock);
  int rc = ensure_list(__func__, __LINE__);
  if (rc == 0) {
    // Positions first; a value beyond the list can only be a server id. The
    // list order makes both readings agree for values inside it.
    if ((int)board_id <= g_brd_cnt) {
      *srv_id = g_brds[board_id - 1].id;
    } else {
      rc = 0x20025;
      *srv_id = -1;
      for (int i = 0; i < g_brd_cnt; i++)
        if (g_brds[i].id == (int)board_id) {
          *srv_id = (int32_t)board_id;
          rc = 0;
        }
    }
  }
  pthread_mutex_unlock(&main_lock);
  return rc;
}

// ---------------------------------------------------------------- instances

int cltinst_set_clt(hc_cltinst_t *inst, hc_clt_t *clt) {
  // Stays locked on return: the caller must release clt->lock.
  pthread_mutex_lock(&clt->lock);
  clt->ref_cnt++;
  if (++clt->inst_next == 0) clt->inst_next = 1;
  inst->id = (int)clt->inst_next;
  inst->clt = clt;
  inst->state = cltinst_state_connected;
  return 0;
}

// Joins a bound connection unless its stream already ended (any-board case).
static int share_clt(hc_cltinst_t *inst, hc_clt_t *clt, int need_open) {
  // The connection stays alive across the unlock below because the caller holds the main lock,
  // which the removal from clt_list also needs.
  pthread_mutex_lock(&clt->lock);
  int ok = !need_open || !clt->closed;
  pthread_mutex_unlock(&clt->lock);
  if (!ok) return 0;
  cltinst_set_clt(inst, clt);
  pthread_mutex_unlock(&clt->lock);
  return 1;
}

// Undoes a failed bind. The lock is released before the join, since a reader waiting for it could
// never finish.
static void drop_bound_clt(hc_cltinst_t *inst, hc_clt_t *clt) {
  pthread_mutex_lock(&clt->lock);
  clt->abort.store(1);
  hc_clt_shut(clt);
  clt->ref_cnt = 0;
  pthread_mutex_unlock(&clt->lock);
  clt_reader_join(clt);
  hc_clt_free(clt);
  inst->clt = NULL;
  inst->state = cltinst_state_reset;
}

static int cltinst_brd_bind(hc_cltinst_t *inst) {
  hc_clt_t *clt = inst->clt;
  int rc;
  // The reader must run before the bind command, whose reply it delivers.
  if (clt_reader_start(clt) != 0) {
    fprintf(stderr, "%8.1f [E]clt.%d.%d\t%-25s %4d thread create  %d\n", trace_ms(), clt->no,
            inst->id, __func__, __LINE__, errno);
    return 0x20011;
  }
  char txt[16];
  int n = snprintf(txt, sizeof(txt), "%d", (int)clt->brd_id);
  // The terminator is sent along: id 12 goes out as 3 bytes.
  rc = brd_clt_service_cmd(inst, SRV_CMD_BRD, txt, n + 1);
  if (rc != 0) {
    fprintf(stderr, "%8.1f [E]clt.%d.%d\t%-25s %4d bind fail rc=%x %s\n", trace_ms(), clt->no,
            inst->id, __func__, __LINE__, rc, cmsg_get_errstring(rc));
    return rc;
  }
  // Listed only once bound, so no other instance joins a connection that has no board yet.
  tq_push_front(&clt_list, &clt->clt_node);
  return 0;
}

// Looks for a bound connection to join before it uses up the enumeration one. Success returns with
// the main lock held, and the caller must release it with put_main_lock; each error returns with
// it free.
int cltinst_board_connect(int32_t brd_id, hc_cltinst_t *inst) {
  if (brd_id < 0) return 0x20003;
  pthread_mutex_lock(&main_lock);
  int rc;
  if (brd_id == 0) {
    for (tq_node_t *n = clt_list.next; n != &clt_list; n = n->next) {
      hc_clt_t *c = TQ_ENTRY(n, hc_clt_t, clt_node);
      if (c->brd_id > 0 && share_clt(inst, c, 1)) return 0;
    }
    if (!g_clt || g_brd_cnt == 0) {
      rc = run_enum();
      if (rc != 0) {
        pthread_mutex_unlock(&main_lock);
        return rc;
      }
    }
    if (g_brd_cnt == 0) {
      fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d auto select : no board @%p cnt %d\n", trace_ms(),
              0, __func__, __LINE__, (void *)g_clt, g_brd_cnt);
      pthread_mutex_unlock(&main_lock);
      return 0x2000F;
    }
    brd_id = g_brds[0].id;
  } else {
    for (tq_node_t *n = clt_list.next; n != &clt_list; n = n->next) {
      hc_clt_t *c = TQ_ENTRY(n, hc_clt_t, clt_node);
      if (c->brd_id == brd_id && share_clt(inst, c, 0)) return 0;
    }
    if (!g_clt) {
      rc = run_enum();
      if (rc != 0) {
        pthread_mutex_unlock(&main_lock);
        return rc;
      }
    }
  }
  if (g_brd_cnt == 0 || !g_clt) {
    fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d no brd at all to connect id %d \n", trace_ms(), 0,
            __func__, __LINE__, brd_id);
    pthread_mutex_unlock(&main_lock);
    return 0x2000F;
  }
  int found = 0;
  for (int i = 0; i < g_brd_cnt; i++) found |= g_brds[i].id == brd_id;
  if (!found) {
    fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d brd id %d not currenlty connect\n", trace_ms(), 0,
            __func__, __LINE__, brd_id);
    pthread_mutex_unlock(&main_lock);
    return 0x20010;
  }
  // The enumeration connection becomes the board's own; ownership moves from g_clt to the
  // instances counted in ref_cnt.
  hc_clt_t *clt = g_clt;
  g_clt = NULL;
  if (++g_clt_no == 0) g_clt_no = 1;
  clt->no = (int)g_clt_no;
  clt->brd_id = brd_id;
  clt->ref_cnt = 0;
  cltinst_set_clt(inst, clt);
  // Released before binding, because the bind command goes through cltinst_do_msg, which takes
  // this lock.
  pthread_mutex_unlock(&clt->lock);
  rc = cltinst_brd_bind(inst);
  if (rc != 0) {
    drop_bound_clt(inst, clt);
    pthread_mutex_unlock(&main_lock);
    return rc;
  }
  return 0;
}

int cltinst_disconnect(hc_cltinst_t *inst) {
  pthread_mutex_lock(&main_lock);
  hc_clt_t *clt = inst->clt;
  if (!clt) {
    pthread_mutex_unlock(&main_lock);
    return 0;
  }
  pthread_mutex_lock(&clt->lock);
  for (tq_node_t *n = clt->msg_tq.next; n != &clt->msg_tq;) {
    hc_clt_msg_t *m = TQ_ENTRY(n, hc_clt_msg_t, msg_node);
    // Steps on before m is completed, since completing may unlink it from the queue.
    n = n->next;
    if (m->cltinst == inst) {
      hc_clt_complete_msg(clt, m, 0x20012);
      g_track.hcmsg_cancel++;
    }
  }
  inst->clt = NULL;
  inst->state = cltinst_state_reset;
  if (--clt->ref_cnt > 0) {
    pthread_mutex_unlock(&clt->lock);
    pthread_mutex_unlock(&main_lock);
    return 0;
  }
  int rc = 0, found = 0;
  // A connection missing from the list is reported as 0x2001F, but it is still shut down and freed
  // below.
  for (tq_node_t *n = clt_list.next; n != &clt_list; n = n->next) found |= n == &clt->clt_node;
  if (found) {
    tq_remove(&clt->clt_node);
  } else {
    fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d did not find %p brd_id %d in clt list\n",
            trace_ms(), clt->no, __func__, __LINE__, (void *)clt, clt->brd_id);
    rc = 0x2001F;
  }
  // Off the list, the connection can no longer be joined, so the main lock is not needed while the
  // reader winds down.
  pthread_mutex_unlock(&main_lock);
  clt->abort.store(1);
  hc_clt_shut(clt);
  pthread_mutex_unlock(&clt->lock);
  // The reader never frees the connection: this thread owns it from here.
  clt_reader_join(clt);
  hc_clt_free(clt);
  return rc;
}

int cltinst_max_xfer_size(hc_cltinst_t *, int *sz) {
  *sz = HC_CLT_MAX_PAYLOAD;
  return 0;
}

// ---------------------------------------------------------------- requests

static int inst_no(const hc_cltinst_t *inst) { return inst->clt ? inst->clt->no : -1; }

int cltinst_msg_alloc(hc_cltinst_t *inst, int length, hc_clt_msg_t **pmsg) {
  *pmsg = NULL;
  if (length <= 0) length = HC_CLT_BUF_SZ;
  if (length > HC_CLT_BUF_SZ) {
    fprintf(stderr, "%8.1f [E]clt.%d.%d\t%-25s %4d alloc data to big %d \n", trace_ms(),
            inst_no(inst), inst->id, __func__, __LINE__, length);
    return 0x20019;
  }
  // Message and both buffers share one block, freed by one call. The header is rounded up to a
  // multiple of 16: 100 bytes would become 112.
  size_t head = (sizeof(hc_clt_msg_t) + 15) & ~(size_t)15;
  uint8_t *blk = (uint8_t *)calloc(1, head + 2 * (size_t)length);
  if (!blk) return 0x20014;
  hc_clt_msg_t *m = (hc_clt_msg_t *)blk;
  m->o_buf = blk + head;
  m->i_buf = blk + head + length;
  m->buffer_len = length;
  m->state = hcmsg_state_allocated;
  m->cltinst = inst;
  tq_init(&m->msg_node);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  // The deadline in cltinst_do_msg is taken from the monotonic clock, so the condition variable
  // has to use the same one.
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(&m->cv, &ca);
  pthread_condattr_destroy(&ca);
  if (rc != 0) {
    free(blk);
    return 0x20014;
  }
  inst->track.n_msg_alloc++;
  g_track.msg_alloc++;
  *pmsg = m;
  return 0;
}

void cltinst_msg_free(hc_clt_msg_t *msg) {
  if (!msg) return;
  // A message in flight, or answered but not yet collected by its waiter, is still in use; freeing
  // it would leave a dangling pointer, so it is kept.
  if (msg->state == hcmsg_state_fly || msg->state == hcmsg_state_tocomp) {
    fprintf(stderr, "%8.1f [E]top\t%-25s %4d hcmg @%p to bad state %x id %d cltinst @%p\n",
            trace_ms(), __func__, __LINE__, (void *)msg, msg->state, msg->id,
            (void *)msg->cltinst);
    return;
  }
  if (msg->cltinst) msg->cltinst->track.n_msg_free++;
  g_track.msg_free++;
  pthread_cond_destroy(&msg->cv);
  free(msg);
}

// Returns the status the reply was completed with, or an error of its own. On each return after
// the send the message is in the completed state, so cltinst_msg_free accepts it.
int cltinst_do_msg(hc_cltinst_t *inst, hc_clt_msg_t *msg, int length) {
  hc_clt_t *clt = inst->clt;
  if (!clt) return 0x20017;
  // 16 bytes cover the id at offset 8 and the destination at 12, which have to be present.
  if (length < 16 || length > msg->buffer_len) return 0x20019;
  pthread_mutex_lock(&clt->lock);
  if (clt->closed) {
    pthread_mutex_unlock(&clt->lock);
    fprintf(stderr, "%8.1f [E]clt.%d.%d\t%-25s %4d connection closed\n", trace_ms(), clt->no,
            inst->id, __func__, __LINE__);
    return 0x20017;
  }
  msg->id = clt->msg_id.fetch_add(1);
  wr32(msg->o_buf + 8, msg->id);
  msg->state = hcmsg_state_id;
  msg->cltinst = inst;
  int rc = clt_fmt_send_dmsg(clt, msg->o_buf, length);
  if (rc != 0) {
    fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d send msg #%d len %d rc=%d\n", trace_ms(), clt->no,
            __func__, __LINE__, (int)msg->id, length, rc);
    // Part of the message may be on the wire: the stream cannot be resumed.
    hc_clt_shut(clt);
    msg->state = hcmsg_state_completed;
    pthread_mutex_unlock(&clt->lock);
    return 0x20018;
  }
  // The lock has been held since before the send, so the message is queued before anyone who needs
  // that lock can look for its reply.
  tq_append(&clt->msg_tq, &msg->msg_node);
  clt->msg_fly++;
  clt->n_out_msg++;
  inst->msg_fly++;
  inst->track.hcmsg_sent++;
  g_track.hcmsg_sent++;
  msg->state = hcmsg_state_fly;

  struct timespec dl;
  clock_gettime(CLOCK_MONOTONIC, &dl);
  // With a 2500 ms wait and 700000000 ns on the clock, ns is 1200000000: the seconds grow by 2 + 1
  // and tv_nsec becomes 200000000, below the one-second limit.
  long long ns = (long long)dl.tv_nsec + (long long)(clt_wait_ms() % 1000) * 1000000;
  dl.tv_sec += clt_wait_ms() / 1000 + ns / 1000000000;
  dl.tv_nsec = ns % 1000000000;
  int wrc = 0;
  // The loop absorbs spurious wakeups; closed is checked so that a dying connection ends the wait.
  while (msg->state == hcmsg_state_fly && !clt->closed) {
    wrc = pthread_cond_timedwait(&msg->cv, &clt->lock, &dl);
    if (wrc != 0) break;
  }
  // Checked before the wait result, so a reply that arrived just as time ran out still counts.
  if (msg->state == hcmsg_state_tocomp) {
    msg->state = hcmsg_state_completed;
    rc = msg->status;
    pthread_mutex_unlock(&clt->lock);
    return rc;
  }
  // Still queued: take it off, so that a late reply is dropped, never
  // delivered into a freed request.
  int state = msg->state;
  if (state == hcmsg_state_fly) {
    tq_remove(&msg->msg_node);
    clt->msg_fly--;
  }
  msg->state = hcmsg_state_completed;
  int fd = clt->fd;
  int closed = clt->closed;
  // A server that left a request unanswered for the whole wait cannot be
  // trusted with the next one: the connection ends here, so that the
  // requests after it (and those waiting beside it) fail at once instead of
  // each waiting as long again. The board is opened anew once it answers.
  if (wrc == ETIMEDOUT && !closed) hc_clt_shut(clt);
  pthread_mutex_unlock(&clt->lock);
  if (wrc == ETIMEDOUT) {
    fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d no reply to msg #%d after %d ms\n", trace_ms(),
            clt->no, __func__, __LINE__, (int)msg->id, clt_wait_ms());
    if (!closed)
      fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d request cancel, closing connection\n",
              trace_ms(), clt->no, __func__, __LINE__);
    g_track.hcmsg_cancel++;
    return 0x20012;
  }
  if (wrc != 0) {
    fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d wait cond error %d\n", trace_ms(), clt->no,
            __func__, __LINE__, wrc);
    return 0x20015;
  }
  fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d msg error state %d fd %d\n", trace_ms(), clt->no,
          __func__, __LINE__, state, closed ? -1 : fd);
  return 0x20016;
}

int brd_clt_service_cmd(hc_cltinst_t *inst, uint32_t cmd, const void *data, int data_len) {
  if (data_len < 0 || data_len > HC_CLT_BUF_SZ - 20) {
    fprintf(stderr, "%8.1f [E]clt.%d.%d\t%-25s %4d %d data to big for service cmd\n", trace_ms(),
            inst_no(inst), inst->id, __func__, __LINE__, data_len);
    return 0x20019;
  }
  hc_clt_msg_t *m;
  int rc = cltinst_msg_alloc(inst, HC_CLT_BUF_SZ, &m);
  if (rc != 0) return rc;
  wr32(m->o_buf + 12, SRV_DST);
  wr32(m->o_buf + 16, cmd);
  if (data_len) memcpy(m->o_buf + 20, data, (size_t)data_len);
  rc = cltinst_do_msg(inst, m, 20 + data_len);
  // The exchange itself went well; the server's own status at offset 16 then becomes the result.
  if (rc == 0) {
    // The reader only delivers replies of at least a reply header.
    rc = (int)rd32(m->i_buf + 16);
  }
  cltinst_msg_free(m);
  return rc;
}

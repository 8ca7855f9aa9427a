// Board-server client: connections, requests and instances.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stddef.h>
#include <atomic>

// Small intrusive doubly linked list (circular, head is a sentinel).
typedef struct tq_node {
  struct tq_node *next;
  struct tq_node *prev;
} tq_node_t;

static inline void tq_init(tq_node_t *h) { h->next = h->prev = h; }
static inline int tq_empty(const tq_node_t *h) { return h->next == h; }
static inline void tq_insert_after(tq_node_t *pos, tq_node_t *n) {
  n->prev = pos;
  n->next = pos->next;
  pos->next->prev = n;
  pos->next = n;
}
static inline void tq_append(tq_node_t *h, tq_node_t *n) { tq_insert_after(h->prev, n); }
static inline void tq_push_front(tq_node_t *h, tq_node_t *n) { tq_insert_after(h, n); }
static inline void tq_remove(tq_node_t *n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
  n->next = n->prev = n;
}
#define TQ_ENTRY(ptr, type, member) \
  ((type *)((char *)(ptr) - offsetof(type, member)))

#define HC_CLT_BUF_SZ 16384
#define HC_CLT_MAX_PAYLOAD (HC_CLT_BUF_SZ - 24)
#define HC_SRV_PORT 4012
#define HC_MAX_BRDS 32

typedef enum {
  clt_state_offline = 1,
  clt_state_connected = 2,
  clt_state_terminated = 3,
  clt_state_cleaned = 4,
} clt_state_e;

typedef enum {
  hcmsg_state_allocated = 0x8000,
  hcmsg_state_id = 1,
  hcmsg_state_fly = 2,
  hcmsg_state_tocomp = 4,
  hcmsg_state_completed = 8,
  hcmsg_state_canceled = 16,
  hcmsg_state_aborted = 32,
} hcmsg_state_e;

typedef enum {
  cltinst_state_reset = 0,
  cltinst_state_connected = 1,
} cltinst_state_e;

enum { show_drop_msg = 1 };

typedef struct {
  int top;       // bytes held
  int len;       // capacity
  int n_rd;      // socket reads
  struct timespec tlast;
  uint8_t data[HC_CLT_BUF_SZ];
} lk_buf_t;

typedef struct hc_clt {
  int fd;        // owned by whoever frees the connection; -1 when closed
  int no;
  int32_t brd_id;
  char dev_hostname[32];
  int dev_portno;
  tq_node_t clt_node;
  tq_node_t msg_tq;
  tq_node_t msg_comp_tq;
  tq_node_t cltinst_tq;
  int ref_cnt;
  uint32_t inst_next;
  std::atomic<uint32_t> msg_id;
  int msg_fly;
  pthread_mutex_t lock;
  pthread_t tid;
  int has_reader;
  std::atomic<int> abort;
  std::atomic<int> state;
  // Set under lock once the stream is over (server closed, broken stream,
  // failed send or last user leaving); the socket is shut down but stays
  // open until the connection is freed, so its number is never reused early.
  int closed;
  uint64_t rd_loops;
  uint64_t n_in_msg;
  uint64_t n_out_msg;
  uint64_t msg_droped;
  int rd_opt;
  int end_code;  // why the reader stopped (0: server closed or asked to stop)
  lk_buf_t lkbuf;
  void *priv;
} hc_clt_t;

struct hc_cltinst;

typedef struct hc_clt_msg {
  uint32_t id;
  uint32_t ini_org_id;
  int state;
  int status;
  int rcv_len;
  uint8_t *o_buf;
  uint8_t *i_buf;
  int buffer_len;
  struct hc_cltinst *cltinst;
  tq_node_t msg_node;
  void *priv;
  pthread_cond_t cv;
} hc_clt_msg_t;

typedef struct {
  uint64_t n_msg_alloc;
  uint64_t n_msg_free;
  uint64_t hcmsg_sent;
  uint64_t hcmsg_comp;
} clinst_tracked_t;

typedef struct hc_cltinst {
  hc_clt_t *clt;
  int id;
  int msg_fly;
  int msg_tocomp;
  tq_node_t inst_node;
  void *priv;
  void *bpriv;
  int state;
  clinst_tracked_t track;
} hc_cltinst_t;

typedef struct {
  std::atomic<uint64_t> msg_alloc;
  std::atomic<uint64_t> msg_free;
  std::atomic<uint64_t> hcmsg_sent;
  std::atomic<uint64_t> hcmsg_cancel;
  std::atomic<uint64_t> clt_thread_created;
  std::atomic<uint64_t> clt_thread_destroy;
} tracked_t;

extern tracked_t g_track;

// Milliseconds since the client's first use, for trace lines.
double trace_ms(void);
// Bound on every wait for the server (reply, enumeration read, bind reply).
int clt_wait_ms(void);

// hc_clt: connection record and socket I/O.
hc_clt_t *hc_clt_new(int no);
int _clt_connect(hc_clt_t *clt, const char *host, int port);
int clt_fmt_send_dmsg(hc_clt_t *clt, uint8_t *buf, int len);
void hc_clt_shut(hc_clt_t *clt);
void hc_clt_free(hc_clt_t *clt);
int hc_clt_take_msg(hc_clt_t *clt, int *len);
void hc_clt_drop_front(lk_buf_t *b, int len);
// Takes a request off the queue and wakes its sender (connection lock held).
void hc_clt_complete_msg(hc_clt_t *clt, hc_clt_msg_t *m, int status);

// clt_rdr: reader thread.
int clt_reader_start(hc_clt_t *clt);
void clt_reader_join(hc_clt_t *clt);

// main: library-wide client.
int g_init(void);
int g_fini(void);
int get_main_lock(void);
void put_main_lock(void);
int run_enum(void);
int get_enum_entry(int entry, int32_t *id);
int map_board_id(uint32_t board_id, int32_t *srv_id);
int cltinst_board_connect(int32_t brd_id, hc_cltinst_t *inst);
int cltinst_disconnect(hc_cltinst_t *inst);
int cltinst_set_clt(hc_cltinst_t *inst, hc_clt_t *clt);
int cltinst_max_xfer_size(hc_cltinst_t *inst, int *sz);
int cltinst_msg_alloc(hc_cltinst_t *inst, int length, hc_clt_msg_t **pmsg);
void cltinst_msg_free(hc_clt_msg_t *msg);
int cltinst_do_msg(hc_cltinst_t *inst, hc_clt_msg_t *msg, int length);
int brd_clt_service_cmd(hc_cltinst_t *inst, uint32_t cmd, const void *data, int data_len);
int g_brd_count(void);

// Enumeration text parsing (outside input): fills ids[] (at most max) and
// *cnt; returns 0 or a client code. The list is ordered so that a board whose
// server id v is also a valid position sits at position v.
int enum_parse_text(int clt_no, const char *txt, int32_t *ids, int max, int *cnt);

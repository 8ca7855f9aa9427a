// Reader thread: one per bound connection; matches replies to requests.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "hc_clt.h"
#include "sock_win32.h"

// Runs the receiving side of a connection: cltr_proc collects socket bytes in lkbuf, takes
// complete messages from its front and hands them to cltr_dispatch_msg, which finds the waiting
// request by id. When the stream ends, cltr_terminate fails the requests still queued, so that no
// caller waits for a reply that cannot come. The request queue is walked and emptied under
// clt->lock. clt_reader_start and clt_reader_join bracket the thread's life through has_reader.
static uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

static void cltr_dispatch_msg(hc_clt_t *clt, const uint8_t *rep, int len) {
  uint32_t org = rd32(rep + 8);
  pthread_mutex_lock(&clt->lock);
  for (tq_node_t *n = clt->msg_tq.next; n != &clt->msg_tq; n = n->next) {
    hc_clt_msg_t *m = TQ_ENTRY(n, hc_clt_msg_t, msg_node);
    if (m->id != org) continue;
    // Keeps the full length even when the copy below is cut to the buffer, so readers must take
    // the smaller of rcv_len and buffer_len, as bus_rep_len does.
    m->rcv_len = len;
    int cp = len < m->buffer_len ? len : m->buffer_len;
    memcpy(m->i_buf, rep, (size_t)cp);
    hc_clt_complete_msg(clt, m, 0);
    pthread_mutex_unlock(&clt->lock);
    return;
  }
  clt->msg_droped++;
  fprintf(stderr, "%8.1f [W]crd.%d\t%-25s %4d msg id %d %d byte discarded\n", trace_ms(), clt->no,
          __func__, __LINE__, (int)org, len);
  if (clt->rd_opt & show_drop_msg) {
    uint32_t status = len >= 20 ? rd32(rep + 16) : 0;
    fprintf(stderr, "msg org %d dst %d  len %d status 0x%x\n", (int)org, (int)rd32(rep + 12), len,
            status);
  }
  pthread_mutex_unlock(&clt->lock);
}

// Ends the stream and completes every request still waiting. The socket is
// only shut down here; the thread that joins this reader closes and frees.
static void cltr_terminate(hc_clt_t *clt, int end) {
  pthread_mutex_lock(&clt->lock);
  // Set before the requests complete, under the same lock, so whoever is woken and takes the lock
  // finds the reason for the end.
  clt->end_code = end;
  hc_clt_shut(clt);
  clt->lkbuf.top = 0;
  // Restarts from the head each time, so hc_clt_complete_msg must unlink the message or the loop
  // would not end.
  while (!tq_empty(&clt->msg_tq)) {
    hc_clt_msg_t *m = TQ_ENTRY(clt->msg_tq.next, hc_clt_msg_t, msg_node);
    hc_clt_complete_msg(clt, m, 0x20013);
  }
  pthread_mutex_unlock(&clt->lock);
  clt->state.store(clt_state_cleaned);
}

static void *cltr_proc(void *arg) {
  hc_clt_t *clt = (hc_clt_t *)arg;
  lk_buf_t *b = &clt->lkbuf;
  pthread_mutex_lock(&clt->lock);
  clt->state.store(clt_state_connected);
  pthread_mutex_unlock(&clt->lock);
  int end = 0;
  while (!clt->abort.load()) {
    int len = 0;
    // Buffered messages are used up before the next recv, since one read may bring several
    // replies.
    int rc = hc_clt_take_msg(clt, &len);
    if (rc < 0) {
      end = rc;
      break;
    }
    if (rc == 1) {
      clt->n_in_msg++;
      if (len < 24) {
        fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d no enough data for a cmsg reply\n", trace_ms(),
                clt->no, __func__, __LINE__);
        end = -0x80002;
        break;
      }
      cltr_dispatch_msg(clt, b->data, len);
      hc_clt_drop_front(b, len);
      continue;
    }
    ssize_t n = recv(clt->fd, b->data + b->top, (size_t)(b->len - b->top), 0);
    clt->rd_loops++;
    if (n > 0) {
      b->top += (int)n;
      b->n_rd++;
      clock_gettime(CLOCK_MONOTONIC, &b->tlast);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !clt->abort.load()) sock_perror("rcv fail");
    // Reached on an orderly close as well as on a receive error; both leave end at 0.
    break;
  }
  clt->state.store(clt_state_terminated);
  cltr_terminate(clt, end);
  g_track.clt_thread_destroy++;
  return NULL;
}

int clt_reader_start(hc_clt_t *clt) {
  if (pthread_create(&clt->tid, NULL, cltr_proc, clt) != 0) return -1;
  clt->has_reader = 1;
  pthread_setname_np(clt->tid, "qzr_clt_rdr");
  g_track.clt_thread_created++;
  return 0;
}

void clt_reader_join(hc_clt_t *clt) {
  if (!clt->has_reader) return;
  int rc = pthread_join(clt->tid, NULL);
  if (rc != 0)
    fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d  thread %d join fail %d\n", trace_ms(), clt->no,
            __func__, __LINE__, 0, rc);
  clt->has_reader = 0;
}

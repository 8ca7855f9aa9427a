// Connection record and its socket I/O.
#include "hc_clt.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "sock_win32.h"

#define MSG_MAGIC 0xDEAD5A0Fu

static uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

hc_clt_t *hc_clt_new(int no) {
  hc_clt_t *clt = (hc_clt_t *)calloc(1, sizeof(hc_clt_t));
  if (!clt) return NULL;
  clt->fd = -1;
  clt->no = no;
  clt->lkbuf.len = HC_CLT_BUF_SZ;
  clt->rd_opt = show_drop_msg;
  clock_gettime(CLOCK_MONOTONIC, &clt->lkbuf.tlast);
  tq_init(&clt->clt_node);
  tq_init(&clt->msg_tq);
  tq_init(&clt->msg_comp_tq);
  tq_init(&clt->cltinst_tq);
  clt->msg_id.store(0);
  clt->abort.store(0);
  clt->state.store(0);
  if (pthread_mutex_init(&clt->lock, NULL) != 0) {
    free(clt);
    return NULL;
  }
  return clt;
}

int _clt_connect(hc_clt_t *clt, const char *host, int port) {
  snprintf(clt->dev_hostname, sizeof(clt->dev_hostname), "%s", host);
  clt->dev_portno = port;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    sock_perror("ERROR opening socket");
    return 0x20006;
  }
  // The server is always on this machine: the IPv4 loopback, never a lookup.
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr) != 1) {
    fprintf(stderr, "ERROR, no host %s\n", host);
    close(fd);
    return 0x20005;
  }
  int rc;
  do {
    rc = connect(fd, (struct sockaddr *)&sa, sizeof(sa));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    sock_perror("ERROR connecting");
    close(fd);
    return 0x20007;
  }
  if (sock_set_keepalive(fd, 1) != 0) {
    sock_perror("ERROR keep alive");
    close(fd);
    return 0x20008;
  }
  clt->fd = fd;
  return 0;
}

int clt_fmt_send_dmsg(hc_clt_t *clt, uint8_t *buf, int len) {
  uint32_t magic = MSG_MAGIC, ulen = (uint32_t)len;
  memcpy(buf, &magic, 4);
  memcpy(buf + 4, &ulen, 4);
  return sock_send_all(clt->fd, buf, (size_t)len, clt_wait_ms());
}

// Ends the stream; the reader (if any) wakes from recv() and terminates.
void hc_clt_shut(hc_clt_t *clt) {
  clt->closed = 1;
  sock_shutdown(clt->fd);
}

// Only the owner (the thread that dropped the last user, after joining the
// reader) closes the socket and frees the record.
void hc_clt_free(hc_clt_t *clt) {
  if (!clt) return;
  if (clt->fd >= 0) {
    sock_shutdown(clt->fd);
    sock_close(clt->fd);
    clt->fd = -1;
  }
  pthread_mutex_destroy(&clt->lock);
  free(clt);
}

// Looks at the front of the receive buffer: 1 and *len when a whole message
// is held (a length below a header's counts as whole: the caller rejects it),
// 0 when more bytes are needed, or a broken-stream code.
int hc_clt_take_msg(hc_clt_t *clt, int *len) {
  lk_buf_t *b = &clt->lkbuf;
  if (b->top < 16) return 0;
  uint32_t magic = rd32(b->data);
  uint32_t l = rd32(b->data + 4);
  if (magic != MSG_MAGIC) {
    fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d rcv bad header magic %08x !=  %08x\n", trace_ms(),
            clt->no, __func__, __LINE__, magic, MSG_MAGIC);
    return -0x80001;
  }
  if (l > (uint32_t)b->len) {
    fprintf(stderr, "%8.1f [E]clt.%d\t%-25s %4d rcv bad header len exceed buffer size %u > %d\n",
            trace_ms(), clt->no, __func__, __LINE__, l, b->len);
    return -0x80002;
  }
  if ((uint32_t)b->top < l) return 0;
  *len = (int)l;
  return 1;
}

void hc_clt_drop_front(lk_buf_t *b, int len) {
  if (len >= b->top) {
    b->top = 0;
    return;
  }
  memmove(b->data, b->data + len, (size_t)(b->top - len));
  b->top -= len;
}

void hc_clt_complete_msg(hc_clt_t *clt, hc_clt_msg_t *m, int status) {
  tq_remove(&m->msg_node);
  clt->msg_fly--;
  m->status = status;
  m->state = hcmsg_state_tocomp;
  if (m->cltinst) {
    m->cltinst->msg_tocomp++;
    m->cltinst->track.hcmsg_comp++;
  }
  pthread_cond_signal(&m->cv);
}

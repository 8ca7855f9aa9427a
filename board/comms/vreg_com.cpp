// Virtual registers: handle instances, the legacy PLATFORM type and the
// register-script log of writes.
#include "vreg_com.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "comm_base.h"
#include "qzr_cmsg.h"

// Instances opened through the exports; guarded by the comms lock.
static tq_node_t vreg_tq = {&vreg_tq, &vreg_tq};
// The one instance shared by all PLATFORM calls, also listed in vreg_tq. It changes only under the
// comms lock.
static vreg_inst_t *g_vrinst;
// Number of Inits not yet matched by a Fini; the last Fini frees the instance.
static int g_vreg_use_cnt;

// First limit only, for what could follow a 16-byte header. The command fields take room too, so a
// length below it can still be refused when the request is built.
#define VREG_MAX_DATA (HC_CLT_BUF_SZ - 16)

// Compares addresses and does not read through the handle, so a stale or invented number can be
// tested. The caller holds the comms lock, since the list may otherwise change during the walk.
int vreg_handle_listed(uint64_t handle) {
  for (tq_node_t *n = vreg_tq.next; n != &vreg_tq; n = n->next)
    if ((uint64_t)(uintptr_t)TQ_ENTRY(n, vreg_inst_t, vrinst_node) == handle) return 1;
  return 0;
}

static int vreg_listed(const vreg_inst_t *inst) { return vreg_handle_listed((uint64_t)(uintptr_t)inst); }

// On success the instance is listed and returned with its lock held, and the caller must unlock
// it. On failure everything is undone and *out stays NULL. Callers hold the comms lock, which
// protects the list.
int _vreg_inst_new(vreg_inst_t **out, int32_t srv_brd_id, uint32_t bus) {
  *out = NULL;
  vreg_inst_t *inst = (vreg_inst_t *)calloc(1, sizeof(vreg_inst_t));
  if (!inst) return 0x2000D;
  if (pthread_mutex_init(&inst->lock, NULL) != 0) {
    free(inst);
    return 0x2000E;
  }
  tq_init(&inst->vrinst_node);
  int rc = cltinst_board_connect(srv_brd_id, &inst->cltinst);
  if (rc != 0) {
    pthread_mutex_destroy(&inst->lock);
    free(inst);
    return rc;
  }
  // Releases the main lock that a successful connect leaves held; the failure path above has none
  // to release.
  put_main_lock();
  // Tested only after connecting, so an unreachable board gives its own code even when the bus is
  // wrong too.
  if (bus >= 2) {
    cltinst_disconnect(&inst->cltinst);
    pthread_mutex_destroy(&inst->lock);
    free(inst);
    return 0x20027;
  }
  inst->cop_id = QZR_DST_VREG(bus);
  tq_append(&vreg_tq, &inst->vrinst_node);
  // Nobody can find the new entry before this point, because lookups need the comms lock that the
  // caller holds.
  pthread_mutex_lock(&inst->lock);
  *out = inst;
  return 0;
}

// Called with the instance lock held; the lock is gone afterwards.
int _vreg_inst_free(vreg_inst_t *inst) {
  // An unlisted instance is reported but still torn down; it just must not be unlinked.
  if (!vreg_listed(inst)) {
    COMM_REPORT(0x20020);
  } else {
    tq_remove(&inst->vrinst_node);
  }
  int rc = cltinst_disconnect(&inst->cltinst);
  if (rc != 0) COMM_REPORT(rc);
  // Must be unlocked before it is destroyed. Transfers wait for this mutex only while holding the
  // comms lock, so none can be queued here as long as the caller holds that lock.
  pthread_mutex_unlock(&inst->lock);
  pthread_mutex_destroy(&inst->lock);
  free(inst);
  return rc;
}

// Opens a second instance on the connection of other, at bus 0. It is not put in vreg_tq, so the
// public exports refuse its handle with 0x20020 and it has to be closed with _internal_vreg_del.
// Unlike _vreg_inst_new it returns the instance unlocked.
int _internal_vreg_new(hc_cltinst_t *other, uint64_t *handle) {
  *handle = 0;
  if (!other || !other->clt) return 0x20020;
  vreg_inst_t *inst = (vreg_inst_t *)calloc(1, sizeof(vreg_inst_t));
  if (!inst) return 0x20001;
  if (pthread_mutex_init(&inst->lock, NULL) != 0) {
    free(inst);
    return 0x20001;
  }
  tq_init(&inst->vrinst_node);
  get_main_lock();
  cltinst_set_clt(&inst->cltinst, other->clt);
  // This method does not take the connection's lock itself: cltinst_set_clt returns with it held,
  // and it is released here before the main lock.
  pthread_mutex_unlock(&other->clt->lock);
  put_main_lock();
  inst->cop_id = QZR_DST_VREG(0);
  *handle = (uint64_t)(uintptr_t)inst;
  return 0;
}

// Does not unlink, because these instances were not listed, and takes no lock: the caller makes
// sure that nobody still uses the handle.
int _internal_vreg_del(uint64_t handle) {
  vreg_inst_t *inst = (vreg_inst_t *)(uintptr_t)handle;
  if (!inst) return 0x20023;
  int rc = cltinst_disconnect(&inst->cltinst);
  pthread_mutex_destroy(&inst->lock);
  free(inst);
  return rc;
}

static void vreg_log_write(uint32_t dev, uint64_t off, const uint8_t *data, uint32_t n) {
  char line[1024];
  // Only the low 32 bits of the offset are logged, so 0x180000100 appears as 0x80000100.
  int len = snprintf(line, sizeof(line), "%sAutoIncrement( 0x%08x,", "Write", (uint32_t)off);
  // Each byte adds at most 6 characters, so stopping at 960 leaves room for the tail in the
  // 1024-byte line. The opening takes 31 characters, which gives 155 bytes at most; the tail still
  // states the full count.
  for (uint32_t i = 0; i < n && len < 960; i++)
    len += snprintf(line + len, sizeof(line) - (size_t)len, i + 1 < n ? " 0x%02X," : " 0x%02X",
                    data[i]);
  snprintf(line + len, sizeof(line) - (size_t)len, "); //dev %x %d byte \n", dev, (int)n);
  comm_script_log(line);
}

// One request/reply exchange of a built request; checks the reply.
static int vreg_exchange(vreg_inst_t *inst, hc_clt_msg_t *m, qzr_cmsg_binfo_t *bi) {
  int rc = cltinst_do_msg(&inst->cltinst, m, (int)bi->snd_len);
  if (rc != 0) return rc;
  // rcv_len can be larger than the buffer, so the check is limited to the bytes that are really
  // there.
  uint32_t got = (uint32_t)(m->rcv_len < m->buffer_len ? m->rcv_len : m->buffer_len);
  return cmsg_rep_check(bi, m->i_buf, got);
}

// The caller holds the instance lock. Once a message is allocated, success and failure both run to
// cltinst_msg_free at the end.
int _vreg_inst_write(vreg_inst_t *inst, uint32_t dev, uint64_t off, const uint8_t *data,
                     uint32_t n) {
  if (n) COMM_NEED(data);
  hc_clt_msg_t *m;
  int rc = cltinst_msg_alloc(&inst->cltinst, HC_CLT_BUF_SZ, &m);
  if (rc != 0) {
    COMM_REPORT(rc);
    return rc;
  }
  // Logged before the size check and the exchange, so the script log also holds writes that fail.
  if (comm_script_log_on() || inst->log_en) vreg_log_write(dev, off, data, n);
  qzr_cmsg_binfo_t bi;
  if (n > VREG_MAX_DATA) {
    rc = 0x20019;
  } else {
    msgbi_init(&bi, NULL, m->o_buf, 0, (uint32_t)inst->cop_id);
    rc = msgbi_add_wr(&bi, (uint8_t)dev, off, n, data);
    if (rc == 0) rc = vreg_exchange(inst, m, &bi);
  }
  if (rc != 0) COMM_REPORT(rc);
  cltinst_msg_free(m);
  return rc;
}

int _vreg_inst_read(vreg_inst_t *inst, uint32_t dev, uint64_t off, uint8_t *buf, uint32_t n) {
  if (n) COMM_NEED(buf);
  hc_clt_msg_t *m;
  int rc = cltinst_msg_alloc(&inst->cltinst, HC_CLT_BUF_SZ, &m);
  if (rc != 0) {
    COMM_REPORT(rc);
    return rc;
  }
  qzr_cmsg_binfo_t bi;
  if (n > VREG_MAX_DATA) {
    rc = 0x20019;
  } else {
    msgbi_init(&bi, NULL, m->o_buf, 0, (uint32_t)inst->cop_id);
    rc = msgbi_add_rd(&bi, (uint8_t)dev, off, n, buf);
    if (rc == 0) rc = vreg_exchange(inst, m, &bi);
    // The caller's buffer is filled from the reply only after the reply has passed its check.
    if (rc == 0) msgbi_rep_copy(&bi, m->i_buf);
  }
  if (rc != 0) COMM_REPORT(rc);
  cltinst_msg_free(m);
  return rc;
}

// Finds the legacy instance under the comms lock and returns it locked.
static vreg_inst_t *legacy_locked(void) {
  comm_get_lock();
  vreg_inst_t *inst = g_vrinst;
  // Taken before the comms lock is dropped, so that Fini cannot free the instance in between. The
  // caller must unlock it.
  if (inst) pthread_mutex_lock(&inst->lock);
  comm_put_lock();
  return inst;
}

int vreg_handle_xfer(uint64_t handle, int write, uint32_t dev, uint64_t off, uint8_t *buf,
                     uint32_t n) {
  vreg_inst_t *inst = NULL;
  if (handle) {
    comm_get_lock();
    // The handle is looked up first and used as a pointer only when it is listed.
    if (vreg_handle_listed(handle)) {
      inst = (vreg_inst_t *)(uintptr_t)handle;
      pthread_mutex_lock(&inst->lock);
    }
    // The comms lock is not held through the exchange. The instance lock is enough to keep the
    // instance alive, since the exports that free it take that lock first.
    comm_put_lock();
  } else {
    inst = legacy_locked();
  }
  if (!inst) {
    int rc = handle ? 0x20020 : 0x20023;
    COMM_REPORT(rc);
    return rc;
  }
  int rc = write ? _vreg_inst_write(inst, dev, off, buf, n) : _vreg_inst_read(inst, dev, off, buf, n);
  pthread_mutex_unlock(&inst->lock);
  return rc;
}

extern "C" {

QZRL_COMMS_API int32_t QZRL_COMMS_Init_PLATFORM(uint32_t board_id, uint32_t argc, char **argv) {
  // -1 marks a missing BUS_ID argument, which selects bus 0 below.
  int bus = -1;
  comm_arg_t a_bus = {"BUS_ID=", &bus};
  comm_arg_t *table[] = {&a_bus, NULL};
  int rc = _parse_args(table, argc, argv);
  if (rc != 0) return rc;
  comm_get_lock();
  comm_client_start();
  // A further Init only adds a user; its board and bus are not applied, although arguments that do
  // not parse have already made it fail.
  if (g_vrinst) {
    g_vreg_use_cnt++;
    if (comm_log_ctrl() & 1)
      _com_logger("[W]COMM LVR legacy open multiple time ref now %d\n", g_vreg_use_cnt);
    comm_put_lock();
    return 0;
  }
  int32_t srv;
  rc = map_board_id(board_id, &srv);
  vreg_inst_t *inst = NULL;
  if (rc == 0) rc = _vreg_inst_new(&inst, srv, bus < 0 ? 0u : (uint32_t)bus);
  if (rc != 0) {
    COMM_REPORT(rc);
  } else {
    g_vrinst = inst;
    g_vreg_use_cnt = 1;
    pthread_mutex_unlock(&inst->lock);
  }
  comm_put_lock();
  return rc;
}

QZRL_COMMS_API int32_t QZRL_COMMS_Write_PLATFORM(uint32_t dev, uint32_t idx_hi, uint32_t idx_lo,
                                                 uint8_t *buf, uint32_t size) {
  vreg_inst_t *inst = legacy_locked();
  if (!inst) {
    COMM_REPORT(0x20023);
    return 0x20023;
  }
  // Joins the two halves of the offset: 1 and 0x80000100 give 0x180000100.
  int rc = _vreg_inst_write(inst, dev, ((uint64_t)idx_hi << 32) | idx_lo, buf, size);
  pthread_mutex_unlock(&inst->lock);
  return rc;
}

QZRL_COMMS_API int32_t QZRL_COMMS_Read_PLATFORM(uint32_t dev, uint32_t idx_hi, uint32_t idx_lo,
                                                uint8_t *buf, uint32_t size) {
  vreg_inst_t *inst = legacy_locked();
  if (!inst) {
    COMM_REPORT(0x20023);
    return 0x20023;
  }
  int rc = _vreg_inst_read(inst, dev, ((uint64_t)idx_hi << 32) | idx_lo, buf, size);
  pthread_mutex_unlock(&inst->lock);
  return rc;
}

QZRL_COMMS_API int32_t QZRL_COMMS_Fini_PLATFORM(void) {
  comm_get_lock();
  int rc = 0;
  if (!g_vrinst) {
    rc = 0x20022;
  } else if (!vreg_listed(g_vrinst)) {
    rc = 0x20020;
  } else if (--g_vreg_use_cnt <= 0) {
    vreg_inst_t *inst = g_vrinst;
    g_vrinst = NULL;
    g_vreg_use_cnt = 0;
    // Waits for a transfer still running on the instance. New ones cannot begin, as they need the
    // comms lock held here.
    pthread_mutex_lock(&inst->lock);
    int frc = _vreg_inst_free(inst);
    // A failed disconnect is only logged. The instance is gone either way, so Fini still returns
    // 0.
    if (frc != 0)
      _com_logger("[E]COMM %s %d :LVR instance free fail 0x%x %s\n", __func__, __LINE__,
                  (unsigned)frc, comm_err_text(frc));
  }
  if (rc != 0) COMM_REPORT(rc);
  comm_put_lock();
  return rc;
}

// The comms lock is held while connecting, so opens run one after another. The handle is the
// address of the instance and stays 0 on failure.
QZRL_COMMS_API int32_t QZR_VReg_New(uint64_t *handle, uint32_t board_id, uint32_t bus_id) {
  COMM_NEED(handle);
  *handle = 0;
  comm_get_lock();
  comm_client_start();
  int32_t srv;
  int rc = map_board_id(board_id, &srv);
  vreg_inst_t *inst = NULL;
  if (rc == 0) rc = _vreg_inst_new(&inst, srv, bus_id);
  if (rc != 0) {
    COMM_REPORT(rc);
  } else {
    pthread_mutex_unlock(&inst->lock);
    *handle = (uint64_t)(uintptr_t)inst;
  }
  comm_put_lock();
  return rc;
}

QZRL_COMMS_API int32_t QZR_VReg_Del(uint64_t handle) {
  vreg_inst_t *inst = (vreg_inst_t *)(uintptr_t)handle;
  if (!inst) {
    COMM_REPORT(0x20023);
    return 0x20023;
  }
  comm_get_lock();
  int rc;
  // A handle that is no longer listed gets 0x20020 without its memory being touched.
  if (!vreg_listed(inst)) {
    rc = 0x20020;
    COMM_REPORT(rc);
  } else {
    pthread_mutex_lock(&inst->lock);
    rc = _vreg_inst_free(inst);
  }
  comm_put_lock();
  return rc;
}

QZRL_COMMS_API int32_t QZR_VReg_Read(uint64_t handle, uint32_t dev, uint64_t offset, uint8_t *buf,
                                     uint32_t len) {
  // Refused here because vreg_handle_xfer would take 0 as the legacy instance.
  if (!handle) {
    COMM_REPORT(0x20023);
    return 0x20023;
  }
  return vreg_handle_xfer(handle, 0, dev, offset, buf, len);
}

QZRL_COMMS_API int32_t QZR_VReg_Write(uint64_t handle, uint32_t dev, uint64_t offset,
                                      const uint8_t *data, uint32_t len) {
  if (!handle) {
    COMM_REPORT(0x20023);
    return 0x20023;
  }
  // The cast only fits the signature shared with reads; the write path takes the data as const
  // again.
  return vreg_handle_xfer(handle, 1, dev, offset, (uint8_t *)data, len);
}

// Does not count as a user, so the returned handle is good only until the last Fini. It is 0 when
// no legacy instance is open.
QZRL_COMMS_API uint64_t QZR_GetLegacyVReg(void) {
  comm_get_lock();
  uint64_t h = (uint64_t)(uintptr_t)g_vrinst;
  comm_put_lock();
  return h;
}

}  // extern "C"

// I3C register access: the legacy types I3C_CCI (16-bit index) and I3C_V2W8
// (8-bit index). The device address travels once, in the payload header.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "bus_com.h"
#include "comm_base.h"
#include "qzri3c_helper.h"

// Turns register reads and writes into I3C transfer messages and runs them over a board
// connection. Each legacy type owns one static slot: the first Init opens an instance and stores
// it there, further Inits just raise its use count, and the last Fini disconnects and frees it. A
// transfer takes the comms lock to fetch the instance, swaps it for the instance lock, packs the
// request, waits for the reply and checks it. Init must succeed before the type's Read, Write or
// Fini is called, as an empty slot yields an error.
typedef struct {
  uint32_t IndexLe : 1;
  uint32_t DataLe : 1;
  uint32_t NoRepeatStart : 1;  // kept from the key; no message field carries it
  // Number of address bytes sent ahead of the data; 0 sends no index at all, and widths above 8
  // are refused.
  uint8_t IndexByteSize;
} I3cIndexProtocolInfo_t;

typedef struct i3c_inst {
  hc_cltinst_t cltinst;  // first: the instance serves as a client instance
  tq_node_t i3c_inst_node;
  pthread_mutex_t lock;
  I3cIndexProtocolInfo_t Prot;
  int use_cnt;
  int AdapterID;  // kept from the key; the payload has no adapter field
  int CopID;
} i3c_inst_t;

#define I3C_MAX_INDEX 8

// Guarded by the comms lock.
static tq_node_t i3c_tq = {&i3c_tq, &i3c_tq};
// NULL means the type is not open. The pointer is set after a full open and cleared when the last
// user leaves.
static i3c_inst_t *g_i3c_cci_inst, *g_i3c_v2w8_inst;

static int report(int rc) {
  if (rc != 0) COMM_REPORT(rc);
  return rc;
}

// Compares addresses only and reads nothing through inst, so a pointer that is not in the list is
// told apart without touching its memory.
static int i3c_listed(i3c_inst_t *inst) {
  for (tq_node_t *n = i3c_tq.next; n != &i3c_tq; n = n->next)
    if (n == &inst->i3c_inst_node) return 1;
  return 0;
}

// Opens an instance (comms lock held); returns it locked.
static int _i3c_inst_new(i3c_inst_t **out, uint32_t board_id, int channel, int adapter) {
  *out = NULL;
  int ch;
  int rc = bus_channel(channel, &ch);
  if (rc != 0) return report(rc);
  comm_client_start();
  int32_t srv;
  rc = map_board_id(board_id, &srv);
  if (rc != 0) return report(rc);
  i3c_inst_t *inst = (i3c_inst_t *)calloc(1, sizeof(i3c_inst_t));
  if (!inst) return report(0x2000D);
  if (pthread_mutex_init(&inst->lock, NULL) != 0) {
    free(inst);
    return report(0x2000E);
  }
  tq_init(&inst->i3c_inst_node);
  // On success this returns with the main lock still held, on failure with it released; that is
  // why the error path below does not unlock it.
  rc = cltinst_board_connect(srv, &inst->cltinst);
  if (rc != 0) {
    pthread_mutex_destroy(&inst->lock);
    free(inst);
    return report(rc);
  }
  inst->CopID = (int)QZR_DST_I3C(ch);
  inst->AdapterID = adapter < 0 ? 0 : adapter;
  put_main_lock();
  tq_append(&i3c_tq, &inst->i3c_inst_node);
  // Locked before return so that the caller can fill in Prot and use_cnt before the instance is
  // used.
  pthread_mutex_lock(&inst->lock);
  *out = inst;
  return 0;
}

// Takes the address of the slot so that the last user can clear it. An empty slot gives 0x20022
// and an instance not in the list 0x20020.
static int _i3c_inst_del(i3c_inst_t **pinst) {
  comm_get_lock();
  comm_client_start();
  i3c_inst_t *inst = *pinst;
  int rc = 0;
  if (!inst) {
    rc = 0x20022;
  } else if (!i3c_listed(inst)) {
    rc = 0x20020;
  } else {
    // Waits for a running transfer. No new one can reach the instance meanwhile, because fetching
    // it needs the comms lock held here.
    pthread_mutex_lock(&inst->lock);
    int last = --inst->use_cnt <= 0;
    pthread_mutex_unlock(&inst->lock);
    if (last) {
      tq_remove(&inst->i3c_inst_node);
      // A failed disconnect is logged but not returned: the instance is released all the same.
      int drc = cltinst_disconnect(&inst->cltinst);
      if (drc != 0)
        _com_logger("[E]COMM %s %d :I3C instance disconect fail 0x%x %s\n", __func__, __LINE__,
                    (unsigned)drc, comm_err_text(drc));
      pthread_mutex_destroy(&inst->lock);
      free(inst);
      *pinst = NULL;
    }
  }
  comm_put_lock();
  return report(rc);
}

// Packs cnt transfers into the request buffer, sends it and checks the reply left in i_buf. Errors
// come back unreported; the callers report them once.
static int i3c_exchange(i3c_inst_t *inst, hc_clt_msg_t *m, uint16_t a, i3c_priv_xfer *x,
                        int cnt) {
  int len = qzri3c_helper_msgs_2_xfer(a, (uint32_t)inst->CopID, x, cnt, m->o_buf, 0);
  if (len < 0) return 0x20019;
  int rc = cltinst_do_msg(&inst->cltinst, m, len);
  if (rc != 0) return rc;
  qzr_cmsg_binfo_t bi;
  msgbi_attach(&bi, m->o_buf, QZR_CREP_HDR_SZ);
  return cmsg_rep_check(&bi, m->i_buf, bus_rep_len(m));
}

static int i3c_index_ok(const i3c_inst_t *inst, uint64_t index) {
  if (inst->Prot.IndexByteSize > I3C_MAX_INDEX) return -1;
  // A register address cut to fit the index would reach another register.
  if (!bus_index_fits(index, inst->Prot.IndexByteSize)) return report(0x20024);
  return 0;
}

static int _i3c_inst_write(i3c_inst_t *inst, uint16_t a, uint64_t index, const uint8_t *data,
                           uint32_t size) {
  if (size) COMM_NEED(data);
  int rc = i3c_index_ok(inst, index);
  if (rc != 0) return rc;
  unsigned n = inst->Prot.IndexByteSize;
  // size is bounded by itself first, so the sum after it cannot wrap around for a huge value.
  if (size > HC_CLT_BUF_SZ ||
      QZRI3C_HDR_SZ + bus_align4(QZRI3C_MSG_HDR_SZ + n + size) > QZR_CMSG_MAX_SZ)
    return report(0x20019);
  hc_clt_msg_t *m;
  rc = cltinst_msg_alloc(&inst->cltinst, HC_CLT_BUF_SZ, &m);
  if (rc != 0) return report(rc);
  // Assembled in the reply buffer, which is free until the exchange.
  uint8_t *p = m->i_buf;
  bus_index_put(p, index, n, inst->Prot.IndexLe);
  if (size) memcpy(p + n, data, size);
  i3c_priv_xfer x = {0, (uint16_t)(n + size), p};
  rc = i3c_exchange(inst, m, a, &x, 1);
  cltinst_msg_free(m);
  return report(rc);
}

static int _i3c_inst_read(i3c_inst_t *inst, uint16_t a, uint64_t index, uint8_t *buf,
                          uint32_t size) {
  if (size) COMM_NEED(buf);
  int rc = i3c_index_ok(inst, index);
  if (rc != 0) return rc;
  unsigned n = inst->Prot.IndexByteSize;
  if (size > HC_CLT_BUF_SZ) return report(0x20019);
  // The index is a message of its own here, with its own header and padding; with no index that
  // part is 0.
  uint32_t total = QZRI3C_HDR_SZ + (n ? bus_align4(QZRI3C_MSG_HDR_SZ + n) : 0) +
                   bus_align4(QZRI3C_MSG_HDR_SZ + size);
  if (total > QZR_CMSG_MAX_SZ) return report(0x20019);
  hc_clt_msg_t *m;
  rc = cltinst_msg_alloc(&inst->cltinst, HC_CLT_BUF_SZ, &m);
  if (rc != 0) return report(rc);
  i3c_priv_xfer x[2] = {};
  int cnt = 0;
  uint8_t idx[I3C_MAX_INDEX];
  if (n) {
    bus_index_put(idx, index, n, inst->Prot.IndexLe);
    x[cnt++] = {0, (uint16_t)n, idx};
  }
  x[cnt++] = {1, (uint16_t)size, NULL};
  rc = i3c_exchange(inst, m, a, x, cnt);
  if (rc == 0) {
    uint16_t want[2] = {x[0].len, x[1].len};
    // Unpacked into the spent request; the caller's buffer gets the data
    // only from a reply whose every message came back whole.
    x[0].data = idx;
    // Must follow the assignment above: with no index cnt is 1, x[0] is the read itself, and its
    // data pointer has to end up at o_buf.
    x[cnt - 1].data = m->o_buf;
    if (qzri3c_helper_xfer_2_msgs(m->i_buf, bus_rep_len(m), x, cnt) != 0 || x[0].len != want[0] ||
        (cnt == 2 && x[1].len != want[1]))
      rc = 0x2002A;
    else if (size)
      memcpy(buf, m->o_buf, size);
  }
  cltinst_msg_free(m);
  return report(rc);
}

static int i3c_legacy_init(i3c_inst_t **legacy, uint8_t index_bytes, uint32_t board_id,
                           uint32_t argc, char **argv) {
  int ch = -1, ad = -1, no_rs = 0;
  comm_arg_t k_ch = {"I3C_CHANNEL_ID=", &ch}, k_ad = {"I3C_ADAPTER_ID=", &ad},
             k_nors = {"I3C_NO_REPEAT_START=", &no_rs};
  comm_arg_t *table[] = {&k_ch, &k_ad, &k_nors, NULL};
  int rc = _parse_args(table, argc, argv);
  if (rc != 0) return rc;
  comm_get_lock();
  comm_client_start();
  // Already open: the board id and the parsed arguments are not applied, only the count goes up.
  if (*legacy) {
    i3c_inst_t *inst = *legacy;
    pthread_mutex_lock(&inst->lock);
    int cnt = ++inst->use_cnt;
    pthread_mutex_unlock(&inst->lock);
    if (comm_log_ctrl() & 1) _com_logger("[W]COMM I3C legacy open multiple time ref now %d\n", cnt);
    comm_put_lock();
    return 0;
  }
  i3c_inst_t *inst;
  rc = _i3c_inst_new(&inst, board_id, ch, ad);
  if (rc == 0) {
    memset(&inst->Prot, 0, sizeof(inst->Prot));
    inst->Prot.IndexByteSize = index_bytes;
    // Reduced to 0 or 1 first, as a one-bit field would store the value 2 as 0.
    inst->Prot.NoRepeatStart = no_rs != 0;
    inst->use_cnt = 1;
    pthread_mutex_unlock(&inst->lock);
    *legacy = inst;
  }
  comm_put_lock();
  return rc;
}

static int i3c_legacy_xfer(i3c_inst_t **legacy, int write, uint32_t a, uint32_t index,
                           uint8_t *buf, uint32_t size) {
  comm_get_lock();
  i3c_inst_t *inst = *legacy;
  // Taken before the comms lock is released, so a Fini in another thread cannot free the instance
  // in between.
  if (inst) pthread_mutex_lock(&inst->lock);
  comm_put_lock();
  if (!inst) return report(0x20023);
  int rc = write ? _i3c_inst_write(inst, (uint16_t)a, index, buf, size)
                 : _i3c_inst_read(inst, (uint16_t)a, index, buf, size);
  pthread_mutex_unlock(&inst->lock);
  return rc;
}

#define I3C_LEGACY(T, INST, NIDX)                                                              \
  QZRL_COMMS_API int32_t QZRL_COMMS_Init_##T(uint32_t board_id, uint32_t argc, char **argv) {  \
    return i3c_legacy_init(&INST, NIDX, board_id, argc, argv);                                 \
  }                                                                                            \
  QZRL_COMMS_API int32_t QZRL_COMMS_Write_##T(uint32_t dev, uint32_t, uint32_t idx_lo,         \
                                              uint8_t *buf, uint32_t size) {                   \
    return i3c_legacy_xfer(&INST, 1, dev, idx_lo, buf, size);                                  \
  }                                                                                            \
  QZRL_COMMS_API int32_t QZRL_COMMS_Read_##T(uint32_t dev, uint32_t, uint32_t idx_lo,          \
                                             uint8_t *buf, uint32_t size) {                    \
    return i3c_legacy_xfer(&INST, 0, dev, idx_lo, buf, size);                                  \
  }                                                                                            \
  QZRL_COMMS_API int32_t QZRL_COMMS_Fini_##T(void) { return _i3c_inst_del(&INST); }

extern "C" {
// The last argument is the index width in bytes: 2 admits register addresses up to 0xFFFF, 1 up to
// 0xFF.
I3C_LEGACY(I3C_CCI, g_i3c_cci_inst, 2)
I3C_LEGACY(I3C_V2W8, g_i3c_v2w8_inst, 1)
}

// SPI register access: the single-burst protocol SPISB (index with the
// write flag in its top bit, then the data, in one burst), with latency or
// delayed reads, raw full-duplex transfers, speed and read-delay settings.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "bus_com.h"
#include "comm_base.h"
#include "qzrspi_helper.h"

// Turns SPI register reads and writes into board requests and checks each reply before its data is
// used. A handle is the address of an instance record, and the comms lock guards the list of those
// records together with the one legacy pointer. A call looks its handle up under the comms lock,
// takes the instance's own lock, then drops the comms lock, so the exchange itself holds only its
// instance. Opening connects, asks for the device's information, sends the bus configuration and
// lists the record last; closing unlists it first.
typedef struct {
  uint32_t IndexLe : 1;
  uint32_t DataLe : 1;
  uint32_t SingleBurst : 1;
  uint32_t DelayAfterIndex : 1;
  uint8_t IndexByteSize;
  uint8_t RdLatencyByte;
  uint16_t IndexDelayMicro;
} SpiIndexProtInfo_t;

// One open SPI connection. The lock serialises transfers and changes to the settings; use_cnt
// counts legacy Init calls and is 1 for a handle from QZR_SPISB_New. calloc zeroes the record, so
// info reads as absent until the board has answered.
typedef struct spi_inst {
  hc_cltinst_t cltinst;  // first: the handle serves as a client instance
  tq_node_t spi_inst_node;
  pthread_mutex_t lock;
  SpiIndexProtInfo_t Prot;
  int use_cnt;
  int BusID;
  int CsNo;
  int Mode;
  int Freq;
  int CopID;
  spi_info_t info;
} spi_inst_t;

#define SPI_MAX_INDEX 8
#define SPI_MAX_LATENCY 8
#define SPI_XFER_ID 1
#define SPI_CFG_ID 18
#define SPI_LATENCY_FILL 0xA5

// Guarded by the comms lock.
static tq_node_t spi_tq = {&spi_tq, &spi_tq};
// Null until a legacy Init succeeds; cleared through the pointer given to _spi_inst_del.
static spi_inst_t *g_spifb_inst;

static int report(int rc) {
  if (rc != 0) COMM_REPORT(rc);
  return rc;
}

// Compares addresses without following the handle, so a freed or invented one is simply not found.
// Hold the comms lock, since the walk has no other protection.
int spi_handle_listed(uint64_t handle) {
  for (tq_node_t *n = spi_tq.next; n != &spi_tq; n = n->next)
    if ((uint64_t)(uintptr_t)TQ_ENTRY(n, spi_inst_t, spi_inst_node) == handle) return 1;
  return 0;
}

// The mutex must be unlocked and out of reach of other threads by now.
static void spi_inst_destroy(spi_inst_t *inst) {
  pthread_mutex_destroy(&inst->lock);
  free(inst);
}

// One exchange of a built request; the reply must pass the check with
// rep_len bytes at least.
static int spi_exchange(spi_inst_t *inst, hc_clt_msg_t *m, int len, uint32_t rep_len) {
  if (len < 0) return 0x20019;
  int rc = cltinst_do_msg(&inst->cltinst, m, len);
  if (rc != 0) return rc;
  qzr_cmsg_binfo_t bi;
  msgbi_attach(&bi, m->o_buf, rep_len);
  return cmsg_rep_check(&bi, m->i_buf, bus_rep_len(m));
}

// Asks what the device supports. The first four reply bytes after the header give the board's size
// of the record, and at most sizeof(spi_info_t) bytes are copied, so a longer record cannot
// overrun info.
static int _spi_inst_getinfo(spi_inst_t *inst) {
  hc_clt_msg_t *m;
  int rc = cltinst_msg_alloc(&inst->cltinst, HC_CLT_BUF_SZ, &m);
  if (rc != 0) return report(rc);
  int len = qzrspi_helper_spi_info_2_msg((uint16_t)inst->BusID, (uint16_t)inst->CsNo,
                                         (uint32_t)inst->CopID, m->o_buf, SPI_CFG_ID);
  rc = spi_exchange(inst, m, len, QZR_CREP_HDR_SZ + sizeof(spi_info_t));
  if (rc == 0) {
    uint32_t sz;
    memcpy(&sz, m->i_buf + QZR_CREP_HDR_SZ, 4);
    if (sz > sizeof(spi_info_t)) sz = sizeof(spi_info_t);
    memcpy(&inst->info, m->i_buf + QZR_CREP_HDR_SZ, sz);
  }
  cltinst_msg_free(m);
  return report(rc);
}

// Applies mode and speed in one message, so changing one means sending the other again. A negative
// mode counts as 0; mode 2 gives phase 0 and polarity 1.
static int _spic_set_cfg(spi_inst_t *inst, int mode, int speed_khz) {
  inst->Freq = speed_khz;
  inst->Mode = mode < 0 ? 0 : mode;
  hc_clt_msg_t *m;
  int rc = cltinst_msg_alloc(&inst->cltinst, HC_CLT_BUF_SZ, &m);
  if (rc != 0) return report(rc);
  qzrspi_cfg_t cfg;
  // Bit order: most significant bit first, as no setting asks otherwise
  // (the mode value only carries clock phase and polarity).
  qzrspi_helper_set_cfg(&cfg, inst->Mode & 1, (inst->Mode >> 1) & 1, 0, speed_khz);
  int len = qzrspi_helper_spi_cfg_2_msg((uint16_t)inst->BusID, (uint16_t)inst->CsNo,
                                        (uint32_t)inst->CopID, &cfg, m->o_buf, SPI_CFG_ID);
  rc = spi_exchange(inst, m, len, QZR_CREP_HDR_SZ);
  cltinst_msg_free(m);
  return report(rc);
}

// Opens an instance (comms lock held); returns it locked.
static int _spi_inst_new(spi_inst_t **out, uint32_t board_id, int speed_khz, int channel, int bus,
                         int cs, int mode) {
  *out = NULL;
  int ch;
  int rc = bus_channel(channel, &ch);
  // Bus and chip select travel in 16 bits each.
  if (rc == 0 && (bus < -1 || bus > 0xFFFF || cs < -1 || cs > 0xFFFF)) rc = 0x20027;
  if (rc != 0) return report(rc);
  comm_client_start();
  int32_t srv;
  rc = map_board_id(board_id, &srv);
  if (rc != 0) return report(rc);
  spi_inst_t *inst = (spi_inst_t *)calloc(1, sizeof(spi_inst_t));
  if (!inst) return report(0x2000D);
  if (pthread_mutex_init(&inst->lock, NULL) != 0) {
    free(inst);
    return report(0x2000E);
  }
  tq_init(&inst->spi_inst_node);
  rc = cltinst_board_connect(srv, &inst->cltinst);
  if (rc != 0) {
    spi_inst_destroy(inst);
    return report(rc);
  }
  put_main_lock();
  inst->CopID = (int)QZR_DST_SPI(ch);
  inst->BusID = bus < 0 ? 0 : bus;
  inst->CsNo = cs < 0 ? 0 : cs;
  // Without the board's information only the delayed read is unavailable.
  _spi_inst_getinfo(inst);
  rc = _spic_set_cfg(inst, mode, speed_khz);
  // Not listed yet, so undoing the connection and freeing the record is enough.
  if (rc != 0) {
    cltinst_disconnect(&inst->cltinst);
    spi_inst_destroy(inst);
    return rc;
  }
  // Listed only once configured, so a handle cannot be found in a half-open state.
  tq_append(&spi_tq, &inst->spi_inst_node);
  pthread_mutex_lock(&inst->lock);
  *out = inst;
  return 0;
}

// Removes and frees an instance whose last user is gone (comms lock held).
static void spi_inst_close(spi_inst_t *inst) {
  // Off the list first, so a later lookup refuses this address.
  tq_remove(&inst->spi_inst_node);
  int rc = cltinst_disconnect(&inst->cltinst);
  if (rc != 0)
    _com_logger("[E]COMM %s %d :SPI instance disconnect fail 0x%x %s\n\n", __func__, __LINE__,
                (unsigned)rc, comm_err_text(rc));
  // The record goes even when the disconnect failed; the failure is only logged.
  spi_inst_destroy(inst);
}

// Drops one user and closes the instance with the last. It takes a pointer to the caller's
// pointer, so the value is read under the comms lock and cleared on closing. Null gives 0x20022,
// an address not on the list 0x20020.
static int _spi_inst_del(spi_inst_t **pinst) {
  comm_get_lock();
  comm_client_start();
  spi_inst_t *inst = *pinst;
  int rc = 0;
  if (!inst) {
    rc = 0x20022;
  } else if (!spi_handle_listed((uint64_t)(uintptr_t)inst)) {
    rc = 0x20020;
  } else {
    // Waits for a transfer in progress. The comms lock is still held, so nobody can look the
    // instance up again before it is freed.
    pthread_mutex_lock(&inst->lock);
    int last = --inst->use_cnt <= 0;
    pthread_mutex_unlock(&inst->lock);
    if (last) {
      spi_inst_close(inst);
      *pinst = NULL;
    }
  }
  comm_put_lock();
  return report(rc);
}

// Switches reads between the two forms: a nonzero usec selects the delayed one, 0 the latency one.
// Both need the device to report the delay feature, so after a failed information query this
// returns 0x20029.
static int _spi_inst_SetReadDelay(spi_inst_t *inst, uint16_t usec) {
  if (inst->Prot.IndexByteSize == 0) return report(0x20034);
  const spi_info_t *i = &inst->info;
  if (!i->info_sz || !(i->is_set & 1) || !(i->features & 1)) return report(0x20029);
  inst->Prot.IndexDelayMicro = usec;
  inst->Prot.DelayAfterIndex = usec != 0;
  return 0;
}

// Index field: the n low bytes with the top bit set for a write.
static void spi_index_field(const spi_inst_t *inst, uint8_t *p, uint64_t index, int write) {
  unsigned n = inst->Prot.IndexByteSize;
  // Top bit of the n-byte field. With n = 3 it is 0x800000, so a write to 0x000123 sends 0x800123;
  // with n = 2 a read of 0x8123 sends 0x0123. n must not be 0, or the shift count would be out of
  // range.
  uint64_t top = 1ull << (8 * n - 1);
  index = write ? index | top : index & ~top;
  bus_index_put(p, index, n, inst->Prot.IndexLe);
}

static uint32_t xfer_room(uint32_t lw, uint32_t lr) {
  return bus_align4(QZRSPI_MSG_HDR_SZ + lw + lr);
}

static int _single_burst_wr(spi_inst_t *inst, uint64_t index, const uint8_t *data, uint32_t size) {
  unsigned n = inst->Prot.IndexByteSize;
  if (QZRSPI_HDR_SZ + xfer_room(n, size) > QZR_CMSG_MAX_SZ) return report(0x20019);
  hc_clt_msg_t *m;
  int rc = cltinst_msg_alloc(&inst->cltinst, HC_CLT_BUF_SZ, &m);
  if (rc != 0) return report(rc);
  // Assembled in the reply buffer, which is free until the exchange.
  uint8_t *tx = m->i_buf;
  spi_index_field(inst, tx, index, 1);
  // data may be null when size is 0; the burst then holds the index alone.
  if (size) memcpy(tx + n, data, size);
  spi_transfer x = {tx, NULL, n + size};
  int len = qzrspi_helper_spi_transfert_2_msg((uint16_t)inst->BusID, (uint16_t)inst->CsNo,
                                              (uint32_t)inst->CopID, &x, 1, m->o_buf, SPI_XFER_ID);
  rc = spi_exchange(inst, m, len, QZR_CREP_HDR_SZ);
  cltinst_msg_free(m);
  return report(rc);
}

// Counting bytes to clock out while the data comes in: 1, 2, 3 and so on, with 0 after 255.
static void spi_filler(uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) p[i] = (uint8_t)(i + 1);
}

// Reads in one full-duplex burst, which receives as many bytes as it sends. With 3 index bytes, 1
// latency byte and size 2, total is 6 and the data starts at offset 4 of what came back.
static int _single_burst_rd_lat(spi_inst_t *inst, uint64_t index, uint8_t *buf, uint32_t size) {
  unsigned n = inst->Prot.IndexByteSize, lat = inst->Prot.RdLatencyByte;
  uint32_t total = n + lat + size;
  // The plain size test goes first because a huge size could have wrapped total.
  if (size > HC_CLT_BUF_SZ || QZRSPI_HDR_SZ + xfer_room(total, total) > QZR_CMSG_MAX_SZ)
    return report(0x20019);
  hc_clt_msg_t *m;
  int rc = cltinst_msg_alloc(&inst->cltinst, HC_CLT_BUF_SZ, &m);
  if (rc != 0) return report(rc);
  uint8_t *tx = m->i_buf;
  spi_index_field(inst, tx, index, 0);
  memset(tx + n, SPI_LATENCY_FILL, lat);
  spi_filler(tx + n + lat, size);
  // The received bytes land in the spent request after the check.
  spi_transfer x = {tx, m->o_buf, total};
  int len = qzrspi_helper_spi_transfert_2_msg((uint16_t)inst->BusID, (uint16_t)inst->CsNo,
                                              (uint32_t)inst->CopID, &x, 1, m->o_buf, SPI_XFER_ID);
  rc = spi_exchange(inst, m, len, QZR_CREP_HDR_SZ);
  if (rc == 0) {
    // Checked separately, as a good reply header does not prove that the received bytes are
    // complete.
    if (qzrspi_helper_msg_2_spi_transfert(m->i_buf, bus_rep_len(m), &x, 1) != 0)
      rc = 0x2002A;
    else if (size)
      memcpy(buf, m->o_buf + n + lat, size);
  }
  cltinst_msg_free(m);
  return report(rc);
}

// Splits the read in two: the index alone, then the data after the delay, so no latency bytes are
// sent. The second transfer receives straight into the caller's buf.
static int _single_burst_rd_delay(spi_inst_t *inst, uint64_t index, uint8_t *buf, uint32_t size) {
  unsigned n = inst->Prot.IndexByteSize;
  if (n == 0) return report(0x20034);
  if (size > HC_CLT_BUF_SZ ||
      QZRSPI_HDR_SZ + xfer_room(n, 0) + xfer_room(size, size) > QZR_CMSG_MAX_SZ)
    return report(0x20019);
  hc_clt_msg_t *m;
  int rc = cltinst_msg_alloc(&inst->cltinst, HC_CLT_BUF_SZ, &m);
  if (rc != 0) return report(rc);
  uint8_t *tx = m->i_buf;
  spi_index_field(inst, tx, index, 0);
  spi_filler(tx + n, size);
  spi_transfer x[2] = {{tx, NULL, n}, {tx + n, buf, size}};
  int len = qzrspi_helper_spi_transfert_2_msg((uint16_t)inst->BusID, (uint16_t)inst->CsNo,
                                              (uint32_t)inst->CopID, x, 2, m->o_buf, SPI_XFER_ID);
  if (len > 0) {
    // Two transfers with the board's wait after the index one.
    uint16_t type = spi_msg_type_xferv2, delay = inst->Prot.IndexDelayMicro;
    // The builder call carries neither the xferv2 type nor the delay, so both are written into the
    // finished header.
    memcpy(m->o_buf + offsetof(qzrspi_msg_hdr_t, msg_type), &type, 2);
    memcpy(m->o_buf + offsetof(qzrspi_msg_hdr_t, pad), &delay, 2);
  }
  rc = spi_exchange(inst, m, len, QZR_CREP_HDR_SZ);
  if (rc == 0 && qzrspi_helper_msg_2_spi_transfert(m->i_buf, bus_rep_len(m), x, 2) != 0)
    rc = 0x2002A;
  cltinst_msg_free(m);
  return report(rc);
}

static int _spi_inst_write(spi_inst_t *inst, uint64_t index, const uint8_t *data, uint32_t size) {
  if (size) COMM_NEED(data);
  if (size > HC_CLT_BUF_SZ) return report(0x20019);
  if (!inst->Prot.SingleBurst) return report(0x20029);
  return _single_burst_wr(inst, index, data, size);
}

// DelayAfterIndex picks the read form; the size and pointer rules match the write side, so buf may
// be null for an empty read.
static int _spi_inst_read(spi_inst_t *inst, uint64_t index, uint8_t *buf, uint32_t size) {
  if (size) COMM_NEED(buf);
  if (size > HC_CLT_BUF_SZ) return report(0x20019);
  if (!inst->Prot.SingleBurst) return report(0x20029);
  return inst->Prot.DelayAfterIndex ? _single_burst_rd_delay(inst, index, buf, size)
                                    : _single_burst_rd_lat(inst, index, buf, size);
}

// Full-duplex transfer without index or write flag. Either pointer may be null, but not both, and
// size must not be 0.
static int _spi_inst_raw_wr_rd(spi_inst_t *inst, const uint8_t *wr, uint8_t *rd, uint32_t size) {
  if (size == 0 || (!wr && !rd)) return report(0x20024);
  // Sent and received bytes both need room: 8168 bytes give 16384 and pass, 8169 give 16386 and do
  // not. The 64-bit product cannot wrap.
  if ((uint64_t)2 * size + 48 > QZR_CMSG_MAX_SZ) return report(0x20019);
  hc_clt_msg_t *m;
  int rc = cltinst_msg_alloc(&inst->cltinst, HC_CLT_BUF_SZ, &m);
  if (rc != 0) return report(rc);
  spi_transfer x = {wr, rd, size};
  int len = qzrspi_helper_spi_transfert_2_msg((uint16_t)inst->BusID, (uint16_t)inst->CsNo,
                                              (uint32_t)inst->CopID, &x, 1, m->o_buf, SPI_XFER_ID);
  rc = spi_exchange(inst, m, len, QZR_CREP_HDR_SZ);
  if (rc == 0 && qzrspi_helper_msg_2_spi_transfert(m->i_buf, bus_rep_len(m), &x, 1) != 0)
    rc = 0x2002A;
  cltinst_msg_free(m);
  return report(rc);
}

// Opens a single-burst instance (comms lock held); it comes back unlocked.
static int _SPISB_inst_new(spi_inst_t **out, uint32_t board_id, int speed, int channel, int bus,
                           int cs, int mode, int index_bytes, int latency) {
  *out = NULL;
  // -1 selects the default: 1 latency byte here, 3 index bytes below.
  if (latency == -1) latency = 1;
  if (latency < 0 || latency > SPI_MAX_LATENCY) return report(0x20024);
  if (index_bytes == -1) index_bytes = 3;
  // No index at all leaves no room for the write flag: refused here rather
  // than failing at every transfer.
  if (index_bytes < 1 || index_bytes > SPI_MAX_INDEX) return report(0x20024);
  spi_inst_t *inst;
  int rc = _spi_inst_new(&inst, board_id, speed, channel, bus, cs, mode);
  if (rc != 0) return rc;
  memset(&inst->Prot, 0, sizeof(inst->Prot));
  inst->Prot.IndexByteSize = (uint8_t)index_bytes;
  inst->Prot.RdLatencyByte = (uint8_t)latency;
  inst->Prot.SingleBurst = 1;
  // Still locked since _spi_inst_new, so Prot and the count are complete before anyone else can
  // use the instance.
  inst->use_cnt = 1;
  pthread_mutex_unlock(&inst->lock);
  *out = inst;
  return 0;
}

// The instance of a handle (0: the legacy one where legacy_ok), locked, or
// the reported reason why none. A stale or made-up handle is never read.
static int spi_locked(uint64_t handle, int legacy_ok, spi_inst_t **out) {
  comm_get_lock();
  spi_inst_t *inst = NULL;
  if (!handle)
    inst = legacy_ok ? g_spifb_inst : NULL;
  else if (spi_handle_listed(handle))
    inst = (spi_inst_t *)(uintptr_t)handle;
  // Taken before the comms lock is dropped: a delete needs the comms lock and then this one, so it
  // cannot free the instance in between.
  if (inst) pthread_mutex_lock(&inst->lock);
  comm_put_lock();
  *out = inst;
  return inst ? 0 : report(handle ? 0x20020 : 0x20023);
}

// Shared path of the SPISB reads and writes, legacy and handle based; the instance stays locked
// for the whole exchange.
static int spi_xfer(uint64_t handle, int legacy, int write, uint64_t index, uint8_t *buf,
                    uint32_t size) {
  spi_inst_t *inst;
  int rc = spi_locked(handle, legacy, &inst);
  if (rc != 0) return rc;
  rc = write ? _spi_inst_write(inst, index, buf, size) : _spi_inst_read(inst, index, buf, size);
  pthread_mutex_unlock(&inst->lock);
  return rc;
}

extern "C" {

QZRL_COMMS_API int32_t QZRL_COMMS_Init_SPISB(uint32_t board_id, uint32_t argc, char **argv) {
  int speed = -1, ch = -1, bus = -1, cs = -1, cpha = -1, cpol = -1, lat = -1, idx = -1, delay = -1;
  comm_arg_t k_speed = {"SPI_SPEED_KHZ=", &speed}, k_ch = {"SPI_CHANNEL_ID=", &ch},
             k_bus = {"SPI_BUS_ID=", &bus}, k_cs = {"SPI_CS_NO=", &cs}, k_cpha = {"SPI_CPHA=", &cpha},
             k_cpol = {"SPI_CPOL=", &cpol}, k_lat = {"SPI_RD_LATENCY_BYTES=", &lat},
             k_idx = {"INDEX_BYTES=", &idx}, k_delay = {"INDEX_DELAY_USEC=", &delay};
  comm_arg_t *table[] = {&k_speed, &k_ch, &k_bus, &k_cs, &k_cpha, &k_cpol, &k_lat, &k_idx,
                         &k_delay, NULL};
  int rc = _parse_args(table, argc, argv);
  if (rc != 0) return rc;
  if (cs < 0) cs = 0;
  // Polarity is bit 1 and phase bit 0: SPI_CPOL=1 with SPI_CPHA=1 gives mode 3, and absent keys
  // give 0.
  int mode = (((uint8_t)(cpol < 0 ? 0 : cpol)) * 2) | (uint8_t)(cpha < 0 ? 0 : cpha);
  comm_get_lock();
  comm_client_start();
  // A repeated Init only adds a user; its arguments are parsed but not applied. Each successful
  // Init needs its own Fini.
  if (g_spifb_inst) {
    spi_inst_t *inst = g_spifb_inst;
    pthread_mutex_lock(&inst->lock);
    int cnt = ++inst->use_cnt;
    pthread_mutex_unlock(&inst->lock);
    if (comm_log_ctrl() & 1)
      _com_logger("[W]COMM SPI legacy spisb open multiple time ref now %d\n\n", cnt);
    comm_put_lock();
    return 0;
  }
  spi_inst_t *inst;
  rc = _SPISB_inst_new(&inst, board_id, speed, ch, bus, cs, mode, idx, lat);
  if (rc == 0) {
    pthread_mutex_lock(&inst->lock);
    // A requested delay is part of opening, so a device without the feature fails the Init.
    if (delay > 0) {
      rc = _spi_inst_SetReadDelay(inst, (uint16_t)delay);
    } else {
      inst->Prot.DelayAfterIndex = 0;
    }
    pthread_mutex_unlock(&inst->lock);
    // g_spifb_inst is set only on success, so a failed Init leaves nothing for Fini.
    if (rc != 0)
      spi_inst_close(inst);
    else
      g_spifb_inst = inst;
  }
  comm_put_lock();
  return rc;
}

// The device number and the high index half are unused; idx_lo alone is the index.
QZRL_COMMS_API int32_t QZRL_COMMS_Write_SPISB(uint32_t, uint32_t, uint32_t idx_lo, uint8_t *buf,
                                              uint32_t size) {
  return spi_xfer(0, 1, 1, idx_lo, buf, size);
}

QZRL_COMMS_API int32_t QZRL_COMMS_Read_SPISB(uint32_t, uint32_t, uint32_t idx_lo, uint8_t *buf,
                                             uint32_t size) {
  return spi_xfer(0, 1, 0, idx_lo, buf, size);
}

QZRL_COMMS_API int32_t QZRL_COMMS_Fini_SPISB(void) { return _spi_inst_del(&g_spifb_inst); }

// The unsigned arguments are cast back to int, so 0xFFFFFFFF becomes -1 and picks the default.
QZRL_COMMS_API int32_t QZR_SPISB_New(uint64_t *handle, uint32_t board_id, uint32_t speed_khz,
                                     uint32_t channel, uint32_t bus, uint32_t cs, uint32_t mode,
                                     uint32_t index_bytes, uint32_t latency_bytes) {
  COMM_NEED(handle);
  *handle = 0;
  comm_get_lock();
  spi_inst_t *inst;
  int rc = _SPISB_inst_new(&inst, board_id, (int)speed_khz, (int)channel, (int)bus, (int)cs,
                           (int)mode, (int)index_bytes, (int)latency_bytes);
  if (rc == 0) *handle = (uint64_t)(uintptr_t)inst;
  comm_put_lock();
  return rc;
}

// Clearing on close touches this local copy; the caller's stored handle keeps its old value.
QZRL_COMMS_API int32_t QZR_SPISB_Del(uint64_t handle) {
  spi_inst_t *inst = (spi_inst_t *)(uintptr_t)handle;
  return _spi_inst_del(&inst);
}

QZRL_COMMS_API int32_t QZR_SPISB_Read(uint64_t handle, uint32_t, uint64_t index, uint8_t *buf,
                                      uint32_t size) {
  return spi_xfer(handle, 0, 0, index, buf, size);
}

QZRL_COMMS_API int32_t QZR_SPISB_Write(uint64_t handle, uint32_t, uint64_t index, uint8_t *buf,
                                       uint32_t size) {
  return spi_xfer(handle, 0, 1, index, buf, size);
}

QZRL_COMMS_API int32_t QZR_SPI_RawWriteRead(uint64_t handle, const uint8_t *wr, uint8_t *rd,
                                            uint32_t size) {
  spi_inst_t *inst;
  int rc = spi_locked(handle, 0, &inst);
  if (rc != 0) return rc;
  rc = _spi_inst_raw_wr_rd(inst, wr, rd, size);
  pthread_mutex_unlock(&inst->lock);
  return rc;
}

QZRL_COMMS_API int32_t QZR_SPI_SetReadDelay(uint64_t handle, uint16_t usec) {
  spi_inst_t *inst;
  int rc = spi_locked(handle, 1, &inst);
  if (rc != 0) return rc;
  rc = _spi_inst_SetReadDelay(inst, usec);
  pthread_mutex_unlock(&inst->lock);
  return rc;
}

QZRL_COMMS_API int32_t QZR_SPI_SetSpeed(uint64_t handle, uint32_t khz) {
  spi_inst_t *inst;
  int rc = spi_locked(handle, 1, &inst);
  if (rc != 0) return rc;
  rc = _spic_set_cfg(inst, inst->Mode, (int)khz);
  pthread_mutex_unlock(&inst->lock);
  return rc;
}

}  // extern "C"

// I2C register access: one instance engine (open, bus speed, indexed writes
// and reads as I2C message lists) and the families built on it, which differ
// in the register index sent before the data: CCI, CCI_24, V2W8, CCIWIN,
// SEC_CCI and I2C_INDEXED, each as a legacy single instance and as handles.
#include <ctype.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bus_com.h"
#include "comm_base.h"
#include "qzri2c_helper.h"
#include "vreg_com.h"

// Turns register accesses into lists of one or two I2C messages, sends each list as one
// board-server request and checks the reply before taking data from it. Opening connects an
// instance, sets the bus speed if asked, links it into i2c_tq and fills its Prot, which from then
// on decides how the index and data are framed. Entry points find the instance under the comms
// lock, take its own lock and let go of the comms lock before transferring. The two locks are
// always taken in that order, comms lock first.
typedef struct {
  uint32_t IndexLe : 1;
  uint32_t DataLe : 1;
  uint32_t Secure : 1;
  // Matters only for reads, and only when Secure is set.
  uint32_t SecureAck : 1;
  uint32_t NoRepeatStart : 1;
  // 0 to 8; with 0 a read sends no index message at all.
  uint8_t IndexByteSize;
  // The window is used only when both addresses are nonzero.
  uint32_t win_cfg_addr;
  uint32_t win_start_addr;
} IndexProtocolInfo_t;

// The instance's address is the handle given to callers. The lock covers transfers, Prot and
// use_cnt, while the list node belongs to the comms lock. The count goes above 1 only for legacy
// instances, which can be opened repeatedly.
typedef struct i2c_inst {
  hc_cltinst_t cltinst;  // first: the handle serves as a client instance
  tq_node_t i2c_inst_node;
  pthread_mutex_t lock;
  IndexProtocolInfo_t Prot;
  int use_cnt;
  int AdapterID;
  int CopID;
} i2c_inst_t;

// Eight bytes is also the width of the uint64_t that carries an index through the engine.
#define I2C_MAX_INDEX 8
#define SEC_MAX_PAYLOAD 253  // count byte and CRC around at most this much

// Every I2C instance, legacy and handle ones; guarded by the comms lock.
static tq_node_t i2c_tq = {&i2c_tq, &i2c_tq};

// The order matters: these values index g_legacy, multi_warn and the index sizes in
// i2c_family_new, so a new family needs an entry at the same position in each table.
typedef enum { F_CCI, F_CCI_24, F_V2W8, F_CCIWIN, F_SEC_CCI, F_I2C_INDEXED, F_COUNT } i2c_fam_e;

static i2c_inst_t *g_legacy[F_COUNT];  // g_cci_inst, g_cci24_inst, ... by family

static const char *const multi_warn[F_COUNT] = {
    "[W]COMM I2C legacy open multiple time ref now %d\n",
    "[W]COMM I2C legacy open multiple time ref now %d\n",
    "[W]COMM I2C legacy open multiple time ref now %d\n",
    "[W]COMM I2C legacy open multiple time ref now %d\n",
    "[W]COMM I2C legacy secure cci open multiple time ref now %d\n",
    "[W]COMM I2C i2c indexed open multiple time ref now %d\n",
};

// Compares addresses without reading through the handle, so a stale or invented value can be
// tested. The comms lock must be held, and must stay held until the instance's own lock is taken.
int i2c_handle_listed(uint64_t handle) {
  for (tq_node_t *n = i2c_tq.next; n != &i2c_tq; n = n->next)
    if ((uint64_t)(uintptr_t)TQ_ENTRY(n, i2c_inst_t, i2c_inst_node) == handle) return 1;
  return 0;
}

// Passes the code through, so a function can end with it on success and failure alike. Callers of
// a function that already ends this way return its code as it is, to avoid a second report.
static int report(int rc) {
  if (rc != 0) COMM_REPORT(rc);
  return rc;
}

// ---------------------------------------------------------------- engine

static int _i2c_set_freq(i2c_inst_t *inst, uint32_t hz) {
  // Takes hertz, while the exported calls take kHz and multiply by 1000. The instance must be
  // locked, or not yet listed as during opening.
  hc_clt_msg_t *m;
  int rc = cltinst_msg_alloc(&inst->cltinst, HC_CLT_BUF_SZ, &m);
  if (rc != 0) return report(rc);
  int len = qzri2c_helper_set_frequency_2_xfer((uint16_t)inst->AdapterID, (uint32_t)inst->CopID,
                                               hz, m->o_buf, 0);
  rc = cltinst_do_msg(&inst->cltinst, m, len);
  if (rc == 0) {
    qzr_cmsg_binfo_t bi;
    // The check gets the request's header as well as the reply, so o_buf must stay untouched until
    // it is done.
    msgbi_attach(&bi, m->o_buf, QZR_CREP_HDR_SZ);
    rc = cmsg_rep_check(&bi, m->i_buf, bus_rep_len(m));
  }
  cltinst_msg_free(m);
  return report(rc);
}

// Only releases memory: the instance must already be disconnected, out of the list and unlocked,
// or must never have got that far.
static void i2c_inst_destroy(i2c_inst_t *inst) {
  pthread_mutex_destroy(&inst->lock);
  free(inst);
}

// Opens an instance (comms lock held); returns it locked for the family's
// set-up.
static int _i2c_inst_new(i2c_inst_t **out, uint32_t board_id, int speed_khz, int channel,
                         int adapter) {
  *out = NULL;
  int ch;
  // Arguments are checked before anything is allocated or connected, so these early returns have
  // nothing to undo.
  int rc = bus_channel(channel, &ch);
  // The adapter travels in 16 bits: a value that does not fit would name
  // another adapter.
  if (rc == 0 && (adapter < -1 || adapter > 0xFFFF)) rc = 0x20027;
  if (rc != 0) return report(rc);
  comm_client_start();
  int32_t srv;
  rc = map_board_id(board_id, &srv);
  if (rc != 0) return report(rc);
  i2c_inst_t *inst = (i2c_inst_t *)calloc(1, sizeof(i2c_inst_t));
  if (!inst) return report(0x2000D);
  if (pthread_mutex_init(&inst->lock, NULL) != 0) {
    free(inst);
    return report(0x2000E);
  }
  tq_init(&inst->i2c_inst_node);
  rc = cltinst_board_connect(srv, &inst->cltinst);
  if (rc != 0) {
    i2c_inst_destroy(inst);
    return report(rc);
  }
  // Released before any exchange: a failing speed setting disconnects, and
  // disconnecting takes this lock.
  put_main_lock();
  inst->CopID = (int)QZR_DST_I2C(ch);
  // An adapter of -1 means none was named and selects adapter 0.
  inst->AdapterID = adapter < 0 ? 0 : adapter;
  // With -1 no speed request is sent; 400 goes out as 400000 Hz.
  if (speed_khz != -1) {
    rc = _i2c_set_freq(inst, (uint32_t)speed_khz * 1000u);
    if (rc != 0) {
      cltinst_disconnect(&inst->cltinst);
      i2c_inst_destroy(inst);
      // The speed setting has already reported this code.
      return rc;
    }
  }
  // Listing comes last, so no handle lookup can find a half-opened instance and the failure paths
  // above have nothing to unlink.
  tq_append(&i2c_tq, &inst->i2c_inst_node);
  pthread_mutex_lock(&inst->lock);
  *out = inst;
  return 0;
}

// Removes and frees an instance whose last user is gone (comms lock held,
// instance lock not held).
static void i2c_inst_close(i2c_inst_t *inst) {
  tq_remove(&inst->i2c_inst_node);
  int rc = cltinst_disconnect(&inst->cltinst);
  // A failed disconnect is only logged. The instance is freed regardless, since no user is left to
  // try again.
  if (rc != 0)
    _com_logger("[E]COMM %s %d :I2C instance disconect fail 0x%x %s\n", __func__, __LINE__,
                (unsigned)rc, comm_err_text(rc));
  i2c_inst_destroy(inst);
}

// Gives up one use and closes the instance with the last. The pointer is passed by address so that
// a legacy slot is cleared at that moment and a later Init opens afresh. An empty slot gives
// 0x20022, an address not in the list 0x20020.
static int _i2c_inst_del(i2c_inst_t **pinst) {
  comm_get_lock();
  comm_client_start();
  i2c_inst_t *inst = *pinst;
  int rc = 0;
  if (!inst) {
    rc = 0x20022;
  } else if (!i2c_handle_listed((uint64_t)(uintptr_t)inst)) {
    rc = 0x20020;
  } else {
    // Waits for a transfer in progress on the instance.
    pthread_mutex_lock(&inst->lock);
    // After two Inits the first Fini takes the count from 2 to 1 and leaves the instance open; the
    // second reaches 0 and closes it.
    int last = --inst->use_cnt <= 0;
    // Unlocked before closing, because closing destroys the mutex. Nobody can be queued on it:
    // lookups take the comms lock first, and that is held here.
    pthread_mutex_unlock(&inst->lock);
    if (last) {
      i2c_inst_close(inst);
      *pinst = NULL;
    }
  }
  comm_put_lock();
  return report(rc);
}

// Index check and the index bytes (with the secured count byte first).
static int i2c_index_ok(const i2c_inst_t *inst, uint64_t index) {
  // The open path keeps this size within 8, so the first test only guards the engine itself.
  unsigned n = inst->Prot.IndexByteSize;
  if (n > I2C_MAX_INDEX) return -1;
  // A register address cut to fit the index would reach another register.
  if (!bus_index_fits(index, n)) return report(0x20024);
  return 0;
}

// Packs the messages into o_buf, sends them and checks the reply left in i_buf. Codes are returned
// without being reported, because the callers must free the message first and report once at their
// end.
static int i2c_exchange(i2c_inst_t *inst, hc_clt_msg_t *m, i2c_msg *msgs, int count) {
  int len = qzri2c_helper_msgs_2_xfer((uint16_t)inst->AdapterID, (uint32_t)inst->CopID, msgs,
                                      count, m->o_buf, 0);
  if (len < 0) return 0x20019;
  int rc = cltinst_do_msg(&inst->cltinst, m, len);
  if (rc != 0) return rc;
  qzr_cmsg_binfo_t bi;
  msgbi_attach(&bi, m->o_buf, QZR_CREP_HDR_SZ);
  return cmsg_rep_check(&bi, m->i_buf, bus_rep_len(m));
}

// Sends index and data as one message; the caller holds the instance lock. A secured message adds
// a count byte in front and a CRC behind: one data byte at a 2-byte index becomes count 3, two
// index bytes, the data byte and the CRC, 5 bytes in all.
static int _i2c_inst_write(i2c_inst_t *inst, uint32_t a, uint64_t index, const uint8_t *data,
                           uint32_t size) {
  // A null buffer is accepted for size 0, which sends the index alone.
  if (size) COMM_NEED(data);
  int rc = i2c_index_ok(inst, index);
  if (rc != 0) return rc;
  unsigned n = inst->Prot.IndexByteSize;
  int sec = inst->Prot.Secure;
  // Kept in 64 bits so that a size near 4 GiB cannot wrap and slip under the limit.
  uint64_t body = (uint64_t)QZRI2C_MSG_HDR_SZ + n + size;
  // Secured, index and data share 253 bytes, so a 2-byte index leaves 251 for data and the whole
  // message stays within 255. Otherwise the message, rounded up to 4 bytes, must fit one request
  // together with the header.
  if (sec ? size > SEC_MAX_PAYLOAD - n : QZRI2C_HDR_SZ + ((body + 3) & ~3ull) > QZR_CMSG_MAX_SZ)
    return report(0x20019);
  hc_clt_msg_t *m;
  rc = cltinst_msg_alloc(&inst->cltinst, HC_CLT_BUF_SZ, &m);
  if (rc != 0) return report(rc);
  // The reply buffer is free until the exchange: the message data is
  // assembled there and copied into the request by the builder.
  uint8_t *p = m->i_buf, *q = p;
  if (sec) *q++ = (uint8_t)(n + size);
  bus_index_put(q, index, n, inst->Prot.IndexLe);
  q += n;
  if (size) memcpy(q, data, size);
  q += size;
  // The CRC covers count, index and data. Its seed is the address byte with the read bit cleared,
  // which gives the same result as if that byte came first in the data.
  if (sec) {
    *q = QZR_crc8ccitt(p, (uint32_t)(q - p), (uint8_t)(a & 0xFE));
    q++;
  }
  // Callers pass the address in 8-bit form; the message takes the 7-bit one, so 0x20 and 0x21 both
  // become 0x10.
  i2c_msg msg = {(uint16_t)((a & 0xFE) >> 1), 0, (uint16_t)(q - p), p};
  rc = i2c_exchange(inst, m, &msg, 1);
  cltinst_msg_free(m);
  return report(rc);
}

// Reads with an index message followed by a read message, or with the read message alone when the
// index size is 0. The caller holds the instance lock.
static int _i2c_inst_read(i2c_inst_t *inst, uint16_t a, uint64_t index, uint8_t *buf,
                          uint32_t size) {
  if (size) COMM_NEED(buf);
  int rc = i2c_index_ok(inst, index);
  if (rc != 0) return rc;
  unsigned n = inst->Prot.IndexByteSize;
  int sec = inst->Prot.Secure;
  // A secured 2-byte index takes 4 bytes with its count and CRC, and a secured read asks for one
  // byte more than the caller did, the CRC after the data.
  uint32_t ilen = n + (sec ? 2 : 0), rlen = size + (sec ? 1 : 0);
  // Tested before the total is formed, since a huge size would wrap the 32-bit sums.
  if (size > HC_CLT_BUF_SZ) return report(0x20019);
  uint32_t total = QZRI2C_HDR_SZ + (n ? bus_align4(QZRI2C_MSG_HDR_SZ + ilen) : 0) +
                   bus_align4(QZRI2C_MSG_HDR_SZ + rlen);
  if (total > QZR_CMSG_MAX_SZ) return report(0x20019);
  hc_clt_msg_t *m;
  rc = cltinst_msg_alloc(&inst->cltinst, HC_CLT_BUF_SZ, &m);
  if (rc != 0) return report(rc);
  // An address above 255 holds two: 0x4234 writes the index to 0x34 (7-bit 0x1A) and reads from
  // 0x42 (7-bit 0x21). A plain 0x34 serves for both.
  uint8_t r = (uint8_t)(a > 255 ? a >> 8 : a);
  i2c_msg msgs[2] = {};
  int cnt = 0;
  if (n) {
    uint8_t *p = m->i_buf, *q = p;  // assembled in the reply buffer, see write
    if (sec) *q++ = (uint8_t)n;
    bus_index_put(q, index, n, inst->Prot.IndexLe);
    q += n;
    if (sec) {
      *q = QZR_crc8ccitt(p, (uint32_t)(q - p), (uint8_t)(a & 0xFF));
      q++;
    }
    // With NoRepeatStart the index message carries the stop flag, so the read does not follow it
    // under a repeated start.
    msgs[cnt++] = {(uint16_t)((a & 0xFF) >> 1),
                   (uint16_t)(inst->Prot.NoRepeatStart ? QZRI2C_M_STOP : 0), (uint16_t)ilen, p};
  }
  uint16_t flags = QZRI2C_M_RD;
  if (sec) flags |= QZRI2C_M_SEC_RD | (inst->Prot.SecureAck ? QZRI2C_M_SEC_RD_ACK : 0);
  // No buffer yet: the data arrives with the reply, and the pointer is set before unpacking.
  msgs[cnt++] = {(uint16_t)(r >> 1), flags, (uint16_t)rlen, NULL};
  rc = i2c_exchange(inst, m, msgs, cnt);
  if (rc == 0) {
    // The request is spent once checked: it takes the unpacked messages.
    uint8_t *got = m->o_buf;
    // Kept aside because the unpacker is handed msgs and the lengths are compared after it. For a
    // single message the second value is 0 and is not looked at.
    uint16_t want[2] = {msgs[0].len, msgs[1].len};
    msgs[0].buf = got;
    // The second message is unpacked right behind the first, so after a plain 2-byte index the
    // data starts at offset 2.
    if (cnt == 2) msgs[1].buf = got + msgs[0].len;
    // Every reply message must come back whole, or nothing is taken from it.
    if (qzri2c_helper_xfer_2_msgs(m->i_buf, bus_rep_len(m), msgs, cnt) != 0 ||
        msgs[0].len != want[0] || (cnt == 2 && msgs[1].len != want[1])) {
      rc = 0x2002A;
    } else {
      // The data is in the last message, whether or not an index message came before it.
      const uint8_t *d = msgs[cnt - 1].buf;
      if (size) memcpy(buf, d, size);
      // The CRC byte follows the data, and the seed is the read address with its low bit set. The
      // data is already copied by now, so a caller that gets 0x20028 finds its buffer overwritten.
      if (sec && QZR_crc8ccitt(d, size, (uint8_t)(r | 1)) != d[size]) rc = 0x20028;
    }
  }
  cltinst_msg_free(m);
  return report(rc);
}

// ---------------------------------------------------------------- families

// Secured transfers need the board's support for the adapter: a line of its
// configuration text "i2c<adapter> ..." naming "secure" as a word.
int cfg_says_secure(const char *txt, int adapter) {
  // Room for any int: "i2c" and at most 11 characters, plus the terminator.
  char head[16];
  int hl = snprintf(head, sizeof(head), "i2c%d", adapter);
  for (const char *line = txt; *line;) {
    size_t len = strcspn(line, "\r\n");
    // The separator after the number keeps adapter 1 from matching a line that starts with
    // "i2c12". The length test ensures that this character belongs to the line.
    if (len > (size_t)hl && strncmp(line, head, (size_t)hl) == 0 &&
        (line[hl] == ' ' || line[hl] == '\t')) {
      // At most 255 characters after the name are searched.
      size_t rest = len - (size_t)hl < 255 ? len - (size_t)hl : 255;
      const char *s = line + hl, *end = s + rest;
      // A match cannot start at s, which is the separator, so w[-1] below stays within the line.
      for (const char *w = s; w + 6 <= end; w++) {
        if (strncmp(w, "secure", 6) != 0) continue;
        // A whole word only: "insecure" or "secure2" do not count.
        auto word = [](char c) { return isalnum((unsigned char)c) || c == '_' || c == '-'; };
        if (!word(w[-1]) && (w + 6 == end || !word(w[6]))) return 1;
      }
    }
    line += len;
    // Skips a whole run of line ends, so blank lines and CR LF pairs need no special case.
    line += strspn(line, "\r\n");
  }
  return 0;
}

#define SYSINFO_DEV 10
#define SYSINFO_CFG_OFF 1104
#define SYSINFO_CFG_LEN 4096

// Reads the board's configuration text through a temporary virtual register instance built on this
// instance's own connection. If the text cannot be read, that is reported and the adapter counts
// as unsupported.
static int sec_supported(i2c_inst_t *inst) {
  uint64_t vh;
  int rc = _internal_vreg_new(&inst->cltinst, &vh);
  // One byte more than the board's text: it need not carry its terminator.
  static char txt[SYSINFO_CFG_LEN + 1];  // comms lock held
  // The buffer keeps its contents between calls. Clearing it removes the earlier text and leaves a
  // zero after the last byte that can be read.
  memset(txt, 0, sizeof(txt));
  if (rc == 0) {
    rc = _vreg_inst_read((vreg_inst_t *)(uintptr_t)vh, SYSINFO_DEV, SYSINFO_CFG_OFF,
                         (uint8_t *)txt, SYSINFO_CFG_LEN);
    _internal_vreg_del(vh);
  }
  if (rc != 0) {
    COMM_REPORT(-0x2002B);
    return 0;
  }
  return cfg_says_secure(txt, inst->AdapterID);
}

// Speed, channel and adapter may be -1 for not given. The other fields are looked at only for the
// family named beside them.
typedef struct {
  int speed, channel, adapter;
  int index_size, index_le;      // I2C_INDEXED
  int win_cfg, win_start;        // CCIWIN
} i2c_open_args_t;

// Opens an instance of a family (comms lock held) and sets its index
// protocol; the instance comes back unlocked with one user.
static int i2c_family_new(i2c_fam_e fam, i2c_inst_t **out, uint32_t board_id,
                          const i2c_open_args_t *a) {
  *out = NULL;
  // Sizes the transfers could never use are refused before anything opens.
  if (fam == F_I2C_INDEXED && a->index_size > I2C_MAX_INDEX) return report(0x20034);
  i2c_inst_t *inst;
  // On success the instance comes back locked, so each way out below has to unlock it.
  int rc = _i2c_inst_new(&inst, board_id, a->speed, a->channel, a->adapter);
  if (rc != 0) return rc;
  IndexProtocolInfo_t *p = &inst->Prot;
  memset(p, 0, sizeof(*p));
  // In the order of i2c_fam_e; the 0 for I2C_INDEXED is replaced just below.
  static const uint8_t sizes[F_COUNT] = {2, 3, 1, 2, 2, 0};
  p->IndexByteSize = sizes[fam];
  if (fam == F_I2C_INDEXED) {
    p->IndexByteSize = (uint8_t)(a->index_size < 0 ? 0 : a->index_size);
    // Only the low bit counts, so the -1 that legacy Init starts from gives 1.
    p->IndexLe = a->index_le & 1;
  } else if (fam == F_CCIWIN) {
    p->win_cfg_addr = (uint32_t)a->win_cfg;
    p->win_start_addr = (uint32_t)a->win_start;
  }
  inst->use_cnt = 1;
  if (fam == F_SEC_CCI) {
    if (g_sec_check && !sec_supported(inst)) {
      COMM_REPORT(0x2002C);
      // Closing destroys the mutex, so it is unlocked first.
      pthread_mutex_unlock(&inst->lock);
      inst->use_cnt = 0;
      i2c_inst_close(inst);
      return 0x2002C;
    }
    // Set only once the support check has passed or is switched off.
    p->Secure = 1;
  }
  pthread_mutex_unlock(&inst->lock);
  *out = inst;
  return 0;
}

// Opens the family's single shared instance, or adds a user if it is already open. In that case
// the board and the bus settings passed now have no effect on it.
static int i2c_legacy_init(i2c_fam_e fam, uint32_t board_id, uint32_t argc, char **argv) {
  // Speed, channel, adapter, index size and index order start as not given, the window addresses
  // as 0, which leaves the window off.
  i2c_open_args_t a = {-1, -1, -1, -1, -1, 0, 0};
  int no_rs = 0, crc_ack = 1;
  comm_arg_t k_speed = {"I2C_SPEED_KHZ=", &a.speed}, k_ch = {"I2C_CHANNEL_ID=", &a.channel},
             k_ad = {"I2C_ADAPTER_ID=", &a.adapter}, k_nors = {"I2C_NO_REPEAT_START=", &no_rs},
             k_wcfg = {"I2C_WIN_CFG_ADDR=", &a.win_cfg}, k_wst = {"I2C_WIN_START_ADDR=", &a.win_start},
             k_ack = {"SEC_CRC_ACK=", &crc_ack}, k_chk = {"SEC_SUPPORT_CHECK=", &g_sec_check},
             k_isz = {"I2C_INDEX_BYTE_SIZE=", &a.index_size}, k_ile = {"I2C_INDEX_LE=", &a.index_le};
  // Four keys are common to all families; slots 4 and 5 take the family's own, and unused slots
  // stay NULL.
  comm_arg_t *table[8] = {&k_speed, &k_ch, &k_ad, &k_nors, NULL, NULL, NULL, NULL};
  if (fam == F_CCIWIN) {
    table[4] = &k_wcfg;
    table[5] = &k_wst;
  } else if (fam == F_SEC_CCI) {
    table[4] = &k_ack;
    table[5] = &k_chk;
  } else if (fam == F_I2C_INDEXED) {
    table[4] = &k_isz;
    table[5] = &k_ile;
  }
  int rc = _parse_args(table, argc, argv);
  if (rc != 0) return rc;
  comm_get_lock();
  comm_client_start();
  if (g_legacy[fam]) {
    i2c_inst_t *inst = g_legacy[fam];
    pthread_mutex_lock(&inst->lock);
    int cnt = ++inst->use_cnt;
    pthread_mutex_unlock(&inst->lock);
    if (comm_log_ctrl() & 1) _com_logger(multi_warn[fam], cnt);
    comm_put_lock();
    return 0;
  }
  i2c_inst_t *inst;
  rc = i2c_family_new(fam, &inst, board_id, &a);
  if (rc == 0) {
    pthread_mutex_lock(&inst->lock);
    // Set here because i2c_family_new clears Prot. Instances opened as handles therefore keep
    // NoRepeatStart at 0.
    inst->Prot.NoRepeatStart = no_rs != 0;
    if (fam == F_SEC_CCI) inst->Prot.SecureAck = crc_ack & 1;
    pthread_mutex_unlock(&inst->lock);
    // The slot is filled only after a complete open, so a failed Init leaves it empty and can be
    // repeated.
    g_legacy[fam] = inst;
  }
  comm_put_lock();
  return rc;
}

// Finds a legacy instance under the comms lock and returns it locked.
static i2c_inst_t *legacy_locked(i2c_fam_e fam) {
  comm_get_lock();
  i2c_inst_t *inst = g_legacy[fam];
  // Taken before the comms lock is released; otherwise the last Fini could free the instance in
  // between. The transfer then runs under this lock alone and does not hold up other instances.
  if (inst) pthread_mutex_lock(&inst->lock);
  comm_put_lock();
  return inst;
}

// The window record goes first when both window addresses are set.
static int cciwin_xfer(i2c_inst_t *inst, int write, uint32_t a, uint32_t index, uint8_t *buf,
                       uint32_t size) {
  const IndexProtocolInfo_t *p = &inst->Prot;
  uint64_t at = index;
  if (p->win_cfg_addr && p->win_start_addr) {
    // The record carries the full 32-bit index, and the data then goes through the fixed start
    // address. With start 0x8000, index 0x12345678 travels in the record while the second transfer
    // uses index 0x8000. Without a window the index itself must fit 2 bytes.
    uint32_t rec[4] = {0x00000A0A, p->win_start_addr, 4, index};
    uint8_t bytes[16];
    memcpy(bytes, rec, sizeof(bytes));  // little-endian words, the host order
    // The caller holds the instance lock across both transfers, so no other access can move the
    // window between them.
    int rc = _i2c_inst_write(inst, a, p->win_cfg_addr, bytes, sizeof(bytes));
    if (rc != 0) return rc;
    at = p->win_start_addr;
  }
  return write ? _i2c_inst_write(inst, a, at, buf, size)
               : _i2c_inst_read(inst, (uint16_t)a, at, buf, size);
}

static int i2c_legacy_xfer(i2c_fam_e fam, int write, uint32_t a, uint32_t index, uint8_t *buf,
                           uint32_t size) {
  i2c_inst_t *inst = legacy_locked(fam);
  // The family has no open instance. Later codes are already reported by the engine.
  if (!inst) return report(0x20023);
  int rc;
  if (fam == F_CCIWIN)
    rc = cciwin_xfer(inst, write, a, index, buf, size);
  else
    rc = write ? _i2c_inst_write(inst, a, index, buf, size)
               : _i2c_inst_read(inst, (uint16_t)a, index, buf, size);
  pthread_mutex_unlock(&inst->lock);
  return rc;
}

// The instance of a handle, locked, or the reported reason why none: 0 is
// no handle, and a stale or made-up one (never read) is no open instance.
static int handle_locked(uint64_t handle, i2c_inst_t **out) {
  *out = NULL;
  if (!handle) return report(0x20023);
  comm_get_lock();
  if (i2c_handle_listed(handle)) {
    *out = (i2c_inst_t *)(uintptr_t)handle;
    pthread_mutex_lock(&(*out)->lock);
  }
  comm_put_lock();
  return *out ? 0 : report(0x20020);
}

// Framing follows the instance's own Prot, not the exported name that was called.
static int i2c_handle_xfer(uint64_t handle, int write, uint32_t a, uint64_t index, uint8_t *buf,
                           uint32_t size) {
  i2c_inst_t *inst;
  int rc = handle_locked(handle, &inst);
  if (rc != 0) return rc;
  rc = write ? _i2c_inst_write(inst, a, index, buf, size)
             : _i2c_inst_read(inst, (uint16_t)a, index, buf, size);
  pthread_mutex_unlock(&inst->lock);
  return rc;
}

static int i2c_handle_new(i2c_fam_e fam, uint64_t *handle, uint32_t board_id,
                          const i2c_open_args_t *a) {
  COMM_NEED(handle);
  *handle = 0;
  // Held for the whole open, the speed exchange and the secure check included, so opens run one at
  // a time.
  comm_get_lock();
  i2c_inst_t *inst;
  int rc = i2c_family_new(fam, &inst, board_id, a);
  if (rc == 0) *handle = (uint64_t)(uintptr_t)inst;
  comm_put_lock();
  return rc;
}

static int i2c_handle_del(uint64_t handle) {
  // Works on a copy, so the caller's handle value is not cleared. Handle 0 becomes NULL and gives
  // 0x20022.
  i2c_inst_t *inst = (i2c_inst_t *)(uintptr_t)handle;
  return _i2c_inst_del(&inst);
}

// Takes a locked instance and unlocks it whatever the result, so callers must not unlock it again.
static int i2c_speed(i2c_inst_t *inst, uint32_t khz) {
  int rc = _i2c_set_freq(inst, khz * 1000u);
  pthread_mutex_unlock(&inst->lock);
  return rc;
}

// ---------------------------------------------------------------- exports

#define I2C_LEGACY(T, FAM)                                                                     \
  QZRL_COMMS_API int32_t QZRL_COMMS_Init_##T(uint32_t board_id, uint32_t argc, char **argv) {  \
    return i2c_legacy_init(FAM, board_id, argc, argv);                                         \
  }                                                                                            \
  QZRL_COMMS_API int32_t QZRL_COMMS_Write_##T(uint32_t dev, uint32_t, uint32_t idx_lo,         \
                                              uint8_t *buf, uint32_t size) {                   \
    return i2c_legacy_xfer(FAM, 1, dev, idx_lo, buf, size);                                    \
  }                                                                                            \
  QZRL_COMMS_API int32_t QZRL_COMMS_Read_##T(uint32_t dev, uint32_t, uint32_t idx_lo,          \
                                             uint8_t *buf, uint32_t size) {                    \
    return i2c_legacy_xfer(FAM, 0, dev, idx_lo, buf, size);                                    \
  }                                                                                            \
  QZRL_COMMS_API int32_t QZRL_COMMS_Fini_##T(void) { return _i2c_inst_del(&g_legacy[FAM]); }

// IDX sets how wide an index callers can pass. CCI_24 takes 32 bits for a 3-byte index, so
// 0x1000000 gets through the type and has to be refused by the index check.
#define I2C_HANDLES(T, FAM, IDX)                                                                \
  QZRL_COMMS_API int32_t QZR_##T##_New(uint64_t *handle, uint32_t board_id, int speed_khz,      \
                                       int channel, int adapter) {                              \
    i2c_open_args_t a = {speed_khz, channel, adapter, 0, 0, 0, 0};                              \
    return i2c_handle_new(FAM, handle, board_id, &a);                                           \
  }                                                                                             \
  QZRL_COMMS_API int32_t QZR_##T##_Del(uint64_t handle) { return i2c_handle_del(handle); }      \
  QZRL_COMMS_API int32_t QZR_##T##_Read(uint64_t handle, uint32_t dev, IDX index, uint8_t *buf, \
                                        uint32_t size) {                                        \
    return i2c_handle_xfer(handle, 0, dev, index, buf, size);                                   \
  }                                                                                             \
  QZRL_COMMS_API int32_t QZR_##T##_Write(uint64_t handle, uint32_t dev, IDX index,              \
                                         uint8_t *buf, uint32_t size) {                         \
    return i2c_handle_xfer(handle, 1, dev, index, buf, size);                                   \
  }

extern "C" {

// Each line creates Init, Write, Read and Fini around one g_legacy slot. The second argument of
// Write and Read is ignored, so a legacy index has at most 32 bits, even for I2C_INDEXED.
I2C_LEGACY(CCI, F_CCI)
I2C_LEGACY(CCI_24, F_CCI_24)
I2C_LEGACY(V2W8, F_V2W8)
I2C_LEGACY(CCIWIN, F_CCIWIN)
I2C_LEGACY(SEC_CCI, F_SEC_CCI)
I2C_LEGACY(I2C_INDEXED, F_I2C_INDEXED)

I2C_HANDLES(CCI, F_CCI, uint16_t)
I2C_HANDLES(CCI_24, F_CCI_24, uint32_t)
I2C_HANDLES(V2W8, F_V2W8, uint8_t)

QZRL_COMMS_API int32_t QZR_CCI_SetSpeed(uint64_t handle, uint32_t khz) {
  i2c_inst_t *inst;
  // Handle 0 stands for the legacy CCI instance. If that is not open the code is 0x20020, where a
  // legacy transfer would give 0x20023.
  if (handle) {
    int rc = handle_locked(handle, &inst);
    if (rc != 0) return rc;
  } else if (!(inst = legacy_locked(F_CCI))) {
    return report(0x20020);
  }
  return i2c_speed(inst, khz);
}

QZRL_COMMS_API int32_t QZR_I2C_SetFreq(uint64_t handle, uint32_t khz) {
  i2c_inst_t *inst;
  // Accepts a handle of any family; 0 is refused with 0x20023, with no legacy instance to fall
  // back on.
  int rc = handle_locked(handle, &inst);
  if (rc != 0) return rc;
  return i2c_speed(inst, khz);
}

QZRL_COMMS_API int32_t QZR_CCIWIN_New(uint64_t *handle, uint32_t board_id, int speed_khz,
                                      int channel, int adapter, int win_cfg_addr,
                                      int win_start_addr) {
  i2c_open_args_t a = {speed_khz, channel, adapter, 0, 0, win_cfg_addr, win_start_addr};
  return i2c_handle_new(F_CCIWIN, handle, board_id, &a);
}

QZRL_COMMS_API int32_t QZR_SEC_CCI_New(uint64_t *handle, uint32_t board_id, int speed_khz,
                                       int channel, int adapter) {
  i2c_open_args_t a = {speed_khz, channel, adapter, 0, 0, 0, 0};
  return i2c_handle_new(F_SEC_CCI, handle, board_id, &a);
}

QZRL_COMMS_API int32_t QZR_SEC_CCI_Del(uint64_t handle) { return i2c_handle_del(handle); }

static int sec_read(uint64_t handle, uint32_t dev, uint16_t index, uint8_t *buf, uint32_t size,
                    int ack) {
  i2c_inst_t *inst;
  int rc = handle_locked(handle, &inst);
  if (rc != 0) return rc;
  // Stored under the instance lock taken above, so two threads reading with different settings
  // cannot mix them. Only the low bit counts: 2 is the same as 0.
  inst->Prot.SecureAck = ack & 1;
  rc = _i2c_inst_read(inst, (uint16_t)dev, index, buf, size);
  pthread_mutex_unlock(&inst->lock);
  return rc;
}

QZRL_COMMS_API int32_t QZR_SEC_CCI_Read(uint64_t handle, uint32_t dev, uint16_t index,
                                        uint8_t *buf, uint32_t size) {
  // Clears the setting explicitly, so an earlier ReadAck on the same handle has no effect here.
  return sec_read(handle, dev, index, buf, size, 0);
}

QZRL_COMMS_API int32_t QZR_SEC_CCI_ReadAck(uint64_t handle, uint32_t dev, uint16_t index,
                                           uint8_t *buf, uint32_t size, uint8_t ack) {
  return sec_read(handle, dev, index, buf, size, ack);
}

QZRL_COMMS_API int32_t QZR_SEC_CCI_Write(uint64_t handle, uint32_t dev, uint16_t index,
                                         uint8_t *buf, uint32_t size) {
  // The count byte and CRC come from the instance's Secure flag, so the common write path serves
  // here too.
  return i2c_handle_xfer(handle, 1, dev, index, buf, size);
}

QZRL_COMMS_API int32_t QZR_I2C_INDEXED_New(uint64_t *handle, uint32_t board_id, int speed_khz,
                                           int channel, int adapter, int index_size,
                                           int index_le) {
  // An index size above 8 is refused with 0x20034 before connecting; a negative one becomes 0.
  i2c_open_args_t a = {speed_khz, channel, adapter, index_size, index_le, 0, 0};
  return i2c_handle_new(F_I2C_INDEXED, handle, board_id, &a);
}

QZRL_COMMS_API int32_t QZR_I2C_INDEXED_Del(uint64_t handle) { return i2c_handle_del(handle); }

QZRL_COMMS_API int32_t QZR_I2C_INDEXED_Read(uint64_t handle, uint32_t dev, uint64_t index,
                                            uint8_t *buf, uint32_t size) {
  // The index keeps all 64 bits on this path, so an 8-byte index can be used in full.
  return i2c_handle_xfer(handle, 0, dev, index, buf, size);
}

QZRL_COMMS_API int32_t QZR_I2C_INDEXED_Write(uint64_t handle, uint32_t dev, uint64_t index,
                                             uint8_t *buf, uint32_t size) {
  return i2c_handle_xfer(handle, 1, dev, index, buf, size);
}

}  // extern "C"

// Message header, board-server commands, virtual-register builder, reply
// check and status texts.
#include "qzr_cmsg.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "qzr_wire.h"

// Builds requests and checks replies by reading and writing fields at fixed byte offsets of a
// caller's buffer. A builder record tracks the request length and the reply length it implies:
// msgbi_init or msgbi_attach fills it, each added entry advances it, cmsg_rep_check compares a
// reply with it, and only then may msgbi_rep_copy hand the data out. The payload helpers share the
// request and reply fronts defined here. Status codes turn into texts through four tables chosen
// by class bits.
static_assert(sizeof(qzr_cmsg_hdr_t) == QZR_CMSG_HDR_SZ, "message header");
static_assert(sizeof(qzr_crep_hdr_t) == QZR_CREP_HDR_SZ, "reply header");
static_assert(offsetof(qzr_crep_hdr_t, status) == 16 && offsetof(qzr_crep_hdr_t, n_xfer) == 20,
              "reply header fields");
static_assert(sizeof(qzr_cmsg_srv_cmd_t) == QZR_SRV_CMD_HDR_SZ, "server command");
// The offset field sits at 4 only because the struct is packed; natural 8-byte alignment would
// move it to 8 and change the wire format.
static_assert(sizeof(qzr_cmsg_vrcmd_t) == QZR_VRCMD_SZ && offsetof(qzr_cmsg_vrcmd_t, offset) == 4,
              "virtual-register entry");

// Builders keep a pointer to this record, not a copy, whenever the caller passes no sizes of its
// own.
const qzr_cmsg_trinfro_t qzr_cmsg_trinfo_default = {QZR_CMSG_MAX_SZ, QZR_CMSG_MAX_SZ};

// A reply begins with the same 16-byte header as a request, so the HDR offsets serve for both; REP
// covers what only replies have.
#define HDR(f) offsetof(qzr_cmsg_hdr_t, f)
#define REP(f) offsetof(qzr_crep_hdr_t, f)
#define VRC(f) offsetof(qzr_cmsg_vrcmd_t, f)

// Needs 16 writable bytes at buf and touches nothing behind them. The length is stored as given,
// so a builder that grows its message must rewrite it.
void cmsg_hdr_set(void *buf, uint32_t len, uint32_t org_id, uint32_t dst_id) {
  wire_put<uint32_t>(buf, HDR(magic), QZR_CMSG_MAGIC);
  wire_put<uint32_t>(buf, HDR(len), len);
  wire_put<uint32_t>(buf, HDR(org_id), org_id);
  wire_put<uint32_t>(buf, HDR(dst_id), dst_id);
}

int cmsg_srv_cmd_2_msg(uint32_t cmd, const void *data, uint32_t data_len, void *buf,
                       uint32_t buf_sz, uint32_t org_id) {
  // The sum is 64 bits wide because data_len may be anything: 20 + 0xFFFFFFFF would wrap to 19 in
  // 32 bits and pass the size tests.
  uint64_t len = uint64_t(QZR_SRV_CMD_HDR_SZ) + data_len;
  if (!buf || len > buf_sz || len > QZR_CMSG_MAX_SZ || (data_len && !data)) return -1;
  cmsg_hdr_set(buf, uint32_t(len), org_id, QZR_DST_SRV);
  wire_put<uint32_t>(buf, offsetof(qzr_cmsg_srv_cmd_t, cmd), cmd);
  if (data_len) memcpy(static_cast<uint8_t *>(buf) + QZR_SRV_CMD_HDR_SZ, data, data_len);
  return int(len);
}

// Clears the full 16384 bytes whatever the final message size, so the buffer must be that large.
// The length stays 0 until the payload builder stores the real one; fields and padding it leaves
// alone go out as zeros.
void wire_req_begin(void *buf, uint32_t org_id, uint32_t dst_id) {
  memset(buf, 0, QZR_CMSG_MAX_SZ);
  cmsg_hdr_set(buf, 0, org_id, dst_id);
}

// The usable length is the smaller of the bytes received and the reply's own len: 40 received with
// len 32 gives 32. A nonzero status is reported before len is looked at, so an error reply needs
// no payload header. On the first two failures *avail is left unset.
int wire_rep_front(const void *rep, uint32_t rep_len, uint32_t hdr_sz, uint32_t *avail) {
  if (!rep || rep_len < QZR_CREP_HDR_SZ) return QZR_HELPER_ERR_FORMAT;
  if (wire_get<uint32_t>(rep, REP(status)) != 0) return QZR_HELPER_ERR_STATUS;
  uint32_t len = wire_get<uint32_t>(rep, HDR(len));
  *avail = len < rep_len ? len : rep_len;
  return *avail < hdr_sz ? QZR_HELPER_ERR_FORMAT : QZR_HELPER_OK;
}

// ---------------------------------------------------------------------------
// Virtual-register builder

void msgbi_init(qzr_cmsg_binfo_t *bi, const qzr_cmsg_trinfro_t *trinfo, void *buf,
                uint32_t org_id, uint32_t dst_id) {
  // Starts with no reads, a 16-byte request and a 24-byte expected reply, the bare headers. Only
  // the header is written to buf, the rest keeps its old bytes. Both trinfo and buf are held by
  // pointer and must outlive the builder.
  memset(bi, 0, sizeof *bi);
  bi->trinfo = trinfo ? trinfo : &qzr_cmsg_trinfo_default;
  bi->buf = static_cast<uint8_t *>(buf);
  bi->snd_len = QZR_CMSG_HDR_SZ;
  bi->rep_len = QZR_CREP_HDR_SZ;
  cmsg_hdr_set(buf, bi->snd_len, org_id, dst_id);
}

// Takes the send length from the header already in the request, so that request must be finished
// first. With n_xfer at 0, cmsg_rep_check accepts only a reply whose own transfer count is 0.
void msgbi_attach(qzr_cmsg_binfo_t *bi, void *req, uint32_t rep_len) {
  memset(bi, 0, sizeof *bi);
  bi->trinfo = &qzr_cmsg_trinfo_default;
  bi->buf = static_cast<uint8_t *>(req);
  bi->snd_len = wire_get<uint32_t>(req, HDR(len));
  bi->rep_len = rep_len;
}

// Writes one entry at the current end (4-aligned; the gap is zeroed).
static uint32_t msgbi_put_entry(qzr_cmsg_binfo_t *bi, uint8_t dev, uint8_t cmd, uint64_t offset,
                                uint32_t size) {
  // The caller has already checked that gap and entry fit the request, and it advances snd_len
  // itself afterwards. After a 5-byte write ending at 33, the next entry starts at 36 and bytes 33
  // to 35 are zeroed.
  uint32_t at = uint32_t(wire_align4(bi->snd_len));
  memset(bi->buf + bi->snd_len, 0, at - bi->snd_len);
  bi->buf[at + VRC(dev_addr)] = dev;
  bi->buf[at + VRC(cmd)] = cmd;
  wire_put<uint16_t>(bi->buf, at + VRC(len), uint16_t(size));
  wire_put<uint64_t>(bi->buf, at + VRC(offset), offset);
  return at;
}

// Every limit is tested before anything is changed, so a refused read leaves the builder and its
// request as they were and other entries can still be added.
int msgbi_add_rd(qzr_cmsg_binfo_t *bi, uint8_t dev, uint64_t offset, uint32_t size,
                 void *rd_buf) {
  if (bi->n_xfer >= QZR_CMSG_MAX_RD_XFER) {
    fprintf(stderr, "MBI E %s l%d  too many xfer already  %d> %d\n", __func__, __LINE__,
            bi->n_xfer, QZR_CMSG_MAX_RD_XFER);
    return QZR_MSGBI_TOO_MANY_REP_XFER;
  }
  if (size == 0) {
    fprintf(stderr, "MBI E %s l%d  rd 0 data not supported\n", __func__, __LINE__);
    return QZR_MSGBI_INV_DATA_SIZE;
  }
  // Predicts where this read's record will lie in the reply. From the 24-byte header, a 10-byte
  // read sits at 24 and ends at 36, a 1-byte read then sits at 36 and ends at 39, and a third
  // starts at 40.
  uint64_t rep_off = wire_align4(bi->rep_len);
  uint64_t new_rep = rep_off + QZR_XFREP_SZ + size;
  if (new_rep > bi->trinfo->rep_sz) {
    fprintf(stderr, "MBI E %s l%d  rep sz limit  %d > %d\n", __func__, __LINE__, int(new_rep),
            int(bi->trinfo->rep_sz));
    return QZR_MSGBI_REP_SIZE_LIMIT;
  }
  uint64_t new_snd = wire_align4(bi->snd_len) + QZR_VRCMD_SZ;
  if (new_snd > bi->trinfo->req_sz) {
    fprintf(stderr, "MBI E %s l%d  req sz lilmited %d > %d\n", __func__, __LINE__, int(new_snd),
            int(bi->trinfo->req_sz));
    return QZR_MSGBI_REQ_SIZE_LIMIT;
  }
  msgbi_put_entry(bi, dev, vreg_off64 | vreg_cmd_rd, offset, size);
  // The record index follows the order of the reads, which is the order of their records in the
  // reply. The rd_buf pointer is kept until msgbi_rep_copy, so the target must stay valid until
  // then.
  qzr_cmsg_xfinfo_t *x = &bi->xfers_data[bi->n_xfer++];
  x->rd_buf = rd_buf;
  x->size = size;
  x->off = uint32_t(rep_off);
  bi->snd_len = uint32_t(new_snd);
  bi->rep_len = uint32_t(new_rep);
  // The header length is refreshed after each entry, so the request is complete after any
  // successful add and needs no closing call.
  wire_put<uint32_t>(bi->buf, HDR(len), bi->snd_len);
  return QZR_MSG_STATUS_OK;
}

// A write takes up request space only: it adds no read record and leaves rep_len alone, so any
// number of writes may be mixed with the reads as long as the request fits.
int msgbi_add_wr(qzr_cmsg_binfo_t *bi, uint8_t dev, uint64_t offset, uint32_t size,
                 const void *data) {
  if (size == 0) {
    fprintf(stderr, "MBI E %s l%d  wr 0 data not supported\n", __func__, __LINE__);
    return QZR_MSGBI_INV_DATA_SIZE;
  }
  // With snd_len at 16, a 5-byte write gives 16 + 12 + 5 = 33. The end is not rounded up here; the
  // next entry does its own alignment.
  uint64_t new_snd = wire_align4(bi->snd_len) + QZR_VRCMD_SZ + size;
  // The entry's length field is 16 bits wide: a size that does not fit it
  // cannot be sent whatever the size limit says.
  if (new_snd > bi->trinfo->req_sz || size > 0xFFFFu) {
    fprintf(stderr, "MBI E %s l%d   command size +data will be too long  %d > %d\n", __func__,
            __LINE__, int(new_snd > 0x7FFFFFFF ? 0x7FFFFFFF : new_snd), int(bi->trinfo->req_sz));
    return QZR_MSGBI_REQ_SIZE_LIMIT;
  }
  uint32_t at = msgbi_put_entry(bi, dev, vreg_off64 | vreg_cmd_wr, offset, size);
  // Null data sends zeros. They have to be written out, since msgbi_init does not clear the buffer
  // and old bytes would otherwise be sent.
  if (data)
    memcpy(bi->buf + at + QZR_VRCMD_SZ, data, size);
  else
    memset(bi->buf + at + QZR_VRCMD_SZ, 0, size);
  bi->snd_len = uint32_t(new_snd);
  wire_put<uint32_t>(bi->buf, HDR(len), bi->snd_len);
  return QZR_MSG_STATUS_OK;
}

// Does no checking of its own: offsets and sizes are those recorded when the reads were added, so
// the reply must have passed cmsg_rep_check with this same builder. A read with a null rd_buf is
// skipped.
void msgbi_rep_copy(const qzr_cmsg_binfo_t *bi, const void *rep) {
  const uint8_t *r = static_cast<const uint8_t *>(rep);
  for (int i = 0; i < bi->n_xfer; ++i) {
    const qzr_cmsg_xfinfo_t *x = &bi->xfers_data[i];
    if (x->rd_buf) memcpy(x->rd_buf, r + x->off + QZR_XFREP_SZ, x->size);
  }
}

int msgbi_print_info(const qzr_cmsg_binfo_t *bi) {
  printf("\thdrmsgbi @%p  hdr fm %2d to %2d len %4d,  snd_len %4d\n", static_cast<const void *>(bi),
         int(wire_get<uint32_t>(bi->buf, HDR(org_id))), int(wire_get<uint32_t>(bi->buf, HDR(dst_id))),
         int(wire_get<uint32_t>(bi->buf, HDR(len))), int(bi->snd_len));
  printf("\tn_xfer %d rep_len %d\n", bi->n_xfer, int(bi->rep_len));
  int i = 0;
  for (; i < bi->n_xfer; ++i)
    printf("\txfer %d%4d  byte from offset %4d to %p\n", i, int(bi->xfers_data[i].size),
           int(bi->xfers_data[i].off), bi->xfers_data[i].rd_buf);
  return i;
}

// ---------------------------------------------------------------------------
// Reply check

int cmsg_rep_check(const qzr_cmsg_binfo_t *bi, const void *rep, uint32_t rcv_len) {
  // 20 bytes are just enough to hold the common header and the status at offset 16, which is all
  // that the tests up to the status need.
  if (!rep || rcv_len < 20) return QZR_RESP_BUF_TOO_SMALL;
  if (wire_get<uint32_t>(rep, HDR(len)) < 20) return QZR_RESP_HDR_TOO_SMALL;
  // A reply must echo both the message id and the destination of its request, so an answer to
  // another request is refused before its status is believed.
  if (wire_get<uint32_t>(rep, HDR(org_id)) != wire_get<uint32_t>(bi->buf, HDR(org_id)) ||
      wire_get<uint32_t>(rep, HDR(dst_id)) != wire_get<uint32_t>(bi->buf, HDR(dst_id)))
    return QZR_RESP_ID_MISMATCH;
  // The status is tested before count and sizes, so a short error reply still yields the board's
  // own code rather than a size error.
  uint32_t status = wire_get<uint32_t>(rep, REP(status));
  // A status without class bits is taken as a device code: 5 becomes 0x10005, which
  // cmsg_get_errstring finds in the device table. One that has a class, such as 0x80003, is passed
  // on unchanged.
  if (status) return int((status & 0xEFFF0000u) ? status : (status | QZR_STATUS_DEV_CLASS));
  // A 20-byte reply ends before n_xfer: it cannot hold the reply the request
  // asked for, so it is refused as short rather than read past its end.
  if (rcv_len <= REP(n_xfer)) return QZR_RESP_BUF_SIZE_BAD;
  if (static_cast<const uint8_t *>(rep)[REP(n_xfer)] != bi->n_xfer) return QZR_RESP_XFER_COUNT_BAD;
  // rep_len is the end of the last expected record, so both the bytes received and the length the
  // reply claims must reach it. Extra bytes behind it are accepted.
  if (rcv_len < bi->rep_len) return QZR_RESP_BUF_SIZE_BAD;
  if (wire_get<uint32_t>(rep, HDR(len)) < bi->rep_len) return QZR_RESP_HDR_SIZE_BAD;
  for (int i = 0; i < bi->n_xfer; ++i) {
    const qzr_cmsg_xfinfo_t *x = &bi->xfers_data[i];
    // Each record must announce exactly the size asked for, because msgbi_rep_copy copies the
    // requested size and never looks at the record's length. A partial read is therefore an error.
    if (uint64_t(x->off) + QZR_XFREP_SZ + x->size > rcv_len ||
        wire_get<uint16_t>(rep, x->off) != x->size)
      return QZR_RESP_XFER_DATA_BAD;
  }
  return QZR_MSG_STATUS_OK;
}

// ---------------------------------------------------------------------------
// Status texts, as the system has always printed them (typos kept).

static const char *const msg_texts[] = {
    "no error",
    "too many reply in message already",
    "invalid/unsupported data size",
    "request will exceed maximal size",
    "reply will exceed maximal size",
    "i/o error in sending data device ",
    "i/o error in receiving data from device ",
    "not enough data in reply buffer to be a valid header ",
    "reply header len too small to veen be a valid likely data is not a reply header",
    "answer ids do not match query ones",
    "device error (check reply status and device err string)",
    "wrong device return xfer reply count (check reply status and device err string)",
    "reply buffer has less data than expected for full reply",
    "reply header say less data than expected for full reply",
    "reply xfer len  bad",
    "unspecified error",
};
// Ties the table length to the enum, so a code added without a text stops the build. The order is
// not verified: a text in the wrong row would compile.
static_assert(sizeof msg_texts / sizeof *msg_texts == QZR_MSG_STATUS_LAST + 1, "message texts");

static const char *const srv_texts[] = {
    "srv: no error",
    "srv: wrong header magic",
    "srv: invalid header len",
    "srv: invalid/unknown command",
    "srv: invalid command format (too small, args etc ..)",
    "srv: already connect to board",
    "srv: board id/name parse error or invalid",
    "srv: board id not present",
    "srv: memory allocation failure for board creation",
    "srv: fail to create/start thread for board",
    "srv: mutliple board plug with ip conflict reconfigured one by one first",
    "srv: unknown or unspecified error",
};
static_assert(sizeof srv_texts / sizeof *srv_texts == QZR_MSG_TSTATUS_LAST + 1, "server texts");

static const char *const dev_texts[] = {
    "dev: no error",
    "dev: i/o error",
    "dev: data size is invalid",
    "dev: i/o rd len is to big (will cause buffer overflow)",
    "dev: msg format is not valid (too short, not matching target id protocol...)",
    "dev: invalid or unsupported cmd",
    "dev: address invalid or out of range",
    "dev: write to rd only, not writable",
    "dev: Unsupported invalid offset/index alignment",
    "dev: index invalid or out of range",
    "dev: targeted bus/device address not present",
    "dev: memory allocation error",
    "dev: target bank (high address) is out of range",
    "dev: can't set value but when in idle",
    "dev: in channel(s) missing",
    "dev: out channel(s) missing",
    "dev: Unsupported action on out channel(s)",
    "dev: out channel(s)start error",
    "dev: in channel(s) not in state to permit required command",
    "dev: in channel(s) frame setup",
    "dev: in channel(s) size invalid",
    "dev: invalid unknown grab ctrl command ",
    "dev: stream frame count invalid ",
    "dev: fail to alloc required stream frame(s)",
    "dev: stream state does not permit operation",
    "dev: str: dma init error",
    "dev: str: dma stop warning",
    "dev: str: dma stop error",
    "dev: str: input dma start",
    "dev: str: input dma error",
    "dev: str: defering work for dma reset error",
    "dev: operation can't be done in current gofw state (stop stream, wait save over)",
    "dev: target gpio bit is not available",
    "dev: gpio config is invalid or not supported by the gpio pin",
    "dev: gpio bit can't be configured (fix config)",
    "dev: gpio config is valid but an attribute to set is not supported yet",
    ("dev: gpio configuration was reject by lower level gpio driver ( gpio get claimed or use by "
     "another driver)"),
    "dev: target och port already use or in exclusive mode (see use by)",
    "dev: spi mode unsuported bit/feature)",
    "dev: freq out of bound",
    "dev: unknown or unspecified error",
};
static_assert(sizeof dev_texts / sizeof *dev_texts == QZR_MSG_DSTATUS_LAST + 1, "device texts");

// Each entry starts with "srv-clt: ", and cmsg_get_errstring relies on it: it skips the first 4
// characters to get the "clt: " form, so a new text needs the same prefix.
static const char *const clt_texts[] = {
    "srv-clt: no error",
    "srv-clt: memory allocation failure for operation",
    "srv-clt: set thread attribute fail",
    "srv-clt: invalid/bad board id (-1)",
    "srv-clt: board name (wifi address) bad or not supported",
    "srv-clt: hostname eror",
    "srv-clt: socket eror",
    "srv-clt: socket connection fail",
    "srv-clt: setting socket option on connect",
    "srv-clt: socket error while running enum (service shutdown?)",
    "srv-clt: enum reply board cnt parsing",
    "srv-clt: enum reply board sperator parsing",
    "srv-clt: enum reply board id parsing",
    "srv-clt: alloc instance memory fail",
    "srv-clt: init instance lock fail",
    "srv-clt: no board to connect to",
    "srv-clt: given board id is not or no more connected",
    "srv-clt: creation client reader thread",
    "srv-clt: request cancel, closing/unrecoverable error",
    "srv-clt: remote closed cancel before request completed",
    "srv-clt: Memory allocation fail for message structure",
    "srv-clt: error in reply wait event",
    "srv-clt: Unexpected message state in reply wait (likely board/Service is closing/disconnecting)",
    "srv-clt: brd disconnected or in error can't perform operation",
    "srv-clt: socket error writing to service",
    "srv-clt: data to send more than max supported",
    "srv-clt: bad reply len",
    "srv-clt: reply header invalid/bad",
    "srv-clt: reply header len bad",
    "srv-clt: reply header org id mismatch",
    "srv-clt: reply header target id mismatch",
    "srv-clt: at close instance not found in list???",
    "srv-clt: instance is invalid/bad",
    "srv-clt: use new comm init to init first",
    "srv-clt: fini but not inited (to many close or never opened)",
    "srv-clt: protocol no yet inited( xxx_Init  required to use xxx_wr/rd",
    "srv-clt: wrong parameter passed in arguments",
    ("srv-clt: enum entry bad out of range,  likely a board got unplugged a connection failed, "
     "try enum again"),
    "srv-clt: num com type out of range",
    "srv-clt: bus number invalid or out of range",
    "srv-clt: bad i2c secure crc",
    "srv-clt: protocol or set option not supported",
    "srv-clt: return data not bad/not as expected (bad xfer cnt ..)",
    ("srv-clt: fail to get board config for feature support check (likely  old board update "
     "image to match this dll version )"),
    "srv-clt: secure i2c not supported by the board",
    "srv-clt: invalid,  not supported gpio number",
    "srv-clt: clk number invalid or unsupported",
    "srv-clt: pll not locked after reasonable time",
    "srv-clt: usb comm write error",
    "srv-clt: usb comm write time out",
    "srv-clt: usb comm read error",
    "srv-clt: usb comm read time out",
    "srv-clt: invalid/unsupported index size (and options)",
    "srv-clt: unknown or unspecified error",
};
static_assert(sizeof clt_texts / sizeof *clt_texts == QZR_MSG_CSTATUS_LAST + 1, "client texts");

// Entry n of a table whose last entry is the catch-all text.
template <size_t N> static const char *text_or_last(const char *const (&table)[N], uint32_t n) {
  // An index past the named codes yields the catch-all: in the 12-entry server table 3 gives its
  // own text, while 11 and 40 both give the last one.
  return table[n < N - 1 ? n : N - 1];
}

const char *cmsg_get_errstring(int code) {
  // Negating INT32_MIN overflows, so it is answered before the sign is dropped. For other values
  // the sign does not matter: -7 and 7 give the same text.
  if (code == INT32_MIN) return msg_texts[QZR_MSG_STATUS_LAST];
  uint32_t a = uint32_t(code < 0 ? -code : code);
  if (a <= QZR_RESP_XFER_DATA_BAD) return msg_texts[a];
  // The device bit wins over other class bits. 0x10005 gives device text 5; in 0x30005 the
  // leftover 0x20000 stays in n and pushes it past the table, which gives the catch-all.
  if (a & QZR_STATUS_DEV_CLASS) {
    uint32_t n = a & ~uint32_t(QZR_STATUS_DEV_CLASS);
    return text_or_last(dev_texts, n);
  }
  if ((a & 0xEFFF0000u) == QZR_STATUS_DAEMON_CLASS) {
    // Per thread: the text is formatted on each lookup, and a shared buffer
    // would be torn by two threads looking up daemon codes at once.
    static thread_local char daemon_text[128];
    // 0x10006F leaves 0x6F, printed as errno 111.
    uint32_t e = a & ~uint32_t(QZR_STATUS_DAEMON_CLASS);
    snprintf(daemon_text, sizeof daemon_text, "daemon errno %d 0x%x ???TODOww", int(e), e);
    return daemon_text;
  }
  // The mask leaves out bit 28 and the low 16 bits, so this matches codes whose only class is the
  // client one. 0x20003 gives entry 3 without its "srv-" part.
  if ((a & 0xEFFF0000u) == QZR_STATUS_CLT_CLASS) {
    uint32_t n = a & ~uint32_t(QZR_STATUS_CLT_CLASS);
    return text_or_last(clt_texts, n) + 4;
  }
  if (a & QZR_STATUS_SRV_CLASS) {
    // Bit 28 is kept in the index on purpose of the range test: a code carrying it lands on the
    // catch-all. Otherwise 0x80003 picks server text 3, and 0xA0003, with the client bit too,
    // picks client text 3 with its full prefix.
    uint32_t n = a & 0x1000FFFFu;
    if (a & QZR_STATUS_CLT_CLASS) return text_or_last(clt_texts, n);
    return text_or_last(srv_texts, n);
  }
  return msg_texts[QZR_MSG_STATUS_LAST];
}

const char *qzrc_get_err_string(int code) { return cmsg_get_errstring(code); }

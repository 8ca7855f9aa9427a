/* Board message format: headers, board-server commands, the virtual-register
 * request builder, the reply check and the status codes with their texts.
 * Every multi-byte field is little-endian; records inside a message start on
 * 4-byte boundaries from the message start. */
#ifndef QZR_CMSG_H
#define QZR_CMSG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QZR_CMSG_MAGIC      0xDEAD5A0Fu
#define QZR_CMSG_MAX_SZ     16384u /* no message in either direction is longer */
#define QZR_CMSG_HDR_SZ     16u
#define QZR_CREP_HDR_SZ     24u
#define QZR_CMSG_MAX_REP_DATA (QZR_CMSG_MAX_SZ - QZR_CREP_HDR_SZ)
#define QZR_CMSG_MAX_RD_XFER 4

/* Destinations (dst_id). */
#define QZR_DST_SRV         0xFEu
#define QZR_DST_VREG(bus)   (16u + (uint32_t)(bus))
#define QZR_DST_I2C(ch)     (20u + (uint32_t)(ch))
#define QZR_DST_SPI(ch)     (24u + (uint32_t)(ch))
#define QZR_DST_I3C(ch)     (28u + (uint32_t)(ch))

typedef struct qzr_cmsg_hdr_t {
  uint32_t magic;
  uint32_t len;    /* whole message, header included */
  uint32_t org_id; /* request: message id; reply: its request's id */
  uint32_t dst_id;
} qzr_cmsg_hdr_t;

typedef struct qzr_crep_hdr_t {
  qzr_cmsg_hdr_t hdr;
  uint32_t status;
  uint8_t n_xfer;
  uint8_t res[3];
} qzr_crep_hdr_t;

typedef struct qzr_cmsg_trinfro_t {
  uint32_t req_sz;
  uint32_t rep_sz;
} qzr_cmsg_trinfro_t;

/* The one shared 16384/16384 size record. */
extern const qzr_cmsg_trinfro_t qzr_cmsg_trinfo_default;

typedef enum qzr_srv_cmd_e {
  qzr_srv_cmd_ping = 0,
  qzr_srv_cmd_enum = 1,
  qzr_srv_cmd_brd = 2,
  qzr_srv_cmd_gtrackinfo = 3,
  qzr_srv_cmd_getids = 4,
} qzr_srv_cmd_e;

typedef struct qzr_cmsg_srv_cmd_t {
  qzr_cmsg_hdr_t hdr;
  uint32_t cmd; /* qzr_srv_cmd_e; command data follows at offset 20 */
} qzr_cmsg_srv_cmd_t;
#define QZR_SRV_CMD_HDR_SZ 20u

typedef enum vreg_cmd_e {
  vreg_cmd_rd = 0,
  vreg_cmd_wr = 1,
  vreg_cmd_rmw = 2,
  vreg_cmd_mask = 3,
  vreg_off64 = 16,
} vreg_cmd_e;

#pragma pack(push, 1)
typedef struct qzr_cmsg_vrcmd_t {
  uint8_t dev_addr;
  uint8_t cmd;
  uint16_t len;
  uint64_t offset; /* at 4: unaligned on the wire */
} qzr_cmsg_vrcmd_t; /* write entries: len data bytes follow at 12 */
#pragma pack(pop)
#define QZR_VRCMD_SZ 12u

typedef struct qzr_cmsg_vreg_t {
  qzr_cmsg_hdr_t hdr; /* command entries follow, each 4-byte aligned */
} qzr_cmsg_vreg_t;

typedef struct qzr_cmsg_xfrep_t {
  uint16_t len; /* len data bytes follow */
} qzr_cmsg_xfrep_t;
#define QZR_XFREP_SZ 2u

/* Where the data of one read entry lands once its reply has been checked. */
typedef struct qzr_cmsg_xfinfo_t {
  void *rd_buf;
  uint32_t size;
  uint32_t off; /* offset of its qzr_cmsg_xfrep_t in the reply */
} qzr_cmsg_xfinfo_t;

typedef struct qzr_cmsg_binfo_t {
  const qzr_cmsg_trinfro_t *trinfo;
  uint8_t *buf; /* request buffer, trinfo->req_sz bytes */
  uint32_t snd_len;
  uint32_t rep_len;
  uint8_t n_xfer;
  qzr_cmsg_xfinfo_t xfers_data[QZR_CMSG_MAX_RD_XFER];
} qzr_cmsg_binfo_t;

/* Status codes. Class bits are tested on the absolute value; bit 28 is
 * ignored by the class test. */
#define QZR_STATUS_DEV_CLASS    0x10000
#define QZR_STATUS_CLT_CLASS    0x20000
#define QZR_STATUS_SRV_CLASS    0x80000
#define QZR_STATUS_DAEMON_CLASS 0x100000

typedef enum qzr_msg_status_e {
  QZR_MSG_STATUS_OK = 0,
  QZR_MSGBI_TOO_MANY_REP_XFER,
  QZR_MSGBI_INV_DATA_SIZE,
  QZR_MSGBI_REQ_SIZE_LIMIT,
  QZR_MSGBI_REP_SIZE_LIMIT,
  QZR_MSG_SND_IO_ERR,
  QZR_MSG_RCV_IO_ERR,
  QZR_RESP_BUF_TOO_SMALL,
  QZR_RESP_HDR_TOO_SMALL,
  QZR_RESP_ID_MISMATCH,
  QZR_RESP_DEV_ERROR,
  QZR_RESP_XFER_COUNT_BAD,
  QZR_RESP_BUF_SIZE_BAD,
  QZR_RESP_HDR_SIZE_BAD,
  QZR_RESP_XFER_DATA_BAD,
  QZR_MSG_STATUS_LAST,
} qzr_msg_status_e;

typedef enum qzr_msg_tstatus_e {
  QZR_MSG_TSTATUS_OK = 0,
  QZR_MSG_TSTATUS_HDR_MAGIC,
  QZR_MSG_TSTATUS_HDR_LEN,
  QZR_MSG_TSTATUS_INV_CMD,
  QZR_MSG_TSTATUS_INV_CMD_FMT,
  QZR_MSG_TSTATUS_ALREADY_CON,
  QZR_MSG_TSTATUS_INV_BRD_ID,
  QZR_MSG_TSTATUS_BRD_ID_NC,
  QZR_MSG_TSTATUS_BRD_ALLOC,
  QZR_MSG_TSTATUS_BRD_THREAD,
  QZR_MSG_TSTATUS_BRD_IP_ISSUE,
  QZR_MSG_TSTATUS_LAST,
} qzr_msg_tstatus_e;

typedef enum qzr_msg_dstatus_e {
  QZR_MSG_DSTATUS_OK = 0,
  QZR_MSG_STATUS_IO,
  QZR_MSG_STATUS_REQ_SIZE,
  QZR_MSG_STATUS_REP_SIZE,
  QZR_MSG_STATUS_INV_FORMAT,
  QZR_MSG_STATUS_INV_CMD,
  QZR_MSG_STATUS_ADDR_RANGE,
  QZR_MSG_STATUS_NO_WR,
  QZR_MSG_STATUS_ALIGN,
  QZR_MSG_STATUS_INDEX_RANGE,
  QZR_MSG_STATUS_ADDR_PRESENT,
  QZR_MGS_STATUS_NOMEM,
  QZR_MSG_STATUS_BANK_RANGE,
  QZR_MSG_STATUS_IDLE_REQ,
  QZR_MSG_STATUS_GCTL_ICH_PRES,
  QZR_MSG_STATUS_GCTL_OCH_PRES,
  QZR_MSG_STATUS_GCTL_OCH_UNSUPORTED,
  QZR_MSG_STATUS_GCTL_OCH_START,
  QZR_MSG_STATUS_GCTL_ICH_SATE,
  QZR_MSG_STATUS_GCTL_ICH_FRM,
  QZR_MSG_STATUS_GCTL_ICH_SIZE,
  QZR_MSG_STATUS_GCTL_INV_CMD,
  QZR_MSG_STATUS_GCTL_STR_FR_CNT,
  QZR_MSG_STATUS_GCTL_STR_FR_ALLOC,
  QZR_MSG_STATUS_GCTL_STR_STATE,
  QZR_MSG_STATUS_STR_DMA_INIT,
  QZR_MSG_STATUS_STR_DMA_STOP_WNG,
  QZR_MSG_STATUS_STR_DMA_STOP_ERR,
  QZR_MSG_STATUS_STR_DMA_START,
  QZR_MSG_STATUS_STR_ICH_ERR,
  QZR_MSG_STATUS_STR_DEFERING,
  QZR_MSG_STATUS_GOFW_STATE,
  QZR_MSG_STATUS_GPIO_BITS_PRES,
  QZR_MSG_STATUS_GPIO_BITS_CAP,
  QZR_MSG_STATUS_GPIO_CFG_NOSET,
  QZR_MSG_STATUS_GPIO_BITS_NO_SUPPORT,
  QZR_MSG_STATUS_GPIO_CFG_FAIL,
  QZR_MSG_STATUS_GCTL_OCH_USE,
  QZR_MSG_STATUS_SPI_MODE,
  QZR_MSG_STATUS_SPI_FREQ_BOUND,
  QZR_MSG_DSTATUS_LAST,
} qzr_msg_dstatus_e;

typedef enum qzr_msg_cstatus_e {
  QZR_MSG_CSTATUS_OK = 0,
  QZR_CSTATUS_MEM_ALLOC,
  QZR_CSTATUS_THREAD_ATTR,
  QZR_CSTATUS_BAD_BRD_ID,
  QZR_CSTATUS_BAD_BRD_NAME,
  QZR_CSTATUS_HOSTNAME,
  QZR_CSTATUS_SOCKET,
  QZR_CSTATUS_CONNECT,
  QZR_CSTATUS_CON_OPT,
  QZR_CSTATUS_ENUM_FAIL,
  QZR_CSTATUS_ENUM_PARSE_N,
  QZR_CSTATUS_ENUM_PARSE_BRDS,
  QZR_CSTATUS_ENUM_PARSE_BRDB,
  QZR_CSTATUS_INST_ALLOC,
  QZR_CSTATUS_INST_LOCK_INIT,
  QZR_CSTATUS_NO_BRD_CONNECT,
  QZR_CSTATUS_BRD_NOT_PRESENT,
  QZR_CSTATUS_CLT_THSTART,
  QZR_MSG_CSTATUS_CANCELED,
  QZR_MSG_CSTATUS_ABORTED,
  QZR_MSG_CSTATUS_ALLOC_FAIL,
  QZR_MSG_CSTATUS_CV_ERROR,
  QZR_MSG_CSTATUS_CV_STATE,
  QZR_CSTATUS_CLT_OVER,
  QZR_CSTATUS_SOKC_IOERR,
  QZR_CSTATUS_DATA_LEN,
  QZR_MSG_CSTATUS_REP_LEN,
  QZR_MSG_CSTATUS_REP_HDR,
  QZR_MSG_CSTATUS_REP_HDR_LEN,
  QZR_MSG_CSTATUS_REP_HDR_OID,
  QZR_MSG_CSTATUS_REP_HDR_TID,
  QZR_CSTATUS_CLOSE_NOTFOUND,
  QZR_CMSG_INST_BAD,
  QZR_CMSG_NEW_INIT_REQ,
  QZR_CMSG_FINI_NO_INIT,
  QZR_CMSG_NOT_INIT,
  QZR_CMSG_WRONG_PARAMS_ARGUMENT,
  QZR_CMSG_ID_ENTRY_RANGE,
  QZR_CMSG_TYPE_OUT_OF_RANGE,
  QZR_CMSG_INVALID_BUS_NUMBER,
  QZR_CMSG_BAD_CRC,
  QZR_CMSG_NOT_SUPPORTED,
  QZR_MSG_CSTATUS_REP_FORMAT,
  QZR_MSG_UNKNOWN_OLD_BOARD,
  QZR_MSG_BRD_NO_SEC_SUPPORT,
  QZRC_CMSG_INV_GPIO_BIT,
  QZRC_CMSG_CLK_INV_CLK_NO,
  QZRC_CMSG_CLK_LOCK_TIME_OUT,
  QZRC_CMSG_USBOUT_ERR,
  QZRC_CMSG_USBOUT_TO,
  QZRC_CMSG_USBIN_ERR,
  QZRC_CMSG_USBIN_TO,
  QZRC_CMSG_INDEX_SIZE,
  QZR_MSG_CSTATUS_LAST,
} qzr_msg_cstatus_e;

/* Results of the I2C, I3C and SPI reply unpackers. A reply is read only
 * within both its received length and its own len field. */
#define QZR_HELPER_OK          0
#define QZR_HELPER_ERR_COUNT  (-1) /* fewer messages than asked */
#define QZR_HELPER_ERR_STATUS (-2) /* status not 0 */
#define QZR_HELPER_ERR_MAGIC  (-3)
#define QZR_HELPER_ERR_TYPE   (-4) /* msg_type not the one asked */
#define QZR_HELPER_ERR_FORMAT (-5) /* truncated, or a transfer that does not
                                      match what the request described */

/* Writes a message header at the start of buf. */
void cmsg_hdr_set(void *buf, uint32_t len, uint32_t org_id, uint32_t dst_id);

/* Builds a board-server command (destination 0xFE) into buf of buf_sz bytes:
 * the 20-byte command header and data_len bytes of data. Returns the message
 * length, or -1 when it would not fit buf_sz or 16384 bytes. */
int cmsg_srv_cmd_2_msg(uint32_t cmd, const void *data, uint32_t data_len, void *buf,
                       uint32_t buf_sz, uint32_t org_id);

/* Virtual-register request builder over a request buffer of
 * trinfo->req_sz bytes (null trinfo: the shared default). */
void msgbi_init(qzr_cmsg_binfo_t *bi, const qzr_cmsg_trinfro_t *trinfo, void *buf,
                uint32_t org_id, uint32_t dst_id);
/* Ties a builder to a request made by another builder (I2C, I3C, SPI
 * helpers, server commands) without touching it, for cmsg_rep_check with no
 * read records and an expected reply of rep_len bytes. */
void msgbi_attach(qzr_cmsg_binfo_t *bi, void *req, uint32_t rep_len);
/* Adds a read entry; 0, or message code 1, 2, 3 or 4 with a line on stderr. */
int msgbi_add_rd(qzr_cmsg_binfo_t *bi, uint8_t dev, uint64_t offset, uint32_t size,
                 void *rd_buf);
/* Adds a write entry with its data; 0, or message code 2 or 3. */
int msgbi_add_wr(qzr_cmsg_binfo_t *bi, uint8_t dev, uint64_t offset, uint32_t size,
                 const void *data);
/* Copies each read's data out of a reply that passed cmsg_rep_check. */
void msgbi_rep_copy(const qzr_cmsg_binfo_t *bi, const void *rep);
/* Prints the builder to stdout; returns the number of reads printed. */
int msgbi_print_info(const qzr_cmsg_binfo_t *bi);

/* Checks a reply of rcv_len bytes against the request the builder made;
 * 0 or the first failed test's code (a board status comes back with its
 * device class bit). Reads nothing beyond rcv_len. */
int cmsg_rep_check(const qzr_cmsg_binfo_t *bi, const void *rep, uint32_t rcv_len);

/* Text of any status code, never null. A daemon-class text lives in a
 * per-thread buffer that the next daemon lookup on that thread overwrites. */
const char *cmsg_get_errstring(int code);

/* The comms library's exported status-text function. It is default-visible
 * so that the shared library that links this codec exports it as it is. */
__attribute__((visibility("default"))) const char *qzrc_get_err_string(int code);

#ifdef __cplusplus
}
#endif

#endif

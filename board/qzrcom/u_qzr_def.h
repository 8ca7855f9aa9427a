// The USB frame header: every bulk transfer of a capture function starts with
// these 1024 bytes (little-endian), followed by the frame's buffers.
#ifndef U_QZR_DEF_H
#define U_QZR_DEF_H

#include <stdint.h>

#define UQZR_MAGIC 0x525A5155u /* "UQZR" */
#define UQZR_HDR_LEN 1024u
#define UQZR_V1_MAX_BUFS 16
#define UQZR_V2_MAX_BUFS 8
#define UQZR_V2_META_SZ 128u
#define UQZR_BUF_ALIGN 32u
#define UQZR_V2_META_AREA 700

/* One buffer of the transfer; offsets count from the end of the header. */
typedef struct bxfer_buf_s {
  uint32_t offset;     /* multiple of 32 */
  uint32_t payload;    /* bytes of the buffer, metadata block included */
  uint8_t ich_id;      /* grabber input channel that filled it */
  uint8_t res_b;
  uint16_t meta_data;  /* version 2: metadata block at the buffer start (128) */
  uint32_t paded_size;
  uint32_t ts_comp;
  uint32_t res_dw[3];
} bxfer_buf_t;

/* Frame error information, version 2. */
typedef struct fr_info_s {
  uint32_t err_cnt;
  uint32_t abt_cnt;
  uint32_t resync_cnt;
  uint32_t sync_hazard;
  uint32_t fifo_low;
  uint32_t res[3];
} fr_info_t;

typedef struct bulk_xfer_hdr_s {
  uint32_t magic;
  uint32_t ver;        /* 1, or major (low 16 bits) 2 with any minor (high 16 bits) */
  uint32_t xfer_no;
  uint32_t hdr_len;    /* always 1024 */
  uint32_t total_len;  /* header and buffers */
  uint32_t n_buffers;  /* 1..16 (v1), 1..8 (v2) */
  uint64_t submit_ts;
  union {
    bxfer_buf_t buffers[UQZR_V1_MAX_BUFS]; /* v1 uses up to 16, v2 the first 8 */
    struct {
      bxfer_buf_t buffers[UQZR_V2_MAX_BUFS];
      uint32_t str_id;
      fr_info_t fr_info;
      uint8_t meta_data[UQZR_V2_META_AREA];
    } v2;
  };
} bulk_xfer_hdr_t;

#define UQZR_VER_MAJOR(ver) ((ver) & 0xFFFFu)
#define UQZR_VER_MINOR(ver) (((ver) >> 16) & 0xFFFFu)

/* Field offsets of the wire format; readers of untrusted bytes use these. */
#define UQZR_OFF_MAGIC 0
#define UQZR_OFF_VER 4
#define UQZR_OFF_XFER_NO 8
#define UQZR_OFF_HDR_LEN 12
#define UQZR_OFF_TOTAL_LEN 16
#define UQZR_OFF_N_BUFFERS 20
#define UQZR_OFF_SUBMIT_TS 24
#define UQZR_OFF_BUFFERS 32
#define UQZR_BUF_DESC_SZ 32
#define UQZR_BUF_OFF_OFFSET 0
#define UQZR_BUF_OFF_PAYLOAD 4
#define UQZR_BUF_OFF_META 10
#define UQZR_OFF_STR_ID 288
#define UQZR_OFF_FR_INFO 292
#define UQZR_OFF_META_AREA 324

/* Grab results of fuqzr_grab_one. */
typedef enum uqzr_grab_err_code_e {
  UQZR_GRAB_OK = 0,
  UQZR_GRAB_BAD_LEN = -1,
  UQZR_GRAB_OFF_SYNC = 2,
  UQZR_GRAB_BUF_SZ = 4,
  UQZR_GRAB_TIME_OUT = 8,
  UQZR_GRAB_IO_ERR = 9,
} uqzr_grab_err_code_e;

#ifdef __cplusplus
static_assert(sizeof(bxfer_buf_t) == 32, "buffer descriptor is 32 bytes");
static_assert(sizeof(fr_info_t) == 32, "frame info is 32 bytes");
static_assert(sizeof(bulk_xfer_hdr_t) == UQZR_HDR_LEN, "frame header is 1024 bytes");
static_assert(__builtin_offsetof(bulk_xfer_hdr_t, buffers) == UQZR_OFF_BUFFERS, "buffers at 32");
static_assert(__builtin_offsetof(bulk_xfer_hdr_t, v2.str_id) == UQZR_OFF_STR_ID, "str_id at 288");
static_assert(__builtin_offsetof(bulk_xfer_hdr_t, v2.fr_info) == UQZR_OFF_FR_INFO, "fr_info at 292");
static_assert(__builtin_offsetof(bulk_xfer_hdr_t, v2.meta_data) == UQZR_OFF_META_AREA, "meta at 324");
static_assert(__builtin_offsetof(bxfer_buf_t, meta_data) == UQZR_BUF_OFF_META, "meta size at 10");
#endif

#endif /* U_QZR_DEF_H */

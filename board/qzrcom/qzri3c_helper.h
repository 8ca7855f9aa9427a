/* I3C payload (destination 28 + channel): request builder and reply
 * unpacker. */
#ifndef QZRI3C_HELPER_H
#define QZRI3C_HELPER_H

#include "qzr_cmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QZRI3C_ABI 0x49324303u
#define QZRI3C_HDR_SZ 36u
#define QZRI3C_MSG_HDR_SZ 8u

typedef struct qzri3c_msg_hdr_t {
  qzr_crep_hdr_t rhdr;
  uint32_t abi;
  uint16_t addr; /* the caller's device address, unshifted */
  uint16_t count;
  uint16_t msg_type; /* 0: transfer */
  uint16_t padding;
} qzri3c_msg_hdr_t;

typedef struct qzri3c_msg_t {
  uint32_t rnw; /* 1 read, 0 write */
  uint32_t len; /* len data bytes follow */
} qzri3c_msg_t;

/* Host-side transfer descriptor. */
typedef struct i3c_priv_xfer {
  uint8_t rnw;
  uint16_t len;
  void *data;
} i3c_priv_xfer;

int qzri3c_helper_msgs_2_xfer(uint16_t addr, uint32_t cop_id, const i3c_priv_xfer *xfers,
                              int count, void *buf, uint32_t xfer_id);
int qzri3c_helper_xfer_2_msgs(const void *rep, uint32_t rep_len, i3c_priv_xfer *xfers, int count);

#ifdef __cplusplus
}
#endif

#endif

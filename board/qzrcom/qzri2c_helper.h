/* I2C payload (destination 20 + channel): request builders and reply
 * unpackers. Request builders clear the whole 16384-byte buffer first. */
#ifndef QZRI2C_HELPER_H
#define QZRI2C_HELPER_H

#include "qzr_cmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QZRI2C_ABI 0x49324302u
#define QZRI2C_HDR_SZ 36u
#define QZRI2C_MSG_HDR_SZ 6u
#define QZRI2C_FREQ_MSG_SZ 40u

#define QZRI2C_M_RD          0x0001u
#define QZRI2C_M_SEC_RD      0x0040u /* a CRC byte follows the data */
#define QZRI2C_M_SEC_RD_ACK  0x0080u
#define QZRI2C_M_STOP        0x8000u /* stop instead of repeated start */

typedef enum qzri2c_msg_type_e {
  qzri2c_msg_type_xfer = 0,
  qzri2c_msg_type_set_freq = 1,
  qzri2c_msg_type_get_freq = 2,
} qzri2c_msg_type_e;

typedef struct qzri2c_msg_hdr_t {
  qzr_crep_hdr_t rhdr;
  uint32_t abi;
  uint16_t adapter_nb;
  uint16_t count;
  uint16_t msg_type;
  uint16_t padding;
} qzri2c_msg_hdr_t;

typedef struct qzri2c_msg_t {
  uint16_t addr;
  uint16_t flags;
  uint16_t len; /* len data bytes follow */
} qzri2c_msg_t;

typedef struct qzri2c_msg_frequency_t {
  uint32_t frequency; /* Hz */
} qzri2c_msg_frequency_t;

/* Host-side transfer descriptor. */
typedef struct i2c_msg {
  uint16_t addr;
  uint16_t flags;
  uint16_t len;
  uint8_t *buf;
} i2c_msg;

/* Type-0 request; total length, or -1 when it would pass 16384 bytes or no
 * message was given. */
int qzri2c_helper_msgs_2_xfer(uint16_t adapter_nb, uint32_t cop_id, const i2c_msg *msgs,
                              int count, void *buf, uint32_t xfer_id);
/* Copies addr, flags, len and data of each reply message back into msgs; a
 * reply message longer than its descriptor is a format error. */
int qzri2c_helper_xfer_2_msgs(const void *rep, uint32_t rep_len, i2c_msg *msgs, int count);

int qzri2c_helper_set_frequency_2_xfer(uint16_t adapter_nb, uint32_t cop_id, uint32_t hz,
                                       void *buf, uint32_t xfer_id);
int qzri2c_helper_xfer_2_set_frequency(const void *rep, uint32_t rep_len);
int qzri2c_helper_get_frequency_2_xfer(uint16_t adapter_nb, uint32_t cop_id, void *buf,
                                       uint32_t xfer_id);
int qzri2c_helper_xfer_2_get_frequency(const void *rep, uint32_t rep_len, uint32_t *hz);

#ifdef __cplusplus
}
#endif

#endif

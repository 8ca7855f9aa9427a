/* SPI payload (destination 24 + channel): transfer, configuration and
 * information requests, and the transfer reply unpacker. */
#ifndef QZRSPI_HELPER_H
#define QZRSPI_HELPER_H

#include "qzr_cmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QZRSPI_ABI 0x53504902u
#define QZRSPI_HDR_SZ 40u
#define QZRSPI_MSG_HDR_SZ 8u
#define QZRSPI_CFG_MSG_SZ 52u
#define QZRSPI_INFO_MSG_SZ 40u

#define QZRSPI_MODE_CPHA 1u
#define QZRSPI_MODE_CPOL 2u
#define QZRSPI_MODE_LSB_FIRST 8u

typedef enum spi_msg_type_e {
  spi_msg_type_xfer = 0,
  spi_msg_type_cfg = 1,
  spi_msg_type_info = 2,
  spi_msg_type_xferv2 = 3,
} spi_msg_type_e;

typedef struct qzrspi_msg_hdr_t {
  qzr_crep_hdr_t rhdr;
  uint32_t abi;
  uint16_t bus_num;
  uint16_t chip_select;
  uint32_t count;
  uint16_t msg_type;
  uint16_t pad; /* xferv2: delay in us after the index transfer */
} qzrspi_msg_hdr_t;

typedef struct qzrspi_msg_t {
  uint32_t len_write;
  uint32_t len_read; /* len_write bytes sent, then len_read bytes of room */
} qzrspi_msg_t;

typedef struct qzrspi_cfg_t {
  uint32_t cfg_version; /* 1 */
  uint32_t mode;
  uint32_t speed_khz;
} qzrspi_cfg_t;

typedef struct spi_info_t {
  uint32_t info_sz;
  uint8_t version[4]; /* reserved, major, minor, nano */
  uint32_t is_set;
  uint32_t features; /* bit 0: delay after the index transfer */
  uint32_t max_khz;
  uint32_t min_khz;
  uint32_t spi_mode;
  uint32_t reserved[28];
} spi_info_t;

/* Host-side transfer descriptor. */
typedef struct spi_transfer {
  const void *tx_buf;
  void *rx_buf;
  uint32_t len;
} spi_transfer;

/* Type-0 request; total length, or -1 when it would pass 16384 bytes, no
 * transfer was given or a transfer has neither buffer nor length. */
int qzrspi_helper_spi_transfert_2_msg(uint16_t bus_num, uint16_t chip_select, uint32_t cop_id,
                                      const spi_transfer *xfers, int count, void *buf,
                                      uint32_t xfer_id);
/* 0, -2 status, -1 count, -3 magic; -5 when the reply's transfers differ
 * from the descriptors. Copies each read part into its rx_buf. */
int qzrspi_helper_msg_2_spi_transfert(const void *rep, uint32_t rep_len, spi_transfer *xfers,
                                      int count);
void qzrspi_helper_set_cfg(qzrspi_cfg_t *cfg, int cpha, int cpol, int lsb_first, int speed_khz);
int qzrspi_helper_spi_cfg_2_msg(uint16_t bus_num, uint16_t chip_select, uint32_t cop_id,
                                const qzrspi_cfg_t *cfg, void *buf, uint32_t xfer_id);
int qzrspi_helper_spi_info_2_msg(uint16_t bus_num, uint16_t chip_select, uint32_t cop_id,
                                 void *buf, uint32_t xfer_id);

#ifdef __cplusplus
}
#endif

#endif

// Driver of one USB capture function: open, claim, vendor requests, register
// banks, device error log, flush, and the grab state the frame grab keeps.
#ifndef HFUQZR_H
#define HFUQZR_H

#include <libusb.h>
#include <stdint.h>
#include <stdio.h>

#include "libusb_enum.h"

// Vendor requests of the capture function.
#define FUQZR_REQ_REG 0xE0
#define FUQZR_REQ_START 0xF0
#define FUQZR_REQ_STOP 0xF1
#define FUQZR_REQ_CFG 0xFE
#define FUQZR_RT_IN 0xC1   // vendor, interface, device to host
#define FUQZR_RT_OUT 0x41  // vendor, interface, host to device

#define FUQZR_MAX_BANK 15
#define FUQZR_MAX_OFFSET 4095
#define FUQZR_REQ_CNT_BANK 0
#define FUQZR_REQ_CNT_OFF 4
#define FUQZR_ERRLOG_BANK 2
#define FUQZR_ERRLOG_N 8
#define FUQZR_ERRLOG_TXT 100
#define FUQZR_ERRLOG_SZ (4 + FUQZR_ERRLOG_N * FUQZR_ERRLOG_TXT)  // 804

#define FUQZR_SCRATCH_SZ 0x400000  // 4 MiB, also the largest bulk request
#define FUQZR_SERIAL_LEN 256
#define FUQZR_STR_ID_LEN 256

#define FUQZR_DEBUG_CTRL_TO 60000
#define FUQZR_DEBUG_STOP_TO 9000
#define FUQZR_START_TO 5000

// gstate bits
#define FUQZR_GS_SYNCH_OK 0x1u
#define FUQZR_GS_STARTED 0x2u
// opt bits
#define FUQZR_OPT_START_SYNCHED 0x1u
#define FUQZR_OPT_ERR_MANAGE 0x2u
// warn_once bits
#define FUQZR_WO_FLUSH_BULK_ERR 0x1u

// Device error log, read from bank 2 (wire format, little-endian).
typedef struct fqzr_err_log_s {
  uint32_t err_cnt;
  char err[FUQZR_ERRLOG_N][FUQZR_ERRLOG_TXT];  // entry (n - 1) mod 8 holds error n
} fqzr_err_log_t;

typedef struct stats_s {
  uint32_t frames;
  uint32_t resynch;
  uint32_t err_buf_sz;
  uint32_t err_off_synch;
  uint32_t err_assumed_synch;
  uint32_t req_time_out;
  uint32_t req_io_err;
  uint32_t time_out;
} stats_t;

typedef struct fuqzr_ep_s {
  int addr;
  int max_pack_sz;
} fuqzr_ep_t;

typedef struct fuqzr_s {
  UsbEnumFunc_t usb_func;
  libusb_device *dev;             // set while open
  libusb_device_handle *handle;
  int itf_no;
  int debug_en;
  int grab_time_out;
  int grab_start_time_out;
  int ctrl_time_out;
  int flush_time_out;
  int claimed;
  fuqzr_ep_t grab_ep;
  uint32_t gstate;
  uint32_t opt;
  char SerialNoStr[FUQZR_SERIAL_LEN];
  int scratch_buf_sz;
  uint8_t *scratch_buf;
  uint32_t dev_err_cnt;
  int dbg_verbose;
  int inf_verbose;
  FILE *dbg_file;
  stats_t stats;
  uint32_t warn_once;
} fuqzr_t;

void fuqzr_init_def(fuqzr_t *fuqzr);
int fuqzr_open(fuqzr_t *fuqzr, UsbEnumCtx_t *ctx, int func_no);
int fuqzr_claim(fuqzr_t *fuqzr);
int fuqzr_close(fuqzr_t *fuqzr);
// Identification of the open function, also its lock name:
// "V%04XP%04X_I%d_B%xA%d" (vendor, product, interface, bus, address).
int fuqzr_get_str_id(fuqzr_t *fuqzr, char *str, int len);
int fuqzr_get_dev_cfg(fuqzr_t *fuqzr, char *qzr_dev_cfg, int len);
int fuqzrcfg_get_id(fuqzr_t *fuqzr, const char *cfg, int *id);
int fuqzr_bulk_start(fuqzr_t *fuqzr, int mode, int clr_halt);
int fuqzr_bulk_stop_timed(fuqzr_t *fuqzr, int time_out_ms);
int fuqzr_bulk_stop(fuqzr_t *fuqzr);
int fuqzr_reg_rd(fuqzr_t *fuqzr, int bank, int offset, void *data, int len);
int fuqzr_reg_wr(fuqzr_t *fuqzr, int bank, int offset, const void *data, int len);
int fuqzr_get_errstr(fuqzr_t *fuqzr, int n_err, char *buffer, int buf_size);
int fuqzr_bulk_flush(fuqzr_t *fuqzr, int stop);
int fuqzr_format_stats(fuqzr_t *fuqzr, char *buffer, int len);
void fuqzr_set_flush_timeout(fuqzr_t *fuqzr, int ms);
int fuqzr_setdbg(fuqzr_t *fuqzr, int level);

#endif

// Frame header check, buffer location inside a frame, and the synchronous
// grab of one frame with recovery of frame synchronisation.
#ifndef HFUQZR_GRAB_H
#define HFUQZR_GRAB_H

#include <stdint.h>

#include "hfuqzr.h"
#include "u_qzr_def.h"

// Results of uqzr_chk_fheader.
#define UQZR_HDR_OK 0
#define UQZR_HDR_SHORT 1
#define UQZR_HDR_BAD_MAGIC (-1)
#define UQZR_HDR_BAD_VERSION (-2)
#define UQZR_HDR_BAD_HDR_LEN (-3)
#define UQZR_HDR_BAD_N_BUFFERS (-4)
#define UQZR_HDR_BAD_TOTAL_LEN (-5)
#define UQZR_HDR_BAD_BUFFER (-10)

// Checks the header at data for a transfer of len bytes; with full_buf_chk
// every buffer descriptor too (in order, 32-byte aligned, inside len bytes).
int uqzr_chk_fheader(const void *data, uint32_t len, int full_buf_chk);

// Where buffer buf_no of a frame that passed the full check lies, counted
// from the start of the transfer. Returns 0, or the header's major version
// when it is neither 1 nor 2 (nothing located).
typedef struct uqzr_buf_loc_s {
  uint32_t data_off;
  uint32_t data_len;
  uint32_t meta_off;
  uint32_t meta_len;
} uqzr_buf_loc_t;
int uqzr_buf_locate(const void *frame, uint32_t buf_no, uqzr_buf_loc_t *loc);

// Reads one frame into buf (len bytes, a positive multiple of 1024); *glen
// receives the bytes placed in buf, also on failure. Returns a uqzr_grab_err_code_e.
int fuqzr_grab_one(fuqzr_t *fuqzr, void *buf, int len, uint32_t *glen);

#endif

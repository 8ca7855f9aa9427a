// Clock synthesizer output and the board's identification texts, through the
// system-information address space of the virtual registers.
#include <string.h>

#include "comm_base.h"
#include "vreg_com.h"

// Sets and reads back the clock output and fetches two identification texts, all as transfers to
// device SYS_DEV through vreg_handle_xfer. The exports share rd32 and wr32 for 32-bit registers in
// host byte order and read_text for the texts; a failed transfer ends the call with its code.
#define SYS_DEV 10
#define CLK_CTRL 0x20000000ull
#define CLK_CTRL_OUT (CLK_CTRL + 0)
#define CLK_CTRL_STATUS_READ (CLK_CTRL + 4)
#define CLK_STAT 0x28000000ull
#define CLK_STAT_IN_KHZ (CLK_STAT + 0)
#define CLK_STAT_CLK_KHZ (CLK_STAT + 4)
#define CLK_STAT_STATUS (CLK_STAT + 24)
#define CLK_LOCK_READS 3
#define SYS_UNAME 0
#define SYS_GIT_VERSION 128
#define SYS_TEXT_LEN 128

static int rd32(uint64_t h, uint64_t off, uint32_t *v) {
  uint8_t b[4];
  int rc = vreg_handle_xfer(h, 0, SYS_DEV, off, b, 4);
  if (rc == 0) memcpy(v, b, 4);
  return rc;
}

static int wr32(uint64_t h, uint64_t off, uint32_t v) {
  uint8_t b[4];
  memcpy(b, &v, 4);
  return vreg_handle_xfer(h, 1, SYS_DEV, off, b, 4);
}

// The board's text fields are not trusted to carry their terminator.
static int read_text(uint64_t h, uint64_t off, char *txt) {
  COMM_NEED(txt);
  int rc = vreg_handle_xfer(h, 0, SYS_DEV, off, (uint8_t *)txt, SYS_TEXT_LEN);
  // The caller's buffer must hold all 128 bytes; the last is overwritten, leaving at most 127
  // characters.
  if (rc == 0) txt[SYS_TEXT_LEN - 1] = 0;
  return rc;
}

extern "C" {

QZRL_COMMS_API int32_t QZR_Clk_Configure(uint64_t handle, uint32_t output, uint32_t hz) {
  if (output != 0) return 0x2002E;
  uint32_t v;
  // The value is not used; a failed read ends the call before the output is changed.
  int rc = rd32(handle, CLK_STAT_IN_KHZ, &v);
  if (rc != 0) return rc;
  rc = wr32(handle, CLK_CTRL_OUT, hz);
  if (rc != 0) return rc;
  // Up to three status reads with a control write before the second and third; the first nonzero
  // status means success.
  for (int i = 0; i < CLK_LOCK_READS; i++) {
    if (i > 0) {
      rc = wr32(handle, CLK_CTRL_STATUS_READ, hz);
      if (rc != 0) return rc;
    }
    rc = rd32(handle, CLK_STAT_STATUS, &v);
    if (rc != 0) return rc;
    if (v != 0) return 0;
  }
  COMM_REPORT(0x2002F);
  return 0x2002F;
}

QZRL_COMMS_API int32_t QZR_Clk_GetConfig(uint64_t handle, uint32_t output, uint32_t *hz,
                                         uint32_t *status) {
  if (output != 0) {
    COMM_REPORT(0x2002E);
    return 0x2002E;
  }
  uint32_t khz;
  int rc = rd32(handle, CLK_STAT_CLK_KHZ, &khz);
  if (rc != 0) return rc;
  // The register counts in kHz: 74250 becomes 74250000. The product fits 32 bits up to 4294967
  // kHz.
  if (hz) *hz = khz * 1000u;
  uint32_t st;
  rc = rd32(handle, CLK_STAT_STATUS, &st);
  if (rc == 0 && status) *status = st;
  return rc;
}

QZRL_COMMS_API int32_t QZR_GetUname(uint64_t handle, char *txt) {
  return read_text(handle, SYS_UNAME, txt);
}

QZRL_COMMS_API int32_t QZR_GetGitVersion(uint64_t handle, char *txt) {
  return read_text(handle, SYS_GIT_VERSION, txt);
}

}  // extern "C"

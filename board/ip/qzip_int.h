// Internals of QZR_IP-w64: the grabber's register blocks as the board lays
// them out (little-endian, mirrored on the host), the handle record, and the
// library's logging.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qzr_ip.h"

// Virtual-register devices of the board.
#define QZIP_DEV_GRAB 1u
#define QZIP_DEV_SYS 10u
// Output channels 0 and 1 sit on devices 16 and 17: the FIFO mode setter adds the channel number
// to this value.
#define QZIP_DEV_USB0 16u
#define QZIP_DEV_CSI 31u
// Added to an offset in qzrkg_stat_t to read status, while offsets in qzrkg_ctrl_t are used
// without it. Offset 8448 is therefore an input's status with the base and an output's
// configuration without it.
#define QZIP_STAT_BASE 0x80000000ull
#define QZIP_USB_CTRL_OFF 0x1000u
#define QZIP_SYS_CMD_OFF 0x8000000u

// Commands of the grab controller (byte 0 of the command word).
enum qzrg_ctl_cmd_e {
  qzrg_ctrl_cmd_icfg = 1,
  qzrg_ctrl_cmd_scfg = 2,
  qzrg_ctrl_cmd_start = 3,
  qzrg_ctrl_cmd_idcfg = 9,
  qzrg_ctrl_cmd_sdcfg = 10,
  qzrg_ctrl_cmd_stop = 11,
  qzrg_ctrl_cmd_flush = 12,
  qzrg_ctrl_clr_ochan_status = 16,
  qzrg_ctrl_clr_ichan_status = 17,
  qzrg_ctrl_clr_all_status = 18,
  // Goes out as a single byte, without the channel mask, while a handle is being opened.
  qzrg_ctrl_unlock_uiv1 = 19,
  qzrg_ctrl_clr_str_status = 20,
};

// Input configuration mode bits.
#define QZIP_MODE_SYNC 0x1u
// The sense is opposite to the setter's argument: a Bulk of 0 sets this bit and another value
// clears it.
#define QZIP_MODE_NO_BULK 0x2u
#define QZIP_MODE_ERR_META 0x4u
// Mux 3 becomes 0x300 in the mode word. The mask cuts a larger mux number to its low 8 bits.
#define QZIP_MODE_MUX_SHIFT 8
#define QZIP_MODE_MUX_MASK 0xFF00u

// These 8 bytes lead the input and output blocks. The senders start writing behind them, so the
// host's copy of them does not reach the board.
typedef struct qzr_chopt_s {
  uint32_t bits;  // bit 0 configured, bit 1 used, bit 2 exclusive
  uint32_t used_by;
} qzr_chopt_t;

// Configuring a stream writes the first 16 bytes, up to och_mask. The reserved words fill the
// block to 128 bytes, so stream n starts at 128 * n in its array.
typedef struct qzr_scfg_s {
  uint32_t frame_cnt;
  uint32_t ctrl_mode;
  uint32_t ich_mask;
  uint32_t och_mask;
  uint32_t res[28];
} qzr_scfg_t;

typedef struct qzr_icfg_s {
  qzr_chopt_t opt;
  uint32_t buf_sz;
  uint32_t line_sz_bytes;
  uint32_t line_nb;
  uint32_t mode;
  uint32_t res[26];
} qzr_icfg_t;

typedef struct qzr_ocfg_s {
  qzr_chopt_t opt;
  uint32_t cons_opt;
  uint32_t buf_use;
  uint32_t derate_value;
  uint32_t res[27];
} qzr_ocfg_t;

typedef struct ctrl_cmd_s {
  uint8_t cmd;
  uint8_t res[3];
  uint32_t chan_mask;
} ctrl_cmd_u;

typedef struct qzrkg_ctrl_s {
  ctrl_cmd_u cmd;
  uint32_t verbose;
  uint32_t res32[61];
  qzr_scfg_t strs_cfg[32];
  qzr_icfg_t ichs_cfg[32];
  qzr_ocfg_t ochs_cfg[32];
} qzrkg_ctrl_t;

// The first 8 bytes can be read alone to poll the state. The counters behind them then keep the
// values of the last full read and may be older than state.
typedef struct str_status_s {
  uint8_t state;
  uint8_t ex_state;
  uint8_t res_b[2];
  uint8_t in_progress;
  uint8_t res_c[3];
  // Upper limit for a frame wait: asking for more output frames than fr_owned is refused, as the
  // wait could not end.
  uint32_t fr_owned;
  uint32_t buf_num;
  uint32_t ich_mask;
  struct {
    uint32_t in, pool, out;
  } fr_loc;
  uint32_t err_cnt;
  struct {
    uint32_t err_cnt, abt_cnt, resync_cnt, fifo_low, sync_hazard;
  } gerr;
  uint32_t fr_cnt;
  uint8_t err_log[4];
  uint32_t buf_sz[32];
  uint8_t buf_id[32];
  uint32_t start_jiffies;
  uint32_t last_jiffies;
  uint32_t res[6];
} str_status_t;

typedef struct ichan_status_s {
  uint64_t status;
  uint32_t cb_cnt, err_cnt, last_err, state;
  uint32_t res[10];
  struct {
    // Bit n of mux_cap stands for mux value n. In grab_cap, mux 3 needs 0x008 for bulk and 0x800
    // for frame mode.
    uint32_t mux_cap, grab_cap, res[2];
  } ich_opt;
  uint32_t res2[12];
} ichan_status_t;

typedef struct ochan_status_s {
  uint32_t errors, res0, fed_cnt, ret_cnt, next_fr_ctrl, err_cnt;
  uint32_t res[26];
} ochan_status_t;

typedef struct qzrkg_stat_s {
  // The configuration functions need sw_rev 1. With sub_rev 2, qzip_ui gives 0x102, the form in
  // which the feature checks compare revisions.
  uint8_t sw_rev;
  uint8_t sub_rev;
  uint16_t res8;
  uint32_t ichan_pres;
  uint32_t ochan_pres;
  uint32_t cmd_status;
  uint32_t cframe_alloc;
  uint32_t cframe_free;
  uint32_t comb_status[6];
  uint32_t res32[20];
  uint32_t cfg_max;
  uint32_t SubRegPres;
  uint32_t res32_2[30];
  str_status_t strs_status[32];
  ichan_status_t ichs_status[32];
  ochan_status_t ochs_status[32];
  // The configuration as the board reports it. A stop-flush takes och_mask from here, because the
  // masks in ctrl_regs may already belong to a later setup.
  qzr_scfg_t strs_cfg[32];
  qzr_icfg_t ichs_cfg[32];
  qzr_ocfg_t ochs_cfg[32];
} qzrkg_stat_t;

typedef struct qzrkc_sysinfo_s {
  char kern_name[128];
  char git_ver[128];
  char bitsign[128];
  // Zero means that brd_type and model_name are not to be used; the handle then keeps board type
  // -1.
  uint32_t ui_rev;
  uint8_t brd_type;
  uint8_t resb[3];
  uint32_t rs_dw[2];
  char model_name[16];
  uint8_t res_str[608];
  uint32_t update_cnt;
  uint32_t cmd_status;
  uint32_t res_low[6];
  uint32_t cma_total;
  uint32_t cma_free;
  uint32_t res_mem[2];
  uint32_t boot_free;
  uint32_t ssd_free;
  uint32_t res_disk[2];
  uint32_t cfg_ver;
  uint32_t cfg_res[2];
  uint32_t cfg_len;
  char cfg[4096];
  uint32_t cfg_end;
} qzrkc_sysinfo_t;

// The structs are copied to and from the board as raw bytes, so a changed size or offset would
// shift registers. These checks stop the build instead.
static_assert(sizeof(qzr_scfg_t) == 128 && sizeof(qzr_icfg_t) == 128 && sizeof(qzr_ocfg_t) == 128,
              "channel blocks");
static_assert(sizeof(qzrkg_ctrl_t) == 12544, "control block");
static_assert(offsetof(qzrkg_ctrl_t, strs_cfg) == 256 && offsetof(qzrkg_ctrl_t, ichs_cfg) == 4352 &&
                  offsetof(qzrkg_ctrl_t, ochs_cfg) == 8448,
              "control block layout");
static_assert(sizeof(str_status_t) == 256 && offsetof(str_status_t, fr_loc) == 20 &&
                  offsetof(str_status_t, gerr) == 36 && offsetof(str_status_t, buf_sz) == 64 &&
                  offsetof(str_status_t, start_jiffies) == 224,
              "stream status");
static_assert(sizeof(ichan_status_t) == 128 && offsetof(ichan_status_t, ich_opt) == 64,
              "input status");
static_assert(sizeof(qzrkg_stat_t) == 28928 && offsetof(qzrkg_stat_t, cfg_max) == 128 &&
                  offsetof(qzrkg_stat_t, strs_status) == 256 &&
                  offsetof(qzrkg_stat_t, ichs_status) == 8448 &&
                  offsetof(qzrkg_stat_t, ochs_status) == 12544 &&
                  offsetof(qzrkg_stat_t, strs_cfg) == 16640 &&
                  offsetof(qzrkg_stat_t, ichs_cfg) == 20736 &&
                  offsetof(qzrkg_stat_t, ochs_cfg) == 24832,
              "status block layout");
static_assert(sizeof(qzrkc_sysinfo_t) == 5204 && offsetof(qzrkc_sysinfo_t, ui_rev) == 384 &&
                  offsetof(qzrkc_sysinfo_t, model_name) == 400 &&
                  offsetof(qzrkc_sysinfo_t, update_cnt) == 1024 &&
                  offsetof(qzrkc_sysinfo_t, cma_total) == 1056 &&
                  offsetof(qzrkc_sysinfo_t, cma_free) == 1060 &&
                  offsetof(qzrkc_sysinfo_t, cfg) == 1104,
              "system information layout");

// Ends just before cfg_end: cfg starts at 1104 and holds 4096 bytes, which makes 5200.
#define QZIP_SYSINFO_RD_LEN 5200u
// Covers the head up to and including cfg_max at offset 128, without the stream and channel
// blocks.
#define QZIP_STAT_HEAD_LEN 132u

typedef struct QzrCsiCfg_s {
  uint32_t LaneNb;
  uint8_t LaneMap[16];
  uint8_t LaneHs[16];
  uint8_t LanePol[16];
  uint32_t NoDataMode;
  uint32_t StreamMode;
} QzrCsiCfg_t;

typedef struct QzrSysCfg_s {
  uint32_t SysUpdateMilliSec;
} QzrSysCfg_t;

#define QZIP_OPT_ICH_NO_PRES_IS_ERR 0x1u
#define QZIP_OPT_ICH_MUX_VAL_ERR 0x2u
#define QZIP_OPT_OCH_NO_PRES_IS_ERR 0x4u

// Allocated with calloc and released with free, so the members must stay plain data for which zero
// is a valid start. The address is the handle, so a record cannot be moved.
typedef struct qzrg_ip_s {
  uint64_t reg_hdl;
  int32_t BrdType;
  // Set to 1 when the library opened reg_hdl itself; deleting the record then closes it. A
  // register handle given by the caller is left open.
  int SelfReg;
  struct {
    unsigned GrabV1 : 1;
  } Support;
  qzrkg_ctrl_t ctrl_regs;
  qzrkg_stat_t stat_regs;
  qzrkc_sysinfo_t sysinfo;
  // One bit per channel set up on the host. The streams of a handle share these masks, and
  // configuring a stream takes both of them whole.
  uint32_t och_set, ich_set;
  uint32_t ich_use_all;
  // QZRIP_NO_CAP means that there is no capture device. Zero is different: the purge then uses the
  // capture library's stop call that takes no handle.
  uint64_t hGrab0, hGrab1;
  // Raw comms code of a failed access, kept because the export may return one of the library's own
  // codes in its place.
  int com_rc;
  int cap_rc;
  char caperr_str[256];
  uint32_t opt;
  QzrCsiCfg_t CsiCfg;
  QzrSysCfg_t SysCfg;
} qzrg_ip_t;

// The record of an open handle, or null for 0 and for a deleted or made-up
// handle, which is only compared, never read.
qzrg_ip_t *qzip_live(uint64_t h);
// Logs the refusal of a handle that qzip_live does not know; QZRIP_BAD_HANDLE.
int qzip_bad_handle(uint64_t h, const char *fn);

// The first step of every export that takes a handle.
#define NEED_IP(ip, h)          \
  qzrg_ip_t *ip = qzip_live(h); \
  if (!ip) return qzip_bad_handle(h, __func__)

static inline uint32_t qzip_ui(const qzrg_ip_t *ip) {
  return (uint32_t)ip->stat_regs.sw_rev * 256u + ip->stat_regs.sub_rev;
}

// Logging (wdll_main.cpp). Errors always, warnings with bit 0 of the control
// word, debug lines when the debug mask has their module.
void qzip_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void qzip_dbg(uint32_t mod, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int qzip_wng_on(void);
const char *qzip_file(const char *path);

// The compiler joins fmt to the prefix, so it must be a string literal. The same goes for the two
// macros below.
#define IP_ERR(fmt, ...) qzip_log("[E QzIp] %s l %d " fmt, qzip_file(__FILE__), __LINE__, ##__VA_ARGS__)
#define IP_WNG(fmt, ...)                                                                   \
  do {                                                                                     \
    if (qzip_wng_on())                                                                     \
      qzip_log("[W QzIp] %s l %d " fmt, qzip_file(__FILE__), __LINE__, ##__VA_ARGS__);     \
  } while (0)
#define IP_DBG(mod, fmt, ...) qzip_dbg(mod, "[QzIP D] " fmt, ##__VA_ARGS__)

// Shared by the units (qzrh_ip.cpp).
int qzip_cmd(qzrg_ip_t *ip, uint8_t cmd, uint32_t mask);
int qzip_ich_mux_check(qzrg_ip_t *ip, uint32_t ich, uint32_t mux, int *bypass);
int qzip_vreg_rd(qzrg_ip_t *ip, uint32_t dev, uint64_t off, void *buf, uint32_t len);
int qzip_vreg_wr(qzrg_ip_t *ip, uint32_t dev, uint64_t off, const void *buf, uint32_t len);
const char *qzip_com_str(int rc);

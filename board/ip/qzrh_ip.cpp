// The grabber of the lab board: handle, input and output channels, streams,
// their commands and state machines, counters, GPIO and error texts. The
// host mirror of the controller's blocks is filled by setters and sent with
// commands; every board access goes through the comms library's virtual
// registers.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "QZRL_capture_api.h"
#include "qzip_int.h"
#include "qzrl_comms.h"

namespace {

// Indexed by qzrip_err_e, so the order must follow the enum exactly. A text left out in the middle
// would shift those after it and leave a null pointer at the end, because the array's size is
// fixed.
const char *const err_txt[QZRIP_ERR_LAST + 1] = {
    "QZRIP no error",
    "QZRIP allocate memory failed",
    "QZRIP bad/invalid och number ",
    "QZRIP bad/invalid ich number ",
    "QZRIP bad/invalid str number ",
    "QZRIP ich must be configure first ",
    "QZRIP ich set not supported by device",
    "QZRIP och set not supported by device",
    "QZRIP och is not usb for operation",
    "QZRIP time out waiting for stream to stop (och fifo need more time or action to be drained)",
    "QZRIP un-configure stream issue final state not off",
    "QZRIP Dcfg stream initial state is running or error , issue stop first, the drain",
    "QZRIP Dcfg stream initial state is stopping issue flush and drain all outputs first",
    "QZRIP Device vs DLL incompatibility (update dll or device)",
    "QZRIP ich mux selection isn't supported by device",
    "QZRIP feature need Grab V1 not supported by board/dll ",
    "QZRIP new VReg failed",
    "QZRIP error on ich_cfg command",
    "QZRIP error on str_cfg command",
    "QZRIP error on str_dcfg command",
    "QZRIP error on str_flush command",
    "QZRIP error on start command",
    "QZRIP error on stop command",
    "QZRIP error on ui unlock command",
    "QZRIP error on ich cfg set ",
    "QZRIP error on stream cfg set ",
    "QZRIP fail to get full str status",
    "QZRIP fail to rd str state",
    "QZRIP fail to get status str cfg ",
    "QZRIP fail to get dev status info",
    "QZRIP fail to get rd ich status",
    "QZRIP fail to rd  sysinfo",
    "QZRIP usb0 stop flush fail",
    "QZRIP usb1 stop flush fail",
    "QZRIP CSI bad controller number",
    "QZRIP CSI bad lane count",
    "QZRIP CSI bad lane number",
    "QZRIP requested capture frame mode (continuous single..) not supported",
    "QZRIP Data mode not supported by CSI by h/w",
    "QZRIP string size small copied string may be incomplete",
    "QZRIP at least One of com/cap dll is not the one lib is initially built against",
    "QZRIP Request feature not supported by device (version too low)",
    "QZRIP Bulk/eof grab cap check can't be performed ich present check bypass or mux under user "
    "control",
    "QZRIP requested csi bulk/not mode not supported by board input/mux",
    "QZRIP requested incompatible dma Frame base and csi one store mode operation",
    "QZRIP capture buffer size do not permit operation (shorter that hdr etc ...)",
    "QZRIP capture buffer version un-handled",
    "QZRIP stream state invalid to get frame owned or location counters",
    "QZRIP wait for frame ready will be infinite (cos of state, less buffer than waiting for)",
    "QZRIP time out waiting frame ready",
    "QZRIP time out waiting for system command completion",
    "QZRIP handle is zero, deleted or not one of this library",
    "QZRIP unknown error",
};

// The index is a qzrip_in_mux_e value, so the order follows that enum.
const char *const mux_names[4] = {"do not set h/w mux", "vtpg", "DP lane", "Csi Rx"};

// Starts of the arrays inside the status and control blocks, the same numbers that the header's
// offset checks pin. A layout change has to be made in both places.
const uint64_t kStrStatOff = 256, kIchStatOff = 8448, kStrCfgStatOff = 16640;
const uint64_t kIchCfgOff = 4352, kOchCfgOff = 8448, kStrCfgOff = 256;

// The monotonic clock is not moved when the system time is set, so the difference of two readings
// can be used as a time-out.
uint64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// ms must stay below 1000, because nanosleep rejects a tv_nsec of a full second or more; the
// callers pass 1 and 10. A signal may end the sleep early, which just brings the next poll
// forward.
void sleep_ms(unsigned ms) {
  struct timespec ts = {0, (long)ms * 1000000L};
  nanosleep(&ts, nullptr);
}

// The test n < 32 guards the shift, which is undefined from 32 on. A number out of range thus
// counts as a bit that is not set.
bool bit(uint32_t mask, uint32_t n) { return n < 32 && ((mask >> n) & 1u); }

// The gate of every configuration function: the V1 controller interface.
#define NEED_V1(ip)                                                               \
  do {                                                                            \
    if (!(ip)->Support.GrabV1) {                                                  \
      IP_ERR("rc %d %s Need grab V1\n", QZRIP_GRAB_V1_REQ, __func__);             \
      return QZRIP_GRAB_V1_REQ;                                                   \
    }                                                                             \
  } while (0)

// Returns from the calling function, which must therefore return int. It has to come before str is
// used in a shift or as an index into the stream arrays.
#define NEED_STR(str)                                        \
  do {                                                       \
    if ((str) >= QZRIP_STR_MAX) {                            \
      IP_ERR("rc %d bad str no %d\n", QZRIP_STR_NO_BAD, (int)(str)); \
      return QZRIP_STR_NO_BAD;                               \
    }                                                        \
  } while (0)

// Keeps the raw comms code in the record, since callers often go on to return a QZRIP code that no
// longer tells which comms error it was.
int com_fail(qzrg_ip_t *ip, int rc) {
  ip->com_rc = rc;
  return rc;
}

// A number out of range is always an error, but absence on the board is one just when
// QZIP_OPT_ICH_NO_PRES_IS_ERR is set. Otherwise the channel passes with a warning and 0.
int ich_check(qzrg_ip_t *ip, uint32_t ich) {
  if (ich >= QZRIP_CH_MAX) {
    IP_ERR("rc %d Ich %d > %d\n", QZRIP_ICH_NO_BAD, ich, QZRIP_CH_MAX - 1);
    return QZRIP_ICH_NO_BAD;
  }
  if (!bit(ip->stat_regs.ichan_pres, ich)) {
    if (ip->opt & QZIP_OPT_ICH_NO_PRES_IS_ERR) {
      IP_ERR("rc %d Ich %d not present on dev \n", QZRIP_ICH_NO_BAD, ich);
      return QZRIP_ICH_NO_BAD;
    }
    IP_WNG("ich %d is not present\n", ich);
  }
  return 0;
}

// Follows ich_check for outputs, with ochan_pres and an option bit of its own.
int och_check(qzrg_ip_t *ip, uint32_t och) {
  if (och >= QZRIP_CH_MAX) {
    IP_ERR("rc %d Och %d > %d\n", QZRIP_OCH_NO_BAD, och, QZRIP_CH_MAX - 1);
    return QZRIP_OCH_NO_BAD;
  }
  if (!bit(ip->stat_regs.ochan_pres, och)) {
    if (ip->opt & QZIP_OPT_OCH_NO_PRES_IS_ERR) {
      IP_ERR("rc %d Och %d not present on dev 0x%08x\n", QZRIP_OCH_NO_BAD, och,
             ip->stat_regs.ochan_pres);
      return QZRIP_OCH_NO_BAD;
    }
    IP_WNG("och %d is not present\n", och);
  }
  return 0;
}

bool ich_configured(const qzrg_ip_t *ip, uint32_t ich) {
  return ich < QZRIP_CH_MAX && bit(ip->ich_set, ich);
}

// Guards the setters that change mode bits. QZRIP_Stream_IchCfg sets the channel's bit in ich_set
// and resets mode to 0, so a mode bit set before it would be lost.
int need_cfg(qzrg_ip_t *ip, uint32_t ich) {
  if (ich_configured(ip, ich)) return 0;
  IP_ERR("rc %d InChCfgMux\n", QZRIP_ICH_CFG_NEEDED);
  return QZRIP_ICH_CFG_NEEDED;
}

// The parameter above is the highest revision that is refused: 0x101 turns away 1.1 and lets 1.2,
// which is 0x102, pass. fn and need go into the log line and do not affect the test.
int need_ui(qzrg_ip_t *ip, uint32_t above, const char *fn, const char *need) {
  NEED_V1(ip);
  if (qzip_ui(ip) <= above) {
    IP_ERR("rc %d %s  ui rev 0x04%x Need grab ui >= %s\n", QZRIP_GRAB_UI_VER_LOW, fn,
           qzip_ui(ip), need);
    return QZRIP_GRAB_UI_VER_LOW;
  }
  return 0;
}

// Refreshes the revision, the presence masks and the input capabilities that the channel checks
// use. Stream states and the configuration copies are not read here.
int grab_cfg_update(qzrg_ip_t *ip) {
  int rc = qzip_vreg_rd(ip, QZIP_DEV_GRAB, QZIP_STAT_BASE, &ip->stat_regs, QZIP_STAT_HEAD_LEN);
  if (rc) {
    com_fail(ip, rc);
    IP_ERR("com_rc 0x%x '%s'  get status cfg \n", rc, qzip_com_str(rc));
    return QZRIP_GET_STAT_INFO;
  }
  // Channel blocks are read for interface revision 1 alone. Another revision is no error at this
  // point; opening a handle decides what follows from it.
  if (ip->stat_regs.sw_rev != 1) return 0;
  for (uint32_t ich = 0; ich < 32; ich++) {
    // Absent inputs are skipped and keep what the mirror held before. With ichan_pres 0x5, the
    // blocks at 8448 and 8704 are read.
    if (!bit(ip->stat_regs.ichan_pres, ich)) continue;
    rc = qzip_vreg_rd(ip, QZIP_DEV_GRAB, QZIP_STAT_BASE + kIchStatOff + 128ull * ich,
                      &ip->stat_regs.ichs_status[ich], sizeof(ichan_status_t));
    if (rc) {
      com_fail(ip, rc);
      IP_ERR("com_rc 0x%x '%s' get ich %d stat\n", rc, qzip_com_str(rc), ich);
      return QZRIP_GET_ICH_STAT;
    }
  }
  return 0;
}

// Reads the 256 bytes of one stream into the mirror, so state and counters come from the same
// read. str is not checked here; the callers do that.
int rd_str_status(qzrg_ip_t *ip, uint32_t str) {
  return qzip_vreg_rd(ip, QZIP_DEV_GRAB, QZIP_STAT_BASE + kStrStatOff + 256ull * str,
                      &ip->stat_regs.strs_status[str], sizeof(str_status_t));
}

// The 8 state bytes of a stream's status.
int rd_str_state(qzrg_ip_t *ip, uint32_t str, uint8_t *state) {
  // 256 * (str + 1) equals kStrStatOff + 256 * str: stream 2 is at 768. The state is copied from
  // the mirror even after a failed read, so callers must test rc before using it.
  int rc = qzip_vreg_rd(ip, QZIP_DEV_GRAB, QZIP_STAT_BASE + 256ull * (str + 1),
                        &ip->stat_regs.strs_status[str], 8);
  *state = ip->stat_regs.strs_status[str].state;
  return rc;
}

// The open handles. Guarded by the library's only lock: handles may be
// created and deleted by several threads, each using its own.
std::mutex live_mutex;
// A record is added once the steps of its setup that can fail are done, and removed before its
// memory is released, so the list holds no stale address.
std::vector<qzrg_ip_t *> live_ips;

// push_back may throw when memory is short. The exception is turned into false here, so that it
// does not leave through the C interface.
bool add_live(qzrg_ip_t *ip) {
  std::lock_guard<std::mutex> g(live_mutex);
  try {
    live_ips.push_back(ip);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

// Also serves a record that was not listed yet: the search then finds nothing to erase. This lets
// the error paths of QZRIP_Stream_NewC use it.
void free_ip(qzrg_ip_t *ip) {
  {
    // The inner block releases the lock before the register handle is closed, so a slow close does
    // not hold up handle lookups in other threads. The record is off the list first, so a new
    // lookup cannot find it half closed.
    std::lock_guard<std::mutex> g(live_mutex);
    live_ips.erase(std::remove(live_ips.begin(), live_ips.end(), ip), live_ips.end());
  }
  if (ip->SelfReg) QZR_VReg_Del(ip->reg_hdl);
  free(ip);
}

// Stops the stream's USB outputs on the host (the purge of a stop-flush).
int dcfg_purge(qzrg_ip_t *ip, uint32_t str, uint32_t purge_ch, const qzr_scfg_t *scfg) {
  // Without a purge request the flush command is not sent either.
  if (!purge_ch) return 0;
  int rc = qzip_cmd(ip, qzrg_ctrl_cmd_flush, 1u << str);
  // The code 0x10018, with either sign, does not end the purge. Another failure of the flush
  // command does.
  if (rc && abs(rc) != 0x10018) {
    com_fail(ip, rc);
    IP_ERR("com_rc 0x%x '%s'  flush str %d\n", rc, qzip_com_str(rc), str);
    return QZRIP_STR_FLUSH_CMD;
  }
  int result = 0;
  for (uint32_t och = 0; och < 2; och++) {
    // scfg is the configuration read back from the board, so an output that the stream does not
    // use is left alone even if purge_ch names it.
    if (!bit(scfg->och_mask, och)) continue;
    uint64_t hcap = och ? ip->hGrab1 : ip->hGrab0;
    if (!bit(purge_ch, och)) {
      IP_WNG("Str %d involve usb%d but not requested to clean\n", str, och);
      continue;
    }
    if (hcap == QZRIP_NO_CAP) {
      IP_WNG("Ask to purge str %d usb%d  handle not set\n", str, och);
      continue;
    }
    // A zero handle selects the call that takes none. QZRIP_NO_CAP has been sorted out above and
    // does not reach this line.
    int cr = hcap ? QZRG_dev_stop(hcap) : QZRL_dev_stop();
    if (!cr) continue;
    ip->cap_rc = cr;
    char text[256] = {};
    Cap_API_GetErrorText(text);
    memcpy(ip->caperr_str, text, sizeof ip->caperr_str);
    ip->caperr_str[sizeof ip->caperr_str - 1] = 0;
    IP_ERR("cap %d err '%s' str %d grab ch %d stop+flush'\n\n", cr, ip->caperr_str, str, och);
    // A failure on USB 0 is remembered while USB 1 is still stopped. If both fail, the code and
    // the text kept in caperr_str are those of USB 1.
    if (och) return QZRIP_USB1_FLUSH;
    result = QZRIP_USB0_FLUSH;
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

qzrg_ip_t *qzip_live(uint64_t h) {
  // The lock covers the search, not the later use of the record. A handle must therefore not be
  // deleted while another thread is in a call with it. The mutex is not recursive, so code holding
  // it cannot call this function.
  std::lock_guard<std::mutex> g(live_mutex);
  for (qzrg_ip_t *ip : live_ips)
    if ((uint64_t)(uintptr_t)ip == h) return ip;
  return nullptr;
}

int qzip_bad_handle(uint64_t h, const char *fn) {
  IP_ERR("rc %d %s handle 0x%llx not open\n", QZRIP_BAD_HANDLE, fn, (unsigned long long)h);
  return QZRIP_BAD_HANDLE;
}

// Passes the raw comms code back without recording it; a caller that wants it in com_rc calls
// com_fail.
int qzip_vreg_rd(qzrg_ip_t *ip, uint32_t dev, uint64_t off, void *buf, uint32_t len) {
  return QZR_VReg_Read(ip->reg_hdl, dev, off, (uint8_t *)buf, len);
}

int qzip_vreg_wr(qzrg_ip_t *ip, uint32_t dev, uint64_t off, const void *buf, uint32_t len) {
  return QZR_VReg_Write(ip->reg_hdl, dev, off, (const uint8_t *)buf, len);
}

const char *qzip_com_str(int rc) { return qzrc_get_err_string(rc); }

int qzip_cmd(qzrg_ip_t *ip, uint8_t cmd, uint32_t mask) {
  ctrl_cmd_u *c = &ip->ctrl_regs.cmd;
  // Clears the reserved bytes and the mask of the previous command, as the mirror is reused. The
  // write goes to offset 0 of the control block, so the settings a command refers to must have
  // been written before it.
  memset(c, 0, sizeof *c);
  c->cmd = cmd;
  c->chan_mask = mask;
  // The unlock command is its command byte alone.
  return qzip_vreg_wr(ip, QZIP_DEV_GRAB, 0, c, cmd == qzrg_ctrl_unlock_uiv1 ? 1 : 8);
}

// bypass tells a caller that a result of 0 rests on no capability check: 1 when the channel is
// absent, 2 when the mux is to stay as it is. It may be null.
int qzip_ich_mux_check(qzrg_ip_t *ip, uint32_t ich, uint32_t mux, int *bypass) {
  int dummy;
  if (!bypass) bypass = &dummy;
  *bypass = 0;
  if (ich >= QZRIP_CH_MAX) {
    IP_ERR("rc %d Ich %d > %d\n", QZRIP_ICH_NO_BAD, ich, QZRIP_CH_MAX - 1);
    return QZRIP_ICH_NO_BAD;
  }
  if (!bit(ip->stat_regs.ichan_pres, ich)) {
    *bypass = 1;
    if (ip->opt & QZIP_OPT_ICH_NO_PRES_IS_ERR) {
      IP_ERR("rc %d Ich %d not present on dev \n", QZRIP_ICH_DEV_SUPPORT, ich);
      return QZRIP_ICH_DEV_SUPPORT;
    }
    return 0;
  }
  if (mux == qzrip_in_mux_curhw) {
    *bypass = 2;
    return 0;
  }
  uint32_t cap = ip->stat_regs.ichs_status[ich].ich_opt.mux_cap;
  // Without QZIP_OPT_ICH_MUX_VAL_ERR an unsupported mux is logged and then accepted with 0, and
  // bypass stays 0. A mux of 32 or more has no bit here and counts as unsupported.
  if (!bit(cap, mux)) {
    if (ip->opt & QZIP_OPT_ICH_MUX_VAL_ERR) {
      IP_ERR("rc %d Ich %d mux %d not support in 0x%08X\n", QZRIP_ICH_MUX_SUPORT, ich, mux, cap);
      return QZRIP_ICH_MUX_SUPORT;
    }
    IP_ERR("rc %d Ignored Ich %d mux %d not support in 0x%08X\n", QZRIP_ICH_MUX_SUPORT, ich, mux,
           cap);
  }
  return 0;
}

extern "C" {

// ---------------------------------------------------------------- handle

QZRIP_API int QZRIP_Stream_NewC(uint64_t hreg, uint64_t hcap, uint64_t *h) {
  // Cleared first, so that after a failure the caller holds 0, which QZRIP_Stream_Del accepts.
  if (h) *h = 0;
  // Zeroed memory is relied on: no options, empty channel masks, no V1 support and SelfReg 0 are
  // the start values.
  qzrg_ip_t *ip = (qzrg_ip_t *)calloc(1, sizeof(qzrg_ip_t));
  if (!ip) {
    IP_ERR("rc %d \n", QZRIP_MALLOC);
    return QZRIP_MALLOC;
  }
  ip->hGrab0 = hcap;
  ip->hGrab1 = QZRIP_NO_CAP;
  ip->BrdType = prev1_zcuxxx;
  if (hreg) {
    ip->reg_hdl = hreg;
  } else {
    if (QZR_VReg_New(&ip->reg_hdl, 1, 0) || !ip->reg_hdl) {  // the first listed board, bus 0
      IP_ERR("rc %d Stream Cfg\n", QZRIP_VREG_NEW);
      // Nothing has been opened yet, so plain free is enough. The failures further down go through
      // free_ip, which also closes a register handle the library opened.
      free(ip);
      return QZRIP_VREG_NEW;
    }
    ip->SelfReg = 1;
  }
  int rc = qzip_vreg_rd(ip, QZIP_DEV_SYS, 0, &ip->sysinfo, QZIP_SYSINFO_RD_LEN);
  if (rc) {
    com_fail(ip, rc);
    IP_ERR("com_rc 0x%x '%s'  get sysinfo full\n", rc, qzip_com_str(rc));
    free_ip(ip);
    return QZRIP_GET_SYSINFO;
  }
  if (ip->sysinfo.ui_rev) ip->BrdType = ip->sysinfo.brd_type;
  // The board's 128 characters may come without a terminator, so the copy for the log has one
  // more.
  char uname[129];
  memcpy(uname, ip->sysinfo.kern_name, 128);
  uname[128] = 0;
  IP_DBG(qzrip_mod_gcfg, "brd ui v %d type %d uname %s\n", ip->sysinfo.ui_rev, ip->BrdType, uname);
  // The result is not tested here: sw_rev decides below whether the configuration functions can be
  // used.
  grab_cfg_update(ip);
  if (ip->stat_regs.sw_rev == 1) {
    // The unlock comes before GrabV1 is set, so a handle that allows configuration has had its
    // interface unlocked.
    rc = qzip_cmd(ip, qzrg_ctrl_unlock_uiv1, 0);
    if (rc) {
      com_fail(ip, rc);
      IP_ERR("com_rc 0x%x '%s' unlock fail\n", rc, qzip_com_str(rc));
      free_ip(ip);
      return QZRIP_UNLOCK_CMD;
    }
    ip->Support.GrabV1 = 1;
  } else {
    // The handle still opens for such a board. System information and GPIO calls remain possible,
    // while functions guarded by NEED_V1 return QZRIP_GRAB_V1_REQ.
    IP_WNG(" Dev grab ui sw ver %d non compliant we are %d\n", ip->stat_regs.sw_rev, 1);
  }
  // Must come before the default settings below, because those are exports that look the handle up
  // in the list.
  if (!add_live(ip)) {
    IP_ERR("rc %d \n", QZRIP_MALLOC);
    free_ip(ip);
    return QZRIP_MALLOC;
  }
  uint64_t hdl = (uint64_t)(uintptr_t)ip;
  QZRIP_Csi_SetDefCfg(hdl);
  QZRIP_Sys_SetDefCfg(hdl);
  if (h)
    *h = hdl;
  else
    free_ip(ip);  // nowhere to hand the handle: keep nothing open
  return 0;
}

QZRIP_API int QZRIP_Stream_New(uint64_t hreg, uint64_t *h) {
  return QZRIP_Stream_NewC(hreg, QZRIP_NO_CAP, h);
}

// Handles 0 like free does with null. A second delete finds no record in the list and gets
// QZRIP_BAD_HANDLE, as long as the address has not been given to a new handle.
QZRIP_API int QZRIP_Stream_Del(uint64_t h) {
  if (!h) return 0;
  NEED_IP(ip, h);
  free_ip(ip);
  return 0;
}

QZRIP_API uint64_t QZRIP_RegHandle(uint64_t h) {
  const qzrg_ip_t *ip = qzip_live(h);
  return ip ? ip->reg_hdl : 0;
}

QZRIP_API int QZRIP_Stream_SetCap0(uint64_t h, uint64_t hcap) {
  NEED_IP(ip, h);
  ip->hGrab0 = hcap;
  return 0;
}

QZRIP_API int QZRIP_Stream_SetCap1(uint64_t h, uint64_t hcap) {
  NEED_IP(ip, h);
  ip->hGrab1 = hcap;
  return 0;
}

QZRIP_API int QZRIP_Stream_GetCap0(uint64_t h, uint64_t *hcap) {
  NEED_IP(ip, h);
  if (hcap) *hcap = ip->hGrab0;
  return 0;
}

QZRIP_API int QZRIP_Stream_GetCap1(uint64_t h, uint64_t *hcap) {
  NEED_IP(ip, h);
  if (hcap) *hcap = ip->hGrab1;
  return 0;
}

static int set_opt(uint64_t h, uint32_t flag, uint32_t on) {
  NEED_IP(ip, h);
  // Looks at bit 0 of on alone: 1 and 3 set the flag, 0 and 2 clear it.
  ip->opt = (on & 1) ? ip->opt | flag : ip->opt & ~flag;
  return 0;
}

QZRIP_API int QZRIP_Stream_SetIchPresErrMode(uint64_t h, uint32_t IsErrMode) {
  return set_opt(h, QZIP_OPT_ICH_NO_PRES_IS_ERR, IsErrMode);
}

QZRIP_API int QZRIP_Stream_SetIchMuxErrMode(uint64_t h, uint32_t IsErrMode) {
  return set_opt(h, QZIP_OPT_ICH_MUX_VAL_ERR, IsErrMode);
}

QZRIP_API int QZRIP_Stream_GetIchPresErrMode(uint64_t h, uint32_t *IsErrMode) {
  NEED_IP(ip, h);
  if (IsErrMode) *IsErrMode = (ip->opt & QZIP_OPT_ICH_NO_PRES_IS_ERR) ? 1 : 0;
  return 0;
}

QZRIP_API int QZRIP_Stream_GetIchMuxErrMode(uint64_t h, uint32_t *IsErrMode) {
  NEED_IP(ip, h);
  if (IsErrMode) *IsErrMode = (ip->opt & QZIP_OPT_ICH_MUX_VAL_ERR) ? 1 : 0;
  return 0;
}

// The channel checks work on the mirror read at open time. Call this to pick up presence or
// capability bits that have changed since.
QZRIP_API int QZRIP_Stream_InfUpdate(uint64_t h) {
  NEED_IP(ip, h);
  NEED_V1(ip);
  return grab_cfg_update(ip);
}

QZRIP_API int QZRIP_GetBrdType(uint64_t h, uint32_t *Type, char *Name) {
  NEED_IP(ip, h);
  if (ip->sysinfo.ui_rev) {
    if (Type) *Type = ip->sysinfo.brd_type;
    if (Name) {
      // The board's 16 characters need not be terminated: Name gets 17.
      memcpy(Name, ip->sysinfo.model_name, sizeof ip->sysinfo.model_name);
      Name[sizeof ip->sysinfo.model_name] = 0;
    }
  } else {
    if (Type) *Type = (uint32_t)prev1_zcuxxx;
    // Takes 13 characters with its end, within the 17 that Name must hold.
    if (Name) strcpy(Name, "prev1_zcuxxx");
    IP_WNG("board ui pre v 1  can't get brd type and name\n");
  }
  return 0;
}

// ---------------------------------------------------------------- input channels

QZRIP_API int QZRIP_Stream_IchCfg(uint64_t h, uint8_t ich, uint32_t BufSz, uint32_t LineSz,
                                  uint32_t LineNb) {
  NEED_IP(ip, h);
  NEED_V1(ip);
  int rc = ich_check(ip, ich);
  if (rc) return rc;
  qzr_icfg_t *c = &ip->ctrl_regs.ichs_cfg[ich];
  // A zero BufSz is replaced by the size of the lines: 1920 bytes by 1080 lines gives 2073600. A
  // given size is taken as it is, without comparing it with the lines.
  c->buf_sz = BufSz ? BufSz : LineSz * LineNb;
  c->line_sz_bytes = LineSz;
  c->line_nb = LineNb;
  // Clears sync, bulk, error meta and mux choices from an earlier setup, so the setters for them
  // have to be called again afterwards.
  c->mode = 0;
  ip->ich_set |= 1u << ich;
  IP_DBG(qzrip_mod_gcfg, "set icfg[%d] ich bits now 0x%x  buf sz %d line sz %d x nb %d mode 0x%x\n",
         ich, ip->ich_set, c->buf_sz, LineSz, LineNb, c->mode);
  return 0;
}

QZRIP_API int QZRIP_Stream_IchCfgMux(uint64_t h, uint8_t ich, uint32_t mux) {
  NEED_IP(ip, h);
  NEED_V1(ip);
  // The mux is judged first, so an unsupported one is reported even when the channel has not been
  // configured yet.
  int rc = qzip_ich_mux_check(ip, ich, mux, nullptr);
  if (!rc) rc = need_cfg(ip, ich);
  if (rc) return rc;
  uint32_t &mode = ip->ctrl_regs.ichs_cfg[ich].mode;
  // Replaces bits 8 to 15 and keeps the rest: mode 0x103 with mux 3 becomes 0x303.
  mode = (mode & ~QZIP_MODE_MUX_MASK) | ((mux << QZIP_MODE_MUX_SHIFT) & QZIP_MODE_MUX_MASK);
  return 0;
}

QZRIP_API int QZRIP_Stream_IchCfgSync(uint64_t h, uint8_t ich, uint32_t sync) {
  NEED_IP(ip, h);
  NEED_V1(ip);
  int rc = need_cfg(ip, ich);
  if (rc) return rc;
  uint32_t &mode = ip->ctrl_regs.ichs_cfg[ich].mode;
  mode = (sync & 1) ? mode | QZIP_MODE_SYNC : mode & ~QZIP_MODE_SYNC;
  return 0;
}

QZRIP_API int QZRIP_Stream_IchCfgBulk(uint64_t h, uint8_t ich, uint32_t Bulk) {
  NEED_IP(ip, h);
  // Also covers the V1 check, which need_ui makes before it compares the revision.
  int rc = QZRIP_BulkCfgSupported(h);
  if (!rc) rc = need_cfg(ip, ich);
  if (rc) return rc;
  uint32_t &mode = ip->ctrl_regs.ichs_cfg[ich].mode;
  // Any nonzero Bulk clears the bit, whereas the sync and error meta setters look at bit 0 alone.
  mode = Bulk == 0 ? mode | QZIP_MODE_NO_BULK : mode & ~QZIP_MODE_NO_BULK;
  return 0;
}

QZRIP_API int QZRIP_Stream_IchCfgErrMeta(uint64_t h, uint8_t ich, uint32_t err_meta) {
  NEED_IP(ip, h);
  int rc = QZRIP_ErrMetaCfgSupported(h);
  if (!rc) rc = need_cfg(ip, ich);
  if (rc) return rc;
  uint32_t &mode = ip->ctrl_regs.ichs_cfg[ich].mode;
  mode = (err_meta & 1) ? mode | QZIP_MODE_ERR_META : mode & ~QZIP_MODE_ERR_META;
  return 0;
}

QZRIP_API int QZRIP_BulkCfgSupported(uint64_t h) {
  NEED_IP(ip, h);
  return need_ui(ip, 0x101, __func__, "1.2");
}

QZRIP_API int QZRIP_ErrMetaCfgSupported(uint64_t h) {
  NEED_IP(ip, h);
  return need_ui(ip, 0x102, __func__, "1.3");
}

QZRIP_API int QZRIP_Stream_IchMuxBulkCfgIsSupported(uint64_t h, uint8_t ich, uint32_t mux_set,
                                                    uint32_t bulk) {
  NEED_IP(ip, h);
  int rc = QZRIP_BulkCfgSupported(h);
  if (!rc) rc = ich_check(ip, ich);
  int bypass = 0;
  if (!rc) rc = qzip_ich_mux_check(ip, ich, mux_set, &bypass);
  if (rc) return rc;
  // An absent channel or an unchanged mux passes the check above, but then there is no capability
  // to test, so the answer is an error and not a yes.
  if (bypass) {
    IP_ERR("rc %d %s ich %d pres bypassed or mux %d can't check bulk\n", QZRIP_GRAB_BULK_TEST,
           __func__, ich, mux_set);
    return QZRIP_GRAB_BULK_TEST;
  }
  // Capabilities hold 8 mux values (bulk bits 0..7, frame bits 8..15): a
  // larger mux has no capability bit.
  uint32_t req = mux_set < 8 ? (bulk ? 1u : 256u) << mux_set : 0;
  uint32_t cap = ip->stat_regs.ichs_status[ich].ich_opt.grab_cap;
  if (!req || !(cap & req)) {
    IP_ERR("rc %d %s ich %d mux %d  bulk %d no req bit 0x%08x in 0x%08x \n",
           QZRIP_GRAB_BULK_SUPPORT, __func__, ich, mux_set, bulk, req, cap);
    return QZRIP_GRAB_BULK_SUPPORT;
  }
  return 0;
}

QZRIP_API const char *QZRIP_Stream_GetIchMuxSelName(uint32_t mux) {
  return mux < 4 ? mux_names[mux] : nullptr;
}

// ---------------------------------------------------------------- output channels

QZRIP_API int QZRIP_Stream_OchCfgFull(uint64_t h, uint8_t och, uint32_t ich_use, uint32_t mode,
                                      uint32_t derate) {
  NEED_IP(ip, h);
  NEED_V1(ip);
  if (och >= QZRIP_CH_MAX) {
    IP_ERR("rc %d CfgCfgFull\n", QZRIP_OCH_NO_BAD);
    return QZRIP_OCH_NO_BAD;
  }
  // Marks the output for the next send. Presence on the board is not checked here, just the range
  // that keeps the shift and the index valid.
  ip->och_set |= 1u << och;
  qzr_ocfg_t *c = &ip->ctrl_regs.ochs_cfg[och];
  c->derate_value = derate;
  c->cons_opt = mode;
  c->buf_use = ich_use;
  ip->ich_use_all |= ich_use;
  IP_DBG(qzrip_mod_gcfg, "set ocfg[%d] och mask now 0x%x ich use 0x%x  mode %d derate  %d\n", och,
         ip->och_set, ich_use, mode, derate);
  return 0;
}

QZRIP_API int QZRIP_Stream_OchCfg(uint64_t h, uint8_t och, uint32_t ich_use) {
  return QZRIP_Stream_OchCfgFull(h, och, ich_use, 0, 0);
}

// Acts on the board at once, unlike the other output settings, which wait in the mirror until they
// are sent.
QZRIP_API int QZRIP_Stream_SetUsbFifoMode(uint64_t h, uint8_t och, uint8_t VfMode) {
  NEED_IP(ip, h);
  NEED_V1(ip);
  int rc = och_check(ip, och);
  if (rc) return rc;
  if (och > 1) {
    IP_ERR("rc %d och %d bad or not usb\n", QZRIP_OCH_NOT_USB, och);
    return QZRIP_OCH_NOT_USB;
  }
  uint32_t w = 0;
  rc = qzip_vreg_rd(ip, QZIP_DEV_USB0 + och, QZIP_USB_CTRL_OFF, &w, 4);
  if (rc) {
    IP_ERR("rc %d rd usb ctrl %s\n", rc, qzip_com_str(rc));
  } else {
    // Read, change and write back, so that the other bits of the control word survive. VfMode sets
    // or clears bit 1.
    w = VfMode ? w | 2u : w & ~2u;
    rc = qzip_vreg_wr(ip, QZIP_DEV_USB0 + och, QZIP_USB_CTRL_OFF, &w, 4);
    if (rc) IP_ERR("rc %d wr usb ctrl %s\n", rc, qzip_com_str(rc));
  }
  if (rc) IP_ERR("rc %d sub %d mode update fail\n", rc, och);
  return rc;
}

// ---------------------------------------------------------------- sending

QZRIP_API int QZRIP_Stream_IchCfgSend(uint64_t h) {
  NEED_IP(ip, h);
  NEED_V1(ip);
  if (ip->ich_set >= 0x1FFFF) {
    IP_ERR("rc %d ich mask 0x%x > max %d\n", QZRIP_ICH_DEV_SUPPORT, ip->ich_set, 16);
    return QZRIP_ICH_DEV_SUPPORT;
  }
  uint32_t left = ip->ich_set;
  // Runs up to the highest channel in the mask and also writes the blocks of gaps below it. With
  // ich_set 0x5, blocks 0, 1 and 2 go out, but the command names 0 and 2.
  for (uint32_t ich = 0; ich < QZRIP_CH_MAX && left; ich++) {
    const qzr_icfg_t *c = &ip->ctrl_regs.ichs_cfg[ich];
    // Skips the 8 bytes of opt and sends four words: buf_sz, line_sz_bytes, line_nb and mode. For
    // channel 2 the offset is 4352 + 8 + 256 = 4616.
    int rc = qzip_vreg_wr(ip, QZIP_DEV_GRAB, kIchCfgOff + 8 + 128ull * ich, &c->buf_sz, 16);
    if (rc) {
      com_fail(ip, rc);
      IP_ERR("com_rc 0x%x '%s' Wr fail for ichfg[%d]\n", rc, qzip_com_str(rc), ich);
      return QZRIP_ICH_CFG_SET;
    }
    left &= ~(1u << ich);
  }
  // One command covers the channels in the mask. It follows the block writes because it tells the
  // board to act on them.
  int rc = qzip_cmd(ip, qzrg_ctrl_cmd_icfg, ip->ich_set);
  if (rc) {
    com_fail(ip, rc);
    IP_ERR("com_rc 0x%x '%s' icfg[%d] cmd err\n", rc, qzip_com_str(rc), ip->ich_set);
    return QZRIP_ICH_CFG_CMD;
  }
  return 0;
}

// Outputs have no command of their own here: the blocks are written, and the stream command in
// QZRIP_Stream_CfgSend follows.
QZRIP_API int QZRIP_Stream_OchCfgSend(uint64_t h) {
  NEED_IP(ip, h);
  NEED_V1(ip);
  if (ip->och_set >= 0x1FFFF) {
    IP_ERR("rc %d  och mask 0x%x > max %d\n", QZRIP_OCH_DEV_SUPPORT, ip->och_set, 16);
    return QZRIP_OCH_DEV_SUPPORT;
  }
  uint32_t left = ip->och_set;
  for (uint32_t och = 0; och < QZRIP_CH_MAX && left; och++) {
    const qzr_ocfg_t *c = &ip->ctrl_regs.ochs_cfg[och];
    // Sends three words behind opt: cons_opt, buf_use and derate_value. The struct order therefore
    // matters, as it does for the inputs.
    int rc = qzip_vreg_wr(ip, QZIP_DEV_GRAB, kOchCfgOff + 8 + 128ull * och, &c->cons_opt, 12);
    if (rc) {
      com_fail(ip, rc);
      IP_ERR("com_rc 0x%x '%s' Wr fail for ochfg[%d]\n", rc, qzip_com_str(rc), och);
      return rc;
    }
    left &= ~(1u << och);
  }
  return 0;
}

// The order is inputs with their command, outputs, the stream block, then the stream command. A
// failure ends it at once, and what was already written stays on the board.
QZRIP_API int QZRIP_Stream_CfgSend(uint64_t h, uint32_t str, uint32_t fr_cnt) {
  NEED_IP(ip, h);
  NEED_STR(str);
  NEED_V1(ip);
  int rc = QZRIP_Stream_IchCfgSend(h);
  if (!rc) rc = QZRIP_Stream_OchCfgSend(h);
  if (rc) return rc;
  qzr_scfg_t *s = &ip->ctrl_regs.strs_cfg[str];
  memset(s, 0, sizeof *s);
  s->frame_cnt = fr_cnt;
  // The stream gets the channels set up on the handle so far. To give a second stream other
  // channels, call QZRIP_Stream_CfgClear and set them up before configuring it.
  s->ich_mask = ip->ich_set;
  s->och_mask = ip->och_set;
  // The 16 bytes cover frame_cnt, ctrl_mode and the two masks; ctrl_mode goes out as 0 from the
  // memset above.
  rc = qzip_vreg_wr(ip, QZIP_DEV_GRAB, kStrCfgOff + 128ull * str, s, 16);
  if (rc) {
    com_fail(ip, rc);
    IP_ERR("com_rc 0x%x '%s' wr cfg fail str no %d\n", rc, qzip_com_str(rc), str);
    return QZRIP_STR_CFG_SET;
  }
  rc = qzip_cmd(ip, qzrg_ctrl_cmd_scfg, 1u << str);
  if (rc) {
    com_fail(ip, rc);
    IP_ERR("com_rc 0x%x '%s' str cfg %d cmd fail\n", rc, qzip_com_str(rc), str);
    return QZRIP_STR_CFG_CMD;
  }
  return 0;
}

QZRIP_API int QZRIP_Stream_CfgClear(uint64_t h) {
  NEED_IP(ip, h);
  // Clears the masks but not the channel blocks, whose old values stay in the mirror until a
  // setter overwrites them.
  ip->ich_set = ip->och_set = ip->ich_use_all = 0;
  return QZRIP_Csi_SetDefCfg(h);
}

// Common body of start, stop and flush. It does not look at the stream's state, so the board
// decides whether the command fits; QZRIP_Stream_Stop checks the state first.
static int str_cmd(uint64_t h, uint32_t str, uint8_t cmd) {
  NEED_IP(ip, h);
  NEED_STR(str);
  NEED_V1(ip);
  int rc = qzip_cmd(ip, cmd, 1u << str);
  if (!rc) return 0;
  com_fail(ip, rc);
  const char *s = qzip_com_str(rc);
  switch (cmd) {
    case qzrg_ctrl_cmd_start:
      IP_ERR("com_rc 0x%x '%s' str %d  cmd start fail\n", rc, s, str);
      return QZRIP_STR_START_CMD;
    case qzrg_ctrl_cmd_stop:
      IP_ERR("com_rc 0x%x '%s' str %d  cmd stop fail\n", rc, s, str);
      return QZRIP_STR_STOP_CMD;
    // Reached for the flush command, the third one that is passed in.
    default:
      IP_ERR("com_rc 0x%x '%s'  flush str %d\n", rc, s, str);
      return QZRIP_STR_FLUSH_CMD;
  }
}

QZRIP_API int QZRIP_Stream_Start(uint64_t h, uint32_t str) {
  return str_cmd(h, str, qzrg_ctrl_cmd_start);
}

QZRIP_API int QZRIP_Stream_StopCmd(uint64_t h, uint32_t str) {
  return str_cmd(h, str, qzrg_ctrl_cmd_stop);
}

QZRIP_API int QZRIP_Stream_OFlushCmd(uint64_t h, uint32_t str) {
  return str_cmd(h, str, qzrg_ctrl_cmd_flush);
}

// ---------------------------------------------------------------- stop, drain, de-configure

QZRIP_API int QZRIP_Stream_Stop(uint64_t h, uint32_t str, int32_t *InitState) {
  NEED_IP(ip, h);
  // Set before the stream number is checked, so a refused call leaves -1. For a bad handle the
  // call has already returned and InitState is untouched.
  if (InitState) *InitState = -1;
  NEED_STR(str);
  NEED_V1(ip);
  int rc = rd_str_status(ip, str);
  if (rc) {
    com_fail(ip, rc);
    IP_ERR("com_rc 0x%x '%s' fail rd full status str no %d\n", rc, qzip_com_str(rc), str);
    return QZRIP_STR_STAT_GET;
  }
  uint8_t state = ip->stat_regs.strs_status[str].state;
  if (InitState) *InitState = state;
  // Other states need no stop command: the stream is off, not started, or already stopping. The
  // call then returns 0 and the caller learns the state from InitState.
  if (state == qzr_stream_running || state == qzr_stream_error) {
    rc = qzip_cmd(ip, qzrg_ctrl_cmd_stop, 1u << str);
    if (rc) {
      com_fail(ip, rc);
      IP_ERR("com_rc 0x%x '%s'  str %d dcfg\n", rc, qzip_com_str(rc), str);
      return QZRIP_STR_STOP_CMD;
    }
  }
  return 0;
}

QZRIP_API int QZRIP_Stream_StopFlush(uint64_t h, uint32_t str, uint32_t time_ms,
                                     uint32_t PurgeCh) {
  NEED_IP(ip, h);
  NEED_V1(ip);
  NEED_STR(str);
  int32_t init = -1;
  int rc = QZRIP_Stream_Stop(h, str, &init);
  if (rc) return rc;
  // A stream that was off has nothing to drain, so no further read is made.
  if (init == qzr_stream_off) return 0;
  uint8_t state = (uint8_t)init;
  // init is the state before the stop command, so after a stop the state has to be read again. In
  // the other cases init still holds.
  if (init == qzr_stream_running || init == qzr_stream_error) {
    rc = rd_str_state(ip, str, &state);
    if (rc) {
      com_fail(ip, rc);
      IP_ERR("com_rc 0x%x '%s'  str %d state rd after stop\n", rc, qzip_com_str(rc), str);
      return QZRIP_STR_STATE_RD;
    }
  }
  if (state != qzr_stream_stoping) return 0;
  qzr_scfg_t *scfg = &ip->stat_regs.strs_cfg[str];
  // The board's copy names the outputs this stream uses, even when the stream was configured
  // through another handle or the masks have been cleared since.
  rc = qzip_vreg_rd(ip, QZIP_DEV_GRAB, QZIP_STAT_BASE + kStrCfgStatOff + 128ull * str, scfg,
                    sizeof *scfg);
  if (rc) {
    com_fail(ip, rc);
    IP_ERR("com_rc 0x%x '%s'  rd str %d stat cfg\n", rc, qzip_com_str(rc), str);
    return QZRIP_STR_CFG_GET;
  }
  // Taken before the purge, so the time spent stopping the capture devices counts against time_ms.
  uint64_t t0 = now_ms();
  rc = dcfg_purge(ip, str, PurgeCh, scfg);
  if (rc) return rc;
  for (;;) {
    rc = rd_str_state(ip, str, &state);
    if (rc) {
      com_fail(ip, rc);
      IP_ERR("com_rc 0x%x '%s'  str %d state rd on stopping\n", rc, qzip_com_str(rc), str);
      return QZRIP_STR_STATE_RD;
    }
    if (state != qzr_stream_stoping) return 0;
    // Checked after a state read, so the stream gets at least one look after the purge even with
    // time_ms 0.
    if (now_ms() - t0 > time_ms) {
      IP_ERR("rc %d  str %d stoping time out state %d\n", QZRIP_STOPING_TIMEOUT, str, state);
      return QZRIP_STOPING_TIMEOUT;
    }
    sleep_ms(10);
  }
}

QZRIP_API int QZRIP_Stream_Decfg(uint64_t h, uint32_t str) {
  NEED_IP(ip, h);
  NEED_STR(str);
  NEED_V1(ip);
  uint8_t state;
  int rc = rd_str_state(ip, str, &state);
  if (rc) {
    com_fail(ip, rc);
    IP_ERR("com_rc 0x%x '%s'  str %d state rd for dcfg\n", rc, qzip_com_str(rc), str);
    return QZRIP_STR_STATE_RD;
  }
  switch (state) {
    // These are the states from which the board is told to drop the configuration. The state is
    // read again afterwards, since the test at the end must see the result and not the old value.
    case qzr_stream_configured:
    case qzr_stream_enabled:
      rc = qzip_cmd(ip, qzrg_ctrl_cmd_sdcfg, 1u << str);
      if (rc) {
        com_fail(ip, rc);
        IP_ERR("rc %d  str %d dcfg cmd\n", QZRIP_STR_DCFG_CMD, str);
        return QZRIP_STR_DCFG_CMD;
      }
      rc = rd_str_state(ip, str, &state);
      if (rc) {
        com_fail(ip, rc);
        IP_ERR("com_rc 0x%x '%s' DCcfg str %d final state rd\n", rc, qzip_com_str(rc), str);
        return QZRIP_STR_DCFG_STATE;
      }
      break;
    case qzr_stream_running:
    case qzr_stream_error:
      IP_ERR("rc %d  str %d dcfg  bad state %d run/error need stop  first\n",
             QZRIP_SDCFG_NEED_STOP, str, state);
      return QZRIP_SDCFG_NEED_STOP;
    case qzr_stream_stoping:
      IP_ERR("rc %d  str %d dcfg  bad state %d run/error need drain/flush first\n",
             QZRIP_SDCFG_NEED_FLUSH, str, state);
      return QZRIP_SDCFG_NEED_FLUSH;
    // An off stream passes the final test and gives 0, so de-configuring twice is no error. A
    // state not listed here fails that test.
    default:
      break;
  }
  if (state != qzr_stream_off) {
    IP_ERR("rc %d final state %d != %d not off\n", QZRIP_STR_DCFG_STATE, state, qzr_stream_off);
    return QZRIP_STR_DCFG_STATE;
  }
  return 0;
}

// The stop and drain must succeed first, because QZRIP_Stream_Decfg refuses a running or stopping
// stream. If the drain times out, the stream stays configured and its code is returned.
QZRIP_API int QZRIP_Stream_Reset(uint64_t h, uint32_t str, uint32_t time_ms, uint32_t PurgeCh) {
  int rc = QZRIP_Stream_StopFlush(h, str, time_ms, PurgeCh);
  return rc ? rc : QZRIP_Stream_Decfg(h, str);
}

// Returns -1 to mean go ahead, and a QZRIP code of 0 or more to mean that the caller should return
// it. -1 is no error for the user and must not be passed on.
static int status_clr(qzrg_ip_t *ip, uint32_t str, const char *fn) {
  NEED_STR(str);
  if (qzip_ui(ip) <= 0x101) {
    IP_ERR("rc %d %s ui rev 0x04%x Need grab ui >= 1.2\n", QZRIP_GRAB_UI_VER_LOW, fn, qzip_ui(ip));
    return QZRIP_GRAB_UI_VER_LOW;
  }
  return -1;
}

QZRIP_API int QZRIP_Stream_StatusClr(uint64_t h, uint32_t str) {
  NEED_IP(ip, h);
  int rc = status_clr(ip, str, __func__);
  return rc >= 0 ? rc : qzip_cmd(ip, qzrg_ctrl_clr_str_status, 1u << str);
}

QZRIP_API int QZRIP_Stream_StrStatusClr(uint64_t h, uint8_t str) {
  NEED_IP(ip, h);
  int rc = status_clr(ip, str, __func__);
  if (rc >= 0) return rc;
  rc = qzip_cmd(ip, qzrg_ctrl_clr_str_status, 1u << str);
  // Here the comms code is recorded and returned as it is, not replaced by a QZRIP code.
  if (rc) {
    com_fail(ip, rc);
    IP_ERR("com_rc 0x%x '%s' %s error in cmd\n", rc, qzip_com_str(rc), __func__);
  }
  return rc;
}

// ---------------------------------------------------------------- counters and waiting

QZRIP_API int QZRIP_Stream_GetCnt(uint64_t h, uint8_t str, uint32_t *Cnt) {
  NEED_IP(ip, h);
  NEED_STR(str);
  int rc = rd_str_status(ip, str);
  if (rc) {
    com_fail(ip, rc);
    IP_ERR("com_rc 0x%x '%s' rd strs_status[%d]\n", rc, qzip_com_str(rc), str);
    return rc;
  }
  const str_status_t *s = &ip->stat_regs.strs_status[str];
  // Off and configured, 0 and 1, are refused. Enabled and the higher states pass, including error,
  // so counters can still be read after a fault.
  if (s->state < qzr_stream_enabled) {
    IP_ERR("rc %d str[%d].sate 0x%x not valid for get Cnt\n", QZRIP_STR_SATE_FOR_CNT, str,
           s->state);
    return QZRIP_STR_SATE_FOR_CNT;
  }
  // A null Cnt is allowed and turns the call into a test of whether counters are available.
  if (Cnt) {
    Cnt[0] = s->fr_loc.in;
    Cnt[1] = s->fr_loc.pool;
    Cnt[2] = s->fr_loc.out;
  }
  return 0;
}

QZRIP_API int QZRIP_Stream_WaitForFrameReady(uint64_t h, uint8_t str, uint32_t n,
                                             uint32_t max_ms) {
  NEED_IP(ip, h);
  NEED_STR(str);
  uint64_t t0 = now_ms();
  // Tells a stream that has not started yet from one that has ended. Before it is set, an off,
  // configured or enabled stream is waited for; after that, the same states end the wait.
  bool seen_running = false;
  for (uint32_t polls = 1;; polls++) {
    int rc = rd_str_status(ip, str);
    if (rc) {
      com_fail(ip, rc);
      IP_ERR("com_rc 0x%x '%s' rd strs_status[%d]\n", rc, qzip_com_str(rc), str);
      return rc;
    }
    const str_status_t *s = &ip->stat_regs.strs_status[str];
    if (s->state != qzr_stream_off) {
      if (s->state == qzr_stream_running) seen_running = true;
      // Tested before the state, so a stream that is stopping but has enough frames at its output
      // still succeeds. With n 0 the first poll of a stream that is not off returns 0.
      if (s->fr_loc.out >= n) {
        IP_DBG(qzrip_mod_gcfg, "cond n fr >= %d reached after %d poll\n", n, polls);
        return 0;
      }
      // With 4 buffers owned, a wait for 5 could not come true, so it ends at once and not after
      // max_ms. An off stream is left out of this test.
      if (s->fr_owned < n) {
        IP_ERR("rc %d str[%d] has %d buffer < %d to wait it's not gonna hapen!\n",
               QZRIP_STR_WAIT_RDY_INF, str, s->fr_owned, n);
        return QZRIP_STR_WAIT_RDY_INF;
      }
    }
    // The value 3 takes in off, configured and enabled, the states below running.
    if (s->state == qzr_stream_stoping || s->state == qzr_stream_error ||
        (seen_running && s->state <= 3)) {
      IP_ERR("rc %d str[%d].sate 0x%x not valid for get Cnt\n", QZRIP_STR_SATE_FOR_CNT, str,
             s->state);
      return QZRIP_STR_SATE_FOR_CNT;
    }
    // Comes after the other tests, so max_ms 0 still gives one full check of the stream.
    if (now_ms() - t0 > max_ms) {
      IP_ERR("rc %d str[%d] wait %d time out , %d rdy after %d loop\n", QZRIP_STR_WAIT_RDY_TO, str,
             n, s->fr_loc.out, polls);
      return QZRIP_STR_WAIT_RDY_TO;
    }
    sleep_ms(1);
  }
}

QZRIP_API int QZRIP_GetCapFrameErrCnt(void *buf, uint32_t buf_len, uint32_t *ErrCnt) {
  // Set first, so that 0xFFFFFFFF marks a count that could not be read on the error returns below.
  if (ErrCnt) *ErrCnt = (uint32_t)-1;
  // The error counts lie inside the 1024-byte header: a shorter buffer
  // cannot hold them.
  const uint32_t hdr = 1024;
  if (!buf || buf_len < hdr) {
    IP_ERR("rc %d buf len %d < hdr %d \n", QZRIP_CAP_BUF_SZ, buf_len, hdr);
    return QZRIP_CAP_BUF_SZ;
  }
  const uint8_t *p = (const uint8_t *)buf;
  uint32_t ver, fr[5];
  // memcpy is used because the buffer need not be aligned for 32-bit reads. The last count ends at
  // byte 312, well inside the header.
  memcpy(&ver, p + 4, 4);
  memcpy(fr, p + 292, sizeof fr);  // err_cnt, abt_cnt, resync_cnt, sync_hazard, fifo_low
  // The low half is the major number and the high half the minor one. The one version accepted is
  // 2.1, which is the word 0x00010002.
  uint32_t major = ver & 0xFFFF, minor = ver >> 16;
  if (major == 1) {
    IP_ERR("rc %d frame hdr v0x%x too old \n", QZRIP_CAP_BUF_VERSION, ver);
    return QZRIP_CAP_BUF_VERSION;
  }
  if (major != 2) {
    IP_ERR("rc %d frame hdr v0x%x unhandled\n", QZRIP_CAP_BUF_VERSION, ver);
    return QZRIP_CAP_BUF_VERSION;
  }
  if (minor != 1) {
    IP_ERR("rc %d frame hdr v0x%x imcomplete\n", QZRIP_CAP_BUF_VERSION, ver);
    return QZRIP_CAP_BUF_VERSION;
  }
  // Adds the words at offsets 292, 300 and 308. The second and the fourth count are left out, so
  // this is not the sum of the five.
  if (ErrCnt) *ErrCnt = fr[0] + fr[2] + fr[4];
  return 0;
}

// ---------------------------------------------------------------- board services

QZRIP_API int QZRIP_GPIO_Configure(uint64_t h, uint32_t bit_no, uint32_t input) {
  NEED_IP(ip, h);
  // The GPIO calls work on the register handle alone. They need no V1 interface and return the
  // comms library's code unchanged.
  return QZR_GPIO_Configure(ip->reg_hdl, bit_no, input);
}

QZRIP_API int QZRIP_GPIO_Write(uint64_t h, uint32_t bit_no, uint32_t value) {
  NEED_IP(ip, h);
  return QZR_GPIO_Write(ip->reg_hdl, bit_no, value);
}

QZRIP_API int QZRIP_GPIO_Read(uint64_t h, uint32_t bit_no, uint8_t *value) {
  NEED_IP(ip, h);
  return QZR_GPIO_Read(ip->reg_hdl, bit_no, value);
}

// Writes GPIO 0; the handle is checked in QZRIP_GPIO_Write. The line's direction is not set here.
QZRIP_API int QZRIP_Sensor0_XSdn(uint64_t h, uint32_t value) {
  return QZRIP_GPIO_Write(h, qzr_gpio_0_s0_xsdn, value);
}

QZRIP_API int QZRIP_SetBoardGrabDebug(uint64_t h, uint32_t value) {
  NEED_IP(ip, h);
  int rc = need_ui(ip, 0x103, __func__, "1.4");
  if (rc) return rc;
  ip->ctrl_regs.verbose = value;
  // Offset 8 is the word right behind the 8-byte command, where verbose lies. It is written
  // directly and needs no command.
  rc = qzip_vreg_wr(ip, QZIP_DEV_GRAB, 8, &ip->ctrl_regs.verbose, 4);
  if (rc) {
    com_fail(ip, rc);
    IP_ERR("com_rc 0x%x '%s' wr verbose reg val %d fail\n", rc, qzip_com_str(rc), value);
  }
  return rc;
}

QZRIP_API const char *QZRIP_GetErrStr(int rc) {
  // Accepts either sign. The wider type is needed because negating the smallest int would overflow
  // an int.
  long long a = rc < 0 ? -(long long)rc : rc;
  // Codes above the table share the last text, and so do comms codes that some exports return raw:
  // 0x10018 gives the unknown error.
  return err_txt[a > (long long)QZRIP_ERR_LAST ? (long long)QZRIP_ERR_LAST : a];
}

}  // extern "C"

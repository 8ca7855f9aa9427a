// Board system information: the refresh command and its completion wait,
// and the contiguous-memory figures.
#include <time.h>

#include "qzip_int.h"

namespace {

// Offsets of update_cnt and cma_free in qzrkc_sysinfo_t, so that one word can be read without
// fetching the whole block.
const uint64_t kUpdateCnt = 1024, kCmaFree = 1060;

uint64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

}  // namespace

extern "C" {

QZRIP_API int QZRIP_Sys_SetDefCfg(uint64_t h) {
  NEED_IP(ip, h);
  ip->SysCfg.SysUpdateMilliSec = 100;
  return 0;
}

// The counter is read before the command is written; read afterwards, it might already include the
// refresh, and the loop would wait for another one.
QZRIP_API int QZRIP_SysInfo_Update(uint64_t h, uint32_t time_out_ms) {
  NEED_IP(ip, h);
  uint64_t t0 = now_ms();
  uint32_t start = 0, cnt = 0, cmd = 1;
  int rc = qzip_vreg_rd(ip, QZIP_DEV_SYS, kUpdateCnt, &start, 4);
  if (rc) {
    IP_ERR("SyCmd get init SysInfo Update cnt\n");
    return rc;
  }
  rc = qzip_vreg_wr(ip, QZIP_DEV_SYS, QZIP_SYS_CMD_OFF, &cmd, 4);
  if (rc) {
    IP_ERR("SYS wr sysinfo update cmd\n");
    return rc;
  }
  for (;;) {
    rc = qzip_vreg_rd(ip, QZIP_DEV_SYS, kUpdateCnt, &cnt, 4);
    if (rc) {
      IP_ERR("SYS Rd SysInfo Update\n");
      return rc;
    }
    // Any change of the counter is a refresh: the board may have refreshed
    // more than once since the start value was read.
    if (cnt != start) {
      IP_DBG(qzrip_mod_sys, "SYS sys cmd after %d ms\n", (int)(now_ms() - t0));
      return 0;
    }
    // Tested after a read, so a time_out_ms of 0 still gets one look at the counter.
    if (now_ms() - t0 >= time_out_ms) {
      IP_ERR("Time out waiting cmd to complete\n");
      return QZRIP_SYS_WAIT_TO;
    }
  }
}

QZRIP_API int QZRIP_Sys_GetCmaMax(uint64_t h, uint32_t *CmaMaxBk) {
  NEED_IP(ip, h);
  if (CmaMaxBk) *CmaMaxBk = ip->sysinfo.cma_total;
  return 0;
}

QZRIP_API int QZRIP_Sys_GetCmaFree(uint64_t h, uint32_t *CmaFree) {
  NEED_IP(ip, h);
  uint32_t v = 0;
  if (CmaFree) *CmaFree = 0;
  // A refresh that fails or times out does not stop the read below; the returned code is the
  // read's.
  QZRIP_SysInfo_Update(h, ip->SysCfg.SysUpdateMilliSec);
  int rc = qzip_vreg_rd(ip, QZIP_DEV_SYS, kCmaFree, &v, 4);
  if (CmaFree) *CmaFree = v;
  return rc;
}

QZRIP_API int QZRIP_Sys_MaxBufferInMem(uint64_t, uint32_t MemSizeKB, uint32_t BufferSizeB,
                                       uint32_t *BufferCnt) {
  // Adds 16 KB to the buffer, then rounds up to whole 2048 KB units. A buffer of 2080768 bytes
  // takes 2048 KB, one byte more takes 4096. Even size 0 gives 2048, so the division is never by
  // zero.
  uint64_t per_kb = ((((uint64_t)BufferSizeB + 17407) >> 10) + 2047) >> 11;
  per_kb *= 2048;
  if (BufferCnt) *BufferCnt = (uint32_t)(MemSizeKB / per_kb);
  return 0;
}

}  // extern "C"

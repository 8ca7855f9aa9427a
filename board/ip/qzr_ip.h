// Exported interface of QZR_IP-w64: the board's frame grabber (input and
// output channels, streams), its CSI-2 receivers, the board system
// information, and the version check of the comms and capture libraries.
// A handle is the address of the library's qzrg_ip_t record; a zero, deleted
// or made-up handle gets QZRIP_BAD_HANDLE (or a zero result) and is not read.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Keeps a symbol exported when the library is built with hidden visibility as the default.
#define QZRIP_API __attribute__((visibility("default")))

// The values index the text table err_txt in qzrh_ip.cpp, so a new code needs a text at the same
// position. A code inserted in the middle renumbers those after it for callers built earlier.
typedef enum qzrip_err_e {
  QZRIP_NO_ERR = 0,
  QZRIP_MALLOC = 1,
  QZRIP_OCH_NO_BAD,
  QZRIP_ICH_NO_BAD,
  QZRIP_STR_NO_BAD,
  QZRIP_ICH_CFG_NEEDED,
  QZRIP_ICH_DEV_SUPPORT,
  QZRIP_OCH_DEV_SUPPORT,
  QZRIP_OCH_NOT_USB,
  QZRIP_STOPING_TIMEOUT,
  QZRIP_STR_DCFG_STATE,
  QZRIP_SDCFG_NEED_STOP,
  QZRIP_SDCFG_NEED_FLUSH,
  QZRIP_VERS_COMPLIANCY,
  QZRIP_ICH_MUX_SUPORT,
  QZRIP_GRAB_V1_REQ,
  QZRIP_VREG_NEW,
  QZRIP_ICH_CFG_CMD,
  QZRIP_STR_CFG_CMD,
  QZRIP_STR_DCFG_CMD,
  QZRIP_STR_FLUSH_CMD,
  QZRIP_STR_START_CMD,
  QZRIP_STR_STOP_CMD,
  QZRIP_UNLOCK_CMD,
  QZRIP_ICH_CFG_SET,
  QZRIP_STR_CFG_SET,
  QZRIP_STR_STAT_GET,
  QZRIP_STR_STATE_RD,
  QZRIP_STR_CFG_GET,
  QZRIP_GET_STAT_INFO,
  QZRIP_GET_ICH_STAT,
  QZRIP_GET_SYSINFO,
  QZRIP_USB0_FLUSH,
  QZRIP_USB1_FLUSH,
  QZRIP_CSI_CTRL_NO,
  QZRIP_CSI_LANE_CNT,
  QZRIP_CSI_LANE_NO,
  QZRIP_CSI_FRAME_MODE,
  QZRIP_CSI_NODATA_MODE,
  QZRIP_STRING_SIZE,
  QZRIP_DLL_VER_MATCH,
  QZRIP_GRAB_UI_VER_LOW,
  QZRIP_GRAB_BULK_TEST,
  QZRIP_GRAB_BULK_SUPPORT,
  QZRIP_CSI_STORE_COMPAT,
  QZRIP_CAP_BUF_SZ,
  QZRIP_CAP_BUF_VERSION,
  QZRIP_STR_SATE_FOR_CNT,
  QZRIP_STR_WAIT_RDY_INF,
  QZRIP_STR_WAIT_RDY_TO,
  QZRIP_SYS_WAIT_TO,
  QZRIP_BAD_HANDLE,
  // Comes out as 52 and is the index of the text for unknown errors, so it has to stay last.
  QZRIP_ERR_LAST
} qzrip_err_e;

// Stream states as the grab controller reports them (state byte), and the
// flags beyond it.
typedef enum qzr_stream_state_e {
  // The values look like flags, but the library compares the state byte as a number:
  // QZRIP_Stream_GetCnt accepts 2 and up, which includes stoping and error.
  qzr_stream_off = 0,
  qzr_stream_configured = 1,
  qzr_stream_enabled = 2,
  qzr_stream_running = 4,
  qzr_stream_stoping = 8,
  qzr_stream_error = 16,
  // 256 and 512 do not fit in the 8-bit state byte, so reading that byte cannot yield this value
  // or the next.
  qzr_stream_resync = 256,
  qzr_stream_restart = 512
} qzr_stream_state_e;

typedef enum qzrip_in_mux_e {
  // Leaves the board's mux as it is, so the capability check is bypassed for it.
  qzrip_in_mux_curhw = 0,
  qzrip_in_mux_vtpg = 1,
  qzrip_in_mux_dp = 2,
  qzrip_in_mux_csi = 3
} qzrip_in_mux_e;

typedef enum qzr_brdtype_e {
  // Stands for a board whose system information has interface revision 0. Through the unsigned
  // Type of QZRIP_GetBrdType it arrives as 0xFFFFFFFF.
  prev1_zcuxxx = -1,
  qzr_zcu102 = 0,
  qzr_zcu104 = 1,
  qzr_ultra96 = 2,
  qzr_vantel3 = 3,
  qzr_vantel5 = 4,
  qzr_mini = 5
} qzr_brdtype_e;

typedef enum qzr_gpio_num_e { qzr_gpio_0_s0_xsdn = 0 } qzr_gpio_num_e;

typedef enum QzrCsiNoDataMode_e {
  QzrCsiNoDataMode_None = 0,
  QzrCsiNoDataMode_Crc = 1,
  QzrCsiNoDataMode_Header = 2
} QzrCsiNoDataMode_e;

typedef enum QzrCsiStreamMode_e {
  QzrCsiStreamMode_OneStore = 0,
  QzrCsiStreamMode_StreamStore = 1
} QzrCsiStreamMode_e;

// Debug modules of QZRIP_SetDebugControl.
typedef enum qzrip_mod_no_e {
  // Values are single bits and can be combined: 3 selects this module and the next.
  qzrip_mod_gcfg = 1,
  qzrip_mod_sys = 2,
  qzrip_mod_csi = 4
} qzrip_mod_no_e;

#define QZRIP_STR_MAX 9     // streams 0..8
#define QZRIP_CH_MAX 16     // channels 0..15
#define QZRIP_NO_CAP UINT64_MAX  // capture handle: none

typedef void (*qzrip_logger_t)(void *arg, const char *text);

// Handle.
QZRIP_API int QZRIP_Stream_NewC(uint64_t hreg, uint64_t hcap, uint64_t *h);
// Same as QZRIP_Stream_NewC with QZRIP_NO_CAP, so a purge skips USB output 0 until
// QZRIP_Stream_SetCap0 is called.
QZRIP_API int QZRIP_Stream_New(uint64_t hreg, uint64_t *h);
// A zero handle is accepted here and gives 0, unlike in the other calls that return a code.
QZRIP_API int QZRIP_Stream_Del(uint64_t h);
// Returns 0 for an unknown handle. If the library opened the register handle itself, the value is
// closed with the stream handle and must not be used after that.
QZRIP_API uint64_t QZRIP_RegHandle(uint64_t h);
QZRIP_API int QZRIP_Stream_SetCap0(uint64_t h, uint64_t hcap);
QZRIP_API int QZRIP_Stream_SetCap1(uint64_t h, uint64_t hcap);
QZRIP_API int QZRIP_Stream_GetCap0(uint64_t h, uint64_t *hcap);
QZRIP_API int QZRIP_Stream_GetCap1(uint64_t h, uint64_t *hcap);
// Bit 0 of IsErrMode decides. With it set, an absent input is refused; otherwise it is logged as a
// warning or passed over.
QZRIP_API int QZRIP_Stream_SetIchPresErrMode(uint64_t h, uint32_t IsErrMode);
QZRIP_API int QZRIP_Stream_SetIchMuxErrMode(uint64_t h, uint32_t IsErrMode);
QZRIP_API int QZRIP_Stream_GetIchPresErrMode(uint64_t h, uint32_t *IsErrMode);
QZRIP_API int QZRIP_Stream_GetIchMuxErrMode(uint64_t h, uint32_t *IsErrMode);
QZRIP_API int QZRIP_Stream_InfUpdate(uint64_t h);
// Name (when given) must hold 17 characters.
QZRIP_API int QZRIP_GetBrdType(uint64_t h, uint32_t *Type, char *Name);

// Input channels.
QZRIP_API int QZRIP_Stream_IchCfg(uint64_t h, uint8_t ich, uint32_t BufSz, uint32_t LineSz,
                                  uint32_t LineNb);
// Call QZRIP_Stream_IchCfg for the channel first: this and the next three setters fail without it,
// and calling it again clears the mode bits they set.
QZRIP_API int QZRIP_Stream_IchCfgMux(uint64_t h, uint8_t ich, uint32_t mux);
QZRIP_API int QZRIP_Stream_IchCfgSync(uint64_t h, uint8_t ich, uint32_t sync);
QZRIP_API int QZRIP_Stream_IchCfgBulk(uint64_t h, uint8_t ich, uint32_t Bulk);
QZRIP_API int QZRIP_Stream_IchCfgErrMeta(uint64_t h, uint8_t ich, uint32_t err_meta);
// Returns 0 when the feature is there and an error code when it is not, so the result must not be
// read as a truth value.
QZRIP_API int QZRIP_BulkCfgSupported(uint64_t h);
QZRIP_API int QZRIP_ErrMetaCfgSupported(uint64_t h);
QZRIP_API int QZRIP_Stream_IchMuxBulkCfgIsSupported(uint64_t h, uint8_t ich, uint32_t mux_set,
                                                    uint32_t bulk);
QZRIP_API const char *QZRIP_Stream_GetIchMuxSelName(uint32_t mux);

// Output channels.
QZRIP_API int QZRIP_Stream_OchCfgFull(uint64_t h, uint8_t och, uint32_t ich_use, uint32_t mode,
                                      uint32_t derate);
QZRIP_API int QZRIP_Stream_OchCfg(uint64_t h, uint8_t och, uint32_t ich_use);
QZRIP_API int QZRIP_Stream_SetUsbFifoMode(uint64_t h, uint8_t och, uint8_t VfMode);

// Sending and stream commands.
QZRIP_API int QZRIP_Stream_IchCfgSend(uint64_t h);
QZRIP_API int QZRIP_Stream_OchCfgSend(uint64_t h);
// Sends the input and output settings itself before the stream's, so the two calls above are not
// needed ahead of it.
QZRIP_API int QZRIP_Stream_CfgSend(uint64_t h, uint32_t str, uint32_t fr_cnt);
// Clears the host's channel masks, so that the next QZRIP_Stream_CfgSend takes just the channels
// set up after this call.
QZRIP_API int QZRIP_Stream_CfgClear(uint64_t h);
QZRIP_API int QZRIP_Stream_Start(uint64_t h, uint32_t str);
QZRIP_API int QZRIP_Stream_StopCmd(uint64_t h, uint32_t str);
QZRIP_API int QZRIP_Stream_OFlushCmd(uint64_t h, uint32_t str);
// InitState receives the state found before the stop command, or -1 when it could not be read.
QZRIP_API int QZRIP_Stream_Stop(uint64_t h, uint32_t str, int32_t *InitState);
// Bit 0 of PurgeCh asks for USB output 0 to be emptied and bit 1 for USB output 1. With 0 the host
// must drain the outputs itself within time_ms.
QZRIP_API int QZRIP_Stream_StopFlush(uint64_t h, uint32_t str, uint32_t time_ms,
                                     uint32_t PurgeCh);
QZRIP_API int QZRIP_Stream_Decfg(uint64_t h, uint32_t str);
QZRIP_API int QZRIP_Stream_Reset(uint64_t h, uint32_t str, uint32_t time_ms, uint32_t PurgeCh);
QZRIP_API int QZRIP_Stream_StatusClr(uint64_t h, uint32_t str);
QZRIP_API int QZRIP_Stream_StrStatusClr(uint64_t h, uint8_t str);

// Counters and waiting. Cnt receives 3 words: frames at the input, in the
// pool, at the output.
QZRIP_API int QZRIP_Stream_GetCnt(uint64_t h, uint8_t str, uint32_t *Cnt);
// Waits until n frames are at the output. The frames are counted, not taken.
QZRIP_API int QZRIP_Stream_WaitForFrameReady(uint64_t h, uint8_t str, uint32_t n,
                                             uint32_t max_ms);
// Works on a captured buffer in host memory and needs no handle. ErrCnt is set to 0xFFFFFFFF when
// the buffer is refused.
QZRIP_API int QZRIP_GetCapFrameErrCnt(void *buf, uint32_t buf_len, uint32_t *ErrCnt);

// Board services.
QZRIP_API int QZRIP_GPIO_Configure(uint64_t h, uint32_t bit_no, uint32_t input);
QZRIP_API int QZRIP_GPIO_Write(uint64_t h, uint32_t bit_no, uint32_t value);
QZRIP_API int QZRIP_GPIO_Read(uint64_t h, uint32_t bit_no, uint8_t *value);
QZRIP_API int QZRIP_Sensor0_XSdn(uint64_t h, uint32_t value);
QZRIP_API int QZRIP_SetBoardGrabDebug(uint64_t h, uint32_t value);

// Errors and logging.
QZRIP_API const char *QZRIP_GetErrStr(int rc);
QZRIP_API int QZRIP_SetLogger(void *arg, qzrip_logger_t logger);
QZRIP_API int QZRIP_SetDebugLogger(void *arg, qzrip_logger_t logger);
QZRIP_API uint32_t QZRIP_SetLogControl(uint32_t value);
QZRIP_API uint32_t QZRIP_SetDebugControl(uint32_t value);

// CSI-2 receivers.
QZRIP_API int QZRIP_Csi_SetDefCfg(uint64_t h);
QZRIP_API int QZRIP_Csi_SetLaneNb(uint64_t h, uint8_t nlane);
QZRIP_API int QZRIP_Csi_SetLaneMapSingle(uint64_t h, uint8_t lane, uint8_t map);
QZRIP_API int QZRIP_Csi_SetLaneMapArray(uint64_t h, uint8_t nlane, uint8_t *map);
QZRIP_API int QZRIP_Csi_SetNoDataMode(uint64_t h, uint32_t mode);
QZRIP_API int QZRIP_Csi_SetStreamMode(uint64_t h, uint32_t mode);
QZRIP_API int QZRIP_Csi_HwCfg(uint64_t h, uint8_t ctrl);
QZRIP_API int QZRIP_Csi_SwReset(uint64_t h, uint8_t ctrl);

// System information.
QZRIP_API int QZRIP_Sys_SetDefCfg(uint64_t h);
QZRIP_API int QZRIP_SysInfo_Update(uint64_t h, uint32_t time_out_ms);
QZRIP_API int QZRIP_Sys_GetCmaMax(uint64_t h, uint32_t *CmaMaxBk);
QZRIP_API int QZRIP_Sys_GetCmaFree(uint64_t h, uint32_t *CmaFree);
// The handle is not looked at, so this works without an open board. BufferCnt becomes 0 when not
// even one buffer fits.
QZRIP_API int QZRIP_Sys_MaxBufferInMem(uint64_t h, uint32_t MemSizeKB, uint32_t BufferSizeB,
                                       uint32_t *BufferCnt);

// Build information and the version check of the two linked libraries.
QZRIP_API int QZRIP_GetBuildInfo(char *text, uint32_t MaxChar);
QZRIP_API int QZRIP_GetBuildDate(char *text, uint32_t MaxChar);
// Both results start at 0xFFFFFFFF and become 0 on a match. If the comms query fails, the capture
// library is not asked and cap_ko keeps its start value.
QZRIP_API int QZRIP_CheckDep(uint32_t *com_ko, uint32_t *cap_ko);

#ifdef __cplusplus
}
#endif

// QZRL_capture_API_x64: frame capture from the lab board's USB capture
// functions.
//
// Three families of exports:
// - Cap_API_: the capture contract shared by every board platform; it drives
//   one implicit "legacy" capture device per process (stream ids are ignored:
//   the legacy device has the single stream 0);
// - QZRG_: the same on any number of capture devices, each a handle made by
//   QZRG_Init and freed by QZRG_Fini, plus the loggers and switches;
// - QZRL_: locating the buffers of a grabbed frame, and the legacy flush.
//
// Every result is a qzrhg_err_e code (0: success), except the flush results
// of QZRG_dev_stop / QZRL_dev_stop. Failures marked "logged" go into the
// library's ring of the last 32 codes, whose newest entry Cap_API_GetErrorText
// returns.
#ifndef QZRL_CAPTURE_API_H
#define QZRL_CAPTURE_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef QZRL_CAP_BUILD
#define QZRL_CAP_EXPORT __attribute__((visibility("default")))
#else
#define QZRL_CAP_EXPORT
#endif

typedef uint32_t DWORD;
typedef uint8_t BYTE;

// Version word of Cap_API_GetVersion / Cap_API_GetBuildInfo (core v3.1b2).
#define CAP_API_VERSION 0x000301B2u
// Cap_API_GetVersion writes exactly this many bytes.
#define CAP_API_STR_INFO_LEN 256
// Longest error text, terminator excluded (a text buffer needs 83 bytes).
#define QZRHG_MSG_MAX_LEN 82

typedef enum qzrhg_err_e {
  QZRHG_MSG_NO_ERR = 0,
  QZRHG_MSG_NOT_SUPORTED = 1,
  QZRHG_MSG_ALREADY_INITED = 2,
  QZRHG_MSG_NOT_INITED = 3,
  QZRHG_MSG_USB_INIT_FAIL = 4,
  QZRHG_MSG_ID_NOT_PRESENT = 5,
  QZRHG_MSG_USB_OPEN_FAIL = 6,
  QZRHG_MSG_FUNC_SYS_MUTEX = 7,
  QZRHG_MSG_USB_CLAIM_FAIL = 8,
  QZRHG_MSG_STATE_OFF = 9,
  QZRHG_MSG_STATE_STREAMING = 10,
  QZRHG_MSG_BUF_SIZE = 11,
  QZRHG_MSG_BULK_START = 12,
  QZRHG_MSG_BULK_STOP = 13,
  QZRHG_MSG_BULK_SIZE = 14,
  QZRHG_MSG_BULK_SYNC = 15,
  QZRHG_MSG_BULK_IO_ERR = 16,
  QZRHG_MSG_BULK_TIME_OUT = 17,
  QZRHG_MSG_BULK_OTHER = 18,
  QZRHG_MSG_MEM_ALLOC = 19,
  QZRHG_MSG_BAD_BXHDR = 20,
  QZRHG_MSG_BUF_NO_RANGE = 21,
  QZRHG_MSG_HDR_VERSION = 22,
  QZRHG_CFG_GET_FAIL = 23,
  QZRHG_CFG_FORMAT = 24,
  QZRHG_MSG_LAST = 25,
} qzrhg_err_e;

typedef enum qzrg_dev_state_e {
  qzrg_dev_state_off = 0,
  qzrg_dev_state_started = 1,
  qzrg_dev_state_streaming = 2,
} qzrg_dev_state_e;

typedef struct CAPTURE_PLATFORM_PROPERTY {
  char strPropertyName[256];
  char strPropertyValue[256];
  char strPropertyHelpText[256];
} CAPTURE_PLATFORM_PROPERTY;

typedef DWORD (*P_CAPTURE_API_GRAB_CALLBACK)(DWORD, DWORD, BYTE *);

// Message logger (text) and debug logger (module bit, text).
typedef void (*qzrg_log_fct_t)(void *arg, const char *text);
typedef void (*qzrg_dbglog_fct_t)(int module, void *arg, const char *text);

// Debug modules of QZRG_EnableDbg.
#define QZRG_DBG_API 0x1u
#define QZRG_DBG_USB 0x10000u

// ---- capture contract ------------------------------------------------------
// StrInfo receives exactly CAP_API_STR_INFO_LEN bytes (the build date, zero padded).
QZRL_CAP_EXPORT DWORD Cap_API_GetVersion(DWORD *pdwVersion, char *StrInfo);
// StrInfo receives the build information text; the caller's buffer must hold it.
QZRL_CAP_EXPORT DWORD Cap_API_GetBuildInfo(DWORD *pdwVersion, char *StrInfo);
// The newest logged error's text ("No error" before any); strError must hold
// QZRHG_MSG_MAX_LEN + 1 bytes.
QZRL_CAP_EXPORT DWORD Cap_API_GetErrorText(char *strError);
// Device ids (one byte each) of the functions found, in enumeration order.
QZRL_CAP_EXPORT DWORD Cap_API_Enum_Devices(DWORD dwDeviceIDArraySize, BYTE *pcDeviceIDArray,
                                           DWORD *pdwNumDevicesFound);
// Device id: up to 255, device number * 4 + function number in the current
// enumeration; above 255, (serial number << 2) | function number.
// A null pdwStreamIDs only reports the stream count (1).
QZRL_CAP_EXPORT DWORD Cap_API_Init(DWORD dwDeviceID, DWORD *pdwStreamIDs, DWORD *pdwStreamCount);
QZRL_CAP_EXPORT DWORD Cap_API_Fini(void);
// The buffer size is rounded down to a multiple of 1024 (at least 1024); the
// grab buffer must be larger than the largest frame.
QZRL_CAP_EXPORT DWORD Cap_API_Start(DWORD dwStreamID, DWORD dwStartTimeOut, DWORD dwBufferSize);
QZRL_CAP_EXPORT DWORD Cap_API_GrabFromStream(DWORD dwStreamID, DWORD *pdwBytesUsed, BYTE *pcRawBuffer);
// Time-out 0 waits 9000 ms.
QZRL_CAP_EXPORT DWORD Cap_API_Stop(DWORD dwStreamID, DWORD dwStopTimeOut);
QZRL_CAP_EXPORT DWORD Cap_API_GetStreamState(DWORD dwStreamID, DWORD *pdwStreamState);
QZRL_CAP_EXPORT DWORD Cap_API_GetGrabTimeOut(DWORD dwStreamID, DWORD *pdwGrabTimeOutMs);
QZRL_CAP_EXPORT DWORD Cap_API_SetGrabTimeOut(DWORD dwStreamID, DWORD dwGrabTimeOutMs);
QZRL_CAP_EXPORT DWORD Cap_API_get_board_id(uint32_t *id);
QZRL_CAP_EXPORT DWORD Cap_API_GetNumProperties(void);
QZRL_CAP_EXPORT DWORD Cap_API_GetProperty(DWORD dwPropertyIndex, CAPTURE_PLATFORM_PROPERTY *pProperty);
QZRL_CAP_EXPORT DWORD Cap_API_SetProperty(DWORD dwPropertyIndex, CAPTURE_PLATFORM_PROPERTY *pProperty);
QZRL_CAP_EXPORT DWORD Cap_API_SendFrame(DWORD dwStreamID, BYTE *pcRawBuffer, DWORD dwNumBytesToSend,
                                        DWORD dwSendTimeOut);
QZRL_CAP_EXPORT DWORD Cap_API_StartWithGrabCallback(DWORD dwStreamID, DWORD dwStartTimeOut, DWORD dwBufferSize,
                                                    P_CAPTURE_API_GRAB_CALLBACK pGrabCallback);

// ---- capture handles -------------------------------------------------------
QZRL_CAP_EXPORT int QZRG_Init(uint32_t dev_id, uint64_t *hdl);
QZRL_CAP_EXPORT int QZRG_Fini(uint64_t hdl);
QZRL_CAP_EXPORT int QZRG_Start(uint64_t hdl, DWORD dwStartTimeOut, DWORD dwBufferSize);
QZRL_CAP_EXPORT int QZRG_GrabFromStream(uint64_t hdl, uint32_t *grab_size, void *data);
QZRL_CAP_EXPORT int QZRG_Stop(uint64_t hdl, DWORD dwStopTimeOut);
// Flush of a stopped device (stops the board's side first when it still
// runs): 0, -1 (request count unreadable), -2 (time-out), -3 (repeated bulk
// errors) or the stop request's libusb error; 3 closed, 10 not stopped.
QZRL_CAP_EXPORT int QZRG_dev_stop(uint64_t hdl);
// Board id parsed after "QZR" in the device's configuration text;
// 0xFFFFFFFF when the text has no such keyword.
QZRL_CAP_EXPORT int QZRG_get_board_id(uint64_t hdl, uint32_t *id);
// Text of |err_code|; codes above 25 give "unknown unspecified error". Never null.
QZRL_CAP_EXPORT const char *QZRG_GetErrorText(int err_code);
QZRL_CAP_EXPORT int QZRG_get_buffer(void *buf, uint32_t buf_len, unsigned buf_no, void **obuf, uint32_t *olen);
// Handle 0: the legacy device.
QZRL_CAP_EXPORT int QZRG_usb_epsize(uint64_t hdl, uint32_t *pSize);
QZRL_CAP_EXPORT int QZRG_FlushTimeOut(uint64_t hdl, uint32_t ms);
// A null logger restores standard error.
QZRL_CAP_EXPORT int QZRG_SetLogger(void *arg, qzrg_log_fct_t logger);
QZRL_CAP_EXPORT int QZRG_SetDbgLogger(void *arg, qzrg_dbglog_fct_t logger);
// Both return the previous value.
QZRL_CAP_EXPORT int QZRG_WngLogSet(uint32_t state);
QZRL_CAP_EXPORT int QZRG_EnableDbg(uint32_t mod_mask);

// ---- frame helpers (buf: a grabbed transfer of buf_len bytes) ---------------
QZRL_CAP_EXPORT int QZRL_nb_buffers(const void *buf, uint32_t buf_len, uint32_t *nb_buffers);
// Offsets count from the start of the transfer.
QZRL_CAP_EXPORT int QZRL_get_buffer_offset(const void *buf, uint32_t buf_len, unsigned buf_no, uint32_t *offset,
                                           uint32_t *olen);
// Every out pointer may be null.
QZRL_CAP_EXPORT int QZRL_get_buffer_and_meta(const void *buf, uint32_t buf_len, unsigned buf_no, uint32_t *offset,
                                             uint32_t *olen, uint32_t *meta_off, uint32_t *meta_len);
// Version 2 headers only: offset of buffer buf_no's descriptor in the header.
QZRL_CAP_EXPORT int QZRL_get_buf_info(const void *buf, unsigned buf_no, uint32_t *offset);
// QZRG_dev_stop on the legacy device.
QZRL_CAP_EXPORT int QZRL_dev_stop(void);

#ifdef __cplusplus
}
#endif

#endif  // QZRL_CAPTURE_API_H

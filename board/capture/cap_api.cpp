// Exports of QZRL_capture_API_x64: the capture contract on the legacy device,
// the capture handles, and the frame helpers.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "QZRL_capture_api.h"
#include "brd_enum.h"
#include "cap_log.h"
#include "hfuqzr.h"
#include "hfuqzr_grab.h"
#include "osal.h"
#include "qzrhg_msg.h"

#define CAP_BUILD_DATE "Apr 26 2021"
#define CAP_BUILD_TIME "19:30:34"
#define CAP_CORE_VER "v3.1b2-0-g9d08546"
#define CAP_OSAL_VER "v3.1b0-0-g0b78f35"
#define CAP_HUSB_VER "v2.2b2-0-gfecd5b9"
// The text is 93 characters long, so Cap_API_GetBuildInfo writes 94 bytes with the terminator;
// longer version strings raise what callers must provide.
static const char cap_build_info[] =
    CAP_BUILD_DATE "-" CAP_BUILD_TIME " GIT core=" CAP_CORE_VER " OSAL=" CAP_OSAL_VER " HUSB=" CAP_HUSB_VER;

#define CAP_START_TO_DEF 5000
#define CAP_MAX_DEV_ID 255
// The grab takes its length as an int.
#define CAP_MAX_BUF_SIZE 0x7FFFFC00u

// One capture device. Open exactly while sys_mutex is set.
typedef struct qzrg_dev_s {
  fuqzr_t fuqzr;  // first member
  char str_id[FUQZR_STR_ID_LEN];
  osal_psys_mutex sys_mutex;
  // Rounded size set by dev_start. dev_grab passes it on as the length of the caller's buffer, so
  // it must match what callers allocate.
  uint32_t buf_size;
  uint32_t start_ime_out;
  int state;  // qzrg_dev_state_e; read by any thread through dev_state()
} qzrg_dev_t;

// Outer lock: enum_mutex and handles_mutex are both taken while it is held, so code that holds
// either of those must not ask for this one.
static std::mutex api_mutex;  // legacy open state, handle open/close, loggers, switches
static int g_inited;          // the legacy device is open
static qzrg_dev_t l_dev;

#define LOGGED(code) qzrhg_log_error(code)
#define API_DBG(fmt, ...) CAP_DBG_MOD(CAP_DBG_API, fmt, ##__VA_ARGS__)

// Relaxed access makes the read and write of the state itself atomic but orders nothing else:
// seeing "started" does not promise that another thread's writes to buf_size or the time-outs are
// visible.
static int dev_state(const qzrg_dev_t *dev) { return __atomic_load_n(&dev->state, __ATOMIC_RELAXED); }
static void set_dev_state(qzrg_dev_t *dev, int s) { __atomic_store_n(&dev->state, s, __ATOMIC_RELAXED); }
// Accepts null, so the result of a failed hdl_dev lookup can be passed straight in and comes out
// as "not open".
static int dev_open(const qzrg_dev_t *dev) { return dev && dev->sys_mutex; }

// The open capture handles. A handle is looked up here before it is read, so
// a zero, closed or made-up one is refused (QZRHG_MSG_NOT_INITED) unread.
static std::mutex handles_mutex;
static std::vector<qzrg_dev_t *> open_handles;

// Compares the number with the stored pointers and never dereferences it. Handle 0 matches nothing
// because null is never added, which leaves 0 free to mean the legacy device in QZRG_usb_epsize
// and QZRG_FlushTimeOut.
static qzrg_dev_t *hdl_dev(uint64_t hdl) {
  std::lock_guard<std::mutex> g(handles_mutex);
  for (qzrg_dev_t *dev : open_handles)
    if ((uint64_t)(uintptr_t)dev == hdl) return dev;
  return NULL;
}

static int add_handle(qzrg_dev_t *dev) {
  std::lock_guard<std::mutex> g(handles_mutex);
  // The exception is turned into a 0 result here because the caller, QZRG_Init, is a C export and
  // its own callers may not be able to handle a C++ exception.
  try {
    open_handles.push_back(dev);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  return 1;
}

static void remove_handle(qzrg_dev_t *dev) {
  std::lock_guard<std::mutex> g(handles_mutex);
  // A pointer that is not in the list leaves the list unchanged.
  open_handles.erase(std::remove(open_handles.begin(), open_handles.end(), dev), open_handles.end());
}
// The lower layer takes time-outs as int. Without the clamp 0xFFFFFFFF would turn into -1; with it
// the wait becomes 2147483647 ms.
static int clamp_ms(DWORD ms) { return ms > (DWORD)INT_MAX ? INT_MAX : (int)ms; }

// Wipes the whole record, so it must not run on an open device: the lock handle and the USB state
// would be lost without being closed.
static void dev_init_def(qzrg_dev_t *dev) {
  memset(dev, 0, sizeof *dev);
  fuqzr_init_def(&dev->fuqzr);
  dev->start_ime_out = CAP_START_TO_DEF;
}

// Reads the device's serial number string as a decimal number.
static int serial_number(const char *s, uint64_t *out) {
  // An empty string is refused rather than read as serial 0.
  if (!*s) return -1;
  uint64_t v = 0;
  for (; *s; s++) {
    // The limit is tested before the multiplication, so v * 10 + 9 still fits in 64 bits. One
    // stray character refuses the whole string: "0042" gives 42, "12A" gives -1 and leaves *out
    // alone.
    if (*s < '0' || *s > '9' || v > (UINT64_MAX - 9) / 10) return -1;
    v = v * 10 + (uint64_t)(*s - '0');
  }
  *out = v;
  return 0;
}

// The function that a device id names in enum_ctx, or -1. Serial ids are
// probed in the legacy device's function record, so they fail while it is open.
static int find_func_l(uint32_t device_id) {
  UsbEnumCtx_t *ctx = enum_ctx;
  // Small ids are split by position in the enumeration: id 6 is device 1, function 2. No device is
  // opened for this, so the id is good only for the enumeration it came from.
  if (device_id <= CAP_MAX_DEV_ID) {
    for (int i = 0; i < ctx->nFuncFound; i++)
      if ((uint32_t)ctx->Funcs[i].DevNo == device_id / 4 && (uint32_t)ctx->Funcs[i].DevFuncNo == device_id % 4)
        return i;
    return -1;
  }
  // The low two bits are the function and the rest is the serial: id 1202 gives function 2, serial
  // 300. A serial below 64 yields an id of at most 255 and is therefore taken as a device number
  // above.
  const int f = (int)(device_id % 4);
  const uint64_t s = device_id >> 2;
  fuqzr_t *probe = &l_dev.fuqzr;
  for (int i = 0; i < ctx->nFuncFound; i++) {
    if (ctx->Funcs[i].DevFuncNo != f) continue;
    // The serial string is read from an opened function, so each candidate is opened, compared and
    // closed again. One that fails to open or has a non-decimal serial is skipped with a warning,
    // and the search goes on.
    int rc = fuqzr_open(probe, ctx, i);
    if (rc) {
      CAP_WNG("func #%d fail to open for id check rc %d\n", i, rc);
      continue;
    }
    uint64_t serial = 0;
    int ok = serial_number(probe->SerialNoStr, &serial) == 0;
    if (!ok) CAP_WNG("func #%d fail to get id from serial str %s\n", i, probe->SerialNoStr);
    rc = fuqzr_close(probe);
    if (rc) CAP_WNG("func #%d close after id check rc %d\n", i, rc);
    // The match is already closed again at this point; qzrg_open opens it a second time, into the
    // record of the device being made.
    if (ok && serial == s) return i;
  }
  return -1;
}

// Opens the function that device_id names into dev: the function, then its
// owned lock, then the interface claim. The caller holds api_mutex.
static int qzrg_open(qzrg_dev_t *dev, uint32_t device_id) {
  std::lock_guard<std::mutex> g(enum_mutex);
  // A list that already holds functions is reused, so ids handed out by Cap_API_Enum_Devices still
  // point at the same entries here. A new search runs when the context is missing, as after a
  // successful open, or empty. Its return value is not used; the test below looks at what was
  // found.
  if (!enum_ctx || enum_ctx->nFuncFound == 0) enum_run_l();
  if (!enum_ctx || enum_ctx->nFuncFound == 0) return LOGGED(QZRHG_MSG_USB_INIT_FAIL);
  int func_no = find_func_l(device_id);
  if (func_no < 0) return LOGGED(QZRHG_MSG_ID_NOT_PRESENT);
  if (fuqzr_open(&dev->fuqzr, enum_ctx, func_no)) return LOGGED(QZRHG_MSG_USB_OPEN_FAIL);
  fuqzr_get_str_id(&dev->fuqzr, dev->str_id, (int)sizeof dev->str_id);
  // The lock is named after the device's own id string, so openers of the same function compete
  // for the same name. It is taken before the claim, and a failure undoes the open above.
  dev->sys_mutex = osal_psysmutex_open(dev->str_id, 1);
  if (!dev->sys_mutex) {
    CAP_ERR("dev %s sys mutex %s acquire fail already used ?\n", dev->str_id, dev->str_id);
    fuqzr_close(&dev->fuqzr);
    return LOGGED(QZRHG_MSG_FUNC_SYS_MUTEX);
  }
  API_DBG("dew %s system lock owned\n", dev->str_id);
  if (fuqzr_claim(&dev->fuqzr)) {
    // Undo in reverse order. sys_mutex must go back to null because dev_open reads it as the sign
    // of an open device. enum_ctx stays global on this path, so the next open can use it again.
    osal_psysmutex_close(dev->sys_mutex);
    dev->sys_mutex = NULL;
    fuqzr_close(&dev->fuqzr);
    return LOGGED(QZRHG_MSG_USB_CLAIM_FAIL);
  }
  API_DBG("dew %s claimed usb function\n", dev->str_id);
  // Cleared only after the last step that can fail. From here qzrg_close frees the context, and
  // the next enumeration allocates its own instead of releasing one that an open device still
  // uses.
  enum_ctx = NULL;  // the device owns it now
  return 0;
}

// Closes an open device: the function, its enumeration context, its lock.
// The caller holds api_mutex.
static void qzrg_close(qzrg_dev_t *dev) {
  // Fetched before fuqzr_close, so the pointer is at hand whatever that call does to the record.
  // The context itself is released afterwards, once the function opened from it is closed.
  UsbEnumCtx_t *ctx = dev->fuqzr.usb_func.enum_ctx;
  fuqzr_close(&dev->fuqzr);
  if (ctx) {
    UsbEnumCtx_Release(ctx);
    free(ctx);
  }
  // The lock goes last, so another opener cannot get it while the USB function is still being
  // closed.
  osal_psysmutex_close(dev->sys_mutex);
  dev->sys_mutex = NULL;
  set_dev_state(dev, qzrg_dev_state_off);
  API_DBG("dew %s closed\n", dev->str_id);
}

// Holds api_mutex for the check alone. The stream calls then run without it, so a long grab does
// not hold up opening or closing other handles.
static int legacy_open(void) {
  std::lock_guard<std::mutex> g(api_mutex);
  return g_inited;
}

static int dev_start(qzrg_dev_t *dev, DWORD start_to, DWORD buf_size) {
  if (!dev_open(dev)) return QZRHG_MSG_NOT_INITED;
  // Clears the low ten bits: 5000 becomes 4096, while 1023 becomes 0 and is refused. 0x7FFFFFFF
  // rounds down to the accepted maximum, and from 0x80000000 up the size is refused because it
  // would not fit the grab's int length.
  const uint32_t size = buf_size & ~1023u;
  if (size < 1024 || size > CAP_MAX_BUF_SIZE) return LOGGED(QZRHG_MSG_BUF_SIZE);
  // A refused start leaves the running stream's settings as they are.
  if (dev_state(dev) != qzrg_dev_state_off) return LOGGED(QZRHG_MSG_STATE_OFF);
  if (size != buf_size)
    CAP_ERR("dev %s provided buffer %d size is not 1KB align capture will be trunc down to %d\n", dev->str_id,
            (int)buf_size, (int)size);
  dev->start_ime_out = start_to;
  // The clamped copy is the one handed to the USB layer; start_ime_out keeps the caller's value as
  // given.
  dev->fuqzr.grab_start_time_out = clamp_ms(start_to);
  dev->buf_size = size;
  // Runs before the board is told to stream. Its result goes to the debug log alone: a failed
  // flush does not prevent the start.
  int rc = fuqzr_bulk_flush(&dev->fuqzr, 1);
  API_DBG("dew %s flush return %d\n", dev->str_id, rc);
  if (fuqzr_bulk_start(&dev->fuqzr, 0, 0)) return LOGGED(QZRHG_MSG_BULK_START);
  // Set after the start request succeeded, so a failed start leaves the device off and it can be
  // started again.
  set_dev_state(dev, qzrg_dev_state_started);
  return 0;
}

// Maps the results of fuqzr_grab_one to public codes. UQZR_GRAB_OK is handled by the caller and
// must not be passed in, since it would fall into the default as an error.
static int grab_code(int rc) {
  switch (rc) {
    case UQZR_GRAB_OFF_SYNC: return QZRHG_MSG_BULK_SYNC;
    case UQZR_GRAB_BUF_SZ: return QZRHG_MSG_BULK_SIZE;
    case UQZR_GRAB_TIME_OUT: return QZRHG_MSG_BULK_TIME_OUT;
    case UQZR_GRAB_IO_ERR: return QZRHG_MSG_BULK_IO_ERR;
    default: return QZRHG_MSG_BULK_OTHER;
  }
}

// Shared by the legacy and the handle grab. With log at 0 a failure is returned without entering
// the ring, so failed grabs on a handle do not push out older entries or change what
// Cap_API_GetErrorText reports.
static int dev_grab(qzrg_dev_t *dev, uint32_t *used, void *data, int log) {
  if (used) *used = 0;
  int code;
  if (!dev_open(dev)) {
    code = QZRHG_MSG_NOT_INITED;
  } else if (dev_state(dev) == qzrg_dev_state_off) {
    code = QZRHG_MSG_STATE_OFF;
  } else {
    uint32_t glen = 0;
    // The length passed is buf_size, not a size given with this call, so data must have room for
    // the full rounded size from dev_start.
    int rc = fuqzr_grab_one(&dev->fuqzr, data, (int)dev->buf_size, &glen);
    // The byte count is passed on for failed grabs too, so a nonzero count alone does not mean
    // success.
    if (used) *used = glen;
    if (rc == UQZR_GRAB_OK) return 0;
    code = grab_code(rc);
  }
  return log ? LOGGED(code) : code;
}

static int dev_stop(qzrg_dev_t *dev, DWORD stop_to) {
  if (!dev_open(dev)) return QZRHG_MSG_NOT_INITED;
  if (dev_state(dev) == qzrg_dev_state_off) return LOGGED(QZRHG_MSG_STATE_STREAMING);
  // Only a negative result counts as failure. In that case the state is left as it was, so the
  // caller can try the stop again.
  if (fuqzr_bulk_stop_timed(&dev->fuqzr, clamp_ms(stop_to)) < 0) return LOGGED(QZRHG_MSG_BULK_STOP);
  set_dev_state(dev, qzrg_dev_state_off);
  return 0;
}

// The ring entry that gives a failed flush its text.
static int flush_code(int rc) {
  switch (rc) {
    case -1:
    case -3: return QZRHG_MSG_BULK_IO_ERR;
    case -2: return QZRHG_MSG_BULK_TIME_OUT;
    default: return QZRHG_MSG_BULK_STOP;
  }
}

static int dev_flush(qzrg_dev_t *dev) {
  if (!dev_open(dev)) return LOGGED(QZRHG_MSG_NOT_INITED);
  // A flush needs a stopped stream: one started by dev_start must go through dev_stop first.
  if (dev_state(dev) != qzrg_dev_state_off) return LOGGED(QZRHG_MSG_STATE_STREAMING);
  int rc = fuqzr_bulk_flush(&dev->fuqzr, 1);
  // Callers read the text of a failure from the ring: it must be this one.
  if (rc) LOGGED(flush_code(rc));
  return rc;
}

static int dev_board_id(qzrg_dev_t *dev, uint32_t *id) {
  char cfg[1024];
  // An empty configuration text is treated like a failed read, so the parser below is given text
  // only when some was returned.
  if (fuqzr_get_dev_cfg(&dev->fuqzr, cfg, (int)sizeof cfg) <= 0) return LOGGED(QZRHG_CFG_GET_FAIL);
  int v;
  if (fuqzrcfg_get_id(&dev->fuqzr, cfg, &v)) return LOGGED(QZRHG_CFG_FORMAT);
  if (id) *id = (uint32_t)v;  // -1 (no keyword) is 0xFFFFFFFF
  return 0;
}

// ---- capture contract ---------------------------------------------------------

extern "C" {

QZRL_CAP_EXPORT DWORD Cap_API_GetVersion(DWORD *pdwVersion, char *StrInfo) {
  if (pdwVersion) *pdwVersion = CAP_API_VERSION;
  if (StrInfo) {
    // All 256 bytes are cleared first, so nothing from the caller's old buffer remains behind the
    // date, which takes 12 bytes with its terminator.
    memset(StrInfo, 0, CAP_API_STR_INFO_LEN);
    memcpy(StrInfo, CAP_BUILD_DATE, sizeof CAP_BUILD_DATE);
  }
  return 0;
}

QZRL_CAP_EXPORT DWORD Cap_API_GetBuildInfo(DWORD *pdwVersion, char *StrInfo) {
  if (pdwVersion) *pdwVersion = CAP_API_VERSION;
  if (StrInfo) memcpy(StrInfo, cap_build_info, sizeof cap_build_info);
  return 0;
}

QZRL_CAP_EXPORT DWORD Cap_API_GetErrorText(char *strError) {
  // Unbounded copy: the caller's buffer must hold the longest text. With the limit of 82
  // characters that is 83 bytes.
  if (strError) strcpy(strError, qzrhg_err_msg(qzrhg_last_error()));
  return 0;
}

QZRL_CAP_EXPORT DWORD Cap_API_Enum_Devices(DWORD dwDeviceIDArraySize, BYTE *pcDeviceIDArray,
                                           DWORD *pdwNumDevicesFound) {
  std::lock_guard<std::mutex> g(enum_mutex);
  // Warning and error bits do not fail the call; only a missing context does. The result stays in
  // enum_ctx, where a following open looks up the ids returned here.
  enum_run_l();
  if (!enum_ctx) return LOGGED(QZRHG_MSG_USB_INIT_FAIL);
  const DWORD n = (DWORD)enum_ctx->nFuncFound;
  // This is the number found, not the number stored: with five functions and room for two ids, two
  // are written and the count is 5, which tells the caller to come back with a larger array.
  if (pdwNumDevicesFound) *pdwNumDevicesFound = n;
  for (DWORD i = 0; pcDeviceIDArray && i < n && i < dwDeviceIDArraySize; i++)
    pcDeviceIDArray[i] = (BYTE)(enum_ctx->Funcs[i].DevNo * 4 + enum_ctx->Funcs[i].DevFuncNo);
  return 0;
}

QZRL_CAP_EXPORT DWORD Cap_API_Init(DWORD dwDeviceID, DWORD *pdwStreamIDs, DWORD *pdwStreamCount) {
  std::lock_guard<std::mutex> g(api_mutex);
  if (g_inited) return LOGGED(QZRHG_MSG_ALREADY_INITED);
  if (pdwStreamCount) *pdwStreamCount = 1;
  // The query form ends here with success but without opening anything, so g_inited stays 0 and a
  // second call with an array is needed. The check for an open device comes first, so a query on
  // an open device fails.
  if (!pdwStreamIDs) return 0;
  pdwStreamIDs[0] = 0;
  // Done on each open, so time-outs set in an earlier session do not carry over. It is allowed
  // here because g_inited was found to be 0 under the same lock.
  dev_init_def(&l_dev);
  int rc = qzrg_open(&l_dev, dwDeviceID);
  if (rc == 0) g_inited = 1;
  return (DWORD)rc;
}

QZRL_CAP_EXPORT DWORD Cap_API_Fini(void) {
  std::lock_guard<std::mutex> g(api_mutex);
  if (!g_inited) return LOGGED(QZRHG_MSG_NOT_INITED);
  qzrg_close(&l_dev);
  g_inited = 0;
  return 0;
}

QZRL_CAP_EXPORT DWORD Cap_API_Start(DWORD, DWORD dwStartTimeOut, DWORD dwBufferSize) {
  if (!legacy_open()) return LOGGED(QZRHG_MSG_NOT_INITED);
  return (DWORD)dev_start(&l_dev, dwStartTimeOut, dwBufferSize);
}

QZRL_CAP_EXPORT DWORD Cap_API_GrabFromStream(DWORD, DWORD *pdwBytesUsed, BYTE *pcRawBuffer) {
  // Cleared before the check, so the count is also 0 when the device is not open.
  if (pdwBytesUsed) *pdwBytesUsed = 0;
  if (!legacy_open()) return LOGGED(QZRHG_MSG_NOT_INITED);
  return (DWORD)dev_grab(&l_dev, pdwBytesUsed, pcRawBuffer, 1);
}

QZRL_CAP_EXPORT DWORD Cap_API_Stop(DWORD, DWORD dwStopTimeOut) {
  if (!legacy_open()) return LOGGED(QZRHG_MSG_NOT_INITED);
  return (DWORD)dev_stop(&l_dev, dwStopTimeOut);
}

QZRL_CAP_EXPORT DWORD Cap_API_GetStreamState(DWORD, DWORD *pdwStreamState) {
  if (!legacy_open()) return LOGGED(QZRHG_MSG_NOT_INITED);
  if (pdwStreamState) *pdwStreamState = (DWORD)dev_state(&l_dev);
  return 0;
}

QZRL_CAP_EXPORT DWORD Cap_API_GetGrabTimeOut(DWORD, DWORD *pdwGrabTimeOutMs) {
  if (!legacy_open()) return LOGGED(QZRHG_MSG_NOT_INITED);
  API_DBG("dew %s get grab time out %d\n", l_dev.str_id, l_dev.fuqzr.grab_time_out);
  if (pdwGrabTimeOutMs) *pdwGrabTimeOutMs = (DWORD)l_dev.fuqzr.grab_time_out;
  return 0;
}

QZRL_CAP_EXPORT DWORD Cap_API_SetGrabTimeOut(DWORD, DWORD dwGrabTimeOutMs) {
  if (!legacy_open()) return LOGGED(QZRHG_MSG_NOT_INITED);
  // Stored clamped, so Cap_API_GetGrabTimeOut may return less than was set: 0xFFFFFFFF reads back
  // as 2147483647.
  l_dev.fuqzr.grab_time_out = clamp_ms(dwGrabTimeOutMs);
  API_DBG("dew %s grab time out %d\n", l_dev.str_id, l_dev.fuqzr.grab_time_out);
  return 0;
}

QZRL_CAP_EXPORT DWORD Cap_API_get_board_id(uint32_t *id) {
  // Unlike the stream calls, this holds api_mutex throughout, so the legacy device cannot be
  // closed while its configuration is being read.
  std::lock_guard<std::mutex> g(api_mutex);
  if (!g_inited) return LOGGED(QZRHG_MSG_NOT_INITED);
  return (DWORD)dev_board_id(&l_dev, id);
}

// The result is a count, not an error code. With no properties, the get and set calls below refuse
// any index.
QZRL_CAP_EXPORT DWORD Cap_API_GetNumProperties(void) { return 0; }

QZRL_CAP_EXPORT DWORD Cap_API_GetProperty(DWORD, CAPTURE_PLATFORM_PROPERTY *) {
  return LOGGED(QZRHG_MSG_NOT_SUPORTED);
}

QZRL_CAP_EXPORT DWORD Cap_API_SetProperty(DWORD, CAPTURE_PLATFORM_PROPERTY *) {
  return LOGGED(QZRHG_MSG_NOT_SUPORTED);
}

QZRL_CAP_EXPORT DWORD Cap_API_SendFrame(DWORD, BYTE *, DWORD, DWORD) { return LOGGED(QZRHG_MSG_NOT_SUPORTED); }

QZRL_CAP_EXPORT DWORD Cap_API_StartWithGrabCallback(DWORD, DWORD, DWORD, P_CAPTURE_API_GRAB_CALLBACK) {
  return LOGGED(QZRHG_MSG_NOT_SUPORTED);
}

// ---- capture handles -----------------------------------------------------------

QZRL_CAP_EXPORT int QZRG_Init(uint32_t dev_id, uint64_t *hdl) {
  // Refused before a device is opened, because without the handle the caller could never close it
  // again.
  if (!hdl) return LOGGED(QZRHG_MSG_LAST);  // nowhere to hand a device
  *hdl = 0;
  qzrg_dev_t *dev = (qzrg_dev_t *)malloc(sizeof *dev);
  if (!dev) return LOGGED(QZRHG_MSG_MEM_ALLOC);
  dev_init_def(dev);
  int rc;
  {
    std::lock_guard<std::mutex> g(api_mutex);
    rc = qzrg_open(dev, dev_id);
  }
  // The device is listed only after it has opened fully, so lookups do not find a half-made one.
  // If the list cannot grow, the device is closed again under a fresh hold of api_mutex, as
  // qzrg_close requires.
  if (rc == 0 && !add_handle(dev)) {
    std::lock_guard<std::mutex> g(api_mutex);
    qzrg_close(dev);
    rc = LOGGED(QZRHG_MSG_MEM_ALLOC);
  }
  if (rc) {
    free(dev);
    return rc;
  }
  *hdl = (uint64_t)(uintptr_t)dev;
  return 0;
}

QZRL_CAP_EXPORT int QZRG_Fini(uint64_t hdl) {
  std::lock_guard<std::mutex> g(api_mutex);
  // The lookup is made under api_mutex, so of two calls closing the same handle the second no
  // longer finds it and gets QZRHG_MSG_NOT_INITED.
  qzrg_dev_t *dev = hdl_dev(hdl);
  if (!dev_open(dev)) return QZRHG_MSG_NOT_INITED;
  // Unlisted before the memory is freed, so a later call with this handle fails the lookup instead
  // of reaching freed memory.
  remove_handle(dev);
  qzrg_close(dev);
  free(dev);
  return 0;
}

QZRL_CAP_EXPORT int QZRG_Start(uint64_t hdl, DWORD dwStartTimeOut, DWORD dwBufferSize) {
  return dev_start(hdl_dev(hdl), dwStartTimeOut, dwBufferSize);
}

QZRL_CAP_EXPORT int QZRG_GrabFromStream(uint64_t hdl, uint32_t *grab_size, void *data) {
  return dev_grab(hdl_dev(hdl), grab_size, data, 0);
}

QZRL_CAP_EXPORT int QZRG_Stop(uint64_t hdl, DWORD dwStopTimeOut) { return dev_stop(hdl_dev(hdl), dwStopTimeOut); }

QZRL_CAP_EXPORT int QZRG_dev_stop(uint64_t hdl) { return dev_flush(hdl_dev(hdl)); }

QZRL_CAP_EXPORT int QZRG_get_board_id(uint64_t hdl, uint32_t *id) {
  qzrg_dev_t *dev = hdl_dev(hdl);
  if (!dev_open(dev)) return QZRHG_MSG_NOT_INITED;
  return dev_board_id(dev, id);
}

QZRL_CAP_EXPORT const char *QZRG_GetErrorText(int err_code) { return qzrhg_err_msg(err_code); }

QZRL_CAP_EXPORT int QZRG_usb_epsize(uint64_t hdl, uint32_t *pSize) {
  if (pSize) *pSize = 0;
  qzrg_dev_t *dev = hdl_dev(hdl);
  // hdl_dev returns null both for 0 and for an unknown handle, so the number itself is tested: 0
  // selects the legacy device, while an unknown handle falls through to the error below.
  if (!hdl) {
    std::lock_guard<std::mutex> g(api_mutex);
    if (!g_inited) return LOGGED(QZRHG_MSG_NOT_INITED);
    if (pSize) *pSize = (uint32_t)l_dev.fuqzr.grab_ep.max_pack_sz;
    return 0;
  }
  if (!dev_open(dev)) return QZRHG_MSG_NOT_INITED;
  if (pSize) *pSize = (uint32_t)dev->fuqzr.grab_ep.max_pack_sz;
  return 0;
}

QZRL_CAP_EXPORT int QZRG_FlushTimeOut(uint64_t hdl, uint32_t ms) {
  qzrg_dev_t *dev = hdl_dev(hdl);
  if (!hdl) {
    std::lock_guard<std::mutex> g(api_mutex);
    if (!g_inited) return LOGGED(QZRHG_MSG_NOT_INITED);
    // Clamped like the other time-outs and kept in the device record, so opening the legacy device
    // again resets it.
    fuqzr_set_flush_timeout(&l_dev.fuqzr, clamp_ms(ms));
    return 0;
  }
  if (!dev_open(dev)) return QZRHG_MSG_NOT_INITED;
  fuqzr_set_flush_timeout(&dev->fuqzr, clamp_ms(ms));
  return 0;
}

QZRL_CAP_EXPORT int QZRG_SetLogger(void *arg, qzrg_log_fct_t logger) {
  std::lock_guard<std::mutex> g(api_mutex);
  // One message before and one after the switch, so the logs show both that it began and that it
  // was completed.
  CAP_ERR("to set new logger %p setup  arg %p\n", reinterpret_cast<void *>(logger), arg);
  cap_log_set(logger, arg);
  CAP_ERR("New logger %p is active with arg %p\n", reinterpret_cast<void *>(logger), arg);
  return 0;
}

QZRL_CAP_EXPORT int QZRG_SetDbgLogger(void *arg, qzrg_dbglog_fct_t logger) {
  std::lock_guard<std::mutex> g(api_mutex);
  CAP_ERR("to set new logger %p setup  arg %p\n", reinterpret_cast<void *>(logger), arg);
  cap_dbglog_set(logger, arg);
  CAP_ERR("New logger %p is active with arg %p\n", reinterpret_cast<void *>(logger), arg);
  return 0;
}

QZRL_CAP_EXPORT int QZRG_WngLogSet(uint32_t state) {
  std::lock_guard<std::mutex> g(api_mutex);
  return (int)cap_wng_set(state);
}

QZRL_CAP_EXPORT int QZRG_EnableDbg(uint32_t mod_mask) {
  std::lock_guard<std::mutex> g(api_mutex);
  return (int)cap_dbg_set(mod_mask);
}

// ---- frame helpers --------------------------------------------------------------

}  // extern "C"

// Buffer buf_no of a transfer that passes the full header check.
static int locate(const void *buf, uint32_t buf_len, unsigned buf_no, uqzr_buf_loc_t *loc) {
  // The full check comes first because the buffer count and the descriptors are read from the
  // transfer itself and mean nothing in a damaged header.
  if (!buf || uqzr_chk_fheader(buf, buf_len, 1) != UQZR_HDR_OK) return LOGGED(QZRHG_MSG_BAD_BXHDR);
  uint32_t n_buffers;
  // Copied bytewise, so the caller's buffer needs no particular alignment.
  memcpy(&n_buffers, (const uint8_t *)buf + UQZR_OFF_N_BUFFERS, 4);
  // With three buffers, 0 to 2 are accepted; a header that counts none refuses every number.
  if (buf_no >= n_buffers) return LOGGED(QZRHG_MSG_BUF_NO_RANGE);
  if (uqzr_buf_locate(buf, buf_no, loc)) return LOGGED(QZRHG_MSG_HDR_VERSION);
  return 0;
}

extern "C" {

QZRL_CAP_EXPORT int QZRG_get_buffer(void *buf, uint32_t buf_len, unsigned buf_no, void **obuf, uint32_t *olen) {
  // Cleared up front, so a failure leaves a null pointer and length 0. The offset variants below
  // leave their outputs untouched on failure instead.
  if (obuf) *obuf = NULL;
  if (olen) *olen = 0;
  uqzr_buf_loc_t loc;
  int rc = locate(buf, buf_len, buf_no, &loc);
  if (rc) return rc;
  // Points into the caller's transfer without copying, so it is valid only as long as that memory
  // is, and until the next grab overwrites it.
  if (obuf) *obuf = (uint8_t *)buf + loc.data_off;
  if (olen) *olen = loc.data_len;
  return 0;
}

QZRL_CAP_EXPORT int QZRL_nb_buffers(const void *buf, uint32_t buf_len, uint32_t *nb_buffers) {
  if (!buf || uqzr_chk_fheader(buf, buf_len, 1) != UQZR_HDR_OK) return LOGGED(QZRHG_MSG_BAD_BXHDR);
  if (nb_buffers) memcpy(nb_buffers, (const uint8_t *)buf + UQZR_OFF_N_BUFFERS, 4);
  return 0;
}

QZRL_CAP_EXPORT int QZRL_get_buffer_offset(const void *buf, uint32_t buf_len, unsigned buf_no, uint32_t *offset,
                                           uint32_t *olen) {
  return QZRL_get_buffer_and_meta(buf, buf_len, buf_no, offset, olen, NULL, NULL);
}

QZRL_CAP_EXPORT int QZRL_get_buffer_and_meta(const void *buf, uint32_t buf_len, unsigned buf_no, uint32_t *offset,
                                             uint32_t *olen, uint32_t *meta_off, uint32_t *meta_len) {
  uqzr_buf_loc_t loc;
  int rc = locate(buf, buf_len, buf_no, &loc);
  if (rc) return rc;
  if (offset) *offset = loc.data_off;
  if (olen) *olen = loc.data_len;
  if (meta_off) *meta_off = loc.meta_off;
  if (meta_len) *meta_len = loc.meta_len;
  return 0;
}

// There is no length argument and no full header check here: the caller must supply at least the
// header fields read below.
QZRL_CAP_EXPORT int QZRL_get_buf_info(const void *buf, unsigned buf_no, uint32_t *offset) {
  if (!buf) return LOGGED(QZRHG_MSG_BAD_BXHDR);
  uint32_t ver, n_buffers;
  memcpy(&ver, (const uint8_t *)buf + UQZR_OFF_VER, 4);
  memcpy(&n_buffers, (const uint8_t *)buf + UQZR_OFF_N_BUFFERS, 4);
  // Tested before the range, because the descriptor size and the limit of 8 used below apply to
  // version 2 alone.
  if (UQZR_VER_MAJOR(ver) != 2) return LOGGED(QZRHG_MSG_HDR_VERSION);
  // The header has room for 8 descriptors, whatever count it claims.
  if (buf_no >= n_buffers || buf_no >= UQZR_V2_MAX_BUFS) return LOGGED(QZRHG_MSG_BUF_NO_RANGE);
  // The offset counts from the start of the header; buffer 0 lies at UQZR_OFF_BUFFERS and each
  // further one UQZR_BUF_DESC_SZ bytes later.
  if (offset) *offset = UQZR_OFF_BUFFERS + UQZR_BUF_DESC_SZ * buf_no;
  return 0;
}

QZRL_CAP_EXPORT int QZRL_dev_stop(void) {
  {
    // The inner block releases the lock before the flush, which may wait for its time-out, so
    // other calls that need api_mutex are not held up meanwhile.
    std::lock_guard<std::mutex> g(api_mutex);
    if (!g_inited) return LOGGED(QZRHG_MSG_NOT_INITED);
  }
  return dev_flush(&l_dev);
}

}  // extern "C"

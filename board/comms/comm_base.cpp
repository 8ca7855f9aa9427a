// Common base of the comms library: error history, loggers, comms lock,
// KEY=value parsing, communication types and the contract's common exports.
#include "comm_base.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "hc_clt.h"
#include "qzr_cmsg.h"

// Holds the state that the protocol units share and the exports built on it. Errors pass through
// COMM_REPORT, which writes a line through the installed logger and stores the code in a ring that
// QZRL_COMMS_Get_Error_Text reads back. Separate mutexes guard the ring, the logger settings,
// client start-up and the comms lock itself, so an error can be reported while the comms lock is
// held. The board-server client is started on demand by comm_client_start and shut down when the
// library unloads.
#define ERR_HISTORY 128

static const char *const gc_comm_names[] = {"PLATFORM",    "CCI",   "V2W8",   "SEC_CCI",
                                            "CCIWIN",      "I2C_INDEXED", "SPISB", "CCI_24",
                                            "I3C_CCI",     "I3C_V2W8"};
static const int gc_comm_count = (int)(sizeof(gc_comm_names) / sizeof(gc_comm_names[0]));
static const char gc_display_string[] = "QZRL-W64";
static const uint32_t gc_version = 0x000301B2;
// Compared by the grabber library after "core=": keep the field's form.
static const char gc_build_info[] =
    "Apr 26 2021-19:31:14 GIT core=v3.1b2-0-g7fcacef OSAL=v3.1b0-0-g0b78f35 "
    "HSRV=v3.0b3-0-g45e78ab QZRCOM=v3.1b2-0-g61ce36f";

extern "C" {
QZRL_COMMS_API int g_sec_check = -1;
}

// Several threads record errors at once: the ring is guarded.
static pthread_mutex_t err_lock = PTHREAD_MUTEX_INITIALIZER;
// The newest code sits at err_code_head % ERR_HISTORY. The head moves before the store, so the
// first error lands in slot 1 and the 128th in slot 0; wrapping of the unsigned head does no harm
// because 128 divides its range.
static int err_code_history[ERR_HISTORY];
static unsigned err_code_head;

static pthread_mutex_t comms_lock = PTHREAD_MUTEX_INITIALIZER;

// Logger settings: changed under the comms lock, read by any thread (which
// may itself hold the comms lock), so they have their own small lock.
static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
static qzr_comm_logger_t g_logger;
static void *g_logger_ctx;
static std::atomic<int> _comm_log_ctrl{3};
static qzr_comm_logger_t g_script_logger;
static void *g_script_ctx;
static std::atomic<uint32_t> g_script_ctrl{0};

static pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;
static std::atomic<int> comm_inited{0};

const char *comm_err_text(int code) { return cmsg_get_errstring(code); }

void log_error(int code) {
  pthread_mutex_lock(&err_lock);
  err_code_head++;
  err_code_history[err_code_head % ERR_HISTORY] = code;
  pthread_mutex_unlock(&err_lock);
}

// Reading does not consume the entry: repeated calls give the same code until another error is
// recorded. Before the first error this is 0.
static int last_error(void) {
  pthread_mutex_lock(&err_lock);
  int c = err_code_history[err_code_head % ERR_HISTORY];
  pthread_mutex_unlock(&err_lock);
  return c;
}

// Copies function and context as a pair, so a change in another thread cannot mix the old one with
// the new. The callback then runs without log_lock, and may itself log.
static void logger_get(qzr_comm_logger_t *l, void **ctx) {
  pthread_mutex_lock(&log_lock);
  *l = g_logger;
  *ctx = g_logger_ctx;
  pthread_mutex_unlock(&log_lock);
}

static void log_text(qzr_comm_logger_t l, void *ctx, const char *txt) {
  if (l)
    l(ctx, txt);
  else
    fputs(txt, stderr);
}

void _com_logger(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Longer text is cut to 1023 characters plus the terminator.
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  qzr_comm_logger_t l;
  void *ctx;
  logger_get(&l, &ctx);
  log_text(l, ctx, buf);
}

int comm_log_ctrl(void) { return _comm_log_ctrl.load(); }

int comm_script_log_on(void) { return (g_script_ctrl.load() & 1) != 0; }

void comm_script_log(const char *line) {
  pthread_mutex_lock(&log_lock);
  qzr_comm_logger_t l = g_script_logger;
  void *ctx = g_script_ctx;
  pthread_mutex_unlock(&log_lock);
  if (l)
    l(ctx, line);
  else
    fputs(line, stdout);
}

// Callers get no result, so a failed lock ends the process rather than letting them go on
// unguarded.
void comm_get_lock(void) {
  int rc = pthread_mutex_lock(&comms_lock);
  if (rc != 0) {
    fprintf(stderr, "[E]COMM %s %d : comms lock fail %d\n", __func__, __LINE__, rc);
    abort();
  }
}

void comm_put_lock(void) {
  int rc = pthread_mutex_unlock(&comms_lock);
  if (rc != 0) {
    fprintf(stderr, "[E]COMM %s %d : comms unlock fail %d\n", __func__, __LINE__, rc);
    abort();
  }
}

int comm_client_start(void) {
  if (comm_inited.load(std::memory_order_acquire)) return 0;
  pthread_mutex_lock(&init_lock);
  int rc = 0;
  // Checked again under the lock: a thread that waited here while another ran g_init must not run
  // it a second time. The release store pairs with the acquire load above, so the fast path sees
  // the finished initialisation.
  if (!comm_inited.load(std::memory_order_relaxed)) {
    rc = g_init();
    comm_inited.store(1, std::memory_order_release);
  }
  pthread_mutex_unlock(&init_lock);
  return rc;
}

// Runs at library unload or process exit, and calls g_fini only if the client was started.
__attribute__((destructor)) static void comm_unload(void) {
  if (comm_inited.load()) g_fini();
}

// The table ends with a null pointer. An unknown key, a null text or an unreadable number stops
// the parse with 0x20024, but values from earlier arguments are already stored.
int _parse_args(comm_arg_t **table, uint32_t argc, char **argv) {
  for (uint32_t i = 0; i < argc; i++) {
    const char *txt = argv ? argv[i] : NULL;
    comm_arg_t *hit = NULL;
    const char *at = NULL;
    for (comm_arg_t **e = table; txt && e && *e; e++) {
      // The key may match anywhere in the text and the first table entry that matches wins. With
      // "ADDR=" listed ahead of "REGADDR=", the text "REGADDR=5" would set the former, so the
      // longer key must come first.
      at = strstr(txt, (*e)->ArgName);
      if (at) {
        hit = *e;
        break;
      }
    }
    if (!hit) {
      COMM_REPORT(0x20024);
      return 0x20024;
    }
    const char *v = at + strlen(hit->ArgName);
    unsigned int hx;
    int dv;
    // Hexadecimal is tried first because %d would read "0x1F" as 0 and stop at the x.
    if (sscanf(v, "0x%x", &hx) == 1) {
      *hit->ArgData = (int)hx;
    } else if (sscanf(v, "%d", &dv) == 1) {
      *hit->ArgData = dv;
    } else {
      COMM_REPORT(0x20024);
      return 0x20024;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- exports

extern "C" {

QZRL_COMMS_API int32_t QZRL_COMMS_Enum_Devices(uint32_t size, uint8_t *ids, uint32_t *count) {
  if (size) COMM_NEED(ids);
  comm_client_start();
  // Held over both calls so that the count belongs to this enumeration.
  get_main_lock();
  int rc = run_enum();
  int n = g_brd_count();
  put_main_lock();
  if (rc != 0) {
    COMM_REPORT(rc);
    return rc;
  }
  // Ids are 1-based positions. With three boards and size 2, ids receives 1 and 2 while count
  // still reports 3, so a call with size 0 can be used to ask for the number.
  for (uint32_t i = 0; i < size && i < (uint32_t)n; i++) ids[i] = (uint8_t)(i + 1);
  if (count) *count = (uint32_t)n;
  return 0;
}

QZRL_COMMS_API int32_t QZRL_COMMS_GetBuildInfo(uint32_t *version, char *txt) {
  if (version) *version = gc_version;
  // strncpy fills the rest with zeros, so txt must have room for 256 bytes although the text is
  // shorter.
  if (txt) strncpy(txt, gc_build_info, 256);
  return 0;
}

QZRL_COMMS_API int32_t QZRL_COMMS_Get_Display_String(char *txt) {
  COMM_NEED(txt);
  // sizeof counts the terminator, so 9 bytes are written.
  memcpy(txt, gc_display_string, sizeof(gc_display_string));
  return 0;
}

QZRL_COMMS_API int32_t QZRL_COMMS_Get_Error_Text(char *txt) {
  // A null pointer is itself reported, which makes 0x20024 the latest error.
  COMM_NEED(txt);
  strcpy(txt, cmsg_get_errstring(last_error()));
  return 0;
}

QZRL_COMMS_API int32_t QZRL_COMMS_Get_Num_Comms_Types(void) { return gc_comm_count; }

QZRL_COMMS_API int32_t QZRL_COMMS_Get_Comms_Type_String(uint32_t index, char *txt) {
  // With ten names, index 9 is the last one accepted.
  if (index >= (uint32_t)gc_comm_count) {
    COMM_REPORT(0x20026);
    return 0x20026;
  }
  COMM_NEED(txt);
  strcpy(txt, gc_comm_names[index]);
  return 0;
}

QZRL_COMMS_API uint32_t QZR_GetBoardId(uint64_t handle) {
  uint32_t id = 0;
  comm_get_lock();
  // The handle becomes a pointer only after a unit has found it in its list, and the comms lock
  // stays held while it is read. An unlisted handle, or one without a client, gives 0.
  if (vreg_handle_listed(handle) || i2c_handle_listed(handle) || spi_handle_listed(handle)) {
    const hc_cltinst_t *inst = (const hc_cltinst_t *)(uintptr_t)handle;
    if (inst->clt) id = (uint32_t)inst->clt->brd_id;
  }
  comm_put_lock();
  return id;
}

QZRL_COMMS_API int32_t QZR_SetCommLoggerContol(uint32_t ctrl) {
  comm_get_lock();
  _comm_log_ctrl.store((int)ctrl);
  comm_put_lock();
  return 0;
}

QZRL_COMMS_API int32_t QZR_SetCommLogger(void *ctx, qzr_comm_logger_t logger) {
  comm_get_lock();
  qzr_comm_logger_t old;
  void *old_ctx;
  logger_get(&old, &old_ctx);
  char buf[1024];
  snprintf(buf, sizeof(buf), "To chg logger %p arg %p to %p arg %p\n", (void *)old, old_ctx,
           (void *)logger, ctx);
  // The old logger hears of the change before it is replaced and the new one after. Both run with
  // the comms lock held, so a logger must not call an export that takes that lock.
  log_text(old, old_ctx, buf);
  pthread_mutex_lock(&log_lock);
  g_logger = logger;
  g_logger_ctx = ctx;
  pthread_mutex_unlock(&log_lock);
  snprintf(buf, sizeof(buf), "New logger %p arg %p active\n", (void *)logger, ctx);
  log_text(logger, ctx, buf);
  comm_put_lock();
  return 0;
}

QZRL_COMMS_API int32_t QZR_SetCommScriptLogger(uint32_t ctrl, qzr_comm_logger_t logger,
                                               void *ctx) {
  pthread_mutex_lock(&log_lock);
  g_script_logger = logger;
  g_script_ctx = ctx;
  pthread_mutex_unlock(&log_lock);
  // Stored after the logger, so a thread that sees logging newly switched on also finds the new
  // function and context.
  g_script_ctrl.store(ctrl);
  return 0;
}

}  // extern "C"

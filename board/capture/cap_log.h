// Message and debug loggers of the capture library, with the warning switch
// and the debug mask. Every unit of the library writes through these.
#ifndef CAP_LOG_H
#define CAP_LOG_H

#include <stdint.h>

#ifdef __FILE_NAME__
#define CAP_SRC __FILE_NAME__
#else
#define CAP_SRC __FILE__
#endif

#define CAP_DBG_API 0x1u
#define CAP_DBG_USB 0x10000u
#define CAP_LOG_MAX 1024

typedef void (*cap_log_fct_t)(void *arg, const char *text);
typedef void (*cap_dbglog_fct_t)(int module, void *arg, const char *text);

// Formats into at most CAP_LOG_MAX characters and hands the text to the
// installed logger, or writes it to standard error when none is installed.
void _cap_logger(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void _cap_dbg(int module, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A null function restores standard error.
void cap_log_set(cap_log_fct_t fct, void *arg);
void cap_log_get(cap_log_fct_t *fct, void **arg);
void cap_dbglog_set(cap_dbglog_fct_t fct, void *arg);
void cap_dbglog_get(cap_dbglog_fct_t *fct, void **arg);

// Both return the previous value.
uint32_t cap_wng_set(uint32_t state);
uint32_t cap_dbg_set(uint32_t mod_mask);
int cap_wng_on(void);
int cap_dbg_on(uint32_t module);

// "[E CAP] <file> <line> ..." always; warnings while on; debug per module.
#define CAP_ERR(fmt, ...) _cap_logger("[E CAP] %s %d " fmt, CAP_SRC, __LINE__, ##__VA_ARGS__)
#define CAP_WNG(fmt, ...) \
  do { if (cap_wng_on()) _cap_logger("[W CAP] %s %d " fmt, CAP_SRC, __LINE__, ##__VA_ARGS__); } while (0)
#define CAP_DBG_MOD(mod, fmt, ...) \
  do { if (cap_dbg_on(mod)) _cap_dbg((int)(mod), "[D CAP] %s %d " fmt, CAP_SRC, __LINE__, ##__VA_ARGS__); } while (0)
#define CAP_DBG(fmt, ...) CAP_DBG_MOD(CAP_DBG_USB, fmt, ##__VA_ARGS__)

#endif

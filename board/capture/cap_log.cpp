/*
 * Formats library messages into a fixed stack buffer and passes them to an installed callback, or
 * to standard error when there is none. One mutex keeps each callback paired with its argument,
 * while the warning switch and the debug mask are atomics read without it. Output first copies a
 * pair out through the getter, then calls it.
 */
#include "cap_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex log_lock;  // guards the logger pairs, never held while one runs
cap_log_fct_t log_fct;
void *log_arg;
cap_dbglog_fct_t dbg_fct;
void *dbg_arg;
std::atomic<uint32_t> wng_en{1};
std::atomic<uint32_t> dbg_en{0};
}  // namespace

void _cap_logger(const char *fmt, ...) {
  char text[CAP_LOG_MAX];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  cap_log_fct_t fct;
  void *arg;
  // The call below runs on this copy, after the lock is released, so a logger may itself call
  // cap_log_set without a deadlock.
  cap_log_get(&fct, &arg);
  if (fct)
    fct(arg, text);
  else
    fputs(text, stderr);
}

void _cap_dbg(int module, const char *fmt, ...) {
  char text[CAP_LOG_MAX];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  cap_dbglog_fct_t fct;
  void *arg;
  cap_dbglog_get(&fct, &arg);
  if (fct)
    fct(module, arg, text);
  else
    fputs(text, stderr);
}

void cap_log_set(cap_log_fct_t fct, void *arg) {
  std::lock_guard<std::mutex> g(log_lock);
  log_fct = fct;
  log_arg = fct ? arg : nullptr;
}

void cap_log_get(cap_log_fct_t *fct, void **arg) {
  std::lock_guard<std::mutex> g(log_lock);
  *fct = log_fct;
  *arg = log_arg;
}

void cap_dbglog_set(cap_dbglog_fct_t fct, void *arg) {
  std::lock_guard<std::mutex> g(log_lock);
  dbg_fct = fct;
  dbg_arg = fct ? arg : nullptr;
}

void cap_dbglog_get(cap_dbglog_fct_t *fct, void **arg) {
  std::lock_guard<std::mutex> g(log_lock);
  *fct = dbg_fct;
  *arg = dbg_arg;
}

uint32_t cap_wng_set(uint32_t state) { return wng_en.exchange(state); }
uint32_t cap_dbg_set(uint32_t mod_mask) { return dbg_en.exchange(mod_mask); }
int cap_wng_on(void) { return wng_en.load(std::memory_order_relaxed) != 0; }
// One shared bit is enough: a mask of 0x10001 lets both 0x1 and 0x10000 through.
int cap_dbg_on(uint32_t module) { return (dbg_en.load(std::memory_order_relaxed) & module) != 0; }

// Library-wide state of QZR_IP-w64: the message and debug loggers and their
// control words. The library starts no threads; the loggers are read under a
// small lock so a logger swap cannot tear while another thread logs.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "qzip_int.h"

namespace {
std::mutex log_mu;
qzrip_logger_t log_fct = nullptr, dbg_fct = nullptr;
void *log_arg = nullptr, *dbg_arg = nullptr;
uint32_t log_ctrl = 3, dbg_ctrl = 0;

void emit(bool dbg, const char *fmt, va_list ap) {
  char text[1024];
  vsnprintf(text, sizeof text, fmt, ap);
  qzrip_logger_t f;
  void *a;
  {
    std::lock_guard<std::mutex> g(log_mu);
    f = dbg ? dbg_fct : log_fct;
    a = dbg ? dbg_arg : log_arg;
  }
  if (f)
    f(a, text);
  else
    fputs(text, stderr);
}
}  // namespace

const char *qzip_file(const char *path) {
  const char *s = strrchr(path, '/');
  return s ? s + 1 : path;
}

void qzip_log(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(false, fmt, ap);
  va_end(ap);
}

void qzip_dbg(uint32_t mod, const char *fmt, ...) {
  {
    std::lock_guard<std::mutex> g(log_mu);
    if (!(dbg_ctrl & mod)) return;
  }
  va_list ap;
  va_start(ap, fmt);
  emit(true, fmt, ap);
  va_end(ap);
}

int qzip_wng_on(void) {
  std::lock_guard<std::mutex> g(log_mu);
  return log_ctrl & 1;
}

extern "C" {

QZRIP_API int QZRIP_SetLogger(void *arg, qzrip_logger_t logger) {
  std::lock_guard<std::mutex> g(log_mu);
  log_fct = logger;
  log_arg = arg;
  return 0;
}

QZRIP_API int QZRIP_SetDebugLogger(void *arg, qzrip_logger_t logger) {
  std::lock_guard<std::mutex> g(log_mu);
  dbg_fct = logger;
  dbg_arg = arg;
  return 0;
}

QZRIP_API uint32_t QZRIP_SetLogControl(uint32_t value) {
  std::lock_guard<std::mutex> g(log_mu);
  log_ctrl = value;
  return value;
}

QZRIP_API uint32_t QZRIP_SetDebugControl(uint32_t value) {
  std::lock_guard<std::mutex> g(log_mu);
  dbg_ctrl = value;
  return value;
}

}  // extern "C"

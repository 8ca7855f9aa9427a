/*
 * Maps capture error codes to texts and remembers the newest logged codes. Logging a code stores
 * it in the ring under the lock, then writes one line with its text after the lock is released,
 * and hands the code back so that a caller can log and return in one statement. The last-error
 * query takes the same lock and reads the slot the head points at.
 */
#include "qzrhg_msg.h"

#include <stdint.h>

#include <mutex>

namespace {
// A text's position is its code, so entries can't be reordered or inserted midway; the last one
// also serves codes beyond the table.
const char *const qzrhg_msgs[QZRHG_MSG_LAST + 1] = {
    "No error",
    "Not supported/implemented",
    "already initialized  call API_Fini prior to re enable/re init",
    "Not initialized to Fini (mutli fini ? init ever used ?",
    "Usb init/enumeration fail",
    "device is not present",
    "usb device open fail",
    "could not acquire system lock (likely stream is in used)",
    "Query access to usb device fail",
    "off state only operation  (trying multi start ?) use Fini first",
    "not currently streaming to perform operation",
    "invalid buffer size min is 1KB and shall be 1KB aligned",
    "fail to start usb streaming",
    "fail to stop  usb streaming",
    "buffer used is not large enough data (see std error log)",
    "stream out of synch (time out, buffer small, no tart/flush after crash?)",
    "usb bulk i/o error",
    "usb bulk time out",
    "usb grab unspecified error",
    "memory alloc error",
    "bad or invalid xfer header in buffer",
    "requested buffer number is invalid or out range",
    "unhandled capture header version (likely new board f/w require newest capture dll)",
    "fail to read configuration strings from device",
    "fail to parse board id from device configuration strings",
    "unknown unspecified error",
};

// Any thread may log or read; the ring and its head change together. The head
// counts in 32 bits without sign, so it wraps onto the same slots.
std::mutex ring_lock;
int err_code_stack[QZRHG_ERR_RING];
// Zero-initialised with the ring, so a read before any logging finds slot 0 holding 0.
uint32_t err_code_head;
}  // namespace

const char *qzrhg_err_msg(int code) {
  // In 64 bits: the most negative int has no positive counterpart.
  int64_t a = code < 0 ? -(int64_t)code : code;
  return qzrhg_msgs[a > (int64_t)QZRHG_MSG_LAST ? (int64_t)QZRHG_MSG_LAST : a];
}

int qzrhg_log_error_at(const char *file, int line, int code) {
  uint32_t entry;
  {
    std::lock_guard<std::mutex> g(ring_lock);
    entry = err_code_head++;
    // Entry 0 goes to slot 1 and the head becomes 1, so the head is the newest slot; entry 32
    // reuses slot 1.
    err_code_stack[(entry + 1) % QZRHG_ERR_RING] = code;
  }
  _cap_logger("[E CAP] %s %d err #%d %d => %s\n", file, line, (int)entry, code, qzrhg_err_msg(code));
  return code;
}

int qzrhg_last_error(void) {
  std::lock_guard<std::mutex> g(ring_lock);
  return err_code_stack[err_code_head % QZRHG_ERR_RING];
}

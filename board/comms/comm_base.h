// Internal services shared by the protocol units of the comms library.
#pragma once

#include <stdint.h>

#include "qzrl_comms.h"

// A KEY=value table entry: the key includes its "=".
typedef struct {
  const char *ArgName;
  int *ArgData;
} comm_arg_t;

void log_error(int code);
void _com_logger(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int comm_log_ctrl(void);
// Script-logger line (standard output when none is installed); 1 when writes
// are to be logged.
int comm_script_log_on(void);
void comm_script_log(const char *line);
void comm_get_lock(void);
void comm_put_lock(void);
int _parse_args(comm_arg_t **table, uint32_t argc, char **argv);
// Starts the board-server client once, whatever the number of threads.
int comm_client_start(void);
const char *comm_err_text(int code);
// 1 while handle is an open instance of that protocol unit (comms lock held).
// Handles are compared with the unit's list, never read: a stale or made-up
// one is refused instead of reaching freed memory.
int vreg_handle_listed(uint64_t handle);
int i2c_handle_listed(uint64_t handle);
int spi_handle_listed(uint64_t handle);

// The error report: logged with its text and recorded in the history.
#define COMM_REPORT(code)                                                               \
  do {                                                                                  \
    int _c = (code);                                                                    \
    _com_logger("[E]COMM %s %d :  0x%x => '%s'\n", __func__, __LINE__, (unsigned)_c,    \
                comm_err_text(_c));                                                     \
    log_error(_c);                                                                      \
  } while (0)

// A null pointer where the caller must give memory: the function returns the
// wrong-argument code 0x20024 (reported).
#define COMM_NEED(ptr)         \
  do {                         \
    if (!(ptr)) {              \
      COMM_REPORT(0x20024);    \
      return 0x20024;          \
    }                          \
  } while (0)

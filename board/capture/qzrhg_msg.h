// Error texts of the capture library and its ring of the last logged codes.
#ifndef QZRHG_MSG_H
#define QZRHG_MSG_H

#include "QZRL_capture_api.h"
#include "cap_log.h"

#define QZRHG_ERR_RING 32

// Text of |code|, of QZRHG_MSG_LAST above it; never null.
const char *qzrhg_err_msg(int code);

// Puts code into the ring and writes "[E CAP] <file> <line> err #<entry> <code> => <text>".
// Returns code.
int qzrhg_log_error_at(const char *file, int line, int code);
#define qzrhg_log_error(code) qzrhg_log_error_at(CAP_SRC, __LINE__, (code))

// The newest logged code (0 before any).
int qzrhg_last_error(void);

#endif

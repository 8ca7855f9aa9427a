// Control interface of the libusb stand-in (the lab board's USB side).
//
// The stand-in is a shared library named libusb-1.0.so.0 that provides the
// part of the libusb-1.0 API the capture library calls. Programs link the
// real libusb and get the stand-in by putting its folder first on
// LD_LIBRARY_PATH. Tests reach the functions below through dlsym
// (qzrsim_usb_bind fills a table; see the end of this file).
//
// Model: a bus of simulated devices; each interface of a device is one
// capture function with a pipe of bulk transfers (pushed by tests, or taken
// from the function's frame source while the stream runs), 16 register
// banks of 4096 bytes, and the vendor requests 0xE0, 0xF0, 0xF1 and 0xFE.
// Bank 0 offset 4 reads the request-count word (bits 0..7 transfers queued
// in the pipe, bits 8..15 non-zero while the stream runs); bank 2 holds the
// 804-byte device error log.
#ifndef QZRSIM_USB_H
#define QZRSIM_USB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QZRSIM_USB_MAX_ITF 8

// ---- frame sources -------------------------------------------------------
// Where a running function's frames come from. The stand-in calls next()
// without holding its own lock, from the thread that reads the bulk
// endpoint, only while the stream runs, and no longer than the transfer's
// time-out. A frame stays valid until release(). start(), stop() and
// waiting() run under the stand-in's lock: they never wait.
// The board source below is fed by the board server process: a
// shared-memory ring of frame slots that the server's sensor model and
// grabber fill (header included), which next() waits on without any lock the
// board's process holds; release() hands the slot back, start() and stop()
// reach the board through the ring's host flags. The test-pattern source
// needs no other process.
typedef struct qzrsim_frame {
  const uint8_t *data;
  size_t len;
  void *priv;  // the source's own reference
} qzrsim_frame_t;

typedef struct qzrsim_frame_source {
  void *ctx;
  void (*start)(void *ctx, int mode);  // on 0xF0
  void (*stop)(void *ctx);             // on 0xF1; wakes a waiting next()
  // 1: *out holds a frame; 0: none within wait_ms (-1: wait without limit);
  // negative: the source has ended.
  int (*next)(void *ctx, int wait_ms, qzrsim_frame_t *out);
  void (*release)(void *ctx, qzrsim_frame_t *frame);
  void (*destroy)(void *ctx);
  // Frames the board already holds for this function and has not handed
  // over (null: the source holds none). They are transfers queued in the
  // function as the request-count word tells, and a stopped function still
  // sends them, as the host's flush expects.
  int (*waiting)(void *ctx);
} qzrsim_frame_source_t;

// Test patterns: frames of n_buffers buffers of payload bytes each (version 2
// payloads include their 128-byte metadata block), buffers 32-byte aligned.
// Byte i of buffer b's data is qzrsim_pattern_byte(b, i); xfer_no counts
// frames from 0 since the source was made.
typedef struct qzrsim_pattern_cfg {
  uint32_t hdr_ver;    // 1, 2 (2.0) or 0x10002 (2.1)
  uint32_t n_buffers;
  uint32_t payload;
  uint32_t fps;        // 0: as fast as the reader takes them
  uint32_t n_frames;   // 0: no end
} qzrsim_pattern_cfg_t;

static inline uint8_t qzrsim_pattern_byte(uint32_t buf, uint64_t i) {
  return (uint8_t)(i * 7u + (i >> 8) + buf * 31u);
}

// ---- devices -------------------------------------------------------------
typedef struct qzrsim_usb_itf_cfg {
  int cls, sub, prot;  // interface class, subclass, protocol (0xFF, 0, 0)
  int n_ep;            // endpoints (1)
  int ep_type;         // first endpoint's transfer type (2: bulk)
  int ep_in;           // first endpoint's direction is IN (1)
} qzrsim_usb_itf_cfg_t;

typedef struct qzrsim_usb_dev_cfg {
  uint16_t vid, pid;
  uint8_t bus, addr;
  char serial[64];     // empty: the device has no serial-number string
  char cfg_text[512];  // answer of request 0xFE
  int max_packet;      // bulk packet size (1024)
  int n_itf;
  qzrsim_usb_itf_cfg_t itf[QZRSIM_USB_MAX_ITF];
} qzrsim_usb_dev_cfg_t;

// Defaults: the board's vendor id and first product id, bus 1, address 4,
// serial "1001", configuration text "QZR1001 ...", packet 1024, two capture
// interfaces. Each new device gets a test-pattern source per interface.
void qzrsim_usb_dev_cfg_default(qzrsim_usb_dev_cfg_t *cfg);
// Removes every device and fault and clears the call log: an empty bus.
void qzrsim_usb_reset(void);
// Plugs a device in; returns its number (0, 1, ...).
int qzrsim_usb_add_device(const qzrsim_usb_dev_cfg_t *cfg);
// The device vanishes: every later call on it fails with LIBUSB_ERROR_NO_DEVICE
// and waiting reads wake up with that error.
int qzrsim_usb_unplug(int dev);

// ---- faults --------------------------------------------------------------
enum qzrsim_usb_dev_fault {
  QZRSIM_DESC_FAIL = 1,  // device descriptor read fails (arg: libusb error)
  QZRSIM_CONFIG_FAIL,    // configuration descriptor read fails (arg: error)
  QZRSIM_LIST_TWICE,     // the device appears twice in device lists (arg: 1/0)
  QZRSIM_CLAIM_FAIL,     // claiming an interface fails (arg: error)
  QZRSIM_OPEN_FAIL,      // opening fails (arg: error)
};
int qzrsim_usb_dev_fault(int dev, int fault, int arg);
// The next `count` control requests with bRequest `request` (-1: any) answer
// `result`: a libusb error, or for a read that many bytes at most.
int qzrsim_usb_fail_ctrl(int dev, int request, int result, int count);
// The next `count` bulk reads of interface itf fail with `result`.
int qzrsim_usb_fail_bulk(int dev, int itf, int result, int count);
// Halts the interface's bulk endpoint until the host clears the halt.
int qzrsim_usb_stall(int dev, int itf);
// The next frame taken from the source is cut after `at` bytes with no
// short packet, and no data follows for gap_ms.
int qzrsim_usb_cut_next_frame(int dev, int itf, size_t at, int gap_ms);

// ---- the pipe ------------------------------------------------------------
#define QZRSIM_NO_SHORT 0x1  // no short packet: the data runs on into what follows
// Queues one transfer of `len` bytes (copied) ahead of the frame source.
int qzrsim_usb_push(int dev, int itf, const void *data, size_t len, int flags);
// The same with `len` bytes of value `fill`, without storing them
// (SIZE_MAX: data without end).
int qzrsim_usb_push_fill(int dev, int itf, uint8_t fill, size_t len, int flags);
// No data for gap_ms.
int qzrsim_usb_push_gap(int dev, int itf, int gap_ms);
// Replaces the interface's frame source (the stand-in owns it; null: none);
// frames of the old source leave the pipe, pushed data stays.
int qzrsim_usb_set_source(int dev, int itf, qzrsim_frame_source_t *src);
qzrsim_frame_source_t *qzrsim_pattern_source(const qzrsim_pattern_cfg_t *cfg);
// Frames of one USB output of the simulated board server: the ring file its
// grabber writes while a stream runs (opened when the host starts the
// stream). The stand-in's own device sends a board's outputs instead of test
// patterns when QZRSIM_USB_BOARD names a board id, found by that id alone:
// the board server of the network namespace hands them over at each start,
// whatever folder either side keeps its lock files in. Its interfaces are
// then one board's for every process of the network namespace (the board
// server's port is there too): as the kernel does, a claim of an interface
// another process holds fails with LIBUSB_ERROR_BUSY until that one releases
// it, closes the handle or ends.
qzrsim_frame_source_t *qzrsim_board_source(const char *ring_path);

// ---- registers and error log ---------------------------------------------
// The 4096 bytes of a register bank (bank 0 offset 4 is computed on read).
uint8_t *qzrsim_usb_bank(int dev, int itf, int bank);
// Logs one device error: count + 1, text into entry (count - 1) mod 8.
int qzrsim_usb_log_error(int dev, int itf, const char *text);

// ---- observation ---------------------------------------------------------
typedef struct qzrsim_usb_fn_state {
  int running;
  int claimed;
  int halted;
  int queued;          // transfers in the pipe
  uint32_t starts, stops;
  uint32_t frames;     // frames taken from the source
  int last_mode;
  int readers;         // bulk requests in progress
} qzrsim_usb_fn_state_t;
int qzrsim_usb_state(int dev, int itf, qzrsim_usb_fn_state_t *st);

enum qzrsim_usb_op {
  QZRSIM_OP_INIT = 1, QZRSIM_OP_EXIT, QZRSIM_OP_LIST, QZRSIM_OP_DEV_DESC, QZRSIM_OP_CONFIG,
  QZRSIM_OP_OPEN, QZRSIM_OP_CLOSE, QZRSIM_OP_CLAIM, QZRSIM_OP_RELEASE, QZRSIM_OP_CLEAR_HALT,
  QZRSIM_OP_CONTROL, QZRSIM_OP_BULK, QZRSIM_OP_STRING, QZRSIM_OP_OPTION,
};
typedef struct qzrsim_usb_call {
  int op;
  int dev;             // -1 when no device
  int request_type, request, value, index;  // control; bulk: endpoint in index
  uint32_t length;
  uint32_t timeout;
  int result;
  int transferred;     // bulk
  const void *data;    // the caller's buffer
} qzrsim_usb_call_t;
// Calls since the last clear; the log keeps the newest 65536.
int qzrsim_usb_log_count(void);
int qzrsim_usb_log_get(int i, qzrsim_usb_call_t *out);
void qzrsim_usb_log_clear(void);

#ifdef __cplusplus
}
#endif

// ---- binding from a program linked against the real libusb -------------
#define QZRSIM_USB_API(X)                                                        \
  X(void, dev_cfg_default, (qzrsim_usb_dev_cfg_t *))                             \
  X(void, reset, (void))                                                         \
  X(int, add_device, (const qzrsim_usb_dev_cfg_t *))                             \
  X(int, unplug, (int))                                                          \
  X(int, dev_fault, (int, int, int))                                             \
  X(int, fail_ctrl, (int, int, int, int))                                        \
  X(int, fail_bulk, (int, int, int, int))                                        \
  X(int, stall, (int, int))                                                      \
  X(int, cut_next_frame, (int, int, size_t, int))                                \
  X(int, push, (int, int, const void *, size_t, int))                            \
  X(int, push_fill, (int, int, uint8_t, size_t, int))                            \
  X(int, push_gap, (int, int, int))                                              \
  X(int, set_source, (int, int, qzrsim_frame_source_t *))                        \
  X(uint8_t *, bank, (int, int, int))                                            \
  X(int, log_error, (int, int, const char *))                                    \
  X(int, state, (int, int, qzrsim_usb_fn_state_t *))                             \
  X(int, log_count, (void))                                                      \
  X(int, log_get, (int, qzrsim_usb_call_t *))                                    \
  X(void, log_clear, (void))

#define QZRSIM_USB_FIELD(ret, name, args) ret(*name) args;
typedef struct qzrsim_usb_api {
  QZRSIM_USB_API(QZRSIM_USB_FIELD)
  qzrsim_frame_source_t *(*pattern_source)(const qzrsim_pattern_cfg_t *);
} qzrsim_usb_api_t;
#undef QZRSIM_USB_FIELD

#include <dlfcn.h>
// Fills *api from the stand-in loaded in this process; 0, or -1 when the
// process runs on another libusb.
static inline int qzrsim_usb_bind(qzrsim_usb_api_t *api) {
  int ok = 1;
#define QZRSIM_USB_SYM(ret, name, args) \
  ok &= (*(void **)&api->name = dlsym(RTLD_DEFAULT, "qzrsim_usb_" #name)) != NULL;
  QZRSIM_USB_API(QZRSIM_USB_SYM)
#undef QZRSIM_USB_SYM
  ok &= (*(void **)&api->pattern_source = dlsym(RTLD_DEFAULT, "qzrsim_pattern_source")) != NULL;
  return ok ? 0 : -1;
}

#endif

// Helpers shared by the I2C, I3C and SPI register protocols.
#pragma once

#include <stdint.h>
#include <string.h>

#include "hc_clt.h"

// Coprocessor channels of each bus family: destinations base + 0 to 3.
#define BUS_CHANNELS 4

// Channel -1 means 0; anything outside the family's destinations is refused
// (0x20027) instead of reaching another family's coprocessor.
static inline int bus_channel(int ch, int *out) {
  if (ch == -1) ch = 0;
  if (ch < 0 || ch >= BUS_CHANNELS) return 0x20027;
  *out = ch;
  return 0;
}

// An index of n bytes (0 to 8) must hold the register address unchanged.
static inline int bus_index_fits(uint64_t index, unsigned n) {
  return n >= 8 || (index >> (8 * n)) == 0;
}

// Writes the n low bytes of index, least significant first when le.
static inline void bus_index_put(uint8_t *p, uint64_t index, unsigned n, int le) {
  for (unsigned i = 0; i < n; i++) {
    uint8_t b = (uint8_t)(index >> (8 * i));
    p[le ? i : n - 1 - i] = b;
  }
}

static inline uint32_t bus_align4(uint32_t v) { return (v + 3u) & ~3u; }

// Bytes of a request's reply that may be read: what arrived and fits the buffer.
static inline uint32_t bus_rep_len(const hc_clt_msg_t *m) {
  return (uint32_t)(m->rcv_len < m->buffer_len ? m->rcv_len : m->buffer_len);
}

// The board's configuration text (zero-terminated): 1 when a line
// "i2c<adapter> ..." names "secure" as a word, i.e. secured CCI is supported.
int cfg_says_secure(const char *txt, int adapter);

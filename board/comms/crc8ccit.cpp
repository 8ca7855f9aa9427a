// CRC-8, polynomial 0x07, no reflection, no final XOR (as used by SMBus).
#include <stdint.h>

#include "qzrl_comms.h"

static const uint8_t *crc8_table(void) {
  static uint8_t table[256];
  static const bool ready = [] {
    for (int i = 0; i < 256; i++) {
      uint8_t c = (uint8_t)i;
      for (int b = 0; b < 8; b++) c = (uint8_t)((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
      table[i] = c;
    }
    return true;
  }();
  (void)ready;
  return table;
}

extern "C" QZRL_COMMS_API uint8_t QZR_crc8ccitt(const uint8_t *data, uint32_t size, uint8_t first) {
  const uint8_t *t = crc8_table();
  uint8_t crc = t[first];
  if (!data) size = 0;  // no bytes: the seed's own value
  for (uint32_t i = 0; i < size; i++) crc = t[crc ^ data[i]];
  return crc;
}

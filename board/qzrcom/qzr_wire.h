// Field access at byte offsets of a message buffer. Records on the wire are
// not naturally aligned (a 64-bit offset at +4), so every access goes through
// memcpy; the host order is the wire order (little-endian).
#ifndef QZR_WIRE_H
#define QZR_WIRE_H

#include <stdint.h>
#include <string.h>

template <typename T> static inline T wire_get(const void *base, uint64_t off) {
  T v;
  memcpy(&v, static_cast<const uint8_t *>(base) + off, sizeof v);
  return v;
}

template <typename T> static inline void wire_put(void *base, uint64_t off, T v) {
  memcpy(static_cast<uint8_t *>(base) + off, &v, sizeof v);
}

static inline uint64_t wire_align4(uint64_t v) { return (v + 3u) & ~uint64_t(3); }

#endif

// Shared by the payload helpers (defined in qzr_cmsg.cpp).
// Clears a 16384-byte request buffer and writes its reply-header-shaped front.
void wire_req_begin(void *buf, uint32_t org_id, uint32_t dst_id);
// Front of every reply unpacker: the status first, then the payload header
// must lie within both the received length and the reply's own len. Gives 0
// and the usable length, or a QZR_HELPER_ERR_ code.
int wire_rep_front(const void *rep, uint32_t rep_len, uint32_t hdr_sz, uint32_t *avail);

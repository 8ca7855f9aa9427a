// I3C payload builder and reply unpacker.
#include "qzri3c_helper.h"

#include <cstddef>

#include "qzr_wire.h"

// Packs a list of I3C transfers into one request buffer, and reads a reply of the same layout back
// into the caller's descriptors. Both loops walk entries from offset 36, each an 8-byte header
// plus its data rounded up to 4 bytes, so they must step alike. No state is kept between calls.
static_assert(sizeof(qzri3c_msg_hdr_t) == QZRI3C_HDR_SZ, "I3C header");
static_assert(sizeof(qzri3c_msg_t) == QZRI3C_MSG_HDR_SZ, "I3C message");

#define JH(f) offsetof(qzri3c_msg_hdr_t, f)
#define JM(f) offsetof(qzri3c_msg_t, f)

int qzri3c_helper_msgs_2_xfer(uint16_t addr, uint32_t cop_id, const i3c_priv_xfer *xfers,
                              int count, void *buf, uint32_t xfer_id) {
  if (!buf || !xfers || count <= 0 || count > 0xFFFF) return -1;
  uint64_t total = QZRI3C_HDR_SZ;
  // Summed in 64 bits before buf is touched: 4 data bytes give 36 + 12 = 48, 5 give 36 + 16 = 52.
  for (int i = 0; i < count; ++i) total += wire_align4(QZRI3C_MSG_HDR_SZ + xfers[i].len);
  if (total > QZR_CMSG_MAX_SZ) return -1;
  wire_req_begin(buf, xfer_id, cop_id);
  uint8_t *b = static_cast<uint8_t *>(buf);
  wire_put<uint32_t>(b, offsetof(qzr_cmsg_hdr_t, len), uint32_t(total));
  wire_put<uint32_t>(b, JH(abi), QZRI3C_ABI);
  wire_put<uint16_t>(b, JH(addr), addr);
  wire_put<uint16_t>(b, JH(count), uint16_t(count));
  uint64_t off = QZRI3C_HDR_SZ;
  for (int i = 0; i < count; ++i) {
    wire_put<uint32_t>(b, off + JM(rnw), xfers[i].rnw);
    wire_put<uint32_t>(b, off + JM(len), xfers[i].len);
    if (xfers[i].len && xfers[i].data) memcpy(b + off + QZRI3C_MSG_HDR_SZ, xfers[i].data, xfers[i].len);
    off += wire_align4(QZRI3C_MSG_HDR_SZ + xfers[i].len);
  }
  return int(total);
}

int qzri3c_helper_xfer_2_msgs(const void *rep, uint32_t rep_len, i3c_priv_xfer *xfers, int count) {
  if (count < 0 || (count && !xfers)) return QZR_HELPER_ERR_FORMAT;
  uint32_t avail;
  int rc = wire_rep_front(rep, rep_len, QZRI3C_HDR_SZ, &avail);
  if (rc) return rc;
  // A reply may list more entries than asked for; only the first count of them are read.
  if (wire_get<uint16_t>(rep, JH(count)) < count) return QZR_HELPER_ERR_COUNT;
  if (wire_get<uint32_t>(rep, offsetof(qzr_cmsg_hdr_t, magic)) != QZR_CMSG_MAGIC)
    return QZR_HELPER_ERR_MAGIC;
  if (wire_get<uint16_t>(rep, JH(msg_type)) != 0) return QZR_HELPER_ERR_TYPE;
  const uint8_t *r = static_cast<const uint8_t *>(rep);
  uint64_t off = QZRI3C_HDR_SZ;
  for (int i = 0; i < count; ++i) {
    if (off + QZRI3C_MSG_HDR_SZ > avail) return QZR_HELPER_ERR_FORMAT;
    uint32_t len = wire_get<uint32_t>(r, off + JM(len));
    if (len > xfers[i].len || off + QZRI3C_MSG_HDR_SZ + len > avail) return QZR_HELPER_ERR_FORMAT;
    xfers[i].rnw = uint8_t(wire_get<uint32_t>(r, off + JM(rnw)));
    // The descriptor's length becomes what came back, so set it again before reuse. The check
    // against the old length keeps it within 16 bits.
    xfers[i].len = uint16_t(len);
    if (len && xfers[i].data) memcpy(xfers[i].data, r + off + QZRI3C_MSG_HDR_SZ, len);
    off += wire_align4(QZRI3C_MSG_HDR_SZ + len);
  }
  return QZR_HELPER_OK;
}

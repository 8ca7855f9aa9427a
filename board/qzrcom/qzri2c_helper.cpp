// I2C payload builders and reply unpackers.
#include "qzri2c_helper.h"

#include <cstddef>

#include "qzr_wire.h"

// Turns lists of I2C messages and bus frequency commands into request buffers, and copies checked
// replies back into the caller's messages. Each request starts from a cleared 16384-byte buffer
// with a common header, followed by 4-byte aligned message records or one frequency value. Each
// unpacker first passes the reply through i2c_rep_front, which also yields the length that later
// reads must stay within.
static_assert(sizeof(qzri2c_msg_hdr_t) == QZRI2C_HDR_SZ, "I2C header");
static_assert(sizeof(qzri2c_msg_t) == QZRI2C_MSG_HDR_SZ, "I2C message");

#define IH(f) offsetof(qzri2c_msg_hdr_t, f)
#define IM(f) offsetof(qzri2c_msg_t, f)

static void i2c_hdr(void *buf, uint16_t adapter_nb, uint32_t cop_id, uint32_t xfer_id,
                    uint16_t count, uint16_t type, uint32_t len) {
  wire_req_begin(buf, xfer_id, cop_id);
  // Has to come after wire_req_begin, which clears the buffer and stores a length of 0. The
  // transfer id becomes the message id and cop_id the destination.
  wire_put<uint32_t>(buf, offsetof(qzr_cmsg_hdr_t, len), len);
  wire_put<uint32_t>(buf, IH(abi), QZRI2C_ABI);
  wire_put<uint16_t>(buf, IH(adapter_nb), adapter_nb);
  wire_put<uint16_t>(buf, IH(count), count);
  wire_put<uint16_t>(buf, IH(msg_type), type);
}

int qzri2c_helper_msgs_2_xfer(uint16_t adapter_nb, uint32_t cop_id, const i2c_msg *msgs,
                              int count, void *buf, uint32_t xfer_id) {
  if (!buf || !msgs || count <= 0 || count > 0xFFFF) return -1;
  uint64_t total = QZRI2C_HDR_SZ;
  // Messages are summed in 64 bits with their padding, since 65535 messages of nearly 64 KiB
  // exceed 32 bits. The limit is tested before buf is touched, so a refused request leaves it
  // unchanged.
  for (int i = 0; i < count; ++i) total += wire_align4(QZRI2C_MSG_HDR_SZ + msgs[i].len);
  if (total > QZR_CMSG_MAX_SZ) return -1;
  i2c_hdr(buf, adapter_nb, cop_id, xfer_id, uint16_t(count), qzri2c_msg_type_xfer, uint32_t(total));
  uint8_t *b = static_cast<uint8_t *>(buf);
  uint64_t off = QZRI2C_HDR_SZ;
  for (int i = 0; i < count; ++i) {
    wire_put<uint16_t>(b, off + IM(addr), msgs[i].addr);
    wire_put<uint16_t>(b, off + IM(flags), msgs[i].flags);
    wire_put<uint16_t>(b, off + IM(len), msgs[i].len);
    // With a null buffer the record keeps its length and its data bytes stay zero from the initial
    // clearing.
    if (msgs[i].len && msgs[i].buf) memcpy(b + off + QZRI2C_MSG_HDR_SZ, msgs[i].buf, msgs[i].len);
    off += wire_align4(QZRI2C_MSG_HDR_SZ + msgs[i].len);
  }
  return int(total);
}

// Status, count, magic and type, in that order, before anything is copied.
static int i2c_rep_front(const void *rep, uint32_t rep_len, uint32_t min_count, uint16_t type,
                         uint32_t *avail, bool exact_count) {
  int rc = wire_rep_front(rep, rep_len, QZRI2C_HDR_SZ, avail);
  if (rc) return rc;
  uint16_t count = wire_get<uint16_t>(rep, IH(count));
  // Transfers accept more messages than asked for and ignore the surplus: asking for 2 and getting
  // 3 passes. Frequency replies must have exactly the given count.
  if (exact_count ? count != min_count : count < min_count) return QZR_HELPER_ERR_COUNT;
  if (wire_get<uint32_t>(rep, offsetof(qzr_cmsg_hdr_t, magic)) != QZR_CMSG_MAGIC)
    return QZR_HELPER_ERR_MAGIC;
  if (wire_get<uint16_t>(rep, IH(msg_type)) != type) return QZR_HELPER_ERR_TYPE;
  return QZR_HELPER_OK;
}

// On entry each len is the room in that message's buffer; on success it is the length received, so
// it must be set again before the array is reused. Messages are updated one by one, and a format
// error in the third leaves the first two already overwritten.
int qzri2c_helper_xfer_2_msgs(const void *rep, uint32_t rep_len, i2c_msg *msgs, int count) {
  if (count < 0 || (count && !msgs)) return QZR_HELPER_ERR_FORMAT;
  uint32_t avail;
  int rc = i2c_rep_front(rep, rep_len, uint32_t(count), qzri2c_msg_type_xfer, &avail, false);
  if (rc) return rc;
  const uint8_t *r = static_cast<const uint8_t *>(rep);
  uint64_t off = QZRI2C_HDR_SZ;
  for (int i = 0; i < count; ++i) {
    // The record header must lie within the usable length before its len is read, and the data is
    // then tested separately. Padding after the last message may be absent, as only a following
    // message tests the advanced offset.
    if (off + QZRI2C_MSG_HDR_SZ > avail) return QZR_HELPER_ERR_FORMAT;
    uint16_t len = wire_get<uint16_t>(r, off + IM(len));
    if (len > msgs[i].len || off + QZRI2C_MSG_HDR_SZ + len > avail) return QZR_HELPER_ERR_FORMAT;
    msgs[i].addr = wire_get<uint16_t>(r, off + IM(addr));
    msgs[i].flags = wire_get<uint16_t>(r, off + IM(flags));
    msgs[i].len = len;
    if (len && msgs[i].buf) memcpy(msgs[i].buf, r + off + QZRI2C_MSG_HDR_SZ, len);
    off += wire_align4(QZRI2C_MSG_HDR_SZ + len);
  }
  return QZR_HELPER_OK;
}

static int i2c_freq_req(uint16_t adapter_nb, uint32_t cop_id, uint16_t type, uint32_t hz,
                        void *buf, uint32_t xfer_id) {
  if (!buf) return -1;
  i2c_hdr(buf, adapter_nb, cop_id, xfer_id, 1, type, QZRI2C_FREQ_MSG_SZ);
  wire_put<uint32_t>(buf, QZRI2C_HDR_SZ + offsetof(qzri2c_msg_frequency_t, frequency), hz);
  return int(QZRI2C_FREQ_MSG_SZ);
}

int qzri2c_helper_set_frequency_2_xfer(uint16_t adapter_nb, uint32_t cop_id, uint32_t hz,
                                       void *buf, uint32_t xfer_id) {
  return i2c_freq_req(adapter_nb, cop_id, qzri2c_msg_type_set_freq, hz, buf, xfer_id);
}

int qzri2c_helper_get_frequency_2_xfer(uint16_t adapter_nb, uint32_t cop_id, void *buf,
                                       uint32_t xfer_id) {
  // The get request has the same layout as the set request, with all bits set in the frequency
  // field.
  return i2c_freq_req(adapter_nb, cop_id, qzri2c_msg_type_get_freq, 0xFFFFFFFFu, buf, xfer_id);
}

// Success means only that the front tests passed; no frequency is read, so the reply may end right
// after the I2C header.
int qzri2c_helper_xfer_2_set_frequency(const void *rep, uint32_t rep_len) {
  uint32_t avail;
  return i2c_rep_front(rep, rep_len, 1, qzri2c_msg_type_set_freq, &avail, true);
}

int qzri2c_helper_xfer_2_get_frequency(const void *rep, uint32_t rep_len, uint32_t *hz) {
  uint32_t avail;
  int rc = i2c_rep_front(rep, rep_len, 1, qzri2c_msg_type_get_freq, &avail, true);
  if (rc) return rc;
  // The front guarantees the I2C header alone, so the frequency field needs its own length test.
  // *hz is written only on success, and a null hz just checks the reply.
  if (avail < QZRI2C_FREQ_MSG_SZ) return QZR_HELPER_ERR_FORMAT;
  if (hz) *hz = wire_get<uint32_t>(rep, QZRI2C_HDR_SZ + offsetof(qzri2c_msg_frequency_t, frequency));
  return QZR_HELPER_OK;
}

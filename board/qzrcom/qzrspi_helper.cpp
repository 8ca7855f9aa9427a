// SPI payload builders and transfer reply unpacker.
#include "qzrspi_helper.h"

#include <cstddef>

#include "qzr_wire.h"

// Builds SPI transfer, configuration and information requests behind one common 40-byte header,
// and unpacks transfer replies. A transfer's wire lengths come from which of its buffers are set,
// and the builder and the unpacker derive them the same way, so the reply must be read with the
// descriptors that built the request. The caller's buffer must hold the full 16384 bytes even for
// a short request.
static_assert(sizeof(qzrspi_msg_hdr_t) == QZRSPI_HDR_SZ, "SPI header");
static_assert(sizeof(qzrspi_msg_t) == QZRSPI_MSG_HDR_SZ, "SPI transfer");
static_assert(sizeof(qzrspi_cfg_t) == 12, "SPI configuration");
static_assert(sizeof(spi_info_t) == 140, "SPI information");

#define SH(f) offsetof(qzrspi_msg_hdr_t, f)
#define SM(f) offsetof(qzrspi_msg_t, f)

// The buffer is cleared when the request begins, so that call comes before the field writes; the
// pad field is left at zero.
static void spi_hdr(void *buf, uint16_t bus_num, uint16_t chip_select, uint32_t cop_id,
                    uint32_t xfer_id, uint32_t count, uint16_t type, uint32_t len) {
  wire_req_begin(buf, xfer_id, cop_id);
  wire_put<uint32_t>(buf, offsetof(qzr_cmsg_hdr_t, len), len);
  wire_put<uint32_t>(buf, SH(abi), QZRSPI_ABI);
  wire_put<uint16_t>(buf, SH(bus_num), bus_num);
  wire_put<uint16_t>(buf, SH(chip_select), chip_select);
  wire_put<uint32_t>(buf, SH(count), count);
  wire_put<uint16_t>(buf, SH(msg_type), type);
}

// Wire lengths of one descriptor: full duplex, transmit only or receive only.
static void spi_lens(const spi_transfer &t, uint32_t *lw, uint32_t *lr) {
  *lw = t.tx_buf ? t.len : 0;
  *lr = t.rx_buf ? t.len : 0;
}

int qzrspi_helper_spi_transfert_2_msg(uint16_t bus_num, uint16_t chip_select, uint32_t cop_id,
                                      const spi_transfer *xfers, int count, void *buf,
                                      uint32_t xfer_id) {
  if (!buf || !xfers || count <= 0) return -1;
  uint64_t total = QZRSPI_HDR_SZ;
  for (int i = 0; i < count; ++i) {
    uint32_t lw, lr;
    spi_lens(xfers[i], &lw, &lr);
    if (lw == 0 && lr == 0) return -1;
    // The cast keeps a very large len from wrapping. Full duplex of 3 bytes takes 8 + 3 + 3 = 14,
    // rounded to 16.
    total += wire_align4(uint64_t(QZRSPI_MSG_HDR_SZ) + lw + lr);
    // Checked on each pass, before buf is written, so a refused list leaves it unchanged.
    if (total > QZR_CMSG_MAX_SZ) return -1;
  }
  spi_hdr(buf, bus_num, chip_select, cop_id, xfer_id, uint32_t(count), spi_msg_type_xfer,
          uint32_t(total));
  uint8_t *b = static_cast<uint8_t *>(buf);
  uint64_t off = QZRSPI_HDR_SZ;
  for (int i = 0; i < count; ++i) {
    uint32_t lw, lr;
    spi_lens(xfers[i], &lw, &lr);
    wire_put<uint32_t>(b, off + SM(len_write), lw);
    wire_put<uint32_t>(b, off + SM(len_read), lr);
    // Only transmit bytes are copied; the lr bytes after them are room for the answer.
    if (lw) memcpy(b + off + QZRSPI_MSG_HDR_SZ, xfers[i].tx_buf, lw);
    off += wire_align4(uint64_t(QZRSPI_MSG_HDR_SZ) + lw + lr);
  }
  return int(total);
}

int qzrspi_helper_msg_2_spi_transfert(const void *rep, uint32_t rep_len, spi_transfer *xfers,
                                      int count) {
  if (count < 0 || (count && !xfers)) return QZR_HELPER_ERR_FORMAT;
  uint32_t avail;
  int rc = wire_rep_front(rep, rep_len, QZRSPI_HDR_SZ, &avail);
  if (rc) return rc;
  // The cast is sound because negative counts were refused above.
  if (wire_get<uint32_t>(rep, SH(count)) < uint32_t(count)) return QZR_HELPER_ERR_COUNT;
  if (wire_get<uint32_t>(rep, offsetof(qzr_cmsg_hdr_t, magic)) != QZR_CMSG_MAGIC)
    return QZR_HELPER_ERR_MAGIC;
  const uint8_t *r = static_cast<const uint8_t *>(rep);
  uint64_t off = QZRSPI_HDR_SZ;
  for (int i = 0; i < count; ++i) {
    if (off + QZRSPI_MSG_HDR_SZ > avail) return QZR_HELPER_ERR_FORMAT;
    uint32_t lw, lr;
    spi_lens(xfers[i], &lw, &lr);
    // Lengths must match exactly, not just fit, because the read data's place depends on
    // len_write. With 2 bytes each way it starts 8 + 2 = 10 bytes into the entry.
    if (wire_get<uint32_t>(r, off + SM(len_write)) != lw ||
        wire_get<uint32_t>(r, off + SM(len_read)) != lr ||
        off + QZRSPI_MSG_HDR_SZ + lw + lr > avail)
      return QZR_HELPER_ERR_FORMAT;
    // A non-zero lr implies that rx_buf is set. If a later entry fails, the earlier ones have
    // already been copied.
    if (lr) memcpy(xfers[i].rx_buf, r + off + QZRSPI_MSG_HDR_SZ + lw, lr);
    off += wire_align4(uint64_t(QZRSPI_MSG_HDR_SZ) + lw + lr);
  }
  return QZR_HELPER_OK;
}

void qzrspi_helper_set_cfg(qzrspi_cfg_t *cfg, int cpha, int cpol, int lsb_first, int speed_khz) {
  cfg->cfg_version = 1;
  // Any non-zero flag sets its bit; all three give 1 + 2 + 8 = 11.
  cfg->mode = (cpha ? QZRSPI_MODE_CPHA : 0) | (cpol ? QZRSPI_MODE_CPOL : 0) |
              (lsb_first ? QZRSPI_MODE_LSB_FIRST : 0);
  cfg->speed_khz = speed_khz < 0 ? 0u : uint32_t(speed_khz);
}

int qzrspi_helper_spi_cfg_2_msg(uint16_t bus_num, uint16_t chip_select, uint32_t cop_id,
                                const qzrspi_cfg_t *cfg, void *buf, uint32_t xfer_id) {
  if (!buf || !cfg) return -1;
  // The configuration counts as one entry, and its three words fill offsets 40 to 51.
  spi_hdr(buf, bus_num, chip_select, cop_id, xfer_id, 1, spi_msg_type_cfg, QZRSPI_CFG_MSG_SZ);
  wire_put<uint32_t>(buf, QZRSPI_HDR_SZ + offsetof(qzrspi_cfg_t, cfg_version), cfg->cfg_version);
  wire_put<uint32_t>(buf, QZRSPI_HDR_SZ + offsetof(qzrspi_cfg_t, mode), cfg->mode);
  wire_put<uint32_t>(buf, QZRSPI_HDR_SZ + offsetof(qzrspi_cfg_t, speed_khz), cfg->speed_khz);
  return int(QZRSPI_CFG_MSG_SZ);
}

int qzrspi_helper_spi_info_2_msg(uint16_t bus_num, uint16_t chip_select, uint32_t cop_id,
                                 void *buf, uint32_t xfer_id) {
  if (!buf) return -1;
  // An information request has no entries, so it ends with the 40-byte header.
  spi_hdr(buf, bus_num, chip_select, cop_id, xfer_id, 0, spi_msg_type_info, QZRSPI_INFO_MSG_SZ);
  return int(QZRSPI_INFO_MSG_SZ);
}

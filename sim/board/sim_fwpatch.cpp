/*
 * Builds and checks a firmware patch image, a fixed header followed by a body that its CRC-32
 * covers. make_fw_patch writes the fields at the offsets check_fw_patch reads, both through
 * byte-wise little-endian helpers, so the host's byte order plays no part.
 */
#include "sim_fwpatch.h"

#include <cstring>

namespace qzrsim {

namespace {

const uint8_t kMagic[4] = {'Q', 'F', 'W', 'P'};
const uint16_t kFormat = 1;

uint32_t get(const uint8_t *p, int n) {
  uint32_t v = 0;
  // Goes from the highest byte down, so the bytes 34 12 (hex) give 0x1234; n is at most 4, the
  // width of v.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void put(uint8_t *p, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

uint32_t crc32_ieee(const uint8_t *data, size_t n) {
  static const struct Table {
    uint32_t t[256];
    Table() {
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
      }
    }
  } table;
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) crc = table.t[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

FwPatchCheck check_fw_patch(const uint8_t *p, size_t room, uint16_t rom_revision, FwPatchInfo *info) {
  *info = FwPatchInfo();
  if (room < kFwPatchHeader || memcmp(p, kMagic, 4) != 0 || get(p + 4, 2) != kFormat)
    return FwPatchCheck::kBadHeader;
  info->major = p[6];
  info->minor = p[7];
  info->rom = uint16_t(get(p + 8, 2));
  info->body_len = get(p + 12, 4);
  // Must come before the CRC, which reads body_len bytes. Subtracting cannot wrap, as the header
  // test has already ensured room >= kFwPatchHeader.
  if (info->body_len > room - kFwPatchHeader) return FwPatchCheck::kTooLarge;
  if (crc32_ieee(p + kFwPatchHeader, info->body_len) != get(p + 16, 4)) return FwPatchCheck::kBadChecksum;
  if (info->rom != rom_revision) return FwPatchCheck::kWrongRom;
  return FwPatchCheck::kOk;
}

std::vector<uint8_t> make_fw_patch(uint8_t major, uint8_t minor, uint16_t rom, const std::vector<uint8_t> &body) {
  std::vector<uint8_t> out(kFwPatchHeader, 0);
  memcpy(out.data(), kMagic, 4);
  put(&out[4], kFormat, 2);
  out[6] = major;
  out[7] = minor;
  put(&out[8], rom, 2);
  put(&out[12], uint32_t(body.size()), 4);
  put(&out[16], crc32_ieee(body.data(), body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace qzrsim

// The sensor's firmware patch file, as the sensor checks it in patch RAM:
// a 32-byte header, then the body.
//   0  magic "QFWP"          12  body length (u32)
//   4  format 1 (u16)        16  CRC-32 of the body (u32, IEEE)
//   6  major, minor (u8 x2)  20  zeros up to 32
//   8  ROM revision it applies to (u16: major << 8 | minor)
// Little-endian, like the sensor's registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qzrsim {

constexpr size_t kFwPatchHeader = 32;

struct FwPatchInfo {
  uint8_t major = 0, minor = 0;
  uint16_t rom = 0;
  uint32_t body_len = 0;
};

enum class FwPatchCheck { kOk, kBadHeader, kTooLarge, kBadChecksum, kWrongRom };

uint32_t crc32_ieee(const uint8_t *data, size_t n);

// Checks the patch at p, which may use at most room bytes (the patch RAM
// from its start); the info is filled as far as the header could be read.
FwPatchCheck check_fw_patch(const uint8_t *p, size_t room, uint16_t rom_revision, FwPatchInfo *info);

std::vector<uint8_t> make_fw_patch(uint8_t major, uint8_t minor, uint16_t rom, const std::vector<uint8_t> &body);

}  // namespace qzrsim

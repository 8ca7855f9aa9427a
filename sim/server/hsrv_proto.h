// The board server protocol as the simulated server reads and answers it.
// Written apart from the host libraries' codec on purpose: a layout mistake
// on one side then shows up as a failing exchange instead of hiding behind
// the same mistake on the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_board.h"

namespace qzrsim {
namespace wire {

constexpr uint32_t kMagic = 0xDEAD5A0Fu;
constexpr uint32_t kMaxLen = 16384;  // no message is longer, either way
constexpr uint32_t kHdrLen = 16;
constexpr uint32_t kRepHdrLen = 24;
constexpr uint32_t kSrvCmdLen = 20;
constexpr uint32_t kDstServer = 0xFE;

// Board-server commands.
constexpr uint32_t kCmdPing = 0, kCmdEnum = 1, kCmdBind = 2, kCmdTrackInfo = 3, kCmdGetIds = 4;

// Statuses the server itself reports (server class, 0x80000 | n).
constexpr uint32_t kSrvClass = 0x80000;
constexpr uint32_t kSrvHdrMagic = kSrvClass | 1, kSrvHdrLen = kSrvClass | 2,
                   kSrvInvCmd = kSrvClass | 3, kSrvInvCmdFmt = kSrvClass | 4,
                   kSrvAlreadyCon = kSrvClass | 5, kSrvInvBrdId = kSrvClass | 6,
                   kSrvBrdIdNc = kSrvClass | 7;

inline uint32_t get16(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t get32(const uint8_t *p) { return get16(p) | get16(p + 2) << 16; }
inline uint64_t get64(const uint8_t *p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }
inline void set16(uint8_t *p, uint32_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void set32(uint8_t *p, uint32_t v) { set16(p, v); set16(p + 2, v >> 16); }
inline uint64_t up4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

// A reply: the 24-byte reply header (ids of the request) and its data.
std::vector<uint8_t> make_reply(uint32_t org_id, uint32_t dst_id, uint32_t status,
                                uint8_t n_xfer = 0, const uint8_t *data = nullptr, size_t n = 0);

// Answers one complete message addressed to a coprocessor of the board
// (destination other than the server). msg holds len bytes, len >= 16.
std::vector<uint8_t> board_request(Board &board, const uint8_t *msg, uint32_t len);

}  // namespace wire
}  // namespace qzrsim

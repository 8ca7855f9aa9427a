// Replies that must be refused, each in a buffer of exactly its received
// length so that AddressSanitizer sees any read past it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "bytes.h"
#include "qzr_cmsg.h"
#include "qzri2c_helper.h"
#include "qzri3c_helper.h"
#include "qzrspi_helper.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds good and damaged replies to the reply check and the bus unpackers, and compares the codes
// they return. Each table row starts from a good reply, damages a fresh copy, and passes a heap
// block of just the received length, so the rows don't affect one another. Rows that combine two
// faults fix which check comes first. The put helpers write in host byte order, which matches the
// golden bytes on a little-endian host, and the offset must lie inside the vector.
void put32(Bytes &b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }
void put16(Bytes &b, size_t off, uint16_t v) { memcpy(&b[off], &v, 2); }

// A heap copy of exactly n bytes of the reply.
std::unique_ptr<uint8_t[]> exact(const Bytes &b, size_t n) {
  // At least one byte is allocated, so the pointer can be used even for n = 0.
  std::unique_ptr<uint8_t[]> p(new uint8_t[n ? n : 1]);
  memcpy(p.get(), b.data(), n < b.size() ? n : b.size());
  return p;
}

// The received length is separate from the length field at offset 4, so a row can shorten either
// one alone.
struct RepCase {
  const char *what;
  std::function<void(Bytes &)> mangle;
  size_t rcv_len;  // 0: the whole reply
  int code;
};

TEST(CmsgReply, VirtualRegisterReplyCheck) {
  Bytes req(QZR_CMSG_MAX_SZ);
  uint8_t out[10];
  qzr_cmsg_binfo_t bi;
  msgbi_init(&bi, nullptr, req.data(), 7, QZR_DST_VREG(1));
  ASSERT_EQ(msgbi_add_rd(&bi, 10, 0, 10, out), 0);
  const Bytes good = hex_bytes("0f5aadde 24000000 07000000 11000000 00000000 01000000"
                               "0a00 00010203040506070809");
  // Offsets used below: 4 length, 8 request id, 12 destination, 16 status, 20 entry count, 24
  // record length. A status without a class gains 0x10000, so 5 becomes 0x10005, while 0x80007 is
  // returned as it is. Status is looked at before the expected size of 36, which is why a 20-byte
  // reply can still report 0x10006, but with status 0 it is too short.
  const RepCase cases[] = {
      {"good", [](Bytes &) {}, 0, 0},
      {"shorter than 20 bytes", [](Bytes &) {}, 19, QZR_RESP_BUF_TOO_SMALL},
      {"len field below 20", [](Bytes &b) { put32(b, 4, 19); }, 0, QZR_RESP_HDR_TOO_SMALL},
      {"org id", [](Bytes &b) { put32(b, 8, 8); }, 0, QZR_RESP_ID_MISMATCH},
      {"dst id", [](Bytes &b) { put32(b, 12, 16); }, 0, QZR_RESP_ID_MISMATCH},
      {"bare board status", [](Bytes &b) { put32(b, 16, 5); }, 0, 0x10005},
      {"server status kept", [](Bytes &b) { put32(b, 16, 0x80007); }, 0, 0x80007},
      {"bit 28 alone is no class", [](Bytes &b) { put32(b, 16, 0x10000007); }, 0, 0x10010007},
      {"status in a 20-byte reply", [](Bytes &b) { put32(b, 4, 20); put32(b, 16, 6); }, 20, 0x10006},
      {"20 bytes end before n_xfer", [](Bytes &b) { put32(b, 4, 20); }, 20, QZR_RESP_BUF_SIZE_BAD},
      {"n_xfer", [](Bytes &b) { b[20] = 0; }, 0, QZR_RESP_XFER_COUNT_BAD},
      {"received less than expected", [](Bytes &) {}, 35, QZR_RESP_BUF_SIZE_BAD},
      {"len field less than expected", [](Bytes &b) { put32(b, 4, 35); }, 0, QZR_RESP_HDR_SIZE_BAD},
      {"record length", [](Bytes &b) { put16(b, 24, 9); }, 0, QZR_RESP_XFER_DATA_BAD},
      {"record length too big", [](Bytes &b) { put16(b, 24, 0xFFFF); }, 0, QZR_RESP_XFER_DATA_BAD},
  };
  for (const RepCase &c : cases) {
    Bytes rep = good;
    c.mangle(rep);
    size_t n = c.rcv_len ? c.rcv_len : rep.size();
    auto p = exact(rep, n);
    EXPECT_EQ(cmsg_rep_check(&bi, p.get(), uint32_t(n)), c.code) << c.what;
  }
  // With no bytes received, the answer must come from the length alone.
  EXPECT_EQ(cmsg_rep_check(&bi, nullptr, 0), QZR_RESP_BUF_TOO_SMALL);
}

TEST(CmsgReply, CheckOfABusRequestKeepsTheRequest) {
  Bytes req(QZR_CMSG_MAX_SZ);
  qzrspi_helper_spi_info_2_msg(0, 1, QZR_DST_SPI(0), req.data(), 18);
  Bytes before(req.begin(), req.begin() + 40);
  qzr_cmsg_binfo_t bi;
  // Attaches to a request that is already built and expects a 24-byte reply header plus the 140
  // bytes of spi_info_t. The comparison shows that attaching writes nothing into the first 40
  // bytes.
  msgbi_attach(&bi, req.data(), 24 + 140);
  EXPECT_EQ(Bytes(req.begin(), req.begin() + 40), before);
  Bytes rep(24 + 140, 0);
  // The reply repeats the request's first 16 bytes, so id and destination match; the length is
  // then replaced by its own, 164.
  memcpy(rep.data(), req.data(), 16);
  put32(rep, 4, 24 + 140);
  EXPECT_EQ(cmsg_rep_check(&bi, rep.data(), uint32_t(rep.size())), 0);
  EXPECT_EQ(cmsg_rep_check(&bi, rep.data(), 24), QZR_RESP_BUF_SIZE_BAD);
  // The id is taken from the request buffer at check time, not remembered from the attach: the
  // reply still carries 18, so it no longer matches. The request buffer must therefore stay intact
  // until its reply has been checked.
  put32(req, 8, 5);  // the connection numbers the request when it sends it
  EXPECT_EQ(cmsg_rep_check(&bi, rep.data(), uint32_t(rep.size())), QZR_RESP_ID_MISMATCH);
}

// Reply to two I2C messages: a 2-byte write then a 3-byte read.
Bytes i2c_reply() {
  // The first message starts at 36 with its data at 42, the second at 44 with its length at 48 and
  // data at 50 to 52. Three padding bytes bring the total to 56.
  return hex_bytes("0f5aadde 38000000 00000000 14000000 00000000 00000000"
                   "02433249 0100 0200 0000 0000"
                   "1000 0000 0200 aabb"
                   "1000 0100 0300 c1c2c3 000000");
}

// Used by the bus unpacker tests; a rcv_len of 0 again means the whole reply.
struct HelperCase {
  const char *what;
  std::function<void(Bytes &)> mangle;
  size_t rcv_len;
  int code;
};

TEST(CmsgReply, I2cRepliesAreCheckedBeforeAnythingIsCopied) {
  // The paired faults fix the order status, count, magic, type: the count row also breaks the
  // magic, and the magic row also sets a wrong type. At 52 received bytes the second message's
  // header fits, but its data would end at 53. A count of 9 passes because only two descriptors
  // are asked for.
  const HelperCase cases[] = {
      {"good", [](Bytes &) {}, 0, QZR_HELPER_OK},
      {"status first", [](Bytes &b) { put32(b, 16, 1); put32(b, 0, 0); }, 0, QZR_HELPER_ERR_STATUS},
      {"count", [](Bytes &b) { put16(b, 30, 1); put32(b, 0, 0); }, 0, QZR_HELPER_ERR_COUNT},
      {"magic", [](Bytes &b) { put32(b, 0, 0xDEAD5A0E); b[32] = 1; }, 0, QZR_HELPER_ERR_MAGIC},
      {"type", [](Bytes &b) { put16(b, 32, 2); }, 0, QZR_HELPER_ERR_TYPE},
      {"shorter than a reply header", [](Bytes &) {}, 23, QZR_HELPER_ERR_FORMAT},
      {"no payload header", [](Bytes &) {}, 30, QZR_HELPER_ERR_FORMAT},
      {"truncated data", [](Bytes &) {}, 52, QZR_HELPER_ERR_FORMAT},
      {"len field cuts data", [](Bytes &b) { put32(b, 4, 52); }, 0, QZR_HELPER_ERR_FORMAT},
      {"message longer than asked", [](Bytes &b) { put16(b, 48, 4); }, 0, QZR_HELPER_ERR_FORMAT},
      {"huge message length", [](Bytes &b) { put16(b, 48, 0xFFFF); }, 0, QZR_HELPER_ERR_FORMAT},
      {"count says more, data has fewer", [](Bytes &b) { put16(b, 30, 9); }, 0, QZR_HELPER_OK},
  };
  for (const HelperCase &c : cases) {
    Bytes rep = i2c_reply();
    c.mangle(rep);
    size_t n = c.rcv_len ? c.rcv_len : rep.size();
    auto p = exact(rep, n);
    uint8_t wr[2] = {}, rd[3] = {};
    // Address and flags start at 0, so the read flag seen below must have come from the reply.
    i2c_msg msgs[2] = {{0, 0, 2, wr}, {0, 0, 3, rd}};
    EXPECT_EQ(qzri2c_helper_xfer_2_msgs(p.get(), uint32_t(n), msgs, 2), c.code) << c.what;
    if (c.code == QZR_HELPER_OK) {
      EXPECT_EQ(msgs[1].flags, QZRI2C_M_RD);
      EXPECT_EQ(rd[2], 0xC3);
    } else {
      // Only the second message's buffer is looked at here, not the write buffer of the first.
      EXPECT_EQ(rd[0], 0) << c.what << ": nothing copied";
    }
  }
}

TEST(CmsgReply, I2cFrequencyReplies) {
  Bytes rep = hex_bytes("0f5aadde 28000000 00000000 14000000 00000000 00000000"
                        "02433249 0000 0100 0200 0000 a0860100");
  uint32_t hz = 0;
  // The temporary block lives until the end of the full expression, so the pointer stays valid
  // during the call.
  EXPECT_EQ(qzri2c_helper_xfer_2_get_frequency(exact(rep, 40).get(), 40, &hz), 0);
  EXPECT_EQ(hz, 100000u);
  // 36 bytes hold the whole header but end before the frequency.
  EXPECT_EQ(qzri2c_helper_xfer_2_get_frequency(exact(rep, 36).get(), 36, &hz), QZR_HELPER_ERR_FORMAT);
  // The reply is of type 2, a frequency query, so the unpacker for setting refuses it.
  EXPECT_EQ(qzri2c_helper_xfer_2_set_frequency(exact(rep, 40).get(), 40), QZR_HELPER_ERR_TYPE);
  // Unlike a transfer reply, a frequency reply with a count above the one expected is refused.
  put16(rep, 30, 2);
  EXPECT_EQ(qzri2c_helper_xfer_2_get_frequency(exact(rep, 40).get(), 40, &hz), QZR_HELPER_ERR_COUNT);
}

TEST(CmsgReply, I3cReplies) {
  const Bytes good = hex_bytes("0f5aadde 30000000 00000000 1c000000 00000000 00000000"
                               "03433249 3000 0100 0000 0000"
                               "01000000 04000000 d1d2d3d4");
  // The single entry has its length at 40 and its data at 44 to 47. A reply cut to 46 bytes
  // therefore holds the entry header but not all 4 data bytes, and the oversized length already
  // fails against the descriptor's 4.
  const HelperCase cases[] = {
      {"good", [](Bytes &) {}, 0, QZR_HELPER_OK},
      {"status", [](Bytes &b) { put32(b, 16, 0x10006); }, 0, QZR_HELPER_ERR_STATUS},
      {"count", [](Bytes &b) { put16(b, 30, 0); }, 0, QZR_HELPER_ERR_COUNT},
      {"magic", [](Bytes &b) { put32(b, 0, 1); }, 0, QZR_HELPER_ERR_MAGIC},
      {"type", [](Bytes &b) { put16(b, 32, 1); }, 0, QZR_HELPER_ERR_TYPE},
      {"length beyond the reply", [](Bytes &b) { put32(b, 40, 0x7FFFFFFF); }, 0, QZR_HELPER_ERR_FORMAT},
      {"truncated", [](Bytes &) {}, 46, QZR_HELPER_ERR_FORMAT},
  };
  for (const HelperCase &c : cases) {
    Bytes rep = good;
    c.mangle(rep);
    size_t n = c.rcv_len ? c.rcv_len : rep.size();
    auto p = exact(rep, n);
    uint8_t rd[4] = {};
    i3c_priv_xfer x = {1, 4, rd};
    EXPECT_EQ(qzri3c_helper_xfer_2_msgs(p.get(), uint32_t(n), &x, 1), c.code) << c.what;
    if (c.code == QZR_HELPER_OK) {
      EXPECT_EQ(rd[3], 0xD4);
    }
  }
}

// Entries start at 40, 52 and 64 and take 12 bytes each after padding, so the reply is 76 bytes
// long.
TEST(CmsgReply, SpiReplies) {
  // Full duplex of 2 bytes, receive only of 1 byte, transmit only of 1 byte.
  const Bytes good = hex_bytes("0f5aadde 4c000000 01000000 18000000 00000000 00000000"
                               "02495053 0000 0000 03000000 0000 0000"
                               "02000000 02000000 0102 e1e2"
                               "00000000 01000000 f1 000000"
                               "01000000 00000000 05 000000");
  // Offsets 40, 56 and 68 hold the first write length, the second read length and the third read
  // length. Cut to 72 bytes, the third entry's header just fits and its one data byte does not, so
  // the data bound is what refuses it.
  const HelperCase cases[] = {
      {"good", [](Bytes &) {}, 0, QZR_HELPER_OK},
      {"status", [](Bytes &b) { put32(b, 16, 0x10026); }, 0, QZR_HELPER_ERR_STATUS},
      {"count", [](Bytes &b) { put32(b, 32, 2); }, 0, QZR_HELPER_ERR_COUNT},
      {"magic", [](Bytes &b) { put32(b, 0, 0); }, 0, QZR_HELPER_ERR_MAGIC},
      {"write length differs", [](Bytes &b) { put32(b, 40, 1); }, 0, QZR_HELPER_ERR_FORMAT},
      {"read data without a receive buffer", [](Bytes &b) { put32(b, 68, 1); }, 0,
       QZR_HELPER_ERR_FORMAT},
      {"read length beyond the reply", [](Bytes &b) { put32(b, 56, 0x40000000); }, 0,
       QZR_HELPER_ERR_FORMAT},
      {"truncated", [](Bytes &) {}, 72, QZR_HELPER_ERR_FORMAT},
  };
  for (const HelperCase &c : cases) {
    Bytes rep = good;
    c.mangle(rep);
    size_t n = c.rcv_len ? c.rcv_len : rep.size();
    auto p = exact(rep, n);
    uint8_t tx[2] = {1, 2}, rx[2] = {}, rx2[1] = {};
    // The descriptors must give the same lengths as the reply, in the same order: 2 and 2, 0 and
    // 1, 1 and 0.
    spi_transfer t[3] = {{tx, rx, 2}, {nullptr, rx2, 1}, {tx, nullptr, 1}};
    EXPECT_EQ(qzrspi_helper_msg_2_spi_transfert(p.get(), uint32_t(n), t, 3), c.code) << c.what;
    if (c.code == QZR_HELPER_OK) {
      // The received bytes lie behind the 2 echoed transmit bytes, so 0xE2 shows that the echo was
      // skipped.
      EXPECT_EQ(rx[1], 0xE2);
      EXPECT_EQ(rx2[0], 0xF1);
    }
  }
}

}  // namespace

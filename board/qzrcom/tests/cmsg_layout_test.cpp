// Request layouts byte for byte.
#include <gtest/gtest.h>

#include <vector>

#include "bytes.h"
#include "qzr_cmsg.h"
#include "qzri2c_helper.h"
#include "qzri3c_helper.h"
#include "qzrspi_helper.h"

namespace {

// Compares built requests with golden bytes, and probes the size limits from both sides. Each test
// fills a local buffer through a builder, then cuts out the returned length with this helper and
// compares it with hex text. A builder that returns -1 or 0 fails the expectation here, and the
// clamp then yields an empty vector instead of an invalid iterator range. Virtual register
// requests keep their progress in a qzr_cmsg_binfo_t, which must be initialised before entries are
// added.
std::vector<uint8_t> first(const std::vector<uint8_t> &buf, int n) {
  EXPECT_GT(n, 0);
  return std::vector<uint8_t>(buf.begin(), buf.begin() + (n > 0 ? n : 0));
}

// The length is 36 + 8 + 12 = 56: the write takes 6 + 2 bytes, the read 6 + 3 rounded up to 12.
// The 0xEE fill makes any byte left uncleared visible, and the read message sends its buffer's
// present contents too.
TEST(CmsgLayout, TwoMessageI2cRequestIs56Bytes) {
  std::vector<uint8_t> buf(QZR_CMSG_MAX_SZ, 0xEE);
  uint8_t wr[2] = {0xAA, 0xBB}, rd[3] = {1, 2, 3};
  i2c_msg msgs[2] = {{0x10, 0, 2, wr}, {0x10, QZRI2C_M_RD, 3, rd}};
  int n = qzri2c_helper_msgs_2_xfer(1, QZR_DST_I2C(0), msgs, 2, buf.data(), 0);
  EXPECT_EQ(n, 56);
  EXPECT_EQ(first(buf, n), hex_bytes("0f5aadde 38000000 00000000 14000000 00000000 00000000"
                                     "02433249 0100 0200 0000 0000"
                                     "1000 0000 0200 aabb"
                                     "1000 0100 0300 010203 000000"));
  EXPECT_EQ(buf[n], 0) << "the whole request buffer is cleared";
  EXPECT_EQ(buf[QZR_CMSG_MAX_SZ - 1], 0);
}

TEST(CmsgLayout, EnumerationRequestIs20Bytes) {
  std::vector<uint8_t> buf(64);
  // This builder is given the buffer size, so 64 bytes are enough here, unlike for the bus
  // builders.
  int n = cmsg_srv_cmd_2_msg(qzr_srv_cmd_enum, nullptr, 0, buf.data(), buf.size(), 0);
  EXPECT_EQ(first(buf, n), hex_bytes("0f5aadde 14000000 00000000 fe000000 01000000"));
  // The bind command carries the board id as text with its zero byte.
  n = cmsg_srv_cmd_2_msg(qzr_srv_cmd_brd, "3", 2, buf.data(), buf.size(), 9);
  EXPECT_EQ(first(buf, n), hex_bytes("0f5aadde 16000000 09000000 fe000000 02000000 3300"));
  // The command needs 20 + 2 = 22 bytes, one more than the 21 offered.
  EXPECT_EQ(cmsg_srv_cmd_2_msg(qzr_srv_cmd_brd, "3", 2, buf.data(), 21, 0), -1);
}

TEST(CmsgLayout, VirtualRegisterReadOf10BytesExpects36ByteReplyWithDataAt26) {
  std::vector<uint8_t> buf(QZR_CMSG_MAX_SZ);
  uint8_t out[10] = {};
  qzr_cmsg_binfo_t bi;
  msgbi_init(&bi, nullptr, buf.data(), 5, QZR_DST_VREG(0));
  // The request is a 16-byte header plus a 12-byte entry. The reply is 24 bytes up to its first
  // record, then a 2-byte length and 10 data bytes, 36 in all.
  ASSERT_EQ(msgbi_add_rd(&bi, 10, 0x123456789ull, 10, out), 0);
  EXPECT_EQ(bi.snd_len, 28u);
  EXPECT_EQ(bi.rep_len, 36u);
  // This is the offset of the record's length field; the data follows 2 bytes later.
  EXPECT_EQ(bi.xfers_data[0].off, 24u);
  EXPECT_EQ(first(buf, int(bi.snd_len)),
            hex_bytes("0f5aadde 1c000000 05000000 10000000 0a10 0a00 8967452301000000"));

  std::vector<uint8_t> rep = hex_bytes("0f5aadde 24000000 05000000 10000000 00000000 01000000"
                                       "0a00 00010203040506070809");
  ASSERT_EQ(rep.size(), 36u);
  // The check must pass before the copy, since msgbi_rep_copy is given no reply length.
  ASSERT_EQ(cmsg_rep_check(&bi, rep.data(), uint32_t(rep.size())), 0);
  msgbi_rep_copy(&bi, rep.data());
  EXPECT_EQ(std::vector<uint8_t>(out, out + 10), first(hex_bytes("00010203040506070809"), 10));
}

TEST(CmsgLayout, WriteEntryAndAlignedSecondEntry) {
  std::vector<uint8_t> buf(QZR_CMSG_MAX_SZ);
  qzr_cmsg_binfo_t bi;
  msgbi_init(&bi, nullptr, buf.data(), 0, QZR_DST_VREG(0));
  const uint8_t data[4] = {1, 2, 3, 4};
  ASSERT_EQ(msgbi_add_wr(&bi, 1, 0x80000010ull, 4, data), 0);
  // The entry's second byte is 0x11 for this write and 0x10 for a read.
  EXPECT_EQ(first(buf, int(bi.snd_len)),
            hex_bytes("0f5aadde 20000000 00000000 10000000 0111 0400 1000008000000000 01020304"));
  EXPECT_EQ(bi.rep_len, 24u) << "writes add nothing to the reply";
  // A 1-byte write leaves the next entry at the next 4-byte boundary.
  ASSERT_EQ(msgbi_add_wr(&bi, 8, 0, 1, data), 0);
  ASSERT_EQ(msgbi_add_rd(&bi, 8, 4, 3, nullptr), 0);
  // The 1-byte write takes 12 + 1 = 13 bytes, padded to 16, so the read entry starts at 32 + 16 =
  // 48.
  EXPECT_EQ(bi.snd_len, 32u + 16u + 12u);
  EXPECT_EQ(buf[48], 8);
  EXPECT_EQ(buf[49], 0x10);
}

TEST(CmsgLayout, BuilderRefusals) {
  std::vector<uint8_t> buf(QZR_CMSG_MAX_SZ);
  qzr_cmsg_binfo_t bi;
  msgbi_init(&bi, nullptr, buf.data(), 0, QZR_DST_VREG(0));
  // Four reads are the most one request takes; the fifth is refused without changing n_xfer.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(msgbi_add_rd(&bi, 10, 0, 4, nullptr), 0);
  EXPECT_EQ(msgbi_add_rd(&bi, 10, 0, 4, nullptr), QZR_MSGBI_TOO_MANY_REP_XFER);
  EXPECT_EQ(bi.n_xfer, 4);
  EXPECT_EQ(msgbi_print_info(&bi), 4);

  msgbi_init(&bi, nullptr, buf.data(), 0, QZR_DST_VREG(0));
  EXPECT_EQ(msgbi_add_rd(&bi, 10, 0, 0, nullptr), QZR_MSGBI_INV_DATA_SIZE);
  EXPECT_EQ(msgbi_add_wr(&bi, 10, 0, 0, nullptr), QZR_MSGBI_INV_DATA_SIZE);
  // The reply would need 24 + 2 + 16359 = 16385 bytes; one data byte less fits exactly.
  EXPECT_EQ(msgbi_add_rd(&bi, 10, 0, 16359, nullptr), QZR_MSGBI_REP_SIZE_LIMIT);
  EXPECT_EQ(msgbi_add_rd(&bi, 10, 0, 16358, nullptr), 0);
  // The accepted read has used 28 bytes and the write's entry header needs 12, so this asks for
  // one byte more than is left.
  EXPECT_EQ(msgbi_add_wr(&bi, 10, 0, 16384 - 28 - 12 + 1, buf.data()), QZR_MSGBI_REQ_SIZE_LIMIT);
  // The first number limits the request, the second the reply. One read fills the 28 bytes
  // exactly.
  qzr_cmsg_trinfro_t tight = {28, 16384};
  msgbi_init(&bi, &tight, buf.data(), 0, QZR_DST_VREG(0));
  EXPECT_EQ(msgbi_add_rd(&bi, 10, 0, 4, nullptr), 0);
  EXPECT_EQ(msgbi_add_rd(&bi, 10, 0, 4, nullptr), QZR_MSGBI_REQ_SIZE_LIMIT);
  EXPECT_EQ(bi.snd_len, 28u) << "a refused entry leaves the builder as it was";
}

TEST(CmsgLayout, SpiConfigurationRequestIs52Bytes) {
  std::vector<uint8_t> buf(QZR_CMSG_MAX_SZ);
  qzrspi_cfg_t cfg;
  // Any non-zero flags give 1 + 2 + 8 = 11, and a negative speed becomes 0.
  qzrspi_helper_set_cfg(&cfg, 1, 1, 1, -5);
  EXPECT_EQ(cfg.mode, 11u);
  EXPECT_EQ(cfg.speed_khz, 0u);
  qzrspi_helper_set_cfg(&cfg, 0, 1, 0, 10000);
  int n = qzrspi_helper_spi_cfg_2_msg(2, 1, QZR_DST_SPI(1), &cfg, buf.data(), 18);
  EXPECT_EQ(first(buf, n), hex_bytes("0f5aadde 34000000 12000000 19000000 00000000 00000000"
                                     "02495053 0200 0100 01000000 0100 0000"
                                     "01000000 02000000 10270000"));
  n = qzrspi_helper_spi_info_2_msg(0, 0, QZR_DST_SPI(0), buf.data(), 18);
  EXPECT_EQ(n, 40);
  // The same buffer held a configuration request with count 1, so this shows that the old header
  // is gone.
  EXPECT_EQ(buf[32], 0);
  EXPECT_EQ(buf[36], spi_msg_type_info);
}

TEST(CmsgLayout, SpiTransferShapes) {
  std::vector<uint8_t> buf(QZR_CMSG_MAX_SZ);
  uint8_t tx[3] = {7, 8, 9}, rx[3];
  spi_transfer t[3] = {{tx, rx, 3}, {tx, nullptr, 2}, {nullptr, rx, 1}};
  int n = qzrspi_helper_spi_transfert_2_msg(0, 2, QZR_DST_SPI(0), t, 3, buf.data(), 1);
  // The entries need 8 + 6, 8 + 2 and 8 + 1 bytes, padded to 16, 12 and 12. The uninitialised rx
  // is never read: room for received data goes out as zeros.
  EXPECT_EQ(n, 40 + 16 + 12 + 12);
  EXPECT_EQ(first(buf, n), hex_bytes("0f5aadde 50000000 01000000 18000000 00000000 00000000"
                                     "02495053 0000 0200 03000000 0000 0000"
                                     "03000000 03000000 070809 000000 00 00"
                                     "02000000 00000000 0708 0000"
                                     "00000000 01000000 00 000000"));
  // A length without a buffer in either direction moves nothing, so it is refused.
  spi_transfer none = {nullptr, nullptr, 4};
  EXPECT_EQ(qzrspi_helper_spi_transfert_2_msg(0, 0, 24, &none, 1, buf.data(), 1), -1);
}

TEST(CmsgLayout, RequestsThatWouldNotFitAreRefused) {
  std::vector<uint8_t> buf(QZR_CMSG_MAX_SZ), data(QZR_CMSG_MAX_SZ);
  // The largest single message: 36 + 6 + 16342 = 16384. One byte more is padded to 16388 and
  // refused.
  i2c_msg m = {0x10, 0, uint16_t(16384 - 36 - 6), data.data()};
  EXPECT_EQ(qzri2c_helper_msgs_2_xfer(0, 20, &m, 1, buf.data(), 0), 16384 - 36 - 6 + 6 + 36);
  m.len += 1;
  EXPECT_EQ(qzri2c_helper_msgs_2_xfer(0, 20, &m, 1, buf.data(), 0), -1);
  EXPECT_EQ(qzri2c_helper_msgs_2_xfer(0, 20, &m, 0, buf.data(), 0), -1);
  i3c_priv_xfer x = {0, uint16_t(16384 - 36 - 8 + 1), data.data()};
  EXPECT_EQ(qzri3c_helper_msgs_2_xfer(0x30, 28, &x, 1, buf.data(), 0), -1);
  // Either direction alone would fit; both together need 16400 data bytes.
  spi_transfer s = {data.data(), data.data(), 8200};
  EXPECT_EQ(qzrspi_helper_spi_transfert_2_msg(0, 0, 24, &s, 1, buf.data(), 1), -1);
  EXPECT_EQ(qzri2c_helper_get_frequency_2_xfer(3, 21, buf.data(), 0), 40);
  // A frequency query sends all ones in the field that the reply fills in.
  EXPECT_EQ(first(buf, 40), hex_bytes("0f5aadde 28000000 00000000 15000000 00000000 00000000"
                                      "02433249 0300 0100 0200 0000 ffffffff"));
}

}  // namespace

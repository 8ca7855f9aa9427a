// Feeds arbitrary bytes to every reply unpacker as a received reply.
#include <cstdint>
#include <cstring>
#include <vector>

#include "qzr_cmsg.h"
#include "qzri2c_helper.h"
#include "qzri3c_helper.h"
#include "qzrspi_helper.h"

// Runs one input through the virtual-register reply check and copy, the I2C, I3C and SPI
// unpackers, and the status-text lookup. The helper results are ignored: a run fails only on a
// crash, a sanitizer report or the trap for a null text. Input beyond 16384 bytes is cut off.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > QZR_CMSG_MAX_SZ) size = QZR_CMSG_MAX_SZ;
  uint32_t n = uint32_t(size);
  // The unpackers must stay within size bytes; the replay driver and
  // libFuzzer hand over exactly size bytes.
  const uint8_t *rep = data;

  static std::vector<uint8_t> req(QZR_CMSG_MAX_SZ);
  uint8_t out[4][64];
  qzr_cmsg_binfo_t bi;
  uint32_t ids[2] = {0, 16};
  // Taking the request's ids from the input's own bytes 8 to 15 makes the id comparison pass, so
  // inputs of 16 bytes or more reach the later tests in cmsg_rep_check.
  if (size >= 16) memcpy(ids, data + 8, sizeof ids);
  msgbi_init(&bi, nullptr, req.data(), ids[0], ids[1]);
  msgbi_add_rd(&bi, 10, 0, 10, out[0]);
  msgbi_add_rd(&bi, 10, 0, 1, out[1]);
  msgbi_add_rd(&bi, 10, 0, 64, out[2]);
  if (cmsg_rep_check(&bi, rep, n) == 0) msgbi_rep_copy(&bi, rep);

  uint8_t b0[8], b1[64], b2[3];
  i2c_msg msgs[3] = {{0, 0, 8, b0}, {0, 1, 64, b1}, {0, 1, 3, b2}};
  qzri2c_helper_xfer_2_msgs(rep, n, msgs, 3);
  uint32_t hz;
  qzri2c_helper_xfer_2_get_frequency(rep, n, &hz);
  qzri2c_helper_xfer_2_set_frequency(rep, n);

  i3c_priv_xfer x[2] = {{0, 8, b0}, {1, 64, b1}};
  qzri3c_helper_xfer_2_msgs(rep, n, x, 2);

  uint8_t tx[8] = {};
  spi_transfer t[3] = {{tx, b0, 8}, {nullptr, b1, 64}, {tx, nullptr, 3}};
  qzrspi_helper_msg_2_spi_transfert(rep, n, t, 3);

  if (size >= 4) {
    int32_t code;
    memcpy(&code, data, 4);
    const char *s = cmsg_get_errstring(code);
    if (!s) __builtin_trap();
  }
  return 0;
}

// Frame header check and buffer location.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cap_log.h"
#include "hfuqzr_grab.h"

namespace {

// Builds well-formed frames in memory, spoils them through a table of small changes and compares
// the result and log text of uqzr_chk_fheader with what the table expects; a second test compares
// the places given by uqzr_buf_locate with sums worked out by hand. frame() makes the starting
// point and hdr() reaches into its bytes to change fields. Log lines arrive through collect in the
// shared g_msgs, so the table test empties it before each check and removes the logger at the end.
std::vector<std::string> g_msgs;
void collect(void *, const char *t) { g_msgs.push_back(t); }

// A valid frame: header version `ver`, n buffers of `payload` bytes, packed.
std::vector<uint8_t> frame(uint32_t ver, uint32_t n, uint32_t payload) {
  // Rounds the payload up to a multiple of 32 so that buffers start aligned: 100 gives 131 / 32 *
  // 32 = 128, while 64 stays 64.
  const uint32_t step = (payload + 31) / 32 * 32;
  std::vector<uint8_t> f(1024 + (size_t)step * n);
  auto *h = reinterpret_cast<bulk_xfer_hdr_t *>(f.data());
  h->magic = UQZR_MAGIC;
  h->ver = ver;
  h->hdr_len = 1024;
  h->total_len = (uint32_t)f.size();
  h->n_buffers = n;
  for (uint32_t i = 0; i < n; i++) {
    h->buffers[i].offset = i * step;
    h->buffers[i].payload = payload;
    // The vector starts zeroed, so version 1 frames keep a metadata size of 0.
    if (UQZR_VER_MAJOR(ver) == 2) h->buffers[i].meta_data = 128;
  }
  return f;
}

bulk_xfer_hdr_t *hdr(std::vector<uint8_t> &f) { return reinterpret_cast<bulk_xfer_hdr_t *>(f.data()); }

struct Case {
  const char *name;
  uint32_t ver, n, payload;
  std::function<void(std::vector<uint8_t> &, uint32_t &len)> mutate;
  // With 0 the buffer table is not examined: an offset of 48 passes there but gives -10 with 1.
  int full;
  int expect;
  const char *message;  // expected in the messages; null: no message at all
};

// The major version sits in the low 16 bits and the minor in the high ones, so this is 2.1.
const uint32_t V21 = 0x10002;

TEST(FrameHeader, CheckGivesEveryResultAndMessage) {
  // Frames are built valid and then changed, so the rest of the frame stays consistent. For the
  // buffer inside the previous one, payload 200 gives a stride of 224; offset 192 is a multiple of
  // 32 (algn 1) but lies below 200 (off 0), and 192 + 200 = 392 still fits the 448 data bytes (in
  // buf 1).
  const Case cases[] = {
      {"valid v2.1", V21, 2, 4096, [](auto &, auto &) {}, 1, 0, nullptr},
      {"valid v1 with 16 buffers", 1, 16, 64, [](auto &, auto &) {}, 1, 0, nullptr},
      {"too short", V21, 1, 256, [](auto &, uint32_t &len) { len = 1023; }, 1, 1, "HdrCheck 1023 too short for an header"},
      {"bad magic", V21, 1, 256, [](auto &f, auto &) { hdr(f)->magic = 0x12345678; }, 0, -1, "HdrCheck bad magic 0x12345678"},
      {"version 1.1", 1, 1, 256, [](auto &f, auto &) { hdr(f)->ver = 0x10001; }, 0, -2, "HdrCheck version 1.1 unhandled"},
      {"version 3.0", 1, 1, 256, [](auto &f, auto &) { hdr(f)->ver = 3; }, 0, -2, "HdrCheck version 3.0 unhandled"},
      {"header length", V21, 1, 256, [](auto &f, auto &) { hdr(f)->hdr_len = 512; }, 0, -3, nullptr},
      {"v2 with 9 buffers", V21, 8, 256, [](auto &f, auto &) { hdr(f)->n_buffers = 9; }, 0, -4, nullptr},
      {"v1 with 17 buffers", 1, 16, 64, [](auto &f, auto &) { hdr(f)->n_buffers = 17; }, 0, -4, nullptr},
      {"no buffer", 1, 1, 64, [](auto &f, auto &) { hdr(f)->n_buffers = 0; }, 0, -4, nullptr},
      {"total length", V21, 1, 256, [](auto &f, auto &) { hdr(f)->total_len = 1000; }, 0, -5, nullptr},
      {"header only check ignores buffers", V21, 1, 256, [](auto &f, auto &) { hdr(f)->buffers[0].offset = 48; }, 0, 0, nullptr},
      {"buffer inside the previous one", V21, 2, 200,
       [](auto &f, auto &) { hdr(f)->buffers[1].offset = 192; }, 1, -10, "bad buf1 off 0 algn 1 in buf 1 meta ok 1"},
      {"unaligned buffer", 1, 1, 64, [](auto &f, auto &) { hdr(f)->buffers[0].offset = 48; }, 1, -10, "bad buf0 off 1 algn 0"},
      {"buffer past the data", 1, 1, 64, [](auto &f, auto &) { hdr(f)->buffers[0].payload = 65; }, 1, -10, "bad buf0 off 1 algn 1 in buf 0 meta ok 1"},
      {"offset past the data", 1, 1, 64, [](auto &f, auto &) { hdr(f)->buffers[0].offset = 64; }, 1, -10, "bad buf0 off 0 algn 1 in buf 0"},
      {"bad metadata size", V21, 1, 256, [](auto &f, auto &) { hdr(f)->buffers[0].meta_data = 64; }, 1, -10, "bad meta sz 64"},
      // A 32-bit sum would wrap to 0x10 and pass.
      {"payload wrapping a 32-bit sum", 1, 1, 64,
       [](auto &f, auto &) { hdr(f)->buffers[0].offset = 32; hdr(f)->buffers[0].payload = 0xFFFFFFF0u; }, 1, -10, "in buf 0"},
      // The data length payload - 128 would underflow.
      {"v2 payload below its metadata", V21, 1, 256, [](auto &f, auto &) { hdr(f)->buffers[0].payload = 64; }, 1, -10, "meta ok 0"},
  };
  cap_log_set(collect, nullptr);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto f = frame(c.ver, c.n, c.payload);
    uint32_t len = (uint32_t)f.size();
    c.mutate(f, len);
    g_msgs.clear();
    EXPECT_EQ(c.expect, uqzr_chk_fheader(f.data(), len, c.full));
    std::string all;
    for (auto &m : g_msgs) all += m;
    if (c.message) {
      EXPECT_NE(std::string::npos, all.find(c.message)) << all;
      // rfind from position 0 can match only at the start, so this tests the prefix.
      EXPECT_EQ(0u, all.rfind("[E CAP] ", 0)) << all;
    } else {
      // A null message demands silence even for failures, as with -3, -4 and -5.
      EXPECT_TRUE(all.empty()) << all;
    }
  }
  cap_log_set(nullptr, nullptr);
}

TEST(FrameHeader, LocatesBuffersOfBothVersions) {
  auto v1 = frame(1, 2, 100);
  uqzr_buf_loc_t loc;
  ASSERT_EQ(0, uqzr_buf_locate(v1.data(), 1, &loc));
  EXPECT_EQ(1024u + 128, loc.data_off);
  EXPECT_EQ(100u, loc.data_len);
  EXPECT_EQ(loc.data_off, loc.meta_off);
  EXPECT_EQ(0u, loc.meta_len);

  // Payload 1000 takes a stride of 1024, so buffer 1 starts at 2048 with its 128 metadata bytes;
  // the data follows at 2176 and is 872 long.
  auto v2 = frame(V21, 2, 1000);
  ASSERT_EQ(0, uqzr_buf_locate(v2.data(), 1, &loc));
  EXPECT_EQ(1024u + 1024 + 128, loc.data_off);
  EXPECT_EQ(1000u - 128, loc.data_len);
  EXPECT_EQ(1024u + 1024, loc.meta_off);
  EXPECT_EQ(128u, loc.meta_len);

  hdr(v2)->ver = 3;
  EXPECT_EQ(3, uqzr_buf_locate(v2.data(), 0, &loc));
}

}  // namespace

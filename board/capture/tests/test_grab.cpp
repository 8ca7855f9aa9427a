// Frame grab through the stand-in: results, statistics and resynchronisation.
#include <gtest/gtest.h>

#include <cstring>

#include "sim_fixture.h"

namespace {

constexpr uint32_t V21 = 0x10002;

class Grab : public SimUsb {
 protected:
  OpenFunc f;
  qzrsim_pattern_cfg_t pc{V21, 2, 128 + 5000, 0, 0};

  void SetUp() override {
    SimUsb::SetUp();
    add_board();
  }
  // Opens function 0 streaming frames of `cfg` (none when null) and starts it.
  // The time-out is far above what a frame takes on a loaded machine; the
  // tests of time-outs give theirs, below the stand-in's gaps.
  void start(const qzrsim_pattern_cfg_t *cfg, int time_out = 10000) {
    if (cfg) pc = *cfg;
    sim.set_source(0, 0, cfg ? sim.pattern_source(cfg) : nullptr);
    ASSERT_EQ(0, f.open(0));
    f.fz.grab_time_out = f.fz.grab_start_time_out = time_out;
    ASSERT_EQ(0, fuqzr_bulk_start(&f.fz, 0, 0));
  }
  int grab(std::vector<uint8_t> &buf, uint32_t &glen) {
    return fuqzr_grab_one(&f.fz, buf.data(), (int)buf.size(), &glen);
  }
  uint32_t frame_len() const {
    uint32_t step = (pc.payload + 31) / 32 * 32;
    return 1024 + step * (pc.n_buffers - 1) + pc.payload;
  }
  // The frame in buf is pattern frame number xfer, every byte in place.
  void expect_frame(const std::vector<uint8_t> &buf, uint32_t glen, uint32_t xfer) {
    ASSERT_EQ(frame_len(), glen);
    ASSERT_EQ(0, uqzr_chk_fheader(buf.data(), glen, 1));
    const auto *h = reinterpret_cast<const bulk_xfer_hdr_t *>(buf.data());
    EXPECT_EQ(xfer, h->xfer_no);
    for (uint32_t b = 0; b < h->n_buffers; b++) {
      uqzr_buf_loc_t loc;
      ASSERT_EQ(0, uqzr_buf_locate(buf.data(), b, &loc));
      size_t bad = 0;
      for (uint32_t i = 0; i < loc.data_len; i++) bad += buf[loc.data_off + i] != qzrsim_pattern_byte(b, i);
      EXPECT_EQ(0u, bad) << "buffer " << b;
    }
  }
  std::vector<qzrsim_usb_call_t> bulk_since(int from) { return calls(QZRSIM_OP_BULK, from); }
};

TEST_F(Grab, GoodFrameLandsInTheCallersBuffer) {
  start(&pc);
  std::vector<uint8_t> buf(16 * 1024);
  uint32_t glen;
  int from = sim.log_count();
  ASSERT_EQ(0, grab(buf, glen));
  expect_frame(buf, glen, 0);
  auto reads = bulk_since(from);
  ASSERT_EQ(1u, reads.size());  // read straight into the caller's memory
  EXPECT_EQ(buf.data(), reads[0].data);
  EXPECT_EQ(16u * 1024, reads[0].length);
  EXPECT_EQ(10000u, reads[0].timeout);  // the grab's time-out
  EXPECT_EQ(1u, f.fz.stats.frames);
  EXPECT_TRUE(f.fz.gstate & FUQZR_GS_STARTED);
  ASSERT_EQ(0, grab(buf, glen));
  expect_frame(buf, glen, 1);
}

TEST_F(Grab, StaleDataBeforeStart) {
  std::vector<uint8_t> stale(3000, 0);
  sim.push(0, 0, stale.data(), 500, 0);
  sim.push(0, 0, stale.data(), 3000, 0);
  start(&pc);
  std::vector<uint8_t> buf(16 * 1024);
  uint32_t glen;
  EXPECT_EQ(UQZR_GRAB_OFF_SYNC, grab(buf, glen));
  EXPECT_EQ(500u, glen);
  EXPECT_EQ(1u, f.fz.stats.err_off_synch);
  // A short packet still marks a frame boundary: synchronisation holds.
  EXPECT_EQ(UQZR_GRAB_OFF_SYNC, grab(buf, glen));
  EXPECT_EQ(3000u, glen);
  EXPECT_EQ(1u, f.fz.stats.err_assumed_synch);
  EXPECT_TRUE(logged("HdrCheck bad magic 0x0"));
  ASSERT_EQ(0, grab(buf, glen));
  expect_frame(buf, glen, 0);
  EXPECT_EQ(0u, f.fz.stats.resynch);
}

TEST_F(Grab, FrameLargerThanTheBufferThenResynch) {
  start(&pc);  // 11304-byte frames
  std::vector<uint8_t> small(8192), big(16 * 1024);
  uint32_t glen;
  testing::internal::CaptureStdout();
  EXPECT_EQ(UQZR_GRAB_BUF_SZ, grab(small, glen));
  EXPECT_EQ("min buffer size require was 12288 byte\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(8192u, glen);
  EXPECT_EQ(1u, f.fz.stats.err_buf_sz);
  EXPECT_FALSE(f.fz.gstate & FUQZR_GS_SYNCH_OK);
  int from = sim.log_count();
  ASSERT_EQ(0, grab(big, glen));
  expect_frame(big, glen, 1);
  EXPECT_EQ(1u, f.fz.stats.resynch);
  auto reads = bulk_since(from);
  ASSERT_EQ(2u, reads.size());
  EXPECT_EQ(f.fz.scratch_buf, reads[0].data);  // the rest of frame 0, thrown away
  EXPECT_EQ(11304 - 8192, reads[0].transferred);
  EXPECT_EQ(big.data(), reads[1].data);
}

TEST_F(Grab, FrameExactlyAsLargeAsTheBufferNeedsItsZeroLengthPacket) {
  qzrsim_pattern_cfg_t c{1, 1, 7168, 0, 0};  // 8192-byte frames
  start(&c);
  std::vector<uint8_t> exact(8192), big(9216);
  uint32_t glen;
  testing::internal::CaptureStdout();
  EXPECT_EQ(UQZR_GRAB_BUF_SZ, grab(exact, glen));
  EXPECT_EQ("min buffer size require was 8192 byte\n", testing::internal::GetCapturedStdout());
  ASSERT_EQ(0, grab(big, glen));
  expect_frame(big, glen, 1);
  EXPECT_TRUE(logged("USB weired short 0"));
  EXPECT_EQ(1u, f.fz.stats.resynch);
}

TEST_F(Grab, FramesOver4MiBTakeSeveralRequests) {
  qzrsim_pattern_cfg_t c{V21, 3, 128 + 2 * 1024 * 1024, 0, 0};
  // Making 6 MiB frames in the stand-in can take a while on a loaded or
  // instrumented build; this case is about the requests, not the time-out.
  start(&c, 10000);
  std::vector<uint8_t> buf(8 * 1024 * 1024);
  uint32_t glen;
  for (uint32_t n = 0; n < 2; n++) {
    int from = sim.log_count();
    ASSERT_EQ(0, grab(buf, glen));
    expect_frame(buf, glen, n);
    auto reads = bulk_since(from);
    ASSERT_EQ(2u, reads.size());
    EXPECT_EQ(buf.data(), reads[0].data);
    EXPECT_EQ(uint32_t(FUQZR_SCRATCH_SZ), reads[0].length);
    EXPECT_EQ(buf.data() + FUQZR_SCRATCH_SZ, reads[1].data);
  }
  EXPECT_EQ(2u, f.fz.stats.frames);
}

TEST_F(Grab, GarbageFillingTheBufferThenResynch) {
  sim.push_fill(0, 0, 0xEE, 20000, 0);
  start(&pc);
  std::vector<uint8_t> buf(16 * 1024);
  uint32_t glen;
  EXPECT_EQ(UQZR_GRAB_OFF_SYNC, grab(buf, glen));
  EXPECT_EQ(16u * 1024, glen);
  EXPECT_EQ(1u, f.fz.stats.err_off_synch);
  ASSERT_EQ(0, grab(buf, glen));
  expect_frame(buf, glen, 0);
  EXPECT_EQ(1u, f.fz.stats.resynch);
}

TEST_F(Grab, TimeOutMidFrameThenResynch) {
  start(&pc, 300);
  sim.cut_next_frame(0, 0, 3000, 400);
  std::vector<uint8_t> buf(16 * 1024);
  uint32_t glen;
  EXPECT_EQ(UQZR_GRAB_TIME_OUT, grab(buf, glen));
  EXPECT_EQ(0u, glen);
  EXPECT_EQ(1u, f.fz.stats.req_time_out);
  // Frame 1 follows the cut frame 0 without a boundary: it is thrown away.
  f.fz.grab_time_out = f.fz.grab_start_time_out = 10000;
  ASSERT_EQ(0, grab(buf, glen));
  expect_frame(buf, glen, 2);
  EXPECT_EQ(1u, f.fz.stats.resynch);
}

TEST_F(Grab, FrameCutWithoutItsEndPacketIsNotTakenWithTheNextOne) {
  start(&pc);
  sim.cut_next_frame(0, 0, 3000, 0);  // frame 0 cut; frame 1 runs on into it
  std::vector<uint8_t> buf(16 * 1024);
  uint32_t glen;
  EXPECT_EQ(UQZR_GRAB_OFF_SYNC, grab(buf, glen));
  EXPECT_EQ(3000u + frame_len(), glen);
  EXPECT_EQ(1u, f.fz.stats.err_assumed_synch);
  EXPECT_EQ(0u, f.fz.stats.frames);
  EXPECT_TRUE(logged("HdrCheck total length 11304 but 14304 bytes received"));
  ASSERT_EQ(0, grab(buf, glen));
  expect_frame(buf, glen, 2);
}

TEST_F(Grab, TimeOuts) {
  start(nullptr, 100);
  std::vector<uint8_t> buf(16 * 1024);
  uint32_t glen = 7;
  EXPECT_EQ(UQZR_GRAB_TIME_OUT, grab(buf, glen));  // no data at all
  EXPECT_EQ(0u, glen);
  EXPECT_EQ(1u, f.fz.stats.req_time_out);
  // Data that never ends: the buffer fills, then discarding runs out of time.
  sim.push_fill(0, 0, 0x11, SIZE_MAX, 0);
  fuqzr_bulk_start(&f.fz, 0, 0);
  EXPECT_EQ(UQZR_GRAB_OFF_SYNC, grab(buf, glen));
  EXPECT_EQ(UQZR_GRAB_TIME_OUT, grab(buf, glen));
  EXPECT_EQ(0u, glen);
  EXPECT_EQ(1u, f.fz.stats.time_out);
  EXPECT_EQ(0u, f.fz.stats.req_time_out);
}

TEST_F(Grab, StallAndVanishedDevice) {
  start(&pc);
  std::vector<uint8_t> buf(16 * 1024);
  uint32_t glen;
  sim.stall(0, 0);
  EXPECT_EQ(UQZR_GRAB_IO_ERR, grab(buf, glen));
  EXPECT_EQ(1u, f.fz.stats.req_io_err);
  ASSERT_EQ(0, fuqzr_bulk_start(&f.fz, 0, 1));  // clears the halt
  ASSERT_EQ(0, grab(buf, glen));
  expect_frame(buf, glen, 0);
  sim.unplug(0);
  EXPECT_EQ(UQZR_GRAB_IO_ERR, grab(buf, glen));
  EXPECT_EQ(1u, f.fz.stats.req_io_err + 0 * glen);
}

TEST_F(Grab, BadLengthTouchesNothing) {
  start(&pc);
  std::vector<uint8_t> buf(2048);
  uint32_t glen = 99;
  int from = sim.log_count();
  EXPECT_EQ(UQZR_GRAB_BAD_LEN, fuqzr_grab_one(&f.fz, buf.data(), 0, &glen));
  EXPECT_EQ(UQZR_GRAB_BAD_LEN, fuqzr_grab_one(&f.fz, buf.data(), 1500, &glen));
  EXPECT_EQ(0u, glen);
  EXPECT_TRUE(bulk_since(from).empty());
}

}  // namespace

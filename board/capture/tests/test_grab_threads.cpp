// A device that vanishes while a grab waits for data.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sim_fixture.h"
#include "wait_until.h"

namespace {

using GrabThreads = SimUsb;

TEST_F(GrabThreads, UnplugWakesAWaitingGrab) {
  add_board();
  sim.set_source(0, 0, nullptr);
  OpenFunc f;
  ASSERT_EQ(0, f.open(0));
  f.fz.grab_time_out = f.fz.grab_start_time_out = 20000;
  ASSERT_EQ(0, fuqzr_bulk_start(&f.fz, 0, 0));
  // Unplugged while the grab waits in its request.
  std::thread unplug([&] {
    EXPECT_TRUE(waitUntil([&] {
      qzrsim_usb_fn_state_t st{};
      return sim.state(0, 0, &st) == 0 && st.readers == 1;
    }));
    sim.unplug(0);
  });
  std::vector<uint8_t> buf(8192);
  uint32_t glen;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(UQZR_GRAB_IO_ERR, fuqzr_grab_one(&f.fz, buf.data(), (int)buf.size(), &glen));
  unplug.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(1u, f.fz.stats.req_io_err);
}

}  // namespace

// Virtual registers, GPIO, clock and identification against the board's
// device models behind a scripted server.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fake_srv.h"
#include "qzrl_comms.h"
#include "sim_sysdev.h"

namespace {

// Copies the bytes because a field in a message need not be aligned; the caller makes sure that
// four bytes exist at this position.
uint32_t Get32(const std::vector<uint8_t> &b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}
// Used for the register offset at byte 20, which is not a multiple of 8.
uint64_t Get64(const std::vector<uint8_t> &b, size_t at) {
  uint64_t v;
  memcpy(&v, &b[at], 8);
  return v;
}

std::vector<std::string> g_log;
// Serves as the normal logger and as the script logger. It keeps a copy of the text, since the
// script log line lives in a local buffer of the writer.
void Collect(void *, const char *txt) { g_log.push_back(txt); }

// Each test gets a scripted server and h_, an open handle on its board at bus 0. TearDown runs
// before the members are destroyed, so the handle is closed while the server still exists. Tests
// that look into a device model hold the board's mutex meanwhile.
class Vreg : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv_.Start());
    ASSERT_EQ(QZR_VReg_New(&h_, 1, 0), 0);
  }
  void TearDown() override { QZR_VReg_Del(h_); }
  std::shared_ptr<qzrsim::GpioDevice> Gpio() {
    return srv_.board->vreg_as<qzrsim::GpioDevice>(0, qzrsim::GpioDevice::kDev);
  }
  std::shared_ptr<qzrsim::SysInfoDevice> Sys() {
    return srv_.board->vreg_as<qzrsim::SysInfoDevice>(0, qzrsim::SysInfoDevice::kDev);
  }
  // Needs at least one logged request; call it right after the library call whose request is to be
  // examined.
  FakeMsg Last() { return srv_.requests().back(); }
  FakeServer srv_;
  uint64_t h_ = 0;
};

TEST_F(Vreg, WriteRequestLayoutAndReadBack) {
  const uint8_t w[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  ASSERT_EQ(QZR_VReg_Write(h_, 1, 0x80000010ull, w, 4), 0);
  FakeMsg m = Last();
  // 16 header bytes, 4 command bytes, 8 offset bytes and 4 data bytes make 32, so the data starts
  // at byte 28.
  ASSERT_EQ(m.bytes.size(), 32u);
  EXPECT_EQ(Get32(m.bytes, 4), 32u);
  EXPECT_EQ(m.dst, 16u);
  EXPECT_EQ(std::vector<uint8_t>(m.bytes.begin() + 16, m.bytes.begin() + 20),
            (std::vector<uint8_t>{0x01, 0x11, 4, 0}));
  EXPECT_EQ(Get64(m.bytes, 20), 0x80000010ull);
  EXPECT_EQ(std::vector<uint8_t>(m.bytes.begin() + 28, m.bytes.end()),
            std::vector<uint8_t>(w, w + 4));
  uint8_t r[4] = {};
  ASSERT_EQ(QZR_VReg_Read(h_, 1, 0x80000010ull, r, 4), 0);
  EXPECT_EQ(memcmp(r, w, 4), 0);
  m = Last();
  // Byte 17 tells the two directions apart: 0x10 for this read, 0x11 for the write above.
  EXPECT_EQ(m.bytes[17], 0x10);
}

// The table walks up to the 16384-byte message limit. A write carries 28 bytes besides its data,
// so 16356 fits exactly and 16357 gives 3. A read reply carries 26, so 16358 fits and 16359 gives
// 4. At 16369 the transfer is refused with 0x20019 before a request is built.
TEST_F(Vreg, SizeLimitsAndBoardErrors) {
  static uint8_t big[16400];
  struct Case {
    bool write;
    uint32_t dev;
    uint64_t off;
    uint32_t len;
    int rc;
  } cases[] = {
      {false, 10, 0, 128, 0},
      {false, 1, 0x80000000, 16358, 0},
      {false, 1, 0x80000000, 16359, 4},  // reply would pass 16384
      {false, 1, 0x80000000, 16369, 0x20019},
      {false, 1, 0x80000000, 0, 2},
      {true, 1, 0x80000000, 16356, 0},
      {true, 1, 0x80000000, 16357, 3},
      {true, 1, 0x80000000, 16369, 0x20019},
      {true, 1, 0x80000000, 0, 2},
      {false, 1, 0x8000FFFE, 4, 0x10006},  // past the memory's end
      {true, 10, 0, 4, 0x10007},           // system information is read only
      {false, 77, 0, 4, 0x1000A},          // no such device
  };
  for (const Case &c : cases) {
    int rc = c.write ? QZR_VReg_Write(h_, c.dev, c.off, big, c.len)
                     : QZR_VReg_Read(h_, c.dev, c.off, big, c.len);
    EXPECT_EQ(rc, c.rc) << c.write << " " << c.len;
  }
  // A failed transfer leaves the instance usable.
  uint8_t r[4];
  EXPECT_EQ(QZR_VReg_Read(h_, 1, 0x80000000, r, 4), 0);
}

TEST_F(Vreg, BusIdAboveOneIsRefused) {
  uint64_t h = 7;
  EXPECT_EQ(QZR_VReg_New(&h, 1, 2), 0x20027);
  // The failed open must clear the 7, and the failed Init below must not leave a legacy instance
  // behind.
  EXPECT_EQ(h, 0u);
  char arg[] = "BUS_ID=2";
  char *argv[] = {arg};
  EXPECT_EQ(QZRL_COMMS_Init_PLATFORM(1, 1, argv), 0x20027);
  EXPECT_EQ(QZR_GetLegacyVReg(), 0u);
}

// Follows the user count: two Inits make it 2, the first Fini leaves the instance open, the second
// frees it, and a third has nothing to close and gives 0x20022.
TEST_F(Vreg, LegacyPlatformUsersAndOffsets) {
  QZR_SetCommLogger(nullptr, Collect);
  g_log.clear();
  ASSERT_EQ(QZRL_COMMS_Init_PLATFORM(0, 0, nullptr), 0);
  char arg[] = "BUS_ID=0x1";  // a second Init does not apply its arguments
  char *argv[] = {arg};
  ASSERT_EQ(QZRL_COMMS_Init_PLATFORM(0, 1, argv), 0);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0], "[W]COMM LVR legacy open multiple time ref now 2\n");
  EXPECT_NE(QZR_GetLegacyVReg(), 0u);
  uint8_t w[2] = {5, 6}, r[2] = {};
  ASSERT_EQ(QZRL_COMMS_Write_PLATFORM(1, 0, 0x80000100, w, 2), 0);
  // Written through the legacy instance and read back through h_, so both must reach the same
  // device memory.
  ASSERT_EQ(QZR_VReg_Read(h_, 1, 0x80000100, r, 2), 0);
  EXPECT_EQ(memcmp(w, r, 2), 0);
  EXPECT_EQ(Last().dst, 16u);
  EXPECT_EQ(QZRL_COMMS_Read_PLATFORM(1, 1, 0x80000100, r, 2), 0x10006);  // offset 0x180000100
  EXPECT_EQ(Get64(Last().bytes, 20), 0x180000100ull);
  EXPECT_EQ(QZRL_COMMS_Fini_PLATFORM(), 0);
  EXPECT_NE(QZR_GetLegacyVReg(), 0u);
  EXPECT_EQ(QZRL_COMMS_Fini_PLATFORM(), 0);
  EXPECT_EQ(QZR_GetLegacyVReg(), 0u);
  EXPECT_EQ(QZRL_COMMS_Fini_PLATFORM(), 0x20022);
  QZR_SetCommLogger(nullptr, nullptr);
}

TEST_F(Vreg, GpioWordsAndLevels) {
  ASSERT_EQ(QZRL_COMMS_Init_PLATFORM(0, 0, nullptr), 0);
  ASSERT_EQ(QZR_GPIO_Configure(0, 5, 1), 0);  // handle 0: the PLATFORM instance
  // The configuration word of a pin lies at 0x40000000 plus four times its number, so pin 5 is at
  // 0x40000014. Direction 1, an input, is sent as 2.
  FakeMsg m = Last();
  EXPECT_EQ(Get64(m.bytes, 20), 0x40000000ull + 4 * 5);
  EXPECT_EQ(Get32(m.bytes, 28), 2u);
  {
    // The guard has its own block so that the board's mutex is free again before the next library
    // call, which needs the device models for its answer.
    std::lock_guard<std::recursive_mutex> g(srv_.board->mutex());
    EXPECT_EQ(Gpio()->config(5), qzrsim::GpioDevice::kIn);
  }
  EXPECT_EQ(QZR_GPIO_Write(0, 5, 7), 0x10007);  // an input is not driven
  ASSERT_EQ(QZR_GPIO_Configure(h_, 5, 0), 0);
  ASSERT_EQ(QZR_GPIO_Write(h_, 5, 7), 0);
  m = Last();
  // Levels have one byte per pin from 0xC0000000 on, and the value 7 goes out as 0xFF.
  EXPECT_EQ(Get64(m.bytes, 20), 0xC0000005ull);
  EXPECT_EQ(m.bytes[28], 0xFF);
  {
    std::lock_guard<std::recursive_mutex> g(srv_.board->mutex());
    EXPECT_TRUE(Gpio()->level(5));
  }
  ASSERT_EQ(QZR_GPIO_ConfigureWithValue(h_, 3, 0, 1), 0);
  // Direction 0 gives the low 1, and the level travels in bit 16, so pin and level are set by one
  // write.
  EXPECT_EQ(Get32(Last().bytes, 28), 0x10001u);
  uint8_t v = 0;
  ASSERT_EQ(QZR_GPIO_Read(h_, 3, &v), 0);
  EXPECT_EQ(v, 0xFF);
  ASSERT_EQ(QZR_GPIO_Configure(h_, 6, 1), 0);
  {
    std::lock_guard<std::recursive_mutex> g(srv_.board->mutex());
    Gpio()->set_input(6, true);
  }
  ASSERT_EQ(QZR_GPIO_Read(h_, 6, &v), 0);
  EXPECT_EQ(v, 0xFF);
  // Pins run from 0 to 31.
  EXPECT_EQ(QZR_GPIO_Configure(h_, 32, 0), 0x2002D);
  EXPECT_EQ(QZRL_COMMS_Fini_PLATFORM(), 0);
  // With the legacy instance gone, handle 0 stands for nothing.
  EXPECT_EQ(QZR_GPIO_Read(0, 3, &v), 0x20023);
}

TEST_F(Vreg, GpioPinMissingOnBoard) {
  {
    std::lock_guard<std::recursive_mutex> g(srv_.board->mutex());
    // The mask has bits 0 to 30 set, so this board lacks pin 31 although the library accepts that
    // number.
    srv_.board->add_vreg(0, qzrsim::GpioDevice::kDev,
                         std::make_shared<qzrsim::GpioDevice>(0x7FFFFFFFu));
  }
  EXPECT_EQ(QZR_GPIO_Configure(h_, 31, 1), 0x10020);
  char t[256];
  QZRL_COMMS_Get_Error_Text(t);
  EXPECT_STREQ(t, "dev: target gpio bit is not available");
}

TEST_F(Vreg, ClockLocksWithinThreeReads) {
  struct Case {
    // lock_after is the status read at which the clock locks, and 0 means that it does not lock.
    // With 4 the lock would come one read too late, because the library stops after three.
    int lock_after, rc, reads;
  } cases[] = {{1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 0x2002F, 3}, {0, 0x2002F, 3}};
  for (const Case &c : cases) {
    {
      std::lock_guard<std::recursive_mutex> g(srv_.board->mutex());
      Sys()->set_lock_after(c.lock_after);
    }
    size_t before = srv_.requests().size();
    EXPECT_EQ(QZR_Clk_Configure(h_, 0, 24000000), c.rc) << c.lock_after;
    std::lock_guard<std::recursive_mutex> g(srv_.board->mutex());
    EXPECT_EQ(Sys()->status_reads(), c.reads) << c.lock_after;
    EXPECT_EQ(Sys()->clk_hz(), 24000000u);
    // presence read, frequency write, then read / (rewrite + read) x 2
    EXPECT_EQ(srv_.requests().size() - before, size_t(2 + 2 * c.reads - 1)) << c.lock_after;
  }
  // st starts at 9 so that the 0 below must come from the call.
  uint32_t hz = 0, st = 9;
  ASSERT_EQ(QZR_Clk_GetConfig(h_, 0, &hz, &st), 0);
  EXPECT_EQ(hz, 0u);  // last setting never locked
  EXPECT_EQ(st, 0u);
  {
    std::lock_guard<std::recursive_mutex> g(srv_.board->mutex());
    Sys()->set_lock_after(2);
  }
  ASSERT_EQ(QZR_Clk_Configure(h_, 0, 74250000), 0);
  ASSERT_EQ(QZR_Clk_GetConfig(h_, 0, &hz, &st), 0);
  EXPECT_EQ(hz, 74250000u);
  EXPECT_EQ(st, 1u);
}

TEST_F(Vreg, IdentificationTexts) {
  {
    std::lock_guard<std::recursive_mutex> g(srv_.board->mutex());
    Sys()->set_texts(std::string(200, 'k'), "v9.9-test", "");
  }
  char t[128];
  ASSERT_EQ(QZR_GetUname(h_, t), 0);
  // The buffer takes 127 characters and the terminator, so the 200-character text is cut.
  EXPECT_EQ(std::string(t), std::string(127, 'k'));
  ASSERT_EQ(QZR_GetGitVersion(h_, t), 0);
  EXPECT_STREQ(t, "v9.9-test");
}

TEST_F(Vreg, ScriptLogOfWrites) {
  static int ctx;
  QZR_SetCommScriptLogger(1, Collect, &ctx);
  g_log.clear();
  const uint8_t w[2] = {1, 2};
  QZR_VReg_Write(h_, 8, 0x1234, w, 2);  // logged whatever the board answers
  uint8_t r[2];
  QZR_VReg_Read(h_, 1, 0x80000000, r, 2);  // reads are not logged
  QZR_SetCommScriptLogger(0, nullptr, nullptr);
  ASSERT_EQ(g_log.size(), 1u);
  // The offset has eight digits, the last byte has no comma after it, and the tail gives the
  // device in hex and the byte count.
  EXPECT_EQ(g_log[0], "WriteAutoIncrement( 0x00001234, 0x01, 0x02); //dev 8 2 byte \n");
}

}  // namespace

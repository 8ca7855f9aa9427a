// The grabber library against the simulated board: the bytes of every write
// sequence, range errors before any access, and the stop, purge, wait and
// de-configure state machines.
#include <chrono>
#include <functional>
#include <thread>

#include "QZRL_capture_api.h"

#include "ip_fixture.h"
#include "wait_until.h"

using namespace iptest;
using qzrsim::GrabberDevice;

namespace {

// Offset in device 1 where the status area starts. The tests expect a 132-byte read at its start
// and the block of stream n at kStat + 256 + n * 256, so stream 2 is read at kStat + 3 * 256.
const uint64_t kStat = 0x80000000ull;

// Expected bytes of a grabber command, which the library writes at offset 0 of device 1: the code,
// three zero bytes, then the mask with its low byte first. Cmd(11, 256) gives 0b 00 00 00 00 01 00
// 00, which is command 11 for stream 8. The unlock at handle creation is different, a single byte
// without a mask.
std::vector<uint8_t> Cmd(uint8_t cmd, uint32_t mask) {
  return {cmd, 0, 0, 0, uint8_t(mask), uint8_t(mask >> 8), uint8_t(mask >> 16), uint8_t(mask >> 24)};
}

// Adds nothing to SimBoard but a suite name, and is the base of Csi and Streams below.
class Grabber : public SimBoard {};

TEST_F(Grabber, HandleReadsTheBoardAndUnlocksTheController) {
  // Marked before the handle is made, because creation itself is under test: four reads (system
  // information, grabber status, two 128-byte channel blocks) and then the one-byte unlock
  // command, in that order.
  Mark();
  NewHandle();
  EXPECT_EQ(shows(Since()), shows({R(10, 0, 5200), R(1, kStat, 132), R(1, kStat + 8448, 128),
                                 R(1, kStat + 8448 + 128, 128), W(1, 0, {19})}));
  EXPECT_TRUE(grab_->unlocked());
  uint32_t type = 0;
  char name[32];
  memset(name, 'x', sizeof name);
  ASSERT_EQ(QZRIP_GetBrdType(h_, &type, name), 0);
  EXPECT_EQ(type, 1u);
  EXPECT_STREQ(name, "ZCU104");
}

TEST_F(Grabber, OwnInstanceOnTheFirstBoardClosedWithTheHandle) {
  // With 0 in place of a register instance the library opens its own, so the handle's instance
  // must differ from the fixture's reg_ and still name board 1.
  ASSERT_EQ(QZRIP_Stream_New(0, &h_), 0);
  uint64_t own = QZRIP_RegHandle(h_);
  EXPECT_NE(own, 0u);
  EXPECT_NE(own, reg_);
  EXPECT_EQ(QZR_GetBoardId(own), 1u);
  uint64_t cap = 0;
  ASSERT_EQ(QZRIP_Stream_GetCap0(h_, &cap), 0);
  EXPECT_EQ(cap, QZRIP_NO_CAP);
  ASSERT_EQ(QZRIP_Stream_GetCap1(h_, &cap), 0);
  EXPECT_EQ(cap, QZRIP_NO_CAP);
  EXPECT_EQ(QZRIP_Stream_Del(h_), 0);
  // Cleared so that TearDown does not delete the handle a second time.
  h_ = 0;
  EXPECT_EQ(QZR_VReg_Del(own), 0x20020);  // already closed: no longer listed
}

// A zero, deleted or made-up handle is refused and never read: the board
// sees nothing and AddressSanitizer no use after free.
TEST_F(Grabber, ZeroDeletedAndMadeUpHandlesAreRefusedUnread) {
  NewHandle();
  // The value outlives the handle so that it can be tried again below as a stale one.
  const uint64_t deleted = h_;
  ASSERT_EQ(QZRIP_Stream_Del(h_), 0);
  h_ = 0;
  // The address of this zeroed array serves as the made-up handle. It points at readable memory,
  // so a library that followed it would not crash here; the return code and the empty access log
  // are what show the refusal.
  uint64_t made_up[64] = {};
  uint8_t level = 0;
  uint32_t word = 0;
  int32_t state = 0;
  const std::function<int(uint64_t)> calls[] = {
      [&](uint64_t h) { return QZRIP_GPIO_Read(h, 0, &level); },
      [&](uint64_t h) { return QZRIP_Sensor0_XSdn(h, 1); },
      [&](uint64_t h) { return QZRIP_Stream_Start(h, 0); },
      [&](uint64_t h) { return QZRIP_Stream_Stop(h, 0, &state); },
      [&](uint64_t h) { return QZRIP_Stream_Reset(h, 0, 10, 0); },
      [&](uint64_t h) { return QZRIP_Stream_IchCfg(h, 0, 0, 64, 2); },
      [&](uint64_t h) { return QZRIP_Stream_SetIchPresErrMode(h, 1); },
      [&](uint64_t h) { return QZRIP_Stream_GetCnt(h, 0, &word); },
      [&](uint64_t h) { return QZRIP_Csi_SetLaneNb(h, 2); },
      [&](uint64_t h) { return QZRIP_Csi_HwCfg(h, 0); },
      [&](uint64_t h) { return QZRIP_Sys_GetCmaFree(h, &word); },
      [&](uint64_t h) { return QZRIP_GetBrdType(h, &word, nullptr); },
      [&](uint64_t h) { return QZRIP_Stream_Del(h); },
  };
  // Set after the deletion above, so the accesses of making and deleting the real handle are not
  // counted against the refused calls.
  Mark();
  const uint64_t fake = (uint64_t)(uintptr_t)made_up;
  for (uint64_t h : {uint64_t(0), deleted, fake, ~uint64_t(0)}) {
    for (size_t i = 0; i < sizeof calls / sizeof *calls; i++) {
      // Stream_Del has to stay the last entry of calls, since this skip finds it by position:
      // index 12 of the 13 entries. With handle 0 it returns 0 and not QZRIP_BAD_HANDLE, which is
      // checked after the loop.
      if (h == 0 && i + 1 == sizeof calls / sizeof *calls) continue;  // deleting 0 does nothing
      EXPECT_EQ(calls[i](h), QZRIP_BAD_HANDLE) << "call " << i << " handle " << h;
    }
    EXPECT_EQ(QZRIP_RegHandle(h), 0u);
  }
  EXPECT_EQ(QZRIP_Stream_Del(0), 0);
  EXPECT_TRUE(Since().empty());
}

TEST_F(Grabber, SixteenCharacterModelNameIsTerminated) {
  {
    std::lock_guard<std::recursive_mutex> g(board_->mutex());
    // Exactly 16 characters, so the terminator lands at name[16]. The buffer is filled with 'x'
    // beforehand, and name[17] must still hold it, which shows that nothing is written past the
    // terminator.
    sys_->set_identity(1, 5, "ABCDEFGHIJKLMNOP");
  }
  NewHandle();
  char name[32];
  memset(name, 'x', sizeof name);
  uint32_t type = 0;
  ASSERT_EQ(QZRIP_GetBrdType(h_, &type, name), 0);
  EXPECT_EQ(type, 5u);
  EXPECT_STREQ(name, "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(name[17], 'x');
}

TEST_F(Grabber, BoardWithoutV1InterfaceRefusesConfigurationOnly) {
  // Version and identity are changed before NewHandle, because the handle reads the board's
  // information when it is created.
  grab_->set_version(0, 0);
  {
    std::lock_guard<std::recursive_mutex> g(board_->mutex());
    sys_->set_identity(0, 0, "");
  }
  NewHandle();
  EXPECT_FALSE(grab_->unlocked());
  EXPECT_EQ(QZRIP_Stream_IchCfg(h_, 0, 0, 4096, 4), QZRIP_GRAB_V1_REQ);
  EXPECT_EQ(QZRIP_Stream_OchCfg(h_, 0, 1), QZRIP_GRAB_V1_REQ);
  EXPECT_EQ(QZRIP_Stream_CfgSend(h_, 0, 4), QZRIP_GRAB_V1_REQ);
  EXPECT_EQ(QZRIP_Stream_Start(h_, 0), QZRIP_GRAB_V1_REQ);
  EXPECT_EQ(QZRIP_Stream_Start(h_, 9), QZRIP_STR_NO_BAD);  // the stream number first
  // Here the interface version is checked before the stream number, the reverse of Start above:
  // stream 9 is out of range and yet the version error comes back.
  EXPECT_EQ(QZRIP_Stream_StopFlush(h_, 9, 10, 0), QZRIP_GRAB_V1_REQ);
  EXPECT_EQ(QZRIP_Stream_InfUpdate(h_), QZRIP_GRAB_V1_REQ);
  EXPECT_EQ(QZRIP_BulkCfgSupported(h_), QZRIP_GRAB_V1_REQ);
  EXPECT_EQ(QZRIP_Stream_StatusClr(h_, 0), QZRIP_GRAB_UI_VER_LOW);
  uint32_t type = 0;
  char name[32];
  ASSERT_EQ(QZRIP_GetBrdType(h_, &type, name), 0);
  EXPECT_EQ(type, uint32_t(-1));
  EXPECT_STREQ(name, "prev1_zcuxxx");
  // GPIO and sensor control do not depend on the V1 interface and keep working on such a board.
  EXPECT_EQ(QZRIP_GPIO_Configure(h_, 3, 0), 0);
  EXPECT_EQ(QZRIP_GPIO_Configure(h_, 0, 0), 0);
  EXPECT_EQ(QZRIP_Sensor0_XSdn(h_, 1), 0);
  uint8_t lvl = 0;
  EXPECT_EQ(QZRIP_GPIO_Read(h_, 3, &lvl), 0);
}

TEST_F(Grabber, FeatureGatesFollowTheInterfaceVersion) {
  // Expected result of each gated call at interface version 1.sub, where 41 is the refusal.
  // Version 1.2 opens bulk configuration and status clear, 1.3 adds error metadata, and 1.4 adds
  // the debug setting.
  struct Case {
    uint8_t sub;
    int bulk, meta, dbg, clr;
  } cases[] = {{1, 41, 41, 41, 41}, {2, 0, 41, 41, 0}, {3, 0, 0, 41, 0}, {4, 0, 0, 0, 0}};
  for (const Case &c : cases) {
    grab_->set_version(1, c.sub);
    uint64_t h = 0;
    // A new handle for each version, made after set_version so that it picks up the change. It is
    // kept out of h_ and deleted in the loop, so TearDown has nothing left to do for it.
    ASSERT_EQ(QZRIP_Stream_New(reg_, &h), 0);
    EXPECT_EQ(QZRIP_BulkCfgSupported(h), c.bulk) << int(c.sub);
    EXPECT_EQ(QZRIP_ErrMetaCfgSupported(h), c.meta) << int(c.sub);
    EXPECT_EQ(QZRIP_SetBoardGrabDebug(h, 5), c.dbg) << int(c.sub);
    EXPECT_EQ(QZRIP_Stream_StrStatusClr(h, 0), c.clr) << int(c.sub);
    QZRIP_Stream_Del(h);
  }
}

// The system's bring-up values: input 0 from the CSI-2 receiver to USB
// output 0, stream 0 with 18 frames.
TEST_F(Grabber, ChannelAndStreamConfigurationBytes) {
  NewHandle();
  ASSERT_EQ(QZRIP_Stream_SetCap0(h_, 0), 0);
  Mark();
  // 1671168 - 4096 is 1667072, which is also 407 * 4096; it is the first word of the input block
  // expected below.
  ASSERT_EQ(QZRIP_Stream_IchCfg(h_, 0, 1671168 - 4096, 4096, 407), 0);
  ASSERT_EQ(QZRIP_Stream_IchCfgMux(h_, 0, qzrip_in_mux_csi), 0);
  ASSERT_EQ(QZRIP_Stream_IchCfgBulk(h_, 0, 0), 0);
  ASSERT_EQ(QZRIP_Stream_OchCfg(h_, 0, 1), 0);
  EXPECT_TRUE(Since().empty());  // setters only fill the host mirror
  ASSERT_EQ(QZRIP_Stream_SetUsbFifoMode(h_, 0, 1), 0);
  ASSERT_EQ(QZRIP_Stream_IchCfgErrMeta(h_, 0, 1), 0);
  ASSERT_EQ(QZRIP_Stream_CfgSend(h_, 0, 18), 0);
  ASSERT_EQ(QZRIP_Stream_Start(h_, 0), 0);
  // The FIFO mode setter goes to the board at once, as a read and a write of device 16. The error
  // metadata setter shows no access of its own. CfgSend then writes the input block, command 1
  // with the input mask, the output block, the stream block and command 2 with the stream mask;
  // Start adds command 3. The stream block holds the frame count, a zero, the input mask and the
  // output mask.
  EXPECT_EQ(shows(Since()),
            shows({R(16, 0x1000, 4), W(16, 0x1000, u32s({2})),
                  W(1, 4352 + 8, u32s({1667072, 4096, 407, 0x306})), W(1, 0, Cmd(1, 1)),
                  W(1, 8448 + 8, u32s({0, 1, 0})), W(1, 256, u32s({18, 0, 1, 1})),
                  W(1, 0, Cmd(2, 1)), W(1, 0, Cmd(3, 1))}));
  EXPECT_EQ(grab_->stream_state(0), GrabberDevice::kRunning);
}

TEST_F(Grabber, InputSendCoversLowerInputsAndOutputsTheirOwn) {
  NewHandle();
  ASSERT_EQ(QZRIP_Stream_IchCfg(h_, 2, 0, 100, 3), 0);  // absent input: a warning
  ASSERT_EQ(QZRIP_Stream_OchCfgFull(h_, 1, 4, 7, 9), 0);
  Mark();
  ASSERT_EQ(QZRIP_Stream_CfgSend(h_, 3, 2), 0);
  // Inputs 0 and 1 were not configured but go out as zero blocks because input 2 is sent, while
  // the mask of command 1 names input 2 alone (1 << 2 = 4). The size passed as 0 for input 2
  // becomes 3 * 100 = 300. Stream 3 has its block at 256 + 3 * 128, with input mask 4 and output
  // mask 2, and command 2 carries 1 << 3 = 8.
  EXPECT_EQ(shows(Since()),
            shows({W(1, 4352 + 8, u32s({0, 0, 0, 0})), W(1, 4352 + 128 + 8, u32s({0, 0, 0, 0})),
                  W(1, 4352 + 256 + 8, u32s({300, 100, 3, 0})), W(1, 0, Cmd(1, 4)),
                  W(1, 8448 + 8, u32s({0, 0, 0})), W(1, 8448 + 128 + 8, u32s({7, 4, 9})), W(1, 256 + 3 * 128, u32s({2, 0, 4, 2})),
                  W(1, 0, Cmd(2, 8))}));
  // Setters accumulate until cleared; IchCfg resets an input's mode.
  ASSERT_EQ(QZRIP_Stream_IchCfgMux(h_, 2, 0), 0);
  ASSERT_EQ(QZRIP_Stream_IchCfgSync(h_, 2, 1), 0);
  ASSERT_EQ(QZRIP_Stream_IchCfg(h_, 2, 0, 100, 3), 0);
  ASSERT_EQ(QZRIP_Stream_CfgClear(h_), 0);
  // The same call succeeded above. CfgClear also forgets that IchCfg was done, so the other input
  // setters are refused until it is called again.
  EXPECT_EQ(QZRIP_Stream_IchCfgSync(h_, 2, 1), QZRIP_ICH_CFG_NEEDED);
}

TEST_F(Grabber, CommandsAndMasks) {
  NewHandle();
  Mark();
  // The board's own refusal code is returned as it is, and the write still shows up in the log.
  // The mask is one bit per stream: 8 gives 256, 2 gives 4, 5 gives 32. The debug level goes to
  // offset 8 without any command.
  ASSERT_EQ(QZRIP_Stream_StopCmd(h_, 8), 22);  // the board refuses: not running
  ASSERT_EQ(QZRIP_Stream_OFlushCmd(h_, 2), 20);
  ASSERT_EQ(QZRIP_Stream_StatusClr(h_, 5), 0);
  ASSERT_EQ(QZRIP_Stream_StrStatusClr(h_, 0), 0);
  ASSERT_EQ(QZRIP_SetBoardGrabDebug(h_, 0xB), 0);
  EXPECT_EQ(shows(Since()), shows({W(1, 0, Cmd(11, 256)), W(1, 0, Cmd(12, 4)), W(1, 0, Cmd(20, 32)),
                                 W(1, 0, Cmd(20, 1)), W(1, 8, u32s({0xB}))}));
}

TEST_F(Grabber, RangeErrorsComeBeforeAnyAccess) {
  NewHandle();
  // Input 0 is set up fully so that the CSI cases for controller 0 get past the input checks and
  // reach the lane checks.
  ASSERT_EQ(QZRIP_Stream_IchCfg(h_, 0, 0, 4096, 4), 0);
  ASSERT_EQ(QZRIP_Stream_IchCfgMux(h_, 0, qzrip_in_mux_csi), 0);
  // map5 is one lane too long, and map0 holds a 0 where lane numbers start at 1. The map setters'
  // results are ignored in the cases, because the error is expected from HwCfg.
  uint8_t map5[5] = {1, 2, 3, 4, 1}, map0[4] = {1, 0, 3, 4};
  uint32_t cnt[3];
  // The cases share one handle and run in order, so what one sets stays for the next. The last
  // case still has map0 in place and gets the input's error, not the lane error.
  struct Case {
    const char *what;
    std::function<int()> call;
    int rc;
  } cases[] = {
      {"start 9", [&] { return QZRIP_Stream_Start(h_, 9); }, QZRIP_STR_NO_BAD},
      {"stop 9", [&] { return QZRIP_Stream_Stop(h_, 9, nullptr); }, QZRIP_STR_NO_BAD},
      {"stopflush 9", [&] { return QZRIP_Stream_StopFlush(h_, 9, 10, 1); }, QZRIP_STR_NO_BAD},
      {"cfgsend 9", [&] { return QZRIP_Stream_CfgSend(h_, 9, 1); }, QZRIP_STR_NO_BAD},
      {"decfg 9", [&] { return QZRIP_Stream_Decfg(h_, 9); }, QZRIP_STR_NO_BAD},
      {"getcnt 9", [&] { return QZRIP_Stream_GetCnt(h_, 9, cnt); }, QZRIP_STR_NO_BAD},
      {"wait 9", [&] { return QZRIP_Stream_WaitForFrameReady(h_, 9, 1, 10); }, QZRIP_STR_NO_BAD},
      {"clr 9", [&] { return QZRIP_Stream_StrStatusClr(h_, 9); }, QZRIP_STR_NO_BAD},
      {"ich 16", [&] { return QZRIP_Stream_IchCfg(h_, 16, 0, 1, 1); }, QZRIP_ICH_NO_BAD},
      {"ich 255 sync", [&] { return QZRIP_Stream_IchCfgSync(h_, 255, 1); }, QZRIP_ICH_CFG_NEEDED},
      {"ich 1 mux first", [&] { return QZRIP_Stream_IchCfgMux(h_, 1, 3); }, QZRIP_ICH_CFG_NEEDED},
      {"och 16", [&] { return QZRIP_Stream_OchCfg(h_, 16, 1); }, QZRIP_OCH_NO_BAD},
      {"fifo och 16", [&] { return QZRIP_Stream_SetUsbFifoMode(h_, 16, 1); }, QZRIP_OCH_NO_BAD},
      {"fifo och 2", [&] { return QZRIP_Stream_SetUsbFifoMode(h_, 2, 1); }, QZRIP_OCH_NOT_USB},
      {"mux 40", [&] { return QZRIP_Stream_IchMuxBulkCfgIsSupported(h_, 0, 40, 1); },
       QZRIP_GRAB_BULK_SUPPORT},
      {"mux 0", [&] { return QZRIP_Stream_IchMuxBulkCfgIsSupported(h_, 0, 0, 1); },
       QZRIP_GRAB_BULK_TEST},
      {"csi 2", [&] { return QZRIP_Csi_HwCfg(h_, 2); }, QZRIP_CSI_CTRL_NO},
      {"csi reset 2", [&] { return QZRIP_Csi_SwReset(h_, 2); }, QZRIP_CSI_CTRL_NO},
      {"lanes 5", [&] { QZRIP_Csi_SetLaneMapArray(h_, 5, map5); return QZRIP_Csi_HwCfg(h_, 0); },
       QZRIP_CSI_LANE_CNT},
      {"lane 0", [&] { QZRIP_Csi_SetLaneMapArray(h_, 4, map0); return QZRIP_Csi_HwCfg(h_, 0); },
       QZRIP_CSI_LANE_NO},
      {"csi input 1 unconfigured", [&] { return QZRIP_Csi_HwCfg(h_, 1); }, QZRIP_GRAB_BULK_TEST},
  };
  for (const Case &c : cases) {
    // Marked anew for each case, so an unexpected access is reported under the case that caused
    // it.
    Mark();
    EXPECT_EQ(c.call(), c.rc) << c.what;
    EXPECT_TRUE(Since().empty()) << c.what;
  }
  // An absent input refused when presence errors are on.
  ASSERT_EQ(QZRIP_Stream_SetIchPresErrMode(h_, 1), 0);
  // Input 5 is within the numbering but absent on this board. By default that is accepted with a
  // warning, as for input 2 in the test above; in this mode it gives the same code as the
  // out-of-range input 16.
  EXPECT_EQ(QZRIP_Stream_IchCfg(h_, 5, 0, 1, 1), QZRIP_ICH_NO_BAD);
  uint32_t on = 0;
  ASSERT_EQ(QZRIP_Stream_GetIchPresErrMode(h_, &on), 0);
  EXPECT_EQ(on, 1u);
}

// CSI-2 receiver setup. HwCfg refuses a controller whose input of the same number has no
// configuration, so Configure runs first in each test.
class Csi : public Grabber {
 protected:
  void Configure(uint8_t ich) {
    NewHandle();
    ASSERT_EQ(QZRIP_Stream_IchCfg(h_, ich, 0, 4096, 4), 0);
    ASSERT_EQ(QZRIP_Stream_IchCfgMux(h_, ich, qzrip_in_mux_csi), 0);
  }
  // The full access sequence of a successful HwCfg on device 31: two writes to the PHY, a read and
  // write at rx + 0x400, then the no-data mode, the control word, the lane count and the lane map.
  // A call that fails midway is compared with a shortened copy of this list.
  std::vector<Access> Expected(uint64_t dphy, uint64_t rx, uint32_t nodata, uint32_t lanes,
                               uint32_t swap) {
    return {W(31, dphy, u32s({3})), W(31, dphy, u32s({2})), R(31, rx + 0x400, 4),
            W(31, rx + 0x400, u32s({0x100})), W(31, rx + 12, u32s({nodata})),
            W(31, rx, u32s({0x80000001})), W(31, rx + 0x100, u32s({lanes})),
            W(31, rx + 0x104, u32s({swap}))};
  }
};

TEST_F(Csi, LaneMapFromTheArraySetter) {
  Configure(0);
  uint8_t map[4] = {1, 2, 3, 4};
  ASSERT_EQ(QZRIP_Csi_SetLaneMapArray(h_, 4, map), 0);
  ASSERT_EQ(QZRIP_Csi_SetNoDataMode(h_, 3), 0);
  Mark();
  ASSERT_EQ(QZRIP_Csi_HwCfg(h_, 0), 0);
  // Each map entry takes one hex digit, the first in the lowest: {1, 2, 3, 4} becomes 0x4321.
  // No-data mode 3 is written as 0x80.
  EXPECT_EQ(shows(Since()), shows(Expected(0xA0004000, 0xA0005000, 0x80, 4, 0x4321)));
}

TEST_F(Csi, DefaultMapOnControllerOne) {
  Configure(1);
  Mark();
  ASSERT_EQ(QZRIP_Csi_HwCfg(h_, 1), 0);
  // Without a map setter the library uses four lanes and 0x1432, the same as an array {2, 3, 4,
  // 1}. The registers of controller 1 lie 0x2000 above those of controller 0.
  EXPECT_EQ(shows(Since()), shows(Expected(0xA0006000, 0xA0007000, 0, 4, 0x1432)));
  Mark();
  ASSERT_EQ(QZRIP_Csi_SwReset(h_, 1), 0);
  EXPECT_EQ(shows(Since()), shows({R(31, 0xA0007000, 4), W(31, 0xA0007000, u32s({0x80000001}))}));
}

TEST_F(Csi, ModeErrorsAfterThePhyReset) {
  Configure(0);
  // The setter accepts the unsupported mode; HwCfg is what rejects it.
  ASSERT_EQ(QZRIP_Csi_SetNoDataMode(h_, 1), 0);
  Mark();
  EXPECT_EQ(QZRIP_Csi_HwCfg(h_, 0), QZRIP_CSI_NODATA_MODE);
  auto all = Expected(0xA0004000, 0xA0005000, 0, 4, 0);
  // The mode is checked only after the first four accesses, so those are on the board although the
  // call fails. The values passed to Expected for the later writes are cut off here and do not
  // matter.
  all.resize(4);
  EXPECT_EQ(shows(Since()), shows(all));
  // The no-data mode is made valid again, as otherwise its error would hide the stream mode errors
  // checked next.
  ASSERT_EQ(QZRIP_Csi_SetNoDataMode(h_, 0), 0);
  ASSERT_EQ(QZRIP_Csi_SetStreamMode(h_, 7), 0);
  EXPECT_EQ(QZRIP_Csi_HwCfg(h_, 0), QZRIP_CSI_FRAME_MODE);
  ASSERT_EQ(QZRIP_Stream_IchCfgBulk(h_, 0, 0), 0);  // frame operation
  ASSERT_EQ(QZRIP_Csi_SetStreamMode(h_, QzrCsiStreamMode_OneStore), 0);
  EXPECT_EQ(QZRIP_Csi_HwCfg(h_, 0), QZRIP_CSI_STORE_COMPAT);
}

// Stream state tests. The simulated grabber can be forced into a state or held in stopping, so
// timeouts and refusals do not depend on frame timing.
class Streams : public Grabber {
 protected:
  // Takes stream str from nothing to running, fed by input 0 and sent to USB output 0. It makes
  // the handle itself, so call it once per test.
  void Run(uint32_t str, uint32_t frames) {
    NewHandle();
    ASSERT_EQ(QZRIP_Stream_IchCfg(h_, 0, 0, 4096, 4), 0);
    ASSERT_EQ(QZRIP_Stream_OchCfg(h_, 0, 1), 0);
    ASSERT_EQ(QZRIP_Stream_CfgSend(h_, str, frames), 0);
    ASSERT_EQ(QZRIP_Stream_Start(h_, str), 0);
  }
  // Counts the commands with this code as the simulated grabber recorded them, independently of
  // the request log and of Mark.
  int Count(uint8_t cmd) {
    int n = 0;
    for (const auto &c : grab_->commands()) n += c.cmd == cmd;
    return n;
  }
};

TEST_F(Streams, StopFlushOfAnOffStreamReadsOnce) {
  NewHandle();
  Mark();
  // The flags ask for a purge, but the first status read shows the stream off, so the call returns
  // 0 without sending a stop or flush.
  EXPECT_EQ(QZRIP_Stream_StopFlush(h_, 4, 100, 3), 0);
  EXPECT_EQ(shows(Since()), shows({R(1, kStat + 256 + 4 * 256, 256)}));
}

TEST_F(Streams, StopFlushTimesOutOnAStreamThatStaysStopping) {
  Run(0, 4);
  grab_->set_stuck_stopping(true);
  auto t0 = std::chrono::steady_clock::now();
  // Bit 0 of the last argument asks for the purge. The stream cannot leave stopping, so the call
  // has to use up its whole 60 ms, while stop (11) and flush (12) are each sent just once and not
  // on every poll.
  EXPECT_EQ(QZRIP_Stream_StopFlush(h_, 0, 60, 1), QZRIP_STOPING_TIMEOUT);  // usb0 handle: none
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_GE(ms.count(), 60);
  EXPECT_EQ(Count(11), 1);
  EXPECT_EQ(Count(12), 1);  // the purge ran once
  EXPECT_EQ(QZRIP_Stream_Decfg(h_, 0), QZRIP_SDCFG_NEED_FLUSH);
}

TEST_F(Streams, PurgeOfTheLegacyDeviceReportsItsFailure) {
  Run(0, 4);
  grab_->set_stuck_stopping(true);
  ASSERT_EQ(QZRIP_Stream_SetCap0(h_, 0), 0);  // the capture library's legacy device: not open
  // The failed purge on the host side ends the call with its own code instead of the timeout. The
  // reason stays readable through the capture library's error text.
  EXPECT_EQ(QZRIP_Stream_StopFlush(h_, 0, 10, 1), QZRIP_USB0_FLUSH);
  char text[256] = {};
  ASSERT_EQ(Cap_API_GetErrorText(text), 0u);
  EXPECT_STREQ(text, "Not initialized to Fini (mutli fini ? init ever used ?");
  // Without the purge bit the output is left alone and only the wait remains.
  EXPECT_EQ(QZRIP_Stream_StopFlush(h_, 0, 10, 2), QZRIP_STOPING_TIMEOUT);
}

TEST_F(Streams, StopDrainsAndDecfgFollowsTheState) {
  Run(2, 4);
  // 30000 is a ceiling and not a delay: the wait returns as soon as one frame is ready.
  ASSERT_EQ(QZRIP_Stream_WaitForFrameReady(h_, 2, 1, 30000), 0);
  EXPECT_EQ(QZRIP_Stream_Decfg(h_, 2), QZRIP_SDCFG_NEED_STOP);
  int32_t init = -5;
  ASSERT_EQ(QZRIP_Stream_Stop(h_, 2, &init), 0);
  // Stop hands back the state it found before stopping, here running; the -5 shows that the value
  // was really written.
  EXPECT_EQ(init, GrabberDevice::kRunning);
  // Nobody reads USB output 0: its frames keep the stream stopping until
  // the flush drops them.
  ASSERT_EQ(grab_->stream_state(2), GrabberDevice::kStopping);
  EXPECT_EQ(QZRIP_Stream_StopFlush(h_, 2, 30, 0), QZRIP_STOPING_TIMEOUT);
  EXPECT_EQ(QZRIP_Stream_StopFlush(h_, 2, 30000, 1), 0);  // usb0 handle not set: the board flush only
  EXPECT_EQ(grab_->stream_state(2), GrabberDevice::kOff);
  EXPECT_EQ(QZRIP_Stream_Decfg(h_, 2), 0);
  // A configured stream is de-configured with its command.
  ASSERT_EQ(QZRIP_Stream_CfgSend(h_, 2, 4), 0);
  Mark();
  ASSERT_EQ(QZRIP_Stream_Decfg(h_, 2), 0);
  // De-configuring reads the 8-byte state, sends command 10 with mask 1 << 2 = 4, and reads the
  // state again to see the result.
  EXPECT_EQ(shows(Since()), shows({R(1, kStat + 3 * 256, 8), W(1, 0, Cmd(10, 4)),
                                 R(1, kStat + 3 * 256, 8)}));
  grab_->force_state(2, GrabberDevice::kError);
  EXPECT_EQ(QZRIP_Stream_Decfg(h_, 2), QZRIP_SDCFG_NEED_STOP);
  EXPECT_EQ(QZRIP_Stream_Reset(h_, 2, 30000, 0), 0);  // stop from error, drained, off
}

TEST_F(Streams, WaitAndCounters) {
  NewHandle();
  ASSERT_EQ(QZRIP_Stream_IchCfg(h_, 0, 0, 4096, 4), 0);
  ASSERT_EQ(QZRIP_Stream_OchCfg(h_, 0, 1), 0);
  ASSERT_EQ(QZRIP_Stream_CfgSend(h_, 0, 3), 0);
  uint32_t cnt[3] = {9, 9, 9};
  // Counters are refused while the stream is configured but not started.
  EXPECT_EQ(QZRIP_Stream_GetCnt(h_, 0, cnt), QZRIP_STR_SATE_FOR_CNT);
  Mark();
  // The stream was sent with 3 frames, so 4 can never be ready together. The wait sees this at its
  // first status read and gives up at once instead of using the 30 seconds.
  EXPECT_EQ(QZRIP_Stream_WaitForFrameReady(h_, 0, 4, 30000), QZRIP_STR_WAIT_RDY_INF);
  EXPECT_EQ(Since().size(), 1u);
  EXPECT_EQ(QZRIP_Stream_WaitForFrameReady(h_, 0, 1, 20), QZRIP_STR_WAIT_RDY_TO);
  ASSERT_EQ(QZRIP_Stream_Start(h_, 0), 0);
  // Nobody reads the output: the stream's three buffers all reach it.
  EXPECT_EQ(QZRIP_Stream_WaitForFrameReady(h_, 0, 3, 30000), 0);
  ASSERT_EQ(QZRIP_Stream_GetCnt(h_, 0, cnt), 0);
  EXPECT_EQ(cnt[0], 0u);
  EXPECT_EQ(cnt[1], 0u);
  // The last counter holds the three frames that reached the output and were not read.
  EXPECT_EQ(cnt[2], 3u);
  grab_->force_state(0, GrabberDevice::kOff);
  // An off stream never seen running keeps the wait going to its end.
  EXPECT_EQ(QZRIP_Stream_WaitForFrameReady(h_, 0, 3, 20), QZRIP_STR_WAIT_RDY_TO);
  grab_->force_state(0, GrabberDevice::kError);
  // In the error state, and in stopping below, frames that are already ready still satisfy the
  // wait.
  EXPECT_EQ(QZRIP_Stream_WaitForFrameReady(h_, 0, 3, 30000), 0);
  grab_->force_state(0, GrabberDevice::kStopping);
  EXPECT_EQ(QZRIP_Stream_WaitForFrameReady(h_, 0, 2, 30000), 0);
}

TEST_F(Streams, WaitEndsWhenTheStreamLeavesRunning) {
  NewHandle();
  ASSERT_EQ(QZRIP_Stream_IchCfg(h_, 0, 0, 4096, 4), 0);
  ASSERT_EQ(QZRIP_Stream_CfgSend(h_, 0, 3), 0);  // no output: nothing leaves
  ASSERT_EQ(QZRIP_Stream_Start(h_, 0), 0);
  // Set before the thread starts, so that the first request it sees can only be the wait's own
  // poll and not one from Start.
  Mark();
  // Left once the wait has seen it running: its first poll is the first request.
  std::thread t([this] {
    EXPECT_TRUE(waitUntil([this] { return !Since().empty(); }));
    grab_->force_state(0, GrabberDevice::kConfigured);
  });
  // Returning to configured ends the wait with the state error well before the 30 seconds. An off
  // stream not seen running by the wait would instead time out, as in the test above.
  EXPECT_EQ(QZRIP_Stream_WaitForFrameReady(h_, 0, 2, 30000), QZRIP_STR_SATE_FOR_CNT);
  t.join();
}

TEST_F(Grabber, SystemInformationRefresh) {
  NewHandle();
  uint32_t v = 0;
  ASSERT_EQ(QZRIP_Sys_GetCmaMax(h_, &v), 0);
  EXPECT_EQ(v, 1u << 20);
  {
    std::lock_guard<std::recursive_mutex> g(board_->mutex());
    sys_->set_cma(1u << 20, 12345);
  }
  Mark();
  ASSERT_EQ(QZRIP_Sys_GetCmaFree(h_, &v), 0);
  EXPECT_EQ(v, 12345u);
  // A refresh reads the update counter at 1024, writes the request, reads the counter again until
  // it has changed, and only then fetches the value at 1060. Reading the value earlier could
  // return the old one.
  EXPECT_EQ(shows(Since()), shows({R(10, 1024, 4), W(10, 0x8000000, u32s({1})), R(10, 1024, 4),
                                 R(10, 1060, 4)}));
  {
    std::lock_guard<std::recursive_mutex> g(board_->mutex());
    // The counter now jumps by 3, so the wait has to accept any change and not just the old value
    // plus one.
    sys_->set_update_step(3);  // the board refreshed more than once meanwhile
  }
  EXPECT_EQ(QZRIP_SysInfo_Update(h_, 100), 0);
  {
    std::lock_guard<std::recursive_mutex> g(board_->mutex());
    // With a step of 0 the counter stands still, and the refresh runs into its 30 ms timeout.
    sys_->set_update_step(0);
  }
  EXPECT_EQ(QZRIP_SysInfo_Update(h_, 30), QZRIP_SYS_WAIT_TO);
}

TEST_F(Grabber, ComStatusIsReturnedWhereTheFunctionSaysSo) {
  NewHandle();
  // Each fault is added right before the call it is meant for. All three calls meet the same
  // status 0x10006, but only the FIFO mode setter returns it; Start and InfUpdate replace it with
  // their own codes.
  server_.add_fault(qzrsim::FaultSpec{qzrsim::FaultSpec::kStatus, 0, 0, 16, -1, 1, 0x10006});
  EXPECT_EQ(QZRIP_Stream_SetUsbFifoMode(h_, 1, 0), 0x10006);
  server_.add_fault(qzrsim::FaultSpec{qzrsim::FaultSpec::kStatus, 0, 0, 16, -1, 1, 0x10006});
  EXPECT_EQ(QZRIP_Stream_Start(h_, 0), QZRIP_STR_START_CMD);
  server_.add_fault(qzrsim::FaultSpec{qzrsim::FaultSpec::kStatus, 0, 0, 16, -1, 1, 0x10006});
  EXPECT_EQ(QZRIP_Stream_InfUpdate(h_), QZRIP_GET_STAT_INFO);
}

}  // namespace

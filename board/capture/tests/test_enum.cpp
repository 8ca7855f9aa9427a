// Enumeration of capture functions against the stand-in's bus.
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace {

using Enum = SimUsb;

// The enumeration code writes its messages to stderr, so these tests capture that stream around a
// call instead of searching msgs.
std::string stderr_of(const std::function<void()> &f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

TEST_F(Enum, ListsVendorInterfacesOfMatchingDevices) {
  auto c = board(QZR_USB_PID0, 4, 3);
  c.itf[1].cls = 0x0E;  // not a capture function
  sim.add_device(&c);
  auto other = board(0x1234, 5);
  other.vid = 0x1111;
  sim.add_device(&other);
  add_board(QZR_USB_PID0, 6);

  UsbEnumCtx_t ctx{};
  EXPECT_EQ(0, UsbEnum_FindMulti(&ctx, kBoardIds, 4));
  EXPECT_EQ(2, ctx.nDevFound);
  ASSERT_EQ(4, ctx.nFuncFound);
  // DevFuncNo counts the accepted interfaces of a device, while IntNo keeps the USB number. With
  // interface 1 of the first board skipped, its second function is number 1 on interface 2.
  const int dev_no[] = {0, 0, 1, 1}, dev_func[] = {0, 1, 0, 1}, itf[] = {0, 2, 0, 1};
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dev_no[i], ctx.Funcs[i].DevNo);
    EXPECT_EQ(dev_func[i], ctx.Funcs[i].DevFuncNo);
    EXPECT_EQ(itf[i], ctx.Funcs[i].IntNo);
    EXPECT_EQ(QZR_USB_VID, ctx.Funcs[i].vid);
    EXPECT_EQ(0xFF, ctx.Funcs[i].cls);
  }
  EXPECT_EQ(0, UsbEnumCtx_Release(&ctx));
}

TEST_F(Enum, OnlyTheFirstIdThatFindsDevicesAddsFunctions) {
  add_board(QZR_USB_PID1, 4);
  add_board(QZR_USB_PID0, 5);
  UsbEnumCtx_t ctx{};
  std::string err = stderr_of([&] { EXPECT_EQ(1, UsbEnum_FindMulti(&ctx, kBoardIds, 4)); });
  // Both boards are recorded as devices, but a context that already has functions accepts no
  // further search, so the PID1 board adds none. The call returns 1 for this.
  EXPECT_EQ(2, ctx.nDevFound);
  EXPECT_EQ(2, ctx.nFuncFound);  // the PID0 board only
  EXPECT_NE(std::string::npos, err.find("2 func already found not looking for new plugged dev!"));
  // A second function search on a context that has functions adds nothing.
  err = stderr_of([&] { EXPECT_EQ(1, UsbEnum_FindFuncs(&ctx, 0xFF, 0, 0, 0, nullptr)); });
  EXPECT_EQ(2, ctx.nFuncFound);
  EXPECT_EQ(0, UsbEnumCtx_Release(&ctx));
}

TEST_F(Enum, DeviceListedTwiceIsRecordedOnce) {
  int d = add_board();
  sim.dev_fault(d, QZRSIM_LIST_TWICE, 1);
  UsbEnumCtx_t ctx{};
  std::string err = stderr_of([&] { UsbEnum_FindMulti(&ctx, kBoardIds, 4); });
  EXPECT_EQ(1, ctx.nDevFound);
  // Recording the device again would have listed its two functions twice, giving 4.
  EXPECT_EQ(2, ctx.nFuncFound);
  EXPECT_NE(std::string::npos, err.find("[W]enum\t UsbEnumCtx_FindDevWithIDs"));
  EXPECT_NE(std::string::npos, err.find("tryign to add multiple time"));
  EXPECT_EQ(0, UsbEnumCtx_Release(&ctx));
}

TEST_F(Enum, DescriptorFailuresAreCountedAndSkipped) {
  int gone = add_board(QZR_USB_PID0, 4);
  int bad_cfg = add_board(QZR_USB_PID0, 5);
  add_board(QZR_USB_PID0, 6);
  sim.dev_fault(gone, QZRSIM_DESC_FAIL, LIBUSB_ERROR_NO_DEVICE);
  sim.dev_fault(bad_cfg, QZRSIM_CONFIG_FAIL, LIBUSB_ERROR_IO);
  UsbEnumCtx_t ctx{};
  std::string err = stderr_of([&] { EXPECT_NE(0, UsbEnum_FindMulti(&ctx, kBoardIds, 4)); });
  // The two failures differ in how far the device gets. Without a device descriptor it is not
  // recorded at all; without a configuration it is recorded as device 0 but adds no function. The
  // working board therefore becomes device 1.
  EXPECT_EQ(2, ctx.nDevFound);
  EXPECT_EQ(2, ctx.nFuncFound);
  EXPECT_EQ(1, ctx.Funcs[0].DevNo);
  EXPECT_NE(std::string::npos, err.find("dev no 0  could not  get desc devcie got unpluged?"));
  EXPECT_NE(std::string::npos, err.find("get config desc for dev 0 fail rc -1"));
  EXPECT_EQ(0, UsbEnumCtx_Release(&ctx));
}

TEST_F(Enum, TablesHoldAtMost32DevicesAnd32Functions) {
  // One board more than the device table holds, with one function each, so the device limit is
  // what stops the search.
  for (int i = 0; i < 33; i++) add_board(QZR_USB_PID0, (uint8_t)(10 + i), 1);
  UsbEnumCtx_t ctx{};
  EXPECT_EQ(0, UsbEnum_FindMulti(&ctx, kBoardIds, 4));
  EXPECT_EQ(32, ctx.nDevFound);
  EXPECT_EQ(32, ctx.nFuncFound);
  EXPECT_EQ(0, UsbEnumCtx_Release(&ctx));

  sim.reset();
  // Five boards of 7 make 35 functions. The first four fill 28 places and the fifth gets 4 more,
  // so its interfaces 4, 5 and 6 are ignored, which is the 3 returned.
  for (int i = 0; i < 5; i++) add_board(QZR_USB_PID0, (uint8_t)(10 + i), 7);
  std::string err = stderr_of([&] { EXPECT_EQ(3, UsbEnum_FindMulti(&ctx, kBoardIds, 4)); });
  EXPECT_EQ(32, ctx.nFuncFound);
  EXPECT_NE(std::string::npos, err.find("\too many funcs 32 dev 4 intf 4 ignored"));
  EXPECT_EQ(0, UsbEnumCtx_Release(&ctx));
}

TEST_F(Enum, FunctionsGoToOneOpenerAtATime) {
  add_board();
  UsbEnumCtx_t ctx{};
  UsbEnum_FindMulti(&ctx, kBoardIds, 4);
  UsbEnumFunc_t a{}, b{};
  ASSERT_EQ(0, UsbEnum_GetFunction(&ctx, 1, &a));
  // The caller gets a copy of the table entry, with its own count in nRef; the context's total of
  // taken functions is in FuncRef.
  EXPECT_EQ(1, a.EnumFuncNo);
  EXPECT_EQ(1, a.nRef);
  EXPECT_EQ(1, ctx.FuncRef);
  std::string err = stderr_of([&] {
    EXPECT_EQ(-1, UsbEnum_GetFunction(&ctx, 1, &b));
    EXPECT_EQ(-1, UsbEnum_GetFunction(&ctx, 2, &b));
    EXPECT_EQ(-1, UsbEnum_GetFunction(&ctx, -1, &b));
    // Function 0 was never taken, so giving it back fails even though the context's total is 1:
    // the function's own count is checked too.
    EXPECT_EQ(-1, UsbEnum_PutFunction(&ctx, 0));
    // A context with a taken function stays as it is.
    EXPECT_EQ(-1, UsbEnumCtx_Release(&ctx));
  });
  EXPECT_NE(std::string::npos, err.find("func 1 already refed re-use it!"));
  EXPECT_NE(std::string::npos, err.find("func_no out of range 2>2"));
  EXPECT_NE(std::string::npos, err.find("inv func no -1"));
  EXPECT_NE(std::string::npos, err.find("no ref global=1 f[0]=0"));
  EXPECT_NE(std::string::npos, err.find("release 1 func referenced to be released by user"));
  EXPECT_EQ(2, ctx.nFuncFound);
  EXPECT_NE(nullptr, ctx.libusb_ctx);

  // A reference can be given back through the copy, as here, or by number with UsbEnum_PutFunction
  // as below. Either one frees the function for the next opener, and both must be done before the
  // context can be released.
  EXPECT_EQ(0, UsbEnum_DestroyFunction(&a));
  EXPECT_EQ(0, ctx.FuncRef);
  ASSERT_EQ(0, UsbEnum_GetFunction(&ctx, 1, &b));
  EXPECT_EQ(0, UsbEnum_PutFunction(&ctx, 1));
  EXPECT_EQ(0, UsbEnumCtx_Release(&ctx));
  EXPECT_EQ(nullptr, ctx.libusb_ctx);
  EXPECT_EQ(0, ctx.nFuncFound);
}

TEST_F(Enum, EmptyBusFindsNothing) {
  UsbEnumCtx_t ctx{};
  // An empty bus counts as success with no functions; the error appears only when one is
  // requested. The context still has to be released.
  EXPECT_EQ(0, UsbEnum_FindMulti(&ctx, kBoardIds, 4));
  EXPECT_EQ(0, ctx.nFuncFound);
  UsbEnumFunc_t f{};
  std::string err = stderr_of([&] { EXPECT_EQ(-1, UsbEnum_GetFunction(&ctx, 0, &f)); });
  EXPECT_NE(std::string::npos, err.find("no device found"));
  EXPECT_EQ(0, UsbEnumCtx_Release(&ctx));
}

}  // namespace

// A camera whose board stops answering while it is brought up, wherever in
// the bring-up that happens: the open's failure is the board's own first
// text, said to be the board's not answering only when the board library's
// codes say so, or the board, asked once more through the camera's own
// device, does not answer either.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_board.h"
#include "hexlink_binding.h"

namespace device_test {
namespace {

// The grabber library gives its own code when one of its register accesses
// fails, which does not say whether the board answered. Each device open
// identifies the board, and the sensor reset and the stream set-up each make
// a grabber handle: every one of them first reads the board's system
// information (device 10 from offset 0), the stream set-up's being the fifth.
TEST_F(DeviceBoard, AnOpenWhoseBoardStopsAnsweringInTheGrabbersSetUpSaysSo) {
  ASSERT_EQ(setenv("QZR_COMMS_TIMEOUT_MS", "5000", 1), 0);  // the board client's wait for any answer
  StartBoard(SensorEntry(R"("paced": false)"));
  Make();
  // The board server starts with the first platform object.
  std::make_unique<CPlatformQzr>().reset();
  const std::string sysinfo = "[31] QZRIP fail to rd  sysinfo";
  const struct {
    const char* what;
    const char* fault;
    std::string cause;
    bool unanswered;
  } cases[] = {
      // Before the camera has a device of its own to ask the board through:
      // the grabber's code is all there is.
      {"the identification's read unanswered", "drop dev=10 off=0", "PlatformConfigQzrl::GetBoardType: " + sysinfo,
       false},
      {"the connection closed at the sensor reset's read", "close dev=10 off=0 skip=3",
       "PlatformConfigQzrl::Device_Reset: " + sysinfo, true},
      {"the stream set-up's read unanswered", "drop dev=10 off=0 skip=4",
       "PlatformConfigQzrl::QZR_ConfigureChannels: " + sysinfo, true},
      // The board answered: the address is out of its range.
      {"the stream set-up's read refused", "status dev=10 off=0 skip=4 value=6",
       "PlatformConfigQzrl::QZR_ConfigureChannels: " + sysinfo, false},
      // The grabber passes the comms library's code on: its text is the comms library's.
      {"the USB output's mode read found the board disconnected", "status dev=16 off=0x1000 value=0x20017",
       "PlatformConfigQzrl::ConfigureStream: [131095] clt: brd disconnected or in error can't perform operation",
       true},
      // The board information's length, read by the camera itself: the board
      // server reports its USB link's time-outs with its own bit; a client
      // code it reports without them is an answer.
      {"the board information read timed out on the USB link", "status dev=10 off=1100 value=0xA0033",
       "[655411] srv-clt: usb comm read time out", true},
      {"the board information write timed out on the USB link", "status dev=10 off=1100 value=0xA0031",
       "[655409] srv-clt: usb comm write time out", true},
      {"the board information read refused for its index size", "status dev=10 off=1100 value=0x20034",
       "[131124] clt: invalid/unsupported index size (and options)", false},
      {"the board information read failed on the USB link", "status dev=10 off=1100 value=0x20032",
       "[131122] clt: usb comm read error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Control("CLEARFAULTS"), "OK\n");
    ASSERT_EQ(Control(std::string("FAULT ") + c.fault).rfind("OK", 0), 0u);
    EXPECT_EQ(device->open(), 22);
    const std::vector<StackedError> stacked = CHexLinkv2::takeStackedErrors();  // newest first
    ASSERT_FALSE(stacked.empty());
    EXPECT_EQ(stacked.back().text, c.cause);
    EXPECT_EQ(stacked.back().unanswered(), c.unanswered) << std::hex << stacked.back().nativeCode;
  }
  // Once the board answers again, the camera opens.
  ASSERT_EQ(Control("CLEARFAULTS"), "OK\n");
  EXPECT_EQ(device->open(), 0);
}

// The real board libraries' codes as the camera classes them: the comms
// library refusing a parameter itself (an index size beyond any transfer) is
// an answer, nothing having been asked; the board's USB link timing out, as
// the board server reports it, and a request the server left unanswered for
// the whole wait are not.
TEST_F(DeviceBoard, TheCommsLibrarysOwnRefusalIsAnAnswerAndATimeOutIsNot) {
  ASSERT_EQ(setenv("QZR_COMMS_TIMEOUT_MS", "2000", 1), 0);  // the board client's wait for any answer
  StartBoard(SensorEntry());
  platform = std::make_unique<CPlatformQzr>();
  ASSERT_EQ(platform->init(0, 0, nullptr), 0);
  int64_t status = 0;
  gpio = platform->openDevice(&status, "PLATFORM", 8, 0, 400, 1, 8, 0, nullptr);
  ASSERT_NE(gpio, nullptr) << ErrorText(status);
  char indexSize[] = "I2C_INDEX_BYTE_SIZE=9";
  char* arguments[] = {indexSize};
  const auto read = [&] {
    uint32_t value = 0;
    return gpio->read32(0, &value);
  };
  const struct {
    const char* what;
    const char* fault;
    std::function<int64_t()> action;
    uint64_t code;
    bool unanswered;
  } cases[] = {
      {"an index size the comms library refuses", nullptr,
       [&] {
         int64_t opened = 0;
         return platform->openDevice(&opened, "I2C_INDEXED", 0x50, 0, 400, 1, 8, 1, arguments) == nullptr ? opened
                                                                                                           : 0;
       },
       0x20034, false},
      {"a read whose USB link timed out", "status dev=8 off=0 value=0xA0033", read, 0xA0033, true},
      // Last: the client closes the connection that a wait ended.
      {"a read the board server left unanswered", "drop dev=8 off=0", read, 0x20012, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fault != nullptr) {
      ASSERT_EQ(Control(std::string("FAULT ") + c.fault).rfind("OK", 0), 0u);
    }
    const int64_t failed = c.action();
    ASSERT_NE(failed, 0);
    const std::vector<StackedError> errors = CHexLinkv2::takeErrors(failed);  // newest first
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().nativeCode, c.code) << errors.back().text;
    EXPECT_EQ(causeOf(errors).unanswered(), c.unanswered) << errors.back().text;
  }
}

}  // namespace
}  // namespace device_test

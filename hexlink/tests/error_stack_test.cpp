/*
 * Pins down the texts, order and limits of hexlink's error reporting, and the checks that sort
 * handles into kinds. Status codes are turned into texts by a fixed table, while messages are
 * pushed on one stack shared by the process and popped newest first through PopEx. Errors of the
 * board libraries land on that same stack, and comms errors also on the list of their interface.
 * No fixture empties the stack between tests, so a test that pushes has to pop what it pushed:
 * others start by expecting an empty stack.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HandleCheck.h"
#include "HexlinkStatus.h"
#include "LastErrorStack.h"
#include "PlatformCaptureCommon.h"
#include "PlatformCommsCommon.h"
#include "error_test_util.h"
#include "live_record_util.h"
#include "hexlinkv2.h"

using namespace hexlink;
using namespace hexlink_test;

namespace {

struct TextRow {
  int64_t code;
  const char* text;
};

// Texts are compared byte for byte, so leading and trailing blanks and the spelling count. A code
// added to the library's table needs a row here too, or the size check below fails.
const TextRow kTexts[] = {
    {0, "No Error"},
    {-1, "Unknown Error"},
    {-70001, "The board is not found, please check connection and driver installation !!"},
    {-70002, "The handle is invalid!!"},
    {-70003, "The board type is unknown!"},
    {-70004, "The component is invalid, check the handle argument "},
    {-70005, "The dll is not found !!"},
    {-70006, "Timeout occurs"},
    {-70007, "The path specified is invalid!"},
    {-70019, "TXSDK Error, please call HEXLINKV2_GetLastErrorString function."},
    {-70020, "The comms if not initialized, did you call Init ?"},
    {-70021, "THe list argument is to small."},
    {-70030, "The handle is not a Comms interface"},
    {-70031, "The handle is not a Capture interface"},
    {-70032, "The handle is not a regmap interface"},
    {-70050, "This capture stream is already Initialized !!"},
    {-70051,
     "Invalid streaming mode, must be either HEXLINKV2_STREAMING_MODE_STREAMING or "
     "HEXLINKV2_STREAMING_MODE_STORING"},
    {-70100, "This platform is not implemented"},
    {-70101, " This function is not supported for this platform"},
    {-70201, "The register is not found"},
    {-70202, "The lut value is not found !"},
    {-70203, "out of range"},
    {-70204, "Wrong SPIRIT xml version"},
    {-70300, "Register index size must be either 8,16,32 or 64 bits"},
};

TEST(ErrorString, EveryCodeHasItsTextAndNothingElseIsKnown) {
  // The loop only looks up codes that have a row; the equal sizes are what show that the library
  // knows no further ones.
  EXPECT_EQ(ErrorStringTable::Instance().Size(), std::size(kTexts));
  for (const TextRow& row : kTexts) {
    char buffer[256];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(HEXLINKV2_GetErrorString(row.code, buffer, sizeof buffer), 0) << row.code;
    EXPECT_STREQ(buffer, row.text) << row.code;
  }
  // The value -70008 falls in the gap between -70007 and -70019, so this also rules out a lookup
  // by range. An unknown code returns -1 and leaves the caller's buffer as it was.
  for (int64_t unknown : {int64_t{12345}, int64_t{-70008}, int64_t{-1000000000}, int64_t{-9000}}) {
    char buffer[8] = "keepme";
    EXPECT_EQ(HEXLINKV2_GetErrorString(unknown, buffer, sizeof buffer), -1) << unknown;
    EXPECT_STREQ(buffer, "keepme");
  }
}

TEST(ErrorString, SmallBuffersGetAtMostSizeMinusOneCharacters) {
  const std::string full = "Timeout occurs";  // -70006
  // The text has 14 characters, so size 14 still loses the last one ("Timeout occur") and size 15
  // is the first to hold it whole. Size 5 gives "Time", size 1 just the terminator.
  for (uint32_t size : {0u, 1u, 2u, 5u, uint32_t(full.size()), uint32_t(full.size() + 1), 64u}) {
    // Exactly `size` bytes on the heap, so a write past the end is caught.
    std::vector<char> buffer(size + 1, '#');
    // Size 0 is passed with a null pointer and must still succeed; there is then no text to
    // compare.
    char* text = size == 0 ? nullptr : buffer.data();
    EXPECT_EQ(HEXLINKV2_GetErrorString(kTimeout, text, size), 0) << size;
    if (size == 0) continue;
    const std::string expected = full.substr(0, size - 1);
    EXPECT_EQ(std::string(buffer.data()), expected) << size;
    // The vector is one byte longer than the size handed over, so this last '#' survives only if
    // the call stays within its size.
    EXPECT_EQ(buffer[size], '#') << "wrote past the buffer at size " << size;
  }
  // Size 0 with a real pointer: the size alone must keep the call from writing, even a terminator.
  char untouched = '#';
  EXPECT_EQ(HEXLINKV2_GetErrorString(kTimeout, &untouched, 0), 0);
  EXPECT_EQ(untouched, '#');
}

TEST(LastErrorStack, EmptyStackSaysSoAndKeepsWorking) {
  // Result 0 means that no entry was taken, although a text is still delivered. PopEx presets
  // remaining to 777, so the 0 checked here was written by the call.
  Popped p = PopEx();
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.text, "no more error Message!!");
  EXPECT_EQ(p.remaining, 0u);
  EXPECT_EQ(p.code, 0u);  // untouched

  // The empty-stack text respects the buffer size too.
  for (size_t size : {1u, 2u, 8u}) {
    // Size 8 leaves room for "no more" and the terminator; size 1 yields an empty string.
    std::vector<char> buffer(size, '#');
    uint32_t remaining = 9;
    EXPECT_EQ(HEXLINKV2_GetLastErrorString(buffer.data(), size, &remaining), 0);
    EXPECT_EQ(std::string(buffer.data()), std::string("no more error Message!!").substr(0, size - 1));
    EXPECT_EQ(remaining, 0u);
  }
  EXPECT_EQ(HEXLINKV2_GetLastErrorString(nullptr, 0, nullptr), 0);

  // Popping an empty stack must not leave it in a state where the next push is lost or miscounted.
  EXPECT_EQ(PushLastErrorF("after %s", "empty"), kTextualError);
  p = PopEx();
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.text, "after empty");
  EXPECT_EQ(p.remaining, 0u);
}

TEST(LastErrorStack, NewestFirstWithCodesAndNativeCodes) {
  // PushLastError returns the number of entries on the stack after the push, whereas
  // PushLastErrorF and UserError return the status code, so callers can return that directly.
  EXPECT_EQ(PushLastError("board said no", kTextualError, 0x20023), 1u);
  EXPECT_EQ(PushLastErrorF("Function Not Found: '%s' at index: %d ", "X_Init", 3), kTextualError);
  EXPECT_EQ(UserError("user %d", 7), kUserError);

  Popped p = PopEx();
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.text, "user 7");
  EXPECT_EQ(p.remaining, 2u);
  // Codes are popped as uint64_t; the cast brings a negative status back to its signed value
  // before the comparison.
  EXPECT_EQ(static_cast<int64_t>(p.code), kUserError);
  EXPECT_EQ(p.native, 0u);

  p = PopEx();
  EXPECT_EQ(p.text, "Function Not Found: 'X_Init' at index: 3 ");
  EXPECT_EQ(static_cast<int64_t>(p.code), kTextualError);
  EXPECT_EQ(p.remaining, 1u);

  p = PopEx();
  EXPECT_EQ(p.text, "board said no");
  EXPECT_EQ(p.native, 0x20023u);
  EXPECT_EQ(p.remaining, 0u);

  EXPECT_EQ(PopEx().result, 0);
}

TEST(LastErrorStack, HoldsTheOldestHundredAndDropsLaterPushes) {
  // Message 101 finds 100 entries and is dropped, as is "one more", whose push reports an
  // unchanged depth of 100. Draining newest first therefore starts at "message 100".
  for (int i = 1; i <= 101; ++i) PushLastErrorF("message %d", i);
  EXPECT_EQ(LastErrorStack::Instance().Size(), 100u);
  EXPECT_EQ(PushLastError("one more", kTextualError, 0), 100u);
  const std::vector<std::string> texts = DrainStack();
  ASSERT_EQ(texts.size(), 100u);
  EXPECT_EQ(texts.front(), "message 100");
  EXPECT_EQ(texts.back(), "message 1");
}

TEST(LastErrorStack, EmptyTextsAreNotPushed) {
  // The status is still returned when there is nothing to push, so a caller that passes it on
  // reports a failure even without a text. A null format or message counts as empty.
  EXPECT_EQ(UserError("%s", ""), kUserError);
  EXPECT_EQ(UserError(nullptr), kUserError);
  EXPECT_EQ(PushLastErrorF("%s", ""), kTextualError);
  EXPECT_EQ(PushLastError(nullptr, kTextualError, 0), 0u);
  EXPECT_EQ(LastErrorStack::Instance().Size(), 0u);
}

TEST(LastErrorStack, LongMessagesAreCutTo511AndPopsFitTheBuffer) {
  const std::string long_text(2000, 'x');
  PushLastErrorF("%s", long_text.c_str());
  UserError("%s!", long_text.c_str());
  // The buffer has room for 1023 characters, so the cut to 511 happened when the message was
  // pushed. The "!" of the user message came after 2000 characters and is gone as well.
  Popped user = PopEx(1024);
  EXPECT_EQ(user.text, std::string(511, 'x'));
  // A pop into a small buffer takes the entry and gives its start.
  Popped small = PopEx(10);
  EXPECT_EQ(small.result, 1);
  EXPECT_EQ(small.text, std::string(9, 'x'));
  EXPECT_EQ(small.remaining, 0u);
}

TEST(CopyTruncated, NullAndZeroSizedTargetsAreLeftAlone) {
  CopyTruncated(nullptr, 10, "abc");
  char c = '#';
  CopyTruncated(&c, 0, "abc");
  EXPECT_EQ(c, '#');
  // With size 1 there is room for the terminator alone, so the result is an empty string; a null
  // source gives the same.
  CopyTruncated(&c, 1, "abc");
  EXPECT_EQ(c, '\0');
  char buffer[4] = "zzz";
  CopyTruncated(buffer, sizeof buffer, nullptr);
  EXPECT_STREQ(buffer, "");
}

}  // namespace

namespace {

// Serves both the comms and the capture function table. It takes no error code, so the "[5]" and
// "[17]" expected below must be added by hexlink.
uint32_t FakeErrorText(char* text) {
  std::strcpy(text, "T");
  return 0;
}

TEST(BoardLibraryErrors, CommsErrorGoesOnTheStackAndOnTheInterfaceList) {
  CommsFunctions functions;
  functions.Get_Error_Text = &FakeErrorText;
  CommsInterface comms;
  comms.commsFunctions = &functions;

  // The two destinations differ: for code 5 the interface list keeps the bare "T" beside the code,
  // while the stack entry reads "[5] T". A message given to PushCommsErrorF goes to both as
  // formatted, without the number in front.
  EXPECT_EQ(PushCommsError(&comms, 5), kTextualError);
  EXPECT_EQ(PushCommsErrorF(&comms, static_cast<uint32_t>(kTimeout), "poll %s", "timed out"), kTextualError);

  ASSERT_EQ(comms.errors.size(), 2u);
  EXPECT_EQ(comms.errors[0].code, 5u);
  EXPECT_EQ(comms.errors[0].text, "T");
  EXPECT_EQ(comms.errors[1].text, "poll timed out");
  // lastErrorText follows the newest error, not the first.
  EXPECT_EQ(comms.lastErrorText, "poll timed out");

  Popped p = PopEx();
  EXPECT_EQ(p.text, "poll timed out");
  EXPECT_EQ(p.native, static_cast<uint32_t>(kTimeout));
  p = PopEx();
  EXPECT_EQ(p.text, "[5] T");
  EXPECT_EQ(static_cast<int64_t>(p.code), kTextualError);
  EXPECT_EQ(p.native, 5u);
}

TEST(BoardLibraryErrors, CaptureErrorTakesTheLibraryText) {
  CaptureFunctionTable functions;
  functions.GetErrorText = &FakeErrorText;
  EXPECT_EQ(PushCaptureError(&functions, 17), kTextualError);
  // Without a text function the code still gets through.
  EXPECT_EQ(PushCaptureError(nullptr, 0x80000001u), kTextualError);
  Popped p = PopEx();
  // The number in the text is printed as a signed 32-bit value: 0x80000001 is 2147483649, less
  // 4294967296 makes -2147483647. The native code keeps the unsigned value. The blank stays
  // although no text follows it.
  EXPECT_EQ(p.text, "[-2147483647] ");
  EXPECT_EQ(p.native, 0x80000001u);
  p = PopEx();
  EXPECT_EQ(p.text, "[17] T");
  EXPECT_EQ(p.native, 17u);
}

}  // namespace

namespace {

TEST(HandleCheck, NullThenKind) {
  // Comms and capture records are known by the live registry, maps by their type word.
  const uint64_t comms = kTagComms, capture = kTagCapture, regmap = kTagRegmap, other = 7;
  // A LiveRecord enters an address in the registry for as long as it is in scope. The map word is
  // left out, since its type word alone identifies it.
  const LiveRecord liveComms(&comms, kTagComms), liveCapture(&capture, kTagCapture);
  // Null is reported as an invalid handle by each check, before any question of kind. The grab
  // check accepts the same handles as the capture check but answers kInvalidComponent for a wrong
  // kind, not kNotCapture.
  struct Row {
    const void* handle;
    int64_t commsResult, captureResult, regmapResult, grabResult;
  } rows[] = {
      {nullptr, kInvalidHandle, kInvalidHandle, kInvalidHandle, kInvalidHandle},
      {&comms, kSuccess, kNotCapture, kNotRegmap, kInvalidComponent},
      {&capture, kNotComms, kSuccess, kNotRegmap, kSuccess},
      {&regmap, kNotComms, kNotCapture, kSuccess, kInvalidComponent},
      {&other, kNotComms, kNotCapture, kNotRegmap, kInvalidComponent},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CheckCommsHandle(row.handle), row.commsResult);
    EXPECT_EQ(CheckCaptureHandle(row.handle), row.captureResult);
    EXPECT_EQ(CheckRegmapHandle(row.handle), row.regmapResult);
    EXPECT_EQ(CheckGrabHandle(row.handle), row.grabResult);
  }
  // A record with the right type word that is not open is of no kind.
  CommsInterface record;
  EXPECT_EQ(CheckCommsHandle(&record), kNotComms);
  {
    // The same address is accepted inside this block and refused again after it, so the answer
    // follows the registration and not the contents of the record.
    const LiveRecord live(&record, kTagComms);
    EXPECT_EQ(CheckCommsHandle(&record), kSuccess);
  }
  EXPECT_EQ(CheckCommsHandle(&record), kNotComms);
}

}  // namespace

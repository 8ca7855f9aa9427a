// Capture streams of the generic platform ("GENBOARD") over the capture
// contract's stand-in: opening, the double buffer, grabs into the caller's
// memory, releases and the refusals of the capture exports.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HexlinkStatus.h"
#include "Platform.h"
#include "PlatformCaptureCommon.h"
#include "PlatformCommsCommon.h"
#include "error_test_util.h"
#include "live_record_util.h"
#include "hexlinkv2.h"
#include "standin_kit.h"

using hexlink::CaptureInterface;
using namespace hexlink_test;

namespace {

class GenericCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entries left on the error stack by an earlier test would otherwise be popped as if this test
    // had caused them.
    DrainStack();
    folder.Install("GENBOARD", "comms_GENBOARD", "gen_comms");
    const std::string capturePath = folder.Install("GENBOARD", "capture", "gen_capture");
    ASSERT_EQ(HEXLINKV2_Load(0, folder.LoadPath().c_str()), hexlink::kSuccess);
    ASSERT_EQ(HEXLINKV2_Init("GENBOARD", "gen_comms", "gen_capture", nullptr, 0, &platform), hexlink::kSuccess);
    // Opened on the path Install returned, so the faults, board lists and call counts set here
    // belong to the same library the platform calls.
    capture = std::make_unique<standin::Library>(capturePath);
  }

  // Opens on board 1 with streaming mode 1. It uses EXPECT because the ASSERT macros cannot be
  // used in a function that returns a value, so callers get whatever handle was written even after
  // a failure. The error text is popped only when the check fails.
  CaptureInterface* Open(uint64_t stream = 0, uint64_t size = 1000000) {
    CaptureInterface* handle = nullptr;
    EXPECT_EQ(HEXLINKV2_CaptureLegacyGetInterface(platform, 1, stream, size, 18, 1, 0, 0, &handle), 0)
        << PopEx().text;
    return handle;
  }

  standin::RuntimeFolder folder;
  PlatformHandle platform = nullptr;
  std::unique_ptr<standin::Library> capture;
};

TEST_F(GenericCapture, BuffersMatchTheRequestedFrameSizeAndAlternate) {
  uint64_t required = 0;
  // The request of 1000000 bytes is raised to 1048576 (1024 * 1024). Buffers, the start call and
  // the caller's own memory are then measured against that raised size, not against the request.
  ASSERT_EQ(HEXLINKV2_CaptureGetRequestedFrameSize(platform, 1000000, &required), 0);
  EXPECT_EQ(required, 1048576u);
  CaptureInterface* handle = Open();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->bufferSize, required);
  ASSERT_EQ(HEXLINKV2_CaptureStart(handle), 0);
  EXPECT_EQ(capture->CallLog().back(), "Cap_API_Start(0, 2000, 1048576)");

  // Frames are now much smaller than the buffer, which shows that count reports the bytes grabbed
  // and not the buffer size.
  capture->SetGeneratedFrameSize(5000);
  std::vector<uint8_t*> frames;
  for (int i = 0; i < 3; ++i) {
    // The odd start values of offset and status prove that the call wrote the zeros checked below.
    uint32_t count = 0, offset = 99;
    int64_t status = -1;
    frames.push_back(HEXLINKV2_CaptureGetFrame(handle, &count, &offset, nullptr, HEXLINKV2_CAPTURE_RAW, &status));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(count, 5000u);
    EXPECT_EQ(offset, 0u);
    // Byte b of the frame with index i holds i + 1 + b cut to 8 bits: the first frame starts at 1
    // and reaches 0 at b = 255.
    for (uint32_t b = 0; b < count; ++b) ASSERT_EQ(frames.back()[b], static_cast<uint8_t>(i + 1 + b));
  }
  // Grabs fill buffer 1, then 0, then 1 again. A returned pointer therefore keeps its frame
  // through one further grab, and the second grab after it overwrites the data.
  EXPECT_EQ(frames[0], handle->buffers[1].get());
  EXPECT_EQ(frames[1], handle->buffers[0].get());
  EXPECT_EQ(frames[2], frames[0]);

  // The caller's buffer of the required size is filled in place.
  std::vector<uint8_t> mine(required - 1);
  int64_t status = 0;
  // One byte too few is refused although the frames are only 5000 bytes long: the check is against
  // the required size, and the returned pointer is null.
  EXPECT_EQ(HEXLINKV2_CaptureGetFrameUser(handle, mine.data(), static_cast<uint32_t>(mine.size()), nullptr,
                                          nullptr, nullptr, HEXLINKV2_CAPTURE_PAYLOAD, &status),
            nullptr);
  EXPECT_EQ(status, hexlink::kTextualError);
  EXPECT_EQ(PopEx().text, "Size frame must be at least 1048576 bytes instead of 1048575 bytes");
  mine.resize(required);
  uint32_t offset = 99;
  EXPECT_EQ(HEXLINKV2_CaptureGetFrameUser(handle, mine.data(), static_cast<uint32_t>(mine.size()), nullptr,
                                          &offset, nullptr, HEXLINKV2_CAPTURE_PAYLOAD, &status),
            mine.data());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(offset, 0u);
  // This is the fourth frame, so it starts with 4. The refused grab above used up no frame.
  EXPECT_EQ(mine[0], 4);

  ASSERT_EQ(HEXLINKV2_CaptureStop(handle), 0);
  ASSERT_EQ(HEXLINKV2_CaptureLegacyReleaseInterface(&handle), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(capture->CallCount("Cap_API_Fini"), 1u);
  // Release sets the caller's variable to null, so releasing it again is reported as a null handle
  // and Fini is not called twice.
  EXPECT_EQ(HEXLINKV2_CaptureLegacyReleaseInterface(&handle), hexlink::kInvalidHandle);
}

TEST_F(GenericCapture, SecondOpenOfAStreamIsRefusedAndTheFirstKeepsWorking) {
  CaptureInterface* first = Open();
  // A non-null start value shows that the refused open writes null. The pointer must not be
  // followed.
  CaptureInterface* second = reinterpret_cast<CaptureInterface*>(0x1);
  EXPECT_EQ(HEXLINKV2_CaptureLegacyGetInterface(platform, 1, 0, 1000000, 18, 1, 0, 0, &second),
            hexlink::kStreamAlreadyInitialised);
  EXPECT_EQ(second, nullptr);
  // The refusal comes before the library is called: Init still counts one call, and the first
  // stream has not been finished.
  EXPECT_EQ(capture->CallCount("Cap_API_Init"), 1u);
  EXPECT_EQ(capture->CallCount("Cap_API_Fini"), 0u);
  ASSERT_EQ(HEXLINKV2_CaptureStart(first), 0);
  // Released while still started, without a stop call before it; Fini runs all the same.
  ASSERT_EQ(HEXLINKV2_CaptureLegacyReleaseInterface(&first), 0);
  EXPECT_EQ(capture->CallCount("Cap_API_Fini"), 1u);
}

TEST_F(GenericCapture, EnumerationWritesAtMostTheListSize) {
  capture->SetBoards({4, 5, 6});
  uint32_t list[2] = {}, count = 0;
  ASSERT_EQ(HEXLINKV2_EnumCapture(platform, list, 2, &count), 0);
  // The count is the number of boards present, 3, even though only two fit. A caller must limit
  // its loop to the list size.
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(list[0], 4u);
  EXPECT_EQ(list[1], 5u);

  capture->SetBoards({});
  CaptureInterface* handle = reinterpret_cast<CaptureInterface*>(0x1);
  // Board -1 names no particular board, so with nothing listed there is none to open.
  EXPECT_EQ(HEXLINKV2_CaptureLegacyGetInterface(platform, -1, 0, 1000, 1, 0, 0, 0, &handle),
            hexlink::kBoardNotFound);
}

TEST_F(GenericCapture, LibraryFailuresCarryItsCodeAndText) {
  CaptureInterface* handle = Open();
  capture->SetFault("Cap_API_Start", 9);
  EXPECT_EQ(HEXLINKV2_CaptureStart(handle), hexlink::kTextualError);
  // Popped once and kept, since the text and the native code belong to the same stack entry.
  const Popped popped = PopEx();
  EXPECT_EQ(popped.text, "[9] injected fault 9 in Cap_API_Start");
  EXPECT_EQ(popped.native, 9u);
}

TEST_F(GenericCapture, BadArgumentsAndHandlesAreRefusedWithoutATouch) {
  CaptureInterface* handle = Open();
  int64_t status = 0;
  uint32_t count = 0;
  // Format.
  EXPECT_EQ(HEXLINKV2_CaptureGetFrame(handle, &count, nullptr, nullptr, 82, &status), nullptr);
  EXPECT_EQ(status, hexlink::kTextualError);
  EXPECT_EQ(PopEx().text, "Format must be either HEXLINKV2_CAPTURE_RAW or HEXLINKV2_CAPTURE_PAYLOAD");
  // No status variable: nothing grabbed, the reason on the stack.
  EXPECT_EQ(HEXLINKV2_CaptureGetFrame(handle, &count, nullptr, nullptr, 80, nullptr), nullptr);
  // With nowhere to write a status, the stack is the only place where the caller can learn the
  // reason. The trailing space is part of the text.
  EXPECT_EQ(PopEx().text, "HEXLINKV2_CaptureGetFrame: the status argument must be given ");
  EXPECT_EQ(HEXLINKV2_CaptureGetFrameUser(handle, nullptr, 0, nullptr, nullptr, nullptr, 80, nullptr), nullptr);
  EXPECT_EQ(capture->CallCount("Cap_API_GrabFromStream"), 0u);
  DrainStack();

  // A record of another kind, and a handle kept past its release.
  hexlink::CommsInterface comms;
  const LiveRecord liveComms(&comms, hexlink::kTagComms);
  auto* notCapture = reinterpret_cast<CaptureInterface*>(&comms);
  EXPECT_EQ(HEXLINKV2_CaptureGetFrame(notCapture, &count, nullptr, nullptr, 80, &status), nullptr);
  // The grab reports a wrong handle as kInvalidComponent through its status, while start returns
  // kNotCapture for the same record.
  EXPECT_EQ(status, hexlink::kInvalidComponent);
  EXPECT_EQ(HEXLINKV2_CaptureStart(notCapture), hexlink::kNotCapture);
  // Release clears only the variable it is given, so this copy still holds the old address.
  CaptureInterface* stale = handle;
  ASSERT_EQ(HEXLINKV2_CaptureLegacyReleaseInterface(&handle), 0);
  EXPECT_EQ(HEXLINKV2_CaptureStart(stale), hexlink::kNotCapture);
  EXPECT_EQ(HEXLINKV2_CaptureGetFrame(stale, &count, nullptr, nullptr, 80, &status), nullptr);
  EXPECT_EQ(status, hexlink::kInvalidComponent);
  // A stale handle gives kNotCapture, unlike a null one, which gives kInvalidHandle.
  EXPECT_EQ(HEXLINKV2_CaptureLegacyReleaseInterface(&stale), hexlink::kNotCapture);

  // Opening: frame size 0 and a streaming mode other than 0 and 1.
  CaptureInterface* none = reinterpret_cast<CaptureInterface*>(0x1);
  EXPECT_EQ(HEXLINKV2_CaptureLegacyGetInterface(platform, 1, 0, 0, 18, 1, 0, 0, &none), hexlink::kTextualError);
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(PopEx().text.find("The frame size must be 1 to"), std::string::npos);
  EXPECT_EQ(HEXLINKV2_CaptureLegacyGetInterface(platform, 1, 0, 1000, 18, 2, 0, 0, &none), hexlink::kTextualError);
  EXPECT_EQ(PopEx().text,
            "Streaming mode must be eiter HEXLINK_STREAMING_MODE_STREAMING or HEXLINK_STREAMING_MODE_STORING");
  // The one Init is from the valid open at the top; neither refused open reached the library.
  EXPECT_EQ(capture->CallCount("Cap_API_Init"), 1u);
  EXPECT_EQ(HEXLINKV2_StreamFlush(platform, 100), 0);
  EXPECT_EQ(HEXLINKV2_CSI2Free(platform, 100, 0), hexlink::kNotSupported);
  EXPECT_EQ(HEXLINKV2_CaptureGetRequestedFrameSize(nullptr, 1, nullptr), hexlink::kInvalidHandle);
}

TEST(EmulateCapture, HasNoCaptureSide) {
  standin::RuntimeFolder folder;
  folder.Install("EMULATE", "comms_EMULATE", "emu_comms");
  PlatformHandle platform = nullptr;
  ASSERT_EQ(HEXLINKV2_Load(0, folder.LoadPath().c_str()), 0);
  // No capture library is named here, so the platform has only its comms side.
  ASSERT_EQ(HEXLINKV2_Init("EMULATE", "emu_comms", nullptr, nullptr, 0, &platform), 0);
  uint64_t required = 0;
  CaptureInterface* handle = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(HEXLINKV2_CaptureGetRequestedFrameSize(platform, 1000, &required), hexlink::kNotSupported);
  EXPECT_EQ(HEXLINKV2_CaptureLegacyGetInterface(platform, 1, 0, 1000, 1, 0, 0, 0, &handle), hexlink::kNotSupported);
  // Enumeration answers with another code than the two calls above, and the flush below still
  // succeeds.
  EXPECT_EQ(HEXLINKV2_EnumCapture(platform, nullptr, 0, &count), hexlink::kUnknownBoardType);
  EXPECT_EQ(HEXLINKV2_StreamFlush(platform, 10), 0);
  HEXLINKV2_Unload(0);
}

}  // namespace

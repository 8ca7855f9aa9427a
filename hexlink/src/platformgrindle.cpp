/*
 * Drives the bridge through three libraries: comms, capture and configuration. InitSteps loads
 * them in that order because the configuration side works on the other two. The first protocol
 * open also opens the "PLATFORM" protocol and keeps its record in platformComms_, which marks the
 * bridge as ready for later opens. Capture records are opened separately, and CSI2Init then ties a
 * comms record and a capture record together by configuring the bridge for the stream's mode.
 */
#include "platformgrindle.h"

#include <cstdio>
#include <cstring>

#include "LastErrorStack.h"
#include "RegisterAccess.h"
#include "TraceLog.h"

namespace hexlink {
namespace {
[[maybe_unused]] const int kTraceLevel = 1024;

constexpr uint32_t kMaxArguments = 32;
// The first caller count that is refused. At most 30 caller texts plus the speed text fill 31 of
// the 32 slots, so the vector keeps a null entry at its end.
constexpr uint32_t kMaxCallerArguments = 31;
// Properties the streaming set-up reads back from the capture library.
constexpr uint32_t kStreamProperties = 23;
constexpr size_t kPropertySize = 768;
const char kPlatformProtocol[] = "PLATFORM";
}  // namespace

PlatformGrindle::~PlatformGrindle() {
  HEXLINK_TRACE("Call desctructor = : ", "PlatformGrindle::~PlatformGrindle", "\n");
  // Runs in the destructor body, while config_ and both library bases still exist; capture records
  // go before comms records.
  PlatformCaptureCommon::ReleaseAll();
  PlatformCommsCommon::ReleaseAll();
}

int64_t PlatformGrindle::InitSteps() {
  // A repeated initialisation forgets the bridge record, so the next GetInterface opens "PLATFORM"
  // again.
  platformComms_ = nullptr;
  const LibraryNames& names = Names();
  const uint32_t debug = static_cast<uint32_t>(names.debug);
  int64_t status = PlatformCommsCommon::Init(kGrindleName, names.comms.c_str(), nullptr, debug);
  if (status == kSuccess) {
    status = PlatformCaptureCommon::Init(kGrindleName, names.capture.c_str(), nullptr, 0, debug);
  }
  if (status == kSuccess) {
    // Takes the two libraries loaded above, so it runs only when both steps succeeded; otherwise
    // the first failure is what the caller gets.
    status = config_.Init(CommsLibrary(), CaptureLibrary(), kGrindleName, names.config.c_str(), nullptr, 0, debug);
  }
  return status;
}

int64_t PlatformGrindle::GetInterface(int64_t boardId, const char* protocol, uint64_t addressSelector,
                                      uint64_t busSpeed, uint64_t deviceAddress, uint64_t swapBytes, uint64_t,
                                      uint32_t argc, char** argv, CommsInterface** comms) {
  // Nothing is bound from a library that is not loaded.
  if (InitStatus() != kSuccess) {
    HEXLINK_TRACE("ErrorInit  : ", InitStatus(), "\n");
    return InitStatus();
  }
  if (platformComms_ == nullptr) {
    CommsInterface* bridge = nullptr;
    if (const int64_t status = OpenProtocol(boardId, kPlatformProtocol, addressSelector, busSpeed, deviceAddress,
                                            swapBytes, argc, argv, &bridge)) {
      // The next open tries again with a record of its own.
      if (bridge != nullptr) PlatformCommsCommon::ReleaseInterface(bridge);
      return status;
    }
    // Set only after a successful open. While it is null, each GetInterface call tries the bridge
    // first, with the caller's own board, addresses and arguments.
    platformComms_ = bridge;
    config_.ReadDeviceVersion();
  }
  return OpenProtocol(boardId, protocol, addressSelector, busSpeed, deviceAddress, swapBytes, argc, argv, comms);
}

int64_t PlatformGrindle::OpenProtocol(int64_t boardId, const char* protocol, uint64_t addressSelector,
                                      uint64_t busSpeed, uint64_t deviceAddress, uint64_t swapBytes, uint32_t argc,
                                      char** argv, CommsInterface** comms) {
  // Refused before a record exists, so none is left behind.
  if (argc >= kMaxCallerArguments) return PushLastErrorF("Max argv parameter is 31 ");
  CommsInterface* record = nullptr;
  if (const int64_t status = CreateInterface(boardId, protocol, kPlatformGrindle, &record)) return status;
  record->boardId = boardId;
  record->deviceAddress = deviceAddress;
  record->addressSelector = addressSelector;
  record->swapBytes = swapBytes;
  record->busSpeed = busSpeed;
  // Stored before InitProtocol so that a failed initialisation still leaves the caller a record to
  // release; GetInterface relies on this for its bridge record.
  if (comms != nullptr) *comms = record;

  char* vector[kMaxArguments] = {};
  // The text and the vector live on this stack frame and hold only until InitProtocol returns. 48
  // bytes fit the 14-character prefix, the longest 64-bit number and the terminator.
  char speedText[48] = {};
  uint32_t count = 0;
  // A speed of 400 on an I2C-family protocol puts "I2C_SPEED_KHZ=400" in front of the caller's
  // texts; a speed of 0 adds nothing.
  if (busSpeed != 0 && IsI2cProtocol(record->protocol)) {
    std::snprintf(speedText, sizeof speedText, "I2C_SPEED_KHZ=%lld", static_cast<long long>(busSpeed));
    vector[count++] = speedText;
  }
  // A null argv counts as no arguments, whatever argc says.
  for (uint32_t i = 0; i < argc && argv != nullptr; ++i) vector[count++] = argv[i];
  return InitProtocol(record, count, vector);
}

int64_t PlatformGrindle::DeviceReset(CommsInterface* comms, uint32_t duration) {
  if (InitStatus() != kSuccess) return InitStatus();
  const int status = config_.PowerOnUnreset(comms->addressSelector, duration);
  // The wait comes before the status is looked at, so a failed reset takes the 100 ms as well.
  MapRegisterBus().SleepMs(kResetSettleMs);
  if (status != 0) return PushLastErrorF("Error Grindle config lib : %d ", status);
  return kSuccess;
}

uint64_t GrindleFrameBufferSize(uint64_t size) {
  if (size % 32768 == 0) return size;
  // For 1000000, 1001024 lies 17984 past a multiple of 32768, so the padding is 14784 and the
  // result 1000000 + 33792 + 14784 = 1048576.
  return size + 33792 + (32768 - (size + 1024) % 32768);
}

int64_t PlatformGrindle::GetRequestedFrameSize(uint64_t size, uint64_t* requiredSize) {
  if (requiredSize != nullptr) *requiredSize = GrindleFrameBufferSize(size);
  return kSuccess;
}

int64_t PlatformGrindle::GetInterface(int64_t boardId, uint64_t streamId, uint64_t bufferSize, uint64_t frameCount,
                                      uint32_t streamingMode, CaptureInterface** capture) {
  if (capture != nullptr) *capture = nullptr;
  CaptureInterface* record = nullptr;
  if (const int64_t status = OpenCapture(boardId, streamId, bufferSize, frameCount, streamingMode, &record)) {
    return status;
  }
  record->platformType = kPlatformGrindle;
  // OpenCapture was given the caller's frame size; the stream itself is set up with the enlarged
  // buffer size.
  return InitStream(record, static_cast<uint32_t>(boardId), GrindleFrameBufferSize(bufferSize), true, capture);
}

uint8_t* PlatformGrindle::GetFramePayload(CaptureInterface*, uint8_t* frame, uint32_t* headerWord,
                                          uint32_t bytesUsed, uint32_t* byteCount) {
  // A frame without its whole header has no payload (and no header word).
  if (frame == nullptr || bytesUsed < kFrameHeaderSize) return nullptr;
  // A frame of exactly 1024 bytes is accepted and gives a count of 0.
  if (byteCount != nullptr) *byteCount = bytesUsed - kFrameHeaderSize;
  if (headerWord != nullptr) {
    // Put together byte by byte, lowest first, so the result depends on neither the host's byte
    // order nor the frame's alignment: 78 56 34 12 (hex) reads as 0x12345678.
    const uint8_t* word = frame + kHeaderWordOffset;
    *headerWord = uint32_t{word[0]} | uint32_t{word[1]} << 8 | uint32_t{word[2]} << 16 | uint32_t{word[3]} << 24;
  }
  return frame + kFrameHeaderSize;
}

int64_t PlatformGrindle::CSI2Init(CommsInterface* comms, CaptureInterface* capture, uint32_t dataRate,
                                  uint8_t laneCount) {
  if (InitStatus() != kSuccess) return InitStatus();
  // Recorded before the mode is checked, so the record holds the requested values even when the
  // mode is then refused.
  capture->csi2DataRate = dataRate;
  capture->csi2LaneCount = laneCount;
  switch (capture->streamingMode) {
    case kStreamingModeStreaming: {
      // The status is kept while the properties are read, since the read-back also runs after a
      // failed set-up and must not replace the result.
      const int64_t status = config_.SetupStreaming(comms->addressSelector, dataRate, laneCount, capture->bufferSize);
      // Read back as the bridge needs after a set-up; the values are not used.
      for (uint32_t index = 0; index < kStreamProperties; ++index) {
        uint8_t property[kPropertySize] = {};
        capture->GetProperty(index, property);
      }
      return status;
    }
    case kStreamingModeStoring:
      return config_.SetupStoring(comms->addressSelector, dataRate, laneCount, capture->bufferSize,
                                  capture->frameCount);
    default:
      return kInvalidStreamingMode;
  }
}

int64_t PlatformGrindle::GetBuildInfoConfig(char* text) {
  if (InitStatus() != kSuccess) return InitStatus();
  return config_.GetBuildInfo(text);
}

PlatformGrindle* GetPlatformGrindle() {
  PlatformGrindle* platform = PlatformSlot<PlatformGrindle>::Get();
  if (platform == nullptr) {
    platform = PlatformSlot<PlatformGrindle>::Create();
    // The result is not checked here. A platform that failed to initialise is still returned, and
    // its methods report the failure through InitStatus().
    platform->Init();
  }
  return platform;
}

void UnloadPlatformGrindle() {
  PlatformGrindle* platform = PlatformSlot<PlatformGrindle>::Get();
  if (platform == nullptr) return;
  // The records handed out are released while the platform object still exists; only then is the
  // slot emptied.
  platform->ReleaseInterfaces();
  PlatformSlot<PlatformGrindle>::Destroy();
}

}  // namespace hexlink

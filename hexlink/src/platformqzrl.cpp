/*
 * Serves the lab board, whose type has to be identified before most work can start. InitSteps
 * loads comms, capture and configuration libraries; the comms GetInterface then identifies the
 * board through config_, and capture opens, payload access and CSI-2 set-up refuse until that has
 * happened. The remaining calls check the initialisation status and forward to config_. Unload
 * releases the records but keeps the object, and reinit_ makes GetPlatformQzrl initialise it again
 * on the next use.
 */
#include "platformqzrl.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "LastErrorStack.h"
#include "TraceLog.h"

namespace hexlink {
namespace {
[[maybe_unused]] const int kTraceLevel = 1024;

// Capacity of the list the board detection enumerates into.
constexpr uint32_t kDetectListSize = 32;
// Argument vector of a protocol's init: the speed text and the caller's texts.
constexpr uint32_t kMaxArguments = 32;
// The first caller count that is refused: 30 caller texts and the speed text leave the last of the
// 32 vector slots null.
constexpr uint32_t kMaxCallerArguments = 31;
// Board ids from this value on address a stream of a board: stream + 4 × board.
constexpr int64_t kFirstAddressedBoard = 256;

// Returns string literals, so the pointer stays valid for the whole run, even after the platform
// is unloaded.
const char* BoardNameOf(int64_t number) {
  switch (number) {
    case kBoardZcu104: return "QZR-Zcu104";
    case kBoardZcu102: return "QZR-Zcu102";
    case kBoardUltra96: return "QZR-Ultra96";
    case kBoardMiniQzr: return "Mini-qzr";
    default: return "Unkwown";
  }
}
}  // namespace

PlatformQzrl::~PlatformQzrl() {
  // The register handle goes first, then capture records, then comms records; Unload also lets go
  // of the handle before the records.
  config_.ReleaseVRegHandle();
  PlatformCaptureCommon::ReleaseAll();
  PlatformCommsCommon::ReleaseAll();
}

int64_t PlatformQzrl::InitSteps() {
  // Cleared before the libraries are loaded, so an initialisation that fails is not repeated on
  // every GetPlatformQzrl call; its status stays readable through InitStatus().
  reinit_ = 0;
  const LibraryNames& names = Names();
  const uint32_t debug = static_cast<uint32_t>(names.debug);
  int64_t status = PlatformCommsCommon::Init(kQzrlName, names.comms.c_str(), nullptr, debug);
  if (status == kSuccess) {
    status = PlatformCaptureCommon::Init(kQzrlName, names.capture.c_str(), nullptr, 0, debug);
  }
  if (status == kSuccess) {
    // Runs last because it receives both loaded libraries as well as the handle that Handle()
    // returns, from which the board number is read later.
    status = config_.Init(Handle(), CommsLibrary(), CaptureLibrary(), kQzrlName, names.config.c_str(), nullptr, 0,
                          debug);
  }
  return status;
}

const char* PlatformQzrl::GetBoardName() const {
  // The board number is only meaningful once the board is identified, so until then a fixed text
  // is returned. Name() passes on the same text.
  if (!config_.BoardInitialised()) return "Board Not Dectected";
  return BoardNameOf(Handle()->boardNumber);
}

int64_t PlatformQzrl::GetInterface(int64_t boardId, const char* protocol, uint64_t addressSelector,
                                   uint64_t busSpeed, uint64_t deviceAddress, uint64_t swapBytes, uint64_t resetPin,
                                   uint32_t argc, char** argv, CommsInterface** comms) {
  if (InitStatus() != kSuccess) return InitStatus();
  // With a board already identified, the handle is requested for this board id and no enumeration
  // is needed.
  if (config_.BoardInitialised()) {
    if (const int64_t status = config_.CreateVRegHandle(boardId, 0)) return status;
  } else {
    uint32_t boards[kDetectListSize] = {};
    uint32_t count = 0;
    // The first open enumerates the boards before it asks for a handle. The ids in the list are
    // not used here, only the count and the status.
    const int64_t enumStatus = EnumComms(boards, kDetectListSize, &count);
    int64_t identify = enumStatus;
    if (enumStatus == kSuccess) identify = config_.CreateVRegHandle(boardId, 0);
    // An empty enumeration is reported as a missing board, ahead of whatever status the
    // enumeration or the handle gave.
    if (count == 0) return kBoardNotFound;
    // No handle without an identified board: the failure is the caller's to see.
    if (!config_.BoardInitialised()) return identify != kSuccess ? identify : config_.NotReadyStatus();
  }
  // Checked before CreateInterface, so a refused call leaves no record behind.
  if (argc >= kMaxCallerArguments) return PushLastErrorF("Max argv parameter is 31 ");
  CommsInterface* record = nullptr;
  if (const int64_t status = CreateInterface(boardId, protocol, kPlatformQzrl, &record)) return status;
  record->boardId = boardId;
  record->deviceAddress = deviceAddress;
  record->addressSelector = addressSelector;
  record->swapBytes = swapBytes;
  record->busSpeed = busSpeed;
  record->resetPin = resetPin;
  // The caller gets the record even if InitProtocol fails below, and is then the one to release
  // it.
  if (comms != nullptr) *comms = record;

  char* vector[kMaxArguments] = {};
  char speedText[48] = {};
  uint32_t count = 0;
  // The Ultra96 board gets no speed text. On the others, 400 becomes "I2C_SPEED_KHZ=400" as the
  // first argument, and a speed of 0 adds nothing.
  if (Handle()->boardNumber != kBoardUltra96 && busSpeed != 0 && IsI2cProtocol(record->protocol)) {
    std::snprintf(speedText, sizeof speedText, "I2C_SPEED_KHZ=%lld", static_cast<long long>(busSpeed));
    vector[count++] = speedText;
  }
  for (uint32_t i = 0; i < argc && argv != nullptr; ++i) vector[count++] = argv[i];
  // The vector points into this stack frame (speedText) and to the caller's texts, so it holds
  // only for the length of this call.
  return InitProtocol(record, count, vector);
}

int64_t PlatformQzrl::DeviceReset(CommsInterface* comms, uint32_t duration) {
  if (InitStatus() != kSuccess) return InitStatus();
  return config_.Device_Reset(comms, duration);
}

// For 1000000, 1008192 rounds down to 983040 (30 × 32768) and the result is 1048576. For exactly
// 32768, 40960 rounds down to 32768 and the result is 98304.
uint64_t QzrlFrameBufferSize(uint64_t requestedSize) {
  // A transfer is the frame and its header; the grab needs a buffer larger
  // than the transfer, so a multiple of 32768 grows too.
  return (requestedSize + 8192) / 32768 * 32768 + 65536;
}

int64_t PlatformQzrl::GetRequestedFrameSize(uint64_t size, uint64_t* requiredSize) {
  if (requiredSize != nullptr) *requiredSize = QzrlFrameBufferSize(size);
  return kSuccess;
}

int64_t PlatformQzrl::GetInterface(int64_t boardId, uint64_t streamId, uint64_t bufferSize, uint64_t frameCount,
                                   uint32_t streamingMode, CaptureInterface** capture) {
  if (capture != nullptr) *capture = nullptr;
  if (InitStatus() != kSuccess) return InitStatus();
  // Ids below 256 are used as they are. From 256 on the stream is folded in: board 256 with stream
  // 1 gives 1 + 4 × 256 = 1025. Both OpenCapture and InitStream get this address.
  const int64_t address =
      boardId < kFirstAddressedBoard ? boardId : static_cast<int64_t>(streamId) + 4 * boardId;
  if (!config_.BoardInitialised()) return config_.NotReadyStatus();
  CaptureInterface* record = nullptr;
  if (const int64_t status = OpenCapture(address, streamId, bufferSize, frameCount, streamingMode, &record)) {
    return status;
  }
  record->platformType = kPlatformQzrl;
  // The process-wide setting decides whether the stream's init is called; the other two platforms
  // always pass true.
  const bool callInit = PlatformSettings::Instance().torvaneAndSnapwell == 0;
  return InitStream(record, static_cast<uint32_t>(address), QzrlFrameBufferSize(bufferSize), callInit, capture);
}

uint8_t* PlatformQzrl::GetFramePayload(CaptureInterface*, uint8_t* frame, uint32_t* headerWord, uint32_t bytesUsed,
                                       uint32_t* byteCount) {
  if (!config_.BoardInitialised()) return nullptr;
  // This platform has no header word to give, so the caller's variable is set to 0, also when the
  // payload is then not found.
  if (headerWord != nullptr) *headerWord = 0;
  uint32_t offset = 0;
  if (!config_.LocatePayload(frame, bytesUsed, &offset)) return nullptr;
  // The subtraction is unsigned, so it depends on LocatePayload accepting only offsets within
  // bytesUsed.
  if (byteCount != nullptr) *byteCount = bytesUsed - offset;
  return frame + offset;
}

int64_t PlatformQzrl::GetBuildInfoConfig(char* text) {
  // The configuration step does not run after a failed comms or capture load, so the platform's
  // own status is preferred as the real cause.
  if (config_.InitStatus() != kSuccess) return InitStatus() != kSuccess ? InitStatus() : config_.InitStatus();
  return config_.GetBuildInfo(text);
}

// Only looks at the request and changes nothing, so it can run before any hardware is touched.
int64_t PlatformQzrl::CheckCSI2(const CommsInterface* comms, const CaptureInterface* capture, uint8_t laneCount) {
  if (!config_.BoardInitialised()) return config_.NotReadyStatus();
  if (capture->streamingMode > kStreamingModeStoring) return kInvalidStreamingMode;
  if (laneCount < 1 || laneCount > 4) {
    return PushLastErrorF("PlatformConfigQzrl::ConfigureLanesSwap: the lane count must be 1 to 4 instead of %u ",
                          static_cast<unsigned>(laneCount));
  }
  if (comms->addressSelector == 2) {
    return PushLastErrorF(
        "PlatformConfigQzrl::QZR_ConfigureChannels: address selector 2 (input channel 1, USB output 1) is not "
        "supported ");
  }
  return kSuccess;
}

int64_t PlatformQzrl::CSI2Init(CommsInterface* comms, CaptureInterface* capture, uint32_t dataRate,
                               uint32_t noDataMode, uint8_t laneCount, const uint8_t* laneMap) {
  if (!config_.BoardInitialised()) return config_.NotReadyStatus();
  // The data rate is only recorded in the capture record; unlike the lane count, it is not passed
  // on to the set-up calls below.
  capture->csi2DataRate = dataRate;
  capture->csi2LaneCount = laneCount;
  switch (capture->streamingMode) {
    case kStreamingModeStreaming:
      return config_.SetupStreaming(comms->addressSelector, laneCount, capture->bufferSize, laneMap, noDataMode,
                                    capture->frameCount);
    case kStreamingModeStoring:
      return config_.SetupStoring(comms->addressSelector, laneCount, capture->bufferSize, laneMap, noDataMode,
                                  capture->frameCount);
    default:
      return kInvalidStreamingMode;
  }
}

int64_t PlatformQzrl::CSI2Free(uint32_t timeoutMs) {
  // This check and those of the forwarders below cover the library load only; the status from
  // config_ is returned unchanged.
  if (InitStatus() != kSuccess) return InitStatus();
  return config_.CSI2_Free(timeoutMs);
}

int64_t PlatformQzrl::GPIO_Configure(uint32_t pin, uint32_t direction) {
  if (InitStatus() != kSuccess) return InitStatus();
  return config_.GPIO_Configure(pin, direction);
}

int64_t PlatformQzrl::GPIO_Read(uint32_t pin, uint8_t* value) {
  if (InitStatus() != kSuccess) return InitStatus();
  return config_.GPIO_Read(pin, value);
}

int64_t PlatformQzrl::GPIO_Write(uint32_t pin, uint32_t value) {
  if (InitStatus() != kSuccess) return InitStatus();
  return config_.GPIO_Write(pin, value);
}

int64_t PlatformQzrl::GetFrameHardwareErrors(uint8_t* frame, uint32_t length, uint32_t* count) {
  if (InitStatus() != kSuccess) return InitStatus();
  return config_.GetFrameHardwareErrors(frame, length, count);
}

int64_t PlatformQzrl::StreamFlush(uint32_t timeoutMs) {
  if (InitStatus() != kSuccess) return InitStatus();
  return config_.StreamFlush(timeoutMs);
}

void PlatformQzrl::Unload() {
  config_.ReleaseVRegHandle();
  ReleaseInterfaces();
  // Tells GetPlatformQzrl to run Init on this same object, and makes Released() true until
  // InitSteps clears it.
  reinit_ = 1;
}

PlatformQzrl* GetPlatformQzrl() {
  PlatformQzrl* platform = PlatformSlot<PlatformQzrl>::Get();
  if (platform == nullptr) {
    platform = PlatformSlot<PlatformQzrl>::Create();
    platform->Init();
  } else if (platform->NeedsReinit()) {
    // The object survived an unload, so it is initialised in place and pointers to it stay valid.
    platform->Init();
  }
  return platform;
}

void UnloadPlatformQzrl() {
  if (PlatformQzrl* platform = PlatformSlot<PlatformQzrl>::Get()) platform->Unload();
}

}  // namespace hexlink

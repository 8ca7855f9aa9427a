/*
 * Drives a CX3 bridge for both comms and capture, with register writes sent through a comms
 * protocol of its own. The first comms open also opens that bridge protocol and hands its record
 * to the configuration object, which keeps it for all later register writes. Until then device
 * reset, capture opens and CSI-2 set-up are refused, so a comms interface has to be opened first.
 * Comms opens, the bridge's included, go through OpenProtocol, which creates the record, fills it
 * in and initialises the protocol.
 */
#include "platformcx3.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "LastErrorStack.h"
#include "TraceLog.h"

namespace hexlink {
namespace {
[[maybe_unused]] const int kTraceLevel = 1024;

constexpr uint32_t kFirstOpenListSize = 32;
constexpr uint32_t kMaxArguments = 32;
constexpr uint32_t kMaxCallerArguments = 31;
const char kPlatformProtocol[] = "PLATFORM";

// Waits until the steady clock has passed now + durationUs.
void WaitMicroseconds(uint32_t durationUs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Widened to 64 bits before multiplying: the longest duration, 4294967295 µs, becomes
  // 4294967295000 ns, which 32 bits could not hold. Capping it at the room left on the clock keeps
  // the deadline from overflowing.
  const int64_t nanoseconds = int64_t{durationUs} * 1000;
  const int64_t room = std::numeric_limits<int64_t>::max() - start.time_since_epoch().count();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(std::min(nanoseconds, room)));
  while (Clock::now() <= deadline) std::this_thread::sleep_until(deadline);
}
}  // namespace

// ---- Bridge registers ---------------------------------------------------------------

int64_t PlatformConfigCx3::SetPlatformComms(int64_t, CommsInterface* comms) {
  // The pointer and the flag change together, so a configured bridge has a record and
  // WriteRegister can use it unchecked. Passing null returns the bridge to the unconfigured state.
  platformComms_ = comms;
  configured_ = comms != nullptr ? 1 : 0;
  return kSuccess;
}

int64_t PlatformConfigCx3::NotConfiguredStatus() const {
  HEXLINK_TRACE("ERROR, Config Not INITILALIZED : return : ", -70019, "\n");
  return PushLastErrorF("The CX3 bridge is not configured: open a comms interface first ");
}

// Callers check Configured() first, because this dereferences the bridge record. A library failure
// is turned into this API's status by PushCommsError.
int64_t PlatformConfigCx3::WriteRegister(uint32_t reg, uint32_t value) {
  // Straight to the comms library: no byte swap, the value as the host holds it.
  uint8_t bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  const uint32_t status = platformComms_->write(static_cast<uint32_t>(platformComms_->deviceAddress), 0, reg,
                                                bytes, sizeof bytes);
  if (status != 0) return PushCommsError(platformComms_, status);
  return kSuccess;
}

int64_t PlatformConfigCx3::ConfigureCSI2(uint32_t dataRate, uint8_t laneCount, uint32_t value7, uint32_t value8,
                                         uint32_t value9, uint32_t value10) {
  if (!Configured()) return NotConfiguredStatus();
  // The position in this array decides the register: entry i goes to register i + 1, so dataRate
  // at index 2 lands in register 3. Reordering the entries would change what the bridge receives.
  // The offset of one keeps the loop away from register 0, which resets the device.
  const uint32_t values[] = {value10, laneCount, dataRate, value7, value8, value9};
  for (uint32_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
    if (const int64_t status = WriteRegister(i + 1, values[i])) return status;
  }
  return kSuccess;
}

int64_t PlatformConfigCx3::Device_Reset(uint32_t durationUs) {
  if (!Configured()) return NotConfiguredStatus();
  // If this write fails, neither the wait nor the closing write of 0 takes place. Otherwise the
  // result is that of the closing write.
  if (const int64_t status = WriteRegister(kResetRegister, 1)) return status;
  WaitMicroseconds(durationUs);
  return WriteRegister(kResetRegister, 0);
}

// ---- Platform ---------------------------------------------------------------------------

PlatformCx3::~PlatformCx3() {
  // Records are released in the destructor body, while both base classes and their libraries still
  // exist; capture goes before comms.
  PlatformCaptureCommon::ReleaseAll();
  PlatformCommsCommon::ReleaseAll();
}

int64_t PlatformCx3::InitSteps() {
  const LibraryNames& names = Names();
  const uint32_t debug = static_cast<uint32_t>(names.debug);
  // Each step runs only if the one before succeeded, so the status returned is that of the first
  // failure and a missing comms library leaves the capture library untried.
  int64_t status = PlatformCommsCommon::Init(kCx3Name, names.comms.c_str(), nullptr, debug);
  if (status == kSuccess) {
    status = PlatformCaptureCommon::Init(kCx3Name, names.capture.c_str(), nullptr, 0, debug);
  }
  if (status == kSuccess) status = config_.Init();
  return status;
}

int64_t PlatformCx3::NotReadyStatus() const {
  if (InitStatus() != kSuccess) return InitStatus();
  return config_.NotConfiguredStatus();
}

int64_t PlatformCx3::GetInterface(int64_t boardId, const char* protocol, uint64_t addressSelector,
                                  uint64_t busSpeed, uint64_t deviceAddress, uint64_t swapBytes, uint64_t resetPin,
                                  uint32_t argc, char** argv, CommsInterface** comms) {
  if (InitStatus() != kSuccess) {
    HEXLINK_TRACE("ErrorInit  : ", InitStatus(), "\n");
    return InitStatus();
  }
  // Runs until one bridge open has succeeded; later calls skip it and share the same bridge
  // record. The board list itself is not used, only whether enumeration succeeds.
  if (!config_.Configured()) {
    uint32_t boards[kFirstOpenListSize] = {};
    uint32_t count = 0;
    // No board (-70001) or a failing enumeration: nothing is opened.
    if (const int64_t status = EnumComms(boards, kFirstOpenListSize, &count)) {
      HEXLINK_TRACE("Return No Board detected \n");
      return status;
    }
    Handle()->boardNumber = 0;
    HEXLINK_TRACE("BOARD Type DETECTED : ", Handle()->boardNumber, "\n");
    CommsInterface* bridge = nullptr;
    // The bridge gets the caller's board and address selector, but zero for speed, device address,
    // swap and reset pin, and no arguments.
    if (const int64_t status =
            OpenProtocol(boardId, kPlatformProtocol, addressSelector, 0, 0, 0, 0, 0, nullptr, &bridge)) {
      // The next open tries again with a record of its own.
      if (bridge != nullptr) PlatformCommsCommon::ReleaseInterface(bridge);
      return status;
    }
    // Reached only once the bridge protocol is initialised, so a failed attempt leaves the
    // platform unconfigured.
    config_.SetPlatformComms(boardId, bridge);
  }
  HEXLINK_TRACE("Start to get Interface for protocol : ", protocol != nullptr ? protocol : "", "\n");
  CommsInterface* record = nullptr;
  const int64_t status =
      OpenProtocol(boardId, protocol, addressSelector, busSpeed, deviceAddress, swapBytes, resetPin, argc, argv, &record);
  if (status == kSuccess) {
    HEXLINK_TRACE("Success get comms Interface : ", static_cast<const void*>(record), "\n");
    if (comms != nullptr) *comms = record;
  }
  return status;
}

int64_t PlatformCx3::OpenProtocol(int64_t boardId, const char* protocol, uint64_t addressSelector,
                                  uint64_t busSpeed, uint64_t deviceAddress, uint64_t swapBytes, uint64_t resetPin,
                                  uint32_t argc, char** argv, CommsInterface** destination) {
  // Refused before a record exists, so none is left behind.
  if (argc >= kMaxCallerArguments) return PushLastErrorF("Max argv parameter is 31 ");
  CommsInterface* record = nullptr;
  if (const int64_t status = CreateInterface(boardId, protocol, kPlatformCx3, &record)) return status;
  record->boardId = boardId;
  record->addressSelector = addressSelector;
  record->busSpeed = busSpeed;
  record->deviceAddress = deviceAddress;
  record->swapBytes = swapBytes;
  record->resetPin = resetPin;
  HEXLINK_TRACE("Gpio Pin Reset = ", resetPin, "\n");
  // Set before InitProtocol so that, when initialisation fails, GetInterface still has the bridge
  // record to release.
  if (destination != nullptr) *destination = record;

  // The arguments are copied into a zeroed array with more slots than the accepted argc, so a null
  // entry follows the last one. With a null argv every slot stays null while argc is passed on
  // unchanged.
  char* vector[kMaxArguments] = {};
  for (uint32_t i = 0; i < argc && argv != nullptr; ++i) {
    vector[i] = argv[i];
    HEXLINK_TRACE("  arg: ", i, " = ", "'", argv[i] != nullptr ? argv[i] : "", "' \n");
  }
  HEXLINK_TRACE("Call Legacy Init for  ", record->protocol, "\n");
  const int64_t status = InitProtocol(record, argc, vector);
  HEXLINK_TRACE("Legacy Init  return  ", status, "\n");
  return status;
}

int64_t PlatformCx3::DeviceReset(CommsInterface*, uint32_t duration) {
  if (!config_.Configured()) return NotReadyStatus();
  return config_.Device_Reset(duration);
}

// No rounding or padding is applied: a request for 1000 bytes reports 1000. A null requiredSize is
// accepted.
int64_t PlatformCx3::GetRequestedFrameSize(uint64_t size, uint64_t* requiredSize) {
  if (requiredSize != nullptr) *requiredSize = size;
  return kSuccess;
}

int64_t PlatformCx3::GetInterface(int64_t boardId, uint64_t streamId, uint64_t bufferSize, uint64_t frameCount,
                                  uint32_t streamingMode, CaptureInterface** capture) {
  // Before the bridge is configured the caller's variable stays as it was.
  if (!config_.Configured()) return NotReadyStatus();
  if (capture != nullptr) *capture = nullptr;
  CaptureInterface* record = nullptr;
  // A failed open returns with the caller's variable already cleared to null.
  if (const int64_t status = OpenCapture(boardId, streamId, bufferSize, frameCount, streamingMode, &record)) {
    return status;
  }
  record->platformType = kPlatformCx3;
  const int64_t status = InitStream(record, static_cast<uint32_t>(boardId), bufferSize, true, capture);
  HEXLINK_TRACE("BufferSizeUserRequested = ", bufferSize, "  Aligned = ", bufferSize, "\n ");
  if (status == kStreamAlreadyInitialised) HEXLINK_TRACE("ERROR, remove Capture \n");
  return status;
}

int64_t PlatformCx3::CSI2Init(CommsInterface*, CaptureInterface* capture, uint32_t dataRate, uint8_t laneCount,
                              uint32_t value7, uint32_t value8, uint32_t value9, uint32_t value10) {
  if (!config_.Configured()) return NotReadyStatus();
  // Rate and lane count are stored before the mode check, so a call refused for its streaming mode
  // still updates the record. The bridge registers are written only after the check passes.
  capture->csi2DataRate = dataRate;
  capture->csi2LaneCount = laneCount;
  if (capture->streamingMode != kStreamingModeStreaming) return kInvalidStreamingMode;
  return config_.ConfigureCSI2(dataRate, laneCount, value7, value8, value9, value10);
}

PlatformCx3* GetPlatformCx3() {
  PlatformCx3* platform = PlatformSlot<PlatformCx3>::Get();
  if (platform == nullptr) {
    platform = PlatformSlot<PlatformCx3>::Create();
    // Initialisation runs only when the object is created. If it fails, later calls return the
    // same object, and its operations report the failed status.
    platform->Init();
  }
  return platform;
}

void UnloadPlatformCx3() {
  PlatformCx3* platform = PlatformSlot<PlatformCx3>::Get();
  if (platform == nullptr) return;
  // Interfaces are released while the platform is still in its slot, before it is destroyed.
  // Pointers to its records must not be used afterwards.
  platform->ReleaseInterfaces();
  PlatformSlot<PlatformCx3>::Destroy();
}

}  // namespace hexlink

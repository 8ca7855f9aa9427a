/*
 * Opens comms and capture records on libraries whose names are supplied at run time. InitSteps
 * loads the libraries, each GetInterface overload creates a record, fills it and initialises it,
 * and GetPlatformGeneric keeps the one platform object in its slot. Init has to succeed before a
 * protocol can be opened.
 */
#include "platformgeneric.h"

#include "TraceLog.h"

namespace hexlink {
namespace {
[[maybe_unused]] const int kTraceLevel = 1024;
}  // namespace

int64_t PlatformGeneric::InitSteps() {
  const LibraryNames& names = Names();
  const uint32_t debug = static_cast<uint32_t>(names.debug);
  int64_t status = PlatformCommsCommon::Init(names.platform.c_str(), names.comms.c_str(), nullptr, debug);
  // An empty capture name is not an error: the comms status stands and the platform comes up
  // without a capture library.
  if (status == kSuccess && !names.capture.empty()) {
    status = PlatformCaptureCommon::Init(names.platform.c_str(), names.capture.c_str(), nullptr, 0, debug);
  }
  return status;
}

int64_t PlatformGeneric::GetInterface(int64_t boardId, const char* protocol, uint64_t addressSelector,
                                      uint64_t busSpeed, uint64_t deviceAddress, uint64_t swapBytes, uint64_t,
                                      uint32_t argc, char** argv, CommsInterface** comms) {
  if (InitStatus() != kSuccess) return InitStatus();
  CommsInterface* record = nullptr;
  if (const int64_t status = CreateInterface(boardId, protocol, kPlatformGeneric, &record)) return status;
  record->boardId = boardId;
  record->deviceAddress = deviceAddress;
  record->addressSelector = addressSelector;
  record->swapBytes = swapBytes;
  record->busSpeed = busSpeed;
  // Handed out before InitProtocol, so the caller still gets the record, and can release it, when
  // the protocol's own initialisation fails.
  if (comms != nullptr) *comms = record;
  return InitProtocol(record, argc, argv);
}

// A request of 1000000 becomes 1001024 with the header, goes up to 1015808 (31 × 32768) and ends
// at 1048576. A sum already on a multiple still gains a full 32768 in the rounding step.
uint64_t GenericFrameBufferSize(uint64_t requestedSize) {
  uint64_t size = requestedSize + 1024;
  size += 32768 - size % 32768;
  return size + 32768;
}

int64_t PlatformGeneric::GetRequestedFrameSize(uint64_t size, uint64_t* requiredSize) {
  // The size its streams then require of a caller's buffer.
  if (requiredSize != nullptr) *requiredSize = GenericFrameBufferSize(size);
  return kSuccess;
}

int64_t PlatformGeneric::GetInterface(int64_t boardId, uint64_t streamId, uint64_t bufferSize, uint64_t frameCount,
                                      uint32_t streamingMode, CaptureInterface** capture) {
  if (capture != nullptr) *capture = nullptr;
  CaptureInterface* record = nullptr;
  if (const int64_t status = OpenCapture(boardId, streamId, bufferSize, frameCount, streamingMode, &record)) {
    return status;
  }
  record->platformType = kPlatformGeneric;
  return InitStream(record, static_cast<uint32_t>(boardId), GenericFrameBufferSize(bufferSize), true, capture);
}

PlatformGeneric* GetPlatformGeneric() {
  PlatformGeneric* platform = PlatformSlot<PlatformGeneric>::Get();
  if (platform == nullptr) {
    platform = PlatformSlot<PlatformGeneric>::Create();
    platform->Init();
  }
  return platform;
}

}  // namespace hexlink

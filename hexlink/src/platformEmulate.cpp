/*
 * Serves comms interfaces from a comms library that the host names. GetPlatformEmulate creates the
 * platform object on demand and runs its initialisation, for which InitSteps supplies the library.
 * GetInterface then obtains a record for a board and protocol, stores the bus settings in it and
 * initialises the protocol if that has not been done.
 */
#include "platformEmulate.h"

#include "LastErrorStack.h"
#include "TraceLog.h"

namespace hexlink {
namespace {
[[maybe_unused]] const int kTraceLevel = 1024;
}  // namespace

int64_t PlatformEmulate::InitSteps() {
  const LibraryNames& names = Names();
  return PlatformCommsCommon::Init(kEmulateName, names.comms.c_str(), nullptr,
                                   static_cast<uint32_t>(names.debug));
}

int64_t PlatformEmulate::GetInterface(int64_t boardId, const char* protocol, uint64_t addressSelector,
                                      uint64_t busSpeed, uint64_t deviceAddress, uint64_t swapBytes, uint64_t,
                                      uint32_t argc, char** argv, CommsInterface** comms) {
  if (InitStatus() != kSuccess) {
    HEXLINK_TRACE("ErrorInit  : ", InitStatus(), "\n");
    return InitStatus();
  }
  HEXLINK_TRACE("PlatformEmulate: Get Comms interface : ", protocol != nullptr ? protocol : "", "\n");
  CommsInterface* record = nullptr;
  if (CreateInterface(boardId, protocol, kPlatformEmulate, &record) != kSuccess) {
    // A protocol held on another board has said why already.
    if (HeldOnOtherBoard(boardId, protocol)) return kTextualError;
    return PushLastErrorF("PlatformEmulate: ERROR, could not load Comms interface : '%.100s' ",
                          protocol != nullptr ? protocol : "");
  }
  record->boardId = boardId;
  record->deviceAddress = deviceAddress;
  record->addressSelector = addressSelector;
  record->swapBytes = swapBytes;
  record->busSpeed = busSpeed;
  // Handed over before InitProtocol runs, so the caller holds the record even when that step
  // fails.
  if (comms != nullptr) *comms = record;
  // A record already initialised has still taken this call's bus settings above, but argc and argv
  // go unused.
  if (record->protocolInitialised != 0) return kSuccess;
  HEXLINK_TRACE("PlatformEmulate: Success now call Init for protocol :  ", record->protocol, "\n");
  return InitProtocol(record, argc, argv);
}

PlatformEmulate* GetPlatformEmulate() {
  PlatformEmulate* platform = PlatformSlot<PlatformEmulate>::Get();
  if (platform == nullptr) {
    platform = PlatformSlot<PlatformEmulate>::Create();
    HEXLINK_TRACE("Platform emulate selected \n");
  }
  // The result is dropped here: the caller gets the platform either way, and GetInterface returns
  // a failed status.
  platform->Init();
  return platform;
}

void UnloadPlatformEmulate() {
  PlatformEmulate* platform = PlatformSlot<PlatformEmulate>::Get();
  if (platform == nullptr) return;
  platform->ReleaseInterfaces();
  PlatformSlot<PlatformEmulate>::Destroy();
}

}  // namespace hexlink

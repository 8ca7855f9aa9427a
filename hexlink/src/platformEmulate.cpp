#include "platformEmulate.h"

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

PlatformEmulate* GetPlatformEmulate() {
  PlatformEmulate* platform = PlatformSlot<PlatformEmulate>::Get();
  if (platform == nullptr) {
    platform = PlatformSlot<PlatformEmulate>::Create();
    HEXLINK_TRACE("Platform emulate selected \n");
  }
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

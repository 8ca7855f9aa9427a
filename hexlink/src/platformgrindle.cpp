#include "platformgrindle.h"

#include "TraceLog.h"

namespace hexlink {
namespace {
[[maybe_unused]] const int kTraceLevel = 1024;
}  // namespace

int64_t PlatformGrindle::InitSteps() {
  const LibraryNames& names = Names();
  const uint32_t debug = static_cast<uint32_t>(names.debug);
  int64_t status = PlatformCommsCommon::Init(kGrindleName, names.comms.c_str(), nullptr, debug);
  if (status == kSuccess) {
    status = PlatformCaptureCommon::Init(kGrindleName, names.capture.c_str(), nullptr, 0, debug);
  }
  return status;
}

PlatformGrindle* GetPlatformGrindle() {
  PlatformGrindle* platform = PlatformSlot<PlatformGrindle>::Get();
  if (platform == nullptr) {
    platform = PlatformSlot<PlatformGrindle>::Create();
    platform->Init();
  }
  return platform;
}

void UnloadPlatformGrindle() {
  PlatformGrindle* platform = PlatformSlot<PlatformGrindle>::Get();
  if (platform == nullptr) return;
  platform->ReleaseInterfaces();
  PlatformSlot<PlatformGrindle>::Destroy();
}

}  // namespace hexlink

#include "platformcx3.h"

#include "TraceLog.h"

namespace hexlink {
namespace {
[[maybe_unused]] const int kTraceLevel = 1024;
}  // namespace

int64_t PlatformCx3::InitSteps() {
  const LibraryNames& names = Names();
  const uint32_t debug = static_cast<uint32_t>(names.debug);
  int64_t status = PlatformCommsCommon::Init(kCx3Name, names.comms.c_str(), nullptr, debug);
  if (status == kSuccess) {
    status = PlatformCaptureCommon::Init(kCx3Name, names.capture.c_str(), nullptr, 0, debug);
  }
  return status;
}

PlatformCx3* GetPlatformCx3() {
  PlatformCx3* platform = PlatformSlot<PlatformCx3>::Get();
  if (platform == nullptr) {
    platform = PlatformSlot<PlatformCx3>::Create();
    platform->Init();
  }
  return platform;
}

void UnloadPlatformCx3() {
  PlatformCx3* platform = PlatformSlot<PlatformCx3>::Get();
  if (platform == nullptr) return;
  platform->ReleaseInterfaces();
  PlatformSlot<PlatformCx3>::Destroy();
}

}  // namespace hexlink

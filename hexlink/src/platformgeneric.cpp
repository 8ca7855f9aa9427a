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
  if (status == kSuccess && !names.capture.empty()) {
    status = PlatformCaptureCommon::Init(names.platform.c_str(), names.capture.c_str(), nullptr, 0, debug);
  }
  return status;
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

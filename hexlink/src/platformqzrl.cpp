#include "platformqzrl.h"

#include "TraceLog.h"

namespace hexlink {
namespace {
[[maybe_unused]] const int kTraceLevel = 1024;
}  // namespace

int64_t PlatformQzrl::InitSteps() {
  reinit_ = 0;
  const LibraryNames& names = Names();
  const uint32_t debug = static_cast<uint32_t>(names.debug);
  int64_t status = PlatformCommsCommon::Init(kQzrlName, names.comms.c_str(), nullptr, debug);
  if (status == kSuccess) {
    status = PlatformCaptureCommon::Init(kQzrlName, names.capture.c_str(), nullptr, 0, debug);
  }
  return status;
}

const char* PlatformQzrl::GetBoardName() const {
  // The board is identified through the configuration library.
  return "Board Not Dectected";
}

void PlatformQzrl::Unload() {
  ReleaseInterfaces();
  reinit_ = 1;
}

PlatformQzrl* GetPlatformQzrl() {
  PlatformQzrl* platform = PlatformSlot<PlatformQzrl>::Get();
  if (platform == nullptr) {
    platform = PlatformSlot<PlatformQzrl>::Create();
    platform->Init();
  } else if (platform->NeedsReinit()) {
    platform->Init();
  }
  return platform;
}

void UnloadPlatformQzrl() {
  if (PlatformQzrl* platform = PlatformSlot<PlatformQzrl>::Get()) platform->Unload();
}

}  // namespace hexlink

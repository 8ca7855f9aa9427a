/*
 * Turns a platform type code into its handle block, its host-given names and its platform object,
 * and holds the steps all platforms share. Handle blocks and settings are function-level statics,
 * so a platform object created again for the same type finds the same block, which its constructor
 * and Init reset.
 */
#include "Platform.h"

#include <mutex>
#include <vector>

#include "PlatformCaptureCommon.h"
#include "PlatformCommsCommon.h"
#include "platformEmulate.h"
#include "platformcx3.h"
#include "platformgeneric.h"
#include "platformgrindle.h"
#include "platformqzrl.h"

namespace hexlink {

PlatformHandleBlock& HandleBlockOf(uint64_t type) {
  static PlatformHandleBlock grindle, qzrl, cx3, generic, emulate, none;
  switch (type) {
    case kPlatformGrindle: return grindle;
    case kPlatformQzrl: return qzrl;
    case kPlatformCx3: return cx3;
    case kPlatformGeneric: return generic;
    case kPlatformEmulate: return emulate;
    default: return none;
  }
}

PlatformSettings& PlatformSettings::Instance() {
  static PlatformSettings settings;
  return settings;
}

// An unknown type shares the generic platform's names, whereas HandleBlockOf gives it a separate
// block.
LibraryNames& PlatformSettings::Names(uint64_t type) {
  switch (type) {
    case kPlatformGrindle: return grindle_;
    case kPlatformQzrl: return qzrl_;
    case kPlatformCx3: return cx3_;
    case kPlatformEmulate: return emulate_;
    default: return generic_;
  }
}

Platform::Platform(uint64_t type) : type_(type), handle_(&HandleBlockOf(type)) { handle_->Reset(type); }

int64_t Platform::Init() {
  handle_->Reset(type_);
  // The status reads as failed while the steps run, so a repeated Init does not show the previous
  // success.
  initStatus_ = -1;
  initStatus_ = InitSteps();
  return initStatus_;
}

int64_t Platform::GetBuildInfoConfig(char*) { return kInvalidHandle; }

void Platform::ReleaseInterfaces() {
  if (PlatformCaptureCommon* capture = CaptureSide()) capture->ReleaseAll();
  // The comms side is used without a null check, so each platform class must return one; only the
  // capture side may be absent.
  CommsSide()->ReleaseAll();
}

Platform* GetPlatform(uint64_t type) {
  switch (type) {
    case kPlatformGrindle: return GetPlatformGrindle();
    case kPlatformQzrl: return GetPlatformQzrl();
    case kPlatformCx3: return GetPlatformCx3();
    case kPlatformGeneric: return GetPlatformGeneric();
    case kPlatformEmulate: return GetPlatformEmulate();
    default: return nullptr;
  }
}

namespace {
std::vector<void (*)()>& UnloadSteps() {
  static std::vector<void (*)()> steps;
  return steps;
}
// Built while the library is loaded, so they outlive the platform objects.
[[maybe_unused]] const bool kBuiltAtLoad = (PlatformSettings::Instance(), UnloadSteps(), true);
}  // namespace

// The constant result lets a static initialiser make the call.
bool AddUnloadStep(void (*step)()) {
  if (step != nullptr) UnloadSteps().push_back(step);
  return true;
}

void RunUnloadSteps() {
  // Steps run in registration order and stay listed, so a step must bear running again at the next
  // unload.
  for (void (*step)() : UnloadSteps()) step();
}

}  // namespace hexlink

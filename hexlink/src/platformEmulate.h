// The emulate platform ("EMULATE"): a comms side only, served by whatever
// comms library the host names, from the platform folder "EMULATE".
#pragma once

#include "Platform.h"
#include "PlatformCommsCommon.h"

namespace hexlink {

class PlatformEmulate : public PlatformCommon<PlatformEmulate>, public Platform, public PlatformCommsCommon {
 public:
  PlatformEmulate() : Platform(kPlatformEmulate) {}
  using Platform::Init;

  const char* Name() const override { return "Emulate"; }
  PlatformCommsCommon* CommsSide() override { return this; }

 protected:
  int64_t InitSteps() override;
};

// Creates the platform on first use and initialises it on every call (once
// its comms library is loaded that returns at once).
PlatformEmulate* GetPlatformEmulate();
// HEXLINKV2_Unload: destroys the platform (which releases its records).
void UnloadPlatformEmulate();

}  // namespace hexlink

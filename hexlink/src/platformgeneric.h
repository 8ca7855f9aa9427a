// The generic platform: any platform name that is not one of the named
// platforms. The name is the folder of its libraries and the prefix of its
// comms functions.
#pragma once

#include "Platform.h"
#include "PlatformCaptureCommon.h"
#include "PlatformCommsCommon.h"

namespace hexlink {

class PlatformGeneric : public Platform, public PlatformCommsCommon, public PlatformCaptureCommon {
 public:
  PlatformGeneric() : Platform(kPlatformGeneric) {}
  using Platform::Init;

  // The name given to the latest HEXLINKV2_Init for it (its libraries stay
  // those of the first).
  const char* Name() const override { return Names().platform.c_str(); }
  PlatformCommsCommon* CommsSide() override { return this; }
  PlatformCaptureCommon* CaptureSide() override { return this; }

 protected:
  int64_t InitSteps() override;
};

// Creates and initialises the platform once for the life of the process.
PlatformGeneric* GetPlatformGeneric();

}  // namespace hexlink

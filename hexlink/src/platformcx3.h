// The CX3 bridge platform ("CX3_KORVID"): comms and capture libraries in the
// platform folder "CX3_KORVID".
#pragma once

#include "Platform.h"
#include "PlatformCaptureCommon.h"
#include "PlatformCommsCommon.h"

namespace hexlink {

class PlatformCx3 : public PlatformCommon<PlatformCx3>,
                    public Platform,
                    public PlatformCommsCommon,
                    public PlatformCaptureCommon {
 public:
  PlatformCx3() : Platform(kPlatformCx3) {}
  using Platform::Init;

  const char* Name() const override { return "cx3"; }
  PlatformCommsCommon* CommsSide() override { return this; }
  PlatformCaptureCommon* CaptureSide() override { return this; }

 protected:
  int64_t InitSteps() override;
};

// Creates and initialises the platform on first use.
PlatformCx3* GetPlatformCx3();
// HEXLINKV2_Unload: releases what the platform handed out and destroys it.
void UnloadPlatformCx3();

}  // namespace hexlink

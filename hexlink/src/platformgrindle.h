// The CSI-2-to-USB3 bridge platform ("Travik3"): comms, capture and bridge
// configuration libraries in the platform folder "Travik3".
#pragma once

#include "Platform.h"
#include "PlatformCaptureCommon.h"
#include "PlatformCommsCommon.h"

namespace hexlink {

class PlatformGrindle : public Platform, public PlatformCommsCommon, public PlatformCaptureCommon {
 public:
  PlatformGrindle() : Platform(kPlatformGrindle) {}
  using Platform::Init;

  const char* Name() const override { return "Grindle"; }
  PlatformCommsCommon* CommsSide() override { return this; }
  PlatformCaptureCommon* CaptureSide() override { return this; }

 protected:
  int64_t InitSteps() override;
};

// Creates and initialises the platform on first use.
PlatformGrindle* GetPlatformGrindle();
// HEXLINKV2_Unload: releases what the platform handed out and discards it.
void UnloadPlatformGrindle();

}  // namespace hexlink

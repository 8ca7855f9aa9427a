// The lab board platform ("QZRL"): comms, capture and configuration libraries
// of the board, in the platform folder "QZRL".
#pragma once

#include "Platform.h"
#include "PlatformCaptureCommon.h"
#include "PlatformCommsCommon.h"

namespace hexlink {

class PlatformQzrl : public Platform, public PlatformCommsCommon, public PlatformCaptureCommon {
 public:
  PlatformQzrl() : Platform(kPlatformQzrl) {}
  using Platform::Init;

  const char* Name() const override { return GetBoardName(); }
  const char* GetBoardName() const;
  PlatformCommsCommon* CommsSide() override { return this; }
  PlatformCaptureCommon* CaptureSide() override { return this; }

  // HEXLINKV2_Unload: releases what the platform handed out; the object and
  // its libraries stay, and its next use initialises it again.
  void Unload();
  bool NeedsReinit() const { return reinit_ != 0; }

 protected:
  int64_t InitSteps() override;

 private:
  uint8_t reinit_ = 0;
};

// Creates and initialises the platform on first use, and initialises it again
// after HEXLINKV2_Unload.
PlatformQzrl* GetPlatformQzrl();
// HEXLINKV2_Unload: PlatformQzrl::Unload on the platform, when there is one.
void UnloadPlatformQzrl();

}  // namespace hexlink

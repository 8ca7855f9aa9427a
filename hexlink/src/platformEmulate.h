// The emulate platform ("EMULATE"): a comms side only, served by whatever
// comms library the host names, from the platform folder "EMULATE".
#pragma once

#include "Platform.h"
#include "PlatformCommsCommon.h"

namespace hexlink {

class PlatformEmulate : public PlatformCommon<PlatformEmulate>,
                        public Platform,
                        public PlatformCommsCommon,
                        public InterfaceComms {
 public:
  PlatformEmulate() : Platform(kPlatformEmulate) {}
  using Platform::Init;

  const char* Name() const override { return "Emulate"; }
  PlatformCommsCommon* CommsSide() override { return this; }
  InterfaceComms* Comms() override { return this; }

  int64_t EnumComms(uint32_t* list, uint32_t capacity, uint32_t* count) override {
    return PlatformCommsCommon::EnumComms(list, capacity, count);
  }
  int64_t GetBuildInfo(uint32_t* version, char* text) override {
    return PlatformCommsCommon::GetBuildInfo(version, text);
  }
  const CommsFunctions* GetCommsFunctions() override { return &GetCommsFunctionTable(); }
  // A missing or incomplete comms library shows here: the status of the
  // platform's initialisation is returned.
  int64_t GetInterface(int64_t boardId, const char* protocol, uint64_t addressSelector, uint64_t busSpeed,
                       uint64_t deviceAddress, uint64_t swapBytes, uint64_t resetPin, uint32_t argc, char** argv,
                       CommsInterface** comms) override;
  int64_t ReleaseInterface(CommsInterface* comms) override { return PlatformCommsCommon::ReleaseInterface(comms); }
  int64_t DeviceReset(CommsInterface*, uint32_t) override { return kNotSupported; }

 protected:
  int64_t InitSteps() override;
};

// Creates the platform on first use and initialises it on every call (once
// its comms library is loaded that returns at once).
PlatformEmulate* GetPlatformEmulate();
// HEXLINKV2_Unload: destroys the platform (which releases its records).
void UnloadPlatformEmulate();

}  // namespace hexlink

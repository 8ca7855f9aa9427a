// The generic platform: any platform name that is not one of the named
// platforms. The name is the folder of its libraries and the prefix of its
// comms functions.
#pragma once

#include "Platform.h"
#include "PlatformCaptureCommon.h"
#include "PlatformCommsCommon.h"

namespace hexlink {

class PlatformGeneric : public Platform,
                        public PlatformCommsCommon,
                        public PlatformCaptureCommon,
                        public InterfaceComms {
 public:
  PlatformGeneric() : Platform(kPlatformGeneric) {}
  using Platform::Init;

  // The name given to the latest HEXLINKV2_Init for it (its libraries stay
  // those of the first).
  const char* Name() const override { return Names().platform.c_str(); }
  PlatformCommsCommon* CommsSide() override { return this; }
  PlatformCaptureCommon* CaptureSide() override { return this; }
  InterfaceComms* Comms() override { return this; }

  int64_t EnumComms(uint32_t* list, uint32_t capacity, uint32_t* count) override {
    return PlatformCommsCommon::EnumComms(list, capacity, count);
  }
  int64_t GetBuildInfo(uint32_t* version, char* text) override {
    return PlatformCommsCommon::GetBuildInfo(version, text);
  }
  const CommsFunctions* GetCommsFunctions() override { return &GetCommsFunctionTable(); }
  int64_t GetInterface(int64_t boardId, const char* protocol, uint64_t addressSelector, uint64_t busSpeed,
                       uint64_t deviceAddress, uint64_t swapBytes, uint64_t resetPin, uint32_t argc, char** argv,
                       CommsInterface** comms) override;
  int64_t ReleaseInterface(CommsInterface* comms) override { return PlatformCommsCommon::ReleaseInterface(comms); }
  int64_t DeviceReset(CommsInterface*, uint32_t) override { return kNotSupported; }

 protected:
  int64_t InitSteps() override;
};

// Creates and initialises the platform once for the life of the process.
PlatformGeneric* GetPlatformGeneric();

}  // namespace hexlink

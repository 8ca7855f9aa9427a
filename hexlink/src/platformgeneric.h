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
                        public InterfaceComms,
                        public InterfaceCapture {
 public:
  PlatformGeneric() : Platform(kPlatformGeneric) {}
  using Platform::Init;

  // The name given to the latest HEXLINKV2_Init for it (its libraries stay
  // those of the first).
  const char* Name() const override { return Names().platform.c_str(); }
  PlatformCommsCommon* CommsSide() override { return this; }
  PlatformCaptureCommon* CaptureSide() override { return this; }
  InterfaceComms* Comms() override { return this; }
  InterfaceCapture* Capture() override { return this; }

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

  int64_t EnumCapture(uint32_t* list, uint32_t size, uint32_t* count) override {
    return PlatformCaptureCommon::EnumCapture(list, size, count);
  }
  int64_t GetCaptureBuildInfo(uint32_t* version, char* text) override {
    return PlatformCaptureCommon::GetBuildInfo(version, text);
  }
  int64_t GetInterface(int64_t boardId, uint64_t streamId, uint64_t bufferSize, uint64_t frameCount,
                       uint32_t streamingMode, CaptureInterface** capture) override;
  int64_t ReleaseInterface(CaptureInterface* capture) override {
    return PlatformCaptureCommon::ReleaseInterface(capture);
  }
  // The size of the buffers a stream of that frame size gets.
  int64_t GetRequestedFrameSize(uint64_t size, uint64_t* requiredSize) override;

 protected:
  int64_t InitSteps() override;
};

// Frame buffer size of a generic stream: room for the frame and its header,
// rounded up past the next multiple of 32768, plus 32768.
uint64_t GenericFrameBufferSize(uint64_t requestedSize);

// Creates and initialises the platform once for the life of the process.
PlatformGeneric* GetPlatformGeneric();

}  // namespace hexlink

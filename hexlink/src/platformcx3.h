// The CX3 bridge platform ("CX3_KORVID"): comms and capture libraries in the
// platform folder "CX3_KORVID". It has no configuration library: the bridge
// is driven through seven 32-bit registers of the comms library's "PLATFORM"
// protocol, which the platform opens itself with the first comms interface.
#pragma once

#include "Platform.h"
#include "PlatformCaptureCommon.h"
#include "PlatformCommsCommon.h"

namespace hexlink {

// The bridge's registers: 0 resets the device, 1 to 6 take the CSI-2 set-up.
class PlatformConfigCx3 {
 public:
  static constexpr uint32_t kResetRegister = 0;

  int64_t Init() { return kSuccess; }
  int64_t SetPlatformComms(int64_t boardId, CommsInterface* comms);
  bool Configured() const { return configured_ != 0; }
  // What an operation returns while not configured: a message, -70019.
  int64_t NotConfiguredStatus() const;

  // Register 1 := value10, 2 := lanes, 3 := data rate, 4..6 := value7..value9,
  // in that order; stops at the first failing write.
  int64_t ConfigureCSI2(uint32_t dataRate, uint8_t laneCount, uint32_t value7, uint32_t value8, uint32_t value9,
                        uint32_t value10);
  // Register 0 := 1, at least durationUs microseconds on the steady clock, register 0 := 0.
  int64_t Device_Reset(uint32_t durationUs);

 private:
  int64_t WriteRegister(uint32_t reg, uint32_t value);

  uint32_t configured_ = 0;
  CommsInterface* platformComms_ = nullptr;
};

class PlatformCx3 : public PlatformCommon<PlatformCx3>,
                    public Platform,
                    public PlatformCommsCommon,
                    public PlatformCaptureCommon,
                    public InterfaceComms,
                    public InterfaceCapture {
 public:
  PlatformCx3() : Platform(kPlatformCx3) {}
  ~PlatformCx3() override;
  using Platform::Init;

  const char* Name() const override { return "cx3"; }
  PlatformCommsCommon* CommsSide() override { return this; }
  PlatformCaptureCommon* CaptureSide() override { return this; }
  InterfaceComms* Comms() override { return this; }
  InterfaceCapture* Capture() override { return this; }
  const PlatformConfigCx3& Config() const { return config_; }

  // Comms side.
  int64_t EnumComms(uint32_t* list, uint32_t capacity, uint32_t* count) override {
    return PlatformCommsCommon::EnumComms(list, capacity, count);
  }
  int64_t GetBuildInfo(uint32_t* version, char* text) override {
    return PlatformCommsCommon::GetBuildInfo(version, text);
  }
  const CommsFunctions* GetCommsFunctions() override { return &GetCommsFunctionTable(); }
  // The first open also opens "PLATFORM" on the caller's board for the bridge.
  int64_t GetInterface(int64_t boardId, const char* protocol, uint64_t addressSelector, uint64_t busSpeed,
                       uint64_t deviceAddress, uint64_t swapBytes, uint64_t resetPin, uint32_t argc, char** argv,
                       CommsInterface** comms) override;
  int64_t ReleaseInterface(CommsInterface* comms) override { return PlatformCommsCommon::ReleaseInterface(comms); }
  // Through the bridge's reset register, whatever record is given; duration in µs.
  int64_t DeviceReset(CommsInterface* comms, uint32_t duration) override;

  // Capture side: frames come whole, buffers are the requested size.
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
  int64_t GetRequestedFrameSize(uint64_t size, uint64_t* requiredSize) override;

  int64_t OpenProtocol(int64_t boardId, const char* protocol, uint64_t addressSelector, uint64_t busSpeed,
                       uint64_t deviceAddress, uint64_t swapBytes, uint64_t resetPin, uint32_t argc, char** argv,
                       CommsInterface** destination);
  // The bridge's CSI-2 set-up; streaming mode only.
  int64_t CSI2Init(CommsInterface* comms, CaptureInterface* capture, uint32_t dataRate, uint8_t laneCount,
                   uint32_t value7, uint32_t value8, uint32_t value9, uint32_t value10);

 protected:
  int64_t InitSteps() override;

 private:
  // The init status when it failed, else the not-configured message.
  int64_t NotReadyStatus() const;

  PlatformConfigCx3 config_;
};

// Creates and initialises the platform on first use.
PlatformCx3* GetPlatformCx3();
// HEXLINKV2_Unload: releases what the platform handed out and destroys it.
void UnloadPlatformCx3();

}  // namespace hexlink

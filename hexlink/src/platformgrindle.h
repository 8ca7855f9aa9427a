// The CSI-2-to-USB3 bridge platform ("Travik3"): comms, capture and bridge
// configuration libraries in the platform folder "Travik3". Every protocol
// is opened after the platform's own "PLATFORM" protocol; register addresses
// of its records carry a slot prefix.
#pragma once

#include "Platform.h"
#include "PlatformCaptureCommon.h"
#include "PlatformCommsCommon.h"
#include "PlatformConfigGrindle.h"

namespace hexlink {

class PlatformGrindle : public Platform,
                        public PlatformCommsCommon,
                        public PlatformCaptureCommon,
                        public InterfaceComms,
                        public InterfaceCapture {
 public:
  // The bridge's frame header in front of every grabbed frame.
  static constexpr uint32_t kFrameHeaderSize = 1024;
  static constexpr uint32_t kHeaderWordOffset = 76;
  // Wait after a device reset, whatever the slot.
  static constexpr uint32_t kResetSettleMs = 100;

  PlatformGrindle() : Platform(kPlatformGrindle) {}
  ~PlatformGrindle() override;
  using Platform::Init;

  const char* Name() const override { return "Grindle"; }
  PlatformCommsCommon* CommsSide() override { return this; }
  PlatformCaptureCommon* CaptureSide() override { return this; }
  InterfaceComms* Comms() override { return this; }
  InterfaceCapture* Capture() override { return this; }
  const PlatformConfigGrindle& Config() const { return config_; }

  // Comms side.
  int64_t EnumComms(uint32_t* list, uint32_t capacity, uint32_t* count) override {
    return PlatformCommsCommon::EnumComms(list, capacity, count);
  }
  int64_t GetBuildInfo(uint32_t* version, char* text) override {
    return PlatformCommsCommon::GetBuildInfo(version, text);
  }
  const CommsFunctions* GetCommsFunctions() override { return &GetCommsFunctionTable(); }
  // The first open also opens "PLATFORM" and reads the bridge's device version.
  // The reset pin is not used.
  int64_t GetInterface(int64_t boardId, const char* protocol, uint64_t addressSelector, uint64_t busSpeed,
                       uint64_t deviceAddress, uint64_t swapBytes, uint64_t resetPin, uint32_t argc, char** argv,
                       CommsInterface** comms) override;
  int64_t ReleaseInterface(CommsInterface* comms) override { return PlatformCommsCommon::ReleaseInterface(comms); }
  // Powers the record's slot on and out of reset (duration in ms), then waits 100 ms.
  int64_t DeviceReset(CommsInterface* comms, uint32_t duration) override;

  // Capture side.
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
  // The image data behind the bridge's 1024-byte header, the header word at
  // byte 76. Null (nothing written) for a frame shorter than its header.
  static uint8_t* GetFramePayload(CaptureInterface* capture, uint8_t* frame, uint32_t* headerWord,
                                  uint32_t bytesUsed, uint32_t* byteCount);

  int64_t OpenProtocol(int64_t boardId, const char* protocol, uint64_t addressSelector, uint64_t busSpeed,
                       uint64_t deviceAddress, uint64_t swapBytes, uint32_t argc, char** argv,
                       CommsInterface** record);
  // The bridge's CSI-2 input and capture stream, by the stream's mode.
  int64_t CSI2Init(CommsInterface* comms, CaptureInterface* capture, uint32_t dataRate, uint8_t laneCount);
  int64_t GetBuildInfoConfig(char* text) override;

 protected:
  int64_t InitSteps() override;

 private:
  PlatformConfigGrindle config_;
  CommsInterface* platformComms_ = nullptr;
};

// Capture buffer size for frames of a requested size.
uint64_t GrindleFrameBufferSize(uint64_t requestedSize);

// Creates and initialises the platform on first use.
PlatformGrindle* GetPlatformGrindle();
// HEXLINKV2_Unload: releases what the platform handed out and discards it.
void UnloadPlatformGrindle();

}  // namespace hexlink

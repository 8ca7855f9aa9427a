// The lab board platform ("QZRL"): comms, capture and configuration libraries
// of the board, in the platform folder "QZRL".
#pragma once

#include "Platform.h"
#include "PlatformCaptureCommon.h"
#include "PlatformCommsCommon.h"
#include "PlatformConfigQzrl.h"

namespace hexlink {

class PlatformQzrl : public Platform,
                     public PlatformCommsCommon,
                     public PlatformCaptureCommon,
                     public InterfaceComms,
                     public InterfaceCapture {
 public:
  PlatformQzrl() : Platform(kPlatformQzrl) {}
  ~PlatformQzrl() override;
  using Platform::Init;

  const char* Name() const override { return GetBoardName(); }
  const char* GetBoardName() const;
  PlatformCommsCommon* CommsSide() override { return this; }
  PlatformCaptureCommon* CaptureSide() override { return this; }
  InterfaceComms* Comms() override { return this; }
  InterfaceCapture* Capture() override { return this; }
  PlatformConfigQzrl& Config() { return config_; }

  // Comms side. Enumeration hands out the board server's ids.
  int64_t EnumComms(uint32_t* list, uint32_t capacity, uint32_t* count) override {
    return PlatformCommsCommon::EnumComms(list, capacity, count);
  }
  int64_t GetBuildInfo(uint32_t* version, char* text) override {
    return PlatformCommsCommon::GetBuildInfo(version, text);
  }
  const CommsFunctions* GetCommsFunctions() override { return &GetCommsFunctionTable(); }
  // Identifies the board, then opens the protocol; I2C-family protocols get
  // the bus speed as "I2C_SPEED_KHZ=<speed>" in front of the caller's texts.
  int64_t GetInterface(int64_t boardId, const char* protocol, uint64_t addressSelector, uint64_t busSpeed,
                       uint64_t deviceAddress, uint64_t swapBytes, uint64_t resetPin, uint32_t argc, char** argv,
                       CommsInterface** comms) override;
  int64_t ReleaseInterface(CommsInterface* comms) override { return PlatformCommsCommon::ReleaseInterface(comms); }
  // Sensor reset pulse on the record's reset pin; duration in ms.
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
  // The image data of a grabbed frame: buffer 0 of its header, to the end of
  // the grabbed bytes. Null when the header is not valid.
  uint8_t* GetFramePayload(CaptureInterface* capture, uint8_t* frame, uint32_t* headerWord, uint32_t bytesUsed,
                           uint32_t* byteCount);

  int64_t GetBuildInfoConfig(char* text) override;

  // Forwarders to the configuration back-end; each refuses while the board
  // is not identified.
  // Refuses a CSI-2 request the board cannot serve, before the sensor reset.
  int64_t CheckCSI2(const CommsInterface* comms, const CaptureInterface* capture, uint8_t laneCount);
  int64_t CSI2Init(CommsInterface* comms, CaptureInterface* capture, uint32_t dataRate, uint32_t noDataMode,
                   uint8_t laneCount, const uint8_t* laneMap);
  int64_t CSI2Free(uint32_t timeoutMs);
  int64_t GPIO_Configure(uint32_t pin, uint32_t direction);
  int64_t GPIO_Read(uint32_t pin, uint8_t* value);
  int64_t GPIO_Write(uint32_t pin, uint32_t value);
  int64_t GetFrameHardwareErrors(uint8_t* frame, uint32_t length, uint32_t* count);
  int64_t StreamFlush(uint32_t timeoutMs);

  // HEXLINKV2_Unload: releases what the platform handed out; the object and
  // its libraries stay, and its next use initialises it again.
  void Unload();
  bool NeedsReinit() const { return reinit_ != 0; }
  bool Released() const override { return reinit_ != 0; }

 protected:
  int64_t InitSteps() override;

 private:
  PlatformConfigQzrl config_;
  uint8_t reinit_ = 0;
};

// Capture buffer size for frames of a requested size: past the next multiple
// of 32768 with room for the frame header, so the largest frame of that size
// can be grabbed.
uint64_t QzrlFrameBufferSize(uint64_t requestedSize);

// Creates and initialises the platform on first use, and initialises it again
// after HEXLINKV2_Unload.
PlatformQzrl* GetPlatformQzrl();
// HEXLINKV2_Unload: PlatformQzrl::Unload on the platform, when there is one.
void UnloadPlatformQzrl();

}  // namespace hexlink

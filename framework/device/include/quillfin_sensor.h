// Driver of the Quillfin ToF image sensor on its CCI comms device: boot with
// the firmware patch, identity, stream contexts (frame rate, exposures,
// modulation frequency and the raw per-context values), video mode, phase
// pattern, dark calibration, orientation, GPIO1 routing and streaming.
// Every access is by register name of the sensor's map.
//
// Every operation holds the sensor device's lock (HexLinkDevice::lock) from
// its first access to its last, so a control, the bring-up and a Tx driver's
// bridge transfer on other threads never interleave with it. Errors go onto
// the device access library's error stack (hexLinkPrint); informational lines
// and exposure warnings to standard output.
#pragma once

#include <cstdint>
#include <string>

#include "hexlink_binding.h"
#include "controls.h"

struct QuillfinIdentity {
  uint32_t modelId = 0;
  uint32_t deviceRevision = 0;
  uint16_t romRevision = 0;
  uint16_t fwPatchRevision = 0;
  std::string bottomLotId;  // 7 characters
  uint8_t bottomWaferId = 0;
  std::string topLotId;  // 7 characters
  uint8_t topWaferId = 0;
  int32_t dieX = 0;
  int32_t dieY = 0;
  std::string uid;  // 24 upper-case hexadecimal digits
};

// Per-context parameter numbers.
enum QuillfinContextParameter : uint8_t {
  CTX_PARAM_FRAME_RATE = 0,               // frames per second
  CTX_PARAM_EXPOSURE_LONG = 1,            // ms
  CTX_PARAM_EXPOSURE_SHORT = 2,           // ms
  CTX_PARAM_GLOBAL_PHASE_OFFSET = 3,      // 0 to 23
  CTX_PARAM_MODULATION_FREQUENCY = 4,     // MHz
  CTX_PARAM_LVDS_DUTY_CYCLE_RISE = 5,     // 0 to 23
  CTX_PARAM_LVDS_DUTY_CYCLE_FALL = 6,     // 0 to 23
  CTX_PARAM_LVDS_PHASE_OFFSET = 7,        // 0 to 23
  CTX_PARAM_CONTEXT_REPEAT_COUNT = 8,     // raw
  CTX_PARAM_NEXT_CONTEXT = 9,             // 0 to 2
};

class QuillfinSensor {
 public:
  static constexpr uint32_t kModelId = 0x58375234;  // "X7R4"
  static constexpr uint8_t kContexts = 3;

  explicit QuillfinSensor(HexLinkDevice* device);
  // Stops streaming when the sensor streams.
  ~QuillfinSensor();
  QuillfinSensor(const QuillfinSensor&) = delete;
  QuillfinSensor& operator=(const QuillfinSensor&) = delete;

  // Every operation returns 0, the device access library's code or the
  // -1000000000 of a message pushed onto its error stack.
  int64_t boot();
  int64_t getIdentification(QuillfinIdentity* identity);
  // Parameters 0, 1, 2 and 4 in their units, the others as raw register values.
  int64_t getContextParameters(uint8_t context, uint8_t parameter, double* value);
  // Parameters 0, 1, 2 and 4. Exposures above the maximum are clamped with a warning.
  int64_t setExposureTime(uint8_t context, uint8_t parameter, double value);
  // Parameters 3 and 5 to 9.
  int64_t setContextParameter(uint8_t context, uint8_t parameter, uint8_t value);

  // The operations below stop a streaming sensor for their writes and start it
  // again afterwards, also when they fail; refused arguments touch nothing.
  // Byte 0 mode, byte 1 leakyness, bits 16 to 31 pedestal (QuillfinDarkCalConfig::toWord).
  int64_t setDarkCalibration(uint32_t packed);
  int64_t configureDarkCalibration(uint8_t mode, uint8_t leakyness, uint16_t pedestal);
  // Frame rate of the whole sequence of nbFreqs contexts.
  int64_t setFrameRate(uint8_t nbFreqs, double fps);
  int64_t setFrequencies(uint8_t nbFreqs, const double frequenciesMhz[3]);
  int64_t setOrientation(uint8_t orientation);
  int64_t setPhasePattern(uint8_t phaseStart0, uint8_t phaseStart1, uint8_t phaseStart2, uint8_t pattern,
                          const uint8_t colOffsets[6]);
  int64_t setPhasePatternPacked(const QuillfinPhasePattern& record);
  int64_t setVideoMode(const QuillfinVideoMode& mode);
  // Profiles 1 to 8: output interface, video mode and phase pattern.
  int64_t setProfile(uint8_t profile);

  int64_t setGpio1MapWithTx();
  int64_t setGpio1MapNoTx();

  int64_t startStreaming();
  int64_t stopStreaming();

  bool isStreaming() const;
  // The identity read by boot.
  QuillfinIdentity identity() const;
  double maxExposureTime() const { return maxExposure_; }
  HexLinkDevice* device() const { return device_; }

 private:
  struct Timing;

  int64_t read(const std::string& name, uint64_t* value);
  int64_t write(const std::string& name, uint64_t value);
  int64_t waitFor(const std::string& name, uint64_t expected);
  int64_t command(const std::string& name);
  int64_t statusCheck();
  int64_t readTiming(Timing* timing);
  int64_t readFsm(uint64_t* fsm);
  int64_t fsmFailure(uint64_t fsm, uint64_t expected);
  int64_t setGpio1Map(uint64_t routing);
  // From state from, the command, then state to; the flag follows the state.
  int64_t switchStreaming(uint64_t from, const char* commandName, uint64_t to, const char* line);

  // Validation, before anything is written or the stream stopped.
  int64_t checkContext(uint8_t context);
  int64_t checkFrequencies(uint8_t nbFreqs, const double frequenciesMhz[3]);
  int64_t checkExposure(uint8_t parameter, double value);
  int64_t checkRawParameter(uint8_t parameter, uint8_t value);
  int64_t checkPhasePattern(uint8_t phaseStart0, uint8_t phaseStart1, uint8_t phaseStart2, uint8_t pattern,
                            const uint8_t colOffsets[6]);
  // Frame lengths of the contexts of a frame-rate set-up, all checked.
  int64_t frameLengths(uint8_t nbFreqs, double fps, const Timing& timing, uint16_t lengths[3]);
  int64_t frameLength(double fps, const Timing& timing, uint16_t* length);

  // Writes of checked arguments, each ending with the status check.
  int64_t writeExposure(uint8_t context, uint8_t parameter, double value, const Timing& timing);
  int64_t applyFrequencies(uint8_t nbFreqs, const double frequenciesMhz[3]);
  int64_t applyFrameLengths(uint8_t nbFreqs, const uint16_t lengths[3]);
  int64_t applyPhasePattern(uint8_t phaseStart0, uint8_t phaseStart1, uint8_t phaseStart2, uint8_t pattern,
                            const uint8_t colOffsets[6]);
  int64_t applyVideoMode(const QuillfinVideoMode& mode, const Timing& timing, const uint16_t lengths[3]);

  // Runs the writes with the stream stopped when it streams, restarting it
  // afterwards; the writes' failure wins over the restart's.
  template <typename Writes>
  int64_t withStreamStopped(Writes writes);

  HexLinkDevice* device_;
  bool streaming_ = false;
  QuillfinIdentity identity_;
  double maxExposure_ = 0.8;
};

/*
 * Drives an image sensor through the named registers of a HexLink device: it boots the sensor with
 * a firmware patch, reads its identity, configures up to three stream contexts and switches
 * streaming. A setter takes the device lock, checks its arguments, converts them with the Timing
 * read from the sensor where needed, and then writes. Settings that need standby go through
 * withStreamStopped(), which stops a running stream and restarts it. Operations call each other
 * with the lock held, so it must be re-entrant. A status of 0 means success, and a failing step
 * ends its sequence. The streaming_ flag caches the last known state.
 */
#include "quillfin_sensor.h"

#include <cstdio>
#include <iostream>
#include <sstream>

namespace {

const char kPatchPath[] = "./Resources/patch/fw_patch/ROM_1.0.0/X7R4_FWP_1.12.bin";
constexpr uint64_t kPatchAddress = 4096;
constexpr uint32_t kPatchBurst = 1024;
// Revision the sensor must report once the patch is loaded. Another patch file needs these two
// changed with it, or boot() refuses the result.
constexpr uint64_t kPatchMajor = 1, kPatchMinor = 12;

// Handed to the device with each waitFor(). Callers hold the device lock meanwhile, so one wait
// can keep other threads off the device for about five seconds.
constexpr uint32_t kWaitTimeoutMs = 5000;
constexpr uint32_t kWaitPollMs = 10;

// Sensor states (STATUS_SENSOR.SYSTEM_FSM).
constexpr uint64_t kFsmReady = 1, kFsmBoot = 4, kFsmStandby = 7, kFsmStreaming = 8, kFsmHalt = 255;
constexpr uint64_t kBootFsmDone = 188;

// Frame-rate set-up of several contexts: every context but the last runs a
// fixed frame of 2052 lines; the last takes what is left of the sequence.
constexpr uint32_t kLinesPerSecond = 142020;
// Used only to work out how many lines the last context has left. The length written for a fixed
// context comes from kFixedContextFps and the sensor's own timing.
constexpr uint32_t kFixedFrameLines = 2052;
constexpr double kFixedContextFps = 69.223;

constexpr double kMinFps = 1, kMaxFps = 120;
constexpr double kMinFrequencyMhz = 15, kMaxFrequencyMhz = 250;
constexpr uint8_t kMaxRawParameter = 23;
constexpr uint8_t kMaxPhase = 11;
// The profiles' short exposure, written to all three contexts.
constexpr double kProfileShortExposureMs = 0.05;

std::string reg(const char* name) { return std::string("quillfin_userinterface.") + name; }

// Context 1 with "FRAME_LENGTH" gives "quillfin_userinterface.STREAM_CTX_1.FRAME_LENGTH". The
// prefix takes at most 39 bytes with its terminator, even for a three-digit context, so the buffer
// holds it.
std::string contextReg(uint8_t context, const char* name) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "quillfin_userinterface.STREAM_CTX_%.1d.", context);
  return prefix + std::string(name);
}

// Register of each context parameter (exposures: the group of FINE and COARSE).
const char* const kContextRegister[] = {
    "FRAME_LENGTH",        "EXPOSURE_TIME_LONG",   "EXPOSURE_TIME_SHORT",  "GLOBAL_PHASE_OFFSET",
    "ITOF_CLK_TARGET",     "LVDS_DUTY_CYCLE.RISE", "LVDS_DUTY_CYCLE.FALL", "LVDS_PHASE_OFFSET",
    "CONTEXT_REPEAT_COUNT", "NEXT_CONTEXT",
};
// Names of the 0-to-23 parameters in their range messages.
const char* rawParameterName(uint8_t parameter) {
  switch (parameter) {
    case CTX_PARAM_GLOBAL_PHASE_OFFSET: return "globalPhaseOffset";
    case CTX_PARAM_LVDS_DUTY_CYCLE_RISE: return "lvdsDutyCycleR";
    case CTX_PARAM_LVDS_DUTY_CYCLE_FALL: return "lvdsDutyCycleF";
    case CTX_PARAM_LVDS_PHASE_OFFSET: return "lvdsPhaseOffset";
    // The null result is also a test: checkRawParameter() takes it to mean that the 0-to-23 range
    // does not apply to this parameter.
    default: return nullptr;
  }
}

bool isExposure(uint8_t parameter) {
  return parameter == CTX_PARAM_EXPOSURE_LONG || parameter == CTX_PARAM_EXPOSURE_SHORT;
}
const char* exposureName(uint8_t parameter) { return parameter == CTX_PARAM_EXPOSURE_LONG ? "Long" : "Short"; }

// The newline is joined on first so that the line goes out in one insertion. With separate
// insertions, output from another thread could land between text and newline.
void printLine(const std::string& line) { std::cout << line + "\n" << std::flush; }

// Standard-output form of a double (0.8, 1, 0.35).
std::string number(double value) {
  // Stream formatting drops trailing zeros, where std::to_string would turn 0.35 into 0.350000.
  std::ostringstream text;
  text << value;
  return text.str();
}

// The %llu and %llX formats need exactly this type, while uint64_t is unsigned long on some
// platforms.
unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

// Seven 6-bit characters of a lot id: five fields of the first word, two of the second.
std::string lotId(uint32_t first, uint32_t second) {
  // Each 6-bit code is shifted up by 32, so 0 to 63 become the printable ASCII range 32 to 95;
  // code 33, for example, becomes 65, the letter A. The top two bits of both words are ignored,
  // and the low 18 bits of the second word carry other fields that getIdentification() unpacks.
  std::string id;
  for (int shift : {24, 18, 12, 6, 0}) id += static_cast<char>(((first >> shift) & 0x3F) + 32);
  for (int shift : {24, 18}) id += static_cast<char>(((second >> shift) & 0x3F) + 32);
  return id;
}

}  // namespace

// Pixel period e (us) and line time f (ms) from PIXEL_CLK_TARGET and LINE_LENGTH.
struct QuillfinSensor::Timing {
  // Both values stay 0 until readTiming() succeeds. setExposureTime() passes them on unread for a
  // modulation frequency, which is the one conversion in writeExposure() that does not use them.
  double pixelPeriodUs = 0;
  double lineTimeMs = 0;
};

// The device must outlive this object, because the destructor still locks it and may stop the
// stream through it.
QuillfinSensor::QuillfinSensor(HexLinkDevice* device) : device_(device) {}

QuillfinSensor::~QuillfinSensor() {
  auto guard = device_->lock();
  if (streaming_) stopStreaming();
}

bool QuillfinSensor::isStreaming() const {
  // This is the cached flag, and the sensor is not asked. A state change the sensor makes by
  // itself shows up only after the next readFsm().
  auto guard = device_->lock();
  return streaming_;
}

QuillfinIdentity QuillfinSensor::identity() const {
  auto guard = device_->lock();
  return identity_;
}

// ---- Register access ---------------------------------------------------------------

int64_t QuillfinSensor::read(const std::string& name, uint64_t* value) { return device_->mapRead(name.c_str(), value); }

int64_t QuillfinSensor::write(const std::string& name, uint64_t value) {
  return device_->mapWrite(name.c_str(), value);
}

int64_t QuillfinSensor::waitFor(const std::string& name, uint64_t expected) {
  return device_->mapWaitForReg(name.c_str(), expected, kWaitTimeoutMs, kWaitPollMs);
}

// Command registers work as a handshake: 1 starts the command, and the register reading 0 again
// counts as completion. A return of 0 therefore means that the command has finished, not just that
// it was sent, which lets callers go straight on to the next step.
int64_t QuillfinSensor::command(const std::string& name) {
  if (const int64_t status = write(name, 1)) return status;
  return waitFor(name, 0);
}

int64_t QuillfinSensor::statusCheck() {
  uint64_t error = 0, warning = 0;
  if (const int64_t status = read(reg("STATUS_SENSOR.ERROR_CODE"), &error)) return status;
  if (const int64_t status = read(reg("STATUS_SENSOR.WARNING_CODE"), &warning)) return status;
  // A warning alone takes the same path as an error, so its result ends the calling sequence too.
  // The test uses the full values, while the message shows only their low 16 bits.
  if (error == 0 && warning == 0) return 0;
  return hexLinkPrint("[Quillfin]: WarningCode: 0x%04x, ErrorCode: 0x%04x", static_cast<unsigned>(warning & 0xFFFF),
                      static_cast<unsigned>(error & 0xFFFF));
}

int64_t QuillfinSensor::readTiming(Timing* timing) {
  uint64_t pixelClock = 0, lineLength = 0;
  if (const int64_t status = read(reg("CLOCK_SETTINGS.PIXEL_CLK_TARGET"), &pixelClock)) return status;
  if (const int64_t status = read(reg("STREAM_STATICS.LINE_LENGTH"), &lineLength)) return status;
  // Both divide the conversions.
  if (pixelClock == 0 || lineLength == 0) {
    return hexLinkPrint("[Error][Quillfin]: invalid timing, PIXEL_CLK_TARGET = %llu, LINE_LENGTH = %llu",
                        ull(pixelClock), ull(lineLength));
  }
  // A pixel clock of 100000000 gives a period of 0.01 us, and 1000 pixels per line then give a
  // line time of 0.01 ms. The division by 1000 turns microseconds into milliseconds.
  timing->pixelPeriodUs = 1000000.0 / static_cast<double>(pixelClock);
  timing->lineTimeMs = static_cast<double>(lineLength) * timing->pixelPeriodUs / 1000.0;
  return 0;
}

int64_t QuillfinSensor::readFsm(uint64_t* fsm) {
  const int64_t status = read(reg("STATUS_SENSOR.SYSTEM_FSM"), fsm);
  // The streaming flag follows the state the sensor is found in.
  if (status == 0) streaming_ = *fsm == kFsmStreaming;
  return status;
}

// Turns an unexpected state into a message and a status for the caller. HALT is handled first
// because the sensor's own codes then say more than the state number. The other messages cover
// only standby and streaming as expected states, so a further expected state would need a message
// of its own.
int64_t QuillfinSensor::fsmFailure(uint64_t fsm, uint64_t expected) {
  if (fsm == kFsmHalt) {
    uint64_t error = 0, warning = 0;
    if (const int64_t status = read(reg("STATUS_SENSOR.ERROR_CODE"), &error)) return status;
    if (const int64_t status = read(reg("STATUS_SENSOR.WARNING_CODE"), &warning)) return status;
    return hexLinkPrint("[Error][Quillfin]: Sensor is in HALT. WarningCode: 0x%04x, ErrorCode: 0x%04x",
                        static_cast<unsigned>(warning & 0xFFFF), static_cast<unsigned>(error & 0xFFFF));
  }
  if (expected == kFsmStandby) {
    return hexLinkPrint("[Error][Quillfin]: FSM state expected was 0x07 (SW_STBY), got 0x%.16llX", ull(fsm));
  }
  return hexLinkPrint("[Error][Quillfin]: FSM state expected was 0x08 (STREAMING), got 0x%.16llX", ull(fsm));
}

// Runs writes() with the stream stopped and brings a stream that was running back afterwards. The
// caller must hold the device lock throughout and should have checked its arguments already, since
// a refusal inside writes() comes only after the stream has been interrupted. If the stop fails,
// writes() is not run.
template <typename Writes>
int64_t QuillfinSensor::withStreamStopped(Writes writes) {
  const bool wasStreaming = streaming_;
  int64_t status = wasStreaming ? stopStreaming() : 0;
  if (status == 0) status = writes();
  // Streaming again also after a failure: no operation leaves the sensor in standby.
  if (wasStreaming && !streaming_) {
    // This is also reached when stopStreaming() reported a failure although the sensor had left
    // the streaming state, for example through a status code read after the switch. If the sensor
    // is still streaming, there is nothing to restart.
    const int64_t restart = startStreaming();
    // The earliest failure is the one returned; a restart error shows only when everything before
    // it went well.
    if (status == 0) status = restart;
  }
  return status;
}

// ---- Boot and identity -----------------------------------------------------------

int64_t QuillfinSensor::boot() {
  auto guard = device_->lock();
  const std::string modelId = reg("STATUS_SENSOR.DEVICE_MODEL_ID");
  const std::string fsm = reg("STATUS_SENSOR.SYSTEM_FSM");
  // The steps from here on depend on their order, and the first failure leaves the sensor at the
  // stage it had reached. The sensor must come up in state 1, so running boot() again on one that
  // is already in standby fails at the second wait.
  if (const int64_t status = waitFor(modelId, kModelId)) return status;
  if (const int64_t status = waitFor(fsm, kFsmReady)) return status;
  if (const int64_t status = command(reg("CMD.BOOT.START_BOOT"))) return status;
  // The model id is awaited a second time, so that no clock or patch data is written before the
  // sensor answers again after START_BOOT.
  if (const int64_t status = waitFor(modelId, kModelId)) return status;
  if (const int64_t status = write(reg("CLOCK_SETTINGS.EXT_CLOCK"), 12000000)) return status;
  if (const int64_t status = device_->writeBinary(kPatchPath, kPatchAddress, kPatchBurst)) return status;
  if (const int64_t status = command(reg("CMD.BOOT.FWP_UPLOADED"))) return status;

  uint64_t major = 0, minor = 0;
  if (const int64_t status = read(reg("STATUS_SENSOR.FWPATCH_REVISION.MAJOR"), &major)) return status;
  if (const int64_t status = read(reg("STATUS_SENSOR.FWPATCH_REVISION.MINOR"), &minor)) return status;
  // The finished upload command does not tell which patch is active, so the revision is read back
  // and compared. The message shows the revision found, not the one expected.
  if (major != kPatchMajor || minor != kPatchMinor) {
    return hexLinkPrint("Error loading firmware patch %llu.%llu", ull(major), ull(minor));
  }
  uint64_t state = 0;
  if (const int64_t status = read(fsm, &state)) return status;
  // END_BOOT is sent only from the BOOT state; anything else at this point stops the sequence
  // before the sensor is told to leave it.
  if (state != kFsmBoot) return hexLinkPrint("Error: FSM state expected was 0x04 (BOOT), got 0x%.16llX", ull(state));

  if (const int64_t status = command(reg("CMD.BOOT.END_BOOT"))) return status;
  if (const int64_t status = waitFor(reg("STATUS_SENSOR.BOOT_FSM"), kBootFsmDone)) return status;
  if (const int64_t status = waitFor(fsm, kFsmStandby)) return status;
  // Kept for identity(), which copies this member without reading the sensor. It is filled before
  // the final status check, so it can be set even when boot() returns a failure.
  if (const int64_t status = getIdentification(&identity_)) return status;
  if (const int64_t status = statusCheck()) return status;
  printLine("[Quillfin] Boot completed");
  return 0;
}

// Fills the record field by field as the registers are read. After a failure the fields read so
// far are new and the rest keep their former values, so the record should be used only when 0 is
// returned.
int64_t QuillfinSensor::getIdentification(QuillfinIdentity* identity) {
  auto guard = device_->lock();
  QuillfinIdentity& out = *identity;
  uint64_t value = 0;
  if (const int64_t status = read(reg("STATUS_SENSOR.DEVICE_MODEL_ID"), &value)) return status;
  out.modelId = static_cast<uint32_t>(value);
  if (const int64_t status = read(reg("STATUS_SENSOR.DEVICE_REVISION"), &value)) return status;
  out.deviceRevision = static_cast<uint32_t>(value);
  if (const int64_t status = read(reg("STATUS_SENSOR.ROM_REVISION"), &value)) return status;
  out.romRevision = static_cast<uint16_t>(value);
  if (const int64_t status = read(reg("STATUS_SENSOR.FWPATCH_REVISION"), &value)) return status;
  out.fwPatchRevision = static_cast<uint16_t>(value);

  uint32_t chip[4] = {};  // top 1, top 2, bottom 1, bottom 2
  const char* const chipRegisters[] = {"NVM_MIRROR.EWS_TOP_CHIP_ID_1", "NVM_MIRROR.EWS_TOP_CHIP_ID_2",
                                       "NVM_MIRROR.EWS_BOT_CHIP_ID_1", "NVM_MIRROR.EWS_BOT_CHIP_ID_2"};
  for (int i = 0; i < 4; ++i) {
    if (const int64_t status = read(reg(chipRegisters[i]), &value)) return status;
    chip[i] = static_cast<uint32_t>(value);
  }
  out.topLotId = lotId(chip[0], chip[1]);
  out.bottomLotId = lotId(chip[2], chip[3]);
  // The second word of each chip id is shared: bits 29 to 18 hold lot characters, 17 to 13 the
  // wafer number and 7 to 0 a signed die coordinate. A word ending in 0xA0FE gives wafer 5 and
  // coordinate -2. X comes from the top chip and Y from the bottom one.
  out.topWaferId = static_cast<uint8_t>((chip[1] >> 13) & 0x1F);
  out.bottomWaferId = static_cast<uint8_t>((chip[3] >> 13) & 0x1F);
  out.dieX = static_cast<int8_t>(chip[1] & 0xFF);
  out.dieY = static_cast<int8_t>(chip[3] & 0xFF);
  char uid[25];
  // Three words of eight hex digits and the terminator fill the 25 bytes exactly. The first word
  // of the bottom chip is not part of the uid, although bottomLotId is built from it.
  std::snprintf(uid, sizeof uid, "%08X%08X%08X", chip[0], chip[1], chip[3]);
  out.uid = uid;
  return 0;
}

// ---- Argument checks ---------------------------------------------------------------

int64_t QuillfinSensor::checkContext(uint8_t context) {
  if (context < kContexts) return 0;
  return hexLinkPrint("[Error][Quillfin]: contextToSet is out of range ([%d,%d]), got %d", 0, kContexts - 1, context);
}

int64_t QuillfinSensor::checkFrequencies(uint8_t nbFreqs, const double frequenciesMhz[3]) {
  // The count is checked before the loop because it is also the bound for reading the
  // three-element array.
  if (nbFreqs < 1 || nbFreqs > kContexts) {
    return hexLinkPrint("[Error][Quillfin]: nbFreqs is out of range ([1:3]), got %d", nbFreqs);
  }
  for (uint8_t i = 0; i < nbFreqs; ++i) {
    // Only the first nbFreqs entries are looked at, so unused ones may be 0. The negated form
    // refuses NaN as well.
    if (!(frequenciesMhz[i] >= kMinFrequencyMhz && frequenciesMhz[i] <= kMaxFrequencyMhz)) {
      return hexLinkPrint("[Error][Quillfin]: modulationFrequency is out of range ([%d:%d]), got %lf",
                          static_cast<int>(kMinFrequencyMhz), static_cast<int>(kMaxFrequencyMhz), frequenciesMhz[i]);
    }
  }
  return 0;
}

int64_t QuillfinSensor::checkExposure(uint8_t parameter, double value) {
  switch (parameter) {
    case CTX_PARAM_FRAME_RATE:
      if (value >= kMinFps && value <= kMaxFps) return 0;
      return hexLinkPrint("[Error][Quillfin]: frameRate is out of range ([%d:%d]), got %lf", static_cast<int>(kMinFps),
                          static_cast<int>(kMaxFps), value);
    case CTX_PARAM_EXPOSURE_LONG:
    case CTX_PARAM_EXPOSURE_SHORT:
      // Above the maximum is clamped when written; below zero has no meaning.
      if (value >= 0) return 0;
      return hexLinkPrint("[Error][Quillfin]: %s exposure time is invalid, got %lf", exposureName(parameter), value);
    // The single value is passed as an array of one; with a count of 1 nothing beyond it is read.
    case CTX_PARAM_MODULATION_FREQUENCY: return checkFrequencies(1, &value);
    default: return hexLinkPrint("[Error][Quillfin]: invalid parameter to set, got %d", parameter);
  }
}

int64_t QuillfinSensor::checkRawParameter(uint8_t parameter, uint8_t value) {
  if (const char* name = rawParameterName(parameter)) {
    if (value <= kMaxRawParameter) return 0;
    return hexLinkPrint("[Error][Quillfin]: %s is out of range ([0x%02x:0x%02x]), got 0x%02x", name, 0,
                        kMaxRawParameter, value);
  }
  // The whole 8-bit range is accepted for the repeat count, 0 included.
  if (parameter == CTX_PARAM_CONTEXT_REPEAT_COUNT) return 0;
  if (parameter == CTX_PARAM_NEXT_CONTEXT) {
    if (value < kContexts) return 0;
    return hexLinkPrint("[Error][Quillfin]: nextContext is out of range ([0x%02x:0x%02x]), got 0x%02x", 0,
                        kContexts - 1, value);
  }
  return hexLinkPrint("[Error][Quillfin]: invalid parameter to set, got %d", parameter);
}

int64_t QuillfinSensor::checkPhasePattern(uint8_t phaseStart0, uint8_t phaseStart1, uint8_t phaseStart2,
                                          uint8_t pattern, const uint8_t colOffsets[6]) {
  const uint8_t starts[3] = {phaseStart0, phaseStart1, phaseStart2};
  for (int i = 0; i < 3; ++i) {
    if (starts[i] > kMaxPhase) {
      return hexLinkPrint("[Error][Quillfin]: phaseStart%d is out of range ([0x%02x:0x%02x]), got 0x%02x", i, 0,
                          kMaxPhase, starts[i]);
    }
  }
  if (pattern > 1) {
    return hexLinkPrint("[Error][Quillfin]: phasePattern is invalid ([0x%02x,0x%02x]), got 0x%02x", 0, 1, pattern);
  }
  // With pattern 0 the column offsets are neither checked here nor used later: applyPhasePattern()
  // writes zeros in their place.
  for (int i = 0; pattern == 1 && i < 6; ++i) {
    if (colOffsets[i] > kMaxPhase) {
      return hexLinkPrint("[Error][Quillfin]: colOffset[%d] is out of range ([0x%02x:0x%02x]), got 0x%02x", i, 0,
                          kMaxPhase, colOffsets[i]);
    }
  }
  return 0;
}

int64_t QuillfinSensor::frameLength(double fps, const Timing& timing, uint16_t* length) {
  if (const int64_t status = checkExposure(CTX_PARAM_FRAME_RATE, fps)) return status;
  // Frame period in ms divided by line time. With a line time of 0.01 ms, 30 fps gives 3333.3
  // lines, stored as 3333, while 1 fps gives 100000 and is refused. The fraction is dropped, so
  // the real rate can be slightly above the one asked for.
  const double lines = (1.0 / fps) * 1000.0 / timing.lineTimeMs;
  // FRAME_LENGTH holds 16 bits: a longer frame is not reachable.
  if (!(lines >= 1 && lines < 65536)) {
    return hexLinkPrint("[Error][Quillfin]: impossible to set the desired FPS, got %lf", fps);
  }
  *length = static_cast<uint16_t>(lines);
  return 0;
}

int64_t QuillfinSensor::frameLengths(uint8_t nbFreqs, double fps, const Timing& timing, uint16_t lengths[3]) {
  if (nbFreqs < 1 || nbFreqs > kContexts) {
    return hexLinkPrint("[Error][Quillfin]: nbFreqs is out of range ([1:3]), got %d", nbFreqs);
  }
  // Checked before the division below, so that fps is at least 1 there and the line count stays
  // finite.
  if (const int64_t status = checkExposure(CTX_PARAM_FRAME_RATE, fps)) return status;
  const int64_t sequenceLines = static_cast<int64_t>(kLinesPerSecond / fps);
  // What remains of the sequence after the fixed frames. Three contexts at 23 fps: 142020 / 23
  // gives 6174 lines, and taking off 2 * 2052 leaves 2070. Two contexts at 120 fps have only 1183
  // lines in all, less than one fixed frame, and are refused.
  const int64_t lastLines = sequenceLines - static_cast<int64_t>(nbFreqs - 1) * kFixedFrameLines;
  if (lastLines < 1) return hexLinkPrint("[Error][Quillfin]: impossible to set the desired FPS, got %lf", fps);
  // A single context has no fixed frames before it and runs at the requested rate as it stands.
  double rates[3] = {fps};
  if (nbFreqs > 1) {
    for (uint8_t context = 0; context + 1 < nbFreqs; ++context) rates[context] = kFixedContextFps;
    // Both operands are integers, so the rate is a whole number: 2070 lines give 68. The check
    // above rules out a division by zero. frameLength() then holds this rate to the 1 to 120 range
    // as well: three contexts at 30 fps leave 630 lines, a rate of 225, and are refused there.
    rates[nbFreqs - 1] = static_cast<double>(kLinesPerSecond / lastLines);
  }
  // Every context's length is checked before the first is written.
  for (uint8_t context = 0; context < nbFreqs; ++context) {
    if (const int64_t status = frameLength(rates[context], timing, &lengths[context])) return status;
  }
  return 0;
}

// ---- Writes ------------------------------------------------------------------------

int64_t QuillfinSensor::writeExposure(uint8_t context, uint8_t parameter, double value, const Timing& timing) {
  if (parameter == CTX_PARAM_FRAME_RATE) {
    uint16_t length = 0;
    if (const int64_t status = frameLength(value, timing, &length)) return status;
    if (const int64_t status = write(contextReg(context, "FRAME_LENGTH"), length)) return status;
  } else if (parameter == CTX_PARAM_MODULATION_FREQUENCY) {
    const uint64_t hertz = static_cast<uint64_t>(value * 1000000.0);
    if (const int64_t status = write(contextReg(context, "ITOF_CLK_TARGET"), hertz)) return status;
  } else {
    const char* name = exposureName(parameter);
    // Too long an exposure is shortened, not refused, so only the printed warning tells the caller
    // about it. applyVideoMode() comes here once per context and therefore prints the warning
    // three times.
    if (value > maxExposure_) {
      printLine(std::string("[Warning][Quillfin]: ") + name +
                " exposure time is higher than the maximum exposure time allowed (" + number(maxExposure_) +
                "), got " + number(value) + ".");
      printLine(std::string("[Warning][Quillfin]: ") + name +
                " exposure time has been set to the maximum exposure time allowed : " + number(maxExposure_));
      value = maxExposure_;
    }
    // Whole lines go to COARSE and the remainder, counted in pixel periods, to FINE. With a line
    // time of 0.01 ms and a pixel period of 0.01 us, 0.355005 ms gives 35 lines and 500 pixels,
    // the last half pixel being dropped. getContextParameters() does the reverse sum and returns
    // 0.355.
    const uint32_t coarse = static_cast<uint32_t>(value / timing.lineTimeMs);
    const uint16_t fine =
        static_cast<uint16_t>((value - coarse * timing.lineTimeMs) / (timing.pixelPeriodUs * 0.001));
    const std::string group = contextReg(context, kContextRegister[parameter]);
    if (const int64_t status = write(group + ".FINE", fine)) return status;
    if (const int64_t status = write(group + ".COARSE", coarse)) return status;
  }
  return statusCheck();
}

int64_t QuillfinSensor::applyFrequencies(uint8_t nbFreqs, const double frequenciesMhz[3]) {
  for (uint8_t context = 0; context < nbFreqs; ++context) {
    if (const int64_t status = write(contextReg(context, "CONTEXT_REPEAT_COUNT"), 1)) return status;
    // Links the contexts in use into a ring: three give 0, 1, 2 and back to 0, while a single one
    // follows itself. Contexts beyond nbFreqs are left as they were, since nothing in the ring
    // leads to them.
    if (const int64_t status = write(contextReg(context, "NEXT_CONTEXT"), (context + 1) % nbFreqs)) return status;
    const uint64_t hertz = static_cast<uint64_t>(frequenciesMhz[context] * 1000000.0);
    if (const int64_t status = write(contextReg(context, "ITOF_CLK_TARGET"), hertz)) return status;
  }
  return statusCheck();
}

int64_t QuillfinSensor::applyFrameLengths(uint8_t nbFreqs, const uint16_t lengths[3]) {
  for (uint8_t context = 0; context < nbFreqs; ++context) {
    if (const int64_t status = write(contextReg(context, "FRAME_LENGTH"), lengths[context])) return status;
  }
  return statusCheck();
}

int64_t QuillfinSensor::applyPhasePattern(uint8_t phaseStart0, uint8_t phaseStart1, uint8_t phaseStart2,
                                          uint8_t pattern, const uint8_t colOffsets[6]) {
  const uint8_t starts[3] = {phaseStart0, phaseStart1, phaseStart2};
  for (int i = 0; i < 3; ++i) {
    const std::string name = reg("STREAM_STATICS.PHASE_START_") + std::to_string(i);
    if (const int64_t status = write(name, starts[i])) return status;
  }
  for (int i = 0; i < 6; ++i) {
    const std::string name = reg("STREAM_STATICS.COL_PHASE_OFFSET_") + std::to_string(i);
    // Zeros are written for pattern 0, so that offsets from an earlier pattern 1 do not stay
    // active.
    if (const int64_t status = write(name, pattern == 1 ? colOffsets[i] : 0)) return status;
  }
  return statusCheck();
}

int64_t QuillfinSensor::applyVideoMode(const QuillfinVideoMode& mode, const Timing& timing,
                                       const uint16_t lengths[3]) {
  if (const int64_t status = write(reg("STREAM_STATICS.FRAME_COMPOSITION"), mode.videoMode)) return status;
  std::ostringstream line;
  line << "[Quillfin] VideoMode = 0x" << std::hex << static_cast<unsigned>(mode.videoMode);
  printLine(line.str());
  // The status is read after each group of writes, so a code is reported close to the write that
  // raised it and the remaining ones are skipped.
  if (const int64_t status = statusCheck()) return status;
  if (const int64_t status = applyFrequencies(mode.nbFrequencies, mode.frequenciesMHz)) return status;
  if (const int64_t status = applyFrameLengths(mode.nbFrequencies, lengths)) return status;
  const uint8_t raw[][2] = {{CTX_PARAM_GLOBAL_PHASE_OFFSET, mode.globalPhaseOffset},
                            {CTX_PARAM_LVDS_DUTY_CYCLE_RISE, mode.lvdsDutyCycleRise},
                            {CTX_PARAM_LVDS_DUTY_CYCLE_FALL, mode.lvdsDutyCycleFall},
                            {CTX_PARAM_LVDS_PHASE_OFFSET, mode.lvdsPhaseOffset}};
  // Exposures and phase values go to all three contexts, whatever the number of frequencies. With
  // two frequencies, context 2 gets these values too but keeps its former frame length and
  // modulation frequency.
  for (uint8_t context = 0; context < kContexts; ++context) {
    if (const int64_t status = writeExposure(context, CTX_PARAM_EXPOSURE_LONG, mode.exposureLongMs, timing)) {
      return status;
    }
    if (const int64_t status = writeExposure(context, CTX_PARAM_EXPOSURE_SHORT, mode.exposureShortMs, timing)) {
      return status;
    }
    for (const auto& [parameter, value] : raw) {
      if (const int64_t status = write(contextReg(context, kContextRegister[parameter]), value)) return status;
      if (const int64_t status = statusCheck()) return status;
    }
  }
  return statusCheck();
}

// ---- Context operations --------------------------------------------------------------

int64_t QuillfinSensor::getContextParameters(uint8_t context, uint8_t parameter, double* value) {
  auto guard = device_->lock();
  if (const int64_t status = checkContext(context)) return status;
  // This bound keeps the lookup in kContextRegister inside the table. The table is indexed by the
  // CTX_PARAM_ value, so a new parameter needs its register name at the matching position and this
  // limit raised.
  if (parameter > CTX_PARAM_NEXT_CONTEXT) {
    return hexLinkPrint("[Error][Quillfin]: invalid parameter to get, got %d", parameter);
  }
  Timing timing;
  // Only these parameters are converted with the line time. The others can be read even when the
  // clock registers hold values that readTiming() refuses.
  if (parameter == CTX_PARAM_FRAME_RATE || isExposure(parameter)) {
    if (const int64_t status = readTiming(&timing)) return status;
  }
  const std::string name = contextReg(context, kContextRegister[parameter]);
  double result = 0;
  uint64_t raw = 0;
  if (isExposure(parameter)) {
    uint64_t fine = 0, coarse = 0;
    if (const int64_t status = read(name + ".FINE", &fine)) return status;
    if (const int64_t status = read(name + ".COARSE", &coarse)) return status;
    result = static_cast<double>(fine) * timing.pixelPeriodUs * 0.001 + static_cast<double>(coarse) * timing.lineTimeMs;
  } else {
    if (const int64_t status = read(name, &raw)) return status;
    if (parameter == CTX_PARAM_FRAME_RATE) {
      // The inverse of frameLength(). Since that one drops the fraction, the rate read back can
      // differ slightly from the one set: 3333 lines of 0.01 ms read as about 30.003 fps.
      result = 1000.0 / (static_cast<double>(raw) * timing.lineTimeMs);
    } else if (parameter == CTX_PARAM_MODULATION_FREQUENCY) {
      result = static_cast<double>(raw) / 1000000.0;
    } else {
      result = static_cast<double>(raw);
    }
  }
  *value = result;
  // The result is stored before this check, so a sensor warning or error makes the call fail
  // although *value has already been set.
  return statusCheck();
}

int64_t QuillfinSensor::setExposureTime(uint8_t context, uint8_t parameter, double value) {
  auto guard = device_->lock();
  if (const int64_t status = checkContext(context)) return status;
  if (const int64_t status = checkExposure(parameter, value)) return status;
  Timing timing;
  if (parameter != CTX_PARAM_MODULATION_FREQUENCY) {
    if (const int64_t status = readTiming(&timing)) return status;
  }
  // Written straight away, without stopping a running stream, and to this one context only.
  // setFrameRate() and setFrequencies() are the calls that work on a sequence of contexts and stop
  // the stream for it.
  return writeExposure(context, parameter, value, timing);
}

int64_t QuillfinSensor::setContextParameter(uint8_t context, uint8_t parameter, uint8_t value) {
  auto guard = device_->lock();
  if (const int64_t status = checkContext(context)) return status;
  if (const int64_t status = checkRawParameter(parameter, value)) return status;
  // The value goes to the register unconverted. The check before it also limits the parameter to
  // the byte-valued ones, so the table lookup cannot run past its end.
  if (const int64_t status = write(contextReg(context, kContextRegister[parameter]), value)) return status;
  return statusCheck();
}

// ---- Operations with the stream stopped --------------------------------------------

int64_t QuillfinSensor::setDarkCalibration(uint32_t packed) {
  // Unpacks mode from bits 0 to 7, leakyness from 8 to 15 and pedestal from 16 to 31: 0x00400301
  // means mode 1, leakyness 3 and pedestal 64. The range check on leakyness is left to the call.
  return configureDarkCalibration(static_cast<uint8_t>(packed & 0xFF), static_cast<uint8_t>((packed >> 8) & 0xFF),
                                  static_cast<uint16_t>(packed >> 16));
}

int64_t QuillfinSensor::configureDarkCalibration(uint8_t mode, uint8_t leakyness, uint16_t pedestal) {
  auto guard = device_->lock();
  if (leakyness > 0xF) {
    return hexLinkPrint("[Error][Quillfin] leakyness argument out of range (max: 0xF), got 0x%.1X", leakyness);
  }
  return withStreamStopped([&] {
    if (const int64_t status = write(reg("STREAM_STATICS.DARKCAL_CTRL.MODE"), mode)) return status;
    if (const int64_t status = write(reg("STREAM_STATICS.DARKCAL_CTRL.LEAKYNESS"), leakyness)) return status;
    if (const int64_t status = write(reg("STREAM_DYNAMICS.DARKCAL_PEDESTAL"), pedestal)) return status;
    printLine(std::string("[Quillfin] Dark Calibration ") + (mode != 0 ? "ON" : "OFF"));
    return statusCheck();
  });
}

int64_t QuillfinSensor::setFrameRate(uint8_t nbFreqs, double fps) {
  auto guard = device_->lock();
  Timing timing;
  uint16_t lengths[3] = {};
  if (const int64_t status = readTiming(&timing)) return status;
  // All lengths are worked out while the stream still runs, so a rate that cannot be reached is
  // refused without interrupting it.
  if (const int64_t status = frameLengths(nbFreqs, fps, timing, lengths)) return status;
  return withStreamStopped([&] { return applyFrameLengths(nbFreqs, lengths); });
}

int64_t QuillfinSensor::setFrequencies(uint8_t nbFreqs, const double frequenciesMhz[3]) {
  auto guard = device_->lock();
  if (const int64_t status = checkFrequencies(nbFreqs, frequenciesMhz)) return status;
  return withStreamStopped([&] { return applyFrequencies(nbFreqs, frequenciesMhz); });
}

int64_t QuillfinSensor::setOrientation(uint8_t orientation) {
  auto guard = device_->lock();
  if (orientation > 3) {
    return hexLinkPrint("[Error][Quillfin]: orientation is out of range ([0x%02x:0x%02x]), got 0x%02x", 0, 3,
                        orientation);
  }
  return withStreamStopped([&] {
    if (const int64_t status = write(reg("STREAM_STATICS.ORIENTATION"), orientation)) return status;
    return statusCheck();
  });
}

int64_t QuillfinSensor::setPhasePattern(uint8_t phaseStart0, uint8_t phaseStart1, uint8_t phaseStart2,
                                        uint8_t pattern, const uint8_t colOffsets[6]) {
  auto guard = device_->lock();
  if (const int64_t status = checkPhasePattern(phaseStart0, phaseStart1, phaseStart2, pattern, colOffsets)) {
    return status;
  }
  // The lambda captures by reference, which holds here because withStreamStopped() runs it before
  // returning and does not keep it.
  return withStreamStopped(
      [&] { return applyPhasePattern(phaseStart0, phaseStart1, phaseStart2, pattern, colOffsets); });
}

int64_t QuillfinSensor::setPhasePatternPacked(const QuillfinPhasePattern& record) {
  return setPhasePattern(record.phaseStart[0], record.phaseStart[1], record.phaseStart[2], record.pattern,
                         record.colPhaseOffset);
}

int64_t QuillfinSensor::setVideoMode(const QuillfinVideoMode& mode) {
  auto guard = device_->lock();
  const uint8_t videoMode = mode.videoMode;
  if (videoMode != 1 && videoMode != 2 && videoMode != 16 && videoMode != 17) {
    return hexLinkPrint("[Error][Quillfin]: VideoMode is invalid, got 0x%.8X", static_cast<unsigned>(videoMode));
  }
  // Everything the writes below would refuse is refused before the first one.
  if (const int64_t status = checkFrequencies(mode.nbFrequencies, mode.frequenciesMHz)) return status;
  if (const int64_t status = checkExposure(CTX_PARAM_EXPOSURE_LONG, mode.exposureLongMs)) return status;
  if (const int64_t status = checkExposure(CTX_PARAM_EXPOSURE_SHORT, mode.exposureShortMs)) return status;
  const uint8_t raw[][2] = {{CTX_PARAM_GLOBAL_PHASE_OFFSET, mode.globalPhaseOffset},
                            {CTX_PARAM_LVDS_DUTY_CYCLE_RISE, mode.lvdsDutyCycleRise},
                            {CTX_PARAM_LVDS_DUTY_CYCLE_FALL, mode.lvdsDutyCycleFall},
                            {CTX_PARAM_LVDS_PHASE_OFFSET, mode.lvdsPhaseOffset}};
  for (const auto& [parameter, value] : raw) {
    if (const int64_t status = checkRawParameter(parameter, value)) return status;
  }
  Timing timing;
  uint16_t lengths[3] = {};
  // Timing is read once, ahead of the stop, and serves both the frame lengths and the exposure
  // conversion in applyVideoMode().
  if (const int64_t status = readTiming(&timing)) return status;
  if (const int64_t status = frameLengths(mode.nbFrequencies, mode.frameRate, timing, lengths)) return status;
  return withStreamStopped([&] { return applyVideoMode(mode, timing, lengths); });
}

int64_t QuillfinSensor::setProfile(uint8_t profile) {
  struct Profile {
    uint8_t nbFreqs;
    double secondMhz, thirdMhz;
    double fps;
  };
  // Indexed by profile number minus one. The first frequency is 200 MHz for each profile and is
  // set below. A 0 marks a frequency the profile does not use; it passes the 15 MHz minimum
  // because checkFrequencies() stops at nbFreqs.
  static const Profile kProfiles[8] = {
      {1, 0, 0, 30.0},
      {2, 166.666667, 0, 15.0},
      {3, 177.777778, 133.333333, 10.0},
      {2, 166.666667, 0, 30.0},
      {3, 177.777778, 133.333333, 23.0},
      {3, 185.714286, 157.142857, 10.0},
      {3, 177.777778, 133.333333, 15.0},
      {3, 177.777778, 133.333333, 20.0},
  };
  auto guard = device_->lock();
  if (profile < 1 || profile > 8) return hexLinkPrint("[Error][Quillfin]: invalid profile to set, got %d", profile);
  const Profile& p = kProfiles[profile - 1];
  QuillfinVideoMode mode{};
  mode.videoMode = 16;
  mode.nbFrequencies = p.nbFreqs;
  mode.frequenciesMHz[0] = 200.0;
  mode.frequenciesMHz[1] = p.secondMhz;
  mode.frequenciesMHz[2] = p.thirdMhz;
  mode.frameRate = p.fps;
  mode.exposureLongMs = 0.35;
  mode.exposureShortMs = kProfileShortExposureMs;
  mode.globalPhaseOffset = 1;
  mode.lvdsDutyCycleRise = 0;
  mode.lvdsDutyCycleFall = 12;
  mode.lvdsPhaseOffset = 0;

  if (const int64_t status = write(reg("STREAM_STATICS.OIF_CTRL.DATALANE_NB"), 4)) return status;
  if (const int64_t status = write(reg("CLOCK_SETTINGS.MIPI_CLK_TARGET"), 1250000000)) return status;
  if (const int64_t status = write(reg("DBG.BYPASS_CTRL.MOTION_BLUR_OPTIM"), 0)) return status;
  // This call and the one after it each stop and restart a running stream, so applying a profile
  // interrupts it twice. The lock held since the top keeps other threads from changing settings
  // between the two.
  if (const int64_t status = setVideoMode(mode)) return status;
  const uint8_t colOffsets[6] = {0, 2, 4, 6, 8, 10};
  return setPhasePattern(0, 8, 4, 1, colOffsets);
}

// ---- GPIO routing and streaming ------------------------------------------------------

int64_t QuillfinSensor::setGpio1MapWithTx() { return setGpio1Map(96); }

int64_t QuillfinSensor::setGpio1MapNoTx() { return setGpio1Map(32); }

// Stores the routing and then runs the configuration command, returning once that command has
// completed. The two routings used above differ only in bit 6, as 96 - 32 = 64.
int64_t QuillfinSensor::setGpio1Map(uint64_t routing) {
  auto guard = device_->lock();
  if (const int64_t status = write(reg("STREAM_STATICS.SIGNALS_CTRL.GPIO1_MAP"), routing)) return status;
  return command(reg("CMD.STBY.GPIO_CONFIG"));
}

int64_t QuillfinSensor::startStreaming() {
  return switchStreaming(kFsmStandby, "CMD.STREAMING.START_STREAM", kFsmStreaming, "[Quillfin] Streaming ON");
}

int64_t QuillfinSensor::stopStreaming() {
  return switchStreaming(kFsmStreaming, "CMD.STREAMING.STOP_STREAM", kFsmStandby, "[Quillfin] Streaming OFF");
}

int64_t QuillfinSensor::switchStreaming(uint64_t from, const char* commandName, uint64_t to, const char* line) {
  auto guard = device_->lock();
  uint64_t fsm = 0;
  if (const int64_t status = readFsm(&fsm)) return status;
  // The switch is made only from the opposite state, so starting a sensor that already streams is
  // an error. The read before this has already brought streaming_ into line with the sensor,
  // whatever state was found.
  if (fsm != from) return fsmFailure(fsm, from);
  if (const int64_t status = command(reg(commandName))) return status;
  if (waitFor(reg("STATUS_SENSOR.SYSTEM_FSM"), to) != 0) {
    // The state is read again for two reasons: the message should name where the sensor got stuck,
    // and streaming_ must match it, since withStreamStopped() decides from that flag whether to
    // restart.
    if (const int64_t status = readFsm(&fsm)) return status;
    return fsmFailure(fsm, to);
  }
  // Set before the status check, so the flag is right even when the switch worked but a warning
  // makes the call return a failure.
  streaming_ = to == kFsmStreaming;
  printLine(line);
  return statusCheck();
}

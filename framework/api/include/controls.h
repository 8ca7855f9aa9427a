// Typed control values identified by a 32-bit id, the ids, and the sensor's
// control records.
#pragma once

#include <cstdint>

// Sensor controls (camera device).
constexpr int32_t CTRL_ID_VIDEO_MODE = 1;        // QuillfinVideoMode
constexpr int32_t CTRL_ID_EXPOSURE = 2;          // double, ms
constexpr int32_t CTRL_ID_PHASE_PATTERN = 3;     // QuillfinPhasePattern
constexpr int32_t CTRL_ID_ORIENTATION = 4;       // unsigned int
constexpr int32_t CTRL_ID_DARK_CALIBRATION = 5;  // QuillfinDarkCalConfig
constexpr int32_t CTRL_ID_PROFILE = 6;           // unsigned char, sensor mode 1 to 6
// Read only (camera device): why the grabs of the running capture fail,
// std::string; "" while frames come.
constexpr int32_t CTRL_ID_CAPTURE_FAILURE = 7;
// Processing control (int, default 5).
constexpr int32_t CTRL_ID_PROCESSING = 0x1001;
// Pipeline switches (bool, default off).
constexpr int32_t CTRL_ID_AUTO_EXPOSURE = 0x10001;
constexpr int32_t CTRL_ID_IQ_OUTPUT = 0x10002;
constexpr int32_t CTRL_ID_PER_PIXEL_CALIBRATION = 0x10003;

class IControlId {
public:
    int32_t id;

    explicit IControlId(int32_t id) : id(id) {}
    virtual ~IControlId() = default;

protected:
    IControlId(const IControlId&) = default;
    IControlId& operator=(const IControlId&) = default;
};

template <typename T>
class Control : public IControlId {
public:
    T value;

    Control(int32_t id, T value) : IControlId(id), value(value) {}
};

// The control as a Control<T>, or null when it is null or holds another
// value type: receivers look at the id, then read through this.
template <typename T>
Control<T>* controlAs(IControlId* control) {
    return dynamic_cast<Control<T>*>(control);
}
template <typename T>
const Control<T>* controlAs(const IControlId* control) {
    return dynamic_cast<const Control<T>*>(control);
}

// Value of CTRL_ID_VIDEO_MODE.
struct QuillfinVideoMode {
    uint8_t videoMode = 0;      // 1, 2, 16 or 17
    uint8_t nbFrequencies = 0;  // 1 to 3
    double frequenciesMHz[3] = {0.0, 0.0, 0.0};  // one per sensor context
    double frameRate = 0.0;                      // frames per second
    double exposureLongMs = 0.0;
    double exposureShortMs = 0.0;
    uint8_t globalPhaseOffset = 0;
    uint8_t lvdsDutyCycleRise = 0;
    uint8_t lvdsDutyCycleFall = 0;
    uint8_t lvdsPhaseOffset = 0;
};

// Value of CTRL_ID_PHASE_PATTERN: ten bytes, as the sensor driver takes them.
struct QuillfinPhasePattern {
    uint8_t phaseStart[3] = {0, 0, 0};
    uint8_t pattern = 0;
    uint8_t colPhaseOffset[6] = {0, 0, 0, 0, 0, 0};
};
static_assert(sizeof(QuillfinPhasePattern) == 10, "phase-pattern record is 10 bytes");

// Value of CTRL_ID_DARK_CALIBRATION. The sensor takes it as one 32-bit word
// with a 16-bit pedestal, so the record is four bytes wide.
struct QuillfinDarkCalConfig {
    uint8_t mode = 0;
    uint8_t leakyness = 0;
    uint16_t pedestal = 0;

    // Byte 0 mode, byte 1 leakyness, bytes 2 and 3 pedestal.
    uint32_t toWord() const {
        return uint32_t(mode) | (uint32_t(leakyness) << 8) | (uint32_t(pedestal) << 16);
    }
};
static_assert(sizeof(QuillfinDarkCalConfig) == 4, "dark-calibration record is 4 bytes");

// What the pipeline handler reads from the capture platform when it
// configures the processing: the calibration the bring-up loaded and the
// sensor's modulation frequencies and exposure limit.
#pragma once

#include <array>
#include <cstdint>

namespace TofFramework {

// One calibration frequency's values, as the calibration file gives them.
struct FrequencyCalibration {
    double frequencyMhz = 0.0;
    double hwDelayNs = 0.0;
    std::array<double, 6> colDzeroMm{};  // colDzero0Mm to colDzero5Mm
    double driftRxMmPerC = 0.0;
    double driftTxMmPerC = 0.0;
};

struct PlatformCalibration {
    std::array<FrequencyCalibration, 6> groups{};
    double fPix = 0.0;
    double xCenter = 0.0;
    double yCenter = 0.0;
    double alpha = 0.0;
    // The platform's per-pixel map, valid while the platform is up.
    const uint8_t* perPixelMap = nullptr;
    uint16_t mapWidth = 0;
    uint16_t mapHeight = 0;
};

// Implemented over the process-wide capture platform, which exists while the
// camera device is open. Called from the thread that configures the camera.
class CapturePlatformAccess {
public:
    virtual ~CapturePlatformAccess() = default;

    // 0 with the calibration; non-zero when no platform is up.
    virtual int readCalibration(PlatformCalibration* calibration) = 0;
    // 0 with the modulation frequency (MHz) of sensor context 0, 1 or 2 as
    // the sensor holds it; non-zero when it cannot be read.
    virtual int contextFrequencyMhz(int context, double* mhz) = 0;
    // 0 with the sensor's maximum allowed exposure time (ms).
    virtual int maxExposureMs(double* ms) = 0;
};

}  // namespace TofFramework

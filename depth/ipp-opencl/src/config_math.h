// Constants derived from a configuration, kept free of OpenCL so that they can
// be checked against tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipp_config.h"

namespace QX77R4IppOpencl {

struct UnwrapCoefficients {
    float unit = 0;
    int32_t termB = 0;
    int32_t termA = 0;
    int32_t wrapCount = 0;
    float weight0 = 0, weight1 = 0, weight2 = 0;
    float offset1 = 0, offset2 = 0;
    float wrappedRange = 0;
};

struct RangePair {
    float range = 0;  // mm
    int32_t bits = 0;
};

struct NoisePair {
    float phaseVariance = 0;
    float step = 15.0f;
};

struct DerivedConfig {
    std::vector<float> frequencies;
    std::vector<RangePair> ranges;
    std::vector<NoisePair> noise;
    float delayDistance[3] = {0, 0, 0};
    UnwrapCoefficients unwrap;
    int32_t unwrap3Constant = 5;
    float maxRange = 0;  // mm
    int32_t maxRangeBits = 0;
    uint8_t gaussianRadius = 0;
    float binningScale = 1.0f;
};

// Modulation frequencies the sensor can give (its driver accepts 15 to 250 MHz).
constexpr float kMinModulationHz = 15.0e6f;
constexpr float kMaxModulationHz = 250.0e6f;
// Largest unwrap factor k whose derived integers (k (k + 1), k g, (k + 1) h)
// stay within int32.
constexpr int32_t kMaxUnwrapFactor = 46340;

// Derives every constant of a configuration. Returns false with a reason when
// the frequencies cannot give finite, positive constants within their integer
// types: none or more than three, one outside the sensor's range, or a first
// pair that cannot be unwrapped (f0 must lie above f1 and at most 3 f1 above
// it, closer to f1 than an unwrap factor of kMaxUnwrapFactor allows).
bool deriveConfig(const IppConfig& config, DerivedConfig& out, std::string& reason);

float unambiguousRange(const std::vector<float>& frequencies);
// k = floor(f1 / (f0 - f1) + 0.5) of the unwrapping, before its conversion to
// int32 (0 for equal frequencies).
float unwrapFactor(float f0, float f1);
UnwrapCoefficients unwrapCoefficients(float range0, float f0, float f1, float f2);
// Gaussian weights of a (2r+1)^2 window, row-major.
std::vector<float> gaussianTable(uint8_t r);
// What the filter kernel reads: the central (2 x kFilterRadius + 1)^2 weights
// of the radius-r table (the kernel always reaches kFilterRadius).
std::vector<float> filterWeights(uint8_t r);
int64_t binnedMaxValue(uint32_t a, uint32_t b);
int32_t defectSign(int32_t first, int32_t second);
bool isRaw12(int32_t code);
// Input formats of two or three frequencies.
bool isMultiFrequency(const PixelFormat& format);

// Temperature filter of the per-bin phase offsets; it outlives configurations.
struct TemperatureFilter {
    bool firstUse = true;
    float previous1 = 0.0f;
    float previous2 = 0.0f;
    float drift = 0.0f;
};

// The six per-bin phase offsets (radians) that the calibration removes for
// frequency f of a frame: delay path with its temperature drift, the bins'
// path offsets, and the global and column phase offsets.
void computeBinPhaseOffsets(float quad[6], const IppConfig& config, const DerivedConfig& derived,
                            TemperatureFilter& filter, const Metadata& metadata, int f);

// Where a frame's window lies on the sensor and how it is read out.
struct DefectWindow {
    int32_t x = 0, y = 0, width = 0, height = 0;
    uint8_t mirrorRows = 0, mirrorColumns = 0;
    bool operator==(const DefectWindow& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height &&
               mirrorRows == o.mirrorRows && mirrorColumns == o.mirrorColumns;
    }
};

// Defect entries (column, raw row, direction) for one window: pairs are
// (raw row, column) on the sensor, raw row = 2 x pixel row + tap. Each entry
// lands where the readout holds the pixel (the correction kernel subtracts the
// window offset again) with the direction of a same-tap row inside the window;
// entries outside the window get direction 0 and are skipped.
void mapDefectEntries(const std::vector<std::pair<int32_t, int32_t>>& pairs, const DefectWindow& window,
                      int32_t* entries);

// Smallest radius of the Gaussian table: the filter kernel always reaches 2.
constexpr uint8_t kFilterRadius = 2;

}  // namespace QX77R4IppOpencl

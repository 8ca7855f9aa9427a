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

// Derives every constant of a configuration. Returns false with a reason when
// the frequencies cannot give finite ranges (none, more than three, zero or
// negative, equal frequencies where they are unwrapped against each other).
bool deriveConfig(const IppConfig& config, DerivedConfig& out, std::string& reason);

float unambiguousRange(const std::vector<float>& frequencies);
UnwrapCoefficients unwrapCoefficients(float range0, float f0, float f1, float f2);
// Gaussian weights of a (2r+1)^2 window, row-major.
std::vector<float> gaussianTable(uint8_t r);
int64_t binnedMaxValue(uint32_t a, uint32_t b);
int32_t defectSign(int32_t first, int32_t second);
bool isRaw12(int32_t code);

// Smallest radius of the Gaussian table: the filter kernel always reaches 2.
constexpr uint8_t kFilterRadius = 2;

}  // namespace QX77R4IppOpencl

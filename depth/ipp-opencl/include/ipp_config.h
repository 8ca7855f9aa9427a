// Configuration record of the depth-processing library.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipp_types.h"

namespace QX77R4IppOpencl {

struct StreamFormat {
    std::string name;
    PixelFormat format;
    Size size;
};

struct IppConfig {
    StreamFormat input;                 // raw input, codes 0 to 5, status lines included
    std::vector<StreamFormat> outputs;  // each named after one of the six output images
    std::vector<std::pair<int32_t, int32_t>> defectPixels;
    std::vector<float> frequencies;  // Hz, one to three
    int16_t tapPhaseStep = 0;
    std::vector<int16_t> tapPhases;
    std::vector<float> frequencyDelays;             // ns per frequency
    std::vector<std::vector<double>> columnOffsets;  // mm, six per frequency
    std::vector<float> temperatureDrift1;           // mm per degree
    std::vector<float> temperatureDrift2;
    uint32_t skipBinning = 0;
    float binningX = 0.0f;
    float binningY = 0.0f;
    uint8_t filterSize = 0;
    float opticalCenterX = 0.0f;
    float opticalCenterY = 0.0f;
    float lensParameter1 = 0.0f;
    float lensParameter2 = 0.0f;
    uint8_t statisticsEnabled = 0;
    uint8_t perPixelMapGiven = 0;
    uint8_t iqOutputsExternal = 0;
    uint32_t reserved1 = 0;
    uint32_t reserved2 = 0;
    float referenceTemperature1 = 0.0f;
    float referenceTemperature2 = 0.0f;
    float temperature1Min = -20.0f;
    float temperature2Min = -20.0f;
    float temperature1Max = 120.0f;
    float temperature2Max = 120.0f;
    float temperature1Smoothing = 0.0f;
    float temperature2Smoothing = 0.0f;
    float driftStabilityThreshold = 1.0f;
    // From alignedAlloc; configure takes it over and frees it.
    void* perPixelMap = nullptr;
    int32_t perPixelMapSize = 0;
};

}  // namespace QX77R4IppOpencl

// The record a pipeline handler fills and the processing takes at configuration.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "stream.h"

namespace TofFramework {

struct ProcessingConfiguration {
    std::vector<Stream::StreamFormatInfo> inputs;   // the first entry is the raw input
    std::vector<Stream::StreamFormatInfo> outputs;  // one per output stream
    std::vector<std::pair<int32_t, int32_t>> defectPixels;
    std::vector<float> frequencies;  // Hz, one per sensor context
    int16_t tapPhaseStep = 0;
    std::vector<int16_t> tapPhases;
    std::vector<float> frequencyDelays;
    std::vector<std::vector<double>> columnOffsets;  // one list per frequency
    std::vector<float> temperatureDrift1;
    std::vector<float> temperatureDrift2;
    int32_t downscaling = 0;  // must be 0
    float binningX = 0.0f;
    float binningY = 0.0f;
    uint8_t filterSize = 0;
    float opticalCenterX = 0.0f;
    float opticalCenterY = 0.0f;
    float lensParameter1 = 0.0f;
    float lensParameter2 = 0.0f;
    const uint8_t* perPixelMap = nullptr;  // not owned; read when perPixelMapGiven is set
    int32_t perPixelMapSize = 0;           // bytes
    uint8_t statisticsEnabled = 0;
    uint8_t perPixelMapGiven = 0;
    uint8_t iqOutputsExternal = 0;
};

}  // namespace TofFramework

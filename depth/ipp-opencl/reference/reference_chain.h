// Plain single-threaded C++ version of the per-frame kernel chain, step for
// step and kernel for kernel in float, with the images laid out as the buffer
// variant lays them out. The tests hold the OpenCL chain to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "config_math.h"
#include "ipp_config.h"

namespace QX77R4IppReference {

using QX77R4IppOpencl::IppConfig;
using QX77R4IppOpencl::Metadata;

struct ReferenceOutputs {
    uint64_t width = 0, height = 0;              // O x P
    std::vector<float> amplitude, confidence, ambient;
    std::vector<float> inphase[3], quadrature[3];  // window size, per frequency
    std::vector<uint8_t> depth;                    // O x P samples of the depth format
    std::vector<float> radial;                     // the sequence's radial depth, mm (-1 invalid)
    Metadata metadata;
};

class ReferenceChain {
public:
    // Takes the same record as the library; the per-pixel map is copied, not
    // taken over. 0, or 22 for a configuration the library refuses too.
    int configure(const IppConfig& config);
    // One raw sub-frame (buffer + offset, its size) with its decoded metadata.
    // 0 or 22; complete() tells that it ended a sequence.
    int process(const uint8_t* frame, size_t bytes, const Metadata& metadata);
    bool complete() const { return complete_; }
    const ReferenceOutputs& outputs() const { return out_; }

private:
    using Image = std::vector<float>;

    IppConfig config_;
    QX77R4IppOpencl::DerivedConfig derived_;
    QX77R4IppOpencl::TemperatureFilter temperature_;
    uint64_t inWidth_ = 0, inHeight_ = 0, bytesPerLine_ = 0, pixelLines_ = 0;
    int depthCode_ = -1, depthBytes_ = 0;
    Image ppix_[3];
    std::vector<float> gaussian_;
    std::vector<uint16_t> raw16_;
    Image temp_[7];  // Temp1 to Temp7
    std::vector<int16_t> depth16_;
    Image depthF_[3];
    Image iq_[6];
    Image amplitude_, confidence_, ambient_, sigma_;
    float quad_[6] = {};
    bool complete_ = false;
    ReferenceOutputs out_;
};

}  // namespace QX77R4IppReference

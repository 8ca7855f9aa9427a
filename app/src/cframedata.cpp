/*
 * Takes over a frame's image buffers, frees them with the frame, and tells from the state bits
 * when the frame may be purged.
 */
#include "cframedata.h"

#include <aligned_memory.h>

#include <utility>

using QX77R4IppOpencl::alignedFree;

CFrameData::CFrameData() = default;

CFrameData::CFrameData(uint16_t* depthImage, float* ambientImage, float* amplitudeImage,
                       float* confidenceImage, int32_t samples,
                       QVector<CSensorBufferData> sensor, QVector<float*> inphase,
                       QVector<float*> quadrature)
    : depth(depthImage),
      ambient(ambientImage),
      amplitude(amplitudeImage),
      confidence(confidenceImage),
      sampleCount(samples),
      sensorBuffers(std::move(sensor)),
      inphaseBuffers(std::move(inphase)),
      quadratureBuffers(std::move(quadrature)) {}

CFrameData::~CFrameData() {
    alignedFree(depth);
    alignedFree(amplitude);
    alignedFree(confidence);
    alignedFree(ambient);
    // The vectors free only their own storage, not the buffers their elements point to.
    for (const CSensorBufferData& b : sensorBuffers) alignedFree(b.data);
    for (float* p : inphaseBuffers) alignedFree(p);
    for (float* p : quadratureBuffers) alignedFree(p);
}

bool CFrameData::isPurgeable() const {
    const uint32_t s = state.load(std::memory_order_acquire);
    // Both tests use one snapshot of the bits: 0x50 (done, recording requested) gives false, 0xD0
    // with FRAME_RECORDED added gives true.
    if ((s & FRAME_RECORD_REQUESTED) && !(s & FRAME_RECORDED)) return false;
    return (s & (FRAME_SKIPPED | FRAME_DONE)) != 0;
}

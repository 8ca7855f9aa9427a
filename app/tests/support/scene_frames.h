// Frames for the scene's tests and benchmark, built as the capture thread
// builds them: aligned images owned by the frame, metadata of a live frame.
#pragma once

#include <aligned_memory.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "cframedata.h"

// w x h pixels (sampleCount samples per image, w x h unless given); depth 0,
// confidence 100, ambient and amplitude 0; z-compensated with the centre of
// the image, focal length 788, scales 1 and a full scale of 6 m.
inline std::unique_ptr<CFrameData> makeFrame(int w, int h, int sampleCount = -1) {
    using QX77R4IppOpencl::alignedAlloc;
    const int n = sampleCount < 0 ? w * h : sampleCount;
    const uint64_t count = uint64_t(std::max(n, 1));
    auto* depth = static_cast<uint16_t*>(alignedAlloc(count * 2, 64));
    auto* ambient = static_cast<float*>(alignedAlloc(count * 4, 64));
    auto* amplitude = static_cast<float*>(alignedAlloc(count * 4, 64));
    auto* confidence = static_cast<float*>(alignedAlloc(count * 4, 64));
    std::fill(depth, depth + count, uint16_t(0));
    std::fill(ambient, ambient + count, 0.0f);
    std::fill(amplitude, amplitude + count, 0.0f);
    std::fill(confidence, confidence + count, 100.0f);
    auto frame = std::make_unique<CFrameData>(depth, ambient, amplitude, confidence, n);
    frame->width = frame->imageWidth = w;
    frame->height = frame->imageHeight = h;
    frame->isZCompensated = true;
    frame->dmax_mm = 6000;
    frame->xCenter = w * 0.5f;
    frame->yCenter = h * 0.5f;
    frame->focal = 788;
    frame->xScale = frame->yScale = 1;
    return frame;
}

// A scene-like frame: a tilted floor of depths from 0.4 to 5.8 m with a ripple,
// a few pixels without depth or below the confidence threshold, and ambient
// and amplitude images. seed shifts the ripple from frame to frame.
inline std::unique_ptr<CFrameData> makeSceneFrame(int w, int h, int seed = 0) {
    auto frame = makeFrame(w, h);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const int i = r * w + c;
            const double ripple = 0.2 * std::sin((c + seed * 7) * 0.05) * std::cos(r * 0.03);
            const double metres = 0.4 + 5.4 * r / std::max(h - 1, 1) + ripple;
            frame->depth[i] = (i % 97 == 0) ? 0 : uint16_t(std::clamp(metres, 0.0, 6.5) * 1000);
            frame->confidence[i] = (i % 89 == 0) ? 1.0f : 50.0f;
            frame->ambient[i] = float((c * 13 + r * 7) % 2048);
            frame->amplitude[i] = float((c * 5 + r * 11) % 1024);
        }
    }
    return frame;
}

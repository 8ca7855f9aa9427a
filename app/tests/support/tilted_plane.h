// A flat surface seen by the camera, tilted away from it: the top row lies
// nearest and each row below a little farther, as a floor in front of the
// camera looks. A frame of the kind the capture thread hands to the scene.
#pragma once

#include <memory>

#include "scene_frames.h"

namespace OvidexTesting {

// w x h pixels from nearMetres (top row) to farMetres (bottom row), every
// pixel valid (confidence 100).
inline std::unique_ptr<CFrameData> tiltedPlaneFrame(int w, int h, double nearMetres, double farMetres) {
    auto frame = makeFrame(w, h);
    for (int r = 0; r < h; ++r) {
        const double metres = nearMetres + (farMetres - nearMetres) * r / std::max(h - 1, 1);
        std::fill(frame->depth + r * w, frame->depth + (r + 1) * w, uint16_t(metres * 1000 + 0.5));
    }
    return frame;
}

}  // namespace OvidexTesting

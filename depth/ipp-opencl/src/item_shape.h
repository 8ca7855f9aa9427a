// How the buffer variant of a kernel splits its image into work items: the
// host's launches and the kernel tests use this one table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "opencl_handler.h"

namespace QX77R4IppOpencl {

// The chunked kernels take `pixels` of a row per item (VW in the kernels; the
// unpacking UNPACK_PAIRS pixel pairs, the spike correction SPIKE_PIXELS, the
// flying pixels FLYING_CHUNKS chunks of VW, kWholeRow the whole row as one
// loop) and `rows` rows of their chunk (FILTER_ROWS_PER_ITEM), the first item
// starting `lead` rows above the image (FILTER_LEAD_ROWS): they are launched
// over the chunks, the row length and the height as the offsets of a third
// and the second dimension. Any other kernel runs one item per pixel.
constexpr size_t kWholeRow = SIZE_MAX;
struct ItemShape {
    int kernel;
    size_t pixels;
    size_t rows;
    size_t lead;
};
constexpr ItemShape kItemShapes[] = {
    {kUnpackRaw12, 128, 1, 0},
    {kTanofDefcor, 64, 1, 0},
    {kDefcor, 32, 1, 0},
    {kPhaseUnwrap3, 8, 1, 0},
    {kSumReduction, kWholeRow, 1, 0},
    {kTanofFilter, 8, 16, 14},
    {kBinSubtraction, kWholeRow, 1, 0},
    {kBinSubtractionInvert, kWholeRow, 1, 0},
    {kAmbient, kWholeRow, 1, 0},
    {kCalibration, kWholeRow, 1, 0},
    {kConfidence, kWholeRow, 1, 0},
    {kTanofSigmaIQ, kWholeRow, 1, 0},
    {kAmplitude, kWholeRow, 1, 0},
    {kZ2Sigma2, kWholeRow, 1, 0},
};

inline const ItemShape* itemShapeOf(int kernel) {
    for (const ItemShape& s : kItemShapes)
        if (s.kernel == kernel) return &s;
    return nullptr;
}

// The 3-D launch of a chunked kernel whose pixel launch is sizes[0] x
// sizes[1]: sizes and offsets made the items' (offsets start at 0).
inline void chunkedLaunch(const ItemShape& shape, size_t sizes[3], size_t offsets[3]) {
    offsets[2] = sizes[0];
    sizes[0] = shape.pixels == kWholeRow ? 1 : (sizes[0] + shape.pixels - 1) / shape.pixels;
    if (shape.rows > 1) {
        offsets[1] = sizes[1];
        sizes[1] = (sizes[1] + shape.lead + shape.rows - 1) / shape.rows;
    }
}

}  // namespace QX77R4IppOpencl

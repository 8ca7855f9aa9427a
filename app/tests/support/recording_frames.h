// Frames with known images and metadata for the recording tests and the
// recording benchmark.
#pragma once

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdint>

#include "aligned_memory.h"
#include "cframedata.h"
#include "wait_for.h"

namespace RecordingTesting {

// Sample i of a frame made with `seed`: distinct between neighbours, between
// images and between seeds, and exact in every file format.
inline uint16_t depthSample(int64_t i, int seed) { return uint16_t((i * 37 + seed * 1000) % 8192); }
inline float floatSample(int64_t i, int seed, int image) {
    return float(i % 4096) * 0.25f + float(seed) * 16.0f - float(image) * 2048.0f;
}

template <typename T>
T* alignedImage(int64_t samples) {
    auto* p = static_cast<T*>(QX77R4IppOpencl::alignedAlloc(uint64_t(samples) * sizeof(T), 64));
    std::fill(p, p + samples, T(0));
    return p;
}

// The metadata every test frame carries; values that survive the header's
// number formats unchanged.
inline void setTestMetadata(CFrameData& f) {
    f.orientation = 2;
    f.temperature = -7;
    f.isZCompensated = true;
    f.dmax_mm = 4496.887f;
    f.xCenter = 150.5f;
    f.yCenter = 201.25f;
    f.focal = 250.125f;
    f.alpha = 1.25e-7f;
    f.xScale = 2.0f;
    f.yScale = 2.0f;
    f.exposure = 0.35f;
}

// A frame of width x height samples as the queue hands it to the recording
// (image size set), with `iqBuffers` in-phase and as many quadrature buffers.
inline CFrameData* patternFrame(int width, int height, int seed, int iqBuffers = 0) {
    const int64_t n = int64_t(width) * height;
    auto* depth = alignedImage<uint16_t>(n);
    float* images[3];
    for (int k = 0; k < 3; ++k) images[k] = alignedImage<float>(n);
    for (int64_t i = 0; i < n; ++i) {
        depth[i] = depthSample(i, seed);
        for (int k = 0; k < 3; ++k) images[k][i] = floatSample(i, seed, k);
    }
    QVector<float*> inphase, quadrature;
    for (int b = 0; b < iqBuffers; ++b) {
        inphase << alignedImage<float>(n);
        quadrature << alignedImage<float>(n);
        for (int64_t i = 0; i < n; ++i) {
            inphase.back()[i] = floatSample(i, seed, 3 + b);
            quadrature.back()[i] = floatSample(i, seed, 6 + b);
        }
    }
    auto* f = new CFrameData(depth, images[0], images[1], images[2], int32_t(n), {}, inphase,
                             quadrature);
    if (iqBuffers) f->iqSampleCount = int32_t(n);
    setTestMetadata(*f);
    f->width = f->imageWidth = width;
    f->height = f->imageHeight = height;
    f->serial = seed;
    f->DurationInMs = 16;
    return f;
}

using OvidexTesting::waitFor;

inline QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

}  // namespace RecordingTesting

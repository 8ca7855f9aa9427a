// What the depth processing benchmarks feed: two depth frames of a noisy box
// before a wall rendered at a profile's frequencies, in aligned blocks, and
// the chain settings that go with them (nothing to correct, the generator's
// lens).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "aligned_memory.h"
#include "framegen.h"
#include "operating_profiles.h"

namespace benchcommon {

struct Block {
    void* p;
    size_t bytes;
    Block(size_t n, uint64_t alignment) : p(QX77R4IppOpencl::alignedAlloc(n, alignment)), bytes(n) {}
    ~Block() { QX77R4IppOpencl::alignedFree(p); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
};

// Sub-frames of two depth frames in sensor order, to be fed in turn.
inline std::vector<std::unique_ptr<Block>> renderDepthFrames(const Profile& p, uint64_t alignment) {
    namespace fg = qzr::framegen;
    fg::SensorSettings settings;
    settings.windowWidth = kWidth;
    settings.windowHeight = kHeight;
    settings.frequencies = p.frequencies;
    for (int f = 0; f < 3; ++f) settings.modulationHz[f] = p.hz[f];
    fg::Scene scene;
    scene.planes.push_back(fg::Plane::wall(2500.0, 0.6));
    fg::Box box;
    box.min[0] = -300, box.min[1] = -200, box.min[2] = 1200;
    box.max[0] = 300, box.max[1] = 200, box.max[2] = 1600;
    scene.boxes.push_back(box);
    fg::FrameGenerator gen(settings, scene);
    gen.setNoise(true, 3);
    fg::SubFrameSequencer sensor(p.frequencies, 100);
    std::vector<std::unique_ptr<Block>> raw;
    for (int i = 0; i < 2 * 3 * p.frequencies; ++i) {
        raw.push_back(std::make_unique<Block>(gen.frameBytes(), alignment));
        gen.render(sensor.next(), static_cast<uint8_t*>(raw.back()->p), gen.frameBytes());
    }
    return raw;
}

// The chain settings for the rendered frames, into the depth library's or the
// framework's configuration (their fields share names).
template <typename Config>
void setChainSettings(Config& c, const Profile& p) {
    for (int f = 0; f < p.frequencies; ++f) {
        c.frequencies.push_back(float(p.hz[f]));
        c.columnOffsets.emplace_back(6, 0.0);
        c.temperatureDrift1.push_back(0.0f);
        c.temperatureDrift2.push_back(0.0f);
    }
    c.binningX = c.binningY = 1.0f;
    c.filterSize = 5;
    c.opticalCenterX = 300.0f;
    c.opticalCenterY = 402.0f;
    c.lensParameter1 = 500.0f;
    c.statisticsEnabled = 1;
}

}  // namespace benchcommon

// Automatic exposure steps, bit for bit against values worked out apart in
// IEEE single precision (each operation rounded to float, the double steps in
// double), so a change of precision or of operation order shows.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "exposure_regulation.h"

using TofFramework::ExposureRegulation;

namespace {

// One step: measurement, exposure given, exposure returned, filtered
// measurement and relative change recorded.
struct Step {
    float m, e, result, filtered, correction;
};

struct Case {
    const char* name;
    std::function<void(ExposureRegulation&)> setup;  // after reset
    std::vector<Step> steps;                         // from a reset block, maximum 100
};

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(ExposureRegulation, StepsMatchTheTableBitForBit) {
    const Case cases[] = {
        // 27 at 10 ms: dead band
        {"on target", nullptr,
         {{0x1.bp+4f, 0x1.4p+3f, 0x1.4p+3f, 0x1.59999ap+0f, 0.0f}}},
        // 54: filtered 2.7 is on the other side
        {"first step above", nullptr,
         {{0x1.bp+5f, 0x1.4p+3f, 0x1.4p+3f, 0x1.59999ap+1f, 0.0f}}},
        // 13.5: half way up, x 1.5
        {"below", nullptr,
         {{0x1.bp+3f, 0x1.4p+3f, 0x1.ep+3f, 0x1.59999ap-1f, 0x1p-1f}}},
        // nothing measured: x 9
        {"dark", nullptr,
         {{0.0f, 0x1.4p+3f, 0x1.68p+6f, 0.0f, 0x1p+3f}}},
        // x 9 from 20 ms: cut to 100
        {"dark clamped", nullptr,
         {{0.0f, 0x1.4p+4f, 0x1.9p+6f, 0.0f, 0x1p+3f}}},
        // filtered 500: x 1/9
        {"far above", nullptr,
         {{0x1.388p+13f, 0x1.2p+3f, 0x1.fffffep-1f, 0x1.f4p+8f, -0x1.c71c72p-1f}}},
        // filtered 50 is closer: r = 0.54
        {"moderately above", nullptr,
         {{0x1.f4p+9f, 0x1.4p+3f, 0x1.c0d4c8p+2f, 0x1.9p+5f, -0x1.31decp-2f}}},
        // target 54
        {"offset one stop", [](ExposureRegulation& r) { r.offsets[0] = 1.0f; },
         {{0x1.bp+3f, 0x1.4p+3f, 0x1.9p+4f, 0x1.59999ap-1f, 0x1.8p+0f}}},
        // 10 stops clamped to 4: target 432 cut to 100
        {"offset clamped", [](ExposureRegulation& r) { r.offsets[2] = 10.0f; },
         {{0x1.9p+5f, 0x1.4p+3f, 0x1.ep+3f, 0x1.4p+1f, 0x1p-1f}}},
        // filtered rises 5 % of the way per step; once past 27 the exposure falls
        {"constant 54", nullptr,
         {{0x1.bp+5f, 0x1.4p+3f, 0x1.4p+3f, 0x1.59999ap+1f, 0.0f},
          {0x1.bp+5f, 0x1.4p+3f, 0x1.4p+3f, 0x1.50f5c4p+2f, 0.0f},
          {0x1.bp+5f, 0x1.4p+3f, 0x1.4p+3f, 0x1.ece97cp+2f, 0.0f},
          {0x1.bp+5f, 0x1.4p+3f, 0x1.4p+3f, 0x1.408882p+3f, 0.0f},
          {0x1.bp+5f, 0x1.4p+3f, 0x1.4p+3f, 0x1.86e816p+3f, 0.0f},
          {0x1.bp+5f, 0x1.4p+3f, 0x1.4p+3f, 0x1.c9c2e2p+3f, 0.0f},
          {0x1.bp+5f, 0x1.4p+3f, 0x1.4p+3f, 0x1.04a2f8p+4f, 0.0f},
          {0x1.bp+5f, 0x1.4p+3f, 0x1.4p+3f, 0x1.22ce06p+4f, 0.0f},
          {0x1.bp+5f, 0x1.4p+3f, 0x1.4p+3f, 0x1.3f76ecp+4f, 0.0f},
          {0x1.bp+5f, 0x1.4p+3f, 0x1.4p+3f, 0x1.5ab0fap+4f, 0.0f},
          {0x1.bp+5f, 0x1.4p+3f, 0x1.4p+3f, 0x1.748e88p+4f, 0.0f},
          {0x1.bp+5f, 0x1.4p+3f, 0x1.4p+3f, 0x1.8d2102p+4f, 0.0f},
          {0x1.bp+5f, 0x1.4p+3f, 0x1.4p+3f, 0x1.a478f6p+4f, 0.0f},
          {0x1.bp+5f, 0x1.4p+3f, 0x1.3c1aap+3f, 0x1.baa61cp+4f, -0x1.8ef38p-7f},
          {0x1.bp+5f, 0x1.3c1aap+3f, 0x1.30e93cp+3f, 0x1.cfb768p+4f, -0x1.22120cp-5f},
          {0x1.bp+5f, 0x1.30e93cp+3f, 0x1.1fafb2p+3f, 0x1.e3bb0ap+4f, -0x1.cec66cp-5f},
          {0x1.bp+5f, 0x1.1fafb2p+3f, 0x1.09e9d4p+3f, 0x1.f6be7cp+4f, -0x1.35ff36p-4f},
          {0x1.bp+5f, 0x1.09e9d4p+3f, 0x1.e241f2p+2f, 0x1.046748p+5f, -0x1.7dc516p-4f}}},
    };
    for (const Case& c : cases) {
        ExposureRegulation regulation;
        if (c.setup) c.setup(regulation);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            const float result = regulation.step(s.m, s.e, 100.0f);
            EXPECT_TRUE(sameBits(result, s.result)) << c.name << " step " << i << ": " << result << " != " << s.result;
            EXPECT_TRUE(sameBits(regulation.filtered, s.filtered)) << c.name << " step " << i;
            EXPECT_TRUE(sameBits(regulation.correction, s.correction)) << c.name << " step " << i;
            EXPECT_TRUE(sameBits(regulation.lastMeasurement, s.m)) << c.name << " step " << i;
            EXPECT_TRUE(sameBits(regulation.gain, 0.05f)) << c.name << " step " << i;
        }
    }
}

TEST(ExposureRegulation, SettledTestsAndTheBand) {
    ExposureRegulation on;
    EXPECT_EQ(on.step(27.0f, 10.0f, 100.0f), 10.0f);
    EXPECT_TRUE(on.inTolerance);
    EXPECT_TRUE(on.inBand);
    EXPECT_TRUE(on.settled);
    EXPECT_EQ(on.effectiveTarget, 27.0f);

    ExposureRegulation off;
    EXPECT_EQ(off.step(30.0f, 10.0f, 100.0f), 10.0f);  // F far below the target: other side
    EXPECT_FALSE(off.inTolerance);
    EXPECT_FALSE(off.inBand);
    EXPECT_FALSE(off.settled);
}

TEST(ExposureRegulation, DisabledAndResetBlocks) {
    ExposureRegulation regulation;
    regulation.enabled = false;
    EXPECT_EQ(regulation.step(0.0f, 12.5f, 100.0f), 12.5f);
    EXPECT_EQ(regulation.filtered, 0.0f);  // the block is left alone

    regulation.reset();
    EXPECT_TRUE(regulation.enabled);
    regulation.step(54.0f, 10.0f, 100.0f);
    regulation.reset();
    EXPECT_EQ(regulation.filtered, 0.0f);
    EXPECT_EQ(regulation.gain, 0.0f);
    EXPECT_EQ(regulation.target, 27.0f);
}

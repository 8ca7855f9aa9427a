/*
 * Feeds sensor setups into deriveConfig and checks the constants it derives for distance ranges,
 * phase unwrapping, noise and filtering. configWith builds a baseline IppConfig from a pixel
 * format and modulation frequencies, and deriveConfig then fills a DerivedConfig and returns true,
 * or returns false with a reason. The tests go from worked values through refused and borderline
 * frequencies to surplus entries, then call the small helper functions directly. The frequency
 * tables hold Hz and the derived ranges are in millimetres.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "cl_util.h"
#include "config_math.h"

using namespace QX77R4IppOpencl;

namespace {

// Filter size 5 and binning 1 are the neutral baseline: they give radius 2 and scale 1, so a test
// that varies one of them changes it on the returned copy.
IppConfig configWith(const PixelFormat& input, std::vector<float> frequencies) {
    IppConfig c;
    c.input = {"Raw", input, W600xH1614};
    c.frequencies = std::move(frequencies);
    c.filterSize = 5;
    c.binningX = c.binningY = 1.0f;
    return c;
}

}  // namespace

TEST(IppConfigMath, DerivedConstantsTable) {
    struct Case {
        const char* what;
        const PixelFormat& input;
        std::vector<float> frequencies;
        float range0;
        // Bits needed to hold the range in whole millimetres: 749.48 needs 10, as 2^10 = 1024, and
        // 3747.41 needs 12, as 2^12 = 4096.
        int32_t bits0;
        // Depends on the whole frequency set. With 200 and 160 MHz it is c / (2 x 40 MHz), about
        // 3747 mm. When the two largest are equal there is no difference to divide by, and the
        // result is 6000.
        float maxRange;
        int32_t maxRangeBits;
        // k is the second frequency over the first minus the second, rounded: 160 / (200 - 160) =
        // 4, which gives 20 wraps. A single frequency has nothing to unwrap, so its k and terms
        // are 0.
        int32_t k;  // wrap count = k (k + 1)
        // termA is k squared and termB is k + 1, so k = 4 gives 16 and 5.
        int32_t termA, termB;
        // unit is the first range over k, 749.48 / 4 = 187.37, and wrappedRange is unit times the
        // wrap count, 187.37 x 20 = 3747.4. With one frequency, unit is 0 and wrappedRange is the
        // plain range.
        float unit, wrappedRange;
    } cases[] = {
        {"one frequency", MFM_1F_3D_RAW12, {200e6f}, 749.48f, 10, 749.48f, 10, 0, 0, 0, 0.0f, 749.48f},
        {"two frequencies", MFM_2F_3D_RAW12, {200e6f, 160e6f}, 749.48f, 10, 3747.41f, 12, 4, 16, 5,
         187.37f, 3747.41f},
        {"three frequencies", MFM_3F_3D_RAW12, {200e6f, 177.78e6f, 133.33e6f}, 749.48f, 10,
         6746.3f, 13, 8, 64, 9, 93.685f, 6745.33f},
        {"equal largest", MFM_3F_3D_RAW16P, {200e6f, 160e6f, 200e6f}, 749.48f, 10, 6000.0f, 13, 4, 16,
         5, 187.37f, 3747.41f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DerivedConfig d;
        std::string reason;
        // An ASSERT ends the whole test, not just this row, because the checks below would read
        // constants that were not derived.
        ASSERT_TRUE(deriveConfig(configWith(c.input, c.frequencies), d, reason)) << reason;
        ASSERT_EQ(d.ranges.size(), c.frequencies.size());
        EXPECT_NEAR(d.ranges[0].range, c.range0, 0.01);
        EXPECT_EQ(d.ranges[0].bits, c.bits0);
        // Looser than the wrappedRange check: the two come from different formulas and differ by
        // about 1 mm for three frequencies, 6746.3 against 6745.33.
        EXPECT_NEAR(d.maxRange, c.maxRange, 1.0);
        EXPECT_EQ(d.maxRangeBits, c.maxRangeBits);
        EXPECT_EQ(d.unwrap.wrapCount, c.k * (c.k + 1));
        EXPECT_EQ(d.unwrap.termA, c.termA);
        EXPECT_EQ(d.unwrap.termB, c.termB);
        EXPECT_NEAR(d.unwrap.unit, c.unit, 0.01);
        EXPECT_NEAR(d.unwrap.wrappedRange, c.wrappedRange, 0.05);
        EXPECT_TRUE(std::isfinite(d.unwrap.offset1) && std::isfinite(d.unwrap.offset2));
        // Holds for one and two frequencies as well, so the weights of absent frequencies must not
        // disturb the sum.
        EXPECT_NEAR(d.unwrap.weight0 + d.unwrap.weight1 + d.unwrap.weight2, 1.0, 1e-6);
        EXPECT_EQ(d.unwrap3Constant, 5);
        const double p = 200.0 * 4 * std::acos(-1.0) * 1000 * 15 / 299792448.0;
        EXPECT_NEAR(d.noise[0].phaseVariance, p * p, 1e-6);
        EXPECT_EQ(d.noise[0].step, 15.0f);
        EXPECT_EQ(d.binningScale, 1.0f);
        EXPECT_EQ(d.gaussianRadius, 2);
    }
}

TEST(IppConfigMath, RefusesFrequenciesThatGiveNoFiniteRange) {
    struct Case {
        const char* what;
        const PixelFormat& input;
        std::vector<float> frequencies;
    } cases[] = {
        {"none", MFM_1F_3D_RAW12, {}},
        {"four", MFM_3F_3D_RAW12, {200e6f, 160e6f, 120e6f, 100e6f}},
        {"zero", MFM_2F_3D_RAW12, {200e6f, 0.0f}},
        {"negative", MFM_1F_3D_RAW12, {-200e6f}},
        {"equal first two", MFM_2F_3D_RAW12, {200e6f, 200e6f}},
        {"fewer than the format", MFM_3F_3D_RAW12, {200e6f, 160e6f}},
        // Outside what the sensor can give: the ranges would be infinite or 0.
        {"3e38 Hz", MFM_1F_3D_RAW12, {3e38f}},
        {"1e-30 Hz", MFM_1F_3D_RAW12, {1e-30f}},
        {"infinite", MFM_1F_3D_RAW12, {INFINITY}},
        {"not a number", MFM_2F_3D_RAW12, {200e6f, NAN}},
        {"below 15 MHz", MFM_1F_3D_RAW12, {14.9e6f}},
        {"above 250 MHz", MFM_3F_3D_RAW12, {200e6f, 160e6f, 250.1e6f}},
        // Pairs whose unwrapping constants overflow or turn negative or infinite.
        {"200 with 199.999 MHz", MFM_2F_3D_RAW12, {200e6f, 199.999e6f}},
        {"rising pair", MFM_2F_3D_RAW12, {160e6f, 200e6f}},
        {"first above three times the second", MFM_2F_3D_RAW12, {250e6f, 80e6f}},
    };
    for (const Case& c : cases) {
        DerivedConfig d;
        std::string reason;
        // EXPECT lets the remaining rows run after a failure. A refusal must also explain itself,
        // hence the check on reason.
        EXPECT_FALSE(deriveConfig(configWith(c.input, c.frequencies), d, reason)) << c.what;
        EXPECT_FALSE(reason.empty()) << c.what;
    }
    DerivedConfig d;
    std::string reason;
    EXPECT_FALSE(deriveConfig(configWith(MFM_2F_3D_RAW12, {160e6f, 200e6f}), d, reason));
    // rfind with position 0 matches at the start only, so it tests for a prefix and leaves the
    // rest of the message free. The factor is 200 / (160 - 200) = -5.
    EXPECT_EQ(reason.rfind("modulation frequencies 160000000.000000 and 200000000.000000 Hz give the unwrap factor -5.0", 0),
              0u) << reason;
}

TEST(IppConfigMath, AcceptedFrequencySetsGiveFinitePositiveConstants) {
    // Sets just inside the limits. 250 with 83.4 MHz gives k = 0.5006, which rounds up to 1, while
    // 250 with 80 gives 0.47 and is refused. 200 with 199.995 MHz gives k near 40,000, whose wrap
    // count of about 1.6 billion still fits an int32_t.
    const std::vector<float> sets[] = {
        {15e6f}, {250e6f}, {250e6f, 83.4e6f}, {200e6f, 199.995e6f}, {250e6f, 249.99e6f, 15e6f},
    };
    for (const std::vector<float>& f : sets) {
        SCOPED_TRACE(testing::PrintToString(f));
        DerivedConfig d;
        std::string reason;
        const PixelFormat& input = f.size() == 1 ? MFM_1F_3D_RAW12 : f.size() == 2 ? MFM_2F_3D_RAW12 : MFM_3F_3D_RAW12;
        ASSERT_TRUE(deriveConfig(configWith(input, f), d, reason)) << reason;
        for (const RangePair& r : d.ranges) EXPECT_TRUE(std::isfinite(r.range) && r.range > 0 && r.bits > 0);
        EXPECT_TRUE(std::isfinite(d.maxRange) && d.maxRange > 0 && d.maxRangeBits > 0);
        // One frequency leaves unit and the wrap count at 0, which the checks below would reject.
        if (f.size() == 1) continue;
        // The smallest usable k is 1, and 1 x 2 = 2.
        EXPECT_GE(d.unwrap.wrapCount, 2);
        EXPECT_TRUE(d.unwrap.unit > 0 && std::isfinite(d.unwrap.unit));
        EXPECT_TRUE(d.unwrap.wrappedRange > 0 && std::isfinite(d.unwrap.wrappedRange));
        EXPECT_TRUE(std::isfinite(d.unwrap.offset1) && std::isfinite(d.unwrap.offset2));
    }
}

TEST(IppConfigMath, ContextsBeyondTheInputAt0HzAreLeftOut) {
    struct Case {
        const PixelFormat& input;
        std::vector<float> frequencies;
        // Entries expected to remain once the trailing 0 Hz contexts are dropped.
        size_t configured;
        float maxRange;
    } cases[] = {
        {MFM_1F_3D_RAW12, {200e6f, 0.0f, 0.0f}, 1, 749.48f},
        {MFM_2F_3D_RAW12, {200e6f, 160e6f, 0.0f}, 2, 3747.41f},
    };
    for (const Case& c : cases) {
        DerivedConfig d;
        std::string reason;
        ASSERT_TRUE(deriveConfig(configWith(c.input, c.frequencies), d, reason)) << reason;
        EXPECT_EQ(d.frequencies.size(), c.configured);
        EXPECT_EQ(d.ranges.size(), c.configured);
        EXPECT_NEAR(d.maxRange, c.maxRange, 1.0);
    }
    // Within the input's frequencies 0 Hz is still refused.
    DerivedConfig d;
    std::string reason;
    // The first two entries count for a two-frequency input, so the 160 MHz behind the zero does
    // not move up to fill the gap.
    EXPECT_FALSE(deriveConfig(configWith(MFM_2F_3D_RAW12, {200e6f, 0.0f, 160e6f}), d, reason));
}

TEST(IppConfigMath, FilterBinningDefectsAndErrorNames) {
    // Filter sizes below 5 would leave the table short of the kernel's radius 2.
    struct { uint8_t filterSize; uint8_t radius; } filters[] = {{0, 2}, {1, 2}, {3, 2}, {5, 2}, {7, 3}};
    for (const auto& f : filters) {
        IppConfig c = configWith(MFM_1F_3D_RAW12, {200e6f});
        c.filterSize = f.filterSize;
        DerivedConfig d;
        std::string reason;
        ASSERT_TRUE(deriveConfig(c, d, reason));
        EXPECT_EQ(d.gaussianRadius, f.radius) << int(f.filterSize);
    }
    // Radius 2 gives 5 x 5 weights by rows, with the centre at 2 x 5 + 2 = 12. A corner lies at
    // squared distance 4 + 4 = 8, and the divisor 25 is the squared table width.
    const std::vector<float> table = gaussianTable(2);
    ASSERT_EQ(table.size(), 25u);
    EXPECT_EQ(table[12], 1.0f);
    EXPECT_FLOAT_EQ(table[0], float(std::exp(-8 * 0.5 / 25.0)));
    EXPECT_EQ(gaussianTable(0), std::vector<float>{1.0f});
    // The filter reads a 5 x 5 window: larger tables give their central weights.
    EXPECT_EQ(filterWeights(2), table);
    // The 5 x 5 cut from the 7 x 7 table keeps its wider falloff: its corner is still at squared
    // distance 8 but is divided by 49, giving about 0.92 instead of 0.85.
    const std::vector<float> wide = filterWeights(3);
    ASSERT_EQ(wide.size(), 25u);
    EXPECT_EQ(wide[12], 1.0f);
    EXPECT_FLOAT_EQ(wide[0], float(std::exp(-8 * 0.5 / 49.0)));

    IppConfig binned = configWith(MFM_1F_3D_RAW12, {200e6f});
    binned.binningX = binned.binningY = 2.0f;
    DerivedConfig d;
    std::string reason;
    ASSERT_TRUE(deriveConfig(binned, d, reason));
    // Binning 2 in both directions scales by 2, not by the 4 pixels combined.
    EXPECT_EQ(d.binningScale, 2.0f);
    // Doubling the binning in both directions adds one bit: 2^13 - 1, 2^14 - 1, 2^15 - 1.
    EXPECT_EQ(binnedMaxValue(1, 1), 8191);
    EXPECT_EQ(binnedMaxValue(2, 2), 16383);
    EXPECT_EQ(binnedMaxValue(4, 4), 32767);

    EXPECT_EQ(defectSign(7, 9), -1);
    EXPECT_EQ(defectSign(1, 1), 1);
    EXPECT_EQ(defectSign(2, 3), -1);
    EXPECT_EQ(defectSign(10, 20), 1);

    // This helper answers in metres, unlike maxRange.
    EXPECT_NEAR(unambiguousRange({200e6f, 160e6f}), 3.7474f, 1e-4);
    EXPECT_EQ(unambiguousRange({200e6f, 200e6f}), 6.0f);

    // Codes at the edges of the defined blocks, with neighbours such as -20 and -69 that must fall
    // back to the unknown text instead of shifting into another name.
    const std::pair<int, const char*> names[] = {
        {0, "CL_SUCCESS"}, {-5, "CL_OUT_OF_RESOURCES"}, {-19, "CL_KERNEL_ARG_INFO_NOT_AVAILABLE"},
        {-20, "Unknown OpenCL error"}, {-30, "CL_INVALID_VALUE"}, {-42, "CL_INVALID_BINARY"},
        {-68, "CL_INVALID_DEVICE_PARTITION_COUNT"}, {-69, "Unknown OpenCL error"},
        {-1001, "CL_PLATFORM_NOT_FOUND_KHR"}, {-1005, "CL_D3D10_RESOURCE_NOT_ACQUIRED_KHR"},
        {1, "Unknown OpenCL error"}};
    for (const auto& n : names) EXPECT_EQ(clErrorName(n.first), n.second) << n.first;
}

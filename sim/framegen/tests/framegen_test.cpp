/*
 * Tests the simulated sub-frames and their sending order through the public interface. Raw bytes
 * are unpacked into tap codes, paired rows become A - B, and those differences are either inverted
 * into a distance or compared with a noise-free render. Expected distances come from
 * radialDistance, while the phase corrections are recomputed here from the settings and
 * calibration. Line indices, pixel positions and byte counts rest on the default 600 x 804 window,
 * so changing those defaults means reworking them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

#include "framegen.h"

using namespace qzr::framegen;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Tap codes of raw line `row` (0-based after the 4 top status lines).
std::vector<int> unpackLine(const std::vector<uint8_t>& frame, size_t bpl, size_t row) {
    const uint8_t* p = frame.data() + (4 + row) * bpl;
    std::vector<int> codes;
    // Three bytes hold two 12-bit codes, so bpl must be a multiple of three. Bytes 0x12 0x34 0x56
    // give 0x126 and 0x345: the last byte's low nibble belongs to the first code.
    for (size_t i = 0; i < bpl; i += 3) {
        codes.push_back((p[i] << 4) | (p[i + 2] & 0xF));
        codes.push_back((p[i + 1] << 4) | (p[i + 2] >> 4));
    }
    return codes;
}

// A - B of pixel (x, y) in a sub-frame, undoing the swapped taps of sub-frame 2.
double tapDifference(const std::vector<uint8_t>& frame, size_t bpl, int e, int x, int y) {
    int first = unpackLine(frame, bpl, 2 * y)[x];
    int second = unpackLine(frame, bpl, 2 * y + 1)[x];
    // The subtraction cancels the pedestal and ambient light common to both taps, leaving C
    // cos(phi - theta_e).
    return e == 2 ? second - first : first - second;
}

}  // namespace

TEST(FrameGenerator, LayoutOfTheStreamedFrame) {
    FrameGenerator gen;
    EXPECT_EQ(gen.bytesPerLine(), 900u);
    // 4 + 2 x 804 + 2 = 1614 lines of 900 bytes.
    EXPECT_EQ(gen.frameBytes(), 1452600u);
    auto frame = gen.render({7, 0, 1});
    ASSERT_EQ(frame.size(), 1452600u);
    for (size_t line : {0, 1, 2, 3, 1612, 1613}) {
        const uint8_t* p = frame.data() + line * 900;
        EXPECT_EQ(p[0], 0x0A) << line;
        EXPECT_EQ(p[898], 0x07) << line;  // end code whose value is the next line's start
        EXPECT_EQ(p[899], 0x55) << line;
    }

    Corruption shortLine;
    shortLine.shortLine = 1;
    EXPECT_EQ(gen.render({7, 0, 1}, shortLine).size(), 1452599u);
    Corruption cut;
    // The cut falls inside the second pixel line, since 5000 / 900 is about 5.6.
    cut.truncateTo = 5000;
    auto truncated = gen.render({7, 0, 1}, cut);
    EXPECT_TRUE(std::equal(truncated.begin(), truncated.end(), frame.begin()));
    std::vector<uint8_t> small(100);
    EXPECT_EQ(gen.render({7, 0, 1}, small.data(), small.size()), 0u);
}

// The three sub-frames of each frequency hold C cos(phi - theta) with the phase model's
// terms; removing the terms the host calibrates away leaves the scene's distance.
TEST(FrameGenerator, SubFramesFollowThePhaseModel) {
    SensorSettings s;
    s.frequencies = 3;
    s.modulationHz[1] = 177777778u;
    s.modulationHz[2] = 133333333u;
    s.globalPhaseOffset[2] = 3;
    s.sensorTemperature = 40.0;
    Scene scene;
    scene.planes.push_back(Plane::wall(2000.0, 0.8));
    Box box;
    box.min[0] = -200, box.min[1] = -200, box.min[2] = 900;
    box.max[0] = 200, box.max[1] = 200, box.max[2] = 1500;
    box.reflectivity = 0.8;
    scene.boxes.push_back(box);
    Calibration cal;
    cal.frequencyDelaysNs[1] = 0.5f;
    // Of the pixels checked below only x = 303 lies in column bin 3, and it also carries the map
    // entry of -40, so both corrections meet there.
    cal.columnOffsetsMm[1][3] = 12.5;
    cal.temperatureDrift1[2] = 0.75f;
    cal.referenceTemperature1 = 30.0f;
    cal.perPixelMap.assign(600 * 804, 0);
    cal.perPixelMap[402 * 600 + 303] = -40;
    FrameGenerator gen(s, scene, cal);

    EXPECT_NEAR(gen.radialDistance(300, 402), 900.0, 1e-3);
    // With no distortion, the corner ray's length per unit of z is about 1.416. It passes outside
    // the box and meets the wall at about 2833 mm.
    double edge = std::sqrt(1.0 + (300.0 * 300.0 + 402.0 * 402.0) / (500.0 * 500.0));
    EXPECT_NEAR(gen.radialDistance(0, 0), 2000.0 * edge, 1e-2);

    for (int f = 0; f < 3; ++f) {
        std::vector<uint8_t> sub[3];
        for (int e = 1; e <= 3; ++e) sub[e - 1] = gen.render({0, uint8_t(f), uint8_t(e)});
        double hz = s.modulationHz[f];
        // Distance after which the phase repeats, c / 2f in mm: about 749.5 at 200 MHz.
        double range = 299792448.0 / (2.0 * hz) * 1000.0;
        for (auto [x, y] : {std::pair{300, 402}, std::pair{303, 402}, std::pair{10, 20},
                            std::pair{599, 803}, std::pair{155, 600}}) {
            double d1 = tapDifference(sub[0], 900, 1, x, y);
            double d2 = tapDifference(sub[1], 900, 2, x, y);
            double d3 = tapDifference(sub[2], 900, 3, x, y);
            // Sub-frames 1 to 3 start at 0, 240 and 120 degrees, so d3 - d2 = sqrt(3) C sin(phi),
            // and the next line yields C cos(phi). Changing phaseStarts breaks both formulas.
            double q = (d3 - d2) / std::sqrt(3.0);
            double i = (2.0 / 3.0) * (d1 - (d2 + d3) / 2.0);
            int j = x % 6;
            double drift = f == 2 ? (40.0 - 30.0) * 0.75 : 0.0;
            double k = cal.frequencyDelaysNs[f] * 299792448.0 / 1e6 + drift;
            // The map value counts twice, as distance out and back, whereas delay, drift and
            // column offset are path lengths and count once. For the map entry of -40 at 177.8 MHz
            // the first term is about -0.298 rad.
            double beta = 4.19169074e-11 * hz * cal.perPixelMap[y * 600 + x] +
                          ((k + cal.columnOffsetsMm[f][j]) * (hz / 1e6) / 149896.234375 -
                           (s.globalPhaseOffset[f] * 15 + s.columnPhaseOffsets[j] * 30) / 180.0) * kPi;
            double phase = std::remainder(std::atan2(q, i) - beta, 2.0 * kPi);
            if (phase < 0) phase += 2.0 * kPi;
            double truth = std::fmod(gen.radialDistance(x, y), range);
            // A second wrap keeps values on either side of the fold close: 749.3 against 0.1 at
            // 200 MHz is an error of about -0.3 mm, not 749.2.
            double err = std::remainder(phase / (2.0 * kPi) * range - truth, range);
            EXPECT_LT(std::fabs(err), 1.0) << "f " << f << " pixel " << x << "," << y;
            // The default exposure, 49707 clocks at 142.02 MHz, equals the 0.35 ms reference, and
            // no distance falloff is set, so C is just amplitude times reflectivity.
            EXPECT_NEAR(std::hypot(i, q), 1600.0 * 0.8, 4.0);
        }
    }
}

TEST(FrameGenerator, NoiseHasTheModelsVariance) {
    Scene scene;
    scene.planes.push_back(Plane::wall(1000.0));
    FrameGenerator gen({}, scene);
    auto clean = gen.render({0, 0, 1});
    gen.setNoise(true, 42);
    auto noisy = gen.render({0, 0, 1});
    auto previous = noisy;
    for (int i = 0; i < 12; ++i) {  // consecutive sub-frames never repeat their noise
        auto again = gen.render({0, 0, 1});
        EXPECT_NE(previous, again) << i;
        previous = std::move(again);
    }

    double sumSq = 0, sumExpected = 0;
    size_t n = 0;
    for (size_t y = 0; y < 804; y += 3) {
        auto a0 = unpackLine(clean, 900, 2 * y), b0 = unpackLine(clean, 900, 2 * y + 1);
        auto a1 = unpackLine(noisy, 900, 2 * y), b1 = unpackLine(noisy, 900, 2 * y + 1);
        for (size_t x = 0; x < 600; ++x, ++n) {
            double r = (a1[x] - b1[x]) - (a0[x] - b0[x]);
            sumSq += r * r;
            // The variances of the two taps add, hence 46.24 = 2 x 23.12, and rounding adds 1/12
            // per tap.
            sumExpected += 0.256 * (a0[x] + b0[x]) + 46.24 + 2.0 / 12.0;  // and rounding
        }
    }
    EXPECT_NEAR(sumSq / n, sumExpected / n, 0.03 * sumExpected / n);
}

// Noisy sub-frames are kept between frames: a change of the scene or the
// settings must reach every one of them.
TEST(FrameGenerator, NoisySubFramesFollowChanges) {
    // The 400 mm between the walls is about 0.53 of the 749.5 mm range, which nearly inverts A - B
    // at the image centre, so a stale sub-frame would far exceed the noise limit.
    Scene near, far;
    near.planes.push_back(Plane::wall(1000.0));
    far.planes.push_back(Plane::wall(1400.0));
    SensorSettings dim;
    dim.setExposureMs(0, 0.2);
    // Mean squared A - B residual of sub-frames against a noise-free one, per pixel.
    auto residual = [](const std::vector<uint8_t>& frame, const std::vector<uint8_t>& clean) {
        double sumSq = 0;
        size_t n = 0;
        for (size_t y = 0; y < 804; y += 7) {
            auto a0 = unpackLine(clean, 900, 2 * y), b0 = unpackLine(clean, 900, 2 * y + 1);
            auto a1 = unpackLine(frame, 900, 2 * y), b1 = unpackLine(frame, 900, 2 * y + 1);
            for (size_t x = 0; x < 600; ++x, ++n) {
                const double r = (a1[x] - b1[x]) - (a0[x] - b0[x]);
                sumSq += r * r;
            }
        }
        return sumSq / double(n);
    };
    FrameGenerator clean({}, far);
    const auto farClean = clean.render({0, 0, 1});
    clean.setSettings(dim);
    const auto dimClean = clean.render({0, 0, 1});

    FrameGenerator gen({}, near);
    gen.setNoise(true, 9);
    for (int i = 0; i < 12; ++i) gen.render({0, 0, 1});  // every variant rendered
    // About 521, which puts the limit of 1.5 times this near 782.
    const double noiseOnly = 0.256 * 2 * (128 + 1600 / 2.0) + 46.24;  // wall at 1000, ambient and pedestal
    gen.setScene(far);
    for (int i = 0; i < 12; ++i)
        EXPECT_LT(residual(gen.render({0, 0, 1}), farClean), 1.5 * noiseOnly) << "scene, sub-frame " << i;
    gen.setSettings(dim);
    for (int i = 0; i < 12; ++i)
        EXPECT_LT(residual(gen.render({0, 0, 1}), dimClean), 1.5 * noiseOnly) << "exposure, sub-frame " << i;
}

TEST(FrameGenerator, OrientationMirrorsTheScene) {
    Scene scene;
    scene.planes.push_back(Plane::wall(2000.0));
    Box left;  // covers the left upper quarter of the view
    left.min[0] = -5000, left.min[1] = -5000, left.min[2] = 1000;
    // Ending just short of the optical axis keeps the box out of the other three quarters.
    left.max[0] = -1, left.max[1] = -1, left.max[2] = 1100;
    scene.boxes.push_back(left);
    FrameGenerator gen({}, scene);
    SensorSettings s;
    for (auto [orientation, boxAt] : {std::tuple{0, std::pair{20, 20}}, std::tuple{1, std::pair{20, 780}},
                                      std::tuple{2, std::pair{580, 20}}, std::tuple{3, std::pair{580, 780}}}) {
        s.orientation = uint8_t(orientation);
        gen.setSettings(s);
        // The box is seen at about 1377 mm here and the wall never nearer than 2000, so 1500
        // separates them.
        EXPECT_LT(gen.radialDistance(boxAt.first, boxAt.second), 1500.0f) << orientation;
        EXPECT_GT(gen.radialDistance(599 - boxAt.first, 803 - boxAt.second), 1500.0f) << orientation;
    }
}

TEST(SubFrameSequencer, CountsWrapsAndMisbehavesOnRequest) {
    SubFrameSequencer seq(2, 0xFFFF);
    // Each call continues from the sequencer's current position, so the expectations below depend
    // on their order.
    auto take = [&](int n) {
        std::vector<std::tuple<int, int, int>> out;
        for (int i = 0; i < n; ++i) {
            SubFrameTag t = seq.next();
            out.emplace_back(t.frameCounter, t.frequencyIndex, t.subFrameIndex);
        }
        return out;
    };
    using V = std::vector<std::tuple<int, int, int>>;
    EXPECT_EQ(take(7), (V{{0xFFFF, 0, 1}, {0xFFFF, 0, 2}, {0xFFFF, 0, 3},
                          {0, 1, 1}, {0, 1, 2}, {0, 1, 3}, {1, 0, 1}}));
    // Drops sub-frames 2 and 3 of counter 1, so frequency 1 follows with counter 2.
    seq.loseNext(2);
    EXPECT_EQ(take(1), (V{{2, 1, 1}}));
    seq.repeatNext();
    EXPECT_EQ(take(2), (V{{2, 1, 1}, {2, 1, 2}}));
    seq.miscountNext(1);
    // The first 3 is the true counter 2 plus the delta; the second is the regular count of the
    // next depth frame, so the error does not carry over.
    EXPECT_EQ(take(2), (V{{3, 1, 3}, {3, 0, 1}}));
}

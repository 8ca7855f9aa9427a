// The per-frame chain on generated raw frames of known scenes: against the
// scenes' distances and against the C++ reference.
#include <gtest/gtest.h>

#include <cmath>

#include "chain_harness.h"
#include "log_capture.h"
#include "opencl_test_util.h"

using namespace chaintest;
using testutil::readSlot;

namespace {

class Chain : public testing::Test {
protected:
    static void SetUpTestSuite() {
        handler_ = new OpenclHandler(testutil::builtProgramDir());
        ASSERT_EQ(handler_->init(), 0);
    }
    static void TearDownTestSuite() {
        handler_->release();
        delete handler_;
        handler_ = nullptr;
    }
    OpenclHandler& h() { return *handler_; }
    static OpenclHandler* handler_;
};
OpenclHandler* Chain::handler_ = nullptr;

fg::Scene wallScene(double z) {
    fg::Scene s;
    s.planes.push_back(fg::Plane::wall(z));
    return s;
}

// Every output against the reference.
void expectMatchesReference(Harness& run, int frequencies, bool iq) {
    const auto& want = run.expected();
    expectClose("amplitude", run.floats("Amplitude"), want.amplitude);
    expectClose("confidence", run.floats("Confidence"), want.confidence);
    expectClose("ambient", run.floats("Ambient"), want.ambient);
    if (iq)
        for (int f = 0; f < frequencies; ++f) {
            expectClose("inphase " + std::to_string(f), run.floats("Inphase", f), want.inphase[f]);
            expectClose("quadrature " + std::to_string(f), run.floats("Quadrature", f), want.quadrature[f]);
        }
    const Frame& depth = run.output("Depth");
    ASSERT_EQ(depth.size, want.depth.size());
    if (want.depth.size() == size_t(run.O()) * run.P() * 16) {
        std::vector<float> got(want.depth.size() / 4), ref(want.depth.size() / 4);
        std::memcpy(got.data(), depth.buffer, depth.size);
        std::memcpy(ref.data(), want.depth.data(), want.depth.size());
        expectClose("point cloud", got, ref);
    } else {
        size_t bad = 0;
        const uint16_t* got = static_cast<const uint16_t*>(depth.buffer);
        const uint16_t* ref = reinterpret_cast<const uint16_t*>(want.depth.data());
        for (size_t i = 0; i < depth.size / 2; ++i)
            if (std::abs(int(got[i] & 0x1FFF) - int(ref[i] & 0x1FFF)) > 1 || (got[i] >> 13) != (ref[i] >> 13)) ++bad;
        EXPECT_LE(double(bad), 0.005 * double(depth.size / 2)) << "depth samples differ";
    }
    ASSERT_TRUE(depth.metadata);
    EXPECT_FLOAT_EQ(depth.metadata->maxRange, want.metadata.maxRange);
    EXPECT_NEAR(depth.metadata->statistic, want.metadata.statistic, 1e-4 * std::fabs(want.metadata.statistic) + 1e-5);
}

struct SceneCase {
    const char* name;
    int frequencies;
    uint32_t hz[3];
    double wallZ;
    int bin;
    int32_t depthCode;
    uint16_t width, height;
};

// Walls within each profile's unambiguous range, every binning and depth
// format, and the calibration terms all at work.
TEST_F(Chain, ScenesComeOutAtTheirDistances) {
    const SceneCase cases[] = {
        {"1F 600 mm DEPTH_16", 1, {200000000u, 0, 0}, 600.0, 1, 22, 60, 20},
        {"2F 200/160 3000 mm 2x2 ANDROID_DEPTH", 2, {200000000u, 160000000u, 0}, 3000.0, 2, 24, 60, 20},
        {"2F 200/166.67 4000 mm point cloud", 2, {200000000u, 166666667u, 0}, 4000.0, 1, 25, 60, 18},
        {"3F 200/177.78/133.33 6000 mm 3x3 DEPTH_16", 3, {200000000u, 177777778u, 133333333u}, 6000.0, 3, 22, 72, 24},
        {"3F 200/185.71/157.14 9500 mm ANDROID_DEPTH", 3, {200000000u, 185714286u, 157142857u}, 9500.0, 1, 24, 60, 20},
    };
    for (const SceneCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChainSetup s;
        s.frequencies = c.frequencies;
        for (int f = 0; f < 3; ++f) s.hz[f] = c.hz[f];
        s.width = c.width;
        s.height = c.height;
        s.binX = s.binY = c.bin;
        s.depthCode = c.depthCode;
        s.statistics = true;
        s.iqOutputs = c.bin == 1;
        s.scene = wallScene(c.wallZ);
        s.scene.amplitude = 2400.0;
        s.calibration = busyCalibration(c.width, c.height);
        Harness run(h(), s);
        ASSERT_EQ(run.configureResult(), 0);
        ASSERT_EQ(run.runSequence(7), 0);
        const double expected = c.depthCode == 22 ? std::min(c.wallZ, 8191.0) : c.wallZ;
        for (int y = 1; y < run.P() - 1; ++y)
            for (int x = 1; x < run.O() - 1; ++x)
                ASSERT_NEAR(run.z(x, y), expected, 1.0) << "pixel " << x << ", " << y;
        expectMatchesReference(run, c.frequencies, s.iqOutputs);
    }
}

// The streamed window: a box in front of a wall, DEPTH_16 and the point cloud.
TEST_F(Chain, FullWindowBoxBeforeWall) {
    for (int frequencies : {1, 2}) {
        SCOPED_TRACE(frequencies);
        ChainSetup s;
        s.frequencies = frequencies;
        s.width = 600;
        s.height = 804;
        s.depthCode = frequencies == 1 ? 22 : 25;
        s.statistics = true;
        const double wall = frequencies == 1 ? 500.0 : 2500.0, front = wall - 200.0;
        s.scene = wallScene(wall);
        fg::Box box;
        box.min[0] = -100; box.min[1] = -100; box.min[2] = front;
        box.max[0] = 100; box.max[1] = 100; box.max[2] = front + 100;
        s.scene.boxes.push_back(box);
        s.calibration = busyCalibration(600, 804);
        Harness run(h(), s);
        ASSERT_EQ(run.configureResult(), 0);
        ASSERT_EQ(run.runSequence(11), 0);
        const auto& cal = s.calibration;
        size_t checked = 0;
        for (int y = 2; y < 802; y += 3)
            for (int x = 2; x < 598; x += 3) {
                // Ground truth: the surface the pixel's ray meets, away from the box edges.
                const double X = x - cal.opticalCenterX, Y = y - cal.opticalCenterY;
                const double bx = X / cal.focalLengthPx * front, by = Y / cal.focalLengthPx * front;
                const double margin = 3.0 * front / cal.focalLengthPx;
                const bool inBox = std::fabs(bx) < 100 - margin && std::fabs(by) < 100 - margin;
                const bool onWall = std::fabs(bx) > 100 + margin || std::fabs(by) > 100 + margin;
                if (!inBox && !onWall) continue;
                ASSERT_NEAR(run.z(x, y), inBox ? front : wall, 1.0) << "pixel " << x << ", " << y;
                ++checked;
            }
        EXPECT_GT(checked, 40000u);
        expectMatchesReference(run, frequencies, false);
    }
}

// Formats that write no depth leave the caller's depth memory alone; the
// other outputs still come.
TEST_F(Chain, FormatsWithoutDepthConversion) {
    for (int32_t code : {21, 23}) {
        ChainSetup s;
        s.depthCode = code;
        s.scene = wallScene(600.0);
        s.calibration = busyCalibration(s.width, s.height);
        Harness run(h(), s);
        ASSERT_EQ(run.runSequence(3), 0);
        const Frame& depth = run.output("Depth");
        const uint8_t* bytes = static_cast<const uint8_t*>(depth.buffer);
        for (size_t i = 0; i < depth.size; ++i) ASSERT_EQ(bytes[i], Harness::kSentinel) << code;
        EXPECT_TRUE(depth.metadata);
        expectClose("amplitude", run.floats("Amplitude"), run.expected().amplitude);
    }
}

// Stuck pixels of the readout (the same raw row in every sub-frame): the
// defect list, given in sensor coordinates, repairs them in every orientation
// of the readout; without it they show in the unfiltered in-phase and
// quadrature outputs.
TEST_F(Chain, DefectCorrectionOfStuckPixels) {
    const int W = 60, H = 20;
    const int sensorRow = 2 * 9, sensorColumn = 7;  // tap A of pixel row 9
    for (uint8_t orientation : {0, 1, 2, 3}) {
        for (bool listed : {false, true}) {
            SCOPED_TRACE(std::to_string(orientation) + (listed ? " listed" : " not listed"));
            ChainSetup s;
            s.orientation = orientation;
            s.iqOutputs = true;
            s.scene = wallScene(600.0);
            s.calibration = busyCalibration(W, H);
            if (listed) {
                s.defects = {{sensorRow, sensorColumn}};
                // Many entries outside the window, which must write nothing.
                for (int i = 0; i < 99; ++i) s.defects.push_back({2 * H + 2 * i, 3});
            }
            // Where the readout holds the stuck tap.
            const int column = orientation & 2 ? W - 1 - sensorColumn : sensorColumn;
            const int pixelRow = orientation & 1 ? H - 1 - sensorRow / 2 : sensorRow / 2;
            const int rawRow = 2 * pixelRow;
            Harness run(h(), s);
            ASSERT_EQ(run.configureResult(), 0);
            const size_t bpl = run.generator().bytesPerLine();
            auto stick = [&](const fg::SubFrameTag&, uint8_t* p, size_t) {
                const int row = rawRow;
                uint8_t* pair = p + 4 * bpl + size_t(row) * bpl + size_t(column / 2) * 3;
                pair[column % 2] = 0xFF;
                pair[2] |= column % 2 ? 0xF0 : 0x0F;
            };
            ASSERT_EQ(run.runSequence(5, stick), 0);
            const std::vector<float> i = run.floats("Inphase"), q = run.floats("Quadrature");
            auto amplitude = [&](int x, int y) { return std::hypot(i[y * W + x], q[y * W + x]); };
            const double ratio = amplitude(column, pixelRow) / amplitude(column + 2, pixelRow);
            if (listed) {
                EXPECT_EQ(h().slot(kSlotDefect)->size, 1200u);  // the launch covers 12 items per entry
                EXPECT_NEAR(ratio, 1.0, 0.05);
                EXPECT_NEAR(run.z(column, pixelRow), 600.0, 1.0);
            } else {
                EXPECT_GT(std::fabs(ratio - 1.0), 0.25);
            }
            expectMatchesReference(run, 1, true);
        }
    }
}

// Both statistic paths, and a frame with no valid pixel.
TEST_F(Chain, Statistic) {
    struct Case {
        const char* name;
        double ambient;
        bool empty;
    } cases[] = {{"distance path", 400.0, false}, {"bright shortcut", 7000.0, false}, {"nothing seen", 400.0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChainSetup s;
        s.statistics = true;
        s.calibration.opticalCenterX = s.width / 2.0f;
        s.calibration.opticalCenterY = s.height / 2.0f;
        if (!c.empty) s.scene = wallScene(600.0);
        s.scene.ambient = c.ambient;
        s.scene.amplitude = c.ambient > 4000 ? 600.0 : 1600.0;
        Harness run(h(), s);
        ASSERT_EQ(run.runSequence(9), 0);
        const float statistic = run.output("Depth").metadata->statistic;
        EXPECT_FALSE(std::isnan(statistic));
        EXPECT_NEAR(statistic, run.expected().metadata.statistic, 1e-4 * std::fabs(statistic) + 1e-5);
        const std::vector<float> ambient = run.floats("Ambient");
        double mean = 0;
        for (float v : ambient) mean += v;
        mean /= double(ambient.size());
        const double x = std::clamp(mean * 100.0 / 8191.0, 1.0, 100.0);
        if (c.empty) {
            EXPECT_EQ(statistic, 0.0f);
        } else if (x > 32.4) {
            EXPECT_NEAR(statistic, x * 12.0 / 27.0, 1e-3 * x);
        } else {
            EXPECT_NEAR(statistic, 600.0 * 100.0 / run.expected().metadata.maxRange, 0.5);
        }
    }
}

// Sums of odd-sized images keep their last row and column; several passes
// alternate their scratch images; non-finite values do not count.
TEST_F(Chain, ReadBackSumsEveryFiniteValue) {
    ChainSetup s;
    s.width = 1200;  // input of 1200 x 2058: room for a 1100 x 1031 image
    s.height = 1026;
    s.scene = wallScene(600.0);
    Harness run(h(), s);
    ASSERT_EQ(run.configureResult(), 0);
    const MemorySlot* slot = h().slot(kSlotTemp1);
    for (auto size : {std::pair<int, int>{7, 5}, {1, 1}, {1100, 1031}}) {
        const int w = size.first, hgt = size.second;
        std::vector<float> values(size_t(w) * hgt, 1.0f);
        values[0] = NAN;
        values.back() = INFINITY;
        ASSERT_EQ(clEnqueueWriteBuffer(h().queue(), slot->memory, CL_TRUE, 0, values.size() * 4, values.data(), 0,
                                       nullptr, nullptr), CL_SUCCESS);
        float sum = -1.0f;
        ASSERT_TRUE(h().readBack(w, hgt, kSlotTemp1, kSlotTemp1 + 1, kSlotTemp1 + 2, sum));
        EXPECT_EQ(sum, float(values.size() >= 2 ? values.size() - 2 : 0)) << w << " x " << hgt;
    }
}

}  // namespace

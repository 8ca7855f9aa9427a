// The per-frame chain on generated raw frames of known scenes: against the
// scenes' distances and against the C++ reference.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>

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
    expectClose("amplitude", run.floats("Amplitude"), want.amplitude, run.O());
    expectClose("confidence", run.floats("Confidence"), want.confidence, run.O());
    expectClose("ambient", run.floats("Ambient"), want.ambient, run.O());
    if (iq)
        for (int f = 0; f < frequencies; ++f) {
            expectClose("inphase " + std::to_string(f), run.floats("Inphase", f), want.inphase[f], run.W());
            expectClose("quadrature " + std::to_string(f), run.floats("Quadrature", f), want.quadrature[f], run.W());
        }
    const Frame& depth = run.output("Depth");
    ASSERT_EQ(depth.size, want.depth.size());
    if (want.depth.size() == size_t(run.O()) * run.P() * 16) {
        std::vector<float> got(want.depth.size() / 4), ref(want.depth.size() / 4);
        std::memcpy(got.data(), depth.buffer, depth.size);
        std::memcpy(ref.data(), want.depth.data(), want.depth.size());
        expectClose("point cloud", got, ref, run.O(), 4);
    } else {
        size_t bad = 0, border = 0;
        const uint16_t* got = static_cast<const uint16_t*>(depth.buffer);
        const uint16_t* ref = reinterpret_cast<const uint16_t*>(want.depth.data());
        for (size_t i = 0; i < depth.size / 2; ++i)
            if (std::abs(int(got[i] & 0x1FFF) - int(ref[i] & 0x1FFF)) > 1 || (got[i] >> 13) != (ref[i] >> 13))
                ++(nearTheBorder(i, run.O(), run.P()) ? border : bad);
        EXPECT_EQ(border, 0u) << "depth samples near the border differ";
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
        s.filterSize = c.bin == 3 ? 7 : 5;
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
        expectClose("amplitude", run.floats("Amplitude"), run.expected().amplitude, run.O());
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
    // A block of the largest floats overflows in the first pass: the host
    // leaves it out as well. 11 sums a row take the host's wide loop and its tail.
    const int w = 22, hgt = 6;
    std::vector<float> values(size_t(w) * hgt, 1.0f);
    for (int y : {2, 3})
        for (int x : {8, 9}) values[size_t(y) * w + x] = FLT_MAX;
    ASSERT_EQ(clEnqueueWriteBuffer(h().queue(), slot->memory, CL_TRUE, 0, values.size() * 4, values.data(), 0,
                                   nullptr, nullptr), CL_SUCCESS);
    float sum = -1.0f;
    ASSERT_TRUE(h().readBack(w, hgt, kSlotTemp1, kSlotTemp1 + 1, kSlotTemp1 + 2, sum));
    EXPECT_EQ(sum, float(w * hgt - 4));
}

}  // namespace

namespace {

std::vector<uint16_t> unpackWindow(const uint8_t* frame, size_t bytesPerLine, int width, int height) {
    std::vector<uint16_t> words(size_t(2) * height * width);
    const uint8_t* p = frame + 4 * bytesPerLine;
    for (size_t i = 0; i < words.size() / 2; ++i, p += 3) {
        words[2 * i] = uint16_t((p[0] << 4) | (p[2] & 0x0F));
        words[2 * i + 1] = uint16_t((p[1] << 4) | (p[2] >> 4));
    }
    return words;
}

std::vector<Frame*> pointers(std::vector<Frame>& frames) {
    std::vector<Frame*> out;
    for (Frame& f : frames) out.push_back(&f);
    return out;
}

// Sub-frames that do not end their frequency only subtract; the second one
// with its taps the other way round. Nothing is delivered before the end.
TEST_F(Chain, NonFinalSubFrames) {
    ChainSetup s;
    s.scene = wallScene(600.0);
    Harness run(h(), s);
    auto outs = pointers(run.outputs());
    const size_t bpl = run.generator().bytesPerLine();
    for (uint8_t e : {1, 2}) {
        Harness::Raw raw = run.render({0, 0, e}, [](uint8_t*, size_t) {});
        ASSERT_EQ(h().processFrame(raw.frame, outs, 1), 0);
        const auto words = unpackWindow(static_cast<const uint8_t*>(raw.frame.buffer), bpl, s.width, s.height);
        const std::vector<float> sub = readSlot(h(), kSlotTemp1 + e - 1);
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                const float a = words[2 * y * s.width + x], b = words[(2 * y + 1) * s.width + x];
                ASSERT_EQ(sub[y * s.width + x], e == 2 ? b - a : a - b) << int(e) << ": " << x << ", " << y;
            }
        for (const Frame& f : run.outputs()) EXPECT_FALSE(f.metadata) << f.stream_id;
    }
}

// Binning: 1 x 1 writes "Ambient" straight; 2 x 2 bins three images into the
// binned outputs; skipped binning keeps the ambient image in "Temp7" and
// needs outputs of the window's size, and binned-size outputs are refused
// instead of overrun.
TEST_F(Chain, BinningWithAndWithoutSkip) {
    struct Case {
        int bin;
        uint32_t skip;
        int outW, outH;
        int result;
    } cases[] = {{1, 0, 0, 0, 0}, {2, 0, 0, 0, 0}, {2, 1, 60, 20, 0}, {2, 1, 30, 10, 22}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bin) + (c.skip ? " skipped" : "") + " " + std::to_string(c.outW));
        ChainSetup s;
        s.binX = s.binY = c.bin;
        s.skipBinning = c.skip;
        s.outWidth = c.outW;
        s.outHeight = c.outH;
        s.scene = wallScene(600.0);
        s.calibration.opticalCenterX = 30;
        s.calibration.opticalCenterY = 10;
        Harness run(h(), s);
        ASSERT_EQ(run.configureResult(), 0);
        LogCapture log;
        ASSERT_EQ(run.runSequence(2), c.result);
        const Frame& ambient = run.output("Ambient");
        const uint8_t* bytes = static_cast<const uint8_t*>(ambient.buffer);
        const bool untouched = std::all_of(bytes, bytes + ambient.size, [](uint8_t b) { return b == Harness::kSentinel; });
        if (c.result != 0) {
            EXPECT_TRUE(log.has(google::GLOG_ERROR, "do not match"));
            EXPECT_TRUE(untouched);
            EXPECT_FALSE(ambient.metadata);
            continue;
        }
        if (c.skip) {
            EXPECT_TRUE(untouched);
        } else {
            expectClose("ambient", run.floats("Ambient"), run.expected().ambient, run.O());
            // Binned blocks sum their pixels over the square root of their count.
            EXPECT_NEAR(run.floats("Ambient")[0], 2256.0f * c.bin, 20.0f * c.bin);
        }
        expectClose("amplitude", run.floats("Amplitude"), run.expected().amplitude, run.O());
        if (c.skip) continue;  // the lens model then takes the window as binned on the sensor
        for (int y = 1; y < run.P() - 1; ++y)
            for (int x = 1; x < run.O() - 1; ++x) ASSERT_NEAR(run.z(x, y), 600.0, 1.0);
    }
}

// A sub-frame whose pixel bytes are not whole pixel pairs is refused before
// unpacking, and its depth frame is not delivered.
TEST_F(Chain, UnpackRefusalSpoilsTheDepthFrame) {
    ChainSetup s;
    s.scene = wallScene(600.0);
    Harness run(h(), s);
    auto outs = pointers(run.outputs());
    LogCapture log;
    std::vector<int> results;
    for (uint8_t e : {1, 2, 3}) {
        Harness::Raw raw = run.render({0, 0, e}, [](uint8_t*, size_t) {});
        if (e == 1) raw.frame.size += 1;  // one byte more than a multiple of 3
        results.push_back(h().processFrame(raw.frame, outs, 4));
    }
    EXPECT_EQ(results, (std::vector<int>{22, 0, 22}));
    // The same when the last sub-frame itself fails.
    {
        Harness::Raw first = run.render({0, 0, 1}, [](uint8_t*, size_t) {});
        ASSERT_EQ(h().processFrame(first.frame, outs, 6), 0);
        for (uint8_t e : {2, 3}) {
            Harness::Raw raw = run.render({0, 0, e}, [](uint8_t*, size_t) {});
            if (e == 3) raw.frame.size += 2;
            EXPECT_EQ(h().processFrame(raw.frame, outs, 6), e == 3 ? 22 : 0);
        }
    }
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Failed to unpack"));
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Depth frame not delivered"));
    for (const Frame& f : run.outputs()) EXPECT_FALSE(f.metadata) << f.stream_id;
    // Nothing stays bound to the caller's memory; the next frame is whole again.
    for (int slot : {kSlotAmplitude, kSlotConfidence, kSlotDepth, kSlotAmbient}) EXPECT_EQ(h().slot(slot), nullptr);
    ASSERT_EQ(run.runSequence(5), 0);
    EXPECT_TRUE(run.output("Depth").metadata);
}

// Indices and windows from the status line are checked before they index
// anything.
TEST_F(Chain, IndicesOutsideTheConfiguration) {
    ChainSetup s;
    s.scene = wallScene(600.0);
    Harness run(h(), s);
    auto outs = pointers(run.outputs());
    Harness::Raw raw = run.render({0, 0, 1}, [](uint8_t*, size_t) {});
    const Metadata good = *raw.frame.metadata;
    struct Case {
        const char* what;
        void (*edit)(Metadata&);
    } cases[] = {
        {"Frequency index", [](Metadata& m) { m.frequencyIndex = 1; }},
        {"Frequency index", [](Metadata& m) { m.frequencyIndex = 200; }},
        {"Sub-frame index", [](Metadata& m) { m.subFrameIndex = 0; }},
        {"Sub-frame index", [](Metadata& m) { m.subFrameIndex = 4; }},
        {"does not fit", [](Metadata& m) { m.windowHeight = 21; }},
        {"does not fit", [](Metadata& m) { m.windowWidth = 58; }},
    };
    for (const Case& c : cases) {
        Metadata m = good;
        c.edit(m);
        raw.frame.metadata = std::make_shared<Metadata>(m);
        LogCapture log;
        EXPECT_EQ(h().processFrame(raw.frame, outs, 1), 22) << c.what;
        EXPECT_TRUE(log.has(google::GLOG_ERROR, c.what)) << log.all();
    }
    raw.frame.metadata.reset();
    EXPECT_EQ(h().processFrame(raw.frame, outs, 1), 22);
}

// A depth frame abandoned half way leaves nothing bound: the next output set
// binds afresh, and the finished one gives every slot back.
TEST_F(Chain, AbandonedSequenceReleasesItsOutputs) {
    ChainSetup s;
    s.iqOutputs = true;
    s.scene = wallScene(600.0);
    s.calibration.opticalCenterX = 30;
    s.calibration.opticalCenterY = 10;
    Harness run(h(), s);
    std::vector<void*> first;
    for (const Frame& f : run.outputs()) first.push_back(f.buffer);
    {
        auto outs = pointers(run.outputs());
        Harness::Raw raw = run.render({0, 0, 1}, [](uint8_t*, size_t) {});
        ASSERT_EQ(h().processFrame(raw.frame, outs, 1), 0);
        EXPECT_EQ(h().slot(kSlotInphase)->hostPointer, run.output("Inphase").buffer);
    }
    run.makeOutputs();  // the first set's memory is gone
    auto outs = pointers(run.outputs());
    Harness::Raw raw = run.render({0, 0, 1}, [](uint8_t*, size_t) {});
    ASSERT_EQ(h().processFrame(raw.frame, outs, 2), 0);
    // Every slot over caller memory is over the new set (the heap may hand
    // some of the old addresses out again).
    std::vector<void*> second;
    for (const Frame& f : run.outputs()) second.push_back(f.buffer);
    for (int slot = 0; slot < kSlotCount; ++slot)
        if (const MemorySlot* m = h().slot(slot)) {
            if (slot != kSlotRaw && m->hostPointer && std::count(first.begin(), first.end(), m->hostPointer)) {
                EXPECT_EQ(std::count(second.begin(), second.end(), m->hostPointer), 1) << "slot " << slot;
            }
        }
    ASSERT_EQ(run.runSequence(3), 0);
    for (int slot : {kSlotAmplitude, kSlotConfidence, kSlotDepth, kSlotAmbient}) EXPECT_EQ(h().slot(slot), nullptr);
    for (int slot = kSlotInphase; slot < kSlotInphase + 6; ++slot) {
        ASSERT_NE(h().slot(slot), nullptr);
        EXPECT_EQ(h().slot(slot)->hostPointer, nullptr);
    }
    expectMatchesReference(run, 1, true);
}

// 16-bit input: defects are corrected in a copy, never in the caller's
// read-only frame, and the result equals the packed input's.
TEST_F(Chain, SixteenBitInputWithDefects) {
    ChainSetup s;
    s.scene = wallScene(600.0);
    s.calibration.opticalCenterX = 30;
    s.calibration.opticalCenterY = 10;
    s.defects = {{18, 7}, {3, 40}};
    Harness packed(h(), s);
    ASSERT_EQ(packed.runSequence(1), 0);
    const std::vector<float> amplitude = packed.floats("Amplitude");
    const size_t bpl = packed.generator().bytesPerLine();

    IppConfig config = packed.config();
    config.input.format = MFM_1F_3D_RAW16P;
    ASSERT_EQ(h().configure(config), 0);
    auto outs = pointers(packed.outputs());
    for (uint8_t e : {1, 2, 3}) {
        Harness::Raw raw = packed.render({0, 0, e}, [](uint8_t*, size_t) {});
        Metadata md = *raw.frame.metadata;
        std::vector<uint16_t> words = unpackWindow(static_cast<const uint8_t*>(raw.frame.buffer), bpl, s.width, s.height);
        words[18 * s.width + 7] = 4095;  // stuck, listed
        AlignedBlock block(words.size() * 2, 4096);
        std::memcpy(block.p, words.data(), words.size() * 2);
        Frame frame("Raw", block.p, 0, words.size() * 2, 0, "Raw");
        md.statusLength = 0;
        attachMetadata(frame, md);
        ASSERT_EQ(h().processFrame(frame, outs, 8), 0);
        EXPECT_EQ(static_cast<const uint16_t*>(block.p)[18 * s.width + 7], 4095);
    }
    expectClose("amplitude", packed.floats("Amplitude"), amplitude, packed.O());
}

}  // namespace

namespace {

// The image variant of the program gives the same results as the buffer
// variant and the reference, outputs and statistic included.
TEST(ChainImages, ImageVariantAgreesWithTheReference) {
    testutil::ScopedWorkingDir cwd("ipp_chain_images");
    std::ofstream("force_image_type").put('\n');
    OpenclHandler handler(testutil::builtProgramDir());
    ASSERT_EQ(handler.init(), 0);
    for (int frequencies : {1, 2}) {
        ChainSetup s;
        s.frequencies = frequencies;
        s.hz[1] = 166666667u;
        s.binX = s.binY = frequencies;
        s.depthCode = frequencies == 1 ? 22 : 25;
        s.statistics = true;
        s.scene = wallScene(frequencies == 1 ? 600.0 : 3000.0);
        s.calibration = busyCalibration(s.width, s.height);
        Harness run(handler, s);
        ASSERT_EQ(run.configureResult(), 0);
        ASSERT_EQ(handler.memoryType(), 1);
        ASSERT_EQ(run.runSequence(1), 0);
        for (int y = 1; y < run.P() - 1; ++y)
            for (int x = 1; x < run.O() - 1; ++x) ASSERT_NEAR(run.z(x, y), s.scene.planes[0].offset, 1.0);
        expectMatchesReference(run, frequencies, false);
    }
    handler.release();
}

}  // namespace

namespace {

// With the sensor's noise: the mean error stays within 1 mm and the scatter
// within the sigma the chain reports through its confidence; the reference
// still agrees with every noise step at work.
TEST_F(Chain, NoiseStaysWithinTheReportedSigma) {
    for (int frequencies : {1, 2}) {
        SCOPED_TRACE(frequencies);
        ChainSetup s;
        s.frequencies = frequencies;
        s.hz[1] = 166666667u;
        s.depthCode = 25;
        s.width = 120;
        s.height = 40;
        const double wall = frequencies == 1 ? 600.0 : 2000.0;
        s.scene = wallScene(wall);
        s.calibration = busyCalibration(s.width, s.height);
        Harness run(h(), s);
        run.generator().setNoise(true, 11);
        ASSERT_EQ(run.runSequence(1), 0);
        const std::vector<float> confidence = run.floats("Confidence");
        double sum = 0, sum2 = 0, sigma = 0;
        int n = 0;
        for (int y = 2; y < run.P() - 2; ++y)
            for (int x = 2; x < run.O() - 2; ++x) {
                const double e = run.z(x, y) - wall;
                sum += e;
                sum2 += e * e;
                sigma += 100.0 / confidence[size_t(y) * run.O() + x];
                ++n;
            }
        EXPECT_LE(std::fabs(sum / n), 1.0);
        EXPECT_LE(std::sqrt(sum2 / n), sigma / n);
        expectMatchesReference(run, frequencies, false);
    }
}

}  // namespace

namespace {

// Row lengths that are no multiple of the kernels' vector chunks: chunks
// that cross into the next row, rows ending in part of a chunk, binned images
// narrower than one chunk, and the border rows and columns whose neighbours
// are missing; with noise and a box whose edges the spike and flying-pixel
// corrections act on. Every output against the reference.
TEST_F(Chain, OddRowLengthsMatchTheReference) {
    struct Case {
        int frequencies;
        uint16_t width, height;
        int bin;
    } cases[] = {{3, 68, 21, 1}, {2, 60, 20, 4}, {1, 62, 9, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " binned " +
                     std::to_string(c.bin));
        ChainSetup s;
        s.frequencies = c.frequencies;
        s.hz[1] = c.frequencies == 3 ? 177777778u : 166666667u;
        s.hz[2] = 133333333u;
        s.width = c.width;
        s.height = c.height;
        s.binX = s.binY = c.bin;
        s.depthCode = 25;
        s.statistics = true;
        s.iqOutputs = c.bin == 1;
        s.scene = wallScene(c.frequencies == 1 ? 600.0 : 2500.0);
        fg::Box box;
        box.min[0] = -4; box.min[1] = -3; box.min[2] = c.frequencies == 1 ? 450 : 1800;
        box.max[0] = 4; box.max[1] = 3; box.max[2] = box.min[2] + 100;
        s.scene.boxes.push_back(box);
        s.calibration = busyCalibration(c.width, c.height);
        Harness run(h(), s);
        ASSERT_EQ(run.configureResult(), 0);
        run.generator().setNoise(true, 5);
        ASSERT_EQ(run.runSequence(3), 0);
        expectMatchesReference(run, c.frequencies, s.iqOutputs);
    }
}

}  // namespace

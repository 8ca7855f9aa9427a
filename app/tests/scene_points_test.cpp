// The scene's processing of shown frames: colours, parameters, points,
// histogram, timed outputs, auto-scale, display rate, PLY files and snapshots.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSettings>
#include <QStringList>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cameramirova.h"
#include "guimodel.h"
#include "log_capture.h"
#include "scene_frames.h"
#include "scene_points.h"
#include "settings_home.h"
#include "signal_log.h"
#include "tick_count.h"

namespace fs = std::filesystem;

namespace {

// What the vertex array held when main started, before anything touched it.
uint64_t startVertexCount = 0, startPointCount = 0;
// These start as the opposite of what SceneStart expects, so that test fails if main has not
// filled them in.
bool startAllZero = false, startValid = true;

// The clock in milliseconds that the scene sees during a test. The tick source is a plain function
// without state, so the time has to live in a global that tests move by hand.
std::atomic<uint64_t> testNow{100000};
uint64_t testTick() { return testNow.load(); }

GuiModel* model() { return GuiModel::instance(); }
// The index is row x width + column, and nothing here checks it against the array. Fetch the
// reference again after a frame, because an invalidated array is reallocated by the next one.
const SceneVertex& vertex(uint64_t i) { return SceneVertexArray::instance().vertices()[i]; }

// Binary mode keeps the comparison byte for byte. A file that cannot be opened reads as an empty
// string, so a missing file shows up as a mismatch with the non-empty text expected.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The model and the vertex array are singletons shared by all tests in the process, so SetUp puts
// both back to a known state along with the clock and the settings. Each test then builds its own
// scene_points, whose output intervals run from the moment it is built.
class SceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The stored settings are emptied before the defaults are set, so nothing that an earlier
        // test saved is still there at that point.
        QSettings(QSettings::NativeFormat, QSettings::UserScope, "Nalvora", "Ovidex").clear();
        model()->autoExposure = false;
        model()->initDefaults();
        testNow = 100000;
        setTickSource(&testTick);
        // The array outlives each test. Marking it invalid makes the next frame set it up anew
        // instead of leaving points of the previous test in it.
        SceneVertexArray::instance().invalidate();
        // The process id keeps test processes that run at the same time out of each other's files,
        // and matters because TearDown removes the whole folder.
        dir = fs::path(::testing::TempDir()) / ("scene_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        // Gives up the test clock, so that code running outside a test does not read a time that
        // stands still.
        setTickSource(nullptr);
        fs::remove_all(dir);
    }

    // Resolution and a frame of the same size, compensation off: a pixel at
    // column c, row r of depth d lands at ((c/w - 0.5) x 3, (r/h - 0.5) x -3,
    // -(d - 0.5) x 6).
    std::unique_ptr<CFrameData> flatFrame(int w, int h) {
        // Compensation is switched off on every call, so a test that wants it on has to set it
        // after calling flatFrame. The same goes for a resolution that differs from the frame.
        model()->setResolution(QVector2D(w, h));
        model()->compensation = false;
        return makeFrame(w, h);
    }

    // A path without extension: the scene adds the endings itself, so "shot" becomes shot.ply,
    // shot_depth.pgm and so on.
    QString base(const char* name) const { return QString::fromStdString((dir / name).string()); }

    fs::path dir;
};

}  // namespace

// The values compared here were taken by main before the application object existed. By the time a
// test runs, other tests may already have resized the array, so it cannot be read here directly.
TEST(SceneStart, VertexArrayIsSizedBeforeMainFromTheResolution) {
    EXPECT_EQ(startVertexCount, 600u * 804u);
    EXPECT_EQ(startPointCount, 600u * 804u);
    EXPECT_TRUE(startAllZero);
    EXPECT_FALSE(startValid);  // the first frame reallocates it
}

// The position t x 7 gives a segment and a fraction within it. For 1.3 / 7 that is segment 1,
// fraction 0.3: red stays at 255 and green has risen to 0.3 x 127.5 = 38. rangeColor first turns a
// value into t and holds it within 0..1: 3 in the range 2..4 gives t 0.5, segment 3 at its middle,
// (191, 255, 63).
TEST(SceneColours, RainbowSegmentsAndRangeEnds) {
    struct Case {
        const char* name;
        QColor color, expected;
    } cases[] = {
        {"t 0", rainbowColor(0), QColor(127, 0, 0)},
        {"segment 0", rainbowColor(0.3 / 7), QColor(165, 0, 0)},
        {"segment 1", rainbowColor(1.3 / 7), QColor(255, 38, 0)},
        {"segment 2", rainbowColor(2.3 / 7), QColor(255, 165, 0)},
        {"segment 3", rainbowColor(3.3 / 7), QColor(216, 255, 38)},
        {"segment 4", rainbowColor(4.3 / 7), QColor(88, 255, 165)},
        {"segment 5", rainbowColor(5.3 / 7), QColor(0, 216, 255)},
        {"segment 6", rainbowColor(6.3 / 7), QColor(0, 88, 255)},
        {"segment 7", rainbowColor(7.3 / 7), QColor(0, 0, 216)},
        {"t 1", rainbowColor(1), QColor(0, 0, 255)},
        {"below 0", rainbowColor(-0.01), QColor()},
        {"past the last segment", rainbowColor(8.0 / 7), QColor()},
        {"NaN", rainbowColor(kNaN), QColor()},
        {"range middle", rangeColor(2, 4, 3), QColor(191, 255, 63)},
        {"range below start", rangeColor(1, 5, 0.2), QColor(127, 0, 0)},
        {"range above end", rangeColor(1, 5, 7), QColor(0, 0, 255)},
        {"reversed range", rangeColor(5, 1, 7), QColor(127, 0, 0)},
        {"start = end = value", rangeColor(2, 2, 2), QColor(0, 0, 0)},
        {"start = end, value apart", rangeColor(2, 2, 3), QColor(0, 0, 0)},
        {"NaN value", rangeColor(1, 5, kNaN), QColor(0, 0, 0)},
        {"infinite range", rangeColor(-kInf, kInf, 1), QColor(0, 0, 0)},
    };
    for (const Case& c : cases) {
        // Equality of QColor includes its validity, so the black that rangeColor gives for an
        // unusable range is told apart from the invalid colour that rainbowColor gives for an
        // unusable t.
        EXPECT_EQ(c.color, c.expected) << c.name;
        if (c.expected.isValid()) {
            EXPECT_EQ(c.color.alpha(), 255) << c.name;
        }
    }
}

// A distance is level / 32768 x full scale. Bins are numbered by rounding and both ends have one:
// in the first row the range is 3.28679 m, 328.68 widths of 1 cm, so the last bin is 329 and there
// are 330. A width that is not positive and finite is replaced by 0.01 with an error in the log;
// one that is too fine is widened until kMaxBins bins span the range.
TEST_F(SceneTest, AreaParametersFromTheSettings) {
    struct Case {
        const char* name;
        int minLevel, maxLevel;
        float fullScale;
        double resolution;
        double minDistance, maxDistance, binWidth;
        int binCount;
        const char* logged;  // nullptr: nothing
    } cases[] = {
        // Level x full scale in single precision: 5.5849028 (not 5.5849029) m.
        {"levels in float", 12345, 30001, 6.1f, 0.01, 2.2981109619140625, 5.584902763366699, 0.01, 330,
         nullptr},
        {"whole range", 0, 32768, 6.0f, 0.01, 0, 6, 0.01, 601, nullptr},
        {"minimum at the maximum", 20000, 20000, 6.0f, 0.01, 3.662109375, 3.662109375, 0.01, 1, nullptr},
        {"minimum above the maximum", 30000, 1000, 6.0f, 0.01, 5.4931640625, 0.18310546875, 0.01, 1, nullptr},
        {"resolution 0", 0, 32768, 6.0f, 0, 0, 6, 0.01, 601,
         "Histogram resolution 0 is not a positive width"},
        {"negative resolution", 0, 32768, 6.0f, -0.5, 0, 6, 0.01, 601, "Histogram resolution -0.5 is not"},
        {"NaN resolution", 0, 32768, 6.0f, kNaN, 0, 6, 0.01, 601, "Histogram resolution nan is not"},
        {"infinite resolution", 0, 32768, 6.0f, kInf, 0, 6, 0.01, 601, "Histogram resolution inf is not"},
        {"resolution too fine", 0, 32768, 6.0f, 1e-12, 0, 6, 6.0 / (CPointsAreaParams::kMaxBins - 1),
         CPointsAreaParams::kMaxBins, "Histogram resolution 1e-12 gives too many bins"},
    };
    for (const Case& c : cases) {
        model()->minDistanceLevel = c.minLevel;
        model()->maxDistanceLevel = c.maxLevel;
        model()->histogramResolution = c.resolution;
        model()->minColorLevel = 0.25;
        model()->maxColorLevel = 0.75;
        // Made afresh for each row, so a message of an earlier row cannot satisfy or spoil this
        // one.
        LogCapture log;
        const CPointsAreaParams p = CPointsAreaParams::fromModel(*model(), c.fullScale);
        // Compared exactly, not within a tolerance: the single precision rounding of the distances
        // is part of what is being checked, and a computation in double would differ in the last
        // digits.
        EXPECT_EQ(p.minDistance, c.minDistance) << c.name;
        EXPECT_EQ(p.maxDistance, c.maxDistance) << c.name;
        EXPECT_DOUBLE_EQ(p.binWidth, c.binWidth) << c.name;
        EXPECT_EQ(p.binCount, c.binCount) << c.name;
        // The two colour ends are computed differently. In the first row the start is 2.29811 +
        // 3.28679 x 0.25 = 3.11981 m, while the end is 5.58490 x 0.75 = 4.18868 m; counted from
        // the minimum it would be 4.76320 m. Rows whose minimum is 0 cannot show the difference.
        EXPECT_EQ(p.colorStart, c.minDistance + (c.maxDistance - c.minDistance) * 0.25) << c.name;
        EXPECT_EQ(p.colorEnd, c.maxDistance * 0.75) << c.name;  // not start + range x 0.75
        if (c.logged)
            EXPECT_TRUE(log.has(google::GLOG_ERROR, c.logged)) << c.name << "\n" << log.all();
        else
            EXPECT_EQ(log.all(), "") << c.name;
    }
}

// Covers the three ways to project a pixel: flat, with the nominal optics, and with the frame's
// own metadata. The expected numbers can be worked out by hand, which helps when a formula is
// changed on purpose.
TEST_F(SceneTest, PointPositions) {
    // Pixel (6, 1) of an 8 x 4 frame at 2 m.
    struct Case {
        const char* name;
        bool compensation, zCompensated;
        float xCenter, yCenter, focal, alpha, xScale, yScale;
        double zoom, offset;
        float x, y, z;
    } cases[] = {
        {"compensation off", false, true, 0, 0, 0, 0, 0, 0, 1, 0, 0.75f, 0.75f, -9.0f},
        // Centre of the resolution, focal 788, radial root: z = 2 / sqrt(5 / 788^2 + 1).
        {"not z-compensated", true, false, 99, 99, 99, 99, 99, 99, 1, 0, 0.03045673f, 0.015228365f,
         -8.999951f},
        // The frame's own metadata; z = 2 uncorrected, divisor (alpha r2 + 1) x focal.
        {"z-compensated", true, true, 3.5f, 1.5f, 500, 0.001f, 2, 2, 2, 0.5, 0.19020979f, -0.011188811f,
         -17.5f},
    };
    // Uncompensated: x = (6/8 - 0.5) x 3 = 0.75 and z = -(2 - 0.5) x 6 = -9. Z-compensated: the
    // pixel is scaled before the centre is taken off, 6 x 2 - 3.5 = 8.5 and 1 x 2 - 1.5 = 0.5, so
    // r2 = 72.5 and the divisor is 1.0725 x 500 = 536.25. Then x = 8.5 x 2 / 536.25 x 6 = 0.19021,
    // and z = -9 x zoom 2 + offset 0.5 = -17.5.
    for (const Case& c : cases) {
        auto frame = flatFrame(8, 4);
        model()->compensation = c.compensation;
        model()->depthZoomFactor = c.zoom;
        model()->depthOffsetFactor = c.offset;
        // Selects which optics apply. In the row that is not z-compensated the metadata is set to
        // 99 throughout, so any use of it would move the point far from the expected place.
        frame->isZCompensated = c.zCompensated;
        frame->xCenter = c.xCenter, frame->yCenter = c.yCenter, frame->focal = c.focal;
        frame->alpha = c.alpha, frame->xScale = c.xScale, frame->yScale = c.yScale;
        // Depth samples are whole millimetres stored row by row, here row 1, column 6.
        frame->depth[1 * 8 + 6] = 2000;
        scene_points scene;
        scene.processFrame(frame.get());
        const SceneVertex& v = vertex(1 * 8 + 6);
        EXPECT_FLOAT_EQ(v.x, c.x) << c.name;
        EXPECT_FLOAT_EQ(v.y, c.y) << c.name;
        EXPECT_FLOAT_EQ(v.z, c.z) << c.name;
        EXPECT_EQ(v.alpha, 1.0f) << c.name;
    }
}

// Both distance limits are exclusive, whereas the confidence threshold is inclusive. The bin is
// the rounded distance from the minimum in widths: 2006 mm gives (2.006 - 1.5) / 0.01 = 50.6, bin
// 51, and 2999 mm gives 149.9, bin 150, the last of the 151.
TEST_F(SceneTest, ValidRangeAndHistogramBins) {
    auto frame = flatFrame(4, 4);
    model()->minDistanceLevel = 8192;   // 1.5 m
    model()->maxDistanceLevel = 16384;  // 3.0 m: 151 bins of 1 cm
    struct Pixel {
        uint16_t depth;
        float confidence;
        bool valid;
    } pixels[] = {
        {1500, 100, false},   // exactly the minimum
        {3000, 100, false},   // exactly the maximum
        {1501, 100, true},    // bin 0
        {2999, 100, true},    // just below the maximum: the last bin
        {2000, 4.9f, false},  // below the confidence threshold of 5
        {2000, 5, true},      // at the threshold: bin 50
        {2004, 100, true},    // 50.4 rounds to 50
        {2006, 100, true},    // 50.6 rounds to 51
    };
    for (size_t i = 0; i < std::size(pixels); ++i) {
        frame->depth[i] = pixels[i].depth;
        frame->confidence[i] = pixels[i].confidence;
    }
    scene_points scene;
    // The histogram is published only when more than 200 ms have passed since the scene was built,
    // so the clock has to move after the scene is made and before the frame is processed.
    testNow += 201;
    scene.processFrame(frame.get());

    for (size_t i = 0; i < std::size(pixels); ++i) {
        const SceneVertex& v = vertex(i);
        EXPECT_EQ(v.alpha, pixels[i].valid ? 1.0f : 0.0f) << i;
        // A rejected pixel must have its position zeroed as well as its alpha, so that no stale
        // coordinates stay behind in the array.
        if (!pixels[i].valid) {
            EXPECT_TRUE(v.x == 0 && v.y == 0 && v.z == 0) << i;
        }
    }
    QVector<int> expected(151, 0);
    // Bin 50 gets 2000 mm at the threshold and 2004 mm; the pixel of confidence 4.9 is not
    // counted. The three other valid pixels fall into one bin each.
    expected[0] = 1, expected[150] = 1, expected[50] = 2, expected[51] = 1;
    EXPECT_EQ(model()->histogramCounts.load(), expected);
}

// The division is a whole-number one, so a remainder is left out at the right and bottom edges:
// 602 / 4 = 150 gives 4 x 150 = 600 columns, and 10 x 6 pixels give tiles of 2 x 1, covering 8 x
// 4. Keep this in mind when choosing frame sizes for other tests.
TEST_F(SceneTest, TilesCoverTheResolutionDividedByFour) {
    struct Case {
        int w, h;
        int coveredW, coveredH;  // 4 tiles of (w / 4) x (h / 4) per side
    } cases[] = {{600, 804, 600, 804}, {602, 806, 600, 804}, {10, 6, 8, 4}};
    for (const Case& c : cases) {
        auto frame = flatFrame(c.w, c.h);
        std::fill(frame->depth, frame->depth + c.w * c.h, uint16_t(2000));
        // The sizes differ from row to row. Without this, vertices laid out for the previous width
        // could be counted as drawn.
        SceneVertexArray::instance().invalidate();
        scene_points scene;
        testNow += 201;
        scene.processFrame(frame.get());
        int drawn = 0, misplaced = 0;
        for (int r = 0; r < c.h; ++r)
            for (int col = 0; col < c.w; ++col) {
                const bool inside = r < c.coveredH && col < c.coveredW;
                const bool isDrawn = vertex(uint64_t(r) * c.w + col).alpha == 1.0f;
                drawn += isDrawn;
                // The count alone would also be right if the drawn area were shifted, so each
                // pixel is compared with its expected side of the edge too.
                misplaced += isDrawn != inside;
            }
        EXPECT_EQ(drawn, c.coveredW * c.coveredH) << c.w << " x " << c.h;
        EXPECT_EQ(misplaced, 0) << c.w << " x " << c.h;
        const QVector<int> counts = model()->histogramCounts.load();
        // Pixels outside the tiles are missing from the histogram as well, not only from the view.
        EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), c.coveredW * c.coveredH);
    }
}

// The ambient factor is ambient x gain x 32 / 65535. Above 1 it gives black instead of being held
// at full brightness: 1024 at gain 4, like 4096 at gain 1, comes to 2.00003. A negative ambient
// gives black too.
TEST_F(SceneTest, AmbientAndGreyMapping) {
    // The pixel's depth is the colour end: blue (0, 0, 255) before mapping.
    // Ambient 1024 at gain 1 gives a = 1024 x 32 / 65535 = 0.50001.
    const float half = float(QColor::fromRgbF(1024 * 32 / 65535.0, 0, 0).redF());
    // The expected half value goes through QColor because QColor stores its components in 16 bits;
    // a plain 0.50001 would miss the exact comparison below.
    struct Case {
        const char* name;
        bool grey;
        float ambient, gain;
        float red, green, blue;
    } cases[] = {
        {"colour times ambient", false, 1024, 1, 0, 0, half},
        {"grey", true, 1024, 1, half, half, half},
        {"grey over the gain", true, 1024, 4, 0, 0, 0},
        {"colour over the gain", false, 4096, 1, 0, 0, 0},
        {"negative ambient", true, -5, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        auto frame = flatFrame(4, 4);
        model()->ambientMapping = true;
        model()->grayMapping = c.grey;
        model()->ambientGain = c.gain;
        // One millimetre under the 6 m maximum, as a depth equal to the maximum is invalid and
        // would not be drawn at all.
        frame->depth[5] = 5999;
        frame->ambient[5] = c.ambient;
        model()->maxDistanceLevel = 32768;
        // Puts the colour end at 6 x 5.999 / 6 = 5.999 m, exactly the depth of the pixel, which
        // therefore takes the last colour of the rainbow.
        model()->maxColorLevel = 5.999 / 6.0;
        scene_points scene;
        scene.processFrame(frame.get());
        const SceneVertex& v = vertex(5);
        EXPECT_EQ(v.red, c.red) << c.name;
        EXPECT_EQ(v.green, c.green) << c.name;
        EXPECT_EQ(v.blue, c.blue) << c.name;
        EXPECT_EQ(v.alpha, 1.0f) << c.name;  // black, but drawn
    }
}

// The frame gives its full scale in millimetres, the model keeps metres: 4000 becomes 4.0. Only a
// finite, positive value that differs from the model's is taken over; 0, negative, NaN and
// infinite ones leave the model as it is.
TEST_F(SceneTest, FullScaleFromTheFrame) {
    struct Case {
        const char* name;
        float dmax;
        float fullScale;
        bool reset;  // the model's full scale changes, the maximum level goes back to 32768
    } cases[] = {
        {"dmax 0", 0, 6.0f, false},           {"same as the model", 6000, 6.0f, false},
        {"new full scale", 4000, 4.0f, true}, {"negative", -100, 6.0f, false},
        {"NaN", float(kNaN), 6.0f, false},    {"infinite", float(kInf), 6.0f, false},
    };
    for (const Case& c : cases) {
        // Written again for every row, since the row with the new full scale changes both values.
        // Level 1000 is chosen apart from 32768, so that a reset can be seen.
        model()->fullScaleDepth = 6.0f;
        model()->maxDistanceLevel = 1000;
        auto frame = flatFrame(4, 4);
        frame->dmax_mm = c.dmax;
        // Attached after the model has been set up, so it records only what the processing of the
        // frame emits.
        SignalLog log(model());
        scene_points scene;
        scene.processFrame(frame.get());
        EXPECT_EQ(model()->fullScaleDepth, c.fullScale) << c.name;
        EXPECT_EQ(model()->maxDistanceLevel, c.reset ? 32768 : 1000) << c.name;
        const auto lines = log.lines();
        // Exactly one signal on a reset and none otherwise: a repeated or needless one would not
        // show in the level itself.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "MaxDistanceLevelChanged(32768)"), c.reset ? 1 : 0)
            << c.name;
    }
}

// Each output has its own interval, which must be exceeded, not just reached: 100 ms for the 2D
// view, 200 for histogram and exposure, 1000 for the depth view, 5000 for the display rate. An
// interval restarts when its output is sent: the 2D view goes out at 101, is silent at 201 (100 ms
// later) and goes out again at 202.
TEST_F(SceneTest, OutputsFollowFramesAtTheirIntervals) {
    // Scene built at T; each row is one frame at T + ms.
    model()->autoExposure = true;
    // Switches on the depth view's output, which the rows at 1001 and 5000 ms expect.
    model()->depthWindow = true;
    // The model emits other signals as well; those not named here are ignored, so that the rows
    // list only the timed outputs.
    const std::vector<std::string> kWatched = {"BinChartResultsChanged", "ExposureValueChanged",
                                               "UpdateDepthViewSignal", "Update2DViewSignal",
                                               "FramerateChanged"};
    struct Row {
        uint64_t ms;
        std::vector<std::string> emitted;
    } rows[] = {
        {0, {"FramerateChanged(0, 0.2)"}},  // the first display rate: one frame over 5000 ms
        {100, {}},
        {101, {"Update2DViewSignal(image 4x4)"}},
        {200, {}},
        {201, {"BinChartResultsChanged(0, 6, 0, 6, [601 bins])", "ExposureValueChanged(0.75)"}},
        {202, {"Update2DViewSignal(image 4x4)"}},
        {1001,
         {"BinChartResultsChanged(0, 6, 0, 6, [601 bins])", "ExposureValueChanged(0.75)",
          "UpdateDepthViewSignal(image 4x4)", "Update2DViewSignal(image 4x4)"}},
        {5000,
         {"BinChartResultsChanged(0, 6, 0, 6, [601 bins])", "ExposureValueChanged(0.75)",
          "UpdateDepthViewSignal(image 4x4)", "Update2DViewSignal(image 4x4)"}},
        // Eight frames since the first: 8 x 1000 / 5000.
        {5001, {"FramerateChanged(0, 1.6)"}},
    };
    auto frame = flatFrame(4, 4);
    frame->exposure = 0.75f;
    const uint64_t start = testNow;
    scene_points scene;
    for (const Row& row : rows) {
        // Set from the start time, not added to the previous row, so the times in the table can be
        // read and changed one by one. The display rate divides by the nominal 5000 ms, which is
        // why the last row gives 1.6 although 5001 ms have passed.
        testNow = start + row.ms;
        SignalLog log(model());
        scene.processFrame(frame.get());
        const auto entries = log.entries();
        // The same emissions as in entries, as text and in the same order, so one index serves
        // both.
        const auto lines = log.lines();
        std::vector<std::string> emitted;
        for (size_t i = 0; i < entries.size(); ++i) {
            const SignalLog::Entry& e = entries[i];
            if (std::find(kWatched.begin(), kWatched.end(), e.name.toStdString()) == kWatched.end()) continue;
            std::string line = lines[i];
            // The 601 counts would make the expected text unreadable, so argument 4 is cut down to
            // its size. The four numbers before it stay as they were emitted.
            if (e.name == "BinChartResultsChanged")
                line = line.substr(0, line.find('[')) + "[" +
                       std::to_string(e.args[4].value<QVector<int>>().size()) + " bins])";
            emitted.push_back(line);
        }
        EXPECT_EQ(emitted, row.emitted) << "frame at " << row.ms << " ms";
        EXPECT_TRUE(model()->sceneChanged);
        // Reset by hand so that the next row shows that its own frame set the flag, even when no
        // timed output was due.
        model()->sceneChanged = false;
    }
}

// A sample becomes ambient or amplitude x gain x 16 / x scale, held within 0..65535: 100 x 16 =
// 1600, and 3200 at x scale 0.5. An x scale that is not positive and finite counts as 1, and a NaN
// sample becomes 0.
TEST_F(SceneTest, TwoDimensionalAndDepthImages) {
    // 5 x 3 pixels: images are 4 x 3 (even width). Pixel (1, 2) has ambient
    // 100 and amplitude 300; with x scale 1 a sample is scaled by 2^16 / 2^12.
    struct Case {
        const char* name;
        int view;
        float xScale, gain, ambient;
        int expected;  // -1: no image
    } cases[] = {
        {"ambient", 0, 1, 1, 100, 1600},
        {"amplitude", 1, 1, 1, 100, 4800},
        {"amplitude, view 2", 2, 1, 1, 100, 4800},
        {"none", 3, 1, 1, 100, -1},
        {"x scale 0.5", 0, 0.5f, 1, 100, 3200},
        {"gain 2", 0, 1, 2, 100, 3200},
        {"saturated", 0, 1, 1, 1e6f, 65535},
        {"negative sample", 0, 1, 1, -3, 0},
        {"NaN sample", 0, 1, 1, float(kNaN), 0},
        {"x scale 0 taken as 1", 0, 0, 1, 100, 1600},
        {"negative x scale taken as 1", 0, -2, 1, 100, 1600},
        {"NaN x scale taken as 1", 0, float(kNaN), 1, 100, 1600},
        {"infinite x scale taken as 1", 0, float(kInf), 1, 100, 1600},
        {"tiny x scale saturates", 0, 1e-30f, 1, 100, 65535},
    };
    for (const Case& c : cases) {
        auto frame = flatFrame(5, 3);
        model()->selected2DView = c.view;
        model()->ambientGain = c.gain;
        model()->depthWindow = true;
        frame->xScale = c.xScale;
        // The source rows are 5 samples long although the images are 4 wide. A pixel in row 2
        // shows up a mix-up of the two lengths, which one in row 0 would hide.
        frame->ambient[2 * 5 + 1] = c.ambient;
        frame->amplitude[2 * 5 + 1] = 300;
        frame->depth[2 * 5 + 1] = 4321;
        QImage image2D, depthImage;
        // Context of both connections. It is declared after the images, so it is destroyed before
        // them and the connections end while the captured references are still valid.
        QObject receiver;
        QObject::connect(model(), &GuiModel::Update2DViewSignal, &receiver,
                         [&](const QImage& i) { image2D = i; });
        QObject::connect(model(), &GuiModel::UpdateDepthViewSignal, &receiver,
                         [&](const QImage& i) { depthImage = i; });
        scene_points scene;
        // Past the 100 ms of the 2D view and the 1000 ms of the depth view, so that one frame
        // sends both images.
        testNow += 1001;
        scene.processFrame(frame.get());

        // An ASSERT, because the scan line read below would be out of bounds in an image that did
        // not arrive or has another size.
        ASSERT_EQ(depthImage.size(), QSize(4, 3)) << c.name;
        EXPECT_EQ(depthImage.format(), QImage::Format_Grayscale16);
        // The depth image carries the millimetres unchanged: neither the gain nor the x scale of
        // the row touches them.
        EXPECT_EQ(reinterpret_cast<const uint16_t*>(depthImage.constScanLine(2))[1], 4321) << c.name;
        if (c.expected < 0) {
            EXPECT_TRUE(image2D.isNull()) << c.name;
            continue;
        }
        ASSERT_EQ(image2D.size(), QSize(4, 3)) << c.name;
        EXPECT_EQ(image2D.format(), QImage::Format_Grayscale16);
        EXPECT_EQ(reinterpret_cast<const uint16_t*>(image2D.constScanLine(2))[1], c.expected) << c.name;
    }
}

// The new limits are the distances of the first and the last bin that hold at least the threshold
// number of pixels. In the first row these are bins 100 and 300: 1 x 32768 / 6 = 5461 and 3 x
// 32768 / 6 = 16384. Bin 200 lies between them and does not matter, and the single pixel at 4 m is
// cut off.
TEST_F(SceneTest, AutoScaleFromTheHistogram) {
    // 0..6 m in 601 bins of 1 cm.
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> depths;  // millimetres, pixels
        int threshold;
        int minLevel, maxLevel;
    } cases[] = {
        // Bins 100 .. 300 qualify: 1 m and 3 m, x 32768 / 6.
        {"between two bins", {{1000, 3}, {2000, 2}, {3000, 3}, {4000, 1}}, 3, 5461, 16384},
        {"from the first bin", {{4, 4}, {2500, 4}}, 4, 0, 13653},
        {"up to the last bin", {{1000, 3}, {5996, 3}}, 3, 5461, 32768},
        // first stays at the last bin, last at 0: upper is the maximum.
        {"no bin reaches the threshold", {{1000, 2}, {3000, 2}}, 3, 32768, 32768},
    };
    for (const Case& c : cases) {
        int pixels = 0;
        for (const auto& d : c.depths) pixels += d.second;
        // A width of four times the pixel count is divisible by 4 and leaves no remainder outside
        // the tiles, and all the listed depths fit into the first row.
        auto frame = flatFrame(pixels * 4, 4);
        int i = 0;
        for (const auto& d : c.depths)
            for (int n = 0; n < d.second; ++n) frame->depth[i++] = uint16_t(d.first);
        // Auto-scale overwrites both levels, so every row has to start again from the whole range.
        model()->minDistanceLevel = 0;
        model()->maxDistanceLevel = 32768;
        model()->autoScaleThreshold = c.threshold;
        model()->autoScaleRequested = true;
        scene_points scene;
        // The clock has not moved since the scene was built: a requested auto-scale is done with
        // the next frame and does not wait for the histogram's 200 ms.
        scene.processFrame(frame.get());
        EXPECT_EQ(model()->minDistanceLevel, c.minLevel) << c.name;
        EXPECT_EQ(model()->maxDistanceLevel, c.maxLevel) << c.name;
        EXPECT_FALSE(model()->autoScaleRequested) << c.name;
    }
}

// Frames whose images or metadata cannot be used as they stand: processed
// without reading past an image, or refused with nothing changed.
TEST_F(SceneTest, FaultFrames) {
    struct Case {
        const char* name;
        // Changes the frame after it has been filled. An image to be taken away is released with
        // alignedFree before its pointer is cleared, since the frame could no longer free it
        // afterwards.
        std::function<void(CFrameData&)> spoil;
        const char* refusal;  // nullptr: processed
    } cases[] = {
        {"fewer samples than its size", [](CFrameData& f) { f.sampleCount = 4 * 4 - 1; },
         "Frame 7 holds 15 samples per image, fewer than its 4 x 4 pixels: not shown"},
        {"an image missing",
         [](CFrameData& f) { QX77R4IppOpencl::alignedFree(f.amplitude), f.amplitude = nullptr; },
         "Frame 7 lacks an image: not shown"},
        {"negative size", [](CFrameData& f) { f.width = -4; }, nullptr},
        {"smaller than the resolution", [](CFrameData& f) { f.width = 2, f.height = 2, f.sampleCount = 4; },
         nullptr},
        {"no metadata size: its queued size", [](CFrameData& f) { f.width = f.height = 0; }, nullptr},
        {"focal length 0", [](CFrameData& f) { f.focal = 0; }, nullptr},
        {"no samples",
         [](CFrameData& f) { f.width = f.height = f.imageWidth = f.imageHeight = f.sampleCount = 0; },
         nullptr},
    };
    for (const Case& c : cases) {
        // A good frame goes first, so that the array already holds a drawn scene when the spoiled
        // one arrives.
        auto frame = flatFrame(8, 4);  // resolution 8 x 4
        model()->compensation = true;
        std::fill(frame->depth, frame->depth + 32, uint16_t(2500));
        auto spoiled = makeFrame(4, 4, 16);
        std::fill(spoiled->depth, spoiled->depth + 16, uint16_t(2500));
        spoiled->serial = 7;
        c.spoil(*spoiled);
        scene_points scene;
        scene.processFrame(frame.get());
        // Cleared after the good frame; from here on the flag tells only about the spoiled one.
        model()->sceneChanged = false;
        LogCapture log;
        SignalLog emitted(model());
        // Makes the histogram and both images due, so that their code meets the spoiled frame too.
        // It also gives the check for emitted signals its meaning: a processed frame has something
        // to send, a refused one must stay silent.
        testNow += 1001;
        model()->depthWindow = true;
        scene.processFrame(spoiled.get());
        const bool refused = c.refusal != nullptr;
        if (refused) {
            EXPECT_TRUE(log.has(google::GLOG_ERROR, c.refusal)) << c.name << "\n" << log.all();
        } else {
            EXPECT_EQ(log.all(), "") << c.name;
        }
        EXPECT_EQ(model()->sceneChanged.load(), !refused) << c.name;
        EXPECT_EQ(emitted.entries().empty(), refused) << c.name;
        // Runs over the whole array, not only the spoiled frame's pixels, so points that remain
        // from the good frame are covered. A division by a focal length of 0 must not leave an
        // infinite or NaN coordinate behind.
        for (uint64_t i = 0; i < SceneVertexArray::instance().vertexCount(); ++i) {
            const SceneVertex& v = vertex(i);
            EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z)) << c.name << " " << i;
        }
    }
}

// A pixel's depth is valid independently of whether it can be projected. With focal length 0 no
// position can be computed, so nothing is drawn, yet 2500 mm still counts in bin 2.5 / 0.01 = 250
// for all 16 pixels.
TEST_F(SceneTest, FocalLengthZeroLeavesPointsUndrawnButCounted) {
    auto frame = flatFrame(4, 4);
    model()->compensation = true;
    frame->focal = 0;
    std::fill(frame->depth, frame->depth + 16, uint16_t(2500));
    testNow += 201;
    scene_points scene;
    // The step that makes the histogram due; the interval is counted from the construction of the
    // scene just above.
    testNow += 201;
    scene.processFrame(frame.get());
    for (int i = 0; i < 16; ++i) EXPECT_EQ(vertex(uint64_t(i)).alpha, 0.0f) << i;
    EXPECT_EQ(model()->histogramCounts.load()[250], 16);
}

// ---------------------------------------------------------------- PLY files

namespace {

// 4 x 4 pixels, compensation off, colours over 0..6 m. Invalid: depth 0, at
// the maximum, below the confidence threshold; the valid pixel at (2, 2) of
// 0.5 m sits at the origin and is therefore left out of the file.
std::unique_ptr<CFrameData> plyFrame(bool allInvalid) {
    auto frame = makeFrame(4, 4);
    // Index 10 is the pixel at (2, 2): 2/4 - 0.5 = 0 in both directions and 0.5 m gives z = 0.
    // Index 12 has the same depth but lies at column 0, so x is -1.5 and it stays in the file. Of
    // 16 pixels 3 are invalid and 1 is at the origin, which leaves 12 points.
    const uint16_t depths[16] = {0,    1000, 2000, 3000, 4000, 5000, 5999, 6000,
                                 1500, 2500, 500,  4500, 500,  750,  1250, 5500};
    for (int i = 0; i < 16; ++i) frame->depth[i] = allInvalid ? 0 : depths[i];
    // Below the threshold of 5, so the 1500 mm at this index is dropped for its confidence alone.
    frame->confidence[8] = 1;
    return frame;
}

}  // namespace

// Compares whole files byte for byte, so any change in header, number format or point order needs
// new golden files. Each file is written under a locale with a decimal point and one with a
// decimal comma; the result must be the same, as PLY numbers use a point.
TEST_F(SceneTest, PlyFilesMatchTheirGoldenFiles) {
    struct Case {
        const char* golden;
        bool cross, allInvalid;
    } cases[] = {
        {"scene_cross_off.ply", false, false},
        {"scene_cross_on.ply", true, false},
        {"scene_empty_cross_off.ply", false, true},
        {"scene_empty_cross_on.ply", true, true},
    };
    struct Locale {
        const char* name;
        bool decimalComma;
    } locales[] = {{"C", false}, {"de_DE.UTF-8", true}};
    for (const Locale& locale : locales) {
        // setlocale returns null for a locale that is not installed. That counts as a failure and
        // not as a skip, or the decimal comma would go untested unnoticed.
        if (!std::setlocale(LC_ALL, locale.name)) {
            ADD_FAILURE() << "locale " << locale.name << " is missing: scripts/setup.sh generates it";
            continue;
        }
        char number[32];
        std::snprintf(number, sizeof number, "%f", 0.5);
        // Shows that the locale is really in force for C formatting; otherwise the comparison
        // under the comma locale would prove nothing.
        EXPECT_EQ(std::string(number), locale.decimalComma ? "0,500000" : "0.500000");
        for (const Case& c : cases) {
            // plyFrame calls makeFrame directly and not flatFrame, so resolution and compensation
            // are set here.
            model()->setResolution(QVector2D(4, 4));
            model()->compensation = false;
            model()->showCross = c.cross;
            SceneVertexArray::instance().invalidate();
            auto frame = plyFrame(c.allInvalid);
            scene_points scene;
            scene.processFrame(frame.get());
            const QString written = base((std::string(locale.name) + "_" + c.golden).c_str());  // never replaced
            // writePly adds the ending itself, so the four characters of ".ply" are taken off
            // first. It returns 0 on success.
            ASSERT_EQ(scene.writePly(written.chopped(4)), 0);
            EXPECT_EQ(readFile(written.toStdString()), readFile(fs::path(QZR_SCENE_FIXTURES) / c.golden))
                << c.golden << " in locale " << locale.name << ": " << written.toStdString();
        }
    }
    // The locale belongs to the whole process, so it is set back for the tests that follow.
    std::setlocale(LC_ALL, "C");
}

// ---------------------------------------------------------------- snapshots

TEST_F(SceneTest, SnapshotWritesThePointCloudAndTheDataFiles) {
    auto frame = flatFrame(4, 2);
    // The thresholded image looks at confidence only: 200 and 600... become 0 where the confidence
    // is 2 or 4.5, 400 stays at exactly 5, and 8000 is kept although it lies beyond the 6 m
    // maximum.
    const uint16_t depths[8] = {100, 200, 300, 400, 500, 600, 700, 8000};
    const float confidences[8] = {10, 2, 10, 5, 4.5f, 10, 10, 10};
    std::copy(depths, depths + 8, frame->depth);
    std::copy(confidences, confidences + 8, frame->confidence);
    frame->xScale = 0.5f;  // PFM scale 2^(log2 0.5 + 12) - 1
    model()->snapshotSaveData = true;
    scene_points scene;
    scene.requestSnapshot(base("first"));
    // Only one request waits at a time, so the later name wins and nothing is written for the
    // earlier one.
    scene.requestSnapshot(base("shot"));  // replaces the first
    scene.processFrame(frame.get());

    EXPECT_FALSE(fs::exists(dir / "first.ply"));
    EXPECT_TRUE(fs::exists(dir / "shot.ply"));
    const auto pgm = [](const char* comment, std::vector<uint16_t> samples) {
        std::string text = std::string("P5\n#METADATA BEGIN\n#__data_type__,3,Mono\n") + comment +
                           "#METADATA END\n4 2\n8191\n";
        // A PGM with a maximum above 255 stores two bytes per sample, the high one first.
        for (uint16_t s : samples) text += {char(s >> 8), char(s & 0xFF)};
        return text;
    };
    EXPECT_EQ(readFile(dir / "shot_depth.pgm"),
              pgm("#Ovidex Snapshot\n", {100, 200, 300, 400, 500, 600, 700, 8000}));
    EXPECT_EQ(readFile(dir / "shot_confidence_thresholded_depth.pgm"),
              pgm("#Ovidex thresholded Snapshot\n", {100, 0, 300, 400, 0, 600, 700, 8000}));
    std::string pfm = "Pf\n4 2\n2047\n";
    for (float c : confidences) {
        uint32_t bits;
        // Copies the bit pattern without converting the number. A positive scale in a PFM header
        // means big-endian samples, hence the shifts from 24 down to 0: 10.0 is 0x41200000 and is
        // written as 41 20 00 00.
        std::memcpy(&bits, &c, 4);
        for (int shift = 24; shift >= 0; shift -= 8) pfm += char((bits >> shift) & 0xFF);
    }
    EXPECT_EQ(readFile(dir / "shot_confidence.pfm"), pfm);

    // Taken: the next frame writes nothing.
    fs::remove(dir / "shot.ply");
    scene.processFrame(frame.get());
    EXPECT_FALSE(fs::exists(dir / "shot.ply"));
}

// A snapshot is all of its files or none: the first file that fails ends it,
// nothing of it is left (no temporary either), and its first failure is
// announced and logged with the reason.
TEST_F(SceneTest, AFailedSnapshotLeavesNoneOfItsFilesAndSaysTheFirstFailure) {
    auto frame = flatFrame(4, 2);
    // The "late" row depends on this: the name that is taken there belongs to one of the data
    // files, not to the point cloud.
    model()->snapshotSaveData = true;
    fs::create_directories(dir / "blocked.ply");  // a folder where the point cloud goes
    // Files of the user's by the snapshot's names: never replaced.
    std::ofstream(dir / "mine.ply") << "the user's cloud";
    std::ofstream(dir / "mine_depth.pgm") << "the user's image";
    std::ofstream(dir / "late_confidence.pfm") << "the user's confidence";
    const std::string taken = "the name is taken: nothing there is replaced";
    const struct Case {
        const char* base;
        const char* failed;  // the first file that failed
        std::string reason;
    } cases[] = {
        {"blocked", "blocked.ply", taken},
        {"mine", "mine.ply", taken},
        {"late", "late_confidence.pfm", taken},  // after two files that were written
        {"missing/shot", "missing/shot.ply", "No such file or directory"},
    };
    // Lists every name in the folder, so a leftover temporary is found whatever it is called.
    // Subfolders are not entered.
    const auto entries = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    };
    // Taken after the blocking folder and the user's files exist, as these must still be there
    // after each failure.
    const std::set<std::string> before = entries();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        scene_points scene;
        LogCapture log;
        SignalLog emitted(model());
        scene.requestSnapshot(base(c.base));
        scene.processFrame(frame.get());
        std::vector<std::string> failed;
        // The processed frame emits other signals too; only the failure announcements are
        // compared. The list must hold exactly one, so for "mine", where the depth image's name is
        // taken as well, only the point cloud is reported.
        for (const std::string& line : emitted.lines())
            if (line.rfind("SnapshotFailedSignal", 0) == 0) failed.push_back(line);
        const std::string path = (dir / c.failed).string();
        EXPECT_EQ(failed, std::vector<std::string>{"SnapshotFailedSignal(" + base(c.base).toStdString() + ", " +
                                                   path + ", " + c.reason + ")"});
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "Cannot write the snapshot " + base(c.base).toStdString() + ": " +
                                                    path + ": " + c.reason))
            << log.all();
        EXPECT_EQ(entries(), before);
    }
    // The list of names would look the same if a file had been overwritten, so the contents are
    // checked as well.
    EXPECT_EQ(readFile(dir / "mine.ply"), "the user's cloud");
    EXPECT_EQ(readFile(dir / "mine_depth.pgm"), "the user's image");
    EXPECT_EQ(readFile(dir / "late_confidence.pfm"), "the user's confidence");
}

// The camera object hands the shown frames, the snapshot requests and the
// resolution changes to the scene.
TEST_F(SceneTest, CameraObjectDrivesTheScene) {
    auto frame = flatFrame(4, 4);
    frame->depth[5] = 2000;
    scene_points scene;
    // The camera is given a pointer to the scene, so the scene is declared first and outlives it.
    CameraMirova camera(&scene);
    std::vector<const CFrameData*> completed;
    QObject::connect(&camera, &CameraMirova::FrameCompleted,
                     [&](const CFrameData* f) { completed.push_back(f); });
    // The request travels through the model's signal, not through requestSnapshot, so this also
    // checks that the camera is connected to it.
    Q_EMIT model()->SaveAsFileSignal(base("camera"));
    camera.onNewData(frame.get());
    // Checked straight after onNewData without running an event loop: the frame has been processed
    // and the file written when the call returns.
    EXPECT_TRUE(fs::exists(dir / "camera.ply"));
    EXPECT_EQ(vertex(5).alpha, 1.0f);
    EXPECT_EQ(completed, std::vector<const CFrameData*>{frame.get()});
    EXPECT_TRUE(SceneVertexArray::instance().isValid());
    // A change of resolution only marks the array invalid. The next frame of the new size sets it
    // up again, with 8 x 4 = 32 points.
    model()->setResolution(QVector2D(8, 4));
    EXPECT_FALSE(SceneVertexArray::instance().isValid());
    // The frame is a temporary that dies at the end of this statement. The pointer that
    // FrameCompleted adds to the list dangles from then on, so the list must not be dereferenced
    // afterwards.
    camera.onNewData(makeFrame(8, 4).get());
    EXPECT_EQ(SceneVertexArray::instance().pointCount(), 32u);

    // The capture stopped with a snapshot still waiting for a frame: it is
    // given up and said, and a frame of a later start writes nothing.
    QStringList dropped;
    QObject::connect(model(), &GuiModel::SnapshotDroppedSignal, &camera,
                     [&](const QString& baseName) { dropped << baseName; });
    Q_EMIT model()->SaveAsFileSignal(base("held"));
    // Stopping drops the waiting request and reports its base name. If it were kept, the first
    // frame of a later start would write a snapshot nobody expects any more.
    camera.ThreadCaptureStop();
    EXPECT_EQ(dropped, QStringList{base("held")});
    camera.onNewData(makeFrame(8, 4).get());
    EXPECT_FALSE(fs::exists(dir / "held.ply"));
    camera.ThreadCaptureStop();  // nothing waits: nothing to say
    EXPECT_EQ(dropped.size(), 1);
}

// The order matters: the vertex array is examined first, then the settings get their own home, and
// only then are the application and the tests started.
int main(int argc, char** argv) {
    {
        SceneVertexArray& array = SceneVertexArray::instance();
        startVertexCount = array.vertexCount();
        startPointCount = array.pointCount();
        startValid = array.isValid();
        // Looks at raw bytes instead of fields, so every part of each vertex has to be zero. The
        // count is read beforehand, as it gives the length of the scan.
        const auto* bytes = reinterpret_cast<const unsigned char*>(array.vertices());
        startAllZero = std::all_of(bytes, bytes + startVertexCount * sizeof(SceneVertex),
                                   [](unsigned char b) { return b == 0; });
    }
    // Created before the application object and before any test opens QSettings, and kept until
    // main returns, so that the tests' clear() acts on settings of their own.
    FreshSettingsHome settingsHome;
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

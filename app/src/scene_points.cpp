/*
 * Turns each captured frame into coloured points, a depth histogram, preview images and, on
 * request, snapshot files. processFrame drives it: it checks the frame, fills setup_, reads the
 * display parameters from the model, prepares the lookup tables and lets sixteen pool tasks fill
 * the shared vertex array and count depths. Only then do the chart, the images, auto-scaling and a
 * pending snapshot follow, since they use the finished results. The vertex array's mutex covers
 * the points, while the scene's own lock covers just the snapshot request.
 */
#include "scene_points.h"

#include <QFile>
#include <QImage>
#include <QStringList>
#include <QVector2D>
#include <glog/logging.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "cframedata.h"
#include "display_priority.h"
#include "file_reader.h"
#include "global_pool.h"
#include "guimodel.h"
#include "regular_file.h"
#include "tick_count.h"

namespace {

constexpr double kLevelScale = 1.0 / 32768.0;  // level -> fraction of full scale
constexpr int kTilesPerSide = 4;
constexpr int kTiles = kTilesPerSide * kTilesPerSide;
constexpr double kDefaultBinWidth = 0.01;
constexpr float kDefaultFullScale = 6.0f;
constexpr float kDefaultFocal = 788.0f;
// All in milliseconds: the intervals for chart results, the 2-D image and the depth image, and the
// window over which displayed frames are counted.
constexpr uint64_t kResultsMs = 200, k2DImageMs = 100, kDepthImageMs = 1000, kRateWindowMs = 5000;
constexpr int kSnapshotMaxValue = 8191;

// Truncation toward zero that saturates instead of overflowing; NaN gives 0.
int toInt(double v) {
    // Only NaN differs from itself. The limits are compared as doubles before the cast, because
    // converting a double that does not fit into an int is undefined.
    if (!(v == v)) return 0;
    if (v >= double(INT_MAX)) return INT_MAX;
    if (v <= double(INT_MIN)) return INT_MIN;
    return int(v);
}

// A 16-bit image value: negative and NaN give 0, above 65535 gives 65535.
uint16_t toGrey16(double v) {
    if (!(v > 0)) return 0;
    return v >= 65535.0 ? 65535 : uint16_t(v);
}

// An x scale that log2 can take; anything else counts as 1.
float usableScale(float xScale) { return std::isfinite(xScale) && xScale > 0 ? xScale : 1.0f; }

// The rainbow's components; false outside its eight segments.
bool rainbowComponents(double t, int& red, int& green, int& blue) {
    // Seven equal steps cover 0..1, and t = 1 lands alone in the eighth segment with f = 0, which
    // gives pure blue. For t = 0.5, s is 3.5, so segment 3 with f = 0.5 gives (191, 255, 63). NaN
    // fails the segment test and returns false.
    const double s = t * 7.0;
    const double segment = std::floor(s);
    if (!(segment >= 0.0 && segment <= 7.0)) return false;
    const double f = s - segment;
    switch (int(segment)) {
        case 0: red = int(127 + 128 * f), green = 0, blue = 0; break;
        case 1: red = 255, green = int(127 * f), blue = 0; break;
        case 2: red = 255, green = int(127 + 128 * f), blue = 0; break;
        case 3: red = int(255 - 128 * f), green = 255, blue = int(127 * f); break;
        case 4: red = int(127 - 127 * f), green = 255, blue = int(127 + 128 * f); break;
        case 5: red = 0, green = int(255 - 128 * f), blue = 255; break;
        case 6: red = 0, green = int(127 - 127 * f), blue = 255; break;
        default: red = 0, green = 0, blue = int(255 - 128 * f); break;
    }
    return true;
}

// Colours a value by its position between start and end; values outside take the colour of the
// nearer end. With 1 to 5 and a value of 2, t is 0.25, which is segment 1 with f = 0.75: (255, 95,
// 0). On false the three components are not set, so callers must not read them.
bool rangeComponents(double start, double end, double value, int& red, int& green, int& blue) {
    if (start == end) return false;  // 0/0: no position in the range
    const double t = (value - start) / (end - start);
    if (std::isnan(t)) return false;
    return rainbowComponents(std::clamp(t, 0.0, 1.0), red, green, blue);
}

struct Rgb {
    float red, green, blue;
};

// What QColor(v, ...).redF() gives for an 8-bit component, as a vertex float.
const float* channelTable() {
    // Built once, on the first call; the initialisation of a local static is thread-safe, and the
    // returned pointer stays valid while the program runs. The index must be 0 to 255.
    static const auto table = [] {
        std::array<float, 256> t{};
        for (int v = 0; v < 256; ++v) t[size_t(v)] = float(QColor(v, 0, 0).redF());
        return t;
    }();
    return table.data();
}

Rgb rgbOf(const QColor& c) { return {float(c.redF()), float(c.greenF()), float(c.blueF())}; }

// QColor::fromRgbF with alpha 1, except that a component outside 0..1 gives
// black (the colour an invalid colour is drawn with).
Rgb checkedRgbF(double red, double green, double blue) {
    // NaN fails both comparisons, so it gives black as well.
    const auto inRange = [](double v) { return v >= 0.0 && v <= 1.0; };
    if (!inRange(red) || !inRange(green) || !inRange(blue)) return {0, 0, 0};
    return rgbOf(QColor::fromRgbF(red, green, blue, 1.0));
}

// The layout of the frame's samples: the size its metadata gives, or, for a
// frame without one, the size it was queued with.
QSize frameSize(const CFrameData& frame) {
    if (frame.width > 0 && frame.height > 0) return QSize(frame.width, frame.height);
    return QSize(std::max(frame.imageWidth, 0), std::max(frame.imageHeight, 0));
}

// Why the frame's images cannot be read at its size; empty when they can.
std::string unusable(const CFrameData& frame, QSize size) {
    // Multiplied in 64 bits, since two int sides can overflow an int.
    const int64_t needed = int64_t(size.width()) * size.height();
    if (needed > frame.sampleCount)
        return "holds " + std::to_string(frame.sampleCount) + " samples per image, fewer than its " +
               std::to_string(size.width()) + " x " + std::to_string(size.height()) + " pixels";
    // Images may be missing only when the frame has no samples. The check above then lets through
    // just an empty size, so no pixel is read through a null pointer.
    if (frame.sampleCount > 0 && !(frame.depth && frame.ambient && frame.amplitude && frame.confidence))
        return "lacks an image";
    return {};
}

// The 2-D and depth images cover what the resolution and the frame share,
// with an even width.
QSize shownSize(QSize frame) {
    const QVector2D resolution = GuiModel::instance()->resolution.load();
    // Clearing the lowest bit makes the width even, 641 becoming 640. A negative resolution stays
    // negative here and becomes 0 below.
    const int w = std::min(toInt(resolution.x()), frame.width()) & ~1;
    const int h = std::min(toInt(resolution.y()), frame.height());
    return QSize(std::max(w, 0), std::max(h, 0));
}

QByteArray localPath(const QString& path) { return QFile::encodeName(path); }

// "%f" of the C locale, whatever locale the process runs in.
void appendFixed(std::string& out, float v) {
    // Large enough for any finite float: a sign, 39 digits, the point and six decimals make 47
    // characters.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, double(v), std::chars_format::fixed, 6);
    out.append(text, result.ptr);
}

void appendUnsigned(std::string& out, unsigned v) {
    char text[16];
    const auto result = std::to_chars(text, text + sizeof text, v);
    out.append(text, result.ptr);
}

// The sixteen tile tasks of one frame, which the capture thread waits for.
struct TileBatch {
    QRect tiles[kTiles];
    // Each task writes only its own slot; the slot of a task that did not run stays empty.
    QVector<int> counts[kTiles];
    std::mutex mutex;
    std::condition_variable finished;
    // Tasks not yet done, guarded by mutex. The thread that waits may leave, and so destroy the
    // batch, once this is 0.
    int pending = kTiles;
};

}  // namespace

// ---------------------------------------------------------------- vertex array

SceneVertexArray& SceneVertexArray::instance() {
    static SceneVertexArray array;
    return array;
}

// The image points come first and the cross behind them. pointCount_ leaves the cross out, and
// tileHistogram stops at it, so a frame never overwrites the cross. The new array is filled before
// it is swapped in. processFrame calls this with the array's mutex held, which is needed because
// the old vertices go away.
void SceneVertexArray::reallocate(uint64_t points, const std::vector<SceneVertex>& cross) {
    std::vector<SceneVertex> fresh(points + cross.size(), SceneVertex{});
    std::copy(cross.begin(), cross.end(), fresh.begin() + ptrdiff_t(points));
    vertices_.swap(fresh);
    pointCount_ = points;
    ++changes_;
}

// ---------------------------------------------------------------- cross, params

AxisCross::AxisCross(float width, float height) {
    // Each pair of vertices holds the two ends of one line through the origin, as x, y, z, red,
    // green, blue and alpha.
    const float w = width / 2, h = height / 2, d = 2.6f;
    vertices_ = {
        {-w, 0, 0, 1, 0, 0, 1}, {w, 0, 0, 1, 0, 0, 1},  // x: red
        {0, -h, 0, 0, 1, 0, 1}, {0, h, 0, 0, 1, 0, 1},  // y: green
        {0, 0, -d, 0, 0, 1, 1}, {0, 0, d, 0, 0, 1, 1},  // z: blue
    };
}

// Converts the model's integer levels to metres, 32768 being the full scale: level 16384 at a full
// scale of 6 gives 3.0. The colour start is a fraction of the way from minimum to maximum, the
// colour end a fraction of the maximum itself. For distances 1 to 5, a minimum colour level of
// 0.25 gives 2.0 and a maximum colour level of 0.8 gives 4.0.
CPointsAreaParams CPointsAreaParams::fromModel(const GuiModel& model, float fullScale) {
    // Level x full scale in single precision, then the level scale in double.
    const auto metres = [fullScale](int32_t level) { return double(float(level) * fullScale) * kLevelScale; };
    CPointsAreaParams p;
    p.minDistance = metres(model.minDistanceLevel);
    p.maxDistance = metres(model.maxDistanceLevel);
    p.colorStart = p.minDistance + (p.maxDistance - p.minDistance) * model.minColorLevel;
    p.colorEnd = p.maxDistance * model.maxColorLevel;
    p.minConfidence = model.confidenceLevel;
    p.ambientMapping = model.ambientMapping;
    p.grayMapping = model.grayMapping;

    // Reported once per value: the settings are read for every frame.
    static std::atomic<uint64_t> lastReported{~uint64_t(0)};  // no value reported yet
    // Values are compared by their bits, because a NaN never equals itself and would otherwise be
    // logged for every frame. Only the last reported value is kept, so two values that alternate
    // are both logged again.
    const auto report = [](double value, const char* what) {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        if (lastReported.exchange(bits) != bits)
            LOG(ERROR) << "Histogram resolution " << value << " " << what;
    };
    p.binWidth = model.histogramResolution;
    // The negated comparison catches NaN along with zero and negative widths; infinity needs the
    // second test.
    if (!(p.binWidth > 0) || !std::isfinite(p.binWidth)) {
        report(p.binWidth, "is not a positive width: 0.01 m is used");
        p.binWidth = kDefaultBinWidth;
    }
    const double span = p.maxDistance - p.minDistance;
    // Checked before the rounding below, so that a tiny width can neither overflow the int nor ask
    // for a huge histogram. The replacement width makes the count come out at kMaxBins.
    if (span / p.binWidth + 1 > kMaxBins) {
        report(p.binWidth, "gives too many bins: a wider one is used");
        p.binWidth = span / (kMaxBins - 1);
    }
    // Bins are centred on multiples of the width, with one at each end of the range, hence the
    // extra one: 4 m at 0.01 m gives 401 bins. An empty or reversed range still gets one bin, so
    // that the last bin's index is never negative.
    p.binCount = span > 0 ? std::max(qRound(span / p.binWidth) + 1, 1) : 1;
    return p;
}

// ---------------------------------------------------------------- colours

QColor rainbowColor(double t) {
    int red, green, blue;
    if (!rainbowComponents(t, red, green, blue)) return QColor();
    return QColor(red, green, blue);
}

// Unlike rainbowColor, which gives an invalid colour outside 0..1, this clamps the value to the
// range and is black only where the range has no position for it.
QColor rangeColor(double start, double end, double value) {
    int red, green, blue;
    if (!rangeComponents(start, end, value, red, green, blue)) return QColor(Qt::black);
    return QColor(red, green, blue);
}

// ---------------------------------------------------------------- scene

scene_points::scene_points() {
    const uint64_t now = tickCount64();
    results_.start = image2D_.start = depthImage_.start = now;
}

// Only notes the request; the next frame that processFrame accepts writes the files. A second
// request before that frame replaces the first one's base name.
void scene_points::requestSnapshot(const QString& baseName) {
    std::lock_guard<std::mutex> locker(lock());
    snapshotBase_ = baseName;
    snapshotPending_ = true;
}

// Withdraws a request that no frame has taken yet and returns its base name. An empty string means
// that none was pending; a snapshot whose request has already been taken is still written.
QString scene_points::dropSnapshotRequest() {
    std::lock_guard<std::mutex> locker(lock());
    const bool pending = std::exchange(snapshotPending_, false);
    return pending ? snapshotBase_ : QString();
}

// Compares the inputs that the entries are computed from, so a new input in prepareTables must be
// added here too, or stale entries stay in use. The ambient gain, the mappings and the confidence
// limit are left out because tileHistogram applies them per pixel.
bool scene_points::DepthTable::builtFor(const CPointsAreaParams& p, const FrameSetup& s) const {
    return !entries.empty() && p.minDistance == params.minDistance && p.maxDistance == params.maxDistance &&
           p.binCount == params.binCount && p.binWidth == params.binWidth && p.colorStart == params.colorStart &&
           p.colorEnd == params.colorEnd && s.compensation == compensation && s.zCompensated == zCompensated &&
           s.depthZoom == depthZoom && s.depthOffset == depthOffset;
}

// Depth zoom and offset are not compared although setup holds them: they shift only the view's z,
// not the columns, rows, divisors or roots kept here.
bool scene_points::PixelGeometry::builtFor(int w, int h, const FrameSetup& s) const {
    const FrameSetup& o = setup;
    return w == width && h == height && s.compensation == o.compensation && s.zCompensated == o.zCompensated &&
           s.xCenter == o.xCenter && s.yCenter == o.yCenter && s.focal == o.focal && s.alpha == o.alpha &&
           s.xScale == o.xScale && s.yScale == o.yScale && s.resolutionWidth == o.resolutionWidth &&
           s.resolutionHeight == o.resolutionHeight;
}

// What the points of a frame take from its depth samples and from their
// place alone is worked out once, not per pixel and frame: the tables change
// only with the parameters, the settings and the frame's projection.
void scene_points::prepareTables(const CPointsAreaParams& params, QSize size) {
    // setup_ must be filled before this runs, and the tile tasks may start only after it returns,
    // because they read both tables without a lock.
    const FrameSetup& s = setup_;
    if (!depthTable_.builtFor(params, s)) {
        DepthTable& t = depthTable_;
        t.params = params;
        t.compensation = s.compensation;
        t.zCompensated = s.zCompensated;
        t.depthZoom = s.depthZoom;
        t.depthOffset = s.depthOffset;
        // Samples from the first one at or beyond the maximum distance on are out of range.
        size_t count = 65536;
        // For a maximum of 5 m the table has 5002 entries, for samples 0 to 5001. Sample 5000 is
        // already out of range, so a sample beyond the table can be treated as out of range
        // without a look-up.
        if (std::isfinite(params.maxDistance))
            count = size_t(std::clamp(std::floor(params.maxDistance * 1000.0) + 2.0, 1.0, 65536.0));
        t.entries.assign(count, DepthEntry{});
        const float* channel = channelTable();
        const int lastBin = params.binCount - 1;
        for (size_t sample = 0; sample < count; ++sample) {
            DepthEntry& e = t.entries[sample];
            const double d = double(sample) / 1000.0;
            // Both limits are exclusive, so with a minimum of 0 a sample of 0 is out of range and
            // gives no point.
            e.inRange = d > params.minDistance && d < params.maxDistance;
            int red, green, blue;
            e.ranged = rangeComponents(params.colorStart, params.colorEnd, d, red, green, blue);
            if (e.ranged) {
                // The colour is kept twice: as floats that go straight into a vertex, and as bytes
                // from which the ambient mapping builds the colour it scales.
                e.red = channel[red], e.green = channel[green], e.blue = channel[blue];
                e.components[0] = uint8_t(red), e.components[1] = uint8_t(green), e.components[2] = uint8_t(blue);
            }
            e.z = float(d);
            // Compensated frames round to single precision at each step, the others only at the
            // end, so the two branches can differ in the last digits. At 1.5 m with offset 0 and
            // zoom 1 both give a viewZ of -6.
            const float depthTerm = s.compensation ? (e.z - 0.5f) * 6.0f : float((d - 0.5) * 6.0);
            e.viewZ = float(s.depthOffset - depthTerm * s.depthZoom);
            // With a minimum of 1 m and bins of 0.01 m, sample 2500 falls into bin 150. Below the
            // minimum the bin can be negative, which does no harm because tileHistogram counts
            // only entries in range.
            const double b = (d - params.minDistance) / params.binWidth;
            e.bin = b >= lastBin ? lastBin : qRound(b);
        }
    }

    const int w = size.width(), h = size.height();
    if (!geometry_.builtFor(w, h, s)) {
        PixelGeometry& g = geometry_;
        g.width = w, g.height = h;
        g.setup = s;
        g.columnX.resize(size_t(w));
        g.rowY.resize(size_t(h));
        // These per-pixel tables are filled only for the modes that read them: the divisor with
        // compensation, the root when the frame is also not z-compensated. tileHistogram must test
        // the same conditions before it indexes them.
        g.divisor.clear();
        g.root.clear();
        if (!s.compensation) {
            // Maps the resolution onto 3 units around the origin: column 0 gives -1.5 and the
            // middle column 0. The rows change sign, so that row 0 is at the top, at +1.5.
            for (int c = 0; c < w; ++c) g.columnX[size_t(c)] = (float(c) / s.resolutionWidth - 0.5f) * 3.0f;
            for (int r = 0; r < h; ++r) g.rowY[size_t(r)] = (float(r) / s.resolutionHeight - 0.5f) * -3.0f;
        } else {
            // Scaled pixel distances from the projection centre: column 400 with an xScale of 2
            // and an xCenter of 320 gives 480.
            for (int c = 0; c < w; ++c) g.columnX[size_t(c)] = float(c) * s.xScale - s.xCenter;
            for (int r = 0; r < h; ++r) g.rowY[size_t(r)] = float(r) * s.yScale - s.yCenter;
            g.divisor.resize(size_t(w) * size_t(h));
            if (!s.zCompensated) g.root.resize(g.divisor.size());
            for (int r = 0; r < h; ++r) {
                const float Y = g.rowY[size_t(r)];
                for (int c = 0; c < w; ++c) {
                    const float X = g.columnX[size_t(c)];
                    const size_t i = size_t(r) * size_t(w) + size_t(c);
                    const float r2 = X * X + Y * Y;
                    const float k = s.alpha * r2;
                    // With alpha 0 this is just the focal length. A focal length of 0 makes the
                    // divisor 0 and the position not finite, which tileHistogram catches.
                    g.divisor[i] = (k + 1.0f) * s.focal;
                    // The ratio of the distance along the pixel's ray to its z part. With alpha 0,
                    // focal 788 and a pixel 394 from the centre it is the square root of 1.25,
                    // about 1.118, so a sample of 1118 becomes a z of about 1.0 m.
                    if (!s.zCompensated) g.root[i] = std::sqrt(double(r2 / ((k * k + 1.0f) * (s.focal * s.focal)) + 1.0f));
                }
            }
        }
    }
}

// Writes the vertices of one tile and returns the tile's depth counts. Several of these run at
// once without a lock among them: the tiles do not overlap, so each vertex has one writer, and the
// frame, setup_ and tables are only read. processFrame holds the array's mutex meanwhile, which
// keeps the vertex pointer valid.
QVector<int> scene_points::tileHistogram(const QRect& tile, const CFrameData* frame,
                                         const CPointsAreaParams& params) {
    QVector<int> histogram(params.binCount, 0);
    SceneVertexArray& array = SceneVertexArray::instance();
    SceneVertex* vertices = array.vertices_.data();
    const QSize size = frameSize(*frame);
    const QRect area = tile & QRect(QPoint(0, 0), size);  // pixels outside the frame are not read
    // Pixels beyond the samples or the points are not touched.
    const int64_t limit = std::min<int64_t>(frame->sampleCount, int64_t(array.pointCount_));
    const FrameSetup& s = setup_;
    const DepthEntry* table = depthTable_.entries.data();
    // 65536 entries do not fit into a uint16_t, so the size is capped and the full table, which
    // has an entry for any sample, is marked by wholeTable instead.
    const uint16_t tableSize = uint16_t(std::min<size_t>(depthTable_.entries.size(), 65535));
    const bool wholeTable = depthTable_.entries.size() == 65536;
    const PixelGeometry& g = geometry_;
    const float gain = s.ambientGain;
    const double minConfidence = params.minConfidence;
    int* bins = histogram.data();
    const uint16_t* depth = frame->depth;
    const float* confidence = frame->confidence;

    for (int r = area.top(); r <= area.bottom(); ++r) {
        const int64_t rowStart = int64_t(r) * size.width();
        // Ends the row early where samples or points run out: at width 640 and a limit of 1000,
        // row 1 starts at 640 and stops before column 360. For later rows the end is negative and
        // the loop does not run.
        const int end = int(std::min<int64_t>(area.right() + 1, limit - rowStart));
        const float Y = g.rowY[size_t(r)];
        for (int c = area.left(); c < end; ++c) {
            const int64_t i = rowStart + c;
            SceneVertex& v = vertices[i];
            const uint16_t sample = depth[i];
            const DepthEntry* e = wholeTable || sample < tableSize ? &table[sample] : nullptr;
            // A confidence equal to the minimum passes, by the same comparison as in the
            // snapshot's thresholded depth image.
            if (!e || !e->inRange || minConfidence > confidence[i]) {
                // A hidden point is moved to the origin and made transparent. writePly relies on
                // this: it leaves out vertices at the origin.
                v.x = v.y = v.z = 0;
                v.alpha = 0;
                continue;
            }

            Rgb color{e->red, e->green, e->blue};
            if (params.ambientMapping) {
                // With a gain of 1, an ambient value of 1024 gives about 0.5. The factor is not
                // clamped, so checkedRgbF decides what happens above 1.
                const float a = float(double(frame->ambient[i]) * gain * 32.0 / 65535.0);
                if (params.grayMapping) {
                    color = checkedRgbF(a, a, a);
                } else {
                    const QColor base = e->ranged ? QColor(e->components[0], e->components[1], e->components[2])
                                                  : QColor(Qt::black);
                    color = checkedRgbF(base.redF() * a, base.greenF() * a, base.blueF() * a);
                }
            }

            float x, y, z;
            if (!s.compensation) {
                x = g.columnX[size_t(c)];
                y = Y;
                z = e->viewZ;
            } else {
                const float X = g.columnX[size_t(c)];
                // A z-compensated frame already stores z. Otherwise the sample is a distance along
                // the ray and is divided by the pixel's root.
                const float depthZ = s.zCompensated ? e->z : float(double(sample) / 1000.0 / g.root[size_t(i)]);
                const float q = g.divisor[size_t(i)];
                // Perspective projection in view units of six per metre: a z of 2, X of 394 and
                // divisor of 788 give an x of 6. The negative factor for y turns image rows, which
                // count downward, upright.
                x = (depthZ * X / q) * 6.0f;
                y = (depthZ * Y / q) * -6.0f;
                z = s.zCompensated ? e->viewZ : float(s.depthOffset - ((depthZ - 0.5f) * 6.0f) * s.depthZoom);
            }
            if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z)) {
                v = {x, y, z, color.red, color.green, color.blue, 1.0f};
            } else {
                // No position (a frame without focal length): not drawn.
                v.x = v.y = v.z = 0;
                v.alpha = 0;
            }
            // The count depends on depth and confidence alone, so a pixel without a position is
            // counted too. Being in range keeps the bin from being negative, and the table caps it
            // at the last one.
            ++bins[e->bin];
        }
    }
    return histogram;
}

// The frame must stay unchanged until this returns, as the pool tasks read it directly. A null
// frame is ignored; an unusable one is logged and leaves the points, the timers and a pending
// snapshot request alone.
void scene_points::processFrame(const CFrameData* frame) {
    if (!frame) return;
    GuiModel& m = *GuiModel::instance();
    const QSize size = frameSize(*frame);
    const std::string fault = unusable(*frame, size);
    if (!fault.empty()) {
        LOG(ERROR) << "Frame " << frame->serial << " " << fault << ": not shown";
        return;
    }

    // Projection of this frame.
    const QVector2D resolution = m.resolution.load();
    const int resW = std::max(toInt(resolution.x()), 0), resH = std::max(toInt(resolution.y()), 0);
    FrameSetup& s = setup_;
    s.resolutionWidth = resolution.x();
    s.resolutionHeight = resolution.y();
    s.zCompensated = frame->isZCompensated;
    // Only a z-compensated frame brings its own projection. Others are centred on the resolution,
    // with the default focal length, no distortion term and scales of 1.
    if (frame->isZCompensated) {
        s.xCenter = frame->xCenter, s.yCenter = frame->yCenter, s.focal = frame->focal;
        s.alpha = frame->alpha, s.xScale = frame->xScale, s.yScale = frame->yScale;
    } else {
        s.xCenter = resolution.x() * 0.5f, s.yCenter = resolution.y() * 0.5f, s.focal = kDefaultFocal;
        s.alpha = 0.0f, s.xScale = 1.0f, s.yScale = 1.0f;
    }
    // Millimetres to metres: a dmax_mm of 7500 gives 7.5. Zero, negative or non-finite values fall
    // back to 6.
    s.fullScale =
        std::isfinite(frame->dmax_mm) && frame->dmax_mm > 0 ? frame->dmax_mm / 1000.0f : kDefaultFullScale;
    s.compensation = m.compensation;
    s.depthZoom = m.depthZoomFactor;
    s.depthOffset = m.depthOffsetFactor;
    s.ambientGain = m.ambientGain;

    if (m.fullScaleDepth.load() != s.fullScale) m.setFullScaleDepth(s.fullScale);
    const CPointsAreaParams params = CPointsAreaParams::fromModel(m, s.fullScale);

    prepareTables(params, size);

    // Points and histogram: sixteen tiles on the pool, under the scene's lock.
    QVector<int> total(params.binCount, 0);
    {
        SceneVertexArray& array = SceneVertexArray::instance();
        std::lock_guard<std::mutex> locker(array.mutex());
        // The array takes a new resolution, and the cross is added or dropped, only here, so a
        // change of either shows once the array has been marked invalid. The flag is set last,
        // after the new vertices are in place.
        if (!array.isValid()) {
            array.reallocate(uint64_t(resW) * uint64_t(resH),
                             m.showCross ? cross_.vertices() : std::vector<SceneVertex>());
            array.valid_.store(true, std::memory_order_release);
        }
        // At 640 x 480 the tiles are 160 x 120, and tile 5 starts at (160, 120). They follow the
        // resolution, not the frame; tileHistogram cuts them to the frame's size.
        const int tileW = resW / kTilesPerSide, tileH = resH / kTilesPerSide;
        TileBatch batch;
        for (int u = 0; u < kTiles; ++u)
            batch.tiles[u] = QRect((u % kTilesPerSide) * tileW, (u / kTilesPerSide) * tileH, tileW, tileH);
        // A tile whose thread waits in exit counts as done, without its counts.
        const auto tileDone = [&batch] {
            // Called with batch.mutex held, which guards pending. Notifying under the lock matters
            // too: the batch lives on the waiting thread's stack, and that thread can destroy it
            // as soon as it gets the mutex and sees 0.
            if (--batch.pending == 0) batch.finished.notify_one();
        };
        for (int u = 0; u < kTiles; ++u) {
            // The wait below ends only if one of the two callbacks runs for each tile. The batch
            // is captured by reference, which holds because this function does not leave before
            // pending is 0.
            startOnGlobalPool(
                [this, &batch, u, frame, params, tileDone] {
                    lowerToDisplayPriority();
                    // Computed before the lock is taken, so the tiles run in parallel and only the
                    // hand-over of the counts is serialised.
                    QVector<int> counts = tileHistogram(batch.tiles[u], frame, params);
                    std::lock_guard<std::mutex> done(batch.mutex);
                    batch.counts[u] = std::move(counts);
                    tileDone();
                },
                [&batch, tileDone] {
                    std::lock_guard<std::mutex> done(batch.mutex);
                    tileDone();
                });
        }
        std::unique_lock<std::mutex> waiting(batch.mutex);
        // The condition covers both spurious wake-ups and tasks that all finished before the wait
        // began.
        batch.finished.wait(waiting, [&batch] { return batch.pending == 0; });
        ++array.changes_;
        for (const QVector<int>& tileCounts : batch.counts) {
            // A skipped tile has an empty vector, so n is 0 and it adds nothing.
            const int n = std::min(total.size(), tileCounts.size());
            for (int j = 0; j < n; ++j) total[j] += tileCounts[j];
        }
    }

    const uint64_t now = tickCount64();
    if (results_.over(kResultsMs, now)) {
        m.setBinChartResults(params.minDistance, params.maxDistance, params.colorStart, params.colorEnd,
                             total);
        if (m.autoExposure) m.setExposure(frame->exposure);
        results_.start = now;
    }
    if (m.depthWindow && depthImage_.over(kDepthImageMs, now)) {
        emitDepthImage(*frame, size);
        depthImage_.start = now;
    }
    // View 3 gets no 2-D image. Requiring samples means that unusable has already found the source
    // images present.
    if (frame->sampleCount > 0 && m.selected2DView != 3 && image2D_.over(k2DImageMs, now)) {
        emit2DImage(*frame, size);
        image2D_.start = now;
    }
    // Works on the parameters this histogram was made with; the levels it sets apply from the next
    // frame on.
    if (m.autoScaleRequested) autoScale(params, total);
    countDisplayedFrame(now);

    QString snapshot;
    bool snapshotWanted;
    {
        // The request is taken and cleared under the lock, but the files are written after it is
        // released, so a caller of requestSnapshot does not wait for the disk. A request made
        // during the writing goes to a later frame.
        std::lock_guard<std::mutex> locker(lock());
        snapshotWanted = snapshotPending_;
        snapshot = snapshotBase_;
        snapshotPending_ = false;
    }
    if (snapshotWanted) writeSnapshot(snapshot, *frame, size);

    m.sceneChanged = true;
}

void scene_points::emitDepthImage(const CFrameData& frame, QSize size) {
    const QSize shown = shownSize(size);
    QImage image(shown, QImage::Format_Grayscale16);
    // The image is null when the shown size is empty or the memory cannot be had; then nothing is
    // sent.
    if (image.isNull()) return;
    // Copied row by row, because a frame row can be wider than the shown one and QImage pads its
    // lines to four bytes.
    for (int r = 0; r < shown.height(); ++r)
        std::memcpy(image.scanLine(r), frame.depth + int64_t(r) * size.width(), size_t(shown.width()) * 2);
    Q_EMIT GuiModel::instance()->UpdateDepthViewSignal(image);
}

void scene_points::emit2DImage(const CFrameData& frame, QSize size) {
    GuiModel& m = *GuiModel::instance();
    const QSize shown = shownSize(size);
    QImage image(shown, QImage::Format_Grayscale16);
    if (image.isNull()) return;
    const float* source = m.selected2DView == 0 ? frame.ambient : frame.amplitude;
    // Brings values of about 2^e to the 16-bit range: an xScale of 1 gives e = 12 and a scale of
    // 16, so 4095 becomes 65520 at a gain of 1. An xScale of 2 gives 13 and 8.
    const int e = int(std::log2(usableScale(frame.xScale)) + 12.0f);
    const float scale = std::ldexp(1.0f, 16 - e);  // 2^16 / 2^e
    const float gain = m.ambientGain;
    for (int r = 0; r < shown.height(); ++r) {
        auto* line = reinterpret_cast<uint16_t*>(image.scanLine(r));
        const float* row = source + int64_t(r) * size.width();
        for (int c = 0; c < shown.width(); ++c) line[c] = toGrey16(gain * row[c] * scale);
    }
    Q_EMIT m.Update2DViewSignal(image);
}

// Fits the distance range to the bins that hold at least the threshold's number of pixels. With a
// minimum of 1 m, bins of 0.01 m, and bins 50 to 200 filled, the range becomes 1.5 to 3.0 m, which
// at a full scale of 6 is levels 8192 and 16384. The request is cleared at the end, so it acts
// once.
void scene_points::autoScale(const CPointsAreaParams& params, const QVector<int>& total) {
    GuiModel& m = *GuiModel::instance();
    const int threshold = m.autoScaleThreshold;
    int first = params.binCount - 1, last = 0;
    for (int j = 0; j < total.size(); ++j) {
        if (total[j] < threshold) continue;
        first = std::min(first, j);
        last = std::max(last, j);
    }
    const double lower = params.minDistance + first * params.binWidth;
    // The last bin also collects what rounds beyond it, so when it is the highest filled one the
    // present maximum is kept.
    const double upper = last == 0 || last == params.binCount - 1
                             ? params.maxDistance
                             : params.minDistance + last * params.binWidth;
    const double fullScale = setup_.fullScale;
    m.setMinDistanceLevel(toInt(lower * 32768 / fullScale));
    m.setMaxDistanceLevel(toInt(upper * 32768 / fullScale));
    m.autoScaleRequested = false;
}

// Counts a frame and reports the rate once more than 5000 ms have passed: 150 frames give 30 per
// second. The capture rate is handed back unchanged because the setter takes both rates.
void scene_points::countDisplayedFrame(uint64_t now) {
    ++displayedFrames_;
    if (now - displayWindowStart_ <= kRateWindowMs) return;
    const double rate = displayedFrames_ * 1000.0 / double(kRateWindowMs);
    displayedFrames_ = 0;
    displayWindowStart_ = now;
    GuiModel& m = *GuiModel::instance();
    m.setFramerate(m.captureRate, rate);
}

// The order is a contract with writeSnapshot, which pairs these names with its writers by index.
// The .ply comes first because it is written even when the data files are not wanted.
QStringList snapshotFiles(const QString& baseName) {
    return {baseName + ".ply", baseName + "_depth.pgm", baseName + "_confidence.pfm",
            baseName + "_confidence_thresholded_depth.pgm"};
}

void scene_points::writeSnapshot(const QString& baseName, const CFrameData& frame, QSize size) {
    GuiModel& m = *GuiModel::instance();
    const QStringList files = snapshotFiles(baseName);
    const int w = size.width(), h = size.height();
    const size_t n = size_t(w) * size_t(h);
    using Writer = std::function<int(const char* path, std::string* reason, fileio::NewFile* held)>;
    // The writers capture local variables by reference, so they must run before this function
    // returns, as the loop below does.
    std::vector<Writer> writers = {
        [&](const char*, std::string* reason, fileio::NewFile* held) { return writePly(baseName, reason, held); }};
    if (m.snapshotSaveData) {
        writers.push_back([&](const char* path, std::string* reason, fileio::NewFile* held) {
            return writePGM(path, frame.depth, n * 2, w, h, kSnapshotMaxValue, "#Ovidex Snapshot\n", nullptr, held,
                            reason);
        });
        writers.push_back([&](const char* path, std::string* reason, fileio::NewFile* held) {
            // Gives 4095 for an xScale of 1 and 8191 for 2; an unusable xScale counts as 1.
            const float exponent = std::log2(usableScale(frame.xScale)) + 12.0f;
            return writePFM(path, frame.confidence, n * 4, w, h, toInt(std::exp2(double(exponent)) - 1), nullptr,
                            held, reason);
        });
        writers.push_back([&](const char* path, std::string* reason, fileio::NewFile* held) {
            // Works on a copy, so the frame's own depth samples stay as captured; pixels below the
            // minimum confidence become 0.
            std::vector<uint16_t> thresholded(n);
            const double minConfidence = m.confidenceLevel;
            for (size_t i = 0; i < n; ++i)
                thresholded[i] = minConfidence > frame.confidence[i] ? 0 : frame.depth[i];
            return writePGM(path, thresholded.data(), n * 2, w, h, kSnapshotMaxValue,
                            "#Ovidex thresholded Snapshot\n", nullptr, held, reason);
        });
    }
    // A snapshot is all of its files or none, as a recorded frame is: each is
    // written unnamed, and they take their names together. The first failure
    // ends it.
    std::vector<fileio::NewFile> held(writers.size());
    std::string failedPath, reason;
    for (size_t i = 0; i < writers.size() && failedPath.empty(); ++i)
        if (writers[i](localPath(files[int(i)]).constData(), &reason, &held[i]) != 0)
            failedPath = localPath(files[int(i)]).toStdString();
    // No file is named until the last writer has succeeded. Both ways to fail set failedPath and
    // reason, which the log and the signal below report.
    if (failedPath.empty() && publishTogether(held, nullptr, &failedPath, &reason) == 0) return;
    held.clear();
    LOG(ERROR) << "Cannot write the snapshot " << baseName.toStdString() << ": " << failedPath << ": " << reason;
    Q_EMIT m.SnapshotFailedSignal(baseName, QFile::decodeName(failedPath.c_str()), QString::fromStdString(reason));
}

int scene_points::writePly(const QString& baseName, std::string* reason, fileio::NewFile* held) {
    const QString path = baseName + ".ply";
    // A copy, so that the view is not kept waiting while the file is written.
    std::vector<SceneVertex> vertices;
    {
        SceneVertexArray& array = SceneVertexArray::instance();
        std::lock_guard<std::mutex> locker(array.mutex());
        vertices.assign(array.vertices(), array.vertices() + array.vertexCount());
    }
    // One test serves both the count in the header and the rows below; if they differed, a reader
    // would expect the wrong number of vertices.
    const auto written = [](const SceneVertex& v) { return v.x != 0 || v.y != 0 || v.z != 0; };
    const uint64_t rows = uint64_t(std::count_if(vertices.begin(), vertices.end(), written));

    std::string out = "ply\nformat ascii 1.0\ncomment generated by Ovidex\n";
    out += "element vertex " + std::to_string(rows) + "\n";
    out +=
        "property float32 x\n"
        "property float32 y\n"
        "property float32 z\n"
        "property uchar red\n"
        "property uchar green\n"
        "property uchar blue\n"
        "end_header\n";
    const auto appendChannel = [&out](float component) {
        out += ' ';
        // Truncates to an 8-bit value: 1.0 gives 255 and 0.5 gives 127. The mask keeps the number
        // within a uchar.
        appendUnsigned(out, unsigned(toInt(component * 255.0)) & 0xFFu);
    };
    for (const SceneVertex& v : vertices) {
        if (!written(v)) continue;
        appendFixed(out, v.x);
        out += ' ';
        appendFixed(out, v.y);
        out += ' ';
        appendFixed(out, v.z);
        appendChannel(v.red);
        appendChannel(v.green);
        appendChannel(v.blue);
        out += '\n';
    }
    // Written unnamed and named once complete (or held for the caller to
    // name): never over a file that is there, nothing left of a failed write.
    return writeRaw(localPath(path).constData(), out.data(), out.size(), nullptr, held, reason);
}

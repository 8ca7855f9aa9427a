/*
 * Renders the raw sub-frames of a simulated time-of-flight sensor: status lines, two RAW12 tap
 * lines per pixel row, and closing status lines. Work is cached in three stages, each built on
 * demand from the one before: ray-cast geometry, amplitude and phase per frequency, and packed
 * pixel lines per sub-frame. The setters compare new inputs with the stored ones and drop the
 * stages that depend on a change, while status lines are rebuilt on each render. With noise on, a
 * render copies one of several pre-rendered noisy variants. A separate sequencer produces the tags
 * that number the sub-frames and can lose, repeat or miscount them.
 */
#include "framegen.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "status_block.h"

namespace qzr::framegen {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Constants as the host side uses them, so that its calibration cancels the model exactly.
constexpr double kLightMmPerS = 299792448.0 * 1000.0;  // ranges: c / 2f
constexpr double kPixelMapRadPerMmHz = 4.19169074e-11;  // per-pixel map: 4 pi f m / c
// The single-precision value nearest to half the speed of light. It differs slightly from
// kLightMmPerS / 2, which is 149896.224, so the two must not be merged.
constexpr double kHalfLightMmPerUs = 149896.234375;     // bin offsets: 2 pi f / c

// Register addresses of the status lines.
namespace reg {
constexpr uint16_t kModelId = 0x000;             // 4 bytes
constexpr uint16_t kPixelClock = 0x078;          // 4 bytes, Hz
constexpr uint16_t kSensorTemperature = 0x0AE;   // 2 bytes, quarter degrees
constexpr uint16_t kFrameCounter = 0x100;        // 2 bytes; 0x102 sub-frame, 0x104 frequency
constexpr uint16_t kLineLength = 0x118;          // 2 bytes; then orientation, window, phases
constexpr uint16_t kExposure = 0x194;            // 4 bytes; then modulation, global phase
constexpr uint16_t kFooterTemperature = 0x200;   // 2 bytes, tenths of a degree
constexpr uint16_t kOutOfRange = 0x0800;
}  // namespace reg

constexpr uint8_t kBadStartByte = 0x0B;
constexpr uint8_t kMeaninglessTag = 0x3C;
// XOR flips a single bit, so the result differs from the configured model id whatever that id is.
constexpr uint32_t kWrongModelXor = 0x01000000u;

constexpr size_t kNoisePoolBits = 21;  // more samples than taps in one sub-frame
// Noisy renderings kept per frequency and sub-frame, each with noise of its own;
// every sub-frame sent is one of them, picked at random: the noise has the
// model's statistics in every frame for the cost of a copy.
constexpr int kNoisyVariants = 4;
constexpr int kTopLines = 4;
constexpr int kBottomLines = 2;

// Writes the low byte first: 0x1234 in 2 bytes becomes 34 12. Signed values are cast to uint16_t
// by the callers, so negative readings go out in two's complement.
void putLe(uint8_t* out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Advances the caller's state by a fixed odd step and returns a scrambled copy of it, so the same
// starting state yields the same sequence.
uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Rounds to the nearest 12-bit code and saturates. The negated comparison also sends NaN to 0, and
// the upper check comes before the cast because converting an out-of-range float to an integer is
// undefined.
inline uint16_t toCode(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4094.5f) return 4095;
    return static_cast<uint16_t>(v + 0.5f);
}

// MIPI RAW12: the high 8 bits of two pixels, then both low nibbles (first in the low one).
inline void packRow(const uint16_t* codes, size_t width, uint8_t* out) {
    // Pixels are taken in pairs, so width must be even or codes[i + 1] reads past the row. Codes
    // 0xABC and 0x123 become the bytes AB 12 3C.
    for (size_t i = 0; i < width; i += 2, out += 3) {
        uint16_t a = codes[i], b = codes[i + 1];
        out[0] = static_cast<uint8_t>(a >> 4);
        out[1] = static_cast<uint8_t>(b >> 4);
        out[2] = static_cast<uint8_t>((a & 0xF) | ((b & 0xF) << 4));
    }
}

bool sameGeometry(const SensorSettings& a, const SensorSettings& b) {
    return a.windowX == b.windowX && a.windowY == b.windowY && a.windowWidth == b.windowWidth &&
           a.windowHeight == b.windowHeight && a.orientation == b.orientation;
}

// Inputs of the per-pixel amplitude and the distance part of the phase.
bool sameFrequencyInputs(const SensorSettings& a, const SensorSettings& b) {
    // Pixel clock and line length count here because exposureMs() derives the exposure time from
    // them. Since geometry is included, a geometry change also drops the frequency stage, which
    // setSettings relies on.
    return sameGeometry(a, b) && std::equal(a.modulationHz, a.modulationHz + 3, b.modulationHz) &&
           a.pixelClockHz == b.pixelClockHz && a.lineLength == b.lineLength &&
           std::equal(a.exposureCoarse, a.exposureCoarse + 3, b.exposureCoarse) &&
           std::equal(a.exposureFine, a.exposureFine + 3, b.exposureFine);
}

// Inputs of the phase terms that are the same for a whole column bin.
bool sameBinPhases(const SensorSettings& a, const SensorSettings& b) {
    // Temperatures are compared as rounded register readings, the form binPhase() uses. Going from
    // 30.00 to 30.04 degrees leaves both readings at 120 and 300, so the rendered lines stay
    // valid.
    return std::equal(a.globalPhaseOffset, a.globalPhaseOffset + 3, b.globalPhaseOffset) &&
           std::equal(a.columnPhaseOffsets, a.columnPhaseOffsets + 6, b.columnPhaseOffsets) &&
           std::equal(a.phaseStarts, a.phaseStarts + 3, b.phaseStarts) &&
           a.sensorTemperatureReading() == b.sensorTemperatureReading() &&
           a.footerTemperatureReading() == b.footerTemperatureReading();
}

// Covers only what castRay() reads, reflectivity included, because the geometry stage stores it
// per pixel. The comparison depends on order, and lists of different length are unequal.
bool sameSurfaces(const Scene& a, const Scene& b) {
    auto samePlane = [](const Plane& p, const Plane& q) {
        return std::equal(p.normal, p.normal + 3, q.normal) && p.offset == q.offset &&
               p.reflectivity == q.reflectivity;
    };
    auto sameBox = [](const Box& p, const Box& q) {
        return std::equal(p.min, p.min + 3, q.min) && std::equal(p.max, p.max + 3, q.max) &&
               p.reflectivity == q.reflectivity;
    };
    return std::equal(a.planes.begin(), a.planes.end(), b.planes.begin(), b.planes.end(), samePlane) &&
           std::equal(a.boxes.begin(), a.boxes.end(), b.boxes.begin(), b.boxes.end(), sameBox);
}

// Nearest hit along the unit ray from the origin; returns false when nothing is hit.
bool castRay(const Scene& scene, const double dir[3], double& distance, double& reflectivity) {
    // The direction must have unit length for t to be a distance. Planes are tried before boxes
    // and the comparisons are strict, so on a tie the earlier surface keeps the hit.
    double best = std::numeric_limits<double>::infinity();
    double rho = 0.0;
    for (const Plane& p : scene.planes) {
        double denom = p.normal[0] * dir[0] + p.normal[1] * dir[1] + p.normal[2] * dir[2];
        // A ray nearly parallel to the plane would divide by almost zero, so it counts as a miss.
        if (std::fabs(denom) < 1e-12) continue;
        double t = p.offset / denom;
        if (t > 0.0 && t < best) best = t, rho = p.reflectivity;
    }
    for (const Box& b : scene.boxes) {
        // Slab test: t0 is the latest entry and t1 the earliest exit over the three axes. The ray
        // misses as soon as it would leave one slab before it has entered another.
        double t0 = -std::numeric_limits<double>::infinity();
        double t1 = std::numeric_limits<double>::infinity();
        bool miss = false;
        for (int k = 0; k < 3 && !miss; ++k) {
            if (std::fabs(dir[k]) < 1e-15) {
                // Along this axis the ray stays at the origin's coordinate 0, so it can hit only
                // if the slab contains 0.
                miss = b.min[k] > 0.0 || b.max[k] < 0.0;
                continue;
            }
            double a = b.min[k] / dir[k], c = b.max[k] / dir[k];
            // A negative direction component meets the max face first, so the two are swapped to
            // keep a as the entry.
            if (a > c) std::swap(a, c);
            t0 = std::max(t0, a);
            t1 = std::min(t1, c);
            miss = t0 > t1;
        }
        if (miss || t1 <= 0.0) continue;
        // When the origin lies inside the box the entry is behind it, and the exit face is what
        // the ray sees.
        double t = t0 > 0.0 ? t0 : t1;
        if (t < best) best = t, rho = b.reflectivity;
    }
    // On a miss the output arguments are left untouched, so callers must check the result first.
    if (!std::isfinite(best)) return false;
    distance = best;
    reflectivity = rho;
    return true;
}

}  // namespace

Plane Plane::wall(double z, double reflectivity) {
    Plane p;
    p.offset = z;
    p.reflectivity = reflectivity;
    return p;
}

// Exposure counts whole lines plus a remainder in pixel clocks. Only the low 12 bits of the fine
// part count, matching the mask in buildStatus().
double SensorSettings::exposureMs(int frequency) const {
    return (double(exposureCoarse[frequency]) * lineLength + (exposureFine[frequency] & 0xFFF)) /
           pixelClockHz * 1000.0;
}

// Splits the time using the current line length and pixel clock, so set those two first. At 100
// MHz and 1000 clocks per line a line lasts 0.01 ms, and 0.125 ms gives 12 lines plus about 500
// clocks. Both parts are truncated, so the exposure can come out a fraction of a clock short.
void SensorSettings::setExposureMs(int frequency, double ms) {
    double pixelUs = 1000000.0 / pixelClockHz;
    double lineMs = lineLength * pixelUs / 1000.0;
    auto coarse = static_cast<uint32_t>(ms / lineMs);
    exposureCoarse[frequency] = static_cast<uint16_t>(coarse);
    exposureFine[frequency] = static_cast<uint16_t>((ms - coarse * lineMs) / (pixelUs * 0.001));
}

// 25.3 degrees becomes 101, which reads back as 25.25. The phase model uses this rounded value
// too, so it agrees with what the status line reports.
int16_t SensorSettings::sensorTemperatureReading() const {
    return static_cast<int16_t>(std::lround(sensorTemperature * 4.0));
}

int16_t SensorSettings::footerTemperatureReading() const {
    return static_cast<int16_t>(std::lround(footerTemperature * 10.0));
}

// Invalidation must run downstream: whoever clears geometryValid must also call
// invalidateFrequencies(). buildFrequency() is where rendering checks the geometry, and it runs
// only when a frequency is invalid, so a stale frequency entry would otherwise hide the change.
struct FrameGenerator::Impl {
    SensorSettings settings;
    Scene scene;
    Calibration calibration;

    bool noise = false;
    // Drives both the choice of variant and the start position in the noise pool, so each noisy
    // render moves it on.
    uint64_t noiseState = 1;
    std::vector<float> noisePool;  // standard normal samples

    // Per window pixel, readout order.
    bool geometryValid = false;
    // Radial distance in millimetres along the pixel's ray, not depth along z; NaN marks a pixel
    // that hits nothing.
    std::vector<float> distance;
    std::vector<float> reflectivity;

    // Per frequency and pixel: pedestal + Amb/2, C/2, cos and sin of the phase without
    // its column-bin terms, which the sub-frames add (a temperature change is cheap).
    struct Frequency {
        bool valid = false;
        std::vector<float> base, half, cosPhi, sinPhi;
    } frequency[3];

    // Pixel lines per frequency and sub-frame: the noise-free ones, and the
    // noisy variants.
    struct Packed {
        bool valid = false;
        std::vector<uint8_t> bytes;
    } packed[3][3], noisy[3][3][kNoisyVariants];
    // Index of the variant handed out last, per frequency and sub-frame, so that pixelLines() can
    // pick a different one.
    int lastVariant[3][3] = {};

    std::vector<uint16_t> rowA, rowB;
    StatusBlockWriter top{0}, bottom{0};

    size_t width() const { return settings.windowWidth; }
    size_t height() const { return settings.windowHeight; }
    // Two 12-bit pixels take 3 bytes, so a 600 pixel row is 900 bytes.
    size_t bytesPerLine() const { return width() * 3 / 2; }
    // Each pixel row is sent as two lines, one per tap. A 600 x 804 window gives 1608 lines of 900
    // bytes, or 1447200 bytes.
    size_t pixelBytes() const { return 2 * height() * bytesPerLine(); }

    void invalidateSubFrames() {
        for (auto& row : packed)
            for (auto& p : row) p.valid = false;
        for (auto& row : noisy)
            for (auto& sub : row)
                for (auto& p : sub) p.valid = false;
    }
    // The pixel lines of sub-frame e of frequency f, rendered when not kept.
    const uint8_t* pixelLines(int f, int e);
    // Packed lines are computed from the frequency data, so they have to go with it.
    void invalidateFrequencies() {
        for (auto& f : frequency) f.valid = false;
        invalidateSubFrames();
    }

    double binPhase(int f, int j) const;

    void buildGeometry();
    void buildFrequency(int f);
    void writePixels(int f, int e, uint8_t* out);
    void buildStatus(const SubFrameTag& tag, const Corruption& c);
};

// Casts one ray per window pixel. Pixels without a hit keep the initial NaN distance, which
// buildFrequency() tests for.
void FrameGenerator::Impl::buildGeometry() {
    const size_t w = width(), h = height();
    distance.assign(w * h, std::numeric_limits<float>::quiet_NaN());
    reflectivity.assign(w * h, 0.0f);
    const Calibration& cal = calibration;
    // The optical centre is given in full sensor coordinates, so the window's origin is subtracted
    // to get window coordinates.
    const double cx = cal.opticalCenterX - settings.windowX;
    const double cy = cal.opticalCenterY - settings.windowY;
    const bool mirrorRows = settings.orientation & 1;
    const bool mirrorColumns = settings.orientation & 2;
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
            // The host's radial-to-z model: tan(angle) = r / ((1 + a r^2) f). A mirrored
            // readout sees the scene mirrored about the optical axis.
            double X = double(x) - cx, Y = double(y) - cy;
            // The sign flips after the centre is subtracted, so the mirror axis is the optical
            // centre and not the middle of the window.
            if (mirrorColumns) X = -X;
            if (mirrorRows) Y = -Y;
            double r2 = X * X + Y * Y;
            double s = 1.0 / ((1.0 + cal.distortion * r2) * cal.focalLengthPx);
            double dir[3] = {X * s, Y * s, 1.0};
            double n = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + 1.0);
            // Normalising makes the ray parameter equal to the radial distance, which is what the
            // phase depends on.
            for (double& d : dir) d /= n;
            double t, rho;
            if (castRay(scene, dir, t, rho)) {
                distance[y * w + x] = static_cast<float>(t);
                reflectivity[y * w + x] = static_cast<float>(rho);
            }
        }
    }
    geometryValid = true;
}

// Delay path with drift plus the bin's path offset, less the sensor's global and column
// phase offsets, in radians.
double FrameGenerator::Impl::binPhase(int f, int j) const {
    const Calibration& cal = calibration;
    const double hz = settings.modulationHz[f];
    // The rounded readings are used instead of the exact temperatures, so a host that computes
    // drift from the status lines gets the same value.
    const double t1 = settings.sensorTemperatureReading() / 4.0;
    const double t2 = settings.footerTemperatureReading() / 10.0;
    const double drift = (t1 - cal.referenceTemperature1) * cal.temperatureDrift1[f] +
                         (t2 - cal.referenceTemperature2) * cal.temperatureDrift2[f];
    // The factor is 299.79 mm per nanosecond. This is a full light path, not a one-way distance,
    // hence the 2 pi f / c below. For 1 ns at 100 MHz the phase is 0.2 pi, or 36 degrees, a tenth
    // of the 10 ns period.
    const double delayMm = double(cal.frequencyDelaysNs[f]) * 299792448.0 / 1000000.0 + drift;
    // Global offsets are in steps of 15 degrees and column offsets in steps of 30.
    const double degrees = settings.globalPhaseOffset[f] * 15.0 + settings.columnPhaseOffsets[j] * 30.0;
    return (delayMm + cal.columnOffsetsMm[f][j]) * (hz / 1000000.0) / kHalfLightMmPerUs * kPi -
           degrees * kPi / 180.0;
}

// Computes everything about a frequency that does not depend on column bin or sub-frame, so that
// the costly sine and cosine per pixel run once and writePixels() only combines them.
void FrameGenerator::Impl::buildFrequency(int f) {
    if (!geometryValid) buildGeometry();
    const size_t w = width(), h = height(), n = w * h;
    const Calibration& cal = calibration;
    const double hz = settings.modulationHz[f];
    const double expScale = settings.exposureMs(f) / scene.referenceExposureMs;

    // Distance counts twice, out and back, hence 4 pi. At 100 MHz the phase completes a full turn
    // about every 1499 mm.
    const double perMm = 4.0 * kPi * hz / kLightMmPerS;
    const double perMapMm = kPixelMapRadPerMmHz * hz;
    // A map with fewer entries than the window has pixels is ignored entirely; a larger one is
    // indexed by window position.
    const bool haveMap = cal.perPixelMap.size() >= n;

    Frequency& F = frequency[f];
    F.base.resize(n);
    F.half.resize(n);
    F.cosPhi.resize(n);
    F.sinPhi.resize(n);
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
            size_t i = y * w + x;
            float d = distance[i];
            // Without a surface there is no light: half is 0, so both taps sit at the pedestal
            // whatever the phase.
            if (std::isnan(d)) {
                F.base[i] = static_cast<float>(scene.pedestal);
                F.half[i] = 0.0f;
                F.cosPhi[i] = 1.0f;
                F.sinPhi[i] = 0.0f;
                continue;
            }
            double rho = reflectivity[i];
            double falloff = 1.0;
            // Light falls with the square of the distance beyond the reference, so twice the
            // reference gives a quarter. Nearer surfaces are held at 1, and a reference of 0 or
            // less turns the falloff off.
            if (scene.referenceDistance > 0.0 && d > scene.referenceDistance)
                falloff = (scene.referenceDistance / d) * (scene.referenceDistance / d);
            double c = scene.amplitude * rho * expScale * falloff;
            double amb = scene.ambient * rho * expScale + scene.unmodulated * c;
            double phi = perMm * d;
            if (haveMap) phi += perMapMm * cal.perPixelMap[i];
            F.base[i] = static_cast<float>(scene.pedestal + amb / 2.0);
            F.half[i] = static_cast<float>(c / 2.0);
            F.cosPhi[i] = static_cast<float>(std::cos(phi));
            F.sinPhi[i] = static_cast<float>(std::sin(phi));
        }
    }
    F.valid = true;
}

// Pixel lines of sub-frame e (1 to 3) of frequency f, with or without noise.
void FrameGenerator::Impl::writePixels(int f, int e, uint8_t* out) {
    Frequency& F = frequency[f];
    if (!F.valid) buildFrequency(f);
    const size_t w = width(), h = height(), bpl = bytesPerLine();
    // cos(phi0 + bin - theta) = cos(phi0) cos(bin - theta) - sin(phi0) sin(bin - theta)
    const double theta = settings.phaseStarts[e - 1] * 30.0 * kPi / 180.0;
    // Columns repeat their phase terms with a period of six, so six sine and cosine pairs per
    // sub-frame are enough for the whole window.
    float cb[6], sb[6];
    for (int j = 0; j < 6; ++j) {
        double a = binPhase(f, j) - theta;
        cb[j] = static_cast<float>(std::cos(a));
        sb[j] = static_cast<float>(std::sin(a));
    }
    // Sub-frame 2 is sent with its two tap lines exchanged; the values themselves are computed as
    // for the others.
    const bool swapTaps = e == 2;
    const size_t mask = (size_t(1) << kNoisePoolBits) - 1;
    // A random start decorrelates the variants although they share one pool. The pool size is a
    // power of two, so the mask wraps the index.
    size_t k = noise ? splitmix(noiseState) & mask : 0;
    rowA.resize(w);
    rowB.resize(w);
    for (size_t y = 0; y < h; ++y) {
        const size_t i0 = y * w;
        const float* base = &F.base[i0];
        const float* half = &F.half[i0];
        const float* cp = &F.cosPhi[i0];
        const float* sp = &F.sinPhi[i0];
        if (!noise) {
            for (size_t x = 0, j = 0; x < w; ++x, j = j == 5 ? 0 : j + 1) {
                // The taps get opposite signs of this term, so their sum carries the pedestal and
                // ambient part and their difference the phase.
                float diff = half[x] * (cp[x] * cb[j] - sp[x] * sb[j]);
                rowA[x] = toCode(base[x] + diff);
                rowB[x] = toCode(base[x] - diff);
            }
        } else {
            const float* pool = noisePool.data();
            for (size_t x = 0, j = 0; x < w; ++x, j = j == 5 ? 0 : j + 1) {
                float diff = half[x] * (cp[x] * cb[j] - sp[x] * sb[j]);
                float a = base[x] + diff, b = base[x] - diff;
                // The variance grows with the signal: at code 1000 it is 256 + 23.12, a deviation
                // of about 16.7 codes. The clamp keeps the root real for strongly negative values.
                // Each tap draws its own sample.
                a += std::sqrt(std::max(0.256f * a + 23.12f, 0.0f)) * pool[k];
                k = (k + 1) & mask;
                b += std::sqrt(std::max(0.256f * b + 23.12f, 0.0f)) * pool[k];
                k = (k + 1) & mask;
                rowA[x] = toCode(a);
                rowB[x] = toCode(b);
            }
        }
        uint8_t* even = out + (2 * y) * bpl;
        uint8_t* odd = even + bpl;
        packRow((swapTaps ? rowB : rowA).data(), w, even);
        packRow((swapTaps ? rowA : rowB).data(), w, odd);
    }
}

void FrameGenerator::Impl::buildStatus(const SubFrameTag& t, const Corruption& c) {
    const SensorSettings& s = settings;
    const int f = std::min<int>(t.frequencyIndex, 2);
    top = StatusBlockWriter(bytesPerLine());
    bottom = StatusBlockWriter(bytesPerLine());

    auto begin = [&](StatusBlockWriter& w, int line) {
        w.beginLine(c.badStartLine == line ? kBadStartByte : tag::kLineStart);
    };
    // Extra bytes for a damaged line must go in before endLine() closes it, after the line's
    // regular registers.
    auto end = [&](StatusBlockWriter& w, int line) {
        if (c.outOfRangeAddressLine == line) {
            const uint8_t v = 0xEE;
            w.address(reg::kOutOfRange);
            w.data(&v, 1);
        }
        if (c.unknownTagLine == line) w.tagOnly(kMeaninglessTag);
        w.endLine(c.shortLine == line ? bytesPerLine() - 1 : 0);
    };

    uint8_t b[32];
    // Line 0: identity, pixel clock, sensor temperature.
    begin(top, 0);
    putLe(b, c.wrongModelId ? s.modelId ^ kWrongModelXor : s.modelId, 4);
    top.address(reg::kModelId);
    top.data(b, 4);
    putLe(b, s.pixelClockHz, 4);
    top.address(reg::kPixelClock);
    top.data(b, 4);
    putLe(b, static_cast<uint16_t>(s.sensorTemperatureReading()), 2);
    top.address(reg::kSensorTemperature);
    top.data(b, 2);
    end(top, 0);

    // Line 1: frame counter, sub-frame and frequency index.
    begin(top, 1);
    std::memset(b, 0, sizeof b);
    putLe(b, t.frameCounter, 2);
    b[2] = t.subFrameIndex;
    b[4] = t.frequencyIndex;
    top.address(reg::kFrameCounter);
    top.data(b, 6);
    end(top, 1);

    // Line 2: line length, orientation, window, column phase offsets.
    begin(top, 2);
    // Offsets follow the register addresses: b + 4 lands at 0x11C and b + 16 at 0x128. The bytes
    // between the fields are sent as zero.
    std::memset(b, 0, sizeof b);
    putLe(b, s.lineLength, 2);
    b[2] = s.orientation;
    putLe(b + 4, s.windowX, 2);
    putLe(b + 6, s.windowWidth, 2);
    putLe(b + 8, s.windowY, 2);
    putLe(b + 10, s.windowHeight, 2);
    std::memcpy(b + 16, s.columnPhaseOffsets, 6);
    top.address(reg::kLineLength);
    top.data(b, 22);
    end(top, 2);

    // Line 3: exposure (lines << 16 | pixel clocks), modulation frequency, global phase.
    begin(top, 3);
    // 100 lines and 50 pixel clocks give 0x00640032, sent as 32 00 64 00.
    putLe(b, (uint32_t(s.exposureCoarse[f]) << 16) | (s.exposureFine[f] & 0xFFFu), 4);
    putLe(b + 4, s.modulationHz[f], 4);
    putLe(b + 8, static_cast<uint16_t>(s.globalPhaseOffset[f]), 2);
    top.address(reg::kExposure);
    top.data(b, 10);
    end(top, 3);

    // Bottom block: the footer temperature, then an empty line.
    begin(bottom, 4);
    putLe(b, static_cast<uint16_t>(s.footerTemperatureReading()), 2);
    bottom.address(reg::kFooterTemperature);
    bottom.data(b, 2);
    end(bottom, 4);
    begin(bottom, 5);
    end(bottom, 5);
}

FrameGenerator::FrameGenerator(const SensorSettings& settings, const Scene& scene,
                               const Calibration& calibration)
    : impl_(std::make_unique<Impl>()) {
    impl_->settings = settings;
    impl_->scene = scene;
    impl_->calibration = calibration;
    // RAW12 packs pixels in pairs, so an odd width has no valid line layout. Nothing is rendered
    // here; the stages are built at first use.
    assert(settings.windowWidth % 2 == 0);
}

FrameGenerator::~FrameGenerator() = default;

void FrameGenerator::setSettings(const SensorSettings& settings) {
    assert(settings.windowWidth % 2 == 0);
    // The comparisons need the old settings, so the assignment comes last. Changes that affect
    // status lines alone, such as the model id, keep all cached pixels.
    if (!sameGeometry(impl_->settings, settings)) impl_->geometryValid = false;
    if (!sameFrequencyInputs(impl_->settings, settings))
        impl_->invalidateFrequencies();
    else if (!sameBinPhases(impl_->settings, settings))
        impl_->invalidateSubFrames();
    impl_->settings = settings;
}

void FrameGenerator::setScene(const Scene& scene) {
    if (!sameSurfaces(impl_->scene, scene)) impl_->geometryValid = false;
    impl_->scene = scene;
    // Amplitude, ambient light, pedestal and the reference values enter the frequency stage, so it
    // is dropped even when the surfaces are unchanged.
    impl_->invalidateFrequencies();
}

// The lens decides which surface a pixel sees, the per-pixel map its phase;
// the other terms only the column bins' phases of each sub-frame.
void FrameGenerator::setCalibration(const Calibration& calibration) {
    const Calibration& old = impl_->calibration;
    const bool sameLens = old.opticalCenterX == calibration.opticalCenterX &&
                          old.opticalCenterY == calibration.opticalCenterY &&
                          old.focalLengthPx == calibration.focalLengthPx &&
                          old.distortion == calibration.distortion;
    const bool sameMap = old.perPixelMap == calibration.perPixelMap;
    if (!sameLens) impl_->geometryValid = false;
    if (!sameLens || !sameMap)
        impl_->invalidateFrequencies();
    else
        impl_->invalidateSubFrames();
    impl_->calibration = calibration;
}

void FrameGenerator::setNoise(bool enabled, uint64_t seed) {
    impl_->noise = enabled;
    impl_->noiseState = seed;
    // Existing variants carry noise from the old pool and are discarded together with their
    // memory. The noise-free lines do not depend on the pool and stay.
    for (auto& row : impl_->noisy)
        for (auto& sub : row)
            for (auto& p : sub) p = {};
    if (enabled) {
        std::mt19937_64 rng(seed);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        impl_->noisePool.resize(size_t(1) << kNoisePoolBits);
        for (float& v : impl_->noisePool) v = normal(rng);
    } else {
        impl_->noisePool.clear();
        impl_->noisePool.shrink_to_fit();
    }
}

const SensorSettings& FrameGenerator::settings() const { return impl_->settings; }
const Scene& FrameGenerator::scene() const { return impl_->scene; }
const Calibration& FrameGenerator::calibration() const { return impl_->calibration; }

size_t FrameGenerator::bytesPerLine() const { return impl_->bytesPerLine(); }

size_t FrameGenerator::frameBytes() const {
    return impl_->bytesPerLine() * (kTopLines + kBottomLines) + impl_->pixelBytes();
}

size_t FrameGenerator::render(const SubFrameTag& tag, uint8_t* dst, size_t capacity,
                              const Corruption& corruption) {
    Impl& m = *impl_;
    m.buildStatus(tag, corruption);
    const auto& top = m.top.bytes();
    const auto& bottom = m.bottom.bytes();
    const size_t pixels = m.pixelBytes();
    const size_t whole = top.size() + pixels + bottom.size();
    // Truncation is applied before the capacity check, so a buffer only has to hold what is
    // delivered. If it is too small, 0 is returned and dst is not written.
    const size_t length = std::min(whole, corruption.truncateTo);
    if (capacity < length) return 0;

    // Out-of-range indices still get pixel data, so damaged tags stay renderable.
    const int f = std::min<int>(tag.frequencyIndex, 2);
    const int e = tag.subFrameIndex >= 1 && tag.subFrameIndex <= 3 ? tag.subFrameIndex : 1;
    const uint8_t* pixelData = m.pixelLines(f, e);

    // Copy the three parts, cut at the delivered length.
    size_t at = 0;
    auto put = [&](const uint8_t* src, size_t n) {
        // Once the cut is reached, k is 0 for the remaining parts. With 3600 bytes of top lines
        // and a cut at 1000, the first call copies 1000 and the others nothing.
        size_t k = std::min(n, length - at);
        if (k && dst + at != src) std::memcpy(dst + at, src, k);
        at += k;
    };
    put(top.data(), top.size());
    put(pixelData, pixels);
    put(bottom.data(), bottom.size());
    return length;
}

// Returns a pointer into the cache, so the caller must copy the data before a setter or a later
// render changes it.
const uint8_t* FrameGenerator::Impl::pixelLines(int f, int e) {
    Packed* p = &packed[f][e - 1];
    if (noise) {
        // Never the variant this sub-frame had last time: consecutive frames differ.
        int& last = lastVariant[f][e - 1];
        // The step is 1 to 3 modulo 4 and so cannot land on the same index. From variant 2, a
        // remainder of 1 gives (2 + 1 + 1) % 4 = 0.
        last = int((unsigned(last) + 1 + splitmix(noiseState) % (kNoisyVariants - 1)) % kNoisyVariants);
        p = &noisy[f][e - 1][last];
    }
    if (!p->valid) {
        p->bytes.resize(pixelBytes());
        writePixels(f, e, p->bytes.data());
        p->valid = true;
    }
    return p->bytes.data();
}

std::vector<uint8_t> FrameGenerator::render(const SubFrameTag& tag, const Corruption& corruption) {
    std::vector<uint8_t> out(std::min(frameBytes() + 16, corruption.truncateTo));
    // The buffer is allocated slightly larger than a frame and then shrunk to the length actually
    // written; a render that returns 0 leaves it empty.
    out.resize(render(tag, out.data(), out.size(), corruption));
    return out;
}

// Takes window coordinates, which must lie inside the window, and returns NaN where the ray hits
// nothing. It may build the geometry first, so it can be called before any render.
float FrameGenerator::radialDistance(int x, int y) {
    if (!impl_->geometryValid) impl_->buildGeometry();
    return impl_->distance[size_t(y) * impl_->width() + size_t(x)];
}

SubFrameSequencer::SubFrameSequencer(int frequencies, uint16_t firstCounter)
    : frequencies_(frequencies), counter_(firstCounter) {
    assert(frequencies >= 1 && frequencies <= 3);
}

// Walks three sub-frames per frequency, and each frequency has a counter value of its own. With 3
// frequencies starting at 10, the counters run 10, 11, 12 for three sub-frames each, then the next
// round starts at 13. The casts wrap it at 65536.
SubFrameTag SubFrameSequencer::advance() {
    SubFrameTag t;
    int f = position_ / 3;
    t.frequencyIndex = static_cast<uint8_t>(f);
    t.subFrameIndex = static_cast<uint8_t>(position_ % 3 + 1);
    t.frameCounter = static_cast<uint16_t>(counter_ + f);
    if (++position_ == frequencies_ * 3) {
        position_ = 0;
        counter_ = static_cast<uint16_t>(counter_ + frequencies_);
    }
    return t;
}

SubFrameTag SubFrameSequencer::next() {
    // A repeat returns before any pending loss or miscount is applied, so those wait for the
    // following call. Requested before anything was sent, it stays pending and repeats the first
    // sub-frame.
    if (repeat_ && sentAny_) {
        repeat_ = false;
        return last_;
    }
    // Lost sub-frames still move position and counter on, so the receiver sees a gap.
    for (; lose_ > 0; --lose_) advance();
    SubFrameTag t = advance();
    if (miscount_ != 0) {
        // Only this tag is altered and counter_ stays correct, so the next sub-frame is numbered
        // as usual. A repeat carries the altered value because last_ is stored afterwards.
        t.frameCounter = static_cast<uint16_t>(t.frameCounter + miscount_);
        miscount_ = 0;
    }
    last_ = t;
    sentAny_ = true;
    return t;
}

// Losses add up over several calls, whereas a second miscountNext() before the next sub-frame
// replaces the first.
void SubFrameSequencer::loseNext(unsigned count) { lose_ += count; }
void SubFrameSequencer::repeatNext() { repeat_ = true; }
void SubFrameSequencer::miscountNext(int delta) { miscount_ = delta; }

}  // namespace qzr::framegen

#include "config_math.h"

#include <algorithm>
#include <cmath>

namespace QX77R4IppOpencl {
namespace {

constexpr float kLightSpeed = 299792448.0f;  // m/s, as the calibration uses it

int32_t bitsFor(float millimetres) {
    return static_cast<int32_t>(std::ceil(std::log(double(millimetres)) / std::log(2.0)));
}

}  // namespace

bool isRaw12(int32_t code) { return code == 3 || code == 4 || code == 5; }

bool isMultiFrequency(const PixelFormat& format) {
    switch (format.code) {
        case 1: case 2: case 4: case 5: case 7: case 8: case 10: case 11: return true;
        default: return false;
    }
}

float unambiguousRange(const std::vector<float>& frequencies) {
    std::vector<float> sorted(frequencies);
    std::sort(sorted.begin(), sorted.end());
    if (sorted.size() < 2) return 6.0f;
    const float a = sorted[sorted.size() - 1];
    const float b = sorted[sorted.size() - 2];
    if (a != b) return kLightSpeed / ((a - b) * 2.0f);
    return 6.0f;
}

float unwrapFactor(float f0, float f1) { return f0 != f1 ? std::floor(f1 / (f0 - f1) + 0.5f) : 0.0f; }

UnwrapCoefficients unwrapCoefficients(float range0, float f0, float f1, float f2) {
    UnwrapCoefficients c;
    const float s = f1 * f1 + f0 * f0 + f2 * f2;
    if (s > 0.0f) {
        c.weight0 = f0 * f0 / s;
        c.weight1 = f1 * f1 / s;
        c.weight2 = f2 * f2 / s;
    }
    // Equal frequencies have no beat: k stays 0 instead of converting infinity;
    // so does a k whose products would overflow (deriveConfig refuses both).
    const float q = unwrapFactor(f0, f1);
    const int32_t k = std::isfinite(q) && std::fabs(q) <= float(kMaxUnwrapFactor) ? static_cast<int32_t>(q) : 0;
    const int32_t n = k + 1;
    c.wrapCount = k * n;
    int32_t g = 0, h = 0;
    for (int32_t i = 1; i <= n - 1; ++i)
        if ((k * i) % n == 1) g = i;
    for (int32_t i = 1; i <= k - 1; ++i)
        if ((n * i) % k == 1) h = i;
    c.termA = k * g;
    c.termB = n * h;
    // Without a second frequency nothing is unwrapped: unit 0 rather than R / 0.
    c.unit = k != 0 ? range0 / static_cast<float>(k) : 0.0f;
    c.wrappedRange = static_cast<float>(n) * range0;
    c.offset1 = (static_cast<float>(c.termB) - c.weight0) * c.unit;
    c.offset2 = (static_cast<float>(c.termA) - c.weight1) * c.unit;
    return c;
}

std::vector<float> gaussianTable(uint8_t r) {
    const int n = 2 * r + 1;
    const double count = double(n) * double(n);
    std::vector<float> table;
    table.reserve(static_cast<size_t>(n) * n);
    for (int y = -r; y <= r; ++y)
        for (int x = -r; x <= r; ++x)
            table.push_back(static_cast<float>(std::exp(-double(x * x + y * y) * 0.5 / count)));
    return table;
}

std::vector<float> filterWeights(uint8_t r) {
    const std::vector<float> table = gaussianTable(std::max(r, kFilterRadius));
    const int n = 2 * std::max(r, kFilterRadius) + 1, centre = n / 2, k = kFilterRadius;
    std::vector<float> weights;
    for (int y = -k; y <= k; ++y)
        for (int x = -k; x <= k; ++x) weights.push_back(table[size_t((centre + y) * n + centre + x)]);
    return weights;
}

int64_t binnedMaxValue(uint32_t a, uint32_t b) {
    const uint32_t product = a * b;
    return static_cast<int64_t>(
        std::pow(2.0, std::ceil(std::log2(std::sqrt(double(product)))) + 13.0) - 1.0);
}

int32_t defectSign(int32_t first, int32_t second) {
    if (first == 7 && second == 9) return -1;
    return ((first ^ second) & 1) ? -1 : 1;
}

void computeBinPhaseOffsets(float quad[6], const IppConfig& config, const DerivedConfig& derived,
                            TemperatureFilter& filter, const Metadata& metadata, int f) {
    if (filter.firstUse) {
        filter.firstUse = false;
        filter.previous1 = metadata.sensorTemperature;
        filter.previous2 = metadata.footerTemperature;
    }
    float s1 = static_cast<float>((1.0 - config.temperature1Smoothing) * metadata.sensorTemperature +
                                  double(config.temperature1Smoothing) * filter.previous1);
    float s2 = static_cast<float>((1.0 - config.temperature2Smoothing) * metadata.footerTemperature +
                                  double(config.temperature2Smoothing) * filter.previous2);
    s1 = s1 > config.temperature1Max ? config.temperature1Max : std::max(s1, config.temperature1Min);
    s2 = s2 > config.temperature2Max ? config.temperature2Max : std::max(s2, config.temperature2Min);
    filter.previous1 = s1;
    filter.previous2 = s2;
    auto at = [](const std::vector<float>& v, int i) { return size_t(i) < v.size() ? v[i] : 0.0f; };
    const float drift = (s1 - config.referenceTemperature1) * at(config.temperatureDrift1, f) +
                        (s2 - config.referenceTemperature2) * at(config.temperatureDrift2, f);
    filter.drift = drift;
    const double k = double(drift) + double(derived.delayDistance[f]) / 1000000.0;
    const double j = double(float(metadata.modulationFrequency / 1000000.0f) / 149896.234375f);
    for (int b = 0; b < 6; ++b) {
        const double column = size_t(f) < config.columnOffsets.size() && b < int(config.columnOffsets[f].size())
                                  ? config.columnOffsets[f][b] : 0.0;
        const float phase = float(int(metadata.globalPhaseOffset) + int(metadata.columnPhaseOffsets[b])) / 180.0f;
        quad[b] = static_cast<float>(((k + column) * j - double(phase)) * 3.1415927410125732);
    }
}

void mapDefectEntries(const std::vector<std::pair<int32_t, int32_t>>& pairs, const DefectWindow& window,
                      int32_t* entries) {
    const int32_t rows = 2 * window.height;
    for (size_t i = 0; i < pairs.size(); ++i) {
        int32_t column = pairs[i].second - window.x;
        int32_t row = pairs[i].first - 2 * window.y;
        int32_t dir = defectSign(pairs[i].first, pairs[i].second) < 0 ? -1 : 1;
        const bool inside = column >= 0 && column < window.width && row >= 0 && row < rows;
        if (inside && window.mirrorColumns) column = window.width - 1 - column;
        if (inside && window.mirrorRows) {
            row = 2 * (window.height - 1 - row / 2) + (row & 1);
            dir = -dir;
        }
        if (!inside || rows < 3) {
            dir = 0;
        } else if (row + 2 * dir < 0) {
            dir = 1;
        } else if (row + 2 * dir > rows - 1) {
            dir = -1;
        }
        entries[3 * i] = column + window.x;
        entries[3 * i + 1] = row + 2 * window.y;
        entries[3 * i + 2] = dir;
    }
}

bool deriveConfig(const IppConfig& config, DerivedConfig& out, std::string& reason) {
    out = DerivedConfig();
    // A camera sends a frequency for each of the sensor's three contexts, 0 Hz
    // for the contexts its profile leaves unused: those are not configured.
    std::vector<float> f = config.frequencies;
    while (f.size() > config.input.format.frame && f.back() == 0.0f) f.pop_back();
    if (f.empty() || f.size() > 3) {
        reason = "one to three modulation frequencies are needed, " + std::to_string(f.size()) +
                 " given";
        return false;
    }
    if (f.size() < config.input.format.frame) {
        reason = "the input format has more frequencies than configured";
        return false;
    }
    for (float v : f) {
        // Also keeps every range and phase constant finite and positive.
        if (!(v >= kMinModulationHz && v <= kMaxModulationHz)) {
            reason = "modulation frequency " + std::to_string(v) + " Hz is outside the sensor's 15 to 250 MHz";
            return false;
        }
    }
    if (f.size() >= 2 && f[0] == f[1]) {
        reason = "the first two modulation frequencies are equal";
        return false;
    }
    if (f.size() >= 2) {
        const float k = unwrapFactor(f[0], f[1]);
        if (!(k >= 1.0f && k <= float(kMaxUnwrapFactor))) {
            reason = "modulation frequencies " + std::to_string(f[0]) + " and " + std::to_string(f[1]) +
                     " Hz give the unwrap factor " + std::to_string(k) + ", outside 1 to " +
                     std::to_string(kMaxUnwrapFactor) + " (the first must lie above the second, at most three times it)";
            return false;
        }
    }

    const double pi = std::acos(-1.0);
    for (size_t i = 0; i < f.size(); ++i) {
        RangePair r;
        r.range = kLightSpeed / (f[i] + f[i]) * 1000.0f;
        r.bits = bitsFor(r.range);
        out.ranges.push_back(r);
        out.frequencies.push_back(f[i]);
        const float p =
            static_cast<float>((double(f[i]) / 1000000.0) * 4.0 * pi * 1000.0 * 15.0 / 299792448.0);
        out.noise.push_back({p * p, 15.0f});
        const float delay = i < config.frequencyDelays.size() ? config.frequencyDelays[i] : 0.0f;
        out.delayDistance[i] = delay * kLightSpeed;
    }

    out.unwrap = unwrapCoefficients(out.ranges[0].range, f[0], f.size() >= 2 ? f[1] : 0.0f,
                                    f.size() >= 3 ? f[2] : 0.0f);
    out.unwrap3Constant = 5;

    const int32_t code = config.input.format.code;
    if (code == 0 || code == 3 || f.size() == 1)
        out.maxRange = out.ranges[0].range;
    else
        out.maxRange = unambiguousRange(f) * 1000.0f;
    out.maxRangeBits = bitsFor(out.maxRange);

    const int radius = (int(config.filterSize) - 1) / 2;
    out.gaussianRadius = static_cast<uint8_t>(std::max(radius, int(kFilterRadius)));

    if (config.binningX == 1.0f && config.binningY == 1.0f)
        out.binningScale = 1.0f;
    else
        out.binningScale = std::sqrt(config.binningX * config.binningY);
    return true;
}

}  // namespace QX77R4IppOpencl

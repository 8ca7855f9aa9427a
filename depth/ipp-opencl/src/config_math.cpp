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

float unambiguousRange(const std::vector<float>& frequencies) {
    std::vector<float> sorted(frequencies);
    std::sort(sorted.begin(), sorted.end());
    if (sorted.size() < 2) return 6.0f;
    const float a = sorted[sorted.size() - 1];
    const float b = sorted[sorted.size() - 2];
    if (a != b) return kLightSpeed / ((a - b) * 2.0f);
    return 6.0f;
}

UnwrapCoefficients unwrapCoefficients(float range0, float f0, float f1, float f2) {
    UnwrapCoefficients c;
    const float s = f1 * f1 + f0 * f0 + f2 * f2;
    if (s > 0.0f) {
        c.weight0 = f0 * f0 / s;
        c.weight1 = f1 * f1 / s;
        c.weight2 = f2 * f2 / s;
    }
    // Equal frequencies have no beat: k stays 0 instead of converting infinity.
    const float q = f0 != f1 ? std::floor(f1 / (f0 - f1) + 0.5f) : 0.0f;
    const int32_t k = std::isfinite(q) && std::fabs(q) < 1.0e6f ? static_cast<int32_t>(q) : 0;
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

int64_t binnedMaxValue(uint32_t a, uint32_t b) {
    const uint32_t product = a * b;
    return static_cast<int64_t>(
        std::pow(2.0, std::ceil(std::log2(std::sqrt(double(product)))) + 13.0) - 1.0);
}

int32_t defectSign(int32_t first, int32_t second) {
    if (first == 7 && second == 9) return -1;
    return ((first ^ second) & 1) ? -1 : 1;
}

bool deriveConfig(const IppConfig& config, DerivedConfig& out, std::string& reason) {
    out = DerivedConfig();
    const std::vector<float>& f = config.frequencies;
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
        if (!(v > 0.0f) || !std::isfinite(v)) {
            reason = "a modulation frequency is not positive";
            return false;
        }
    }
    if (f.size() >= 2 && f[0] == f[1]) {
        reason = "the first two modulation frequencies are equal";
        return false;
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

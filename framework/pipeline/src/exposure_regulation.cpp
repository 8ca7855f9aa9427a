/*
 * Turns a measured level into the next exposure, one step per call. A step shifts and clamps the
 * target, smooths the measurement with a gain that shrinks between calls, grades the result
 * against the target, then scales the exposure by a bounded correction. Gain and filtered value
 * carry over from step to step, so a fresh run needs reset() first.
 */
#include "exposure_regulation.h"

#include <algorithm>
#include <cmath>

// Bit-exact results need IEEE arithmetic as written: no reassociation, no
// flush to zero, no contraction into fused multiply-adds (the build passes
// -ffp-contract=off for this file).
#if defined(__FAST_MATH__)
#error "exposure regulation must not be built with fast-math"
#endif

namespace TofFramework {

namespace {

// (a / b) + 1: the division in float, the sum in double, stored as float.
float bandFactor(float a, float b) { return float(double(a / b) + 1.0); }

}  // namespace

void ExposureRegulation::reset() {
    enabled = true;
    lastMeasurement = 0.0f;
    target = 27.0f;
    minGain = 0.05f;
    tolerance = 1.01f;
    bandWidth = 0.005f;
    maxStep = 8.0f;
    stepGain = 0.5f;
    offsets[0] = offsets[1] = offsets[2] = 0.0f;
    minOffset = -4.0f;
    maxOffset = 4.0f;
    // Zero makes the first step fall back to minGain.
    gain = 0.0f;
    filtered = 0.0f;
    effectiveTarget = 0.0f;
    bandHigh = 0.0f;
    bandLow = 0.0f;
    correction = 0.0f;
    ratio = 0.0f;
    inBand = false;
    settled = false;
    inTolerance = false;
}

float ExposureRegulation::step(float m, float e, float emax) {
    if (!enabled) return e;

    float s = offsets[1] + offsets[0] + offsets[2];
    lastMeasurement = m;

    float t = target;
    if (s != 0.0f) {
        if (s > maxOffset) s = maxOffset;
        else if (s < minOffset) s = minOffset;
        // The offset sum is a power of two: 1 turns a target of 27 into 54, while 2 gives 108 and
        // is cut to 100.
        const float shifted = float(std::pow(2.0, double(s)) * double(target));
        t = shifted > 100.0f ? 100.0f : shifted < 0.0f ? 0.0f : shifted;
    }
    effectiveTarget = t;

    float g = gain;
    if (g > minGain) g = g * 0.5f;
    g = std::max(minGain, g);
    gain = g;

    const float f = g == 1.0f ? m : (m - filtered) * g + filtered;
    filtered = f;

    ratio = t == 0.0f ? 1000000.0f : m / t;
    inTolerance = double(ratio) >= 1.0 / double(tolerance) && ratio <= tolerance;

    if (bandWidth == 0.0f || stepGain == 0.0f) {
        inBand = false;
        bandHigh = bandLow = 0.0f;
    } else {
        const float k = bandFactor(bandWidth, stepGain);
        bandLow = t / k;
        bandHigh = k * t;
        inBand = m > bandLow && m < bandHigh;
    }
    settled = inBand || inTolerance;

    // The correction is dropped unless the filtered value lies on the measurement's side of the
    // target. Right after reset, 54 against 27 filters to 2.7, so that step leaves the exposure
    // alone.
    const bool sameSide = m > t ? f >= t : t >= f;
    const float v = std::fabs(t - f) <= std::fabs(t - m) ? f : m;
    const float k1 = bandFactor(bandWidth, stepGain);
    const float k2 = bandFactor(maxStep, stepGain);
    const float r = v > 0.0f && t > 0.0f ? t / v : k2;

    // With the defaults a ratio of 3 gives a correction of 1, doubling the exposure; from 17 up it
    // stays at 8.
    float c;
    if (double(r) > 1.0 / double(k1) && r < k1) {
        c = 0.0f;
    } else if (r >= k2) {
        c = float((double(k2) - 1.0) * double(stepGain));
    } else if (double(r) <= 1.0 / double(k2)) {
        c = float(1.0 / double((k2 - 1.0f) * stepGain + 1.0f) - 1.0);
    } else if (r >= 1.0f) {
        c = float((double(r) - 1.0) * double(stepGain));
    } else {
        // Mirror of the branch above: a ratio of 1/3 gives -0.5, halving the exposure.
        c = float(1.0 / ((1.0 / double(r) - 1.0) * double(stepGain) + 1.0) - 1.0);
    }
    if (!sameSide) c = 0.0f;
    correction = c;

    const float next = (c + 1.0f) * e;
    return next > emax ? emax : next < 0.0f ? 0.0f : next;
}

}  // namespace TofFramework

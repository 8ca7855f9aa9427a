// Automatic exposure: one step per completed request drives the confidence
// statistic of the depth image towards its target by a bounded factor.
//
// The arithmetic is single precision except where a step says double; the
// results are reproducible bit for bit, so the build refuses fast-math.
#pragma once

namespace TofFramework {

struct ExposureRegulation {
    // Parameters (start values from reset).
    bool enabled;
    float lastMeasurement;
    float target;
    float minGain;    // lower bound of the smoothing factor
    float tolerance;  // ratio tolerance of the settled test
    float bandWidth;  // half-width parameter of the dead band and the settled band
    float maxStep;    // limit of one step's relative change
    float stepGain;   // fraction of the needed change applied per step
    float offsets[3];  // target offsets in stops
    float minOffset;
    float maxOffset;
    // Filter state.
    float gain;
    float filtered;
    // What the latest step found; nothing reads these but tests.
    float effectiveTarget;
    float bandHigh;
    float bandLow;
    float correction;
    float ratio;
    bool inBand;
    bool settled;
    bool inTolerance;

    ExposureRegulation() { reset(); }
    void reset();
    // The new exposure for measurement m at exposure e, within [0, emax].
    float step(float m, float e, float emax);
};

}  // namespace TofFramework

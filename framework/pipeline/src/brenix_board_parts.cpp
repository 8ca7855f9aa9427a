/*
 * Supplies the concrete parts a pipeline handler is built from, and reads calibration and sensor
 * values out of the process-wide capture platform. boardParts creates the OpenCL processing before
 * the camera device, then the platform access, which holds no state of its own. The platform
 * pointer is fetched anew inside every call, so the access object can be made before the camera
 * device is opened.
 */
#include "brenix_board_parts.h"

#include <memory>

#include "brenix_capture_platform.h"
#include "brenix_video_device.h"
#include "qx77r4_ipp_wrapper_opencl.h"

namespace TofFramework {

namespace {

// The process-wide capture platform lives from the camera device's open to
// its close, so it is looked up at every call; until it has been brought up
// there is nothing to read.
class BoardPlatformAccess : public CapturePlatformAccess {
public:
    int readCalibration(PlatformCalibration* out) override {
        BrenixCapturePlatform* p = broughtUp();
        if (!p) return 22;
        for (size_t g = 0; g < out->groups.size(); ++g) {
            const CalibrationGroup& in = p->calibrationGroups[g];
            FrequencyCalibration& group = out->groups[g];
            group.frequencyMhz = in.frequencyMhz;
            group.hwDelayNs = in.hwDelayNs;
            group.colDzeroMm = {in.colDzero0Mm, in.colDzero1Mm, in.colDzero2Mm,
                                in.colDzero3Mm, in.colDzero4Mm, in.colDzero5Mm};
            group.driftRxMmPerC = in.driftRxMmPerC;
            group.driftTxMmPerC = in.driftTxMmPerC;
        }
        out->fPix = p->fPix;
        out->xCenter = p->xCenter;
        out->yCenter = p->yCenter;
        out->alpha = p->alpha;
        // An empty map is passed on as null, not as a pointer to no data. Otherwise the pointer is
        // borrowed from the platform's own storage; the map itself is not copied.
        out->perPixelMap = p->pixMap.empty() ? nullptr : p->pixMap.data();
        out->mapWidth = p->pixMapWidth;
        out->mapHeight = p->pixMapHeight;
        return 0;
    }

    int contextFrequencyMhz(int context, double* mhz) override {
        BrenixCapturePlatform* p = broughtUp();
        if (!p) return 22;
        const int64_t status = p->sensor->getContextParameters(uint8_t(context), CTX_PARAM_MODULATION_FREQUENCY, mhz);
        return status == 0 ? 0 : int(status);
    }

    int maxExposureMs(double* ms) override {
        BrenixCapturePlatform* p = broughtUp();
        if (!p) return 22;
        *ms = p->sensor->maxExposureTime();
        return 0;
    }

private:
    static BrenixCapturePlatform* broughtUp() {
        BrenixCapturePlatform* p = BrenixCapturePlatform::existingInstance();
        // A platform that has no sensor yet counts as absent, so the callers can dereference the
        // sensor without a check of their own.
        return p && p->sensor ? p : nullptr;
    }
};

}  // namespace

bool boardDeviceBuilt() { return true; }

BrenixPipelineParts boardParts() {
    BrenixPipelineParts parts;
    parts.processing = std::make_unique<QX77R4IppWrapperOpencl>();
    parts.device = std::make_unique<BrenixVideoDevice>();
    parts.platform = std::make_unique<BoardPlatformAccess>();
    return parts;
}

}  // namespace TofFramework

// Runs with an empty OpenCL vendor list: no platform at all.
#include <gtest/gtest.h>

#include "ipp_opencl.h"
#include "log_capture.h"
#include "opencl_handler.h"

using namespace QX77R4IppOpencl;

// Each call has its own way to fail without a context: a zero, an empty list, 22 or
// CL_INVALID_CONTEXT.
TEST(IppOpenclWithoutPlatform, FailedInitLeavesEveryCallFailingCleanly) {
    LogCapture log;
    IppOpencl ipp;
    ipp.create();
    EXPECT_EQ(ipp.init(), -1001);
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Error => -1001(CL_PLATFORM_NOT_FOUND_KHR)"));
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Failed to initialize the OpenCL context: -1001"));

    EXPECT_EQ(ipp.getMemoryAlignment(), 0);
    EXPECT_TRUE(ipp.getHardwareAccelerators().empty());
    EXPECT_EQ(ipp.setHardwareAccelerator(HardwareAccelerator("PoCL", "cpu", false)), 22);
    IppConfig config;
    config.perPixelMap = alignedAlloc(100, 64);  // handed over even when refused
    config.perPixelMapSize = 100;
    EXPECT_EQ(ipp.configure(config), CL_INVALID_CONTEXT);
    // The frame has a null data pointer and no size, so the calls below have to refuse without
    // needing its data.
    Frame raw(IMAGE_RAW, nullptr, 0, 0, 0, "");
    std::vector<Frame> outputs;
    EXPECT_EQ(ipp.process(raw, outputs, 0), CL_INVALID_CONTEXT);
    FrameEvent event;
    EXPECT_EQ(ipp.parseStatusLine(raw, event), 22);
    // Release succeeds after a failed init, so a caller can release without remembering how init
    // ended.
    EXPECT_EQ(ipp.release(), 0);
}

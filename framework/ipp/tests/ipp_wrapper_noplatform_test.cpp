// Runs with an empty OpenCL vendor list: the adapter is still made, says why
// it cannot work, and hands the library's answers on.
#include <gtest/gtest.h>

#include "adapter_harness.h"
#include "log_capture.h"

using namespace adaptertest;

// Builds the adapter with no OpenCL device and walks it through its calls in the usual order:
// descriptions, configure, allocate, check, queue, start, destroy. Construction succeeds and the
// six output descriptions are still there, but the alignment property is 0, the device list is
// empty and configure returns the library's own code.
TEST(IppWrapperWithoutPlatform, BuiltAndReportsTheLibrarysCodes) {
    LogCapture log;
    auto adapter = std::make_unique<QX77R4IppWrapperOpencl>();
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "The processing library has no OpenCL device (-1001)")) << log.all();
    EXPECT_EQ(std::get<int32_t>(adapter->getInputStreamInfos().at(0)->getProperty(0)), 0);
    EXPECT_EQ(adapter->getOutputStreamInfos().size(), 6u);
    EXPECT_TRUE(adapter->getHardwareAccelerators().empty());
    EXPECT_EQ(adapter->setHardwareAccelerator(HardwareAccelerator("PoCL", "cpu", true)), 22);

    const Scenario s = scenario(1);
    const std::vector<int8_t> map = calibration(s).perPixelMap;
    EXPECT_EQ(adapter->configure(configuration(s, map)), -34);  // CL_INVALID_CONTEXT
    std::vector<Buffer*> buffers;
    EXPECT_EQ(adapter->allocateBuffers("Depth", 1, &buffers), 22);  // nothing was stored

    Sensor sensor(s);
    Sensor::Raw raw = sensor.next(64);
    IPPInterface::BufferEvent event;
    EXPECT_EQ(adapter->checkFrameStatus(&raw.buffer, event), 0);
    EXPECT_EQ(event.event, IPPInterface::BufferEvent::OUT_OF_SEQUENCE);
    // The null callbacks go with a frame refused up front, because queueFrame returns 22 before it
    // posts anything.
    EXPECT_EQ(adapter->queueFrame(&raw.buffer, nullptr, nullptr), 22);
    EXPECT_EQ(adapter->startCapture(), 0);
    adapter.reset();
    // No stopCapture came before the reset, so this line shows that destroying the adapter ends
    // the running worker.
    EXPECT_TRUE(log.has(google::GLOG_INFO, "Exit thread..."));
    lib::alignedFree(raw.memory);
}

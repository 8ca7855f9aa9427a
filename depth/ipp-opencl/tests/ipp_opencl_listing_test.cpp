// Runs with a vendor list of PoCL and a stand-in driver whose platforms have
// no usable device: the listing keeps what it can examine.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "opencl_test_util.h"

using namespace QX77R4IppOpencl;
using namespace testutil;

TEST(OpenclListing, PlatformsAndDevicesThatFailAreLeftOut) {
    LogCapture log;
    OpenclHandler h(builtProgramDir());
    ASSERT_EQ(h.init(), 0) << log.all();
    EXPECT_TRUE(log.has(google::GLOG_INFO, "Nb of platform detected:3")) << log.all();
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Error => -1(CL_DEVICE_NOT_FOUND)"));
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Error => -5(CL_OUT_OF_RESOURCES)"));
    const std::vector<OpenclDevice> devices = h.listDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_NE(devices[0].name, "fake-broken");  // the GPU that could not be examined
    ASSERT_NE(h.selectedDevice(), nullptr);
    EXPECT_EQ(h.selectedDevice()->deviceId, devices[0].deviceId);
    h.release();
}

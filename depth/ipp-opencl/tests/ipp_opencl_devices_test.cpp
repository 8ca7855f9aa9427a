// Runs with POCL_DEVICES="pthread basic": two CPU devices on one platform,
// each with its own custom program file.
#include <gtest/gtest.h>

#include "ipp_opencl.h"
#include "log_capture.h"
#include "opencl_test_util.h"

using namespace QX77R4IppOpencl;
using namespace testutil;

// Kernels, programs and memory objects belong to one OpenCL context, so a switch must rebuild them
// all. The test configures on the first device, switches, then looks at each kind on the second.
TEST(OpenclHandlerDevices, DeviceChangeRebuildsProgramKernelsAndMemory) {
    LogCapture log;
    OpenclHandler h(builtProgramDir());
    ASSERT_EQ(h.init(), 0) << log.all();
    const std::vector<OpenclDevice> devices = h.listDevices();
    ASSERT_EQ(devices.size(), 2u);
    const OpenclDevice* first = h.selectedDevice();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->deviceId, devices[0].deviceId);  // both CPUs: the first one
    // Configuring before the switch gives the handler slots to carry over.
    ASSERT_EQ(h.configure(smallConfig(makeMap())), 0) << log.all();

    const OpenclDevice& other = devices[1];
    ASSERT_EQ(h.selectDevice(other), 0) << log.all();
    ASSERT_NE(h.selectedDevice(), nullptr);
    EXPECT_EQ(h.selectedDevice()->deviceId, other.deviceId);
    EXPECT_TRUE(log.has(google::GLOG_INFO, "Selected device vendor: " + other.vendor +
                                               " device name: " + other.name));
    // The device's name is part of the file name, so this line proves that the second device
    // loaded its own program.
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Use custom binary cl/saved_ocl_binary_for_" +
                                                other.name + "_buffer.bin"));
    for (int k = 0; k < kKernelCount; ++k) EXPECT_NE(h.kernel(k), nullptr) << kKernelNames[k];
    // Every configured slot lives on the new context, and the per-pixel maps
    // are computed again there.
    for (int s = 0; s < kSlotCount; ++s) {
        const MemorySlot* slot = h.slot(s);
        if (!slot) continue;
        // The runtime itself is asked which context owns the memory, so a slot left over from the
        // first device would show.
        cl_context context = nullptr;
        ASSERT_EQ(clGetMemObjectInfo(slot->memory, CL_MEM_CONTEXT, sizeof(context), &context, nullptr),
                  CL_SUCCESS);
        EXPECT_EQ(context, h.context()) << s;
    }
    // The loop skips null slots, so this line makes sure that the configured memory did not simply
    // vanish.
    ASSERT_NE(h.slot(kSlotDefect), nullptr);
    expectPerPixelMaps(h, {200e6f, 160e6f});

    // The copy keeps the vendor and name and loses just the id: matching text is not enough to be
    // selected.
    OpenclDevice unknown = other;
    unknown.deviceId = nullptr;
    EXPECT_EQ(h.selectDevice(unknown), 22);
    EXPECT_EQ(h.selectDevice(other), 0);  // already selected: nothing changes
    h.release();
}

TEST(OpenclHandlerDevices, FacadeListsBothAndSelectsByVendorAndName) {
    IppOpencl ipp;
    ipp.create();
    ASSERT_EQ(ipp.init(), 0);
    auto list = ipp.getHardwareAccelerators();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].is_selected);
    EXPECT_FALSE(list[1].is_selected);
    // The name is right and the vendor is not, so a match by name alone would fail here.
    HardwareAccelerator wrongVendor(list[1].vendor + "?", list[1].name, false);
    EXPECT_EQ(ipp.setHardwareAccelerator(wrongVendor), 22);
    EXPECT_EQ(ipp.setHardwareAccelerator(list[1]), 0);
    // The earlier list still holds the flags from before the switch, so it is fetched again.
    list = ipp.getHardwareAccelerators();
    EXPECT_FALSE(list[0].is_selected);
    EXPECT_TRUE(list[1].is_selected);
    EXPECT_EQ(ipp.release(), 0);
}

// The adapter's streams, configuration, output buffers, devices and control,
// on the OpenCL device.
#include <gtest/gtest.h>

#include <stdexcept>

#include "adapter_harness.h"
#include "log_capture.h"

using namespace adaptertest;

namespace {

// Reduces formats to their labels in list order, so one EXPECT_EQ checks content and order
// together and prints readable names on a mismatch.
std::vector<std::string> labels(const std::vector<Stream::PixelFormat>& formats) {
    std::vector<std::string> l;
    for (const auto& f : formats) l.push_back(f.label);
    return l;
}

// Same for sizes; it also lets the expected Size constants be compared by label with what the
// adapter describes.
std::vector<std::string> labels(const std::vector<Size>& sizes) {
    std::vector<std::string> l;
    for (const auto& s : sizes) l.push_back(s.label);
    return l;
}

TEST(IppWrapper, StreamDescriptionsAndDevices) {
    LogCapture log;
    QX77R4IppWrapperOpencl adapter;
    // A second, independent library instance serves as the reference for the alignment and the
    // device list. It has to be created and initialised before it is asked, and is released at the
    // end of the test.
    IppOpencl library;
    library.create();
    ASSERT_EQ(library.init(), 0);

    const auto inputs = adapter.getInputStreamInfos();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0]->name, "Input");
    EXPECT_EQ(labels(inputs[0]->formats),
              (std::vector<std::string>{"PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P",
                                        "PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_2F",
                                        "PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_3F"}));
    for (const auto& f : inputs[0]->formats)
        EXPECT_EQ(labels(inputs[0]->sizes.at(f)), (std::vector<std::string>{"W600xH1614", "W640xH480"}));
    // The device's alignment as the library reports it (bits).
    EXPECT_EQ(std::get<int32_t>(inputs[0]->getProperty(0)), library.getMemoryAlignment());
    EXPECT_GT(library.getMemoryAlignment(), 0);

    const auto outputs = adapter.getOutputStreamInfos();
    using namespace TofFramework;
    // The order counts, since the labels are compared as lists. Inphase and Quadrature are
    // expected at W600xH804 alone, while the other four streams share this whole list.
    const std::vector<Size> scaled = {W600xH804, W300xH402, W150xH201, W75xH100, W37xH50, W24xH24, W25xH33};
    struct Expected {
        const char* name;
        std::vector<std::string> formats;
        std::vector<Size> sizes;
    } expected[] = {
        {"Inphase", {"PX_FMT_INPHASE_1F_RAW16", "PX_FMT_INPHASE_2F_RAW16", "PX_FMT_INPHASE_3F_RAW16"}, {W600xH804}},
        {"Quadrature",
         {"PX_FMT_QUADRATURE_1F_RAW16", "PX_FMT_QUADRATURE_2F_RAW16", "PX_FMT_QUADRATURE_3F_RAW16"},
         {W600xH804}},
        {"Ambient", {"PX_FMT_AMBIENT_RAW16"}, scaled},
        {"Amplitude", {"PX_FMT_AMPLITUDE_RAW16"}, scaled},
        {"Confidence", {"PX_FMT_CONFIDENCE_RAW16"}, scaled},
        {"Depth", {"PX_FMT_DEPTH_RAW16", "PX_FMT_DEPTH16"}, scaled},
    };
    // Fatal on purpose: the loop below indexes both lists up to 5.
    ASSERT_EQ(outputs.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(outputs[i]->name, expected[i].name);
        EXPECT_EQ(labels(outputs[i]->formats), expected[i].formats);
        for (const auto& f : outputs[i]->formats)
            EXPECT_EQ(labels(outputs[i]->sizes.at(f)), labels(expected[i].sizes));
    }
    // The getters hand out the same descriptions every time.
    EXPECT_EQ(adapter.getOutputStreamInfos(), outputs);

    const auto devices = adapter.getHardwareAccelerators();
    const auto fromLibrary = library.getHardwareAccelerators();
    ASSERT_EQ(devices.size(), fromLibrary.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i].vendor, fromLibrary[i].vendor);
        EXPECT_EQ(devices[i].name, fromLibrary[i].name);
        EXPECT_EQ(devices[i].is_selected, fromLibrary[i].is_selected);
    }
    EXPECT_EQ(adapter.setHardwareAccelerator(devices.at(0)), 0);
    // Differs from a listed device in its name alone, so a lookup that compared just the vendor
    // would wrongly accept it.
    HardwareAccelerator unknown = devices.at(0);
    unknown.name += " (none)";
    EXPECT_EQ(adapter.setHardwareAccelerator(unknown), 22);
    library.release();
}

TEST(IppWrapper, ProcessingControl) {
    QX77R4IppWrapperOpencl adapter;
    // Starts at 0 so that the 5 read back below must have come from the adapter.
    Control<int> processing(CTRL_ID_PROCESSING, 0);
    Control<int> other(CTRL_ID_EXPOSURE, 9);
    // Carries the processing id but a double value. Both calls answer 0 for it and leave things
    // alone: getControl keeps its 1.5, and setControl does not disturb the stored int.
    Control<double> wrongType(CTRL_ID_PROCESSING, 1.5);
    EXPECT_EQ(adapter.getControl(processing), 0);
    EXPECT_EQ(processing.value, 5);
    EXPECT_EQ(adapter.getControl(other), 0);
    EXPECT_EQ(other.value, 9);
    EXPECT_EQ(adapter.getControl(wrongType), 0);
    EXPECT_EQ(wrongType.value, 1.5);

    EXPECT_EQ(adapter.setControl(Control<int>(CTRL_ID_PROCESSING, 7)), 0);
    EXPECT_EQ(adapter.setControl(Control<int>(CTRL_ID_EXPOSURE, 3)), 0);
    EXPECT_EQ(adapter.setControl(wrongType), 0);
    // Read after the other id (3) and the double (1.5) were set, so a 7 here shows that neither of
    // them overwrote the processing value.
    EXPECT_EQ(adapter.getControl(processing), 0);
    EXPECT_EQ(processing.value, 7);
}

// Output buffers: made from the stored configuration, once per stream, and
// only the adapter's own buffers of a stream go back into its queue.
TEST(IppWrapper, OutputBuffers) {
    LogCapture log;
    QX77R4IppWrapperOpencl adapter;
    std::vector<Buffer*> before;
    EXPECT_EQ(adapter.allocateBuffers("Depth", 2, &before), 22);  // nothing configured yet
    EXPECT_TRUE(before.empty());

    Scenario s = scenario(1);
    s.width = 600;
    s.height = 804;
    s.outputs = {{"Depth", 16}, {"Inphase", 6}};
    // Goes with the empty map passed to configuration() below; this test needs no calibration
    // data.
    s.perPixelMap = false;
    const ProcessingConfiguration config = configuration(s, {});
    ASSERT_EQ(adapter.configure(config), 0) << log.all();

    std::vector<Buffer*> depth;
    ASSERT_EQ(adapter.allocateBuffers("Depth", 3, &depth), 0);
    ASSERT_EQ(depth.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(depth[i]->label, "Depth" + std::to_string(i));
        EXPECT_EQ(depth[i]->buffer, nullptr);
        EXPECT_EQ(depth[i]->offset, 0);
        EXPECT_EQ(depth[i]->flags, 1);
        // Bits per pixel times pixels, over 8: 16 * 600 * 804 / 8 = 964800 bytes. The size is
        // already known here although the buffer pointer is still null.
        EXPECT_EQ(depth[i]->size, 16 * 600 * 804 / 8);
        EXPECT_FALSE(depth[i]->metadata);
    }

    // A buffer the adapter did not make. It stands in as an existing entry of the caller's vector,
    // and later as a pointer that queueBuffer must refuse.
    Buffer foreign(nullptr, 0, 0, 0, "mine");
    // The rows run in order against one adapter, so each depends on those before it: Depth already
    // has its three buffers, Amplitude is not among the configured outputs, and the refused count
    // of -1 must leave Inphase free for the rows that follow.
    struct Allocation {
        const char* stream;
        int32_t count;
        int result;
        const char* message;  // null: none
        size_t made;
    } allocations[] = {
        {"Depth", 3, 22, "Buffers already allocated", 0},
        {"Amplitude", 2, 22, "Failed to create buffer for stream 'Amplitude'", 0},
        {"Inphase", -1, 22, "Unable to create buffer", 0},
        {"Inphase", 0, 0, nullptr, 0},
        {"Inphase", 2, 0, nullptr, 2},  // a count of 0 left the stream free
    };
    for (const Allocation& a : allocations) {
        SCOPED_TRACE(std::string(a.stream) + " " + std::to_string(a.count));
        LogCapture local;
        // Prefilled with one entry, so the size check below tells appending from replacing: for
        // the last row 1 + 2 = 3 entries, for a refused one still 1.
        std::vector<Buffer*> out = {&foreign};
        EXPECT_EQ(adapter.allocateBuffers(a.stream, a.count, &out), a.result);
        if (a.message) {
            EXPECT_TRUE(local.has(google::GLOG_ERROR, a.message)) << local.all();
        }
        ASSERT_EQ(out.size(), 1 + a.made);
        EXPECT_EQ(out[0], &foreign);  // the caller's own entries stay
    }
    // The message was logged while the inner capture of the loop was active, so this also shows
    // that nested captures do not take lines away from the outer one.
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Unable to create buffer"));
    EXPECT_EQ(adapter.allocateBuffers("Depth", 1, nullptr), 22);

    std::vector<Buffer*> inphase;
    // Two kinds of refusal with different messages: Ambient has no buffers at all, while Inphase
    // got two in the loop above and so fails on ownership, because the pointer belongs to Depth. A
    // null pointer is refused like a foreign one.
    struct Queueing {
        const char* stream;
        Buffer* buffer;
        int result;
        const char* message;
    } queueings[] = {
        {"Depth", depth[1], 0, nullptr},
        {"Ambient", depth[0], 22, "Buffer not allocated"},
        {"Inphase", depth[0], 22, "BuffelistBifferr not allocated"},
        {"Depth", &foreign, 22, "BuffelistBifferr not allocated"},
        {"Depth", nullptr, 22, "BuffelistBifferr not allocated"},
    };
    for (const Queueing& q : queueings) {
        SCOPED_TRACE(q.stream);
        LogCapture local;
        EXPECT_EQ(adapter.queueBuffer(q.stream, q.buffer), q.result);
        if (q.message) {
            EXPECT_TRUE(local.has(google::GLOG_ERROR, q.message)) << local.all();
        }
    }
}

// The 16-bit raw inputs reach the library as its formats of the same
// frequency count: it takes each with as many frequencies as it carries.
TEST(IppWrapper, SixteenBitInputsReachTheLibrary) {
    LogCapture log;
    QX77R4IppWrapperOpencl adapter;
    struct Case {
        uint32_t code;
        int frequencies;
        int result;
    } cases[] = {
        {0, 1, 0}, {1, 2, 0}, {2, 3, 0},
        {1, 1, 22}, {2, 2, 22},  // fewer frequencies than the format carries
    };
    // One adapter takes all the rows, so an accepted configuration can be followed by another with
    // a different frequency count.
    for (const Case& c : cases) {
        SCOPED_TRACE(Stream::pixelFormats[c.code].label + " with " + std::to_string(c.frequencies));
        LogCapture local;
        Scenario s = scenario(c.frequencies);
        s.perPixelMap = false;
        ProcessingConfiguration config = configuration(s, {});
        // Replaces the input format that configuration() chose and leaves the frequency count
        // alone. Code 1 carries two frequencies, so it passes with 2 and is refused with 1.
        config.inputs[0].pixelFormat = Stream::pixelFormats[c.code];
        EXPECT_EQ(adapter.configure(config), c.result) << local.all();
        if (c.result != 0) {
            EXPECT_TRUE(local.has(google::GLOG_ERROR, "more frequencies than configured")) << local.all();
        }
    }
}

// Every refused configuration leaves the stored configuration, the configured
// outputs and the library as they were: buffers, frames and their metadata
// still follow the first one.
TEST(IppWrapper, RefusedConfigurationsChangeNothing) {
    LogCapture log;
    Scenario s = scenario(1);
    s.outputs = {{"Depth", 16}};
    const std::vector<int8_t> map = calibration(s).perPixelMap;
    const ProcessingConfiguration good = configuration(s, map);
    QX77R4IppWrapperOpencl adapter;
    ASSERT_EQ(adapter.configure(good), 0) << log.all();

    const Size other(30, 10, "W30xH10");
    // Starts from the good configuration but swaps in a smaller Depth and an Ambient stream that
    // the good one lacks, then applies the one faulty edit. If a refused call stored any of its
    // outputs, the checks at the end would notice: Depth would take 30 * 10 * 2 = 600 bytes
    // instead of 2400, and Ambient could be allocated.
    auto changed = [&](std::function<void(ProcessingConfiguration&)> edit) {
        ProcessingConfiguration c = good;
        c.outputs = {{"Depth", Stream::PX_FMT_DEPTH16, other}, {"Ambient", Stream::PX_FMT_AMBIENT_RAW16, other}};
        edit(c);
        return c;
    };
    // One byte less than the 60 * 20 = 1200 the map needs, hence the 1199 in the message. The
    // configuration keeps a raw pointer into this vector, so it must outlive the table below.
    const std::vector<int8_t> shortMap(map.begin(), map.end() - 1);
    // Some faults sit behind valid entries: code 18 is in the second output and code 5 in the
    // third, so outputs stored one by one while being checked would leave a partial result behind.
    struct Refusal {
        const char* name;
        ProcessingConfiguration config;
        const char* message;
    } refusals[] = {
        {"output code 5", changed([](auto& c) { c.outputs.push_back({"Confidence", Stream::pixelFormats[5], {}}); }),
         "Unknown pixel format"},
        {"output code 18",
         changed([](auto& c) { c.outputs[1].pixelFormat = Stream::PixelFormat(18, 16, 1, 1, "unknown"); }),
         "Unknown pixel format"},
        {"output format as input", changed([](auto& c) { c.inputs[0].pixelFormat = Stream::PX_FMT_DEPTH16; }),
         "Unknown pixel format"},
        {"downscaling", changed([](auto& c) { c.downscaling = 1; }), "Wrong downscaling parameter"},
        {"map without memory", changed([](auto& c) { c.perPixelMap = nullptr; }), "without memory"},
        {"map one byte short", changed([&](auto& c) { c.perPixelMap = reinterpret_cast<const uint8_t*>(shortMap.data());
                                                      c.perPixelMapSize = int32_t(shortMap.size()); }),
         "Per-pixel map of 1199 bytes"},
        {"map of negative size", changed([](auto& c) { c.perPixelMapSize = -1; }), "Per-pixel map of -1 bytes"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        LogCapture local;
        EXPECT_EQ(adapter.configure(r.config), 22);
        EXPECT_TRUE(local.has(google::GLOG_ERROR, r.message)) << local.all();
    }
    // An empty input list ends in an exception rather than a return code. The state checks below
    // run after it, so they cover this way out as well.
    EXPECT_THROW(adapter.configure(changed([](auto& c) { c.inputs.clear(); })), std::out_of_range);

    std::vector<Buffer*> buffers;
    EXPECT_EQ(adapter.allocateBuffers("Ambient", 1, &buffers), 22);  // not in the stored outputs
    ASSERT_EQ(adapter.allocateBuffers("Depth", 1, &buffers), 0);
    // Two bytes per pixel of the first configuration: 60 * 20 * 2 = 2400.
    EXPECT_EQ(buffers[0]->size, int64_t(s.width) * s.height * 2);
    // Queued before any frame is fed, so that the completed depth frame finds a buffer waiting.
    ASSERT_EQ(adapter.queueBuffer("Depth", buffers[0]), 0);

    // Attached before startCapture so that no emitted list is missed. Being declared after the
    // adapter, it is also destroyed before it.
    Collector collector(adapter);
    Sensor sensor(s);
    Callbacks callbacks;
    Feeder feeder(adapter, sensor, callbacks);
    ASSERT_EQ(adapter.startCapture(), 0);
    // One depth frame at one frequency is three sub-frames, which gives the three done callbacks
    // counted at the end.
    feeder.depthFrames(1, 1);
    ASSERT_TRUE(collector.waitFor(1)) << log.all();
    // Stops the worker before the results are read and before the collector, sensor and callbacks
    // go out of scope.
    adapter.stopCapture();
    const Delivered& depth = collector.list(0).at(0);
    EXPECT_EQ(depth.size, int64_t(s.width) * s.height * 2);
    EXPECT_EQ(depth.metadata.size.label, "W60xH20");
    EXPECT_EQ(callbacks.count("done"), 3);
}

}  // namespace

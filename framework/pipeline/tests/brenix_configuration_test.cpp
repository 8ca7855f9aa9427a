// Detection, profiles, generated and applied configurations, buffers and
// controls of the Brenix pipeline handler over test doubles.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pipeline_rig.h"

using namespace pipelinetest;

namespace {

// A null stream is listed as "null" instead of being followed, so a comparison with the expected
// names fails cleanly and also checks the order of the list.
std::vector<std::string> names(const std::vector<Stream::StreamConfig>& configs) {
    std::vector<std::string> list;
    for (const auto& c : configs) list.push_back(c.stream ? c.stream->name : "null");
    return list;
}

// The result points into the caller's vector, so it holds only while that vector lives and is not
// resized. Null when no stream has the name; entries without a stream are passed over.
const Stream::StreamConfig* entry(std::vector<Stream::StreamConfig>& configs, const std::string& name) {
    for (auto& c : configs)
        if (c.stream && c.stream->name == name) return &c;
    return nullptr;
}

// The assertion returns from this helper only: the calling test is marked as failed but goes on.
void setSwitch(Rig& rig, int32_t id, bool on) {
    Control<bool> control(id, on);
    ASSERT_EQ(rig.camera->setControls({&control}), 0);
}

}  // namespace

TEST(BrenixDetection, SevenStreamsOfTheDeviceAndTheProcessing) {
    Rig rig;
    EXPECT_EQ(rig.camera->getName(), "QX77R4");
    const auto profiles = rig.camera->getStreamProfiles();
    ASSERT_EQ(profiles.size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(profiles[i].id, Stream::streamProfiles[i].id);

    // Without this switch the generated list leaves out Inphase and Quadrature, and the table
    // below would not match.
    setSwitch(rig, CTRL_ID_IQ_OUTPUT, true);
    auto configs = rig.camera->generateConfiguration(Stream::streamProfiles[0]);
    // One row for each stream. The owner is 0 for the stream of the device and 1 for those of the
    // processing.
    struct Expected {
        const char* name;
        int32_t owner;
        bool downscalable;
        size_t formats;
        size_t sizes;  // of the first format
    };
    const Expected table[] = {
        {"Sensor", 0, false, 3, 1},     {"Inphase", 1, false, 3, 1},   {"Quadrature", 1, false, 3, 1},
        {"Ambient", 1, true, 1, 7},     {"Amplitude", 1, true, 1, 7},  {"Confidence", 1, true, 1, 7},
        {"Depth", 1, true, 2, 7},
    };
    // Together with the lookup of seven different names below, the count rules out an extra or a
    // doubled stream.
    ASSERT_EQ(configs.size(), 7u);
    for (const Expected& e : table) {
        const Stream::StreamConfig* c = entry(configs, e.name);
        ASSERT_TRUE(c) << e.name;
        const Stream::Stream& s = *c->stream;
        EXPECT_EQ(s.owner_id, e.owner) << e.name;
        EXPECT_EQ(s.is_downscalable, e.downscalable) << e.name;
        EXPECT_EQ(s.formats.size(), e.formats) << e.name;
        // The sizes are kept per format. A first format without an entry makes at() throw, which
        // fails the test too.
        EXPECT_EQ(s.sizes.at(s.formats.front()).size(), e.sizes) << e.name;
        EXPECT_EQ(s.profile.id, 0) << e.name;
    }
}

// Generates lists with the IQ switch off and then on, without configuring anything: the switch
// already counts when the list is generated. Formats and buffer counts follow the number of
// frequencies of the profile, which is one for row 0, two for rows 1 and 2, and three for the
// rest.
TEST(BrenixConfiguration, GeneratedListsFollowTheProfile) {
    Rig rig;
    struct Row {
        // The position differs from the profile's id: position 2 holds id 4 and position 5 holds
        // id 3.
        int index;  // in the camera's profile list
        uint32_t sensor, inphase, quadrature;
        // Three sensor buffers and one buffer per IQ stream for each frequency: the
        // three-frequency profiles expect 9 and 3.
        int32_t sensorBuffers, iqBuffers;
    };
    const Row rows[] = {
        {0, 3, 6, 9, 3, 1},  {1, 4, 7, 10, 6, 2}, {2, 4, 7, 10, 6, 2},  // ids 0, 1, 4
        {3, 5, 8, 11, 9, 3}, {4, 5, 8, 11, 9, 3}, {5, 5, 8, 11, 9, 3},  // ids 2, 5, 3
    };
    for (bool iq : {false, true}) {
        setSwitch(rig, CTRL_ID_IQ_OUTPUT, iq);
        for (const Row& row : rows) {
            const auto& profile = Stream::streamProfiles[row.index];
            auto configs = rig.camera->generateConfiguration(profile);
            const std::vector<std::string> expected =
                iq ? std::vector<std::string>{"Sensor", "Inphase", "Quadrature", "Ambient", "Amplitude", "Confidence",
                                              "Depth"}
                   : std::vector<std::string>{"Sensor", "Ambient", "Amplitude", "Confidence", "Depth"};
            // This has to end the test on a mismatch, because the loop below follows every stream
            // pointer. A null stream shows up here as "null" and never gets that far.
            ASSERT_EQ(names(configs), expected) << profile.description;
            for (const auto& c : configs) {
                const std::string& name = c.stream->name;
                const std::string where = profile.description + " " + name;
                EXPECT_EQ(c.profile.id, profile.id) << where;
                // The Sensor stream is in the list but inactive; the streams of the processing are
                // active from the start.
                EXPECT_EQ(c.m_is_active, name != "Sensor") << where;
                EXPECT_EQ(c.is_downscalable, c.stream->is_downscalable) << where;
                EXPECT_EQ(c.sizes.size(), c.stream->sizes.size()) << where;
                if (name == "Sensor") {
                    EXPECT_EQ(c.pixelFormat.code, row.sensor) << where;
                    EXPECT_EQ(c.m_buffer_count, row.sensorBuffers) << where;
                    EXPECT_EQ(c.size.label, "W600xH1614") << where;
                } else {
                    EXPECT_EQ(c.size.label, "W600xH804") << where;
                    const bool iqStream = name == "Inphase" || name == "Quadrature";
                    // The streams that are not IQ keep a single buffer whatever the number of
                    // frequencies.
                    EXPECT_EQ(c.m_buffer_count, iqStream ? row.iqBuffers : 1) << where;
                    if (name == "Inphase") {
                        EXPECT_EQ(c.pixelFormat.code, row.inphase) << where;
                    }
                    if (name == "Quadrature") {
                        EXPECT_EQ(c.pixelFormat.code, row.quadrature) << where;
                    }
                    if (!iqStream) {
                        // Where the profile does not decide the format, the generated entry takes
                        // the first one the stream offers.
                        EXPECT_EQ(c.pixelFormat, c.stream->formats.front()) << where;
                    }
                }
            }
        }
    }
    LogCapture logs;
    // The profiles in the list have ids 0 to 5, so 7 matches none. The answer is an empty list and
    // an error line, and configure refuses an empty list in its turn.
    EXPECT_TRUE(rig.camera->generateConfiguration(Stream::StreamProfile(7, "seventh")).empty());
    EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Unsupported profile"));
}

// The sensor mode and the processing configuration each profile gives, with
// the calibration matched by whole MHz: a context beyond the profile's
// frequencies takes group 0's values and frequency 0.
TEST(BrenixConfiguration, ProfilesSetTheSensorAndTheProcessing) {
    struct Row {
        int index;
        // What the platform double reports for the three sensor contexts; 0 stands beyond the
        // profile's frequencies.
        double contextMhz[3];
        unsigned char sensorMode;
        float hz[3];
        // The delay tells which calibration group was chosen. In row 0, 166.666667 MHz gives delay
        // 4, hence group 3, and the two zero contexts give delay 1, hence group 0.
        float delays[3];  // group g has delay g + 1
    };
    // Row 2 has 166.6 MHz where row 1 has 166.666667. Both find group 3, yet each keeps its own
    // frequency in Hz: the match decides the calibration values and not the frequency handed on.
    const Row rows[] = {
        {0, {166.666667, 0, 0}, 1, {166666667.0f, 0.0f, 0.0f}, {4, 1, 1}},
        {1, {200.0, 166.666667, 0}, 2, {200000000.0f, 166666667.0f, 0.0f}, {1, 4, 1}},
        {2, {200.0, 166.6, 0}, 4, {200000000.0f, 166600000.0f, 0.0f}, {1, 4, 1}},
        {3, {200.0, 177.777778, 133.333333}, 3, {200000000.0f, 177777778.0f, 133333333.0f}, {1, 2, 3}},
        {4, {200.0, 177.777778, 133.333333}, 5, {200000000.0f, 177777778.0f, 133333333.0f}, {1, 2, 3}},
        {5, {200.0, 185.714286, 157.142857}, 6, {200000000.0f, 185714286.0f, 157142857.0f}, {1, 5, 6}},
    };
    for (const Row& row : rows) {
        const std::string where = Stream::streamProfiles[row.index].description;
        // A new rig for each row, so that the call log and the last configuration hold nothing of
        // the row before.
        Rig rig;
        // Set before configure, which reads the context frequencies and picks the calibration
        // groups from them.
        std::copy(std::begin(row.contextMhz), std::end(row.contextMhz), rig.platform->contextMhz);
        rig.configure(row.index);
        EXPECT_EQ(rig.device->controlValues().at(CTRL_ID_PROFILE), row.sensorMode) << where;
        EXPECT_EQ(rig.device->format().code, rig.stream("Sensor")->config.pixelFormat.code) << where;
        const std::vector<std::string> calls = rig.log->calls();
        const auto darkCal = std::find(calls.begin(), calls.end(), "device.setControl 5");
        ASSERT_NE(darkCal, calls.end()) << where;
        // The three calls have to follow each other directly, in this order: another call logged
        // between them fails the comparison.
        EXPECT_EQ(std::vector<std::string>(darkCal, darkCal + 3),
                  (std::vector<std::string>{"device.setControl 5", "device.setControl 6", "device.setControl 4"}))
            << where;

        const ProcessingConfiguration pc = rig.manual->lastConfiguration();
        ASSERT_EQ(pc.inputs.size(), 1u) << where;
        EXPECT_EQ(pc.inputs[0].name, "Sensor");
        EXPECT_EQ(pc.inputs[0].pixelFormat.code, rig.stream("Sensor")->config.pixelFormat.code) << where;
        EXPECT_EQ(pc.inputs[0].size.label, "W600xH1614");
        // Ends the test on a wrong count, since the loop indexes three contexts.
        ASSERT_EQ(pc.frequencies.size(), 3u);
        for (int c = 0; c < 3; ++c) {
            // Turns the delay back into the group, from which the other expected values follow.
            // Delay 4 gives group 3: column offsets 30 to 35, drifts 3.5 and -3.25.
            const int g = int(row.delays[c]) - 1;
            // An exact comparison of floats. At this size neighbouring floats lie 8 or 16 Hz
            // apart, so 166666667 is held as 166666672 on both sides.
            EXPECT_EQ(pc.frequencies[size_t(c)], row.hz[c]) << where << " context " << c;
            EXPECT_EQ(pc.frequencyDelays[size_t(c)], row.delays[c]) << where << " context " << c;
            EXPECT_EQ(pc.columnOffsets[size_t(c)],
                      (std::vector<double>{10.0 * g, 10.0 * g + 1, 10.0 * g + 2, 10.0 * g + 3, 10.0 * g + 4,
                                           10.0 * g + 5}))
                << where << " context " << c;
            EXPECT_EQ(pc.temperatureDrift1[size_t(c)], float(g + 0.5)) << where;
            EXPECT_EQ(pc.temperatureDrift2[size_t(c)], float(-(g + 0.25))) << where;
        }
    }
}

// Two configurations on one rig. The first has halved outputs and the statistics and the per-pixel
// map switched on; the second, at full size with IQ outputs, shows that the record is made anew
// and keeps nothing of the first one's sizes or switches.
TEST(BrenixConfiguration, ProcessingRecordFromCalibrationControlsAndSizes) {
    FakeVideoDeviceOptions device;
    // The pair with a negative coordinate has to reach the processing unchanged as well: the
    // record is compared with this whole list.
    device.defectivePixels = {{3, 4}, {-1, 7}};
    Rig rig(true, device);
    // More than a byte on purpose: only the low byte becomes the filter size, so 0x1234 gives
    // 0x34.
    Control<int> filter(CTRL_ID_PROCESSING, 0x1234);
    ASSERT_EQ(rig.camera->setControls({&filter}), 0);
    setSwitch(rig, CTRL_ID_AUTO_EXPOSURE, true);
    setSwitch(rig, CTRL_ID_PER_PIXEL_CALIBRATION, true);
    // Half of 600 by 804 in both directions, which gives a binning of 2 in x and in y below.
    rig.configure(0, TofFramework::W300xH402);

    const ProcessingConfiguration pc = rig.manual->lastConfiguration();
    std::vector<std::string> outputs;
    for (const auto& o : pc.outputs) {
        outputs.push_back(o.name);
        EXPECT_EQ(o.size.label, "W300xH402") << o.name;
    }
    // Sensor is the input of the processing and so is no output. Inphase and Quadrature are
    // missing because their switch is still off.
    EXPECT_EQ(outputs, (std::vector<std::string>{"Ambient", "Amplitude", "Confidence", "Depth"}));
    EXPECT_EQ(pc.binningX, 2.0f);
    EXPECT_EQ(pc.binningY, 2.0f);
    EXPECT_EQ(pc.filterSize, 0x34);
    EXPECT_EQ(pc.statisticsEnabled, 1);
    EXPECT_EQ(pc.perPixelMapGiven, 1);
    EXPECT_EQ(pc.iqOutputsExternal, 0);
    EXPECT_EQ(pc.defectPixels, device.defectivePixels);
    EXPECT_EQ(pc.tapPhaseStep, 15);
    EXPECT_EQ(pc.tapPhases, (std::vector<int16_t>{0, 60, 120, 180, 240, 300}));
    // The smaller outputs show in the binning alone; this field stays 0.
    EXPECT_EQ(pc.downscaling, 0);
    EXPECT_EQ(pc.opticalCenterX, 336.0f);
    EXPECT_EQ(pc.opticalCenterY, 402.0f);
    EXPECT_EQ(pc.lensParameter1, 783.0f);
    // The cast rounds the constant to float first. Compared as a double it would differ from the
    // stored float.
    EXPECT_EQ(pc.lensParameter2, float(-8.30969557879369e-07));
    // The same address, not equal contents: the record refers to the platform's map without
    // copying it, so the map must stay in place while the processing uses it.
    EXPECT_EQ(pc.perPixelMap, rig.platform->map.data());
    // The map keeps the full 600 by 804, which is 482400, although the outputs are halved.
    EXPECT_EQ(pc.perPixelMapSize, 600 * 804);

    // The switches count at the next configuration.
    setSwitch(rig, CTRL_ID_IQ_OUTPUT, true);
    setSwitch(rig, CTRL_ID_AUTO_EXPOSURE, false);
    // Generated after the switches are set, otherwise the list would lack the IQ streams.
    auto configs = rig.camera->generateConfiguration(Stream::streamProfiles[3]);
    ASSERT_EQ(rig.camera->configure(configs), 0);
    const ProcessingConfiguration iq = rig.manual->lastConfiguration();
    EXPECT_EQ(iq.iqOutputsExternal, 1);
    EXPECT_EQ(iq.statisticsEnabled, 0);
    // The four outputs from before plus Inphase and Quadrature.
    EXPECT_EQ(iq.outputs.size(), 6u);
    // The generated list has its default size, W600xH804, so the binning returns to 1.
    EXPECT_EQ(iq.binningX, 1.0f);
    EXPECT_EQ(iq.binningY, 1.0f);
}

// Each refused list leaves the camera as the last good configuration made it.
TEST(BrenixConfiguration, RefusedListsApplyNothing) {
    Rig rig;
    rig.configure(0);
    // Same name, owner, format and size as a Depth stream of the camera, so only its identity can
    // give it away. The cases hold its address, so it has to outlive them.
    Stream::Stream foreign(1, Stream::streamProfiles[0], "Depth", {Stream::PX_FMT_DEPTH16},
                           {{Stream::PX_FMT_DEPTH16, {TofFramework::W600xH804}}}, true);
    using Edit = std::function<void(std::vector<Stream::StreamConfig>&)>;
    // Makes an edit that changes the entry of one stream. The returned function copies the name
    // and the change, because both parameters are gone by the time it runs.
    auto at = [](const char* name, std::function<void(Stream::StreamConfig&)> change) -> Edit {
        return [=](std::vector<Stream::StreamConfig>& list) {
            for (auto& c : list)
                if (c.stream && c.stream->name == name) change(c);
        };
    };
    struct Case {
        const char* what;
        Edit edit;
        // Null where only the refusal itself is checked, as for the mixed sizes.
        const char* log;  // an ERROR line it leaves, or null
    };
    const Case cases[] = {
        {"empty list", [](auto& list) { list.clear(); }, "Empty configuration"},
        {"null stream", at("Ambient", [](auto& c) { c.stream = nullptr; }), "Stream not of camera"},
        {"foreign stream", at("Depth", [&](auto& c) { c.stream = &foreign; }), "Stream not of camera"},
        {"format not offered", at("Depth", [](auto& c) { c.pixelFormat = Stream::PX_FMT_AMBIENT_RAW16; }),
         "does not offer"},
        {"sensor format not offered", at("Sensor", [](auto& c) { c.pixelFormat = Stream::PX_FMT_DEPTH16; }),
         "does not offer"},
        {"no Depth",
         [](auto& list) {
             list.erase(std::remove_if(list.begin(), list.end(),
                                       [](auto& c) { return c.stream && c.stream->name == "Depth"; }),
                        list.end());
         },
         "no Depth stream with a size"},
        {"zero-sized Depth", at("Depth", [](auto& c) { c.size = TofFramework::ANY_SIZE; }),
         "no Depth stream with a size"},
        {"mixed sizes", at("Depth", [](auto& c) { c.size = TofFramework::W300xH402; }), nullptr},
        {"unsupported profile", [](auto& list) { list.front().profile = Stream::StreamProfile(9, "ninth"); },
         "Unsupported profile"},
    };
    for (const Case& c : cases) {
        // Generating clears the streams' flags; the good configuration sets them.
        auto list = rig.camera->generateConfiguration(Stream::streamProfiles[3]);
        // Profile 0 differs from the refused list's profile 3 in its sensor format, 3 against 5. A
        // list applied in part would therefore show in the checks below.
        ASSERT_EQ(rig.camera->configure(rig.camera->generateConfiguration(Stream::streamProfiles[0])), 0);
        // Counted after the good configuration, so any further call comes from the refused list.
        const int configures = rig.log->count("processing.configure");
        const int formats = rig.log->count("device.setFormat");
        c.edit(list);
        LogCapture logs;
        EXPECT_EQ(rig.camera->configure(list), 22) << c.what;
        if (c.log) {
            EXPECT_TRUE(logs.has(google::GLOG_ERROR, c.log)) << c.what << "\n" << logs.all();
        }
        EXPECT_EQ(rig.log->count("processing.configure"), configures) << c.what;
        EXPECT_EQ(rig.log->count("device.setFormat"), formats) << c.what;
        EXPECT_TRUE(rig.stream("Sensor")->is_configured) << c.what;
        EXPECT_EQ(rig.stream("Sensor")->config.pixelFormat.code, 3u) << c.what;
        EXPECT_TRUE(rig.stream("Depth")->is_configured) << c.what;
        EXPECT_EQ(rig.stream("Depth")->config.size.label, "W600xH804") << c.what;
        // The camera still starts with the configuration before.
        EXPECT_EQ(rig.camera->start(), 0) << c.what;
        // The camera has to stop here, since the next round configures it again and a streaming
        // camera refuses that.
        EXPECT_EQ(rig.camera->stop(), 0) << c.what;
    }

    // Nor while streaming.
    ASSERT_EQ(rig.camera->start(), 0);
    LogCapture logs;
    // The same profile was accepted in every round above, so only the streaming can be the reason
    // for the refusal.
    EXPECT_EQ(rig.camera->configure(rig.camera->generateConfiguration(Stream::streamProfiles[0])), 22);
    EXPECT_TRUE(logs.has(google::GLOG_ERROR, "while it streams"));
    EXPECT_EQ(rig.camera->stop(), 0);
}

// Failures once the list is accepted: the camera is left unconfigured and
// does not start until a configuration succeeds.
TEST(BrenixConfiguration, FailedConfigurationRefusesStart) {
    struct Case {
        const char* what;
        // Runs on the finished rig. Faults that belong to the options of the doubles must be set
        // before the rig is built, so those cases leave this empty and are recognised by their
        // result.
        std::function<void(Rig&)> fault;
        // Also selects the option to break: -16 the defective pixels, 34 the processing.
        int result;
        const char* log;
    };
    const Case cases[] = {
        {"defective pixels", [](Rig&) {}, -16, "Failed to get the defective pixels map"},
        {"no calibration group", [](Rig& r) { r.platform->contextMhz[0] = 123.0; }, 22,
         "Invalid sensor configuration versus calibration !"},
        {"frequency not read", [](Rig& r) { r.platform->frequencyResult = -70006; }, 22,
         "Failed to read the modulation frequency of sensor context 0"},
        {"calibration not read", [](Rig& r) { r.platform->calibrationResult = -1; }, 22,
         "Failed to read the calibration"},
        {"processing refuses", [](Rig&) {}, 34, "The processing refused the configuration: 34"},
    };
    for (const Case& c : cases) {
        FakeVideoDeviceOptions device;
        FakeProcessingOptions processing;
        // The device answers -1, but configure reports its own -16. The processing's 34, in
        // contrast, is passed on as it is.
        if (c.result == -16) device.defectivePixelsResult = -1;
        if (c.result == 34) processing.configureResult = 34;
        Rig rig(true, device, processing);
        c.fault(rig);
        // Stays in place through configure and start, so it catches the error lines of both.
        LogCapture logs;
        auto list = rig.camera->generateConfiguration(Stream::streamProfiles[0]);
        EXPECT_EQ(rig.camera->configure(list), c.result) << c.what;
        EXPECT_TRUE(logs.has(google::GLOG_ERROR, c.log)) << c.what << "\n" << logs.all();
        if (c.result == -16) {
            EXPECT_FALSE(list.front().stream->is_configured) << c.what;
        }
        EXPECT_EQ(rig.camera->start(), 22) << c.what;
        EXPECT_TRUE(logs.has(google::GLOG_ERROR, "is not configured")) << c.what;
        // The refusal comes before either side is started, so nothing has to be stopped again.
        EXPECT_EQ(rig.log->count("processing.startCapture"), 0) << c.what;
        EXPECT_EQ(rig.log->count("device.startCapture"), 0) << c.what;
    }

    // A camera that was never configured answers the same way as one whose configuration failed.
    Rig never;
    EXPECT_EQ(never.camera->start(), 22);
}

TEST(BrenixBuffers, AllocatedOncePerStreamFromTheirOwner) {
    // One profile each with one, two and three frequencies, which means 3, 6 and 9 sensor buffers.
    for (int index : {0, 1, 3}) {
        Rig rig;
        rig.configure(index);
        EXPECT_EQ(rig.sensorBuffers().size(), size_t(3 * (index == 0 ? 1 : index == 1 ? 2 : 3)));
        EXPECT_EQ(rig.sensorBuffers().front()->label, "in0");
        EXPECT_EQ(rig.buffers.at(rig.stream("Depth")).size(), 1u);
        LogCapture logs;
        for (const auto& [s, list] : rig.buffers) {
            std::vector<Buffer*> again;
            // The rig already holds buffers for these streams. A second allocation is refused and
            // leaves the caller's list empty.
            EXPECT_EQ(rig.camera->allocateBuffers(s, &again), -16) << s->name;
            EXPECT_TRUE(again.empty());
        }
        // One error line for each refused stream.
        EXPECT_EQ(logs.count(google::GLOG_ERROR, "Buffers already allocated for stream"), int(rig.buffers.size()));
    }

    Rig rig;
    // Configured directly here and not through the rig's own configure, so that no buffers exist
    // yet and the allocation itself is what fails.
    auto list = rig.camera->generateConfiguration(Stream::streamProfiles[0]);
    for (auto& c : list)
        if (c.stream->name == "Depth") c.m_buffer_count = -1;
    // A negative buffer count passes the configuration and comes to light only when the buffers
    // are allocated.
    ASSERT_EQ(rig.camera->configure(list), 0);
    LogCapture logs;
    std::vector<Buffer*> depth;
    EXPECT_EQ(rig.camera->allocateBuffers(entry(list, "Depth")->stream, &depth), -1);
    EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Failed to allocate buffers"));
    // A null list has an answer of its own, 22, apart from -1 for a failed allocation and -16 for
    // a repeated one.
    EXPECT_EQ(rig.camera->allocateBuffers(entry(list, "Depth")->stream, nullptr), 22);
}

TEST(BrenixControls, RoutedByIdInOrder) {
    FakeVideoDeviceOptions device;
    // The device double fails these ids, which lets the test tell a reported device failure from
    // one that is passed over.
    device.failingControlIds = {CTRL_ID_VIDEO_MODE, CTRL_ID_PHASE_PATTERN};
    Rig rig(true, device);
    Control<bool> autoOn(CTRL_ID_AUTO_EXPOSURE, true), autoOff(CTRL_ID_AUTO_EXPOSURE, false);
    Control<double> exposure(CTRL_ID_EXPOSURE, 5.0);

    // Exposure is refused while automatic exposure is on, and nothing after it is applied.
    LogCapture logs;
    Control<bool> iq(CTRL_ID_IQ_OUTPUT, true);
    // The list is worked through in order: automatic exposure goes on, the exposure is then
    // refused, and the IQ switch behind it is never reached.
    EXPECT_EQ(rig.camera->setControls({&autoOn, &exposure, &iq}), -1);
    EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Failed to set controls"));
    // The refused exposure does not even reach the device.
    EXPECT_EQ(rig.log->count("device.setControl 2"), 0);
    // Starts as true, so the false expected below must have been written by the read.
    Control<bool> read(CTRL_ID_IQ_OUTPUT, true);
    ASSERT_EQ(rig.camera->getControls({&read}), 0);
    EXPECT_FALSE(read.value);
    // In the other order the exposure is set first.
    EXPECT_EQ(rig.camera->setControls({&autoOff}), 0);
    EXPECT_EQ(rig.camera->setControls({&exposure, &autoOn}), 0);
    EXPECT_EQ(rig.device->exposures(), std::vector<double>{5.0});

    // Switches read back; the processing control goes to the processing.
    Control<bool> a(CTRL_ID_AUTO_EXPOSURE, false), p(CTRL_ID_PER_PIXEL_CALIBRATION, true);
    Control<int> filter(CTRL_ID_PROCESSING, 0);
    ASSERT_EQ(rig.camera->getControls({&a, &p, &filter}), 0);
    EXPECT_TRUE(a.value);
    EXPECT_FALSE(p.value);
    // Nothing has set this control yet, so the 5 comes from the processing double and not from a
    // write of this test.
    EXPECT_EQ(filter.value, 5);
    Control<int> seven(CTRL_ID_PROCESSING, 7);
    ASSERT_EQ(rig.camera->setControls({&seven}), 0);
    ASSERT_EQ(rig.camera->getControls({&filter}), 0);
    EXPECT_EQ(filter.value, 7);
    EXPECT_EQ(rig.log->count("device.setControl 4097"), 0);

    // Other ids go to the device; only the last device answer counts when
    // reading, and a failing write of theirs is not reported.
    Control<QuillfinVideoMode> mode(CTRL_ID_VIDEO_MODE, QuillfinVideoMode());
    Control<double> readExposure(CTRL_ID_EXPOSURE, 0.0);
    // The video mode fails and the exposure after it succeeds, so the call returns 0. With the
    // order turned round below, the failure comes last and is returned.
    EXPECT_EQ(rig.camera->getControls({&mode, &readExposure}), 0);
    EXPECT_EQ(readExposure.value, 5.0);
    EXPECT_FALSE(logs.has(google::GLOG_ERROR, "Failed to get controls"));
    EXPECT_NE(rig.camera->getControls({&readExposure, &mode}), 0);
    EXPECT_TRUE(logs.has(google::GLOG_ERROR, "Failed to get controls"));
    EXPECT_EQ(rig.camera->setControls({&mode}), 0);
    // The write did reach the device once, although its failure is not in the return value.
    EXPECT_EQ(rig.log->count("device.setControl 1"), 1);

    // A control that cannot be read is skipped: the rest of the list applies
    // and the call reports 22.
    Control<int> wrongType(CTRL_ID_AUTO_EXPOSURE, 1);
    Control<bool> iqOn(CTRL_ID_IQ_OUTPUT, true);
    Control<double> later(CTRL_ID_EXPOSURE, 7.0);
    // Needed for the exposure of 7.0 in the next call, which is refused while automatic exposure
    // is on.
    ASSERT_EQ(rig.camera->setControls({&autoOff}), 0);
    // Unlike the refused exposure at the top of this test, a control that cannot be read does not
    // end the list: the 7.0 behind it still reaches the device.
    EXPECT_EQ(rig.camera->setControls({&wrongType, &later}), 22);
    EXPECT_EQ(rig.camera->setControls({nullptr, &iqOn}), 22);
    // All exposures the device was given so far; the refused 5.0 of the first call would show as
    // an extra entry.
    EXPECT_EQ(rig.device->exposures(), (std::vector<double>{5.0, 7.0}));
    ASSERT_EQ(rig.camera->getControls({&a, &read}), 0);
    EXPECT_FALSE(a.value);  // the int control did not switch it on
    EXPECT_TRUE(read.value);
    // Reading with the wrong type is answered with the same 22 as writing.
    EXPECT_EQ(rig.camera->getControls({&wrongType}), 22);
}

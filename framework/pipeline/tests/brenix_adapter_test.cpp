// The request cycle with the processing adapter on the OpenCL device, fed by
// the fake camera device with generated sub-frames of a wall: depth as the
// scene has it, in queue order, through the camera manager; automatic
// exposure acting on the generated frames; sensor faults on the way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "adapter_harness.h"
#include "log_capture.h"
#include "pipeline_rig.h"

using namespace pipelinetest;
namespace fg = qzr::framegen;
namespace lib = QX77R4IppOpencl;

namespace {

// The sensor of a scenario, on the device's capture thread: each sub-frame
// rendered into fresh memory with the exposure the device was given last.
class SceneSensor {
public:
    // The row of kHz is picked by the number of frequencies, minus one. Its values are in hertz
    // despite how the name reads, as calibrate() shows by dividing them by 1e6 to get MHz.
    explicit SceneSensor(const adaptertest::Scenario& s) : sequencer_(s.frequencies, s.firstCounter) {
        settings_.windowWidth = s.width;
        settings_.windowHeight = s.height;
        settings_.frequencies = s.frequencies;
        for (int f = 0; f < 3; ++f) settings_.modulationHz[f] = adaptertest::kHz[s.frequencies - 1][f];
        fg::Scene scene;
        scene.planes.push_back(fg::Plane::wall(s.wallZ));
        scene.amplitude = 2400.0;
        gen_ = std::make_unique<fg::FrameGenerator>(settings_, scene, adaptertest::calibration(s));
    }

    // Generator, sequencer and count change under the lock, so calls are rendered one at a time.
    // An exposure of zero or less is ignored and the last one stays in force; the generator gets
    // new settings only when the value differs.
    void fill(Buffer& b, uint64_t alignment, double exposureMs) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (exposureMs > 0.0 && exposureMs != exposure_) {
            exposure_ = exposureMs;
            for (int f = 0; f < settings_.frequencies; ++f) settings_.setExposureMs(f, exposureMs);
            gen_->setSettings(settings_);
        }
        fg::Corruption damage;
        // With 7 and 11, sub-frames 7, 14 and 21 get the bad start line, while 11 and 22 are
        // preceded by loseNext(), which has to come before next() to affect the sub-frame being
        // rendered.
        if (corruptEvery > 0 && ++count_ % corruptEvery == 0) damage.badStartLine = 1;
        if (loseEvery > 0 && count_ % loseEvery == 0) sequencer_.loseNext();
        const size_t bytes = gen_->frameBytes();
        b.buffer = lib::alignedAlloc(bytes, alignment);
        gen_->render(sequencer_.next(), static_cast<uint8_t*>(b.buffer), bytes, damage);
        b.offset = 0;
        b.size = int64_t(bytes);
    }

    // Zero turns a fault off. fill() reads both on the capture thread and the tests write them
    // without the lock, so set them before the stream starts.
    int corruptEvery = 0;  // sub-frames
    int loseEvery = 0;

private:
    std::mutex mutex_;
    fg::SensorSettings settings_;
    std::unique_ptr<fg::FrameGenerator> gen_;
    fg::SubFrameSequencer sequencer_;
    double exposure_ = 0.0;
    int count_ = 0;
};

// The platform's calibration as the generator's: context f at group f.
void calibrate(FakePlatform& platform, const adaptertest::Scenario& s) {
    // The same calibration the generator renders with, so that the depth computed from its
    // sub-frames can be compared with the scene. All three groups are filled, whatever the
    // scenario's number of frequencies.
    const fg::Calibration c = adaptertest::calibration(s);
    for (int f = 0; f < 3; ++f) {
        FrequencyCalibration& g = platform.calibration.groups[size_t(f)];
        g.frequencyMhz = adaptertest::kHz[s.frequencies - 1][f] / 1e6;
        g.hwDelayNs = c.frequencyDelaysNs[f];
        for (int j = 0; j < 6; ++j) g.colDzeroMm[size_t(j)] = c.columnOffsetsMm[f][j];
        g.driftRxMmPerC = c.temperatureDrift1[f];
        g.driftTxMmPerC = c.temperatureDrift2[f];
        platform.contextMhz[f] = g.frequencyMhz;
    }
    platform.calibration.xCenter = c.opticalCenterX;
    platform.calibration.yCenter = c.opticalCenterY;
    platform.calibration.fPix = c.focalLengthPx;
    platform.calibration.alpha = c.distortion;
    platform.map.assign(c.perPixelMap.begin(), c.perPixelMap.end());
    platform.calibration.mapWidth = s.width;
    platform.calibration.mapHeight = s.height;
}

// A camera on the adapter and a scenario's sensor, configured at the
// window's size with the per-pixel map, streaming to a requeueing client.
struct WallCamera {
    // deviceOptions() uses scenario and sensor while rig is being built, so those two members must
    // stay declared ahead of rig. The controls are set before configure(), and the client's
    // callback is in place before start() queues anything.
    WallCamera(int profileIndex, int frequencies, bool autoExposure = false)
        : scenario(scenario150(frequencies)),
          sensor(std::make_shared<SceneSensor>(scenario)),
          rig(deviceOptions(), [] { return std::make_unique<QX77R4IppWrapperOpencl>(); }) {
        calibrate(*rig.platform, scenario);
        Control<bool> perPixel(CTRL_ID_PER_PIXEL_CALIBRATION, true);
        Control<bool> automatic(CTRL_ID_AUTO_EXPOSURE, autoExposure);
        EXPECT_EQ(rig.camera->setControls({&perPixel, &automatic}), 0);
        rig.configure(profileIndex, outputSize());
        client = std::make_unique<Client>(rig.camera);
        client->onCompleted = [this](Request* r) { check(*r); };
    }
    // The client is declared before the mutex and the vectors, so by default it would be destroyed
    // after them. Resetting it here ends it while everything check() touches is still alive.
    ~WallCamera() { client.reset(); }

    static adaptertest::Scenario scenario150(int frequencies) {
        adaptertest::Scenario s = adaptertest::scenario(frequencies);
        s.width = 150;
        s.height = 201;
        return s;
    }
    Size outputSize() const { return Size(scenario.width, scenario.height, "W150xH201"); }
    FakeVideoDeviceOptions deviceOptions() {
        FakeVideoDeviceOptions d;
        d.framePeriod = std::chrono::microseconds(500);
        d.sensorSize = adaptertest::inputSize(scenario);
        // The lambda shares ownership of the sensor but holds a bare pointer to this camera, so a
        // WallCamera must stay where it was built. It reads rig.device at call time, because rig
        // does not exist yet when the options are made.
        d.frameSource = [sensor = sensor, this](Buffer& b, uint64_t alignment) {
            Control<double> exposure(CTRL_ID_EXPOSURE, 0.0);
            rig.device->getControl(&exposure);
            sensor->fill(b, alignment, exposure.value);
        };
        return d;
    }

    // A failed ASSERT leaves only this function; the test body goes on and then fails in its wait
    // as well.
    void start() {
        ASSERT_EQ(rig.camera->start(), 0);
        ASSERT_EQ(rig.camera->queueRequest(rig.request()), 0);
    }

    // Depth off the wall by more than 1 mm at inner pixels, per request.
    void check(Request& r) {
        // An ASSERT that fails here skips the rest of the check, so that request adds no entry to
        // offWall.
        auto depth = r.completed.find("Depth");
        ASSERT_NE(depth, r.completed.end());
        ASSERT_EQ(depth->second.size(), 1u);
        const Buffer& b = depth->second.front();
        ASSERT_TRUE(b.buffer && b.metadata);
        const int16_t* z = static_cast<const int16_t*>(b.buffer);
        size_t off = 0;
        // The outermost row and column on each side are left out, which leaves 148 by 199 pixels.
        // Rows are read as packed, with no padding, and a pixel exactly 1 mm off still passes.
        for (int y = 1; y < scenario.height - 1; ++y)
            for (int x = 1; x < scenario.width - 1; ++x)
                if (std::fabs(z[size_t(y) * scenario.width + x] - scenario.wallZ) > 1.0) ++off;
        std::lock_guard<std::mutex> lock(mutex);
        offWall.push_back(off);
        // The statistic is optional, so this list can be shorter than offWall.
        if (b.metadata->confidenceStatistic) statistics.push_back(*b.metadata->confidenceStatistic);
    }

    adaptertest::Scenario scenario;
    std::shared_ptr<SceneSensor> sensor;
    Rig rig;
    std::unique_ptr<Client> client;
    std::mutex mutex;
    std::vector<size_t> offWall;
    std::vector<float> statistics;
};

}  // namespace

TEST(BrenixOnTheAdapter, DepthOfTheWallInQueueOrder) {
    struct Row {
        int profileIndex;
        int frequencies;
    };
    for (const Row& row : {Row{0, 1}, Row{1, 2}, Row{3, 3}}) {
        WallCamera camera(row.profileIndex, row.frequencies);
        camera.start();
        ASSERT_TRUE(camera.client->waitForCompleted(6)) << row.frequencies << "F";
        ASSERT_EQ(camera.rig.camera->stop(), 0);
        // Read after stop(). Frame counters must strictly rise from one request to the next: a gap
        // passes, a repeat or a swap fails.
        const auto done = camera.client->completed();
        for (size_t i = 0; i < done.size(); ++i) {
            EXPECT_EQ(done[i].lists.size(), 5u);
            EXPECT_TRUE(done[i].imagesFilled);
            if (i > 0) {
                EXPECT_GT(done[i].frameCounter, done[i - 1].frameCounter);  // frames may be dropped between
            }
        }
        std::lock_guard<std::mutex> lock(camera.mutex);
        for (size_t off : camera.offWall) EXPECT_EQ(off, 0u) << row.frequencies << "F";
    }
}

TEST(BrenixOnTheAdapter, SensorFaultsNeverStopTheStream) {
    WallCamera camera(1, 2);
    camera.sensor->corruptEvery = 7;
    camera.sensor->loseEvery = 11;
    camera.start();
    ASSERT_TRUE(camera.client->waitForCompleted(8));
    ASSERT_EQ(camera.rig.camera->stop(), 0);
    std::lock_guard<std::mutex> lock(camera.mutex);
    // Faults may cost frames but not accuracy: the requests that do complete must still show the
    // wall at every inner pixel.
    for (size_t off : camera.offWall) EXPECT_EQ(off, 0u);
}

// The exposure follows the statistic towards its target of 27.
TEST(BrenixOnTheAdapter, AutomaticExposureMovesTheStatisticTowardsItsTarget) {
    WallCamera camera(0, 1, true);
    camera.rig.platform->maxExposure = 0.8;
    // The constructor has already configured the camera, so it is configured again with the new
    // exposure limit in place before streaming.
    ASSERT_EQ(camera.rig.camera->configure(camera.rig.configs), 0);
    camera.start();
    ASSERT_TRUE(camera.client->waitForCompleted(40));
    ASSERT_EQ(camera.rig.camera->stop(), 0);
    const std::vector<double> exposures = camera.rig.device->exposures();
    EXPECT_GE(exposures.size(), 40u);
    std::lock_guard<std::mutex> lock(camera.mutex);
    ASSERT_GE(camera.statistics.size(), 40u);
    const float first = camera.statistics.front(), last = camera.statistics.back();
    // Only the distance to 27 has to shrink between the first and last statistic; reaching the
    // target is not required. Going from 10 to 20 would pass, as 7 is less than 17.
    EXPECT_LT(std::fabs(last - 27.0f), std::fabs(first - 27.0f))
        << first << " -> " << last << " at " << exposures.front() << " -> " << exposures.back() << " ms";
}

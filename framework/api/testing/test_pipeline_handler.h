// A complete pipeline handler over the fake device and processing, and a
// factory that registers any handler for as long as it lives.
//
// A test that wants a camera "QX77R4" without hardware either keeps a
// TestPipelineHandlerFactory alive around TofManager::init, or links the
// target tof_fake_camera, which registers one during static initialisation
// with fakeCameraOptions() read at each init.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "abstract_pipeline_handler.h"
#include "fake_processing.h"
#include "fake_video_device.h"
#include "pipeline_handler_factory.h"

namespace TofTesting {

class FakeDeviceEnumerator : public TofFramework::DeviceEnumerator {};

struct TestCameraOptions {
    std::string cameraName = "QX77R4";
    int matchResult = 0;  // non-zero: match registers nothing and returns it
    FakeVideoDeviceOptions device;
    FakeProcessingOptions processing;
};

// The options the statically registered fake camera is made with.
TestCameraOptions& fakeCameraOptions();

// Streams "Sensor" (device) and the six processing outputs; the six
// profiles; configurations of the sensor and the four images (the in-phase
// and quadrature streams too when CTRL_ID_IQ_OUTPUT is on). Every raw buffer
// goes to the processing (its memory is freed once processed); the last one
// of a depth frame releases the request (on the device's thread) and lends
// the sensor buffers of the next queued request, unless four depth frames
// already wait for the processing (then a completion lends them); delivered
// outputs complete the request, which is deleted after requestCompleted.
// Requests still queued when the handler goes are deleted with it.
class TestPipelineHandler : public TofFramework::AbstractPipelineHandler {
public:
    explicit TestPipelineHandler(TofFramework::TofManager* manager,
                                 TestCameraOptions options = {});
    ~TestPipelineHandler() override;

    int match() override;
    std::vector<TofFramework::Stream::StreamProfile> getStreamProfiles(
        const std::shared_ptr<TofFramework::TOF>& camera) override;
    std::vector<TofFramework::Stream::StreamConfig> generateConfiguration(
        const std::shared_ptr<TofFramework::TOF>& camera,
        const TofFramework::Stream::StreamProfile& profile) override;
    int configure(const std::shared_ptr<TofFramework::TOF>& camera,
                  const std::vector<TofFramework::Stream::StreamConfig>& configs) override;
    int allocateBuffers(const std::shared_ptr<TofFramework::TOF>& camera,
                        TofFramework::Stream::Stream* stream,
                        std::vector<Buffer*>* buffers) override;
    int start(const std::shared_ptr<TofFramework::TOF>& camera) override;
    int stop(const std::shared_ptr<TofFramework::TOF>& camera) override;
    void buffersCompleted(std::vector<Buffer*> buffers) override;
    int getControls(const std::vector<IControlId*>& controls) override;
    int setControls(const std::vector<IControlId*>& controls) override;
    int queueRequest(TofFramework::Request* request) override;
    std::vector<HardwareAccelerator> getHardwareAccelerators() override;
    int setHardwareAccelerator(const HardwareAccelerator& accelerator) override;

    FakeVideoDevice& device() { return *fakeDevice_; }
    FakeProcessing& processing() { return *fakeProcessing_; }
    // Lists that reached buffersCompleted.
    int deliveredLists() const { return delivered_.load(); }

private:
    struct Lent {
        TofFramework::Request* request;
        TofFramework::Stream::Stream* stream;
    };
    void lend(TofFramework::Request* request, int32_t owner);  // pipeline mutex held
    void complete(TofFramework::Request* request);             // pipeline mutex held
    void lendNextIfRoom();                                     // pipeline mutex held
    static constexpr int kMaxInProcessing = 4;

    TestCameraOptions options_;
    FakeVideoDevice* fakeDevice_;        // owned by the base
    FakeProcessing* fakeProcessing_;     // owned by the base
    std::map<std::string, std::unique_ptr<TofFramework::Stream::Stream>> streams_;
    std::map<int32_t, bool> switches_;  // CTRL_ID_AUTO_EXPOSURE, _IQ_OUTPUT, _PER_PIXEL_CALIBRATION
    std::mutex pipelineMutex_;
    std::map<Buffer*, Lent> pending_;
    int inProcessing_ = 0;  // released requests waiting for their outputs
    std::atomic<int> delivered_{0};
};

// Registers itself while it lives; each create makes a handler with the
// function given.
class TestPipelineHandlerFactory : public TofFramework::PipelineHandlerFactory {
public:
    using Maker = std::function<TofFramework::AbstractPipelineHandler*(TofFramework::TofManager*)>;

    TestPipelineHandlerFactory(std::string name, Maker make);
    // Makes TestPipelineHandlers with these options.
    TestPipelineHandlerFactory(std::string name, TestCameraOptions options);

    int created() const { return created_.load(); }

protected:
    TofFramework::AbstractPipelineHandler* create(TofFramework::TofManager* manager) override;

private:
    Maker make_;
    std::atomic<int> created_{0};
};

}  // namespace TofTesting

// The Brenix pipeline handler over test doubles, made through the camera
// manager: the fake camera device, a processing that is either the fake one
// (its own worker) or one the test drives step by step, and a capture
// platform with a settable calibration.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brenix_pipeline_handler.h"
#include "fake_processing.h"
#include "fake_video_device.h"
#include "request.h"
#include "tof.h"
#include "tof_manager.h"

namespace pipelinetest {

using namespace TofFramework;
using TofTesting::CallLog;
using TofTesting::FakeProcessing;
using TofTesting::FakeProcessingOptions;
using TofTesting::FakeVideoDevice;
using TofTesting::FakeVideoDeviceOptions;

class FakePlatform : public CapturePlatformAccess {
public:
    // Six groups at the sensor's calibration frequencies, group g with
    // delay g + 1 ns, column offsets 10 g + j mm and drifts g + 0.5 and
    // -(g + 0.25); centre 336, 402; a 600 x 804 map.
    FakePlatform();

    int readCalibration(PlatformCalibration* out) override;
    int contextFrequencyMhz(int context, double* mhz) override;
    int maxExposureMs(double* ms) override;

    PlatformCalibration calibration;
    std::vector<uint8_t> map;
    double contextMhz[3] = {200.0, 177.777778, 133.333333};
    double maxExposure = 0.8;
    int calibrationResult = 0;
    int frequencyResult = 0;  // for every context
};

// A processing back end the test drives: frames wait until the test
// finishes or fails them, on the test's own thread. Descriptions, buffers,
// configuration and controls are the fake processing's.
class ManualProcessing : public IPPInterface {
public:
    explicit ManualProcessing(FakeProcessingOptions options = {});
    ~ManualProcessing() override;

    int configure(const ProcessingConfiguration& config) override { return described_.configure(config); }
    int startCapture() override;
    int stopCapture() override;
    int allocateBuffers(std::string streamName, int32_t count, std::vector<Buffer*>* buffers) override {
        return described_.allocateBuffers(std::move(streamName), count, buffers);
    }
    int checkFrameStatus(Buffer*, BufferEvent&) override { return 0; }
    int queueFrame(Buffer* buffer, std::function<void()> done, std::function<void(int32_t)> error) override;
    int queueBuffer(std::string streamName, Buffer* buffer) override;
    std::vector<HardwareAccelerator> getHardwareAccelerators() override { return described_.getHardwareAccelerators(); }
    int setHardwareAccelerator(HardwareAccelerator a) override { return described_.setHardwareAccelerator(a); }
    sigslot::signal<std::vector<Buffer*>>& bufferReady() override { return ready_; }
    std::vector<Stream::StreamInfo*> getInputStreamInfos() override { return described_.getInputStreamInfos(); }
    std::vector<Stream::StreamInfo*> getOutputStreamInfos() override { return described_.getOutputStreamInfos(); }
    int getControl(IControlId& control) override { return described_.getControl(control); }
    int setControl(const IControlId& control) override { return described_.setControl(control); }

    // The oldest frame: done; when it completes its depth frame, one lent
    // buffer of every configured output is filled and emitted (a missing one
    // is reported as error -1 first, as the adapter does).
    void finishNext();
    void finish(size_t frames);
    // The oldest frame fails: done, then its error callback.
    void failNext(int32_t code);
    // Every frame of the oldest depth frame is done; its last one fails.
    void failDepthFrame(int32_t code);

    size_t waiting() const;
    size_t posted() const;
    // Buffers lent again while still lent.
    int doubleLends() const;
    size_t lent(const std::string& stream) const;
    ProcessingConfiguration lastConfiguration() const { return described_.lastConfiguration(); }
    bool running() const;

    // Statistic and exposure the outputs carry.
    std::optional<float> statistic = 20.0f;
    float exposure = 0.35f;
    int queueFrameResult = 0;  // non-zero: queueFrame refuses with it

private:
    struct Job {
        Buffer* buffer;
        std::optional<BufferMetadata> metadata;
        std::function<void()> done;
        std::function<void(int32_t)> error;
    };
    Job take();
    void emitOutputs(const BufferMetadata& raw, const std::function<void(int32_t)>& error);

    FakeProcessing described_;
    sigslot::signal<std::vector<Buffer*>> ready_;
    mutable std::mutex mutex_;
    std::deque<Job> jobs_;
    std::map<std::string, std::deque<Buffer*>> lent_;
    size_t posted_ = 0;
    int doubleLends_ = 0;
    bool running_ = false;
};

// Requeues every released request and keeps what completed requests held;
// frees their images.
class Client : public sigslot::has_slots {
public:
    struct Completed {
        std::map<std::string, size_t> lists;  // sizes of the completed lists
        uint16_t frameCounter = 0;            // of the Depth buffer
        bool imagesFilled = true;
    };
    explicit Client(std::shared_ptr<TOF> camera, bool requeue = true);
    ~Client() override;

    // The limit only ends a hang: the first frames on the OpenCL device wait for
    // its kernels to compile, which a loaded machine under a sanitizer can
    // stretch past any fixed time a frame needs.
    bool waitForCompleted(size_t n, int seconds = 100);
    std::vector<Completed> completed() const;
    int released() const;

    // Run from within the slots: on release after the requeue, on completion
    // before the images are freed.
    std::function<void(Request*)> onReleased;
    std::function<void(Request*)> onCompleted;

private:
    std::shared_ptr<TOF> camera_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Completed> completed_;
    int released_ = 0;
};

// The handler made by the manager from a factory that lives as long as the rig.
class Rig {
public:
    // manual: the processing the test drives, and a device without a capture
    // thread (deliverRaw); else the fake processing and a capturing device.
    explicit Rig(bool manual = true, FakeVideoDeviceOptions device = {}, FakeProcessingOptions processing = {});
    // Any processing with the fake device.
    Rig(FakeVideoDeviceOptions device, std::function<std::unique_ptr<IPPInterface>()> makeProcessing);
    ~Rig();

    Stream::Stream* stream(const std::string& name) const;
    // Generates, configures (outputs at the size given, when given) and
    // allocates every stream of the profile at that index of the camera's list.
    void configure(int profileIndex = 0, std::optional<Size> outputSize = std::nullopt);
    // A new request holding every allocated list.
    Request* request() const;
    // The device delivers these raw buffers as one list: each gets fresh
    // memory and metadata with the counter; the last one ends its depth
    // frame when `complete`.
    void deliverRaw(const std::vector<Buffer*>& raw, uint16_t counter, bool complete = true);
    // The sensor buffers, in allocation order.
    const std::vector<Buffer*>& sensorBuffers() const;

    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    FakeVideoDevice* device = nullptr;
    ManualProcessing* manual = nullptr;
    FakeProcessing* fake = nullptr;
    IPPInterface* processing = nullptr;
    FakePlatform* platform = nullptr;
    std::vector<Stream::StreamConfig> configs;
    std::map<Stream::Stream*, std::vector<Buffer*>> buffers;
    std::shared_ptr<TOF> camera;

private:
    BrenixPipelineHandlerFactory factory_;
    TofManager manager_;
};

}  // namespace pipelinetest

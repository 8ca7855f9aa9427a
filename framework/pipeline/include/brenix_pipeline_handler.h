// The camera "QX77R4": the Brenix camera device joined to the OpenCL depth
// processing. Detection, profiles, configuration, buffers, the request
// cycle, controls, start and stop, and automatic exposure.
//
// Threads: the client calls configuration, controls, start, stop and
// queueRequest from one thread; raw lists arrive on the device's thread,
// output lists and the processing's callbacks on the processing's worker.
// requestReleased is emitted on the handler's release thread while the
// delivering thread waits for it, holding the pipeline mutex; a slot may
// queue the next request. requestCompleted is emitted on the processing's
// worker with the pipeline mutex held; a slot may queue requests too (they
// are lent once the slot has returned), but must not stop the camera.
//
// Frames: the device fills one request at a time. A depth frame is processed
// or dropped as a whole once its last sub-frame is in: dropping starts when
// five requests are ahead of it in the processing and lasts until a frame
// finds at most one; a dropped frame posts nothing and goes back to the device
// for the same request, so the processing's queue and the raw memory stay
// within about six depth frames. A depth frame that fails takes its request
// out without requestCompleted (the client requeued it when it was released).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "abstract_pipeline_handler.h"
#include "capture_platform_access.h"
#include "exposure_regulation.h"
#include "pipeline_handler_factory.h"

namespace TofFramework {

class BrenixDeviceEnumerator : public DeviceEnumerator {
    std::vector<void*> devices_;  // nothing is enumerated
};

// What a handler is made of. The processing is made first, then the device.
struct BrenixPipelineParts {
    std::unique_ptr<IPPInterface> processing;
    std::unique_ptr<AbstractVideoDevice> device;
    std::unique_ptr<CapturePlatformAccess> platform;
};

class BrenixPipelineHandler : public AbstractPipelineHandler {
public:
    static constexpr const char* kCameraName = "QX77R4";

    // With the board's parts (brenix_board_parts.h).
    explicit BrenixPipelineHandler(TofManager* manager);
    // Opens the device; throws when it does not open or a part is missing.
    BrenixPipelineHandler(TofManager* manager, BrenixPipelineParts parts);
    // Stops what runs, then deletes the requests still queued.
    ~BrenixPipelineHandler() override;

    int match() override;
    std::vector<Stream::StreamProfile> getStreamProfiles(const std::shared_ptr<TOF>& camera) override;
    std::vector<Stream::StreamConfig> generateConfiguration(const std::shared_ptr<TOF>& camera,
                                                            const Stream::StreamProfile& profile) override;
    // 0; 22 for a list refused before anything is applied, while streaming,
    // or when the calibration does not fit the sensor; -16 without the
    // defective pixels; otherwise the processing's refusal. A camera whose
    // last configuration failed does not start.
    int configure(const std::shared_ptr<TOF>& camera,
                  const std::vector<Stream::StreamConfig>& configs) override;
    int allocateBuffers(const std::shared_ptr<TOF>& camera, Stream::Stream* stream,
                        std::vector<Buffer*>* buffers) override;
    int start(const std::shared_ptr<TOF>& camera) override;
    // Requests, lent buffers and raw frames in processing stay for the next start.
    int stop(const std::shared_ptr<TOF>& camera) override;
    void buffersCompleted(std::vector<Buffer*> buffers) override;
    int getControls(const std::vector<IControlId*>& controls) override;
    int setControls(const std::vector<IControlId*>& controls) override;
    int queueRequest(Request* request) override;
    std::vector<HardwareAccelerator> getHardwareAccelerators() override;
    int setHardwareAccelerator(const HardwareAccelerator& accelerator) override;

private:
    class PipelineLock;
    class ReleaseThread;
    class RawMemory;
    struct Lent {
        Request* request;  // null: the request is gone, the buffer is still lent
        Stream::Stream* stream;
    };
    // Raw buffers of one request delivered in one list, in capture order.
    struct RawFrame {
        Request* request = nullptr;
        Stream::Stream* stream = nullptr;
        std::vector<Buffer*> buffers;
    };

    // Each with the pipeline mutex held.
    void decide(RawFrame& frame);
    bool process(RawFrame& frame);
    void giveBack(RawFrame& frame);
    void deliverOutput(Buffer* buffer, const Lent& lent);
    void complete(Request* request);
    void failed(uint64_t frameId, int32_t code);
    void forget(Request* request);
    void serveQueue();
    void lendSensorBuffers(Request* request);
    void lendOutputBuffers(Request* request);
    bool outputsCovered(Request* request);
    void regulateExposure(const std::map<std::string, std::vector<Buffer>>& completed);
    // Whether this thread must not take the pipeline mutex: it holds it, or
    // it runs a requestReleased slot for the thread that holds it.
    bool insidePipeline() const;
    // The flag of a pipeline switch, or null for another id.
    std::atomic<bool>* pipelineSwitch(int32_t id);
    Stream::Stream* stream(const std::string& name) const;
    static void discard(Request* request);

    std::unique_ptr<CapturePlatformAccess> platform_;
    std::vector<Stream::StreamProfile> profiles_;
    std::map<std::string, std::unique_ptr<Stream::Stream>> streams_;
    std::map<Stream::Stream*, std::vector<Buffer*>> allocated_;

    std::mutex pipelineMutex_;
    std::atomic<std::thread::id> pipelineOwner_{};
    // Under the pipeline mutex:
    std::map<Buffer*, Lent> pending_;
    std::map<uint64_t, Request*> inProcessing_;  // requests by the id of their raw frame
    uint64_t nextFrameId_ = 0;
    Request* outputsLentTo_ = nullptr;
    bool dropping_ = false;
    ExposureRegulation regulation_;
    float maxExposure_ = 0.0f;
    std::vector<std::string> configuredOutputs_;

    std::shared_ptr<RawMemory> rawMemory_;  // shared with the processing's done callbacks
    std::unique_ptr<ReleaseThread> releaser_;

    std::atomic<bool> autoExposure_{false};
    std::atomic<bool> iqOutput_{false};
    std::atomic<bool> perPixelCalibration_{false};
    PlatformCalibration calibration_;
    // The client's thread only.
    bool configured_ = false;
    bool streaming_ = false;
};

class BrenixPipelineHandlerFactory : public PipelineHandlerFactory {
public:
    using PartsMaker = std::function<BrenixPipelineParts()>;

    // Handlers with the board's parts, under the name "BrenixPipelineHandler".
    BrenixPipelineHandlerFactory();
    BrenixPipelineHandlerFactory(std::string name, PartsMaker makeParts);

protected:
    AbstractPipelineHandler* create(TofManager* manager) override;

private:
    PartsMaker makeParts_;
};

}  // namespace TofFramework

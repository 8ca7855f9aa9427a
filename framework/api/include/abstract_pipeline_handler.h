// What a TOF forwards to: owns one camera device, one processing back end and
// a device enumerator, keeps the queue of client requests and carries the
// request signals.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "abstract_video_device.h"
#include "buffer.h"
#include "controls.h"
#include "hardware_accelerator.h"
#include "ipp_interface.h"
#include "request.h"
#include "sigslot.h"
#include "stream.h"

namespace TofFramework {

class TOF;
class TofManager;

// Nothing of an enumerator is used; a handler only owns one.
class DeviceEnumerator {
public:
    virtual ~DeviceEnumerator() = 0;
};

class AbstractPipelineHandler : public sigslot::has_slots {
public:
    // Owns the three from the start, so a throwing constructor frees them.
    // Opens the device: a failure logs and throws std::runtime_error "Failed
    // to open the video device". Then the buffer lists of the device and of
    // the processing both arrive at buffersCompleted.
    AbstractPipelineHandler(TofManager* manager, std::unique_ptr<DeviceEnumerator> enumerator,
                            std::unique_ptr<AbstractVideoDevice> device,
                            std::unique_ptr<IPPInterface> processing);
    // Stops capture when it was started (see shutdown), closes and deletes the
    // device, then deletes the processing. Queued requests are not deleted.
    ~AbstractPipelineHandler() override;

    // 0 when the handler serves a camera and registered it.
    virtual int match() = 0;
    virtual std::vector<Stream::StreamProfile> getStreamProfiles(
        const std::shared_ptr<TOF>& camera) = 0;
    virtual std::vector<Stream::StreamConfig> generateConfiguration(
        const std::shared_ptr<TOF>& camera, const Stream::StreamProfile& profile) = 0;
    virtual int configure(const std::shared_ptr<TOF>& camera,
                          const std::vector<Stream::StreamConfig>& configs) = 0;
    virtual int allocateBuffers(const std::shared_ptr<TOF>& camera, Stream::Stream* stream,
                                std::vector<Buffer*>* buffers) = 0;
    virtual int start(const std::shared_ptr<TOF>& camera) = 0;
    virtual int stop(const std::shared_ptr<TOF>& camera) = 0;
    // Raw lists on the device's thread, output lists on the processing's.
    virtual void buffersCompleted(std::vector<Buffer*> buffers) = 0;
    virtual int getControls(const std::vector<IControlId*>& controls) = 0;
    virtual int setControls(const std::vector<IControlId*>& controls) = 0;
    virtual int queueRequest(Request* request) = 0;
    virtual std::vector<HardwareAccelerator> getHardwareAccelerators() = 0;
    virtual int setHardwareAccelerator(const HardwareAccelerator& accelerator) = 0;

    // Run before destruction, while the derived handler still exists: when a
    // start was seen without a stop after it, stops the device's and then the
    // processing's capture; then cuts the buffer-list connections. The handle
    // from PipelineHandlerFactory::createHandler does this by itself; a
    // derived handler that may be deleted directly calls it first thing in
    // its own destructor.
    void shutdown();

    // Name of the factory that made the handler (empty when made directly).
    const std::string& getName() const { return name_; }

    sigslot::signal<Request*> requestCompleted;
    sigslot::signal<Request*> requestReleased;
    sigslot::signal<int> processingError;

protected:
    void registerTof(std::shared_ptr<TOF> camera);
    // Logs the failure and emits processingError; the error callback of queueFrame.
    void onProcessingError(int code);

    // Request queue, each under the queue mutex (never held while calling out).
    void appendRequest(Request* request);  // status 1, at the back
    bool isFrontRequest(Request* request);
    Request* frontRequest();
    Request* popFrontRequest();
    // Takes the request out wherever it stands; false when it is not queued.
    bool removeRequest(Request* request);
    Request* firstRequestWithStatus(int32_t status);
    int indexOfFirstRequestWithStatus(int32_t status);  // -1 when none
    void setRequestStatus(Request* request, int32_t status);

    TofManager* manager_;  // not owned
    std::unique_ptr<DeviceEnumerator> enumerator_;
    std::unique_ptr<AbstractVideoDevice> device_;
    std::unique_ptr<IPPInterface> processing_;

private:
    friend class PipelineHandlerFactory;  // sets the name
    friend class TOF;                     // reports start and stop

    std::string name_;
    std::list<Request*> requests_;  // front = oldest
    std::mutex queueMutex_;
    std::atomic<bool> captureStarted_{false};
};

}  // namespace TofFramework

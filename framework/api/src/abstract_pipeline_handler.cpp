/*
 * Runs the common part of a camera pipeline: it owns a video device and a processing stage, passes
 * the buffers both announce to buffersCompleted, and keeps a queue of requests. Construction opens
 * the device and connects the signals; shutdown stops both stages and disconnects, and has to run
 * while a derived handler is still whole. Requests are queued as bare pointers, oldest first. The
 * queue helpers lock queueMutex_ themselves, so they must not be called with it held.
 */
#include "abstract_pipeline_handler.h"

#include <glog/logging.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "tof_manager.h"

namespace TofFramework {

DeviceEnumerator::~DeviceEnumerator() = default;

// The device owns the buffers in buffers_; requests that still hold pointers to them must not use
// them afterwards.
AbstractVideoDevice::~AbstractVideoDevice() {
    for (Buffer* b : buffers_) delete b;
}

std::string IPPInterface::BufferEvent::toString() const {
    return textHead("BufferEvent") + "{event:" + std::to_string(event) + " }";
}

AbstractPipelineHandler::AbstractPipelineHandler(TofManager* manager,
                                                 std::unique_ptr<DeviceEnumerator> enumerator,
                                                 std::unique_ptr<AbstractVideoDevice> device,
                                                 std::unique_ptr<IPPInterface> processing)
    : manager_(manager),
      enumerator_(std::move(enumerator)),
      device_(std::move(device)),
      processing_(std::move(processing)) {
    if (!device_ || !processing_)
        throw std::invalid_argument("A pipeline handler needs a video device and a processing");
    if (device_->open() != 0) {
        LOG(ERROR) << "Failed to open the video device";
        throw std::runtime_error("Failed to open the video device");
    }
    // One slot serves both sources, so buffersCompleted cannot tell from the call itself whether
    // the device or the processing sent the buffers.
    auto deliver = [this](std::vector<Buffer*> buffers) { buffersCompleted(std::move(buffers)); };
    device_->bufferReady.connect(this, deliver);
    processing_->bufferReady().connect(this, deliver);
}

AbstractPipelineHandler::~AbstractPipelineHandler() {
    LOG(INFO) << "~AbstractPipelineHandler()";
    // Too late for the derived handler's slots, but the device's threads must
    // not outlive the device.
    shutdown();
    device_->close();
    device_.reset();
    processing_.reset();
    enumerator_.reset();
}

void AbstractPipelineHandler::shutdown() {
    // The exchange stops the stages once per start, although shutdown runs again from the
    // destructor. The device goes first, so that no new frames arrive while the processing winds
    // down.
    if (captureStarted_.exchange(false)) {
        device_->stopCapture();
        processing_->stopCapture();
    }
    // Comes last so that buffers finished during the stop still reach their slots, and stands
    // outside the condition because the connections exist even if capture never started.
    disconnect_all();
}

void AbstractPipelineHandler::registerTof(std::shared_ptr<TOF> camera) {
    if (manager_) manager_->registerTof(std::move(camera));
}

void AbstractPipelineHandler::onProcessingError(int code) {
    LOG(ERROR) << "Failed to process buffer ";
    processingError.emit(code);
}

void AbstractPipelineHandler::appendRequest(Request* request) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    request->setStatus(Request::STATUS_QUEUED);
    requests_.push_back(request);
}

bool AbstractPipelineHandler::isFrontRequest(Request* request) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return !requests_.empty() && requests_.front() == request;
}

Request* AbstractPipelineHandler::frontRequest() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return requests_.empty() ? nullptr : requests_.front();
}

// Hands the request to the caller without deleting it; an empty queue gives null.
Request* AbstractPipelineHandler::popFrontRequest() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (requests_.empty()) return nullptr;
    Request* front = requests_.front();
    requests_.pop_front();
    return front;
}

bool AbstractPipelineHandler::removeRequest(Request* request) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    auto it = std::find(requests_.begin(), requests_.end(), request);
    if (it == requests_.end()) return false;
    requests_.erase(it);
    return true;
}

Request* AbstractPipelineHandler::firstRequestWithStatus(int32_t status) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    auto it = std::find_if(requests_.begin(), requests_.end(),
                           [status](Request* r) { return r->getStatus() == status; });
    return it == requests_.end() ? nullptr : *it;
}

// Counts from the oldest request: with statuses processing, queued, queued, a search for queued
// gives 1. The index may be stale as soon as the lock is released.
int AbstractPipelineHandler::indexOfFirstRequestWithStatus(int32_t status) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    int index = 0;
    for (Request* r : requests_) {
        if (r->getStatus() == status) return index;
        ++index;
    }
    return -1;
}

void AbstractPipelineHandler::setRequestStatus(Request* request, int32_t status) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    request->setStatus(status);
}

}  // namespace TofFramework

/*
 * Forwards a client's calls on a camera to its pipeline handler, adding the camera itself where
 * the handler needs to know which one is meant. It keeps no capture state of its own: start and
 * stop record in the handler whether its threads may be running, which the handler's shutdown
 * reads later.
 */
#include "tof.h"

#include <glog/logging.h>

#include <utility>

#include "abstract_pipeline_handler.h"

namespace TofFramework {

std::shared_ptr<TOF> TOF::create(std::string name, std::set<Stream::Stream*> streams,
                                 AbstractPipelineHandler* handler) {
    // Token is private, so although make_shared needs a public constructor, other code can't name
    // the type to call it.
    return std::make_shared<TOF>(Token{}, std::move(name), std::move(streams), handler);
}

TOF::TOF(Token, std::string name, std::set<Stream::Stream*> streams,
         AbstractPipelineHandler* handler)
    : name_(std::move(name)), streams_(std::move(streams)), handler_(handler) {
    LOG(INFO) << "TOF()";
}

TOF::~TOF() { LOG(INFO) << "~TOF()"; }

std::vector<Stream::StreamProfile> TOF::getStreamProfiles() {
    // Needs a shared_ptr that already owns this camera; without one, shared_from_this throws.
    return handler_->getStreamProfiles(shared_from_this());
}

std::vector<Stream::StreamConfig> TOF::generateConfiguration(
    const Stream::StreamProfile& profile) {
    return handler_->generateConfiguration(shared_from_this(), profile);
}

int TOF::configure(const std::vector<Stream::StreamConfig>& configs) {
    return handler_->configure(shared_from_this(), configs);
}

int TOF::allocateBuffers(Stream::Stream* stream, std::vector<Buffer*>* buffers) {
    // Tests the pointers before the lookup, so the handler only gets a stream that this camera
    // lists.
    if (!stream || !buffers || streams_.count(stream) == 0) return 22;
    return handler_->allocateBuffers(shared_from_this(), stream, buffers);
}

std::vector<HardwareAccelerator> TOF::getHardwareAccelerators() {
    return handler_->getHardwareAccelerators();
}

int TOF::setHardwareAccelerator(const HardwareAccelerator& accelerator) {
    return handler_->setHardwareAccelerator(accelerator);
}

int TOF::getControls(const std::vector<IControlId*>& controls) {
    return handler_->getControls(controls);
}

int TOF::setControls(const std::vector<IControlId*>& controls) {
    return handler_->setControls(controls);
}

int TOF::start() {
    // Marked before the call: a start that fails half-way may leave the
    // device's threads running, and they must be stopped before destruction.
    handler_->captureStarted_ = true;
    return handler_->start(shared_from_this());
}

int TOF::stop() {
    int result = handler_->stop(shared_from_this());
    // Cleared only after the handler's stop returns, whatever its result; if stop throws, the flag
    // stays set and shutdown stops the stages again.
    handler_->captureStarted_ = false;
    return result;
}

int TOF::queueRequest(Request* request) {
    if (!request) return 22;
    return handler_->queueRequest(request);
}

// The signal belongs to the handler, so cameras of the same handler share it, and the reference is
// valid only as long as the handler lives.
sigslot::signal<Request*>& TOF::requestReleased() { return handler_->requestReleased; }

sigslot::signal<Request*>& TOF::requestCompleted() { return handler_->requestCompleted; }

}  // namespace TofFramework

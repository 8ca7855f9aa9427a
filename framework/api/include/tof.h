// The camera as a client sees it: every call goes to its pipeline handler.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "buffer.h"
#include "controls.h"
#include "hardware_accelerator.h"
#include "sigslot.h"
#include "stream.h"

namespace TofFramework {

class AbstractPipelineHandler;
class Request;

// Held by std::shared_ptr, made only by TOF::create. Must not be used after
// its handler is gone (TofManager::release).
class TOF : public std::enable_shared_from_this<TOF>, public sigslot::has_slots {
    struct Token {};

public:
    static std::shared_ptr<TOF> create(std::string name, std::set<Stream::Stream*> streams,
                                       AbstractPipelineHandler* handler);
    TOF(Token, std::string name, std::set<Stream::Stream*> streams,
        AbstractPipelineHandler* handler);
    ~TOF() override;

    std::string getName() const { return name_; }
    std::vector<Stream::StreamProfile> getStreamProfiles();
    std::vector<Stream::StreamConfig> generateConfiguration(const Stream::StreamProfile& profile);
    int configure(const std::vector<Stream::StreamConfig>& configs);
    // 22 when an argument is null or the stream is not one of this camera's.
    int allocateBuffers(Stream::Stream* stream, std::vector<Buffer*>* buffers);
    std::vector<HardwareAccelerator> getHardwareAccelerators();
    int setHardwareAccelerator(const HardwareAccelerator& accelerator);
    int getControls(const std::vector<IControlId*>& controls);
    int setControls(const std::vector<IControlId*>& controls);
    int start();
    int stop();
    // Gives the request to the pipeline, which deletes it once completed;
    // 22 for a null request.
    int queueRequest(Request* request);

    // Requests whose buffers may be lent again; a slot may queue the next request.
    sigslot::signal<Request*>& requestReleased();
    // Completed requests, deleted right after the emission returns.
    sigslot::signal<Request*>& requestCompleted();

private:
    std::string name_;
    std::set<Stream::Stream*> streams_;  // owned by the handler
    AbstractPipelineHandler* handler_;   // not owned
};

}  // namespace TofFramework

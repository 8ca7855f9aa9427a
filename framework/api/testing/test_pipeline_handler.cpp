/*
 * Moves requests through a fake camera and a fake processing back end. queueRequest lends the
 * front request's buffers to both; raw buffers that return to buffersCompleted go on to the
 * processing, and returned outputs are collected until complete announces and deletes the request.
 * pending_ tells which request and stream a lent buffer belongs to, and pipelineMutex_ is held
 * while buffers are lent or taken back. Owner 0 marks a stream of the device, owner 1 one of the
 * processing. match must have made the streams before configure, and configure must run before
 * allocateBuffers, which reads the buffer count it stored.
 */
#include "test_pipeline_handler.h"

#include <glog/logging.h>

#include <set>
#include <utility>

#include "aligned_memory.h"
#include "tof.h"

namespace TofTesting {

using namespace TofFramework;
using Stream::StreamConfig;

// One object for the whole process, made on the first call; a change made through the reference
// stays until it is changed back.
TestCameraOptions& fakeCameraOptions() {
    static TestCameraOptions options;
    return options;
}

// The base class is built first, so options.device and options.processing are copied before
// options is moved into options_. The two fake pointers own nothing; they are typed views of the
// objects in device_ and processing_.
TestPipelineHandler::TestPipelineHandler(TofManager* manager, TestCameraOptions options)
    : AbstractPipelineHandler(manager, std::make_unique<FakeDeviceEnumerator>(),
                              std::make_unique<FakeVideoDevice>(options.device),
                              std::make_unique<FakeProcessing>(options.processing)),
      options_(std::move(options)),
      fakeDevice_(static_cast<FakeVideoDevice*>(device_.get())),
      fakeProcessing_(static_cast<FakeProcessing*>(processing_.get())),
      switches_{{CTRL_ID_AUTO_EXPOSURE, false},
                {CTRL_ID_IQ_OUTPUT, false},
                {CTRL_ID_PER_PIXEL_CALIBRATION, false}} {}

TestPipelineHandler::~TestPipelineHandler() {
    shutdown();
    while (Request* r = popFrontRequest()) delete r;
}

int TestPipelineHandler::match() {
    if (options_.matchResult != 0) return options_.matchResult;
    auto add = [this](int32_t owner, const Stream::StreamInfo& info) {
        const auto first = info.sizes.find(info.formats.front());
        const bool downscalable = first != info.sizes.end() && first->second.size() > 1;
        streams_[info.name] = std::make_unique<Stream::Stream>(
            owner, Stream::streamProfiles[0], info.name, info.formats, info.sizes, downscalable);
    };
    for (Stream::StreamInfo* info : device_->getStreamInfos())
        if (info->name == "Sensor") add(0, *info);
    for (Stream::StreamInfo* info : processing_->getOutputStreamInfos()) add(1, *info);
    std::set<Stream::Stream*> streams;
    for (auto& entry : streams_) streams.insert(entry.second.get());
    registerTof(TOF::create(options_.cameraName, std::move(streams), this));
    return 0;
}

std::vector<Stream::StreamProfile> TestPipelineHandler::getStreamProfiles(
    const std::shared_ptr<TOF>&) {
    return {std::begin(Stream::streamProfiles), std::end(Stream::streamProfiles)};
}

std::vector<StreamConfig> TestPipelineHandler::generateConfiguration(
    const std::shared_ptr<TOF>&, const Stream::StreamProfile& profile) {
    static const std::map<int32_t, int> frequencies = {{0, 1}, {1, 2}, {4, 2},
                                                       {2, 3}, {5, 3}, {3, 3}};
    auto found = frequencies.find(profile.id);
    if (found == frequencies.end()) {
        LOG(ERROR) << "Unsupported profile" << profile.toString();
        return {};
    }
    // The count picks one entry in each run of pixelFormats: profile id 1 gives 2, so Sensor takes
    // entry 4, Inphase entry 7 and Quadrature entry 10.
    const int f = found->second;
    for (auto& entry : streams_) entry.second->is_active = entry.second->is_configured = false;

    std::vector<StreamConfig> configs;
    auto add = [&](const std::string& name, const Stream::PixelFormat& format, bool active) {
        auto it = streams_.find(name);
        if (it == streams_.end()) return;
        Stream::Stream* s = it->second.get();
        StreamConfig c;
        c.profile = profile;
        c.pixelFormat = format;
        // One buffer for each subframe of each frame, so frame 2 and subframe 4 give 8.
        c.m_buffer_count = int32_t(format.frame) * format.subframe;
        c.size = s->sizeFor(format);
        c.stream = s;
        c.sizes = s->getSizes();
        c.m_is_active = active;
        c.is_downscalable = s->is_downscalable;
        configs.push_back(c);
    };
    add("Sensor", Stream::pixelFormats[2 + f], false);
    if (switches_[CTRL_ID_IQ_OUTPUT]) {
        add("Inphase", Stream::pixelFormats[5 + f], true);
        add("Quadrature", Stream::pixelFormats[8 + f], true);
    }
    // The count test comes first because streams_[name] would insert a null stream for a missing
    // name.
    for (const char* name : {"Ambient", "Amplitude", "Confidence", "Depth"})
        if (streams_.count(name)) add(name, streams_[name]->formats.front(), true);
    return configs;
}

int TestPipelineHandler::configure(const std::shared_ptr<TOF>&,
                                   const std::vector<StreamConfig>& configs) {
    if (configs.empty()) return 22;
    ProcessingConfiguration processingConfig;
    for (const StreamConfig& c : configs) {
        Stream::Stream* s = c.stream;
        // Comparing the pointer as well as the name rejects another handler's stream that has the
        // same name.
        if (!s || !streams_.count(s->name) || streams_[s->name].get() != s) return 22;
        s->config = c;
        s->is_active = c.m_is_active;
        s->is_configured = true;
        Stream::StreamFormatInfo info{s->name, c.pixelFormat, c.size};
        if (s->owner_id == 0) {
            device_->setFormat(c.pixelFormat, c.size);
            processingConfig.inputs.push_back(info);
        } else {
            processingConfig.outputs.push_back(info);
        }
    }
    processingConfig.iqOutputsExternal = switches_[CTRL_ID_IQ_OUTPUT];
    processingConfig.statisticsEnabled = switches_[CTRL_ID_AUTO_EXPOSURE];
    processingConfig.perPixelMapGiven = switches_[CTRL_ID_PER_PIXEL_CALIBRATION];
    const int result = processing_->configure(processingConfig);
    // From here on the device forms its groups by the processing's checkFrameStatus instead of by
    // count.
    device_->setProcessing(processing_.get());
    return result;
}

// Raw buffers use the alignment the processing states as property 0 of its input, or 64 when that
// is not an int32_t.
int TestPipelineHandler::allocateBuffers(const std::shared_ptr<TOF>&, Stream::Stream* stream,
                                         std::vector<Buffer*>* buffers) {
    if (!stream || !buffers) return 22;
    const int32_t count = stream->config.m_buffer_count;
    if (stream->owner_id == 0) {
        const auto alignment = processing_->getInputStreamInfos().front()->getProperty(0);
        return device_->allocateBuffers(uint32_t(count), buffers,
                                        std::holds_alternative<int32_t>(alignment)
                                            ? std::get<int32_t>(alignment)
                                            : 64);
    }
    return processing_->allocateBuffers(stream->name, count, buffers);
}

// The processing starts first so that its worker is there for the first raw frames; if the device
// then fails, the processing is stopped again.
int TestPipelineHandler::start(const std::shared_ptr<TOF>&) {
    int result = processing_->startCapture();
    if (result != 0) return result;
    result = device_->startCapture();
    if (result != 0) processing_->stopCapture();
    return result;
}

// Reverse of start: once the device's thread has ended no new raw frames come, and the processing
// can finish those already queued. The device's result is the one returned.
int TestPipelineHandler::stop(const std::shared_ptr<TOF>&) {
    const int result = device_->stopCapture();
    processing_->stopCapture();
    return result;
}

void TestPipelineHandler::buffersCompleted(std::vector<Buffer*> buffers) {
    ++delivered_;
    std::lock_guard<std::mutex> lock(pipelineMutex_);
    for (size_t i = 0; i < buffers.size(); ++i) {
        Buffer* b = buffers[i];
        auto found = pending_.find(b);
        if (found == pending_.end()) {
            LOG(ERROR) << "Unknown buffer " << (b ? b->toString() : "null");
            return;
        }
        const Lent lent = found->second;
        pending_.erase(found);
        b->markFilled();
        if (lent.stream->owner_id == 1) {
            lent.request->completed[lent.stream->name].push_back(*b);
            // complete deletes the request, so nothing may use lent.request after it.
            if (lent.request->isComplete()) complete(lent.request);
            continue;
        }
        // Raw: the processing gets every buffer and frees nothing; its done
        // callback frees the memory, which the next fill replaces.
        void* memory = b->buffer;
        processing_->queueFrame(
            b, [memory] { QX77R4IppOpencl::alignedFree(memory); },
            [this](int32_t code) { onProcessingError(code); });
        // With metadata the frame's own flag marks the end of the sequence. Without it the end of
        // the list does: in a list of 4 that is i = 3.
        const bool last = b->metadata ? b->metadata->sequenceComplete : i + 1 == buffers.size();
        if (!last) continue;
        setRequestStatus(lent.request, Request::STATUS_PROCESSING);
        ++inProcessing_;
        requestReleased.emit(lent.request);
        lent.request->completed[lent.stream->name];
        lendNextIfRoom();
    }
}

// Called with pipelineMutex_ held. Lends device buffers to one request at a time, and to none
// while kMaxInProcessing requests are being processed.
void TestPipelineHandler::lendNextIfRoom() {
    if (inProcessing_ >= kMaxInProcessing) return;
    if (firstRequestWithStatus(Request::STATUS_WITH_DEVICE)) return;
    if (Request* next = firstRequestWithStatus(Request::STATUS_QUEUED)) lend(next, 0);
}

void TestPipelineHandler::lend(Request* request, int32_t owner) {
    if (owner == 0) setRequestStatus(request, Request::STATUS_WITH_DEVICE);
    for (const auto& entry : request->getBufferMap()) {
        Stream::Stream* s = entry.first;
        if (s->owner_id != owner) continue;
        for (Buffer* b : entry.second) {
            // All buffers of the stream are entered before the first is handed over, so that
            // buffersCompleted knows each one that comes back.
            pending_[b] = Lent{request, s};
            b->markQueued();
        }
        for (Buffer* b : entry.second) {
            if (owner == 0)
                device_->queueBuffer(b);
            else
                processing_->queueBuffer(s->name, b);
        }
    }
}

// The request is deleted right after the emit, so receivers must not keep the pointer. Output
// buffers are lent only to the front request, which makes results fill requests in queue order;
// the new front gets its outputs here, and its raw frames may already be processed by then.
void TestPipelineHandler::complete(Request* request) {
    setRequestStatus(request, Request::STATUS_COMPLETED);
    if (!isFrontRequest(request))
        LOG(ERROR) << "Completed request is not the front request: " << request->toString();
    removeRequest(request);
    --inProcessing_;
    requestCompleted.emit(request);
    delete request;
    if (Request* front = frontRequest()) lend(front, 1);
    lendNextIfRoom();
}

int TestPipelineHandler::getControls(const std::vector<IControlId*>& controls) {
    int result = 0;
    for (IControlId* c : controls) {
        if (!c) return 22;
        if (switches_.count(c->id)) {
            if (auto* b = controlAs<bool>(c)) b->value = switches_[c->id];
        } else if (c->id == CTRL_ID_PROCESSING) {
            result = processing_->getControl(*c);
        } else {
            result = device_->getControl(c);
        }
    }
    return result;
}

int TestPipelineHandler::setControls(const std::vector<IControlId*>& controls) {
    for (IControlId* c : controls) {
        if (!c) return 22;
        int result = 0;
        if (switches_.count(c->id)) {
            if (auto* b = controlAs<bool>(c)) switches_[c->id] = b->value;
        } else if (c->id == CTRL_ID_PROCESSING) {
            result = processing_->setControl(*c);
        } else if (c->id == CTRL_ID_EXPOSURE && switches_[CTRL_ID_AUTO_EXPOSURE]) {
            // Exposure is refused while auto exposure is on, so order in the list counts:
            // switching it off and then setting the exposure works in one call, the reverse stops
            // here with -1.
            result = -1;
        } else {
            result = device_->setControls({c});
        }
        if (result != 0) return result;
    }
    return 0;
}

// With A and B queued, A goes to the device and the processing at once. B reaches the device when
// A's last raw frame is in and there is room, and gets its output buffers only when A completes.
int TestPipelineHandler::queueRequest(Request* request) {
    appendRequest(request);
    if (!isFrontRequest(request)) return 0;
    std::lock_guard<std::mutex> lock(pipelineMutex_);
    lend(request, 0);
    lend(request, 1);
    return 0;
}

std::vector<HardwareAccelerator> TestPipelineHandler::getHardwareAccelerators() {
    return processing_->getHardwareAccelerators();
}

int TestPipelineHandler::setHardwareAccelerator(const HardwareAccelerator& accelerator) {
    return processing_->setHardwareAccelerator(accelerator);
}

TestPipelineHandlerFactory::TestPipelineHandlerFactory(std::string name, Maker make)
    : PipelineHandlerFactory(std::move(name)), make_(std::move(make)) {}

// The lambda holds its own copy of the options, so later changes to the caller's object do not
// reach the handlers made here.
TestPipelineHandlerFactory::TestPipelineHandlerFactory(std::string name,
                                                       TestCameraOptions options)
    : TestPipelineHandlerFactory(std::move(name), [options](TofManager* manager) {
          return new TestPipelineHandler(manager, options);
      }) {}

AbstractPipelineHandler* TestPipelineHandlerFactory::create(TofManager* manager) {
    ++created_;
    return make_(manager);
}

}  // namespace TofTesting

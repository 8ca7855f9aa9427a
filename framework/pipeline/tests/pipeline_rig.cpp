/*
 * Simulates what surrounds the Brenix handler, so that a test decides when raw frames arrive,
 * finish or fail. Raw lists go out through the device's bufferReady signal, the handler posts each
 * sub-frame to the processing, and the test then finishes or fails these in posting order. A
 * finished last sub-frame fills one lent buffer per configured output and emits them, and the
 * client records the completed request and frees its images. Mutexes guard the queues and records,
 * and are released before callbacks or signals run, because these can lead back into the same
 * objects.
 */
#include "pipeline_rig.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "aligned_memory.h"

namespace pipelinetest {

namespace lib = QX77R4IppOpencl;

// ------------------------------------------------------------ platform

FakePlatform::FakePlatform() : map(600 * 804, 7) {
    const double mhz[6] = {200.0, 177.777778, 133.333333, 166.666667, 185.714286, 157.142857};
    for (int g = 0; g < 6; ++g) {
        // The numbers encode their position, so a mixed-up group or column shows: group 2, column
        // 3 gives 10 * 2 + 3 = 23.0 mm, with drifts of 2.5 and -2.25.
        FrequencyCalibration& group = calibration.groups[size_t(g)];
        group.frequencyMhz = mhz[g];
        group.hwDelayNs = g + 1.0;
        for (int j = 0; j < 6; ++j) group.colDzeroMm[size_t(j)] = 10.0 * g + j;
        group.driftRxMmPerC = g + 0.5;
        group.driftTxMmPerC = -(g + 0.25);
    }
    calibration.fPix = 783.0;
    calibration.xCenter = 336.0;
    calibration.yCenter = 402.0;
    calibration.alpha = -8.30969557879369e-07;
    calibration.mapWidth = 600;
    calibration.mapHeight = 804;
}

int FakePlatform::readCalibration(PlatformCalibration* out) {
    // On failure the output struct is left untouched.
    if (calibrationResult != 0) return calibrationResult;
    *out = calibration;
    // Points into this object's own storage, so the calibration handed out is valid only while the
    // platform lives and the map is not resized.
    out->perPixelMap = map.data();
    return 0;
}

int FakePlatform::contextFrequencyMhz(int context, double* mhz) {
    if (frequencyResult != 0) return frequencyResult;
    *mhz = contextMhz[context];
    return 0;
}

int FakePlatform::maxExposureMs(double* ms) {
    *ms = maxExposure;
    return 0;
}

// ------------------------------------------------------------ processing

ManualProcessing::ManualProcessing(FakeProcessingOptions options) : described_(std::move(options)) {}

ManualProcessing::~ManualProcessing() {
    // Frames never processed still give their memory back.
    for (Job& job : jobs_)
        if (job.done) job.done();
}

int ManualProcessing::startCapture() {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    return 0;
}

// Stopping only clears the flag. Waiting jobs and lent buffers stay, so a test can finish them
// after the next start.
int ManualProcessing::stopCapture() {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    return 0;
}

bool ManualProcessing::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

int ManualProcessing::queueFrame(Buffer* buffer, std::function<void()> done, std::function<void(int32_t)> error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused frame is neither stored nor counted, and none of its callbacks will run.
    if (queueFrameResult != 0) return queueFrameResult;
    // The metadata is copied at posting time, since the same buffer can be delivered again with
    // new metadata while this job still waits.
    jobs_.push_back(Job{buffer, buffer ? buffer->metadata : std::nullopt, std::move(done), std::move(error)});
    ++posted_;
    return 0;
}

int ManualProcessing::queueBuffer(std::string streamName, Buffer* buffer) {
    // The configured description judges the buffer first; one that it refuses is not recorded as
    // lent.
    const int result = described_.queueBuffer(streamName, buffer);
    if (result != 0) return result;
    std::lock_guard<std::mutex> lock(mutex_);
    // A buffer still in a queue counts as a double lend but is appended all the same; the tests
    // check the count at the end.
    for (const auto& entry : lent_)
        if (std::find(entry.second.begin(), entry.second.end(), buffer) != entry.second.end()) ++doubleLends_;
    lent_[streamName].push_back(buffer);
    return 0;
}

ManualProcessing::Job ManualProcessing::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_FALSE(jobs_.empty()) << "no frame waits in the processing";
    // The expectation above only records the failure. The empty job has no callbacks and no
    // metadata, so the callers do nothing with it.
    if (jobs_.empty()) return Job{};
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

// Gives the raw memory back first, then emits outputs if this was the last sub-frame. With three
// sub-frames per depth frame, finish(3) therefore yields one set of outputs.
void ManualProcessing::finishNext() {
    Job job = take();
    if (job.done) job.done();
    if (job.metadata && job.metadata->sequenceComplete) emitOutputs(*job.metadata, job.error);
}

void ManualProcessing::finish(size_t frames) {
    for (size_t i = 0; i < frames; ++i) finishNext();
}

// The raw memory is given back on failure too. No output is taken, so the lent buffers stay for a
// later frame.
void ManualProcessing::failNext(int32_t code) {
    Job job = take();
    if (job.done) job.done();
    if (job.error) job.error(code);
}

// Takes jobs up to the end of the depth frame and reports the error once, on the last one. With 9
// jobs waiting in threes, 3 are taken and 6 remain.
void ManualProcessing::failDepthFrame(int32_t code) {
    for (bool last = false; !last;) {
        Job job = take();
        if (job.done) job.done();
        last = !job.metadata || job.metadata->sequenceComplete || waiting() == 0;
        if (last && job.error) job.error(code);
    }
}

void ManualProcessing::emitOutputs(const BufferMetadata& raw, const std::function<void(int32_t)>& error) {
    std::vector<Buffer*> outputs;
    int missing = 0;
    {
        // Held only while buffers are picked and filled: a slot of the signal below may lend new
        // buffers through queueBuffer, which locks the same mutex and would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& o : described_.lastConfiguration().outputs) {
            auto& queue = lent_[o.name];
            if (queue.empty()) {
                // An output without a lent buffer is skipped. The error is then reported once,
                // however many are missing, and before the outputs that could be filled are
                // emitted.
                ++missing;
                continue;
            }
            Buffer* b = queue.front();
            queue.pop_front();
            // At least 16 bytes, so a buffer of size 0 still gets memory. Whoever receives the
            // output has to free it.
            const uint64_t bytes = uint64_t(std::max<int64_t>(b->size, 16));
            b->buffer = lib::alignedAlloc(bytes, 64);
            std::memset(b->buffer, 0, size_t(bytes));
            // Starts from the raw metadata, which is how the frame counter of the last sub-frame
            // reaches the client.
            BufferMetadata m = raw;
            m.size = o.size;
            if (statistic) m.confidenceStatistic = *statistic;
            else m.confidenceStatistic.reset();
            m.exposure = exposure;
            b->metadata = m;
            outputs.push_back(b);
        }
    }
    if (missing > 0 && error) error(-1);
    if (!outputs.empty()) ready_.emit(outputs);
}

size_t ManualProcessing::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
}

size_t ManualProcessing::posted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
}

int ManualProcessing::doubleLends() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return doubleLends_;
}

size_t ManualProcessing::lent(const std::string& stream) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lent_.find(stream);
    return it == lent_.end() ? 0 : it->second.size();
}

// ------------------------------------------------------------ client

Client::Client(std::shared_ptr<TOF> camera, bool requeue) : camera_(std::move(camera)) {
    camera_->requestReleased().connect(this, [this, requeue](Request* released) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++released_;
        }
        // The next request takes over the buffers of the released one, so a single queued request
        // keeps the stream going. The onReleased hook runs after this.
        if (requeue) {
            auto* next = new Request(camera_.get());
            released->copyBuffersTo(next);
            EXPECT_EQ(camera_->queueRequest(next), 0);
        }
        if (onReleased) onReleased(released);
    });
    camera_->requestCompleted().connect(this, [this](Request* done) {
        // Runs before the images are freed and before the completion is recorded, so the hook
        // still sees the data, and waitForCompleted cannot count this request until the hook has
        // returned.
        if (onCompleted) onCompleted(done);
        Completed c;
        for (auto& [name, list] : done->completed) {
            c.lists[name] = list.size();
            for (Buffer& b : list) {
                // One image without memory, filled flag or metadata marks the whole completion;
                // Sensor buffers are exempt.
                if (name != "Sensor" && (!b.buffer || !(b.flags & Buffer::FLAG_FILLED) || !b.metadata))
                    c.imagesFilled = false;
                if (name == "Depth" && b.metadata) c.frameCounter = b.metadata->frameCounter;
                lib::alignedFree(b.buffer);
                b.buffer = nullptr;
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        completed_.push_back(std::move(c));
        wake_.notify_all();
    });
}

// The slots capture this object, so they are disconnected before its members go.
Client::~Client() { disconnect_all(); }

bool Client::waitForCompleted(size_t n, int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once if enough requests have completed already, and false if the time runs out
    // first.
    return wake_.wait_for(lock, std::chrono::seconds(seconds), [&] { return completed_.size() >= n; });
}

std::vector<Client::Completed> Client::completed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
}

int Client::released() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
}

// ------------------------------------------------------------ rig

Rig::Rig(bool useManual, FakeVideoDeviceOptions device, FakeProcessingOptions processingOptions)
    : Rig([useManual, device]() {
              FakeVideoDeviceOptions d = device;
              if (useManual) d.capture = false;  // the test delivers the raw lists
              return d;
          }(),
          [this, useManual, processingOptions]() -> std::unique_ptr<IPPInterface> {
              FakeProcessingOptions p = processingOptions;
              if (!p.log) p.log = log;
              if (useManual) {
                  auto made = std::make_unique<ManualProcessing>(p);
                  // The handler gets ownership; this pointer is for the test to drive the
                  // processing and is valid only as long as the handler keeps it.
                  manual = made.get();
                  return made;
              }
              auto made = std::make_unique<FakeProcessing>(p);
              fake = made.get();
              return made;
          }) {}

// The factory runs once the members exist, and notes raw pointers to the parts before moving them
// to the handler. Device and processing share the rig's log unless the options bring their own.
Rig::Rig(FakeVideoDeviceOptions deviceOptions, std::function<std::unique_ptr<IPPInterface>()> makeProcessing)
    : factory_("Test Brenix", [this, makeProcessing, deviceOptions]() {
          BrenixPipelineParts parts;
          FakeVideoDeviceOptions d = deviceOptions;
          if (!d.log) d.log = log;
          parts.processing = makeProcessing();
          processing = parts.processing.get();
          auto madeDevice = std::make_unique<FakeVideoDevice>(d);
          device = madeDevice.get();
          parts.device = std::move(madeDevice);
          auto madePlatform = std::make_unique<FakePlatform>();
          platform = madePlatform.get();
          parts.platform = std::move(madePlatform);
          return parts;
      }) {
    EXPECT_EQ(manager_.init(), 0);
    camera = manager_.getTof(BrenixPipelineHandler::kCameraName);
    EXPECT_TRUE(camera);
}

Rig::~Rig() {
    // Drops the rig's own reference before the manager releases the handler. A client that
    // outlives the rig still holds one.
    camera.reset();
    manager_.release();
}

Stream::Stream* Rig::stream(const std::string& name) const {
    for (const auto& c : configs)
        if (c.stream && c.stream->name == name) return c.stream;
    return nullptr;
}

// Sets up the streams, then allocates their buffers. A failed assertion only leaves this function,
// and the test goes on with what was set up so far.
void Rig::configure(int profileIndex, std::optional<Size> outputSize) {
    configs = camera->generateConfiguration(Stream::streamProfiles[profileIndex]);
    ASSERT_FALSE(configs.empty());
    if (outputSize)
        for (auto& c : configs)
            if (c.is_downscalable) c.size = *outputSize;
    ASSERT_EQ(camera->configure(configs), 0);
    for (const auto& c : configs) {
        std::vector<Buffer*> list;
        ASSERT_EQ(camera->allocateBuffers(c.stream, &list), 0) << c.stream->name;
        buffers[c.stream] = list;
    }
}

// Requests made here all refer to the same buffers, the ones allocated in configure.
Request* Rig::request() const {
    auto* r = new Request(camera.get());
    for (const auto& [s, list] : buffers) EXPECT_EQ(r->addBuffers(s, list), 0);
    return r;
}

// Throws std::out_of_range if no Sensor stream has been configured.
const std::vector<Buffer*>& Rig::sensorBuffers() const { return buffers.at(stream("Sensor")); }

// Marks the list as one depth frame: of three buffers, index 0 starts the sequence and index 2
// completes it. With complete false no buffer ends it. Each buffer gets fresh memory, and the
// connected slots run on the calling thread before this returns.
void Rig::deliverRaw(const std::vector<Buffer*>& raw, uint16_t counter, bool complete) {
    for (size_t i = 0; i < raw.size(); ++i) {
        Buffer* b = raw[i];
        b->buffer = lib::alignedAlloc(64, 64);
        b->size = 64;
        BufferMetadata m;
        m.frameCounter = counter;
        m.subframeIndex = uint8_t(i);
        m.sequenceStart = i == 0;
        m.sequenceComplete = complete && i + 1 == raw.size();
        b->metadata = m;
    }
    device->bufferReady.emit(raw);
}

}  // namespace pipelinetest

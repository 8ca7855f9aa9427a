/*
 * Imitates a processing library with one worker thread: no depth is computed, and output buffers
 * are zeroed and sent out with the metadata of the frame that completed a sequence. A frame passes
 * through checkFrameStatus, which writes its metadata, and then queueFrame; the worker turns a
 * completing frame into a pending result and delivers it once queueBuffer has lent enough buffers
 * for every configured output. The mutex guards the queues shared by callers and worker, and is
 * released before callbacks run. Tests can script events, errors and stalls.
 */
#include "fake_processing.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "aligned_memory.h"

namespace TofTesting {

using namespace TofFramework;

namespace {

Stream::StreamInfo describe(const std::string& name, std::vector<Stream::PixelFormat> formats,
                            const std::vector<Size>& sizes) {
    Stream::SizeMap map;
    // Every format gets the same sizes. The map is filled before formats is moved from on the next
    // line.
    for (const auto& f : formats) map[f] = sizes;
    return Stream::StreamInfo(name, std::move(formats), std::move(map));
}

}  // namespace

const std::vector<std::string>& FakeProcessing::outputNames() {
    static const std::vector<std::string> names = {"Inphase",   "Quadrature", "Ambient",
                                                   "Amplitude", "Confidence", "Depth"};
    return names;
}

FakeProcessing::FakeProcessing(FakeProcessingOptions options)
    : options_(std::move(options)),
      log_(options_.log ? options_.log : std::make_shared<CallLog>()),
      input_(describe("Input",
                      {Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P,
                       Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_2F,
                       Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_3F},
                      {W600xH1614, W640xH480})) {
    input_.properties[0] = options_.alignment;
    const std::vector<Size> scaled = {W600xH804, W300xH402, W150xH201, W75xH100,
                                      W37xH50,   W24xH24,   W25xH33};
    outputs_ = {
        describe("Inphase",
                 {Stream::PX_FMT_INPHASE_1F_RAW16, Stream::PX_FMT_INPHASE_2F_RAW16,
                  Stream::PX_FMT_INPHASE_3F_RAW16},
                 {W600xH804}),
        describe("Quadrature",
                 {Stream::PX_FMT_QUADRATURE_1F_RAW16, Stream::PX_FMT_QUADRATURE_2F_RAW16,
                  Stream::PX_FMT_QUADRATURE_3F_RAW16},
                 {W600xH804}),
        describe("Ambient", {Stream::PX_FMT_AMBIENT_RAW16}, scaled),
        describe("Amplitude", {Stream::PX_FMT_AMPLITUDE_RAW16}, scaled),
        describe("Confidence", {Stream::PX_FMT_CONFIDENCE_RAW16}, scaled),
        describe("Depth", {Stream::PX_FMT_DEPTH_RAW16, Stream::PX_FMT_DEPTH16}, scaled),
    };
}

FakeProcessing::~FakeProcessing() {
    // The worker writes into the allocated buffers, so it must have ended before they are deleted.
    endWorker();
    for (auto& entry : allocated_)
        for (Buffer* b : entry.second) delete b;
    log_->add("processing.destroyed");
}

int FakeProcessing::configure(const ProcessingConfiguration& config) {
    log_->add("processing.configure");
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
    // A new configuration starts a new sequence and drops the old decoder, whose layout came from
    // the previous input format.
    position_ = 0;
    decoder_.reset();
    if (options_.decodeStatusLines && !config.inputs.empty()) {
        const auto& in = config.inputs.front();
        // The first argument is the bytes in a row: 600 pixels of 12 bits make 900. The last is
        // the height less 6, so 1614 gives 1608; a height of 6 or less gives 0 rather than
        // wrapping around.
        decoder_ = std::make_unique<StatusLineDecoder>(
            uint32_t(in.pixelFormat.nbpp) * in.size.width / 8, in.pixelFormat.frame,
            in.pixelFormat.subframe, in.size.height > 6 ? in.size.height - 6 : 0);
    }
    return options_.configureResult;
}

ProcessingConfiguration FakeProcessing::lastConfiguration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

int FakeProcessing::startCapture() {
    log_->add("processing.startCapture");
    if (options_.startResult != 0) return options_.startResult;
    // Already running counts as success; assigning to a joinable std::thread would end the
    // program.
    if (worker_.joinable()) return 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Still set from an earlier stop; left so, the new worker would return as soon as it had
        // no work.
        exit_ = false;
    }
    worker_ = std::thread(&FakeProcessing::workerLoop, this);
    return 0;
}

int FakeProcessing::stopCapture() {
    log_->add("processing.stopCapture");
    endWorker();
    return 0;
}

void FakeProcessing::endWorker() {
    // Makes a repeated stop, or a stop without a start, harmless: join on a thread that is not
    // joinable throws.
    if (!worker_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Changed under the mutex so that the worker can't miss the wake-up between testing its
        // condition and going to sleep. The join comes after the lock is released, because the
        // worker needs the mutex to finish.
        exit_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

int FakeProcessing::allocateBuffers(std::string streamName, int32_t count,
                                    std::vector<Buffer*>* buffers) {
    auto output = std::find_if(outputs_.begin(), outputs_.end(),
                               [&](const Stream::StreamInfo& s) { return s.name == streamName; });
    std::lock_guard<std::mutex> lock(mutex_);
    // A stream can be allocated only once, even with a count of 0, since that also leaves an entry
    // in allocated_.
    if (!buffers || count < 0 || output == outputs_.end() || allocated_.count(streamName))
        return 22;
    // The configured size of the stream, else its first offer.
    Stream::PixelFormat format = output->formats.front();
    Size size = output->sizes.at(format).front();
    // Configure has to come first for its sizes to be used here; buffers already allocated are not
    // resized.
    for (const auto& configured : config_.outputs) {
        if (configured.name == streamName) {
            format = configured.pixelFormat;
            size = configured.size;
        }
    }
    auto& list = allocated_[streamName];
    for (int32_t i = 0; i < count; ++i) {
        // The address stays null until deliver provides memory. The size is in bytes, rounded
        // down: 600 by 804 pixels at 16 bits make 964800. Widening to 64 bits first keeps the
        // product from overflowing.
        list.push_back(new Buffer(nullptr, 0, int64_t(format.nbpp) * size.size / 8, 1,
                                  streamName + std::to_string(i)));
        buffers->push_back(list.back());
    }
    return 0;
}

void FakeProcessing::scriptEvents(std::vector<int32_t> events) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripted_.insert(scripted_.end(), events.begin(), events.end());
}

// Decides where a frame stands in its sequence and writes the metadata that queueFrame copies
// later, so it has to be called before queueFrame for the frame to count. With a decoder the
// answer comes from the buffer's contents, otherwise from a running position.
int FakeProcessing::checkFrameStatus(Buffer* buffer, BufferEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (decoder_) {
        decodeStatusLine(buffer, event);
        return 0;
    }
    uint32_t length = 3;
    Size size = W600xH1614;
    if (!config_.inputs.empty()) {
        const auto& in = config_.inputs.front();
        // With frame 2 and subframe 3 a sequence has 6 frames: position 0 starts it, 1 to 4 are in
        // sequence and 5 completes it. A length of 1 completes at once, without a start event.
        length = std::max(1u, unsigned(in.pixelFormat.frame) * unsigned(in.pixelFormat.subframe));
        size = in.size;
    }
    // A scripted event goes before the computed one, and also moves the position below, so the
    // frames after it follow on from it.
    if (!scripted_.empty()) {
        event.event = scripted_.front();
        scripted_.pop_front();
    } else if (position_ + 1 >= length) {
        event.event = BufferEvent::SEQUENCE_COMPLETE;
    } else {
        event.event = position_ == 0 ? BufferEvent::SEQUENCE_START : BufferEvent::IN_SEQUENCE;
    }
    BufferMetadata metadata;
    metadata.size = size;
    // Taken before the position moves on, so the first frame of a sequence has index 0.
    metadata.subframeIndex = uint8_t(position_);
    metadata.frameCounter = frameCounter_++;
    metadata.sequenceStart = event.event == BufferEvent::SEQUENCE_START ||
                             event.event == BufferEvent::RESTART;
    metadata.sequenceComplete = event.event == BufferEvent::SEQUENCE_COMPLETE;
    metadata.confidenceStatistic = 0.5f;
    metadata.exposure = 0.35f;
    buffer->metadata = metadata;
    switch (event.event) {
    case BufferEvent::SEQUENCE_COMPLETE:
    case BufferEvent::OUT_OF_SEQUENCE:
        position_ = 0;
        break;
    case BufferEvent::RESTART:
    case BufferEvent::SEQUENCE_START:
        // The frame that starts or restarts a sequence is its first, so the next one is at
        // position 1.
        position_ = 1;
        break;
    default:
        ++position_;
    }
    return 0;
}

// Expects the caller to hold mutex_, as checkFrameStatus does; locking it again here would
// deadlock.
void FakeProcessing::decodeStatusLine(Buffer* buffer, BufferEvent& event) {
    // The library's events: in sequence, restart, out of sequence, start, complete.
    static const int32_t statuses[] = {BufferEvent::IN_SEQUENCE, BufferEvent::RESTART,
                                       BufferEvent::OUT_OF_SEQUENCE, BufferEvent::SEQUENCE_START,
                                       BufferEvent::SEQUENCE_COMPLETE};
    auto record = std::make_shared<QX77R4IppOpencl::Metadata>();
    // Index 2 is out of sequence, the result for a null or empty buffer, whose metadata then comes
    // from a default record.
    int32_t decoded = 2;
    if (buffer->buffer && buffer->size > 0)
        decoded = decoder_->decode(static_cast<const uint8_t*>(buffer->buffer) + buffer->offset,
                                   size_t(buffer->size), sequence_, *record);
    event.event = statuses[decoded];
    // A scripted event replaces only the event. The start and complete flags below still come from
    // the decoded record, and process goes by those.
    if (!scripted_.empty()) {
        event.event = scripted_.front();
        scripted_.pop_front();
    }
    BufferMetadata metadata;
    metadata.temperature = record->sensorTemperature;
    metadata.footerValue = record->footerTemperature;
    metadata.exposure = record->timingValue;
    metadata.confidenceStatistic = record->statistic;
    metadata.frequencyIndex = record->frequencyIndex;
    metadata.frameCounter = record->frameCounter;
    metadata.subframeIndex = record->subFrameIndex;
    metadata.sequenceStart = record->sequenceStart != 0;
    metadata.sequenceComplete = record->sequenceComplete != 0;
    metadata.values["metadata"] = record;
    buffer->metadata = std::move(metadata);
}

int FakeProcessing::queueFrame(Buffer* buffer, std::function<void()> done,
                               std::function<void(int32_t)> error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copies the metadata now, so the worker never touches the input buffer. A null buffer
        // gives a job without metadata, which yields no result but still calls done.
        jobs_.push_back(Job{buffer ? buffer->metadata : std::nullopt, std::move(done),
                            std::move(error)});
    }
    ++queuedFrames_;
    wake_.notify_all();
    return 0;
}

// Accepts only buffers that allocateBuffers made for this same stream; others get 22. Lending one
// may complete the set a waiting result needs, hence the wake-up.
int FakeProcessing::queueBuffer(std::string streamName, Buffer* buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = allocated_.find(streamName);
    if (it == allocated_.end() ||
        std::find(it->second.begin(), it->second.end(), buffer) == it->second.end())
        return 22;
    lent_[streamName].push_back(buffer);
    wake_.notify_all();
    return 0;
}

void FakeProcessing::failNextFrame(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Holds one code at a time: a second call before the next frame replaces the first.
    failNext_ = code;
}

// Holds back queued frames only; results that are already pending still go out as buffers are
// lent.
void FakeProcessing::setStalled(bool stalled) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stalled_ = stalled;
    }
    wake_.notify_all();
}

// Buffers of one output per depth frame: one per frequency for the in-phase
// and quadrature formats, else one.
size_t FakeProcessing::buffersPerResult(const Stream::StreamFormatInfo& output) {
    return size_t(std::max<int32_t>(1, output.pixelFormat.frame));
}

// Needs mutex_ held. Every configured output must have its full share: with a two-frequency
// in-phase output and a depth output, two in-phase buffers and one depth buffer have to be lent,
// or nothing is taken.
bool FakeProcessing::deliverable() const {
    if (results_.empty()) return false;
    for (const auto& output : config_.outputs) {
        auto queue = lent_.find(output.name);
        if (queue == lent_.end() || queue->second.size() < buffersPerResult(output)) return false;
    }
    return true;
}

void FakeProcessing::workerLoop() {
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        // On exit the worker first delivers what it can and processes every queued job, even when
        // stalled, so each job's callbacks run before stopCapture returns.
        wake_.wait(lock, [this] { return exit_ || deliverable() || (!stalled_ && !jobs_.empty()); });
        // Ready results go before new jobs, so a result is sent out before the next frame is
        // processed.
        if (deliverable()) {
            // One output buffer of every configured stream for the oldest result.
            BufferMetadata metadata = results_.front();
            results_.pop_front();
            std::vector<Buffer*> outputs;
            std::vector<Size> sizes;
            std::vector<std::string> names;
            for (const auto& output : config_.outputs) {
                for (size_t k = buffersPerResult(output); k > 0; --k) {
                    outputs.push_back(lent_[output.name].front());
                    lent_[output.name].pop_front();
                    sizes.push_back(output.size);
                    names.push_back(output.name);
                }
            }
            // Released because a slot or callback may lend a buffer or queue a frame, which locks
            // the same mutex.
            lock.unlock();
            deliver(outputs, sizes, names, metadata);
        } else if (!jobs_.empty() && (!stalled_ || exit_)) {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            process(job);
        } else if (exit_) {
            results_.clear();  // nothing to deliver them into
            return;
        }
    }
}

void FakeProcessing::process(Job& job) {
    std::optional<int32_t> failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Takes the code and clears it in one step, so it fails exactly one frame.
        failure.swap(failNext_);
        // Only the frame that completes a sequence makes a result: six frames of a six-frame
        // sequence give one. A failed frame makes none, even if it was the completing one.
        if (!failure && job.metadata && job.metadata->sequenceComplete && !config_.outputs.empty())
            results_.push_back(*job.metadata);
    }
    ++processedFrames_;
    if (failure && job.error) job.error(*failure);
    // Called after a failure too, following the error callback, so the caller gets its frame back
    // either way.
    if (job.done) job.done();
}

void FakeProcessing::deliver(const std::vector<Buffer*>& outputs, const std::vector<Size>& sizes,
                             const std::vector<std::string>& names,
                             const BufferMetadata& metadata) {
    for (size_t i = 0; i < outputs.size(); ++i) {
        Buffer* out = outputs[i];
        // Asks for at least one byte, so that a buffer of size 0 still gets an address.
        const size_t bytes = size_t(std::max<int64_t>(out->size, 1));
        out->buffer = QX77R4IppOpencl::alignedAlloc(bytes, 64);
        CHECK(out->buffer) << "no memory for a fake output";
        std::memset(out->buffer, 0, bytes);
        out->offset = 0;
        out->metadata = metadata;
        // The copied metadata has the input's size or none; this puts in the size of this output.
        out->metadata->size = sizes[i];
        // Runs after the zeroing and before the emission, so a test can fill in its own pixels.
        if (options_.onDeliver) options_.onDeliver(names[i], *out);
    }
    ++emitted_;
    // One emission carries the buffers of all outputs together, in the order of the configuration.
    bufferReady_.emit(outputs);
}

std::vector<HardwareAccelerator> FakeProcessing::getHardwareAccelerators() {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_.accelerators;
}

int FakeProcessing::setHardwareAccelerator(HardwareAccelerator accelerator) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& list = options_.accelerators;
    // Matches by vendor and name; the argument's own is_selected is ignored. An unknown
    // accelerator gives 22 and leaves the selection as it was.
    auto it = std::find_if(list.begin(), list.end(), [&](const HardwareAccelerator& a) {
        return a.vendor == accelerator.vendor && a.name == accelerator.name;
    });
    if (it == list.end()) return 22;
    // Compares addresses, so exactly one entry ends up selected even if two have the same vendor
    // and name.
    for (auto& a : list) a.is_selected = &a == &*it;
    return 0;
}

std::vector<Stream::StreamInfo*> FakeProcessing::getInputStreamInfos() { return {&input_}; }

std::vector<Stream::StreamInfo*> FakeProcessing::getOutputStreamInfos() {
    std::vector<Stream::StreamInfo*> list;
    for (auto& s : outputs_) list.push_back(&s);
    return list;
}

int FakeProcessing::getControl(IControlId& control) {
    // Needs both the int type and the matching id; other controls are left unchanged and still
    // return 0.
    if (auto* c = controlAs<int>(&control); c && control.id == CTRL_ID_PROCESSING) {
        std::lock_guard<std::mutex> lock(mutex_);
        c->value = processingControl_;
    }
    return 0;
}

int FakeProcessing::setControl(const IControlId& control) {
    if (auto* c = controlAs<int>(&control); c && control.id == CTRL_ID_PROCESSING) {
        std::lock_guard<std::mutex> lock(mutex_);
        processingControl_ = c->value;
    }
    return 0;
}

}  // namespace TofTesting

/*
 * Puts the framework's processing interface on top of the OpenCL depth library: it translates
 * configurations, formats and metadata between the two and moves frames across a worker thread. A
 * raw sub-frame goes through checkFrameStatus, which attaches the parsed status line, then
 * queueFrame, which posts it under an output-set id, then processMessage, which runs the library
 * on the worker. The last sub-frame of a depth frame triggers deliver, which moves the result
 * memory into buffers lent through queueBuffer and emits them. configure has to succeed before
 * frames are queued, because the result frames are sized from the outputs it stored. The map of
 * output sets is shared by the queueing thread and the worker and is guarded by processingMutex_.
 */
#include "qx77r4_ipp_wrapper_opencl.h"

#include <glog/logging.h>

#include <algorithm>
#include <any>
#include <cstring>
#include <exception>
#include <utility>

#include "hexlink_binding.h"
#include "ipp_opencl.h"

namespace TofFramework {

namespace lib = QX77R4IppOpencl;

namespace {

// The constructor makes one buffer queue per name and no other code adds one, so a stream whose
// name is not listed here can be configured and allocated, but queueBuffer refuses it with 22.
const char* const kOutputNames[] = {"Inphase", "Quadrature", "Ambient", "Amplitude", "Confidence", "Depth"};

// Library format of a framework output format (codes 6 to 17); null for any other.
const lib::PixelFormat* libraryOutputFormat(uint32_t code) {
    // Indexed by code minus 6: code 6 gives library format 12, code 16 gives 22. The last three
    // entries break the regular step, since code 15 gives 24, so a fixed offset cannot replace the
    // table.
    static const int32_t table[] = {12, 13, 14, 15, 16, 17, 18, 19, 20, 24, 22, 25};
    // The range test has to come first: the code is unsigned, so a code below 6 would wrap to a
    // huge index.
    return code >= 6 && code <= 17 ? &lib::pixelFormats[table[code - 6]] : nullptr;
}

// Library format of a framework input format (codes 0 to 5, the same in both).
const lib::PixelFormat* libraryInputFormat(uint32_t code) {
    return code <= 5 ? &lib::pixelFormats[code] : nullptr;
}

lib::Size librarySize(const Size& size) {
    return lib::Size(int32_t(size.width), int32_t(size.height));
}

// Bytes of the per-pixel map: one byte per window pixel of the input, less
// its six status lines, as rows of tap pairs (what the library takes).
uint64_t perPixelMapBytes(const Size& input) {
    // An input of 600 x 1614 gives 600 * ((1614 - 6) / 2) = 482400 bytes. Heights up to 6 give 0,
    // which configure takes to mean that no map is passed on.
    return input.height > 6 ? uint64_t(input.width) * ((input.height - 6) / 2) : 0;
}

// Clears each pointer after freeing but leaves the frames in the list. deliver relies on the same
// convention: it nulls the pointer of a frame whose memory a buffer took, so that memory is not
// released here.
void freeFrames(std::vector<lib::Frame>& frames) {
    for (lib::Frame& f : frames) {
        lib::alignedFree(f.buffer);
        f.buffer = nullptr;
    }
}

Stream::StreamInfo describe(const std::string& name, std::vector<Stream::PixelFormat> formats,
                            const std::vector<Size>& sizes) {
    Stream::SizeMap map;
    // Every format gets the same size list; the map is filled before the formats are moved into
    // the stream description.
    for (const auto& f : formats) map[f] = sizes;
    return Stream::StreamInfo(name, std::move(formats), std::move(map));
}

// Keeps an exception of a callback from escaping. A throwing callback therefore cannot stop the
// callbacks that follow it, whether in the exception path of processMessage or while pending
// messages are dropped.
void callSafely(const char* what, const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        LOG(ERROR) << "Exception" << e.what() << " (" << what << ")";
    } catch (...) {
        LOG(ERROR) << "Caught exception (" << what << ")";
    }
}

}  // namespace

QX77R4IppWrapperOpencl::QX77R4IppWrapperOpencl()
    : AbstractWorker("OpenclDepthWorker"), ipp_(std::make_unique<IppOpencl>()) {
    ipp_->create();
    // Indexing alone creates the empty queue. queueBuffer and deliver only look queues up, so the
    // set of keys stays fixed from here on.
    for (const char* name : kOutputNames) outputQueues_[name];

    input_ = describe("Input",
                      {Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P,
                       Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_2F,
                       Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_3F},
                      {W600xH1614, W640xH480});
    const std::vector<Size> scaled = {W600xH804, W300xH402, W150xH201, W75xH100, W37xH50, W24xH24, W25xH33};
    outputs_ = {
        describe("Inphase",
                 {Stream::PX_FMT_INPHASE_1F_RAW16, Stream::PX_FMT_INPHASE_2F_RAW16, Stream::PX_FMT_INPHASE_3F_RAW16},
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

    // A failure is only logged, so the object still comes into being and can describe its streams
    // without a device.
    const int result = ipp_->init();
    if (result != 0)
        LOG(ERROR) << "The processing library has no OpenCL device (" << result
                   << "): configuration and processing will fail: " << ipp_->initFailure();
    // Property 0 tells whoever allocates raw memory which alignment to use.
    input_.properties[0] = ipp_->getMemoryAlignment();
}

QX77R4IppWrapperOpencl::~QX77R4IppWrapperOpencl() {
    LOG(INFO) << "~QX77R4IppWrapperOpencl()";
    // The worker has to be joined before release, because it may be inside the library's process
    // call.
    ExitThread();
    // Catches messages the worker never saw, for instance when it was never started and ExitThread
    // returned early. It has to run in this destructor: once the base destructor runs, the
    // discardMessage override is gone and the done callbacks would not be called.
    dropPendingMessages();
    ipp_->release();
    // Sets remain here when the last sub-frame of their depth frame never reached the worker. They
    // are freed after release, since the library holds on to this memory across sub-frames.
    for (auto& entry : outputFrames_) freeFrames(entry.second);
}

uint64_t QX77R4IppWrapperOpencl::allocationAlignment() const {
    const int32_t alignment = ipp_->getMemoryAlignment();
    return alignment > 0 ? uint64_t(alignment) : 64;
}

// ------------------------------------------------------------ configuration

int QX77R4IppWrapperOpencl::configure(const ProcessingConfiguration& config) {
    // Everything is checked before anything changes, so a refusal leaves the
    // stored configuration, the configured outputs and the library as they were.
    lib::IppConfig ipp;
    // The outputs are collected in a local record, so an unknown format in a later entry can still
    // refuse the whole configuration without a trace.
    for (const Stream::StreamFormatInfo& o : config.outputs) {
        const lib::PixelFormat* format = libraryOutputFormat(o.pixelFormat.code);
        if (!format) {
            LOG(ERROR) << "Unknown pixel format";
            return 22;
        }
        ipp.outputs.push_back({o.name, *format, librarySize(o.size)});
    }
    // No input is the caller's error: std::out_of_range, before anything changes.
    const Stream::StreamFormatInfo& input = config.inputs.at(0);
    const lib::PixelFormat* inputFormat = libraryInputFormat(input.pixelFormat.code);
    if (!inputFormat) {
        LOG(ERROR) << "Unknown pixel format: " << input.pixelFormat.label;
        return 22;
    }
    if (config.downscaling != 0) {
        LOG(ERROR) << "Wrong downscaling parameter";
        return 22;
    }
    // The library takes the record over before it looks at the map, so a map
    // it would refuse is refused here, while nothing has changed.
    const uint64_t mapBytes = perPixelMapBytes(input.size);
    // The sign is tested before the cast, because a negative size would become a huge unsigned
    // number. For an input of 60 x 46 exactly 60 * 20 = 1200 bytes are accepted.
    if (config.perPixelMapGiven &&
        (!config.perPixelMap || config.perPixelMapSize < 0 || uint64_t(config.perPixelMapSize) != mapBytes)) {
        LOG(ERROR) << "Per-pixel map of " << config.perPixelMapSize << " bytes"
                   << (config.perPixelMap ? "" : " without memory") << ", expected " << mapBytes;
        return 22;
    }

    ipp.input = {input.name, *inputFormat, librarySize(input.size)};
    ipp.defectPixels = config.defectPixels;
    ipp.frequencies = config.frequencies;
    ipp.tapPhaseStep = config.tapPhaseStep;
    ipp.tapPhases = config.tapPhases;
    ipp.frequencyDelays = config.frequencyDelays;
    ipp.columnOffsets = config.columnOffsets;
    ipp.temperatureDrift1 = config.temperatureDrift1;
    ipp.temperatureDrift2 = config.temperatureDrift2;
    ipp.skipBinning = 0;
    ipp.binningX = config.binningX;
    ipp.binningY = config.binningY;
    ipp.filterSize = config.filterSize;
    ipp.opticalCenterX = config.opticalCenterX;
    ipp.opticalCenterY = config.opticalCenterY;
    ipp.lensParameter1 = config.lensParameter1;
    ipp.lensParameter2 = config.lensParameter2;
    ipp.statisticsEnabled = config.statisticsEnabled;
    ipp.perPixelMapGiven = config.perPixelMapGiven;
    ipp.iqOutputsExternal = config.iqOutputsExternal;

    // The library takes the map over and frees it, whatever its answer.
    if (mapBytes > 0) {
        void* map = lib::alignedAlloc(mapBytes, allocationAlignment());
        if (!map) {
            LOG(ERROR) << "Unable to allocate the per-pixel map of " << mapBytes << " bytes";
            return -1;
        }
        // Without a map from the caller the library still gets one of full size, filled with
        // zeros. A given map is copied, so the caller's memory is not handed over.
        if (config.perPixelMapGiven) std::memcpy(map, config.perPixelMap, mapBytes);
        else std::memset(map, 0, mapBytes);
        ipp.perPixelMap = map;
        ipp.perPixelMapSize = int32_t(mapBytes);
    }

    const int result = ipp_->configure(ipp);
    if (result != 0) return result;
    // Entries are overwritten or added but not removed, so copyMetadata still finds a size for
    // frames of a stream that a newer configuration no longer has.
    for (const Stream::StreamFormatInfo& o : config.outputs) configuredOutputs_[o.name] = o;
    // Applies to depth frames that start from now on; result sets already made keep the sizes they
    // were allocated with.
    libraryOutputs_ = std::move(ipp.outputs);
    if (&config != &config_) config_ = config;
    return 0;
}

// ------------------------------------------------------------ buffers

int QX77R4IppWrapperOpencl::allocateBuffers(std::string streamName, int32_t count,
                                            std::vector<Buffer*>* buffers) {
    std::lock_guard<std::mutex> lock(listMutex_);
    if (!buffers || count < 0) {
        LOG(ERROR) << "Unable to create buffer: " << (buffers ? "negative count" : "no list to fill");
        return 22;
    }
    // Nothing erases an entry, so a stream gets its buffers once in the adapter's lifetime, and
    // later calls are refused even after a new configuration.
    if (allocated_.count(streamName)) {
        LOG(ERROR) << "Buffers already allocated";
        return 22;
    }
    // Returns before an entry is made, so a later call with a real count still succeeds.
    if (count == 0) return 0;
    const auto entry = std::find_if(config_.outputs.begin(), config_.outputs.end(),
                                    [&](const Stream::StreamFormatInfo& o) { return o.name == streamName; });
    if (entry == config_.outputs.end()) {
        LOG(ERROR) << "Failed to create buffer for stream '" << streamName << "'";
        LOG(ERROR) << "Unable to create buffer";
        return 22;
    }
    // Bits per pixel times pixels, in 64 bits: 16 bits and a size of 1200 give 2400 bytes. The
    // buffers start without image memory; deliver gives them theirs.
    const int64_t bytes = int64_t(entry->pixelFormat.nbpp) * int64_t(entry->size.size) / 8;
    // The buffers are made and the caller's list is reserved before the stream gets its entry in
    // allocated_. If memory runs out in these steps, the stream does not count as allocated and
    // the caller's list has no new elements.
    std::vector<std::unique_ptr<Buffer>> made;
    made.reserve(size_t(count));
    // Labels count from 0, as in Depth0 and Depth1, until deliver replaces them with the label of
    // the result frame.
    for (int32_t i = 0; i < count; ++i)
        made.push_back(std::make_unique<Buffer>(nullptr, 0, bytes, 1, streamName + std::to_string(i)));
    buffers->reserve(buffers->size() + made.size());
    auto& list = allocated_[streamName];
    for (auto& b : made) {
        buffers->push_back(b.get());
        list.push_back(std::move(b));
    }
    return 0;
}

// Also the way back for a buffer that was delivered. Queue a buffer once per delivery: if its
// pointer stood in the queue twice, two result frames would go into the same buffer.
int QX77R4IppWrapperOpencl::queueBuffer(std::string streamName, Buffer* buffer) {
    try {
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            const auto list = allocated_.find(streamName);
            if (list == allocated_.end()) {
                LOG(ERROR) << "Buffer not allocated";
                return 22;
            }
            // Compares addresses only, so a pointer that is not one of this stream's buffers is
            // refused without being dereferenced.
            if (std::none_of(list->second.begin(), list->second.end(),
                             [buffer](const std::unique_ptr<Buffer>& b) { return b.get() == buffer; })) {
                LOG(ERROR) << "BuffelistBifferr not allocated";
                return 22;
            }
        }
        // The list lock is released by now; the two mutexes are taken one after the other and not
        // nested, which leaves no lock order to keep.
        std::lock_guard<std::mutex> lock(queueMutex_);
        const auto queue = outputQueues_.find(streamName);
        if (queue == outputQueues_.end()) {
            LOG(ERROR) << "No queue find for stream id: '" << streamName << "'";
            return 22;
        }
        queue->second.push_back(buffer);
    } catch (const std::exception& e) {
        LOG(ERROR) << e.what();
        return 22;
    }
    return 0;
}

// ------------------------------------------------------------ devices, streams, controls

std::vector<HardwareAccelerator> QX77R4IppWrapperOpencl::getHardwareAccelerators() {
    std::vector<HardwareAccelerator> list;
    for (const lib::HardwareAccelerator& a : ipp_->getHardwareAccelerators())
        list.emplace_back(a.vendor, a.name, a.is_selected);
    // Whoever asks finds no device: why goes on the device access library's
    // error stack, where the program's window looks for the cause of a failure.
    // Not at construction: the library is bound only once the camera device is made.
    if (list.empty() && !ipp_->initFailure().empty())
        stackErrorText("The depth processing has no OpenCL device: " + ipp_->initFailure());
    return list;
}

int QX77R4IppWrapperOpencl::setHardwareAccelerator(HardwareAccelerator accelerator) {
    const int result =
        ipp_->setHardwareAccelerator(lib::HardwareAccelerator(accelerator.vendor, accelerator.name, accelerator.is_selected));
    // Raw memory is allocated for the device in use.
    if (result == 0) input_.properties[0] = ipp_->getMemoryAlignment();
    return result;
}

// The pointers lead to members and hold as long as the adapter lives. Read property 0 again after
// changing the accelerator, since the alignment may differ.
std::vector<Stream::StreamInfo*> QX77R4IppWrapperOpencl::getInputStreamInfos() { return {&input_}; }

std::vector<Stream::StreamInfo*> QX77R4IppWrapperOpencl::getOutputStreamInfos() {
    std::vector<Stream::StreamInfo*> list;
    for (auto& s : outputs_) list.push_back(&s);
    return list;
}

// Returns 0 for other ids and for a control that is not an int one as well, and leaves those
// untouched, so 0 does not prove that a value was filled in.
int QX77R4IppWrapperOpencl::getControl(IControlId& control) {
    if (control.id == CTRL_ID_PROCESSING)
        if (auto* c = controlAs<int>(&control)) c->value = processingControl_.value;
    return 0;
}

int QX77R4IppWrapperOpencl::setControl(const IControlId& control) {
    if (control.id == CTRL_ID_PROCESSING)
        if (const auto* c = controlAs<int>(&control)) processingControl_.value = c->value;
    return 0;
}

// ------------------------------------------------------------ worker and frame path

int QX77R4IppWrapperOpencl::startCapture() {
    LOG(INFO) << "startCapture()";
    // A second call while the worker runs changes nothing and returns 0. Frames queued before the
    // start wait in the message queue and are processed once the thread runs.
    return StartThread() ? 0 : -1;
}

int QX77R4IppWrapperOpencl::stopCapture() {
    LOG(INFO) << "stopCapture()";
    // The exit message goes behind the frames already queued, so this call blocks until those are
    // processed. Its -1 for a thread that is not running is ignored, which makes stopping twice
    // harmless.
    ExitThread();
    return 0;
}

// The result code covers only a missing buffer; the verdict on the frame is in the event. The
// metadata attached here is what queueFrame later requires.
int QX77R4IppWrapperOpencl::checkFrameStatus(Buffer* buffer, BufferEvent& event) {
    if (!buffer) return 22;
    lib::Frame frame(lib::IMAGE_RAW, buffer->buffer, uint64_t(buffer->offset), uint64_t(buffer->size), 0, "sensor");
    lib::FrameEvent status(0);
    if (ipp_->parseStatusLine(frame, status) != 0) {
        // Nothing is known of the frame: it leaves the sequence, and a reused
        // buffer keeps no description of an earlier frame.
        buffer->metadata.reset();
        event.event = BufferEvent::OUT_OF_SEQUENCE;
        return 0;
    }
    copyMetadata(frame, buffer);
    // The library's event number is the index: 1 becomes RESTART, 4 becomes SEQUENCE_COMPLETE. A
    // number outside 0 to 4 leaves the caller's event as it was.
    static const int32_t statuses[] = {BufferEvent::IN_SEQUENCE, BufferEvent::RESTART, BufferEvent::OUT_OF_SEQUENCE,
                                       BufferEvent::SEQUENCE_START, BufferEvent::SEQUENCE_COMPLETE};
    if (status.event >= 0 && status.event <= 4) event.event = statuses[status.event];
    return 0;
}

bool QX77R4IppWrapperOpencl::makeResultFrames(ResultFrames& frames) const {
    const uint64_t alignment = allocationAlignment();
    for (const lib::StreamFormat& o : libraryOutputs_) {
        // Whole bytes per pixel times pixels: 16 bits and a size of 1200 give 2400. A negative
        // size counts as 0 instead of wrapping to a huge unsigned value.
        const uint64_t bytes = uint64_t(o.format.nbpp / 8) * uint64_t(std::max(o.size.size, 0));
        // A format with several frames gets separate memory for each: a frame count of 2 on
        // Inphase gives Inphase0 and Inphase1. Both carry the same stream id, so deliver takes two
        // buffers from that stream's queue.
        for (int i = 0; i < o.format.frame; ++i) {
            void* memory = lib::alignedAlloc(bytes, alignment);
            if (!memory) {
                LOG(ERROR) << "Unable to allocate " << bytes << " bytes for " << o.name << i;
                // All or nothing: the frames made so far are released and the caller sees an empty
                // list.
                freeFrames(frames);
                frames.clear();
                return false;
            }
            frames.emplace_back(o.name, memory, 0, bytes, 1, o.name + std::to_string(i));
        }
    }
    return true;
}

int QX77R4IppWrapperOpencl::queueFrame(Buffer* buffer, std::function<void()> done,
                                       std::function<void(int32_t)> error) {
    // Taken before the id can advance, so the last sub-frame still belongs to the same set as the
    // ones before it.
    const int32_t n = outputSetId_;
    std::shared_ptr<lib::Metadata> metadata;
    // The pointer form of any_cast gives null on another type instead of throwing. Key and type
    // have to match what copyMetadata stores, or every frame would be refused here.
    if (buffer && buffer->metadata) {
        const auto value = buffer->metadata->values.find("metadata");
        if (value != buffer->metadata->values.end())
            if (const auto* p = std::any_cast<std::shared_ptr<lib::Metadata>>(&value->second)) metadata = *p;
    }
    if (!metadata) {
        LOG(ERROR) << "Raw frame without the metadata of its status line: not processed";
        return 22;
    }
    // Copies the address, not the image: the raw memory has to stay valid until done is called,
    // while the Buffer object itself is no longer needed after this call.
    auto raw = std::make_shared<lib::Frame>(lib::IMAGE_RAW, buffer->buffer, uint64_t(buffer->offset),
                                            uint64_t(buffer->size), 0, "sensor");
    raw->metadata = metadata;

    if (metadata->sequenceStart) {
        bool present;
        {
            std::lock_guard<std::mutex> lock(processingMutex_);
            // The set can already exist when a sequence starts again before it was complete, since
            // the id has not advanced; its memory is then reused.
            present = outputFrames_.count(n) != 0;
        }
        if (!present) {
            // Allocated outside the lock so that the worker is not held up. The presence test is
            // therefore repeated by try_emplace, which leaves its argument unmoved when the key
            // exists, so the surplus frames can still be freed.
            ResultFrames frames;
            if (!makeResultFrames(frames)) return -1;
            std::lock_guard<std::mutex> lock(processingMutex_);
            if (!outputFrames_.try_emplace(n, std::move(frames)).second) freeFrames(frames);
        }
    }
    // With three sub-frames to a depth frame, the first three carry id 0 and the fourth carries 1.
    // The refusals above return before this point and so use up no id.
    if (metadata->sequenceComplete) ++outputSetId_;

    auto message = std::make_unique<WorkerMessage>();
    message->type = WorkerMessage::PROCESS_FRAME;
    message->job = std::make_unique<FrameJob>(FrameJob{std::move(raw), n, std::move(done), std::move(error)});
    postMessage(std::move(message));
    return 0;
}

void QX77R4IppWrapperOpencl::discardMessage(WorkerMessage& message) {
    // A discarded frame gets done but no error callback, so its raw memory goes back to the caller
    // without a failure being reported.
    if (message.job && message.job->done) callSafely("done callback", message.job->done);
}

QX77R4IppWrapperOpencl::ResultFrames QX77R4IppWrapperOpencl::takeOutputSet(int32_t outputSetId) {
    ResultFrames frames;
    std::lock_guard<std::mutex> lock(processingMutex_);
    const auto entry = outputFrames_.find(outputSetId);
    if (entry != outputFrames_.end()) {
        // Moving the list out and erasing the entry under one lock passes ownership to the caller;
        // a second take of the same id yields an empty list.
        frames = std::move(entry->second);
        outputFrames_.erase(entry);
    }
    return frames;
}

void QX77R4IppWrapperOpencl::dropOutputSet(int32_t outputSetId) {
    ResultFrames frames = takeOutputSet(outputSetId);
    freeFrames(frames);
}

// Runs on the worker for one sub-frame. The worker loop ignores the return value, so failures
// reach the caller through the error callback.
int QX77R4IppWrapperOpencl::processMessage(WorkerMessage* message) {
    if (!message) return 0;
    if (message->type != WorkerMessage::PROCESS_FRAME || !message->job) {
        LOG(ERROR) << "Unknown message";
        return 0;
    }
    FrameJob& job = *message->job;
    const int32_t n = job.outputSetId;
    const bool complete = job.raw->metadata && job.raw->metadata->sequenceComplete;
    bool doneCalled = false, errorCalled = false;
    // The raw memory is released as soon as the library no longer reads it,
    // whatever the outcome; a failure is reported once.
    auto finishRaw = [&] {
        if (doneCalled) return;
        // Set before the call, so a done callback that throws is not called a second time from the
        // exception path.
        doneCalled = true;
        if (job.done) job.done();
    };
    auto fail = [&](int32_t code) {
        if (errorCalled) return;
        errorCalled = true;
        if (job.error) job.error(code);
    };
    auto onException = [&](int32_t code) {
        // The raw memory goes back first, then the result set, then the report. This runs inside a
        // catch handler, so both callbacks are shielded.
        callSafely("done callback", finishRaw);
        if (complete) dropOutputSet(n);
        callSafely("error callback", [&] { fail(code); });
    };
    try {
        ResultFrames* outputs;
        {
            std::lock_guard<std::mutex> lock(processingMutex_);
            // A std::map keeps its elements in place while queueFrame inserts others, and entries
            // are erased only on this worker thread. The pointer thus stays valid after unlocking,
            // and the library can run without blocking queueFrame.
            outputs = &outputFrames_[n];
        }
        const int result = ipp_->process(*job.raw, *outputs, n);
        // Called before delivery, so the caller has its raw memory back before any bufferReady
        // receiver runs.
        finishRaw();
        if (result != 0) {
            // The library fails a depth frame's last sub-frame when any of its
            // sub-frames failed: its result frames are of no use.
            if (complete) dropOutputSet(n);
            fail(result);
            return result;
        }
        // After an earlier sub-frame the set simply stays in the map for the next one. If a
        // receiver throws during delivery, the set has already been taken out, so the drop in
        // onException finds nothing and does not touch memory the receiver owns.
        if (complete) deliver(n, fail);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Exception" << e.what();
        onException(-1);
    } catch (...) {
        LOG(ERROR) << "Caught exception";
        onException(-2);
    }
    return 0;
}

void QX77R4IppWrapperOpencl::deliver(int32_t outputSetId, const std::function<void(int32_t)>& error) {
    ResultFrames frames = takeOutputSet(outputSetId);
    std::vector<Buffer*> delivered;
    int missing = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        for (lib::Frame& f : frames) {
            const auto queue = outputQueues_.find(f.stream_id);
            // A frame without a queue is logged and its memory freed below, but it does not count
            // as missing and so raises no error callback.
            if (queue == outputQueues_.end()) {
                LOG(ERROR) << "No queue find for stream id: '" << f.stream_id << "'";
                continue;
            }
            if (queue->second.empty()) {
                LOG(ERROR) << "Empty Queue: missing buffer";
                // Only this frame is lost; the others are still delivered, so receivers can get a
                // list that lacks a stream.
                ++missing;
                continue;
            }
            Buffer* b = queue->second.front();
            queue->second.pop_front();
            b->buffer = f.buffer;
            b->size = int64_t(f.size);
            b->label = f.label;
            if (f.flags & 1) b->flags |= 1;
            copyMetadata(f, b);
            f.buffer = nullptr;  // now the buffer's
            delivered.push_back(b);
        }
    }
    freeFrames(frames);  // the ones no buffer took
    // Reported once however many buffers were missing, and before the frames that did find a
    // buffer are emitted.
    if (missing > 0) error(-1);
    // Emitted after queueMutex_ is released: a receiver may hand a buffer straight back through
    // queueBuffer, which takes that mutex and would deadlock otherwise.
    if (!delivered.empty()) bufferReady_.emit(delivered);
}

void QX77R4IppWrapperOpencl::copyMetadata(const lib::Frame& frame, Buffer* buffer) const {
    if (!buffer) return;
    if (!frame.metadata) {
        LOG(ERROR) << "No metadata available";
        return;
    }
    const lib::Metadata& m = *frame.metadata;
    BufferMetadata d;
    const auto output = configuredOutputs_.find(frame.stream_id);
    // A stream id that was never configured as an output leaves the size at its default.
    if (output != configuredOutputs_.end()) d.size = output->second.size;
    d.orientation = m.lowBits11A;
    d.temperature = m.sensorTemperature;
    d.footerValue = m.footerTemperature;
    d.dmax_mm = m.maxRange;
    d.xCenter = m.centerX;
    d.yCenter = m.centerY;
    d.focal = m.lensParameter1;
    d.alpha = m.lensParameter2;
    d.xScale = m.binningX;
    d.yScale = m.binningY;
    d.confidenceStatistic = m.statistic;
    d.exposure = m.timingValue;
    d.frequencyIndex = m.frequencyIndex;
    d.frameCounter = m.frameCounter;
    d.subframeIndex = m.subFrameIndex;
    d.sequenceStart = m.sequenceStart != 0;
    d.sequenceComplete = m.sequenceComplete != 0;
    // Shares the library's own record alongside the translated fields; queueFrame takes it from
    // here to give the library its metadata back.
    d.values["metadata"] = frame.metadata;
    buffer->metadata = std::move(d);
}

}  // namespace TofFramework

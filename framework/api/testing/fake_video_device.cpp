/*
 * Plays a camera on its own thread: captureLoop takes a lent buffer from queue_, gives it fresh
 * memory in fill and collects it in pending_ until a group is whole and goes out through
 * bufferReady. With a processing set, its checkFrameStatus events decide where a group starts,
 * ends or is dropped; otherwise a buffer count does. Dropped buffers return to queue_ through
 * giveBack, emitted ones through queueBuffer. Buffers must come from allocateBuffers before they
 * can be queued, and mutex_ guards the queue and the stop flag that callers share with the thread.
 */
#include "fake_video_device.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "aligned_memory.h"
#include "ipp_interface.h"

namespace TofTesting {

using namespace TofFramework;
using QX77R4IppOpencl::alignedAlloc;
using QX77R4IppOpencl::alignedFree;

// options_ is declared first, so log_ and sensor_ read it after the move has filled it.
// streamInfos_ points at the member sensor_, so those pointers last only as long as the device.
FakeVideoDevice::FakeVideoDevice(FakeVideoDeviceOptions options)
    : options_(std::move(options)),
      log_(options_.log ? options_.log : std::make_shared<CallLog>()),
      sensor_("Sensor",
              {Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P,
               Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_2F,
               Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_3F},
              {{Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P, {options_.sensorSize}},
               {Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_2F, {options_.sensorSize}},
               {Stream::PX_FMT_CODE_3DRAW_6BINS_2xH_YTAPS_RAW12P_3F, {options_.sensorSize}}}),
      streamInfos_{&sensor_} {}

FakeVideoDevice::~FakeVideoDevice() { log_->add("device.destroyed"); }

int FakeVideoDevice::open() {
    log_->add("device.open");
    return options_.openResult;
}

int FakeVideoDevice::close() {
    log_->add("device.close");
    return 0;
}

int FakeVideoDevice::startCapture() {
    log_->add("device.startCapture");
    if (options_.startResult != 0) return options_.startResult;
    // A second start while the thread runs changes nothing and returns 0. Without the capture
    // option no thread is made and capturing() stays false.
    if (thread_.joinable() || !options_.capture) return 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A stop leaves stop_ true, so it is cleared before the new thread runs; otherwise
        // captureLoop would end at once.
        stop_ = false;
    }
    capturing_ = true;
    thread_ = std::thread(&FakeVideoDevice::captureLoop, this);
    return 0;
}

int FakeVideoDevice::stopCapture() {
    log_->add("device.stopCapture");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that the capture thread cannot test its wait condition, miss the
        // change and then sleep through the notify.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    capturing_ = false;
    return 0;
}

int FakeVideoDevice::queueBuffer(Buffer* buffer) {
    if (std::find(buffers_.begin(), buffers_.end(), buffer) == buffers_.end()) {
        LOG(ERROR) << "Buffer not allocated " << (buffer ? buffer->toString() : "null");
        return 22;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(buffer);
    }
    ++queued_;
    wake_.notify_all();
    return 0;
}

int FakeVideoDevice::allocateBuffers(uint32_t count, std::vector<Buffer*>* buffers,
                                     int32_t alignment) {
    if (!buffers) return 22;
    if (!buffers_.empty()) {
        LOG(ERROR) << "Buffers already allocated";
        return 22;
    }
    alignment_ = alignment;
    for (uint32_t i = 0; i < count; ++i) {
        // Buffers start without memory, named in0, in1 and so on; fill attaches an image each time
        // one is used, with the alignment kept above.
        buffers_.push_back(new Buffer(nullptr, 0, 0, 1, "in" + std::to_string(i)));
        buffers->push_back(buffers_.back());
    }
    return 0;
}

std::vector<Stream::StreamInfo*> FakeVideoDevice::getStreamInfos() { return streamInfos_; }

int FakeVideoDevice::setFormat(const Stream::PixelFormat& format, const Size& size) {
    log_->add("device.setFormat");
    std::lock_guard<std::mutex> lock(mutex_);
    format_ = format;
    size_ = size;
    return 0;
}

Stream::PixelFormat FakeVideoDevice::format() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return format_;
}

int FakeVideoDevice::getDefectivePixels(std::vector<std::pair<int32_t, int32_t>>* pixels) {
    if (pixels)
        pixels->insert(pixels->end(), options_.defectivePixels.begin(),
                       options_.defectivePixels.end());
    return options_.defectivePixelsResult;
}

// Goes on after a failing control: with the first id in failingControlIds and the second not, the
// result is 22 but the second value is still stored. A bool is stored as 0.0 or 1.0; a control of
// a type not tried below is logged but leaves no value.
int FakeVideoDevice::setControls(const std::vector<IControlId*>& controls) {
    int result = 0;
    for (IControlId* control : controls) {
        if (!control) continue;
        log_->add("device.setControl " + std::to_string(control->id));
        if (options_.failingControlIds.count(control->id)) {
            result = 22;
            continue;
        }
        std::optional<double> value;
        if (auto* c = controlAs<bool>(control)) value = c->value;
        else if (auto* c = controlAs<int>(control)) value = c->value;
        else if (auto* c = controlAs<unsigned int>(control)) value = c->value;
        else if (auto* c = controlAs<unsigned char>(control)) value = c->value;
        else if (auto* c = controlAs<double>(control)) value = c->value;
        std::lock_guard<std::mutex> lock(mutex_);
        if (value) controlValues_[control->id] = *value;
        if (value && control->id == CTRL_ID_EXPOSURE) {
            exposure_ = *value;
            exposures_.push_back(*value);
        }
    }
    return result;
}

std::map<int32_t, double> FakeVideoDevice::controlValues() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return controlValues_;
}

std::vector<double> FakeVideoDevice::exposures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exposures_;
}

// An exposure never set reads 0.0. Other ids return 0 with their value left as it was.
int FakeVideoDevice::getControl(IControlId* control) {
    if (!control || options_.failingControlIds.count(control->id)) return 22;
    if (auto* exposure = controlAs<double>(control); exposure && control->id == CTRL_ID_EXPOSURE) {
        std::lock_guard<std::mutex> lock(mutex_);
        exposure->value = exposure_;
    }
    if (auto* text = controlAs<std::string>(control); text && control->id == CTRL_ID_CAPTURE_FAILURE)
        text->value = options_.captureFailure ? options_.captureFailure() : std::string();
    return 0;
}

void FakeVideoDevice::captureLoop() {
    for (;;) {
        Buffer* buffer = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // Tested before a buffer is taken, so a stop leaves the queue whole for the next
            // start.
            if (stop_) break;
            buffer = queue_.front();
            queue_.pop_front();
        }
        fill(buffer);
        IPPInterface* processing = getProcessing();
        if (!processing) {
            pending_.push_back(buffer);
            uint32_t group = options_.groupSize;
            if (group == 0) {
                Stream::PixelFormat f = format();
                // A format with frame 2 and subframe 4 gives groups of 8; a zero product counts as
                // 1.
                group = std::max(1u, unsigned(f.frame) * unsigned(f.subframe));
            }
            if (pending_.size() >= group) emitPending();
        } else {
            IPPInterface::BufferEvent event;
            processing->checkFrameStatus(buffer, event);
            switch (event.event) {
            case IPPInterface::BufferEvent::SEQUENCE_START:
            case IPPInterface::BufferEvent::IN_SEQUENCE:
                pending_.push_back(buffer);
                break;
            case IPPInterface::BufferEvent::SEQUENCE_COMPLETE:
                pending_.push_back(buffer);
                emitPending();
                break;
            // This buffer opens a new sequence, so the unfinished one goes back to the queue and
            // only this buffer stays pending.
            case IPPInterface::BufferEvent::RESTART:
                for (Buffer* b : pending_) giveBack(b);
                pending_.assign(1, buffer);
                break;
            default:  // out of sequence
                giveBack(buffer);
                for (Buffer* b : pending_) giveBack(b);
                pending_.clear();
                break;
            }
        }
        if (options_.framePeriod.count() > 0) {
            // The wait ends early on stop_, so stopCapture does not have to sit out a long
            // framePeriod.
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, options_.framePeriod, [this] { return stop_; });
        }
    }
    // A group cut short by the stop never reaches the pipeline.
    for (Buffer* b : pending_) giveBack(b);
    pending_.clear();
}

// The old pointer is overwritten without being freed: either giveBack has freed it already or the
// receiver of the emitted list owns it.
void FakeVideoDevice::fill(Buffer* buffer) {
    const uint64_t alignment = alignment_ > 0 ? uint64_t(alignment_) : 64;
    if (options_.frameSource) {
        buffer->flags = 1;
        buffer->metadata.reset();
        options_.frameSource(*buffer, alignment);
        ++filledCount_;
        return;
    }
    void* memory = alignedAlloc(uint64_t(options_.frameBytes), alignment);
    CHECK(memory) << "no memory for a fake frame";
    // Each frame gets its own byte value, so a test can tell frames apart.
    std::memset(memory, int(filledCount_++ & 0xff), size_t(options_.frameBytes));
    buffer->buffer = memory;
    buffer->offset = 0;
    buffer->size = options_.frameBytes;
    buffer->flags = 1;
    buffer->metadata.reset();
}

// Needs no notify: the capture thread, which waits for queue_, is also the one that calls this,
// and it tests the queue again before it sleeps.
void FakeVideoDevice::giveBack(Buffer* buffer) {
    alignedFree(buffer->buffer);
    buffer->buffer = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(buffer);
}

void FakeVideoDevice::emitPending() {
    std::vector<Buffer*> group;
    // pending_ is emptied before the emit, and mutex_ is not held here, so a receiver may call
    // queueBuffer from its slot without a deadlock.
    group.swap(pending_);
    ++emitted_;
    bufferReady.emit(group);
}

}  // namespace TofTesting

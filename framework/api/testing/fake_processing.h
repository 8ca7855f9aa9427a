// A processing back end without OpenCL: checkFrameStatus walks through the
// configured input format's sequence (or scripted events) and attaches
// metadata; each queued raw frame that completes its sequence gives one
// result, which fills lent output buffers of every configured output stream
// once they are there (one per frequency for the in-phase and quadrature
// formats, else one); the worker thread emits them in that order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call_log.h"
#include "ipp_interface.h"
#include "smia_status_parser.h"

namespace TofTesting {

struct FakeProcessingOptions {
    int configureResult = 0;
    int startResult = 0;   // non-zero: startCapture returns it and starts nothing
    int32_t alignment = 64;  // property 0 of the input description
    // Classify raw frames by their status lines as the processing does (a
    // RAW12 input): events and metadata, with the library's record under
    // "metadata", come from the frames themselves.
    bool decodeStatusLines = false;
    std::vector<HardwareAccelerator> accelerators = {
        HardwareAccelerator("Fake vendor", "Fake device", true)};
    // Calls seen ("processing.configure", "processing.startCapture",
    // "processing.stopCapture", "processing.destroyed"); made when not given.
    std::shared_ptr<CallLog> log;
    // Called on the worker thread for each delivered output (stream name,
    // buffer) once its memory is zeroed and its metadata set, before the
    // list is emitted: tests give outputs contents and metadata of their own.
    std::function<void(const std::string& stream, Buffer& buffer)> onDeliver;
};

// Output image memory belongs to the receiver of bufferReady (free it with
// QX77R4IppOpencl::alignedFree). The destructor ends a running worker after
// the frames queued before it.
class FakeProcessing : public TofFramework::IPPInterface {
public:
    static const std::vector<std::string>& outputNames();  // in the order of the descriptions

    explicit FakeProcessing(FakeProcessingOptions options = {});
    ~FakeProcessing() override;

    int configure(const TofFramework::ProcessingConfiguration& config) override;
    int startCapture() override;
    int stopCapture() override;
    int allocateBuffers(std::string streamName, int32_t count,
                        std::vector<Buffer*>* buffers) override;
    int checkFrameStatus(Buffer* buffer, BufferEvent& event) override;
    int queueFrame(Buffer* buffer, std::function<void()> done,
                   std::function<void(int32_t)> error) override;
    int queueBuffer(std::string streamName, Buffer* buffer) override;
    std::vector<HardwareAccelerator> getHardwareAccelerators() override;
    int setHardwareAccelerator(HardwareAccelerator accelerator) override;
    sigslot::signal<std::vector<Buffer*>>& bufferReady() override { return bufferReady_; }
    std::vector<TofFramework::Stream::StreamInfo*> getInputStreamInfos() override;
    std::vector<TofFramework::Stream::StreamInfo*> getOutputStreamInfos() override;
    int getControl(IControlId& control) override;
    int setControl(const IControlId& control) override;

    // The next checkFrameStatus calls return these events, before the
    // regular sequence (or the status lines) goes on.
    void scriptEvents(std::vector<int32_t> events);
    // The next processed frame calls its error callback with the code.
    void failNextFrame(int32_t code);
    // While stalled, queued frames wait (a stop still processes them).
    void setStalled(bool stalled);

    CallLog& log() { return *log_; }
    TofFramework::ProcessingConfiguration lastConfiguration() const;
    int queuedFrames() const { return queuedFrames_.load(); }
    int processedFrames() const { return processedFrames_.load(); }
    int emittedLists() const { return emitted_.load(); }

private:
    struct Job {
        std::optional<BufferMetadata> metadata;  // taken when queued: the buffer may be refilled
        std::function<void()> done;
        std::function<void(int32_t)> error;
    };
    void workerLoop();
    void endWorker();  // after the frames queued before it
    void process(Job& job);
    // With decodeStatusLines; mutex held.
    void decodeStatusLine(Buffer* buffer, BufferEvent& event);
    static size_t buffersPerResult(const TofFramework::Stream::StreamFormatInfo& output);
    bool deliverable() const;  // mutex held
    void deliver(const std::vector<Buffer*>& outputs, const std::vector<Size>& sizes,
                 const std::vector<std::string>& names, const BufferMetadata& metadata);

    FakeProcessingOptions options_;
    std::shared_ptr<CallLog> log_;
    TofFramework::Stream::StreamInfo input_;
    std::vector<TofFramework::Stream::StreamInfo> outputs_;
    sigslot::signal<std::vector<Buffer*>> bufferReady_;

    mutable std::mutex mutex_;  // everything below
    std::condition_variable wake_;
    TofFramework::ProcessingConfiguration config_;
    std::deque<int32_t> scripted_;
    uint32_t position_ = 0;  // place of the next raw buffer in its sequence
    uint16_t frameCounter_ = 0;
    std::unique_ptr<StatusLineDecoder> decoder_;  // with decodeStatusLines, once configured
    SubFrameSequenceState sequence_;
    std::optional<int32_t> failNext_;
    bool stalled_ = false;
    bool exit_ = false;
    std::deque<Job> jobs_;
    std::deque<BufferMetadata> results_;  // processed depth frames waiting for output buffers
    std::map<std::string, std::vector<Buffer*>> allocated_;  // owned
    std::map<std::string, std::deque<Buffer*>> lent_;
    int32_t processingControl_ = 5;

    std::thread worker_;
    std::atomic<int> queuedFrames_{0};
    std::atomic<int> processedFrames_{0};
    std::atomic<int> emitted_{0};
};

}  // namespace TofTesting

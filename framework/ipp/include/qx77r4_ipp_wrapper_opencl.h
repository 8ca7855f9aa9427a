// The OpenCL depth-processing library behind the framework's processing
// interface: stream descriptions, configuration, output buffers and a worker
// thread that runs the library on the raw frames.
//
// Threads: configuration, buffers and controls from the configuring thread;
// checkFrameStatus and queueFrame from one producing thread; done, error and
// bufferReady receivers run on the worker thread "OpenclDepthWorker" and must
// not call stopCapture or destroy the adapter.
//
// Memory: the adapter owns the Buffer objects that allocateBuffers makes.
// The image memory of a delivered buffer (alignedAlloc) passes to the
// receiver of bufferReady, which frees it with alignedFree. Raw memory stays
// the caller's; done says the library no longer reads it. Every frame that
// queueFrame accepted gets its done callback exactly once, also when it is
// never processed (posted behind a stop, or left at destruction).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "abstract_worker.h"
#include "ipp_config.h"
#include "ipp_interface.h"

class IppOpencl;

namespace TofFramework {

class QX77R4IppWrapperOpencl : public IPPInterface, public AbstractWorker {
public:
    QX77R4IppWrapperOpencl();
    ~QX77R4IppWrapperOpencl() override;

    // 0, 22 when refused (nothing changes then), -1 when the per-pixel map
    // cannot be allocated, else the library's code. Only a configuration the
    // library accepted is stored.
    int configure(const ProcessingConfiguration& config) override;
    // 0, or -1 when no worker thread can be started.
    int startCapture() override;
    int stopCapture() override;
    int allocateBuffers(std::string streamName, int32_t count,
                        std::vector<Buffer*>* buffers) override;
    int checkFrameStatus(Buffer* buffer, BufferEvent& event) override;
    // 22 for a buffer without the metadata of checkFrameStatus, -1 when the
    // result memory cannot be allocated: nothing is posted then.
    int queueFrame(Buffer* buffer, std::function<void()> done,
                   std::function<void(int32_t)> error) override;
    int queueBuffer(std::string streamName, Buffer* buffer) override;
    std::vector<HardwareAccelerator> getHardwareAccelerators() override;
    int setHardwareAccelerator(HardwareAccelerator accelerator) override;
    sigslot::signal<std::vector<Buffer*>>& bufferReady() override { return bufferReady_; }
    std::vector<Stream::StreamInfo*> getInputStreamInfos() override;
    std::vector<Stream::StreamInfo*> getOutputStreamInfos() override;
    int getControl(IControlId& control) override;
    int setControl(const IControlId& control) override;

    int processMessage(WorkerMessage* message) override;

protected:
    void discardMessage(WorkerMessage& message) override;

private:
    using ResultFrames = std::vector<QX77R4IppOpencl::Frame>;

    // Alignment for memory handed to the library: the device's value as it
    // reports it, or alignedAlloc's own 64 without a device.
    uint64_t allocationAlignment() const;
    bool makeResultFrames(ResultFrames& frames) const;
    ResultFrames takeOutputSet(int32_t outputSetId);  // empty when there is none
    void dropOutputSet(int32_t outputSetId);
    void deliver(int32_t outputSetId, const std::function<void(int32_t)>& error);
    void copyMetadata(const QX77R4IppOpencl::Frame& frame, Buffer* buffer) const;

    std::unique_ptr<IppOpencl> ipp_;
    std::mutex processingMutex_;  // outputFrames_
    Control<int> processingControl_{CTRL_ID_PROCESSING, 5};
    sigslot::signal<std::vector<Buffer*>> bufferReady_;

    // As the library accepted them; read by the frame path while frames flow.
    ProcessingConfiguration config_;
    std::vector<QX77R4IppOpencl::StreamFormat> libraryOutputs_;
    std::map<std::string, Stream::StreamFormatInfo> configuredOutputs_;  // only grows

    std::mutex listMutex_;  // allocated_
    std::map<std::string, std::vector<std::unique_ptr<Buffer>>> allocated_;
    std::mutex queueMutex_;  // outputQueues_
    std::map<std::string, std::deque<Buffer*>> outputQueues_;

    // Result frames of each depth frame by output-set id. Each list keeps its
    // place while the library holds on to its memory across sub-frames.
    std::map<int32_t, ResultFrames> outputFrames_;
    int32_t outputSetId_ = 0;  // only the thread that calls queueFrame

    Stream::StreamInfo input_;
    std::vector<Stream::StreamInfo> outputs_;
};

}  // namespace TofFramework

// The image-processing back end: turns raw sensor buffers into output images.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "buffer.h"
#include "controls.h"
#include "hardware_accelerator.h"
#include "object.h"
#include "processing_configuration.h"
#include "sigslot.h"
#include "stream.h"

namespace TofFramework {

class IPPInterface {
public:
    // Where a raw buffer stands in its depth-frame sequence.
    class BufferEvent : public Object {
    public:
        static constexpr int32_t SEQUENCE_START = 0;
        static constexpr int32_t IN_SEQUENCE = 1;
        static constexpr int32_t SEQUENCE_COMPLETE = 2;  // the group is now complete
        static constexpr int32_t RESTART = -2;  // group so far discarded, this buffer starts anew
        static constexpr int32_t OUT_OF_SEQUENCE = -1;  // this buffer and the group discarded

        int32_t event = 0;

        BufferEvent() = default;
        explicit BufferEvent(int32_t event) : event(event) {}
        std::string toString() const override;
    };

    IPPInterface() = default;
    IPPInterface(const IPPInterface&) = delete;
    IPPInterface& operator=(const IPPInterface&) = delete;
    virtual ~IPPInterface() = default;

    // 22 for a configuration it cannot take.
    virtual int configure(const ProcessingConfiguration& config) = 0;
    // Starts and stops the processing worker.
    virtual int startCapture() = 0;
    virtual int stopCapture() = 0;
    // Creates count output buffers of one output stream, owned by the back end.
    virtual int allocateBuffers(std::string streamName, int32_t count,
                                std::vector<Buffer*>* buffers) = 0;
    // Reads the frame's status line, attaches BufferMetadata and sets the event.
    virtual int checkFrameStatus(Buffer* buffer, BufferEvent& event) = 0;
    // Queues a raw frame; done runs on the worker once the raw memory is no
    // longer needed, error when processing fails.
    virtual int queueFrame(Buffer* buffer, std::function<void()> done,
                           std::function<void(int32_t)> error) = 0;
    // Lends one output buffer of the stream back (22 when not one of its own).
    virtual int queueBuffer(std::string streamName, Buffer* buffer) = 0;
    virtual std::vector<HardwareAccelerator> getHardwareAccelerators() = 0;
    virtual int setHardwareAccelerator(HardwareAccelerator accelerator) = 0;
    // Emits the filled output buffers of one depth frame.
    virtual sigslot::signal<std::vector<Buffer*>>& bufferReady() = 0;
    // The first input description's property 0 is the byte alignment of raw memory.
    virtual std::vector<Stream::StreamInfo*> getInputStreamInfos() = 0;
    virtual std::vector<Stream::StreamInfo*> getOutputStreamInfos() = 0;
    // Fill and store the value of CTRL_ID_PROCESSING; other ids are ignored.
    virtual int getControl(IControlId& control) = 0;
    virtual int setControl(const IControlId& control) = 0;
};

}  // namespace TofFramework

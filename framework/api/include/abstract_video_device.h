// The camera device: produces raw sensor buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "buffer.h"
#include "controls.h"
#include "sigslot.h"
#include "size.h"
#include "stream.h"

namespace TofFramework {

class IPPInterface;

class AbstractVideoDevice {
public:
    AbstractVideoDevice() = default;
    AbstractVideoDevice(const AbstractVideoDevice&) = delete;
    AbstractVideoDevice& operator=(const AbstractVideoDevice&) = delete;
    // Deletes the buffers the device allocated. Capture must be stopped and
    // the device closed first.
    virtual ~AbstractVideoDevice();

    // Non-zero makes the pipeline handler's constructor fail.
    virtual int open() = 0;
    // Releases the hardware; called once by the handler's destructor.
    virtual int close() = 0;
    // After success the device emits bufferReady.
    virtual int startCapture() = 0;
    // Nothing is emitted after it returns. The handler also calls it before it
    // closes a device whose start it saw, so it must return when no capture runs.
    virtual int stopCapture() = 0;
    // Lends one of the device's own buffers back for filling (22 for another).
    virtual int queueBuffer(Buffer* buffer) = 0;
    // Creates count buffers owned by the device and appends them to the list.
    virtual int allocateBuffers(uint32_t count, std::vector<Buffer*>* buffers,
                                int32_t alignment) = 0;
    // Owned by the device; the handler uses the first and the one named "Sensor".
    virtual std::vector<Stream::StreamInfo*> getStreamInfos() = 0;
    virtual int setFormat(const Stream::PixelFormat& format, const Size& size) = 0;
    // Non-zero fails the configuration.
    virtual int getDefectivePixels(std::vector<std::pair<int32_t, int32_t>>* pixels) = 0;
    virtual int setControls(const std::vector<IControlId*>& controls) = 0;
    // Writes the control's value.
    virtual int getControl(IControlId* control) = 0;

    // The processing asked for the status of every raw buffer; set by the
    // handler's configuration, read on the device's own threads.
    void setProcessing(IPPInterface* processing) { processing_.store(processing); }
    IPPInterface* getProcessing() const { return processing_.load(); }

    // Each complete group of filled raw buffers (all sub-frames of one depth
    // frame, in capture order).
    sigslot::signal<std::vector<Buffer*>> bufferReady;

protected:
    std::vector<Buffer*> buffers_;  // allocated by this device, owned
    Stream::PixelFormat format_;     // set by setFormat
    Size size_;
    int32_t alignment_ = 0;  // byte alignment of raw image memory

private:
    std::atomic<IPPInterface*> processing_{nullptr};
};

}  // namespace TofFramework

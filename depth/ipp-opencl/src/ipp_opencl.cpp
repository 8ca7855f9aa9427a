#include "ipp_opencl.h"

#include "opencl_handler.h"

using namespace QX77R4IppOpencl;

IppOpencl::IppOpencl() = default;
IppOpencl::~IppOpencl() = default;

void IppOpencl::create() { handler_ = std::make_unique<OpenclHandler>(); }

int IppOpencl::init() {
    if (!handler_) create();
    return handler_->init();
}

std::string IppOpencl::initFailure() const { return handler_ ? handler_->initFailure() : std::string(); }

int32_t IppOpencl::getMemoryAlignment() const {
    if (!handler_ || !handler_->ready() || !handler_->selectedDevice()) return 0;
    return static_cast<int32_t>(handler_->selectedDevice()->memBaseAddrAlign);
}

std::vector<HardwareAccelerator> IppOpencl::getHardwareAccelerators() const {
    std::vector<HardwareAccelerator> list;
    if (!handler_) return list;
    const OpenclDevice* selected = handler_->selectedDevice();
    for (const OpenclDevice& d : handler_->listDevices())
        list.emplace_back(d.vendor, d.name, selected && d.deviceId == selected->deviceId);
    return list;
}

int IppOpencl::configure(const IppConfig& config) {
    if (!handler_) create();
    return handler_->configure(config);
}

int IppOpencl::setHardwareAccelerator(HardwareAccelerator accelerator) {
    if (!handler_) return 22;
    for (const OpenclDevice& d : handler_->listDevices())
        if (d.vendor == accelerator.vendor && d.name == accelerator.name)
            return handler_->selectDevice(d);
    return 22;
}

int IppOpencl::parseStatusLine(Frame& frame, FrameEvent& event) {
    if (!handler_) return 22;
    return handler_->parseStatusLine(frame, event);
}

int IppOpencl::process(Frame& raw, std::vector<Frame>& outputs, int32_t outputSetId) {
    if (!handler_) create();
    std::vector<Frame*> frames;
    frames.reserve(outputs.size());
    for (Frame& f : outputs) frames.push_back(&f);
    return handler_->processFrame(raw, frames, outputSetId);
}

int IppOpencl::release() {
    if (handler_) handler_->release();
    return 0;
}

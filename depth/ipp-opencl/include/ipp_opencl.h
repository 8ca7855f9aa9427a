// Depth-processing library: the facade over one OpenCL working object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "aligned_memory.h"
#include "ipp_config.h"
#include "ipp_types.h"

namespace QX77R4IppOpencl {
class OpenclHandler;
}

class IppOpencl {
public:
    IppOpencl();
    ~IppOpencl();  // makes no OpenCL call: release() comes first
    IppOpencl(const IppOpencl&) = delete;
    IppOpencl& operator=(const IppOpencl&) = delete;

    void create();
    int init();
    // Why the last init failed ("" after a success or before any init): a
    // program file or key that cannot be read, or the OpenCL run time's failure.
    std::string initFailure() const;
    // The selected device's base address alignment as reported (bits); 0
    // when no device is selected.
    int32_t getMemoryAlignment() const;
    std::vector<QX77R4IppOpencl::HardwareAccelerator> getHardwareAccelerators() const;
    int configure(const QX77R4IppOpencl::IppConfig& config);
    int setHardwareAccelerator(QX77R4IppOpencl::HardwareAccelerator accelerator);
    int parseStatusLine(QX77R4IppOpencl::Frame& frame, QX77R4IppOpencl::FrameEvent& event);
    int process(QX77R4IppOpencl::Frame& raw, std::vector<QX77R4IppOpencl::Frame>& outputs,
                int32_t outputSetId);
    int release();

private:
    std::unique_ptr<QX77R4IppOpencl::OpenclHandler> handler_;
};

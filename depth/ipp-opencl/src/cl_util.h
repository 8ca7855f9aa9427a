// Small OpenCL helpers shared by the library and the program-file build tool.
#pragma once

#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl.h>

#include <cstdint>
#include <string>

namespace QX77R4IppOpencl {

std::string clErrorName(int32_t code);

// Image format of the image-sized slots: one float channel, CL_DEPTH where the
// context supports it, else CL_R. False when neither is supported.
bool chooseImageFormat(cl_context context, cl_image_format& format);

// A device's text property; empty when the query fails.
std::string deviceText(cl_device_id device, cl_device_info param, cl_int* error = nullptr);

// The folder of the running program.
std::string executableFolder();

}  // namespace QX77R4IppOpencl

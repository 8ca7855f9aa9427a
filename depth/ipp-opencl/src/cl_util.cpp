#include "cl_util.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

namespace QX77R4IppOpencl {

std::string clErrorName(int32_t code) {
    static const char* const base[] = {
        "CL_SUCCESS", "CL_DEVICE_NOT_FOUND", "CL_DEVICE_NOT_AVAILABLE", "CL_COMPILER_NOT_AVAILABLE",
        "CL_MEM_OBJECT_ALLOCATION_FAILURE", "CL_OUT_OF_RESOURCES", "CL_OUT_OF_HOST_MEMORY",
        "CL_PROFILING_INFO_NOT_AVAILABLE", "CL_MEM_COPY_OVERLAP", "CL_IMAGE_FORMAT_MISMATCH",
        "CL_IMAGE_FORMAT_NOT_SUPPORTED", "CL_BUILD_PROGRAM_FAILURE", "CL_MAP_FAILURE",
        "CL_MISALIGNED_SUB_BUFFER_OFFSET", "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST",
        "CL_COMPILE_PROGRAM_FAILURE", "CL_LINKER_NOT_AVAILABLE", "CL_LINK_PROGRAM_FAILURE",
        "CL_DEVICE_PARTITION_FAILED", "CL_KERNEL_ARG_INFO_NOT_AVAILABLE"};
    static const char* const invalid[] = {
        "CL_INVALID_VALUE", "CL_INVALID_DEVICE_TYPE", "CL_INVALID_PLATFORM", "CL_INVALID_DEVICE",
        "CL_INVALID_CONTEXT", "CL_INVALID_QUEUE_PROPERTIES", "CL_INVALID_COMMAND_QUEUE",
        "CL_INVALID_HOST_PTR", "CL_INVALID_MEM_OBJECT", "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR",
        "CL_INVALID_IMAGE_SIZE", "CL_INVALID_SAMPLER", "CL_INVALID_BINARY", "CL_INVALID_BUILD_OPTIONS",
        "CL_INVALID_PROGRAM", "CL_INVALID_PROGRAM_EXECUTABLE", "CL_INVALID_KERNEL_NAME",
        "CL_INVALID_KERNEL_DEFINITION", "CL_INVALID_KERNEL", "CL_INVALID_ARG_INDEX",
        "CL_INVALID_ARG_VALUE", "CL_INVALID_ARG_SIZE", "CL_INVALID_KERNEL_ARGS",
        "CL_INVALID_WORK_DIMENSION", "CL_INVALID_WORK_GROUP_SIZE", "CL_INVALID_WORK_ITEM_SIZE",
        "CL_INVALID_GLOBAL_OFFSET", "CL_INVALID_EVENT_WAIT_LIST", "CL_INVALID_EVENT",
        "CL_INVALID_OPERATION", "CL_INVALID_GL_OBJECT", "CL_INVALID_BUFFER_SIZE",
        "CL_INVALID_MIP_LEVEL", "CL_INVALID_GLOBAL_WORK_SIZE", "CL_INVALID_PROPERTY",
        "CL_INVALID_IMAGE_DESCRIPTOR", "CL_INVALID_COMPILER_OPTIONS", "CL_INVALID_LINKER_OPTIONS",
        "CL_INVALID_DEVICE_PARTITION_COUNT"};
    static const char* const khr[] = {
        "CL_INVALID_GL_SHAREGROUP_REFERENCE_KHR", "CL_PLATFORM_NOT_FOUND_KHR",
        "CL_INVALID_D3D10_DEVICE_KHR", "CL_INVALID_D3D10_RESOURCE_KHR",
        "CL_D3D10_RESOURCE_ALREADY_ACQUIRED_KHR", "CL_D3D10_RESOURCE_NOT_ACQUIRED_KHR"};
    if (code <= 0 && code >= -19) return base[-code];
    if (code <= -30 && code >= -68) return invalid[-30 - code];
    if (code <= -1000 && code >= -1005) return khr[-1000 - code];
    return "Unknown OpenCL error";
}

bool chooseImageFormat(cl_context context, cl_image_format& format) {
    cl_uint count = 0;
    if (clGetSupportedImageFormats(context, CL_MEM_READ_WRITE, CL_MEM_OBJECT_IMAGE2D, 0, nullptr,
                                   &count) != CL_SUCCESS || count == 0)
        return false;
    std::vector<cl_image_format> formats(count);
    if (clGetSupportedImageFormats(context, CL_MEM_READ_WRITE, CL_MEM_OBJECT_IMAGE2D, count,
                                   formats.data(), nullptr) != CL_SUCCESS)
        return false;
    for (cl_channel_order order : {cl_channel_order(CL_DEPTH), cl_channel_order(CL_R)})
        for (const cl_image_format& f : formats)
            if (f.image_channel_order == order && f.image_channel_data_type == CL_FLOAT) {
                format = f;
                return true;
            }
    return false;
}

std::string deviceText(cl_device_id device, cl_device_info param, cl_int* error) {
    size_t size = 0;
    cl_int err = clGetDeviceInfo(device, param, 0, nullptr, &size);
    std::string text;
    if (err == CL_SUCCESS && size > 0) {
        text.resize(size);
        err = clGetDeviceInfo(device, param, size, &text[0], nullptr);
        text.resize(err == CL_SUCCESS ? text.find('\0') == std::string::npos ? size : text.find('\0')
                                      : 0);
    }
    if (error) *error = err;
    return text;
}

std::string executableFolder() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace QX77R4IppOpencl

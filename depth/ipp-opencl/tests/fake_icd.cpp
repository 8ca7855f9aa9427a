// A stand-in OpenCL driver for the device-listing tests: one platform without
// devices, and one whose only device (a GPU) fails a property query.
#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl.h>
#include <CL/cl_ext.h>
#include <CL/cl_icd.h>

#include <cstring>

// Poses as an installable OpenCL driver, so that device listing can be tested against awkward
// platforms without hardware. The ICD loader finds clIcdGetPlatformIDsKHR through
// clGetExtensionFunctionAddress; that call fills the shared dispatch table and hands out the two
// platforms. Later calls on a platform or device go through the table pointer in its handle to
// platformInfo, deviceIds or deviceInfo.
struct _cl_platform_id {
    cl_icd_dispatch* dispatch;
};
struct _cl_device_id {
    // The loader reads the table pointer from the start of a handle, so it must stay the first
    // member.
    cl_icd_dispatch* dispatch;
};

namespace {

// Static storage starts zeroed, so entry points that are not filled in below stay null.
cl_icd_dispatch table;
_cl_platform_id noDevices{&table};
_cl_platform_id brokenDevice{&table};
_cl_device_id device{&table};

// Follows OpenCL's two-step query: a null value asks for the size alone. The length counts the
// terminator, so "FAKE" needs 5 bytes and a buffer of 4 is refused.
cl_int answer(const char* text, size_t size, void* value, size_t* sizeRet) {
    const size_t length = std::strlen(text) + 1;
    if (value && size < length) return CL_INVALID_VALUE;
    if (value) std::memcpy(value, text, length);
    if (sizeRet) *sizeRet = length;
    return CL_SUCCESS;
}

cl_int CL_API_CALL platformInfo(cl_platform_id, cl_platform_info param, size_t size, void* value,
                                size_t* sizeRet) {
    switch (param) {
    case CL_PLATFORM_EXTENSIONS: return answer("cl_khr_icd", size, value, sizeRet);
    case CL_PLATFORM_ICD_SUFFIX_KHR: return answer("FAKE", size, value, sizeRet);
    case CL_PLATFORM_VERSION: return answer("OpenCL 1.2 fake", size, value, sizeRet);
    case CL_PLATFORM_NAME: return answer("fake platform", size, value, sizeRet);
    case CL_PLATFORM_VENDOR: return answer("fake vendor", size, value, sizeRet);
    case CL_PLATFORM_PROFILE: return answer("FULL_PROFILE", size, value, sizeRet);
    default: return CL_INVALID_VALUE;
    }
}

cl_int CL_API_CALL deviceIds(cl_platform_id platform, cl_device_type, cl_uint entries,
                             cl_device_id* devices, cl_uint* count) {
    if (platform == &noDevices) return CL_DEVICE_NOT_FOUND;
    // The requested device type is ignored; a null list with a count pointer just asks how many
    // there are.
    if (devices && entries > 0) devices[0] = &device;
    if (count) *count = 1;
    return CL_SUCCESS;
}

cl_int CL_API_CALL deviceInfo(cl_device_id, cl_device_info param, size_t size, void* value,
                              size_t* sizeRet) {
    switch (param) {
    case CL_DEVICE_NAME: return answer("fake-broken", size, value, sizeRet);
    case CL_DEVICE_VENDOR: return answer("fake vendor", size, value, sizeRet);
    case CL_DEVICE_EXTENSIONS:
    case CL_DEVICE_PROFILE:
    case CL_DRIVER_VERSION: return answer("", size, value, sizeRet);
    // The one query that fails, while name, vendor and type still succeed.
    case CL_DEVICE_MAX_COMPUTE_UNITS: return CL_OUT_OF_RESOURCES;
    case CL_DEVICE_TYPE:
        if (value && size >= sizeof(cl_device_type)) *static_cast<cl_device_type*>(value) = CL_DEVICE_TYPE_GPU;
        if (sizeRet) *sizeRet = sizeof(cl_device_type);
        return CL_SUCCESS;
    default:
        // Other properties read as zeros of whatever size the caller offers.
        if (value) std::memset(value, 0, size);
        if (sizeRet) *sizeRet = size;
        return CL_SUCCESS;
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) cl_int CL_API_CALL
clIcdGetPlatformIDsKHR(cl_uint entries, cl_platform_id* platforms, cl_uint* count) {
    table.clGetPlatformInfo = platformInfo;
    table.clGetDeviceIDs = deviceIds;
    table.clGetDeviceInfo = deviceInfo;
    // Writes no more handles than the caller has room for, but reports both, so a first call can
    // ask for the count alone.
    if (platforms && entries >= 1) platforms[0] = &noDevices;
    if (platforms && entries >= 2) platforms[1] = &brokenDevice;
    if (count) *count = 2;
    return CL_SUCCESS;
}

__attribute__((visibility("default"))) void* CL_API_CALL
clGetExtensionFunctionAddress(const char* name) {
    if (std::strcmp(name, "clIcdGetPlatformIDsKHR") == 0)
        return reinterpret_cast<void*>(&clIcdGetPlatformIDsKHR);
    return nullptr;
}

__attribute__((visibility("default"))) cl_int CL_API_CALL
clGetPlatformInfo(cl_platform_id platform, cl_platform_info param, size_t size, void* value,
                  size_t* sizeRet) {
    // Serves callers that look the function up by its exported name; the answers equal those given
    // through the table.
    return platformInfo(platform, param, size, value, sizeRet);
}
}

/*
 * Brings up an OpenCL device for the depth processing and holds what its kernels need: context,
 * program, queue, kernels and numbered memory slots. init lists the platforms, picks a device,
 * builds the program and makes the kernels; configure then derives the settings and createMemory
 * fills the slots. The chosen device is a pointer into the stored platform list, so the list must
 * stay unchanged while it is set. selectDevice tears down and rebuilds the same chain on another
 * device, and release drains the queue before memory goes. Steps return 0 or an error code, and
 * ready_ and configured_ record how far the set-up has come.
 */
#include "opencl_handler.h"

#include <CL/cl_ext.h>
#include <glog/logging.h>
#include <unistd.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "aligned_memory.h"
#include "program_file.h"
#include "regular_file.h"
#include "smia_status_parser.h"


namespace QX77R4IppOpencl {

// createKernels looks these names up by kernel number and passes them to clCreateKernel, so their
// order must follow the kernel enumeration and their spelling the functions in the program. An
// entry out of place would bind a valid kernel to the wrong number without any error.
const char* const kKernelNames[kKernelCount] = {
    "cl_unpack_raw12_to_16bits", "cl_bin_substraction_2H_Yinterleaving",
    "cl_bin_substraction_2H_Yinterleaving_invert", "cl_ambient_2H_Yinterleaving",
    "cl_num_denum_2H_Yinterleaving", "cl_calibration", "cl_unit_per_pixel_offset", "cl_binningf",
    "cl_depth", "cl_amplitude", "cl_confidence", "cl_vertical_bruce_3DRAW_2YA_RAW", "cl_defcor",
    "cl_phase_unwrap2", "cl_phase_unwrap3", "cl_radial2Perp_z_corrective",
    "cl_radial2Perp_xyz_corrective_pointcloud", "cl_computeConfidence3bits", "cl_depth16",
    "cl_cast_f32_to_i16", "cl_sum_reduction", "cl_compute_z2Sigma2", "cl_tanof_sigmaIQ",
    "cl_tanof_defcor", "cl_tanof_filter"};

// Indexed by slot number when createBuffer and createImage label a record, so a slot added to the
// enumeration needs its name at the same position here.
const char* const kSlotNames[kSlotCount] = {
    "Defect", "Gaussian", "Quad", "Raw", "Amplitude", "Confidence", "Depth", "Ppixel1", "Ppixel2",
    "Ppixel3", "", "", "", "", "", "", "Ambient", "Stat1", "Stat2", "Depth1", "Depth2", "Depth3",
    "Temp1", "Temp2", "Temp3", "Temp4", "Temp5", "Temp6", "Temp7", "Temp8"};

namespace {

// Radians per millimetre and hertz: 4 pi / c.
constexpr float kPhasePerMmHz = 4.19169074e-11f;

// Library codes for program-file failures, named by clErrorName like any other.
constexpr int kMissingProgramFile = CL_INVALID_PROGRAM;
// Shares its number with an error clCreateProgramWithBinary can return too; the text loadProgram
// puts in failure_ tells the two cases apart.
constexpr int kMissingProgramKey = CL_INVALID_VALUE;
constexpr int kUndecipherableProgram = CL_INVALID_BINARY;
// Returned by configure while ready_ is false, that is before a successful init, after release, or
// after a device change that failed.
constexpr int kNotInitialised = CL_INVALID_CONTEXT;
constexpr int kNotConfigured = CL_INVALID_OPERATION;

// Puts the number before the name in parentheses, so a log line still identifies a code whose name
// says little.
std::string errorText(cl_int code) {
    return std::to_string(code) + "(" + clErrorName(code) + ")";
}

// For properties of a fixed size: T must have the size OpenCL defines for the property, since the
// runtime refuses a destination that is too small. Strings and arrays need a length query first
// and do not go through here.
template <typename T>
cl_int deviceValue(cl_device_id device, cl_device_info param, T& value) {
    // Cleared before the query, so a failure leaves zero and not the value of an earlier property
    // read into the same variable.
    value = T();
    return clGetDeviceInfo(device, param, sizeof(T), &value, nullptr);
}

const char* yesNo(bool v) { return v ? "yes" : "no"; }

// PoCL writes HWLOC_PLUGINS_PATH into the environment when it first lists its
// devices, on the runtime's thread, while other threads may read the
// environment (a window's OpenGL driver, the board libraries): a variable
// added then moves the environment's array and frees the old one under the
// reader. Made as the process loads, before any thread, the variable exists,
// and the runtime's write only replaces its value in place.
[[maybe_unused]] const bool runtimeVariableMade = [] {
    // The final 0 means do not overwrite: a value already set by the user stays, and setenv still
    // returns 0, so the flag is true in both cases.
    return setenv("HWLOC_PLUGINS_PATH", "/dev/null", 0) == 0;
}();

// The processing's priority where the system allows it: that of the camera's
// own threads (the process's high class), above the drawing.
constexpr int kRuntimeNice = -5;

// The OpenCL runtime starts its worker threads when its devices are first
// listed, and they take the name and priority of the thread that lists them:
// that is done once per process by a thread of the processing's own, so the
// kernels run at the processing's priority under a name of their own,
// whichever thread first asks for the devices.
void startRuntimeThreads() {
    // Callers that arrive together wait here until the first has finished, so none goes on to list
    // devices while the runtime is still starting.
    static std::once_flag started;
    std::call_once(started, [] {
        const auto listDevices = [] {
            // Linux limits a thread name to 15 characters and refuses a longer one whole; this one
            // has 14. It must be set before the listing, because new threads inherit it.
            pthread_setname_np(pthread_self(), "opencl-runtime");
            // On Linux a thread id given to PRIO_PROCESS changes that one thread, so the rest of
            // the process keeps its priority. A negative nice value needs permission; when it is
            // refused the listing goes on at the inherited priority.
            if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kRuntimeNice) != 0)
                LOG(ERROR) << "Failed to set the priority of the OpenCL runtime: " << std::strerror(errno);
            cl_platform_id ids[10];
            cl_uint count = 0;
            // Failure is silent here because reportPlatforms makes the same call right afterwards
            // and reports the error.
            if (clGetPlatformIDs(10, ids, &count) != CL_SUCCESS) return;
            for (cl_uint i = 0; i < std::min<cl_uint>(count, 10); ++i) {
                cl_uint devices = 0;
                // Asks for the number of devices without fetching them: the listing itself is what
                // starts the runtime's threads, so neither the count nor the result is used.
                clGetDeviceIDs(ids[i], CL_DEVICE_TYPE_ALL, 0, nullptr, &devices);
            }
        };
        // The join keeps the caller from touching OpenCL before name and priority are settled. If
        // no thread can be created the exception ends here, call_once counts as done, and the
        // listing in reportPlatforms starts the runtime on the caller's thread instead.
        try {
            std::thread(listDevices).join();
        } catch (const std::system_error& e) {
            LOG(ERROR) << "The OpenCL runtime starts on the calling thread: " << e.what();
        }
    });
}

// Queries and logs one device in the order of the device report. Any failing
// query drops the device (the caller goes on with the next one).
cl_int describeDevice(cl_device_id id, cl_platform_id platform, OpenclDevice& d) {
    // Fields of an earlier use are wiped first, so a record never mixes two devices.
    d = OpenclDevice();
    d.deviceId = id;
    d.platformId = platform;
    // Shared by the helpers below, which do nothing once it holds an error. The first failing
    // query therefore skips the remaining ones and its code is what the function returns.
    cl_int err = CL_SUCCESS;
    // The store pointer is null for properties that are logged but not kept.
    auto text = [&](cl_device_info param, const char* label, std::string* store) {
        if (err != CL_SUCCESS) return;
        const std::string value = deviceText(id, param, &err);
        if (err != CL_SUCCESS) return;
        LOG(INFO) << "\t\t\t" << label << value;
        if (store) *store = value;
    };
    // The type of value fixes the query size through deviceValue, so a field must have the type
    // OpenCL defines for its property. The divisor affects the log alone: 8589934592 bytes of
    // global memory appear as 8192 MByte with a divisor of 1 << 20, while the field keeps the
    // bytes.
    auto number = [&](cl_device_info param, const char* label, auto& value, const char* unit,
                      uint64_t divisor) {
        if (err != CL_SUCCESS) return;
        err = deviceValue(id, param, value);
        if (err != CL_SUCCESS) return;
        LOG(INFO) << "\t\t\t" << label << uint64_t(value) / divisor << unit;
    };
    // These four receive properties that are logged and then dropped; a later query overwrites the
    // earlier value.
    cl_bool flag = 0;
    cl_uint u32 = 0;
    cl_ulong u64 = 0;
    size_t sz = 0;
    text(CL_DEVICE_NAME, "CL_DEVICE_NAME: ", &d.name);
    text(CL_DRIVER_VERSION, "CL_DRIVER_VERSION: ", nullptr);
    text(CL_DEVICE_PROFILE, "CL_DEVICE_PROFILE: ", nullptr);
    number(CL_DEVICE_AVAILABLE, "CL_DEVICE_AVAILABLE: ", flag, "", 1);
    number(CL_DEVICE_COMPILER_AVAILABLE, "CL_DEVICE_COMPILER_AVAILABLE: ", flag, "", 1);
    number(CL_DEVICE_LINKER_AVAILABLE, "CL_DEVICE_LINKER_AVAILABLE: ", flag, "", 1);
    text(CL_DEVICE_EXTENSIONS, "CL_DEVICE_EXTENSIONS: ", nullptr);
    text(CL_DEVICE_VENDOR, "CL_DEVICE_VENDOR: ", &d.vendor);
    number(CL_DEVICE_MEM_BASE_ADDR_ALIGN, "CL_DEVICE_MEM_BASE_ADDR_ALIGN: ", d.memBaseAddrAlign, "", 1);
    // Kept because loadProgram passes it to genericProgramName to pick the 32 or 64 bit program
    // file.
    number(CL_DEVICE_ADDRESS_BITS, "CL_DEVICE_ADDRESS_BITS: ", d.addressBits, "", 1);
    if (err == CL_SUCCESS) {
        cl_device_type type = 0;
        err = deviceValue(id, CL_DEVICE_TYPE, type);
        if (err == CL_SUCCESS) {
            // The full bit mask is stored, since chooseDefaultDevice tests single bits of it. The
            // log names the first match in the order GPU, CPU, accelerator, default; an unknown
            // type is logged as an error but does not drop the device.
            d.deviceType = type;
            if (type & CL_DEVICE_TYPE_GPU) LOG(INFO) << "\t\t\tCL_DEVICE_TYPE: CL_DEVICE_TYPE_GPU";
            else if (type & CL_DEVICE_TYPE_CPU) LOG(INFO) << "\t\t\tCL_DEVICE_TYPE: CL_DEVICE_TYPE_CPU";
            else if (type & CL_DEVICE_TYPE_ACCELERATOR)
                LOG(INFO) << "\t\t\tCL_DEVICE_TYPE: CL_DEVICE_TYPE_ACCELERATOR";
            else if (type & CL_DEVICE_TYPE_DEFAULT)
                LOG(INFO) << "\t\t\tCL_DEVICE_TYPE: CL_DEVICE_TYPE_DEFAULT";
            else LOG(ERROR) << "\t\t\tUNKNOWN CL_DEVICE_TYPE: " << type;
        }
    }
    if (err == CL_SUCCESS) {
        cl_device_fp_config fp = 0;
        err = deviceValue(id, CL_DEVICE_DOUBLE_FP_CONFIG, fp);
        if (err == CL_SUCCESS) {
            // One bit per capability, tested separately. A value of 63 is 1+2+4+8+16+32 and logs
            // six times yes and a no for the last line; 0 logs no throughout.
            static const std::pair<cl_device_fp_config, const char*> bits[] = {
                {1, "denorms: "}, {2, "INF and NaN: "}, {4, "round to nearest: "},
                {8, "round to zero: "},
                {16, "round to positive and negative infinity rounding modes: "},
                {32, "IEEE754-2008 fused multiply-add : "},
                {64, "Basic floating-point operations implemented in software: "}};
            LOG(INFO) << "\t\t\tDevice floating-point capabilities: ";
            for (const auto& b : bits) LOG(INFO) << "\t\t\t\t" << b.second << yesNo(fp & b.first);
        }
    }
    number(CL_DEVICE_MAX_COMPUTE_UNITS, "CL_DEVICE_MAX_COMPUTE_UNITS: ", d.maxComputeUnits, "", 1);
    number(CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, "CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS: ",
           d.maxWorkItemDimensions, "", 1);
    if (err == CL_SUCCESS) {
        size_t bytes = 0;
        // The array's length depends on the device, so its size in bytes is asked first. With
        // 8-byte size_t an answer of 24 makes room for 3 entries, which the second call fills.
        err = clGetDeviceInfo(id, CL_DEVICE_MAX_WORK_ITEM_SIZES, 0, nullptr, &bytes);
        if (err == CL_SUCCESS) {
            d.maxWorkItemSizes.assign(bytes / sizeof(size_t), 0);
            err = clGetDeviceInfo(id, CL_DEVICE_MAX_WORK_ITEM_SIZES, bytes,
                                  d.maxWorkItemSizes.data(), nullptr);
        }
        // Bounded by both the entries received and the dimension count read above, so a
        // disagreement between the two cannot read past the vector.
        if (err == CL_SUCCESS)
            for (size_t i = 0; i < d.maxWorkItemSizes.size() && i < d.maxWorkItemDimensions; ++i)
                LOG(INFO) << "\t\t\tCL_DEVICE_MAX_WORK_ITEM_SIZES[" << i
                          << "]: " << d.maxWorkItemSizes[i];
    }
    number(CL_DEVICE_MAX_WORK_GROUP_SIZE, "CL_DEVICE_MAX_WORK_GROUP_SIZE: ", d.maxWorkGroupSize, "", 1);
    number(CL_DEVICE_MAX_CLOCK_FREQUENCY, "CL_DEVICE_MAX_CLOCK_FREQUENCY: ", d.maxClockFrequency,
           " MHz", 1);
    number(CL_DEVICE_ADDRESS_BITS, "CL_DEVICE_ADDRESS_BITS: ", d.addressBits, "", 1);
    number(CL_DEVICE_MAX_MEM_ALLOC_SIZE, "CL_DEVICE_MAX_MEM_ALLOC_SIZE: ", d.maxMemAllocSize,
           " MByte", 1 << 20);
    number(CL_DEVICE_GLOBAL_MEM_SIZE, "CL_DEVICE_GLOBAL_MEM_SIZE: ", d.globalMemSize, " MByte", 1 << 20);
    // The assignment inside the condition runs the query only while no error is pending and leaves
    // its result in err, keeping the rule of the helpers above. The same form is used for the
    // local memory type, the queue properties and the shared memory capabilities.
    if (err == CL_SUCCESS && (err = deviceValue(id, CL_DEVICE_ERROR_CORRECTION_SUPPORT, flag)) == CL_SUCCESS)
        LOG(INFO) << "\t\t\tCL_DEVICE_ERROR_CORRECTION_SUPPORT: " << yesNo(flag == 1);
    cl_device_local_mem_type memType = 0;
    if (err == CL_SUCCESS && (err = deviceValue(id, CL_DEVICE_LOCAL_MEM_TYPE, memType)) == CL_SUCCESS)
        LOG(INFO) << "\t\t\tCL_DEVICE_LOCAL_MEM_TYPE: " << (memType == CL_LOCAL ? "local" : "global");
    number(CL_DEVICE_LOCAL_MEM_SIZE, "CL_DEVICE_LOCAL_MEM_SIZE: ", d.localMemSize, " KByte", 1 << 10);
    number(CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE, "CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE: ", u64, " KByte",
           1 << 10);
    cl_command_queue_properties qp = 0;
    if (err == CL_SUCCESS && (err = deviceValue(id, CL_DEVICE_QUEUE_PROPERTIES, qp)) == CL_SUCCESS) {
        // The two properties are independent bits, so a device may log both lines, one or neither.
        if (qp & CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE)
            LOG(INFO) << "\t\t\tCL_DEVICE_QUEUE_PROPERTIES: CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE";
        if (qp & CL_QUEUE_PROFILING_ENABLE)
            LOG(INFO) << "\t\t\tCL_DEVICE_QUEUE_PROPERTIES: CL_QUEUE_PROFILING_ENABLE";
    }
    number(CL_DEVICE_IMAGE_SUPPORT, "CL_DEVICE_IMAGE_SUPPORT: ", flag, "", 1);
    number(CL_DEVICE_MAX_READ_IMAGE_ARGS, "CL_DEVICE_MAX_READ_IMAGE_ARGS: ", u32, "", 1);
    number(CL_DEVICE_MAX_WRITE_IMAGE_ARGS, "CL_DEVICE_MAX_WRITE_IMAGE_ARGS: ", u32, "", 1);
    if (err == CL_SUCCESS) {
        static const std::pair<cl_device_info, const char*> dims[] = {
            {CL_DEVICE_IMAGE2D_MAX_WIDTH, "2D_MAX_WIDTH"}, {CL_DEVICE_IMAGE2D_MAX_HEIGHT, "2D_MAX_HEIGHT"},
            {CL_DEVICE_IMAGE3D_MAX_WIDTH, "3D_MAX_WIDTH"}, {CL_DEVICE_IMAGE3D_MAX_HEIGHT, "3D_MAX_HEIGHT"},
            {CL_DEVICE_IMAGE3D_MAX_DEPTH, "3D_MAX_DEPTH"}};
        LOG(INFO) << "\t\t\tCL_DEVICE_IMAGE <dim>";
        for (const auto& dim : dims) {
            // The break leaves the failure in err, so the steps after this block are skipped and
            // the device is dropped.
            if ((err = deviceValue(id, dim.first, sz)) != CL_SUCCESS) break;
            LOG(INFO) << "\t\t\t\t" << dim.second << "\t" << sz;
        }
    }
    if (err == CL_SUCCESS) {
        static const cl_device_info widths[] = {
            CL_DEVICE_PREFERRED_VECTOR_WIDTH_CHAR, CL_DEVICE_PREFERRED_VECTOR_WIDTH_SHORT,
            CL_DEVICE_PREFERRED_VECTOR_WIDTH_INT, CL_DEVICE_PREFERRED_VECTOR_WIDTH_LONG,
            CL_DEVICE_PREFERRED_VECTOR_WIDTH_FLOAT, CL_DEVICE_PREFERRED_VECTOR_WIDTH_DOUBLE};
        cl_uint n[6] = {};
        LOG(INFO) << "\t\t\tCL_DEVICE_PREFERRED_VECTOR_WIDTH:";
        // The six widths are read before anything is printed, because they share one log line and
        // a partial line would show zeros for widths never read.
        for (int i = 0; i < 6 && err == CL_SUCCESS; ++i) err = deviceValue(id, widths[i], n[i]);
        if (err == CL_SUCCESS)
            LOG(INFO) << "\t\t\t\tCHAR " << n[0] << ", SHORT " << n[1] << ", INT " << n[2]
                      << ", LONG " << n[3] << ", FLOAT " << n[4] << ", DOUBLE " << n[5];
    }
    cl_device_svm_capabilities svm = 0;
    if (err == CL_SUCCESS && (err = deviceValue(id, CL_DEVICE_SVM_CAPABILITIES, svm)) == CL_SUCCESS) {
        // Bits: 1 coarse-grained buffers, 2 fine-grained buffers, 4 fine-grained system memory, 8
        // atomics. Atomics merely qualify a fine-grained line: 11 is 1+2+8 and logs the
        // coarse-grained buffer and the fine-grained buffer with atomics.
        if (svm & 1) LOG(INFO) << "\t\t\tCoarse-grained buffer";
        if ((svm & 2) && (svm & 8)) LOG(INFO) << "\t\t\tFine-grained buffer with atomics";
        else if (svm & 2) LOG(INFO) << "\t\t\tFine-grained buffer";
        if ((svm & 4) && (svm & 8)) LOG(INFO) << "\t\t\tFine-grained system with atomics";
        else if (svm & 4) LOG(INFO) << "\t\t\tFine-grained system";
    }
    return err;
}

// A regular file that opens for reading; the open never waits (a FIFO in the
// place of the marker or of a custom program file would hold the caller).
bool fileReadable(const std::string& path) {
    int fd = -1;
    std::string failure;
    // Anything other than a successful open counts as not readable and the reason is dropped,
    // because callers treat the file as optional. On success the descriptor belongs to this
    // function and is closed at once; the answer says nothing about the content.
    if (fileio::OpenRegularFile(path, UINT64_MAX, fd, failure) != fileio::FileRead::kRead) return false;
    ::close(fd);
    return true;
}

}  // namespace

// The type is the outer loop, so a GPU on a later platform wins over a CPU on the first one;
// within a type the first in listing order is taken. The result points into the given vector and
// is valid as long as that vector is not changed.
const OpenclDevice* chooseDefaultDevice(const std::vector<OpenclPlatform>& platforms) {
    for (cl_device_type wanted : {cl_device_type(CL_DEVICE_TYPE_GPU), cl_device_type(CL_DEVICE_TYPE_CPU)})
        for (const OpenclPlatform& p : platforms)
            for (const OpenclDevice& d : p.devices)
                if (d.deviceType & wanted) return &d;
    // A list that holds neither a GPU nor a CPU, such as one with accelerators alone, counts as
    // having no suitable device.
    return nullptr;
}

// An empty folder name means the folder of the executable. No OpenCL call is made here, so a
// handler can be constructed on a machine without a device; init reports that.
OpenclHandler::OpenclHandler(std::string programDir)
    : programDir_(programDir.empty() ? executableFolder() : std::move(programDir)),
      sequence_(std::make_unique<SubFrameSequenceState>()) {}

// A handler that was released properly has no context, program or occupied slot left, so nothing
// is called a second time.
OpenclHandler::~OpenclHandler() {
    // Callers release first; whatever is still held is not leaked.
    if (context_ || program_ || std::any_of(slots_.begin(), slots_.end(), [](auto& s) { return bool(s); }))
        release();
}

// ---------------------------------------------------------------- start-up

int OpenclHandler::init() {
    // A second init starts from nothing instead of listing every device twice.
    if (context_ || !platforms_.empty()) release();
    // Cleared together with the platform list, because it points into that list and would dangle
    // otherwise.
    selected_ = nullptr;
    platforms_.clear();
    failure_.clear();
    // Each init puts the default pair back, so replacements have to be assigned after it. The
    // release above comes first so that older blocks are still freed by the function belonging to
    // their allocator. The two must be replaced together, since freeHostBlock hands blocks from
    // one to the other.
    allocateHost = [](uint64_t size, uint64_t alignment) { return alignedAlloc(size, alignment); };
    freeHost = [](void* p, uint64_t) { alignedFree(p); };

    // Each step runs only if the one before returned 0: selection needs the list, the context
    // needs the selected device, and the kernels need the program built within createContext.
    int result = reportPlatforms(platforms_);
    if (result != 0) {
        LOG(ERROR) << "Failed to initialize the OpenCL context: " << result;
    } else if ((result = selectDefaultDevice()) != 0) {
        LOG(ERROR) << "Failed to select Default Opencl Device: " << result;
        LOG(ERROR) << "Failed to initialize Opencl Runtime: " << result;
        LOG(ERROR) << "Failed to initialize Kernels: " << result;
    } else if ((result = createContext()) != 0) {
        LOG(ERROR) << "Failed to initialize Kernels: " << result;
    } else {
        result = createKernels();
    }
    if (result != 0) {
        // loadProgram has already written a more precise text when a program file was the cause;
        // the general sentence is used only when none was given.
        if (failure_.empty()) failure_ = "The OpenCL run time could not be initialised: " + clErrorName(result);
        // Leave nothing half made: every later call sees "no device".
        releaseKernels();
        // Follows releaseKernels, which needs the selected device to find its queue, and precedes
        // the clearing of the list it points into.
        selected_ = nullptr;
        platforms_.clear();
        ready_ = false;
        return result;
    }
    ready_ = true;
    return 0;
}

// Appends to out the platforms that have at least one device that could be examined. A return of 0
// does not promise such a platform: out may be empty, and selectDefaultDevice then fails.
int OpenclHandler::reportPlatforms(std::vector<OpenclPlatform>& out) {
    // Must come before the first OpenCL call below, or the runtime's threads would take their name
    // and priority from the calling thread.
    startRuntimeThreads();
    cl_platform_id ids[10];
    cl_uint count = 0;
    cl_int err = clGetPlatformIDs(10, ids, &count);
    if (err != CL_SUCCESS) {
        LOG(ERROR) << "Error => " << errorText(err);
        return err;
    }
    if (count == 0) {
        LOG(ERROR) << "no opencl platform detected";
        return 22;
    }
    LOG(INFO) << "Nb of platform detected:" << count;
    // A platform or device that cannot be examined is left out; the others
    // still serve.
    for (cl_uint i = 0; i < std::min<cl_uint>(count, 10); ++i) {
        LOG(INFO) << "Information for platform " << i << ":";
        // Zero-filled and offered to the runtime one byte short, so the text is terminated
        // whatever is written.
        char version[500] = {};
        err = clGetPlatformInfo(ids[i], CL_PLATFORM_VERSION, sizeof(version) - 1, version, nullptr);
        if (err != CL_SUCCESS) {
            LOG(ERROR) << "Error => " << errorText(err);
            continue;
        }
        LOG(INFO) << "\tCL_PLATFORM_VERSION: " << version;
        cl_device_id devices[10];
        cl_uint ndev = 0;
        // ndev is the number of devices that exist, not the number written: with 12 devices it is
        // 12 while the array holds 10. The loop below therefore stops at 10, as the platform loop
        // does.
        err = clGetDeviceIDs(ids[i], CL_DEVICE_TYPE_ALL, 10, devices, &ndev);
        if (err != CL_SUCCESS) {
            LOG(ERROR) << "Error => " << errorText(err);
            continue;
        }
        if (ndev == 0) {
            LOG(ERROR) << "no opencl devices detected";
            continue;
        }
        LOG(INFO) << "\tNb of device detected:" << ndev;
        OpenclPlatform platform;
        platform.platformId = ids[i];
        for (cl_uint j = 0; j < std::min<cl_uint>(ndev, 10); ++j) {
            LOG(INFO) << "\t\tInformation for device " << j << ":";
            OpenclDevice device;
            err = describeDevice(devices[j], ids[i], device);
            if (err != CL_SUCCESS) {
                LOG(ERROR) << "Error => " << errorText(err);
                continue;
            }
            platform.devices.push_back(std::move(device));
        }
        // A platform whose devices were all dropped is left out, so a platform in the list has at
        // least one device.
        if (!platform.devices.empty()) out.push_back(std::move(platform));
    }
    return 0;
}

int OpenclHandler::selectDefaultDevice() {
    const OpenclDevice* d = chooseDefaultDevice(platforms_);
    if (!d) {
        LOG(ERROR) << "No suitable device found";
        return -1;
    }
    // chooseDefaultDevice takes a const list, but the list is this handler's own modifiable
    // member, and createContext must store the queue in the selected record.
    selected_ = const_cast<OpenclDevice*>(d);
    LOG(INFO) << "Selected device vendor: " << selected_->vendor;
    return 0;
}

// Makes context, program and queue in that order, each needing the one before, and expects
// selected_ to be set. A failure undoes nothing here; what was already made stays in the members
// for releaseKernels.
int OpenclHandler::createContext() {
    auto platform = std::find_if(platforms_.begin(), platforms_.end(), [&](const OpenclPlatform& p) {
        return selected_ && p.platformId == selected_->platformId;
    });
    // Reached when no device is selected or its platform is not in the list, which is a wrong
    // order of calls and not a device failure; hence an exception and not a code.
    if (platform == platforms_.end()) throw std::invalid_argument("Invalid platform ID");

    std::vector<cl_device_id> ids;
    // The context spans the examined devices of the platform, while the program is built for the
    // selected one alone.
    for (const OpenclDevice& d : platform->devices) ids.push_back(d.deviceId);
    cl_int err = CL_SUCCESS;
    context_ = clCreateContext(nullptr, static_cast<cl_uint>(ids.size()), ids.data(), nullptr,
                               nullptr, &err);
    if (!context_ && err != CL_SUCCESS) {
        LOG(ERROR) << "Unable to create context";
    } else if ((err = buildProgram(&selected_->deviceId, 1)) != CL_SUCCESS) {
        LOG(ERROR) << "Failed to build program";
    } else {
        // Only the selected device's queue is ever used, so only it is made.
        selected_->queue = clCreateCommandQueueWithProperties(context_, selected_->deviceId,
                                                              nullptr, &err);
        if (!selected_->queue && err != CL_SUCCESS) LOG(ERROR) << "Failed to create command_queue";
    }
    // A missing format is a warning and leaves err at success, because processing with buffers
    // needs no image format. The format found here is used later by createImage.
    if (err == CL_SUCCESS && !QX77R4IppOpencl::chooseImageFormat(context_, imageFormat_)) {
        LOG(WARNING) << "No single-channel float image format on this device";
    } else if (err == CL_SUCCESS && imageFormat_.image_channel_order != CL_DEPTH) {
        LOG(WARNING) << "CL_DEPTH float images are not supported; images use CL_R float";
    }
    if (err != CL_SUCCESS) LOG(ERROR) << "Error => " << err;
    return err;
}

// Goes on after a failure so that one start logs each kernel the program lacks, and returns the
// first error. With kernels 3 and 7 missing, both are logged and the code of kernel 3 comes back.
int OpenclHandler::createKernels() {
    int first = 0;
    for (int k = 0; k < kKernelCount; ++k) {
        LOG(WARNING) << "Create kernel id " << k << "(" << kKernelNames[k] << ")";
        kernels_[k].id = k;
        cl_int err = CL_SUCCESS;
        kernels_[k].kernel = clCreateKernel(program_, kKernelNames[k], &err);
        if (err != CL_SUCCESS) {
            // A null handle tells releaseKernels that there is nothing to release.
            kernels_[k].kernel = nullptr;
            LOG(ERROR) << "Unable to create kernel " << k << " => " << clErrorName(err);
            if (first == 0) first = err;
        }
    }
    return first;
}

// ---------------------------------------------------------------- program

int OpenclHandler::isImageTypeForced(const OpenclDevice& device) const {
    std::string vendor = device.vendor;
    // The vendor is compared in lower case so that its spelling does not matter. tolower is
    // undefined for negative values, hence the unsigned char parameter.
    std::transform(vendor.begin(), vendor.end(), vendor.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The marker is looked up in the current working directory, not in programDir_, and its
    // presence is enough: the content is not read. It forces images whatever the vendor.
    if (fileReadable("force_image_type")) return 1;
    return vendor.find("qualcomm") != std::string::npos ? 1 : 0;
}

// Prefers a file made for this very device and falls back to a generic one, then loads it and
// creates program_ from it. Needs selected_ and context_; building the program is left to
// buildProgram.
int OpenclHandler::loadProgram() {
    const OpenclDevice& device = *selected_;
    const int memoryType = isImageTypeForced(device);
    // The memory type is part of the choice because kernels for images and kernels for buffers
    // take different arguments. createMemory asks isImageTypeForced again, so the two answers must
    // agree.
    std::string name = customProgramName(device.name, memoryType == 1);
    // The device name becomes part of a path, so it is checked for use as a file name before the
    // file is looked for.
    if (usableDeviceName(device.name) && fileReadable(programDir_ + "/" + name)) {
        LOG(ERROR) << "Use custom binary " << name << "for device " << device.deviceId;
    } else {
        cl_int err = CL_SUCCESS;
        const std::string extensions = deviceText(device.deviceId, CL_DEVICE_EXTENSIONS, &err);
        // If the extensions cannot be read the device is treated as having no SPIR support, so the
        // PTX file is tried and the error goes no further.
        const bool spir = err == CL_SUCCESS && extensions.find("cl_khr_spir") != std::string::npos;
        name = genericProgramName(spir, device.addressBits);
        if (spir) {
            LOG(INFO) << "SPIR supported, versions : " << deviceText(device.deviceId, CL_DEVICE_SPIR_VERSIONS);
            LOG(INFO) << (device.addressBits == 32 ? "Loading 32bits SPIR file : "
                                                   : "Loading 64bits SPIR file : ")
                      << name;
        } else {
            LOG(INFO) << "SPIR not supported, trying to load PTX... ";
            LOG(INFO) << (device.addressBits == 32 ? "Loading 32bits PTX file : "
                                                   : "Loading 64bits PTX file : ")
                      << name;
        }
    }

    const std::string keyPath = programKeyPath(programDir_);
    std::vector<uint8_t> binary;
    std::string why;
    // Each failure stores its own text in failure_, which init keeps, and returns its own code, so
    // a missing file, a missing key and a failed deciphering can be told apart.
    switch (loadProgramFile(programDir_ + "/" + name, keyPath, binary, &why)) {
    case ProgramFileStatus::ok:
        break;
    case ProgramFileStatus::missingFile:
        failure_ = "Failed to find OpenCL binary program: " + name + ": " + why;
        LOG(ERROR) << failure_;
        return kMissingProgramFile;
    case ProgramFileStatus::missingKey:
        failure_ = "Failed to read the OpenCL program key: " + keyPath + ": " + why;
        LOG(ERROR) << failure_;
        return kMissingProgramKey;
    case ProgramFileStatus::decryptFailed:
        failure_ = "Failed to decipher OpenCL binary program: " + name;
        LOG(ERROR) << failure_;
        return kUndecipherableProgram;
    }

    const size_t length = binary.size();
    const unsigned char* data = binary.data();
    cl_int status = CL_SUCCESS;
    cl_int err = CL_SUCCESS;
    // One device and one binary, so length, data and status are single values passed by address.
    // The decision below rests on err.
    program_ = clCreateProgramWithBinary(context_, 1, &device.deviceId, &length, &data, &status, &err);
    if (err != CL_SUCCESS) {
        // Kept null on failure so that releaseKernels does not release a program that was never
        // made.
        program_ = nullptr;
        LOG(ERROR) << "ERROR: Failed to create program from binary... ciErrNum = " << err;
        static const std::pair<cl_int, const char*> detail[] = {
            {CL_INVALID_BINARY,
             "ERROR: An invalid program binary was encountered for any device. binary_status will "
             "return specific status for each device."},
            {CL_INVALID_CONTEXT, "ERROR: context is not a valid context."},
            {CL_INVALID_DEVICE,
             "ERROR: OpenCL devices listed in device_list are not in the list of devices "
             "associated with context."},
            {CL_INVALID_VALUE,
             "ERROR: device_list is NULL or num_devices is zero; or if lengths or binaries are "
             "NULL or if any entry in lengths[i] or binaries[i] is NULL."},
            {CL_OUT_OF_HOST_MEMORY,
             "ERROR: There is a failure to allocate resources required by the OpenCL "
             "implementation on the host."}};
        // A code that is not in the table is still logged by number above; the table merely adds a
        // sentence.
        for (const auto& d : detail)
            if (d.first == err) LOG(ERROR) << d.second;
    }
    return err;
}

// The devices must belong to context_, and loadProgram creates the program for the selected
// device, so that is the one to pass. A program that fails to build stays in program_ and is freed
// by releaseKernels.
int OpenclHandler::buildProgram(const cl_device_id* devices, cl_uint count) {
    int err = loadProgram();
    if (err != 0) {
        LOG(ERROR) << "ERROR: Failed to build program... ciErrNum = " << err;
        return err;
    }
    // Without a callback the call returns after the build has ended, so the build log can be read
    // straight away.
    err = clBuildProgram(program_, count, devices, nullptr, nullptr, nullptr);
    if (err == CL_SUCCESS) return 0;
    for (cl_uint i = 0; i < count; ++i) {
        LOG(ERROR) << "unable to build program => " << err;
        size_t size = 0;
        std::string log = "\n";
        // The first call gives the log's size and the second its text. A log that cannot be read
        // is replaced by a line break, and the build error is still what is returned.
        if (clGetProgramBuildInfo(program_, devices[i], CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) ==
                CL_SUCCESS && size > 0) {
            log.assign(size, '\0');
            if (clGetProgramBuildInfo(program_, devices[i], CL_PROGRAM_BUILD_LOG, size, &log[0],
                                      nullptr) != CL_SUCCESS)
                log = "\n";
            // The size reported includes the terminating zero: a log of 3 characters gives 4, and
            // the string is cut back to 3 so the zero does not reach the log file.
            log.resize(std::strlen(log.c_str()));
        }
        LOG(ERROR) << "ProgramBuildInfo => " << log;
    }
    return err;
}

// ---------------------------------------------------------------- devices

std::vector<OpenclDevice> OpenclHandler::listDevices() const {
    // The records are copies, so a caller may keep them; selectDevice finds the stored device
    // again by its deviceId.
    std::vector<OpenclDevice> all;
    if (!ready_) return all;
    for (const OpenclPlatform& p : platforms_) all.insert(all.end(), p.devices.begin(), p.devices.end());
    return all;
}

// Matches by deviceId alone, so the other fields of the record are ignored. On a failed rebuild
// ready_ stays false, and configure and further selections are refused until init succeeds again.
int OpenclHandler::selectDevice(const OpenclDevice& record) {
    OpenclDevice* found = nullptr;
    for (OpenclPlatform& p : platforms_)
        for (OpenclDevice& d : p.devices)
            if (!found && d.deviceId == record.deviceId) found = &d;
    if (!found || !ready_) return 22;
    LOG(INFO) << "Selected device vendor: " << found->vendor << " device name: " << found->name;
    // Choosing the current device again keeps its memory, kernels and configuration untouched.
    if (found == selected_) return 0;

    // Memory belongs to the old context: drop it and build the configuration
    // again on the new device, per-pixel maps included.
    drainQueue();
    for (int s = 0; s < kSlotCount; ++s) releaseSlot(s);
    // Must run while selected_ is still the old device, because the queue to release is stored in
    // that record.
    releaseKernels();
    selected_ = found;
    // Stays false during the rebuild, so a failure at any step below leaves the handler marked as
    // unusable.
    ready_ = false;
    int err = createContext();
    if (err == 0) err = createKernels();
    if (err != 0) return err;
    ready_ = true;
    lastOutputSetId_ = INT32_MAX;
    // configure kept the settings and the per-pixel map, so the slots can be filled again without
    // the caller's help. Without a configuration there is nothing to size them by, and configure
    // will do it later.
    if (configured_ && createMemory() != 0) return -1;
    return 0;
}

// ---------------------------------------------------------------- release

int OpenclHandler::release() {
    // The queue is drained first because kernels still running may use the slots. The slots are
    // then emptied before the context they belong to is released.
    drainQueue();
    for (int s = 0; s < kSlotCount; ++s) releaseSlot(s);
    releaseKernels();
    // The platform list and the selection stay, but with both flags false the handler needs init
    // and then configure before it works again.
    ready_ = false;
    configured_ = false;
    return 0;
}

// Called before memory is freed or bindings are given back: a buffer made on a host block uses
// that block until the last queued kernel has ended.
void OpenclHandler::drainQueue() {
    // A sub-frame that does not end its depth frame returns with kernels still
    // queued behind the reading of its raw frame.
    if (selected_ && selected_->queue) clFinish(selected_->queue);
    // The event is released after the queue has finished and then set to null, so a second drain
    // does not release it twice.
    if (quadWritten_) clReleaseEvent(quadWritten_);
    quadWritten_ = nullptr;
}

// An empty slot or a number out of range counts as released and returns 0, so callers can run over
// the whole range without checking.
int OpenclHandler::releaseSlot(int s) {
    if (s < 0 || s >= kSlotCount || !slots_[s]) return 0;
    MemorySlot& slot = *slots_[s];
    if (slot.memory) {
        const cl_int err = clReleaseMemObject(slot.memory);
        if (err != CL_SUCCESS) {
            LOG(ERROR) << "Error => " << err;
            // The slot stays as it is when the memory object cannot be released, because the
            // object may still use the host block that would be freed next.
            return err;
        }
    }
    // Freed after the memory object that was using it, and only if the slot owns it; memory lent
    // by a caller is left alone.
    if (slot.ownsHost && slot.hostPointer) freeHostBlock(slot.hostPointer, slot.size);
    slots_[s].reset();
    return 0;
}

// Releases kernels, program, queue and context, the context last because the others were made in
// it. Handles become null even when a release fails, so calling it again does nothing, and the
// first error is returned.
int OpenclHandler::releaseKernels() {
    int first = 0;
    auto note = [&first](cl_int err) {
        if (err != CL_SUCCESS && first == 0) first = err;
    };
    for (int k = 0; k < kKernelCount; ++k) {
        if (!kernels_[k].kernel) continue;
        const cl_int err = clReleaseKernel(kernels_[k].kernel);
        if (err != CL_SUCCESS)
            LOG(ERROR) << "Unable to release kernel " << k << " => " << clErrorName(err);
        note(err);
        kernels_[k].kernel = nullptr;
    }
    if (program_) note(clReleaseProgram(program_));
    program_ = nullptr;
    if (selected_ && selected_->queue) note(clReleaseCommandQueue(selected_->queue));
    if (selected_) selected_->queue = nullptr;
    if (context_) note(clReleaseContext(context_));
    context_ = nullptr;
    return first;
}

// freeHost is empty until init has run, and configure may be called before that with a map to
// free; the block then goes to alignedFree.
void OpenclHandler::freeHostBlock(void* p, uint64_t size) {
    if (freeHost) freeHost(p, size);
    else alignedFree(p);
}

// ---------------------------------------------------------------- configuration

int OpenclHandler::configure(const IppConfig& config) {
    // The per-pixel map passes to the library whatever the outcome.
    std::vector<int8_t> map;
    // Copied before the block is freed just below. A null pointer or a size of 0 or less leaves
    // the copy empty, which means no map.
    if (config.perPixelMap && config.perPixelMapSize > 0) {
        const int8_t* p = static_cast<const int8_t*>(config.perPixelMap);
        map.assign(p, p + config.perPixelMapSize);
    }
    // A negative size would turn into a huge unsigned number, so it is raised to 0 first. This
    // comes ahead of the checks below, so the caller must not use or free the map even when
    // configure refuses.
    if (config.perPixelMap) freeHostBlock(config.perPixelMap, uint64_t(std::max(config.perPixelMapSize, 0)));

    if (!ready_) {
        LOG(ERROR) << "The processing library has no device: init failed or was not called";
        return kNotInitialised;
    }
    config_ = config;
    // The copied pointer refers to a block that has just been freed; the content lives on in the
    // local copy.
    config_.perPixelMap = nullptr;
    config_.perPixelMapSize = 0;

    inputFormat_ = config.input;
    streams_[config.input.name] = config.input;
    static const char* const outputs[] = {"Ambient", "Amplitude", "Confidence", "Depth", "Inphase",
                                          "Quadrature"};
    for (const StreamFormat& o : config.outputs) {
        streams_[o.name] = o;
        // The order of the names does not matter, since they are only searched. A name not found
        // here refuses the configuration with 22.
        if (std::find(std::begin(outputs), std::end(outputs), o.name) == std::end(outputs)) {
            LOG(ERROR) << "Unknown configuration";
            return 22;
        }
        outputFormats_[o.name] = o;
    }

    // 64-bit, so the products below cannot overflow the range of the int sizes they start from.
    const int64_t width = config.input.size.width, height = config.input.size.height;
    // One signed byte per window pixel: the input less its 6 status lines, as
    // rows of tap pairs.
    const int64_t mapBytes = height > 6 && width > 0 ? width * ((height - 6) / 2) : 0;
    // A width of 640 and a height of 486 give 480 pixel lines, hence 240 rows of pairs and 153600
    // bytes. Another size is refused, because the map is later written to the device with the
    // expected length, not its own; no map at all is accepted.
    if (!map.empty() && int64_t(map.size()) != mapBytes) {
        LOG(ERROR) << "Per-pixel map of " << map.size() << " bytes, expected " << mapBytes;
        return 22;
    }
    // Kept for the life of the configuration, because changing the device computes the maps again
    // from it.
    perPixelMap_ = std::move(map);

    std::string reason;
    // Fills derived_, from which createMemory takes the filter radius and the frequencies, so it
    // has to succeed before any memory is made.
    if (!deriveConfig(config, derived_, reason)) {
        LOG(ERROR) << "Refused configuration: " << reason;
        return 22;
    }
    if (config.filterSize < 2 * kFilterRadius + 1)
        LOG(WARNING) << "Filter size " << int(config.filterSize) << " raised to "
                     << 2 * kFilterRadius + 1 << ": the filter kernel reaches " << int(kFilterRadius);
    // Kernels of the previous configuration may still be writing to the outputs that are given
    // back below.
    drainQueue();
    // The temperature state, the accumulated statistic and the sequence failure belong to the old
    // stream and start afresh.
    temperature_.firstUse = true;
    statisticAccumulator_ = 0.0f;
    sequenceFailure_ = 0;
    // Outputs bound under the previous configuration are given back; the next
    // sequence binds again whatever its id.
    releaseOutputBindings(false);
    lastOutputSetId_ = INT32_MAX;
    const PixelFormat& format = config.input.format;
    // From bits to bytes: 640 pixels of 12 bits make 960 bytes a line. A negative width counts as
    // 0.
    bytesPerLine_ = uint64_t(format.nbpp) * uint64_t(std::max<int64_t>(width, 0)) / 8;
    pixelLines_ = height > 6 ? uint64_t(height - 6) : 0;
    if (isRaw12(format.code))
        statusDecoder_ = std::make_unique<StatusLineDecoder>(uint32_t(bytesPerLine_), format.frame,
                                                             format.subframe, uint32_t(pixelLines_));
    configured_ = true;
    return createMemory();
}

// Fills the slots for the current configuration and returns 0 or -1. It is also run after a change
// of device, so it draws on stored members alone. Slots already in use are replaced, and a failure
// part way leaves the earlier ones to releaseSlot.
int OpenclHandler::createMemory() {
    // Host blocks handed to the device start at a multiple of the device's reported value, but
    // never of less than 64.
    const uint64_t alignment = std::max<uint64_t>(selected_->memBaseAddrAlign, 64);
    auto failed = [](int err) {
        LOG(ERROR) << "Failed to create OpenCL buffer with error " << err;
        return -1;
    };
    int err = 0;

    // Released before the test, so a configuration without defects leaves the slot empty and does
    // not keep the previous table.
    releaseSlot(kSlotDefect);
    defectsMapped_ = false;
    if (!config_.defectPixels.empty()) {
        // Three 32-bit integers per defect, so 3 defects take 36 bytes.
        const uint64_t bytes = 12 * uint64_t(config_.defectPixels.size());
        int32_t* entries = static_cast<int32_t*>(allocateHost(bytes, alignment));
        if (!entries) return failed(CL_OUT_OF_HOST_MEMORY);
        for (size_t i = 0; i < config_.defectPixels.size(); ++i) {
            const auto& d = config_.defectPixels[i];
            // The pair is stored second value first: a pair of 5 and 9 becomes 9, 5 and then the
            // sign computed from 5 and 9. Readers of the table rely on this order.
            entries[3 * i] = d.second;
            entries[3 * i + 1] = d.first;
            entries[3 * i + 2] = defectSign(d.first, d.second);
        }
        // The slot owns the block once createBuffer succeeds. On failure it still belongs to this
        // function, which is why it is freed here; the filter weights below follow the same rule.
        if ((err = createBuffer(kSlotDefect, entries, bytes, 1, 1, kFlagsUseHost)) != 0) {
            freeHostBlock(entries, bytes);
            return failed(err);
        }
    }

    const std::vector<float> table = filterWeights(derived_.gaussianRadius);
    const uint64_t tableBytes = table.size() * sizeof(float);
    void* weights = allocateHost(tableBytes, alignment);
    if (!weights) return failed(CL_OUT_OF_HOST_MEMORY);
    // The buffer uses this block in place for as long as it exists, while the vector ends with
    // this function; hence the copy.
    std::memcpy(weights, table.data(), tableBytes);
    if ((err = createBuffer(kSlotGaussian, weights, tableBytes, 1, 1, kFlagsUseHost)) != 0) {
        freeHostBlock(weights, tableBytes);
        return failed(err);
    }
    if ((err = createBuffer(kSlotQuad, nullptr, 24, 1, 1, kFlagsAllocHost)) != 0) return failed(err);

    const uint64_t width = uint64_t(std::max(inputFormat_.size.width, 0));
    const uint64_t height = uint64_t(std::max(inputFormat_.size.height, 0));
    // Four bytes per pixel of the full input, status lines included: 640 by 480 gives 1228800
    // bytes.
    const uint64_t scratch = width * height * 4;
    // A plain buffer even when images are in use, because computePerPixelMaps writes the offsets
    // into it as bytes. It must exist before that call.
    if ((err = createBuffer(kSlotTemp8, nullptr, scratch, 0, 0, kFlagsAllocHost)) != 0) return failed(err);

    // Decided before the first createScratch, which chooses between image and buffer by it.
    memoryType_ = isImageTypeForced(*selected_);
    LOG(WARNING) << "OCL code will use " << (memoryType_ == 1 ? "ISP_IMAGE_TYPE" : "ISP_BUFFER_TYPE");
    auto imageSized = [&](int slot) { return createScratch(slot); };
    // Runs over slot numbers, so the slots from Depth1 to Temp7 must stay consecutive; one
    // inserted between them would be allocated here as well.
    for (int slot = kSlotDepth1; slot <= kSlotTemp7; ++slot)
        if ((err = imageSized(slot)) != 0) return failed(err);
    for (int slot : {kSlotStat1, kSlotStat2})
        if ((err = createBuffer(slot, nullptr, scratch, 0, 0, kFlagsAllocHost)) != 0) return failed(err);

    // Returns directly because the cause has already been logged with its own text.
    if ((err = computePerPixelMaps(width, height)) != 0) return -1;

    // Six consecutive slots starting at Inphase. They are emptied in any case; when the outputs
    // are external they stay empty, so no memory of the previous configuration is left in them.
    for (int slot = kSlotInphase; slot < kSlotInphase + 6; ++slot) {
        releaseSlot(slot);
        if (!config_.iqOutputsExternal && (err = imageSized(slot)) != 0) return failed(err);
    }
    return 0;
}

// One 32-bit value per pixel of the input in the form the kernels expect, image or buffer. The new
// record owns no host memory.
int OpenclHandler::createScratch(int slot) {
    const uint64_t width = uint64_t(std::max(inputFormat_.size.width, 0));
    const uint64_t height = uint64_t(std::max(inputFormat_.size.height, 0));
    return memoryType_ == 1 ? createImage(slot, nullptr, width, height, kFlagsAllocHost)
                            : createBuffer(slot, nullptr, width * height * 4, 0, 0, kFlagsAllocHost);
}

// Writes the signed offsets to the Temp8 slot and runs one kernel per frequency to turn them into
// the three Ppixel maps. Needs the queue, the kernels, derived_, memoryType_ and the Temp8 buffer
// to be ready.
int OpenclHandler::computePerPixelMaps(uint64_t width, uint64_t height) {
    // Without a map the offsets are zero; the write covers what the kernel reads.
    const uint64_t mapBytes = height > 6 ? width * ((height - 6) / 2) : 0;
    // Declared outside the branch because source points into it until the write below is done.
    std::vector<int8_t> zeros;
    const void* source = perPixelMap_.data();
    if (perPixelMap_.empty()) {
        zeros.assign(mapBytes, 0);
        source = zeros.data();
    }
    // The write blocks, so the host bytes may go afterwards. An input of 6 lines or fewer has no
    // offsets, and an empty write is not attempted.
    if (mapBytes > 0)
        clEnqueueWriteBuffer(selected_->queue, slots_[kSlotTemp8]->memory, CL_TRUE, 0, mapBytes,
                             source, 0, nullptr, nullptr);
    for (int k = 0; k < 3; ++k) {
        const int slot = kSlotPpixel1 + k;
        const int err = memoryType_ == 1
                            ? createImage(slot, nullptr, width, height, kFlagsAllocHost)
                            : createBuffer(slot, nullptr, width * height * 4, 0, 0, kFlagsAllocHost);
        if (err != 0) {
            LOG(ERROR) << "Failed to create OpenCL buffer with error " << err;
            return -1;
        }
        // Maps beyond the configured frequencies are computed with 0: with two frequencies the
        // third map uses 0.0. They are still made, so the three slots exist whatever the number of
        // frequencies.
        const float frequency = size_t(k) < derived_.frequencies.size() ? derived_.frequencies[k] : 0.0f;
        cl_kernel kernel = kernels_[kUnitPerPixelOffset].kernel;
        const float perMmHz = kPhasePerMmHz;
        // One kernel object serves the three launches: OpenCL takes the arguments at the moment of
        // the launch, so setting them again for the next map does not disturb one still queued.
        // The first failing argument skips the rest.
        cl_int e = clSetKernelArg(kernel, 0, sizeof(cl_mem), &slots_[kSlotTemp8]->memory);
        if (e == CL_SUCCESS) e = clSetKernelArg(kernel, 1, sizeof(cl_mem), &slots_[slot]->memory);
        if (e == CL_SUCCESS) e = clSetKernelArg(kernel, 2, sizeof(float), &perMmHz);
        if (e == CL_SUCCESS) e = clSetKernelArg(kernel, 3, sizeof(float), &frequency);
        if (e != CL_SUCCESS) {
            LOG(ERROR) << "unable to set kernel out args => " << clErrorName(e);
        } else {
            const size_t global[2] = {size_t(width), size_t(height)};
            e = clEnqueueNDRangeKernel(selected_->queue, kernel, 2, nullptr, global, nullptr, 0,
                                       nullptr, nullptr);
        }
        if (e != CL_SUCCESS) {
            LOG(ERROR) << "Failed to compute perPixel data map with error " << e;
            return -1;
        }
    }
    // Waits for the launches, so the maps are complete when createMemory goes on.
    return clFinish(selected_->queue) == CL_SUCCESS ? 0 : -1;
}

// Makes a buffer and puts it in the slot in place of what was there. On any error the slot is
// unchanged and the host block still belongs to the caller; on success ownsHost decides who frees
// it.
int OpenclHandler::createBuffer(int32_t slot, void* host, uint64_t size, uint8_t hostFlag,
                                uint8_t ownsHost, uint64_t flags) {
    if (slot < 0 || slot >= kSlotCount || !context_) return 22;
    if (flags & CL_MEM_USE_HOST_PTR) {
        if (!host) {
            LOG(ERROR) << "Buffer is null";
            return 22;
        }
    } else {
        // OpenCL refuses a host pointer that comes without a flag using it, so one passed without
        // need is dropped here.
        host = nullptr;
    }
    auto record = std::make_unique<MemorySlot>();
    record->id = slot;
    record->kind = 0;
    record->size = size;
    record->hostPointer = host;
    record->hostFlag = hostFlag;
    // If set, releaseSlot frees the block through freeHostBlock once the memory object is gone.
    record->ownsHost = ownsHost;
    record->flags = flags;
    record->name = kSlotNames[slot];
    cl_int err = CL_SUCCESS;
    record->memory = clCreateBuffer(context_, flags, size, host, &err);
    if (err != CL_SUCCESS) {
        LOG(ERROR) << "Failed to create buffer with error => " << clErrorName(err);
        return err;
    }
    // Reached after the new object exists, so a failed creation never costs the slot its old
    // content; for a moment both take up memory.
    replaceSlot(slot, std::move(record));
    return 0;
}

// When old and new record share a host block, clearing the old record's ownership first keeps
// releaseSlot from freeing memory the new object is using.
void OpenclHandler::replaceSlot(int32_t slot, std::unique_ptr<MemorySlot> record) {
    // The slot's previous memory object and owned host block go with it,
    // unless the new record took the same host block over.
    if (slots_[slot] && record->hostPointer && slots_[slot]->hostPointer == record->hostPointer) slots_[slot]->ownsHost = 0;
    releaseSlot(slot);
    slots_[slot] = std::move(record);
}

// The image counterpart of createBuffer, with the same checks and the same rule for the slot on
// error. It has no ownership parameter, so the record keeps its default for that.
int OpenclHandler::createImage(int32_t slot, void* host, uint64_t width, uint64_t height,
                               uint64_t flags) {
    if (slot < 0 || slot >= kSlotCount || !context_) return 22;
    if (flags & CL_MEM_USE_HOST_PTR) {
        if (!host) {
            LOG(ERROR) << "Image buffer is null";
            return 22;
        }
    } else {
        host = nullptr;
    }
    auto record = std::make_unique<MemorySlot>();
    record->id = slot;
    // 1 marks an image and 0, set in createBuffer, a plain buffer.
    record->kind = 1;
    record->width = width;
    record->height = height;
    // One float channel of 4 bytes per pixel, without any row padding the device may add.
    record->size = width * height * 4;
    record->hostPointer = host;
    record->flags = flags;
    record->name = kSlotNames[slot];
    // Zero-initialised because the fields not set below, such as the mip level and sample counts,
    // must be 0 for a plain 2D image.
    cl_image_desc desc{};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = width;
    desc.image_height = height;
    desc.image_depth = 1;
    // 0 lets the runtime work out the pitch. It is required without a host pointer, and with one
    // it means rows packed without gaps.
    desc.image_row_pitch = 0;
    cl_int err = CL_SUCCESS;
    record->memory = clCreateImage(context_, flags, &imageFormat_, &desc, host, &err);
    if (err != CL_SUCCESS) {
        LOG(ERROR) << "Failed to create image with error => " << clErrorName(err);
        return err;
    }
    replaceSlot(slot, std::move(record));
    return 0;
}

// Null stands for both an empty slot and a number out of range. The pointer is valid until the
// slot is released or replaced, so it must not be kept across configure, selectDevice or release.
const MemorySlot* OpenclHandler::slot(int id) const {
    return id >= 0 && id < kSlotCount ? slots_[id].get() : nullptr;
}

// ---------------------------------------------------------------- frames

int OpenclHandler::parseStatusLine(Frame& frame, FrameEvent& event) {
    // The decoder is made by configure for RAW12 input, so a call before that ends here with 22.
    if (!statusDecoder_) {
        LOG(ERROR) << "No status-line parser: configure a RAW12 input first";
        return 22;
    }
    if (!frame.buffer) {
        LOG(ERROR) << "Raw frame without memory";
        return 22;
    }
    Metadata record;
    // The frame's data begins offset bytes into its buffer. sequence_ carries state from one
    // sub-frame to the next, so frames must be passed in the order they arrive.
    event.event = statusDecoder_->decode(static_cast<const uint8_t*>(frame.buffer) + frame.offset,
                                         frame.size, *sequence_, record);
    // Done after decoding, which fills the record; the event reaches the caller separately through
    // the second parameter.
    attachMetadata(frame, record);
    return 0;
}



}  // namespace QX77R4IppOpencl

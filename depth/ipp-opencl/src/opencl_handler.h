// The library's single working object: OpenCL devices, context, program,
// kernels, configuration and memory slots.
#pragma once

#include <array>
#include <cstring>
#include <initializer_list>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cl_util.h"
#include "config_math.h"
#include "ipp_config.h"
#include "ipp_types.h"

class StatusLineDecoder;
struct SubFrameSequenceState;

namespace QX77R4IppOpencl {

struct OpenclDevice {
    cl_device_id deviceId = nullptr;
    cl_platform_id platformId = nullptr;
    uint64_t deviceType = 0;
    cl_command_queue queue = nullptr;
    uint32_t memBaseAddrAlign = 0;  // bits
    uint32_t addressBits = 0;
    uint32_t maxWorkItemDimensions = 0;
    std::vector<size_t> maxWorkItemSizes;
    size_t maxWorkGroupSize = 0;
    uint32_t maxComputeUnits = 0;
    uint32_t maxClockFrequency = 0;
    uint64_t maxMemAllocSize = 0;
    uint64_t globalMemSize = 0;
    uint64_t localMemSize = 0;
    std::string vendor;
    std::string name;
};

struct OpenclPlatform {
    cl_platform_id platformId = nullptr;
    std::vector<OpenclDevice> devices;
};

// Default choice: the first GPU in list order, else the first CPU.
const OpenclDevice* chooseDefaultDevice(const std::vector<OpenclPlatform>& platforms);

enum KernelId {
    kUnpackRaw12 = 0, kBinSubtraction, kBinSubtractionInvert, kAmbient, kNumDenum, kCalibration,
    kUnitPerPixelOffset, kBinning, kDepth, kAmplitude, kConfidence, kVerticalDefect, kDefcor,
    kPhaseUnwrap2, kPhaseUnwrap3, kRadialToZ, kRadialToPointCloud, kConfidence3Bits, kDepth16,
    kCastF32ToI16, kSumReduction, kZ2Sigma2, kTanofSigmaIQ, kTanofDefcor, kTanofFilter,
    kKernelCount
};
extern const char* const kKernelNames[kKernelCount];

struct KernelEntry {
    int32_t id = 0;
    cl_kernel kernel = nullptr;
};

constexpr int kSlotCount = 30;
enum SlotId {
    kSlotDefect = 0, kSlotGaussian = 1, kSlotQuad = 2, kSlotRaw = 3, kSlotAmplitude = 4,
    kSlotConfidence = 5, kSlotDepth = 6, kSlotPpixel1 = 7, kSlotInphase = 10, kSlotQuadrature = 13,
    kSlotAmbient = 16, kSlotStat1 = 17, kSlotStat2 = 18, kSlotDepth1 = 19, kSlotTemp1 = 22,
    kSlotTemp7 = 28, kSlotTemp8 = 29
};
extern const char* const kSlotNames[kSlotCount];

// cl_mem_flags used by the slots.
constexpr uint64_t kFlagsUseHost = CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR;        // 9
constexpr uint64_t kFlagsAllocHost = CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR;    // 17
constexpr uint64_t kFlagsReadOnlyHost = CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR;    // 12

struct MemorySlot {
    int32_t id = 0;
    int32_t kind = 0;  // 0 buffer, 1 image
    uint64_t size = 0;
    uint64_t width = 0;
    uint64_t height = 0;
    cl_mem memory = nullptr;
    uint64_t flags = 0;
    void* hostPointer = nullptr;
    uint8_t hostFlag = 0;
    uint8_t ownsHost = 0;
    std::string name;
};

class OpenclHandler {
public:
    // programDir: the folder that holds cl/ with the program files and key;
    // empty means the running program's folder.
    explicit OpenclHandler(std::string programDir = std::string());
    ~OpenclHandler();
    OpenclHandler(const OpenclHandler&) = delete;
    OpenclHandler& operator=(const OpenclHandler&) = delete;

    int init();
    // Why the last init failed, for the user ("" after a success): the
    // program file or key that could not be read, or the run time's failure.
    const std::string& initFailure() const { return failure_; }
    int reportPlatforms(std::vector<OpenclPlatform>& out);
    int selectDefaultDevice();
    int createContext();
    int createKernels();
    int selectDevice(const OpenclDevice& device);
    std::vector<OpenclDevice> listDevices() const;
    const OpenclDevice* selectedDevice() const { return selected_; }
    bool ready() const { return ready_; }
    int release();
    int releaseSlot(int slot);
    int releaseKernels();

    int loadProgram();
    int buildProgram(const cl_device_id* devices, cl_uint count);
    int isImageTypeForced(const OpenclDevice& device) const;

    int configure(const IppConfig& config);
    int createMemory();
    int createBuffer(int32_t slot, void* host, uint64_t size, uint8_t hostFlag, uint8_t ownsHost,
                     uint64_t flags);
    int createImage(int32_t slot, void* host, uint64_t width, uint64_t height, uint64_t flags);

    int parseStatusLine(Frame& frame, FrameEvent& event);
    int processFrame(Frame& raw, std::vector<Frame*>& outputs, int32_t outputSetId);
    int process(Frame& raw, const PixelFormat& inputFormat, const PixelFormat& depthFormat,
                std::vector<Frame*>& outputs, int32_t outputSetId);
    int unwrapPhase(uint64_t width, uint64_t height, int frequencies, int outputSlot);
    // Sum of the finite values of a w x h image; false when it cannot be read.
    bool readBack(uint64_t width, uint64_t height, int source, int scratch1, int scratch2, float& sum);
    // Maps and unmaps every output frame's slot, waits, attaches the metadata
    // and releases the slots.
    int mapOutputs(const Metadata& metadata, std::vector<Frame*>& outputs);

    // One kernel argument: a slot's memory or a scalar.
    struct KernelArg {
        int slot = -1;
        size_t size = 0;
        unsigned char value[8] = {};
        static KernelArg memory(int slot) {
            KernelArg a;
            a.slot = slot;
            return a;
        }
        template <typename T>
        static KernelArg scalar(T v) {
            static_assert(sizeof(T) <= 8, "scalar argument");
            KernelArg a;
            a.size = sizeof(T);
            std::memcpy(a.value, &v, sizeof(T));
            return a;
        }
    };
    // Sets the arguments in order and enqueues over `global` (one or two
    // values); the result of the enqueue, or of the first failing argument.
    int launch(int kernel, std::initializer_list<size_t> global, std::initializer_list<KernelArg> args,
               cl_event* done = nullptr);

    // Read-only views for callers and tests.
    const MemorySlot* slot(int id) const;
    const DerivedConfig& derived() const { return derived_; }
    int memoryType() const { return memoryType_; }
    const cl_image_format& imageFormat() const { return imageFormat_; }
    cl_context context() const { return context_; }
    cl_command_queue queue() const { return selected_ ? selected_->queue : nullptr; }
    cl_kernel kernel(int id) const { return kernels_[id].kernel; }
    std::vector<OpenclPlatform>& platforms() { return platforms_; }

    std::function<void*(uint64_t, uint64_t)> allocateHost;
    std::function<void(void*, uint64_t)> freeHost;

private:
    void replaceSlot(int32_t slot, std::unique_ptr<MemorySlot> record);
    void releaseAll();
    void freeHostBlock(void* p, uint64_t size);
    int computePerPixelMaps(uint64_t width, uint64_t height);
    int createScratch(int slot);
    int prepareDefects(const Metadata& metadata);
    int releaseOutputBindings(bool restore = true);
    int restoreInternalIq();
    int bindOutputs(std::vector<Frame*>& outputs, uint64_t outWidth, uint64_t outHeight,
                    uint64_t iqWidth, uint64_t iqHeight, const PixelFormat& depthFormat);
    int runChain(Frame& raw, const PixelFormat& inputFormat, const PixelFormat& depthFormat,
                 std::vector<Frame*>& outputs, int32_t outputSetId);
    // The last halving pass of a sum on its way to host memory; total() once
    // the queue has finished.
    struct PendingSum {
        std::vector<float> values;
        uint64_t width = 0, height = 0;
        float total() const;
    };
    bool enqueueSum(uint64_t width, uint64_t height, int source, int scratch1, int scratch2, PendingSum& pending);
    int enqueueStatistic(uint64_t width, uint64_t height);
    float statisticOf(uint64_t width, uint64_t height, float maxValue) const;
    // An output frame whose slot has a map and an unmap queued.
    struct OutputMap {
        Frame* frame;
        int slot;
        void* mapped;  // null when mapping failed
    };
    int enqueueOutputMaps(std::vector<Frame*>& outputs, std::vector<OutputMap>& maps);
    int completeOutputs(const Metadata& metadata, const std::vector<OutputMap>& maps, int result);
    // Waits for what the chain left queued, before memory it uses goes.
    void drainQueue();

    std::string programDir_;
    std::string failure_;  // of the last init
    cl_context context_ = nullptr;
    cl_program program_ = nullptr;
    std::array<KernelEntry, kKernelCount> kernels_{};
    std::vector<OpenclPlatform> platforms_;
    OpenclDevice* selected_ = nullptr;
    std::array<std::unique_ptr<MemorySlot>, kSlotCount> slots_;
    bool ready_ = false;
    bool configured_ = false;

    IppConfig config_;
    DerivedConfig derived_;
    StreamFormat inputFormat_;
    std::map<std::string, StreamFormat> outputFormats_;
    std::map<std::string, StreamFormat> streams_;
    std::vector<int8_t> perPixelMap_;  // kept so that a device change can fill the maps again
    int memoryType_ = 0;
    cl_image_format imageFormat_{CL_DEPTH, CL_FLOAT};
    int32_t lastOutputSetId_ = INT32_MAX;
    TemperatureFilter temperature_;
    std::array<PendingSum, 3> statisticSums_;
    float statisticAccumulator_ = 0.0f;
    // The defect list as configured; slot 0 holds it mapped to the window
    // of `defectWindow_` once a frame has shown that window.
    bool defectsMapped_ = false;
    DefectWindow defectWindow_;
    // A failed sub-frame spoils its whole depth frame.
    int sequenceFailure_ = 0;
    cl_event rawRead_ = nullptr;  // the last command of a call that reads the raw frame
    // The host side of the last non-blocking write of "Quad", and its event.
    std::array<float, 6> binPhaseOffsets_{};
    cl_event quadWritten_ = nullptr;
    uint64_t pixelLines_ = 0;
    uint64_t bytesPerLine_ = 0;
    // Made by a configuration with a RAW12 input; the sequence outlives it.
    std::unique_ptr<StatusLineDecoder> statusDecoder_;
    std::unique_ptr<SubFrameSequenceState> sequence_;
};

}  // namespace QX77R4IppOpencl

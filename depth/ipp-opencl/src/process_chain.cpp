// The per-frame kernel chain: one raw sub-frame in, and at the end of a
// sequence the depth, amplitude, confidence, ambient and in-phase/quadrature
// images in the caller's memory.
#include <glog/logging.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iterator>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "item_shape.h"
#include "opencl_handler.h"

namespace QX77R4IppOpencl {
namespace {

// Results of this class share one int with OpenCL's own codes, where 0 is success and errors are
// negative. The first two borrow OpenCL codes; kRefused is positive, so a frame turned down by the
// checks here cannot be mistaken for a driver error.
constexpr int kNotInitialised = CL_INVALID_CONTEXT;
constexpr int kNotConfigured = CL_INVALID_OPERATION;
constexpr int kRefused = 22;

// The scratch slots are consecutive, 22 to 29, and code below computes slot numbers from them:
// sub-frame e lands in kSlotTemp1 + e - 1. Inserting a slot between them would break that
// arithmetic.
constexpr int kSlotTemp2 = kSlotTemp1 + 1, kSlotTemp3 = kSlotTemp1 + 2, kSlotTemp4 = kSlotTemp1 + 3,
              kSlotTemp5 = kSlotTemp1 + 4, kSlotTemp6 = kSlotTemp1 + 5;

// Confidence model: var(A - B) = 0.256 (A + B) + 46.24.
constexpr float kShotNoiseGain = 0.256f;
constexpr float kReadNoise = 46.24f;
// Statistic constants.
constexpr float kStatisticMargin = 1.2f;
constexpr float kStatisticTarget = 27.0f;
constexpr float kStatisticScale = 12.0f;

// The finite values of v[0 .. n) added in order in double precision. Four at
// a time, the others made +0, which leaves the sum as it is (it never is -0):
// the host adds a third of a million values per depth frame on the chain's
// critical path.
double finiteSum(const float* v, uint64_t n) {
    double sum = 0.0;
    uint64_t x = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)), largest = _mm_set1_ps(FLT_MAX);
    for (; x + 4 <= n; x += 4) {
        const __m128 f = _mm_loadu_ps(v + x);
        // The comparison is false for NaN and for infinity, whose magnitude exceeds FLT_MAX, so
        // the mask clears those lanes to +0 and passes finite values through unchanged.
        const __m128 kept = _mm_and_ps(f, _mm_cmple_ps(_mm_and_ps(f, magnitude), largest));
        const __m128d low = _mm_cvtps_pd(kept), high = _mm_cvtps_pd(_mm_movehl_ps(kept, kept));
        // The four lanes are added one after another, in element order. Adding them pairwise would
        // round differently from the plain loop below, and the result would then depend on the
        // platform.
        sum += _mm_cvtsd_f64(low);
        sum += _mm_cvtsd_f64(_mm_unpackhi_pd(low, low));
        sum += _mm_cvtsd_f64(high);
        sum += _mm_cvtsd_f64(_mm_unpackhi_pd(high, high));
    }
#endif
    // Takes the last n % 4 values, or the whole array where SSE2 is not available.
    for (; x < n; ++x)
        if (std::isfinite(v[x])) sum += v[x];
    return sum;
}

// Gives the first slot of a stream, or -1 for an unknown name; the match is exact, including case.
// Inphase and Quadrature own three slots in a row, one per frequency, so callers add the frame
// number: the third Inphase frame is slot 10 + 2 = 12.
int baseSlot(const std::string& stream) {
    static const std::pair<const char*, int> bases[] = {
        {"Raw", kSlotRaw},           {"Amplitude", kSlotAmplitude}, {"Confidence", kSlotConfidence},
        {"Depth", kSlotDepth},       {"Inphase", kSlotInphase},     {"Quadrature", kSlotQuadrature},
        {"Ambient", kSlotAmbient}};
    for (const auto& b : bases)
        if (stream == b.first) return b.second;
    return -1;
}

bool isIq(int base) { return base == kSlotInphase || base == kSlotQuadrature; }

}  // namespace

// No wait list is passed to the enqueue, so a chain of launches depends on the queue running its
// commands in order. OpenCL captures the argument values at the enqueue; setting them again for
// the next launch does not disturb a launch already queued.
int OpenclHandler::launch(int kernel, std::initializer_list<size_t> global,
                          std::initializer_list<KernelArg> args, cl_event* done) {
    cl_kernel k = kernels_[kernel].kernel;
    cl_uint index = 0;
    for (const KernelArg& a : args) {
        cl_int err;
        // A slot of -1, the default in KernelArg, marks a scalar, whose byte size comes from the
        // C++ type it was built with. A memory argument passes the address of the cl_mem handle,
        // as OpenCL requires.
        if (a.slot >= 0) {
            // A missing slot would hand the kernel a null buffer.
            if (!slots_[a.slot] || !slots_[a.slot]->memory) {
                LOG(ERROR) << kKernelNames[kernel] << ": slot " << a.slot << " has no memory";
                return CL_INVALID_MEM_OBJECT;
            }
            err = clSetKernelArg(k, index, sizeof(cl_mem), &slots_[a.slot]->memory);
        } else {
            err = clSetKernelArg(k, index, a.size, a.value);
        }
        if (err != CL_SUCCESS) {
            LOG(ERROR) << "unable to set kernel out args => " << clErrorName(err);
            return err;
        }
        ++index;
    }
    size_t sizes[3] = {1, 1, 1}, offsets[3] = {0, 0, 0}, local[3] = {1, 1, 1};
    cl_uint dims = 0;
    for (size_t g : global) sizes[dims++] = g;
    // An unset second size is 1, so this test also works for one-dimensional launches. On this
    // early return nothing is queued and `done` is left untouched, so a caller must have set its
    // event to null beforehand.
    if (sizes[0] == 0 || sizes[1] == 0) return CL_SUCCESS;  // nothing to do
    bool rowGroups = false;
    // Chunked work items exist for buffers alone; with images, or for a kernel without a shape,
    // the global range stays one item per element as the caller gave it.
    const ItemShape* shape = memoryType_ == 0 ? itemShapeOf(kernel) : nullptr;
    if (shape) {
        chunkedLaunch(*shape, sizes, offsets);
        dims = 3;
        // Whole rows make a work-group: left to choose, the CPU device took a
        // column of chunks down the image, a new cache line per row. Up to 8
        // image rows (a divisor of the items' height) share one, as each group
        // costs the device's scheduling some hundreds of instructions; items of
        // more rows keep as many groups to share among the device's threads.
        const size_t limit = selected_->maxWorkGroupSize;
        local[0] = sizes[0];
        // Start from 8 image rows per group and step down until the item rows divide evenly and
        // the group fits the device. With 2 rows per item and 270 item rows, 8 / 2 = 4 does not
        // divide 270, but 3 does, so a group spans 3 item rows. The loop ends at 1 at the latest.
        local[1] = std::max<size_t>(1, 8 / shape->rows);
        while (local[1] > 1 && (sizes[1] % local[1] != 0 || sizes[0] * local[1] > limit)) --local[1];
        // With one item row, or a row longer than the largest work-group, the local size is
        // withheld and the OpenCL run time picks its own; passing it with too large a row would
        // make the enqueue fail.
        rowGroups = sizes[1] > 1 && sizes[0] * local[1] <= limit;
    }
    const cl_int err = clEnqueueNDRangeKernel(selected_->queue, k, dims, dims == 3 ? offsets : nullptr, sizes,
                                              rowGroups ? local : nullptr, 0, nullptr, done);
    if (err != CL_SUCCESS) LOG(ERROR) << kKernelNames[kernel] << " launch => " << clErrorName(err);
    return err;
}

// Entry point for callers that use the configured formats. Readiness is tested before
// configuration, so a handler that is neither reports kNotInitialised. Without a "Depth" output a
// default PixelFormat is handed on.
int OpenclHandler::processFrame(Frame& raw, std::vector<Frame*>& outputs, int32_t outputSetId) {
    int result;
    if (!ready_) {
        result = kNotInitialised;
    } else if (!configured_) {
        result = kNotConfigured;
    } else {
        const auto depth = outputFormats_.find("Depth");
        const PixelFormat depthFormat = depth != outputFormats_.end() ? depth->second.format : PixelFormat();
        result = process(raw, inputFormat_.format, depthFormat, outputs, outputSetId);
    }
    if (result != 0) LOG(ERROR) << "Error => " << result;
    return result;
}

// Wraps runChain so that its many early returns share one cleanup: wait for readers of the raw
// frame, undo the bindings of a failed depth frame, release the raw slot. The event is cleared
// first, so that an event found afterwards belongs to this call.
int OpenclHandler::process(Frame& raw, const PixelFormat& inputFormat, const PixelFormat& depthFormat,
                           std::vector<Frame*>& outputs, int32_t outputSetId) {
    rawRead_ = nullptr;
    const int chain = runChain(raw, inputFormat, depthFormat, outputs, outputSetId);
    // The caller may free or refill the raw frame once we return: wait for
    // the last command that reads it (the unpacking, else the whole queue).
    if (rawRead_) {
        clWaitForEvents(1, &rawRead_);
        clReleaseEvent(rawRead_);
        rawRead_ = nullptr;
    } else if (slots_[kSlotRaw]) {
        // Without an unpacking event, kernels or the copy may be reading the caller's frame
        // directly, so the queue is drained. If the raw slot was never made, nothing of this call
        // can read the frame and no wait is needed.
        clFinish(selected_->queue);
    }
    if (chain != 0 && raw.metadata && raw.metadata->sequenceComplete) {
        // The depth frame ends here without its outputs: nothing stays bound
        // to memory the caller may now free, and the next set binds afresh.
        // Kernels queued before the failure may still write that memory.
        clFinish(selected_->queue);
        releaseOutputBindings();
        // runChain binds outputs when the set id differs from the last one. Resetting the id makes
        // the next sequence bind again even if the caller passes the same set, whose slots have
        // just been released.
        lastOutputSetId_ = INT32_MAX;
        sequenceFailure_ = 0;
    }
    // This must come after the wait above, because the slot's buffer lies directly on the caller's
    // memory.
    const int released = releaseSlot(kSlotRaw);
    if (released != 0) LOG(ERROR) << "Error => " << released;
    // A failed step is reported, and keeps its depth frame from being
    // delivered as good (see runChain).
    return chain != 0 ? chain : released;
}

// Runs once per raw sub-frame and leaves its intermediate results in the slots for the next call.
// Steps 1 to 6 run for each accepted sub-frame, step 7 on the last sub-frame of a frequency, and
// steps 8 to 12 on the last one of the sequence. Commands are queued without waiting for them,
// apart from a few short waits, until the clFinish near the end.
int OpenclHandler::runChain(Frame& raw, const PixelFormat& inputFormat, const PixelFormat& depthFormat,
                            std::vector<Frame*>& outputs, int32_t outputSetId) {
    if (!raw.metadata || !raw.buffer) {
        LOG(ERROR) << "Raw frame without " << (raw.buffer ? "metadata" : "memory");
        return kRefused;
    }
    const Metadata& md = *raw.metadata;
    if (md.sequenceStart) sequenceFailure_ = 0;
    // Keeps the first failure of the sequence, so the code reported at its end is the cause and
    // not a later consequence. The value survives across calls until a new sequence starts or the
    // failed frame has been reported.
    auto fail = [&](int code) {
        if (sequenceFailure_ == 0) sequenceFailure_ = code;
        return code;
    };

    // Indices and window come from the sensor: check them against what the
    // slots and tables were made for.
    const int f = md.frequencyIndex, e = md.subFrameIndex;
    const uint64_t W = md.windowWidth, H = md.windowHeight;
    // Frequency indices start at 0, and three slots exist per frequency-dependent result, hence
    // the limit of 2. The cast to size_t turns a negative index into a huge number, which this
    // test also refuses.
    if (f >= int(inputFormat.frame) || size_t(f) >= derived_.frequencies.size() || f > 2) {
        LOG(ERROR) << "Frequency index " << f << " outside the configured " << int(inputFormat.frame);
        return fail(kRefused);
    }
    if (e < 1 || e > 3 || e > int(inputFormat.subframe)) {
        LOG(ERROR) << "Sub-frame index " << e << " outside 1 to " << int(inputFormat.subframe);
        return fail(kRefused);
    }
    const uint64_t inputWidth = uint64_t(std::max(inputFormat_.size.width, 0));
    // The width must match exactly, since W serves as the line length in the kernels. Each window
    // row takes two pixel lines of the raw frame, so a height of 240 needs at least 480 configured
    // lines.
    if (W == 0 || H == 0 || W != inputWidth || 2 * H > pixelLines_) {
        LOG(ERROR) << "Window of " << W << " x " << H << " does not fit the configured input of "
                   << inputWidth << " x " << pixelLines_ << " pixel lines";
        return fail(kRefused);
    }
    const float bx = config_.binningX, by = config_.binningY;
    const bool binned = !(bx == 1.0f && by == 1.0f);
    const bool runBinning = binned && config_.skipBinning == 0;
    // The range is tested before the cast, because converting an out-of-range float to an integer
    // is undefined. 0 stands for unusable: 300 and NaN both give 0 and are refused below. The
    // upper limit keeps the factor within the uint8_t that kBinning receives.
    const uint32_t ibx = bx >= 1.0f && bx < 256.0f ? uint32_t(bx) : 0;
    const uint32_t iby = by >= 1.0f && by < 256.0f ? uint32_t(by) : 0;
    if (binned && (ibx == 0 || iby == 0)) {
        LOG(ERROR) << "Binning " << bx << " x " << by << " is not a whole factor from 1 to 255";
        return fail(kRefused);
    }
    const auto ambient = outputFormats_.find("Ambient");
    // The output size comes from the configured Ambient stream if there is one, otherwise from the
    // window. A negative configured size becomes 0 and then fails the comparison with the written
    // size.
    const uint64_t O = ambient != outputFormats_.end() ? uint64_t(std::max(ambient->second.size.width, 0))
                                                        : (runBinning ? W / ibx : W);
    const uint64_t P = ambient != outputFormats_.end() ? uint64_t(std::max(ambient->second.size.height, 0))
                                                        : (runBinning ? H / iby : H);
    // The output images are O x P; every kernel that writes them must fit.
    const uint64_t writtenW = runBinning ? W / ibx : W, writtenH = runBinning ? H / iby : H;
    if (O != writtenW || P != writtenH) {
        LOG(ERROR) << "Outputs of " << O << " x " << P << " do not match the " << writtenW << " x "
                   << writtenH << " that binning " << bx << " x " << by
                   << (config_.skipBinning ? " (skipped)" : "") << " gives for a " << W << " x " << H
                   << " window";
        return fail(kRefused);
    }

    // 1. Output binding.
    if (md.sequenceStart && outputSetId != lastOutputSetId_) {
        lastOutputSetId_ = outputSetId;
        bindOutputs(outputs, O, P, W, H, depthFormat);
    }

    // 2. The raw frame, read in place.
    int err = createBuffer(kSlotRaw, raw.buffer, raw.offset + raw.size, 0, 0, kFlagsReadOnlyHost);
    if (err != 0) return fail(err);

    // 3. Unpacking.
    const uint64_t statusLength = md.statusLength;
    int source = kSlotRaw;
    uint64_t dataOffset = statusLength + raw.offset;
    const uint64_t pixelBytes = 2 * H * bytesPerLine_;
    if (isRaw12(inputFormat.code)) {
        const uint64_t footer = 2 * bytesPerLine_;
        // A RAW12 frame is laid out as status, pixel lines, then two further lines. The test
        // covers all three parts, so the subtraction that follows cannot wrap below zero.
        if (raw.size < statusLength + footer + pixelBytes) {
            LOG(ERROR) << "Raw frame of " << raw.size << " bytes is shorter than its "
                       << statusLength + footer + pixelBytes << " bytes of status and pixel lines";
            return fail(kRefused);
        }
        const uint64_t byteCount = raw.size - statusLength - footer;
        if (byteCount % 3 != 0) {
            LOG(ERROR) << "Failed to unpack";
            return fail(kRefused);
        }
        // Three packed bytes hold two 12-bit samples and become two 16-bit words, four bytes. A
        // payload of 460800 bytes makes 153600 work items and fills 614400 bytes of the scratch
        // slot. The offset is limited because the kernel takes it as a signed 32-bit value.
        if (byteCount / 3 * 4 > slots_[kSlotTemp8]->size || dataOffset > INT32_MAX) {
            LOG(ERROR) << "Raw frame of " << raw.size << " bytes is larger than the configured input";
            return fail(kRefused);
        }
        err = launch(kUnpackRaw12, {byteCount / 3},
                     {KernelArg::memory(kSlotRaw), KernelArg::scalar(int32_t(dataOffset)),
                      KernelArg::memory(kSlotTemp8)},
                     &rawRead_);
        if (err != 0) return fail(err);
        // From here on the samples are read from the unpacked copy, which starts at 0. That is why
        // waiting for the unpacking event is enough before the caller gets its raw frame back.
        source = kSlotTemp8;
        dataOffset = 0;
    } else {
        // This counts bytes: two lines per window row, W samples per line, two bytes per sample. A
        // 640 x 240 window needs 2 * 240 * 640 * 2 = 614400.
        const uint64_t words = 2 * H * W * 2;
        if (raw.size < statusLength + words || dataOffset > INT32_MAX) {
            LOG(ERROR) << "Raw frame of " << raw.size << " bytes is shorter than its "
                       << statusLength + words << " bytes of status and pixel lines";
            return fail(kRefused);
        }
        if (!config_.defectPixels.empty()) {
            // The caller's frame is read-only: correct a copy.
            err = clEnqueueCopyBuffer(selected_->queue, slots_[kSlotRaw]->memory, slots_[kSlotTemp8]->memory,
                                      dataOffset, 0, words, 0, nullptr, nullptr);
            if (err != CL_SUCCESS) {
                LOG(ERROR) << "Failed to copy the raw frame => " << clErrorName(err);
                return fail(err);
            }
            source = kSlotTemp8;
            dataOffset = 0;
        }
    }

    // 4. and 5. Defect correction.
    if (!config_.defectPixels.empty()) {
        // The correction has to be queued before step 6, because the subtraction and the ambient
        // kernel both read the samples in `source`.
        if ((err = prepareDefects(md)) != 0) return fail(err);
        err = launch(kVerticalDefect, {slots_[kSlotDefect]->size},
                     {KernelArg::memory(kSlotDefect), KernelArg::memory(source), KernelArg::scalar(int32_t(W)),
                      KernelArg::scalar(int32_t(dataOffset)), KernelArg::scalar(int32_t(md.windowX)),
                      KernelArg::scalar(int32_t(md.windowY))});
        if (err != 0) return fail(err);
    }

    // 6. Bin subtraction; the second sub-frame has its taps the other way round.
    const int wordOffset = int32_t(dataOffset / 2);
    err = launch(e == 2 ? kBinSubtractionInvert : kBinSubtraction, {W, H},
                 {KernelArg::memory(source), KernelArg::scalar(wordOffset), KernelArg::scalar(int32_t(W)),
                  KernelArg::memory(kSlotTemp1 + e - 1)});
    if (err != 0) return fail(err);

    // 7. Frequency complete.
    if (e == int(inputFormat.subframe)) {
        const int64_t maxValue = binnedMaxValue(ibx ? ibx : 1, iby ? iby : 1);
        const int ambientTarget = binned ? kSlotTemp7 : kSlotAmbient;
        auto mem = KernelArg::memory;
        // Once err is set, further calls do nothing, so a run of dependent kernels can be queued
        // without a test after each one; err is examined at the end of the run.
        auto run = [&](int kernel, std::initializer_list<size_t> g, std::initializer_list<KernelArg> a) {
            if (err == 0) err = launch(kernel, g, a);
        };
        run(kAmbient, {W, H},
            {mem(source), KernelArg::scalar(wordOffset), KernelArg::scalar(int32_t(W)), mem(ambientTarget)});
        run(kNumDenum, {W, H}, {mem(kSlotTemp1), mem(kSlotTemp2), mem(kSlotTemp3), mem(kSlotTemp4), mem(kSlotTemp5)});
        if (err != 0) return fail(err);

        // The offsets go to the device by a write that does not wait for the
        // queue; their host copy stays put until that write has run.
        if (quadWritten_) {
            clWaitForEvents(1, &quadWritten_);
            clReleaseEvent(quadWritten_);
            quadWritten_ = nullptr;
        }
        computeBinPhaseOffsets(binPhaseOffsets_.data(), config_, derived_, temperature_, md, f);
        // The write is queued ahead of kCalibration, which reads the offsets, so the in-order
        // queue delivers them in time. The event is kept in a member because the write may still
        // be pending when the next call wants to refill the host array.
        const cl_int writeErr = clEnqueueWriteBuffer(selected_->queue, slots_[kSlotQuad]->memory, CL_FALSE, 0,
                                                     sizeof binPhaseOffsets_, binPhaseOffsets_.data(), 0, nullptr,
                                                     &quadWritten_);
        if (writeErr != CL_SUCCESS) {
            LOG(ERROR) << "Failed to write the bin phase offsets => " << clErrorName(writeErr);
            return fail(writeErr);
        }

        // Each frequency has its own pair of slots: frequency 1 writes Inphase to slot 11 and
        // Quadrature to slot 14.
        const int inphase = kSlotInphase + f, quadrature = kSlotQuadrature + f;
        const float mhz = derived_.frequencies[f] / 1000000.0f;
        run(kCalibration, {W, H},
            {mem(kSlotTemp4), mem(kSlotTemp5), mem(kSlotPpixel1 + f), mem(quadrature), mem(inphase),
             mem(kSlotQuad), KernelArg::scalar(int16_t(runBinning))});
        // The order of these three kernels matters. This one leaves its result in Temp3,
        // kTanofDefcor then fills Temp4 and Temp5, whose earlier contents kCalibration has already
        // used, and kTanofFilter combines the three into Temp1 and Temp2.
        run(kTanofSigmaIQ, {W, H},
            {mem(quadrature), mem(inphase), mem(ambientTarget),
             KernelArg::scalar(derived_.noise[f].phaseVariance), mem(kSlotTemp3)});
        run(kTanofDefcor, {W, H},
            {mem(quadrature), mem(inphase), KernelArg::scalar(mhz), KernelArg::scalar(int32_t(5)),
             mem(kSlotTemp4), mem(kSlotTemp5)});
        run(kTanofFilter, {W, H},
            {mem(kSlotTemp4), mem(kSlotTemp5), mem(ambientTarget), mem(kSlotGaussian), mem(kSlotTemp3),
             KernelArg::scalar(mhz), KernelArg::scalar(int32_t(2)), KernelArg::scalar(int32_t(4)),
             mem(kSlotTemp1), mem(kSlotTemp2)});
        if (runBinning) {
            // The range is the unbinned window, since the kernel is given the source width and the
            // factors. The two filtered images go through with flag and cap 0; the ambient image
            // uses flag 1 and the largest value a bin can reach as its cap.
            auto bin = [&](int from, uint8_t flag, int32_t cap, int to) {
                run(kBinning, {W, H},
                    {mem(from), KernelArg::scalar(int32_t(W)), KernelArg::scalar(uint8_t(ibx)),
                     KernelArg::scalar(uint8_t(iby)), KernelArg::scalar(flag), KernelArg::scalar(cap), mem(to)});
            };
            bin(kSlotTemp1, 0, 0, kSlotTemp4);
            bin(kSlotTemp2, 0, 0, kSlotTemp5);
            bin(kSlotTemp7, 1, int32_t(maxValue), kSlotAmbient);
        }
        // Later steps read the binned pair if binning ran and the filter's own output otherwise,
        // with the matching size, so the kernels below need no cases of their own.
        const int q = runBinning ? kSlotTemp4 : kSlotTemp1, i = runBinning ? kSlotTemp5 : kSlotTemp2;
        const uint64_t aw = runBinning ? O : W, ah = runBinning ? P : H;
        run(kAmplitude, {aw, ah}, {mem(q), mem(i), mem(kSlotAmplitude)});
        // The frequency is squared as a float, because 80000000 squared is 6.4e15 and would
        // overflow 32 bits. Temp6 is a second result that enqueueStatistic reads after the
        // sequence ends, so no step in between may use that slot.
        run(kConfidence, {O, P},
            {mem(kSlotAmplitude), mem(kSlotAmbient),
             KernelArg::scalar(float(md.modulationFrequency) * float(md.modulationFrequency)),
             KernelArg::scalar(derived_.binningScale), KernelArg::scalar(kShotNoiseGain),
             KernelArg::scalar(kReadNoise), mem(kSlotConfidence), mem(kSlotTemp6)});
        // With several frequencies each depth image waits in its own slot for the unwrapping. With
        // one, it goes straight to Temp7, which is also where the corrected unwrapped image ends
        // up, so step 10 has a single source.
        run(kDepth, {aw, ah},
            {mem(q), mem(i), mem(kSlotAmplitude), mem(isMultiFrequency(inputFormat) ? kSlotDepth1 + f : kSlotTemp7),
             KernelArg::scalar(uint32_t(md.modulationFrequency)), KernelArg::scalar(derived_.ranges[f].range)});
        if (err != 0) return fail(err);
    }

    // 8. Sequence complete.
    if (!md.sequenceComplete) return 0;
    if (sequenceFailure_ != 0) {
        // Some sub-frame of this depth frame failed: nothing is delivered as good.
        const int code = sequenceFailure_;
        LOG(ERROR) << "Depth frame not delivered: a sub-frame failed with " << code;
        releaseOutputBindings();
        lastOutputSetId_ = INT32_MAX;
        sequenceFailure_ = 0;
        return code;
    }

    auto mem = KernelArg::memory;
    auto ignored = [&](int kernel, std::initializer_list<KernelArg> a) {
        if (err == 0) err = launch(kernel, {O, P}, a);
    };
    // 9. Unwrapping.
    if (isMultiFrequency(inputFormat)) {
        if ((err = unwrapPhase(O, P, inputFormat.frame, kSlotTemp1)) != 0) return fail(err);
        ignored(kDefcor, {mem(kSlotTemp1), mem(kSlotTemp7), KernelArg::scalar(derived_.maxRangeBits),
                          KernelArg::scalar(int32_t(4))});
    }
    // 10. Depth output by format.
    const float centerX = config_.opticalCenterX - float(md.windowX);
    const float centerY = config_.opticalCenterY - float(md.windowY);
    const float maxRange = derived_.maxRange;
    if (depthFormat.code == ANDROID_DEPTH.code || depthFormat.code == DEPTH_16.code) {
        // Temp1 must stay untouched after this kernel, as the statistic takes its distances from
        // it.
        ignored(kRadialToZ, {mem(kSlotTemp7), mem(kSlotTemp1), KernelArg::scalar(centerX), KernelArg::scalar(centerY),
                             KernelArg::scalar(bx), KernelArg::scalar(by), KernelArg::scalar(config_.lensParameter2),
                             KernelArg::scalar(config_.lensParameter1), KernelArg::scalar(maxRange)});
        // The packed format needs two inputs, so the 16-bit depth waits in Temp8 and the
        // confidence bits in Temp2 until kDepth16 joins them in the output. The plain format is
        // cast directly into the output.
        const bool packed = depthFormat.code == DEPTH_16.code;
        ignored(kCastF32ToI16, {mem(kSlotTemp1), mem(packed ? kSlotTemp8 : kSlotDepth)});
        if (packed) {
            ignored(kConfidence3Bits, {mem(kSlotConfidence), mem(kSlotTemp2)});
            ignored(kDepth16, {mem(kSlotTemp8), mem(kSlotTemp2), mem(kSlotDepth)});
        }
    } else if (depthFormat.code == ANDROID_POINT_CLOUD.code) {
        ignored(kConfidence3Bits, {mem(kSlotConfidence), mem(kSlotTemp2)});
        ignored(kRadialToPointCloud,
                {mem(kSlotTemp7), mem(kSlotTemp2), mem(kSlotDepth), mem(kSlotTemp1), KernelArg::scalar(centerX),
                 KernelArg::scalar(centerY), KernelArg::scalar(bx), KernelArg::scalar(by),
                 KernelArg::scalar(config_.lensParameter2), KernelArg::scalar(config_.lensParameter1),
                 KernelArg::scalar(maxRange)});
    }
    if (err != 0) return fail(err);

    // 11. Statistic: its sums come back with the outputs.
    const bool statistics = config_.statisticsEnabled == 1;
    if (statistics && (err = enqueueStatistic(O, P)) != 0) return fail(err);

    // 12. The outputs are mapped behind the chain, and one wait covers all.
    std::vector<OutputMap> maps;
    // A mapping failure is kept rather than returned at once, because the queue still has to
    // finish and the slots still have to be released; completeOutputs reports it afterwards.
    const int mapped = enqueueOutputMaps(outputs, maps);
    if ((err = clFinish(selected_->queue)) != CL_SUCCESS) {
        LOG(ERROR) << "Failed to finish the command queue => " << clErrorName(err);
        releaseOutputBindings();
        return err;
    }
    // The sums were read back without blocking, so their values exist only after the clFinish
    // above.
    if (statistics) statisticAccumulator_ += statisticOf(O, P, float(binnedMaxValue(ibx ? ibx : 1, iby ? iby : 1)));
    // The outputs carry the metadata of the sequence's last sub-frame, extended by the geometry
    // and ranges that were used to compute them.
    Metadata done = md;
    done.maxRange = maxRange;
    done.centerX = centerX;
    done.centerY = centerY;
    done.lensParameter1 = config_.lensParameter1;
    done.lensParameter2 = config_.lensParameter2;
    done.binningX = bx;
    done.binningY = by;
    done.statistic = statistics ? statisticAccumulator_ : 0.0f;
    statisticAccumulator_ = 0.0f;
    return completeOutputs(done, maps, mapped);
}

// Walks the list in groups: the stream name of a group's first frame decides the base slot, and
// the configured frame count decides how many entries follow it. An Inphase stream of 3 frames
// takes three entries in a row, for slots 10, 11 and 12.
int OpenclHandler::bindOutputs(std::vector<Frame*>& outputs, uint64_t O, uint64_t P, uint64_t iqWidth,
                               uint64_t iqHeight, const PixelFormat& depthFormat) {
    // Whatever an earlier sequence left bound goes first: its memory may be gone.
    releaseOutputBindings();
    size_t next = 0;
    while (next < outputs.size()) {
        Frame* frame = outputs[next];
        const std::string stream = frame ? frame->stream_id : std::string();
        const auto known = streams_.find(stream);
        const int base = baseSlot(stream);
        const int frames = known != streams_.end() ? known->second.format.frame : 0;
        if (base < 0 || base == kSlotRaw || frames < 1) {
            LOG(ERROR) << "Failed to create output IMG/BFR, error " << kRefused << ": no output named \"" << stream
                       << "\"";
            ++next;
            continue;
        }
        for (int i = 0; i < frames && next < outputs.size(); ++i, ++next) {
            Frame* out = outputs[next];
            const int slot = base + i;
            if (!out || (isIq(base) ? i > 2 : i > 0)) {
                LOG(ERROR) << "Failed to create output IMG/BFR, error " << kRefused;
                continue;
            }
            const bool iq = isIq(base);
            // Inphase and quadrature are written before binning and need the whole window; the
            // other outputs have the final size O x P.
            const uint64_t w = iq ? iqWidth : O, h = iq ? iqHeight : P;
            // Depth samples take their size from the format, at least one byte; the other images
            // hold 4-byte samples. A 16-bit depth image of 640 x 480 needs 614400 bytes, and a
            // smaller frame is refused because the kernels would write past its end.
            const uint64_t bytesPerSample = base == kSlotDepth ? std::max<uint64_t>(depthFormat.nbpp / 8, 1) : 4;
            int err = kRefused;
            if (!out->buffer || out->size < w * h * bytesPerSample) {
                LOG(ERROR) << "Failed to create output IMG/BFR, error " << err << ": \"" << stream << "\" frame of "
                           << out->size << " bytes for " << w << " x " << h << " samples";
                continue;
            }
            // Depth is a plain buffer even when the other slots are images.
            err = base == kSlotDepth || memoryType_ == 0
                      ? createBuffer(slot, out->buffer, out->size, 0, 0, kFlagsUseHost)
                      : createImage(slot, out->buffer, w, h, kFlagsUseHost);
            if (err != 0) LOG(ERROR) << "Failed to create output IMG/BFR, error " << err;
        }
    }
    // Images the chain writes but the caller did not ask for stay inside.
    for (int slot : {int(kSlotAmplitude), int(kSlotConfidence), int(kSlotAmbient)})
        if (!slots_[slot] && streams_.find(kSlotNames[slot]) == streams_.end()) createScratch(slot);
    // Failures were logged and skipped. An output left unbound shows up at the end of the
    // sequence, when enqueueOutputMaps finds that its slot does not hold the caller's memory.
    return 0;
}

// Continues past a failed release, so that one bad slot does not keep the others tied to the
// caller's memory, and returns the first error. Passing false for `restore` leaves the emptied
// in-phase and quadrature slots empty.
int OpenclHandler::releaseOutputBindings(bool restore) {
    int first = 0;
    for (int slot : {int(kSlotAmplitude), int(kSlotConfidence), int(kSlotDepth), int(kSlotAmbient)}) {
        const int err = releaseSlot(slot);
        if (err != 0 && first == 0) first = err;
    }
    // Slots without a host pointer are not bound to caller memory, so they are kept instead of
    // being made anew for every output set.
    for (int slot = kSlotInphase; slot < kSlotInphase + 6; ++slot)
        if (slots_[slot] && slots_[slot]->hostPointer) {
            const int err = releaseSlot(slot);
            if (err != 0 && first == 0) first = err;
        }
    const int err = restore ? restoreInternalIq() : 0;
    return first != 0 ? first : err;
}

int OpenclHandler::restoreInternalIq() {
    // kCalibration writes these images whether or not anyone asked for them, so empty slots need
    // internal memory. Nothing is made when the configuration has the caller supply them, or when
    // there is no context or configuration to size them by.
    if (config_.iqOutputsExternal || !context_ || !configured_) return 0;
    for (int slot = kSlotInphase; slot < kSlotInphase + 6; ++slot)
        if (!slots_[slot]) {
            const int err = createScratch(slot);
            if (err != 0) return err;
        }
    return 0;
}

int OpenclHandler::prepareDefects(const Metadata& md) {
    DefectWindow window;
    window.x = md.windowX;
    window.y = md.windowY;
    window.width = md.windowWidth;
    window.height = md.windowHeight;
    window.mirrorRows = md.mirrorFlag1;
    window.mirrorColumns = md.mirrorFlag2;
    // The mapped list depends on the window position, size and mirroring alone, so it is computed
    // again when one of these changes and not for each frame.
    if (defectsMapped_ && window == defectWindow_) return 0;
    MemorySlot& slot = *slots_[kSlotDefect];
    cl_int err = CL_SUCCESS;
    void* entries = clEnqueueMapBuffer(selected_->queue, slot.memory, CL_TRUE, CL_MAP_WRITE, 0, slot.size, 0,
                                       nullptr, nullptr, &err);
    if (!entries) {
        LOG(ERROR) << "Failed to map the defect list => " << clErrorName(err);
        return err != CL_SUCCESS ? err : CL_MAP_FAILURE;
    }
    // The blocking map makes the pointer usable at once. The entries are always derived from the
    // configured list, never from what the slot held before, so a second window change does not
    // shift positions that were already shifted.
    mapDefectEntries(config_.defectPixels, window, static_cast<int32_t*>(entries));
    err = clEnqueueUnmapMemObject(selected_->queue, slot.memory, entries, 0, nullptr, nullptr);
    if (err != CL_SUCCESS) {
        LOG(ERROR) << "Failed to unmap the defect list => " << clErrorName(err);
        return err;
    }
    // Recorded after the unmap has been accepted; after a failure the next frame does the mapping
    // again.
    defectWindow_ = window;
    defectsMapped_ = true;
    return 0;
}

int OpenclHandler::unwrapPhase(uint64_t width, uint64_t height, int frequencies, int outputSlot) {
    const UnwrapCoefficients& u = derived_.unwrap;
    auto mem = KernelArg::memory;
    // A generic lambda stands in for the template, which cannot be stored in a variable the way
    // `memory` can. The argument size follows each field's type, so changing a type in the derived
    // configuration also changes what the kernel receives.
    auto sc = [](auto v) { return KernelArg::scalar(v); };
    if (frequencies == 2) {
        return launch(kPhaseUnwrap2, {width, height},
               {mem(kSlotDepth1), mem(kSlotDepth1 + 1), sc(u.unit), sc(u.termB), sc(u.termA), sc(u.wrapCount),
                sc(derived_.maxRange), sc(u.weight0), sc(u.weight1), sc(u.offset1), sc(u.offset2),
                sc(u.wrappedRange), mem(outputSlot)});
    }
    if (frequencies == 3) {
        // The argument order is the kernel's parameter order. Compared with two frequencies, this
        // one takes a third depth image and weight, and the range of each frequency separately.
        return launch(kPhaseUnwrap3, {width, height},
               {mem(kSlotDepth1), mem(kSlotDepth1 + 1), mem(kSlotDepth1 + 2), sc(derived_.unwrap3Constant),
                sc(u.unit), sc(u.termB), sc(u.termA), sc(u.wrapCount), sc(derived_.ranges[0].range),
                sc(derived_.ranges[1].range), sc(derived_.ranges[2].range), sc(derived_.maxRange), sc(u.weight0),
                sc(u.weight1), sc(u.weight2), sc(u.wrappedRange), mem(outputSlot)});
    }
    LOG(ERROR) << "Phase unwrapping of " << frequencies << " frequencies";
    return kRefused;
}

bool OpenclHandler::enqueueSum(uint64_t width, uint64_t height, int source, int scratch1, int scratch2,
                               PendingSum& pending) {
    // Halving passes, rounding up so that odd edges are kept; the passes
    // alternate between the two scratch images.
    uint64_t w = width, h = height;
    // At least one pass runs, and passes go on while both halves are 512 or more. 1920 x 1080
    // gives 960 x 540, then 480 x 270, and stops. 640 x 480 stops after one pass at 320 x 240. The
    // source is not written as long as it is neither of the scratch slots.
    uint64_t hw = (w + 1) / 2, hh = (h + 1) / 2;
    int from = source, to = scratch1;
    for (;;) {
        if (launch(kSumReduction, {w, h},
                   {KernelArg::memory(from), KernelArg::memory(to), KernelArg::scalar(int16_t(hw)),
                    KernelArg::scalar(int16_t(hh))}) != 0)
            return false;
        if (hw < 512 || hh < 512) break;
        from = to;
        to = to == scratch1 ? scratch2 : scratch1;
        w = hw;
        h = hh;
        hw = (w + 1) / 2;
        hh = (h + 1) / 2;
    }
    // The last pass, hw-wide rows, is copied out in queue order: later
    // kernels may write its scratch image before anyone waits.
    pending.width = hw;
    pending.height = hh;
    // The array grows but never shrinks, so a smaller image uses just its front part. It must stay
    // alive and unresized until the queue has finished, because the read below writes into it
    // later.
    if (pending.values.size() < hw * hh) pending.values.resize(hw * hh);
    const MemorySlot& last = *slots_[to];
    cl_int err;
    if (last.kind == 0) {
        err = clEnqueueReadBuffer(selected_->queue, last.memory, CL_FALSE, 0, hw * hh * 4, pending.values.data(), 0,
                                  nullptr, nullptr);
        if (err != CL_SUCCESS) LOG(ERROR) << "unable to enqueue read buffer => " << err;
    } else {
        const size_t origin[3] = {0, 0, 0};
        const size_t region[3] = {size_t(hw), size_t(hh), 1};
        err = clEnqueueReadImage(selected_->queue, last.memory, CL_FALSE, origin, region, hw * 4, 0,
                                 pending.values.data(), 0, nullptr, nullptr);
        if (err != CL_SUCCESS) LOG(ERROR) << "unable to enqueue read image => " << err;
    }
    return err == CL_SUCCESS;
}

float OpenclHandler::PendingSum::total() const {
    // Each row in double precision, the rows added in single precision.
    float rows = 0.0f;
    // Uses width and height rather than the vector's size, since the vector may still hold values
    // of an earlier, larger image at its end. NaN and infinite pixels are left out by finiteSum.
    for (uint64_t y = 0; y < height; ++y) rows += float(finiteSum(values.data() + y * width, width));
    return rows;
}

// The waiting form of enqueueSum: it finishes the whole queue before adding up. On failure it
// returns false with the sum at 0.
bool OpenclHandler::readBack(uint64_t width, uint64_t height, int source, int scratch1, int scratch2,
                             float& sum) {
    sum = 0.0f;
    PendingSum pending;
    if (!enqueueSum(width, height, source, scratch1, scratch2, pending)) return false;
    const cl_int err = clFinish(selected_->queue);
    if (err != CL_SUCCESS) {
        LOG(ERROR) << "unable to read the sum back => " << clErrorName(err);
        return false;
    }
    sum = pending.total();
    return true;
}

int OpenclHandler::enqueueStatistic(uint64_t O, uint64_t P) {
    // The distance path's kernel and sums run also when the ambient light
    // decides the statistic: a choice on the host would cost a second wait.
    if (!enqueueSum(O, P, kSlotAmbient, kSlotTemp3, kSlotTemp2, statisticSums_[0])) return CL_MAP_FAILURE;
    // The ambient sum used Temp3 and Temp2 as scratch, and its result is already queued for
    // copying, so this kernel may overwrite both. It reads Temp6, which the confidence kernel left
    // behind.
    const int err = launch(kZ2Sigma2, {O, P},
                           {KernelArg::memory(kSlotTemp1), KernelArg::memory(kSlotTemp6),
                            KernelArg::scalar(derived_.maxRange), KernelArg::memory(kSlotTemp3),
                            KernelArg::memory(kSlotTemp2)});
    if (err != 0) return err;
    // This sum must precede the next one: it reads Temp2, which the next sum uses as scratch.
    // Temp6 is free here because kZ2Sigma2 was its last reader.
    if (!enqueueSum(O, P, kSlotTemp2, kSlotTemp6, kSlotTemp4, statisticSums_[1])) return CL_MAP_FAILURE;
    if (!enqueueSum(O, P, kSlotTemp3, kSlotTemp2, kSlotTemp4, statisticSums_[2])) return CL_MAP_FAILURE;
    return 0;
}

float OpenclHandler::statisticOf(uint64_t O, uint64_t P, float maxValue) const {
    const float ambientSum = statisticSums_[0].total();
    // The mean ambient value as a percentage of the largest possible one, held between 1 and 100.
    // A mean of 250 with a maximum of 1000 gives 25.
    const float x = std::min(std::max(ambientSum / float(O * P) * 100.0f / maxValue, 1.0f), 100.0f);
    // The ambient light decides above 27 * 1.2 = 32.4. A value of 54 then yields 54 * 12 / 27 =
    // 24.
    if (x > kStatisticTarget * kStatisticMargin) return x * kStatisticScale / kStatisticTarget;
    const float maxRange = derived_.maxRange;
    const int64_t n = int64_t(statisticSums_[1].total());
    // No valid pixel: nothing measured, rather than a NaN that stalls the
    // exposure regulation.
    if (n <= 0) return 0.0f;
    // The second sum divided by the first, limited to the measurable range and returned as a
    // percentage of it: 1.5 with a maximum range of 7.5 gives 20.
    const float y = std::min(std::max(statisticSums_[2].total() / float(n), 0.0f), maxRange);
    return y * 100.0f / maxRange;
}

// Repeats the walk of bindOutputs, so that list entries meet the slots they were bound to; a
// change to one walk has to be made in the other. The first failure is remembered while the
// remaining outputs are still mapped.
int OpenclHandler::enqueueOutputMaps(std::vector<Frame*>& outputs, std::vector<OutputMap>& maps) {
    int result = 0;
    size_t next = 0;
    while (next < outputs.size()) {
        Frame* frame = outputs[next];
        const std::string stream = frame ? frame->stream_id : std::string();
        const auto known = streams_.find(stream);
        const int base = baseSlot(stream);
        const int frames = known != streams_.end() ? known->second.format.frame : 0;
        if (base < 0 || base == kSlotRaw || frames < 1) {
            ++next;
            if (result == 0) result = kRefused;
            continue;
        }
        for (int i = 0; i < frames && next < outputs.size(); ++i, ++next) {
            Frame* out = outputs[next];
            const int slotId = base + i;
            MemorySlot* slot = slotId < kSlotCount ? slots_[slotId].get() : nullptr;
            // The slot must lie on exactly this frame's memory. Otherwise the results went
            // elsewhere, and mapping the slot would deliver nothing to the caller.
            if (!out || !slot || !slot->hostPointer || slot->hostPointer != out->buffer) {
                LOG(ERROR) << "Failed to map/unmap memory : output \"" << stream << "\" " << i << " is not bound";
                if (result == 0) result = kRefused;
                continue;
            }
            cl_int err = CL_SUCCESS;
            void* p;
            if (slot->kind == 0) {
                // Mapping a buffer made on host memory brings the results into that memory. The
                // call does not block, so the contents count after the queue has finished; the
                // pointer is kept merely for comparison with the frame's buffer.
                p = clEnqueueMapBuffer(selected_->queue, slot->memory, CL_FALSE, CL_MAP_READ, 0, slot->size, 0,
                                       nullptr, nullptr, &err);
            } else {
                const size_t origin[3] = {0, 0, 0};
                const size_t region[3] = {size_t(slot->width), size_t(slot->height), 1};
                size_t pitch = 0;
                p = clEnqueueMapImage(selected_->queue, slot->memory, CL_FALSE, CL_MAP_READ, origin, region, &pitch,
                                      nullptr, 0, nullptr, nullptr, &err);
            }
            if (!p) {
                LOG(ERROR) << "Failed to map/unmap memory with error " << err;
                if (result == 0) result = err != CL_SUCCESS ? err : CL_MAP_FAILURE;
            } else if ((err = clEnqueueUnmapMemObject(selected_->queue, slot->memory, p, 0, nullptr, nullptr)) !=
                       CL_SUCCESS) {
                LOG(ERROR) << "Failed to map/unmap memory with error " << err;
                if (result == 0) result = err;
                p = nullptr;
            }
            // Failed maps are listed too, with a null pointer, so that completeOutputs releases
            // their slots without marking the frames as good.
            maps.push_back({out, slotId, p});
        }
    }
    return result;
}

// Must run after the queue has finished, since it releases memory that queued commands use.
// Metadata goes only to frames whose mapping succeeded at their own address, so a frame with a
// failed map receives none from here.
int OpenclHandler::completeOutputs(const Metadata& metadata, const std::vector<OutputMap>& maps, int result) {
    for (const OutputMap& m : maps) {
        if (m.mapped && m.mapped != m.frame->buffer) {
            LOG(ERROR) << "Failed to map/unmap memory : wrong buffer obtained";
            if (result == 0) result = CL_MAP_FAILURE;
        } else if (m.mapped) {
            attachMetadata(*m.frame, metadata);
        }
        const int released = releaseSlot(m.slot);
        if (released != 0) {
            LOG(ERROR) << "Error => " << released;
            return released;
        }
    }
    // Anything of the set that the walk did not reach is given back too.
    const int err = releaseOutputBindings();
    return result != 0 ? result : err;
}

// Does the same three steps as the end of runChain, for callers that supply their own metadata.
int OpenclHandler::mapOutputs(const Metadata& metadata, std::vector<Frame*>& outputs) {
    std::vector<OutputMap> maps;
    const int result = enqueueOutputMaps(outputs, maps);
    clFinish(selected_->queue);
    return completeOutputs(metadata, maps, result);
}

}  // namespace QX77R4IppOpencl

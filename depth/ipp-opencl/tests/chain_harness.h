// Runs generated raw sub-frames through the OpenCL chain and the C++
// reference side by side.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "aligned_memory.h"
#include "framegen.h"
#include "opencl_handler.h"
#include "reference_chain.h"

namespace chaintest {

using namespace QX77R4IppOpencl;
namespace fg = qzr::framegen;

// Renders synthetic raw sub-frames and feeds the same bytes to the OpenCL handler and to a C++
// reference, so that a test can compare the two results. A ChainSetup describes scene, sensor
// window and processing options; the Harness constructor turns it into a frame generator and one
// IppConfig that configures both chains. runSequence then renders, parses and processes three
// sub-frames per frequency into output blocks the harness owns. Tests read these through output,
// floats and z, and compare them with expected() by expectClose. Constructing another Harness on
// the same handler reconfigures it.
struct ChainSetup {
    int frequencies = 1;
    uint32_t hz[3] = {200000000u, 160000000u, 0u};
    uint16_t width = 60, height = 20;  // window (status lines need 60 columns)
    int binX = 1, binY = 1;
    uint32_t skipBinning = 0;
    int32_t depthCode = 22;  // DEPTH_16
    bool statistics = false;
    bool iqOutputs = false;
    uint8_t orientation = 0;
    fg::Scene scene;
    fg::Calibration calibration;
    // Pairs of raw row and column. A pixel row takes two raw rows, so {18, 7} is pixel row 9,
    // column 7.
    std::vector<std::pair<int32_t, int32_t>> defects;
    // Output size; 0 means the binned window.
    int outWidth = 0, outHeight = 0;
    uint8_t filterSize = 5;
};

inline const PixelFormat& rawFormat(int frequencies) {
    return frequencies == 1 ? MFM_1F_3D_RAW12 : frequencies == 2 ? MFM_2F_3D_RAW12 : MFM_3F_3D_RAW12;
}

// Code 25 is the point cloud, four floats or 128 bits a pixel; other codes count as 16 bits.
inline float depthSampleBits(int32_t code) { return code == 25 ? 128.0f : 16.0f; }

// A calibration with every term at work, the optical centre in the window's middle.
inline fg::Calibration busyCalibration(int width, int height) {
    fg::Calibration c;
    c.opticalCenterX = width / 2.0f;
    c.opticalCenterY = height / 2.0f;
    c.focalLengthPx = 500.0f;
    for (int f = 0; f < 3; ++f) {
        c.frequencyDelaysNs[f] = 0.4f + 0.1f * f;
        c.temperatureDrift1[f] = 0.5f;
        c.temperatureDrift2[f] = -0.25f;
        // For frequency 0 this gives -7, -4, -1, 2, 5, 8; each further frequency adds 1, so
        // mixed-up frequencies or columns change the result.
        for (int j = 0; j < 6; ++j) c.columnOffsetsMm[f][j] = 3.0 * j - 7.0 + f;
    }
    c.referenceTemperature1 = 30.0f;
    c.referenceTemperature2 = 28.0f;
    c.perPixelMap.resize(size_t(width) * height);
    // Runs through -11 to 11: pixel 0 gets -11, pixel 1 gets -4. The remainder becomes an int
    // before the subtraction, which would wrap around in size_t.
    for (size_t i = 0; i < c.perPixelMap.size(); ++i) c.perPixelMap[i] = int8_t(int(i * 7 % 23) - 11);
    return c;
}

// Sole owner of one aligned allocation. Copying is deleted because two owners would free it twice,
// and that leaves no move either, so blocks are held through unique_ptr.
struct AlignedBlock {
    void* p = nullptr;
    size_t bytes = 0;
    AlignedBlock(size_t n, size_t alignment) : p(alignedAlloc(n, alignment)), bytes(n) {}
    ~AlignedBlock() { alignedFree(p); }
    AlignedBlock(const AlignedBlock&) = delete;
    AlignedBlock& operator=(const AlignedBlock&) = delete;
};

class Harness {
public:
    static constexpr uint8_t kSentinel = 0xA5;

    Harness(OpenclHandler& handler, const ChainSetup& s) : h_(handler), s_(s) {
        fg::SensorSettings settings;
        settings.windowWidth = s.width;
        settings.windowHeight = s.height;
        settings.frequencies = s.frequencies;
        for (int f = 0; f < 3; ++f) settings.modulationHz[f] = s.hz[f];
        settings.orientation = s.orientation;
        gen_ = std::make_unique<fg::FrameGenerator>(settings, s.scene, s.calibration);
        // Each pixel row arrives as two raw rows, plus six further lines: a 60 x 20 window is an
        // input of 60 x 46.
        config_.input = {"Raw", rawFormat(s.frequencies), Size(s.width, 2 * s.height + 6)};
        // An explicit size wins. Otherwise 60 columns binned by 2 give 30, or stay 60 when binning
        // is skipped.
        O_ = s.outWidth ? s.outWidth : s.width / (s.skipBinning ? 1 : s.binX);
        P_ = s.outHeight ? s.outHeight : s.height / (s.skipBinning ? 1 : s.binY);
        const PixelFormat& depth = pixelFormats[s.depthCode];
        config_.outputs = {{"Depth", depth, Size(O_, P_)},
                           {"Ambient", AMBIENT_32, Size(O_, P_)},
                           {"Amplitude", AMPLITUDE_32, Size(O_, P_)},
                           {"Confidence", CONFIDENCE_32, Size(O_, P_)}};
        if (s.iqOutputs) {
            // In-phase formats sit at indices 12 to 14 and quadrature at 15 to 17, for one to
            // three frequencies. Both keep the window's size even when the other outputs are
            // binned.
            config_.outputs.push_back({"Inphase", pixelFormats[12 + s.frequencies - 1], Size(s.width, s.height)});
            config_.outputs.push_back({"Quadrature", pixelFormats[15 + s.frequencies - 1], Size(s.width, s.height)});
        }
        config_.defectPixels = s.defects;
        for (int f = 0; f < s.frequencies; ++f) {
            config_.frequencies.push_back(float(s.hz[f]));
            config_.frequencyDelays.push_back(s.calibration.frequencyDelaysNs[f]);
            config_.columnOffsets.emplace_back(s.calibration.columnOffsetsMm[f], s.calibration.columnOffsetsMm[f] + 6);
            config_.temperatureDrift1.push_back(s.calibration.temperatureDrift1[f]);
            config_.temperatureDrift2.push_back(s.calibration.temperatureDrift2[f]);
        }
        config_.referenceTemperature1 = s.calibration.referenceTemperature1;
        config_.referenceTemperature2 = s.calibration.referenceTemperature2;
        config_.skipBinning = s.skipBinning;
        config_.binningX = float(s.binX);
        config_.binningY = float(s.binY);
        config_.filterSize = s.filterSize;
        config_.opticalCenterX = s.calibration.opticalCenterX;
        config_.opticalCenterY = s.calibration.opticalCenterY;
        config_.lensParameter1 = s.calibration.focalLengthPx;
        config_.lensParameter2 = s.calibration.distortion;
        config_.statisticsEnabled = s.statistics ? 1 : 0;
        const size_t alignment = std::max<size_t>(64, h_.selectedDevice()->memBaseAddrAlign);
        alignment_ = alignment;
        if (!s.calibration.perPixelMap.empty()) {
            const size_t n = s.calibration.perPixelMap.size();
            void* map = alignedAlloc(n, alignment);
            std::memcpy(map, s.calibration.perPixelMap.data(), n);
            config_.perPixelMap = map;
            config_.perPixelMapSize = int32_t(n);
        }
        // The reference goes first, while the map still belongs to the harness. The handler's own
        // result is only stored, so that a test can assert on it.
        EXPECT_EQ(reference_.configure(config_), 0);
        configureResult_ = h_.configure(config_);  // takes the map over
        // Ownership has passed on, so a test that copies config() and configures again must not
        // hand over the same pointer twice.
        config_.perPixelMap = nullptr;
        config_.perPixelMapSize = 0;
        makeOutputs();
    }

    int configureResult() const { return configureResult_; }
    fg::FrameGenerator& generator() { return *gen_; }
    const IppConfig& config() const { return config_; }
    const QX77R4IppReference::ReferenceOutputs& expected() const { return reference_.outputs(); }
    int O() const { return O_; }
    int W() const { return s_.width; }
    int P() const { return P_; }
    std::vector<Frame>& outputs() { return frames_; }

    // Fresh output memory, filled with a sentinel byte.
    void makeOutputs() {
        // Frames point into the blocks, so they go first. Pointers a caller took from outputs() or
        // output() are invalid from here on.
        frames_.clear();
        blocks_.clear();
        for (const StreamFormat& o : config_.outputs) {
            const size_t samples = size_t(o.size.width) * o.size.height;
            // A 60 x 20 point cloud takes 1200 * 16 = 19200 bytes, 16-bit depth 2400, and a float
            // output 4800.
            const size_t bytes = o.name == "Depth" ? samples * size_t(depthSampleBits(o.format.code) / 8) : samples * 4;
            // A format with several frames yields that many frames of the same name, one after
            // another; output() tells them apart by index.
            for (int f = 0; f < o.format.frame; ++f) {
                blocks_.push_back(std::make_unique<AlignedBlock>(bytes, alignment_));
                std::memset(blocks_.back()->p, kSentinel, bytes);
                frames_.emplace_back(o.name, blocks_.back()->p, 0, bytes, 0, o.name);
            }
        }
    }

    // A sub-frame as the sensor sends it: rendered, damaged by `edit`, decoded.
    struct Raw {
        std::unique_ptr<AlignedBlock> block;
        Frame frame{"Raw", nullptr, 0, 0, 0, "Raw"};
        FrameEvent event;
    };
    template <typename Edit>
    Raw render(const fg::SubFrameTag& tag, Edit edit) {
        Raw r;
        const size_t bytes = gen_->frameBytes();
        // The slack lets a test raise frame.size by a byte or two and still stay inside the
        // allocation.
        r.block = std::make_unique<AlignedBlock>(bytes + 64, alignment_);
        gen_->render(tag, static_cast<uint8_t*>(r.block->p), bytes);
        // Editing comes before parsing, so damage to the status line reaches the metadata too. The
        // frame only points into the block, so Raw must live as long as its frame is in use.
        edit(static_cast<uint8_t*>(r.block->p), bytes);
        r.frame = Frame("Raw", r.block->p, 0, bytes, 0, "Raw");
        EXPECT_EQ(h_.parseStatusLine(r.frame, r.event), 0);
        return r;
    }

    // One whole depth frame. Returns the result of the completing sub-frame
    // (or the first failure); the reference runs the same sub-frames.
    template <typename Edit>
    int runSequence(int32_t outputSetId, Edit edit, uint16_t counter = 0) {
        std::vector<Frame*> outs;
        for (Frame& f : frames_) outs.push_back(&f);
        int result = 0;
        for (int f = 0; f < s_.frequencies; ++f)
            for (uint8_t e = 1; e <= 3; ++e) {
                // The counter moves on once per frequency, not per sub-frame; sub-frames count
                // from 1. Two frequencies from counter 0 give three tags with 0, then three with
                // 1.
                fg::SubFrameTag tag{uint16_t(counter + f), uint8_t(f), e};
                Raw r = render(tag, [&](uint8_t* p, size_t n) { edit(tag, p, n); });
                reference_.process(static_cast<const uint8_t*>(r.frame.buffer), r.frame.size, *r.frame.metadata);
                const int code = h_.processFrame(r.frame, outs, outputSetId);
                // Keeps the first failure but goes on feeding the rest, so later sub-frames still
                // reach both chains.
                if (code != 0 && result == 0) result = code;
            }
        return result;
    }
    int runSequence(int32_t outputSetId) {
        return runSequence(outputSetId, [](const fg::SubFrameTag&, uint8_t*, size_t) {});
    }

    // The index drops only on a name match, so output("Inphase", 1) passes over the first in-phase
    // frame and returns the second.
    Frame& output(const std::string& name, int index = 0) {
        for (Frame& f : frames_)
            if (f.stream_id == name && index-- == 0) return f;
        throw std::runtime_error("no output " + name);
    }
    std::vector<float> floats(const std::string& name, int index = 0) {
        Frame& f = output(name, index);
        std::vector<float> v(f.size / 4);
        std::memcpy(v.data(), f.buffer, v.size() * 4);
        return v;
    }
    // Perpendicular distance (mm) of output pixel (x, y) from the depth output.
    float z(int x, int y) {
        const Frame& d = output("Depth");
        const size_t i = size_t(y) * O_ + x;
        // A point is four floats, with the distance in the third.
        if (s_.depthCode == 25) return static_cast<const float*>(d.buffer)[4 * i + 2];
        const uint16_t v = static_cast<const uint16_t*>(d.buffer)[i];
        // In DEPTH_16 the low 13 bits hold the distance, up to 8191, and the top three are masked
        // off. Other formats are read as a signed 16-bit value.
        return s_.depthCode == 22 ? float(v & 0x1FFF) : float(int16_t(v));
    }

private:
    // Borrowed from the test, and must outlive the harness.
    OpenclHandler& h_;
    ChainSetup s_;
    std::unique_ptr<fg::FrameGenerator> gen_;
    IppConfig config_;
    QX77R4IppReference::ReferenceChain reference_;
    int configureResult_ = -1;
    int O_ = 0, P_ = 0;
    size_t alignment_ = 64;
    std::vector<std::unique_ptr<AlignedBlock>> blocks_;
    // Declared after blocks_, so destroyed before the memory it points into.
    std::vector<Frame> frames_;
};

// Whether value i of an image `width` pixels wide, `channels` values a pixel,
// lies within two pixels of its border, where the kernels' chunks end.
inline bool nearTheBorder(size_t i, size_t width, size_t height, size_t channels = 1) {
    // With 60 columns and 4 channels, value 500 belongs to pixel 125, which is x 5, y 2. Images up
    // to four pixels wide or high count as border throughout.
    const size_t x = i / channels % width, y = i / channels / width;
    return x < 2 || x + 2 >= width || y < 2 || y + 2 >= height;
}

// Image against image: within 1e-4 relative with an absolute floor of 1e-4 of
// the image's largest value. A few pixels on a threshold may differ inside,
// none near the border: there a whole row or column would hide in the share.
inline void expectClose(const std::string& what, const std::vector<float>& got, const std::vector<float>& want,
                        size_t width, size_t channels = 1) {
    // Longer output is accepted, but values past the reference's end are not compared.
    ASSERT_GE(got.size(), want.size()) << what;
    ASSERT_EQ(want.size() % (width * channels), 0u) << what;
    const size_t height = want.size() / (width * channels);
    double largest = 0.0;
    for (float v : want)
        if (std::isfinite(v)) largest = std::max(largest, std::fabs(double(v)));
    // A largest value of 2400 gives a floor of 0.24; the 1e-6 keeps a tolerance for an image of
    // zeros.
    const double floor = std::max(1e-4 * largest, 1e-6);
    size_t bad = 0, first = want.size(), border = 0, firstAtBorder = want.size();
    for (size_t i = 0; i < want.size(); ++i) {
        const double a = got[i], b = want[i];
        // NaN pairs and equal infinities need their own cases, because their difference is NaN and
        // fails any comparison.
        const bool same = (std::isnan(a) && std::isnan(b)) || (std::isinf(a) && a == b) ||
                          std::fabs(a - b) <= std::max(1e-4 * std::fabs(b), floor);
        if (same) continue;
        if (nearTheBorder(i, width, height, channels)) {
            if (border++ == 0) firstAtBorder = i;
        } else if (bad++ == 0) {
            first = i;
        }
    }
    auto at = [&](size_t i) {
        std::ostringstream text;
        text << i / channels % width << ", " << i / channels / width << " (" << got[i] << " against " << want[i]
             << ")";
        return text.str();
    };
    // Google Test evaluates the streamed text only on failure, when firstAtBorder holds a real
    // index; its initial value would read past the end.
    EXPECT_EQ(border, 0u) << what << ": " << border << " values near the border differ, first at "
                          << at(firstAtBorder);
    // Half a percent: of 1200 values, 6 may differ and a seventh fails.
    EXPECT_LE(double(bad), 0.005 * double(want.size()))
        << what << ": " << bad << " of " << want.size() << " differ, first at " << (bad ? at(first) : "");
}

}  // namespace chaintest

// Shared pieces of the OpenCL tests: program folders, configurations and
// reading slots back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "aligned_memory.h"
#include "opencl_handler.h"
#include "temp_folder.h"

namespace testutil {

namespace fs = std::filesystem;
using namespace QX77R4IppOpencl;

// The program folder the build filled.
inline std::string builtProgramDir() { return QZR_PROGRAM_DIR; }

// A private copy of the built program folder that a test may damage.
inline TempFolder copyProgramDir(const std::string& name) {
    TempFolder dir("ipp_" + name);
    fs::create_directories(dir.path() / "cl");
    for (const auto& e : fs::directory_iterator(fs::path(builtProgramDir()) / "cl"))
        fs::copy_file(e.path(), dir.path() / "cl" / e.path().filename());
    return dir;
}

// Runs a test in a working folder of its own (the marker file is looked for
// there), removed afterwards.
class ScopedWorkingDir {
public:
    explicit ScopedWorkingDir(const std::string& name) : folder_(name), old_(fs::current_path()) {
        fs::current_path(folder_.path());
    }
    ~ScopedWorkingDir() { fs::current_path(old_); }

private:
    TempFolder folder_;
    fs::path old_;
};

constexpr int kWidth = 12;
constexpr int kHeight = 26;  // 20 pixel rows + 6 status lines: a 12 x 10 window
constexpr int kMapBytes = kWidth * (kHeight - 6) / 2;

inline IppConfig smallConfig(void* map = nullptr) {
    IppConfig c;
    c.input = {"Raw", MFM_2F_3D_RAW12, Size(kWidth, kHeight)};
    c.outputs = {{"Depth", DEPTH_16, Size(kWidth, 10)}, {"Ambient", AMBIENT_32, Size(kWidth, 10)}};
    c.frequencies = {200e6f, 160e6f};
    c.defectPixels = {{10, 20}, {7, 9}};
    c.filterSize = 5;
    c.binningX = c.binningY = 1.0f;
    c.perPixelMap = map;
    c.perPixelMapSize = map ? kMapBytes : 0;
    return c;
}

// A per-pixel map from alignedAlloc, as the adapter hands it over.
inline void* makeMap() {
    int8_t* map = static_cast<int8_t*>(alignedAlloc(kMapBytes, 64));
    for (int i = 0; i < kMapBytes; ++i) map[i] = static_cast<int8_t>(i % 11 - 5);
    return map;
}

inline float expectedPpixel(int i, float frequency) {
    return 4.19169074e-11f * frequency * static_cast<float>(i % 11 - 5);
}

// The float contents of a buffer or image slot, row-major.
inline std::vector<float> readSlot(const OpenclHandler& h, int id) {
    const MemorySlot* s = h.slot(id);
    std::vector<float> out;
    if (!s) return out;
    if (s->kind == 0) {
        out.resize(s->size / 4);
        EXPECT_EQ(clEnqueueReadBuffer(h.queue(), s->memory, CL_TRUE, 0, s->size, out.data(), 0,
                                      nullptr, nullptr), CL_SUCCESS);
    } else {
        out.resize(s->width * s->height);
        const size_t origin[3] = {0, 0, 0};
        const size_t region[3] = {s->width, s->height, 1};
        EXPECT_EQ(clEnqueueReadImage(h.queue(), s->memory, CL_TRUE, origin, region, 0, 0, out.data(),
                                     0, nullptr, nullptr), CL_SUCCESS);
    }
    return out;
}

inline void expectPerPixelMaps(const OpenclHandler& h, const std::vector<float>& frequencies) {
    for (int k = 0; k < 3; ++k) {
        const std::vector<float> values = readSlot(h, kSlotPpixel1 + k);
        ASSERT_GE(values.size(), size_t(kMapBytes));
        const float f = k < int(frequencies.size()) ? frequencies[k] : 0.0f;
        for (int i = 0; i < kMapBytes; ++i)
            ASSERT_NEAR(values[i], expectedPpixel(i, f), 1e-6) << "map " << k << " entry " << i;
    }
}

}  // namespace testutil

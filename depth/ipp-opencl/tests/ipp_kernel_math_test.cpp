// The kernels' polynomial sine, cosine and arc tangent against the C++
// library in double precision, over their whole input range, in the scalar
// and the vector forms the kernels use; and the chunked kernels' edges against
// their one-pixel-per-item image variant. The kernel source is compiled with a
// few probe kernels on the OpenCL device the chain runs on.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "item_shape.h"

namespace {

const char* const kProbes = R"CL(
__kernel void probe_sincos(__global const float* x, __global float* s, __global float* c) {
    const int i = get_global_id(0);
    float cs;
    s[i] = sinCos(x[i], &cs);
    c[i] = cs;
}
__kernel void probe_sincos_v(__global const float* x, __global float* s, __global float* c) {
    const int i = get_global_id(0);
    floatv cs;
    VSTORE(sinCosV(VLOAD(i, x), &cs), i, s);
    VSTORE(cs, i, c);
}
__kernel void probe_atan2(__global const float* y, __global const float* x, __global float* r) {
    const int i = get_global_id(0);
    r[i] = fastAtan2(y[i], x[i]);
}
__kernel void probe_gate(__global const float* sigma, int tolerance, __global float* c, __global float* cv) {
    const int i = get_global_id(0);
    c[i] = gateCosine(sigma[i], tolerance);
    if (i % VW == 0) VSTORE(gateCosineV(VLOAD(i / VW, sigma), tolerance), i / VW, cv);
}
)CL";

constexpr size_t kLanes = 8;         // VW in the kernels
constexpr size_t kSpikePixels = 64;  // SPIKE_PIXELS

float bitsToFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Values whose exponents spread evenly over the whole float range, both signs.
std::vector<float> everyMagnitude(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<float> v(count);
    for (float& f : v) {
        uint32_t bits;
        do bits = rng(); while (!std::isfinite(bitsToFloat(bits)));
        f = bitsToFloat(bits);
    }
    return v;
}

class KernelMath : public testing::Test {
protected:
    static void SetUpTestSuite() {
        cl_platform_id platform;
        ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
        ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device_, nullptr), CL_SUCCESS);
        cl_int err;
        context_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        queue_ = clCreateCommandQueueWithProperties(context_, device_, nullptr, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        std::ifstream in(QZR_KERNEL_SOURCE);
        ASSERT_TRUE(in) << QZR_KERNEL_SOURCE;
        std::stringstream text;
        text << in.rdbuf() << kProbes;
        const std::string source = text.str();
        const char* s = source.c_str();
        // The buffer variant with the probes, and the image variant on
        // single-channel float images.
        for (cl_program* program : {&program_, &images_}) {
            const bool images = program == &images_;
            *program = clCreateProgramWithSource(context_, 1, &s, nullptr, &err);
            ASSERT_EQ(err, CL_SUCCESS);
            if (clBuildProgram(*program, 1, &device_, images ? "-DISP_IMAGE_TYPE" : "", nullptr, nullptr) !=
                CL_SUCCESS) {
                std::string log(100000, '\0');
                clGetProgramBuildInfo(*program, device_, CL_PROGRAM_BUILD_LOG, log.size(), &log[0], nullptr);
                FAIL() << log;
            }
        }
    }
    static void TearDownTestSuite() {
        if (images_) clReleaseProgram(images_);
        images_ = nullptr;
        if (program_) clReleaseProgram(program_);
        if (queue_) clReleaseCommandQueue(queue_);
        if (context_) clReleaseContext(context_);
        program_ = nullptr;
        queue_ = nullptr;
        context_ = nullptr;
    }

    // Runs a probe over `items` work items: inputs are copied in, outputs out.
    static void run(const char* name, size_t items, const std::vector<const std::vector<float>*>& inputs,
                    const std::vector<std::vector<float>*>& outputs, const std::vector<int>& scalars = {}) {
        cl_int err;
        cl_kernel kernel = clCreateKernel(program_, name, &err);
        ASSERT_EQ(err, CL_SUCCESS) << name;
        std::vector<cl_mem> memories;
        cl_uint index = 0;
        for (const std::vector<float>* in : inputs) {
            memories.push_back(clCreateBuffer(context_, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, in->size() * 4,
                                              const_cast<float*>(in->data()), &err));
            ASSERT_EQ(err, CL_SUCCESS);
            clSetKernelArg(kernel, index++, sizeof(cl_mem), &memories.back());
        }
        for (int v : scalars) clSetKernelArg(kernel, index++, sizeof(int), &v);
        for (std::vector<float>* out : outputs) {
            memories.push_back(clCreateBuffer(context_, CL_MEM_WRITE_ONLY, out->size() * 4, nullptr, &err));
            ASSERT_EQ(err, CL_SUCCESS);
            clSetKernelArg(kernel, index++, sizeof(cl_mem), &memories.back());
        }
        ASSERT_EQ(clEnqueueNDRangeKernel(queue_, kernel, 1, nullptr, &items, nullptr, 0, nullptr, nullptr),
                  CL_SUCCESS);
        for (size_t o = 0; o < outputs.size(); ++o)
            ASSERT_EQ(clEnqueueReadBuffer(queue_, memories[inputs.size() + o], CL_TRUE, 0, outputs[o]->size() * 4,
                                          outputs[o]->data(), 0, nullptr, nullptr),
                      CL_SUCCESS);
        for (cl_mem m : memories) clReleaseMemObject(m);
        clReleaseKernel(kernel);
    }

    // A kernel over a w x h image of buffers: 2-D, or with `chunk` pixels per
    // item in the host's 3-D form, whose third offset carries w.
    static void runImage(cl_kernel kernel, size_t w, size_t h, size_t chunk) {
        size_t offsets[3] = {0, 0, w}, sizes[3] = {w, h, 1};
        if (chunk != 0) sizes[0] = (w + chunk - 1) / chunk;
        ASSERT_EQ(clEnqueueNDRangeKernel(queue_, kernel, chunk != 0 ? 3 : 2, chunk != 0 ? offsets : nullptr, sizes,
                                         nullptr, 0, nullptr, nullptr),
                  CL_SUCCESS);
        ASSERT_EQ(clFinish(queue_), CL_SUCCESS);
    }

    static cl_device_id device_;
    static cl_context context_;
    static cl_command_queue queue_;
    static cl_program program_;
    static cl_program images_;
};
cl_device_id KernelMath::device_ = nullptr;
cl_context KernelMath::context_ = nullptr;
cl_command_queue KernelMath::queue_ = nullptr;
cl_program KernelMath::program_ = nullptr;
cl_program KernelMath::images_ = nullptr;

// Sine and cosine within 1.5e-7 of the true values for every finite float,
// NaN for infinities and NaN. The vector form sees lanes that all take the
// polynomial as well as lanes that hand a chunk to the library.
TEST_F(KernelMath, SineAndCosine) {
    std::vector<float> x;
    for (int i = -(1 << 20); i < (1 << 20); ++i) x.push_back(float(i) * (4.0f * float(M_PI)) / float(1 << 20));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> polynomialRange(-1e6f, 1e6f);
    for (int i = 0; i < (1 << 20); ++i) x.push_back(polynomialRange(rng));
    for (int k = -100000; k <= 100000; k += 7)  // quadrant edges
        for (float d : {-1e-6f, 0.0f, 1e-6f}) x.push_back(float(k * M_PI / 2) + d);
    for (float f : everyMagnitude(1 << 20, 7)) x.push_back(f);
    for (float f : {0.0f, -0.0f, 1e6f, -1e6f, std::nextafter(1e6f, 2e6f), 3e7f, FLT_MAX, -FLT_MAX, FLT_MIN,
                    std::numeric_limits<float>::denorm_min()})
        x.push_back(f);
    const float inf = std::numeric_limits<float>::infinity();
    x.push_back(inf);
    x.push_back(-inf);
    x.push_back(std::nanf(""));
    x.resize((x.size() + kLanes - 1) / kLanes * kLanes, 0.5f);

    std::vector<float> s(x.size()), c(x.size()), sv(x.size()), cv(x.size());
    run("probe_sincos", x.size(), {&x}, {&s, &c});
    run("probe_sincos_v", x.size() / kLanes, {&x}, {&sv, &cv});
    double worst = 0.0;
    size_t worstAt = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        if (!std::isfinite(x[i])) {
            EXPECT_TRUE(std::isnan(s[i]) && std::isnan(c[i]) && std::isnan(sv[i]) && std::isnan(cv[i])) << x[i];
            continue;
        }
        const double ws = std::sin(double(x[i])), wc = std::cos(double(x[i]));
        for (double e : {std::fabs(s[i] - ws), std::fabs(c[i] - wc), std::fabs(sv[i] - ws), std::fabs(cv[i] - wc)})
            if (!(e <= worst)) worst = e, worstAt = i;
    }
    EXPECT_LE(worst, 1.5e-7) << "at x = " << x[worstAt];
    std::printf("sine and cosine: largest error %.3g at %.9g\n", worst, x[worstAt]);
}

// atan2 within 3e-7 (1.3 units in the last place of pi) of the true value
// for all finite arguments: every quadrant, the axes, the diagonals, signed
// zeros as the library has them.
TEST_F(KernelMath, ArcTangent) {
    std::vector<float> y, x;
    auto add = [&](float a, float b) {
        y.push_back(a);
        x.push_back(b);
    };
    const std::vector<float> wide = everyMagnitude(1 << 21, 11);
    for (size_t i = 0; i + 1 < wide.size(); i += 2) add(wide[i], wide[i + 1]);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int i = 0; i < (1 << 20); ++i) add(unit(rng), unit(rng));  // the sensor's scale, every angle
    for (float m : {1e-30f, 1e-3f, 1.0f, 4095.0f, 1e30f, FLT_MAX, std::numeric_limits<float>::denorm_min()})
        for (float sy : {1.0f, -1.0f})
            for (float sx : {1.0f, -1.0f}) {
                add(sy * m, sx * m);                               // diagonals
                add(sy * m, sx * std::nextafter(m, 2 * m));        // either side of them
                add(sy * std::nextafter(m, 2 * m), sx * m);
                add(sy * m, sx * 0.0f);                            // the axes
                add(sy * 0.0f, sx * m);
                add(sy * m, sx * m * 1e-7f);
                add(sy * m * 1e-7f, sx * m);
            }
    for (float sy : {0.0f, -0.0f})
        for (float sx : {0.0f, -0.0f}) add(sy, sx);
    std::vector<float> r(x.size());
    run("probe_atan2", x.size(), {&y, &x}, {&r});
    double worst = 0.0;
    size_t worstAt = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double want = std::atan2(double(y[i]), double(x[i]));
        const double e = std::fabs(r[i] - want);
        if (!(e <= worst)) worst = e, worstAt = i;
        if (y[i] == 0.0f)  // exact on the x axis, with the library's signs
            ASSERT_EQ(r[i], float(want)) << y[i] << ", " << x[i];
        else
            ASSERT_EQ(std::signbit(r[i]), std::signbit(want)) << y[i] << ", " << x[i];
    }
    EXPECT_LE(worst, 3e-7) << "at " << y[worstAt] << ", " << x[worstAt];
    std::printf("atan2: largest error %.3g at (%.9g, %.9g)\n", worst, y[worstAt], x[worstAt]);
}

// The filter's gate: cos(tolerance sqrt(sigma)) while that angle stays below
// pi, exactly -2 (every neighbour inside) for larger, huge, infinite,
// negative and NaN sigma, in both forms.
TEST_F(KernelMath, FilterGate) {
    const int tolerance = 4;
    std::vector<float> sigma;
    const float open = float(M_PI * M_PI / (tolerance * tolerance));
    for (int i = 0; i <= (1 << 20); ++i) sigma.push_back(open * 1.01f * float(i) / float(1 << 20));
    for (float f : everyMagnitude(1 << 18, 3)) sigma.push_back(f);
    const float inf = std::numeric_limits<float>::infinity();
    for (float f : {open, std::nextafter(open, 0.0f), std::nextafter(open, 1.0f), 1e10f, 1e30f, FLT_MAX, inf, -inf,
                    -1.0f, std::nanf("")})
        sigma.push_back(f);
    sigma.resize((sigma.size() + kLanes - 1) / kLanes * kLanes, inf);
    std::vector<float> c(sigma.size()), cv(sigma.size());
    run("probe_gate", sigma.size(), {&sigma}, {&c, &cv}, {tolerance});
    double worst = 0.0;
    for (size_t i = 0; i < sigma.size(); ++i) {
        const float limit = float(tolerance) * std::sqrt(sigma[i]);
        if (std::isfinite(sigma[i]) && limit < float(M_PI)) {
            const double want = std::cos(double(limit));
            worst = std::max({worst, std::fabs(c[i] - want), std::fabs(cv[i] - want)});
        } else {
            ASSERT_EQ(c[i], -2.0f) << sigma[i];
            ASSERT_EQ(cv[i], -2.0f) << sigma[i];
        }
    }
    EXPECT_LE(worst, 1.5e-7);
}

// The calibration's rows, a whole row per work item, against the vector sine
// and cosine bit for bit, chunk by chunk as the kernel takes them (the last
// chunk of a row repeating the row's last angle, with its lanes' own bin
// offsets), the rotation's multiply-adds fused as the device compiles them:
// rows in the fast range and rows where an angle beyond it, infinite or NaN
// hands the rest of the row to the library, at the start, inside and in the
// last chunk; rows narrower than a chunk go pixel by pixel.
TEST_F(KernelMath, CalibrationAgreesWithTheSineAndCosine) {
    const float inf = std::numeric_limits<float>::infinity();
    const float quad[6] = {0.25f, -1.5f, 3.0f, 0.0f, -2.75f, 1.0f};
    for (const size_t w : {size_t(600), size_t(77), size_t(5)}) {
        const size_t h = 9;
        std::mt19937 rng(13);
        std::uniform_real_distribution<float> angle(-40.0f, 40.0f), value(-4000.0f, 4000.0f);
        std::vector<float> q(w * h), i(w * h), ppix(w * h);
        for (size_t p = 0; p < w * h; ++p) q[p] = value(rng), i[p] = value(rng), ppix[p] = angle(rng);
        const float big = std::nextafter(1e6f, 2e6f);
        const struct {
            size_t x, y;
            float ppix;
        } plants[] = {{0, 1, big}, {w / 2, 2, -big}, {w - 1, 3, 3e7f}, {w / 3, 4, std::nanf("")}, {w / 2, 5, inf},
                      {w - 3, 6, -inf}, {1, 7, 1e6f - 4.0f}, {w - 2, 7, -1e6f + 4.0f}};
        for (const auto& p : plants) ppix[p.y * w + p.x] = p.ppix;
        if (w < kLanes)  // pixel by pixel: the polynomial's range only
            for (float& v : ppix) v = std::isfinite(v) && std::fabs(v) < 1e5f ? v : 0.5f;

        // The angles as the kernel's chunks hold them.
        const size_t chunks = (w + kLanes - 1) / kLanes;
        std::vector<float> beta(h * chunks * kLanes);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < chunks * kLanes; ++x)
                beta[y * chunks * kLanes + x] = ppix[y * w + std::min(x, w - 1)] + quad[x % 6];
        std::vector<float> s(beta.size()), c(beta.size());
        run("probe_sincos_v", beta.size() / kLanes, {&beta}, {&s, &c});

        cl_int err;
        std::vector<cl_mem> in;
        for (std::vector<float>* v : {&q, &i, &ppix})
            in.push_back(clCreateBuffer(context_, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, w * h * 4, v->data(), &err));
        in.push_back(clCreateBuffer(context_, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, sizeof quad,
                                    const_cast<float*>(quad), &err));
        cl_mem out[2];
        for (cl_mem& m : out) m = clCreateBuffer(context_, CL_MEM_WRITE_ONLY, w * h * 4, nullptr, &err);
        cl_kernel kernel = clCreateKernel(program_, "cl_calibration", &err);
        ASSERT_EQ(err, CL_SUCCESS);
        const cl_short runBinning = 0;
        cl_mem args[] = {in[0], in[1], in[2], out[0], out[1], in[3]};
        for (cl_uint a = 0; a < 6; ++a) clSetKernelArg(kernel, a, sizeof(cl_mem), &args[a]);
        clSetKernelArg(kernel, 6, sizeof runBinning, &runBinning);
        runImage(kernel, w, h, w);  // one item per row
        std::vector<float> got[2];
        for (int o = 0; o < 2; ++o) {
            got[o].resize(w * h);
            ASSERT_EQ(clEnqueueReadBuffer(queue_, out[o], CL_TRUE, 0, w * h * 4, got[o].data(), 0, nullptr, nullptr),
                      CL_SUCCESS);
        }
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const size_t p = y * w + x, b = y * chunks * kLanes + x;
                const float wantQ = std::fma(q[p], c[b], -(i[p] * s[b])), wantI = std::fma(i[p], c[b], q[p] * s[b]);
                ASSERT_EQ(std::memcmp(&got[0][p], &wantQ, 4), 0)
                    << "Q at " << x << ", " << y << " of " << w << ": " << got[0][p] << " for " << wantQ;
                ASSERT_EQ(std::memcmp(&got[1][p], &wantI, 4), 0)
                    << "I at " << x << ", " << y << " of " << w << ": " << got[1][p] << " for " << wantI;
            }
        clReleaseKernel(kernel);
        for (cl_mem m : in) clReleaseMemObject(m);
        for (cl_mem m : out) clReleaseMemObject(m);
    }
}

// A halving pass of the sums, a whole row per work item, against the 2 x 2
// block sums bit for bit (the finite values, in the kernel's order): inside
// chunks, the last chunk of an even row, odd edges of columns and rows, and
// values that are not finite or overflow the sum among ordinary ones.
TEST_F(KernelMath, SumPassAgreesWithTheBlockSums) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    for (const size_t w : {size_t(600), size_t(77), size_t(5)})
        for (const size_t h : {size_t(6), size_t(7)}) {
            std::mt19937 rng(17);
            std::uniform_real_distribution<float> value(0.0f, 4000.0f);
            std::vector<float> src(w * h);
            for (float& v : src) v = value(rng);
            const float planted[] = {nan, inf, -inf, FLT_MAX, FLT_MAX, -0.0f, 1e30f};
            for (size_t n = 0; n < 40; ++n) src[(n * 7919) % (w * h)] = planted[n % 7];
            const size_t hw = (w + 1) / 2, hh = (h + 1) / 2;

            cl_int err;
            cl_mem in = clCreateBuffer(context_, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, w * h * 4, src.data(), &err);
            cl_mem out = clCreateBuffer(context_, CL_MEM_WRITE_ONLY, hw * hh * 4, nullptr, &err);
            cl_kernel kernel = clCreateKernel(program_, "cl_sum_reduction", &err);
            ASSERT_EQ(err, CL_SUCCESS);
            const cl_short shw = cl_short(hw), shh = cl_short(hh);
            clSetKernelArg(kernel, 0, sizeof(cl_mem), &in);
            clSetKernelArg(kernel, 1, sizeof(cl_mem), &out);
            clSetKernelArg(kernel, 2, sizeof shw, &shw);
            clSetKernelArg(kernel, 3, sizeof shh, &shh);
            runImage(kernel, w, h, w);  // one item per row
            std::vector<float> got(hw * hh);
            ASSERT_EQ(clEnqueueReadBuffer(queue_, out, CL_TRUE, 0, got.size() * 4, got.data(), 0, nullptr, nullptr),
                      CL_SUCCESS);
            auto finite = [&](size_t x, size_t y) {
                const float v = src[y * w + x];
                return std::isfinite(v) ? v : 0.0f;
            };
            for (size_t y = 0; y < hh; ++y)
                for (size_t x = 0; x < hw; ++x) {
                    const size_t x0 = 2 * x, x1 = std::min(x0 + 1, w - 1), y0 = 2 * y, y1 = std::min(y0 + 1, h - 1);
                    const float want = finite(x0, y0) + (x1 != x0 ? finite(x1, y0) : 0.0f) +
                                       (y1 != y0 ? finite(x0, y1) : 0.0f) +
                                       (x1 != x0 && y1 != y0 ? finite(x1, y1) : 0.0f);
                    ASSERT_EQ(std::memcmp(&got[y * hw + x], &want, 4), 0)
                        << x << ", " << y << " of " << w << " x " << h << ": " << got[y * hw + x] << " for " << want;
                }
            clReleaseKernel(kernel);
            clReleaseMemObject(in);
            clReleaseMemObject(out);
        }
}

// One pixel's spike correction as the reference has it (a NaN deviation
// ignored), the threshold's multiply-add fused as the device compiles it.
void correctSpike(const std::vector<float>& q, const std::vector<float>& i, int spread, int w, int h, int x, int y,
                  float& oq, float& oi) {
    auto at = [&](const std::vector<float>& v, int px, int py) { return v[size_t(py * w + px)]; };
    auto inside = [&](int j, int k) { return (j || k) && x + k >= 0 && x + k < w && y + j >= 0 && y + j < h; };
    float sq = 0.0f, si = 0.0f, dev = 0.0f;
    int n = 0;
    for (int j = -1; j <= 1; ++j)
        for (int k = -1; k <= 1; ++k)
            if (inside(j, k)) sq += at(q, x + k, y + j), si += at(i, x + k, y + j), ++n;
    oq = at(q, x, y);
    oi = at(i, x, y);
    if (n == 0) return;
    sq /= float(n);
    si /= float(n);
    for (int j = -1; j <= 1; ++j)
        for (int k = -1; k <= 1; ++k)
            if (inside(j, k))
                dev = std::max(dev, std::fabs(at(q, x + k, y + j) - sq) + std::fabs(at(i, x + k, y + j) - si));
    if (std::fabs(oq - sq) + std::fabs(oi - si) > std::fma(float(spread), dev + 1.0f, 64.0f)) oq = sq, oi = si;
}

// The spike correction's chunks, which skip the deviation pass where no lane
// can be a spike, against the reference's arithmetic bit for bit: chunks that
// skip next to chunks that do not, at the border and inside, with NaN,
// infinities, saturated values and signed zeros among centres and neighbours,
// for negative, zero, the chain's and huge spreads.
TEST_F(KernelMath, SpikeChunksAgreeWithTheReference) {
    // Two items a row with the last part of a chunk; and rows narrower than a
    // chunk, which go pixel by pixel.
    for (const size_t w : {size_t(77), size_t(5)}) {
        const size_t h = 7;
        const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> noise(-40.0f, 40.0f);  // around the threshold of 64
        std::vector<float> q(w * h), i(w * h);
        for (size_t p = 0; p < w * h; ++p) q[p] = 1000.0f + noise(rng), i[p] = -500.0f + noise(rng);
        struct Plant {
            size_t x, y;
            float q, i;
        };
        const Plant plants[] = {
            {12, 3, 5000.0f, -500.0f},  // a spike: its chunk takes the deviation pass
            {20, 3, nan, 0.0f},         // NaN centre in a chunk that skips
            {27, 2, 1000.0f, nan},      // NaN neighbour of a chunk that skips
            {36, 3, inf, -500.0f},      // infinite centre
            {44, 4, -inf, -500.0f},     // infinite neighbour: means and deviation infinite
            {45, 2, inf, -inf},         // both: NaN means
            {52, 3, FLT_MAX, FLT_MAX},  // saturated: the sums overflow
            {53, 3, FLT_MAX, FLT_MAX},
            {60, 3, 0.0f, -0.0f},       // zeros among ordinary values
            {0, 0, 9000.0f, 0.0f},      // spikes in the corners and on the edges
            {76, 6, -9000.0f, 0.0f},
            {75, 3, nan, inf},
            {1, 5, 3000.0f, 3000.0f},
            {3, 2, inf, -inf},
        };
        for (const Plant& p : plants)
            if (p.x < w) q[p.y * w + p.x] = p.q, i[p.y * w + p.x] = p.i;
        for (size_t x = 64; x < 72 && x < w; ++x)  // a chunk of negative zeros with a spike
            for (size_t y = 0; y < h; ++y) q[y * w + x] = -0.0f, i[y * w + x] = -0.0f;
        if (w > 68) q[3 * w + 68] = 100.0f;

        cl_int err;
        std::vector<cl_mem> in;
        for (std::vector<float>* v : {&q, &i})
            in.push_back(clCreateBuffer(context_, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, w * h * 4, v->data(), &err));
        cl_mem out[2];
        for (cl_mem& m : out) m = clCreateBuffer(context_, CL_MEM_WRITE_ONLY, w * h * 4, nullptr, &err);
        cl_kernel kernel = clCreateKernel(program_, "cl_tanof_defcor", &err);
        ASSERT_EQ(err, CL_SUCCESS);
        const float mhz = 100.0f;
        for (int spread : {-3, 0, 5, 1 << 30}) {
            clSetKernelArg(kernel, 0, sizeof(cl_mem), &in[0]);
            clSetKernelArg(kernel, 1, sizeof(cl_mem), &in[1]);
            clSetKernelArg(kernel, 2, sizeof(float), &mhz);
            clSetKernelArg(kernel, 3, sizeof(int), &spread);
            clSetKernelArg(kernel, 4, sizeof(cl_mem), &out[0]);
            clSetKernelArg(kernel, 5, sizeof(cl_mem), &out[1]);
            runImage(kernel, w, h, kSpikePixels);
            std::vector<float> got[2];
            for (int o = 0; o < 2; ++o) {
                got[o].resize(w * h);
                ASSERT_EQ(
                    clEnqueueReadBuffer(queue_, out[o], CL_TRUE, 0, w * h * 4, got[o].data(), 0, nullptr, nullptr),
                    CL_SUCCESS);
            }
            int replaced = 0;
            for (int y = 0; y < int(h); ++y)
                for (int x = 0; x < int(w); ++x) {
                    float oq, oi;
                    correctSpike(q, i, spread, int(w), int(h), x, y, oq, oi);
                    const size_t p = size_t(y) * w + size_t(x);
                    ASSERT_EQ(std::memcmp(&got[0][p], &oq, 4), 0)
                        << "Q at " << x << ", " << y << " of " << w << ", spread " << spread << ": " << got[0][p]
                        << " for " << oq;
                    ASSERT_EQ(std::memcmp(&got[1][p], &oi, 4), 0)
                        << "I at " << x << ", " << y << " of " << w << ", spread " << spread << ": " << got[1][p]
                        << " for " << oi;
                    replaced += std::memcmp(&oq, &q[p], 4) != 0;
                }
            if (spread == 5 && w > 68) {
                EXPECT_GE(replaced, 8);  // the planted spikes and some of the noise
            }
        }
        clReleaseKernel(kernel);
        for (cl_mem m : in) clReleaseMemObject(m);
        for (cl_mem m : out) clReleaseMemObject(m);
    }
}

// ---------------------------------------------------------------- chunk edges

using QX77R4IppOpencl::ItemShape;

// A value in [0, 1) that depends on the pixel and a seed only.
float hashUnit(size_t p, uint32_t seed) {
    uint32_t v = uint32_t(p) * 0x9E3779B1u ^ seed * 0x85EBCA77u;
    v ^= v >> 15;
    v *= 0x2C1B3C6Du;
    v ^= v >> 12;
    v *= 0x297A2D39u;
    v ^= v >> 15;
    return float(v >> 8) / float(1 << 24);
}

// What a float input plane holds at pixel p of a row of w, by the letter
// that stands for it in a kernel's arguments: (I, Q) as a phasor whose phase
// drifts across the image with some noise, light, noise, distances.
float ordinaryValue(char role, int plane, size_t p, size_t w) {
    auto phase = [&] { return 0.7f + 0.002f * float(p % w) + 0.001f * float(p / w) + 0.05f * hashUnit(p, 1); };
    auto length = [&] { return 1800.0f + 100.0f * hashUnit(p, 2); };
    switch (role) {
        case 'q': return length() * std::sin(phase());
        case 'i': return length() * std::cos(phase());
        case 'a': return 8190.0f * hashUnit(p, 4);                   // ambient light
        case 's': return 1e-4f + 0.02f * hashUnit(p, 5);             // the filter's phase noise
        case 'p': return 80.0f * hashUnit(p, 6) - 40.0f;             // calibration angles
        case 'm': return 4000.0f * hashUnit(p, 7);                   // amplitude
        case 'z': return 2000.0f + 60.0f * hashUnit(p, 8);           // distances of a surface
        case 'u': {                                                  // wrapped distances of three ranges
            const float ranges[3] = {749.5f, 843.2f, 1124.2f};
            const float distance = 5000.0f * hashUnit(p / 3, 3);   // the same in small groups: neighbours agree
            return std::fmod(distance + 3.0f * hashUnit(p, 9 + plane), ranges[plane]);
        }
        default: return 0.0f;
    }
}

// Values planted at the edges; for sensor words the 12-bit extremes.
enum Plant { kOrdinary, kSpikes, kSaturation, kZeros, kInvalid, kNotFinite, kPlantCount };
const char* const kPlantNames[] = {"ordinary", "spikes", "saturation", "zeros", "invalid and flying",
                                   "not finite"};
float plantedValue(Plant plant, char role, int plane, size_t p, size_t w, unsigned n) {
    const float ordinary = ordinaryValue(role, plane, p, w);
    // Angles stay within the fast sine's range: a chunk with one beyond it
    // takes the library's sine for all its lanes (as
    // CalibrationAgreesWithTheSineAndCosine checks), a pixel only for itself.
    if (role == 'p' && plant == kSaturation) return n % 2 ? 999992.0f : -999992.0f;
    if (role == 'p' && plant == kNotFinite) return std::nanf("");
    switch (plant) {
        case kSpikes: return n % 2 ? ordinary * 9.0f + 20000.0f : -ordinary * 7.0f - 9000.0f;
        case kSaturation: return n % 3 == 0 ? FLT_MAX : n % 3 == 1 ? -FLT_MAX : 8190.0f;
        case kZeros: return n % 2 ? 0.0f : -0.0f;
        case kInvalid: return n % 3 == 0 ? -1.0f : n % 3 == 1 ? ordinary + 1500.0f : ordinary * 0.25f;
        case kNotFinite: {
            const float inf = std::numeric_limits<float>::infinity();
            return n % 3 == 0 ? std::nanf("") : n % 3 == 1 ? inf : -inf;
        }
        default: return ordinary;
    }
}
uint16_t plantedWord(Plant plant, size_t p, unsigned n) {
    switch (plant) {
        case kSpikes: return n % 2 ? 4095 : 7;
        case kSaturation: return 4095;
        case kZeros: return 0;
        default: return uint16_t(1000 + 2000 * hashUnit(p, 11));
    }
}

// The pixels at the edges of a w x h image: the first and last two rows and
// columns, and every row's last chunk of 8 (the kernels' vector width), a
// fifth of them taken, in a pattern that moves with `phase`: every fifth
// pixel of each row and column, none next to another.
bool plantedAt(size_t x, size_t y, size_t w, size_t h, unsigned phase) {
    const bool edge = x < 2 || x + 2 >= w || y < 2 || y + 2 >= h || x >= (w - 1) / kLanes * kLanes;
    return edge && (x + 2 * y + phase) % 5 == 0;
}

// One chunked kernel's arguments, a letter each: a float input plane of the
// role above (an image in the image variant), 'O' a float output and 'H' a
// half-sized one (the sums), 'G' the filter's 25 weights, 'C' the six bin
// offsets, 'R' RAW12 bytes after a byte offset of at least the next scalar
// (two arguments) and 'U' the words they unpack to, 'W' sensor words after
// the next scalar's word offset, with the row length (three arguments), and
// the scalars 'n' (int) and 'f' (float) in order from `scalars`, 'h' (short)
// the sums' output width, then height.
struct ChunkedKernel {
    int kernel;
    const char* args;
    std::vector<double> scalars;
};

// Bytes that end where an inaccessible page starts: a kernel that reads past
// them faults.
class BeforeAGuardPage {
public:
    explicit BeforeAGuardPage(const std::vector<uint8_t>& bytes) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        size_ = (bytes.size() + page - 1) / page * page + page;
        base_ = static_cast<uint8_t*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(base_, MAP_FAILED);
        EXPECT_EQ(mprotect(base_ + size_ - page, page, PROT_NONE), 0);
        data_ = base_ + size_ - page - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~BeforeAGuardPage() { munmap(base_, size_); }
    BeforeAGuardPage(const BeforeAGuardPage&) = delete;
    BeforeAGuardPage& operator=(const BeforeAGuardPage&) = delete;
    uint8_t* data() const { return data_; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// An output's unwritten values, in the image and around it, where a chunk
// that runs over its row or image would write. Every buffer of the buffer
// variant lies between guards.
constexpr uint32_t kUnwritten = 0x7FA5A5A5u;
constexpr size_t kGuard = 256;  // floats before and after each buffer; a multiple of any base alignment

// The edges of every kernel that works in chunks, bit for bit: the buffer
// variant's chunks, whole rows and rows per item, launched as the host
// launches them, against the image variant, one pixel per item through the
// same per-pixel arithmetic. At the sensor's window, at rows of every
// remainder of the vector width with small heights and the filter's row
// groups, with ordinary values and with spikes, saturation, zeros, invalid
// and flying pixels, and values that are not finite, planted at the edges.
// Nothing may be read or written outside the images (a read past the
// unpacking's bytes ends the test with a fault).
TEST_F(KernelMath, ChunkEdgesAgreeWithTheImageVariant) {
    using namespace QX77R4IppOpencl;
    const ChunkedKernel kernels[] = {
        {kUnpackRaw12, "RU", {7}},
        {kBinSubtraction, "WO", {3}},
        {kBinSubtractionInvert, "WO", {3}},
        {kAmbient, "WO", {3}},
        {kCalibration, "qipOOCh", {0}},
        {kTanofSigmaIQ, "qiafO", {2.5e-4}},
        {kTanofDefcor, "qifnOO", {200.0, 5}},
        {kTanofFilter, "qiaGsfnnOO", {200.0, 2, 4}},
        {kAmplitude, "qiO", {}},
        {kConfidence, "maffffOO", {4e16, 1.0, 0.256, 46.24}},
        {kPhaseUnwrap3, "uuunfnnnffffffffO",
         {5, 93.7, 1, 2, 90, 749.5, 843.2, 1124.2, 6745.0, 1.0, 0.8, 0.6, 6745.0}},
        {kDefcor, "zOnn", {13, 4}},
        {kSumReduction, "zHhh", {}},
        {kZ2Sigma2, "zsfOO", {4000.0}},
    };
    for (const ItemShape& s : kItemShapes)
        EXPECT_TRUE(std::any_of(std::begin(kernels), std::end(kernels),
                                [&](const ChunkedKernel& k) { return k.kernel == s.kernel; }))
            << kKernelNames[s.kernel] << " works in chunks: its edges need a line here";
    // The window, rows of every remainder of 8 and narrower than a chunk,
    // items that end inside a row, and heights of one to five rows and
    // around the filter's items of 16 rows.
    std::vector<std::pair<size_t, size_t>> shapes = {{600, 804}};
    for (size_t w : {1, 3, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 33, 70, 77, 134})
        for (size_t h : {1, 2, 3, 5, 18, 35}) shapes.push_back({w, h});
    const float gauss[25] = {1, 4, 6, 4, 1, 4, 16, 24, 16, 4, 6, 24, 36, 24, 6, 4, 16, 24, 16, 4, 1, 4, 6, 4, 1};
    std::vector<float> weights(gauss, gauss + 25);
    for (float& g : weights) g /= 256.0f;
    const std::vector<float> quad = {0.25f, -1.5f, 3.0f, 0.0f, -2.75f, 1.0f};

    cl_int err;
    cl_uint alignBits = 0;
    clGetDeviceInfo(device_, CL_DEVICE_MEM_BASE_ADDR_ALIGN, sizeof alignBits, &alignBits, nullptr);
    ASSERT_EQ(kGuard * 4 % (alignBits / 8), 0u) << alignBits;
    const cl_image_format format = {CL_R, CL_FLOAT};
    const auto started = std::chrono::steady_clock::now();
    size_t runs = 0;
    std::vector<cl_kernel> buffersOf, imagesOf;  // of each line of `kernels`
    for (const ChunkedKernel& k : kernels) {
        ASSERT_NE(itemShapeOf(k.kernel), nullptr) << kKernelNames[k.kernel];
        buffersOf.push_back(clCreateKernel(program_, kKernelNames[k.kernel], &err));
        ASSERT_EQ(err, CL_SUCCESS) << kKernelNames[k.kernel];
        imagesOf.push_back(clCreateKernel(images_, kKernelNames[k.kernel], &err));
        ASSERT_EQ(err, CL_SUCCESS) << kKernelNames[k.kernel];
    }
    for (const auto& size : shapes)
        for (int plant = 0; plant < kPlantCount; ++plant) {
            // The float planes of this shape and plant, by role and place
            // among a kernel's planes: the kernels share them.
            std::map<std::pair<char, int>, std::vector<float>> planesOf;
            for (size_t line = 0; line < std::size(kernels); ++line) {
                const ChunkedKernel& k = kernels[line];
                const char* name = kKernelNames[k.kernel];
                const ItemShape* shape = itemShapeOf(k.kernel);
                cl_kernel buffers = buffersOf[line], images = imagesOf[line];
                const size_t w = size.first, h = size.second, hw = (w + 1) / 2, hh = (h + 1) / 2;
                const bool words = std::strchr(k.args, 'R') || std::strchr(k.args, 'W');
                if (words && plant > kZeros) continue;  // sensor words: nothing more to plant
                SCOPED_TRACE(std::string(name) + " at " + std::to_string(w) + " x " + std::to_string(h) + ", " +
                             kPlantNames[plant]);
                std::vector<std::unique_ptr<BeforeAGuardPage>> pages;
                std::vector<cl_mem> memories;  // released at the end of the run, before the pages
                // A buffer of the buffer variant: a sub-buffer between guards.
                // A float plane's guards hold its first row before it and its
                // last row after it, each value one more: what a chunk would
                // read past the image, close to what it should take instead.
                auto guarded = [&](const void* data, size_t bytes, uint32_t around, bool plane = false) {
                    const size_t guard = kGuard * 4, padded = (bytes + 3) / 4 * 4;
                    std::vector<uint32_t> all((2 * guard + padded) / 4, around);
                    if (data) std::memcpy(reinterpret_cast<char*>(all.data()) + guard, data, bytes);
                    if (plane) {
                        const float* v = static_cast<const float*>(data);
                        for (size_t j = 1; j <= kGuard; ++j) {
                            const float before = v[(w - j % w) % w] + 1.0f, after = v[(h - 1) * w + (j - 1) % w] + 1.0f;
                            std::memcpy(&all[kGuard - j], &before, 4);
                            std::memcpy(&all[kGuard + w * h + j - 1], &after, 4);
                        }
                    }
                    cl_mem parent = clCreateBuffer(context_, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR,
                                                   all.size() * 4, all.data(), &err);
                    EXPECT_EQ(err, CL_SUCCESS);
                    memories.push_back(parent);
                    const cl_buffer_region region = {guard, bytes};
                    cl_mem sub = clCreateSubBuffer(parent, 0, CL_BUFFER_CREATE_TYPE_REGION, &region, &err);
                    EXPECT_EQ(err, CL_SUCCESS);
                    memories.push_back(sub);
                    return std::make_pair(parent, sub);
                };
                auto plain = [&](const void* data, size_t bytes) {
                    cl_mem m = clCreateBuffer(context_, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, bytes,
                                              const_cast<void*>(data), &err);
                    EXPECT_EQ(err, CL_SUCCESS);
                    memories.push_back(m);
                    return m;
                };
                auto image = [&](const float* data, size_t iw, size_t ih) {
                    cl_image_desc desc{};
                    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
                    desc.image_width = iw;
                    desc.image_height = ih;
                    cl_mem m = clCreateImage(context_, CL_MEM_READ_WRITE | (data ? CL_MEM_COPY_HOST_PTR : 0),
                                             &format, &desc, const_cast<float*>(data), &err);
                    EXPECT_EQ(err, CL_SUCCESS);
                    memories.push_back(m);
                    return m;
                };
                // The outputs of each variant: where they are, their size
                // and, in the buffer variant, the guarded parent.
                struct Output {
                    cl_mem buffer, parent, image;
                    size_t count, width, height;
                    size_t bytesPerValue;
                };
                std::vector<Output> outputs;
                std::vector<uint8_t> raw;
                std::vector<uint16_t> sensorWords;
                int plane = 0;  // the kernel's float planes so far
                size_t scalar = 0;
                cl_uint index = 0;
                auto setBoth = [&](size_t bytes, const void* value) {
                    EXPECT_EQ(clSetKernelArg(buffers, index, bytes, value), CL_SUCCESS) << index;
                    EXPECT_EQ(clSetKernelArg(images, index, bytes, value), CL_SUCCESS) << index;
                    ++index;
                };
                auto setEach = [&](cl_mem b, cl_mem i) {
                    EXPECT_EQ(clSetKernelArg(buffers, index, sizeof(cl_mem), &b), CL_SUCCESS) << index;
                    EXPECT_EQ(clSetKernelArg(images, index, sizeof(cl_mem), &i), CL_SUCCESS) << index;
                    ++index;
                };
                for (const char* a = k.args; *a; ++a) {
                    switch (*a) {
                        case 'R': {  // w x h pixel pairs after at least `offset` bytes
                            // The bytes end at a page no kernel may read, and
                            // start at the device's base alignment.
                            const size_t pairs = w * h, least = size_t(k.scalars[scalar]);
                            const size_t align = alignBits / 8;
                            const size_t offset = least + (align - (least + 3 * pairs) % align) % align;
                            raw.assign(offset + 3 * pairs, 0);
                            for (size_t b = 0; b < offset; ++b) raw[b] = uint8_t(b * 37);
                            unsigned n = 0;
                            for (size_t p = 0; p < pairs; ++p) {
                                const bool at = plantedAt(p % w, p / w, w, h, unsigned(plant));
                                const uint16_t v0 = at ? plantedWord(Plant(plant), 2 * p, n++)
                                                       : plantedWord(kOrdinary, 2 * p, 0);
                                const uint16_t v1 = at ? plantedWord(Plant(plant), 2 * p + 1, n++)
                                                       : plantedWord(kOrdinary, 2 * p + 1, 0);
                                uint8_t* q = &raw[offset + 3 * p];
                                q[0] = uint8_t(v0 >> 4), q[1] = uint8_t(v1 >> 4);
                                q[2] = uint8_t((v0 & 15) | (v1 & 15) << 4);
                            }
                            pages.push_back(std::make_unique<BeforeAGuardPage>(raw));
                            const cl_mem in = clCreateBuffer(context_, CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR,
                                                             raw.size(), pages.back()->data(), &err);
                            ASSERT_EQ(err, CL_SUCCESS);
                            memories.push_back(in);
                            setEach(in, in);
                            const cl_int o = cl_int(offset);
                            setBoth(sizeof o, &o);
                            ++scalar;
                            break;
                        }
                        case 'W': {  // 2h raw rows of w words after `offset` words
                            const size_t offset = size_t(k.scalars[scalar]);
                            sensorWords.assign(offset + 2 * w * h, 4095);
                            unsigned n = 0;
                            for (size_t p = 0; p < 2 * w * h; ++p)
                                sensorWords[offset + p] = plantedAt(p % w, p / w, w, 2 * h, unsigned(plant))
                                                              ? plantedWord(Plant(plant), p, n++)
                                                              : plantedWord(kOrdinary, p, 0);
                            const cl_mem in = guarded(sensorWords.data(), sensorWords.size() * 2, 0x0FFF0FFFu).second;
                            setEach(in, in);
                            const cl_int o = cl_int(offset), rowLength = cl_int(w);
                            setBoth(sizeof o, &o);
                            setBoth(sizeof rowLength, &rowLength);
                            ++scalar;
                            break;
                        }
                        case 'U':
                        case 'O':
                        case 'H': {
                            const bool half = *a == 'H', unpacked = *a == 'U';
                            const size_t ow = unpacked ? 2 * w * h : half ? hw : w, oh = unpacked ? 1 : half ? hh : h;
                            const size_t bytesPerValue = unpacked ? 2 : 4, count = ow * oh;
                            std::vector<uint32_t> unwritten((count * bytesPerValue + 3) / 4, kUnwritten);
                            const auto b = guarded(unwritten.data(), count * bytesPerValue, kUnwritten);
                            // The unpacking writes buffers in both variants.
                            const cl_mem i = unpacked ? guarded(unwritten.data(), count * 2, kUnwritten).second
                                                      : image(nullptr, ow, oh);
                            outputs.push_back({b.second, b.first, i, count, ow, oh, bytesPerValue});
                            setEach(b.second, i);
                            break;
                        }
                        case 'G':
                        case 'C': {
                            const std::vector<float>& c = *a == 'G' ? weights : quad;
                            const cl_mem m = plain(c.data(), c.size() * 4);
                            setEach(m, m);
                            break;
                        }
                        case 'n': {
                            const cl_int v = cl_int(k.scalars[scalar++]);
                            setBoth(sizeof v, &v);
                            break;
                        }
                        case 'f': {
                            const cl_float v = cl_float(k.scalars[scalar++]);
                            setBoth(sizeof v, &v);
                            break;
                        }
                        case 'h': {  // the output's width, then its height
                            const cl_short v = cl_short(a[-1] == 'h' ? hh : hw);
                            setBoth(sizeof v, &v);
                            break;
                        }
                        default: {  // a float input plane
                            std::vector<float>& v = planesOf[{*a, plane}];
                            if (v.empty()) {
                                v.resize(w * h);
                                unsigned n = 0;
                                for (size_t p = 0; p < w * h; ++p)
                                    v[p] = plantedAt(p % w, p / w, w, h, unsigned(plane + plant))
                                               ? plantedValue(Plant(plant), *a, plane % 3, p, w, n++)
                                               : ordinaryValue(*a, plane % 3, p, w);
                            }
                            setEach(guarded(v.data(), v.size() * 4, 0, true).second, image(v.data(), w, h));
                            ++plane;
                        }
                    }
                }
                // The launches: the buffer variant's as the host makes them,
                // the image variant's one item per pixel (per pair for the
                // unpacking).
                const bool pairs = k.kernel == kUnpackRaw12;
                size_t sizes[3] = {pairs ? w * h : w, pairs ? 1 : h, 1}, offsets[3] = {0, 0, 0};
                const size_t single[3] = {1, 1, 1};
                ASSERT_EQ(clEnqueueNDRangeKernel(queue_, images, pairs ? 1 : 2, nullptr, sizes, single, 0, nullptr,
                                                 nullptr),
                          CL_SUCCESS);
                chunkedLaunch(*shape, sizes, offsets);
                ASSERT_EQ(clEnqueueNDRangeKernel(queue_, buffers, 3, offsets, sizes, single, 0, nullptr, nullptr),
                          CL_SUCCESS);
                for (size_t o = 0; o < outputs.size(); ++o) {
                    const Output& out = outputs[o];
                    const size_t bytes = out.count * out.bytesPerValue, guard = kGuard * 4;
                    std::vector<uint8_t> got(2 * guard + (bytes + 3) / 4 * 4), want(bytes);
                    ASSERT_EQ(clEnqueueReadBuffer(queue_, out.parent, CL_TRUE, 0, got.size(), got.data(), 0, nullptr,
                                                  nullptr),
                              CL_SUCCESS);
                    if (out.bytesPerValue == 2) {
                        ASSERT_EQ(clEnqueueReadBuffer(queue_, out.image, CL_TRUE, 0, bytes, want.data(), 0, nullptr,
                                                      nullptr),
                                  CL_SUCCESS);
                    } else {
                        const size_t origin[3] = {0, 0, 0}, region[3] = {out.width, out.height, 1};
                        ASSERT_EQ(clEnqueueReadImage(queue_, out.image, CL_TRUE, origin, region, 0, 0, want.data(), 0,
                                                     nullptr, nullptr),
                                  CL_SUCCESS);
                    }
                    // The guards before and after the image, then the image.
                    const size_t after = guard + (bytes + 3) / 4 * 4;
                    for (size_t b = 0; b < got.size(); b = b + 4 == guard ? after : b + 4) {
                        uint32_t v;
                        std::memcpy(&v, &got[b], 4);
                        ASSERT_EQ(v, kUnwritten) << "output " << o << " written at byte " << long(b) - long(guard)
                                                 << " outside its " << bytes << " bytes";
                    }
                    // A value as a float where it is one, and its bits.
                    auto shown = [&](const uint8_t* v) {
                        uint32_t bits = 0;
                        std::memcpy(&bits, v, out.bytesPerValue);
                        float f;
                        std::memcpy(&f, &bits, 4);
                        std::ostringstream text;
                        if (out.bytesPerValue == 4) text << f << " ";
                        text << "(bits " << std::hex << bits << ")";
                        return text.str();
                    };
                    if (std::memcmp(&got[guard], want.data(), bytes) == 0) continue;
                    for (size_t e = 0; e < out.count; ++e) {
                        const uint8_t* g = &got[guard + e * out.bytesPerValue];
                        const uint8_t* x = &want[e * out.bytesPerValue];
                        if (std::memcmp(g, x, out.bytesPerValue) == 0) continue;
                        FAIL() << "output " << o << " at " << e % out.width << ", " << e / out.width << ": "
                               << shown(g) << " for " << shown(x);
                    }
                }
                for (cl_mem m : memories) clReleaseMemObject(m);
                ++runs;
            }
        }
    for (cl_kernel kernel : buffersOf) clReleaseKernel(kernel);
    for (cl_kernel kernel : imagesOf) clReleaseKernel(kernel);
    std::printf("chunk edges: %zu runs in %.1f s\n", runs,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace

// The kernels' polynomial sine, cosine and arc tangent against the C++
// library in double precision, over their whole input range, in the scalar
// and the vector forms the kernels use. The kernel source is compiled with a
// few probe kernels on the OpenCL device the chain runs on.
#include <gtest/gtest.h>

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

constexpr size_t kLanes = 8;  // VW in the kernels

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
        queue_ = clCreateCommandQueue(context_, device_, 0, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        std::ifstream in(QZR_KERNEL_SOURCE);
        ASSERT_TRUE(in) << QZR_KERNEL_SOURCE;
        std::stringstream text;
        text << in.rdbuf() << kProbes;
        const std::string source = text.str();
        const char* s = source.c_str();
        program_ = clCreateProgramWithSource(context_, 1, &s, nullptr, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        if (clBuildProgram(program_, 1, &device_, "", nullptr, nullptr) != CL_SUCCESS) {
            std::string log(100000, '\0');
            clGetProgramBuildInfo(program_, device_, CL_PROGRAM_BUILD_LOG, log.size(), &log[0], nullptr);
            FAIL() << log;
        }
    }
    static void TearDownTestSuite() {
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

    static cl_device_id device_;
    static cl_context context_;
    static cl_command_queue queue_;
    static cl_program program_;
};
cl_device_id KernelMath::device_ = nullptr;
cl_context KernelMath::context_ = nullptr;
cl_command_queue KernelMath::queue_ = nullptr;
cl_program KernelMath::program_ = nullptr;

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

}  // namespace

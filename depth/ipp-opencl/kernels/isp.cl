// Depth processing kernels. Built twice: with ISP_IMAGE_TYPE the image-sized
// scratch memory is passed as 2-D images (ISP_DEPTH_IMAGES when the device
// offers the depth channel order), otherwise as float buffers. Image widths are
// taken from the launch, whose first dimension is the image's row length.
//
// The buffer variant is the one a CPU device runs. In its heavy kernels each
// work item takes VW pixels of its row in vector registers (rows narrower than
// VW pixel by pixel): the host launches ceil(w / VW) items per row, in three
// dimensions, and the third dimension's offset carries the row length w. An
// item per pixel costs the device's work-item loop as much as a pixel's work
// in the lighter kernels; the lightest (the tap combinations, the calibration,
// the sums, the amplitude, the phase noise, the statistic's terms) take their
// whole row in one item, launched as one item per row with the same offset.
// The image variant keeps one work item per pixel.
// Kernels that the device compiler vectorises well across work items
// (branch-free, no calls) stay one pixel per work item in both.

#ifdef ISP_IMAGE_TYPE
#ifdef ISP_DEPTH_IMAGES
#pragma OPENCL EXTENSION cl_khr_depth_images : enable
#define IMG_IN read_only image2d_depth_t
#define IMG_OUT write_only image2d_depth_t
#define LOAD(img, px, py, w) read_imagef(img, kSampler, (int2)((px), (py)))
#define STORE(img, x, y, w, v) write_imagef(img, (int2)((x), (y)), (float)(v))
#else
#define IMG_IN read_only image2d_t
#define IMG_OUT write_only image2d_t
#define LOAD(img, px, py, w) read_imagef(img, kSampler, (int2)((px), (py))).x
#define STORE(img, x, y, w, v) write_imagef(img, (int2)((x), (y)), (float4)((v), 0.0f, 0.0f, 0.0f))
#endif
__constant sampler_t kSampler = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;
#else
#define IMG_IN __global const float*
#define IMG_OUT __global float*
#define LOAD(img, x, y, w) (img)[(y) * (w) + (x)]
#define STORE(img, x, y, w, v) ((img)[(y) * (w) + (x)] = (v))
#endif

#define PI_F 3.14159265358979f
// pi and pi / 2 as floats, and what they miss of the real values.
#define PI_LO -8.74227766e-08f
#define PIO2_HI 1.57079637e+00f
#define PIO2_LO -4.37113883e-08f
// Speed of light over 4 pi, in mm/s.
#define C_OVER_4PI (299792448.0f * 1000.0f / (4.0f * PI_F))

#define VW 8
#ifdef ISP_IMAGE_TYPE
#define CHUNK_X() ((int)get_global_id(0))
#define ROW_LENGTH() ((int)get_global_size(0))
#else
#define CHUNK_X() ((int)get_global_id(0) * VW)
#define ROW_LENGTH() ((int)get_global_offset(2))
#endif
typedef float8 floatv;
typedef int8 intv;
typedef uint8 uintv;
#define VLOAD vload8
#define VSTORE vstore8
#define CONVERT_FLOATV convert_float8
#define AS_UINTV as_uint8
#define LANES ((intv)(0, 1, 2, 3, 4, 5, 6, 7))

// The shuffle by the processor's permute where the compiler offers it: the
// device compiler makes a variable shuffle lane-by-lane loads from memory.
#if defined(__AVX2__) && defined(__has_builtin)
#if __has_builtin(__builtin_ia32_permvarsf256)
#define PERMUTE(v, lanes) __builtin_ia32_permvarsf256((v), (lanes))
#endif
#endif
#ifndef PERMUTE
#define PERMUTE(v, lanes) shuffle((v), AS_UINTV(lanes))
#endif

// Columns x .. x + VW - 1 of a row of w >= VW values, those outside the row
// repeating its edge.
floatv loadRow(__global const float* row, int x, int w) {
    const int base = clamp(x, 0, w - VW);
    const floatv v = VLOAD(0, row + base);
    return base == x ? v : PERMUTE(v, clamp(LANES + x, 0, w - 1) - base);
}

// loadRow where `edge` (a constant) says the columns may leave the row, a
// plain load where they cannot.
#define ROW(edge, row, x, w) ((edge) ? loadRow((row), (x), (w)) : VLOAD(0, (row) + (x)))

// The stencil kernels' chunk code comes in two copies, for chunks inside the
// image and at its border, each a call of its own: folded into the kernel's
// work-item loop the same code runs slower on the CPU device.
#define INLINE __attribute__((always_inline))
#define NOINLINE __attribute__((noinline))

// Columns x .. x + VW - 1 that lie within a row of w values.
void storeRow(floatv v, __global float* row, int x, int w) {
    if (x + VW <= w) {
        VSTORE(v, 0, row + x);
        return;
    }
    float lanes[VW];
    VSTORE(v, 0, lanes);
    for (int l = 0; x + l < w; ++l) row[x + l] = lanes[l];
}

// ---------------------------------------------------------------- arithmetic
// floor by the processor's rounding instruction where the compiler offers it:
// the CPU device's library floor is a dozen instructions of truncation and
// fix-ups. Both are exact.
#if defined(__has_builtin)
#if __has_builtin(__builtin_elementwise_floor)
#define FLOOR(v) __builtin_elementwise_floor(v)
#endif
#endif
#ifndef FLOOR
#define FLOOR(v) floor(v)
#endif
// A vector value, or a pointer, that the compiler cannot see through, where
// the processor's registers hold a floatv: a constant is then not broadcast
// again at each use, and values behind a pointer are read as operands of the
// arithmetic rather than held in registers that spill.
#if defined(__AVX__)
#define OPAQUE(v) __asm__("" : "+x"(v))
#define OPAQUE_POINTER(p) __asm__("" : "+r"(p))
#else
#define OPAQUE(v)
#define OPAQUE_POINTER(p)
#endif
// A point that the compiler moves no memory access across, the operands
// given (arrays, by their addresses) taken as read there: values it would
// keep in registers that spill are read again as operands of the arithmetic.
// Only where it takes x86 asm, as above; the results are the same without.
#if defined(__AVX__)
#define MEMORY_BARRIER(...) __asm__ volatile("" : : __VA_ARGS__ : "memory")
#else
#define MEMORY_BARRIER(...)
#endif
// Whether any lane of a comparison holds, in one test where the compiler
// offers it: the device library's any() tests the lanes one by one.
#if defined(__has_builtin)
#if __has_builtin(__builtin_reduce_or)
#define ANY(v) (__builtin_reduce_or(v) != 0)
#endif
#endif
#ifndef ANY
#define ANY(v) any(v)
#endif

// Polynomial sine, cosine and arc tangent: the library versions are calls
// that keep the compiler from vectorising, and the library cosine reduces its
// argument slowly. Their error bounds are tested over the whole input range.

// Sine and cosine (returned, and in *cosOut) of |x| <= SINCOS_FAST_LIMIT,
// within 1.5e-7: one reduction by pi / 2 in two parts, then minimax
// polynomials on [-pi/4, pi/4].
#define SINCOS_FAST_LIMIT 1.0e6f
// The one set of coefficients of every fast sine and cosine here (the
// calibration's table too), highest power first, in t = r * r.
#define TWO_OVER_PI 0.636619772f
#define SIN_C0 2.717345684e-06f
#define SIN_C1 -1.983920221e-04f
#define SIN_C2 8.333328782e-03f
#define SIN_C3 -1.666666663e-01f
#define COS_C0 2.437983125e-05f
#define COS_C1 -1.388661800e-03f
#define COS_C2 4.166661669e-02f
#define COS_C3 -4.999999961e-01f
#define SIN_POLY(r, t) ((r) * ((((SIN_C0 * (t) + SIN_C1) * (t) + SIN_C2) * (t) + SIN_C3) * (t) + 1.0f))
#define COS_POLY(t) ((((COS_C0 * (t) + COS_C1) * (t) + COS_C2) * (t) + COS_C3) * (t) + 1.0f)
#define DEFINE_FAST_SINCOS(T, I, U, NAME)                                                       \
    T NAME(T x, T* cosOut) {                                                                    \
        const T k = FLOOR(fma(x, (T)TWO_OVER_PI, (T)0.5f));                                     \
        const T r = fma(-k, (T)PIO2_LO, fma(-k, (T)PIO2_HI, x));                                \
        const T t = r * r;                                                                      \
        const T s = SIN_POLY(r, t), c = COS_POLY(t);                                            \
        /* The quadrant's bits moved to the sign bit: a blend and two sign flips. */            \
        const U q = as_##U(convert_##I(k));                                                     \
        const I odd = as_##I(q << 31);                                                          \
        const T sq = select(s, c, odd), cq = select(c, s, odd);                                 \
        *cosOut = as_##T(as_##U(cq) ^ (((q + 1) << 30) & 0x80000000u));                         \
        return as_##T(as_##U(sq) ^ ((q << 30) & 0x80000000u));                                  \
    }
DEFINE_FAST_SINCOS(float, int, uint, fastSinCos)
DEFINE_FAST_SINCOS(float8, int8, uint8, fastSinCosV)  // floatv: convert_ takes the type's own name

// Any argument: beyond the fast range (never met by calibrated phases) the library.
float sinCos(float x, float* cosOut) {
    if (fabs(x) > SINCOS_FAST_LIMIT) return sincos(x, cosOut);
    return fastSinCos(x, cosOut);
}

NOINLINE floatv sinCosLanes(floatv x, floatv* cosOut) {
    float v[VW], s[VW], c[VW];
    VSTORE(x, 0, v);
    for (int l = 0; l < VW; ++l) s[l] = sincos(v[l], &c[l]);
    *cosOut = VLOAD(0, c);
    return VLOAD(0, s);
}

// Inlined, so that the cosine stays in a register rather than going through memory.
INLINE floatv sinCosV(floatv x, floatv* cosOut) {
    if (any(fabs(x) > SINCOS_FAST_LIMIT)) return sinCosLanes(x, cosOut);
    return fastSinCosV(x, cosOut);
}

// atan2(y, x) within 3e-7 for finite arguments, with the library's signed
// zeros: the arc tangent of the octant's ratio (a minimax polynomial on
// [0, 1]) added once to the octant's base angle.
float fastAtan2(float y, float x) {
    const float ax = fabs(x), ay = fabs(y);
    const float hi = fmax(ax, ay), lo = fmin(ax, ay);
    const float a = hi > 0.0f ? lo / hi : 0.0f;
    const float t = a * a;
    const float p = a * ((((((((2.766283502e-03f * t - 1.573124912e-02f) * t + 4.213762359e-02f) * t -
                              7.456854826e-02f) * t + 1.061837064e-01f) * t - 1.419779779e-01f) * t +
                           1.999187203e-01f) * t - 3.333303671e-01f) * t + 9.999999818e-01f);
    const int steep = ay > ax, left = signbit(x) != 0;
    const float base = steep ? PIO2_HI : left ? PI_F : 0.0f;
    const float baseLo = steep ? PIO2_LO : left ? PI_LO : 0.0f;
    const float r = (base + (steep != left ? -p : p)) + baseLo;
    return copysign(r, y);
}

// The edge-aware filter's gate: the cosine of `tolerance` noise widths
// (sqrt(sigma), radians), or -2 (every neighbour inside) when that angle is
// pi or more or sigma is not finite. The cosine runs on every lane, so its
// argument is clamped first.
#define DEFINE_GATE_COSINE(T, NAME, SINCOS)                          \
    T NAME(T sigma, int tolerance) {                                 \
        const T limit = (float)tolerance * sqrt(sigma);              \
        T c;                                                         \
        SINCOS(fmin(fmax(limit, 0.0f), PI_F), &c);                   \
        return isfinite(sigma) && limit < PI_F ? c : (T)-2.0f;       \
    }
DEFINE_GATE_COSINE(float, gateCosine, fastSinCos)

// The same for VW lanes, fastSinCosV's arithmetic with its quadrant k taken as
// 0, 1 or 2 (the argument lies in [0, pi]): the cosine is c, -s or -c. A sigma
// of -infinity already fails `limit < PI_F` (its root is not a number).
floatv gateCosineV(floatv sigma, int tolerance) {
    const floatv limit = (float)tolerance * sqrt(sigma);
    const floatv x = fmin(fmax(limit, 0.0f), PI_F);
    const floatv k = FLOOR(fma(x, (floatv)TWO_OVER_PI, (floatv)0.5f));
    const floatv r = fma(-k, (floatv)PIO2_LO, fma(-k, (floatv)PIO2_HI, x));
    const floatv t = r * r;
    const floatv s = SIN_POLY(r, t), c = COS_POLY(t);
    const floatv cq = select(c, s, k == 1.0f);
    const floatv cosine = as_float8(as_uint8(cq) ^ (as_uint8(k > 0.5f) & 0x80000000u));
    return sigma < INFINITY && limit < PI_F ? cosine : (floatv)-2.0f;
}

// Weight of neighbour n for centre c: zero when the angle between them exceeds
// the gate, tested without division as dot |dot| < cos |cos| |c|^2 |n|^2, where
// `bound` = cos |cos| |c|^2.
#define DEFINE_GATED_WEIGHT(T, NAME)                                             \
    T NAME(T qc, T ic, T bound, T qn, T in, T g) {                               \
        const T dot = qc * qn + ic * in;                                         \
        return dot * fabs(dot) < bound * (qn * qn + in * in) ? (T)0.0f : g;      \
    }
DEFINE_GATED_WEIGHT(float, gatedWeight)
DEFINE_GATED_WEIGHT(floatv, gatedWeightV)

// RAW12: two pixels in three bytes, high bits first, low nibbles in the third.
void unpackPair(__global const uchar* p, __global ushort* out) {
    out[0] = (ushort)((p[0] << 4) | (p[2] & 0x0F));
    out[1] = (ushort)((p[1] << 4) | (p[2] >> 4));
}

// In the buffer variant each work item takes UNPACK_PAIRS pairs of the n in
// vector registers, through pointers of byte alignment: vload and vstore of
// bytes and shorts went element by element on the CPU device, and one item
// per pair cost the device's gathers of every third byte.
#define UNPACK_PAIRS 128
typedef uchar16 __attribute__((aligned(1))) bytes16;
typedef ushort16 __attribute__((aligned(1))) words16;
__kernel void cl_unpack_raw12_to_16bits(__global const uchar* raw, int offset, __global ushort* out) {
#ifdef ISP_IMAGE_TYPE
    const size_t i = get_global_id(0);
    unpackPair(raw + offset + 3 * i, out + 2 * i);
#else
    const int i = (int)get_global_id(0) * UNPACK_PAIRS, n = ROW_LENGTH();
    __global const uchar* p = raw + offset + 3 * (size_t)i;
    __global ushort* o = out + 2 * (size_t)i;
    // The vectors read 4 bytes past their 8 pairs: the last item goes pair by pair.
    if (i + UNPACK_PAIRS + 2 > n) {
        for (int k = i; k < n; ++k, p += 3, o += 2) unpackPair(p, o);
        return;
    }
    // The second pixel of a pair is v >> 4 whole, the first its high byte's
    // bits of it and the third byte's low nibble of v.
    const ushort16 four = (ushort16)4;
    const ushort16 shifted = (ushort16)(0x0FF0, 0xFFFF, 0x0FF0, 0xFFFF, 0x0FF0, 0xFFFF, 0x0FF0, 0xFFFF, 0x0FF0,
                                        0xFFFF, 0x0FF0, 0xFFFF, 0x0FF0, 0xFFFF, 0x0FF0, 0xFFFF);
    const ushort16 low = (ushort16)(0x000F, 0, 0x000F, 0, 0x000F, 0, 0x000F, 0, 0x000F, 0, 0x000F, 0, 0x000F, 0,
                                    0x000F, 0);
#pragma unroll
    for (int k = 0; k < UNPACK_PAIRS / 8; ++k, p += 24, o += 16) {
        // Each pixel's high byte above its pair's third byte, 4 pairs from
        // each of two loads: v = high << 8 | third.
        const uchar16 a = *(__global const bytes16*)p, b = *(__global const bytes16*)(p + 12);
        const ushort16 v = (ushort16)(as_ushort8(a.s202153548687b9ba), as_ushort8(b.s202153548687b9ba));
        *(__global words16*)o = ((v >> four) & shifted) | (v & low);
    }
#endif
}

// ca x tap A + cb x tap B (each +-1) of the W x H pixels, launched over W x H.
// The taps are summed as integers: exact, as their float sum was. In the
// buffer variant a work item takes its whole row (the launch's first dimension
// is one item), the image variant one pixel per item.
void combineTaps(__global const ushort* src, int offset, int w, IMG_OUT dst, int ca, int cb) {
    const int y = get_global_id(1);
#ifdef ISP_IMAGE_TYPE
    const int x = get_global_id(0);
    __global const ushort* a = src + offset + 2 * (size_t)y * w + x;  // raw row 2y, column x
    STORE(dst, x, y, w, (float)(ca * a[0] + cb * a[w]));
#else
    __global const ushort* a = src + offset + 2 * (size_t)y * w;
    __global float* out = dst + (size_t)y * w;
    int x = 0;
    for (; x + 2 * VW <= w; x += 2 * VW) {
        const intv a0 = convert_int8(vload8(0, a + x)), b0 = convert_int8(vload8(0, a + w + x));
        const intv a1 = convert_int8(vload8(1, a + x)), b1 = convert_int8(vload8(1, a + w + x));
        VSTORE(CONVERT_FLOATV(ca * a0 + cb * b0), 0, out + x);
        VSTORE(CONVERT_FLOATV(ca * a1 + cb * b1), 1, out + x);
    }
    for (; x < w; ++x) out[x] = (float)(ca * a[x] + cb * a[w + x]);
#endif
}

__kernel void cl_bin_substraction_2H_Yinterleaving(__global const ushort* src, int offset, int w,
                                                   IMG_OUT dst) {
    combineTaps(src, offset, w, dst, 1, -1);
}

__kernel void cl_bin_substraction_2H_Yinterleaving_invert(__global const ushort* src, int offset,
                                                          int w, IMG_OUT dst) {
    combineTaps(src, offset, w, dst, -1, 1);
}

__kernel void cl_ambient_2H_Yinterleaving(__global const ushort* src, int offset, int w, IMG_OUT dst) {
    combineTaps(src, offset, w, dst, 1, 1);
}

// Q = C sin(phi) to argument 3, I = C cos(phi) to argument 4.
__kernel void cl_num_denum_2H_Yinterleaving(IMG_IN d1, IMG_IN d2, IMG_IN d3, IMG_OUT q, IMG_OUT i) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    const float v1 = LOAD(d1, x, y, w), v2 = LOAD(d2, x, y, w), v3 = LOAD(d3, x, y, w);
    STORE(q, x, y, w, (v3 - v2) * 0.57735026919f);
    STORE(i, x, y, w, (2.0f / 3.0f) * (v1 - 0.5f * (v2 + v3)));
}

// (I, Q) turned by beta = Ppix + Quad[x mod 6].
void calibratePixel(IMG_IN q, IMG_IN i, IMG_IN ppix, IMG_OUT qOut, IMG_OUT iOut, __global const float* quad,
                    int x, int y, int w) {
    float c;
    const float s = sinCos(LOAD(ppix, x, y, w) + quad[x % 6], &c);
    const float qv = LOAD(q, x, y, w), iv = LOAD(i, x, y, w);
    STORE(iOut, x, y, w, iv * c + qv * s);
    STORE(qOut, x, y, w, qv * c - iv * s);
}

#ifndef ISP_IMAGE_TYPE
// Columns x .. x + VW - 1 of row y (x a multiple of VW; VW <= w), those
// past the row's end left alone.
NOINLINE void calibrateChunk(IMG_IN q, IMG_IN i, IMG_IN ppix, IMG_OUT qOut, IMG_OUT iOut, __global const float* quad,
                             int x, int row, int w) {
    if (x + VW <= w) {
        // Whole chunks start at an even bin (VW is), so each lane's offset is
        // one of three fixed rotations of the six: no shuffle by a variable
        // mask, which the device compiler does lane by lane.
        const float4 qa = vload4(0, quad);
        const float2 qb = vload2(2, quad);
        const float8 bins = (float8)(qa, qb, qa.s01);
        const int r = x % 6;
        const float8 offset = r == 0 ? bins : r == 2 ? bins.s23456723 : bins.s45672345;
        floatv c;
        const floatv s = sinCosV(VLOAD(0, ppix + row + x) + offset, &c);
        const floatv qv = VLOAD(0, q + row + x), iv = VLOAD(0, i + row + x);
        VSTORE(iv * c + qv * s, 0, iOut + row + x);
        VSTORE(qv * c - iv * s, 0, qOut + row + x);
        return;
    }
    // The bin of each lane, (x + lane) mod 6, with x mod 6 taken once.
    const intv lane = LANES + x % 6;
    const intv bin = lane + 6 * (lane >= 6) + 6 * (lane >= 12) + 6 * (lane >= 18);
    const float8 offsets = (float8)(quad[0], quad[1], quad[2], quad[3], quad[4], quad[5], 0.0f, 0.0f);
    floatv c;
    const floatv s = sinCosV(loadRow(ppix + row, x, w) + shuffle(offsets, AS_UINTV(bin)), &c);
    const floatv qv = loadRow(q + row, x, w), iv = loadRow(i + row, x, w);
    storeRow(iv * c + qv * s, iOut + row, x, w);
    storeRow(qv * c - iv * s, qOut + row, x, w);
}

// fastSinCosV's constants, for rotateChunk, and the fast range's test, read
// from memory through a pointer the compiler cannot follow (an empty asm,
// where it takes x86 asm): as literals it broadcast them afresh on every step
// and spilled the copies, where a read from memory is an operand of the
// arithmetic.
typedef struct {
    // 1 twice (s4, c4): read once, it would take a register and a load.
    floatv twoOverPi, oneHalf, pio2Hi, pio2Lo, s0, s1, s2, s3, s4, c0, c1, c2, c3, c4, limit;
    uintv signBit;
    intv magnitude;
} SinCosTerms;
__constant SinCosTerms kSinCosTerms = {
    (floatv)TWO_OVER_PI, (floatv)0.5f,       (floatv)PIO2_HI,           (floatv)PIO2_LO, (floatv)SIN_C0,
    (floatv)SIN_C1,      (floatv)SIN_C2,     (floatv)SIN_C3,            (floatv)1.0f,    (floatv)COS_C0,
    (floatv)COS_C1,      (floatv)COS_C2,     (floatv)COS_C3,            (floatv)1.0f,    (floatv)SINCOS_FAST_LIMIT,
    (uintv)0x80000000u,  (intv)0x7fffffff};
// b where the sign bit of m is set, else a: the processor's blend takes the
// sign bit as it is, where select() tests the bit the compiler knows.
#if defined(__AVX__) && defined(__has_builtin)
#if __has_builtin(__builtin_ia32_blendvps256)
#define BLEND_BY_SIGN(a, b, m) __builtin_ia32_blendvps256((a), (b), as_float8(m))
#endif
#endif
#ifndef BLEND_BY_SIGN
#define BLEND_BY_SIGN(a, b, m) select((a), (b), as_int8(m))
#endif
// (I, Q) of VW pixels turned by the angles x, |x| <= SINCOS_FAST_LIMIT:
// fastSinCosV's arithmetic on the terms k.
INLINE void rotateChunk(floatv x, __constant const SinCosTerms* k, __global const float* q, __global const float* i,
                        __global float* qOut, __global float* iOut) {
    const floatv n = FLOOR(fma(x, k->twoOverPi, k->oneHalf));
    const floatv r = fma(-n, k->pio2Lo, fma(-n, k->pio2Hi, x));
    const floatv t = r * r;
    const floatv s = r * ((((k->s0 * t + k->s1) * t + k->s2) * t + k->s3) * t + k->s4);
    const floatv c = (((k->c0 * t + k->c1) * t + k->c2) * t + k->c3) * t + k->c4;
    // The quadrant's bit 0 in the sign bit picks the blend, its bit 1 the
    // sine's sign; the cosine's sign is bit 1 of quadrant + 1, the two bits'
    // exclusive or.
    const uintv quadrant = as_uint8(convert_int8(n)), odd = quadrant << 31;
    const floatv sq = BLEND_BY_SIGN(s, c, odd), cq = BLEND_BY_SIGN(c, s, odd);
    const uintv sineSign = (quadrant << 30) & k->signBit;
    const floatv cb = as_float8(as_uint8(cq) ^ sineSign ^ odd);
    const floatv sb = as_float8(as_uint8(sq) ^ sineSign);
    // Read for each product: after the first store the compiler reads them
    // again anyway (the outputs might overlap them), and a value read once
    // per use is an operand of the arithmetic rather than a load.
    VSTORE(VLOAD(0, i) * cb + VLOAD(0, q) * sb, 0, iOut);
    VSTORE(VLOAD(0, q) * cb - VLOAD(0, i) * sb, 0, qOut);
}
#endif

__kernel void cl_calibration(IMG_IN q, IMG_IN i, IMG_IN ppix, IMG_OUT qOut, IMG_OUT iOut,
                             __global const float* quad, short runBinning) {
#ifdef ISP_IMAGE_TYPE
    calibratePixel(q, i, ppix, qOut, iOut, quad, get_global_id(0), get_global_id(1), get_global_size(0));
#else
    // A work item takes its whole row: six chunks of VW (eight periods of
    // the six bins) per step, then a step of three, whose offsets stay in
    // registers. Beyond the fast range the rest of the row goes chunk by chunk,
    // as sinCosV takes it: no call in these loops, whose values then stay in
    // registers. A step's test compares the magnitudes' bits, so NaN leaves
    // too, and calibrateChunk gives it the results it has here. The chunks
    // are turned one by one, so that few values stay live.
    const int y = get_global_id(1), w = ROW_LENGTH();
    if (w < VW) {
        for (int px = 0; px < w; ++px) calibratePixel(q, i, ppix, qOut, iOut, quad, px, y, w);
        return;
    }
    const int row = y * w;
    const float4 qa = vload4(0, quad);
    const float2 qb = vload2(2, quad);
    const float8 o0 = (float8)(qa, qb, qa.s01), o1 = o0.s23456723, o2 = o0.s45672345;
    __constant const SinCosTerms* k = &kSinCosTerms;
    OPAQUE_POINTER(k);
    const int sixes = w - w % (6 * VW), threes = w - w % (3 * VW);
    int x = 0;
    for (; x < sixes; x += 6 * VW) {
        const int o = row + x;
        const floatv a0 = VLOAD(0, ppix + o) + o0, a1 = VLOAD(1, ppix + o) + o1, a2 = VLOAD(2, ppix + o) + o2;
        const floatv a3 = VLOAD(3, ppix + o) + o0, a4 = VLOAD(4, ppix + o) + o1, a5 = VLOAD(5, ppix + o) + o2;
        const intv m = max(max(max(as_int8(a0) & k->magnitude, as_int8(a1) & k->magnitude),
                               max(as_int8(a2) & k->magnitude, as_int8(a3) & k->magnitude)),
                           max(as_int8(a4) & k->magnitude, as_int8(a5) & k->magnitude));
        if (ANY(m > as_int8(k->limit))) break;
        rotateChunk(a0, k, q + o, i + o, qOut + o, iOut + o);
        rotateChunk(a1, k, q + o + VW, i + o + VW, qOut + o + VW, iOut + o + VW);
        rotateChunk(a2, k, q + o + 2 * VW, i + o + 2 * VW, qOut + o + 2 * VW, iOut + o + 2 * VW);
        rotateChunk(a3, k, q + o + 3 * VW, i + o + 3 * VW, qOut + o + 3 * VW, iOut + o + 3 * VW);
        rotateChunk(a4, k, q + o + 4 * VW, i + o + 4 * VW, qOut + o + 4 * VW, iOut + o + 4 * VW);
        rotateChunk(a5, k, q + o + 5 * VW, i + o + 5 * VW, qOut + o + 5 * VW, iOut + o + 5 * VW);
    }
    for (; x < threes; x += 3 * VW) {
        const int o = row + x;
        const floatv a0 = VLOAD(0, ppix + o) + o0, a1 = VLOAD(1, ppix + o) + o1, a2 = VLOAD(2, ppix + o) + o2;
        const intv m = max(max(as_int8(a0) & k->magnitude, as_int8(a1) & k->magnitude), as_int8(a2) & k->magnitude);
        if (ANY(m > as_int8(k->limit))) break;
        rotateChunk(a0, k, q + o, i + o, qOut + o, iOut + o);
        rotateChunk(a1, k, q + o + VW, i + o + VW, qOut + o + VW, iOut + o + VW);
        rotateChunk(a2, k, q + o + 2 * VW, i + o + 2 * VW, qOut + o + 2 * VW, iOut + o + 2 * VW);
    }
    for (; x < w; x += VW) calibrateChunk(q, i, ppix, qOut, iOut, quad, x, row, w);
#endif
}

// One signed byte per window pixel (mm); the window has (rows - 6) / 2 lines.
__kernel void cl_unit_per_pixel_offset(__global const char* map, IMG_OUT ppix, float perMmHz,
                                       float frequency) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    const int rows = ((int)get_global_size(1) - 6) / 2;
    if (y >= rows) return;
    STORE(ppix, x, y, w, perMmHz * frequency * (float)map[y * w + x]);
}

__kernel void cl_binningf(IMG_IN src, int w, uchar bx, uchar by, uchar capped, int maxValue,
                          IMG_OUT dst) {
    const int x = get_global_id(0), y = get_global_id(1);
    const int ow = w / max(1, (int)bx), oh = (int)get_global_size(1) / max(1, (int)by);
    if (bx == 0 || by == 0 || x >= ow || y >= oh) return;
    float sum = 0.0f;
    for (int j = 0; j < by; ++j)
        for (int k = 0; k < bx; ++k) sum += LOAD(src, x * bx + k, y * by + j, w);
    float v = sum / sqrt((float)bx * (float)by);
    if (capped) v = min(v, (float)maxValue);
    STORE(dst, x, y, ow, v);
}

// Argument 0 carries Q and argument 1 carries I.
__kernel void cl_depth(IMG_IN q, IMG_IN i, IMG_IN amplitude, IMG_OUT depth, uint modulation,
                       float range) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    float phi = fastAtan2(LOAD(q, x, y, w), LOAD(i, x, y, w));
    phi = phi < 0.0f ? phi + 2.0f * PI_F : phi;
    const float d = LOAD(amplitude, x, y, w) < 1.0f ? -1.0f : phi / (2.0f * PI_F) * range;
    STORE(depth, x, y, w, d);
}

__kernel void cl_amplitude(IMG_IN q, IMG_IN i, IMG_OUT amplitude) {
#ifdef ISP_IMAGE_TYPE
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    const float qv = LOAD(q, x, y, w), iv = LOAD(i, x, y, w);
    STORE(amplitude, x, y, w, sqrt(qv * qv + iv * iv));
#else
    // A whole row per work item.
    const int w = ROW_LENGTH(), row = get_global_id(1) * w, chunks = w - w % VW;
    int x = 0;
    for (; x < chunks; x += VW) {
        const floatv qv = VLOAD(0, q + row + x), iv = VLOAD(0, i + row + x);
        VSTORE(sqrt(qv * qv + iv * iv), 0, amplitude + row + x);
    }
    for (; x < w; ++x) {
        const float qv = q[row + x], iv = i[row + x];
        amplitude[row + x] = sqrt(qv * qv + iv * iv);
    }
#endif
}

// Distance noise sigma_d (mm) and confidence 100 / sigma_d. In vectors by hand:
// the compiler keeps the guarded division scalar.
#define DEFINE_CONFIDENCE(T, NAME)                                                                       \
    T NAME(T amplitude, T ambient, float frequency2, float binningScale, float shotGain, float readNoise, \
           T* sigmaOut) {                                                                                \
        const T sigmaIQ2 = (2.0f / 3.0f) * (shotGain * ambient / binningScale + readNoise);              \
        const T sigmaD = C_OVER_4PI * sqrt(fmax(sigmaIQ2, 0.0f)) / (amplitude * sqrt(frequency2));       \
        *sigmaOut = sigmaD;                                                                              \
        return sigmaD > 0.0f ? 100.0f / sigmaD : (T)0.0f;                                                \
    }
DEFINE_CONFIDENCE(float, confidenceOf)
DEFINE_CONFIDENCE(floatv, confidenceOfV)

__kernel void cl_confidence(IMG_IN amplitude, IMG_IN ambient, float frequency2, float binningScale,
                            float shotGain, float readNoise, IMG_OUT confidence, IMG_OUT sigma) {
#ifdef ISP_IMAGE_TYPE
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0), end = x + 1;
#else
    // One work item per row: its whole chunks, then the last one over the row's end.
    const int x = 0, y = get_global_id(1), w = ROW_LENGTH(), end = w;
    if (w >= VW) {
        const int row = y * w;
        int cx = 0;
        for (; cx + VW <= w; cx += VW) {
            floatv s;
            VSTORE(confidenceOfV(VLOAD(0, amplitude + row + cx), VLOAD(0, ambient + row + cx), frequency2,
                                 binningScale, shotGain, readNoise, &s),
                   0, confidence + row + cx);
            VSTORE(s, 0, sigma + row + cx);
        }
        if (cx < w) {
            floatv s;
            storeRow(confidenceOfV(loadRow(amplitude + row, cx, w), loadRow(ambient + row, cx, w), frequency2,
                                   binningScale, shotGain, readNoise, &s),
                     confidence + row, cx, w);
            storeRow(s, sigma + row, cx, w);
        }
        return;
    }
#endif
    for (int px = x; px < end; ++px) {
        float s;
        STORE(confidence, px, y, w,
              confidenceOf(LOAD(amplitude, px, y, w), LOAD(ambient, px, y, w), frequency2, binningScale, shotGain,
                           readNoise, &s));
        STORE(sigma, px, y, w, s);
    }
}

// Entries (column, raw row, direction) in sensor coordinates; the window
// offset (qx, qy) brings them into the readout. The host maps each entry to
// the window and its orientation before the launch, with direction 0 for an
// entry outside the window, so only the row below or above of the same tap is
// read. 12 work items per entry.
__kernel void cl_vertical_bruce_3DRAW_2YA_RAW(__global const int* defects, __global ushort* src, int w,
                                              int offset, int qx, int qy) {
    const int i = get_global_id(0);
    if (i % 12) return;
    __global const int* e = defects + i / 12 * 3;
    const int col = e[0] - qx, row = e[1] - 2 * qy, dir = e[2];
    if (dir == 0 || col < 0 || col >= w || row < 0 || row + 2 * dir < 0) return;
    __global ushort* data = src + offset / 2;
    data[row * w + col] = data[(row + 2 * dir) * w + col];
}

// Flying pixels: a depth with fewer than minNeighbours close neighbours is invalid.
void flyingPixel(IMG_IN depth, IMG_OUT out, float tolerance, int minNeighbours, int x, int y, int w, int h) {
    const float d = LOAD(depth, x, y, w);
    int close = 0;
    for (int j = -1; j <= 1; ++j)
        for (int k = -1; k <= 1; ++k) {
            if ((j == 0 && k == 0) || x + k < 0 || x + k >= w || y + j < 0 || y + j >= h) continue;
            const float n = LOAD(depth, x + k, y + j, w);
            if (n >= 0.0f && fabs(n - d) <= tolerance) ++close;
        }
    STORE(out, x, y, w, (d < 0.0f || close < minNeighbours) ? -1.0f : d);
}

// VW pixels from column x; `edge` (a constant) when the chunk touches the
// image's border, whose missing neighbours do not count. The neighbours are
// written out: the device compiler keeps the loop around the skipped centre.
#define FLYING_NEIGHBOUR(j, k)                                                                   \
    if (!edge || (y + (j) >= 0 && y + (j) < h)) {                                                \
        const floatv n = ROW(edge, depth + (y + (j)) * w, x + (k), w);                           \
        const intv inside = !edge ? (intv)-1 : LANES + x + (k) >= 0 && LANES + x + (k) < w;     \
        close -= inside & (n >= 0.0f) & (fabs(n - d) <= tolerance); /* true is -1 */             \
    }
INLINE void flyingChunk(__global const float* depth, __global float* out, float tolerance, int minNeighbours,
                        int x, int y, int w, int h, const int edge) {
    const floatv d = ROW(edge, depth + y * w, x, w);
    intv close = 0;
    FLYING_NEIGHBOUR(-1, -1) FLYING_NEIGHBOUR(-1, 0) FLYING_NEIGHBOUR(-1, 1)
    FLYING_NEIGHBOUR(0, -1) FLYING_NEIGHBOUR(0, 1)
    FLYING_NEIGHBOUR(1, -1) FLYING_NEIGHBOUR(1, 0) FLYING_NEIGHBOUR(1, 1)
    storeRow(((d < 0.0f) | (close < minNeighbours)) ? (floatv)-1.0f : d, out + y * w, x, w);
}

// A work item takes FLYING_CHUNKS chunks, those inside the image in one call:
// the call and the rows' addresses cost as much as half a chunk.
#define FLYING_CHUNKS 4
NOINLINE void flyingInterior(__global const float* depth, __global float* out, float tolerance, int minNeighbours,
                             int x, int y, int w, int h, int chunks) {
    for (int c = 0; c < chunks; ++c) flyingChunk(depth, out, tolerance, minNeighbours, x + c * VW, y, w, h, 0);
}

NOINLINE void flyingEdge(__global const float* depth, __global float* out, float tolerance, int minNeighbours,
                         int x, int y, int w, int h) {
    flyingChunk(depth, out, tolerance, minNeighbours, x, y, w, h, 1);
}

__kernel void cl_defcor(IMG_IN depth, IMG_OUT out, int maxRangeBits, int minNeighbours) {
    const int y = get_global_id(1), w = ROW_LENGTH(), h = get_global_size(1);
    const float tolerance = ldexp(1.0f, maxRangeBits - 6);
#ifdef ISP_IMAGE_TYPE
    flyingPixel(depth, out, tolerance, minNeighbours, CHUNK_X(), y, w, h);
#else
    const int x = (int)get_global_id(0) * (FLYING_CHUNKS * VW);
    if (w < VW) {
        for (int px = x; px < w; ++px) flyingPixel(depth, out, tolerance, minNeighbours, px, y, w, h);
    } else {
        const int end = min(x + FLYING_CHUNKS * VW, w);
        int cx = x;
        if (y >= 1 && y + 1 < h) {
            // Inside: the chunks from column 1 whose right neighbours lie in the row.
            if (cx == 0) {
                flyingEdge(depth, out, tolerance, minNeighbours, cx, y, w, h);
                cx = VW;
            }
            const int chunks = cx + VW + 1 > w ? 0 : min((end - cx + VW - 1) / VW, (w - VW - 1 - cx) / VW + 1);
            if (chunks > 0) flyingInterior(depth, out, tolerance, minNeighbours, cx, y, w, h, chunks);
            cx += chunks * VW;
        }
        for (; cx < end; cx += VW) flyingEdge(depth, out, tolerance, minNeighbours, cx, y, w, h);
    }
#endif
}

// Two frequencies whose ranges are k and k + 1 units: the distance is
// a + n r0 = b + j r1 for the wrap counts n in [0, k] and j that bring the two
// closest. They follow from m = round((a - b) / unit) = j (k + 1) - n k:
// n = j = m, or for negative m n = m + k + 1 and j = m + k.
__kernel void cl_phase_unwrap2(IMG_IN d1, IMG_IN d2, float unit, int termB, int termA, int wrapCount,
                               float maxRange, float weight0, float weight1, float offset1,
                               float offset2, float wrappedRange, IMG_OUT out) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    const float a = LOAD(d1, x, y, w), b = LOAD(d2, x, y, w);
    // wrapCount = k (k + 1)
    const float k = floor(sqrt((float)wrapCount + 0.25f));
    const float r0 = unit * k, r1 = wrappedRange / k;
    const float m = FLOOR((a - b) / unit + 0.5f);
    const float n = m >= 0.0f ? m : m + k + 1.0f, j = m >= 0.0f ? m : m + k;
    const float c0 = a + n * r0, c1 = b + j * r1;
    const float result = (weight0 * c0 + weight1 * c1) / (weight0 + weight1);
    const int valid = a >= 0.0f && b >= 0.0f && unit > 0.0f && k > 0.0f && fabs(c0 - c1) <= 0.5f * unit;
    STORE(out, x, y, w, valid ? result : -1.0f);
}

// Three frequencies: the candidates a + n r0 below maxRange, each with the
// nearest aliases of b and c; the pair of wrap counts of a candidate comes
// from one multiply-add each. The closest candidate (the first of equals)
// wins unless its error exceeds searchWidth tenths of r0.
#define DEFINE_UNWRAP3(T, I, NAME)                                                                        \
    T NAME(T a, T b, T c, int searchWidth, float r0, float r1, float r2, float maxRange, float weight0,    \
           float weight1, float weight2) {                                                                \
        if (!(r0 > 0.0f)) return (T)-1.0f;                                                                \
        const T t1 = (a - b) / r1, t2 = (a - c) / r2;                                                     \
        const float s1 = r0 / r1, s2 = r0 / r2;                                                           \
        /* bounded whatever the configuration */                                                          \
        const int candidates = (int)fmin(ceil(maxRange / r0), 65536.0f);                                  \
        T best = INFINITY, bestN = 0.0f, bestJ1 = 0.0f, bestJ2 = 0.0f;                                    \
        for (int n = 0; n <= candidates; ++n) {                                                           \
            const T u1 = t1 + (float)n * s1, u2 = t2 + (float)n * s2;                                      \
            const T j1 = FLOOR(u1 + 0.5f), j2 = FLOOR(u2 + 0.5f);                                         \
            const T err = r1 * fabs(u1 - j1) + r2 * fabs(u2 - j2);                                       \
            const I take = a + (float)n * r0 < maxRange && err < best;                                    \
            best = take ? err : best;                                                                     \
            bestN = take ? (T)(float)n : bestN;                                                           \
            bestJ1 = take ? j1 : bestJ1;                                                                  \
            bestJ2 = take ? j2 : bestJ2;                                                                  \
        }                                                                                                 \
        const T result = (weight0 * (a + bestN * r0) + weight1 * (b + bestJ1 * r1) +                     \
                          weight2 * (c + bestJ2 * r2)) / (weight0 + weight1 + weight2);                   \
        const I valid = a >= 0.0f && b >= 0.0f && c >= 0.0f && best <= (float)searchWidth * 0.1f * r0;   \
        return valid ? result : (T)-1.0f;                                                                 \
    }
DEFINE_UNWRAP3(float, int, unwrap3)

// The same search on VW pixels, cut to what the choice needs: the loop keeps
// the best n only, and the wrap counts are worked out again after it from the
// same roundings. Products of n stay statements of their own: a multiply-add
// would round differently from the search above.
#define UNWRAP3_CANDIDATE(TAKE)                                                                      \
    {                                                                                                \
        const floatv p1 = n * s1, p2 = n * s2;                                                       \
        const floatv u1 = t1 + p1, u2 = t2 + p2;                                                     \
        const floatv d1 = u1 - FLOOR(u1 + oneHalf), d2 = u2 - FLOOR(u2 + oneHalf);                   \
        const floatv err = r1 * as_float8(as_uint8(d1) & magnitude) +                                \
                           r2 * as_float8(as_uint8(d2) & magnitude);                                 \
        const intv take = (TAKE) & (err < best);                                                     \
        best = take ? err : best;                                                                    \
        bestN = take ? n : bestN;                                                                    \
    }
// Whether candidate n of distance a lies below maxRange, rounded as in the search.
int belowMaxRange(float a, int n, float r0, float maxRange) {
    const float p0 = (float)n * r0;
    return a + p0 < maxRange;
}
INLINE floatv unwrap3V(floatv a, floatv b, floatv c, int searchWidth, float r0, float r1, float r2, float maxRange,
                float weight0, float weight1, float weight2) {
    if (!(r0 > 0.0f)) return (floatv)-1.0f;
    const floatv t1 = (a - b) / r1, t2 = (a - c) / r2;
    const floatv s1 = r0 / r1, s2 = r0 / r2;
    const int candidates = (int)fmin(ceil(maxRange / r0), 65536.0f);
    // The range test rounds monotonically in n and in a: when no lane's a
    // exceeds r0, the candidates below `sure` pass it on every lane and go
    // without it (lanes with a negative or NaN come out -1 whatever they
    // choose). `sure` is checked with the test itself, 0 when the estimate
    // misses.
    const int guess = (int)fmin(fmax((maxRange - r0) / r0, 0.0f), (float)candidates) + 1;
    const int plain = belowMaxRange(r0, guess - 1, r0, maxRange)   ? guess
                      : belowMaxRange(r0, guess - 2, r0, maxRange) ? guess - 1
                                                                   : 0;
    const int sure = ANY(a > r0) ? 0 : plain;
    // Nor can any a >= 0 pass it from the first n whose n r0 alone fails it.
    const int end = belowMaxRange(0.0f, candidates, r0, maxRange) ? candidates + 1 : candidates;
    floatv best = INFINITY, bestN = 0.0f, n = 0.0f;
    // The loop's constants as values the compiler cannot rebuild: it then
    // reads them from memory in the instructions that use them, rather than
    // broadcasting them again on every candidate.
    floatv oneHalf = 0.5f, one = 1.0f;
    uintv magnitude = 0x7FFFFFFF;
    OPAQUE(oneHalf);
    OPAQUE(one);
    OPAQUE(magnitude);
    int i = 0;
    for (; i < sure; ++i, n += one) UNWRAP3_CANDIDATE((intv)-1)
    for (; i < end; ++i, n += one) {
        const floatv p0 = n * r0;
        UNWRAP3_CANDIDATE(a + p0 < maxRange)
    }
    const floatv p1 = bestN * s1, p2 = bestN * s2;
    const floatv u1 = t1 + p1, u2 = t2 + p2;
    const floatv j1 = FLOOR(u1 + 0.5f), j2 = FLOOR(u2 + 0.5f);
    const floatv result = (weight0 * (a + bestN * r0) + weight1 * (b + j1 * r1) + weight2 * (c + j2 * r2)) /
                          (weight0 + weight1 + weight2);
    const intv valid = (a >= 0.0f) & (b >= 0.0f) & (c >= 0.0f) & (best <= (float)searchWidth * 0.1f * r0);
    return valid ? result : (floatv)-1.0f;
}

__kernel void cl_phase_unwrap3(IMG_IN d1, IMG_IN d2, IMG_IN d3, int searchWidth, float unit, int termB,
                               int termA, int wrapCount, float range0, float range1, float range2,
                               float maxRange, float weight0, float weight1, float weight2,
                               float wrappedRange, IMG_OUT out) {
    const int x = CHUNK_X(), y = get_global_id(1), w = ROW_LENGTH();
#ifdef ISP_IMAGE_TYPE
    const int end = x + 1;
#else
    if (w >= VW) {
        const int row = y * w;
        storeRow(unwrap3V(loadRow(d1 + row, x, w), loadRow(d2 + row, x, w), loadRow(d3 + row, x, w), searchWidth,
                          range0, range1, range2, maxRange, weight0, weight1, weight2),
                 out + row, x, w);
        return;
    }
    const int end = w;
#endif
    for (int px = x; px < end; ++px)
        STORE(out, px, y, w,
              unwrap3(LOAD(d1, px, y, w), LOAD(d2, px, y, w), LOAD(d3, px, y, w), searchWidth, range0, range1,
                      range2, maxRange, weight0, weight1, weight2));
}

float perpendicular(float d, int x, int y, float cx, float cy, float bx, float by, float alpha,
                    float fPix, float maxRange) {
    if (d < 0.0f || d >= maxRange) return 0.0f;
    const float px = (x + 0.5f) * bx - 0.5f - cx, py = (y + 0.5f) * by - 0.5f - cy;
    const float r2 = px * px + py * py;
    const float k = 1.0f + alpha * r2;
    return d / sqrt(1.0f + r2 / (k * k * fPix * fPix));
}

__kernel void cl_radial2Perp_z_corrective(IMG_IN radial, IMG_OUT z, float cx, float cy, float bx,
                                          float by, float alpha, float fPix, float maxRange) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    STORE(z, x, y, w, perpendicular(LOAD(radial, x, y, w), x, y, cx, cy, bx, by, alpha, fPix, maxRange));
}

__kernel void cl_radial2Perp_xyz_corrective_pointcloud(IMG_IN radial, IMG_IN code, __global float* points,
                                                       IMG_OUT zOut, float cx, float cy, float bx,
                                                       float by, float alpha, float fPix,
                                                       float maxRange) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    const float z = perpendicular(LOAD(radial, x, y, w), x, y, cx, cy, bx, by, alpha, fPix, maxRange);
    const float px = (x + 0.5f) * bx - 0.5f - cx, py = (y + 0.5f) * by - 0.5f - cy;
    const float k = 1.0f + alpha * (px * px + py * py);
    __global float* p = points + 4 * (y * w + x);
    p[0] = fPix != 0.0f ? z * px / (k * fPix) : 0.0f;
    p[1] = fPix != 0.0f ? z * py / (k * fPix) : 0.0f;
    p[2] = z;
    p[3] = LOAD(code, x, y, w);
    STORE(zOut, x, y, w, z);
}

__kernel void cl_computeConfidence3bits(IMG_IN confidence, IMG_OUT code) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    STORE(code, x, y, w, clamp(FLOOR(LOAD(confidence, x, y, w)), 0.0f, 7.0f));
}

__kernel void cl_depth16(__global const short* z, IMG_IN code, __global ushort* depth) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    const int v = min(max((int)z[y * w + x], 0), 8191);
    depth[y * w + x] = (ushort)(v | ((int)LOAD(code, x, y, w) << 13));
}

__kernel void cl_cast_f32_to_i16(IMG_IN src, __global short* dst) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    dst[y * w + x] = (short)clamp(round(LOAD(src, x, y, w)), 0.0f, 32767.0f);
}

// One halving pass over a w x h source (the launch): item (x, y) below
// (hw, hh) sums the finite values of its 2 x 2 block, odd edges included, and
// the pass writes an hw-wide result. In the buffer variant each item takes a
// whole row of blocks.
void sumBlock(IMG_IN src, IMG_OUT dst, int hw, int x, int y0, int y1, int w) {
    const int x0 = 2 * x, x1 = min(x0 + 1, w - 1);
    const float a = LOAD(src, x0, y0, w), b = LOAD(src, x1, y0, w);
    const float c = LOAD(src, x0, y1, w), d = LOAD(src, x1, y1, w);
    const float s = (isfinite(a) ? a : 0.0f) + (x1 != x0 && isfinite(b) ? b : 0.0f) +
                    (y1 != y0 && isfinite(c) ? c : 0.0f) + (x1 != x0 && y1 != y0 && isfinite(d) ? d : 0.0f);
    STORE(dst, x, y0 / 2, hw, s);
}

#ifndef ISP_IMAGE_TYPE
// Blocks x .. x + VW - 1 of output row y, any of them at the source's edge.
void sumChunk(IMG_IN src, IMG_OUT dst, int hw, int x, int y, int y0, int y1, int w) {
    const uintv even = AS_UINTV(2 * LANES), odd = even + 1;
    const floatv a0 = loadRow(src + y0 * w, 2 * x, w), a1 = loadRow(src + y0 * w, 2 * x + VW, w);
    const floatv c0 = loadRow(src + y1 * w, 2 * x, w), c1 = loadRow(src + y1 * w, 2 * x + VW, w);
    const floatv a = shuffle2(a0, a1, even), b = shuffle2(a0, a1, odd);
    const floatv c = shuffle2(c0, c1, even), d = shuffle2(c0, c1, odd);
    // An odd edge has no second column or row: count it once.
    const intv pair = 2 * (LANES + x) + 1 < w;
    const int rows = y1 != y0;
    const floatv s = (isfinite(a) ? a : 0.0f) + (pair && isfinite(b) ? b : 0.0f) +
                     (rows && isfinite(c) ? c : 0.0f) + (pair && rows && isfinite(d) ? d : 0.0f);
    storeRow(s, dst + y * hw, x, hw);
}

// The value where finite, else 0, by a compare of the magnitude: the device
// library's isfinite takes twice the instructions.
#define FINITE_OR_ZERO(v) select((floatv)0.0f, (v), fabs(v) < INFINITY)
#if defined(__AVX__) && defined(__has_builtin)
#if __has_builtin(__builtin_ia32_haddps256) && __has_builtin(__builtin_shufflevector)
#define SUM_BY_HADD
#endif
#endif

#ifdef SUM_BY_HADD
// The upper pairs by the processor's horizontal add, whose order of the blocks
// (0, 1, 4, 5, 2, 3, 6, 7) the lower row's shuffles follow and the store undoes.
INLINE floatv blockSums(floatv a0, floatv a1, floatv c0, floatv c1) {
    return __builtin_ia32_haddps256(a0, a1) + __builtin_shufflevector(c0, c1, 0, 2, 8, 10, 4, 6, 12, 14) +
           __builtin_shufflevector(c0, c1, 1, 3, 9, 11, 5, 7, 13, 15);
}
#else
INLINE floatv blockSums(floatv a0, floatv a1, floatv c0, floatv c1) {
    const uintv even = AS_UINTV(2 * LANES), odd = even + 1;
    return shuffle2(a0, a1, even) + shuffle2(a0, a1, odd) + shuffle2(c0, c1, even) + shuffle2(c0, c1, odd);
}
#endif

// The VW blocks of source rows r0 and r1 (two rows, VW pairs of columns) into
// out, added as sumChunk adds them: the pair of the upper row, then the lower
// row's two values. A value that is not finite leaves a sum that is not
// (as does an overflow): only then do the sums start again without them.
INLINE void sumInterior(__global const float* r0, __global const float* r1, __global float* out) {
    const floatv a0 = VLOAD(0, r0), a1 = VLOAD(1, r0), c0 = VLOAD(0, r1), c1 = VLOAD(1, r1);
    floatv s = blockSums(a0, a1, c0, c1);
    if (ANY(!(fabs(s) < INFINITY)))
        s = blockSums(FINITE_OR_ZERO(a0), FINITE_OR_ZERO(a1), FINITE_OR_ZERO(c0), FINITE_OR_ZERO(c1));
#ifdef SUM_BY_HADD
    OPAQUE(s);  // else the compiler shuffles each term, three shuffles for one
    s = __builtin_shufflevector(s, s, 0, 1, 4, 5, 2, 3, 6, 7);
#endif
    VSTORE(s, 0, out);
}
#endif

__kernel void cl_sum_reduction(IMG_IN src, IMG_OUT dst, short hw, short hh) {
    const int x = CHUNK_X(), y = get_global_id(1), w = ROW_LENGTH(), h = get_global_size(1);
    if (x >= hw || y >= hh) return;
    const int y0 = 2 * y, y1 = min(y0 + 1, h - 1);
#ifdef ISP_IMAGE_TYPE
    sumBlock(src, dst, hw, x, y0, y1, w);
#else
    if (w < VW) {
        for (int px = x; px < hw; ++px) sumBlock(src, dst, hw, px, y0, y1, w);
        return;
    }
    // A work item takes its whole row (x is 0): first the chunks inside the
    // source, with both rows, then those at its edges.
    int cx = x;
    if (y1 != y0) {
        const long inside = min((int)hw, w / 2) - VW;
        __global const float *r0 = src + y0 * w, *r1 = src + y1 * w;
        __global float* out = dst + y * hw;
        long o = cx;
        for (; o <= inside; o += VW) sumInterior(r0 + 2 * o, r1 + 2 * o, out + o);
        cx = (int)o;
        // Without an odd edge the last chunk is one that ends with the row,
        // again over some blocks before it, which get the same sums.
        if (cx < hw && hw >= VW && 2 * hw <= w) {
            sumInterior(r0 + 2 * (hw - VW), r1 + 2 * (hw - VW), out + hw - VW);
            cx = hw;
        }
    }
    for (; cx < hw; cx += VW) sumChunk(src, dst, hw, cx, y, y0, y1, w);
#endif
}

__kernel void cl_compute_z2Sigma2(IMG_IN z, IMG_IN sigma, float maxRange, IMG_OUT weighted, IMG_OUT valid) {
#ifdef ISP_IMAGE_TYPE
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    const float d = LOAD(z, x, y, w), s = LOAD(sigma, x, y, w);
    const int ok = d > 0.0f && d < maxRange && s > 0.0f && isfinite(s);
    STORE(weighted, x, y, w, ok ? d : 0.0f);
    STORE(valid, x, y, w, ok ? 1.0f : 0.0f);
#else
    // A whole row per work item; s > 0 and finite is 0 < s < infinity.
    const int w = ROW_LENGTH(), row = get_global_id(1) * w, chunks = w - w % VW;
    int x = 0;
    for (; x < chunks; x += VW) {
        const floatv d = VLOAD(0, z + row + x), s = VLOAD(0, sigma + row + x);
        const intv ok = (d > 0.0f) & (d < maxRange) & (s > 0.0f) & (s < INFINITY);
        VSTORE(ok ? d : 0.0f, 0, weighted + row + x);
        VSTORE(ok ? (floatv)1.0f : 0.0f, 0, valid + row + x);
    }
    for (; x < w; ++x) {
        const float d = z[row + x], s = sigma[row + x];
        const int ok = d > 0.0f && d < maxRange && s > 0.0f && s < INFINITY;
        weighted[row + x] = ok ? d : 0.0f;
        valid[row + x] = ok ? 1.0f : 0.0f;
    }
#endif
}

// Noise of (I, Q) from the ambient light, in phase units.
__kernel void cl_tanof_sigmaIQ(IMG_IN q, IMG_IN i, IMG_IN ambient, float phaseVariance, IMG_OUT sigma) {
#ifdef ISP_IMAGE_TYPE
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    const float qv = LOAD(q, x, y, w), iv = LOAD(i, x, y, w);
    const float a2 = qv * qv + iv * iv;
    const float var = (2.0f / 3.0f) * (0.256f * LOAD(ambient, x, y, w) + 46.24f);
    STORE(sigma, x, y, w, a2 > 0.0f ? var / a2 + phaseVariance : INFINITY);
#else
    // A whole row per work item.
    const int w = ROW_LENGTH(), row = get_global_id(1) * w, chunks = w - w % VW;
    int x = 0;
    for (; x < chunks; x += VW) {
        const floatv qv = VLOAD(0, q + row + x), iv = VLOAD(0, i + row + x);
        const floatv a2 = qv * qv + iv * iv;
        const floatv var = (2.0f / 3.0f) * (0.256f * VLOAD(0, ambient + row + x) + 46.24f);
        VSTORE(a2 > 0.0f ? var / a2 + phaseVariance : (floatv)INFINITY, 0, sigma + row + x);
    }
    for (; x < w; ++x) {
        const float qv = q[row + x], iv = i[row + x];
        const float a2 = qv * qv + iv * iv;
        const float var = (2.0f / 3.0f) * (0.256f * ambient[row + x] + 46.24f);
        sigma[row + x] = a2 > 0.0f ? var / a2 + phaseVariance : INFINITY;
    }
#endif
}

// Spike correction: a pixel far outside its neighbours takes their mean.
void spikePixel(IMG_IN q, IMG_IN i, int spread, IMG_OUT qOut, IMG_OUT iOut, int x, int y, int w, int h) {
    const float qv = LOAD(q, x, y, w), iv = LOAD(i, x, y, w);
    float sq = 0.0f, si = 0.0f, dev = 0.0f;
    int n = 0;
    for (int j = -1; j <= 1; ++j)
        for (int k = -1; k <= 1; ++k) {
            if ((j == 0 && k == 0) || x + k < 0 || x + k >= w || y + j < 0 || y + j >= h) continue;
            sq += LOAD(q, x + k, y + j, w);
            si += LOAD(i, x + k, y + j, w);
            ++n;
        }
    float oq = qv, oi = iv;
    if (n > 0) {
        sq /= n;
        si /= n;
        for (int j = -1; j <= 1; ++j)
            for (int k = -1; k <= 1; ++k) {
                if ((j == 0 && k == 0) || x + k < 0 || x + k >= w || y + j < 0 || y + j >= h) continue;
                dev = fmax(dev, fabs(LOAD(q, x + k, y + j, w) - sq) + fabs(LOAD(i, x + k, y + j, w) - si));
            }
        if (fabs(qv - sq) + fabs(iv - si) > spread * (dev + 1.0f) + 64.0f) {
            oq = sq;
            oi = si;
        }
    }
    STORE(qOut, x, y, w, oq);
    STORE(iOut, x, y, w, oi);
}

// VW pixels from column x; `edge` (a constant) when the chunk touches the
// image's border, whose missing neighbours do not count. The neighbours are
// read twice, for the means and for the deviation: kept, their 16 vectors
// would not fit the registers. Written out one by one, as the compiler does
// not unroll the loop around the skipped centre.
#define SPIKE_NEIGHBOUR(j, k, BODY)                                                                     \
    {                                                                                                   \
        const int row = (edge ? clamp(y + (j), 0, h - 1) : y + (j)) * w;                                \
        const intv inside = !edge ? (intv)-1                                                            \
                            : y + (j) == clamp(y + (j), 0, h - 1) ? (LANES + x + (k) >= 0 && LANES + x + (k) < w) \
                                                                  : (intv)0;                            \
        const floatv nq = inside ? ROW(edge, q + row, x + (k), w) : 0.0f;                              \
        const floatv ni = inside ? ROW(edge, i + row, x + (k), w) : 0.0f;                              \
        BODY                                                                                            \
    }
#define SPIKE_NEIGHBOURS(BODY)                                                                          \
    SPIKE_NEIGHBOUR(-1, -1, BODY) SPIKE_NEIGHBOUR(-1, 0, BODY) SPIKE_NEIGHBOUR(-1, 1, BODY)              \
    SPIKE_NEIGHBOUR(0, -1, BODY) SPIKE_NEIGHBOUR(0, 1, BODY)                                            \
    SPIKE_NEIGHBOUR(1, -1, BODY) SPIKE_NEIGHBOUR(1, 0, BODY) SPIKE_NEIGHBOUR(1, 1, BODY)
// The deviation of a chunk's neighbours from their means, in a call of its
// own (one per form): inlined, the neighbours of the first pass stay in
// registers for it and spill on every chunk, while few chunks need it.
INLINE floatv spikeDeviation(__global const float* q, __global const float* i, floatv sq, floatv si, int x, int y,
                             int w, int h, const int edge) {
    floatv dev = 0.0f;
    SPIKE_NEIGHBOURS(dev = fmax(dev, inside ? fabs(nq - sq) + fabs(ni - si) : 0.0f);)
    return dev;
}

NOINLINE floatv spikeDeviationInterior(__global const float* q, __global const float* i, floatv sq, floatv si,
                                       int x, int y, int w, int h) {
    return spikeDeviation(q, i, sq, si, x, y, w, h, 0);
}

NOINLINE floatv spikeDeviationEdge(__global const float* q, __global const float* i, floatv sq, floatv si, int x,
                                   int y, int w, int h) {
    return spikeDeviation(q, i, sq, si, x, y, w, h, 1);
}

INLINE void spikeChunk(__global const float* q, __global const float* i, int spread, __global float* qOut,
                       __global float* iOut, int x, int y, int w, int h, const int edge) {
    floatv sq = 0.0f, si = 0.0f, count = 0.0f;
    SPIKE_NEIGHBOURS(sq += nq; si += ni; count += inside ? 1.0f : 0.0f;)
    sq /= count;
    si /= count;
    const floatv qv = ROW(edge, q + y * w, x, w), iv = ROW(edge, i + y * w, x, w);
    const floatv off = fabs(qv - sq) + fabs(iv - si);
    __global float* const qRow = qOut + y * w;
    __global float* const iRow = iOut + y * w;
    // The deviation only raises the threshold: with dev >= 0 (fmax drops NaN)
    // and spread >= 0 it is at least spread + 64, or NaN for 0 * infinity. A
    // chunk with no lane beyond that keeps its pixels without the second pass.
    if (spread >= 0 && !ANY(off > (float)spread + 64.0f)) {
        if (edge) {
            storeRow(qv, qRow, x, w);
            storeRow(iv, iRow, x, w);
        } else {
            VSTORE(qv, 0, qRow + x);
            VSTORE(iv, 0, iRow + x);
        }
        return;
    }
    const floatv dev = edge ? spikeDeviationEdge(q, i, sq, si, x, y, w, h)
                            : spikeDeviationInterior(q, i, sq, si, x, y, w, h);
    const intv spike = count > 0.0f && off > spread * (dev + 1.0f) + 64.0f;
    if (edge) {
        storeRow(spike ? sq : qv, qRow, x, w);
        storeRow(spike ? si : iv, iRow, x, w);
    } else {
        VSTORE(spike ? sq : qv, 0, qRow + x);
        VSTORE(spike ? si : iv, 0, iRow + x);
    }
}

// `chunks` chunks from column x, all inside.
NOINLINE void spikeInterior(__global const float* q, __global const float* i, int spread, __global float* qOut,
                            __global float* iOut, int x, int chunks, int y, int w, int h) {
    for (int c = 0; c < chunks; ++c) spikeChunk(q, i, spread, qOut, iOut, x + c * VW, y, w, h, 0);
}

NOINLINE void spikeEdge(__global const float* q, __global const float* i, int spread, __global float* qOut,
                        __global float* iOut, int x, int y, int w, int h) {
    spikeChunk(q, i, spread, qOut, iOut, x, y, w, h, 1);
}

// In the buffer variant each work item takes SPIKE_PIXELS pixels of its row,
// VW at a time: the work-item loop and the call cost as much as a chunk's
// arithmetic once the deviation pass is skipped.
#define SPIKE_PIXELS (8 * VW)
__kernel void cl_tanof_defcor(IMG_IN q, IMG_IN i, float frequencyMHz, int spread, IMG_OUT qOut,
                              IMG_OUT iOut) {
    const int y = get_global_id(1), w = ROW_LENGTH(), h = get_global_size(1);
#ifdef ISP_IMAGE_TYPE
    spikePixel(q, i, spread, qOut, iOut, (int)get_global_id(0), y, w, h);
#else
    int x = (int)get_global_id(0) * SPIKE_PIXELS;
    const int end = min(x + SPIKE_PIXELS, w);
    if (w < VW) {
        for (; x < end; ++x) spikePixel(q, i, spread, qOut, iOut, x, y, w, h);
        return;
    }
    if (y >= 1 && y + 1 < h) {
        if (x == 0) {
            spikeEdge(q, i, spread, qOut, iOut, x, y, w, h);
            x = VW;
        }
        // Chunks inside up to the last that has a column to its right.
        const int chunks = (min(end, w - VW) - x + VW - 1) / VW;
        if (chunks > 0) {
            spikeInterior(q, i, spread, qOut, iOut, x, chunks, y, w, h);
            x += chunks * VW;
        }
    }
    for (; x < end; x += VW) spikeEdge(q, i, spread, qOut, iOut, x, y, w, h);
#endif
}

// Edge-aware Gaussian: a neighbour whose phase differs from the centre's by
// more than `tolerance` noise widths (sqrt(sigma), radians) loses its weight.
// The angle is compared through the vectors' dot product, no arc tangent.
// Rows and columns beyond the image repeat its edge.
void filterPixel(IMG_IN q, IMG_IN i, __global const float* gauss, IMG_IN sigma, int radius, int tolerance,
                 IMG_OUT qOut, IMG_OUT iOut, int x, int y, int w, int h) {
    const float qc = LOAD(q, x, y, w), ic = LOAD(i, x, y, w);
    const float cosLimit = gateCosine(LOAD(sigma, x, y, w), tolerance);
    const float bound = cosLimit * fabs(cosLimit) * (qc * qc + ic * ic);
    float wq = 0.0f, wi = 0.0f, wsum = 0.0f;
    const int n = 2 * radius + 1;
    for (int j = -radius; j <= radius; ++j)
        for (int k = -radius; k <= radius; ++k) {
            const int xx = clamp(x + k, 0, w - 1), yy = clamp(y + j, 0, h - 1);
            const float qn = LOAD(q, xx, yy, w), inb = LOAD(i, xx, yy, w);
            const float g = gatedWeight(qc, ic, bound, qn, inb, gauss[(j + radius) * n + (k + radius)]);
            wq += g * qn;
            wi += g * inb;
            wsum += g;
        }
    STORE(qOut, x, y, w, wsum > 0.0f ? wq / wsum : qc);
    STORE(iOut, x, y, w, wsum > 0.0f ? wi / wsum : ic);
}

INLINE void filterChunk(__global const float* q, __global const float* i, __global const float* gauss,
                        __global const float* sigma, int radius, int tolerance, __global float* qOut,
                        __global float* iOut, int x, int y, int w, int h, const int edge) {
    const int centre = y * w;
    const floatv qc = ROW(edge, q + centre, x, w), ic = ROW(edge, i + centre, x, w);
    const floatv cosLimit = gateCosineV(ROW(edge, sigma + centre, x, w), tolerance);
    const floatv bound = cosLimit * fabs(cosLimit) * (qc * qc + ic * ic);
    floatv wq = 0.0f, wi = 0.0f, wsum = 0.0f;
    const int n = 2 * radius + 1;
    for (int j = -radius; j <= radius; ++j) {
        const int row = clamp(y + j, 0, h - 1) * w;
        for (int k = -radius; k <= radius; ++k) {
            const floatv qn = ROW(edge, q + row, x + k, w), inb = ROW(edge, i + row, x + k, w);
            const floatv g =
                gatedWeightV(qc, ic, bound, qn, inb, (floatv)gauss[(j + radius) * n + (k + radius)]);
            wq += g * qn;
            wi += g * inb;
            wsum += g;
        }
    }
    storeRow(wsum > 0.0f ? wq / wsum : qc, qOut + centre, x, w);
    storeRow(wsum > 0.0f ? wi / wsum : ic, iOut + centre, x, w);
}

// The chain's radius 2, its 25 taps written out in the loops' order (the
// device compiler does not unroll them): no loop counters, no index
// arithmetic, the weights read at fixed places. The taps read five rows
// through pointers at the chunk's column, rows beyond the image already
// clamped: global rows inside the image, private copies at its sides.
#define FILTER_TAP(j, k, qp, ip)                                                                  \
    {                                                                                             \
        const floatv qn = VLOAD(0, (qp) + (k)), inb = VLOAD(0, (ip) + (k));                        \
        const floatv g = gatedWeightV(qc, ic, bound, qn, inb, (floatv)gauss[((j) + 2) * 5 + (k) + 2]); \
        wq += g * qn;                                                                             \
        wi += g * inb;                                                                            \
        wsum += g;                                                                                \
    }
#define FILTER_ROW(j, qp, ip)                                                                     \
    FILTER_TAP(j, -2, qp, ip) FILTER_TAP(j, -1, qp, ip) FILTER_TAP(j, 0, qp, ip) FILTER_TAP(j, 1, qp, ip) \
    FILTER_TAP(j, 2, qp, ip)

#define DEFINE_FILTER_RADIUS2(NAME, AS)                                                                    \
    INLINE void NAME(AS const float* q0, AS const float* q1, AS const float* q2, AS const float* q3,       \
                     AS const float* q4, AS const float* i0, AS const float* i1, AS const float* i2,       \
                     AS const float* i3, AS const float* i4, __global const float* gauss, floatv sigma,    \
                     int tolerance, __global float* qOut, __global float* iOut, int x, int w) {            \
        const floatv qc = VLOAD(0, q2), ic = VLOAD(0, i2);                                                 \
        const floatv cosLimit = gateCosineV(sigma, tolerance);                                             \
        const floatv bound = cosLimit * fabs(cosLimit) * (qc * qc + ic * ic);                              \
        floatv wq = 0.0f, wi = 0.0f, wsum = 0.0f;                                                          \
        FILTER_ROW(-2, q0, i0) FILTER_ROW(-1, q1, i1) FILTER_ROW(0, q2, i2) FILTER_ROW(1, q3, i3)          \
        FILTER_ROW(2, q4, i4)                                                                              \
        storeRow(wsum > 0.0f ? wq / wsum : qc, qOut, x, w);                                                \
        storeRow(wsum > 0.0f ? wi / wsum : ic, iOut, x, w);                                                \
    }
DEFINE_FILTER_RADIUS2(filterRadius2, __global)
DEFINE_FILTER_RADIUS2(filterRadius2Copy, __private)

#define FILTER_ROWS(R, ...) R(-2, __VA_ARGS__), R(-1, __VA_ARGS__), R(0, __VA_ARGS__), R(1, __VA_ARGS__), R(2, __VA_ARGS__)
#define CLAMPED_ROW(j, img) (img) + clamp(y + (j), 0, h - 1) * w + x
#define PLAIN_ROW(j, img) (img) + (y + (j)) * w + x

NOINLINE void filterInterior(__global const float* q, __global const float* i, __global const float* gauss,
                             __global const float* sigma, int radius, int tolerance, __global float* qOut,
                             __global float* iOut, int x, int y, int w, int h) {
    const int centre = y * w;
    const floatv s = VLOAD(0, sigma + centre + x);
    if (radius == 2 && y >= 2 && y + 2 < h)
        filterRadius2(FILTER_ROWS(PLAIN_ROW, q), FILTER_ROWS(PLAIN_ROW, i), gauss, s, tolerance, qOut + centre,
                      iOut + centre, x, w);
    else if (radius == 2)
        filterRadius2(FILTER_ROWS(CLAMPED_ROW, q), FILTER_ROWS(CLAMPED_ROW, i), gauss, s, tolerance,
                      qOut + centre, iOut + centre, x, w);
    else
        filterChunk(q, i, gauss, sigma, radius, tolerance, qOut, iOut, x, y, w, h, 0);
}

// The chunk's columns x - 2 .. x + VW + 1 of each of the five rows, the edge
// repeated, copied once: shuffles at every tap cost more than the sums.
#define COPY_ROW(j, img, copy)                                                                     \
    {                                                                                              \
        __global const float* row = (img) + clamp(y + (j), 0, h - 1) * w;                          \
        VSTORE(loadRow(row, x, w), 0, copy[(j) + 2] + 2);                                          \
        copy[(j) + 2][0] = row[left2];                                                             \
        copy[(j) + 2][1] = row[left1];                                                             \
        copy[(j) + 2][VW + 2] = row[right1];                                                       \
        copy[(j) + 2][VW + 3] = row[right2];                                                       \
    }
#define COPIED_ROW(j, copy) copy[(j) + 2] + 2

NOINLINE void filterEdge(__global const float* q, __global const float* i, __global const float* gauss,
                         __global const float* sigma, int radius, int tolerance, __global float* qOut,
                         __global float* iOut, int x, int y, int w, int h) {
    if (radius != 2) {
        filterChunk(q, i, gauss, sigma, radius, tolerance, qOut, iOut, x, y, w, h, 1);
        return;
    }
    const int left2 = clamp(x - 2, 0, w - 1), left1 = clamp(x - 1, 0, w - 1);
    const int right1 = clamp(x + VW, 0, w - 1), right2 = clamp(x + VW + 1, 0, w - 1);
    float qCopy[5][VW + 4], iCopy[5][VW + 4];
    COPY_ROW(-2, q, qCopy) COPY_ROW(-1, q, qCopy) COPY_ROW(0, q, qCopy) COPY_ROW(1, q, qCopy) COPY_ROW(2, q, qCopy)
    COPY_ROW(-2, i, iCopy) COPY_ROW(-1, i, iCopy) COPY_ROW(0, i, iCopy) COPY_ROW(1, i, iCopy) COPY_ROW(2, i, iCopy)
    const int centre = y * w;
    filterRadius2Copy(FILTER_ROWS(COPIED_ROW, qCopy), FILTER_ROWS(COPIED_ROW, iCopy), gauss,
                      loadRow(sigma + centre, x, w), tolerance, qOut + centre, iOut + centre, x, w);
}

// The buffer variant's items take FILTER_ROWS_PER_ITEM rows of their chunk,
// the first item's start FILTER_LEAD_ROWS above the image, so that the items
// inside it start at row 2: the host launches
// ceil((h + FILTER_LEAD_ROWS) / FILTER_ROWS_PER_ITEM) items down the image
// with h as the offset of that dimension.
#define FILTER_ROWS_PER_ITEM 16
#define FILTER_LEAD_ROWS (FILTER_ROWS_PER_ITEM - 2)

// FILTER_ROWS_PER_ITEM rows from y of a chunk, rows y - 2 .. y + FILTER_ROWS_PER_ITEM + 1
// inside the image, one centre after the other: each keeps only its own sums
// and constants in registers (all centres' together spill). The neighbours'
// norms are worked out once for each row, two registers wide, and every tap
// reads its neighbour, norm and weight as operands of its arithmetic (the
// empty asm keeps the neighbour's two uses from one load in a register). Each
// centre takes its taps in the single row's order, so its sums are the same.
// Neighbour row j (from y - 2) at the chunk's column is ROWS_Q(j), ROWS_I(j).
// One store of a whole register: vstore8's halves stayed two stores.
typedef floatv __attribute__((aligned(4))) floatu;
#define ROWS_TAP(c, r, k)                                                                        \
    {                                                                                            \
        const floatv dot = qc * VLOAD(0, qp + (k)) + ic * VLOAD(0, ip + (k));                    \
        const floatv g = dot * fabs(dot) < bound * VLOAD(0, norms[(c) + (r)] + (k) + 2) ? (floatv)0.0f : weight[(r) * 5 + (k) + 2]; \
        MEMORY_BARRIER();                                                                        \
        wq += g * VLOAD(0, qp + (k));                                                            \
        wi += g * VLOAD(0, ip + (k));                                                            \
        wsum += g;                                                                               \
    }
// Norms of columns x - 2 .. x + 9 of row j.
#define ROWS_NORMS(j)                                                                            \
    {                                                                                            \
        const floatv q0 = VLOAD(0, ROWS_Q(j) - 2), i0 = VLOAD(0, ROWS_I(j) - 2);                 \
        const floatv q1 = VLOAD(0, ROWS_Q(j) + 2), i1 = VLOAD(0, ROWS_I(j) + 2);                 \
        *(floatu*)norms[j] = q0 * q0 + i0 * i0;                                                  \
        *(floatu*)(norms[j] + 4) = q1 * q1 + i1 * i1;                                            \
    }
#define ROWS_ROW(c, r)                                                                           \
    {                                                                                            \
        const ROWS_SPACE float* qp = ROWS_Q((c) + (r));                                          \
        const ROWS_SPACE float* ip = ROWS_I((c) + (r));                                          \
        ROWS_TAP(c, r, -2) ROWS_TAP(c, r, -1) ROWS_TAP(c, r, 0) ROWS_TAP(c, r, 1) ROWS_TAP(c, r, 2) \
    }
#define ROWS_CENTRE(c)                                                                           \
    {                                                                                            \
        const long centre = a + (c) * stride;                                                    \
        const floatv qc = VLOAD(0, ROWS_Q((c) + 2)), ic = VLOAD(0, ROWS_I((c) + 2));             \
        const floatv cosLimit = gateCosineV(ROWS_SIGMA(centre), tolerance);                      \
        const floatv bound = cosLimit * fabs(cosLimit) * (qc * qc + ic * ic);                    \
        floatv wq = 0.0f, wi = 0.0f, wsum = 0.0f;                                                \
        ROWS_ROW(c, 0) ROWS_ROW(c, 1) ROWS_ROW(c, 2) ROWS_ROW(c, 3) ROWS_ROW(c, 4)               \
        ROWS_STORE(wsum > 0.0f ? wq / wsum : qc, qOut + centre);                                 \
        ROWS_STORE(wsum > 0.0f ? wi / wsum : ic, iOut + centre);                                 \
    }
#define ROWS_WEIGHTS(k) weight[k] = gauss[k], weight[(k) + 1] = gauss[(k) + 1], weight[(k) + 2] = gauss[(k) + 2], \
                        weight[(k) + 3] = gauss[(k) + 3], weight[(k) + 4] = gauss[(k) + 4];
#if FILTER_ROWS_PER_ITEM == 8
#define ROWS_EACH_CENTRE(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7)
#define ROWS_EACH_ROW(M) ROWS_EACH_CENTRE(M) M(8) M(9) M(10) M(11)
#elif FILTER_ROWS_PER_ITEM == 16
#define ROWS_EACH_CENTRE(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7) M(8) M(9) M(10) M(11) M(12) M(13) M(14) M(15)
#define ROWS_EACH_ROW(M) ROWS_EACH_CENTRE(M) M(16) M(17) M(18) M(19)
#endif
#define ROWS_BODY                                                                                \
    floatv weight[25];                                                                           \
    ROWS_WEIGHTS(0) ROWS_WEIGHTS(5) ROWS_WEIGHTS(10) ROWS_WEIGHTS(15) ROWS_WEIGHTS(20)           \
    MEMORY_BARRIER("r"(weight));                                                                 \
    float norms[FILTER_ROWS_PER_ITEM + 4][12];                                                   \
    ROWS_EACH_ROW(ROWS_NORMS)                                                                    \
    MEMORY_BARRIER("r"(norms));                                                                  \
    ROWS_EACH_CENTRE(ROWS_CENTRE)

#define ROWS_SPACE __global
#define ROWS_Q(j) (q + (a + ((j) - 2) * stride))
#define ROWS_I(j) (i + (a + ((j) - 2) * stride))
#define ROWS_SIGMA(centre) VLOAD(0, sigma + (centre))
#define ROWS_STORE(v, p) (*(__global floatu*)(p) = (v))
NOINLINE void filterInteriorRows(__global const float* q, __global const float* i, __global const float* gauss,
                                 __global const float* sigma, int tolerance, __global float* qOut,
                                 __global float* iOut, int x, int y, int w) {
    const long stride = w, a = (long)y * stride + x;
    ROWS_BODY
}
#undef ROWS_SPACE
#undef ROWS_Q
#undef ROWS_I
#undef ROWS_SIGMA
#undef ROWS_STORE

// The same at the image's sides (w >= VW), on private copies of the rows'
// columns x - 2 .. x + VW + 1, the edge repeated as in filterEdge.
#define ROWS_COPY(j)                                                                             \
    {                                                                                            \
        __global const float* qr = q + (long)(y + (j) - 2) * stride;                             \
        __global const float* ir = i + (long)(y + (j) - 2) * stride;                             \
        *(floatu*)(qCopy[j] + 2) = loadRow(qr, x, w);                                            \
        *(floatu*)(iCopy[j] + 2) = loadRow(ir, x, w);                                            \
        qCopy[j][0] = qr[left2], qCopy[j][1] = qr[left1], qCopy[j][VW + 2] = qr[right1], qCopy[j][VW + 3] = qr[right2]; \
        iCopy[j][0] = ir[left2], iCopy[j][1] = ir[left1], iCopy[j][VW + 2] = ir[right1], iCopy[j][VW + 3] = ir[right2]; \
    }
#define ROWS_SPACE __private
#define ROWS_Q(j) (qCopy[j] + 2)
#define ROWS_I(j) (iCopy[j] + 2)
#define ROWS_SIGMA(centre) loadRow(sigma + (centre) - x, x, w)
#define ROWS_STORE(v, p) storeRow((v), (p) - x, x, w)
NOINLINE void filterEdgeRows(__global const float* q, __global const float* i, __global const float* gauss,
                             __global const float* sigma, int tolerance, __global float* qOut,
                             __global float* iOut, int x, int y, int w) {
    const long stride = w, a = (long)y * stride + x;
    const int left2 = clamp(x - 2, 0, w - 1), left1 = clamp(x - 1, 0, w - 1);
    const int right1 = clamp(x + VW, 0, w - 1), right2 = clamp(x + VW + 1, 0, w - 1);
    float qCopy[FILTER_ROWS_PER_ITEM + 4][VW + 4], iCopy[FILTER_ROWS_PER_ITEM + 4][VW + 4];
    ROWS_EACH_ROW(ROWS_COPY)
    MEMORY_BARRIER("r"(qCopy), "r"(iCopy));
    ROWS_BODY
}
#undef ROWS_SPACE
#undef ROWS_Q
#undef ROWS_I
#undef ROWS_SIGMA
#undef ROWS_STORE

#ifndef ISP_IMAGE_TYPE
// A row of the buffer variant's chunks.
void filterRow(__global const float* q, __global const float* i, __global const float* gauss,
               __global const float* sigma, int radius, int tolerance, __global float* qOut, __global float* iOut,
               int x, int y, int w, int h) {
    if (w < VW) {
        for (int px = x; px < w; ++px) filterPixel(q, i, gauss, sigma, radius, tolerance, qOut, iOut, px, y, w, h);
    } else if (x >= radius && x + VW + radius <= w) {
        filterInterior(q, i, gauss, sigma, radius, tolerance, qOut, iOut, x, y, w, h);
    } else {
        filterEdge(q, i, gauss, sigma, radius, tolerance, qOut, iOut, x, y, w, h);
    }
}
#endif

__kernel void cl_tanof_filter(IMG_IN q, IMG_IN i, IMG_IN ambient, __global const float* gauss, IMG_IN sigma,
                              float frequencyMHz, int radius, int tolerance, IMG_OUT qOut, IMG_OUT iOut) {
#ifdef ISP_IMAGE_TYPE
    const int x = CHUNK_X(), y = get_global_id(1), w = ROW_LENGTH(), h = get_global_size(1);
    filterPixel(q, i, gauss, sigma, radius, tolerance, qOut, iOut, x, y, w, h);
#else
    const int x = CHUNK_X(), w = ROW_LENGTH(), h = get_global_offset(1);
    const int y = FILTER_ROWS_PER_ITEM * ((int)get_global_id(1) - h) - FILTER_LEAD_ROWS;
    if (radius == 2 && w >= VW && y >= 2 && y + FILTER_ROWS_PER_ITEM + 1 < h) {
        if (x >= 2 && x + VW + 2 <= w)
            filterInteriorRows(q, i, gauss, sigma, tolerance, qOut, iOut, x, y, w);
        else
            filterEdgeRows(q, i, gauss, sigma, tolerance, qOut, iOut, x, y, w);
    } else {
        for (int r = max(y, 0); r < min(y + FILTER_ROWS_PER_ITEM, h); ++r)
            filterRow(q, i, gauss, sigma, radius, tolerance, qOut, iOut, x, r, w, h);
    }
#endif
}

// Depth processing kernels. Built twice: with ISP_IMAGE_TYPE the image-sized
// scratch memory is passed as 2-D images (ISP_DEPTH_IMAGES when the device
// offers the depth channel order), otherwise as float buffers. Image widths are
// taken from the launch, whose first dimension is the image's row length.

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
// Speed of light over 4 pi, in mm/s.
#define C_OVER_4PI (299792448.0f * 1000.0f / (4.0f * PI_F))
// Raw rows read by the defect correction: 2 x 804 window rows.
#define RAW_ROWS 1608

// RAW12: two pixels in three bytes, high bits first, low nibbles in the third.
__kernel void cl_unpack_raw12_to_16bits(__global const uchar* raw, int offset, __global ushort* out) {
    const size_t i = get_global_id(0);
    __global const uchar* p = raw + offset + 3 * i;
    out[2 * i] = (ushort)((p[0] << 4) | (p[2] & 0x0F));
    out[2 * i + 1] = (ushort)((p[1] << 4) | (p[2] >> 4));
}

__kernel void cl_bin_substraction_2H_Yinterleaving(__global const ushort* src, int offset, int w,
                                                   IMG_OUT dst) {
    const int i = (int)get_global_id(0);
    const int x = i % w, y = i / w;
    const float a = src[offset + 2 * y * w + x];
    const float b = src[offset + (2 * y + 1) * w + x];
    STORE(dst, x, y, w, a - b);
}

__kernel void cl_bin_substraction_2H_Yinterleaving_invert(__global const ushort* src, int offset,
                                                          int w, IMG_OUT dst) {
    const int i = (int)get_global_id(0);
    const int x = i % w, y = i / w;
    const float a = src[offset + 2 * y * w + x];
    const float b = src[offset + (2 * y + 1) * w + x];
    STORE(dst, x, y, w, b - a);
}

__kernel void cl_ambient_2H_Yinterleaving(__global const ushort* src, int offset, int w, IMG_OUT dst) {
    const int i = (int)get_global_id(0);
    const int x = i % w, y = i / w;
    STORE(dst, x, y, w, (float)src[offset + 2 * y * w + x] + (float)src[offset + (2 * y + 1) * w + x]);
}

// Q = C sin(phi) to argument 3, I = C cos(phi) to argument 4.
__kernel void cl_num_denum_2H_Yinterleaving(IMG_IN d1, IMG_IN d2, IMG_IN d3, IMG_OUT q, IMG_OUT i) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    const float v1 = LOAD(d1, x, y, w), v2 = LOAD(d2, x, y, w), v3 = LOAD(d3, x, y, w);
    STORE(q, x, y, w, (v3 - v2) * 0.57735026919f);
    STORE(i, x, y, w, (2.0f / 3.0f) * (v1 - 0.5f * (v2 + v3)));
}

__kernel void cl_calibration(IMG_IN q, IMG_IN i, IMG_IN ppix, IMG_OUT qOut, IMG_OUT iOut,
                             __global const float* quad, short runBinning) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    const float beta = LOAD(ppix, x, y, w) + quad[x % 6];
    const float c = cos(beta), s = sin(beta);
    const float qv = LOAD(q, x, y, w), iv = LOAD(i, x, y, w);
    STORE(iOut, x, y, w, iv * c + qv * s);
    STORE(qOut, x, y, w, qv * c - iv * s);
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
    float phi = atan2(LOAD(q, x, y, w), LOAD(i, x, y, w));
    if (phi < 0.0f) phi += 2.0f * PI_F;
    const float d = LOAD(amplitude, x, y, w) < 1.0f ? -1.0f : phi / (2.0f * PI_F) * range;
    STORE(depth, x, y, w, d);
}

__kernel void cl_amplitude(IMG_IN q, IMG_IN i, IMG_OUT amplitude) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    const float qv = LOAD(q, x, y, w), iv = LOAD(i, x, y, w);
    STORE(amplitude, x, y, w, sqrt(qv * qv + iv * iv));
}

__kernel void cl_confidence(IMG_IN amplitude, IMG_IN ambient, float frequency2, float binningScale,
                            float shotGain, float readNoise, IMG_OUT confidence, IMG_OUT sigma) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    const float a = LOAD(amplitude, x, y, w);
    const float sigmaIQ2 = (2.0f / 3.0f) * (shotGain * LOAD(ambient, x, y, w) / binningScale + readNoise);
    const float sigmaD = C_OVER_4PI * sqrt(max(sigmaIQ2, 0.0f)) / (a * sqrt(frequency2));
    STORE(sigma, x, y, w, sigmaD);
    STORE(confidence, x, y, w, sigmaD > 0.0f ? 100.0f / sigmaD : 0.0f);
}

// Entries (column, raw row, direction); 12 work items per entry.
__kernel void cl_vertical_bruce_3DRAW_2YA_RAW(__global const int* defects, __global ushort* src, int w,
                                              int offset, int qx, int qy) {
    const int i = get_global_id(0);
    if (i % 12) return;
    __global const int* e = defects + i / 12 * 3;
    const int col = e[0], row = e[1];
    const int other = row + (e[2] > 0 ? 2 : -2);
    if (col < 0 || col >= w || row < 0 || row >= RAW_ROWS || other < 0 || other >= RAW_ROWS) return;
    __global ushort* data = src + offset / 2;
    data[row * w + col] = data[other * w + col];
}

// Flying pixels: a depth with fewer than minNeighbours close neighbours is invalid.
__kernel void cl_defcor(IMG_IN depth, IMG_OUT out, int maxRangeBits, int minNeighbours) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0), h = get_global_size(1);
    const float d = LOAD(depth, x, y, w);
    const float tolerance = ldexp(1.0f, maxRangeBits - 6);
    int close = 0;
    for (int j = -1; j <= 1; ++j)
        for (int k = -1; k <= 1; ++k) {
            if ((j == 0 && k == 0) || x + k < 0 || x + k >= w || y + j < 0 || y + j >= h) continue;
            const float n = LOAD(depth, x + k, y + j, w);
            if (n >= 0.0f && fabs(n - d) <= tolerance) ++close;
        }
    STORE(out, x, y, w, (d < 0.0f || close < minNeighbours) ? -1.0f : d);
}

float nearestAlias(float target, float wrapped, float range) {
    return wrapped + round((target - wrapped) / range) * range;
}

__kernel void cl_phase_unwrap2(IMG_IN d1, IMG_IN d2, float unit, int termB, int termA, int wrapCount,
                               float maxRange, float weight0, float weight1, float offset1,
                               float offset2, float wrappedRange, IMG_OUT out) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    const float a = LOAD(d1, x, y, w), b = LOAD(d2, x, y, w);
    float result = -1.0f;
    // k wraps of the second range span n = k + 1 wraps of the first.
    const int k = (int)round(sqrt((float)wrapCount + 0.25f) - 0.5f);
    if (a >= 0.0f && b >= 0.0f && unit > 0.0f && k > 0) {
        const float r0 = unit * k, r1 = wrappedRange / k;
        float best = INFINITY;
        for (float c0 = a; c0 < wrappedRange; c0 += r0) {
            const float c1 = nearestAlias(c0, b, r1);
            const float err = fabs(c0 - c1);
            if (err < best) {
                best = err;
                result = (weight0 * c0 + weight1 * c1) / (weight0 + weight1);
            }
        }
        if (best > 0.5f * unit) result = -1.0f;
    }
    STORE(out, x, y, w, result);
}

__kernel void cl_phase_unwrap3(IMG_IN d1, IMG_IN d2, IMG_IN d3, int searchWidth, float unit, int termB,
                               int termA, int wrapCount, float range0, float range1, float range2,
                               float maxRange, float weight0, float weight1, float weight2,
                               float wrappedRange, IMG_OUT out) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    const float a = LOAD(d1, x, y, w), b = LOAD(d2, x, y, w), c = LOAD(d3, x, y, w);
    float result = -1.0f;
    if (a >= 0.0f && b >= 0.0f && c >= 0.0f && range0 > 0.0f) {
        float best = INFINITY;
        for (float c0 = a; c0 < maxRange; c0 += range0) {
            const float c1 = nearestAlias(c0, b, range1);
            const float c2 = nearestAlias(c0, c, range2);
            const float err = fabs(c0 - c1) + fabs(c0 - c2);
            if (err < best) {
                best = err;
                result = (weight0 * c0 + weight1 * c1 + weight2 * c2) / (weight0 + weight1 + weight2);
            }
        }
        if (best > (float)searchWidth * 0.1f * range0) result = -1.0f;
    }
    STORE(out, x, y, w, result);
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
    STORE(code, x, y, w, clamp(floor(LOAD(confidence, x, y, w)), 0.0f, 7.0f));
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

// One halving pass: the quarter of the launch below (hw, hh) sums a 2 x 2 block.
__kernel void cl_sum_reduction(IMG_IN src, IMG_OUT dst, short hw, short hh) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    if (x >= hw || y >= hh) return;
    float s = 0.0f;
    for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k) {
            const float v = LOAD(src, 2 * x + k, 2 * y + j, w);
            if (isfinite(v)) s += v;
        }
    STORE(dst, x, y, w, s);
}

__kernel void cl_compute_z2Sigma2(IMG_IN z, IMG_IN sigma, float maxRange, IMG_OUT weighted, IMG_OUT valid) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    const float d = LOAD(z, x, y, w), s = LOAD(sigma, x, y, w);
    const int ok = d > 0.0f && d < maxRange && s > 0.0f && isfinite(s);
    STORE(weighted, x, y, w, ok ? d : 0.0f);
    STORE(valid, x, y, w, ok ? 1.0f : 0.0f);
}

// Noise of (I, Q) from the ambient light, in phase units.
__kernel void cl_tanof_sigmaIQ(IMG_IN q, IMG_IN i, IMG_IN ambient, float phaseVariance, IMG_OUT sigma) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0);
    const float qv = LOAD(q, x, y, w), iv = LOAD(i, x, y, w);
    const float a2 = qv * qv + iv * iv;
    const float var = (2.0f / 3.0f) * (0.256f * LOAD(ambient, x, y, w) + 46.24f);
    STORE(sigma, x, y, w, a2 > 0.0f ? var / a2 + phaseVariance : INFINITY);
}

// Spike correction: a pixel far outside its neighbours takes their mean.
__kernel void cl_tanof_defcor(IMG_IN q, IMG_IN i, float frequencyMHz, int spread, IMG_OUT qOut,
                              IMG_OUT iOut) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0), h = get_global_size(1);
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
                dev = max(dev, fabs(LOAD(q, x + k, y + j, w) - sq) + fabs(LOAD(i, x + k, y + j, w) - si));
            }
        if (fabs(qv - sq) + fabs(iv - si) > spread * (dev + 1.0f) + 64.0f) {
            oq = sq;
            oi = si;
        }
    }
    STORE(qOut, x, y, w, oq);
    STORE(iOut, x, y, w, oi);
}

// Edge-aware Gaussian: neighbours whose phase differs by more than
// `tolerance` noise widths lose their weight.
__kernel void cl_tanof_filter(IMG_IN q, IMG_IN i, IMG_IN ambient, __global const float* gauss, IMG_IN sigma,
                              float frequencyMHz, int radius, int tolerance, IMG_OUT qOut, IMG_OUT iOut) {
    const int x = get_global_id(0), y = get_global_id(1), w = get_global_size(0), h = get_global_size(1);
    const float qc = LOAD(q, x, y, w), ic = LOAD(i, x, y, w);
    const float s = LOAD(sigma, x, y, w);
    const float phase = atan2(qc, ic);
    float wq = 0.0f, wi = 0.0f, wsum = 0.0f;
    const int n = 2 * radius + 1;
    for (int j = -radius; j <= radius; ++j)
        for (int k = -radius; k <= radius; ++k) {
            const int xx = clamp(x + k, 0, w - 1), yy = clamp(y + j, 0, h - 1);
            const float qn = LOAD(q, xx, yy, w), inb = LOAD(i, xx, yy, w);
            float dp = fabs(atan2(qn, inb) - phase);
            dp = min(dp, 2.0f * PI_F - dp);
            if (isfinite(s) && dp * dp > (float)(tolerance * tolerance) * s) continue;
            const float g = gauss[(j + radius) * n + (k + radius)];
            wq += g * qn;
            wi += g * inb;
            wsum += g;
        }
    STORE(qOut, x, y, w, wsum > 0.0f ? wq / wsum : qc);
    STORE(iOut, x, y, w, wsum > 0.0f ? wi / wsum : ic);
}

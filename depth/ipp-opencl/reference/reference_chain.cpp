/*
 * Computes depth, amplitude, confidence, ambient and I/Q images from raw sub-frames on the CPU, in
 * plain loops. configure must succeed first: it derives the constants and sizes the buffers.
 * process then takes one sub-frame per call and leaves its tap difference in temp_; the last
 * sub-frame of a frequency turns the differences into filtered I/Q and a wrapped distance, and the
 * one flagged sequenceComplete combines the frequencies and fills out_. The temp_ images are
 * reused from stage to stage, so stages cannot be reordered without checking who still reads which
 * image.
 */
#include "reference_chain.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace QX77R4IppReference {
namespace {

using namespace QX77R4IppOpencl;

constexpr float kPi = 3.14159265358979f;
// Speed of light in mm/s over 4 pi. Divided by a frequency in Hz it gives millimetres per radian
// of phase, about 239 at 100 MHz.
constexpr float kCOver4Pi = 299792448.0f * 1000.0f / (4.0f * kPi);
constexpr float kInf = std::numeric_limits<float>::infinity();

// Shifts a wrapped distance by whole ranges to the value closest to target. Target 3300, wrapped
// 200 and range 1500 give round(2.07) = 2 and so 3200. The result can be negative: target 100 and
// wrapped 1400 give -100.
float nearestAlias(float target, float wrapped, float range) {
    return wrapped + std::round((target - wrapped) / range) * range;
}

// Turns the distance along the pixel's ray into the depth along the optical axis. Anything outside
// 0 to maxRange becomes 0, which also maps the invalid mark -1 to 0.
float perpendicular(float d, int x, int y, float cx, float cy, float bx, float by, float alpha, float fPix,
                    float maxRange) {
    if (d < 0.0f || d >= maxRange) return 0.0f;
    // Centre of the output pixel in unbinned coordinates: with a factor of 2, column 0 lies at
    // 0.5, midway between the original columns 0 and 1.
    const float px = (x + 0.5f) * bx - 0.5f - cx, py = (y + 0.5f) * by - 0.5f - cy;
    const float r2 = px * px + py * py;
    const float k = 1.0f + alpha * r2;
    return d / std::sqrt(1.0f + r2 / (k * k * fPix * fPix));
}

// Sum of the finite values of a w x h image by the same halving passes.
float sumFinite(const std::vector<float>& image, uint64_t w, uint64_t h) {
    // The images are allocated for the full input, so just the first w * h values belong to the
    // current window.
    std::vector<float> src(image.begin(), image.begin() + w * h), dst;
    // Rounded up so that an odd last column or row keeps a cell of its own; the bounds check below
    // skips the positions past the edge.
    uint64_t hw = (w + 1) / 2, hh = (h + 1) / 2;
    for (;;) {
        dst.assign(hw * hh, 0.0f);
        for (uint64_t y = 0; y < hh; ++y)
            for (uint64_t x = 0; x < hw; ++x) {
                float s = 0.0f;
                for (uint64_t j = 0; j < 2; ++j)
                    for (uint64_t k = 0; k < 2; ++k) {
                        const uint64_t xx = 2 * x + k, yy = 2 * y + j;
                        if (xx >= w || yy >= h) continue;
                        const float v = src[yy * w + xx];
                        if (std::isfinite(v)) s += v;
                    }
                dst[y * hw + x] = s;
            }
        // Stops once either side is below 512: 600 by 804 needs one pass, to 300 by 402.
        if (hw < 512 || hh < 512) break;
        src.swap(dst);
        w = hw;
        h = hh;
        hw = (w + 1) / 2;
        hh = (h + 1) / 2;
    }
    float rows = 0.0f;
    for (uint64_t y = 0; y < hh; ++y) {
        // A row is summed in double, then rounded to float before it joins the total. Another
        // order or precision can change the last digits of the result.
        double row = 0.0;
        for (uint64_t x = 0; x < hw; ++x) row += dst[y * hw + x];
        rows += float(row);
    }
    return rows;
}

}  // namespace

// Returns 0, or 22 when deriveConfig rejects the configuration; in that case config_ and the image
// buffers keep their former contents.
int ReferenceChain::configure(const IppConfig& config) {
    std::string reason;
    if (!deriveConfig(config, derived_, reason)) return 22;
    config_ = config;
    temperature_.firstUse = true;
    // Negative sizes are raised to 0 before the cast, which would otherwise turn them into huge
    // unsigned numbers.
    inWidth_ = uint64_t(std::max(config.input.size.width, 0));
    inHeight_ = uint64_t(std::max(config.input.size.height, 0));
    bytesPerLine_ = uint64_t(config.input.format.nbpp) * inWidth_ / 8;
    // Six input lines carry no pixels: 1614 lines leave 1608, enough for 804 pixel rows of two raw
    // rows each. The test keeps the unsigned subtraction from wrapping.
    pixelLines_ = inHeight_ > 6 ? inHeight_ - 6 : 0;
    // -1 means that no Depth output was asked for; process then leaves out_.depth empty.
    depthCode_ = -1;
    depthBytes_ = 0;
    for (const auto& o : config.outputs)
        if (o.name == "Depth") {
            depthCode_ = o.format.code;
            depthBytes_ = std::max(1, int(o.format.nbpp) / 8);
        }
    const uint64_t n = inWidth_ * inHeight_;
    const int8_t* map = static_cast<const int8_t*>(config.perPixelMap);
    // One signed byte per pixel, 804 * 600 = 482400 for a 600 by 1614 input. A map of another size
    // is ignored and the correction stays 0.
    const uint64_t mapBytes = pixelLines_ / 2 * inWidth_;
    for (int k = 0; k < 3; ++k) {
        ppix_[k].assign(n, 0.0f);
        const float frequency = size_t(k) < derived_.frequencies.size() ? derived_.frequencies[k] : 0.0f;
        if (map && uint64_t(config.perPixelMapSize) == mapBytes)
            for (uint64_t i = 0; i < mapBytes; ++i) ppix_[k][i] = 4.19169074e-11f * frequency * float(map[i]);
    }
    // The filter in process has its radius of 2 written in and reads these weights as 5 by 5, row
    // by row, so the derived radius must agree with it.
    gaussian_ = filterWeights(derived_.gaussianRadius);
    raw16_.assign(n * 2, 0);
    for (Image& t : temp_) t.assign(n, 0.0f);
    for (Image& d : depthF_) d.assign(n, 0.0f);
    for (Image& d : iq_) d.assign(n, 0.0f);
    amplitude_.assign(n, 0.0f);
    confidence_.assign(n, 0.0f);
    ambient_.assign(n, 0.0f);
    sigma_.assign(n, 0.0f);
    depth16_.assign(n, 0);
    complete_ = false;
    return 0;
}

// Returns 0 when the sub-frame was taken, 22 when it does not fit the configuration. Sub-frames of
// one frequency must come in turn, without another frequency between them, because their
// differences share temp_[0] to temp_[2].
int ReferenceChain::process(const uint8_t* frame, size_t bytes, const Metadata& md) {
    // Cleared before any check, so a rejected or intermediate sub-frame never leaves complete_ set
    // from an earlier sequence.
    complete_ = false;
    const PixelFormat& in = config_.input.format;
    const int f = md.frequencyIndex, e = md.subFrameIndex;
    const uint64_t W = md.windowWidth, H = md.windowHeight;
    // The window must span the full input width; its height may be smaller. These limits also keep
    // the indices into the buffers sized by configure in range.
    if (f >= int(in.frame) || size_t(f) >= derived_.frequencies.size() || e < 1 || e > int(in.subframe) ||
        W != inWidth_ || H == 0 || 2 * H > pixelLines_)
        return 22;
    const float bx = config_.binningX, by = config_.binningY;
    const bool binned = !(bx == 1.0f && by == 1.0f);
    const bool runBinning = binned && config_.skipBinning == 0;
    const uint32_t ibx = uint32_t(bx), iby = uint32_t(by);
    // Whole-number division drops leftover columns and rows. Factors of 2 turn 600 by 804 into 300
    // by 402; a factor must be at least 1, as it is a divisor here.
    uint64_t O = runBinning ? W / ibx : W, P = runBinning ? H / iby : H;
    for (const auto& o : config_.outputs)
        if (o.name == "Ambient") {
            if (uint64_t(o.size.width) != O || uint64_t(o.size.height) != P) return 22;
        }

    // Unpacking into 16-bit words: the window's 2H rows of W.
    const uint64_t status = md.statusLength;
    const uint64_t words = 2 * H * W;
    if (isRaw12(in.code)) {
        if (bytes < status + (2 + 2 * H) * bytesPerLine_) return 22;
        if ((bytes - status - 2 * bytesPerLine_) % 3 != 0) return 22;
        for (uint64_t i = 0; i < words / 2; ++i) {
            // Three bytes hold two pixels, the third byte giving both low nibbles, the first
            // pixel's in its lower half. Bytes AB CD EF (hex) unpack to ABF and CDE.
            const uint8_t* p = frame + status + 3 * i;
            raw16_[2 * i] = uint16_t((p[0] << 4) | (p[2] & 0x0F));
            raw16_[2 * i + 1] = uint16_t((p[1] << 4) | (p[2] >> 4));
        }
    } else {
        if (bytes < status + words * 2) return 22;
        // Copied as bytes because the pixel data may start at an address not aligned for 16-bit
        // access.
        std::memcpy(raw16_.data(), frame + status, words * 2);
    }

    // Defects: same-tap neighbour row.
    if (!config_.defectPixels.empty()) {
        DefectWindow window;
        window.x = md.windowX;
        window.y = md.windowY;
        window.width = int32_t(W);
        window.height = int32_t(H);
        window.mirrorRows = md.mirrorFlag1;
        window.mirrorColumns = md.mirrorFlag2;
        // Three numbers per defect: sensor column, sensor raw row and the direction in which to
        // look for a replacement.
        std::vector<int32_t> entries(3 * config_.defectPixels.size());
        mapDefectEntries(config_.defectPixels, window, entries.data());
        for (size_t d = 0; d < config_.defectPixels.size(); ++d) {
            const int64_t col = entries[3 * d] - int64_t(md.windowX);
            const int64_t row = entries[3 * d + 1] - 2 * int64_t(md.windowY);
            const int64_t dir = entries[3 * d + 2];
            // Direction 0 marks an entry without a usable neighbour.
            if (dir == 0 || col < 0 || col >= int64_t(W) || row < 0 || row + 2 * dir < 0) continue;
            // Two raw rows away is the same tap of the next pixel row: row 7 with direction -1
            // takes row 5. Repairs are made in place, so a later entry can copy a value repaired
            // by an earlier one.
            raw16_[row * W + col] = raw16_[(row + 2 * dir) * W + col];
        }
    }

    // Bin subtraction.
    Image& sub = temp_[e - 1];
    for (uint64_t y = 0; y < H; ++y)
        for (uint64_t x = 0; x < W; ++x) {
            const float a = raw16_[2 * y * W + x], b = raw16_[(2 * y + 1) * W + x];
            // The second sub-frame is subtracted the other way round, and the I/Q formulas below
            // rely on that sign. The values are already float, so 100 - 300 stays -200.
            sub[y * W + x] = e == 2 ? b - a : a - b;
        }
    // Earlier sub-frames end here with just their difference stored.
    if (e != int(in.subframe)) return 0;

    // Frequency complete.
    Image& ambientTarget = binned ? temp_[6] : ambient_;
    for (uint64_t y = 0; y < H; ++y)
        for (uint64_t x = 0; x < W; ++x)
            ambientTarget[y * W + x] = float(raw16_[2 * y * W + x]) + float(raw16_[(2 * y + 1) * W + x]);
    for (uint64_t p = 0; p < W * H; ++p) {
        const float v1 = temp_[0][p], v2 = temp_[1][p], v3 = temp_[2][p];
        // Quadrature and in-phase parts from three samples a third of a period apart. Differences
        // of 300, -150 and -150 give 0 and (2/3) * (300 + 150) = 300, an amplitude of 300 at phase
        // 0.
        temp_[3][p] = (v3 - v2) * 0.57735026919f;
        temp_[4][p] = (2.0f / 3.0f) * (v1 - 0.5f * (v2 + v3));
    }
    computeBinPhaseOffsets(quad_, config_, derived_, temperature_, md, f);
    Image& qCal = iq_[3 + f];
    Image& iCal = iq_[f];
    for (uint64_t y = 0; y < H; ++y)
        for (uint64_t x = 0; x < W; ++x) {
            const uint64_t p = y * W + x;
            const float beta = ppix_[f][p] + quad_[x % 6];
            const float c = std::cos(beta), s = std::sin(beta);
            const float qv = temp_[3][p], iv = temp_[4][p];
            // Rotates the vector back by beta, which subtracts the pixel and column offsets from
            // its phase: I = 0, Q = 1 with beta = pi/2 becomes I = 1, Q = 0. These unfiltered
            // images are kept per frequency and returned as outputs.
            iCal[p] = iv * c + qv * s;
            qCal[p] = qv * c - iv * s;
        }
    // Noise estimate.
    const float phaseVariance = derived_.noise[f].phaseVariance;
    for (uint64_t p = 0; p < W * H; ++p) {
        const float a2 = qCal[p] * qCal[p] + iCal[p] * iCal[p];
        const float var = (2.0f / 3.0f) * (0.256f * ambientTarget[p] + 46.24f);
        // Estimated variance of the phase in square radians. Zero amplitude has no usable phase
        // and gets infinity, which switches off the gate in the filter below. The third difference
        // held here has been used by now.
        temp_[2][p] = a2 > 0.0f ? var / a2 + phaseVariance : kInf;
    }
    // Spike correction.
    const int w = int(W), h = int(H);
    auto inside = [&](int x, int y) { return x >= 0 && x < w && y >= 0 && y < h; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float qv = qCal[y * w + x], iv = iCal[y * w + x];
            float sq = 0.0f, si = 0.0f, dev = 0.0f;
            int n = 0;
            for (int j = -1; j <= 1; ++j)
                for (int k = -1; k <= 1; ++k) {
                    if ((j == 0 && k == 0) || !inside(x + k, y + j)) continue;
                    sq += qCal[(y + j) * w + x + k];
                    si += iCal[(y + j) * w + x + k];
                    ++n;
                }
            float oq = qv, oi = iv;
            if (n > 0) {
                sq /= n;
                si /= n;
                for (int j = -1; j <= 1; ++j)
                    for (int k = -1; k <= 1; ++k) {
                        if ((j == 0 && k == 0) || !inside(x + k, y + j)) continue;
                        // Largest distance of a neighbour from the neighbours' mean, so the
                        // threshold below widens in textured areas.
                        dev = std::max(dev, std::fabs(qCal[(y + j) * w + x + k] - sq) +
                                                std::fabs(iCal[(y + j) * w + x + k] - si));
                    }
                // With equal neighbours the threshold is 5 * 1 + 64 = 69: a pixel off by 70 is
                // replaced by the mean, one off by 69 stays.
                if (std::fabs(qv - sq) + std::fabs(iv - si) > 5 * (dev + 1.0f) + 64.0f) {
                    oq = sq;
                    oi = si;
                }
            }
            // Written to other images so that later pixels still see uncorrected neighbours, and
            // iq_ keeps the uncorrected values.
            temp_[3][y * w + x] = oq;
            temp_[4][y * w + x] = oi;
        }
    // Edge-aware Gaussian filter, radius 2, tolerance 4.
    {
        const int radius = 2, tolerance = 4;
        const int n = 2 * radius + 1;
        const Image& q = temp_[3];
        const Image& i = temp_[4];
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float qc = q[y * w + x], ic = i[y * w + x];
                const float s = temp_[2][y * w + x];
                // Four standard deviations of phase: a variance of 0.01 lets neighbours differ by
                // up to 0.4 radians. A limit of pi or more would exclude nothing, so the gate is
                // then off.
                const float limit = float(tolerance) * std::sqrt(s);
                const bool gated = std::isfinite(s) && limit < kPi;
                const float cosLimit = gated ? std::cos(limit) : -2.0f;
                const float c2 = cosLimit * cosLimit * (qc * qc + ic * ic);
                float wq = 0.0f, wi = 0.0f, wsum = 0.0f;
                for (int j = -radius; j <= radius; ++j)
                    for (int k = -radius; k <= radius; ++k) {
                        const int xx = std::clamp(x + k, 0, w - 1), yy = std::clamp(y + j, 0, h - 1);
                        const float qn = q[yy * w + xx], inb = i[yy * w + xx];
                        if (gated) {
                            const float dot = qc * qn + ic * inb;
                            const float bound = c2 * (qn * qn + inb * inb);
                            // Tests whether the angle between the two vectors exceeds the limit,
                            // using squares to avoid roots and arctangents. Squaring loses the
                            // sign, hence the two cases: up to 90 degrees a negative dot product
                            // is outside at once, beyond that only a negative one can be.
                            const bool outside = cosLimit >= 0.0f ? (dot < 0.0f || dot * dot < bound)
                                                                  : (dot < 0.0f && dot * dot > bound);
                            if (outside) continue;
                        }
                        const float g = gaussian_[(j + radius) * n + (k + radius)];
                        wq += g * qn;
                        wi += g * inb;
                        wsum += g;
                    }
                // Dividing by the weights really used keeps the amplitude level when neighbours
                // were skipped.
                temp_[0][y * w + x] = wsum > 0.0f ? wq / wsum : qc;
                temp_[1][y * w + x] = wsum > 0.0f ? wi / wsum : ic;
            }
    }
    const int64_t maxValue = binnedMaxValue(binned ? ibx : 1, binned ? iby : 1);
    if (runBinning) {
        auto bin = [&](const Image& src, bool capped, Image& dst) {
            const uint64_t ow = W / ibx, oh = H / iby;
            for (uint64_t y = 0; y < oh; ++y)
                for (uint64_t x = 0; x < ow; ++x) {
                    float sum = 0.0f;
                    for (uint64_t j = 0; j < iby; ++j)
                        for (uint64_t k = 0; k < ibx; ++k) sum += src[(y * iby + j) * W + x * ibx + k];
                    // Divides by the root of the pixel count, not by the count: a 2 by 2 block of
                    // 100 gives 400 / 2 = 200. Signal grows while independent noise keeps its
                    // level.
                    float v = sum / std::sqrt(float(ibx) * float(iby));
                    if (capped) v = std::min(v, float(maxValue));
                    dst[y * ow + x] = v;
                }
        };
        bin(temp_[0], false, temp_[3]);
        bin(temp_[1], false, temp_[4]);
        bin(temp_[6], true, ambient_);
    }
    const Image& q = runBinning ? temp_[3] : temp_[0];
    const Image& i = runBinning ? temp_[4] : temp_[1];
    const uint64_t count = O * P;
    for (uint64_t p = 0; p < count; ++p) amplitude_[p] = std::sqrt(q[p] * q[p] + i[p] * i[p]);
    const float frequency2 = float(md.modulationFrequency) * float(md.modulationFrequency);
    for (uint64_t p = 0; p < count; ++p) {
        const float a = amplitude_[p];
        const float sigmaIQ2 = (2.0f / 3.0f) * (0.256f * ambient_[p] / derived_.binningScale + 46.24f);
        // Distance noise in millimetres: relative amplitude noise times millimetres per radian.
        // Zero amplitude makes it infinite, and the confidence below becomes 0.
        const float sigmaD = kCOver4Pi * std::sqrt(std::max(sigmaIQ2, 0.0f)) / (a * std::sqrt(frequency2));
        sigma_[p] = sigmaD;
        confidence_[p] = sigmaD > 0.0f ? 100.0f / sigmaD : 0.0f;
    }
    // Several frequencies each keep their distance until the sequence completes. A single one goes
    // straight to temp_[6], where the output steps look for the final radial distance.
    Image& radial = isMultiFrequency(in) ? depthF_[f] : temp_[6];
    const float range = derived_.ranges[f].range;
    for (uint64_t p = 0; p < count; ++p) {
        float phi = std::atan2(q[p], i[p]);
        // atan2 gives -pi to pi; the shift makes it 0 to 2 pi. A phase of -pi/2 becomes 3 pi/2,
        // which is 1125 in a range of 1500. Amplitudes below 1 are marked invalid with -1.
        if (phi < 0.0f) phi += 2.0f * kPi;
        radial[p] = amplitude_[p] < 1.0f ? -1.0f : phi / (2.0f * kPi) * range;
    }

    if (!md.sequenceComplete) return 0;

    const int o = int(O), pp = int(P);
    const float maxRange = derived_.maxRange;
    if (isMultiFrequency(in)) {
        const UnwrapCoefficients& u = derived_.unwrap;
        Image& unwrapped = temp_[0];
        for (uint64_t p = 0; p < count; ++p) {
            float result = -1.0f;
            if (in.frame == 2) {
                const float a = depthF_[0][p], b = depthF_[1][p];
                // Solves k * (k + 1) = wrapCount: 6 gives 2.5 - 0.5 = 2.
                const int k = int(std::round(std::sqrt(float(u.wrapCount) + 0.25f) - 0.5f));
                if (a >= 0.0f && b >= 0.0f && u.unit > 0.0f && k > 0) {
                    const float r0 = u.unit * k, r1 = u.wrappedRange / k;
                    float best = kInf;
                    // Tries each alias of the first distance against the closest alias of the
                    // second. With ranges 1000 and 1500, total 3000 and readings 200 and 700, the
                    // candidates 200 and 1200 miss by 500 while 2200 matches exactly.
                    for (float c0 = a; c0 < u.wrappedRange; c0 += r0) {
                        const float c1 = nearestAlias(c0, b, r1);
                        const float err = std::fabs(c0 - c1);
                        if (err < best) {
                            best = err;
                            result = (u.weight0 * c0 + u.weight1 * c1) / (u.weight0 + u.weight1);
                        }
                    }
                    // Even the best pair may disagree by at most half a unit; otherwise the pixel
                    // is invalid.
                    if (best > 0.5f * u.unit) result = -1.0f;
                }
            } else {
                const float a = depthF_[0][p], b = depthF_[1][p], c = depthF_[2][p];
                const float r0 = derived_.ranges[0].range, r1 = derived_.ranges[1].range,
                            r2 = derived_.ranges[2].range;
                if (a >= 0.0f && b >= 0.0f && c >= 0.0f && r0 > 0.0f) {
                    float best = kInf;
                    for (float c0 = a; c0 < maxRange; c0 += r0) {
                        const float c1 = nearestAlias(c0, b, r1);
                        const float c2 = nearestAlias(c0, c, r2);
                        // Both other frequencies must agree with the same candidate, so their
                        // errors are added.
                        const float err = std::fabs(c0 - c1) + std::fabs(c0 - c2);
                        if (err < best) {
                            best = err;
                            result = (u.weight0 * c0 + u.weight1 * c1 + u.weight2 * c2) /
                                     (u.weight0 + u.weight1 + u.weight2);
                        }
                    }
                    if (best > float(derived_.unwrap3Constant) * 0.1f * r0) result = -1.0f;
                }
            }
            unwrapped[p] = result;
        }
        // Flying pixels.
        const float tolerance = std::ldexp(1.0f, derived_.maxRangeBits - 6);
        for (int y = 0; y < pp; ++y)
            for (int x = 0; x < o; ++x) {
                const float d = unwrapped[y * o + x];
                int close = 0;
                for (int j = -1; j <= 1; ++j)
                    for (int k = -1; k <= 1; ++k) {
                        if ((j == 0 && k == 0) || x + k < 0 || x + k >= o || y + j < 0 || y + j >= pp) continue;
                        const float n = unwrapped[(y + j) * o + x + k];
                        if (n >= 0.0f && std::fabs(n - d) <= tolerance) ++close;
                    }
                // At least four valid neighbours must lie within the tolerance. A corner pixel has
                // three neighbours, so it becomes -1.
                temp_[6][y * o + x] = (d < 0.0f || close < 4) ? -1.0f : d;
            }
    }

    // Pixel coordinates start at the window's corner, so the optical centre is moved there too.
    const float cx = config_.opticalCenterX - float(md.windowX);
    const float cy = config_.opticalCenterY - float(md.windowY);
    const float alpha = config_.lensParameter2, fPix = config_.lensParameter1;
    out_ = ReferenceOutputs();
    out_.width = O;
    out_.height = P;
    out_.depth.assign(count * size_t(std::max(depthBytes_, 0)), 0);
    // Whole confidence steps limited to three bits; a distance noise of 20 mm gives 5.
    auto code3 = [&](uint64_t p) { return std::clamp(std::floor(confidence_[p]), 0.0f, 7.0f); };
    if (depthCode_ == ANDROID_DEPTH.code || depthCode_ == DEPTH_16.code) {
        for (int y = 0; y < pp; ++y)
            for (int x = 0; x < o; ++x) {
                const uint64_t p = uint64_t(y) * O + x;
                temp_[0][p] = perpendicular(temp_[6][p], x, y, cx, cy, bx, by, alpha, fPix, maxRange);
                depth16_[p] = int16_t(std::clamp(std::round(temp_[0][p]), 0.0f, 32767.0f));
                uint16_t v = uint16_t(depth16_[p]);
                if (depthCode_ == DEPTH_16.code) {
                    temp_[1][p] = code3(p);
                    // Depth is capped at 8191 to stay clear of the confidence bits: 1500 with
                    // confidence 5 packs to 1500 + 40960 = 42460.
                    v = uint16_t(std::min(std::max(int(depth16_[p]), 0), 8191) | (int(temp_[1][p]) << 13));
                }
                std::memcpy(&out_.depth[p * 2], &v, 2);
            }
    } else if (depthCode_ == ANDROID_POINT_CLOUD.code) {
        for (int y = 0; y < pp; ++y)
            for (int x = 0; x < o; ++x) {
                const uint64_t p = uint64_t(y) * O + x;
                temp_[1][p] = code3(p);
                const float z = perpendicular(temp_[6][p], x, y, cx, cy, bx, by, alpha, fPix, maxRange);
                const float px = (x + 0.5f) * bx - 0.5f - cx, py = (y + 0.5f) * by - 0.5f - cy;
                const float k = 1.0f + alpha * (px * px + py * py);
                const float point[4] = {fPix != 0.0f ? z * px / (k * fPix) : 0.0f,
                                        fPix != 0.0f ? z * py / (k * fPix) : 0.0f, z, temp_[1][p]};
                std::memcpy(&out_.depth[p * 16], point, 16);
                // Leaves the depth where the other branch leaves it, since the statistic below
                // reads temp_[0].
                temp_[0][p] = z;
            }
    }

    float statistic = 0.0f;
    if (config_.statisticsEnabled == 1) {
        // Mean ambient level as a percentage of the largest value, held between 1 and 100.
        const float x = std::min(std::max(sumFinite(ambient_, O, P) / float(count) * 100.0f / float(maxValue), 1.0f),
                                 100.0f);
        // Above 32.4 percent the statistic comes from brightness alone: 54 gives 24. Otherwise it
        // is the mean valid depth as a percentage of maxRange: 1500 of 6000 gives 25, and it stays
        // 0 without a valid pixel.
        if (x > 27.0f * 1.2f) {
            statistic = x * 12.0f / 27.0f;
        } else {
            Image weighted(count), valid(count);
            for (uint64_t p = 0; p < count; ++p) {
                const float d = temp_[0][p], s = sigma_[p];
                const bool ok = d > 0.0f && d < maxRange && s > 0.0f && std::isfinite(s);
                weighted[p] = ok ? d : 0.0f;
                valid[p] = ok ? 1.0f : 0.0f;
            }
            const int64_t n = int64_t(sumFinite(valid, O, P));
            if (n > 0) statistic = std::clamp(sumFinite(weighted, O, P) / float(n), 0.0f, maxRange) * 100.0f / maxRange;
        }
    }

    out_.amplitude.assign(amplitude_.begin(), amplitude_.begin() + count);
    out_.confidence.assign(confidence_.begin(), confidence_.begin() + count);
    out_.ambient.assign(ambient_.begin(), ambient_.begin() + count);
    for (int k = 0; k < int(in.frame); ++k) {
        // I/Q images have the window's size W by H, while the other images have the output size O
        // by P, which is smaller when binning runs.
        out_.inphase[k].assign(iq_[k].begin(), iq_[k].begin() + W * H);
        out_.quadrature[k].assign(iq_[3 + k].begin(), iq_[3 + k].begin() + W * H);
    }
    out_.radial.assign(temp_[6].begin(), temp_[6].begin() + count);
    out_.metadata = md;
    out_.metadata.maxRange = maxRange;
    out_.metadata.centerX = cx;
    out_.metadata.centerY = cy;
    out_.metadata.lensParameter1 = config_.lensParameter1;
    out_.metadata.lensParameter2 = config_.lensParameter2;
    out_.metadata.binningX = bx;
    out_.metadata.binningY = by;
    out_.metadata.statistic = statistic;
    // Set last, once out_ is completely filled.
    complete_ = true;
    return 0;
}

}  // namespace QX77R4IppReference

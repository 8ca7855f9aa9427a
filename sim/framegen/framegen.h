// Raw RAW12 sub-frames of the simulated depth sensor: a known scene seen through the
// sensor's settings, with the embedded status lines above and below the pixel data.
//
// Frame layout (bytes per line = 1.5 x window width):
//   4 status lines | 2 x window height pixel lines (row 2y tap A, row 2y+1 tap B of
//   pixel row y; sub-frame 2 swaps them) | 2 status lines.
// Tap model of one pixel at frequency f and sub-frame e:
//   A, B = pedestal + Amb/2 +- (C/2) cos(phi - theta_e)
//   phi  = (4 pi f / c)(D + m) + (2 pi f / c)(K_f + colD_{f,x mod 6}) - (G + P_{x mod 6}) pi / 180
// with D the radial distance of the scene, m the per-pixel map, K_f the delay path plus
// temperature drift, colD the bin's path offset, G and P the global and column phase offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qzr::framegen {

// Camera coordinates in millimetres: x right, y down, z along the optical axis.
struct Plane {
    double normal[3] = {0.0, 0.0, 1.0};  // unit normal
    double offset = 1000.0;              // points p with normal . p = offset
    double reflectivity = 1.0;

    // A wall facing the camera at depth z.
    static Plane wall(double z, double reflectivity = 1.0);
};

struct Box {  // axis-aligned
    double min[3] = {0.0, 0.0, 0.0};
    double max[3] = {0.0, 0.0, 0.0};
    double reflectivity = 1.0;
};

struct Scene {
    std::vector<Plane> planes;
    std::vector<Box> boxes;
    // Modulated amplitude C of a reflectivity-1 surface at the reference exposure.
    double amplitude = 1600.0;
    // Ambient light (A + B, tap units) of a reflectivity-1 surface at the reference exposure.
    double ambient = 400.0;
    // Unmodulated illumination per unit of C; it adds to the ambient.
    double unmodulated = 1.0;
    double pedestal = 128.0;  // black level of each tap
    // Above 0: C falls with the square of the distance beyond this one (mm).
    double referenceDistance = 0.0;
    double referenceExposureMs = 0.35;  // amplitude and ambient scale with exposure
};

// The terms the host's calibration cancels, and the lens model of its radial-to-z step.
struct Calibration {
    float frequencyDelaysNs[3] = {0.0f, 0.0f, 0.0f};
    double columnOffsetsMm[3][6] = {};
    float temperatureDrift1[3] = {0.0f, 0.0f, 0.0f};  // mm per degree of the sensor temperature
    float temperatureDrift2[3] = {0.0f, 0.0f, 0.0f};  // mm per degree of the footer temperature
    float referenceTemperature1 = 0.0f;
    float referenceTemperature2 = 0.0f;
    // One signed byte (mm) per window pixel, row-major in readout order; empty means zeros.
    std::vector<int8_t> perPixelMap;
    float opticalCenterX = 300.0f;  // sensor pixels
    float opticalCenterY = 402.0f;
    float focalLengthPx = 500.0f;   // lens parameter 1
    float distortion = 0.0f;        // lens parameter 2: k = distortion x r^2
};

struct SensorSettings {
    uint32_t modelId = 0x58375234;
    uint16_t windowX = 0;
    uint16_t windowY = 0;
    uint16_t windowWidth = 600;  // even
    uint16_t windowHeight = 804;
    int frequencies = 1;  // 1 to 3, one context each
    uint32_t modulationHz[3] = {200000000u, 166666667u, 133333333u};
    // Timing registers: exposure = (coarse x lineLength + fine) / pixelClockHz.
    uint32_t pixelClockHz = 142020000u;
    uint16_t lineLength = 1000;
    uint16_t exposureCoarse[3] = {49, 49, 49};
    uint16_t exposureFine[3] = {707, 707, 707};  // 12 bits
    int16_t globalPhaseOffset[3] = {1, 1, 1};    // 15 degree steps
    uint8_t columnPhaseOffsets[6] = {0, 2, 4, 6, 8, 10};  // 30 degree steps
    uint8_t phaseStarts[3] = {0, 8, 4};  // illumination phase of sub-frames 1 to 3, 30 degree steps
    uint8_t orientation = 0;  // bit 0 mirrors the rows, bit 1 the columns
    double sensorTemperature = 24.25;  // carried in quarter degrees
    double footerTemperature = 24.3;   // carried in tenths of a degree

    double exposureMs(int frequency) const;
    // The sensor driver's conversion: whole lines, then pixel clocks.
    void setExposureMs(int frequency, double ms);
    // Temperatures as the status lines carry them.
    int16_t sensorTemperatureReading() const;
    int16_t footerTemperatureReading() const;
};

struct SubFrameTag {
    uint16_t frameCounter = 0;
    uint8_t frequencyIndex = 0;  // 0 to frequencies - 1
    uint8_t subFrameIndex = 1;   // 1 to 3
};

// Damage done to one rendered sub-frame. Status lines are numbered 0 to 3 (top block)
// and 4, 5 (bottom block); -1 leaves them alone.
struct Corruption {
    int badStartLine = -1;          // the line does not start with 0x0A
    int shortLine = -1;             // the line is one byte short; the frame too
    int outOfRangeAddressLine = -1; // the line carries a data byte for address 0x0800
    int unknownTagLine = -1;        // the line carries an element with a meaningless tag
    bool wrongModelId = false;
    size_t truncateTo = SIZE_MAX;   // bytes of the frame that are delivered
};

class FrameGenerator {
public:
    explicit FrameGenerator(const SensorSettings& settings = {}, const Scene& scene = {},
                            const Calibration& calibration = {});
    ~FrameGenerator();
    FrameGenerator(const FrameGenerator&) = delete;
    FrameGenerator& operator=(const FrameGenerator&) = delete;

    // Changes recompute only what depends on them, lazily at the next render.
    void setSettings(const SensorSettings& settings);
    void setScene(const Scene& scene);
    void setCalibration(const Calibration& calibration);
    // Each tap gets Gaussian noise of variance 0.256 x value + 23.12; the seed fixes it.
    void setNoise(bool enabled, uint64_t seed = 1);

    const SensorSettings& settings() const;
    const Scene& scene() const;
    const Calibration& calibration() const;

    size_t bytesPerLine() const;
    size_t frameBytes() const;  // undamaged sub-frame

    // Writes one sub-frame into dst and returns its length, or 0 (nothing written) when
    // capacity is smaller than that length.
    size_t render(const SubFrameTag& tag, uint8_t* dst, size_t capacity,
                  const Corruption& corruption = {});
    std::vector<uint8_t> render(const SubFrameTag& tag, const Corruption& corruption = {});

    // Ground truth: radial distance (mm) that window pixel (x, y) of the readout sees,
    // NaN where no surface is hit.
    float radialDistance(int x, int y);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Which sub-frames the sensor sends, and in which order: per depth frame each frequency
// f = 0 .. F-1 with sub-frames 1, 2, 3; the counter is the same within a frequency, one
// more for each next frequency, and wraps at 65536.
class SubFrameSequencer {
public:
    explicit SubFrameSequencer(int frequencies, uint16_t firstCounter = 0);

    SubFrameTag next();
    void loseNext(unsigned count = 1);    // the next sub-frames never arrive
    void repeatNext();                    // the next one is the previous one sent again
    void miscountNext(int delta = 1);     // the next one carries a counter off by delta

private:
    SubFrameTag advance();

    int frequencies_;
    uint16_t counter_;   // counter of the current depth frame's first frequency
    int position_ = 0;   // next position in the depth frame: f * 3 + e - 1
    SubFrameTag last_{};
    bool sentAny_ = false;
    unsigned lose_ = 0;
    bool repeat_ = false;
    int miscount_ = 0;
};

}  // namespace qzr::framegen

// Build tool: makes the sample recording that the program plays on a first
// start without hardware. Simulated raw frames of a scene (two rabbits
// hopping in front of a wall) go through the status-line decoder and the C++
// reference of the depth chain, and the resulting images are written with
// the program's own recording writer.
//
//   ovidex_sample_recording <folder> [frames]
#include <QCoreApplication>
#include <QDir>
#include <glog/logging.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aligned_memory.h"
#include "cframedata.h"
#include "framegen.h"
#include "recording_files.h"
#include "reference_chain.h"
#include "smia_status_parser.h"

namespace fg = qzr::framegen;
using namespace QX77R4IppOpencl;

namespace {

constexpr double kPi = 3.14159265358979323846;
// The 2F mid-range profile: 4 m unambiguous, 15 depth frames per second.
constexpr int kFrequencies = 2;
// Light travels out and back, so one frequency f repeats its phase every c / (2f): about 0.75 m
// for 200 MHz and 0.9 m for 166.67 MHz. The wall at 3 m lies beyond both, so a single phase cannot
// place it and the chain has to combine the two.
constexpr uint32_t kModulationHz[2] = {200000000u, 166666667u};
constexpr double kFramesPerSecond = 15.0;
constexpr int kWindowWidth = 600, kWindowHeight = 804;
constexpr int kBinning = 2;  // recorded at 300 x 402
constexpr uint64_t kFirstTick = 1000;
// Shared by the floor plane and the rabbits' feet, so a rabbit with lift 0 stands exactly on the
// floor.
constexpr double kFloorY = 450.0;  // mm below the optical axis

// Corners are stored as given, without sorting: pass the smaller coordinate first on each axis. As
// y grows downwards, y0 is the top of the box.
void addBox(fg::Scene& scene, double x0, double y0, double z0, double x1, double y1, double z1,
            double reflectivity) {
    fg::Box b;
    b.min[0] = x0, b.min[1] = y0, b.min[2] = z0;
    b.max[0] = x1, b.max[1] = y1, b.max[2] = z1;
    b.reflectivity = reflectivity;
    scene.boxes.push_back(b);
}

// A rabbit seen from the side, facing +x: body, head, two ears and a tail,
// its feet `lift` mm above the floor (y grows downwards).
void addRabbit(fg::Scene& scene, double x, double z, double lift, double earTilt) {
    // Raising the rabbit means subtracting: a lift of 180 puts the feet at y = 270, and the parts
    // measured from there rise together.
    const double feet = kFloorY - lift;
    addBox(scene, x - 160, feet - 220, z - 100, x + 120, feet, z + 100, 0.9);          // body
    addBox(scene, x + 90, feet - 330, z - 70, x + 230, feet - 190, z + 70, 0.9);       // head
    // The tilt slides the whole ear towards -x, backwards for a rabbit facing +x, without turning
    // it. At the full 40 mm it moves slightly more than its own 35 mm width.
    addBox(scene, x + 110 - earTilt, feet - 500, z - 55, x + 145 - earTilt, feet - 320, z - 20, 0.8);
    addBox(scene, x + 150 - earTilt, feet - 490, z + 20, x + 185 - earTilt, feet - 320, z + 55, 0.8);
    addBox(scene, x - 200, feet - 170, z - 40, x - 150, feet - 110, z + 40, 1.0);      // tail
}

// Frame i of n: both rabbits hop in place, half a cycle apart, and lean
// forward in the air; the motion repeats, so the loop has no seam.
fg::Scene sceneAt(int i, int n) {
    fg::Scene scene;
    scene.planes.push_back(fg::Plane::wall(3000.0, 0.6));
    fg::Plane floor;
    floor.normal[0] = 0.0, floor.normal[1] = 1.0, floor.normal[2] = 0.0;
    floor.offset = kFloorY;
    floor.reflectivity = 0.5;
    scene.planes.push_back(floor);
    scene.referenceDistance = 1000.0;
    for (int r = 0; r < 2; ++r) {
        // i / n stops short of 1, and frame n would equal frame 0, which closes the loop. With n =
        // 8 the first rabbit is airborne in frames 1 to 3, at lifts of about 127, 180 and 127 mm,
        // and the second in frames 5 to 7.
        const double phase = 2.0 * kPi * (double(i) / n + 0.5 * r);
        // The negative half of the sine is cut to zero; otherwise the rabbit would sink through
        // the floor for half of each cycle.
        const double hop = std::max(0.0, std::sin(phase));
        addRabbit(scene, r == 0 ? -420.0 : 250.0, r == 0 ? 1300.0 : 1750.0, 180.0 * hop,
                  40.0 * hop);
    }
    return scene;
}

// Takes the same calibration that the frame generator gets, so the chain corrects for the values
// the raw frames were simulated with. Changing one side alone would distort the depth.
IppConfig chainConfig(const fg::Calibration& c) {
    IppConfig config;
    const int width = kWindowWidth / kBinning, height = kWindowHeight / kBinning;
    // The raw input keeps the unbinned width and has 2 * 804 + 6 = 1614 lines, while the outputs
    // below are binned to 300 x 402.
    config.input = {"Raw", MFM_2F_3D_RAW12, Size(kWindowWidth, 2 * kWindowHeight + 6)};
    config.outputs = {{"Depth", DEPTH_16, Size(width, height)},
                      {"Ambient", AMBIENT_32, Size(width, height)},
                      {"Amplitude", AMPLITUDE_32, Size(width, height)},
                      {"Confidence", CONFIDENCE_32, Size(width, height)}};
    for (int f = 0; f < kFrequencies; ++f) {
        config.frequencies.push_back(float(kModulationHz[f]));
        config.frequencyDelays.push_back(c.frequencyDelaysNs[f]);
        // The two pointers form a begin/end range, giving six offsets for each frequency.
        config.columnOffsets.emplace_back(c.columnOffsetsMm[f], c.columnOffsetsMm[f] + 6);
        config.temperatureDrift1.push_back(c.temperatureDrift1[f]);
        config.temperatureDrift2.push_back(c.temperatureDrift2[f]);
    }
    config.binningX = float(kBinning);
    config.binningY = float(kBinning);
    config.filterSize = 5;
    config.opticalCenterX = c.opticalCenterX;
    config.opticalCenterY = c.opticalCenterY;
    config.lensParameter1 = c.focalLengthPx;
    config.lensParameter2 = c.distortion;
    return config;
}

// Returns a bare pointer that the caller must take over. The bytes are copied with memcpy, so T
// has to be trivially copyable. A failed allocation ends the program at the CHECK, before the
// copy.
template <typename T>
T* alignedCopy(const T* data, size_t count) {
    auto* copy = static_cast<T*>(alignedAlloc(count * sizeof(T), kRecordingAlignment));
    CHECK(copy) << "no memory for an image";
    std::memcpy(copy, data, count * sizeof(T));
    return copy;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [frames]\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // atoi gives 0 for text that is not a number, so the test below rejects it too. That test
    // looks at the count first, so a bad count creates no folder.
    const int frames = argc > 2 ? std::atoi(argv[2]) : 8;
    if (frames < 1 || !QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot make %d frames in %s\n", frames, argv[1]);
        return 1;
    }

    fg::SensorSettings settings;
    settings.windowWidth = kWindowWidth;
    settings.windowHeight = kWindowHeight;
    settings.frequencies = kFrequencies;
    for (int f = 0; f < kFrequencies; ++f) settings.modulationHz[f] = kModulationHz[f];
    const fg::Calibration calibration;
    fg::FrameGenerator generator(settings, sceneAt(0, frames), calibration);
    generator.setNoise(true, 7);

    QX77R4IppReference::ReferenceChain chain;
    if (chain.configure(chainConfig(calibration)) != 0) {
        std::fprintf(stderr, "the depth chain refuses its configuration\n");
        return 1;
    }
    StatusLineDecoder decoder(uint32_t(generator.bytesPerLine()), kFrequencies, 3,
                              2u * kWindowHeight);
    // Lives for the whole run and goes through each decode in render order, whereas Metadata
    // starts fresh for each sub-frame.
    SubFrameSequenceState sequence;

    RecordingSettings recording;
    recording.dir = folder;
    recording.basename = "rabbits";
    recording.exposureMs = settings.exposureMs(0);
    recording.confidence = 5.0;

    std::vector<uint8_t> raw(generator.frameBytes());
    for (int i = 0; i < frames; ++i) {
        generator.setScene(sceneAt(i, frames));
        for (int f = 0; f < kFrequencies; ++f)
            for (uint8_t e = 1; e <= 3; ++e) {
                // The first field is the same for the three values of e and rises with each
                // frequency: image 3 uses 6 and 7. As a 16-bit value it wraps to 0 at image 32768.
                const fg::SubFrameTag tag{uint16_t(i * kFrequencies + f), uint8_t(f), e};
                generator.render(tag, raw.data(), raw.size());
                Metadata metadata;
                decoder.decode(raw.data(), raw.size(), sequence, metadata);
                chain.process(raw.data(), raw.size(), metadata);
            }
        // One image takes 2 * 3 = 6 sub-frames, each rendered, decoded and processed in that
        // order. The outputs are read only once the chain reports the set complete.
        if (!chain.complete()) {
            std::fprintf(stderr, "frame %d did not complete its sequence\n", i);
            return 1;
        }
        const QX77R4IppReference::ReferenceOutputs& out = chain.outputs();
        const size_t count = size_t(out.width * out.height);
        // The distance in millimetres: the depth format's low 13 bits.
        std::vector<uint16_t> depth(count);
        std::memcpy(depth.data(), out.depth.data(), count * 2);
        // The mask drops the top three bits and leaves at most 8191: 0x6514 becomes 0x0514, which
        // is 1300 mm.
        for (uint16_t& d : depth) d &= 0x1FFF;

        // Fresh aligned blocks keep the frame independent of the chain's output buffers and of the
        // local depth vector.
        CFrameData frame(alignedCopy(depth.data(), count), alignedCopy(out.ambient.data(), count),
                         alignedCopy(out.amplitude.data(), count),
                         alignedCopy(out.confidence.data(), count), int32_t(count));
        const Metadata& m = out.metadata;
        frame.width = frame.imageWidth = int32_t(out.width);
        frame.height = frame.imageHeight = int32_t(out.height);
        frame.orientation = m.lowBits11A;
        frame.temperature = int32_t(m.sensorTemperature);
        frame.isZCompensated = true;
        frame.dmax_mm = m.maxRange;
        frame.xCenter = m.centerX;
        frame.yCenter = m.centerY;
        frame.focal = m.lensParameter1;
        frame.alpha = m.lensParameter2;
        frame.xScale = m.binningX;
        frame.yScale = m.binningY;
        frame.exposure = m.timingValue;
        frame.DurationInMs = 16;
        frame.serial = i + 1;
        // Rounding the product, not a fixed step, keeps the ticks from drifting: 1000, 1067, 1133,
        // 1200, where steps of 67 would already reach 1201.
        frame.InsertionTime = kFirstTick + uint64_t(std::lround(i * 1000.0 / kFramesPerSecond));
        if (recordFrameFiles(frame, recording) != 0) return 1;
    }
    return 0;
}

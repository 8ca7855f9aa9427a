// Sub-frames per second of the simulated sensor (600 x 804 window, 1,452,600 bytes),
// and of the status-line decode that each raw frame goes through.
#include <benchmark/benchmark.h>

#include <vector>

#include "framegen.h"
#include "smia_status_parser.h"

using namespace qzr::framegen;

namespace {

Scene wallAndBox() {
    Scene scene;
    scene.planes.push_back(Plane::wall(3000.0, 0.6));
    Box box;
    box.min[0] = -400, box.min[1] = -300, box.min[2] = 1200;
    box.max[0] = 400, box.max[1] = 300, box.max[2] = 1800;
    scene.boxes.push_back(box);
    return scene;
}

// Index 0 of modulationHz is not set here, so the first frequency stays at the SensorSettings
// default.
SensorSettings threeFrequencies() {
    SensorSettings s;
    s.frequencies = 3;
    s.modulationHz[1] = 177777778u;
    s.modulationHz[2] = 133333333u;
    return s;
}

// A steady stream: what changes per sub-frame is only the status lines.
void BM_RenderStream(benchmark::State& state) {
    FrameGenerator gen(threeFrequencies(), wallAndBox());
    gen.setNoise(state.range(0) != 0, 7);
    SubFrameSequencer sensor(3);
    std::vector<uint8_t> frame(gen.frameBytes());
    // Nine sub-frames make one depth frame (3 frequencies x 3 each), so every position has been
    // rendered once before timing starts.
    for (int i = 0; i < 9; ++i) gen.render(sensor.next(), frame.data(), frame.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(gen.render(sensor.next(), frame.data(), frame.size()));
        // Makes the compiler treat the pixels written to frame as observed, so the stores cannot
        // be dropped.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
// Registers two runs, noise:0 and noise:1; the argument reaches setNoise through state.range(0).
BENCHMARK(BM_RenderStream)->Arg(0)->Arg(1)->ArgNames({"noise"})->Unit(benchmark::kMillisecond);

// A temperature that changes every depth frame: the sub-frames are packed again.
void BM_RenderDriftingTemperature(benchmark::State& state) {
    SensorSettings s = threeFrequencies();
    FrameGenerator gen(s, wallAndBox());
    SubFrameSequencer sensor(3);
    std::vector<uint8_t> frame(gen.frameBytes());
    for (int i = 0; i < 9; ++i) gen.render(sensor.next(), frame.data(), frame.size());
    int n = 0;
    for (auto _ : state) {
        // True at n = 0, 9, 18 and so on, the first sub-frame of each depth frame. The setSettings
        // call is inside the timed loop, so its cost is spread over nine items.
        if (n++ % 9 == 0) {
            s.sensorTemperature += 0.25;
            gen.setSettings(s);
        }
        benchmark::DoNotOptimize(gen.render(sensor.next(), frame.data(), frame.size()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderDriftingTemperature)->Unit(benchmark::kMillisecond);

void BM_DecodeStatusLines(benchmark::State& state) {
    FrameGenerator gen(threeFrequencies(), wallAndBox());
    SubFrameSequencer sensor(3);
    std::vector<std::vector<uint8_t>> frames;
    // Rendered ahead of the loop, so that only decoding is timed.
    for (int i = 0; i < 9; ++i) frames.push_back(gen.render(sensor.next()));
    StatusLineDecoder decoder(900, 3, 3);
    // Kept outside the loop because consecutive decodes share it; record starts zeroed each time.
    // The frames replay in sensor order, the ninth followed by the first again.
    SubFrameSequenceState sequence;
    size_t i = 0;
    for (auto _ : state) {
        QX77R4IppOpencl::Metadata record{};
        const auto& f = frames[i++ % frames.size()];
        benchmark::DoNotOptimize(decoder.decode(f.data(), f.size(), sequence, record));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeStatusLines);

}  // namespace

BENCHMARK_MAIN();

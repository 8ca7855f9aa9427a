// Time of the scene's per-frame step on 600 x 804 frames (points, histogram,
// timed images), with the axis cross off and on, beside the CPU time it takes
// (tile tasks on the pool included) and a single-threaded baseline pass over
// the same frame measured in the same run.
//
//   scene_bench [--frames N]
#include <QCoreApplication>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_figures.h"
#include "guimodel.h"
#include "scene_frames.h"
#include "scene_points.h"
#include "settings_home.h"

namespace {

using namespace benchcommon;
constexpr int kWidth = 600, kHeight = 804;

// Baseline: one thread converts every depth to metres and sums the valid ones.
double baselinePass(const CFrameData& frame) {
    double sum = 0;
    for (int i = 0; i < frame.sampleCount; ++i) {
        const double d = frame.depth[i] / 1000.0;
        if (d > 0 && d < 6.0 && frame.confidence[i] >= 5) sum += d;
    }
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 200;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--frames") == 0) frames = std::max(1, std::atoi(argv[++i]));
    FreshSettingsHome settings;  // factory settings, whatever the user's are
    QCoreApplication app(argc, argv);

    GuiModel* m = GuiModel::instance();
    m->setResolution(QVector2D(kWidth, kHeight));
    std::vector<std::unique_ptr<CFrameData>> input;
    for (int i = 0; i < 4; ++i) input.push_back(makeSceneFrame(kWidth, kHeight, i));

    std::printf("scene_bench: processFrame on %d x %d frames, %d frames per case, pool of %d threads\n",
                kWidth, kHeight, frames, QThreadPool::globalInstance()->maxThreadCount());
    std::printf("load average before: %s\n", loadAverage().c_str());

    std::vector<double> baseline;
    volatile double sink = 0;
    for (int i = 0; i < frames; ++i) {
        const auto start = Clock::now();
        sink = sink + baselinePass(*input[size_t(i % 4)]);
        baseline.push_back(ms(Clock::now() - start));
    }
    std::printf("baseline (one thread, one pass over the depths): median %.2f ms\n",
                percentile(baseline, 0.5));

    for (bool cross : {false, true}) {
        m->showCross = cross;
        SceneVertexArray::instance().invalidate();
        scene_points scene;
        for (int i = 0; i < 10; ++i) scene.processFrame(input[size_t(i % 4)].get());  // warm-up
        std::vector<double> wall;
        const double cpuStart = cpuSeconds();
        for (int i = 0; i < frames; ++i) {
            const auto start = Clock::now();
            scene.processFrame(input[size_t(i % 4)].get());
            wall.push_back(ms(Clock::now() - start));
        }
        const double cpuPerFrame = 1e3 * (cpuSeconds() - cpuStart) / frames;
        const double median = percentile(wall, 0.5);
        std::printf(
            "cross %-3s: median %.2f ms, p95 %.2f ms, CPU %.2f ms per frame (%.1f x baseline) -> %s\n",
            cross ? "on" : "off", median, percentile(wall, 0.95), cpuPerFrame,
            median / percentile(baseline, 0.5), median < 15.0 ? "under 15 ms" : "OVER 15 ms");
    }
    std::printf("load average after: %s\n", loadAverage().c_str());
    return 0;
}

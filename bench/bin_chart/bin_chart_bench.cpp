// Time of BinChart::setResults on a shown 800 x 300 chart, for the default
// histogram (0 to 4.8 m in 1 cm bins: 481 bins) and the finest one (6 m in
// 1 mm bins: 6001 bins). The capture thread waits for each update (a
// blocking queued call every 200 ms), so an update should stay well under
// 20 ms. Beside it: the repaint that follows each update in the GUI thread,
// and a baseline measured in the same run, a plain scene given the same
// number of rectangles.
//
//   bin_chart_bench [--calls N]
//
// Needs an X screen (scripts/with-xvfb.sh); without DISPLAY it draws off screen.
#include <QApplication>
#include <QGraphicsRectItem>
#include <QGraphicsScene>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "bench_figures.h"
#include "binchart.h"
#include "guimodel.h"

namespace {

using namespace benchcommon;

struct Stats {
    Spread wall;
    double cpuMean;
};

Stats stats(const std::vector<double>& wall, const std::vector<double>& cpu) {
    return {spread(wall), std::accumulate(cpu.begin(), cpu.end(), 0.0) / cpu.size()};
}

// A depth histogram as a scene gives it: a broad hump with noise, shifted a
// little from call to call.
QVector<int> histogram(int bins, int call) {
    QVector<int> counts(bins);
    for (int i = 0; i < bins; ++i) {
        const double x = double(i) / bins - 0.4 - 0.01 * (call % 7);
        counts[i] = int(3000.0 * std::exp(-x * x * 40) * 6001.0 / bins) + (i * 7919 + call * 104729) % 50;
    }
    return counts;
}

template <typename F>
void measure(int calls, std::vector<double>& wall, std::vector<double>& cpu, F step) {
    for (int call = 0; call < calls; ++call) {
        const double c0 = threadCpuSeconds();
        const auto t0 = Clock::now();
        step(call);
        wall.push_back(ms(Clock::now() - t0));
        cpu.push_back(1e3 * (threadCpuSeconds() - c0));
    }
}

void print(const char* what, int bins, const Stats& s) {
    std::printf("%-34s %5d %8.2f %8.2f %8.2f %8.2f\n", what, bins, s.wall.median, s.wall.p95, s.wall.max, s.cpuMean);
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 200;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(10, std::atoi(argv[i + 1]));
    if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    std::printf("bin_chart_bench: %d calls per size, platform %s, load average before %s\n", calls,
                qPrintable(QGuiApplication::platformName()), loadAverage().c_str());
    std::printf("%-34s %5s %8s %8s %8s %8s\n", "ms per call", "bins", "median", "p95", "max", "cpu");

    struct Size {
        int bins;
        double resolution, end;
    };
    for (Size size : {Size{481, 0.01, 4.8}, Size{6001, 0.001, 6.0}}) {
        GuiModel::instance()->histogramResolution = size.resolution;
        BinChart chart;
        chart.resize(800, 300);
        chart.show();
        for (int i = 0; i < 20; ++i) app.processEvents();
        for (int call = 0; call < 5; ++call) {  // warm-up
            chart.setResults(0, size.end, 0.3, size.end * 0.8, histogram(size.bins, call));
            chart.viewport()->repaint();
        }

        std::vector<QVector<int>> inputs;
        for (int call = 0; call < calls; ++call) inputs.push_back(histogram(size.bins, call));
        std::vector<double> wall, cpu, paintWall, paintCpu;
        for (int call = 0; call < calls; ++call) {
            measure(1, wall, cpu, [&](int) { chart.setResults(0, size.end, 0.3, size.end * 0.8, inputs[call]); });
            // The rest of the update's work in the GUI thread: the old bars
            // go, the new ones are drawn.
            measure(1, paintWall, paintCpu, [&](int) {
                app.sendPostedEvents(nullptr, QEvent::DeferredDelete);
                app.processEvents();
                chart.viewport()->repaint();
            });
        }
        print("setResults", size.bins, stats(wall, cpu));
        print("  then: old bars freed, repaint", size.bins, stats(paintWall, paintCpu));

        // Baseline: the same number of rectangles into a plain scene.
        std::vector<double> baseWall, baseCpu;
        measure(calls / 4, baseWall, baseCpu, [&](int) {
            QGraphicsScene scene;
            for (int i = 0; i < size.bins; ++i) scene.addRect(i, 0, 1, 10)->setBrush(Qt::blue);
        });
        print("  baseline: plain scene, same rects", size.bins, stats(baseWall, baseCpu));
    }
    std::printf("load average after %s; target: setResults under 20 ms for 481 bins\n", loadAverage().c_str());
    return 0;
}

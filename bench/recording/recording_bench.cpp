// Frames recorded per second through the frame queue's recording task
// (CThreadCaptureMirova::recordFrame), 600 x 804 frames, without and with
// in-phase and quadrature buffers (three frequencies: six more images), one
// frame after the other. Beside it: CPU time, the load average, and as a
// baseline the same bytes written unchanged with writeRaw from one thread in
// the same run. Target: faster than the fastest profile's 30 depth frames/s.
// The files go to the page cache: over minutes, the disk's write rate bounds
// every writer alike.
//
//   recording_bench [frames] [folder]   (default 30 frames, a temporary folder)
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_figures.h"
#include "cthreadcaptureMirova.h"
#include "file_reader.h"
#include "guimodel.h"
#include "recording_frames.h"
#include "settings_home.h"

using namespace benchcommon;

namespace {

constexpr int kWidth = 600, kHeight = 804;
constexpr int kFrequencies = 3;
constexpr double kTargetFps = 30.0;
constexpr int kRounds = 3;

struct Run {
    double wall = 0, cpu = 0, bytes = 0;
    int frames = 0;
};

void print(const char* what, const Run& r) {
    std::printf("%-34s %3d frames in %6.2f s: %6.1f frames/s, %7.1f MB/s; CPU %5.2f s (%3.0f%% of one core)\n",
                what, r.frames, r.wall, r.frames / r.wall, r.bytes / r.wall / 1e6, r.cpu,
                100.0 * r.cpu / r.wall);
}

// Times `step` for each of `frames` frames; the folder is emptied after the
// run. Each run starts with the earlier runs' files on disk (sync), so none
// pays for another's write-back.
template <typename Step>
Run timed(const QString& folder, int frames, double bytesPerFrame, Step step) {
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    ::sync();
    Run r;
    r.frames = frames;
    r.bytes = bytesPerFrame * frames;
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    for (int i = 1; i <= frames; ++i) step(i);
    r.wall = seconds(Clock::now() - t0);
    r.cpu = cpuSeconds() - cpu0;
    QDir(folder).removeRecursively();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    FreshSettingsHome settingsHome;
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    QTemporaryDir scratch;
    const QString folder = (argc > 2 ? QString::fromLocal8Bit(argv[2]) : scratch.path()) + "/bench";

    GuiModel* model = GuiModel::instance();
    model->recordingDir.store(folder);
    model->recordingBasename.store("bench");
    model->recordingUseTimestamp = false;  // by serial: one set of files per frame
    CThreadCaptureMirova capture;
    std::unique_ptr<CFrameData> frame(RecordingTesting::patternFrame(kWidth, kHeight, 1, kFrequencies));

    const double samples = double(kWidth) * kHeight;
    const double plainBytes = samples * (2 + 3 * 4);
    const double iqBytes = plainBytes + samples * 4 * 2 * kFrequencies;
    auto record = [&](bool iq) {
        model->recordIQData = iq;
        return timed(folder, frames, iq ? iqBytes : plainBytes, [&](int i) {
            frame->serial = i;
            frame->header.clear();
            capture.recordFrame(frame.get());
        });
    };
    // The same bytes unchanged, one file after the other from one thread.
    auto baseline = [&] {
        return timed(folder, frames, iqBytes, [&](int i) {
            const QByteArray base = QFile::encodeName(folder + QString("/raw_%1_").arg(i));
            writeRaw((base + "depth").constData(), frame->depth, size_t(samples) * 2);
            const float* images[] = {frame->ambient, frame->amplitude, frame->confidence};
            for (int k = 0; k < 3; ++k)
                writeRaw((base + QByteArray::number(k)).constData(), images[k], size_t(samples) * 4);
            for (int k = 0; k < kFrequencies; ++k) {
                writeRaw((base + "i" + QByteArray::number(k)).constData(), frame->inphaseBuffers[k],
                         size_t(samples) * 4);
                writeRaw((base + "q" + QByteArray::number(k)).constData(),
                         frame->quadratureBuffers[k], size_t(samples) * 4);
            }
        });
    };
    // Page-cache writes are as fast as the kernel finds free pages: a first
    // run fills the memory, then the modes take turns and each shows its
    // median run.
    baseline();
    std::vector<Run> plain, iq, raw;
    for (int round = 0; round < kRounds; ++round) {
        plain.push_back(record(false));
        iq.push_back(record(true));
        raw.push_back(baseline());
    }

    std::printf("recording %d x %d frames into %s\n", kWidth, kHeight, folder.toLocal8Bit().constData());
    std::printf("median of %d runs each\n", kRounds);
    auto faster = [](const Run& a, const Run& b) { return a.wall < b.wall; };
    const Run plainRun = median(plain, faster), iqRun = median(iq, faster), rawRun = median(raw, faster);
    print("recordFrame, without I/Q", plainRun);
    print("recordFrame, with I/Q (3 freq.)", iqRun);
    print("baseline: writeRaw, one thread", rawRun);
    const bool met = plainRun.frames / plainRun.wall > kTargetFps && iqRun.frames / iqRun.wall > kTargetFps;
    std::printf("target                             faster than %.0f frames/s: %s\n", kTargetFps,
                met ? "met" : "NOT met");
    std::printf("load average                       %s (%d cores)\n", loadAverage().c_str(),
                QThread::idealThreadCount());
    return 0;
}

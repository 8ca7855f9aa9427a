// A scene that reads every sample a frame offers for its image size, as the
// point-cloud processing does, and remembers what it saw.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "cframedata.h"
#include "scene_processing.h"

namespace OvidexTesting {

class StandInScene : public SceneProcessing {
public:
    void processFrame(const CFrameData* frame) override;
    void invalidateVertexArray() override { ++invalidations; }
    void requestSnapshot(const QString& baseName) override;
    QString dropSnapshotRequest() override;

    // Serials of the frames processed, in order.
    std::vector<int32_t> serials() const;
    int frames() const { return processed.load(); }

    // Runs inside processFrame, in the capture thread (timing, blocking).
    std::function<void(const CFrameData*)> onFrame;

    std::atomic<int> processed{0};
    std::atomic<int> invalidations{0};
    std::atomic<double> checksum{0};  // keeps the reads from being optimised away
    // Snapshots asked for, and those a frame took (as the scene would
    // write them: the request waiting when the frame came).
    QStringList snapshots() const;
    QStringList takenSnapshots() const;

private:
    mutable std::mutex mutex_;
    std::vector<int32_t> serials_;
    QStringList snapshots_, taken_;
    QString pending_;
};

}  // namespace OvidexTesting

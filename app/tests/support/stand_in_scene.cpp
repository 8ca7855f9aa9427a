/*
 * Sums the samples of each frame's images and records, under one mutex, the frame's serial. A
 * snapshot request waits in pending_ until the next frame moves it to taken_ or
 * dropSnapshotRequest removes it. A newer request replaces a waiting one, though snapshots_ keeps
 * both names.
 */
#include "stand_in_scene.h"

#include <utility>

namespace OvidexTesting {

void StandInScene::processFrame(const CFrameData* frame) {
    const int64_t n = int64_t(frame->imageWidth) * frame->imageHeight;
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (frame->depth) sum += frame->depth[i];
        if (frame->ambient) sum += double(frame->ambient[i]);
        if (frame->amplitude) sum += double(frame->amplitude[i]);
        if (frame->confidence) sum += double(frame->confidence[i]);
    }
    checksum = checksum.load() + sum;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        serials_.push_back(frame->serial);
        if (!pending_.isEmpty()) taken_ << std::exchange(pending_, QString());
    }
    // Called with the mutex free, so it may block or call serials(); processed rises only once it
    // has returned.
    if (onFrame) onFrame(frame);
    ++processed;
}

void StandInScene::requestSnapshot(const QString& baseName) {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshots_ << baseName;
    pending_ = baseName;
}

QString StandInScene::dropSnapshotRequest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(pending_, QString());
}

std::vector<int32_t> StandInScene::serials() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serials_;
}

QStringList StandInScene::snapshots() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshots_;
}

QStringList StandInScene::takenSnapshots() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

}  // namespace OvidexTesting

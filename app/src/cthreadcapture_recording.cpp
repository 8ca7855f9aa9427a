// Recording of queued frames and playback of recordings. The frame queue
// hands frames over here (recordFrame, a pool task); playback loads a
// recording folder and feeds its frames into the queue at their recorded
// pace (playbackTick, the GUI thread's 16 ms timer).
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProgressDialog>
#include <QScopedValueRollback>
#include <QVector2D>
#include <glog/logging.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "aligned_memory.h"
#include "cthreadcaptureMirova.h"
#include "guimodel.h"
#include "message_box.h"
#include "tick_count.h"

using QX77R4IppOpencl::alignedAlloc;

namespace {

const char* const kDepthSuffix = "_depth.pgm";
// Image bytes of a loaded frame per sample: depth 2, three float images 4 each.
constexpr int64_t kLoadedBytesPerSample = 2 + 3 * 4;

// A recorded frame's place in time: the text before the number in its name,
// then that number (InsertionTime or serial) by value, so "_9990_" comes
// before "_10000_"; the whole name last.
struct RecordedName {
    QString prefix;
    QString number;  // digits without leading zeros
    QString name;

    explicit RecordedName(const QString& fileName) : name(fileName) {
        const QString base = fileName.left(fileName.indexOf(kDepthSuffix));
        int start = base.size();
        while (start > 0 && base[start - 1].isDigit() && base[start - 1].unicode() < 128) --start;
        prefix = base.left(start);
        int first = start;
        while (first < base.size() && base[first] == '0') ++first;
        number = base.mid(first);
    }
    bool operator<(const RecordedName& o) const {
        if (prefix != o.prefix) return prefix < o.prefix;
        if (number.size() != o.number.size()) return number.size() < o.number.size();
        if (number != o.number) return number < o.number;
        return name < o.name;
    }
};

QStringList recordedFramesInOrder(const QDir& folder) {
    std::vector<RecordedName> names;
    for (const QString& f : folder.entryList({QString("*") + kDepthSuffix}, QDir::Files))
        names.emplace_back(f);
    std::sort(names.begin(), names.end());
    QStringList files;
    for (const RecordedName& n : names) files << n.name;
    return files;
}

// A copy of an image in new aligned memory; null when there is none to copy.
template <typename T>
T* copyImage(const T* image, int32_t samples) {
    if (!image) return nullptr;
    const size_t bytes = size_t(samples) * sizeof(T);
    auto* copy = static_cast<T*>(alignedAlloc(bytes, kRecordingAlignment));
    if (copy) std::memcpy(copy, image, bytes);
    return copy;
}

}  // namespace

RecordingSettings recordingSettingsFromModel() {
    const GuiModel* model = GuiModel::instance();
    RecordingSettings s;
    s.dir = model->recordingDir.load();
    s.basename = model->recordingBasename.load();
    s.useTimestamp = model->recordingUseTimestamp.load();
    s.recordIQ = model->recordIQData.load();
    s.exposureMs = model->exposure.load();
    s.confidence = model->confidenceLevel.load();
    s.minDistanceLevel = model->minDistanceLevel.load();
    s.maxDistanceLevel = model->maxDistanceLevel.load();
    return s;
}

void CThreadCaptureMirova::recordFrame(CFrameData* frame) {
    QString failure;
    if (recordFrameFiles(*frame, recordingSettingsFromModel(), &failure) != 0)
        GuiModel::instance()->reportRecordingFailure(failure);
}

namespace {

// The frame's fields from its header; the display settings it holds go to the
// model when they differ.
void applyHeader(const RecordHeader& header, CFrameData& frame) {
    if (!header.recorded) return;
    applyRecordHeader(header, frame);
    GuiModel* model = GuiModel::instance();
    if (header.confidence && *header.confidence != model->confidenceLevel.load())
        model->setConfidenceLevel(*header.confidence);
    if (header.minDistanceLevel && *header.minDistanceLevel != model->minDistanceLevel.load())
        model->setMinDistanceLevel(*header.minDistanceLevel);
    if (header.maxDistanceLevel && *header.maxDistanceLevel != model->maxDistanceLevel.load())
        model->setMaxDistanceLevel(*header.maxDistanceLevel);
}

void releaseImages(CFrameData& frame) {
    QX77R4IppOpencl::alignedFree(std::exchange(frame.depth, nullptr));
    QX77R4IppOpencl::alignedFree(std::exchange(frame.ambient, nullptr));
    QX77R4IppOpencl::alignedFree(std::exchange(frame.amplitude, nullptr));
    QX77R4IppOpencl::alignedFree(std::exchange(frame.confidence, nullptr));
    frame.sampleCount = 0;
    frame.header.clear();
}

}  // namespace

void parseRecordHeader(CFrameData& frame) { applyHeader(parseRecordHeaderText(frame.header.toUtf8()), frame); }

bool loadRecordedFrame(const QString& base, CFrameData& frame) {
    QSize size;
    if (!readRecordedImages(base, frame, &size)) return false;
    const RecordHeader header = parseRecordHeaderText(frame.header.toUtf8());
    // The display lays the samples out by the header's size: a frame that
    // holds fewer samples than that size would never be shown.
    if (header.recorded && header.width > 0 && header.height > 0 &&
        int64_t(header.width) * header.height > frame.sampleCount) {
        LOG(ERROR) << "Cannot read " << (base + kDepthSuffix).toStdString() << ": its header gives the size "
                   << header.width << "x" << header.height << ", more than the " << frame.sampleCount
                   << " samples of its image";
        releaseImages(frame);
        return false;
    }
    GuiModel::instance()->setResolution(QVector2D(float(size.width()), float(size.height())));
    applyHeader(header, frame);
    return true;
}

void CThreadCaptureMirova::playbackTick() {
    // The loading dialog and the message box process events, and so let this
    // timer fire again inside the handler: those ticks do nothing.
    if (inPlaybackTick_) return;
    QScopedValueRollback<bool> inTick(inPlaybackTick_, true);
    if (loadPending_.load())
        loadRecording();
    else
        replayNextFrame();
}

void CThreadCaptureMirova::loadRecording() {
    recording_.clear();
    playbackIndex_ = 0;
    const QString folder = "Records/" + GuiModel::instance()->sourceName.load();
    const QDir dir(folder);
    const QStringList files = recordedFramesInOrder(dir);
    const int total = files.size();
    const auto tell = [](const QString& text) {
        LOG(ERROR) << text.toStdString();
        showModalMessage(text);
    };
    if (total == 0) {
        // Nothing to read: the box alone says so, with no progress behind it.
        tell(QString("No recorded frames (*%1) in %2").arg(kDepthSuffix, folder));
        captureStop();
        loadPending_ = false;
        return;
    }

    QProgressDialog dialog(QString("Reading %1 files, please wait...").arg(total), "Cancel", 0,
                           100);
    setUpProgressDialog(dialog, "File loading");
    dialog.setValue(0);
    QCoreApplication::processEvents();

    float progress = 0.0f;
    int64_t bytes = 0;
    int unreadable = 0;
    bool full = false;
    bool cancelled = false;
    for (const QString& name : files) {
        if (dialog.wasCanceled()) {
            cancelled = true;
            captureStop();
            break;
        }
        const QString base = dir.absolutePath() + "/" + name.left(name.indexOf(kDepthSuffix));
        // Bounded by memory: the depth file's size foretells the frame's.
        const int64_t expected = QFileInfo(base + kDepthSuffix).size() / 2 * kLoadedBytesPerSample;
        if (bytes + expected > playbackMemoryLimit_) {
            full = true;
            break;
        }
        auto frame = std::make_unique<CFrameData>();
        if (loader_(base, *frame)) {
            bytes += int64_t(frame->sampleCount) * kLoadedBytesPerSample;
            recording_.push_back(std::move(frame));
        } else {
            ++unreadable;
        }
        progress += 100.0f / float(total);
        dialog.setValue(int(progress));
    }

    const int loaded = int(recording_.size());
    if (!cancelled && loaded < total) {
        QString text = QString("%1 of %2 recorded frames in %3 were loaded.")
                           .arg(loaded)
                           .arg(total)
                           .arg(folder);
        if (unreadable)
            text += QString(" %1 could not be read (see the log).").arg(unreadable);
        if (full)
            text += QString(" The others do not fit into the %1 MB that a playback may hold.")
                        .arg(playbackMemoryLimit_ >> 20);
        tell(text);
    }

    if (recording_.empty()) {
        if (!cancelled) captureStop();
        loadPending_ = cancelled;
        return;
    }
    scheduleReplay(folder);
    playbackStartTick_ = tickCount64();
    loadPending_ = cancelled;
}

void CThreadCaptureMirova::scheduleReplay(const QString& folder) {
    // Each frame is due its recorded gap after the one before; a gap longer
    // than kMaxReplayGapMs either way (a pause in the recording, a damaged
    // InsertionTime) is played at once, so that playback never stalls on it.
    replayDue_.assign(recording_.size(), 0);
    int longGaps = 0;
    for (size_t i = 1; i < recording_.size(); ++i) {
        const int64_t gap = int64_t(recording_[i]->InsertionTime - recording_[i - 1]->InsertionTime);
        const bool tooLong = gap > kMaxReplayGapMs || gap < -kMaxReplayGapMs;
        longGaps += tooLong;
        replayDue_[i] = replayDue_[i - 1] + (tooLong ? 0 : gap);
    }
    if (longGaps)
        LOG(WARNING) << longGaps << " gaps of more than " << kMaxReplayGapMs
                     << " ms between recorded frames in " << folder.toStdString() << " are played at once";
}

void CThreadCaptureMirova::replayNextFrame() {
    if (recording_.empty()) return;
    if (playbackIndex_ >= recording_.size()) playbackIndex_ = 0;
    const CFrameData& r = *recording_[playbackIndex_];
    const uint64_t now = tickCount64();
    // Signed: a frame recorded before the one before it is due at once.
    if (int64_t(now - playbackStartTick_) < replayDue_[playbackIndex_]) return;

    const int32_t samples = r.sampleCount;
    auto* frame = new CFrameData(copyImage(r.depth, samples), copyImage(r.ambient, samples),
                                 copyImage(r.amplitude, samples), copyImage(r.confidence, samples),
                                 samples);
    if (!frame->depth || !frame->ambient || !frame->amplitude || !frame->confidence) {
        LOG(ERROR) << "No memory to replay a recorded frame of " << samples << " samples";
        delete frame;
        return;
    }
    frame->DurationInMs = r.DurationInMs;
    frame->width = r.width;
    frame->height = r.height;
    frame->imageWidth = r.imageWidth;
    frame->imageHeight = r.imageHeight;
    frame->orientation = r.orientation;
    frame->temperature = r.temperature;
    frame->isZCompensated = r.isZCompensated;
    frame->dmax_mm = r.dmax_mm;
    frame->xCenter = r.xCenter;
    frame->yCenter = r.yCenter;
    frame->focal = r.focal;
    frame->alpha = r.alpha;
    frame->xScale = r.xScale;
    frame->yScale = r.yScale;
    frame->exposure = r.exposure;
    frame->InsertionTime = now;
    pushFrame(frame);

    if (++playbackIndex_ >= recording_.size()) {
        playbackIndex_ = 0;
        playbackStartTick_ = now;
    }
}

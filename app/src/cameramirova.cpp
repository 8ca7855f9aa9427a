#include "cameramirova.h"

#include <glog/logging.h>

#include "cthreadcaptureMirova.h"
#include "guimodel.h"
#include "message_box.h"
#include "scene_processing.h"

const char* const CameraMirova::kStartErrorText =
    "Error ! Cannot start capture... \nPlease check your hardware";

QString CameraMirova::startErrorText(const QString& cause, bool unreached) {
    if (cause.isEmpty()) return kStartErrorText;
    return "Error ! Cannot start capture... \n" + (unreached ? tr("The board could not be reached: %1").arg(cause) : cause);
}

CameraMirova::CameraMirova(SceneProcessing* scene, QObject* parent)
    : QObject(parent), scene_(scene) {
    GuiModel* model = GuiModel::instance();
    connect(model, &GuiModel::IsRangingChanged, this, &CameraMirova::onIsRangingChange,
            Qt::DirectConnection);
    connect(model, &GuiModel::MaxDistanceLevelChanged, this, &CameraMirova::onChangeMaxDistance);
    connect(model, &GuiModel::ResolutionChanged, this, &CameraMirova::onResolutionChanged);
    connect(this, &CameraMirova::StreamingStateUpdateSignal, model,
            &GuiModel::StreamingStateUpdateSlot);
    connect(model, &GuiModel::SaveAsFileSignal, this, &CameraMirova::onSaveAsFile);
}

// The capture object stops its thread before the scene may go.
CameraMirova::~CameraMirova() = default;

void CameraMirova::initCaptureThread() {
    if (capture_) return;
    capture_ = std::make_unique<CThreadCaptureMirova>();
    CThreadCaptureMirova* capture = capture_.get();
    connect(capture, &CThreadCaptureMirova::captureStopped, this, &CameraMirova::ThreadCaptureStop);
    connect(capture, &CThreadCaptureMirova::InitSensorFinished, this,
            &CameraMirova::ThreadInitSensorFinished);
    connect(this, &CameraMirova::stopCaptureThread, capture, &CThreadCaptureMirova::captureStop);
    connect(GuiModel::instance(), &GuiModel::ExposureValueChanged, capture,
            &CThreadCaptureMirova::onChangeExposureValue);
    connect(capture, &CThreadCaptureMirova::updateFrame, this, &CameraMirova::onNewData,
            Qt::DirectConnection);
    connect(this, &CameraMirova::FrameCompleted, capture, &CThreadCaptureMirova::FrameCompletedSlot,
            Qt::DirectConnection);
}

void CameraMirova::onNewData(const CFrameData* frame) {
    if (scene_) scene_->processFrame(frame);
    Q_EMIT FrameCompleted(frame);
}

void CameraMirova::onIsRangingChange() {
    if (!capture_) return;
    // Stopped, and the stop already shown: the thread only frees its queue
    // once the recordings still being written are done. The press is a start,
    // as the window shows it, once the thread has ended (it no longer waits
    // for this thread).
    if (capture_->isRunning() && !capture_->isCaptureRunning() && !capture_->isStarting() &&
        !GuiModel::instance()->streaming.load())
        capture_->wait();
    // A change while the camera is still being brought up (its dialog lets
    // events through) stops that start instead of starting a second one.
    if (capture_->isRunning() || capture_->isStarting()) {
        Q_EMIT stopCaptureThread();
        return;
    }
    // Nothing runs and nothing is wanted: a close under the failed start's
    // box clears the flag that the box still leaves set, and starts nothing.
    if (!GuiModel::instance()->ranging.load()) return;
    if (capture_->captureStart()) {
        capture_->start(QThread::InheritPriority);
        Q_EMIT StreamingStateUpdateSignal(true);
    } else if (capture_->startResult() == CThreadCaptureMirova::START_CANCELLED) {
        Q_EMIT StreamingStateUpdateSignal(false);
        Q_EMIT startCancelled();
    } else {
        showModalMessage(startErrorText(capture_->startFailure().text, capture_->startFailure().unreached));
        Q_EMIT StreamingStateUpdateSignal(false);
    }
}

void CameraMirova::ThreadCaptureStop() {
    // No frame comes any more: a snapshot still waiting for one is never
    // taken, not held over for the next start.
    const QString dropped = scene_ ? scene_->dropSnapshotRequest() : QString();
    if (!dropped.isEmpty()) {
        LOG(ERROR) << "No snapshot " << dropped.toStdString() << " taken: the stream stopped before a frame came";
        Q_EMIT GuiModel::instance()->SnapshotDroppedSignal(dropped);
    }
    Q_EMIT StreamingStateUpdateSignal(false);
}

void CameraMirova::onChangeMaxDistance(int) {}

void CameraMirova::onResolutionChanged(const QVector2D&) {
    if (scene_) scene_->invalidateVertexArray();
}

void CameraMirova::ThreadInitSensorFinished() {}

void CameraMirova::onSaveAsFile(const QString& baseName) {
    if (scene_) scene_->requestSnapshot(baseName);
}

#include "cthreadcaptureMirova.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

#include "aligned_memory.h"
#include "controls.h"
#include "display_priority.h"
#include "error_stack.h"
#include "global_pool.h"
#include "guimodel.h"
#include "hardware_accelerator.h"
#include "process_end.h"
#include "request.h"
#include "tick_count.h"
#include "tof.h"

using QX77R4IppOpencl::alignedFree;
using TofFramework::Request;
using TofFramework::TOF;
namespace Stream = TofFramework::Stream;

namespace {

constexpr int kPlaybackPeriodMs = 16;

// Images of one sample each: depth 2 bytes, the float images 4.
int32_t samplesIn(const Buffer& b, int64_t bytesPerSample) {
    return int32_t(std::min<int64_t>(std::max<int64_t>(b.size, 0) / bytesPerSample, INT32_MAX));
}

// The size the start configured the request's stream of that name with;
// 0 x 0 when the request has no such stream.
Size configuredSize(const Request& request, const std::string& name) {
    for (const auto& [stream, buffers] : request.getBufferMap())
        if (stream && stream->name == name) return stream->config.size;
    return {};
}

// The dialog of work in hand: it stays up until the work has ended and its
// owner destroys it, so the window stays blocked and says why. A cancel (its
// button, Escape or the window system's close; none without a button) only
// asks the work to end: canceled() is the request, and the disabled button
// shows it was taken. QProgressDialog's own cancel() would hide the dialog.
class WorkProgressDialog : public QProgressDialog {
public:
    WorkProgressDialog(const QString& label, const QString& cancelText, int maximum)
        : QProgressDialog(label, QString(), 0, maximum) {
        // QProgressDialog connects them by name: only a disconnect by name undoes it.
        disconnect(this, SIGNAL(canceled()), this, SLOT(cancel()));
        if (cancelText.isEmpty()) return;
        cancelButton_ = new QPushButton(cancelText, this);
        setCancelButton(cancelButton_);
        connect(this, &QProgressDialog::canceled, this, [this] { cancelButton_->setEnabled(false); });
    }
    void reject() override {
        if (cancelButton_ && cancelButton_->isEnabled()) Q_EMIT canceled();
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        reject();
    }

private:
    QPushButton* cancelButton_ = nullptr;
};

void releaseMemory(const Buffer& b) {
    try {
        alignedFree(b.buffer);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Exception while freeing buffer: " << e.what();
    } catch (...) {
        LOG(ERROR) << "Exception while freeing buffer: Unknown exception";
    }
}

}  // namespace

CThreadCaptureMirova::CThreadCaptureMirova(QObject* parent)
    : QThread(parent),
      recorder_([this](CFrameData* frame) { recordFrame(frame); }),
      loader_(loadRecordedFrame) {
    setObjectName("frame-display");  // the thread's name
}

CThreadCaptureMirova::~CThreadCaptureMirova() {
    // No window is left to serve: the stop's work is waited for as it is
    // (it ends within one wait of the board's client).
    mailbox_.close();
    if (playbackTimer_) playbackTimer_->stop();
    board_.wait(board_.post([this] { endLive(); }));
    wait();
    std::lock_guard<std::mutex> ended(runMutex_);
    drainQueue();
    while (recordingTasks_.load() != 0) std::this_thread::yield();
}

void CThreadCaptureMirova::endWithoutTheWindow() {
    stopRequested_ = true;  // seen by a start at its next step
    running_ = false;       // the display's loop ends, and so does playback
    // A thread that waits in exit never returns, and may begin to at any
    // moment, saying nothing to a waiter: each wait looks again every round.
    const uint64_t stopped = board_.post([this] { endLive(); });
    while (!board_.done(stopped) && !waitsInExit(board_.threadId()))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The display's thread may wait until the window has taken an image,
    // which it never will: the hand-over is dropped, which releases it.
    while (!wait(QDeadlineTimer(10)) && !waitsInExit(displayThread_.load()))
        QCoreApplication::removePostedEvents(nullptr, QEvent::MetaCall);
}

// Window-modal with the window as parent: nothing else is asked of the window
// while the work runs, and the dialog is no top-level window of its own that
// would keep the program running once the window has closed.
void CThreadCaptureMirova::setUpProgressDialog(QProgressDialog& dialog, const QString& title) const {
    dialog.setParent(dialogParent_, dialog.windowFlags() & ~Qt::WindowContextHelpButtonHint);
    dialog.setWindowTitle(title);
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
}

void CThreadCaptureMirova::setFrameRecorder(FrameRecorder recorder) {
    recorder_ = std::move(recorder);
}

int CThreadCaptureMirova::queuedFrames() const {
    std::shared_lock<std::shared_mutex> lock(queueLock_);
    return queue_.size();
}

bool CThreadCaptureMirova::captureStart() {
    if (GuiModel::instance()->sourceName.load() != "Live") {
        playback_ = true;
        if (!playbackTimer_) {
            playbackTimer_ = new QTimer(this);
            connect(playbackTimer_, &QTimer::timeout, this, &CThreadCaptureMirova::playbackTick);
        }
        playbackTimer_->start(kPlaybackPeriodMs);
    } else {
        playback_ = false;
        if (startLive() != START_OK) return false;
        lastFrameTick_ = tickCount64();
        framed_ = false;
        streamLost_ = false;  // a loss before the last stop is not this stream's
        if (!streamWatch_) {
            streamWatch_ = new QTimer(this);
            connect(streamWatch_, &QTimer::timeout, this, &CThreadCaptureMirova::watchStream);
        }
        streamWatch_->start(kStreamWatchMs);
    }
    running_ = true;
    loadPending_ = true;
    return true;
}

void CThreadCaptureMirova::captureStop() {
    if (streamWatch_) streamWatch_->stop();
    if (starting_) {
        running_ = false;
        // startLive is inside its dialog's event processing: it gives up at
        // its next step and releases what it took.
        stopRequested_ = true;
        return;
    }
    if (playback_) {
        running_ = false;
        if (playbackTimer_) playbackTimer_->stop();
        return;
    }
    if (stopping_) return;  // one stop at a time; the first one ends it
    stopping_ = true;
    WorkProgressDialog dialog("Stopping live, please wait...", QString(), 0);
    setUpProgressDialog(dialog, "Capture");
    dialog.show();
    board_.waitServingEvents(board_.post([this] { endLive(); }));
    stopping_ = false;
    if (!stopFailure_.text.isEmpty()) {
        LOG(ERROR) << "Live stopped with a failure: " << stopFailure_.text.toStdString();
        Q_EMIT GuiModel::instance()->StopFailedSignal(stopFailure_.text, stopFailure_.unreached);
    }
}

void CThreadCaptureMirova::endLive() {
    // The camera first: once it has stopped no frame comes any more, so the
    // capture thread's last drain frees every frame it queued. The flag is
    // cleared here, not by the caller, so that whoever waits for the capture
    // thread's end (a closing window) sees it while the caller still waits.
    clearStackedErrors();
    if (!cameras_.empty()) cameras_.front()->stop();
    // Why the board did not stop (it stopped answering, or reported an
    // error), before the release logs what else it could not do.
    stopFailure_ = takeStackedCause();
    releaseCamera(false);
    running_ = false;
}

void CThreadCaptureMirova::releaseCamera(bool started) {
    if (started && !cameras_.empty()) cameras_.front()->stop();
    cameras_.clear();
    streamBuffers_.clear();
    streamConfigs_.clear();
    manager_.release();
}

int CThreadCaptureMirova::startLive() {
    WorkProgressDialog dialog("Starting live, please wait...", "Cancel", 100);
    setUpProgressDialog(dialog, "Capture");
    dialog.setAutoReset(false);  // at 100 it still blocks the window until the start has ended
    // Read by the start's work at its next step: it never asks the GUI thread.
    connect(&dialog, &QProgressDialog::canceled, this, [this] { stopRequested_ = true; });

    starting_ = true;
    stopRequested_ = false;
    startFailure_ = {};
    startDialog_ = &dialog;
    dialog.show();
    // What was pending before the start (a STOP pressed already) is seen by its first step.
    QCoreApplication::processEvents();
    int result = START_FAILED;
    board_.waitServingEvents(board_.post([this, &result] { result = bringUp(); }));
    // The steps the start posted are shown while its dialog is still there.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    // A cancel, stop or close handled after the start's last step was not
    // seen by it: what started ends here (the dialog still blocks the window).
    if (stopRequested_ && result == START_OK) board_.waitServingEvents(board_.post([this] { endLive(); }));
    if (stopRequested_) {
        LOG(ERROR) << "Live start cancelled";
        result = START_CANCELLED;
    }
    startDialog_ = nullptr;
    starting_ = false;
    startResult_ = result;
    return result;
}

bool CThreadCaptureMirova::startStep(int value) {
    // Posted, never awaited: the GUI thread may run a close or a stop inside
    // the update (the dialog's setValue processes events), and those wait for
    // this thread. A stop or cancel handled meanwhile is seen at the next step.
    const bool posted = mailbox_.post([this, value] {
        if (startDialog_) startDialog_->setValue(value);
    });
    const bool goOn = posted && !stopRequested_.load();
    if (goOn && startStepHook_) startStepHook_(value);
    return goOn;
}

int CThreadCaptureMirova::bringUp() {
    GuiModel* model = GuiModel::instance();
    clearStackedErrors();
    Request* request = nullptr;
    bool started = false;
    // Every way out but success releases what was taken; what the framework
    // stacked meanwhile tells why.
    auto fail = [&](int result) {
        delete request;
        releaseCamera(started);
        startFailure_ = takeStackedCause();
        return result;
    };
    if (!startStep(10)) return fail(START_CANCELLED);
    if (manager_.init() != 0) {
        LOG(ERROR) << "Failed to initialize";
        return fail(START_FAILED);
    }

    if (!startStep(50)) return fail(START_CANCELLED);
    VLOG(1) << manager_.getTofs().size() << " cameras found";
    std::shared_ptr<TOF> camera = manager_.getTof(kCameraName);
    if (!camera) {
        LOG(ERROR) << "No camera " << kCameraName;
        return fail(START_FAILED);
    }
    cameras_.push_back(camera);

    const std::vector<Stream::StreamProfile> profiles = camera->getStreamProfiles();
    const int32_t profileIndex = model->selectedProfile.load();
    if (profileIndex < 0 || size_t(profileIndex) >= profiles.size()) {
        LOG(ERROR) << "Profile " << profileIndex << " is not offered (" << profiles.size()
                   << " profiles)";
        return fail(START_FAILED);
    }
    {
        Control<bool> iq(CTRL_ID_IQ_OUTPUT, model->recordIQData.load());
        camera->setControls({&iq});
    }
    streamConfigs_ = camera->generateConfiguration(profiles[size_t(profileIndex)]);

    for (Stream::StreamConfig& config : streamConfigs_) {
        if (!config.stream) continue;
        const std::string& name = config.stream->name;
        if (name == "Sensor" || name == "Inphase" || name == "Quadrature") continue;
        const auto found = config.sizes.find(config.getPixelFormat());
        if (found == config.sizes.end() || found->second.empty()) {
            LOG(ERROR) << "Stream " << name << " offers no size for "
                       << config.getPixelFormat().label;
            return fail(START_FAILED);
        }
        const std::vector<Size>& sizes = found->second;
        int32_t index = model->selectedResolution.load();
        if (index < 0 || size_t(index) >= sizes.size()) {
            index = int32_t(sizes.size()) - 1;
            model->selectedResolution = index;
        }
        const Size& size = sizes[size_t(index)];
        if (config.is_downscalable) config.size = size;
        const QVector2D resolution(float(size.width), float(size.height));
        mailbox_.post([resolution] { GuiModel::instance()->setResolution(resolution); });
    }

    if (!startStep(60)) return fail(START_CANCELLED);
    {
        Control<bool> autoExposure(CTRL_ID_AUTO_EXPOSURE, model->autoExposure.load());
        camera->setControls({&autoExposure});
        Control<bool> perPixel(CTRL_ID_PER_PIXEL_CALIBRATION, model->perPixelCalibration.load());
        camera->setControls({&perPixel});
    }
    const std::vector<HardwareAccelerator> accelerators = camera->getHardwareAccelerators();
    const int32_t acceleratorIndex = model->hwAcceleratorIndex.load();
    if (acceleratorIndex < 0 || size_t(acceleratorIndex) >= accelerators.size()) {
        LOG(ERROR) << "Processing device " << acceleratorIndex << " is not offered ("
                   << accelerators.size() << " devices)";
        return fail(START_FAILED);
    }
    camera->setHardwareAccelerator(accelerators[size_t(acceleratorIndex)]);
    if (camera->configure(streamConfigs_) != 0) return fail(START_FAILED);

    if (!startStep(70)) return fail(START_CANCELLED);
    {
        QuillfinDarkCalConfig darkCal;
        darkCal.mode = 1;
        darkCal.leakyness = 7;
        darkCal.pedestal = 64;
        Control<QuillfinDarkCalConfig> control(CTRL_ID_DARK_CALIBRATION, darkCal);
        camera->setControls({&control});
    }
    if (!model->autoExposure.load()) {
        const double exposure = model->exposure.load();
        Control<double> control(CTRL_ID_EXPOSURE, exposure);
        camera->setControls({&control});
        readBackExposure(camera, exposure);
    }

    request = new Request(camera.get());
    if (!startStep(80)) return fail(START_CANCELLED);
    for (const Stream::StreamConfig& config : streamConfigs_) {
        std::vector<Buffer*> buffers;
        if (camera->allocateBuffers(config.stream, &buffers) != 0) {
            // The buffers stay the allocator's: releasing the manager frees them.
            LOG(ERROR) << "Failed to allocate buffers for "
                       << (config.stream ? config.stream->toString() : std::string("null"));
            return fail(START_NO_BUFFERS);
        }
        request->addBuffers(config.stream, buffers);
        streamBuffers_[config.stream] = std::move(buffers);
    }

    if (!startStep(90)) return fail(START_CANCELLED);
    camera->requestReleased().connect(
        this, [this, camera](Request* released) { requeueRequest(camera, released); });
    camera->requestCompleted().connect(this,
                                       [this](Request* completed) { onRequestCompleted(completed); });

    started = true;
    if (camera->start() != 0) {
        LOG(ERROR) << "Failed to start the camera";
        return fail(START_FAILED);
    }
    const int queued = camera->queueRequest(request);
    if (queued != 0) {
        LOG(ERROR) << "Failed to queue the first request: " << queued;
        return fail(START_FAILED);
    }
    request = nullptr;  // the pipeline's now
    if (!startStep(100)) return fail(START_CANCELLED);
    clearStackedErrors();  // what did not stop the start: logged
    return START_OK;
}

bool CThreadCaptureMirova::readBackExposure(const std::shared_ptr<TOF>& camera, double expected) {
    // The camera device answers 0 whether or not it could read the board, and
    // leaves the value when it could not: a value no board gives tells.
    Control<double> readBack(CTRL_ID_EXPOSURE, std::numeric_limits<double>::quiet_NaN());
    if (camera->getControls({&readBack}) != 0 || std::isnan(readBack.value)) {
        LOG(ERROR) << "Failed to get exposure control\n";
        return false;
    }
    if (readBack.value == expected) return true;
    const double value = readBack.value;
    mailbox_.post([value] { GuiModel::instance()->setExposure(value); });
    return true;
}

void CThreadCaptureMirova::requeueRequest(const std::shared_ptr<TOF>& camera, Request* released) {
    auto* next = new Request(camera.get());
    released->copyBuffersTo(next);
    if (camera->queueRequest(next) != 0) {
        LOG(ERROR) << "Failed to queue a request";
        delete next;
    }
}

void CThreadCaptureMirova::onRequestCompleted(Request* request) {
    uint16_t* depth = nullptr;
    float* ambient = nullptr;
    float* amplitude = nullptr;
    float* confidence = nullptr;
    int32_t samples = 0;
    int32_t fewestSamples = INT32_MAX;  // of the float images
    QVector<CSensorBufferData> sensor;
    QVector<float*> inphase, quadrature;
    int32_t iqSamples = INT32_MAX;  // of the smallest in-phase or quadrature buffer
    const Buffer* depthBuffer = nullptr;

    // One image per stream: a further buffer's memory has no place in the frame.
    auto takeFirst = [&](const std::vector<Buffer>& list) -> void* {
        for (size_t i = 1; i < list.size(); ++i) releaseMemory(list[i]);
        return list.empty() ? nullptr : list.front().buffer;
    };
    auto takeFloat = [&](const std::vector<Buffer>& list) {
        if (!list.empty()) fewestSamples = std::min(fewestSamples, samplesIn(list.front(), 4));
        return static_cast<float*>(takeFirst(list));
    };
    for (const auto& [name, list] : request->completed) {
        if (name == "Depth") {
            depth = static_cast<uint16_t*>(takeFirst(list));
            if (!list.empty()) {
                depthBuffer = &list.front();
                samples = samplesIn(list.front(), 2);
            }
        } else if (name == "Amplitude") {
            amplitude = takeFloat(list);
        } else if (name == "Confidence") {
            confidence = takeFloat(list);
        } else if (name == "Ambient") {
            ambient = takeFloat(list);
        } else if (name == "Inphase" || name == "Quadrature") {
            QVector<float*>& target = name == "Inphase" ? inphase : quadrature;
            for (const Buffer& b : list) {
                target.push_back(static_cast<float*>(b.buffer));
                iqSamples = std::min(iqSamples, samplesIn(b, 4));
            }
        } else if (name == "Sensor") {
            for (const Buffer& b : list)
                sensor.push_back({b.buffer, uint64_t(b.offset), uint64_t(b.size)});
        } else {
            for (const Buffer& b : list) releaseMemory(b);
        }
    }
    if (fewestSamples < samples) {
        LOG(ERROR) << "Frame images hold " << fewestSamples << " samples, its depth " << samples
                   << ": " << fewestSamples << " are used";
        samples = fewestSamples;
    }

    auto* frame = new CFrameData(depth, ambient, amplitude, confidence, samples, std::move(sensor),
                                 std::move(inphase), std::move(quadrature));
    frame->isZCompensated = true;
    if (!frame->inphaseBuffers.isEmpty() || !frame->quadratureBuffers.isEmpty())
        frame->iqSampleCount = iqSamples;
    if (depthBuffer && depthBuffer->metadata) {
        const BufferMetadata& m = *depthBuffer->metadata;
        frame->width = int32_t(m.size.width);
        frame->height = int32_t(m.size.height);
        frame->orientation = m.orientation;
        frame->temperature = int32_t(m.temperature);
        frame->dmax_mm = m.dmax_mm;
        frame->xCenter = m.xCenter;
        frame->yCenter = m.yCenter;
        frame->focal = m.focal;
        frame->alpha = m.alpha;
        frame->xScale = m.xScale;
        frame->yScale = m.yScale;
        if (m.exposure) frame->exposure = *m.exposure;
    } else {
        LOG(ERROR) << "Invalid Metadata";
    }
    const Size size = configuredSize(*request, "Depth");
    frame->imageWidth = int32_t(size.width);
    frame->imageHeight = int32_t(size.height);
    pushFrame(frame);
}

void CThreadCaptureMirova::pushFrame(CFrameData* frame) {
    {
        std::lock_guard<std::mutex> lock(rateMutex_);
        const uint64_t now = tickCount64();
        lastFrameTick_ = now;
        framed_ = true;
        ++rateWindowCount_;
        if (now - rateWindowStart_ > kRateWindowMs) {
            rateWindowStart_ = now;
            rate_ = rateWindowCount_ * 1000.0 / double(kRateWindowMs);
            rateWindowCount_ = 0;
        }
        GuiModel::instance()->captureRate = rate_;
    }
    if (!enqueueFrame(frame)) freeFrame(frame);
    wake_.notify_all();
    if (streamLost_.exchange(false)) {
        LOG(INFO) << "Frames again: the live stream is back";
        Q_EMIT GuiModel::instance()->StreamLostChanged(false, QString());
    }
}

void CThreadCaptureMirova::watchStream() {
    if (!running_.load() || playback_ || cameras_.empty()) return;
    const int64_t silent = int64_t(tickCount64() - lastFrameTick_.load());
    if (silent < int64_t(kStreamLostMs)) return;
    const QString cause = captureFailure();
    if (cause.isEmpty() && !framed_.load()) return;
    GuiModel* model = GuiModel::instance();
    if (streamLost_.exchange(true)) {
        if (cause == lostCause_) return;
        lostCause_ = cause;
        Q_EMIT model->StreamLostChanged(true, cause);
        return;
    }
    {
        // The frames before the loss say nothing of those after it.
        std::lock_guard<std::mutex> lock(rateMutex_);
        rateWindowCount_ = 0;
        rate_ = 0;
    }
    lostCause_ = cause;
    LOG(ERROR) << "The live stream is lost: no frame for " << silent << " ms"
               << (cause.isEmpty() ? std::string() : ": " + cause.toStdString());
    model->setFramerate(0, 0);
    Q_EMIT model->StreamLostChanged(true, cause);
}

QString CThreadCaptureMirova::captureFailure() {
    Control<std::string> failure(CTRL_ID_CAPTURE_FAILURE, std::string());
    if (cameras_.front()->getControls({&failure}) != 0) return QString();
    return QString::fromStdString(failure.value);
}

bool CThreadCaptureMirova::enqueueFrame(CFrameData* frame) {
    GuiModel* model = GuiModel::instance();
    QList<CFrameData*> late;
    // Freed once the queue is unlocked, whatever the outcome.
    struct FreeLate {
        QList<CFrameData*>& frames;
        ~FreeLate() {
            for (CFrameData* f : frames) freeFrame(f);
        }
    } freeLate{late};
    std::unique_lock<std::shared_mutex> lock(queueLock_);
    frame->serial = ++serial_;
    skipLateFrames(&late);
    if (queue_.size() > kMaxQueuedFrames) return false;

    frame->DurationInMs = uint32_t(1000 / std::max(1, model->displayFpsLimit.load()));
    frame->setFlags(FRAME_QUEUED);
    frame->InsertionTime = tickCount64();
    int32_t width = std::max(frame->imageWidth, 0);
    int32_t height = std::max(frame->imageHeight, 0);
    // Readers index the images by this size: it must not reach past them.
    if (int64_t(width) * height > frame->sampleCount) {
        const int32_t rows = width > 0 ? frame->sampleCount / width : 0;
        const std::pair<int64_t, int32_t> mismatch(int64_t(width) * height, frame->sampleCount);
        if (mismatch != loggedSizeMismatch_) {
            LOG(ERROR) << "Frame " << frame->serial << ": image size " << width << "x" << height
                       << " exceeds its " << frame->sampleCount << " samples: " << rows
                       << " rows are used";
            loggedSizeMismatch_ = mismatch;
        }
        height = rows;
    }
    frame->imageWidth = width;
    frame->imageHeight = height;
    queue_.append(frame);

    if (model->countDownRecordingFrames()) {
        frame->setFlags(FRAME_RECORD_REQUESTED);
        ++recordingTasks_;
        const auto ended = [this, frame] {
            frame->setFlags(FRAME_RECORDED);
            wake_.notify_all();
            --recordingTasks_;  // last touch of this object
        };
        startOnGlobalPool(
            [this, frame, ended] {
                recorder_(frame);
                ended();
            },
            ended);
    }
    return true;
}

void CThreadCaptureMirova::run() {
    // Held while the thread uses this object: the destructor takes it after
    // QThread::wait, so its end is ordered before everything that follows.
    std::lock_guard<std::mutex> running(runMutex_);
    displayThread_ = std::this_thread::get_id();
    lowerToDisplayPriority();
    do {
        Q_EMIT InitSensorFinished();
        while (running_.load()) {
            std::unique_lock<std::mutex> lock(loopMutex_);
            if (!displayNextFrame()) wake_.wait_for(lock, std::chrono::milliseconds(1));
        }
        Q_EMIT captureStopped();
        drainQueue();
    } while (running_.load());
}

const CFrameData* CThreadCaptureMirova::displayNextFrame() {
    purgeShownFrames();
    CFrameData* frame = nextFrameToShow();
    if (!frame) return nullptr;
    frame->displayStartTick = tickCount64();
    frame->setFlags(FRAME_DISPLAY_STARTED);
    Q_EMIT updateFrame(frame);
    return frame;
}

void CThreadCaptureMirova::drainQueue() {
    std::unique_lock<std::mutex> loop(loopMutex_);
    for (;;) {
        QList<CFrameData*> done;
        bool recording = false;
        {
            std::unique_lock<std::shared_mutex> lock(queueLock_);
            for (auto it = queue_.begin(); it != queue_.end();) {
                CFrameData* frame = *it;
                if (frame->hasFlags(FRAME_RECORD_REQUESTED) && !frame->hasFlags(FRAME_RECORDED)) {
                    recording = true;
                    ++it;
                } else {
                    done.append(frame);
                    it = queue_.erase(it);
                }
            }
        }
        for (CFrameData* frame : done) freeFrame(frame);
        if (!recording) return;
        // Frames still being written are freed once their task has finished.
        wake_.wait_for(loop, std::chrono::milliseconds(5));
    }
}

CFrameData* CThreadCaptureMirova::nextFrameToShow() {
    std::shared_lock<std::shared_mutex> lock(queueLock_);
    if (queue_.isEmpty()) return nullptr;
    const uint64_t now = tickCount64();

    // The display holds the frame it was given last until its time is over.
    CFrameData* lastShown = nullptr;
    for (CFrameData* frame : queue_)
        if (frame->hasFlags(FRAME_DISPLAY_STARTED)) lastShown = frame;
    if (lastShown && lastShown->hasFlags(FRAME_SHOWN)) {
        const int64_t latency = latency_.load();
        if (int64_t(lastShown->displayStartTick + lastShown->DurationInMs) >= int64_t(now) + latency)
            return nullptr;
    }
    // Done goes to the head only: a shown frame behind a head that is still
    // being recorded waits its turn.
    if (queue_.front()->hasFlags(FRAME_SHOWN)) queue_.front()->setFlags(FRAME_DONE);

    for (CFrameData* frame : queue_) {
        if (!frame->hasFlags(FRAME_QUEUED)) continue;
        if (frame->InsertionTime + frame->DurationInMs + kLateMs < now) {
            frame->setFlags(FRAME_SKIPPED);
            frame->clearFlags(FRAME_QUEUED);
            continue;
        }
        frame->clearFlags(FRAME_QUEUED);
        return frame;
    }
    return nullptr;
}

// The frames that wait too late for the display are skipped as the capture
// thread would skip them, but by the producer: when the display falls behind
// (the processor is short, or it draws below the processing's priority) the
// queue stays as short as the drop rule keeps it, and no frame is refused.
// Under the queue lock for writing: no frame taken here has been handed out.
void CThreadCaptureMirova::skipLateFrames(QList<CFrameData*>* late) {
    const uint64_t now = tickCount64();
    for (auto it = queue_.begin(); it != queue_.end();) {
        CFrameData* frame = *it;
        const bool waiting = frame->hasFlags(FRAME_QUEUED);
        const bool recording = frame->hasFlags(FRAME_RECORD_REQUESTED) && !frame->hasFlags(FRAME_RECORDED);
        if (waiting && !recording && frame->InsertionTime + frame->DurationInMs + kLateMs < now) {
            frame->clearFlags(FRAME_QUEUED);
            frame->setFlags(FRAME_SKIPPED);
            late->append(frame);
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
}

void CThreadCaptureMirova::FrameCompletedSlot(const CFrameData* pFrame) {
    auto* frame = const_cast<CFrameData*>(pFrame);  // only its atomic state word changes
    frame->setFlags(FRAME_SHOWN);
    const int64_t shown = int64_t(tickCount64() - frame->displayStartTick);
    latency_ = int32_t((shown + latency_.load()) / 2);
}

void CThreadCaptureMirova::purgeShownFrames() {
    QList<CFrameData*> purged;
    {
        std::unique_lock<std::shared_mutex> lock(queueLock_);
        for (auto it = queue_.begin(); it != queue_.end();) {
            if ((*it)->isPurgeable()) {
                purged.append(*it);
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (CFrameData* frame : purged) freeFrame(frame);
}

void CThreadCaptureMirova::freeFrame(CFrameData* frame) { delete frame; }

void CThreadCaptureMirova::onChangeExposureValue(double aValue) {
    if (!running_.load() || GuiModel::instance()->autoExposure.load() || playback_) return;
    // Only the newest value waits for the board: a spin box dragged while
    // the board is busy leaves one job, and a stop waits behind no more.
    {
        std::lock_guard<std::mutex> lock(exposureMutex_);
        const bool queued = pendingExposure_.has_value();
        pendingExposure_ = aValue;
        if (queued) return;
    }
    // After the start's work and before the stop's, on the board's thread.
    board_.post([this] { sendPendingExposure(); });
}

void CThreadCaptureMirova::sendPendingExposure() {
    double value = 0;
    {
        std::lock_guard<std::mutex> lock(exposureMutex_);
        if (!pendingExposure_) return;
        value = *std::exchange(pendingExposure_, std::nullopt);
    }
    if (cameras_.empty()) return;
    const std::shared_ptr<TOF>& camera = cameras_.front();
    Control<double> control(CTRL_ID_EXPOSURE, value);
    camera->setControls({&control});
    // A newer value is on its way: what the device makes of it is read back then.
    {
        std::lock_guard<std::mutex> lock(exposureMutex_);
        if (pendingExposure_) return;
    }
    // The model keeps the value asked for; the window says whether the board gave it back.
    StackedCause unconfirmed;
    const bool answered = readBackExposure(camera, value);
    if (!answered) unconfirmed = takeStackedCause();
    mailbox_.post([answered, unconfirmed] {
        Q_EMIT GuiModel::instance()->ExposureUnconfirmedChanged(!answered, unconfirmed.text, unconfirmed.unreached);
    });
}

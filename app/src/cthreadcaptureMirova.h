// The bridge between the camera framework and the display: starts and stops
// the live camera, turns completed requests into frames, keeps them in a
// bounded queue and paces them to the display on its own thread.
#pragma once

#include <QList>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board_worker.h"
#include "cframedata.h"
#include "error_stack.h"
#include "global_pool.h"
#include "recording_files.h"
#include "sigslot.h"
#include "stream.h"
#include "tof_manager.h"

class QProgressDialog;
class QTimer;
class Buffer;

namespace TofFramework {
class Request;
class TOF;
}  // namespace TofFramework

// The camera the program streams from (and hardware detection lists).
inline constexpr const char* kCameraName = "QX77R4";

// One object per process. GUI thread: start, stop, exposure, playback; what
// they ask of the board runs on the board's own thread (BoardWorker) while the
// GUI thread keeps serving events. Framework thread: completed requests become
// frames (pushFrame). Capture thread (run): hands one frame at a time to the
// display.
class CThreadCaptureMirova : public QThread, public sigslot::has_slots {
    Q_OBJECT

public:
    // startLive results.
    enum StartResult { START_OK = 0, START_CANCELLED = 1, START_NO_BUFFERS = 2, START_FAILED = 3 };
    // More frames than this waiting in the queue: a new one is refused.
    static constexpr int kMaxQueuedFrames = 200;
    // A queued frame this late past its display time is skipped.
    static constexpr uint64_t kLateMs = 200;
    // The capture rate is measured over windows of this length.
    static constexpr uint64_t kRateWindowMs = 5000;
    // No frame for this long while live: the stream is lost.
    static constexpr uint64_t kStreamLostMs = 3000;
    // How often the live stream is looked at (GUI thread).
    static constexpr int kStreamWatchMs = 500;
    // Image memory a loaded recording may take (about 300 frames of 600 x 804);
    // the frames of a longer recording past it are not loaded.
    static constexpr int64_t kPlaybackMemoryLimit = int64_t(2) << 30;
    // Longest wait between two replayed frames: a longer recorded gap plays at once.
    static constexpr int64_t kMaxReplayGapMs = 5000;

    explicit CThreadCaptureMirova(QObject* parent = nullptr);
    // Stops a running capture, waits for the thread and frees every frame.
    ~CThreadCaptureMirova() override;

    // Brings the camera up on the board's thread under a progress dialog
    // (GUI thread; returns once the camera is up or released again). A stop,
    // a cancel or a close that arrives at any moment of it, after its last
    // step too, ends what started: START_CANCELLED.
    int startLive();
    // What the close's stop does, when the process ends without the close:
    // a start in progress given up, the camera stopped and released, the
    // display's thread ended once what it records is written. Without a
    // dialog, and serving no event: what the display's thread hands to the
    // window's thread meanwhile is dropped. GUI thread. The board's or the
    // display's thread, once it waits in exit (at any moment), is not waited
    // for, nor is what it would do.
    void endWithoutTheWindow();
    // The last startLive's result.
    int startResult() const { return startResult_; }
    // Why the last startLive failed: the first error text the framework
    // stacked meanwhile (none when it stacked none, or after a success).
    const StackedCause& startFailure() const { return startFailure_; }
    // The window that the start, stop and loading dialogs block while they
    // show (none: they block nothing). GUI thread.
    void setDialogParent(QWidget* window) { dialogParent_ = window; }
    // Called on the board's thread each time the start has posted a step
    // (10, 50, ... 100) and goes on (tests: a stop at a given moment). Set while idle.
    using StartStepHook = std::function<void(int step)>;
    void setStartStepHook(StartStepHook hook) { startStepHook_ = std::move(hook); }
    // A completed request of the running camera (framework thread): its
    // output images go, by pointer, into a new frame.
    void onRequestCompleted(TofFramework::Request* request);
    // Counts the frame in the capture rate, queues it (or frees it when the
    // queue refuses it) and wakes the capture thread. The frame is taken over.
    void pushFrame(CFrameData* frame);
    // One look at the live stream (GUI thread; a timer calls it while live).
    // No frame for kStreamLostMs on the program's tick (before the first
    // frame of a start, while the processing warms up, only when the
    // camera's grabs fail too): the capture and display rates fall to 0 and
    // the model's StreamLostChanged(true) says why the grabs fail (said
    // again when that changes). The next frame announces (false).
    void watchStream();
    bool isStreamLost() const { return streamLost_.load(); }
    // Numbers and stamps the frame and appends it; false, with the frame
    // untouched but for its serial, when the queue is full.
    bool enqueueFrame(CFrameData* frame);
    // One pass of the capture thread: purge, then hand the next frame due to
    // the display (updateFrame). The frame handed out, or null.
    const CFrameData* displayNextFrame();
    // The frame to hand to the display now, or null (capture thread).
    CFrameData* nextFrameToShow();
    // Frees every frame that is shown or skipped and no longer recorded.
    void purgeShownFrames();
    // Takes out the waiting frames that are too late to be shown and not
    // being recorded (queue lock held for writing).
    void skipLateFrames(QList<CFrameData*>* late);
    static void freeFrame(CFrameData* frame);

    // Writes the frame's component files (a global thread-pool task; the
    // queue marks the frame recorded once it returns).
    void recordFrame(CFrameData* frame);
    // Replaces recordFrame as the recording task (tests). Set while idle.
    using FrameRecorder = std::function<void(CFrameData*)>;
    void setFrameRecorder(FrameRecorder recorder);

    // Replaces loadRecordedFrame in playback's loading (tests). Set while idle.
    using FrameLoader = std::function<bool(const QString& base, CFrameData& frame)>;
    void setFrameLoader(FrameLoader loader) { loader_ = std::move(loader); }

    // Replaces kPlaybackMemoryLimit (tests). GUI thread.
    void setPlaybackMemoryLimit(int64_t bytes) { playbackMemoryLimit_ = bytes; }
    // Frames of the loaded recording. GUI thread.
    int loadedFrames() const { return int(recording_.size()); }

    bool isCaptureRunning() const { return running_.load(); }
    // startLive is bringing the camera up (its dialog processes events).
    bool isStarting() const { return starting_; }
    // Work for the board is waiting or running (a start, a stop, a control).
    bool isBoardBusy() const { return !board_.idle(); }
    bool isPlayback() const { return playback_; }
    int queuedFrames() const;
    int displayLatency() const { return latency_.load(); }

public slots:
    void FrameCompletedSlot(const CFrameData* pFrame);
    void captureStop();
    bool captureStart();
    void onChangeExposureValue(double aValue);
    // Recording playback, one step per 16 ms timer tick.
    void playbackTick();

signals:
    void updateFrame(const CFrameData* pFrameData);
    void captureStopped();
    void InitSensorFinished();

protected:
    void run() override;

private:
    // The released request's buffers, lent again in a new request.
    void requeueRequest(const std::shared_ptr<TofFramework::TOF>& camera,
                        TofFramework::Request* released);
    // The stop's work on the board's thread: the camera released, then the
    // capture thread told to end.
    void endLive();
    // startLive's work on the board's thread: a startLive result.
    int bringUp();
    // On the board's thread: posts the start's step to its dialog (never
    // waiting for the GUI thread). False when the start is to end (a stop,
    // a close or the dialog's cancel has set stopRequested_).
    bool startStep(int value);
    // Stops the camera when it was started and releases it and the manager
    // (board's thread).
    void releaseCamera(bool started);
    // Frees every queued frame, once its recording has finished.
    void drainQueue();
    // Exposure read back from the camera into the model when it differs
    // (board's thread; the model is set on the GUI thread). False when the
    // camera could not read it: the model keeps its value.
    bool readBackExposure(const std::shared_ptr<TofFramework::TOF>& camera, double expected);
    // The newest exposure asked for while live, to the camera (board's thread).
    void sendPendingExposure();
    // The start's, the stop's and the loading's dialog: blocks the window
    // while the work it shows runs.
    void setUpProgressDialog(QProgressDialog& dialog, const QString& title) const;
    // Why the camera's grabs fail now ("" when it does not say). GUI thread.
    QString captureFailure();
    // Playback steps of playbackTick: load the source's recording, or replay
    // its next frame when that frame's time has come.
    void loadRecording();
    void replayNextFrame();
    // When each loaded frame is due, from the recorded gaps (replayDue_).
    void scheduleReplay(const QString& folder);

    std::atomic<bool> playback_{false};
    QList<CFrameData*> queue_;  // oldest first, owned
    // std locks rather than Qt's, whose Linux futexes ThreadSanitizer cannot see.
    mutable std::shared_mutex queueLock_;
    std::condition_variable wake_;
    std::mutex loopMutex_;
    std::mutex runMutex_;  // held by run()
    std::atomic<std::thread::id> displayThread_{};  // run()'s

    // Playback: a recording is to be loaded at the next tick; the 16 ms timer.
    std::atomic<bool> loadPending_{false};
    QTimer* playbackTimer_ = nullptr;
    // The loaded recording in time order, when each frame is due after the
    // loop's start (ms), and where its replay stands (GUI thread).
    std::vector<std::unique_ptr<CFrameData>> recording_;
    std::vector<int64_t> replayDue_;
    size_t playbackIndex_ = 0;
    uint64_t playbackStartTick_ = 0;
    int64_t playbackMemoryLimit_ = kPlaybackMemoryLimit;
    // playbackTick is running: its dialogs let the timer fire again inside it.
    bool inPlaybackTick_ = false;

    std::atomic<int32_t> latency_{0};  // running mean of the display time, ms

    // The live stream's watch: the tick of the last frame (or of the start),
    // whether a frame came since the start, whether the stream is lost and
    // the cause said (GUI thread), the timer.
    std::atomic<uint64_t> lastFrameTick_{0};
    std::atomic<bool> framed_{false};
    std::atomic<bool> streamLost_{false};
    QString lostCause_;
    QTimer* streamWatch_ = nullptr;

    TofFramework::TofManager manager_;
    std::vector<std::shared_ptr<TofFramework::TOF>> cameras_;
    std::map<TofFramework::Stream::Stream*, std::vector<Buffer*>> streamBuffers_;
    std::vector<TofFramework::Stream::StreamConfig> streamConfigs_;

    std::atomic<bool> running_{false};
    std::atomic<int32_t> serial_{0};
    bool starting_ = false;  // GUI thread only
    bool stopping_ = false;  // GUI thread only
    StackedCause startFailure_;  // written by the start's work, read once it has run
    StackedCause stopFailure_;   // written by the stop's work, read once it has run
    std::atomic<bool> stopRequested_{false};  // a stop, close or cancel arrived while starting
    // The exposure waiting to be sent; set while its job is queued.
    std::mutex exposureMutex_;
    std::optional<double> pendingExposure_;
    QProgressDialog* startDialog_ = nullptr;  // while starting (GUI thread)
    int startResult_ = START_OK;     // of the last startLive
    QPointer<QWidget> dialogParent_;  // of the progress dialogs
    StartStepHook startStepHook_;

    std::mutex rateMutex_;  // the capture-rate window
    uint64_t rateWindowStart_ = 0;
    int32_t rateWindowCount_ = 0;
    double rate_ = -1.0;

    // Image area and samples of the last size mismatch logged (queue lock held).
    std::pair<int64_t, int32_t> loggedSizeMismatch_{-1, -1};

    FrameRecorder recorder_;
    FrameLoader loader_;
    std::atomic<int> recordingTasks_{0};

    // Calls from the board's thread into the GUI thread (the model, the dialog).
    Mailbox mailbox_{this};
    // Last: its thread ends before the camera and the manager go.
    BoardWorker board_;
};

// Playback's reading of recordings (GUI thread).
// The recording settings and header values of the model now.
RecordingSettings recordingSettingsFromModel();
// Reads the recorded frame <base>_depth.pgm and its three float images into
// the empty frame, sets the model's resolution to its size and takes its
// header (parseRecordHeader). False, logged, when a file is refused.
bool loadRecordedFrame(const QString& base, CFrameData& frame);
// The frame's timing and metadata from its header text; the confidence
// threshold and the distance levels it holds go to the model when they differ.
void parseRecordHeader(CFrameData& frame);

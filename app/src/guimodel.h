// The application model: display, capture and recording state of the program
// and the user's persisted settings, announced through Qt signals.
#pragma once

#include <QColor>
#include <QImage>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVector2D>
#include <QVector>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

// Commands of the view-animation control, kept by the model and carried by
// ViewPresetStateChangedSignal.
enum view_preset_state_t : int32_t {
    VIEW_PRESET_RECORD = 0,
    VIEW_PRESET_PLAY = 1,
    VIEW_PRESET_PAUSE = 2,
    VIEW_PRESET_STOP = 3,
};
Q_DECLARE_METATYPE(view_preset_state_t)

// A value that several threads share and that no atomic can hold (texts,
// colours, vectors): copied in and out under its own lock. Same load/store
// interface as std::atomic, so users need not care which of the two a value is.
template <typename T>
class Locked {
public:
    explicit Locked(T value = T()) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    T load() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    void store(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(value);
    }

private:
    // A std lock, not Qt's: ThreadSanitizer sees what it orders.
    mutable std::mutex mutex_;
    T value_;
};

// The process-wide singleton. The GUI thread, the capture thread and the
// framework's completion thread all read and write it: numbers and flags are
// atomic, the other values locked. Where a setter exists, write through it so
// that the change is announced; other values are read and written directly.
//
// Distances are metres, or fixed-point levels 0..32768:
// metres = level * 2^-15 * fullScaleDepth.
class GuiModel : public QObject {
    Q_OBJECT

public:
    // The stream profile taken when ui/selectedProfile is missing or names
    // none of the camera's (2F mid range high fps).
    static constexpr int32_t kDefaultProfile = 2;

    static GuiModel* instance();

    // Built-in defaults of the values that are not settings, then loadSettings().
    void initDefaults();
    // Reads every setting from the store (ui/autoExpo excepted: automatic
    // exposure is off at every start). Missing keys take their defaults.
    void loadSettings();
    // Factory values of every setting; emits nothing.
    void resetSettings();
    // Writes every setting to the store; never through a link in the place
    // of its file (refused, logged). IfChanged: only when a value differs
    // from what this process last wrote (a close saves before it stops the
    // capture, and again only when stopping changed a value). False when
    // they could not be written.
    enum class Save { Always, IfChanged };
    bool saveSettings(Save when = Save::Always);
    // Logs what loading the settings said before logging was set up (the
    // first load, in static initialisation, reaches standard error only):
    // called once the log is there.
    static void logEarlySettingsMessages();
    // Emits the state a freshly built window shows: resolution, rates,
    // temperature, frequency, gradient distances, confidence, minimum level,
    // depth scale and offset.
    void announceState();

    void setResolution(const QVector2D& resolution);
    void setFramerate(double captureRate, double displayRate);
    void setExposure(double milliseconds);
    void setDotSize(int size);
    void setConfidenceLevel(double level);
    void setViewPresetState(view_preset_state_t state);
    void setMinDistanceLevel(int level);
    void setMaxDistanceLevel(int level);
    // Also puts the maximum level back to 32768.
    void setFullScaleDepth(float metres);
    // Emits (start, far gradient distance, colour start, colour end, counts).
    void setBinChartResults(double start, double end, double colorStart, double colorEnd,
                            const QVector<int>& counts);
    // Emits IsRangingChanged only when the flag changes.
    void setRanging(bool on);
    // 0 none, -1 until stopped, n > 0 frames left; 0 announces the end of recording.
    void setRecordingFrames(int count);
    // For each queued frame: whether to record it, counting the frames left
    // down in one atomic step, so a stop (count set to 0) from another thread
    // is never overwritten. Reaching 0 announces the end of recording.
    bool countDownRecordingFrames();
    // A frame could not be recorded (any thread): the recording stops, and
    // the first failure since the recording started is announced
    // (RecordingFailedSignal), the frames still being written add nothing.
    void reportRecordingFailure(const QString& message);

public slots:
    void ToogleRanging();
    // The capture really started or stopped: streaming and ranging follow it.
    void StreamingStateUpdateSlot(bool on);

signals:
    void StreamingStatusUpdate(bool on);
    void ResolutionChanged(const QVector2D& resolution);
    void FramerateChanged(double captureRate, double displayRate);
    void TemperatureChanged(double temperature);
    void FrequenciesChanged(double frequency);
    void GradientFarDistanceChanged(double metres);
    void GradientMidDistanceChanged(double metres);
    void GradientNearDistanceChanged(double metres);
    void BinChartResultsChanged(double start, double end, double colorStart, double colorEnd,
                                const QVector<int>& counts);
    void ConfidenceLevelChanged(double level);
    void MaxDistanceLevelChanged(int level);
    void MinDistanceLevelChanged(int level);
    void StartColorSliderChanged(int value);
    void StopColorSliderChanged(int value);
    void IsRangingChanged();
    void DepthScaleChangedSignal(double scale);
    void DepthOffsetChangedSignal(double offset);
    void Update2DViewSignal(const QImage& image);
    void UpdateDepthViewSignal(const QImage& image);
    void RecordingChangedSignal(bool recording);
    void ViewPresetStateChangedSignal(view_preset_state_t state);
    void ExposureValueChanged(double milliseconds);
    void DotSizeChanged(int size);
    void SaveAsFileSignal(const QString& baseName);
    // The snapshot of that base name could not be written (for the status
    // bar): its first file that failed, and why. None of its files is left.
    void SnapshotFailedSignal(const QString& baseName, const QString& path, const QString& reason);
    // The snapshot of that base name was asked for, but the stream stopped
    // before a frame came to take it: nothing was written.
    void SnapshotDroppedSignal(const QString& baseName);
    // A recording stopped because a frame could not be written: why.
    void RecordingFailedSignal(const QString& message);
    // Live stopped, but not all of it reached the board: why, and whether
    // the board did not answer (else it reported the failure).
    void StopFailedSignal(const QString& cause, bool unreached);
    // The live stream has given no frame for a while (lost, with why the
    // camera's grabs fail, "" when it does not say), or gives frames again.
    void StreamLostChanged(bool lost, const QString& cause);
    // The exposure sent while live could not be read back from the board
    // (the model kept its value): why, and whether the board did not answer;
    // or it was read back again.
    void ExposureUnconfirmedChanged(bool unconfirmed, const QString& cause, bool unreached);

public:
    // State. Settings name their key.
    Locked<QVector2D> resolution;
    std::atomic<bool> ranging{false};    // capture wanted
    std::atomic<bool> streaming{false};  // capture really running
    std::atomic<double> captureRate{0}, displayRate{0};
    std::atomic<double> temperature{0}, frequency{0};
    std::atomic<double> gradientFarDistance{0};   // ui/gradientFarDistance
    std::atomic<double> gradientMidDistance{0};   // ui/gradientMidDistance
    std::atomic<double> gradientNearDistance{0};  // ui/gradientMinistance
    std::atomic<double> startDistance{0};         // ui/startDistance (histogram)
    std::atomic<double> endDistance{0};           // ui/endDistance
    std::atomic<float> fullScaleDepth{0};         // ui/fullScaleDepthInMeters
    Locked<QVector<int>> histogramCounts;
    std::atomic<double> confidenceLevel{0};       // ui/minRequiredConfidenceLevel
    std::atomic<int32_t> minDistanceLevel{0};     // ui/minDistanceLevel
    std::atomic<int32_t> maxDistanceLevel{0};     // ui/maxDistanceLevel
    std::atomic<double> minColorLevel{0};         // ui/minColorLevel
    std::atomic<double> maxColorLevel{0};         // ui/maxColorLevel
    std::atomic<bool> autoScaleRequested{false};
    Locked<QString> sourceName;                   // "Live" or a recording folder
    std::atomic<double> depthZoomFactor{0};       // ui/depthZoomFactor
    std::atomic<double> depthOffsetFactor{0};     // ui/depthOffsetFactor
    std::atomic<double> dotSize{0};               // ui/dotSize
    std::atomic<bool> compensation{false};        // ui/compensation
    std::atomic<bool> autoExposure{false};        // ui/autoExpo (written, never read)
    std::atomic<bool> perPixelCalibration{false}; // ui/perPixelCal
    std::atomic<bool> depthWindow{false};
    std::atomic<int32_t> autoScaleThreshold{0};   // ui/autoScaleThreshold
    Locked<QColor> backgroundColor;               // ui/backgroundColor
    std::atomic<double> histogramResolution{0};   // ui/histogramResolution (bin width, m)
    std::atomic<bool> ambientMapping{false};      // ui/doAmbientMapping
    std::atomic<float> ambientGain{0};            // ui/ambientGain
    std::atomic<bool> grayMapping{false};         // ui/doGrayMapping
    std::atomic<int32_t> selected2DView{0};       // ui/selected2DView
    std::atomic<int32_t> selectedProfile{0};      // ui/selectedProfile
    std::atomic<int32_t> selectedResolution{0};   // ui/selectedResolution
    std::atomic<int32_t> hwAcceleratorIndex{0};   // ui/hwAcceleratorIndex
    std::atomic<int32_t> recordingFrames{0};      // frames to record: see setRecordingFrames
    std::atomic<view_preset_state_t> viewPresetState{VIEW_PRESET_STOP};
    Locked<QString> recordingDir;                 // rec/recordingDir
    Locked<QString> recordingBasename;            // rec/recordingBasename
    Locked<QString> snapshotDir;                  // rec/snapshotDir
    Locked<QString> snapshotBasename;             // rec/snapshotBasename
    std::atomic<bool> recordingUseTimestamp{false};  // rec/recordingUseTimestamp
    std::atomic<bool> snapshotAutoNumbering{false};  // rec/snapshotAutoNumbering
    std::atomic<bool> snapshotUseIndexing{false};    // rec/snapshotUseIndexing
    std::atomic<int32_t> snapshotIndex{0};           // rec/snapshotIndex
    std::atomic<bool> snapshotSaveData{false};       // rec/snapshotSaveData
    std::atomic<bool> recordIQData{false};           // rec/recordIQData
    std::atomic<bool> recordSensorData{false};       // rec/recordSensorData
    std::atomic<double> exposure{0};              // ui/exposureValue (ms)
    std::atomic<int32_t> displayFpsLimit{0};      // ui/displayFpsLimit (at least 1)
    std::atomic<int32_t> boardRotation{0};        // ui/boardRotation
    std::atomic<bool> sceneChanged{true};         // set by new frames and view input, cleared by paint
    Locked<QVector<QStringList>> resolutionLists; // resolution texts per listed profile
    Locked<QString> animationFileName;
    std::atomic<bool> showCross{false};           // ui/showCross
    std::atomic<bool> mirrorView{false};          // ui/mirrorView
    std::atomic<bool> dotAutoZoom{false};         // ui/dotAutoZoom
    std::atomic<double> dotAutoZoomCeil{0};       // ui/dotAutoZoomCeil
    std::atomic<double> dotAutoZoomFactor{0};     // ui/dotAutoZoomFactor

private:
    GuiModel();
    // Set by the first failure of a recording, cleared when one starts.
    std::atomic<bool> recordingFailureReported_{false};
    Locked<QVariantList> saved_;  // the values last written to the store, in the table's order
    // Far distance from a maximum level and the announcements that follow.
    void applyMaxDistanceLevel(int level);
};

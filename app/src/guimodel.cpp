#include "guimodel.h"

#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <glog/logging.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "regular_file.h"
#include "stream.h"

namespace {

constexpr double kLevelToFraction = 1.0 / 32768.0;
constexpr int kFullScaleLevel = 32768;
constexpr double kMinimumGradientDistance = 0.01;

// Messages of the settings' load. The first load runs in static
// initialisation, before logging is set up: what it says then reaches
// standard error only, and is kept to go into the log once there is one.
std::mutex earlyMessagesMutex;
std::vector<std::string>& earlyMessages() {
    static std::vector<std::string> messages;
    return messages;
}

void loadError(const std::string& text) {
    LOG(ERROR) << text;
    if (google::IsGoogleLoggingInitialized()) return;
    std::lock_guard<std::mutex> lock(earlyMessagesMutex);
    earlyMessages().push_back(text);
}

// A gradient distance never goes below 1 cm.
double gradientDistance(int level, float fullScale) {
    return std::max(level * kLevelToFraction * double(fullScale), kMinimumGradientDistance);
}

// Conversion of one stored value to the model's type; nothing when the stored
// value is not of that type.
template <typename T>
std::optional<T> fromStore(const QVariant& v);

template <>
std::optional<bool> fromStore<bool>(const QVariant& v) {
    if (v.userType() == QMetaType::Bool) return v.toBool();
    const QString text = v.toString().trimmed().toLower();
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0") return false;
    return std::nullopt;
}

template <>
std::optional<int32_t> fromStore<int32_t>(const QVariant& v) {
    bool ok = false;
    const int value = v.toInt(&ok);
    return ok ? std::optional<int32_t>(value) : std::nullopt;
}

template <>
std::optional<double> fromStore<double>(const QVariant& v) {
    bool ok = false;
    const double value = v.toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

// Held as 32-bit float, read as double.
template <>
std::optional<float> fromStore<float>(const QVariant& v) {
    const auto value = fromStore<double>(v);
    return value ? std::optional<float>(float(*value)) : std::nullopt;
}

template <>
std::optional<QString> fromStore<QString>(const QVariant& v) {
    return v.toString();
}

// A colour is read back through its text; a text that names no colour gives
// the invalid colour (shown black).
template <>
std::optional<QColor> fromStore<QColor>(const QVariant& v) {
    return QColor(v.toString());
}

// The values a number of the store may take; a value outside (NaN and the
// infinities too) is replaced by the key's default.
template <typename T>
struct Range {
    T low, high;
};

// Empty when the value may be taken, else what is wrong with it.
template <typename T>
std::string outOfRange(const T& value, const std::optional<Range<T>>& range) {
    if constexpr (std::is_arithmetic_v<T>) {
        if (!std::isfinite(double(value))) return "not a finite number";
        if (!range || (value >= range->low && value <= range->high)) return {};
        const std::string high = QString::number(range->high).toStdString();
        if (range->low == std::numeric_limits<T>::lowest()) return "more than " + high;
        return "outside " + QString::number(range->low).toStdString() + " to " + high;
    }
    return {};
}

// One key of the store bound to its model value, with the value taken when
// the key is missing and the factory value.
struct Setting {
    const char* key;
    std::function<void(GuiModel&, const QVariant&)> load;  // empty: never read
    std::function<QVariant(const GuiModel&)> save;
    std::function<void(GuiModel&)> reset;
};

enum class Load { Always, Never };

template <typename Value, typename T>
Setting setting(const char* key, Value GuiModel::*member, T absent, T factory,
                std::optional<Range<T>> range = std::nullopt, Load when = Load::Always) {
    Setting s{key, {}, [member](const GuiModel& m) { return QVariant::fromValue((m.*member).load()); },
              [member, factory](GuiModel& m) { (m.*member).store(factory); }};
    if (when == Load::Always) {
        s.load = [key, member, absent, range](GuiModel& m, const QVariant& stored) {
            if (!stored.isValid()) {
                (m.*member).store(absent);
                return;
            }
            const std::optional<T> value = fromStore<T>(stored);
            const std::string outside = value ? outOfRange(*value, range) : std::string();
            if (!value || !outside.empty())
                loadError(std::string("Setting ") + key + " holds \"" + stored.toString().toStdString() +
                          "\", which is " + (value ? outside : "not valid") + ": the default is used");
            (m.*member).store(value && outside.empty() ? *value : absent);
        };
    }
    return s;
}

// What the controls can set, or, for values the program works out, what a
// sensor's depth can give.
constexpr double kMaxMetres = 1000.0;
const std::optional<Range<double>> kMetres = Range<double>{0.0, kMaxMetres};
const std::optional<Range<double>> kFraction = Range<double>{0.0, 1.0};
const std::optional<Range<int32_t>> kLevel = Range<int32_t>{0, 32768};
// Entries of a list the camera offers; how many it offers is known once a
// detection has listed them.
const std::optional<Range<int32_t>> kEntry = Range<int32_t>{0, INT32_MAX};
// One of the framework's stream profiles, which every camera lists.
const std::optional<Range<int32_t>> kProfile =
    Range<int32_t>{0, int32_t(std::size(TofFramework::Stream::streamProfiles)) - 1};

const std::vector<Setting>& settings() {
    using M = GuiModel;
    using D = Range<double>;
    using I = Range<int32_t>;
    using F = Range<float>;
    static const std::vector<Setting> table = {
        setting("ui/backgroundColor", &M::backgroundColor, QColor(), QColor(Qt::black)),
        setting("ui/depthZoomFactor", &M::depthZoomFactor, 1.0, 1.0, {D{0.05, 5.0}}),
        setting("ui/depthOffsetFactor", &M::depthOffsetFactor, 0.0, 0.0, {D{-kMaxMetres, kMaxMetres}}),
        setting("ui/autoScaleThreshold", &M::autoScaleThreshold, 200, 200, {I{1, 10000}}),
        setting("ui/exposureValue", &M::exposure, 0.35, 0.35, {D{0.01, 99.99}}),
        setting("ui/minDistanceLevel", &M::minDistanceLevel, 0, 0, kLevel),
        setting("ui/maxDistanceLevel", &M::maxDistanceLevel, 32768, 32768, kLevel),
        setting("ui/gradientFarDistance", &M::gradientFarDistance, 6.0, 6.0, kMetres),
        setting("ui/gradientMidDistance", &M::gradientMidDistance, 3.0, 3.0, kMetres),
        setting("ui/gradientMinistance", &M::gradientNearDistance, 0.0, 0.0, kMetres),
        setting("ui/minRequiredConfidenceLevel", &M::confidenceLevel, 5.0, 5.0, {D{0.0, double(FLT_MAX)}}),
        setting("ui/startDistance", &M::startDistance, 0.0, 0.0, kMetres),
        setting("ui/endDistance", &M::endDistance, 6.0, 6.0, kMetres),
        setting("ui/minColorLevel", &M::minColorLevel, 0.0, 0.0, kFraction),
        setting("ui/maxColorLevel", &M::maxColorLevel, 1.0, 1.0, kFraction),
        setting("ui/histogramResolution", &M::histogramResolution, 0.01, 0.01, {D{0.001, 6.0}}),
        setting("ui/doAmbientMapping", &M::ambientMapping, false, false),
        setting("ui/compensation", &M::compensation, true, true),
        setting("ui/ambientGain", &M::ambientGain, 1.0f, 1.0f, {F{0.0625f, 256.0f}}),  // -4 to +8 EV
        setting("ui/doGrayMapping", &M::grayMapping, false, false),
        setting("ui/dotSize", &M::dotSize, 1.0, 1.0, {D{1.0, 10.0}}),
        setting("ui/boardRotation", &M::boardRotation, 1, 1, {I{0, 2}}),
        setting("ui/selected2DView", &M::selected2DView, 0, 0, {I{0, 2}}),
        setting("ui/displayFpsLimit", &M::displayFpsLimit, 60, 60, {I{INT32_MIN, 60}}),
        setting("ui/fullScaleDepthInMeters", &M::fullScaleDepth, 6.0f, 6.0f, {F{0.01f, float(kMaxMetres)}}),
        // Indices into what the camera offers: checked again against its lists
        // when a detection has listed them.
        setting("ui/hwAcceleratorIndex", &M::hwAcceleratorIndex, 0, 0, kEntry),
        setting("ui/selectedProfile", &M::selectedProfile, M::kDefaultProfile, 3, kProfile),
        setting("ui/selectedResolution", &M::selectedResolution, 0, 0, kEntry),
        setting("ui/perPixelCal", &M::perPixelCalibration, false, false),
        setting("ui/showCross", &M::showCross, true, true),
        setting("ui/mirrorView", &M::mirrorView, true, true),
        setting("ui/dotAutoZoom", &M::dotAutoZoom, true, true),
        setting("ui/dotAutoZoomCeil", &M::dotAutoZoomCeil, 0.75, 0.75, {D{0.0, 10.0}}),
        setting("ui/dotAutoZoomFactor", &M::dotAutoZoomFactor, 1.0, 1.0, {D{0.0, 10.0}}),
        setting("ui/autoExpo", &M::autoExposure, false, false, {}, Load::Never),
        setting("rec/recordingDir", &M::recordingDir, QString("Records/User"), QString("Records/User")),
        setting("rec/recordingBasename", &M::recordingBasename, QString("record"), QString("record")),
        setting("rec/recordingUseTimestamp", &M::recordingUseTimestamp, true, true),
        setting("rec/snapshotDir", &M::snapshotDir, QString("Snapshots"), QString("Snapshots")),
        setting("rec/snapshotBasename", &M::snapshotBasename, QString("snapshot"), QString("snapshot")),
        setting("rec/snapshotAutoNumbering", &M::snapshotAutoNumbering, true, true),
        setting("rec/snapshotUseIndexing", &M::snapshotUseIndexing, true, true),
        setting("rec/snapshotIndex", &M::snapshotIndex, 0, 0, {I{0, INT32_MAX}}),
        setting("rec/snapshotSaveData", &M::snapshotSaveData, false, false),
        setting("rec/recordSensorData", &M::recordSensorData, false, false),
        setting("rec/recordIQData", &M::recordIQData, false, false),
    };
    return table;
}

// Largest settings file read: the 46 keys take a few kilobytes.
constexpr uint64_t kMaxSettingsBytes = 1 << 20;

// The store's file: the native one of the organisation and application
// names, <config folder>/Nalvora/Ovidex.conf (the settings are loaded before
// any Qt application object exists, so the names are given here). Only this
// file is read: no files of the organisation or of the system beside it.
QString storePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Nalvora/Ovidex.conf";
}

// Why the store's file, or the lock file the store takes while writing, may
// not be opened: a FIFO would hold the program before its window, a device
// feed it without end. Empty when both are missing or regular files.
std::string unusableStore(const QString& path) {
    for (const QString& file : {path, path + ".lock"}) {
        int fd = -1;
        std::string why;
        if (fileio::OpenRegularFile(QFile::encodeName(file).toStdString(), kMaxSettingsBytes, fd, why) ==
            fileio::FileRead::kRefused)
            return file.toStdString() + ": " + why;
        if (fd >= 0) ::close(fd);
    }
    return {};
}

}  // namespace

GuiModel* GuiModel::instance() {
    static GuiModel model;
    return &model;
}

GuiModel::GuiModel() {
    // The signals' own argument types, by name too: receivers in other
    // threads get them queued, also through connections made by signature.
    qRegisterMetaType<QVector<int>>("QVector<int>");
    qRegisterMetaType<view_preset_state_t>("view_preset_state_t");
    initDefaults();
}

void GuiModel::initDefaults() {
    resolution.store(QVector2D(600, 804));
    ranging = false;
    streaming = false;
    captureRate = 0;
    displayRate = 0;
    temperature = 0;
    frequency = 0;
    autoScaleRequested = false;
    histogramCounts.store(QVector<int>(10, 0));
    sourceName.store("Rabbits");
    compensation = true;
    depthWindow = false;
    recordingFrames = 0;
    viewPresetState = VIEW_PRESET_STOP;
    sceneChanged = true;
    loadSettings();
}

void GuiModel::loadSettings() {
    const QString path = storePath();
    const std::string refused = unusableStore(path);
    std::optional<QSettings> store;
    if (!refused.empty()) {
        loadError("Cannot read the settings from " + refused + ": the defaults are used");
    } else {
        store.emplace(path, QSettings::IniFormat);
        if (store->status() != QSettings::NoError)
            loadError("Cannot read the settings from " + path.toStdString() + ": the defaults are used");
    }
    for (const Setting& s : settings())
        if (s.load) s.load(*this, store ? store->value(s.key) : QVariant());
    // The display pacing divides by the limit.
    if (displayFpsLimit < 1) {
        loadError("Setting ui/displayFpsLimit " + std::to_string(displayFpsLimit.load()) + " is below 1: 1 is used");
        displayFpsLimit = 1;
    }
}

void GuiModel::logEarlySettingsMessages() {
    std::vector<std::string> messages;
    {
        std::lock_guard<std::mutex> lock(earlyMessagesMutex);
        messages.swap(earlyMessages());
    }
    // Standard error had them already: into the log files only.
    if (messages.empty() || FLAGS_logtostderr) return;
    const int32_t threshold = FLAGS_stderrthreshold;
    const bool also = FLAGS_alsologtostderr;
    FLAGS_stderrthreshold = google::NUM_SEVERITIES;
    FLAGS_alsologtostderr = false;
    for (const std::string& text : messages) LOG(ERROR) << text;
    FLAGS_stderrthreshold = threshold;
    FLAGS_alsologtostderr = also;
}

void GuiModel::resetSettings() {
    for (const Setting& s : settings()) s.reset(*this);
}

bool GuiModel::saveSettings(Save when) {
    QVariantList values;
    for (const Setting& s : settings()) values << s.save(*this);
    if (when == Save::IfChanged && values == saved_.load()) return true;
    const QString path = storePath();
    std::string refused = unusableStore(path);
    // The store replaces its file with a new one, but would write that over
    // the target of a link by the file's name.
    std::string why;
    if (refused.empty() && !fileio::MayRewrite(QFile::encodeName(path).toStdString(), why))
        refused = path.toStdString() + ": " + why;
    if (!refused.empty()) {
        LOG(ERROR) << "Cannot save the settings to " << refused;
        return false;
    }
    QSettings store(path, QSettings::IniFormat);
    for (int i = 0; i < values.size(); ++i) store.setValue(settings()[size_t(i)].key, values[i]);
    store.sync();
    if (store.status() != QSettings::NoError) {
        LOG(ERROR) << "Cannot save the settings to " << path.toStdString();
        return false;
    }
    saved_.store(values);
    return true;
}

void GuiModel::announceState() {
    Q_EMIT ResolutionChanged(resolution.load());
    Q_EMIT FramerateChanged(captureRate, displayRate);
    Q_EMIT TemperatureChanged(temperature);
    Q_EMIT FrequenciesChanged(frequency);
    Q_EMIT GradientFarDistanceChanged(gradientFarDistance);
    Q_EMIT GradientMidDistanceChanged(gradientMidDistance);
    Q_EMIT GradientNearDistanceChanged(gradientNearDistance);
    Q_EMIT ConfidenceLevelChanged(confidenceLevel);
    Q_EMIT MinDistanceLevelChanged(minDistanceLevel);
    Q_EMIT DepthScaleChangedSignal(depthZoomFactor);
    Q_EMIT DepthOffsetChangedSignal(depthOffsetFactor);
}

void GuiModel::setResolution(const QVector2D& value) {
    resolution.store(value);
    Q_EMIT ResolutionChanged(value);
}

void GuiModel::setFramerate(double capture, double display) {
    captureRate = capture;
    displayRate = display;
    Q_EMIT FramerateChanged(capture, display);
}

void GuiModel::setExposure(double milliseconds) {
    exposure = milliseconds;
    Q_EMIT ExposureValueChanged(milliseconds);
}

void GuiModel::setDotSize(int size) {
    dotSize = size;
    Q_EMIT DotSizeChanged(size);
}

void GuiModel::setConfidenceLevel(double level) {
    confidenceLevel = level;
    Q_EMIT ConfidenceLevelChanged(level);
}

void GuiModel::setViewPresetState(view_preset_state_t state) {
    viewPresetState = state;
    Q_EMIT ViewPresetStateChangedSignal(state);
}

void GuiModel::setMinDistanceLevel(int level) {
    minDistanceLevel = level;
    const double nearDistance = gradientDistance(level, fullScaleDepth);
    gradientNearDistance = nearDistance;
    Q_EMIT GradientNearDistanceChanged(nearDistance);
    const double farDistance = gradientFarDistance;
    const double mid = farDistance - (farDistance - nearDistance) * 0.5;
    gradientMidDistance = mid;
    Q_EMIT GradientMidDistanceChanged(mid);
    Q_EMIT MinDistanceLevelChanged(level);
}

void GuiModel::setMaxDistanceLevel(int level) {
    maxDistanceLevel = level;
    applyMaxDistanceLevel(level);
}

void GuiModel::setFullScaleDepth(float metres) {
    fullScaleDepth = metres;
    maxDistanceLevel = kFullScaleLevel;
    applyMaxDistanceLevel(kFullScaleLevel);
}

void GuiModel::applyMaxDistanceLevel(int level) {
    const double farDistance = gradientDistance(level, fullScaleDepth);
    gradientFarDistance = farDistance;
    Q_EMIT GradientFarDistanceChanged(farDistance);
    const double nearDistance = gradientNearDistance;
    const double mid = (farDistance - nearDistance) * 0.5 + nearDistance;
    gradientMidDistance = mid;
    Q_EMIT GradientMidDistanceChanged(mid);
    Q_EMIT MaxDistanceLevelChanged(level);
}

void GuiModel::setBinChartResults(double start, double end, double colorStart, double colorEnd,
                                  const QVector<int>& counts) {
    histogramCounts.store(counts);
    startDistance = start;
    endDistance = end;
    Q_EMIT BinChartResultsChanged(startDistance, gradientFarDistance, colorStart, colorEnd, counts);
}

void GuiModel::setRanging(bool on) {
    if (ranging.exchange(on) != on) Q_EMIT IsRangingChanged();
}

void GuiModel::setRecordingFrames(int count) {
    if (count != 0) recordingFailureReported_ = false;
    recordingFrames = count;
    if (count == 0) Q_EMIT RecordingChangedSignal(false);
}

void GuiModel::reportRecordingFailure(const QString& message) {
    if (recordingFailureReported_.exchange(true)) return;
    setRecordingFrames(0);
    LOG(ERROR) << "Recording stopped: " << message.toStdString();
    Q_EMIT RecordingFailedSignal(message);
}

bool GuiModel::countDownRecordingFrames() {
    int32_t left = recordingFrames.load();
    do {
        if (left == 0) return false;
        if (left < 0) return true;  // until stopped
    } while (!recordingFrames.compare_exchange_weak(left, left - 1));
    if (left == 1) Q_EMIT RecordingChangedSignal(false);
    return true;
}

void GuiModel::ToogleRanging() {
    bool was = ranging.load();
    while (!ranging.compare_exchange_weak(was, !was)) {
    }
    Q_EMIT IsRangingChanged();
}

void GuiModel::StreamingStateUpdateSlot(bool on) {
    streaming = on;
    ranging = on;
    Q_EMIT StreamingStatusUpdate(on);
}

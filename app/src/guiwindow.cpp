#include "guiwindow.h"

#include <glog/logging.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QColorDialog>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QPointer>
#include <QProgressDialog>
#include <QShortcutEvent>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>
#include <initializer_list>
#include <iomanip>
#include <iterator>

#include "about_box.h"
#include "cameramirova.h"
#include "controls.h"
#include "cthreadcaptureMirova.h"
#include "depthdialog.h"
#include "elided_label.h"
#include "error_stack.h"
#include "folder_combo_boxes.h"
#include "global_pool.h"
#include "guicontroller.h"
#include "guimodel.h"
#include "local_clock.h"
#include "process_end.h"
#include "program_resources.h"
#include "rangeslider.h"
#include "regular_file.h"
#include "saveoptionsdialog.h"
#include "scene_points.h"
#include "stream.h"
#include "tof.h"
#include "tof_manager.h"
#include "ui_guiwindow.h"
#include "viewoptionsdialog.h"
#include "view_animation.h"
#include "window.h"
#include "window_close_request.h"

namespace {

const char* const kStartStyle = "background-color: rgb(50, 255, 50);";
const char* const kStopStyle = "background-color: rgb(255, 50, 50);";
const char* const kPausedAnimStyle = "background-color: rgb(255,140,0);";
const char* const kRecordingAnimStyle = "background-color: rgb(255,0,0);";
constexpr double kLevelScale = 1.0 / 32768;  // metres per level per metre of full scale
// Share of the status bar that standing failures may take: the rest keeps
// room for the status tips.
constexpr int kStandingShareNum = 2, kStandingShareDen = 3;
// Names tried for a snapshot before giving up.
constexpr int kMaxSnapshotNameTries = 10000;

GuiModel& model() { return *GuiModel::instance(); }

QString buttonColorStyle(const QColor& color) {
    return QString("background-color: rgb(%1, %2, %3 );").arg(color.red()).arg(color.green()).arg(color.blue());
}

// Slider positions of model values, held within int (NaN gives 0).
int positionOf(double value) {
    if (std::isnan(value)) return 0;
    return int(std::clamp(value, double(INT_MIN), double(INT_MAX)));
}
// Truncated as the value's decimal digits read: 2.3 x 10 is 22.999999999999996
// in binary and gives 23 (25.7 gives 25).
int truncatedPosition(double value) { return positionOf(std::trunc(std::round(value * 1e6) / 1e6)); }
int nearestPosition(double value) { return positionOf(std::round(value)); }

double metresOfLevel(double level) { return level * kLevelScale * double(model().fullScaleDepth.load()); }

QString minDistanceText(double metres) { return QString("Min: %1 m").arg(QString::number(metres, 'g', 2)); }
QString maxDistanceText(double metres) { return QString("Max: %1 m").arg(QString::number(metres, 'f', 2)); }

QString rateText(const QString& prefix, double rate) {
    if (rate == 0) return prefix + "N/A";
    return prefix + QString::number(std::round(rate), 'g', 6) + " fps";
}

QString evText(int sliderValue) { return QString::number(sliderValue / 10.0, 'g', 6) + " EV"; }

// The entry of a box of count entries that a setting names, or, when the box
// lacks it, the fallback (logged): the box shows what the capture applies.
int offeredEntry(const char* key, int saved, int count, int fallback) {
    if (count == 0 || (saved >= 0 && saved < count)) return saved;
    LOG(ERROR) << "Setting " << key << " " << saved << " names none of the " << count
               << " entries offered: " << fallback << " is used";
    return fallback;
}

}  // namespace

GuiWindow::GuiWindow(QWidget* parent)
    : QMainWindow(parent), ui(new Ui::GuiWindow), mailbox_(std::make_shared<Mailbox>(this)) {
    initProgramResources();
    GuiModel* m = GuiModel::instance();

    ui->setupUi(this);

    // The bar draws a status tip up to its first permanent widget and cuts
    // it there: a line with room on both sides keeps the tip apart from the
    // standing failures.
    standingSeparator_ = new QFrame(statusBar());
    standingSeparator_->setObjectName("standingMessageSeparator");
    standingSeparator_->setFrameShape(QFrame::VLine);
    standingSeparator_->setFrameShadow(QFrame::Sunken);
    standingSeparator_->setFixedWidth(2 * standingSeparator_->fontMetrics().averageCharWidth() + 1);
    standingSeparator_->hide();
    statusBar()->addPermanentWidget(standingSeparator_);
    standingLabel_ = new ElidedLabel(statusBar());
    standingLabel_->setObjectName("standingMessageLabel");
    standingLabel_->hide();
    statusBar()->addPermanentWidget(standingLabel_);
    statusBar()->installEventFilter(this);

    // The system menu's About entry, as an action at the right end of the menu bar.
    aboutAction_ = ui->menubar->addAction(tr("About Ovidex..."));
    connect(aboutAction_, &QAction::triggered, this, &GuiWindow::showAboutBox);

    viewOptionsDialog_ = new ViewOptionsDialog(this);
    viewOptionsDialog_->hide();

    connect(addShortcutAction("C", "Ctrl+C"), &QAction::triggered, viewOptionsDialog_,
            &ViewOptionsDialog::toggleShowCross);
    connect(addShortcutAction("M", "Ctrl+M"), &QAction::triggered, viewOptionsDialog_,
            &ViewOptionsDialog::toggleMirror);

    connect(ui->histogramChart, &BinChart::RangeSelectionChanged, this, &GuiWindow::RangeSelectionChangedSlot);
    connect(m, &GuiModel::ExposureValueChanged, this, &GuiWindow::UpdateExposureValueSlot);
    connect(m, &GuiModel::DotSizeChanged, this, &GuiWindow::UpdateDotSizeSlot);
    connect(m, &GuiModel::SnapshotFailedSignal, this, &GuiWindow::SnapshotFailedSlot);
    connect(m, &GuiModel::SnapshotDroppedSignal, this, &GuiWindow::SnapshotDroppedSlot);
    connect(m, &GuiModel::StreamLostChanged, this, &GuiWindow::StreamLostSlot);
    connect(m, &GuiModel::RecordingFailedSignal, this, [this](const QString& message) {
        showStandingMessage(Standing::Recording, tr("Recording stopped: %1").arg(message));
    });
    connect(m, &GuiModel::StopFailedSignal, this, [this](const QString& cause, bool unreached) {
        showStandingMessage(Standing::BoardStop,
                            unreached ? tr("Live stopped, but the board could not be reached: %1. Refresh the "
                                           "hardware list once it answers again.")
                                            .arg(cause)
                                      : tr("Live stopped, but the board reported an error: %1").arg(cause));
    });
    connect(m, &GuiModel::ExposureUnconfirmedChanged, this,
            [this](bool unconfirmed, const QString& cause, bool unreached) {
                if (!unconfirmed) return clearStandingMessage(Standing::Exposure);
                const QString why = unreached ? tr("the board could not be reached: %1").arg(cause)
                                    : cause.isEmpty() ? tr("the board did not give it back")
                                                      : tr("the board reported an error: %1").arg(cause);
                showStandingMessage(Standing::Exposure, tr("Exposure not confirmed: %1").arg(why));
            });

    controller_ = new GuiController(this);

    ui->RainbowGradientFrame->setStyleSheet(gradientStyleSheet(0, 1));
    ui->distanceHorizontalSlider->setHandleOptions(RangeSlider::BothHandles);
    ui->startButton->setStyleSheet(kStartStyle);
    ui->colorSelectButton->setStyleSheet("background-color: rgb(0, 0, 0);");
    ui->confidenceHorizontalSlider->setMaximum(100);
    // The form gives the bottom row no sizes: left to the splitter, the
    // histogram would keep its minimum width, too narrow to see its bars. It
    // gets two thirds, the 2-D view the rest.
    ui->splitter->setSizes({1, 2});

    connect(ui->dotSizeSlider, &QSlider::valueChanged, this,
            [this](int value) { ui->dotSizeSlider->setToolTip(QString::number(value)); });
    connect(ui->depthZoomSlider, &QSlider::valueChanged, this,
            [this](int value) { ui->depthZoomSlider->setToolTip(QString::number(value) + "%"); });
    connect(ui->depthShiftSlider, &QSlider::valueChanged, this,
            [this](int value) { ui->depthShiftSlider->setToolTip(QString::number(value) + "mm"); });
    connect(ui->EVGainSlider, &QSlider::valueChanged, this,
            [this](int value) { ui->EVGainSlider->setToolTip(evText(value)); });
    connect(ui->EVGainSlider, &QSlider::valueChanged, this,
            [this](int value) { ui->EVGainLabel->setText("View Gain=" + evText(value)); });
    pauseAction_ = addShortcutAction("Esc", "F5");
    connect(pauseAction_, &QAction::triggered, this, &GuiWindow::toggleViewAnimPause);
    // Escape also leaves full screen; the shortcut takes the key before keyPressEvent could.
    pauseAction_->installEventFilter(this);
    connect(addShortcutAction("F8", QString()), &QAction::triggered, this, &GuiWindow::toggleViewAnimRecord);
    // A recording that cannot be written stops; queued, so that it comes
    // after the button has turned red for it.
    connect(&ViewAnimation::instance(), &ViewAnimation::recordingFailed, this,
            [this](const QString& message) {
                stopViewAnim();
                showStandingMessage(Standing::ViewAnimation, message);
            },
            Qt::QueuedConnection);
    // A file that gives nothing to play says so.
    connect(&ViewAnimation::instance(), &ViewAnimation::playbackMessage, this,
            [this](const QString& message) { showStandingMessage(Standing::ViewAnimation, message); },
            Qt::QueuedConnection);

    makeFolder(m->recordingDir.load(), Standing::Recording);
    applySettingsToControls();
    startHardwareDetection();

    // The 3-D view is a window of its own inside its container: the pointer
    // over it reaches the view, not the container, so its status tip is shown here.
    if (Window* view = ui->OpenGLGUIDisplay->glWindow()) {
        view->installEventFilter(this);
        if (CameraMirova* camera = view->cameraMirova()) {
            // The capture's progress dialogs block this window while the work runs.
            camera->captureThread()->setDialogParent(this);
            connect(camera, &CameraMirova::startCancelled, this,
                    [this] { statusBar()->showMessage(tr("Live start cancelled")); });
        }
    }
}

GuiWindow::~GuiWindow() {
    mailbox_->close();  // a detection still running finds no window
    qDeleteAll(depthWindows_);  // closeEvent has deleted them when the window was closed
    delete ui;
}

QAction* GuiWindow::addShortcutAction(const QString& first, const QString& second) {
    auto* action = new QAction(this);
    QList<QKeySequence> keys{QKeySequence(first)};
    if (!second.isEmpty()) keys << QKeySequence(second);
    action->setShortcuts(keys);
    action->setShortcutContext(Qt::WindowShortcut);
    addAction(action);
    return action;
}

const CThreadCaptureMirova* GuiWindow::captureThread() const {
    const Window* view = ui->OpenGLGUIDisplay->glWindow();
    return view && view->cameraMirova() ? view->cameraMirova()->captureThread() : nullptr;
}

// ---------------------------------------------------------------- detection

void GuiWindow::startHardwareDetection() {
    setDetecting(true);
    statusBar()->showMessage(tr("Detecting available hardware..."));
    // Only "Live" goes: after a detection that found nothing it is already gone.
    if (ui->sourceComboBox->itemText(0) == SourceComboBox::kLiveEntry) ui->sourceComboBox->removeItem(0);
    ui->sourceComboBox->setCurrentIndex(0);
    startOnGlobalPool([mailbox = mailbox_, window = this] { detectHardware(mailbox, window); });
}

void GuiWindow::detectHardware(const std::shared_ptr<Mailbox>& mailbox, GuiWindow* window) {
    using namespace TofFramework;
    DetectedHardware found;
    QString failure;
    clearStackedErrors();
    // The first text the framework stacks tells why (the board, its
    // calibration, the processing); after a detection that went through it
    // is something the camera will miss.
    auto cause = [] { return takeStackedErrors().value(0); };
    try {
        auto manager = std::make_unique<TofManager>();
        if (manager->init() != 0) {
            LOG(ERROR) << "Failed to initialize";
            const QString stacked = cause();
            failure = tr("No camera detected: %1")
                          .arg(stacked.isEmpty() ? tr("the hardware could not be initialized") : stacked);
        } else if (std::shared_ptr<TOF> camera = manager->getTof(kCameraName); !camera) {
            LOG(ERROR) << "No camera " << kCameraName << " detected";
            failure = tr("No camera %1 detected").arg(kCameraName);
        } else {
            for (const Stream::StreamProfile& profile : camera->getStreamProfiles()) {
                if (std::none_of(std::begin(Stream::streamProfiles), std::end(Stream::streamProfiles),
                                 [&](const Stream::StreamProfile& known) { return known.id == profile.id; }))
                    continue;
                DetectedProfile listed{QString::fromStdString(profile.description), {}};
                Control<bool> iq(CTRL_ID_IQ_OUTPUT, GuiModel::instance()->recordIQData.load());
                camera->setControls({&iq});
                for (const Stream::StreamConfig& config : camera->generateConfiguration(profile)) {
                    if (!config.stream || config.stream->name != "Depth") continue;
                    QStringList sizes;
                    const auto offered = config.sizes.find(config.getPixelFormat());
                    if (offered != config.sizes.end())
                        for (const Size& size : offered->second)
                            sizes << QString::number(size.width) + "x" + QString::number(size.height);
                    listed.resolutionLists << sizes;
                }
                found.profiles.push_back(std::move(listed));
            }
            for (const HardwareAccelerator& device : camera->getHardwareAccelerators())
                found.devices << QString::fromStdString(device.name + "-" + device.vendor);
        }
        // The board is released before the window offers START again.
        manager->release();
        if (failure.isEmpty()) found.warning = cause();
    } catch (const std::exception& e) {
        LOG(ERROR) << "Hardware detection failed: " << e.what();
        failure = tr("No camera detected: %1").arg(e.what());
    }
    if (failure.isEmpty())
        mailbox->post([window, found = std::move(found)] { window->showDetectedHardware(found); });
    else
        mailbox->post([window, failure] { window->showNoCameraDetected(failure); });
}

void GuiWindow::showDetectedHardware(const DetectedHardware& found) {
    GuiModel& m = model();
    // Refilling the boxes passes through their handlers, which store the
    // first entries: the choices made before come back at the end.
    const int profiles = int(found.profiles.size());
    const int savedProfile = offeredEntry("ui/selectedProfile", m.selectedProfile, profiles,
                                          GuiModel::kDefaultProfile < profiles ? GuiModel::kDefaultProfile : 0);
    const int savedResolution = m.selectedResolution;
    const int savedDevice = offeredEntry("ui/hwAcceleratorIndex", m.hwAcceleratorIndex, found.devices.size(), 0);
    // Each detection replaces the lists: the profile handler reads them by
    // the profile's place in the box.
    ui->profileComboBox->clear();
    m.resolutionLists.store({});
    for (const DetectedProfile& profile : found.profiles) {
        ui->profileComboBox->addItem(profile.description);
        if (!profile.resolutionLists.isEmpty())
            m.resolutionLists.store(m.resolutionLists.load() + profile.resolutionLists);
    }
    ui->hwComboBox->clear();
    ui->hwComboBox->addItems(found.devices);
    ui->hwComboBox->setCurrentIndex(savedDevice);
    statusBar()->showMessage(tr("Updated available hardware list"));
    clearStandingMessage(Standing::NoCamera);
    clearStandingMessage(Standing::BoardStop);
    if (found.warning.isEmpty())
        clearStandingMessage(Standing::HardwareWarning);
    else
        showStandingMessage(Standing::HardwareWarning, found.warning);
    ui->sourceComboBox->insertItem(0, SourceComboBox::kLiveEntry);
    ui->sourceComboBox->setCurrentIndex(0);
    // The first profile's sizes were not listed yet when it became the
    // current entry: when it is the one chosen, its handler runs again.
    if (ui->profileComboBox->currentIndex() == savedProfile)
        on_profileComboBox_currentIndexChanged(savedProfile);
    else
        ui->profileComboBox->setCurrentIndex(savedProfile);
    ui->resoComboBox->setCurrentIndex(
        offeredEntry("ui/selectedResolution", savedResolution, ui->resoComboBox->count(), 0));
    ui->exposureDoubleSpinBox->setValue(m.exposure);
    ui->autoExpoCheckBox->setChecked(m.autoExposure);
    setDetecting(false);
    // What a script driving the window waits for before it starts live.
    LOG(INFO) << "Updated available hardware list: " << found.profiles.size() << " profiles, "
              << found.devices.size() << " processing devices";
}

void GuiWindow::showNoCameraDetected(const QString& reason) {
    statusBar()->clearMessage();  // the detection has ended
    clearStandingMessage(Standing::HardwareWarning);
    showStandingMessage(Standing::NoCamera, reason);
    // Without a camera only recordings can start: the form's own entries,
    // which name none, give way to those of the recordings folder.
    ui->sourceComboBox->listRecordings();
    setDetecting(false);
}

void GuiWindow::setDetecting(bool detecting) {
    detecting_ = detecting;
    if (detecting) {
        ui->startButton->setEnabled(false);
        setStartButtonText(tr("WAIT..."));
    } else {
        setStartButtonText(tr("START"));
        ui->startButton->setEnabled(true);
    }
    updateControlsEnabled();
}

void GuiWindow::showAboutBox() { makeAboutBox(localDateTime().date())->exec(); }

void GuiWindow::setStartButtonText(const QString& text) {
    // A button's new text brings its own shortcut (its mnemonic, here none):
    // Ctrl+B is put back.
    const QKeySequence shortcut = ui->startButton->shortcut();
    ui->startButton->setText(text);
    ui->startButton->setShortcut(shortcut);
}

// ---------------------------------------------------------------- model-driven slots

void GuiWindow::RangingButtonUpdateSlot(bool doRanging) {
    if (doRanging) {
        clearStandingMessage(Standing::BoardStop);  // the board answers again
        clearStandingMessage(Standing::Exposure);
        setStartButtonText(tr("STOP"));
        ui->startButton->setStyleSheet(kStopStyle);
    } else {
        setStartButtonText(tr("START"));
        ui->startButton->setStyleSheet(kStartStyle);
        FramerateChangedSlot(0, 0);
        // Stopped: nothing is lost any more, and no exposure waits for the board.
        clearStandingMessage(Standing::StreamLost);
        clearStandingMessage(Standing::Exposure);
    }
    updateControlsEnabled();
}

void GuiWindow::ResolutionChangedSlot(const QVector2D& res) {
    ui->ResolutionLabel->setText(tr("Resolution: ") + QString::number(res.x(), 'g', 6) + "x" +
                                 QString::number(res.y(), 'g', 6));
}

void GuiWindow::FramerateChangedSlot(double pipeFramerate, double dispFramerate) {
    ui->captureFrameRateLabel->setText(rateText(tr("Capture rate: "), pipeFramerate));
    ui->displayFrameRateLabel->setText(rateText(tr("Display rate: "), dispFramerate));
    LOG(WARNING) << "Frame rate: " << std::fixed << std::setprecision(2) << pipeFramerate << " fps";
}

void GuiWindow::GradientFarDistanceChangedSlot(double dist) {
    ui->GradientFarDistanceLabel->setText(QString::number(dist, 'f', 2) + "m");
}

void GuiWindow::GradientMidDistanceChangedSlot(double dist) {
    ui->GradientMidDistanceLabel->setText(QString::number(dist, 'f', 2) + "m");
}

void GuiWindow::GradientNearDistanceChangedSlot(double dist) {
    ui->GradientNearDistanceLabel->setText(QString::number(dist, 'f', 2) + "m");
}

void GuiWindow::MinDistanceChangedSlot(double dist) {
    if (dist != ui->distanceHorizontalSlider->lowerValue())
        ui->distanceHorizontalSlider->setLowerValue(truncatedPosition(dist));
    ui->minDistanceLabel->setText(minDistanceText(metresOfLevel(dist)));
}

void GuiWindow::MaxDistanceChangedSlot(double dist) {
    if (dist != ui->distanceHorizontalSlider->upperValue())
        ui->distanceHorizontalSlider->setUpperValue(truncatedPosition(dist));
    ui->maxDistanceLabel->setText(maxDistanceText(metresOfLevel(dist)));
}

void GuiWindow::ConfidenceChangedSlot(double value) {
    ui->confidenceHorizontalSlider->setValue(truncatedPosition(value * 100 / 10));
    ui->confidenceDoubleSpinBox->setValue(value);
}

void GuiWindow::DepthScaleChangedSlot(double value) {
    GuiModel& m = model();
    const double old = m.depthZoomFactor.exchange(value);
    ui->depthZoomSlider->setValue(truncatedPosition(value * 100));
    ui->depthScaleLabel->setText(QString::number(value * 100, 'g', 3) + " %");
    DepthOffsetChangedSlot((value - old) * (m.gradientFarDistance - m.gradientNearDistance) * 0.5 +
                           m.depthOffsetFactor);
}

void GuiWindow::DepthOffsetChangedSlot(double value) {
    ui->depthShiftSlider->setValue(truncatedPosition(value * 100));
    ui->depthOffsetLabel->setText(QString::number(value * 100, 'g', 4) + " mm");
    model().depthOffsetFactor = value;
}

void GuiWindow::RecordingChangedSlot(bool doRecord) { ui->recButton->setChecked(doRecord); }

void GuiWindow::Update2DViewSlot(QImage imageToDisplay) {
    const int shown = ui->view2DComboBox->currentIndex();
    if (shown == 0 || shown == 1) ui->ambientView->showImage(imageToDisplay);
}

void GuiWindow::BinChartResultsChangedSlot(double Start, double End, double startColorRange,
                                           double endColorRange, QVector<int> results) {
    ui->histogramChart->setResults(Start, End, startColorRange, endColorRange, results);
}

void GuiWindow::RangeSelectionChangedSlot(double min, double max) {
    const double fullScale = model().fullScaleDepth;
    // Levels of the chosen metres; a range that gives none (no full scale) changes nothing.
    const double lower = min * 32768 / fullScale;
    const double upper = max * 32768 / fullScale;
    if (!std::isfinite(lower) || !std::isfinite(upper)) return;
    RangeSlider* slider = ui->distanceHorizontalSlider;
    if (lower != slider->lowerValue()) slider->setLowerValue(truncatedPosition(lower));
    ui->minDistanceLabel->setText(minDistanceText(fullScale * lower * kLevelScale));
    if (upper != slider->upperValue()) slider->setUpperValue(truncatedPosition(upper));
    ui->maxDistanceLabel->setText(maxDistanceText(fullScale * upper * kLevelScale));
}

void GuiWindow::UpdateExposureValueSlot(double) { ui->exposureDoubleSpinBox->setValue(model().exposure); }

void GuiWindow::UpdateDotSizeSlot(int aValue) { ui->dotSizeSlider->setValue(aValue); }

void GuiWindow::SnapshotFailedSlot(const QString& baseName, const QString& path, const QString& reason) {
    showStandingMessage(Standing::Snapshot, tr("Cannot write the snapshot file %1: %2").arg(path, reason));
    giveSnapshotNameBack(baseName);
}

void GuiWindow::SnapshotDroppedSlot(const QString& baseName) {
    showStandingMessage(Standing::Snapshot,
                        tr("No snapshot taken: the stream stopped before a frame came for %1").arg(baseName));
    giveSnapshotNameBack(baseName);
}

void GuiWindow::giveSnapshotNameBack(const QString& baseName) {
    // It left nothing: its index is free again, and the next snapshot takes it.
    GuiModel& m = model();
    const QString stem = m.snapshotDir.load() + "/" + m.snapshotBasename.load() + "_";
    bool isIndex = false;
    const int index = baseName.startsWith(stem) ? baseName.mid(stem.size()).toInt(&isIndex) : -1;
    if (isIndex && index >= 0 && m.snapshotAutoNumbering && m.snapshotUseIndexing &&
        baseName == stem + QString::number(index))
        m.snapshotIndex = std::min(m.snapshotIndex.load(), index);
}

void GuiWindow::StreamLostSlot(bool lost, const QString& cause) {
    if (!lost) {
        clearStandingMessage(Standing::StreamLost);
        return;
    }
    const QString silence = tr("no frame for %1 s").arg(CThreadCaptureMirova::kStreamLostMs / 1000);
    showStandingMessage(Standing::StreamLost,
                        tr("Live stream lost: %1. Press STOP, then START or refresh the hardware list.")
                            .arg(cause.isEmpty() ? silence : silence + " (" + cause + ")"));
}

void GuiWindow::showStandingMessage(Standing kind, const QString& text) {
    dropStanding(kind);
    standing_.insert(standing_.begin(), {kind, text});
    showStanding();
}

void GuiWindow::clearStandingMessage(Standing kind) {
    dropStanding(kind);
    showStanding();
}

void GuiWindow::dropStanding(Standing kind) {
    standing_.erase(std::remove_if(standing_.begin(), standing_.end(),
                                   [kind](const auto& shown) { return shown.first == kind; }),
                    standing_.end());
}

void GuiWindow::showStanding() {
    QStringList texts;
    for (const auto& shown : standing_) texts << shown.second;
    standingLabel_->setFullText(texts.join(" | "));
    standingLabel_->setVisible(!texts.isEmpty());
    standingSeparator_->setVisible(!texts.isEmpty());
}

// ---------------------------------------------------------------- form handlers

void GuiWindow::on_startButton_clicked() {
    model().sourceName.store(ui->sourceComboBox->currentText());
    Q_EMIT StartStopButtonClickSignal();
}

void GuiWindow::on_sourceComboBox_currentIndexChanged(int index) {
    model().sourceName.store(ui->sourceComboBox->itemText(index));
    updateControlsEnabled();
}

void GuiWindow::on_refreshButton_clicked() { startHardwareDetection(); }

void GuiWindow::on_profileComboBox_currentIndexChanged(int value) {
    if (value < 0) return;
    GuiModel& m = model();
    m.selectedProfile = value;
    ui->resoComboBox->clear();
    const QVector<QStringList> lists = m.resolutionLists.load();
    if (value < lists.size())
        ui->resoComboBox->addItems(lists[value]);
    else if (lists.isEmpty())
        ui->resoComboBox->addItem(tr("Native only"));
    ui->resoComboBox->setCurrentIndex(m.selectedResolution);
}

void GuiWindow::on_resoComboBox_currentIndexChanged(int value) {
    if (value < 0) return;
    model().selectedResolution = value;
    // Finer exposure steps for the smaller resolutions.
    static const int divisors[] = {1, 2, 4, 8, 16, 16};
    const int d = value < int(std::size(divisors)) ? divisors[value] : 1;
    ui->exposureDoubleSpinBox->setSingleStep(0.1 / d);
}

void GuiWindow::on_hwComboBox_currentIndexChanged(int value) { model().hwAcceleratorIndex = value; }

void GuiWindow::on_exposureDoubleSpinBox_valueChanged(double value) { model().setExposure(value); }

void GuiWindow::on_autoExpoCheckBox_clicked() {
    GuiModel& m = model();
    m.autoExposure = ui->autoExpoCheckBox->isChecked();
    ui->exposureDoubleSpinBox->setEnabled(!m.autoExposure);
    ui->exposureLabel->setEnabled(!m.autoExposure);
}

void GuiWindow::on_perPixelCalCheckBox_clicked() {
    model().perPixelCalibration = ui->perPixelCalCheckBox->isChecked();
}

void GuiWindow::on_colorSelectButton_clicked() {
    GuiModel& m = model();
    const QColor chosen = QColorDialog::getColor(m.backgroundColor.load(), this);
    if (!chosen.isValid()) return;  // cancelled: the colour stays
    ui->colorSelectButton->setStyleSheet(buttonColorStyle(chosen));
    m.backgroundColor.store(chosen);
    m.sceneChanged = true;
}

void GuiWindow::on_histogramResolutionSpinBox_valueChanged(double value) { model().histogramResolution = value; }

void GuiWindow::on_fullScreenCheckBox_clicked() {
    const bool full = ui->fullScreenCheckBox->isChecked();
    if (full)
        showFullScreen();
    else
        showNormal();
    // Everything but the 3-D view.
    for (QWidget* widget : std::initializer_list<QWidget*>{ui->DistanceGroupBox, ui->ConfidenceGroupBox,
          ui->SourceGroupBox, ui->ViewGroupBox,
          ui->DataGroupBox, ui->GradientLabelFrame,
          ui->GradientSliderFrame, ui->SettingsGroup,
          ui->CaptureGroupBox, ui->splitter,
          ui->histogramChart, ui->ambientView,
          ui->statusbar})
        widget->setVisible(!full);
    // The 2-D view comes back only where the 2-D choice shows it.
    if (!full) ui->ambientView->setViewVisible(ui->view2DComboBox->currentIndex() != 2);
}

void GuiWindow::on_displayFpsLimitSpinBox_valueChanged(int value) { model().displayFpsLimit = value; }

void GuiWindow::on_EVGainSlider_valueChanged(int value) {
    model().ambientGain = std::pow(2.0f, float(value) / 10.0f);
}

void GuiWindow::on_view2DComboBox_currentIndexChanged(int value) {
    model().selected2DView = value;
    ui->ambientView->setViewVisible(value != 2);
}

void GuiWindow::on_depthWindowPushButton_clicked() {
    GuiModel* m = GuiModel::instance();
    m->depthWindow = true;
    auto* window = new DepthDialog(nullptr);
    // The capture thread hands the depth image over and waits until it is shown.
    connect(m, &GuiModel::UpdateDepthViewSignal, window, &DepthDialog::UpdateDepthViewSlot,
            Qt::BlockingQueuedConnection);
    const int n = depthWindows_.size();
    const QPoint at = pos() + QPoint(50 * n, 50 * n);
    if (at.x() > 0 && at.y() > 0) window->move(at);
    window->setWindowTitle(tr("Depth window #%1").arg(n + 1));
    window->show();
    depthWindows_.append(window);
}

void GuiWindow::on_autoScaleThresholdSpinBox_valueChanged(int value) { model().autoScaleThreshold = value; }

void GuiWindow::on_autoScaleButton_clicked() { model().autoScaleRequested = true; }

void GuiWindow::on_defaultDistanceButton_clicked() {
    GuiModel& m = model();
    m.setMinDistanceLevel(kDefaultMinDistanceLevel);
    m.setMaxDistanceLevel(kDefaultMaxDistanceLevel);
    DepthScaleChangedSlot(1.0);
    DepthOffsetChangedSlot(0.0);
}

void GuiWindow::on_distanceHorizontalSlider_lowerValueChanged(int value) { model().setMinDistanceLevel(value); }

void GuiWindow::on_distanceHorizontalSlider_upperValueChanged(int value) { model().setMaxDistanceLevel(value); }

void GuiWindow::on_depthZoomSlider_valueChanged(int value) { DepthScaleChangedSlot(value / 100.0); }

void GuiWindow::on_depthShiftSlider_valueChanged(int value) { DepthOffsetChangedSlot(value / 100.0); }

void GuiWindow::on_confidenceHorizontalSlider_valueChanged(int value) {
    model().setConfidenceLevel(value * 10 / 100.0);
}

void GuiWindow::on_confidenceDoubleSpinBox_valueChanged(double value) { model().setConfidenceLevel(value); }

void GuiWindow::on_compensationCheckBox_clicked() { model().compensation = ui->compensationCheckBox->isChecked(); }

void GuiWindow::on_overlayAmbientCheckBox_clicked() {
    const bool on = ui->overlayAmbientCheckBox->isChecked();
    model().ambientMapping = on;
    ui->mapGrayCheckBox->setEnabled(on);
}

void GuiWindow::on_mapGrayCheckBox_clicked() { model().grayMapping = ui->mapGrayCheckBox->isChecked(); }

void GuiWindow::on_presetComboBox_currentIndexChanged(int value) {
    ui->playViewPresetButton->setEnabled(value > 6);
    if (value <= 0) return;
    if (value <= 6) {
        if (Window* view = ui->OpenGLGUIDisplay->glWindow()) view->applyViewPreset(value);
        ui->presetComboBox->setCurrentIndex(0);
        return;
    }
    model().animationFileName.store(ui->presetComboBox->currentText());
}

void GuiWindow::on_playViewPresetButton_clicked() {
    const Qt::KeyboardModifiers modifiers = QGuiApplication::keyboardModifiers();
    if (!ui->playViewPresetButton->isChecked())
        stopViewAnim();
    else if (modifiers & Qt::ControlModifier)
        toggleViewAnimRecord();
    else if (modifiers & Qt::ShiftModifier)
        toggleViewAnimPause();
    else
        playViewAnim();
}

void GuiWindow::on_dotSizeSlider_valueChanged(int valueInPercent) { model().setDotSize(valueInPercent); }

void GuiWindow::on_landscapeRadioButton_clicked() {
    chooseBoardRotation(ui->landscapeRadioButton, ui->portraitRadioButton, 2);
}

void GuiWindow::on_portraitRadioButton_clicked() {
    chooseBoardRotation(ui->portraitRadioButton, ui->landscapeRadioButton, 1);
}

// The two orientation buttons exclude each other; neither checked is no rotation.
void GuiWindow::chooseBoardRotation(QAbstractButton* clicked, QAbstractButton* other, int rotation) {
    GuiModel& m = model();
    if (clicked->isChecked()) {
        other->setChecked(false);
        m.boardRotation = rotation;
    } else {
        m.boardRotation = 0;
    }
    m.sceneChanged = true;
}

void GuiWindow::on_viewOptionsButton_clicked() {
    viewOptionsDialog_->setHiddenKeepingGeometry(!ui->viewOptionsButton->isChecked());
}

void GuiWindow::on_recButton_clicked() {
    GuiModel& m = model();
    if (m.recordingFrames != 0) {
        m.setRecordingFrames(0);
        return;
    }
    clearStandingMessage(Standing::Recording);
    if (!makeFolder(m.recordingDir.load(), Standing::Recording)) {
        ui->recButton->setChecked(false);
        return;
    }
    // Known before any frame: a base name that the name of some frame's file cannot hold.
    const QString tooLong = recordingBaseNameTooLong(recordingSettingsFromModel());
    if (!tooLong.isEmpty()) {
        LOG(ERROR) << "Cannot record: " << tooLong.toStdString();
        showStandingMessage(Standing::Recording, tr("Cannot record: %1").arg(tooLong));
        ui->recButton->setChecked(false);
        return;
    }
    m.setRecordingFrames(ui->recordFrameNbSpinBox->value());
}

QString GuiWindow::nextSnapshotName(const QDateTime& now) {
    GuiModel& m = model();
    const QString stem = m.snapshotDir.load() + "/" + m.snapshotBasename.load();
    // A name is free when none of the files a snapshot may write is there.
    const auto isFree = [](const QString& base) {
        const QStringList files = snapshotFiles(base);
        return std::none_of(files.begin(), files.end(), [](const QString& file) {
            return fileio::NameTaken(QFile::encodeName(file).toStdString());
        });
    };
    QString first, name;
    if (m.snapshotAutoNumbering && m.snapshotUseIndexing) {
        // The first free index from the setting on, going on from 0 (the
        // lowest free) past the top of the range; the setting moves past it.
        const auto next = [](int32_t i) { return i < INT32_MAX ? i + 1 : 0; };
        int32_t index = std::max(m.snapshotIndex.load(), 0);
        first = stem + "_" + QString::number(index);
        for (int tries = 0; tries < kMaxSnapshotNameTries; ++tries, index = next(index)) {
            if (isFree(stem + "_" + QString::number(index))) {
                name = stem + "_" + QString::number(index);
                m.snapshotIndex = next(index);
                break;
            }
        }
    } else {
        first = m.snapshotAutoNumbering ? stem + "_" + now.toString(Qt::ISODate).replace(':', '-') : stem;
        for (int n = 0; n < kMaxSnapshotNameTries && name.isEmpty(); ++n) {
            const QString candidate = n == 0 ? first : first + "_" + QString::number(n);
            if (isFree(candidate)) name = candidate;
        }
    }
    if (name.isEmpty())
        LOG(ERROR) << "No free snapshot name from " << first.toStdString() << " on";
    else if (name != first)
        LOG(WARNING) << "A snapshot file of " << first.toStdString()
                     << " is there already: the snapshot is saved as " << name.toStdString();
    return name;
}

void GuiWindow::on_snapButton_clicked() {
    GuiModel* m = GuiModel::instance();
    clearStandingMessage(Standing::Snapshot);
    // Asked for now, or not at all: a request would wait for the next start.
    if (!m->streaming) {
        LOG(ERROR) << "No snapshot taken: nothing streams or plays";
        showStandingMessage(Standing::Snapshot,
                            tr("No snapshot taken: nothing streams or plays, so there is no frame to take"));
        return;
    }
    if (!makeFolder(m->snapshotDir.load(), Standing::Snapshot)) return;
    const QString name = nextSnapshotName(localDateTime());
    if (name.isEmpty()) {
        showStandingMessage(Standing::Snapshot, tr("No free snapshot name in %1").arg(m->snapshotDir.load()));
        return;
    }
    Q_EMIT m->SaveAsFileSignal(name);
}

void GuiWindow::on_saveSetupButton_clicked() { SaveOptionsDialog::editSettings(model(), this); }

void GuiWindow::on_minColorSlider_valueChanged(int value) {
    model().minColorLevel = value / 100.0;
    updateGradientBar();
}

void GuiWindow::on_maxColorSlider_valueChanged(int value) {
    model().maxColorLevel = (100 - value) / 100.0;
    updateGradientBar();
}

// ---------------------------------------------------------------- algorithms

void GuiWindow::updateControlsEnabled() {
    GuiModel& m = model();
    const bool live = ui->sourceComboBox->currentText() == SourceComboBox::kLiveEntry;
    const bool ranging = m.ranging;
    ui->sourceComboBox->setEnabled(!ranging);
    for (QWidget* widget : std::initializer_list<QWidget*>{ui->profileComboBox, ui->profileComboBoxLabel,
                            ui->resoComboBox, ui->resoComboBoxLabel,
                            ui->hwComboBox, ui->hwComboBoxLabel,
                            ui->perPixelCalCheckBox})
        widget->setEnabled(live && !ranging);
    ui->exposureDoubleSpinBox->setEnabled(live && !m.autoExposure);
    ui->exposureLabel->setEnabled(live && !m.autoExposure);
    // A detection brings the board up and down: never under a running stream.
    ui->refreshButton->setEnabled(!ranging && !detecting_);
}

QString GuiWindow::gradientStyleSheet(double a, double b) {
    static const char* const colours[] = {"#7F0000", "#FF0000", "#FF7F00", "#FFFF00", "#7FFF7F",
                                          "#00FFFF", "#007FFF", "#0000FF", "#00007F"};
    QString sheet = QString("background: qlineargradient(x1:0, y1:1, x2:0, y2:0, stop:0 %1 ").arg(colours[0]);
    for (int i = 0; i < 9; ++i)
        sheet += ", stop:" + QString::number(a + (b - a) * 0.125 * i, 'f', 2) + " " + colours[i];
    return sheet + ", stop:1 " + colours[8] + ")";
}

void GuiWindow::updateGradientBar() {
    ui->RainbowGradientFrame->setStyleSheet(gradientStyleSheet(model().minColorLevel, model().maxColorLevel));
}

void GuiWindow::playViewAnim() {
    // Going on after a pause plays the same file: what was said of it stands.
    if (model().viewPresetState != VIEW_PRESET_PAUSE) clearStandingMessage(Standing::ViewAnimation);
    setViewAnimState(VIEW_PRESET_PLAY, QString());
}

void GuiWindow::stopViewAnim() { setViewAnimState(VIEW_PRESET_STOP, QString()); }

void GuiWindow::toggleViewAnimPause() {
    if (model().viewPresetState == VIEW_PRESET_PAUSE)
        playViewAnim();
    else
        setViewAnimState(VIEW_PRESET_PAUSE, kPausedAnimStyle);
}

void GuiWindow::toggleViewAnimRecord() {
    if (model().viewPresetState == VIEW_PRESET_STOP) {
        clearStandingMessage(Standing::ViewAnimation);
        setViewAnimState(VIEW_PRESET_RECORD, kRecordingAnimStyle);
    } else
        stopViewAnim();
}

void GuiWindow::setViewAnimState(int state, const QString& buttonStyle) {
    // The 3-D view follows the model's state (its animation commands).
    model().setViewPresetState(view_preset_state_t(state));
    ui->playViewPresetButton->setStyleSheet(buttonStyle);
}

bool GuiWindow::makeFolder(const QString& path, Standing kind) {
    if (QDir().mkpath(path)) return true;
    LOG(ERROR) << "Cannot create the folder " << path.toStdString();
    showStandingMessage(kind, tr("Cannot create the folder %1").arg(path));
    return false;
}

void GuiWindow::applySettingsToControls() {
    GuiModel& m = model();
    ui->colorSelectButton->setStyleSheet(buttonColorStyle(m.backgroundColor.load()));
    ui->distanceHorizontalSlider->setLowerValue(m.minDistanceLevel);
    ui->distanceHorizontalSlider->setUpperValue(m.maxDistanceLevel);
    ui->compensationCheckBox->setChecked(m.compensation);
    // Values become the nearest slider positions: the handlers store the
    // positions back, so truncating would lose a step at each start.
    ui->EVGainSlider->setValue(nearestPosition(std::log2(m.ambientGain.load()) * 10.0f));
    ui->histogramResolutionSpinBox->setValue(m.histogramResolution);
    ui->exposureDoubleSpinBox->setValue(m.exposure);
    ui->autoExpoCheckBox->setChecked(m.autoExposure);
    ui->perPixelCalCheckBox->setChecked(m.perPixelCalibration);
    ui->minColorSlider->setValue(nearestPosition(m.minColorLevel * 100));
    ui->maxColorSlider->setValue(100 - nearestPosition(m.maxColorLevel * 100));
    ui->confidenceHorizontalSlider->setValue(nearestPosition(m.confidenceLevel * 100 / 10));
    ui->overlayAmbientCheckBox->setChecked(m.ambientMapping);
    ui->compensationCheckBox->setChecked(m.compensation);
    ui->mapGrayCheckBox->setChecked(m.grayMapping);
    ui->dotSizeSlider->setValue(nearestPosition(m.dotSize));
    ui->view2DComboBox->setCurrentIndex(m.selected2DView);
    ui->autoScaleThresholdSpinBox->setValue(m.autoScaleThreshold);
    if (m.boardRotation == 2) ui->landscapeRadioButton->setChecked(true);
    if (m.boardRotation == 1) ui->portraitRadioButton->setChecked(true);
    ui->displayFpsLimitSpinBox->setValue(m.displayFpsLimit);
}

// ---------------------------------------------------------------- events

void GuiWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (ui->fullScreenCheckBox->isChecked()) ui->fullScreenCheckBox->click();
    } else if (event->key() == Qt::Key_F11) {
        ui->fullScreenCheckBox->click();
    } else {
        event->ignore();
    }
}

bool GuiWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == pauseAction_ && event->type() == QEvent::Shortcut &&
        static_cast<QShortcutEvent*>(event)->key() == QKeySequence(Qt::Key_Escape) &&
        ui->fullScreenCheckBox->isChecked()) {
        ui->fullScreenCheckBox->click();
        return true;
    }
    if (watched == statusBar() && event->type() == QEvent::Resize)
        standingLabel_->setMaximumWidth(statusBar()->width() * kStandingShareNum / kStandingShareDen);
    if (watched == ui->OpenGLGUIDisplay->glWindow() &&
        (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
        QStatusTipEvent tip(event->type() == QEvent::Enter ? ui->OpenGLGUIDisplay->statusTip() : QString());
        QCoreApplication::sendEvent(ui->OpenGLGUIDisplay, &tip);
    }
    return QMainWindow::eventFilter(watched, event);
}

bool GuiWindow::nativeEvent(const QByteArray& eventType, void* message, long* result) {
    // Whatever box or dialog blocks the window (the capture's, a message box,
    // About, the set-up and its folder browser), closed here and now, as the
    // window system's close event would close it: the close serves events
    // while it waits for the work in hand, and from a posted call it would
    // not get the events posted before that call (the capture thread's
    // images), which the work waits for.
    if (QApplication::activeModalWidget() && isWindowCloseRequest(eventType, message)) {
        close();
        return true;
    }
    return QMainWindow::nativeEvent(eventType, message, result);
}

void GuiWindow::closeEvent(QCloseEvent* event) {
    GuiModel* m = GuiModel::instance();
    // Saved before anything waits on the board: a board that hangs holds the
    // stop for its time-outs, and a shutdown may kill the program meanwhile.
    m->saveSettings();
    // A start in progress (ranging, not yet streaming) is cancelled as a stop.
    if (m->streaming || m->ranging) {
        m->setRanging(false);
        // The capture side reports the stop through the event loop; meanwhile
        // its blocking hand-overs of images are served here. A start or stop
        // that this close interrupted is waited for by its work on the
        // board's thread, not by its caller, which resumes after this.
        const CThreadCaptureMirova* capture = captureThread();
        QTimer wake;
        wake.start(10);
        while (m->streaming || (capture && capture->isBoardBusy()))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    for (QWidget* window : depthWindows_) {
        window->close();
        delete window;
    }
    depthWindows_.clear();
    m->saveSettings(GuiModel::Save::IfChanged);
    dismissDialogs();
    event->accept();
}

void GuiWindow::finishWithoutClose() {
    GuiModel* m = GuiModel::instance();
    m->ranging = false;  // not through its setter, which would start a stop under a dialog
    // Before anything waits on the board: an end cut short at its bound keeps them.
    LOG(ERROR) << (m->saveSettings() ? "Ending: the settings are saved" : "Ending: the settings are not saved");
    const Window* view = ui->OpenGLGUIDisplay->glWindow();
    if (view && view->cameraMirova() && view->cameraMirova()->captureThread()) {
        view->cameraMirova()->captureThread()->endWithoutTheWindow();
        LOG(ERROR) << "Ending: the capture is stopped";
    }
}

void GuiWindow::dismissDialogs() {
    // A close may come from inside a box or dialog (a termination signal, the
    // window system's request): each one still up goes as its close button
    // would dismiss it, so that its caller goes on and the program ends with
    // the window. The capture's progress dialogs are left to their work,
    // which the close has stopped: a progress dialog closed mid-way would
    // show again at its next step.
    QList<QPointer<QDialog>> up;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog && dialog->isVisible() && dialog->isModal() && !qobject_cast<QProgressDialog*>(dialog))
            up << dialog;
    }
    for (const QPointer<QDialog>& dialog : up)
        if (dialog) dialog->close();
}

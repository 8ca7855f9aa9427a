// The program's main window: the settings column, the control groups, the
// 3-D view with its colour-range bar, the 2-D view and the depth histogram.
// Every user action becomes a change of the application model; the model's
// signals come back through the slots below (GuiController connects most of
// them). Closing the window stops streaming, saves the settings and dismisses
// every box or dialog still up, so that the program ends with it.
//
// Everything here runs in the GUI thread.
#pragma once

#include <QDateTime>
#include <QImage>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QVector2D>
#include <QVector>

#include <memory>
#include <utility>
#include <vector>

class CThreadCaptureMirova;
class ElidedLabel;
class GuiController;
class Mailbox;
class QAbstractButton;
class QAction;
class QFrame;
class ViewOptionsDialog;

namespace Ui {
class GuiWindow;
}

class GuiWindow : public QMainWindow {
    Q_OBJECT

public:
    // Distance levels of the Default button: 10 % and 90 % of 32768.
    static constexpr int kDefaultMinDistanceLevel = 3276;
    static constexpr int kDefaultMaxDistanceLevel = 29491;

    explicit GuiWindow(QWidget* parent = nullptr);
    ~GuiWindow() override;

    // Failures whose cause stands. Each is shown at the right of the status
    // bar, beside the status tips, until its cause ends; a new text of a kind
    // replaces the one before. Who ends each:
    //
    //   kind             said when                            stands until
    //   NoCamera         a detection finds no camera          a detection finds one
    //   HardwareWarning  a detection notes something missed   the next detection ends
    //                    (a calibration file given up)
    //   StreamLost       no frame for a while when live       frames come again, or streaming stops
    //   Recording        a recording stopped on a failure,    the next recording starts
    //                    or its folder cannot be made
    //   Snapshot         a snapshot not written, not taken    the next snapshot is asked for
    //                    (no frame), no free name, or its
    //                    folder cannot be made
    //   ViewAnimation    an animation cannot be recorded      the next animation is started
    //                    or played
    //   BoardStop        live stopped without reaching the    a detection finds the camera, or
    //                    board (it stopped answering), or     live starts
    //                    the board reported a failed stop
    //   Exposure         an exposure sent while live could    it is read back, or live starts
    //                    not be read back from the board      or stops
    enum class Standing {
        NoCamera,
        HardwareWarning,
        StreamLost,
        Recording,
        Snapshot,
        ViewAnimation,
        BoardStop,
        Exposure
    };
    void showStandingMessage(Standing kind, const QString& text);
    void clearStandingMessage(Standing kind);

    // The colour-range bar's style sheet: the rainbow from dark red (bottom,
    // near) to dark blue (top, far), its nine stops squeezed between a and b.
    static QString gradientStyleSheet(double a, double b);

    // Hardware detection: lists what the camera offers into the profile,
    // resolution and processing-device boxes, as a task on the global thread
    // pool with a camera manager of its own (it brings the board up and down
    // once). Until it ends, start and refresh are off, start reads "WAIT..."
    // and "Live" is missing from the sources. What it found is shown in the
    // GUI thread, and dropped when the window is gone by then.
    void startHardwareDetection();
    // While detecting, start and refresh are disabled and start reads
    // "WAIT..."; afterwards start reads "START" and refresh is enabled
    // unless streaming.
    void setDetecting(bool detecting);
    bool isDetecting() const { return detecting_; }

    // Enabled states of the capture controls for the source and the ranging flag.
    void updateControlsEnabled();
    // The persisted settings into the controls (their handlers run as usual).
    void applySettingsToControls();

    // View animation commands, through the model's view preset state.
    void playViewAnim();
    void stopViewAnim();
    void toggleViewAnimPause();
    void toggleViewAnimRecord();

    // What the close finishes, when the process ends without it (Qt ends it
    // when the X connection is lost): nothing starts, the capture is stopped
    // and its threads end, what is recorded is written, and the settings are
    // saved (the end then waits for the tasks on the global pool). No box or dialog is
    // shown, no event served (the window system may be gone). GUI thread;
    // no thread that waits in exit is waited for. Each step is logged once
    // done.
    void finishWithoutClose();

    // The About entry (menu bar, right end).
    QAction* aboutAction() const { return aboutAction_; }
    ViewOptionsDialog* viewOptionsDialog() const { return viewOptionsDialog_; }
    // Open depth windows, in the order of opening.
    const QVector<QWidget*>& depthWindows() const { return depthWindows_; }

signals:
    void StartStopButtonClickSignal();

public slots:
    // Model-driven.
    void RangingButtonUpdateSlot(bool doRanging);
    void ResolutionChangedSlot(const QVector2D& res);
    void FramerateChangedSlot(double pipeFramerate, double dispFramerate);
    void GradientFarDistanceChangedSlot(double dist);
    void GradientMidDistanceChangedSlot(double dist);
    void GradientNearDistanceChangedSlot(double dist);
    void MinDistanceChangedSlot(double dist);
    void MaxDistanceChangedSlot(double dist);
    void ConfidenceChangedSlot(double value);
    void DepthScaleChangedSlot(double value);
    void DepthOffsetChangedSlot(double value);
    void RecordingChangedSlot(bool doRecord);
    void Update2DViewSlot(QImage imageToDisplay);
    void BinChartResultsChangedSlot(double Start, double End, double startColorRange,
                                    double endColorRange, QVector<int> results);
    void RangeSelectionChangedSlot(double min, double max);
    void UpdateExposureValueSlot(double aValue);
    void UpdateDotSizeSlot(int aValue);
    void SnapshotFailedSlot(const QString& baseName, const QString& path, const QString& reason);
    // A snapshot asked for whose stream stopped before a frame came: said, its name free again.
    void SnapshotDroppedSlot(const QString& baseName);
    // The live stream lost (with why, or ""), or back: the status bar says
    // so, and what to do, until frames come again.
    void StreamLostSlot(bool lost, const QString& cause);

    // Form handlers, connected by name.
    void on_startButton_clicked();
    void on_sourceComboBox_currentIndexChanged(int index);
    void on_refreshButton_clicked();
    void on_profileComboBox_currentIndexChanged(int value);
    void on_resoComboBox_currentIndexChanged(int value);
    void on_hwComboBox_currentIndexChanged(int value);
    void on_exposureDoubleSpinBox_valueChanged(double value);
    void on_autoExpoCheckBox_clicked();
    void on_perPixelCalCheckBox_clicked();
    void on_colorSelectButton_clicked();
    void on_histogramResolutionSpinBox_valueChanged(double value);
    void on_fullScreenCheckBox_clicked();
    void on_displayFpsLimitSpinBox_valueChanged(int value);
    void on_EVGainSlider_valueChanged(int value);
    void on_view2DComboBox_currentIndexChanged(int value);
    void on_depthWindowPushButton_clicked();
    void on_autoScaleThresholdSpinBox_valueChanged(int value);
    void on_autoScaleButton_clicked();
    void on_defaultDistanceButton_clicked();
    void on_distanceHorizontalSlider_lowerValueChanged(int value);
    void on_distanceHorizontalSlider_upperValueChanged(int value);
    void on_depthZoomSlider_valueChanged(int value);
    void on_depthShiftSlider_valueChanged(int value);
    void on_confidenceHorizontalSlider_valueChanged(int value);
    void on_confidenceDoubleSpinBox_valueChanged(double value);
    void on_compensationCheckBox_clicked();
    void on_overlayAmbientCheckBox_clicked();
    void on_mapGrayCheckBox_clicked();
    void on_presetComboBox_currentIndexChanged(int value);
    void on_playViewPresetButton_clicked();
    void on_dotSizeSlider_valueChanged(int valueInPercent);
    void on_landscapeRadioButton_clicked();
    void on_portraitRadioButton_clicked();
    void on_viewOptionsButton_clicked();
    void on_recButton_clicked();
    void on_snapButton_clicked();
    void on_saveSetupButton_clicked();
    void on_minColorSlider_valueChanged(int value);
    void on_maxColorSlider_valueChanged(int value);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // The window system's close request while a box or dialog blocks the
    // window (Qt would drop it): the window closes.
    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What a detection found, handed to the GUI thread by value.
    struct DetectedProfile {
        QString description;
        QVector<QStringList> resolutionLists;  // one per "Depth" configuration
    };
    struct DetectedHardware {
        std::vector<DetectedProfile> profiles;
        QStringList devices;  // name-vendor
        QString warning;      // the first error text stacked meanwhile
    };
    // The detection task, on a pool thread: it reaches the window only
    // through the mailbox, whose posts run in the GUI thread while the
    // window lives.
    static void detectHardware(const std::shared_ptr<Mailbox>& mailbox, GuiWindow* window);
    void showDetectedHardware(const DetectedHardware& found);
    // A detection that found no camera: the reason in the status bar.
    void showNoCameraDetected(const QString& reason);
    // The standing failures into the status bar, newest first.
    void dropStanding(Standing kind);
    void showStanding();
    // The close's last step: every box and dialog still up is dismissed as
    // its close button would dismiss it (the capture's progress dialogs stay
    // with their work).
    void dismissDialogs();

    // Shows the About box (the About entry's action).
    void showAboutBox();
    // The 3-D view's capture object, when the view has one.
    const CThreadCaptureMirova* captureThread() const;
    // One keyboard-table action with its two shortcuts.
    QAction* addShortcutAction(const QString& first, const QString& second);
    // Creates the folder with its parents; a failure is logged and stands in
    // the status bar as the kind given. Whether the folder exists now.
    bool makeFolder(const QString& path, Standing kind);
    void setViewAnimState(int state, const QString& buttonStyle);
    void setStartButtonText(const QString& text);
    void chooseBoardRotation(QAbstractButton* clicked, QAbstractButton* other, int rotation);
    // The snapshot files' path without extension for the rec/ settings, at
    // the given local time: the first name none of whose files is there
    // (numbered by index, the index moves past it; otherwise "_1", "_2", ...
    // is added), logged when another than the first is taken; empty (logged)
    // when no name is free.
    static QString nextSnapshotName(const QDateTime& now);
    // A snapshot that left nothing: its index is taken by the next one.
    static void giveSnapshotNameBack(const QString& baseName);
    void updateGradientBar();
    // Shows the distance labels for levels.
    void showMinDistance(double level);
    void showMaxDistance(double level);

    Ui::GuiWindow* ui;
    ViewOptionsDialog* viewOptionsDialog_ = nullptr;
    QVector<QWidget*> depthWindows_;
    GuiController* controller_ = nullptr;
    QAction* aboutAction_ = nullptr;
    QAction* pauseAction_ = nullptr;  // "Esc", "F5"
    bool detecting_ = true;  // the window starts with a detection
    // The standing failures, newest first, and where they are shown.
    std::vector<std::pair<Standing, QString>> standing_;
    ElidedLabel* standingLabel_ = nullptr;
    QFrame* standingSeparator_ = nullptr;  // between the status tips and the label
    std::shared_ptr<Mailbox> mailbox_;  // detection tasks to this window
};

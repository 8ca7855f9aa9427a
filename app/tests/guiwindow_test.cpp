// The main window without a camera: its form as built (widgets, layouts, texts
// through the translation, tab order), the folder lists of its two combo
// boxes, and what its handlers and model-driven slots do to the model and the
// controls.
#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QColorDialog>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFrame>
#include <QGraphicsView>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QRadioButton>
#include <QSlider>
#include <QSpacerItem>
#include <QSettings>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTimer>
#include <QToolButton>
#include <QTranslator>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "binchart.h"
#include "bitmapview.h"
#include "cthreadcaptureMirova.h"
#include "depthdialog.h"
#include "fake_camera.h"
#include "folder_combo_boxes.h"
#include "global_pool.h"
#include "fresh_start.h"
#include "gui_test_support.h"
#include "guimodel.h"
#include "guiwindow.h"
#include "local_clock.h"
#include "log_capture.h"
#include "not_regular.h"
#include "rangeslider.h"
#include "recording_files.h"
#include "recording_frames.h"
#include "saveoptionsdialog.h"
#include "ui_guiwindow.h"
#include "view_animation.h"
#include "viewoptionsdialog.h"
#include "wait_for.h"
#include "window.h"

// Texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// The tests set model fields through this accessor before they build a window, so the window's
// constructor meets those values. They read the same instance afterwards to see what a control
// stored.
GuiModel& model() { return *GuiModel::instance(); }

using OvidexTesting::waitFor;

// Fixture for the tests that run against a working fake camera. TearDown() runs before the members
// are destroyed, so a detection still in the global pool ends while `fake` exists. `fake` then
// goes before `start`, in reverse order of declaration.
class WindowTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp() makes googletest skip the test body, so a test does not run with
    // its files and settings in an unprepared place. TearDown() still runs in that case.
    void SetUp() override { ASSERT_TRUE(start.isValid()); }
    // A detection still running uses the fake camera.
    void TearDown() override { waitForGlobalPool(); }

    // Finds a descendant of a window by its object name, with the type the test needs. It is
    // static and takes the window, because the tests build their windows themselves, often after
    // presetting the model.
    template <typename T>
    static T* child(QWidget& window, const char* name) {
        // The `gui::` is needed: without it the name would resolve to this member template, which
        // would call itself without end.
        return gui::child<T>(window, name);
    }

    OvidexTesting::FreshStart start;
    OvidexTesting::ScopedFakeCamera fake;  // what the windows detect
};

// The window once its hardware detection has ended.
struct DetectedWindow : GuiWindow {
    // The wait follows the GuiWindow constructor, which has started the detection by then. It is
    // an EXPECT because googletest's ASSERT macros return a value expression and do not compile in
    // a constructor. A detection that does not end is therefore reported, and the test goes on.
    DetectedWindow() { EXPECT_TRUE(waitFor([this] { return !isDetecting(); })) << "the detection did not end"; }
};

// ---------------------------------------------------------------- the form

// The form alone, on a plain main window: what the designer file builds.
struct BuiltForm {
    // The generated setupUi() creates the widgets as children of `window`, which owns them. `ui`
    // holds plain pointers to them, so it must not be used after `window` is gone. None of
    // GuiWindow's own set-up runs here, so the values seen are the designer's.
    BuiltForm() { ui.setupUi(&window); }
    QMainWindow window;
    Ui::GuiWindow ui;
};

// Gives the text that the table compares, chosen by the widget's kind. A widget with no "text"
// property, such as a slider or a frame, yields an invalid QVariant, which becomes an empty string
// and matches the "" of its row.
QString textOf(QWidget* w) {
    // Combo boxes come first, and the cast accepts derived classes too, so a promoted combo box is
    // read entry by entry. The 2-D view box gives "Ambient|Amplitude|None".
    if (auto* box = qobject_cast<QComboBox*>(w)) {
        QStringList entries;
        for (int i = 0; i < box->count(); ++i) entries << box->itemText(i);
        return entries.join("|");
    }
    // A group box keeps its caption in "title" and has no "text" property, so the last line would
    // give an empty string for it.
    if (auto* group = qobject_cast<QGroupBox*>(w)) return group->title();
    if (qobject_cast<QAbstractSpinBox*>(w)) return QString();  // its "text" is the value shown
    return w->property("text").toString();
}

// One expected widget. The rows are aggregates filled by position, so a row that needs a late
// field must also write the earlier ones. For refreshButton the values 1, 0, 0, 0 stand before
// "Ctrl+U" to reach `shortcut`, and since 1 > 0 they also switch the range check off. A new field
// in the middle would shift such rows.
struct ControlRow {
    const char* name;
    const char* className;
    const char* text;  // combo boxes: entries joined by "|"
    const char* toolTip;
    const char* statusTip;
    // Range, step and start of sliders and spin boxes; unchecked when min > max.
    double min = 1, max = 0, step = 0, start = 0;
    // A widget that is no button must keep this default, because the test compares the field with
    // an empty string for it.
    const char* shortcut = "";
    bool enabled = true;
    bool checkable = false;
};

// Tips that two or more rows share. The comparison is letter by letter, so a change of wording in
// the form needs the same change here.
const char* const kExposureTip = "Change exposure used for capture (realtime setting)";
const char* const kProfileTip = "Select number of frequencies to use for capture";
const char* const kFpsTip = "Apply framerate limit for display only (not capture)";
const char* const k2DTip = "Select what to display in 2D botom left view";
const char* const kBackgroundTip = "3D background color (click to select)";
const char* const kHistoTip = "Change size of histogram bar";
const char* const kDotTip = "Increase 3D point size used for rendering";

// The form as the designer file builds it, before GuiWindow changes it: here the start button
// reads "Start" and the refresh button is disabled, while a detected window shows "START" and
// enables it. The order of the rows does not matter, since widgets are looked up by name. The
// translation test takes its expected texts from the same table.
const ControlRow kControls[] = {
    {"SettingsGroup", "QGroupBox", "Settings", "", ""},
    {"ResolutionLabel", "QLabel", "Resolution", "", ""},
    {"captureFrameRateLabel", "QLabel", "Capture rate", "Frame rate of captured data from sensor",
     "Frame rate of captured data from sensor"},
    {"displayFrameRateLabel", "QLabel", "Display rate", "Frame rate of displayed data", "Frame rate of displayed data"},
    {"CaptureGroupBox", "QGroupBox", "Capture", "", ""},
    {"profileComboBoxLabel", "QLabel", "Profile", kProfileTip, kProfileTip},
    {"profileComboBox", "QComboBox", "No HW detected", kProfileTip, kProfileTip},
    {"resoComboBoxLabel", "QLabel", "Resolution", "", ""},
    {"resoComboBox", "QComboBox", "Not Available", "Select desired output resolution", "Select desired output resolution"},
    {"exposureLabel", "QLabel", "Exposure", kExposureTip, kExposureTip},
    {"exposureDoubleSpinBox", "QDoubleSpinBox", "", kExposureTip, kExposureTip, 0.01, 99.99, 0.1, 0.35},
    {"hwComboBoxLabel", "QLabel", "HW accelerator", "", ""},
    {"hwComboBox", "QComboBox", "None", "Select GPU that will be used for processing",
     "Select GPU that will be used for processing"},
    {"refreshButton", "QToolButton", "...", "", "", 1, 0, 0, 0, "Ctrl+U", false},
    {"autoExpoCheckBox", "QCheckBox", "Automatic", "Enable automatic exposure mode", "Enable automatic exposure mode",
     1, 0, 0, 0, "", false, true},
    {"perPixelCalCheckBox", "QCheckBox", "Per pixel calib.", "Enable per pixel calibration feature",
     "Enable per pixel calibration feature", 1, 0, 0, 0, "", true, true},
    {"DisplayGroupBox", "QGroupBox", "Display", "", ""},
    {"label_11", "QLabel", "3D Background ", "", kBackgroundTip},
    {"colorSelectButton", "QToolButton", "", "", kBackgroundTip},
    {"label_12", "QLabel", "Histogram resolution", "", kHistoTip},
    {"histogramResolutionSpinBox", "QDoubleSpinBox", "", kHistoTip, kHistoTip, 0.001, 6, 0.001, 0.01},
    {"label_13", "QLabel", "meters", "", ""},
    {"fullScreenCheckBox", "QCheckBox", "Full screen", "Display UI full screen (click to switch mode)",
     "Display UI full screen (click to switch mode)", 1, 0, 0, 0, "", true, true},
    {"label_16", "QLabel", "FPS limit", kFpsTip, kFpsTip},
    {"displayFpsLimitSpinBox", "QSpinBox", "", kFpsTip, kFpsTip, 1, 60, 5, 60},
    {"EVGainLabel", "QLabel", "View Gain=0.0 EV", "", ""},
    {"label_10", "QLabel", "2D view", k2DTip, k2DTip},
    {"EVGainSlider", "QSlider", "", "0 EV", "Gain in exposure value for 2D view", -40, 80, 5, 0},
    {"view2DComboBox", "QComboBox", "Ambient|Amplitude|None", k2DTip, k2DTip},
    {"depthWindowPushButton", "QPushButton", "+", "", "", 1, 0, 0, 0, "Ctrl+D"},
    {"label_4", "QLabel", "depth window", "", ""},
    {"DistanceGroupBox", "QGroupBox", "Distance", "", ""},
    {"minDistanceLabel", "QLabel", "0", "", "Selected min distance"},
    {"defaultDistanceButton", "QPushButton", "Default", "Reset min an max distance to default values",
     "Reset min an max distance to default values"},
    {"autoScaleThresholdSpinBox", "QSpinBox", "", "Pixels number threshold used for autoscale (min & max)",
     "Pixels number threshold used for autoscale (min & max)", 1, 10000, 10, 200},
    {"autoScaleButton", "QPushButton", "Auto-scale", "Automatically set min an max distance from actual depth data",
     "Automatically set min an max distance from actual depth data"},
    {"maxDistanceLabel", "QLabel", "100%", "", "Selected max distance"},
    {"distanceHorizontalSlider", "RangeSlider", "", "Select distance filtering range", "Select distance filtering range"},
    {"label_7", "QLabel", "Depth Scale", "Zoom the Z axis for a better depth visualization",
     "Zoom the Z axis for a better depth visualization"},
    {"depthZoomSlider", "QSlider", "", "Z zoom in percent", "Z zoom in percent", 5, 500, 10, 100},
    {"depthScaleLabel", "QLabel", "100%", "", ""},
    {"label_6", "QLabel", "Depth Offset", "Shift the Z axis", "Shift the Z axis"},
    {"depthShiftSlider", "QSlider", "", "Z Shift in mm", "Z Shift in mm", -2000, 2000, 10, 0},
    {"depthOffsetLabel", "QLabel", "0", "", ""},
    {"ConfidenceGroupBox", "QGroupBox", "Confidence", "", ""},
    {"confidenceLabel", "QLabel", "10", "", "Selected confidence limit"},
    {"label_3", "QLabel", "0", "", ""},
    {"confidenceHorizontalSlider", "QSlider", "", "<html><head/><body><p>0-25</p></body></html>",
     "Change confidence level used for filtering", 0, 100, 1, 40},
    {"confidenceDoubleSpinBox", "QDoubleSpinBox", "", "", "", 0, 10, 0.01, 0},
    {"SourceGroupBox", "QGroupBox", "Source", "", ""},
    {"sourceComboBox", "SourceComboBox",
     "Live|Records...|Typical_scene|Typical_scene2|Rabbits|FaceID|FaceID_sunglasses|Spaghetti|Fox_and_car_specular",
     "Select capture source", "Select capture source"},
    {"startButton", "QPushButton", "Start", "Start/stop streaming",
     "Start/stop streaming. Note: most controls are not active when stopped", 1, 0, 0, 0, "Ctrl+B", true, true},
    {"compensationCheckBox", "QCheckBox", "Radial compensation", "",
     "Enable radial to cartesian  3D correction for rendering", 1, 0, 0, 0, "", true, true},
    {"overlayAmbientCheckBox", "QCheckBox", "Overlay ambient", "", "Overlay ambient image to 3D rendering", 1, 0, 0,
     0, "", true, true},
    {"mapGrayCheckBox", "QCheckBox", "Gray", "", "Overlay in grayscale only", 1, 0, 0, 0, "", false, true},
    {"ViewGroupBox", "QGroupBox", "View", "", ""},
    {"presetComboBox", "ViewComboBox", "None|0,0|-45,0|+45,0|-90,0|+90,0|0,+45|0,-45", "",
     "Apply a 3D viewpoint change preset"},
    {"label", "QLabel", "Presets", "", "Apply a 3D move preset"},
    {"dotSizeSlider", "QSlider", "", "", kDotTip, 1, 10, 1, 1},
    {"label_2", "QLabel", "Dot size", "", kDotTip},
    {"landscapeRadioButton", "QRadioButton", "Landscape", "", "Select landscape sensor orientation", 1, 0, 0, 0, "",
     true, true},
    {"portraitRadioButton", "QRadioButton", "Portrait", "", "Select portrait sensor orientation", 1, 0, 0, 0, "",
     true, true},
    {"playViewPresetButton", "QToolButton", "...", "Start/stop 3D viewport animation",
     "Start/stop 3D viewport animation", 1, 0, 0, 0, "F6", false, true},
    {"viewOptionsButton", "QToolButton", "...", "Advanced view parameters", "Advanced view parameters", 1, 0, 0, 0,
     "", true, true},
    {"DataGroupBox", "QGroupBox", "Data", "", ""},
    {"recordFrameNbSpinBox", "QSpinBox", "", "Number of frames to record (-1 for infinite)",
     "Number of frames to record (-1 for infinite)", -1, 10000, 10, -1},
    {"recButton", "QToolButton", "...", "Record to files all data coming from capture",
     "Record to files all data coming from capture", 1, 0, 0, 0, "Ctrl+R", true, true},
    {"snapButton", "QToolButton", "...", "Save 3D data as PLY", "Save 3D data as PLY", 1, 0, 0, 0, "Ctrl+S"},
    {"saveSetupButton", "QPushButton", "Setup", "Setup data recording", "Setup data recording"},
    {"OpenGLGUIDisplay", "OpenGLDisplay", "", "",
     "3D rendering view (click left to rotate XY, click right to move, CTRL+click left to rotate YZ)"},
    {"GradientFarDistanceLabel", "QLabel", "FarDist", "", ""},
    {"GradientMidDistanceLabel", "QLabel", "MidDist", "", ""},
    {"GradientNearDistanceLabel", "QLabel", "NearDist", "", ""},
    {"maxColorSlider", "QSlider", "", "", "Select blue color Z limit ", 0, 99, 1, 0},
    {"minColorSlider", "QSlider", "", "", "Select red color Z limit ", 0, 99, 1, 0},
    {"RainbowGradientFrame", "QFrame", "", "", ""},
    {"ambientView", "BitmapView", "", "2D view (resizable with splitters) - Double click to detach/attach",
     "2D view (resizable with splitters) - Double click to detach/attach"},
    {"histogramChart", "BinChart", "",
     "Depth histogram (click left button & select an area to zoom in, click right button & select to go back to "
     "previous selection)",
     "Depth histogram (click left button & select an area to zoom in, click right button & select to go back to "
     "previous selection)"},
};

TEST_F(WindowTest, FormControlsAreThoseOfTheTable) {
    BuiltForm form;
    for (const ControlRow& row : kControls) {
        // Names the row in a failure message, as the expectations below are the same lines of code
        // for the whole table.
        SCOPED_TRACE(row.name);
        QWidget* w = form.window.findChild<QWidget*>(row.name);
        // Stops the test at a missing widget, since the lines below use the pointer.
        ASSERT_NE(w, nullptr);
        // The meta-object gives the real class, so a promoted widget must have been built as its
        // own type: "SourceComboBox", where a cast to QComboBox would pass for either.
        EXPECT_STREQ(w->metaObject()->className(), row.className);
        EXPECT_EQ(textOf(w).toStdString(), row.text);
        EXPECT_EQ(w->toolTip().toStdString(), row.toolTip);
        EXPECT_EQ(w->statusTip().toStdString(), row.statusTip);
        if (row.min <= row.max) {
            EXPECT_DOUBLE_EQ(w->property("minimum").toDouble(), row.min);
            EXPECT_DOUBLE_EQ(w->property("maximum").toDouble(), row.max);
            EXPECT_DOUBLE_EQ(w->property("singleStep").toDouble(), row.step);
            EXPECT_DOUBLE_EQ(w->property("value").toDouble(), row.start);
        }
        auto* button = qobject_cast<QAbstractButton*>(w);
        // A widget that is no button counts as having an empty shortcut. toString() uses Qt's
        // portable form, so "Ctrl+U" is compared as written, whatever the platform or language
        // shows.
        EXPECT_EQ(button ? button->shortcut().toString().toStdString() : "", row.shortcut);
        EXPECT_EQ(w->isEnabled(), row.enabled);
        // For a widget that is no button the null pointer makes this false, so its row must leave
        // `checkable` at the default.
        EXPECT_EQ(button && button->isCheckable(), row.checkable);
    }
}

// Further properties of the table, by Qt property name ("font.pointSize" and
// "font.italic" read the font).
TEST_F(WindowTest, FormPropertiesFontsAndPictures) {
    BuiltForm form;
    // Expected values as QVariant, so sizes, texts, numbers and flags fit in one column. Enum
    // values are written as int, which the comparison below relies on.
    const struct {
        const char* name;
        const char* property;
        QVariant value;
    } properties[] = {
        {"GuiWindow", "size", QSize(1414, 917)},
        {"GuiWindow", "windowTitle", "Ovidex"},
        {"menubar", "layoutDirection", int(Qt::RightToLeft)},
        {"SettingsGroup", "minimumSize", QSize(160, 643)},
        {"SettingsGroup", "font.pointSize", 14},
        {"ResolutionLabel", "font.pointSize", 8},
        {"ResolutionLabel", "font.italic", true},
        {"captureFrameRateLabel", "font.pointSize", 8},
        {"CaptureGroupBox", "font.pointSize", 12},
        {"profileComboBox", "font.pointSize", 10},
        {"profileComboBox", "sizeAdjustPolicy", int(QComboBox::AdjustToContents)},
        {"exposureDoubleSpinBox", "decimals", 3},
        {"exposureDoubleSpinBox", "keyboardTracking", false},
        {"hwComboBox", "editable", false},
        {"histogramResolutionSpinBox", "decimals", 3},
        {"histogramResolutionSpinBox", "keyboardTracking", false},
        {"displayFpsLimitSpinBox", "keyboardTracking", false},
        {"EVGainSlider", "orientation", int(Qt::Horizontal)},
        {"view2DComboBox", "currentIndex", 0},
        {"depthWindowPushButton", "flat", false},
        {"DistanceGroupBox", "flat", false},
        {"autoScaleThresholdSpinBox", "keyboardTracking", false},
        {"maxDistanceLabel", "alignment", int(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter)},
        {"distanceHorizontalSlider", "autoFillBackground", false},
        {"depthZoomSlider", "pageStep", 100},
        {"depthZoomSlider", "tickPosition", int(QSlider::TicksAbove)},
        {"depthZoomSlider", "tickInterval", 50},
        {"depthShiftSlider", "pageStep", 100},
        {"depthShiftSlider", "tickPosition", int(QSlider::TicksAbove)},
        {"depthShiftSlider", "tickInterval", 500},
        {"ConfidenceGroupBox", "alignment", int(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter)},
        {"confidenceLabel", "alignment", int(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter)},
        {"confidenceHorizontalSlider", "pageStep", 2},
        {"confidenceHorizontalSlider", "tickPosition", int(QSlider::NoTicks)},
        {"confidenceDoubleSpinBox", "decimals", 2},
        {"confidenceDoubleSpinBox", "keyboardTracking", false},
        {"sourceComboBox", "whatsThis", "Select source of data"},
        {"compensationCheckBox", "checked", true},
        {"dotSizeSlider", "pageStep", 2},
        {"dotSizeSlider", "tickPosition", int(QSlider::NoTicks)},
        {"landscapeRadioButton", "autoExclusive", false},
        {"landscapeRadioButton", "checked", false},
        {"portraitRadioButton", "autoExclusive", false},
        {"portraitRadioButton", "checked", true},
        {"playViewPresetButton", "focusPolicy", int(Qt::ClickFocus)},
        {"recButton", "checked", false},
        {"recButton", "toolButtonStyle", int(Qt::ToolButtonIconOnly)},
        {"maxColorSlider", "orientation", int(Qt::Vertical)},
        {"maxColorSlider", "invertedAppearance", true},
        {"minColorSlider", "orientation", int(Qt::Vertical)},
        {"RainbowGradientFrame", "frameShape", int(QFrame::StyledPanel)},
        {"RainbowGradientFrame", "frameShadow", int(QFrame::Raised)},
        {"ambientView", "horizontalScrollBarPolicy", int(Qt::ScrollBarAlwaysOff)},
        {"ambientView", "verticalScrollBarPolicy", int(Qt::ScrollBarAlwaysOff)},
        {"splitter_2", "orientation", int(Qt::Vertical)},
        {"splitter", "orientation", int(Qt::Horizontal)},
    };
    for (const auto& p : properties) {
        SCOPED_TRACE(std::string(p.name) + "." + p.property);
        // The window is not among its own children, so findChild() could not return it. Wrapping
        // one side in QString compares the characters; two plain `const char*` would compare
        // addresses.
        QWidget* w = p.name == QString("GuiWindow") ? &form.window : form.window.findChild<QWidget*>(p.name);
        ASSERT_NE(w, nullptr);
        QVariant actual;
        if (p.property == QString("font.pointSize"))
            actual = w->font().pointSize();
        else if (p.property == QString("font.italic"))
            actual = w->font().italic();
        else
            actual = w->property(p.property);
        // A property of an enum type comes back as a QVariant of that enum, which need not equal a
        // QVariant holding an int, so both sides are compared as int when an int is expected. A
        // bool is kept out of this branch: it converts to int, and `true` would otherwise pass for
        // 1.
        if (actual.canConvert<int>() && p.value.type() == QVariant::Int && actual.type() != QVariant::Bool)
            EXPECT_EQ(actual.toInt(), p.value.toInt());
        else
            EXPECT_EQ(actual, p.value) << actual.toString().toStdString();
    }
    EXPECT_EQ(form.window.objectName(), "GuiWindow");
    // The form leaves the menu bar empty. The one action a running window has there is added by
    // GuiWindow, as the construction test shows.
    EXPECT_TRUE(form.window.menuBar()->actions().isEmpty());
    EXPECT_NE(form.window.statusBar(), nullptr);
    EXPECT_EQ(form.window.sizePolicy(), QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred));

    // Pictures: the resource names, each drawn; the buttons' off and on
    // pictures and the window's icon are those resources.
    for (const char* path : {":/Icons/Ovidex_Vfinal_alpha_no text.png", ":/Icons/refresh.png", ":/Icons/play-button.png",
                             ":/Icons/stop-button.png", ":/Icons/tool.ico", ":/Icons/record.ico", ":/Icons/camera.ico"})
        EXPECT_FALSE(QImage(path).isNull()) << path;
    // QIcon has no comparison of its own, so both icons are drawn at the same size and their
    // pixels compared.
    auto image = [](const QIcon& icon, QIcon::State state) {
        return icon.pixmap(QSize(32, 32), QIcon::Normal, state).toImage();
    };
    const struct {
        const char* button;
        const char* off;
        const char* on;
    } icons[] = {
        {"refreshButton", ":/Icons/refresh.png", nullptr},
        {"playViewPresetButton", ":/Icons/play-button.png", ":/Icons/stop-button.png"},
        {"viewOptionsButton", ":/Icons/tool.ico", nullptr},
        {"recButton", ":/Icons/record.ico", ":/Icons/stop-button.png"},
        {"snapButton", ":/Icons/camera.ico", nullptr},
    };
    // The on picture is compared with a plain icon of the expected resource drawn in the Off
    // state, the state in which QIcon(file) holds its picture. For recButton the On state must
    // look like stop-button.png. With no on picture given, the On state must fall back to the off
    // picture.
    for (const auto& icon : icons) {
        SCOPED_TRACE(icon.button);
        const QIcon shown = form.window.findChild<QAbstractButton*>(icon.button)->icon();
        EXPECT_EQ(image(shown, QIcon::Off), image(QIcon(icon.off), QIcon::Off));
        EXPECT_EQ(image(shown, QIcon::On), image(QIcon(icon.on ? icon.on : icon.off), QIcon::Off));
    }
    EXPECT_EQ(image(form.window.windowIcon(), QIcon::Off),
              image(QIcon(":/Icons/Ovidex_Vfinal_alpha_no text.png"), QIcon::Off));
}

// What a layout holds, in order: widgets and layouts by name, "-" for a spacer.
QStringList layoutItems(const QLayout* layout) {
    // Items come in index order, which for a grid is the order of insertion and says nothing of
    // the cell. This is why the layout test checks some cells separately. A spacer has neither
    // widget nor layout and so ends in the last branch. An unnamed item would appear as an empty
    // text.
    QStringList items;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget())
            items << item->widget()->objectName();
        else if (item->layout())
            items << item->layout()->objectName();
        else
            items << "-";
    }
    return items;
}

TEST_F(WindowTest, FormLayoutsAndTheirContents) {
    BuiltForm form;
    // Nested layouts appear by name in their parent's list and have a row of their own where their
    // content matters. ControlsLayout and GraphLayout, for instance, stand in verticalLayout_3 and
    // are described by later rows.
    const struct {
        const char* name;
        const char* className;
        const char* items;  // in order, "|"-separated
    } layouts[] = {
        {"verticalLayout_4", "QVBoxLayout", "splitter_2"},
        {"horizontalLayout_3", "QHBoxLayout", "SettingsGroup|verticalLayout_3"},
        {"verticalLayout_3", "QVBoxLayout", "ControlsLayout|GraphLayout"},
        {"ControlsLayout", "QHBoxLayout", "DistanceGroupBox|ConfidenceLayout|SourceGroupBox|ViewGroupBox|DataGroupBox"},
        {"ConfidenceLayout", "QVBoxLayout", "ConfidenceGroupBox"},
        {"GraphLayout", "QHBoxLayout", "OpenGLGUIDisplay|GradientLabelFrame|GradientSliderFrame"},
        {"gridLayout_2", "QGridLayout", "splitter"},
        {"gridLayout_3", "QGridLayout", "gridLayout_8|profileComboBox"},
        {"gridLayout_8", "QGridLayout", "profileComboBoxLabel"},
        {"gridLayout_6", "QGridLayout", "resoComboBoxLabel|resoComboBox"},
        {"formLayout_6", "QFormLayout", "exposureLabel|exposureDoubleSpinBox"},
        {"gridLayout_5", "QGridLayout", "hwComboBoxLabel|hwComboBox"},
        {"formLayout_5", "QFormLayout", "label_11|colorSelectButton"},
        {"HistoResoGrid", "QGridLayout", "label_12|histogramResolutionSpinBox|label_13"},
        {"gridLayout_7", "QGridLayout", "label_16|displayFpsLimitSpinBox"},
        {"horizontalLayout_6", "QHBoxLayout", "verticalLayout_6"},
        {"verticalLayout_6", "QVBoxLayout", "gridLayout_4|distanceHorizontalSlider|horizontalLayout_2"},
        {"gridLayout_4", "QGridLayout",
         "minDistanceLabel|defaultDistanceButton|autoScaleThresholdSpinBox|autoScaleButton|maxDistanceLabel"},
        {"horizontalLayout_2", "QHBoxLayout",
         "label_7|depthZoomSlider|depthScaleLabel|-|label_6|depthShiftSlider|depthOffsetLabel"},
        {"verticalLayout_2", "QVBoxLayout",
         "GradientFarDistanceLabel|-|GradientMidDistanceLabel|-|GradientNearDistanceLabel"},
        {"gridLayout", "QGridLayout", "minColorSlider|RainbowGradientFrame|maxColorSlider"},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        auto* layout = form.window.findChild<QLayout*>(l.name);
        ASSERT_NE(layout, nullptr);
        // The class tells a form layout from a grid with the same content, which the list of items
        // would not.
        EXPECT_STREQ(layout->metaObject()->className(), l.className);
        EXPECT_EQ(layoutItems(layout).join("|").toStdString(), l.items);
    }
    // Grid places the Part fixes.
    auto cell = [&](const char* grid, const char* widget) {
        // Returns the row and column of a widget, counted from 0. The widget must be a direct item
        // of that grid, since indexOf() gives -1 for one that sits in a nested layout. The spans
        // are read because getItemPosition() asks for them, and are not used.
        auto* layout = form.window.findChild<QGridLayout*>(grid);
        int row, column, rows, columns;
        layout->getItemPosition(layout->indexOf(form.window.findChild<QWidget*>(widget)), &row, &column, &rows,
                                &columns);
        return std::make_pair(row, column);
    };
    // For the first three grids just the row is pinned down; the later checks compare row and
    // column together.
    EXPECT_EQ(cell("gridLayout_3", "profileComboBox").first, 2);
    EXPECT_EQ(cell("gridLayout_8", "profileComboBoxLabel").first, 1);
    EXPECT_EQ(cell("gridLayout_6", "resoComboBox").first, 1);
    EXPECT_EQ(cell("gridLayout_5", "hwComboBox"), std::make_pair(1, 1));
    EXPECT_EQ(cell("HistoResoGrid", "histogramResolutionSpinBox"), std::make_pair(1, 0));
    EXPECT_EQ(cell("HistoResoGrid", "label_13"), std::make_pair(1, 1));
    EXPECT_EQ(cell("gridLayout_7", "displayFpsLimitSpinBox"), std::make_pair(0, 1));
    EXPECT_EQ(cell("gridLayout_4", "maxDistanceLabel"), std::make_pair(0, 4));
    EXPECT_EQ(cell("gridLayout", "RainbowGradientFrame"), std::make_pair(1, 1));
    EXPECT_EQ(cell("gridLayout", "maxColorSlider"), std::make_pair(1, 2));
    EXPECT_EQ(form.window.findChild<QGridLayout*>("gridLayout_3")->spacing(), 0);
    EXPECT_EQ(form.window.findChild<QGridLayout*>("gridLayout_6")->verticalSpacing(), 2);
    EXPECT_EQ(form.window.findChild<QGridLayout*>("gridLayout_5")->horizontalSpacing(), 0);
    EXPECT_EQ(form.window.findChild<QGridLayout*>("gridLayout_5")->verticalSpacing(), 2);
    EXPECT_EQ(form.window.findChild<QGridLayout*>("HistoResoGrid")->horizontalSpacing(), 6);
    EXPECT_EQ(form.window.findChild<QGridLayout*>("HistoResoGrid")->verticalSpacing(), 0);
    EXPECT_EQ(form.window.findChild<QGridLayout*>("gridLayout_4")->horizontalSpacing(), 3);
    EXPECT_EQ(form.window.findChild<QLayout*>("horizontalLayout_3")->contentsMargins(), QMargins());
    // Splitters and the widgets placed by position inside their groups.
    EXPECT_EQ(form.ui.splitter_2->widget(0), form.ui.layoutWidgetSettings);
    // The order inside a splitter is its order on the screen: the settings and controls come
    // first, and the widget with the graphs after them. The inner splitter has the 2-D view first
    // and the histogram second.
    EXPECT_EQ(form.ui.splitter_2->widget(1), form.ui.horizontalLayoutWidget);
    EXPECT_EQ(form.ui.splitter->widget(0), form.ui.ambientView);
    EXPECT_EQ(form.ui.splitter->widget(1), form.ui.histogramChart);
    // The groups that place their children by position have no layout to list, so membership is
    // checked through the parent. Names such as layoutWidget_2 are the helper widgets that carry a
    // layout; the controls in those layouts are children of the helper, not of the group.
    const std::map<std::string, std::vector<const char*>> placed = {
        {"SettingsGroup", {"captureFrameRateLabel", "ResolutionLabel", "CaptureGroupBox", "DisplayGroupBox",
                           "displayFrameRateLabel"}},
        {"CaptureGroupBox", {"layoutWidget_2", "layoutWidget_3", "layoutWidget_6", "layoutWidget", "refreshButton",
                             "autoExpoCheckBox", "perPixelCalCheckBox"}},
        {"DisplayGroupBox", {"layoutWidget_5", "formLayoutWidget_2", "fullScreenCheckBox", "layoutWidget_7",
                             "EVGainLabel", "label_10", "EVGainSlider", "view2DComboBox", "depthWindowPushButton",
                             "label_4"}},
        {"ConfidenceGroupBox", {"confidenceLabel", "label_3", "confidenceHorizontalSlider", "confidenceDoubleSpinBox"}},
        {"SourceGroupBox", {"sourceComboBox", "startButton", "compensationCheckBox", "overlayAmbientCheckBox",
                            "mapGrayCheckBox"}},
        {"ViewGroupBox", {"presetComboBox", "label", "dotSizeSlider", "landscapeRadioButton", "label_2",
                          "portraitRadioButton", "playViewPresetButton", "viewOptionsButton"}},
        {"DataGroupBox", {"recordFrameNbSpinBox", "recButton", "snapButton", "saveSetupButton"}},
    };
    // parentWidget() is the direct parent, so a control moved to another group fails here even
    // though findChild() still finds it somewhere in the window.
    for (const auto& [group, children] : placed)
        for (const char* name : children)
            EXPECT_EQ(form.window.findChild<QWidget*>(name)->parentWidget()->objectName().toStdString(), group)
                << name;
}

TEST_F(WindowTest, FormTabOrder) {
    BuiltForm form;
    // This is a relative order: widgets that are not listed may stand between these in the focus
    // chain without failing the test. The chain is a ring, so its first entry just fixes where the
    // walk begins.
    const QStringList order{"autoExpoCheckBox", "exposureDoubleSpinBox", "hwComboBox", "profileComboBox",
                            "refreshButton", "colorSelectButton", "histogramResolutionSpinBox", "fullScreenCheckBox",
                            "displayFpsLimitSpinBox", "EVGainSlider", "view2DComboBox", "autoScaleThresholdSpinBox",
                            "autoScaleButton", "depthZoomSlider", "depthShiftSlider", "confidenceHorizontalSlider",
                            "sourceComboBox", "startButton", "compensationCheckBox", "overlayAmbientCheckBox",
                            "mapGrayCheckBox", "presetComboBox", "dotSizeSlider", "landscapeRadioButton",
                            "portraitRadioButton", "recordFrameNbSpinBox", "recButton", "snapButton",
                            "saveSetupButton", "minColorSlider", "maxColorSlider", "ambientView", "resoComboBox"};
    // The listed widgets as the focus chain meets them, once round.
    QWidget* first = form.window.findChild<QWidget*>(order.first());
    QStringList met;
    QWidget* w = first;
    // The check stands at the end because the walk starts on `first` and must return to it. The
    // chain links the widgets of the window in a circle, including those that take no focus, so
    // the loop ends after one round.
    do {
        // Unlisted widgets are skipped and a name is taken once, so `met` can hold no more than
        // the names in `order`. A wrong order then shows as a plain difference of two lines of
        // text.
        if (order.contains(w->objectName()) && !met.contains(w->objectName())) met << w->objectName();
        w = w->nextInFocusChain();
    } while (w != first);
    EXPECT_EQ(met.join(" ").toStdString(), order.join(" ").toStdString());
}

// Every text of the form is asked of the translation with the context "GuiWindow".
class RecordingTranslator : public QTranslator {
public:
    // Records what is asked and translates nothing: a null QString tells Qt that this translator
    // has no answer, and the source text is used. The form built meanwhile thus shows its usual
    // texts.
    QString translate(const char* context, const char* source, const char*, int) const override {
        asked.insert({context, source});
        return QString();
    }
    // Mutable because translate() is const in QTranslator and still has to write here. The pairs
    // are copies of the context and the source text, so they outlast the pointers given to
    // translate().
    mutable std::set<std::pair<std::string, std::string>> asked;
};

TEST_F(WindowTest, FormTextsGoThroughTheTranslationOfGuiWindow) {
    RecordingTranslator translator;
    // The translator must be in place before the form is built, because setupUi() asks for its
    // texts while it runs. It is removed right after, so later look-ups do not add to the record.
    QCoreApplication::installTranslator(&translator);
    BuiltForm form;
    QCoreApplication::removeTranslator(&translator);
    // Texts that the loop below does not collect: the window title, some shortcuts and the "What's
    // this" text. The table's `shortcut` column is not read there.
    std::set<std::string> expected{"Ovidex", "Ctrl+U", "Ctrl+B", "F6", "Select source of data"};
    // The text column is split at "|", as each entry of a combo box is translated by itself:
    // "Ambient|Amplitude|None" gives three texts. Empty texts are dropped, and the set merges a
    // tip used by several rows.
    for (const ControlRow& row : kControls)
        for (const QString& text : QString(row.text).split("|") + QStringList{row.toolTip, row.statusTip})
            if (!text.isEmpty()) expected.insert(text.toStdString());
    // This checks in one direction: each expected text must have been asked for under the context
    // "GuiWindow", while further texts asked for do no harm.
    for (const std::string& text : expected)
        EXPECT_EQ(translator.asked.count({"GuiWindow", text}), 1u) << text;
}

// ---------------------------------------------------------------- folder lists

void touch(const QString& path, int secondsAgo) {
    // Sets both times of a file or folder to a given age in seconds, so the order of a listing
    // does not hang on how fast the test creates things. utime() follows a link to its target.
    // Creating something inside a folder renews the folder's time, so this must come after the
    // folder is filled.
    struct utimbuf times;
    times.actime = times.modtime = time(nullptr) - secondsAgo;
    // A fatal failure here returns from this helper alone; the calling test goes on.
    ASSERT_EQ(utime(QFile::encodeName(path).constData(), &times), 0) << path.toStdString();
}

// The entries as a list, for comparison in order.
QStringList entriesOf(QComboBox* box) {
    QStringList entries;
    for (int i = 0; i < box->count(); ++i) entries << box->itemText(i);
    return entries;
}

TEST_F(WindowTest, PopupsListTheFoldersOldestFirst) {
    SourceComboBox source;
    ViewComboBox view;
    // No folders: the short lists.
    source.showPopup();
    // The popup is opened for its side effect: showPopup() reads the folder anew and refills the
    // box. Closing it at once leaves the new list in place.
    source.hidePopup();
    view.showPopup();
    view.hidePopup();
    EXPECT_EQ(entriesOf(&source), QStringList{"Live"});
    // The two boxes fall back to different lists: the source box keeps one entry, the view box its
    // fixed viewpoints.
    EXPECT_EQ(entriesOf(&view), (QStringList{"None", "-45,0", "+45,0", "-90,0", "+90,0", "0,+45", "0,-45"}));

    QDir here;
    // Recordings: folders, and links to folders (kept on another disk); files,
    // links to files and dangling links are skipped.
    for (const char* dir : {"Records/Rabbits", "Records/B_new", "Records/A_old", "Elsewhere/Takes"})
        ASSERT_TRUE(here.mkpath(dir));
    // Opening for writing creates an empty file, and the temporary QFile closes it at the end of
    // the statement.
    QFile("Records/notes.txt").open(QIODevice::WriteOnly);
    // The target of a symbolic link is resolved from the folder that holds the link, so
    // "../Elsewhere/Takes" leads out of Records to the folder made above.
    ASSERT_EQ(symlink("../Elsewhere/Takes", "Records/Linked"), 0);
    ASSERT_EQ(symlink("notes.txt", "Records/link_to_file"), 0);
    ASSERT_EQ(symlink("../Elsewhere/gone", "Records/dangling"), 0);
    // The ages run against the alphabet and against the order of creation, so sorting by time
    // alone gives the expected list. Oldest first, the ages are 300, 200, 150 and 100 seconds. The
    // link takes its place by the age of its target, 150, and so lands between Rabbits and B_new;
    // by its own time, just now, it would come last.
    touch("Records/A_old", 300);
    touch("Records/Rabbits", 200);
    touch("Elsewhere/Takes", 150);
    touch("Records/B_new", 100);
    // Animations: files only, no links, no folders.
    ASSERT_TRUE(here.mkpath("Anims/folder"));
    for (const char* file : {"Anims/Custom", "Anims/spin", "Anims/orbit"}) QFile(file).open(QIODevice::WriteOnly);
    ASSERT_EQ(symlink("spin", "Anims/link_to_file"), 0);
    // With ages of 50, 40 and 30 seconds the order is spin, orbit, Custom, the reverse of the
    // alphabetical one. These files follow the fixed viewpoints, which are not sorted.
    touch("Anims/spin", 50);
    touch("Anims/orbit", 40);
    touch("Anims/Custom", 30);

    source.showPopup();
    source.hidePopup();
    view.showPopup();
    view.hidePopup();
    EXPECT_EQ(entriesOf(&source), (QStringList{"Live", "A_old", "Rabbits", "Linked", "B_new"}));
    EXPECT_EQ(entriesOf(&view),
              (QStringList{"None", "-45,0", "+45,0", "-90,0", "+90,0", "0,+45", "0,-45", "spin", "orbit", "Custom"}));

    // A listing keeps the entry shown when it is still there.
    source.setCurrentText("Rabbits");
    touch("Records/Rabbits", 10);
    // Rabbits is now 10 seconds old and moves from index 2 to the end, index 4. The selection has
    // to be found again by its text, since keeping the index would show Linked.
    source.showPopup();
    source.hidePopup();
    EXPECT_EQ(entriesOf(&source), (QStringList{"Live", "A_old", "Linked", "B_new", "Rabbits"}));
    EXPECT_EQ(source.currentText(), "Rabbits");
    // When the chosen folder is gone, the next listing falls back to the first entry, "Live".
    ASSERT_TRUE(QDir("Records/Rabbits").removeRecursively());
    source.showPopup();
    source.hidePopup();
    EXPECT_EQ(source.currentText(), "Live");
}

// ---------------------------------------------------------------- the window

TEST_F(WindowTest, ConstructionWiresTheModelAndShowsItsState) {
    // Set before the window exists, so the value has to reach the spin box through the constructor
    // and not through a change signal.
    model().confidenceLevel = 2.5;
    DetectedWindow window;
    // The controller's announcement reached the labels.
    EXPECT_EQ(child<QLabel>(window, "ResolutionLabel")->text(), "Resolution: 600x804");
    // Nothing has streamed yet, so both rates have no value to show.
    EXPECT_EQ(child<QLabel>(window, "captureFrameRateLabel")->text(), "Capture rate: N/A");
    EXPECT_EQ(child<QLabel>(window, "displayFrameRateLabel")->text(), "Display rate: N/A");
    // The stored levels went through the range slider: far and near follow them.
    EXPECT_EQ(child<QLabel>(window, "GradientFarDistanceLabel")->text(), "6.00m");
    EXPECT_EQ(child<QLabel>(window, "GradientNearDistanceLabel")->text(), "0.01m");
    EXPECT_EQ(child<QLabel>(window, "minDistanceLabel")->text(), "Min: 0 m");
    EXPECT_EQ(child<QLabel>(window, "depthScaleLabel")->text(), "100 %");
    EXPECT_EQ(child<QLabel>(window, "depthOffsetLabel")->text(), "0 mm");
    // The slider beside this box works in tenths, so the level 2.5 is its position 25. The stored
    // level must come through both controls unrounded.
    EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(window, "confidenceDoubleSpinBox")->value(), 2.5);
    // Set-up steps.
    EXPECT_EQ(child<QFrame>(window, "RainbowGradientFrame")->styleSheet(), GuiWindow::gradientStyleSheet(0, 1));
    EXPECT_EQ(child<RangeSlider>(window, "distanceHorizontalSlider")->handleOptions(), RangeSlider::BothHandles);
    // The style text is compared in full, including the blank before the closing bracket.
    EXPECT_EQ(child<QWidget>(window, "colorSelectButton")->styleSheet(), "background-color: rgb(0, 0, 0 );");
    EXPECT_EQ(child<QAbstractButton>(window, "startButton")->text(), "START");
    EXPECT_EQ(child<QWidget>(window, "startButton")->styleSheet(), "background-color: rgb(50, 255, 50);");
    // QAbstractButton::setText() replaces the shortcut with the mnemonic of the new text, which is
    // none for "START". The window therefore has to set Ctrl+B again after it changes the text,
    // and this catches a change that forgets it.
    EXPECT_EQ(child<QAbstractButton>(window, "startButton")->shortcut(), QKeySequence("Ctrl+B"));
    EXPECT_TRUE(child<QWidget>(window, "startButton")->isEnabled());
    EXPECT_TRUE(child<QWidget>(window, "refreshButton")->isEnabled());
    EXPECT_TRUE(QDir("Records/User").exists());
    // The dialog exists from construction on and is merely hidden; the options button shows and
    // hides this same dialog.
    EXPECT_TRUE(window.viewOptionsDialog()->isHidden());
    EXPECT_EQ(window.aboutAction()->text(), "About Ovidex...");
    EXPECT_EQ(window.menuBar()->actions(), QList<QAction*>{window.aboutAction()});
}

TEST_F(WindowTest, SliderHandlersStoreFloatingPointValues) {
    DetectedWindow window;
    auto* confidence = child<QSlider>(window, "confidenceHorizontalSlider");
    auto* confidenceSpin = child<QDoubleSpinBox>(window, "confidenceDoubleSpinBox");
    confidence->setValue(40);
    EXPECT_DOUBLE_EQ(model().confidenceLevel, 4.0);
    // 45 must give 4.5: the slider counts tenths, and an integer division would store 4.
    confidence->setValue(45);
    EXPECT_DOUBLE_EQ(model().confidenceLevel, 4.5);
    EXPECT_DOUBLE_EQ(confidenceSpin->value(), 4.5);
    // The spin box is finer than the slider. 2.57 puts the slider at 25, as 25.7 loses its
    // fraction, but the slider's move must not write 2.5 back to the model or the spin box. Each
    // control updates the other, so this also guards against the two answering each other.
    confidenceSpin->setValue(2.57);
    EXPECT_EQ(confidence->value(), 25);
    EXPECT_DOUBLE_EQ(model().confidenceLevel, 2.57);
    EXPECT_DOUBLE_EQ(confidenceSpin->value(), 2.57);

    // Slider positions and the model values they stand for. The colour sliders are in hundredths,
    // and the maximum counts from the far end: 30 gives 1 - 0.30 = 0.70. The gain slider is in
    // tenths of an EV, so 5 gives 2^0.5 and -40 gives 2^-4 = 1/16. Depth zoom and shift are
    // divided by 100. `stored` is a function because the model's fields have different types.
    const struct {
        const char* slider;
        int value;
        std::function<double()> stored;
        double expected;
    } cases[] = {
        {"minColorSlider", 29, [] { return model().minColorLevel.load(); }, 0.29},
        {"maxColorSlider", 30, [] { return model().maxColorLevel.load(); }, 0.70},
        {"EVGainSlider", 5, [] { return double(model().ambientGain.load()); }, double(std::pow(2.0f, 0.5f))},
        {"EVGainSlider", -40, [] { return double(model().ambientGain.load()); }, 1.0 / 16},
        {"depthZoomSlider", 150, [] { return model().depthZoomFactor.load(); }, 1.5},
        {"depthShiftSlider", -125, [] { return model().depthOffsetFactor.load(); }, -1.25},
        {"dotSizeSlider", 7, [] { return model().dotSize.load(); }, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.slider) + " " + std::to_string(c.value));
        child<QSlider>(window, c.slider)->setValue(c.value);
        EXPECT_DOUBLE_EQ(c.stored(), c.expected);
    }
    // The last gain set by the loop is -40, which shows as "-4" without decimals; the next step,
    // 5, shows as "0.5".
    EXPECT_EQ(child<QLabel>(window, "EVGainLabel")->text(), "View Gain=-4 EV");
    child<QSlider>(window, "EVGainSlider")->setValue(5);
    EXPECT_EQ(child<QLabel>(window, "EVGainLabel")->text(), "View Gain=0.5 EV");
    EXPECT_EQ(child<QWidget>(window, "EVGainSlider")->toolTip(), "0.5 EV");
    EXPECT_EQ(child<QWidget>(window, "dotSizeSlider")->toolTip(), "7");
    EXPECT_EQ(child<QWidget>(window, "depthZoomSlider")->toolTip(), "150%");
    EXPECT_EQ(child<QWidget>(window, "depthShiftSlider")->toolTip(), "-125mm");
    // The colour bar is redrawn from both levels, so after the loop it has 0.29 from one slider
    // and 0.70 from the other.
    EXPECT_EQ(child<QFrame>(window, "RainbowGradientFrame")->styleSheet(), GuiWindow::gradientStyleSheet(0.29, 0.70));
}

TEST_F(WindowTest, DistanceLabelsDefaultsAndDepthScale) {
    model().gradientFarDistance = 5.0;
    model().gradientNearDistance = 1.0;
    DetectedWindow window;
    auto* minLabel = child<QLabel>(window, "minDistanceLabel");
    auto* maxLabel = child<QLabel>(window, "maxDistanceLabel");
    auto* slider = child<RangeSlider>(window, "distanceHorizontalSlider");
    // The expected numbers below hold for a full scale of 6 m alone, so the test stops here if it
    // differs.
    ASSERT_FLOAT_EQ(model().fullScaleDepth, 6.0f);

    // Levels as labels (full scale 6 m): two significant digits, two decimals.
    const struct {
        int level;
        const char* min;
        const char* max;
    } labels[] = {{1638, "Min: 0.3 m", "Max: 0.30 m"}, {29491, "Min: 5.4 m", "Max: 5.40 m"},
                  {0, "Min: 0 m", "Max: 0.00 m"}, {32768, "Min: 6 m", "Max: 6.00 m"}};
    // A level is a fraction of 32768, which stands for the full scale. 1638 gives 1638 / 32768 * 6
    // = 0.29993 m, shown as "0.3" and "0.30", and 29491 gives 5.39996 m, shown as "5.4" and
    // "5.40". Both labels get the same level, so they differ by their format alone.
    for (const auto& l : labels) {
        window.MinDistanceChangedSlot(l.level);
        window.MaxDistanceChangedSlot(l.level);
        EXPECT_EQ(minLabel->text().toStdString(), l.min);
        EXPECT_EQ(maxLabel->text().toStdString(), l.max);
    }

    // Default: 10 % and 90 % of the levels, scale 100 %, offset 0.
    child<QSlider>(window, "depthZoomSlider")->setValue(300);
    child<QAbstractButton>(window, "defaultDistanceButton")->click();
    // 10 % of 32768 is 3276.8 and 90 % is 29491.2; both are cut to whole levels. The minimum is
    // then 3276 / 32768 * 6 = 0.59985 m, shown as 0.6.
    EXPECT_EQ(model().minDistanceLevel, 3276);
    EXPECT_EQ(model().maxDistanceLevel, 29491);
    EXPECT_EQ(slider->lowerValue(), 3276);
    EXPECT_EQ(slider->upperValue(), 29491);
    EXPECT_EQ(minLabel->text(), "Min: 0.6 m");
    EXPECT_EQ(maxLabel->text(), "Max: 5.40 m");
    EXPECT_EQ(child<QLabel>(window, "depthScaleLabel")->text(), "100 %");
    EXPECT_EQ(child<QLabel>(window, "depthOffsetLabel")->text(), "0 mm");
    // The zoom slider was at 300 before the click, so this shows that the button resets the scale
    // and not just the distances.
    EXPECT_DOUBLE_EQ(model().depthZoomFactor, 1.0);
    EXPECT_DOUBLE_EQ(model().depthOffsetFactor, 0.0);

    // Scale 1.0 to 2.0 with gradient distances 5 and 1 moves the offset by 2.0.
    model().gradientFarDistance = 5.0;
    model().gradientNearDistance = 1.0;
    child<QSlider>(window, "depthZoomSlider")->setValue(200);
    // Changing the scale also moves the offset, so that step sets two model values and two
    // controls. The offset of 2.0 in the model is 200 on its slider and in its label, a factor of
    // 100 as for the shift slider itself.
    EXPECT_DOUBLE_EQ(model().depthZoomFactor, 2.0);
    EXPECT_DOUBLE_EQ(model().depthOffsetFactor, 2.0);
    EXPECT_EQ(child<QLabel>(window, "depthScaleLabel")->text(), "200 %");
    EXPECT_EQ(child<QLabel>(window, "depthOffsetLabel")->text(), "200 mm");
    EXPECT_EQ(child<QSlider>(window, "depthShiftSlider")->value(), 200);

    // A range chosen on the histogram (metres) moves the slider and the model.
    window.RangeSelectionChangedSlot(1.5, 4.5);
    // 1.5 m of 6 m is a quarter of 32768, so 8192, and 4.5 m is three quarters, so 24576. The
    // slider, the model and the labels must agree, whichever control the range came from.
    EXPECT_EQ(slider->lowerValue(), 8192);
    EXPECT_EQ(slider->upperValue(), 24576);
    EXPECT_EQ(model().minDistanceLevel, 8192);
    EXPECT_EQ(model().maxDistanceLevel, 24576);
    EXPECT_EQ(minLabel->text(), "Min: 1.5 m");
    EXPECT_EQ(maxLabel->text(), "Max: 4.50 m");
    model().fullScaleDepth = 0;  // no full scale: nothing to convert
    // The conversion divides by the full scale, so with 0 the call has to leave the range as it
    // was: the lower value stays at 8192 from the step before.
    window.RangeSelectionChangedSlot(1.0, 2.0);
    EXPECT_EQ(slider->lowerValue(), 8192);
}

// Nine colours are spread evenly from the lower to the upper level. From 0 to 1 the step is 0.125,
// written with two decimals as 0.13, 0.25, 0.38 and so on; from 0.2 to 0.6 it is 0.05. The extra
// stops at 0 and 1 repeat the end colours, so the bar is plain outside the levels. It runs from y
// 1 to y 0, thus from the bottom up.
TEST_F(WindowTest, GradientStyleSheet) {
    EXPECT_EQ(GuiWindow::gradientStyleSheet(0, 1).toStdString(),
              "background: qlineargradient(x1:0, y1:1, x2:0, y2:0, stop:0 #7F0000 , stop:0.00 #7F0000, "
              "stop:0.13 #FF0000, stop:0.25 #FF7F00, stop:0.38 #FFFF00, stop:0.50 #7FFF7F, stop:0.63 #00FFFF, "
              "stop:0.75 #007FFF, stop:0.88 #0000FF, stop:1.00 #00007F, stop:1 #00007F)");
    EXPECT_EQ(GuiWindow::gradientStyleSheet(0.2, 0.6).toStdString(),
              "background: qlineargradient(x1:0, y1:1, x2:0, y2:0, stop:0 #7F0000 , stop:0.20 #7F0000, "
              "stop:0.25 #FF0000, stop:0.30 #FF7F00, stop:0.35 #FFFF00, stop:0.40 #7FFF7F, stop:0.45 #00FFFF, "
              "stop:0.50 #007FFF, stop:0.55 #0000FF, stop:0.60 #00007F, stop:1 #00007F)");
}

// A fixed clock for names made from the date and time: it yields "2021-03-04T10-11-12" however
// long the test takes.
QDateTime march4th() { return QDateTime(QDate(2021, 3, 4), QTime(10, 11, 12)); }

// Follows the snapshot button through the names it asks for. The cases build on each other: the
// files made in the middle and the index left by one step decide the names of the next, so a step
// cannot be moved or dropped alone.
TEST_F(WindowTest, SnapshotNamesAndFolders) {
    DetectedWindow window;
    // Collects the names that the button hands to the model's signal. The files themselves are not
    // written by these requests, so a requested name stays free on the disk unless the test
    // creates the file.
    QStringList requested;
    QObject::connect(&model(), &GuiModel::SaveAsFileSignal, &window,
                     [&](const QString& name) { requested << name; });
    auto* snap = child<QAbstractButton>(window, "snapButton");
    setDateTimeSource(&march4th);

    // Nothing streams or plays: there is no frame to take, and that is said at
    // once; nothing waits for the next start, no name is taken, no folder made.
    model().snapshotDir.store("Snapshots/deep/er");  // made with its parents
    // An index other than 0 shows that the refused click below leaves it alone.
    model().snapshotIndex = 7;
    {
        // The capture lives in a block of its own, so it holds just the messages of this click.
        LogCapture log;
        snap->click();
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "No snapshot taken: nothing streams or plays")) << log.all();
    }
    // A refused snapshot leaves no trace: no request, no number used, no folder. The user hears of
    // it through the log and the status bar.
    EXPECT_TRUE(requested.isEmpty());
    EXPECT_EQ(model().snapshotIndex, 7);
    EXPECT_FALSE(QDir("Snapshots").exists());
    EXPECT_EQ(gui::standingMessages(window), "No snapshot taken: nothing streams or plays, so there is no frame to take");

    // Puts the model into the streaming state directly, without a camera, which is enough for the
    // button to accept a click.
    model().StreamingStateUpdateSlot(true);
    snap->click();
    snap->click();
    model().snapshotUseIndexing = false;
    snap->click();
    model().snapshotAutoNumbering = false;
    snap->click();
    // The four clicks go through the naming rules: index 7, index 8, then date and time once
    // indexing is off, then the bare base name once numbering is off. The folder is part of the
    // name.
    EXPECT_EQ(requested, (QStringList{"Snapshots/deep/er/snapshot_7", "Snapshots/deep/er/snapshot_8",
                                      "Snapshots/deep/er/snapshot_2021-03-04T10-11-12", "Snapshots/deep/er/snapshot"}));
    // Two of the four names used an index, so 7 becomes 9; names from the clock and the bare name
    // do not advance it.
    EXPECT_EQ(model().snapshotIndex, 9);
    EXPECT_TRUE(QDir("Snapshots/deep/er").exists());

    // A name that a file of the user's (or anything else) has is passed over:
    // the next free index, or a number added, and the log says which.
    model().snapshotDir.store("Snapshots");
    model().snapshotAutoNumbering = true;
    model().snapshotUseIndexing = true;
    model().snapshotIndex = 0;
    // A number counts as taken if one of its possible files exists, not just the .ply: snapshot_1
    // is taken by its confidence file and again by its depth file.
    QDir().mkpath("Snapshots");
    for (const char* mine : {"snapshot_0.ply", "snapshot_1_confidence.pfm", "snapshot_2021-03-04T10-11-12.ply",
                             "snapshot.ply", "snapshot_1_depth.pgm"})
        QFile(QString("Snapshots/") + mine).open(QIODevice::WriteOnly);
    // A name is also taken when something other than a regular file has it, so the numbers 2, 3
    // and 4 are blocked as well. With 0 and 1 above, the lowest free index is 5.
    ASSERT_TRUE(OvidexTesting::putNotRegular("Snapshots/snapshot_2.ply", OvidexTesting::NotRegular::Fifo));
    ASSERT_TRUE(OvidexTesting::putNotRegular("Snapshots/snapshot_3_depth.pgm", OvidexTesting::NotRegular::Folder));
    ASSERT_TRUE(OvidexTesting::putNotRegular("Snapshots/snapshot_4.ply", OvidexTesting::NotRegular::LinkToZero));
    // The cases run in order. The first starts at index 0, passes over 0 to 4 and takes 5, with a
    // warning; the second takes 6 without one. The clock's name exists, so it gets "_1". The bare
    // name exists too, and its added number is searched from the bottom: 1 to 4 are taken, and 5
    // is free because the first request wrote no file. `logged` is null where no warning may
    // appear.
    const struct {
        bool numbering, indexing;
        const char* name;
        const char* logged;
    } cases[] = {
        {true, true, "Snapshots/snapshot_5",
         "A snapshot file of Snapshots/snapshot_0 is there already: the snapshot is saved as Snapshots/snapshot_5"},
        {true, true, "Snapshots/snapshot_6", nullptr},
        {true, false, "Snapshots/snapshot_2021-03-04T10-11-12_1",
         "the snapshot is saved as Snapshots/snapshot_2021-03-04T10-11-12_1"},
        {false, false, "Snapshots/snapshot_5",
         "A snapshot file of Snapshots/snapshot is there already: the snapshot is saved as Snapshots/snapshot_5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model().snapshotAutoNumbering = c.numbering;
        model().snapshotUseIndexing = c.indexing;
        requested.clear();
        // A new capture for each case, so a warning of the one before cannot satisfy or spoil this
        // one.
        LogCapture log;
        snap->click();
        EXPECT_EQ(requested, QStringList{c.name});
        if (c.logged) {
            EXPECT_TRUE(log.has(google::GLOG_WARNING, c.logged)) << log.all();
        } else {
            EXPECT_EQ(log.count(google::GLOG_WARNING, "is there already"), 0) << log.all();
        }
    }
    // The two indexed cases moved the index from 0 to 6 and then to 7. The number added to the
    // bare name, 5, does not touch it.
    EXPECT_EQ(model().snapshotIndex, 7);

    // A folder that cannot be made: logged, told in the status bar, nothing requested.
    QFile("blocker").open(QIODevice::WriteOnly);
    // "blocker" is a regular file, so no folder can be made below it, whatever the rights of the
    // user who runs the test.
    model().snapshotDir.store("blocker/snaps");
    requested.clear();
    {
        LogCapture log;
        snap->click();
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "Cannot create the folder blocker/snaps"));
    }
    EXPECT_TRUE(requested.isEmpty());
    EXPECT_EQ(gui::standingMessages(window), "Cannot create the folder blocker/snaps");

    // A snapshot that failed is told there too, by its first file that failed
    // and why. It left nothing: the next snapshot takes its number.
    model().snapshotDir.store("Snapshots");
    model().snapshotAutoNumbering = true;
    model().snapshotUseIndexing = true;
    requested.clear();
    snap->click();
    // The failure is announced by hand in place of the writer. It names the snapshot and the file
    // that failed; the message uses the file, and the name tells which number to give back.
    Q_EMIT model().SnapshotFailedSignal("Snapshots/snapshot_7", "Snapshots/snapshot_7_confidence.pfm",
                                        "No space left on device");
    EXPECT_EQ(gui::standingMessages(window),
              "Cannot write the snapshot file Snapshots/snapshot_7_confidence.pfm: No space left on device");
    snap->click();
    // The second click asks for number 7 again, so the failure had put the index back from 8 to 7.
    // After this click it is 8 once more.
    EXPECT_EQ(requested, (QStringList{"Snapshots/snapshot_7", "Snapshots/snapshot_7"}));
    EXPECT_EQ(model().snapshotIndex, 8);
    // So is one that the stream stopped before a frame came for: not taken,
    // never taken later, and its number free again.
    Q_EMIT model().SnapshotDroppedSignal("Snapshots/snapshot_7");
    EXPECT_EQ(gui::standingMessages(window),
              "No snapshot taken: the stream stopped before a frame came for Snapshots/snapshot_7");
    // A dropped snapshot gives its number back in the same way as a failed one: 8 returns to 7.
    EXPECT_EQ(model().snapshotIndex, 7);
    snap->click();
    EXPECT_EQ(requested.back(), "Snapshots/snapshot_7");
    // A new snapshot that is accepted clears the message about the last one.
    EXPECT_EQ(gui::standingMessages(window), "");

    // At the top of the range the indices go on from the lowest free one.
    model().snapshotIndex = INT32_MAX - 1;
    requested.clear();
    // Starting at 2147483646, the second click takes 2147483647, the largest 32-bit value, after
    // which counting up would overflow. The third search starts from the bottom and finds 5, as 0
    // to 4 are still taken. The index then goes on from there and is 6.
    for (int i = 0; i < 3; ++i) {
        snap->click();
        ASSERT_EQ(requested.size(), i + 1) << gui::standingMessages(window).toStdString();
        // Creating the .ply makes the name count as taken for the next click, as a real snapshot
        // would.
        QFile(requested.back() + ".ply").open(QIODevice::WriteOnly);  // written
    }
    EXPECT_EQ(requested, (QStringList{"Snapshots/snapshot_2147483646", "Snapshots/snapshot_2147483647",
                                      "Snapshots/snapshot_5"}));
    EXPECT_EQ(model().snapshotIndex, 6);
    // The clock source and the streaming state are not owned by this window, so they are set back
    // by hand.
    setDateTimeSource(nullptr);
    model().StreamingStateUpdateSlot(false);
}

TEST_F(WindowTest, RecordingStartsInItsFolderOrSaysWhyNot) {
    model().recordingDir.store("Records/Lab/run1");
    DetectedWindow window;
    EXPECT_TRUE(QDir("Records/Lab/run1").exists());  // made at construction, with its parents
    auto* rec = child<QAbstractButton>(window, "recButton");
    auto* frames = child<QSpinBox>(window, "recordFrameNbSpinBox");

    // -1 is the start value of the frame count box and stands for a recording without a limit.
    rec->click();
    EXPECT_EQ(model().recordingFrames, -1);
    EXPECT_TRUE(rec->isChecked());
    rec->click();  // stops: the model's announcement unchecks the button
    EXPECT_EQ(model().recordingFrames, 0);
    EXPECT_FALSE(rec->isChecked());
    frames->setValue(30);
    rec->click();
    EXPECT_EQ(model().recordingFrames, 30);
    // Ends the recording from the model's side, as when the frames are used up. The button has to
    // follow the model and not just its own clicks.
    model().setRecordingFrames(0);
    EXPECT_FALSE(rec->isChecked());

    QFile("blocker").open(QIODevice::WriteOnly);
    model().recordingDir.store("blocker/rec");
    {
        LogCapture log;
        // "blocker" is a file, so the folder below it cannot be made.
        rec->click();
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "Cannot create the folder blocker/rec"));
    }
    EXPECT_EQ(model().recordingFrames, 0);
    // A click checks a checkable button before any handler runs, so a recording that cannot start
    // has to uncheck it again.
    EXPECT_FALSE(rec->isChecked());
    EXPECT_EQ(gui::standingMessages(window), "Cannot create the folder blocker/rec");
    // A base name no file name can hold: known at the start, and said.
    model().recordingDir.store("Records/Lab/run1");
    // A base of 300 bytes gives names of up to 336: one underscore and 20 digits for the frame
    // number, then the 15 of "_confidence.pfm". The message quotes both this length and the limit
    // of 255.
    model().recordingBasename.store(QString(300, 'r'));
    {
        LogCapture log;
        rec->click();
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "Cannot record: the base name is too long")) << log.all();
    }
    EXPECT_EQ(model().recordingFrames, 0);
    EXPECT_FALSE(rec->isChecked());
    EXPECT_EQ(gui::standingMessages(window),
              "Cannot record: the base name is too long: its file names in Records/Lab/run1 have up to 336 bytes, "
              "more than the 255 the file system allows");
    // Gives the model a usable base name again before the next step.
    model().recordingBasename.store("record");
    // A recording that failed while running is told there too.
    Q_EMIT model().RecordingFailedSignal("File Records/x_1_depth.pgm not found (Permission denied)");
    EXPECT_EQ(gui::standingMessages(window),
              "Recording stopped: File Records/x_1_depth.pgm not found (Permission denied)");
}

// REC checks a base name with the longest name a frame of the recording can
// have: the largest frame number, and with I/Q data the longest image name.
// Whatever REC lets start, a frame of that number is written; a byte more is
// refused at REC, as that frame would be.
TEST_F(WindowTest, ARecordingBaseNameIsCheckedWithTheLongestNameAFrameCanHave) {
    model().recordingDir.store("Records/Limit");
    DetectedWindow window;
    auto* rec = child<QAbstractButton>(window, "recButton");
    // In 255 bytes: <base>_<20 digits>_confidence.pfm, and with I/Q data
    // <base>_<20 digits>_quadrature_14.pfm.
    const struct {
        int length;
        bool iq, starts;
    } cases[] = {{219, false, true}, {220, false, false}, {238, false, false}, {216, true, true}, {217, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.iq ? " with I/Q" : ""));
        model().recordingBasename.store(QString(c.length, 'r'));
        model().recordIQData = c.iq;
        rec->click();
        EXPECT_EQ(model().recordingFrames, c.starts ? -1 : 0);
        if (c.starts) {
            // Ends the recording that has just started, so the next case begins with the button
            // unchecked.
            rec->click();
        } else {
            EXPECT_TRUE(gui::standingMessages(window).startsWith("Cannot record: the base name is too long"))
                << gui::standingMessages(window).toStdString();
        }
        // The frame of the largest number, its I/Q images all quadrature ones.
        std::unique_ptr<CFrameData> frame(RecordingTesting::patternFrame(4, 2, 1, c.iq ? 8 : 0));
        // Moves the in-phase buffers into the quadrature list, whose file names are longer.
        // std::exchange leaves the first list empty, so a buffer is not held by two lists of the
        // same frame.
        frame->quadratureBuffers += std::exchange(frame->inphaseBuffers, {});
        // The largest 64-bit value has 20 digits, the longest number a name can carry. It reaches
        // the file name because the settings below use the time stamp.
        frame->InsertionTime = UINT64_MAX;
        RecordingSettings settings = recordingSettingsFromModel();
        settings.useTimestamp = true;
        QString failure;
        // The writer returns 0 when the files were written. It is called directly, past the check
        // at the button, so the two limits are compared independently: a length the button accepts
        // must be writable, and one it refuses must fail.
        EXPECT_EQ(recordFrameFiles(*frame, settings, &failure) == 0, c.starts) << failure.toStdString();
    }
    model().recordIQData = false;
}

// A failure whose cause stands is shown at the right of the status bar while
// it stands: status tips come and go beside it, other failures join it, and
// it goes when its own cause ends, not before.
TEST(StandingMessages, StayBesideTheTipsUntilTheirCauseEnds) {
    // This is a plain TEST because the fixture would bring a working camera, while here the window
    // has to start without one. The test therefore prepares its own start and waits for the pool
    // itself at the end.
    OvidexTesting::FreshStart start;
    ASSERT_TRUE(start.isValid());
    // Optional, so the camera can be replaced while the window lives: a broken one for the first
    // detection, a working one later. Declared before the window, it also outlives it.
    std::optional<OvidexTesting::ScopedFakeCamera> camera;
    OvidexTesting::FakeCameraSetup broken;
    broken.failInit = true;
    camera.emplace(broken);
    DetectedWindow window;  // which finds no camera
    window.show();
    GuiModel& m = model();
    auto* rec = gui::child<QAbstractButton>(window, "recButton");
    auto* snap = gui::child<QAbstractButton>(window, "snapButton");
    auto* label = gui::child<QWidget>(window, "standingMessageLabel");
    // A cause and an end for several kinds of message. The causes run through the whole table
    // first and the ends in a second pass, so the messages stand together and have to go one by
    // one. An empty `cause` marks the message that the window shows from its first detection.
    const struct {
        const char* name;
        std::function<void()> cause;  // empty: it stands from the start
        QString text;
        std::function<void()> end;
    } cases[] = {
        {"no camera", {}, "No camera detected: the hardware could not be initialized",
         [&] {
             // The broken camera is taken away before a working one comes, and the refresh button
             // then starts a new detection. Its success is what ends the message.
             camera.reset();
             camera.emplace();
             gui::child<QAbstractButton>(window, "refreshButton")->click();
             EXPECT_TRUE(waitFor([&] { return !window.isDetecting(); }));
         }},
        {"stream lost", [&] { Q_EMIT m.StreamLostChanged(true, "Error Get Frame: [17] usb bulk time out"); },
         "Live stream lost: no frame for 3 s (Error Get Frame: [17] usb bulk time out). Press STOP, then START or "
         "refresh the hardware list.",
         [&] { Q_EMIT m.StreamLostChanged(false, QString()); }},
        {"recording", [&] { Q_EMIT m.RecordingFailedSignal("File Records/x_1_depth.pgm not found (Permission denied)"); },
         "Recording stopped: File Records/x_1_depth.pgm not found (Permission denied)",
         [&] {
             rec->click();  // a new recording
             // The first click starts a recording, which clears the message; this one stops it
             // again.
             rec->click();
         }},
        {"snapshot", [&] { Q_EMIT m.SnapshotFailedSignal("Snapshots/x", "Snapshots/x.ply", "No space left on device"); },
         "Cannot write the snapshot file Snapshots/x.ply: No space left on device",
         [&] {
             m.StreamingStateUpdateSlot(true);  // a frame to take
             snap->click();
             m.StreamingStateUpdateSlot(false);
         }},
        {"view animation",
         [&] { Q_EMIT ViewAnimation::instance().playbackMessage("The view animation Anims/none holds no events"); },
         "The view animation Anims/none holds no events",
         [&] {
             window.toggleViewAnimRecord();  // a new animation
             window.stopViewAnim();
         }},
    };
    // The expected messages in the order shown: a new one goes to the front, and the label joins
    // them with " | ".
    QStringList shown;  // newest first
    const auto showsAll = [&] { return gui::standingMessages(window) == shown.join(" | "); };
    QWidget* tipped = gui::child<QWidget>(window, "startButton");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cause) c.cause();
        shown.prepend(c.text);
        EXPECT_TRUE(waitFor(showsAll)) << gui::standingMessages(window).toStdString();
        // The pointer onto a control with a tip, and away.
        for (const QString& tip : {tipped->statusTip(), QString()}) {
            // Sends the event that Qt sends when the pointer enters a control with a status tip;
            // an empty tip is what follows when it leaves. The temporary message changes with
            // both, and the standing messages must stay as they are.
            QStatusTipEvent event(tip);
            QCoreApplication::sendEvent(tipped, &event);
            EXPECT_EQ(window.statusBar()->currentMessage(), tip);
            EXPECT_TRUE(showsAll()) << gui::standingMessages(window).toStdString();
            EXPECT_TRUE(label->isVisible());
        }
    }
    // The ends run in the same order as the causes, so the oldest message goes first while the
    // newer ones still stand. This shows that an end removes its own message and not the latest.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.end();
        shown.removeOne(c.text);
        EXPECT_TRUE(waitFor(showsAll)) << gui::standingMessages(window).toStdString();
    }
    // With no message left the label is hidden and takes no room from the tips.
    EXPECT_FALSE(label->isVisible());

    // Streaming that stops ends a loss too.
    Q_EMIT m.StreamLostChanged(true, QString());
    EXPECT_FALSE(gui::standingMessages(window).isEmpty());
    m.StreamingStateUpdateSlot(true);
    m.StreamingStateUpdateSlot(false);
    EXPECT_EQ(gui::standingMessages(window), "");
    // No fixture does this here: a detection still in the pool must end before the camera and the
    // window are destroyed.
    waitForGlobalPool();
}

// A failure longer than the room it has is cut to fit, whole in its tooltip,
// and leaves room for the status tips.
TEST_F(WindowTest, ALongFailureIsCutToTheBarWithTheWholeInItsTooltip) {
    DetectedWindow window;
    window.show();
    // The 400 extra letters make the text longer than the bar at either width tried below, so it
    // has to be cut in both.
    const QString text = "Calibration map ./Resources/calibration/" + QString(400, 'q') +
                         ".bin cannot be read (No such file or directory): the default map is loaded";
    window.showStandingMessage(GuiWindow::Standing::HardwareWarning, text);
    auto* label = child<QLabel>(window, "standingMessageLabel");
    QStatusBar* bar = window.statusBar();
    // Three conditions together: the label is shown, its text as drawn is no wider than its inner
    // area, and the label lies inside the bar. Without the second, the bar could clip a text that
    // was not shortened.
    const auto fits = [&] {
        return label->isVisible() && label->fontMetrics().horizontalAdvance(label->text()) <= label->contentsRect().width() &&
               bar->rect().contains(label->geometry());
    };
    // As wide as the form lets the window be, and wider.
    for (int width : {0, window.width() + 300}) {
        SCOPED_TRACE(width);
        window.resize(width, window.height());
        EXPECT_TRUE(waitFor(fits)) << label->text().toStdString();
        EXPECT_EQ(label->toolTip(), text);
        // U+2026 is the ellipsis that marks a cut text. Without it, the rest must be the start of
        // the whole text, so the cut is at the end.
        EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
        EXPECT_TRUE(text.startsWith(label->text().chopped(1)));
        // The label may take up to two thirds of the bar, which leaves the tips at least a third.
        EXPECT_LE(label->width(), bar->width() * 2 / 3) << "room for the tips";
    }
    // Room enough: all of it.
    window.showStandingMessage(GuiWindow::Standing::HardwareWarning, "Calibration file missing");
    // The shorter text replaces the long one of the same kind and fits whole, so it must appear
    // without an ellipsis.
    EXPECT_TRUE(waitFor([&] { return label->text() == "Calibration file missing"; })) << label->text().toStdString();
    EXPECT_TRUE(fits());
}

// A status tip that reaches the standing failures (the bar cuts it where
// they begin) stays visibly apart from them, as a person sees the bar: left
// of the failure's first mark there is room, a line across the bar, and room
// again before the tip's last mark.
TEST_F(WindowTest, AStatusTipThatReachesTheStandingFailureIsKeptApartFromIt) {
    // This test looks at pixels, since the gap and the line between the two texts are drawn and
    // have no property to ask. It first makes sure that a tip is there and long enough to reach
    // the failure, then scans the picture leftwards from the failure.
    DetectedWindow window;
    window.resize(0, window.height());  // as narrow as the form lets it be
    window.show();
    window.showStandingMessage(GuiWindow::Standing::NoCamera,
                               QString("No camera detected: ") + gui::kNoBoardServer);
    auto* view = child<QWidget>(window, "OpenGLGUIDisplay");
    QStatusBar* bar = window.statusBar();
    auto* label = child<QLabel>(window, "standingMessageLabel");
    // Shown by the window system: its geometry is the one drawn from now on.
    // The tip comes after: the events served meanwhile (the pointer's) may
    // clear one.
    ASSERT_TRUE(waitFor([&] { return label->isVisible() && window.windowHandle()->isExposed(); }));
    // What is pending is laid out and served before the tip, and nothing is
    // served between the tip and the picture: a pointer's event may clear it.
    QApplication::processEvents();
    // Sent directly to the control, as if the pointer were on it. sendEvent() returns after the
    // event is handled, so the tip is set by the next line.
    QStatusTipEvent tip(view->statusTip());
    QCoreApplication::sendEvent(view, &tip);
    ASSERT_EQ(bar->currentMessage(), view->statusTip());
    const QImage picture = gui::grabNowAndKeep(bar, "status_tip_beside_standing_failure");
    // Checked again after the picture was taken: had the tip been cleared meanwhile, the scan
    // below would find a gap that proves nothing.
    ASSERT_EQ(bar->currentMessage(), view->statusTip());
    // A precondition of the test: the tip, drawn in full, would run into the label. A shorter tip
    // would stay apart from it by itself.
    ASSERT_GT(bar->fontMetrics().horizontalAdvance(view->statusTip()), label->x()) << "the tip does not reach it";
    // Marks: pixels well darker than the bar. A line runs across most of the
    // bar, higher than any letter.
    const int ground = qGray(bar->palette().color(QPalette::Window).rgb());
    // Counts the pixels in one column that are at least 49 grey levels darker than the background,
    // so soft edges and light shading do not count as marks. A letter fills part of a column,
    // while a line fills most of it.
    const auto marks = [&](int x) {
        int count = 0;
        for (int y = 0; y < picture.height(); ++y) count += qGray(picture.pixel(x, y)) < ground - 48;
        return count;
    };
    // The label's left edge may be blank, so the search goes right to the first column with a
    // mark.
    int x = label->x();
    while (x < picture.width() && marks(x) == 0) ++x;
    ASSERT_LT(x, picture.width()) << "the failure shows nothing";
    // From the failure's first mark leftwards, the width of each run of
    // columns with room (no mark) or with marks, and the run's highest column.
    const auto run = [&](bool room, int* highest = nullptr) {
        // Measures one run and leaves `x` on its last column, so the next call goes on from there.
        // With the first mark at 100, clear columns 99 to 95 and a mark at 94, the run of room is
        // 5 wide: the loop stops at 94 and the step back puts `x` at 95. At the left edge the loop
        // stops at -1 and `x` becomes 0.
        int width = 0;
        for (--x; x >= 0 && (marks(x) == 0) == room; --x) {
            ++width;
            if (highest) *highest = std::max(*highest, marks(x));
        }
        ++x;
        return width;
    };
    int line = 0;
    // The three calls depend on their order, since each starts where the one before ended: room,
    // then the line, then room again.
    const int roomRight = run(true);
    const int lineWidth = run(false, &line);
    const int roomLeft = run(true);
    EXPECT_GE(roomRight, 4);
    EXPECT_LE(lineWidth, 3);
    // The line must cover at least two thirds of the height in one column, which tells it from a
    // letter of the tip.
    EXPECT_GE(line, picture.height() * 2 / 3) << "no line between the tip and the failure";
    EXPECT_GE(roomLeft, 4);
    // After the last run `x` is its leftmost clear column. At 0 the room would reach the edge of
    // the bar, which means that there is no tip to be kept apart.
    EXPECT_GT(x, 0) << "the tip shows nothing";
}

// A failed stop says whether the board did not answer or reported the
// failure, with the stop's own text, until live starts again.
TEST_F(WindowTest, AFailedStopSaysWhetherTheBoardAnswered) {
    DetectedWindow window;
    window.show();
    // `unreached` chooses between two wordings. If the board could not be reached, the message
    // also says what to do once it answers; if it did answer, its own error is quoted and no
    // advice follows.
    const struct {
        bool unreached;
        QString cause;
        QString text;
    } cases[] = {
        {true, "[131090] clt: request cancel, closing/unrecoverable error",
         "Live stopped, but the board could not be reached: [131090] clt: request cancel, closing/unrecoverable "
         "error. Refresh the hardware list once it answers again."},
        {false, "[Quillfin]: WarningCode: 0x0000, ErrorCode: 0x0022",
         "Live stopped, but the board reported an error: [Quillfin]: WarningCode: 0x0000, ErrorCode: 0x0022"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unreached);
        Q_EMIT model().StopFailedSignal(c.cause, c.unreached);
        EXPECT_EQ(gui::standingMessages(window).toStdString(), c.text.toStdString());
        model().StreamingStateUpdateSlot(true);  // live again
        EXPECT_EQ(gui::standingMessages(window).toStdString(), "");
        // Goes back to the stopped state, so the next case starts live anew and its message is
        // cleared by that start.
        model().StreamingStateUpdateSlot(false);
    }
}

// An exposure the board did not give back says why, beside the box that
// keeps the value asked for, until one is read back or live starts or stops.
TEST_F(WindowTest, AnUnconfirmedExposureSaysWhyUntilTheBoardGivesOneBack) {
    DetectedWindow window;
    window.show();
    model().StreamingStateUpdateSlot(true);
    const QString unanswered = "[131090] clt: request cancel, closing/unrecoverable error";
    // The cases share the streaming state and depend on their order. The first runs while live
    // streams and ends by a value read back, the second ends by stopping, and the third begins
    // stopped and ends by starting. An empty cause gives a message without a colon and without a
    // quoted text.
    const struct {
        const char* what;
        bool unreached;
        QString cause;
        std::function<void()> ends;
        QString text;
    } cases[] = {
        {"read back", true, unanswered,
         [this] { Q_EMIT model().ExposureUnconfirmedChanged(false, QString(), false); },
         "Exposure not confirmed: the board could not be reached: " + unanswered},
        {"stopped", false, "[Quillfin]: WarningCode: 0x0000, ErrorCode: 0x0022",
         [this] { model().StreamingStateUpdateSlot(false); },
         "Exposure not confirmed: the board reported an error: [Quillfin]: WarningCode: 0x0000, ErrorCode: 0x0022"},
        {"started", false, "", [this] { model().StreamingStateUpdateSlot(true); },
         "Exposure not confirmed: the board did not give it back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The flag says that an exposure is unconfirmed; the cause and whether the board was
        // reached shape the text. The first case sends the same signal with false to end its
        // message.
        Q_EMIT model().ExposureUnconfirmedChanged(true, c.cause, c.unreached);
        EXPECT_EQ(gui::standingMessages(window).toStdString(), c.text.toStdString());
        c.ends();
        EXPECT_EQ(gui::standingMessages(window).toStdString(), "");
    }
    model().StreamingStateUpdateSlot(false);
}

// Checks which controls can be used for each combination of source, streaming and automatic
// exposure, then the same during a detection.
TEST_F(WindowTest, ControlsEnabledBySourceAndRanging) {
    DetectedWindow window;
    auto* source = child<QComboBox>(window, "sourceComboBox");
    // These controls share one expected state in each case, so one column of the table stands for
    // the whole group.
    const char* const capture[] = {"profileComboBox", "profileComboBoxLabel", "resoComboBox", "resoComboBoxLabel",
                                   "hwComboBox", "hwComboBoxLabel", "perPixelCalCheckBox"};
    // While stopped, the capture controls follow the source: usable for "Live", not for a
    // recording. While streaming they are locked, and so are the source and refresh. The exposure
    // can still be changed live, unless it is automatic.
    const struct {
        const char* source;
        bool ranging;
        bool autoExposure;
        bool captureControls, exposure, sourceBox, refresh;
    } cases[] = {
        {"Live", false, false, true, true, true, true},
        {"Live", true, false, false, true, false, false},  // only the exposure stays
        {"Live", true, true, false, false, false, false},
        {"Rabbits", false, false, false, false, true, true},
        {"Rabbits", true, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + (c.ranging ? " ranging" : "") + (c.autoExposure ? " auto" : ""));
        source->setCurrentText(c.source);
        // Written straight to the model, so the controls do not follow until the streaming slot
        // runs next and works out the states again. The order of these lines matters for that
        // reason.
        model().autoExposure = c.autoExposure;
        model().StreamingStateUpdateSlot(c.ranging);
        for (const char* name : capture) EXPECT_EQ(child<QWidget>(window, name)->isEnabled(), c.captureControls) << name;
        EXPECT_EQ(child<QWidget>(window, "exposureDoubleSpinBox")->isEnabled(), c.exposure);
        EXPECT_EQ(child<QWidget>(window, "exposureLabel")->isEnabled(), c.exposure);
        EXPECT_EQ(source->isEnabled(), c.sourceBox);
        EXPECT_EQ(child<QWidget>(window, "refreshButton")->isEnabled(), c.refresh);
    }
    EXPECT_EQ(model().sourceName.load(), "Rabbits");  // the entry chosen last
    // Detection keeps start and refresh off until it ends.
    model().StreamingStateUpdateSlot(false);
    // During a detection the button shows "WAIT..." and is locked, whatever the source and the
    // streaming state allow.
    window.setDetecting(true);
    EXPECT_EQ(child<QAbstractButton>(window, "startButton")->text(), "WAIT...");
    EXPECT_FALSE(child<QWidget>(window, "startButton")->isEnabled());
    EXPECT_FALSE(child<QWidget>(window, "refreshButton")->isEnabled());
    // Choosing a source makes the window work out the control states again. The refresh button
    // must stay off even so, since the detection still runs.
    source->setCurrentText("Live");
    EXPECT_FALSE(child<QWidget>(window, "refreshButton")->isEnabled());
    window.setDetecting(false);
    EXPECT_EQ(child<QAbstractButton>(window, "startButton")->text(), "START");
    // New texts keep the button's shortcut.
    window.RangingButtonUpdateSlot(true);
    EXPECT_EQ(child<QAbstractButton>(window, "startButton")->text(), "STOP");
    // Checked again because setText() on a Qt button drops its shortcut, and the text has just
    // changed three times.
    EXPECT_EQ(child<QAbstractButton>(window, "startButton")->shortcut(), QKeySequence("Ctrl+B"));
    // That slot changes the start button alone. The model still says that nothing streams, so
    // refresh stays usable.
    EXPECT_TRUE(child<QWidget>(window, "refreshButton")->isEnabled());
}

// Stored values shown by the controls come back unchanged at the next start.
TEST_F(WindowTest, SettingsSurviveBeingShownByTheControls) {
    // Showing a stored value moves a control, the control's handler writes to the model, and a
    // coarser or truncated value could be saved in place of the original. The values below are
    // chosen to reveal this.
    GuiModel& m = model();
    // In binary, 0.29 * 100 comes out just below 29, and 0.57 * 100 and 1.15 * 100 also fall short
    // of 57 and 115. Truncating would move the slider one step lower and store that value, so the
    // conversion has to round.
    m.minColorLevel = 0.29;
    m.maxColorLevel = 0.57;
    m.confidenceLevel = 2.3;
    m.ambientGain = std::pow(2.0f, 6 / 10.0f);  // as the EV gain slider at 6 stores it
    m.depthZoomFactor = 1.15;
    m.dotSize = 3;
    m.histogramResolution = 0.025;
    m.exposure = 1.234;
    m.selected2DView = 1;
    m.autoScaleThreshold = 123;
    m.displayFpsLimit = 25;
    m.boardRotation = 2;
    m.ambientMapping = true;
    m.grayMapping = true;
    m.compensation = false;
    m.backgroundColor.store(QColor(10, 20, 30));
    m.minDistanceLevel = 1000;
    m.maxDistanceLevel = 30000;
    // The second start begins with whatever the first one left in the model, so an error that
    // needs a second round to show is caught too.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        DetectedWindow window;
        EXPECT_DOUBLE_EQ(m.minColorLevel, 0.29);
        EXPECT_DOUBLE_EQ(m.maxColorLevel, 0.57);
        EXPECT_DOUBLE_EQ(m.confidenceLevel, 2.3);
        EXPECT_EQ(child<QSlider>(window, "confidenceHorizontalSlider")->value(), 23);
        // The gain goes back through the logarithm: log2(2^0.6) * 10 = 6.
        EXPECT_EQ(child<QSlider>(window, "EVGainSlider")->value(), 6);
        EXPECT_FLOAT_EQ(m.ambientGain, std::pow(2.0f, 0.6f));
        EXPECT_DOUBLE_EQ(m.depthZoomFactor, 1.15);
        EXPECT_EQ(child<QSlider>(window, "depthZoomSlider")->value(), 115);
        EXPECT_EQ(child<QSlider>(window, "minColorSlider")->value(), 29);
        // This slider counts from the far end, so the level 0.57 is position 100 - 57 = 43.
        EXPECT_EQ(child<QSlider>(window, "maxColorSlider")->value(), 43);
        EXPECT_EQ(child<QSlider>(window, "dotSizeSlider")->value(), 3);
        EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(window, "histogramResolutionSpinBox")->value(), 0.025);
        EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(window, "exposureDoubleSpinBox")->value(), 1.234);
        EXPECT_EQ(child<QComboBox>(window, "view2DComboBox")->currentIndex(), 1);
        EXPECT_EQ(child<QSpinBox>(window, "autoScaleThresholdSpinBox")->value(), 123);
        EXPECT_EQ(child<QSpinBox>(window, "displayFpsLimitSpinBox")->value(), 25);
        EXPECT_TRUE(child<QRadioButton>(window, "landscapeRadioButton")->isChecked());
        EXPECT_TRUE(child<QAbstractButton>(window, "overlayAmbientCheckBox")->isChecked());
        EXPECT_TRUE(child<QAbstractButton>(window, "mapGrayCheckBox")->isChecked());
        EXPECT_FALSE(child<QWidget>(window, "mapGrayCheckBox")->isEnabled());  // until overlay is clicked
        EXPECT_FALSE(child<QAbstractButton>(window, "compensationCheckBox")->isChecked());
        EXPECT_EQ(child<QWidget>(window, "colorSelectButton")->styleSheet(), "background-color: rgb(10, 20, 30 );");
        EXPECT_EQ(child<RangeSlider>(window, "distanceHorizontalSlider")->lowerValue(), 1000);
        EXPECT_EQ(child<RangeSlider>(window, "distanceHorizontalSlider")->upperValue(), 30000);
        EXPECT_EQ(child<QFrame>(window, "RainbowGradientFrame")->styleSheet(),
                  GuiWindow::gradientStyleSheet(0.29, 0.57));
    }
}

// What the capture applies is what the controls show, also after a stored
// index that the camera does not offer: that takes the default, logged.
TEST_F(WindowTest, TheControlsShowTheSettingsTheCaptureApplies) {
    // Gives the state of a check box or a combo box as one number, so that both kinds fit in the
    // `shown` column. Just these two kinds may stand in the table, as the second cast is used
    // unchecked.
    const auto stateOf = [](QWidget* control) {
        if (auto* box = qobject_cast<QAbstractButton*>(control)) return int(box->isChecked());
        return qobject_cast<QComboBox*>(control)->currentIndex();
    };
    // Two kinds of bad index appear. The profile is held against a fixed range of 0 to 5, and both
    // 2147483647 and -1 give the default, 2. The resolution and the accelerator are held against
    // the number of entries offered, 7 and 1 here, and fall back to 0. `shown` is what the control
    // displays and also what the model must hold.
    const struct {
        const char* key;
        QVariant stored;
        const char* control;
        int shown;  // checked, or the entry chosen
        std::function<int()> applied;
        const char* logged;  // nullptr: nothing said of the settings
    } cases[] = {
        {"ui/perPixelCal", true, "perPixelCalCheckBox", 1, [] { return int(model().perPixelCalibration.load()); },
         nullptr},
        {"ui/perPixelCal", false, "perPixelCalCheckBox", 0, [] { return int(model().perPixelCalibration.load()); },
         nullptr},
        {"ui/selectedProfile", 4, "profileComboBox", 4, [] { return model().selectedProfile.load(); }, nullptr},
        {"ui/selectedProfile", 2147483647, "profileComboBox", 2, [] { return model().selectedProfile.load(); },
         "Setting ui/selectedProfile holds \"2147483647\", which is outside 0 to 5: the default is used"},
        {"ui/selectedProfile", -1, "profileComboBox", 2, [] { return model().selectedProfile.load(); },
         "Setting ui/selectedProfile holds \"-1\", which is outside 0 to 5"},
        {"ui/selectedResolution", 3, "resoComboBox", 3, [] { return model().selectedResolution.load(); }, nullptr},
        {"ui/selectedResolution", 9, "resoComboBox", 0, [] { return model().selectedResolution.load(); },
         "Setting ui/selectedResolution 9 names none of the 7 entries offered: 0 is used"},
        {"ui/hwAcceleratorIndex", 3, "hwComboBox", 0, [] { return model().hwAcceleratorIndex.load(); },
         "Setting ui/hwAcceleratorIndex 3 names none of the 1 entries offered: 0 is used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored.toString().toStdString());
        {
            QSettings store(QSettings::NativeFormat, QSettings::UserScope, "Nalvora", "Ovidex");
            // Leaves the key of this case as the one setting in the store, so a bad value from the
            // case before cannot add its own message.
            store.clear();
            store.setValue(c.key, c.stored);
        }
        // Started before the settings are loaded and kept while the window is built, so it sees
        // the messages of both.
        LogCapture log;
        model().loadSettings();
        DetectedWindow window;
        EXPECT_EQ(stateOf(child<QWidget>(window, c.control)), c.shown);
        // Compared with the same number as the control, so the two cannot differ even when the
        // stored value was replaced.
        EXPECT_EQ(c.applied(), c.shown);
        if (c.logged)
            EXPECT_TRUE(log.has(google::GLOG_ERROR, c.logged)) << log.all();
        else
            EXPECT_EQ(log.count(google::GLOG_ERROR, "Setting "), 0) << log.all();
    }
}

TEST_F(WindowTest, CheckBoxesRadioButtonsAndTwoDView) {
    DetectedWindow window;
    GuiModel& m = model();
    const struct {
        const char* box;
        std::function<bool()> stored;
    } boxes[] = {
        {"perPixelCalCheckBox", [&] { return m.perPixelCalibration.load(); }},
        {"compensationCheckBox", [&] { return m.compensation.load(); }},
        {"overlayAmbientCheckBox", [&] { return m.ambientMapping.load(); }},
    };
    // Two clicks try both states whatever the box started with, and leave it as it was for the
    // steps below.
    for (const auto& b : boxes) {
        auto* box = child<QAbstractButton>(window, b.box);
        box->click();
        EXPECT_EQ(b.stored(), box->isChecked()) << b.box;
        box->click();
        EXPECT_EQ(b.stored(), box->isChecked()) << b.box;
    }
    auto* overlay = child<QAbstractButton>(window, "overlayAmbientCheckBox");
    auto* gray = child<QAbstractButton>(window, "mapGrayCheckBox");
    // The gray option has a meaning just with the overlay on, so it is enabled and disabled along
    // with it.
    overlay->click();
    EXPECT_TRUE(gray->isEnabled());
    gray->click();
    EXPECT_TRUE(m.grayMapping);
    overlay->click();
    EXPECT_FALSE(gray->isEnabled());

    auto* landscape = child<QAbstractButton>(window, "landscapeRadioButton");
    auto* portrait = child<QAbstractButton>(window, "portraitRadioButton");
    // The first click on landscape gives rotation 2 and a second click on it gives 0, while
    // portrait gives 1. A second click must therefore be noticed, which is why the form turns
    // autoExclusive off for both buttons. The window has to uncheck the other button itself.
    landscape->click();
    EXPECT_EQ(m.boardRotation, 2);
    EXPECT_FALSE(portrait->isChecked());
    landscape->click();
    EXPECT_EQ(m.boardRotation, 0);
    portrait->click();
    EXPECT_EQ(m.boardRotation, 1);
    EXPECT_FALSE(landscape->isChecked());

    auto* view2D = child<QComboBox>(window, "view2DComboBox");
    auto* ambient = child<BitmapView>(window, "ambientView");
    // isVisible() is false for a child of a window that is not shown, so without this the checks
    // below could not tell a hidden 2-D view from a shown one.
    window.show();
    // Index 2 is "None": the choice is stored and the view is hidden. The step back to 1 has to
    // show it again.
    view2D->setCurrentIndex(2);
    EXPECT_EQ(m.selected2DView, 2);
    EXPECT_FALSE(ambient->isVisible());
    view2D->setCurrentIndex(1);
    EXPECT_TRUE(ambient->isVisible());

    // Values of the spin boxes go to the model as they are.
    child<QSpinBox>(window, "displayFpsLimitSpinBox")->setValue(15);
    child<QSpinBox>(window, "autoScaleThresholdSpinBox")->setValue(500);
    child<QDoubleSpinBox>(window, "histogramResolutionSpinBox")->setValue(0.05);
    child<QDoubleSpinBox>(window, "exposureDoubleSpinBox")->setValue(2.5);
    EXPECT_EQ(m.displayFpsLimit, 15);
    EXPECT_EQ(m.autoScaleThreshold, 500);
    EXPECT_DOUBLE_EQ(m.histogramResolution, 0.05);
    EXPECT_DOUBLE_EQ(m.exposure, 2.5);
    // The other direction: a value set in the model reaches the control.
    m.setExposure(3.25);
    EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(window, "exposureDoubleSpinBox")->value(), 3.25);
    m.setDotSize(9);
    EXPECT_EQ(child<QSlider>(window, "dotSizeSlider")->value(), 9);
    child<QAbstractButton>(window, "autoScaleButton")->click();
    // The button leaves a request in the model and computes nothing itself. The flag is cleared
    // afterwards so that no request is left behind.
    EXPECT_TRUE(m.autoScaleRequested);
    m.autoScaleRequested = false;
}

TEST_F(WindowTest, ProfileResolutionAndDeviceChoices) {
    DetectedWindow window;
    GuiModel& m = model();
    auto* profile = child<QComboBox>(window, "profileComboBox");
    auto* reso = child<QComboBox>(window, "resoComboBox");
    auto* exposure = child<QDoubleSpinBox>(window, "exposureDoubleSpinBox");
    // No lists (before the first detection): "Native only".
    m.resolutionLists.store({});
    // clear() sets the current index to -1, and adding entries to the empty box then selects the
    // first, so the profile handler runs and fills the resolution box.
    profile->clear();
    profile->addItems({"1F short range", "2F mid range"});
    EXPECT_EQ(m.selectedProfile, 0);
    EXPECT_EQ(entriesOf(reso), QStringList{"Native only"});
    // One list of resolutions for each profile, found by the profile's index: three for the first
    // and one for the second.
    m.resolutionLists.store({{"600x804", "300x402", "150x201"}, {"600x804"}});
    // Index 2 exists for the first profile alone, so the change to the second one happens with a
    // stored index that its list does not have.
    m.selectedResolution = 2;
    profile->setCurrentIndex(1);
    EXPECT_EQ(entriesOf(reso), QStringList{"600x804"});
    profile->setCurrentIndex(0);
    EXPECT_EQ(entriesOf(reso), (QStringList{"600x804", "300x402", "150x201"}));
    EXPECT_EQ(m.selectedProfile, 0);
    // The exposure step gets finer with the resolution entry: 0.1 for entry 0, half of it for 1,
    // an eighth for 3 and a sixteenth for 4 and 5. Entry 6 is back at 0.1.
    const std::pair<int, double> steps[] = {{0, 0.1}, {1, 0.05}, {3, 0.1 / 8}, {4, 0.1 / 16}, {5, 0.1 / 16}, {6, 0.1}};
    reso->clear();
    // Plain letters stand in for the entries, since the step is chosen by the index and not by the
    // text.
    reso->addItems({"a", "b", "c", "d", "e", "f", "g"});
    for (const auto& [entry, step] : steps) {
        reso->setCurrentIndex(entry);
        EXPECT_EQ(m.selectedResolution, entry);
        EXPECT_DOUBLE_EQ(exposure->singleStep(), step) << entry;
    }
    auto* hw = child<QComboBox>(window, "hwComboBox");
    // The detection leaves one entry in this box, so the added one has index 1.
    hw->addItem("Fake device-Fake vendor");
    hw->setCurrentIndex(1);
    EXPECT_EQ(m.hwAcceleratorIndex, 1);
}

TEST_F(WindowTest, ViewAnimationStatesAndPresets) {
    DetectedWindow window;
    GuiModel& m = model();
    auto* play = child<QToolButton>(window, "playViewPresetButton");
    // Each row sets a state, runs one command and names the state and button style that must
    // follow. Pause switches between play and pause. Record starts a recording when stopped, ends
    // one that runs, and stops a playback without starting to record. Because the state is set
    // anew for each row, the rows do not depend on each other.
    const struct {
        view_preset_state_t before;
        void (GuiWindow::*command)();
        view_preset_state_t after;
        const char* style;
    } cases[] = {
        {VIEW_PRESET_STOP, &GuiWindow::playViewAnim, VIEW_PRESET_PLAY, ""},
        {VIEW_PRESET_PLAY, &GuiWindow::toggleViewAnimPause, VIEW_PRESET_PAUSE, "background-color: rgb(255,140,0);"},
        {VIEW_PRESET_PAUSE, &GuiWindow::toggleViewAnimPause, VIEW_PRESET_PLAY, ""},
        {VIEW_PRESET_PLAY, &GuiWindow::toggleViewAnimRecord, VIEW_PRESET_STOP, ""},
        {VIEW_PRESET_STOP, &GuiWindow::toggleViewAnimRecord, VIEW_PRESET_RECORD, "background-color: rgb(255,0,0);"},
        {VIEW_PRESET_RECORD, &GuiWindow::toggleViewAnimRecord, VIEW_PRESET_STOP, ""},
        {VIEW_PRESET_RECORD, &GuiWindow::stopViewAnim, VIEW_PRESET_STOP, ""},
    };
    // Collects the announced states as numbers. Comparing the whole list with one entry shows that
    // a command announces its new state exactly once.
    QList<int> announced;
    QObject::connect(&m, &GuiModel::ViewPresetStateChangedSignal, &window,
                     [&](view_preset_state_t s) { announced << int(s); });
    for (const auto& c : cases) {
        // Written directly to the field, and the list is cleared after it, so what is collected
        // comes from the command alone.
        m.viewPresetState = c.before;
        announced.clear();
        (window.*c.command)();
        EXPECT_EQ(m.viewPresetState, c.after) << int(c.before);
        EXPECT_EQ(announced, QList<int>{int(c.after)});
        EXPECT_EQ(play->styleSheet().toStdString(), c.style);
    }

    // Presets: a viewpoint is applied and the list goes back to "None";
    // an animation file is chosen by name and can then be played.
    ASSERT_TRUE(QDir().mkpath("Anims"));
    QFile("Anims/orbit").open(QIODevice::WriteOnly);
    auto* presets = child<QComboBox>(window, "presetComboBox");
    // Opening the popup makes the box read the folder, which is how the new file becomes an entry.
    presets->showPopup();
    presets->hidePopup();
    presets->setCurrentIndex(2);
    // A viewpoint is applied once and is no lasting state, so the box goes back to "None". The
    // same viewpoint can then be chosen again, which a box still showing it would not report as a
    // change. The play button stays off, as there is nothing to play.
    EXPECT_EQ(presets->currentIndex(), 0);
    EXPECT_FALSE(play->isEnabled());
    presets->setCurrentIndex(presets->findText("orbit"));  // "Custom" was recorded above
    EXPECT_EQ(m.animationFileName.load(), "orbit");
    EXPECT_TRUE(play->isEnabled());
    m.viewPresetState = VIEW_PRESET_STOP;
    // The same button starts and stops: the first click plays and the second one stops.
    play->click();
    EXPECT_EQ(m.viewPresetState, VIEW_PRESET_PLAY);
    play->click();
    EXPECT_EQ(m.viewPresetState, VIEW_PRESET_STOP);
}

// Runs `act` on the modal dialog that the next call opens.
void onNextModal(std::function<void(QWidget*)> act) {
    // Must be called before the click that opens the dialog. A modal dialog runs its own event
    // loop inside that click, so the code after the click waits until the dialog closes; the
    // timer, already due, fires inside that loop. `act` is captured by value because this function
    // returns long before.
    QTimer::singleShot(0, [act] {
        QWidget* modal = QApplication::activeModalWidget();
        // A fatal failure here leaves just the timer's function, not the test.
        ASSERT_NE(modal, nullptr);
        act(modal);
    });
}

TEST_F(WindowTest, ColourChoiceAndRecordingSetUp) {
    DetectedWindow window;
    GuiModel& m = model();
    auto* colour = child<QAbstractButton>(window, "colorSelectButton");
    m.backgroundColor.store(QColor(1, 2, 3));
    // Cleared first, so that the check after the choice shows that the new colour itself asks for
    // a redraw.
    m.sceneChanged = false;
    onNextModal([](QWidget* dialog) {
        auto* chooser = qobject_cast<QColorDialog*>(dialog);
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(chooser->currentColor(), QColor(1, 2, 3));
        chooser->setCurrentColor(QColor(200, 100, 50));
        chooser->accept();
    });
    // Returns after the chooser has been accepted by the function above, so the results can be
    // checked at once.
    colour->click();
    EXPECT_EQ(m.backgroundColor.load(), QColor(200, 100, 50));
    EXPECT_EQ(colour->styleSheet(), "background-color: rgb(200, 100, 50 );");
    EXPECT_TRUE(m.sceneChanged);
    // Cancelled: the colour stays.
    onNextModal([](QWidget* dialog) { qobject_cast<QDialog*>(dialog)->reject(); });
    colour->click();
    EXPECT_EQ(m.backgroundColor.load(), QColor(200, 100, 50));
    EXPECT_EQ(colour->styleSheet(), "background-color: rgb(200, 100, 50 );");

    // The recording set-up is the options dialog on the model; cancelled, nothing changes.
    m.snapshotBasename.store("shot");
    // The text is changed before the dialog is rejected. The model keeping "shot" therefore shows
    // that edits stay in the dialog until it is accepted.
    onNextModal([](QWidget* dialog) {
        ASSERT_NE(qobject_cast<SaveOptionsDialog*>(dialog), nullptr);
        gui::child<QLineEdit>(*dialog, "snapshotBasename")->setText("other");
        qobject_cast<QDialog*>(dialog)->reject();
    });
    child<QAbstractButton>(window, "saveSetupButton")->click();
    EXPECT_EQ(m.snapshotBasename.load(), "shot");
    onNextModal([](QWidget* dialog) {
        gui::child<QLineEdit>(*dialog, "snapshotBasename")->setText("other");
        qobject_cast<QDialog*>(dialog)->accept();
    });
    child<QAbstractButton>(window, "saveSetupButton")->click();
    EXPECT_EQ(m.snapshotBasename.load(), "other");
}

TEST_F(WindowTest, DepthWindowsViewOptionsAndFullScreen) {
    DetectedWindow window;
    // A known position away from the corner, since the depth windows are placed relative to it.
    window.move(100, 80);
    gui::showAndWait(&window);
    auto* plus = child<QAbstractButton>(window, "depthWindowPushButton");
    plus->click();
    plus->click();
    ASSERT_EQ(window.depthWindows().size(), 2);
    EXPECT_TRUE(model().depthWindow);
    // The titles count from 1 and the offsets from 0: window #1 opens at the main window's
    // position and #2 is 50 pixels further right and down, so they do not cover each other
    // exactly.
    for (int n = 0; n < 2; ++n) {
        QWidget* depth = window.depthWindows()[n];
        EXPECT_NE(qobject_cast<DepthDialog*>(depth), nullptr);
        EXPECT_EQ(depth->windowTitle(), QString("Depth window #%1").arg(n + 1));
        EXPECT_EQ(depth->pos(), window.pos() + QPoint(50 * n, 50 * n));
        EXPECT_TRUE(depth->isVisible());
        // Without a parent they are windows of their own, and Qt does not delete them along with
        // the main window. The window has to do so itself, as the end of this test checks.
        EXPECT_EQ(depth->parent(), nullptr);
    }

    // The button works as a switch: one click shows the dialog and the next hides it.
    auto* options = child<QAbstractButton>(window, "viewOptionsButton");
    options->click();
    EXPECT_TRUE(window.viewOptionsDialog()->isVisible());
    options->click();
    EXPECT_FALSE(window.viewOptionsDialog()->isVisible());

    // Full screen keeps only the 3-D view; leaving it brings the rest back,
    // but not a 2-D view that the 2-D choice hides.
    child<QComboBox>(window, "view2DComboBox")->setCurrentIndex(2);
    auto* full = child<QAbstractButton>(window, "fullScreenCheckBox");
    // The 2-D view is missing from this list on purpose of the test: it lies in "splitter", and
    // its own hidden state is checked separately at the end.
    const char* const hidden[] = {"DistanceGroupBox", "ConfidenceGroupBox", "SourceGroupBox", "ViewGroupBox",
                                  "DataGroupBox", "GradientLabelFrame", "GradientSliderFrame", "SettingsGroup",
                                  "splitter", "histogramChart", "statusbar"};
    full->click();
    EXPECT_TRUE(window.windowState() & Qt::WindowFullScreen);
    // isHidden() tells whether the widget itself was hidden. isVisible() would also be false for a
    // child of a hidden parent and could not show which widgets the window hides.
    for (const char* name : hidden) EXPECT_TRUE(child<QWidget>(window, name)->isHidden()) << name;
    EXPECT_FALSE(child<QWidget>(window, "OpenGLGUIDisplay")->isHidden());
    full->click();
    EXPECT_FALSE(window.windowState() & Qt::WindowFullScreen);
    for (const char* name : hidden) EXPECT_FALSE(child<QWidget>(window, name)->isHidden()) << name;
    // The choice "None" was made before full screen. Restoring the splitter that holds this view
    // must not undo it.
    EXPECT_TRUE(child<QWidget>(window, "ambientView")->isHidden());

    window.close();  // deletes the depth windows
    EXPECT_TRUE(window.depthWindows().isEmpty());
}

// Two-D images and histogram results come from the capture thread, which waits for them.
TEST_F(WindowTest, ImagesAndHistogramArriveFromAnotherThread) {
    DetectedWindow window;
    auto* chart = child<BinChart>(window, "histogramChart");
    // A small picture and three histogram counts are enough, as the test is about the hand-over
    // between threads and not about the content.
    QImage image(4, 2, QImage::Format_Grayscale16);
    image.fill(Qt::white);
    std::atomic<bool> done{false};
    std::thread capture([&] {
        Q_EMIT model().Update2DViewSignal(image);
        Q_EMIT model().BinChartResultsChanged(1.0, 3.0, 1.0, 3.0, QVector<int>{1, 5, 2});
        done = true;  // both slots have run: the emissions block until then
    });
    // The main thread has to serve events here, because the slots run in it while the capture
    // thread waits for them. Joining first would leave both threads waiting for each other.
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    capture.join();
    EXPECT_DOUBLE_EQ(chart->distanceAxis()->min(), 1.0);
    EXPECT_DOUBLE_EQ(chart->distanceAxis()->max(), 3.0);
    // The axis ends at the largest of the counts 1, 5 and 2.
    EXPECT_DOUBLE_EQ(chart->countAxis()->max(), 5.0);
    EXPECT_FALSE(child<BitmapView>(window, "ambientView")->scene()->items().isEmpty());
}

}  // namespace

// The recording options dialog and the 3-D view's options panel: their forms,
// what they read from and write to the model, and when.
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <string>

#include "gui_test_support.h"
#include "guimodel.h"
#include "saveoptionsdialog.h"
#include "scene_frames.h"
#include "scene_points.h"
#include "viewoptionsdialog.h"

namespace {

// Exercises two dialogs that edit the same GuiModel in different ways. The recording options are
// stored only after OK, whereas the view options reach the model as soon as a control changes.
// Because a modal call blocks, onNextModal() must queue the simulated user beforehand; the queued
// code then works on the dialog and closes it from inside its event loop. SaveSettings carries
// values between model, form and comparison. The view tests also share the SceneVertexArray
// singleton, so their fixture resets the model and invalidates the array first.
GuiModel& model() { return *GuiModel::instance(); }

// Runs `act` on the modal dialog that the next call opens.
void onNextModal(std::function<void(QWidget*)> act) {
    // A zero timer waits for an event loop, which here is the one that the blocking dialog call
    // starts, so this must be queued before that call. act is copied into the lambda because this
    // function has returned by the time it runs. act also has to close the dialog, or the blocking
    // call does not return.
    QTimer::singleShot(0, [act] {
        QWidget* modal = QApplication::activeModalWidget();
        ASSERT_NE(modal, nullptr);
        act(modal);
    });
}

// The eleven recording and snapshot settings.
struct SaveSettings {
    // Tests fill this struct by position, so the order of the fields matters: four strings, six
    // flags, the index. Two swapped flags would still compile. In {..., false, true, false, true,
    // true, true, 123} the timestamp is off, auto numbering on and indexing off.
    QString recordingDir, recordingBasename, snapshotDir, snapshotBasename;
    bool recordingUseTimestamp, snapshotAutoNumbering, snapshotUseIndexing, snapshotSaveData,
        recordIQData, recordSensorData;
    int snapshotIndex;

    // The values follow the order of declaration. They are copies, so a later change of the model
    // does not alter the result.
    static SaveSettings of(const GuiModel& m) {
        return {m.recordingDir.load(), m.recordingBasename.load(), m.snapshotDir.load(),
                m.snapshotBasename.load(), m.recordingUseTimestamp, m.snapshotAutoNumbering,
                m.snapshotUseIndexing, m.snapshotSaveData, m.recordIQData, m.recordSensorData,
                m.snapshotIndex};
    }
    // Puts the singleton into a known state, since it keeps whatever was stored there last.
    void storeIn(GuiModel& m) const {
        m.recordingDir.store(recordingDir), m.recordingBasename.store(recordingBasename);
        m.snapshotDir.store(snapshotDir), m.snapshotBasename.store(snapshotBasename);
        m.recordingUseTimestamp = recordingUseTimestamp, m.snapshotAutoNumbering = snapshotAutoNumbering;
        m.snapshotUseIndexing = snapshotUseIndexing, m.snapshotSaveData = snapshotSaveData;
        m.recordIQData = recordIQData, m.recordSensorData = recordSensorData;
        m.snapshotIndex = snapshotIndex;
    }
    // Typed in as a user would.
    void enterInto(QWidget& d) const {
        gui::child<QLineEdit>(d, "recordingPath")->setText(recordingDir);
        gui::child<QLineEdit>(d, "recordingBasename")->setText(recordingBasename);
        gui::child<QLineEdit>(d, "snapshotPath")->setText(snapshotDir);
        gui::child<QLineEdit>(d, "snapshotBasename")->setText(snapshotBasename);
        // click() toggles, so a box that already has the wanted state is left alone. Unlike
        // setChecked() it also sends the clicked signal, as a user's click does.
        auto tick = [&](const char* name, bool on) {
            auto* box = gui::child<QCheckBox>(d, name);
            if (box->isChecked() != on) box->click();
        };
        tick("recTimeStampCheckBox", recordingUseTimestamp);
        tick("snapAutoNumberCheckBox", snapshotAutoNumbering);
        tick("snapSaveDataCheckBox", snapshotSaveData);
        tick("recordIQDataCheckBox", recordIQData);
        tick("recordSensorDataCheckBox", recordSensorData);
        // Radio buttons and index are set even where disabled: they are stored anyway.
        gui::child<QRadioButton>(d, snapshotUseIndexing ? "snapIndexRadioButton" : "snapTimestampRadioButton")
            ->setChecked(true);
        // setValue() and setChecked() work on disabled widgets, whereas click() does nothing
        // there. With auto numbering off, a click would lose the choice.
        gui::child<QSpinBox>(d, "snapIndexSpinBox")->setValue(snapshotIndex);
    }
    // A setting added to the struct has to be added here and in of(), storeIn() and enterInto() as
    // well, or its loss passes unnoticed.
    bool operator==(const SaveSettings& o) const {
        return recordingDir == o.recordingDir && recordingBasename == o.recordingBasename &&
               snapshotDir == o.snapshotDir && snapshotBasename == o.snapshotBasename &&
               recordingUseTimestamp == o.recordingUseTimestamp &&
               snapshotAutoNumbering == o.snapshotAutoNumbering &&
               snapshotUseIndexing == o.snapshotUseIndexing && snapshotSaveData == o.snapshotSaveData &&
               recordIQData == o.recordIQData && recordSensorData == o.recordSensorData &&
               snapshotIndex == o.snapshotIndex;
    }
};

// Chosen to contrast with the cases below: the two OK cases together change every setting, and the
// cancel case differs in all eleven. A field that is not stored, or is stored in spite of Cancel,
// is therefore found.
const SaveSettings kBefore{"Records/User", "record", "Snapshots", "snapshot", true, true, true,
                           false, false, false, 7};

TEST(SaveOptionsDialogForm, WidgetsTextsAndAutoNumbering) {
    SaveOptionsDialog d(nullptr);
    EXPECT_EQ(d.size(), QSize(419, 362));
    EXPECT_TRUE(d.isModal());
    gui::expectTexts(d, {{"recordingsGroupBox", "Recordings"},
                    {"browseRecDirButton", "Browse..."},
                    {"recTimeStampCheckBox", "Use timestamp for numbering"},
                    {"recordIQDataCheckBox", "record I/Q frames"},
                    {"recordSensorDataCheckBox", "record sensor data"},
                    {"snapshotsGroupBox", "Snapshots"},
                    {"browseSnapDirButton", "Browse..."},
                    {"snapSaveDataCheckBox", "Save image and  data files"},
                    {"snapAutoNumberCheckBox", "Auto numbering with:"},
                    {"snapTimestampRadioButton", "Date + Time"},
                    {"snapIndexRadioButton", "Index"}});
    for (const char* name : {"recordingPath", "recordingBasename", "snapshotPath", "snapshotBasename"})
        gui::child<QLineEdit>(d, name);
    // Snapshot indices beyond 99 survive the dialog.
    EXPECT_EQ(gui::child<QSpinBox>(d, "snapIndexSpinBox")->maximum(), 2147483647);

    kBefore.storeIn(model());
    d.fillFromModel(model());
    auto* autoNumber = gui::child<QCheckBox>(d, "snapAutoNumberCheckBox");
    const char* numbering[] = {"snapTimestampRadioButton", "snapIndexRadioButton", "snapIndexSpinBox"};
    // kBefore has auto numbering on, so the first click turns it off and false comes first. From
    // an unticked box both passes would fail.
    for (bool on : {false, true}) {
        autoNumber->click();
        EXPECT_EQ(autoNumber->isChecked(), on);
        for (const char* name : numbering) EXPECT_EQ(gui::child<QWidget>(d, name)->isEnabled(), on) << name;
    }
}

TEST(SaveOptionsDialogRun, OkStoresAllElevenSettingsAndCancelNone) {
    struct Case {
        const char* name;
        SaveSettings entered;
        QDialogButtonBox::StandardButton button;
        // Expected result of editSettings(); it also decides whether the model must hold entered
        // or still kBefore afterwards.
        bool stored;
    };
    // The second case turns auto numbering off, which disables the radio buttons and the index,
    // yet the Index choice and 4567 must still reach the model.
    const Case cases[] = {
        {"ok", {"/data/rec", "take", "/data/snap", "shot", false, true, false, true, true, true, 123},
         QDialogButtonBox::Ok, true},
        {"ok with auto numbering off keeps index and radio",
         {"/data/rec2", "take2", "/data/snap2", "shot2", true, false, true, false, true, false, 4567},
         QDialogButtonBox::Ok, true},
        {"cancel", {"/x", "y", "/z", "w", false, false, false, true, true, true, 99},
         QDialogButtonBox::Cancel, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same values; otherwise the cancel case would find those
        // stored by the case before it.
        kBefore.storeIn(model());
        // Queued now, run inside editSettings() below. Capturing c by reference holds because that
        // call ends within the same pass.
        onNextModal([&c](QWidget* modal) {
            // The dialog shows the model's settings.
            EXPECT_EQ(gui::child<QLineEdit>(*modal, "recordingPath")->text(), kBefore.recordingDir);
            EXPECT_TRUE(gui::child<QRadioButton>(*modal, "snapIndexRadioButton")->isChecked());
            EXPECT_EQ(gui::child<QSpinBox>(*modal, "snapIndexSpinBox")->value(), kBefore.snapshotIndex);
            c.entered.enterInto(*modal);
            // Read after enterInto() has set the tick box: enabled in the first case, disabled in
            // the second and third.
            EXPECT_EQ(gui::child<QSpinBox>(*modal, "snapIndexSpinBox")->isEnabled(),
                      c.entered.snapshotAutoNumbering);
            // Ends the modal loop, and with it the blocked editSettings() call.
            gui::child<QDialogButtonBox>(*modal, "buttonBox")->button(c.button)->click();
        });
        EXPECT_EQ(SaveOptionsDialog::editSettings(model(), nullptr), c.stored);
        // After Cancel the model is compared with kBefore, which shows that typing into the form
        // alone changes nothing.
        EXPECT_TRUE(SaveSettings::of(model()) == (c.stored ? c.entered : kBefore));
    }
}

TEST(SaveOptionsDialogRun, BrowseStartsAtTheLineEditAndAChoiceReplacesIt) {
    // The file dialog must open in from, and to is the folder chosen. Two different folders tell a
    // real choice from an untouched line edit.
    QTemporaryDir from, to;
    struct Case {
        const char* button;
        const char* edit;
        const char* caption;
        bool choose;
    };
    // The third case repeats the first but rejects the file dialog, and the line edit must then
    // still name from.
    const Case cases[] = {
        {"browseRecDirButton", "recordingPath", "Recording directory", true},
        {"browseSnapDirButton", "snapshotPath", "Snapshots directory", true},
        {"browseRecDirButton", "recordingPath", "Recording directory", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + (c.choose ? " chosen" : " cancelled"));
        SaveOptionsDialog d(nullptr);
        auto* edit = gui::child<QLineEdit>(d, c.edit);
        edit->setText(from.path());
        // d itself is not shown, so the active modal widget that onNextModal() finds is the file
        // dialog.
        onNextModal([&](QWidget* modal) {
            auto* files = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(files, nullptr);
            EXPECT_EQ(files->windowTitle().toStdString(), c.caption);
            EXPECT_EQ(files->directory().absolutePath(), QDir(from.path()).absolutePath());
            EXPECT_TRUE(files->testOption(QFileDialog::DontResolveSymlinks));
            EXPECT_TRUE(files->testOption(QFileDialog::DontUseNativeDialog));
            if (c.choose) {
                files->selectFile(to.path());
                // accept() is protected in QFileDialog, so it is called by name through Qt's
                // meta-object system.
                QMetaObject::invokeMethod(files, "accept");
            } else {
                files->reject();
            }
        });
        gui::child<QPushButton>(d, c.button)->click();
        // Both sides go through QDir, so a trailing slash in the text does not count as a
        // difference.
        EXPECT_EQ(QDir(edit->text()).absolutePath(), QDir(c.choose ? to.path() : from.path()).absolutePath());
    }
}

class ViewOptionsDialogTest : public ::testing::Test {
protected:
    // Also called by hand for each case of CrossAndMirrorToggles, so it has to put back both
    // switches that those actions flip.
    void SetUp() override {
        model().showCross = true;
        model().mirrorView = false;
        model().dotAutoZoom = true;
        model().dotAutoZoomFactor = 1.0;
        model().dotAutoZoomCeil = 0.755;  // more decimals than the box shows
        // 8 x 4 gives 32 points, and the cross adds 6 vertices: 38 with it, 32 without.
        model().setResolution(QVector2D(8, 4));
        SceneVertexArray::instance().invalidate();  // sized for this resolution at the next frame
    }

    // One processed frame of the model's resolution: the vertex array as the
    // 3-D view would draw it next.
    uint64_t vertexCountAfterNextFrame() {
        // Processing a frame is what rebuilds an invalidated array, so a switch flipped earlier
        // shows in the count from here on. The frame has to match the 8 x 4 resolution set in
        // SetUp().
        scene.processFrame(makeFrame(8, 4).get());
        return SceneVertexArray::instance().vertexCount();
    }

    scene_points scene;
};

TEST_F(ViewOptionsDialogTest, FormShowsTheSettingsBesideItsParent) {
    QWidget parent;
    // The panel is expected 10 pixels beyond the parent's right edge and 10 below its top: 100 +
    // 500 + 10 = 610 and 120 + 10 = 130.
    parent.setGeometry(100, 120, 500, 400);
    ViewOptionsDialog d(&parent);
    EXPECT_EQ(d.windowTitle(), "View options");
    EXPECT_EQ(d.size(), QSize(312, 151));
    EXPECT_EQ(d.pos(), QPoint(610, 130));
    gui::expectTexts(d, {{"showCrossCheckBox", "Show crosshair reference (CTRL+ C)"},
                    {"mirrorPortraitModeCheckBox", "Mirror view on vertical axis (CTRL+ M)"},
                    {"autoDotScaleCheckBox", "Automatic point scaling with zoom"},
                    {"autoDotZoomFactorLabel", "Factor"},
                    {"autoDotZoomCeilLabel", "Ceil"}});
    EXPECT_EQ(gui::child<QCheckBox>(d, "showCrossCheckBox")->shortcut(), QKeySequence("Ctrl+H"));
    auto* factor = gui::child<QDoubleSpinBox>(d, "autoDotZoomFactorDoubleSpinBox");
    auto* ceil = gui::child<QDoubleSpinBox>(d, "autoDotZoomCeilDoubleSpinBox");
    EXPECT_EQ(factor->minimum(), 0);
    EXPECT_EQ(factor->maximum(), 10);
    EXPECT_EQ(factor->singleStep(), 0.1);
    EXPECT_EQ(ceil->minimum(), 0);
    EXPECT_EQ(ceil->maximum(), 10);
    EXPECT_EQ(ceil->singleStep(), 0.01);

    EXPECT_TRUE(gui::child<QCheckBox>(d, "showCrossCheckBox")->isChecked());
    EXPECT_FALSE(gui::child<QCheckBox>(d, "mirrorPortraitModeCheckBox")->isChecked());
    EXPECT_TRUE(gui::child<QCheckBox>(d, "autoDotScaleCheckBox")->isChecked());
    EXPECT_EQ(factor->value(), 1.0);
    // The box rounds 0.755 to two decimals. If its change signal wrote that back while the form is
    // being filled, the next check would find 0.76 in the model.
    EXPECT_EQ(ceil->value(), 0.76);
    EXPECT_EQ(model().dotAutoZoomCeil, 0.755);  // showing it did not change it
}

TEST_F(ViewOptionsDialogTest, ValuesGoToTheModel) {
    ViewOptionsDialog d(nullptr);
    // There is no OK step here, so the model is read straight after the change. SetUp() left
    // automatic scaling on, and one click turns it off.
    gui::child<QCheckBox>(d, "autoDotScaleCheckBox")->click();
    EXPECT_FALSE(model().dotAutoZoom);
    gui::child<QDoubleSpinBox>(d, "autoDotZoomFactorDoubleSpinBox")->setValue(2.5);
    gui::child<QDoubleSpinBox>(d, "autoDotZoomCeilDoubleSpinBox")->setValue(1.25);
    // 2.5 and 1.25 fit into two decimals and are exact in binary, so plain equality holds.
    EXPECT_EQ(model().dotAutoZoomFactor, 2.5);
    EXPECT_EQ(model().dotAutoZoomCeil, 1.25);
}

// The cross and mirror switches: the cross rebuilds the vertex array at the
// next frame (not at once), the mirror only asks the 3-D view to repaint.
TEST_F(ViewOptionsDialogTest, CrossAndMirrorToggles) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below capture nothing and get the dialog as
        // their argument. The three flags after it are the state expected once it has run.
        void (*act)(ViewOptionsDialog&);
        bool cross, mirror, arrayValid;
    };
    // SetUp() leaves the cross on and the mirror off, so each action flips one of them. Tick box
    // and shortcut must lead to the same state, in the model as well as in the form.
    const Case cases[] = {
        {"cross clicked off", [](ViewOptionsDialog& d) { gui::child<QCheckBox>(d, "showCrossCheckBox")->click(); },
         false, false, false},
        {"cross shortcut", [](ViewOptionsDialog& d) { d.toggleShowCross(); }, false, false, false},
        {"mirror clicked on",
         [](ViewOptionsDialog& d) { gui::child<QCheckBox>(d, "mirrorPortraitModeCheckBox")->click(); },
         true, true, true},
        {"mirror shortcut", [](ViewOptionsDialog& d) { d.toggleMirror(); }, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the case before and invalidates the array, so the 38 vertices counted below come
        // from a fresh build.
        SetUp();
        ViewOptionsDialog d(nullptr);
        ASSERT_EQ(vertexCountAfterNextFrame(), 8u * 4 + 6);
        // Cleared after the frame has been processed, so that the true value expected further down
        // must come from the action.
        model().sceneChanged = false;
        c.act(d);
        EXPECT_EQ(model().showCross, c.cross);
        EXPECT_EQ(gui::child<QCheckBox>(d, "showCrossCheckBox")->isChecked(), c.cross);
        EXPECT_EQ(model().mirrorView, c.mirror);
        EXPECT_EQ(gui::child<QCheckBox>(d, "mirrorPortraitModeCheckBox")->isChecked(), c.mirror);
        // Invalid means due for rebuilding. Mirroring leaves the vertices as they are, so the
        // array stays valid in those cases.
        EXPECT_EQ(SceneVertexArray::instance().isValid(), c.arrayValid);
        EXPECT_TRUE(model().sceneChanged);
        // The cross is still drawn until the next frame rebuilds the array.
        EXPECT_EQ(SceneVertexArray::instance().vertexCount(), 8u * 4 + 6);
        // With the cross off the rebuild gives 32; in the mirror cases the count stays at 38.
        EXPECT_EQ(vertexCountAfterNextFrame(), 8u * 4 + (c.cross ? 6 : 0));
    }
    // And back on.
    ViewOptionsDialog d(nullptr);
    // The last case left the cross on, so the first call turns it off and the second on again. The
    // next frame must then give the full 38 vertices.
    d.toggleShowCross();
    d.toggleShowCross();
    EXPECT_TRUE(model().showCross);
    EXPECT_EQ(vertexCountAfterNextFrame(), 8u * 4 + 6);
}

TEST_F(ViewOptionsDialogTest, HiddenPanelComesBackWhereItWas) {
    ViewOptionsDialog d(nullptr);
    // Called before the panel was ever hidden, when there is no earlier position to return to.
    d.setHiddenKeepingGeometry(false);
    gui::showAndWait(&d);
    const QRect placed(300, 200, 312, 151);
    d.setGeometry(placed);
    // Lets pending move and resize events arrive, so that the panel really stands at placed when
    // it is hidden.
    QApplication::processEvents();
    d.setHiddenKeepingGeometry(true);
    EXPECT_FALSE(d.isVisible());
    d.setGeometry(0, 0, 100, 100);  // as a window system may place a re-shown window
    // Showing the panel again must bring back the geometry it had when hidden, not the 100 x 100
    // set in the meantime.
    d.setHiddenKeepingGeometry(false);
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.geometry(), placed);
}

}  // namespace

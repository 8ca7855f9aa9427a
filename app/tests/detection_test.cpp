// Hardware detection of the main window with the fake camera "QX77R4": what
// the boxes and the model hold afterwards and in which order the handlers saw
// it, the window while the detection runs, refreshing, failures, and a window
// closed before its detection ends.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QSlider>
#include <QStatusBar>
#include <QTimer>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_camera.h"
#include "folder_combo_boxes.h"
#include "fresh_start.h"
#include "global_pool.h"
#include "gui_test_support.h"
#include "guimodel.h"
#include "guiwindow.h"
#include "log_capture.h"
#include "wait_for.h"

using OvidexTesting::FakeCameraSetup;
using OvidexTesting::ScopedFakeCamera;
using OvidexTesting::waitFor;
using gui::entriesOf;

namespace {

// Drives the main window through hardware detection against a fake camera and compares its widgets
// with the shared GuiModel singleton. A test first stores saved choices in the model and installs
// a ScopedFakeCamera, then calls openWindow(), because constructing the window is what starts the
// detection. The work runs on another thread, so detected() waits until the window says it has
// ended before results are compared. Gate plugs into the fake's onHandlerMade hook and stops that
// thread midway, which lets two tests look at, or destroy, the window at a known point.
GuiModel& model() { return *GuiModel::instance(); }

// The order matters: a saved profile is an index into this list, so 3 stands for "3F mid range".
const QStringList kProfiles = {"1F short range", "2F mid range", "2F mid range high fps",
                               "3F mid range", "3F mid range high fps", "3F long range"};
// The six fake profiles share these seven sizes, hence QVector<QStringList>(6, kDepthSizes) below.
// A saved resolution of 3 is "75x100".
const QStringList kDepthSizes = {"600x804", "300x402", "150x201", "75x100", "37x50", "24x24", "25x33"};

// Holds the detection inside the camera manager's initialisation until the
// test lets it go on.
class Gate {
public:
    // Runs on the thread that makes the handler. It marks the arrival before blocking, and
    // changed_.wait() gives the mutex up while it sleeps, so the test can still call reached() and
    // open(). With the gate already open the predicate holds at once and nothing blocks.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool reached() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reached_;
    }
    // The flag stays set, so a gate that was opened early or is passed a second time holds nobody.
    // Setting it under the mutex keeps the wake-up from slipping between the waiter's check and
    // its sleep.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Both are read and written under mutex_, since the test thread and the detecting thread share
    // them.
    bool reached_ = false, open_ = false;
};

// start is declared before window, so the fresh settings outlive the window. A test body begins
// without a window, which leaves it time to prepare the model and the camera.
class Detection : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no window is opened on settings
    // that were not set up.
    void SetUp() override { ASSERT_TRUE(start.isValid()); }
    // The window goes first, then the pool is drained, so that no detection of this test runs on
    // into the next one.
    void TearDown() override {
        window.reset();
        // Detections still running use the fake camera of the test.
        waitForGlobalPool();
    }

    // make_unique builds the new window before the old one is destroyed. Tests that open several
    // therefore reset window themselves at the end of a pass.
    void openWindow() { window = std::make_unique<GuiWindow>(); }
    // True means that the detection has ended, with or without a camera, so the outcome has to be
    // checked separately. False means that waitFor gave up.
    bool detected() { return waitFor([&] { return !window->isDetecting(); }); }
    template <typename T>
    T* child(const char* name) {
        T* found = window->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QComboBox* box(const char* name) { return child<QComboBox>(name); }
    QAbstractButton* button(const char* name) { return child<QAbstractButton>(name); }
    QString status() { return window->statusBar()->currentMessage(); }

    OvidexTesting::FreshStart start;
    std::unique_ptr<GuiWindow> window;
};

}  // namespace

TEST_F(Detection, ListsProfilesSizesAndDevicesInTheHandlersOrder) {
    FakeCameraSetup setup;
    setup.camera.processing.accelerators = {HardwareAccelerator("Vendor A", "Device 1", true),
                                            HardwareAccelerator("Vendor B", "Device 2", false)};
    ScopedFakeCamera fake(setup);
    // Saved values must be in the model before the window is built. 3 differs from index 0, which
    // Qt selects by itself at the first insertion, so a lost choice shows up.
    model().selectedProfile = 3;
    model().exposure = 0.35;
    // What the resolution box held each time the profile handler had run.
    struct Seen {
        int profile;
        QStringList sizes;
        int resolution;
    };
    std::vector<Seen> seen;
    openWindow();
    // Connected after the window's own handler, and Qt calls slots in the order of connection, so
    // the lambda sees the sizes and the model as that handler left them. It is done before
    // detected() lets events run, so that the emptying of the box is recorded too.
    QObject::connect(box("profileComboBox"), QOverload<int>::of(&QComboBox::currentIndexChanged), window.get(),
                     [&](int index) {
                         seen.push_back({index, entriesOf(box("resoComboBox")), model().selectedResolution});
                     });
    ASSERT_TRUE(detected());

    EXPECT_EQ(entriesOf(box("profileComboBox")), kProfiles);
    EXPECT_EQ(model().resolutionLists.load(), QVector<QStringList>(6, kDepthSizes));
    // The constructor takes the vendor first but the box shows the device first: ("Vendor A",
    // "Device 1") becomes "Device 1-Vendor A".
    EXPECT_EQ(entriesOf(box("hwComboBox")), (QStringList{"Device 1-Vendor A", "Device 2-Vendor B"}));
    // The first profile appended found no lists yet; then the saved one.
    ASSERT_GE(seen.size(), 3u);
    // Clearing gives -1, the first entry added makes Qt select 0, and restoring the saved choice
    // gives 3. Further signals in between are tolerated, which is why the last one is read with
    // back().
    EXPECT_EQ(seen[0].profile, -1) << "the box is emptied";
    EXPECT_EQ(seen[1].profile, 0);
    EXPECT_EQ(seen[1].sizes, QStringList{"Native only"});
    EXPECT_EQ(seen[1].resolution, 0);
    EXPECT_EQ(seen.back().profile, 3);
    EXPECT_EQ(seen.back().sizes, kDepthSizes);
    EXPECT_EQ(box("profileComboBox")->currentIndex(), 3);
    // The passing selection of index 0 must not overwrite the saved profile.
    EXPECT_EQ(model().selectedProfile, 3);

    EXPECT_EQ(status(), "Updated available hardware list");
    EXPECT_EQ(box("sourceComboBox")->itemText(0), "Live");
    EXPECT_EQ(box("sourceComboBox")->currentIndex(), 0);
    EXPECT_EQ(model().sourceName.load(), "Live");
    EXPECT_EQ(button("startButton")->text(), "START");
    EXPECT_TRUE(button("startButton")->isEnabled());
    EXPECT_TRUE(button("refreshButton")->isEnabled());
    EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>("exposureDoubleSpinBox")->value(), 0.35);
    // One camera manager, brought up and released again.
    EXPECT_EQ(fake.handlersMade(), 1);
    EXPECT_EQ(fake.handlersAlive(), 0);
}

TEST_F(Detection, ChoicesSurviveARefreshWhichLeavesOneSetOfLists) {
    FakeCameraSetup setup;
    setup.camera.processing.accelerators = {HardwareAccelerator("Vendor A", "Device 1", true),
                                            HardwareAccelerator("Vendor B", "Device 2", false)};
    ScopedFakeCamera fake(setup);
    // Choosing index 0 while it is already current emits no currentIndexChanged, so the resolution
    // box has to be filled without that signal; index 4 covers the ordinary path.
    const struct {
        int profile;
    } saved[] = {{0}, {4}};  // the first profile is the current entry before it is chosen
    for (const auto& s : saved) {
        SCOPED_TRACE("profile " + std::to_string(s.profile));
        model().selectedProfile = s.profile;
        model().selectedResolution = 3;
        model().hwAcceleratorIndex = 1;
        openWindow();
        ASSERT_TRUE(detected());
        // The checks come before the click: pass 0 looks at the opening detection, pass 1 at the
        // first refresh, and the second refresh only has to end. Lists that piled up would give 12
        // instead of 6 in pass 1.
        for (int refresh = 0; refresh < 2; ++refresh) {
            EXPECT_EQ(model().resolutionLists.load().size(), 6);
            EXPECT_EQ(box("profileComboBox")->currentIndex(), s.profile);
            EXPECT_EQ(entriesOf(box("resoComboBox")), kDepthSizes);
            EXPECT_EQ(box("resoComboBox")->currentIndex(), 3);
            EXPECT_EQ(model().selectedResolution, 3);
            EXPECT_EQ(box("hwComboBox")->currentIndex(), 1);
            EXPECT_EQ(model().hwAcceleratorIndex, 1);
            button("refreshButton")->click();
            // Detecting must already be on when click() returns, otherwise detected() would
            // succeed at once on the previous result.
            EXPECT_TRUE(window->isDetecting());
            ASSERT_TRUE(detected());
        }
        window.reset();
    }
}

TEST_F(Detection, IQOutputIsSetBeforeEachProfilesConfiguration) {
    for (bool iq : {true, false}) {
        SCOPED_TRACE(iq ? "I/Q recorded" : "no I/Q");
        // A new fake for each pass, so that its call log holds a single detection.
        ScopedFakeCamera fake;
        model().recordIQData = iq;
        openWindow();
        ASSERT_TRUE(detected());
        std::vector<std::string> calls;
        for (const std::string& call : fake.log().calls())
            if (call.rfind("handler.", 0) == 0) calls.push_back(call);
        const std::string control = "handler.setControls " + std::to_string(CTRL_ID_IQ_OUTPUT) + (iq ? " on" : " off");
        // Twelve calls: the control and then the configuration, for six profiles. The ids are
        // expected in the order 0, 1, 4, 2, 5, 3, so they must not be sorted. Setting the control
        // just once for the whole detection would fail the comparison.
        std::vector<std::string> expected;
        for (int id : {0, 1, 4, 2, 5, 3}) {
            expected.push_back(control);
            expected.push_back("handler.generateConfiguration " + std::to_string(id));
        }
        EXPECT_EQ(calls, expected);
        // The sizes are those of the depth stream, also beside the I/Q streams.
        EXPECT_EQ(model().resolutionLists.load(), QVector<QStringList>(6, kDepthSizes));
        window.reset();
    }
}

TEST_F(Detection, TheWindowAnswersWhileTheBoardComesUp) {
    // Declared before the fake, so it is still there whenever the hook that refers to it runs.
    Gate gate;
    FakeCameraSetup setup;
    setup.onHandlerMade = [&] { gate.wait(); };
    ScopedFakeCamera fake(setup);
    openWindow();
    ASSERT_TRUE(waitFor([&] { return gate.reached(); }));
    EXPECT_EQ(button("startButton")->text(), "WAIT...");
    EXPECT_FALSE(button("startButton")->isEnabled());
    EXPECT_FALSE(button("refreshButton")->isEnabled());
    EXPECT_EQ(box("sourceComboBox")->findText("Live"), -1);
    EXPECT_NE(box("sourceComboBox")->currentText(), "Live");
    EXPECT_EQ(status(), "Detecting available hardware...");
    // Timers run and controls take input meanwhile.
    bool ticked = false;
    // The timer can fire only if the event loop turns during waitFor, which a detection on the
    // window's own thread would prevent.
    QTimer::singleShot(20, window.get(), [&] { ticked = true; });
    EXPECT_TRUE(waitFor([&] { return ticked; }));
    child<QSlider>("dotSizeSlider")->setValue(7);
    EXPECT_EQ(model().dotSize, 7);
    // Shows that the tick and the slider change fell inside the detection, not after it.
    EXPECT_TRUE(window->isDetecting());
    gate.open();
    ASSERT_TRUE(detected());
    EXPECT_EQ(box("sourceComboBox")->currentText(), "Live");
}

TEST_F(Detection, WithoutACameraStartAndRefreshComeBackAndLiveStaysAway) {
    // The first case stops at the manager's initialisation; in the second the fake offers QX11, so
    // the search for QX77R4 finds nothing. The messages differ, but both cases must leave the
    // window usable.
    const struct {
        const char* name;
        FakeCameraSetup setup;
        const char* logged;
        const char* status;
    } cases[] = {
        {"initialisation fails", [] {
             FakeCameraSetup s;
             s.failInit = true;
             return s;
         }(), "Failed to initialize", "No camera detected: the hardware could not be initialized"},
        {"camera not listed", [] {
             FakeCameraSetup s;
             s.camera.cameraName = "QX11";
             return s;
         }(), "No camera QX77R4 detected", "No camera QX77R4 detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        {
            // The inner scope ends this fake before the working one is installed below, while the
            // window stays open across the change.
            ScopedFakeCamera fake(c.setup);
            openWindow();
            ASSERT_TRUE(detected());
            EXPECT_TRUE(log.has(google::GLOG_ERROR, c.logged));
            EXPECT_EQ(gui::standingMessages(*window), c.status);
            EXPECT_EQ(button("startButton")->text(), "START");
            EXPECT_TRUE(button("startButton")->isEnabled());
            EXPECT_TRUE(button("refreshButton")->isEnabled());
            // Only recordings are left to start: the form's placeholders
            // ("Records...") went with Live, START never plays them.
            const QStringList sources = entriesOf(box("sourceComboBox"));
            EXPECT_EQ(sources, folderEntriesOldestFirst(SourceComboBox::kRecordsDir, QDir::Dirs));
            EXPECT_EQ(sources, QStringList{"User"}) << "the recording folder the window made";
            EXPECT_EQ(model().sourceName.load(), "User");
            EXPECT_EQ(fake.handlersAlive(), 0);
            // Refreshing fails again and takes no further entry away.
            button("refreshButton")->click();
            ASSERT_TRUE(detected());
            EXPECT_EQ(entriesOf(box("sourceComboBox")), sources);
        }
        // With a camera, Live comes back.
        ScopedFakeCamera working;
        // Still the same window: a failed detection must not keep a later one from putting Live
        // back at the top.
        button("refreshButton")->click();
        ASSERT_TRUE(detected());
        EXPECT_EQ(box("sourceComboBox")->itemText(0), "Live");
        EXPECT_EQ(status(), "Updated available hardware list");
        window.reset();
    }
}

TEST_F(Detection, AWindowClosedBeforeItsDetectionEndsIsLeftAlone) {
    Gate gate;
    FakeCameraSetup setup;
    setup.onHandlerMade = [&] { gate.wait(); };
    ScopedFakeCamera fake(setup);
    openWindow();
    ASSERT_TRUE(waitFor([&] { return gate.reached(); }));
    // The detecting thread is still held in the hook here, so the window is certainly destroyed
    // before its detection ends.
    window->close();
    window.reset();
    // The gate has to open before the wait for the pool, which would otherwise block for good on
    // the held detection.
    gate.open();
    waitForGlobalPool();
    QCoreApplication::processEvents();  // nothing is delivered to the window that is gone
    EXPECT_EQ(fake.handlersMade(), 1);
    EXPECT_EQ(fake.handlersAlive(), 0) << "the detection's manager is released all the same";
}

// Hardware detection of the main window with the program's own camera
// pipeline (registered during static initialisation), the real board
// libraries and the processing on PoCL: on the simulated lab board, and
// without a board server. The board run is skipped while the build has no
// camera device for the board.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QStatusBar>
#include <QThreadPool>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "board_rig.h"
#include "brenix_board_parts.h"
#include "controls.h"
#include "folder_combo_boxes.h"
#include "fresh_start.h"
#include "gui_test_support.h"
#include "guimodel.h"
#include "guiwindow.h"
#include "log_capture.h"
#include "qzrsim_usb.h"
#include "stream.h"
#include "tof.h"
#include "tof_manager.h"
#include "wait_for.h"

using OvidexTesting::waitFor;
using gui::entriesOf;

namespace {

GuiModel& model() { return *GuiModel::instance(); }

// What the camera offers, asked directly through a manager of the test's own.
struct Offered {
    QStringList profiles;
    QVector<QStringList> depthSizes;
    QStringList devices;
};

Offered askTheCamera() {
    using namespace TofFramework;
    Offered offered;
    TofManager manager;
    EXPECT_EQ(manager.init(), 0);
    std::shared_ptr<TOF> camera = manager.getTof("QX77R4");
    EXPECT_TRUE(camera);
    if (!camera) return offered;
    for (const Stream::StreamProfile& profile : camera->getStreamProfiles()) {
        offered.profiles << QString::fromStdString(profile.description);
        for (const Stream::StreamConfig& c : camera->generateConfiguration(profile)) {
            if (!c.stream || c.stream->name != "Depth") continue;
            QStringList sizes;
            for (const Size& s : c.sizes.at(c.getPixelFormat()))
                sizes << QString("%1x%2").arg(s.width).arg(s.height);
            offered.depthSizes << sizes;
        }
    }
    for (const HardwareAccelerator& a : camera->getHardwareAccelerators())
        offered.devices << QString::fromStdString(a.name + "-" + a.vendor);
    camera.reset();
    manager.release();
    return offered;
}

class DetectionWithThePipeline : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(start_.isValid());
        // The camera device loads hexlink-x64, the maps, patch and calibration from here.
        ASSERT_EQ(chdir(QZR_DIST_DIR), 0);
    }
    void TearDown() override {
        window.reset();
        QThreadPool::globalInstance()->waitForDone();
        if (!shared_.empty()) board_rig::StopServer(shared_);
    }

    // The simulated board with a wall in front of the sensor, and the USB
    // stand-in's capture function.
    void bringUpTheSimulatedBoard() {
        setenv("QZR_SERVICE_PATH", QZR_SERVICE_DIR, 1);
        ASSERT_EQ(board_rig::StartCameraBoard(R"({"kind": "sensor", "paced": false, "scene": {"walls": [600]}})",
                                              &shared_, &usb_),
                  "");
    }

    bool detected(int ms) { return waitFor([&] { return !window->isDetecting(); }, ms); }
    QComboBox* box(const char* name) { return window->findChild<QComboBox*>(name); }
    QAbstractButton* button(const char* name) { return window->findChild<QAbstractButton*>(name); }

    OvidexTesting::FreshStart start_;  // the settings; the folder comes back at the end
    std::string shared_;
    qzrsim_usb_api_t usb_{};
    std::unique_ptr<GuiWindow> window;
};

}  // namespace

TEST_F(DetectionWithThePipeline, ListsTheCameraOfTheSimulatedBoard) {
    if (!TofFramework::boardDeviceBuilt())
        GTEST_SKIP() << "the camera device of the lab board is not part of this build";
    bringUpTheSimulatedBoard();
    model().selectedProfile = 3;
    window = std::make_unique<GuiWindow>();
    ASSERT_TRUE(detected(120000));
    EXPECT_EQ(window->statusBar()->currentMessage(), "Updated available hardware list");

    const Offered offered = askTheCamera();
    EXPECT_EQ(offered.profiles.size(), 6);
    EXPECT_EQ(entriesOf(box("profileComboBox")), offered.profiles);
    EXPECT_EQ(model().resolutionLists.load(), offered.depthSizes);
    EXPECT_EQ(entriesOf(box("resoComboBox")), offered.depthSizes.value(3));
    EXPECT_EQ(box("profileComboBox")->currentIndex(), 3);
    EXPECT_EQ(entriesOf(box("hwComboBox")), offered.devices);
    ASSERT_FALSE(offered.devices.isEmpty()) << "PoCL's device";
    EXPECT_EQ(box("sourceComboBox")->itemText(0), "Live");
    EXPECT_TRUE(button("startButton")->isEnabled());

    // Refreshing brings the board up again and keeps one set of lists.
    button("refreshButton")->click();
    ASSERT_TRUE(detected(120000));
    EXPECT_EQ(model().resolutionLists.load(), offered.depthSizes);
}

// Without a board server (or, in a build without the board's camera device,
// without the device) the pipeline cannot be made: nothing is listed.
TEST_F(DetectionWithThePipeline, WithoutABoardServerNoCameraIsDetected) {
    setenv("QZR_SERVICE_PATH", "", 1);
    LogCapture log;
    window = std::make_unique<GuiWindow>();
    ASSERT_TRUE(detected(120000));
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Failed to initialize"));
    // The cause, as the comms library words it, and how a board server starts.
    EXPECT_EQ(gui::standingMessages(*window),
              "No camera detected: the board could not be reached: [131079] clt: socket connection fail. " +
                  QString(gui::kNoBoardServer));
    EXPECT_EQ(button("startButton")->text(), "START");
    EXPECT_TRUE(button("startButton")->isEnabled());
    EXPECT_TRUE(button("refreshButton")->isEnabled());
    EXPECT_EQ(entriesOf(box("sourceComboBox")), folderEntriesOldestFirst(SourceComboBox::kRecordsDir, QDir::Dirs));
}

// A board server that has stopped answering (SIGSTOP: it still takes
// connections): the window says that the board could not be reached, with
// the board client's own text.
TEST_F(DetectionWithThePipeline, WithTheBoardServerFrozenTheBoardCouldNotBeReached) {
    if (!TofFramework::boardDeviceBuilt())
        GTEST_SKIP() << "the camera device of the lab board is not part of this build";
    ASSERT_EQ(setenv("QZR_COMMS_TIMEOUT_MS", "2000", 1), 0);  // the board client's wait for any answer
    bringUpTheSimulatedBoard();
    pid_t server = 0;
    std::ifstream(shared_ + "qzr_hsrv.pid") >> server;
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    window = std::make_unique<GuiWindow>();
    const bool ended = detected(120000);
    ASSERT_EQ(kill(server, SIGCONT), 0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(gui::standingMessages(*window),
              "No camera detected: the board could not be reached: [131081] clt: socket error while running enum "
              "(service shutdown?)");
}

// Started from another working folder, which holds no device access library:
// the window says which file was not found and where it was looked for.
TEST_F(DetectionWithThePipeline, FromAnotherWorkingFolderTheMissingLibraryIsNamed) {
    if (!TofFramework::boardDeviceBuilt())
        GTEST_SKIP() << "the camera device of the lab board is not part of this build";
    namespace fs = std::filesystem;
    const fs::path elsewhere = fs::temp_directory_path() / ("ovidex-elsewhere-" + std::to_string(getpid()));
    fs::create_directories(elsewhere);
    ASSERT_EQ(chdir(elsewhere.c_str()), 0);
    window = std::make_unique<GuiWindow>();
    ASSERT_TRUE(detected(120000));
    const std::string message = gui::standingMessages(*window).toStdString();
    const std::string looked = "No camera detected: Hexlink dll not found : Path = '" + elsewhere.string() + "/hexlink/";
    EXPECT_EQ(message.rfind(looked, 0), 0u) << message;
    const std::string file = "/hexlink-x64.so' ";
    EXPECT_TRUE(message.size() > file.size() && message.compare(message.size() - file.size(), file.size(), file) == 0)
        << message;
    window.reset();
    ASSERT_EQ(chdir(QZR_DIST_DIR), 0);
    fs::remove_all(elsewhere);
}

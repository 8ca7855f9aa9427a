// Recording and snapshots on a full file system. Where this process may mount
// one (a mount namespace of its own, taken in main before any thread starts),
// the folder is a small tmpfs: writes fail with "No space left on device".
// Elsewhere every file may grow to that size only (RLIMIT_FSIZE), and the
// write that would pass it fails at that byte. Either way no file is left
// under its name shorter than a complete one, a recorded frame is all of its
// files or none, nothing is left under another name, and the user is told.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QVector2D>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cthreadcaptureMirova.h"
#include "guimodel.h"
#include "log_capture.h"
#include "recording_files.h"
#include "recording_frames.h"
#include "scene_frames.h"
#include "scene_points.h"
#include "settings_home.h"
#include "signal_log.h"

using namespace RecordingTesting;

namespace {

bool ownMountNamespace = false;

int threadsOfThisProcess() {
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(tasks)) count += e->d_name[0] != '.';
        ::closedir(tasks);
    }
    return count;
}

// A folder in which writing stops: a tmpfs of folderBytes, or a limit of
// fileBytes on every file while the writes run.
class FullFolder {
public:
    FullFolder(size_t folderBytes, size_t fileBytes) : fileBytes_(fileBytes) {
        char pattern[] = "/tmp/full_disk_XXXXXX";
        if (!::mkdtemp(pattern)) return;
        path_ = pattern;
        const std::string options = "size=" + std::to_string(folderBytes) + ",mode=0700";
        mounted_ = ownMountNamespace &&
                   ::mount("tmpfs", pattern, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~FullFolder() {
        if (mounted_) ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
        if (!path_.isEmpty()) QDir(path_).removeRecursively();
    }
    bool isValid() const { return !path_.isEmpty(); }
    QString path() const { return path_; }
    // What the system says when the folder is full.
    std::string reason() const { return std::strerror(mounted_ ? ENOSPC : EFBIG); }
    bool mounted() const { return mounted_; }

    // Runs the writes, under the size limit when there is no tmpfs.
    void write(const std::function<void()>& writes) const {
        if (mounted_) return writes();
        struct rlimit before {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = before;
        limited.rlim_cur = fileBytes_;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        writes();
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previous);
    }

    // Every name in the folder (and below), hidden ones too.
    QStringList entries(const QString& below = QString()) const {
        return QDir(path_ + below).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                             QDir::Name);
    }

private:
    size_t fileBytes_;
    QString path_;
    bool mounted_ = false;
};

GuiModel* model() { return GuiModel::instance(); }

QStringList said(const SignalLog& log, const char* signal) {
    QStringList texts;
    for (const SignalLog::Entry& e : log.entries())
        if (e.name == signal) texts << e.args.value(0).toString();
    return texts;
}

}  // namespace

// Frames of 32 x 32 recorded one after the other into a folder that holds
// two of them (a tmpfs of 16 pages: 1 for the depth image, 2 for each float
// image), or whose files hold 4 KiB (the depth image fits, a float image
// does not): what is recorded is whole frames, and the recording stops at
// the first frame that does not fit, with the system's reason.
TEST(FullFileSystem, ARecordingKeepsWholeFramesOnlyAndStopsSayingWhy) {
    FullFolder full(16 * 4096, 4096);
    ASSERT_TRUE(full.isValid());
    CThreadCaptureMirova capture;
    model()->recordingDir.store(full.path() + "/rec");
    model()->recordingBasename.store("record");
    model()->recordingUseTimestamp = false;
    model()->recordIQData = false;
    model()->setResolution(QVector2D(32, 32));
    ASSERT_TRUE(QDir().mkpath(full.path() + "/rec"));
    model()->setRecordingFrames(-1);
    SignalLog signalLog(model());
    LogCapture log;
    full.write([&] {
        for (int i = 1; i <= 5; ++i) {
            CFrameData* frame = patternFrame(32, 32, i);  // the queue's
            capture.pushFrame(frame);
            ASSERT_TRUE(waitFor([&] {
                return !frame->hasFlags(FRAME_RECORD_REQUESTED) || frame->hasFlags(FRAME_RECORDED);
            }));
        }
    });
    QCoreApplication::sendPostedEvents();

    const QStringList failures = said(signalLog, "RecordingFailedSignal");
    ASSERT_EQ(failures.size(), 1) << failures.join("; ").toStdString();
    const int whole = full.mounted() ? 2 : 0;  // frames that fit
    EXPECT_TRUE(failures[0].startsWith(QString("File %1/rec/record_%2_").arg(full.path()).arg(whole + 1)))
        << failures[0].toStdString();
    EXPECT_TRUE(failures[0].endsWith(QString(" cannot be written (%1)").arg(full.reason().c_str())))
        << failures[0].toStdString();
    EXPECT_EQ(model()->recordingFrames.load(), 0);

    // The frames that fit whole, nothing of the next.
    QStringList expected;
    for (int n = 1; n <= whole; ++n)
        for (const char* component : {"ambient.pfm", "amplitude.pfm", "confidence.pfm", "depth.pgm"})
            expected << QString("record_%1_%2").arg(n).arg(component);
    EXPECT_EQ(full.entries("/rec").join(' ').toStdString(), expected.join(' ').toStdString());
    for (const QString& name : full.entries("/rec")) {
        const QString path = full.path() + "/rec/" + name;
        const int32_t samples =
            name.endsWith(".pgm") ? readPGM(path, nullptr, nullptr, nullptr) : readPFM(path, nullptr, nullptr);
        EXPECT_EQ(samples, 32 * 32) << name.toStdString() << " is cut short";
    }
    model()->recordingDir.store("Records/User");
}

// A snapshot of 64 x 64 points with its data files is all of its files or
// none: whichever file does not fit, nothing of the snapshot is left (no file
// cut short, none of the others, no temporary), and the window is told the
// first file that failed with the system's reason.
TEST(FullFileSystem, ASnapshotIsAllOfItsFilesOrNone) {
    const struct Case {
        const char* name;
        uint16_t depth;      // every point's, in mm: 0 leaves no point in the cloud
        size_t folderBytes;  // of the tmpfs
        size_t fileBytes;    // every file's limit, without one
        const char* failed;  // the first file that does not fit
    } cases[] = {
        // The point cloud (about 160 KB) does not fit; its data files (44 KiB) would.
        {"the point cloud", 2000, 16 * 4096, 64 * 1024, "shot.ply"},
        // The cloud (1 page) and the depth image (3 pages) fit, the confidence image does not.
        {"a data file after two written", 0, 4 * 4096, 12 * 1024, "shot_confidence.pfm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FullFolder full(c.folderBytes, c.fileBytes);
        ASSERT_TRUE(full.isValid());
        model()->setResolution(QVector2D(64, 64));
        model()->compensation = false;
        model()->snapshotSaveData = true;
        auto frame = makeFrame(64, 64);
        std::fill(frame->depth, frame->depth + 64 * 64, c.depth);
        scene_points scene;
        SignalLog signalLog(model());
        LogCapture log;
        const QString base = full.path() + "/shot";
        full.write([&] {
            scene.requestSnapshot(base);
            scene.processFrame(frame.get());
        });

        const QString path = full.path() + "/" + c.failed;
        QStringList failures;
        for (const SignalLog::Entry& e : signalLog.entries())
            if (e.name == "SnapshotFailedSignal") failures << e.args.value(0).toString() + " | " +
                                                                  e.args.value(1).toString() + " | " +
                                                                  e.args.value(2).toString();
        EXPECT_EQ(failures.join("; ").toStdString(),
                  (base + " | " + path + " | " + full.reason().c_str()).toStdString());
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "Cannot write the snapshot " + base.toStdString() + ": " +
                                                    path.toStdString() + ": " + full.reason()))
            << log.all();
        EXPECT_EQ(full.entries().join(' ').toStdString(), "");
    }
}

int main(int argc, char** argv) {
    // Before any thread starts, so that every thread of the process sees the
    // folders mounted later; mounts stay in this process.
    ownMountNamespace = threadsOfThisProcess() == 1 && ::unshare(CLONE_NEWNS) == 0 &&
                        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "minimal");
    QApplication app(argc, argv);
    FreshSettingsHome settingsHome;
    ::testing::InitGoogleTest(&argc, argv);
    std::printf("Full file system: %s\n", ownMountNamespace ? "a tmpfs of its own" : "files limited in size");
    return RUN_ALL_TESTS();
}

// Recording frames to files and playing recordings back: the files written
// for frames of the fake camera, failures while writing, reading back,
// replay at the recorded pace with a stepped clock, refused recordings, the
// loading of a folder, standard image tools, and the shipped sample recording
// played through the capture thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QVector2D>

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "buffer.h"
#include "cameramirova.h"
#include "cthreadcaptureMirova.h"
#include "fake_camera.h"
#include "folder_combo_boxes.h"
#include "global_pool.h"
#include "guimodel.h"
#include "log_capture.h"
#include "message_box.h"
#include "not_regular.h"
#include "recording_files.h"
#include "recording_frames.h"
#include "signal_log.h"
#include "stand_in_scene.h"
#include "tick_count.h"

using namespace RecordingTesting;
using OvidexTesting::FakeCameraSetup;
using OvidexTesting::ScopedFakeCamera;
using OvidexTesting::StandInScene;

namespace {

// Records patterned and fake-camera frames to files, checks bytes, names and log messages, then
// loads the files back and replays them against a clock moved by hand. One fixture provides a
// temporary working directory, a reset of the process-wide model and a sink for message boxes; a
// second adds a capture object to tick. Samples follow from a seed, so a test recognises a frame
// by its samples. This value is the time while testClock() is installed; a test that needs real
// time must uninstall it first.
std::atomic<uint64_t> now{0};
// Handed to setTickSource() as the program's clock. It reads an atomic because frames are also
// captured and recorded on threads other than the one that sets the time.
uint64_t testClock() { return now.load(); }

const char* const kDateFormat = "ddd MMM d HH:mm:ss yyyy";
const char* const kDateTag = "# Recorded from Ovidex, ";

// The file with its date line's date replaced by "<date>", after checking
// that the date is a C-locale text date of the last minutes.
QByteArray withoutDate(const QByteArray& bytes) {
    const int at = bytes.indexOf(kDateTag);
    // A file without the tag is compared as it is, byte for byte.
    if (at < 0) return bytes;
    const int start = at + int(strlen(kDateTag));
    const int end = bytes.indexOf('\n', start);
    const QString date = QString::fromLatin1(bytes.mid(start, end - start));
    const QDateTime when = QLocale::c().toDateTime(date, kDateFormat);
    EXPECT_TRUE(when.isValid()) << date.toStdString();
    // Ten minutes either way leave room for a slow run and still catch a date that is wrong by
    // hours.
    EXPECT_LT(std::llabs(when.secsTo(QDateTime::currentDateTime())), 600) << date.toStdString();
    // The line end stays in place: only the text between the tag and the newline is replaced, so
    // the golden files can hold the same placeholder.
    return bytes.left(start) + "<date>" + bytes.mid(end);
}

// Sorted by name, and without hidden files, since QDir::Hidden is not asked for. A test that must
// see leftover temporaries, whose names start with a dot, lists the folder itself.
QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

// The outputs of the fake processing: known samples and metadata.
void fillOutput(const std::string& stream, Buffer& b) {
    BufferMetadata& m = *b.metadata;
    m.orientation = 2;
    m.temperature = -7.9f;
    m.dmax_mm = 4496.887f;
    m.xCenter = 150.5f;
    m.yCenter = 201.25f;
    m.focal = 250.125f;
    m.alpha = 1.25e-7f;
    m.xScale = 2.0f;
    m.yScale = 2.0f;
    if (stream == "Depth") {
        auto* depth = static_cast<uint16_t*>(b.buffer);
        // The size is in bytes, so a 16-bit image has size / 2 samples and a float image size / 4.
        for (int64_t i = 0; i < b.size / 2; ++i) depth[i] = depthSample(i, 1);
        return;
    }
    // The digit matters only for in-phase and quadrature buffers; for the other streams the value
    // is computed but not used.
    const int index = b.label.back() - '0';  // "Inphase0", "Inphase1", ...
    // Gives each image its own number and so its own samples: Inphase1 becomes 3 + 1 = 4 and
    // Quadrature0 becomes 6. Two images swapped on the way to their files would differ from the
    // golden ones.
    const int image = stream == "Ambient"      ? 0
                      : stream == "Amplitude"  ? 1
                      : stream == "Confidence" ? 2
                      : stream == "Inphase"    ? 3 + index
                                               : 6 + index;
    auto* samples = static_cast<float*>(b.buffer);
    for (int64_t i = 0; i < b.size / 4; ++i) samples[i] = floatSample(i, 1, image);
}

class Recordings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(work.isValid());
        // Remembered before the switch, so that TearDown() can go back. From the next line on,
        // relative paths such as Records/User lie in the temporary folder.
        previousDir = QDir::currentPath();
        QDir::setCurrent(work.path());
        now = 50000;
        setTickSource(&testClock);
        // Message boxes end up in this list instead of waiting for someone to close them, and the
        // tests compare their texts.
        setModalMessageSink([this](const QString& text) { boxes << text; });
        // The model is one object for the whole process, so what an earlier test left in it is
        // overwritten here before each test.
        model->sourceName.store("Live");
        model->recordingDir.store("Records/User");
        model->recordingBasename.store("record");
        model->recordingUseTimestamp = true;
        model->recordIQData = false;
        model->recordingFrames = 0;
        model->displayFpsLimit = 60;
        model->exposure = 0.35;
        model->confidenceLevel = 7.5;
        model->minDistanceLevel = 1234;
        model->maxDistanceLevel = 30000;
        model->StreamingStateUpdateSlot(false);
        // A copy of what the model holds now, so it must come after the assignments above. Later
        // changes to the model do not reach `settings`.
        settings = recordingSettingsFromModel();
    }
    void TearDown() override {
        // The sink's lambda holds `this`, so it has to go before the fixture does. The working
        // directory is also restored here, before the member destructor removes the temporary
        // folder.
        setModalMessageSink(nullptr);
        setTickSource(nullptr);
        QDir::setCurrent(previousDir);
    }

    // Writes the frame (taken over) into Records/<folder>.
    int record(const QString& folder, CFrameData* frame, bool useTimestamp = true) {
        // Ownership is taken first, so the frame is freed on each way out, also when recording
        // fails.
        std::unique_ptr<CFrameData> owned(frame);
        RecordingSettings s = settings;
        s.dir = "Records/" + folder;
        s.useTimestamp = useTimestamp;
        // recordFrameFiles() does not create a missing folder but fails, so the folder is made
        // here.
        QDir().mkpath(s.dir);
        return recordFrameFiles(*frame, s);
    }

    GuiModel* model = GuiModel::instance();
    QTemporaryDir work;
    QString previousDir;
    RecordingSettings settings;
    QStringList boxes;
};

// ---- Recording ---------------------------------------------------------

TEST_F(Recordings, FramesOfTheFakeCameraMatchTheGoldenFiles) {
    // With I/Q data and two frequencies a frame has 4 + 2 + 2 = 8 files, without it 4. The number
    // in the names is the tick 5000 in one case and the serial 1 of the first frame in the other.
    const struct Case {
        const char* golden;
        bool iq, timestamp;
        const char* number;  // in the names: the tick count or the serial
        int files;
    } cases[] = {
        {"iq_by_tick", true, true, "5000", 8},
        {"by_serial", false, false, "1", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        QTemporaryDir out;
        model->recordingDir.store(out.path());
        model->recordingUseTimestamp = c.timestamp;
        model->recordIQData = c.iq;
        model->selectedProfile = 1;     // two frequencies: two in-phase and quadrature buffers
        model->selectedResolution = 6;  // 25 x 33
        model->hwAcceleratorIndex = 0;
        model->autoExposure = false;
        model->recordingFrames = 1;
        // The clock stands still at this value, so the recorded frame is stamped 5000 however long
        // the start takes.
        now = 5000;  // the first frame's tick

        FakeCameraSetup setup;
        setup.camera.device.framePeriod = std::chrono::microseconds(3000);
        setup.camera.processing.onDeliver = fillOutput;
        ScopedFakeCamera fake(setup);
        StandInScene scene;
        auto camera = std::make_unique<CameraMirova>(&scene);
        camera->initCaptureThread();
        model->ToogleRanging();
        ASSERT_TRUE(model->streaming.load());
        // The counter was set to 1 and reaches 0 once the one frame has been taken for recording.
        // Only then may the clock be released, or the stamp would be a real time.
        ASSERT_TRUE(waitFor([&] { return model->recordingFrames.load() == 0; }));
        // The recorded frame is stamped: let the display run on real time.
        setTickSource(nullptr);
        ASSERT_TRUE(waitFor([&] { return scene.frames() >= 3; }));
        model->ToogleRanging();
        ASSERT_TRUE(waitFor([&] { return camera->captureThread()->isFinished(); }));
        camera.reset();  // the final drain waits for the recording task

        QStringList expected;
        for (const char* component : {"ambient.pfm", "amplitude.pfm", "confidence.pfm",
                                      "depth.pgm", "inphase_0.pfm", "inphase_1.pfm",
                                      "quadrature_0.pfm", "quadrature_1.pfm"})
            expected << QString("record_%1_%2").arg(c.number, component);
        // The I/Q names sort after the four basic ones, so cutting the list to the first 4 or 8
        // gives the names for either case.
        expected = expected.mid(0, c.files);
        EXPECT_EQ(filesIn(out.path()), expected);

        const QString goldenDir = QString(QZR_TEST_FIXTURES "/recording/") + c.golden;
        const QString actualDir =
            qEnvironmentVariable("QZR_TEST_BINARY_DIR") + "/recording_golden_actual/" + c.golden;
        // Goes over the files that were written. The comparison of the name list above is what
        // notices a missing one.
        for (const QString& name : filesIn(out.path())) {
            const QByteArray actual = withoutDate(fileBytes(out.path() + "/" + name));
            const QByteArray golden = fileBytes(goldenDir + "/" + name);
            if (actual != golden) {  // kept for a look
                QDir().mkpath(actualDir);
                writeBytes(actualDir + "/" + name, actual);
            }
            EXPECT_TRUE(actual == golden) << name.toStdString() << " differs from its golden file; "
                                          << "the recorded one is in " << actualDir.toStdString();
        }
        // The clock was released in the middle of this round; the next case needs the stepped one
        // again before its camera starts.
        setTickSource(&testClock);
    }
}

// A frame is all of its files or none: one component that cannot be written
// leaves nothing of the others either, under their names or any other.
TEST_F(Recordings, AComponentThatCannotBeWrittenFailsTheWholeFrame) {
    const struct Case {
        const char* name;
        // Spoils either the frame or the settings just before recording. The frame has 4 x 2 = 8
        // samples: a height of 3 asks for 12, and an I/Q count of 7 falls one short.
        std::function<void(CFrameData&, RecordingSettings&)> change;
        const char* logged;
    } cases[] = {
        {"folder missing",
         [](CFrameData&, RecordingSettings& s) { s.dir = "Records/Nowhere/deeper"; },
         "File Records/Nowhere/deeper/record_7_depth.pgm cannot be written (No such file or directory)"},
        {"image size past the samples",
         [](CFrameData& f, RecordingSettings&) { f.imageHeight = 3; },
         "depth.pgm holds 8 samples, fewer than its image size 4x3"},
        {"in-phase buffers smaller than the image",
         [](CFrameData& f, RecordingSettings&) { f.iqSampleCount = 7; },
         "inphase_0.pfm holds 7 samples, fewer than its image size 4x2"},
        {"no amplitude image",
         [](CFrameData& f, RecordingSettings&) {
             // The image is released with the function that matches its aligned allocation, and
             // the pointer is cleared so that nothing uses the freed memory afterwards.
             QX77R4IppOpencl::alignedFree(f.amplitude);
             f.amplitude = nullptr;
         },
         "Frame 7 has no amplitude.pfm image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir out;
        std::unique_ptr<CFrameData> frame(patternFrame(4, 2, 7, 1));
        RecordingSettings s = settings;
        s.dir = out.path();
        s.useTimestamp = false;
        s.recordIQ = true;
        c.change(*frame, s);
        LogCapture log;
        EXPECT_NE(recordFrameFiles(*frame, s), 0);
        EXPECT_TRUE(log.has(google::GLOG_ERROR, c.logged)) << log.all();
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "Cannot record Frame ID: 7")) << log.all();
        // Hidden and system entries are listed too, so a temporary left under a dotted name would
        // fail the check as well as a finished component.
        EXPECT_EQ(QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  QStringList());
    }
}

// A new take never replaces the frames of an earlier one, nor anything else
// that has a frame's name: its numbers go on past what the folder holds, and
// the log says which names were taken.
TEST_F(Recordings, ANewRecordingNeverReplacesAFile) {
    const struct Case {
        const char* name;
        bool byTime;
        std::vector<uint64_t> earlier;   // numbers of the frames already in the folder
        const char* odd;                  // or a FIFO, folder or link by a frame's name
        OvidexTesting::NotRegular kind;
        std::vector<uint64_t> own;       // the new frames' serials or ticks
        // The first frame goes to one past the highest number found, and later ones keep their
        // distance from it. With 5033 in the folder, ticks 100 and 133 become 5034 and 5067, still
        // 33 apart, so the gaps for playback survive in the names.
        std::vector<uint64_t> recorded;  // the numbers they are recorded under
        const char* logged;
    } cases[] = {
        {"by serial, the program started again", false, {1, 2, 3}, nullptr, {}, {1, 2, 3}, {4, 5, 6},
         "* holds recorded frames up to record_3_*: frames recorded from now on are numbered from record_4_* on"},
        {"by time, the machine started again", true, {5000, 5033}, nullptr, {}, {100, 133}, {5034, 5067},
         "numbered from record_5034_* on"},
        {"by serial, an earlier take further on", false, {7}, nullptr, {}, {1, 2}, {8, 9}, "record_8_* on"},
        {"an empty folder", false, {}, nullptr, {}, {1, 2}, {1, 2}, nullptr},
        {"a FIFO by a frame's name", false, {}, "record_2_ambient.pfm", OvidexTesting::NotRegular::Fifo, {2, 3},
         {3, 4}, "numbered from record_3_* on"},
        {"a folder by a frame's name", false, {}, "record_2_depth.pgm", OvidexTesting::NotRegular::Folder, {2},
         {3}, "numbered from record_3_* on"},
        {"a link by a frame's name", false, {}, "record_2_confidence.pfm", OvidexTesting::NotRegular::LinkToZero,
         {2}, {3}, "numbered from record_3_* on"},
    };
    // Four components, as `settings` comes from a model with I/Q recording off.
    const QStringList components = {"ambient.pfm", "amplitude.pfm", "confidence.pfm", "depth.pgm"};
    int folder = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The earlier take, as a program that ran before left it.
        const QString dir = QString("Records/Takes%1").arg(++folder);
        QDir().mkpath(dir);
        std::map<QString, QByteArray> before;
        for (uint64_t n : c.earlier)
            for (const QString& component : components) {
                const QString path = QString("%1/record_%2_%3").arg(dir).arg(n).arg(component);
                // The path is part of the content, so a file that was replaced by or swapped with
                // another one would be noticed.
                writeBytes(path, "an earlier take's " + path.toUtf8());
                before[path] = fileBytes(path);
            }
        if (c.odd) {
            ASSERT_TRUE(OvidexTesting::putNotRegular(dir + "/" + c.odd, c.kind));
        }

        LogCapture log;
        for (uint64_t own : c.own) {
            std::unique_ptr<CFrameData> frame(patternFrame(4, 2, int(own % 100)));
            // Serial and time get the same number, so a case expects the same names whichever of
            // the two `byTime` picks.
            frame->serial = int32_t(own);
            frame->InsertionTime = own;
            RecordingSettings s = settings;
            s.dir = dir;
            s.useTimestamp = c.byTime;
            // Opening a FIFO with nobody at the other end can block for good. The call therefore
            // runs under a guard, which is told the path that could hold it up.
            EXPECT_TRUE(OvidexTesting::returnsWithoutHanging(
                [&] { EXPECT_EQ(recordFrameFiles(*frame, s), 0) << own; },
                c.odd ? std::vector<QString>{dir + "/" + c.odd} : std::vector<QString>{}));
        }
        for (const auto& [path, bytes] : before) EXPECT_EQ(fileBytes(path), bytes) << path.toStdString();
        if (c.odd) {
            EXPECT_TRUE(OvidexTesting::stillNotRegular(dir + "/" + c.odd, c.kind));
        }
        for (uint64_t n : c.recorded)
            for (const QString& component : components) {
                const QString path = QString("%1/record_%2_%3").arg(dir).arg(n).arg(component);
                // A look at the first line is enough to tell a recorded image from the earlier
                // take's text.
                EXPECT_TRUE(fileBytes(path).startsWith(component.endsWith("pgm") ? "P5\n" : "Pf\n"))
                    << path.toStdString();
            }
        // In the empty folder no number moves, and then nothing at all may be logged.
        if (c.logged)
            EXPECT_TRUE(log.has(google::GLOG_WARNING, c.logged)) << log.all();
        else
            EXPECT_EQ(log.all(), "");
    }
}

// Two frames that would take one name (one millisecond, or a file put there
// meanwhile): the later one takes the next free number, and says so.
TEST_F(Recordings, AFrameWhoseNameIsTakenTakesTheNextFreeNumber) {
    QDir().mkpath("Records/Same");
    RecordingSettings s = settings;
    s.dir = "Records/Same";
    // The seed is also the serial, hence "frame 2" in the message. Both frames have the time 900,
    // and the names go by time, so the second one finds its name taken.
    for (int seed : {1, 2}) {
        std::unique_ptr<CFrameData> frame(patternFrame(4, 2, seed));
        frame->InsertionTime = 900;
        LogCapture log;
        ASSERT_EQ(recordFrameFiles(*frame, s), 0);
        if (seed == 2) {
            EXPECT_TRUE(log.has(google::GLOG_WARNING,
                                "Records/Same/record_900_* is there already: frame 2 is recorded as "
                                "Records/Same/record_901_*"))
                << log.all();
        }
    }
    CFrameData first, second;
    ASSERT_TRUE(loadRecordedFrame("Records/Same/record_900", first));
    ASSERT_TRUE(loadRecordedFrame("Records/Same/record_901", second));
    // The second sample depends on the seed, which shows that record_900 still holds the first
    // frame and record_901 the second.
    EXPECT_EQ(first.depth[1], depthSample(1, 1));
    EXPECT_EQ(second.depth[1], depthSample(1, 2));
}

// A folder or base name that cannot be written: the recording stops, and the
// window is told once, however many frames were on their way.
TEST_F(Recordings, ARecordingThatCannotBeWrittenStopsAndSaysSoOnce) {
    // A regular file where a folder is needed makes the path below it fail with "Not a directory",
    // even for a user who may write everywhere.
    writeBytes("blocker", "a file where the folder should be");
    const std::string longName(300, 'r');
    const struct Case {
        const char* name;
        const char* dir;
        const char* basename;
        // Counting down from -1 does not arrive at 0, so in those cases the 0 checked at the end
        // comes from the recording being stopped.
        int count;   // frames to record
        int frames;  // frames pushed
        const char* said;  // what the window is told, <n> the frame's number
    } cases[] = {
        {"folder under a file", "blocker/rec", "record", -1, 3,
         "File blocker/rec/record_<n>_depth.pgm cannot be written (Not a directory)"},
        {"base name into a missing folder", "Records/User", "no/such", 1, 1,
         "File Records/User/no/such_<n>_depth.pgm cannot be written (No such file or directory)"},
        // Its names are longer than any the file system takes: said so, not as no free number.
        {"base name of 300 characters", "Records/User", longName.c_str(), -1, 2,
         "the base name is too long: its file names in Records/User have up to <n> bytes, more than the 255 "
         "the file system allows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CThreadCaptureMirova capture;
        model->recordingDir.store(c.dir);
        model->recordingBasename.store(c.basename);
        model->recordingUseTimestamp = false;
        model->setResolution(QVector2D(4, 2));
        model->setRecordingFrames(c.count);
        SignalLog signalLog(model);
        LogCapture log;
        // The capture queue owns the frames once they are pushed. These pointers are kept just to
        // poll the flags and must not be deleted here.
        std::vector<CFrameData*> frames;  // the queue's
        for (int i = 0; i < c.frames; ++i) {
            frames.push_back(patternFrame(4, 2, i + 1));
            capture.pushFrame(frames.back());
        }
        // Every frame handed to the recording, once written or not.
        ASSERT_TRUE(waitFor([&] {
            return std::all_of(frames.begin(), frames.end(), [](CFrameData* f) {
                // Both states are final: a frame pushed after the stop may carry no request at
                // all, and a requested one is marked when its recording has ended, well or not.
                return !f->hasFlags(FRAME_RECORD_REQUESTED) || f->hasFlags(FRAME_RECORDED);
            });
        }));
        // Signals sent from another thread wait as posted events until they are dispatched.
        // Without this call a report, or a second one that must not exist, could be missed by the
        // count below.
        QCoreApplication::sendPostedEvents();
        QStringList failures;
        for (const SignalLog::Entry& e : signalLog.entries())
            if (e.name == "RecordingFailedSignal") failures << e.args.value(0).toString();
        ASSERT_EQ(failures.size(), 1) << failures.join("; ").toStdString();
        // Several frames may fail and it is open which one reports first, so the number is cut out
        // and the text is compared before and after it.
        const QStringList said = QString(c.said).split("<n>");
        EXPECT_TRUE(failures[0].startsWith(said[0]) && failures[0].endsWith(said[1])) << failures[0].toStdString();
        EXPECT_EQ(model->recordingFrames.load(), 0);
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "Recording stopped: " + failures[0].toStdString())) << log.all();
    }
    model->recordingDir.store("Records/User");
    model->recordingBasename.store("record");
}

// What a program killed while writing left goes at the next start, from every
// recording folder and the folders named; the log says what went. A recording
// folder linked from "Records" (on another disk, say) is recorded into as a
// folder there is, and swept the same.
TEST_F(Recordings, TemporariesOfProgramsGoneAreRemovedAtStart) {
    // A temporary's name carries the process id of its writer. `running` uses the id of this test,
    // which is certainly alive, so that file must stay.
    const QString gone = ".part-4194304-0", running = QString(".part-%1-0").arg(::getpid());
    const QStringList left = {"Records/User/.record_5_depth.pgm" + gone, "Records/Other/.record_9_ambient.pfm" + gone,
                              "Snaps/.snapshot_2.ply" + gone, "Records/Linked/.record_3_depth.pgm" + gone};
    // Three reasons to stay: the writer is alive, the file is a finished one, or its folder is
    // neither under Records nor among those named in the call.
    const QStringList kept = {"Records/User/.record_6_depth.pgm" + running, "Records/User/record_5_depth.pgm",
                              "Elsewhere/.record_1_depth.pgm" + gone};
    QDir().mkpath("Records");
    QDir().mkpath("Disk/Takes");
    // The target is made absolute because a relative one would be resolved from the folder that
    // holds the link, not from the working directory.
    ASSERT_TRUE(QFile::link(QDir("Disk/Takes").absolutePath(), "Records/Linked"));
    for (const QString& path : left + kept) {
        QDir().mkpath(QFileInfo(path).path());
        writeBytes(path, "data");
    }
    LogCapture log;
    // Records/User is named here and also lies under Records. The count at the end shows that each
    // file is still removed and logged once.
    removeStaleTemporaries({"Snaps", "Records/User"});
    for (const QString& path : left) {
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
        EXPECT_TRUE(log.has(google::GLOG_WARNING, "Removed " + path.toStdString() +
                                                      ", left by a program that ended while writing it"))
            << log.all();
    }
    for (const QString& path : kept) EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    EXPECT_EQ(log.count(google::GLOG_WARNING, "Removed "), left.size()) << log.all();
}

TEST_F(Recordings, ThePfmScaleFollowsTheBinning) {
    // The scale is 4096 times xScale less 1: 2 gives 8191 and 0.5 gives 2047. Zero, negative
    // values and NaN give -1, and a product too large for an int ends at INT_MAX.
    const struct {
        float xScale;
        int scale;
    } cases[] = {{1.0f, 4095}, {2.0f, 8191}, {4.0f, 16383}, {0.5f, 2047}, {0.0f, -1},
                 {-2.0f, -1},  {NAN, -1},    {1e30f, INT_MAX}};
    for (const auto& c : cases) EXPECT_EQ(recordingPfmScale(c.xScale), c.scale) << c.xScale;
}

TEST_F(Recordings, RecordingTasksOnAFullPoolStillFinish) {
    // Each recording task waits for its component tasks on the same pool.
    const int frames = 3 * QThreadPool::globalInstance()->maxThreadCount();
    QDir().mkpath("Records/Busy");
    std::atomic<int> done{0}, failed{0};
    for (int i = 1; i <= frames; ++i) {
        // The frame number is copied because the loop goes on changing it. The counters are shared
        // by reference, so the test has to wait for all tasks before it returns.
        startOnGlobalPool([this, i, &done, &failed] {
            std::unique_ptr<CFrameData> frame(patternFrame(16, 8, i, 2));
            RecordingSettings s = settings;
            s.dir = "Records/Busy";
            s.useTimestamp = false;
            s.recordIQ = true;
            if (recordFrameFiles(*frame, s) != 0) ++failed;
            ++done;
        });
    }
    ASSERT_TRUE(waitFor([&] { return done.load() == frames; }, 20000));
    EXPECT_EQ(failed.load(), 0);
    // Each frame has a serial of its own and so its own names; two I/Q pairs bring it to 8 files.
    EXPECT_EQ(filesIn("Records/Busy").size(), frames * 8);
}

// ---- Reading back --------------------------------------------------------

TEST_F(Recordings, RecordedFramesLoadBackWithTheirSamplesAndMetadata) {
    std::unique_ptr<CFrameData> original(patternFrame(6, 3, 4, 1));
    // Needs far more than 32 bits, so a time cut short on the way into the file name or the header
    // would not match.
    original->InsertionTime = 123456789012345ull;
    original->DurationInMs = 33;
    RecordingSettings s = settings;
    s.dir = "Records/Back";
    QDir().mkpath(s.dir);
    ASSERT_EQ(recordFrameFiles(*original, s), 0);

    // The model gets values other than the recorded ones, so the checks at the end can only pass
    // if loading has set them.
    model->setResolution(QVector2D(600, 804));
    model->confidenceLevel = 5.0;
    model->minDistanceLevel = 0;
    model->maxDistanceLevel = 32768;
    CFrameData loaded;
    ASSERT_TRUE(loadRecordedFrame("Records/Back/record_123456789012345", loaded));
    ASSERT_EQ(loaded.sampleCount, 18);
    for (int i = 0; i < 18; ++i) {
        ASSERT_EQ(loaded.depth[i], original->depth[i]) << i;
        ASSERT_EQ(loaded.ambient[i], original->ambient[i]) << i;
        ASSERT_EQ(loaded.amplitude[i], original->amplitude[i]) << i;
        ASSERT_EQ(loaded.confidence[i], original->confidence[i]) << i;
    }
    EXPECT_EQ(loaded.InsertionTime, original->InsertionTime);
    EXPECT_EQ(loaded.DurationInMs, 33u);
    EXPECT_EQ(loaded.width, 6);
    EXPECT_EQ(loaded.height, 3);
    EXPECT_EQ(loaded.imageWidth, 6);
    EXPECT_EQ(loaded.imageHeight, 3);
    EXPECT_EQ(loaded.orientation, original->orientation);
    EXPECT_EQ(loaded.temperature, -7);
    EXPECT_TRUE(loaded.isZCompensated);
    // Goes through the float fields by pointer to member and compares them exactly: the header
    // text has to lead back to the same float.
    for (float CFrameData::*field : {&CFrameData::dmax_mm, &CFrameData::xCenter,
                                     &CFrameData::yCenter, &CFrameData::focal, &CFrameData::alpha,
                                     &CFrameData::xScale, &CFrameData::yScale})
        EXPECT_EQ(loaded.*field, (*original).*field);
    EXPECT_EQ(loaded.exposure, 0.0f);  // not read back
    // The model takes the size and the header's display settings.
    EXPECT_EQ(model->resolution.load(), QVector2D(6, 3));
    EXPECT_EQ(model->confidenceLevel.load(), 7.5);
    EXPECT_EQ(model->minDistanceLevel.load(), 1234);
    EXPECT_EQ(model->maxDistanceLevel.load(), 30000);
}

// With a full scale of 6, level 16384 of 32768 is 6 / 2 = 3, and the middle of the gradient is (3
// + 6) / 2 = 4.5. The two gradient signals come before the one for the level itself.
TEST_F(Recordings, AMinimumDistanceInTheHeaderSetsTheModelAndIsAnnounced) {
    settings.minDistanceLevel = 16384;
    settings.maxDistanceLevel = 32768;
    ASSERT_EQ(record("Levels", patternFrame(2, 2, 1)), 0);
    model->setFullScaleDepth(6.0f);
    model->setMinDistanceLevel(0);
    // The confidence already has the header's value, so no announcement of it is expected among
    // the level signals.
    model->confidenceLevel = settings.confidence;
    SignalLog announced(model);
    CFrameData loaded;
    // The pattern frame's InsertionTime was left as it is, and names go by time here, which gives
    // record_0.
    ASSERT_TRUE(loadRecordedFrame("Records/Levels/record_0", loaded));
    EXPECT_EQ(model->minDistanceLevel.load(), 16384);
    const std::vector<std::string> lines = announced.lines();
    const std::vector<std::string> levelSignals(lines.begin() + 1, lines.end());  // after the size
    EXPECT_EQ(levelSignals,
              (std::vector<std::string>{"GradientNearDistanceChanged(3)",
                                        "GradientMidDistanceChanged(4.5)",
                                        "MinDistanceLevelChanged(16384)"}));
}

TEST_F(Recordings, MalformedRecordingsAreRefusedOrTheirBadValuesLeftOutWithAMessage) {
    using Change = std::function<QByteArray(QByteArray)>;
    // Builds a change that swaps one text for another. It first checks that the text is there:
    // otherwise a reworded header would turn the case into a test of an undamaged file. The
    // newlines in "\n4 2\n" keep it to the size line.
    auto replace = [](const char* from, const QByteArray& to) -> Change {
        return [=](QByteArray b) {
            EXPECT_TRUE(b.contains(from)) << from;
            return b.replace(from, to);
        };
    };
    // Returns its argument unchanged; it only turns the lambda into a std::function for the table.
    auto check = [](std::function<void(const CFrameData&)> f) { return f; };
    // Each line has 1 + 99 + 1 = 101 bytes, and 700 of them make 70700, past the 65536 bytes a
    // comment block may have.
    const QByteArray longComments = QByteArray("#").append(QByteArray(99, 'x')).append('\n').repeated(700);
    const struct Case {
        const char* name;
        const char* file;
        Change change;  // null: the file is removed
        // Damage to the layout, the size or the samples refuses the recording. A bad value in the
        // comments is left out with a message, and the frame still loads.
        bool loads;
        const char* logged;
        std::function<void(const CFrameData&)> verify;
    } cases[] = {
        {"not P5", "depth.pgm", replace("P5\n", "P2\n"), false, "not a PGM file (no \"P5\" line)", nullptr},
        {"not Pf", "ambient.pfm", replace("Pf\n", "PF\n"), false,
         "not a float PFM file (no \"Pf\" line)", nullptr},
        {"no size line", "depth.pgm",
         [](QByteArray b) { return b.left(b.indexOf("#METADATA END\n") + 14); }, false,
         "no size line", nullptr},
        {"size line of text", "depth.pgm", replace("\n4 2\n", "\n4 x\n"), false,
         "size line \"4 x\" is not two numbers", nullptr},
        {"size larger than the data", "depth.pgm", replace("\n4 2\n", "\n4 3\n"), false,
         "16 bytes of samples, fewer than the 24 its size line asks for", nullptr},
        {"zero width", "depth.pgm", replace("\n4 2\n", "\n0 2\n"), false,
         "image size 0x2 is outside", nullptr},
        {"huge size", "depth.pgm", replace("\n4 2\n", "\n16384 16384\n"), false,
         "image size 16384x16384 has 268435456 samples, more than the 16777216 an image may have",
         nullptr},
        {"side past the largest", "depth.pgm", replace("\n4 2\n", "\n16385 1\n"), false,
         "image size 16385x1 is outside 1x1 to 16384x16384", nullptr},
        {"lines ending in CR LF", "depth.pgm", [](QByteArray b) { return b.replace("\n", "\r\n"); },
         false, "its lines end in CR LF, not LF (a copy made as text?)", nullptr},
        {"float lines ending in CR LF", "ambient.pfm", replace("Pf\n", "Pf\r\n"), false,
         "its lines end in CR LF, not LF", nullptr},
        {"header size past the image", "depth.pgm",
         replace("Metadata width=4\n", "Metadata width=40\n"), false,
         "its header gives the size 40x2, more than the 8 samples of its image", nullptr},
        {"size past 32 bits", "depth.pgm", replace("\n4 2\n", "\n4294967300 2\n"), false,
         "image size 4294967300x2 is outside", nullptr},
        {"8-bit maximum value", "depth.pgm", replace("\n8191\n", "\n255\n"), false,
         "maximum value 255 is not one of 16-bit samples", nullptr},
        {"comment block too long", "depth.pgm",
         [&](QByteArray b) { return b.insert(3, longComments); }, false,
         "comment block longer than 65536 bytes", nullptr},
        {"float image of another size", "amplitude.pfm", replace("\n4 2\n", "\n2 4\n"), false,
         "its size 2x4 differs from the depth image's 4x2", nullptr},
        {"float data short", "confidence.pfm", [](QByteArray b) { return b.left(b.size() - 1); },
         false, "31 bytes of samples, fewer than the 32", nullptr},
        {"no scale line", "ambient.pfm", [](QByteArray b) { return b.left(b.indexOf("\n4 2\n") + 5); }, false,
         "no scale line", nullptr},
        {"scale line of text", "ambient.pfm", replace("\n8191\n", "\nscale\n"), false,
         "scale line \"scale\" is not a number", nullptr},
        // The line is there: its number is not one a scale can be.
        {"scale nan", "amplitude.pfm", replace("\n8191\n", "\nnan\n"), false,
         "scale \"nan\" is not a finite number", nullptr},
        {"scale -inf", "confidence.pfm", replace("\n8191\n", "\n-inf\n"), false,
         "scale \"-inf\" is not a finite number", nullptr},
        {"scale past a double", "ambient.pfm", replace("\n8191\n", "\n1e400\n"), false,
         "scale \"1e400\" is not a finite number", nullptr},
        {"float image missing", "ambient.pfm", nullptr, false,
         "record_1000_ambient.pfm: No such file or directory", nullptr},
        {"InsertionTime of garbage", "depth.pgm", replace("InsertionTime=1000", "InsertionTime=1o00"),
         true, "Error parsing InsertionTime in file",
         check([](const CFrameData& f) { EXPECT_EQ(f.InsertionTime, 0u); })},
        {"InsertionTime missing", "depth.pgm", replace("# InsertionTime=1000\n", ""), true,
         "Warning: No InsertionTime tag found in file comments, playback could be wrong...",
         check([](const CFrameData& f) {
             // Without the tag the time is 0, but the duration is still read from its own line.
             EXPECT_EQ(f.InsertionTime, 0u);
             EXPECT_EQ(f.DurationInMs, 16u);
         })},
        {"negative duration", "depth.pgm", replace("DurationInMs=16", "DurationInMs=-16"), true,
         "Error parsing DurationInMs in file", nullptr},
        {"duration past 32 bits", "depth.pgm", replace("DurationInMs=16", "DurationInMs=4294967296"),
         true, "Error parsing DurationInMs in file", nullptr},
        {"width out of range", "depth.pgm",
         replace("Metadata width=4\n", "Metadata width=99999999999\n"), true,
         "Metadata width 99999999999 in file is out of range 0 to 16384: ignored",
         check([](const CFrameData& f) {
             // The ignored width stays 0 while the height from the neighbouring line is taken.
             EXPECT_EQ(f.width, 0);
             EXPECT_EQ(f.height, 2);
         })},
        {"flag out of range", "depth.pgm",
         replace("isZCompensated=1", "isZCompensated=7"), true,
         "Metadata isZCompensated 7 in file is out of range 0 to 1",
         check([](const CFrameData& f) { EXPECT_FALSE(f.isZCompensated); })},
        {"minimum distance out of range", "depth.pgm",
         replace("MinDistance=1234.000", "MinDistance=40000.000"), true,
         "MinDistance 40000.000 in file is out of range 0 to 32768: ignored",
         check([](const CFrameData&) {
             // Still the 0 that was put into the model just before loading, not the 40000 of the
             // file and not a clamped 32768.
             EXPECT_EQ(GuiModel::instance()->minDistanceLevel.load(), 0);
         })},
        {"scale not a number", "depth.pgm", replace("xScale=2.000", "xScale=nan"), true,
         "Error parsing Metadata xScale in file",
         check([](const CFrameData& f) {
             // One bad number does not stop the parsing: yScale is still taken.
             EXPECT_EQ(f.xScale, 0.0f);
             EXPECT_EQ(f.yScale, 2.0f);
         })},
        {"localised date", "depth.pgm",
         [](QByteArray b) {
             // Finds the start of the date behind the tag and replaces it up to the line end, so
             // that the tag and the other lines stay intact.
             const int start = b.indexOf(kDateTag) + int(strlen(kDateTag));
             return b.replace(start, b.indexOf('\n', start) - start,
                              QString::fromUtf8("Di. M\xC3\xA4rz 5 01:02:03 2024 \xC3\xA9t\xC3\xA9").toUtf8());
         },
         true, nullptr,
         check([](const CFrameData& f) {
             // The date is not needed for playback, so one in another language costs neither the
             // other values nor a message.
             EXPECT_EQ(f.InsertionTime, 1000u);
             EXPECT_EQ(f.width, 4);
             EXPECT_EQ(f.yScale, 2.0f);
         })},
        {"date in an 8-bit code page", "depth.pgm",
         [](QByteArray b) { return b.replace("from Ovidex, ", "from Ovidex, M\xE4r\xE4\xE4\xE4 "); },
         true, nullptr,
         check([](const CFrameData& f) { EXPECT_EQ(f.InsertionTime, 1000u); })},
        {"not recorded by the program", "depth.pgm", replace(kDateTag, "# Made by hand, "), true,
         nullptr,
         check([](const CFrameData& f) {
             // The tag line marks the comments as the program's own. Without it the samples load,
             // but none of the values is taken and no error is logged.
             EXPECT_EQ(f.InsertionTime, 0u);
             EXPECT_EQ(f.width, 0);
             EXPECT_EQ(f.xScale, 0.0f);
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Valid files of a 4 x 2 frame recorded at tick 1000, then changed.
        ASSERT_EQ(record(QString("Bad/") + c.name,
                         [] {
                             // The caller of this lambda takes the frame over; record() frees it.
                             CFrameData* f = patternFrame(4, 2, 3);
                             f->InsertionTime = 1000;
                             return f;
                         }()),
                  0);
        const QString base = QString("Records/Bad/%1/record_1000").arg(c.name);
        const QString path = base + "_" + c.file;
        if (c.change)
            writeBytes(path, c.change(fileBytes(path)));
        else
            QFile::remove(path);
        // Earlier cases have loaded recordings that set this level, so it is put back before each
        // load.
        model->minDistanceLevel = 0;
        LogCapture log;
        CFrameData frame;
        EXPECT_EQ(loadRecordedFrame(base, frame), c.loads);
        if (c.logged)
            EXPECT_TRUE(log.has(google::GLOG_ERROR, c.logged)) << log.all();
        else
            EXPECT_EQ(log.count(google::GLOG_ERROR, ""), 0) << log.all();
        if (!c.loads) {
            // After a refusal the frame must be left without samples, also when the depth image
            // was read and a later component failed.
            EXPECT_EQ(frame.depth, nullptr);
            EXPECT_EQ(frame.sampleCount, 0);
        } else {
            EXPECT_EQ(frame.sampleCount, 8);
            // Sample 5 of seed 3: the loaded image is the recorded one, not just one of the right
            // size.
            EXPECT_EQ(frame.depth[5], depthSample(5, 3));
        }
        if (c.verify) c.verify(frame);
    }
}

// ---- Playback ----------------------------------------------------------

class Playback : public Recordings {
protected:
    void TearDown() override {
        // The capture object goes first, while the clock and the message sink that it may still
        // use are installed.
        capture.reset();
        Recordings::TearDown();
    }

    // The first tick of a playback of Records/<folder> loads it.
    void load(const QString& folder) {
        model->sourceName.store(folder);
        // An ASSERT in a helper leaves only the helper, so the test that called it goes on after a
        // failed start and fails in its own checks.
        ASSERT_TRUE(capture->captureStart());
        ASSERT_TRUE(capture->isPlayback());
        capture->playbackTick();
    }

    // One timer tick at `tick`: the seed of the frame it queued, or 0.
    int replayAt(uint64_t tick) {
        now = tick;
        capture->playbackTick();
        const CFrameData* frame = capture->displayNextFrame();
        if (!frame) return 0;
        // A replayed frame carries the tick at which it was queued, not its recorded time. The
        // samples are therefore what tells which frame it is.
        EXPECT_EQ(frame->InsertionTime, tick);
        // Tries the seeds 1 to 99 and asks for a match in two images, so a frame put together from
        // two recordings matches none and is reported.
        for (int seed = 1; seed < 100; ++seed)
            if (frame->depth[1] == depthSample(1, seed) && frame->ambient[1] == floatSample(1, seed, 0))
                return seed;
        ADD_FAILURE() << "a frame of no recorded seed";
        return -1;
    }

    std::unique_ptr<CThreadCaptureMirova> capture = std::make_unique<CThreadCaptureMirova>();
};

// A gap longer than 5 s between two recorded frames (hours, or an
// InsertionTime that reads as such) plays at once, logged once per load.
TEST_F(Playback, FramesReplayAtTheirRecordedGapsInTimeOrderThenLoop) {
    const struct Case {
        const char* name;
        // Names made from the time are played in the order of their numbers, 9990 before 10000,
        // although as text it would be the other way round. Names made from the serial let a case
        // put times out of order.
        bool namedByTick;
        std::vector<std::pair<int, uint64_t>> frames;  // seed (and serial), InsertionTime
        // Milliseconds after the load. With times 1000, 1100 and 1300 the frames are due at 0, 100
        // and 300. The round starts again 16 ms after the last frame, at 316, and the second frame
        // is then due 100 ms later, at 416 less those 16, which is 400.
        std::vector<std::pair<uint64_t, int>> ticks;   // after the load, the seed queued (0 none)
        // Gaps of more than 5000 ms in either direction: 1000 to the largest time and back to 1100
        // are two. Exactly 5000 ms is still waited for. A skipped gap counts as nothing, so after
        // three hours the third frame is due at 100, as if the second had been due at 0.
        int longGaps = 0;
    } cases[] = {
        {"gaps of 100 and 200 ms",
         true,
         {{1, 1000}, {2, 1100}, {3, 1300}},
         {{0, 1}, {50, 0}, {99, 0}, {100, 2}, {299, 0}, {300, 3}, {316, 1}, {399, 0}, {400, 2},
          {599, 0}, {600, 3}}},
        {"_9990_ before _10000_",
         true,
         {{1, 10000}, {2, 9990}, {3, 10020}},
         {{0, 2}, {9, 0}, {10, 1}, {29, 0}, {30, 3}, {46, 2}}},
        {"a frame recorded before the first plays at once",
         false,
         {{1, 5000}, {2, 4000}, {3, 5050}},
         {{0, 1}, {16, 2}, {49, 0}, {50, 3}, {66, 1}}},
        {"a gap of three hours", false, {{1, 1000}, {2, 1000 + 3 * 3600000ull}, {3, 1100 + 3 * 3600000ull}},
         {{0, 1}, {16, 2}, {99, 0}, {100, 3}, {116, 1}, {132, 2}}, 1},
        {"the largest time", false, {{1, 1000}, {2, 9223372036854775807ull}, {3, 1100}},
         {{0, 1}, {16, 2}, {32, 3}, {48, 1}}, 2},
        {"five seconds are waited", false, {{1, 1000}, {2, 6000}, {3, 6001}},
         {{0, 1}, {4999, 0}, {5000, 2}, {5016, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case, so no schedule or loaded frame is carried over.
        capture = std::make_unique<CThreadCaptureMirova>();
        for (const auto& [seed, tick] : c.frames) {
            CFrameData* frame = patternFrame(4, 2, seed);
            frame->InsertionTime = tick;
            ASSERT_EQ(record(c.name, frame, c.namedByTick), 0);
        }
        now = 70000;
        LogCapture log;
        load(c.name);
        ASSERT_EQ(capture->loadedFrames(), 3);
        EXPECT_TRUE(boxes.isEmpty());
        // The steps build on each other, as a tick that queues a frame moves the playback on. They
        // must run in this order and at these times.
        for (const auto& [after, seed] : c.ticks) EXPECT_EQ(replayAt(70000 + after), seed) << after;
        EXPECT_EQ(log.count(google::GLOG_WARNING, "are played at once"), c.longGaps ? 1 : 0) << log.all();
        if (c.longGaps) {
            EXPECT_TRUE(log.has(google::GLOG_WARNING,
                                std::to_string(c.longGaps) +
                                    " gaps of more than 5000 ms between recorded frames in Records/" + c.name +
                                    " are played at once"))
                << log.all();
        }
        capture->captureStop();
    }
}

// Frames of two sizes in one recording: each replays laid out by its own
// size, not by the model's resolution (the last loaded frame's).
TEST_F(Playback, EachFrameReplaysWithItsOwnSize) {
    const struct {
        int seed, width, height;
        // The first is the recorded time, the second the milliseconds after the start at which the
        // frame must come: 1100 - 1000 = 100.
        uint64_t insertion, due;
    } frames[] = {{1, 4, 2, 1000, 0}, {2, 2, 3, 1100, 100}};
    for (const auto& f : frames) {
        CFrameData* frame = patternFrame(f.width, f.height, f.seed);
        frame->InsertionTime = f.insertion;
        ASSERT_EQ(record("Sizes", frame), 0);
    }
    now = 70000;
    load("Sizes");
    ASSERT_EQ(capture->loadedFrames(), 2);
    // Loading leaves the size of the last frame, 2 x 3, in the model. The 4 x 2 frame shown next
    // must not be laid out by it.
    EXPECT_EQ(model->resolution.load(), QVector2D(2, 3));
    for (const auto& f : frames) {
        SCOPED_TRACE(f.seed);
        now = 70000 + f.due;
        capture->playbackTick();
        const CFrameData* shown = capture->displayNextFrame();
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->depth[1], depthSample(1, f.seed));
        EXPECT_EQ(shown->imageWidth, f.width);
        EXPECT_EQ(shown->imageHeight, f.height);
    }
    capture->captureStop();
}

TEST_F(Playback, LoadingAFolderTellsWhatWasLeftOut) {
    const struct Case {
        const char* name;
        int frames;                  // recorded 100 x 100 frames
        std::vector<int> unreadable;  // of them (1 first), their ambient image removed
        // A 100 x 100 frame has 10000 depth samples of 2 bytes and three float images of 4 bytes
        // each, 140000 bytes in all. Of these 7 fit into 1 << 20 = 1048576 bytes, and the eighth
        // would need 1120000.
        int64_t limit;        // playback memory, bytes
        bool cancelAfterOne;  // the loading dialog's Cancel after the first frame
        // Unreadable frames are left out and the rest plays. After Cancel nothing plays, although
        // one frame has been loaded, and no box appears.
        int loaded;
        bool playing;
        QString box;
    } cases[] = {
        {"all", 3, {}, CThreadCaptureMirova::kPlaybackMemoryLimit, false, 3, true, ""},
        {"one unreadable", 3, {2}, CThreadCaptureMirova::kPlaybackMemoryLimit, false, 2, true,
         "2 of 3 recorded frames in Records/one unreadable were loaded. 1 could not be read (see "
         "the log)."},
        {"more than the memory", 10, {}, 1 << 20, false, 7, true,
         "7 of 10 recorded frames in Records/more than the memory were loaded. The others do not "
         "fit into the 1 MB that a playback may hold."},
        {"none readable", 2, {1, 2}, CThreadCaptureMirova::kPlaybackMemoryLimit, false, 0, false,
         "0 of 2 recorded frames in Records/none readable were loaded. 2 could not be read (see "
         "the log)."},
        {"empty", 0, {}, CThreadCaptureMirova::kPlaybackMemoryLimit, false, 0, false,
         "No recorded frames (*_depth.pgm) in Records/empty"},
        {"cancelled", 3, {}, CThreadCaptureMirova::kPlaybackMemoryLimit, true, 1, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        capture = std::make_unique<CThreadCaptureMirova>();
        capture->setPlaybackMemoryLimit(c.limit);
        QDir().mkpath(QString("Records/") + c.name);
        for (int i = 1; i <= c.frames; ++i) {
            CFrameData* frame = patternFrame(100, 100, i);
            frame->InsertionTime = 1000 + i;
            ASSERT_EQ(record(c.name, frame), 0);
        }
        // Frame i was recorded at tick 1000 + i, which is the number in its name.
        for (int i : c.unreadable)
            QFile::remove(QString("Records/%1/record_%2_ambient.pfm").arg(c.name).arg(1000 + i));
        QMetaObject::Connection cancel;
        // Loading a frame sets its size in the model, and this signal is used as the moment to
        // press Cancel. In the other cases `cancel` stays empty.
        if (c.cancelAfterOne)
            cancel = QObject::connect(model, &GuiModel::ResolutionChanged, [] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (auto* dialog = qobject_cast<QProgressDialog*>(w)) dialog->cancel();
            });
        // The loading dialogs shown: none when there is nothing to read.
        struct LoadingShown : QObject {
            // A set, so a dialog that is shown more than once still counts as one.
            std::set<QObject*> dialogs;
            bool eventFilter(QObject* watched, QEvent* event) override {
                auto* dialog = qobject_cast<QProgressDialog*>(watched);
                if (event->type() == QEvent::Show && dialog && dialog->windowTitle() == "File loading")
                    dialogs.insert(dialog);
                // Lets the event go on to its receiver; the filter only watches.
                return false;
            }
        } loading;
        // Installed on the application object, the filter sees the events of every object in this
        // thread, also of a dialog that is created later. It is removed before it goes out of
        // scope.
        qApp->installEventFilter(&loading);
        LogCapture log;
        load(c.name);
        qApp->removeEventFilter(&loading);
        QObject::disconnect(cancel);
        EXPECT_EQ(loading.dialogs.size(), c.frames > 0 ? 1u : 0u);
        EXPECT_EQ(capture->loadedFrames(), c.loaded);
        EXPECT_EQ(capture->isCaptureRunning(), c.playing);
        EXPECT_EQ(boxes, c.box.isEmpty() ? QStringList() : QStringList{c.box});
        if (c.playing) {
            // Frame 1 is readable in each case that plays, so the playback has to start with it.
            EXPECT_EQ(replayAt(now), 1);
        }
        capture->captureStop();
    }
}

// A FIFO, a folder or a link to a device in place of a frame's image: that
// frame is left out at once and said so; the others play.
// A recording folder that is a link to a folder elsewhere (on another disk) is
// listed as a source, recorded into and played.
TEST_F(Playback, ARecordingFolderLinkedFromElsewhereIsListedAndPlays) {
    ASSERT_TRUE(QDir().mkpath("Elsewhere/Takes"));
    ASSERT_TRUE(QDir().mkpath("Records"));
    // The link's target is resolved from the folder that holds the link, so ../Elsewhere/Takes
    // leads from Records back to the working directory.
    ASSERT_EQ(::symlink("../Elsewhere/Takes", "Records/Linked"), 0);
    for (int seed = 1; seed <= 2; ++seed) {
        CFrameData* frame = patternFrame(4, 2, seed);
        frame->InsertionTime = 1000 + seed;
        ASSERT_EQ(record("Linked", frame), 0);
    }
    // Two frames of four files each, found under the real folder: the recording went through the
    // link.
    EXPECT_EQ(filesIn("Elsewhere/Takes").size(), 8);
    SourceComboBox sources;
    sources.listRecordings();
    // findText() returns -1 for a text that is not in the list.
    ASSERT_NE(sources.findText("Linked"), -1);
    load("Linked");
    EXPECT_EQ(capture->loadedFrames(), 2);
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("; ").toStdString();
    EXPECT_EQ(replayAt(now), 1);
    capture->captureStop();
}

TEST_F(Playback, ComponentsThatAreNotRegularFilesAreLeftOutAtOnce) {
    for (const OvidexTesting::NotRegular kind : OvidexTesting::kNotRegular) {
        SCOPED_TRACE(OvidexTesting::nameOf(kind));
        // The kind's name becomes part of a folder name, where a slash would start a subfolder.
        const QString name = QString("Odd %1").arg(OvidexTesting::nameOf(kind)).replace('/', '_');
        boxes.clear();
        capture = std::make_unique<CThreadCaptureMirova>();
        for (int i = 1; i <= 2; ++i) {
            CFrameData* frame = patternFrame(4, 2, i);
            frame->InsertionTime = 1000 + i;
            ASSERT_EQ(record(name, frame), 0);
        }
        const QString odd = QString("Records/%1/record_1001_ambient.pfm").arg(name);
        // Takes the place of the first frame's ambient image, so that frame is incomplete while
        // the second one stays whole.
        ASSERT_TRUE(OvidexTesting::putNotRegular(odd, kind));
        LogCapture log;
        // Reading from a FIFO without a writer, or from an endless device, would not come to an
        // end, so the load runs under the guard.
        EXPECT_TRUE(OvidexTesting::returnsWithoutHanging([&] { load(name); }, {odd}));
        EXPECT_EQ(capture->loadedFrames(), 1);
        EXPECT_EQ(boxes, QStringList{QString("1 of 2 recorded frames in Records/%1 were loaded. 1 could not be "
                                             "read (see the log).")
                                         .arg(name)});
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "Cannot read " + QDir(odd).absolutePath().toStdString() +
                                                    ": not a regular file"))
            << log.all();
        // The odd entry must still be there afterwards: loading neither removes nor overwrites
        // what it refuses.
        EXPECT_TRUE(OvidexTesting::stillNotRegular(odd, kind));
        // The playback starts with the second frame, as the first was left out.
        EXPECT_EQ(replayAt(now), 2);
        capture->captureStop();
    }
}

// ---- Other programs ----------------------------------------------------

// Output of a program, or an empty text after a failure noted in the test.
QByteArray run(const QString& program, const QStringList& arguments, const QString& input = {}) {
    QProcess p;
    // For tools that read their image from standard input.
    if (!input.isEmpty()) p.setStandardInputFile(input);
    p.start(program, arguments);
    // waitForFinished() also returns false for a program that could not be started, so a missing
    // tool is reported in the same way as a failing or hanging one.
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " " << arguments.join(' ').toStdString()
                      << " failed: " << p.readAllStandardError().toStdString();
        return {};
    }
    return p.readAllStandardOutput();
}

TEST_F(Recordings, RecordedFilesOpenInStandardImageTools) {
    for (const char* tool : {QZR_NETPBM_PAMFILE, QZR_NETPBM_PFMTOPAM, QZR_NETPBM_PAMTOPNM,
                             QZR_IM_IDENTIFY})
        ASSERT_NE(std::string(tool), "") << "netpbm or ImageMagick missing: run scripts/setup.sh";
    std::unique_ptr<CFrameData> frame(patternFrame(7, 5, 2, 1));
    frame->InsertionTime = 42;
    settings.dir = work.path();
    settings.recordIQ = true;
    ASSERT_EQ(recordFrameFiles(*frame, settings), 0);
    const QString depth = work.filePath("record_42_depth.pgm");
    EXPECT_TRUE(run(QZR_NETPBM_PAMFILE, {depth}).contains("PGM raw, 7 by 5  maxval 8191"));
    EXPECT_EQ(run(QZR_IM_IDENTIFY, {"-format", "%w %h %m", depth}), "7 5 PGM");
    // The samples as netpbm reads them.
    const QList<QByteArray> plain = run(QZR_NETPBM_PAMTOPNM, {"-plain", depth}).simplified().split(' ');
    // The plain format is text: four fields of header, then 7 x 5 = 35 samples. simplified() has
    // turned line breaks into single spaces, so the split gives one entry for each.
    ASSERT_EQ(plain.size(), 4 + 35);  // P2, width, height, maximum, samples
    for (int i = 0; i < 35; ++i) EXPECT_EQ(plain[4 + i].toInt(), depthSample(i, 2)) << i;

    for (const char* name : {"ambient", "amplitude", "confidence", "inphase_0", "quadrature_0"}) {
        SCOPED_TRACE(name);
        const QString path = work.filePath(QString("record_42_%1.pfm").arg(name));
        EXPECT_EQ(run(QZR_IM_IDENTIFY, {"-format", "%w %h", path}), "7 5");
        // No -maxval: Debian 12's pfmtopam refuses it at random (see
        // image_tools_test.cpp, which compares the samples).
        EXPECT_TRUE(run(QZR_NETPBM_PFMTOPAM, {}, path).startsWith("P7\nWIDTH 7\nHEIGHT 5\n"));
    }
}

TEST_F(Recordings, TheSampleRecordingPlaysThroughTheCaptureThreadAndLoops) {
    // Records/Rabbits is looked up from the folder of the shipped files; TearDown() returns to the
    // earlier directory.
    QDir::setCurrent(QZR_DIST_DIR);
    setTickSource(nullptr);
    const int recorded = int(filesIn("Records/Rabbits").filter("_depth.pgm").size());
    ASSERT_GE(recorded, 4);
    model->sourceName.store("Rabbits");
    StandInScene scene;
    std::mutex mutex;
    // The sum of the depth samples serves as the identity of a frame. This works as long as no two
    // frames of the sample recording have the same sum, which the check for distinct sums at the
    // end relies on.
    std::vector<double> depthSums;  // per frame shown
    scene.onFrame = [&](const CFrameData* f) {
        double sum = 0;
        for (int64_t i = 0; i < int64_t(f->imageWidth) * f->imageHeight; ++i) sum += f->depth[i];
        // The callback and the waiting test use the list from different threads. The sum is
        // computed before the lock is taken, so the lock is held only for the insertion.
        std::lock_guard<std::mutex> lock(mutex);
        depthSums.push_back(sum);
    };
    // Every recorded frame shown, and the first one shown again after others:
    // the recording looped. A frame the display skips (shown too late, on a
    // slow machine) comes again in the next round.
    const auto shownAllAndLooped = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        if (std::set<double>(depthSums.begin(), depthSums.end()).size() < size_t(recorded)) return false;
        // First finds a frame other than the first one, then looks for the first one behind it.
        // For the sums A, A, B the answer is no, as showing A twice in a row is not a loop; for A,
        // B, A it is yes.
        const auto other = std::find_if(depthSums.begin(), depthSums.end(),
                                        [&](double sum) { return sum != depthSums.front(); });
        return std::find(other, depthSums.end(), depthSums.front()) != depthSums.end();
    };
    auto camera = std::make_unique<CameraMirova>(&scene);
    camera->initCaptureThread();
    model->ToogleRanging();
    ASSERT_TRUE(model->streaming.load());
    ASSERT_TRUE(waitFor(shownAllAndLooped)) << [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return depthSums.size();
    }() << " frames shown";
    model->ToogleRanging();
    ASSERT_TRUE(waitFor([&] { return camera->captureThread()->isFinished(); }));
    // Once the capture thread has finished and the camera is gone, no more frames are added, so
    // the list is read below without the lock.
    camera.reset();

    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("; ").toStdString();
    EXPECT_EQ(model->resolution.load(), QVector2D(300, 402));
    // Every recorded frame was shown, and shown again: the recording looped.
    const std::set<double> distinct(depthSums.begin(), depthSums.end());
    EXPECT_EQ(distinct.size(), size_t(recorded));
    EXPECT_GT(depthSums.size(), size_t(recorded));
    // The search starts behind the first entry, as the first sum would otherwise find itself.
    EXPECT_NE(std::find(depthSums.begin() + 1, depthSums.end(), depthSums.front()), depthSums.end());
}

}  // namespace

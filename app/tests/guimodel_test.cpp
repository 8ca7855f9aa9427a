/*
 * Checks GuiModel, the one shared model behind the user interface, against a settings store kept
 * in a configuration folder of this process's own. A table pairs each stored key with its expected
 * values and a reader, and the loading, resetting and saving tests all walk that table. The setter
 * tests record emitted signals as text and compare them with the expected list, from the GUI
 * thread and from a second one. Model and store outlive the single test, so the fixture empties
 * the store and then has the model read it again before each body. No event loop runs here:
 * signals queued from another thread arrive only when a test calls sendPostedEvents.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "guimodel.h"
#include "log_capture.h"
#include "link_kinds.h"
#include "not_regular.h"
#include "settings_home.h"
#include "signal_log.h"
#include "tick_count.h"

namespace {

// The same object in every test, so a value that one test leaves behind is still there for the
// next unless SetUp or initDefaults puts it back.
GuiModel* model() { return GuiModel::instance(); }

// The store the model uses: the native one for the two names.
QSettings store() { return QSettings(QSettings::NativeFormat, QSettings::UserScope, "Nalvora", "Ovidex"); }

// The change reaches the file when the local QSettings is destroyed at the closing brace, before
// the caller goes on to load or save.
void clearStore() {
    // QSettings cannot be copied; the object that store() returns is built directly in s.
    QSettings s = store();
    s.clear();
}

// Each key with its value when missing, its factory value, another valid value
// and how to read it back from the model.
struct Key {
    // The path in the store, which need not match the member's name: exposure is kept under
    // ui/exposureValue and gradientNearDistance under ui/gradientMinistance. Existing files are
    // found by this exact spelling.
    const char* key;
    // absent and reset differ for two keys: backgroundColor (invalid against black) and
    // selectedProfile (2 against 3). other must differ from both, or a value that was never loaded
    // would pass for a loaded one.
    QVariant absent, reset, other;
    // A function rather than a value, because the members have different types and must be read at
    // the moment of the check.
    std::function<QVariant()> read;
};

// fromValue keeps the type of the literal, so 6.5f gives a float variant and 1.25 a double one;
// write each literal in the member's own type, since the save test converts what it reads to the
// type of other. The commas in QColor(10, 20, 30) do no harm, as they stand inside parentheses.
#define KEY(key, member, absent, reset, other)                                              \
    Key {                                                                                   \
        key, QVariant::fromValue(absent), QVariant::fromValue(reset), QVariant::fromValue(other), \
            [] { return QVariant::fromValue(model()->member.load()); }                      \
    }

// A key added to the model needs a row here, and the number of saved keys checked in the round
// trip test must grow with it.
const std::vector<Key>& keys() {
    // Built at the first call and then shared; the readers look the model up anew each time, so
    // the table holds no state of the model.
    static const std::vector<Key> table = {
        KEY("ui/backgroundColor", backgroundColor, QColor(), QColor(Qt::black), QColor(10, 20, 30)),
        KEY("ui/depthZoomFactor", depthZoomFactor, 1.0, 1.0, 1.25),
        KEY("ui/depthOffsetFactor", depthOffsetFactor, 0.0, 0.0, -0.5),
        KEY("ui/autoScaleThreshold", autoScaleThreshold, 200, 200, 150),
        KEY("ui/exposureValue", exposure, 0.35, 0.35, 0.9),
        KEY("ui/minDistanceLevel", minDistanceLevel, 0, 0, 1000),
        KEY("ui/maxDistanceLevel", maxDistanceLevel, 32768, 32768, 20000),
        KEY("ui/gradientFarDistance", gradientFarDistance, 6.0, 6.0, 4.5),
        KEY("ui/gradientMidDistance", gradientMidDistance, 3.0, 3.0, 2.25),
        KEY("ui/gradientMinistance", gradientNearDistance, 0.0, 0.0, 0.25),
        KEY("ui/minRequiredConfidenceLevel", confidenceLevel, 5.0, 5.0, 12.5),
        KEY("ui/startDistance", startDistance, 0.0, 0.0, 0.75),
        KEY("ui/endDistance", endDistance, 6.0, 6.0, 5.5),
        KEY("ui/minColorLevel", minColorLevel, 0.0, 0.0, 0.125),
        KEY("ui/maxColorLevel", maxColorLevel, 1.0, 1.0, 0.875),
        KEY("ui/histogramResolution", histogramResolution, 0.01, 0.01, 0.05),
        KEY("ui/doAmbientMapping", ambientMapping, false, false, true),
        KEY("ui/compensation", compensation, true, true, false),
        KEY("ui/ambientGain", ambientGain, 1.0f, 1.0f, 2.5f),
        KEY("ui/doGrayMapping", grayMapping, false, false, true),
        KEY("ui/dotSize", dotSize, 1.0, 1.0, 3.0),
        KEY("ui/boardRotation", boardRotation, 1, 1, 2),
        KEY("ui/selected2DView", selected2DView, 0, 0, 2),
        KEY("ui/displayFpsLimit", displayFpsLimit, 60, 60, 25),
        KEY("ui/fullScaleDepthInMeters", fullScaleDepth, 6.0f, 6.0f, 6.5f),
        KEY("ui/hwAcceleratorIndex", hwAcceleratorIndex, 0, 0, 1),
        KEY("ui/selectedProfile", selectedProfile, 2, 3, 5),
        KEY("ui/selectedResolution", selectedResolution, 0, 0, 1),
        KEY("ui/perPixelCal", perPixelCalibration, false, false, true),
        KEY("ui/showCross", showCross, true, true, false),
        KEY("ui/mirrorView", mirrorView, true, true, false),
        KEY("ui/dotAutoZoom", dotAutoZoom, true, true, false),
        KEY("ui/dotAutoZoomCeil", dotAutoZoomCeil, 0.75, 0.75, 0.5),
        KEY("ui/dotAutoZoomFactor", dotAutoZoomFactor, 1.0, 1.0, 1.5),
        KEY("rec/recordingDir", recordingDir, QString("Records/User"), QString("Records/User"), QString("Records/Lab 2")),
        KEY("rec/recordingBasename", recordingBasename, QString("record"), QString("record"), QString("run")),
        KEY("rec/recordingUseTimestamp", recordingUseTimestamp, true, true, false),
        KEY("rec/snapshotDir", snapshotDir, QString("Snapshots"), QString("Snapshots"), QString("Shots/é")),
        KEY("rec/snapshotBasename", snapshotBasename, QString("snapshot"), QString("snapshot"), QString("shot")),
        KEY("rec/snapshotAutoNumbering", snapshotAutoNumbering, true, true, false),
        KEY("rec/snapshotUseIndexing", snapshotUseIndexing, true, true, false),
        KEY("rec/snapshotIndex", snapshotIndex, 0, 0, 17),
        KEY("rec/snapshotSaveData", snapshotSaveData, false, false, true),
        KEY("rec/recordSensorData", recordSensorData, false, false, true),
        KEY("rec/recordIQData", recordIQData, false, false, true),
    };
    return table;
}

// The pointer to member picks the column to compare, for example &Key::reset. A mismatch does not
// end the loop, so one run names every key that is wrong.
void expectModelHolds(QVariant Key::*column) {
    for (const Key& k : keys()) EXPECT_EQ(k.read(), k.*column) << k.key;
}

// Every key holding its "other" value, loaded into the model.
void loadOtherValues() {
    {
        // The inner block destroys this object before initDefaults runs, so the values are written
        // out by the time the model reads them.
        QSettings s = store();
        for (const Key& k : keys()) s.setValue(k.key, k.other);
    }
    // initDefaults ends with the stored values in the model, not the built-in ones, wherever the
    // store has them.
    model()->initDefaults();
}

// Leaves each test with an empty store, a model holding the values for missing keys, and automatic
// exposure off.
class GuiModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before initDefaults, which reads the store: the other way round, the last
        // test's settings would be loaded again.
        clearStore();
        model()->autoExposure = false;
        model()->initDefaults();
    }
};

}  // namespace

// SetUp has already done the loading from an empty store, so the body only looks at the result.
TEST_F(GuiModelTest, EmptyStoreGivesTheDefaults) {
    expectModelHolds(&Key::absent);
    // A missing key gives profile 2, while a reset gives 3; the same goes for the colour below,
    // which is invalid here and black after a reset.
    EXPECT_EQ(model()->selectedProfile, 2);
    EXPECT_FALSE(model()->backgroundColor.load().isValid());
    EXPECT_FALSE(model()->autoExposure);

    // From here on come values that have no key in the table: they belong to the running session,
    // and initDefaults sets them whatever the store holds.
    EXPECT_EQ(model()->resolution.load(), QVector2D(600, 804));
    EXPECT_EQ(model()->histogramCounts.load(), QVector<int>(10, 0));
    EXPECT_EQ(model()->sourceName.load(), "Rabbits");
    EXPECT_EQ(model()->viewPresetState, VIEW_PRESET_STOP);
    EXPECT_EQ(model()->recordingFrames, 0);
    EXPECT_TRUE(model()->sceneChanged);
    EXPECT_FALSE(model()->ranging || model()->streaming || model()->depthWindow ||
                 model()->autoScaleRequested);
}

// Starts from values that all differ from the factory ones, so a key that resetSettings forgot
// would show.
TEST_F(GuiModelTest, ResetGivesFactoryValuesSilently) {
    loadOtherValues();
    model()->autoExposure = true;
    // Begins only after the load and the change of autoExposure, so it records nothing but what
    // resetSettings itself emits.
    SignalLog log(model());
    model()->resetSettings();

    expectModelHolds(&Key::reset);
    EXPECT_EQ(model()->selectedProfile, 3);
    EXPECT_EQ(model()->backgroundColor.load(), QColor(Qt::black));
    EXPECT_TRUE(model()->backgroundColor.load().isValid());
    EXPECT_FALSE(model()->autoExposure);
    EXPECT_TRUE(log.entries().empty());
}

// Goes the whole way: values into the model, model to file, file read by its path, and file back
// into a model that was reset in between.
TEST_F(GuiModelTest, SaveAndLoadRoundTripUnderTheConfigHome) {
    loadOtherValues();
    expectModelHolds(&Key::other);
    // Switched on so that the file gets "true" for it; the end of the test then shows that loading
    // does not bring it back.
    model()->autoExposure = true;
    // The model keeps its values while the store is emptied, so whatever the file holds afterwards
    // was written by saveSettings.
    clearStore();
    model()->saveSettings();

    const QString file = qEnvironmentVariable("XDG_CONFIG_HOME") + "/Nalvora/Ovidex.conf";
    EXPECT_TRUE(QFileInfo(file).isFile()) << file.toStdString();
    {
        // Opened by path and as INI, independent of the organisation and program names, to prove
        // where the file lies and that it is readable as such.
        QSettings saved(file, QSettings::IniFormat);
        // The 45 rows of the table and ui/autoExpo, which is saved but has no row because it is
        // not loaded.
        EXPECT_EQ(saved.allKeys().size(), 46);
        for (const Key& k : keys()) {
            QVariant stored = saved.value(k.key);
            // An INI file gives plain numbers and booleans back as text, so "1.25" has to become a
            // double before comparing. The conversion changes stored in place and must therefore
            // stand left of the comparison.
            EXPECT_TRUE(stored.convert(k.other.userType()) && stored == k.other) << k.key;
        }
        // Held and written as 32-bit floats.
        EXPECT_EQ(saved.value("ui/fullScaleDepthInMeters").userType(), int(QMetaType::Float));
        // QSettings writes a double as plain text, which would come back as a string; a float is
        // written together with its type and comes back as a float.
        EXPECT_EQ(saved.value("ui/ambientGain").userType(), int(QMetaType::Float));
        EXPECT_EQ(saved.value("ui/autoExpo").toString(), "true");
    }

    // A new start: every value back, automatic exposure still off.
    model()->resetSettings();
    // Set by hand so that the check at the end can only fail if loading the stored "true" switches
    // it on.
    model()->autoExposure = false;
    model()->initDefaults();
    expectModelHolds(&Key::other);
    EXPECT_FALSE(model()->autoExposure);
}

// Text that does not convert, a number that is not finite and one out of range all give the value
// for a missing key, with an error in the log. The lower end of displayFpsLimit is different: 0
// and -5 are raised to 1, whereas 100 is above 60 and gives the default, 60.
TEST_F(GuiModelTest, StoredValuesAreConvertedOrReplacedByTheDefault) {
    // Some rows turn on the type: 6.1 is stored as a double and expected as the nearest float, and
    // 1e300 is a fine double but too large for a float, so ambientGain counts it as not finite.
    // The text "1" names no colour and gives the invalid colour without a log entry.
    struct Case {
        const char* key;
        QVariant stored;
        // Reads the one member that the row is about; other members are not checked in this test.
        std::function<QVariant()> read;
        QVariant expected;
        const char* logged;  // nullptr: nothing logged
    } cases[] = {
        {"ui/fullScaleDepthInMeters", 6.1, [] { return QVariant(model()->fullScaleDepth.load()); },
         QVariant(6.1f), nullptr},
        {"ui/ambientGain", "0.5", [] { return QVariant(model()->ambientGain.load()); }, QVariant(0.5f), nullptr},
        {"ui/backgroundColor", "red", [] { return QVariant(model()->backgroundColor.load()); },
         QVariant(QColor(Qt::red)), nullptr},
        {"ui/backgroundColor", "1", [] { return QVariant(model()->backgroundColor.load()); },
         QVariant(QColor()), nullptr},
        {"ui/displayFpsLimit", 0, [] { return QVariant(model()->displayFpsLimit.load()); }, 1,
         "Setting ui/displayFpsLimit 0 is below 1: 1 is used"},
        {"ui/displayFpsLimit", -5, [] { return QVariant(model()->displayFpsLimit.load()); }, 1,
         "Setting ui/displayFpsLimit -5 is below 1"},
        {"ui/maxDistanceLevel", "far", [] { return QVariant(model()->maxDistanceLevel.load()); }, 32768,
         "Setting ui/maxDistanceLevel holds \"far\", which is not valid: the default is used"},
        {"ui/compensation", "maybe", [] { return QVariant(model()->compensation.load()); }, true,
         "Setting ui/compensation holds \"maybe\""},
        {"ui/mirrorView", "false", [] { return QVariant(model()->mirrorView.load()); }, false, nullptr},
        {"ui/dotSize", "2.5e0", [] { return QVariant(model()->dotSize.load()); }, 2.5, nullptr},
        // Numbers must be finite and within what the value can be.
        {"ui/depthOffsetFactor", "nan", [] { return QVariant(model()->depthOffsetFactor.load()); }, 0.0,
         "Setting ui/depthOffsetFactor holds \"nan\", which is not a finite number: the default is used"},
        {"ui/depthZoomFactor", "inf", [] { return QVariant(model()->depthZoomFactor.load()); }, 1.0,
         "Setting ui/depthZoomFactor holds \"inf\", which is not a finite number"},
        {"ui/minRequiredConfidenceLevel", "-inf", [] { return QVariant(model()->confidenceLevel.load()); }, 5.0,
         "Setting ui/minRequiredConfidenceLevel holds \"-inf\", which is not a finite number"},
        {"ui/ambientGain", "1e300", [] { return QVariant(model()->ambientGain.load()); }, QVariant(1.0f),
         "Setting ui/ambientGain holds \"1e300\", which is not a finite number"},
        {"ui/fullScaleDepthInMeters", 0, [] { return QVariant(model()->fullScaleDepth.load()); }, QVariant(6.0f),
         "Setting ui/fullScaleDepthInMeters holds \"0\", which is outside 0.01 to 1000: the default is used"},
        {"ui/depthZoomFactor", 12, [] { return QVariant(model()->depthZoomFactor.load()); }, 1.0,
         "which is outside 0.05 to 5"},
        {"ui/maxColorLevel", -0.5, [] { return QVariant(model()->maxColorLevel.load()); }, 1.0,
         "which is outside 0 to 1"},
        {"ui/histogramResolution", 0, [] { return QVariant(model()->histogramResolution.load()); }, 0.01,
         "which is outside 0.001 to 6"},
        {"ui/maxDistanceLevel", 40000, [] { return QVariant(model()->maxDistanceLevel.load()); }, 32768,
         "which is outside 0 to 32768"},
        {"ui/boardRotation", 7, [] { return QVariant(model()->boardRotation.load()); }, 1,
         "which is outside 0 to 2"},
        // One of the framework's six stream profiles; no entry of a list below 0.
        {"ui/selectedProfile", 2147483647, [] { return QVariant(model()->selectedProfile.load()); }, 2,
         "Setting ui/selectedProfile holds \"2147483647\", which is outside 0 to 5: the default is used"},
        {"ui/selectedProfile", 5, [] { return QVariant(model()->selectedProfile.load()); }, 5, nullptr},
        {"ui/selectedResolution", -1, [] { return QVariant(model()->selectedResolution.load()); }, 0,
         "which is outside 0 to 2147483647"},
        {"ui/hwAcceleratorIndex", -2, [] { return QVariant(model()->hwAcceleratorIndex.load()); }, 0,
         "which is outside 0 to 2147483647"},
        {"ui/displayFpsLimit", 100, [] { return QVariant(model()->displayFpsLimit.load()); }, 60,
         "Setting ui/displayFpsLimit holds \"100\", which is more than 60: the default is used"},
        {"rec/snapshotIndex", -3, [] { return QVariant(model()->snapshotIndex.load()); }, 0,
         "which is outside 0 to 2147483647"},
        {"ui/dotAutoZoomCeil", "NaN", [] { return QVariant(model()->dotAutoZoomCeil.load()); }, 0.75,
         "not a finite number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored.toString().toStdString());
        // With a single key in the store, any message logged by the load must be about that key.
        clearStore();
        store().setValue(c.key, c.stored);
        // Starts after the store is written, so it captures the messages of the load alone.
        LogCapture log;
        model()->loadSettings();
        EXPECT_EQ(c.read(), c.expected);
        // A row may give only part of the message. Rows without one demand complete silence, so a
        // needless warning about an accepted value fails too.
        if (c.logged)
            EXPECT_TRUE(log.has(google::GLOG_ERROR, c.logged)) << log.all();
        else
            EXPECT_EQ(log.all(), "");
    }
}

// A FIFO, a folder or a link to a device in place of the settings file (or of
// the lock file written beside it): the defaults at once, nothing saved over
// it, and the reason in the log.
TEST_F(GuiModelTest, ASettingsFileThatIsNotRegularIsNeitherReadNorWritten) {
    const QString file = qEnvironmentVariable("XDG_CONFIG_HOME") + "/Nalvora/Ovidex.conf";
    // First the settings file itself is replaced, then only its lock file, which leaves a proper
    // settings file beside it.
    for (const bool lockFile : {false, true}) {
        for (const OvidexTesting::NotRegular kind : OvidexTesting::kNotRegular) {
            const QString odd = lockFile ? file + ".lock" : file;
            SCOPED_TRACE(odd.toStdString() + " a " + OvidexTesting::nameOf(kind));
            {
                // Creates the folder and a valid file. In the lock file rounds this file stays,
                // and its 2.5 is looked for at the end.
                QSettings s = store();
                s.setValue("ui/depthZoomFactor", 2.5);
            }
            // The link goes to a device node of the test's own, the same as
            // /dev/zero: should saving ever rename a new file onto a link's
            // target again, /dev/zero itself is not at stake.
            const QString ownZero = QFileInfo(file).path() + "/../zero";
            if (kind == OvidexTesting::NotRegular::LinkToZero) {
                // Creating a device node needs privileges; without them this kind is left out and
                // the others still run.
                if (::mknod(QFile::encodeName(ownZero).constData(), S_IFCHR | 0666, makedev(1, 5)) != 0)
                    continue;  // no device nodes here (not run as root)
                QFile::remove(odd);
                ASSERT_TRUE(QFile::link(ownZero, odd));
            } else {
                ASSERT_TRUE(OvidexTesting::putNotRegular(odd, kind));
            }
            // Loading is checked only when the settings file itself is replaced; with an odd lock
            // file the settings are still there to be read.
            if (!lockFile) {
                LogCapture log;
                // Neither the default 1.0 nor the stored 2.5, so finding 1.0 after the load proves
                // that the default was put in.
                model()->depthZoomFactor = 3.0;
                // Opening a FIFO can wait for ever for the other end, so the call runs under a
                // time limit and is handed the path concerned.
                EXPECT_TRUE(OvidexTesting::returnsWithoutHanging([] { model()->loadSettings(); }, {odd}));
                EXPECT_EQ(model()->depthZoomFactor.load(), 1.0);
                EXPECT_TRUE(log.has(google::GLOG_ERROR, "Cannot read the settings from " + odd.toStdString() +
                                                            ": not a regular file: the defaults are used"))
                    << log.all();
            }
            LogCapture log;
            EXPECT_TRUE(OvidexTesting::returnsWithoutHanging([] { model()->saveSettings(); }, {odd}));
            EXPECT_TRUE(log.has(google::GLOG_ERROR,
                                "Cannot save the settings to " + odd.toStdString() + ": not a regular file"))
                << log.all();
            // A save that writes a new file and renames it over the old one would have put a
            // regular file here.
            EXPECT_TRUE(OvidexTesting::stillNotRegular(odd, kind));
            // Removes a FIFO or a link but not a folder, which the next line takes care of. Each
            // round must leave the path free for the next kind.
            QFile::remove(odd);
            QDir(odd).removeRecursively();
            QFile::remove(ownZero);
            if (lockFile) {
                // The model holds 1.0 in these rounds, so a save that went through would have
                // replaced the 2.5.
                EXPECT_EQ(store().value("ui/depthZoomFactor").toDouble(), 2.5) << "not written meanwhile";
            }
        }
    }
}

// The settings file as a link to a file of the user's: read, but never
// saved through: what the link points to stays byte for byte (or missing),
// and the log says why the settings were not saved.
TEST_F(GuiModelTest, SettingsAreNeverSavedThroughALink) {
    const QString file = qEnvironmentVariable("XDG_CONFIG_HOME") + "/Nalvora/Ovidex.conf";
    const QString theirs = QFileInfo(file).path() + "/../theirs.conf";
    // Compared byte for byte later, so even a save that only reordered or added keys would be
    // noticed.
    const QByteArray mine = "[ui]\ndepthZoomFactor=2.5\n";
    // The fixture need not have created the folder, and the links and the target path, which goes
    // through it, depend on it.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
    for (const OvidexTesting::LinkKind& c : OvidexTesting::kLinkKinds) {
        SCOPED_TRACE(c.name);
        QFile::remove(file);
        QFile::remove(theirs);
        // The kinds without a target leave the link dangling.
        if (c.targetThere) {
            QFile out(theirs);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(mine);
        }
        // Takes the target first and the new name second, and returns 0 on success.
        ASSERT_EQ(c.make(QFile::encodeName(theirs).constData(), QFile::encodeName(file).constData()), 0);
        model()->loadSettings();
        // A link that leads nowhere counts as no settings at all and gives the default 1.0.
        EXPECT_EQ(model()->depthZoomFactor.load(), c.targetThere ? 2.5 : 1.0);
        // Makes the model differ from the file, so a save through the link would change the 2.5 or
        // create the missing target.
        model()->depthZoomFactor = 3.0;
        LogCapture log;
        model()->saveSettings();
        EXPECT_TRUE(log.has(google::GLOG_ERROR, "Cannot save the settings to " + file.toStdString() + ": " + c.why))
            << log.all();
        QFile in(theirs);
        // The text "<missing>" stands for a file that cannot be opened, so one comparison covers
        // both an untouched target and one that must not have been created.
        EXPECT_EQ(in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("<missing>"),
                  c.targetThere ? mine : QByteArray("<missing>"));
    }
    // The folder is shared by all tests of this process, and a link left here would make later
    // saves fail.
    QFile::remove(file);
    QFile::remove(theirs);
}

// A close saves before it stops the capture and again after, only when
// stopping changed a value: an unchanged model is not written twice (the file
// removed meanwhile stays away), a changed one is, and a save that failed
// leaves the next one to be written.
TEST_F(GuiModelTest, ASaveIfChangedWritesOnlyWhatChangedSinceTheLastSave) {
    const QString file = qEnvironmentVariable("XDG_CONFIG_HOME") + "/Nalvora/Ovidex.conf";
    model()->depthZoomFactor = 2.0;
    model()->saveSettings();
    // Proves that the first save wrote the file, and makes any further write visible: the file
    // would be there again.
    ASSERT_TRUE(QFile::remove(file));
    model()->saveSettings(GuiModel::Save::IfChanged);
    EXPECT_FALSE(QFileInfo::exists(file)) << "saved again unchanged";
    model()->depthZoomFactor = 3.0;
    // The file is still missing here; the change from 2.0 to 3.0 is what makes this call write.
    model()->saveSettings(GuiModel::Save::IfChanged);
    EXPECT_EQ(QSettings(file, QSettings::IniFormat).value("ui/depthZoomFactor").toDouble(), 3.0);

    QFile::remove(file);
    ASSERT_TRUE(QDir().mkpath(file));  // a folder where the file should go: the save fails
    model()->depthZoomFactor = 4.0;
    // Fails, so 4.0 must not be remembered as saved.
    model()->saveSettings();
    QDir(file).removeRecursively();
    // Nothing changed in the model since the failed attempt. If that attempt had counted as a
    // save, this call would skip the write and the file would stay missing.
    model()->saveSettings(GuiModel::Save::IfChanged);
    EXPECT_EQ(QSettings(file, QSettings::IniFormat).value("ui/depthZoomFactor").toDouble(), 4.0);
    QFile::remove(file);
}

TEST_F(GuiModelTest, AutomaticExposureIsNeverLoaded) {
    // The temporary store is destroyed at the end of the statement, which writes the key before
    // the load below.
    store().setValue("ui/autoExpo", true);
    model()->loadSettings();
    EXPECT_FALSE(model()->autoExposure);
}

TEST_F(GuiModelTest, FailedSaveIsLogged) {
    const QString file = qEnvironmentVariable("XDG_CONFIG_HOME") + "/Nalvora/Ovidex.conf";
    QFile::remove(file);
    ASSERT_TRUE(QDir().mkpath(file));  // a folder where the file should go
    LogCapture log;
    model()->saveSettings();
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Cannot save the settings to " + file.toStdString()))
        << log.all();
    // Left in place, the folder would keep every later test in this process from saving.
    QDir(file).removeRecursively();
}

TEST_F(GuiModelTest, DistanceLevelsToMetres) {
    GuiModel* m = model();
    struct Case {
        const char* name;
        std::function<void()> act;
        // In the order of emission: the changed distance, then the middle one derived from it,
        // then the level.
        std::vector<std::string> signalsEmitted;
        double farDistance, midDistance, nearDistance;
        int maxLevel;
    } cases[] = {
        {"minimum level 0 gives near 0.01",
         [m] { m->setMinDistanceLevel(0); },
         {"GradientNearDistanceChanged(0.01)", "GradientMidDistanceChanged(3.005)",
          "MinDistanceLevelChanged(0)"},
         6.0, 3.005, 0.01, 32768},
        {"maximum level 16384 at full scale 6",
         [m] {
             // Lifts near from 0 to 0.01 first, which is why the middle ends at (3 + 0.01) / 2 =
             // 1.505 and not at 1.5.
             m->setMinDistanceLevel(0);
             m->setMaxDistanceLevel(16384);
         },
         {"GradientNearDistanceChanged(0.01)", "GradientMidDistanceChanged(3.005)",
          "MinDistanceLevelChanged(0)", "GradientFarDistanceChanged(3)",
          "GradientMidDistanceChanged(1.505)", "MaxDistanceLevelChanged(16384)"},
         3.0, 1.505, 0.01, 16384},
        {"maximum level 0 raised to 0.01",
         [m] { m->setMaxDistanceLevel(0); },
         {"GradientFarDistanceChanged(0.01)", "GradientMidDistanceChanged(0.005)",
          "MaxDistanceLevelChanged(0)"},
         0.01, 0.005, 0.0, 0},
        {"full scale puts the maximum level back to 32768",
         [m] {
             // Gives far = 8192 / 32768 * 6 = 1.5. The new full scale then drops this level: far
             // becomes the whole 4, where keeping 8192 would have given 1.
             m->setMaxDistanceLevel(8192);
             m->setFullScaleDepth(4.0f);
         },
         {"GradientFarDistanceChanged(1.5)", "GradientMidDistanceChanged(0.75)",
          "MaxDistanceLevelChanged(8192)", "GradientFarDistanceChanged(4)",
          "GradientMidDistanceChanged(2)", "MaxDistanceLevelChanged(32768)"},
         4.0, 2.0, 0.0, 32768},
        {"levels scale with the full-scale depth",
         [m] {
             // Has to come first: the level below is converted with the full scale then in force,
             // and at the default 6 it would give 1.5 instead of 1.625.
             m->setFullScaleDepth(6.5f);
             m->setMinDistanceLevel(8192);
         },
         {"GradientFarDistanceChanged(6.5)", "GradientMidDistanceChanged(3.25)",
          "MaxDistanceLevelChanged(32768)", "GradientNearDistanceChanged(1.625)",
          "GradientMidDistanceChanged(4.0625)", "MinDistanceLevelChanged(8192)"},
         6.5, 4.0625, 1.625, 32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is still empty, so each case starts from far 6, middle 3, near 0 and level
        // 32768. The log is created afterwards and holds only the signals of the case.
        m->initDefaults();
        SignalLog log(m);
        c.act();
        EXPECT_EQ(log.lines(), c.signalsEmitted);
        // Compares doubles to within a few units in the last place, since values such as 3.005
        // have no exact binary form.
        EXPECT_DOUBLE_EQ(m->gradientFarDistance, c.farDistance);
        EXPECT_DOUBLE_EQ(m->gradientMidDistance, c.midDistance);
        EXPECT_DOUBLE_EQ(m->gradientNearDistance, c.nearDistance);
        EXPECT_EQ(m->maxDistanceLevel, c.maxLevel);
    }
}

// The setters from the GUI thread and from another thread (capture, framework
// completion): what they store, and what reaches a receiver in the GUI thread.
class GuiModelSetters : public GuiModelTest, public ::testing::WithParamInterface<bool> {};

// Runs the whole table twice, once for each thread. The expected signals and stored values are the
// same in both, so a setter may not depend on which thread calls it.
TEST_P(GuiModelSetters, StoreAndAnnounce) {
    const bool fromOtherThread = GetParam();
    GuiModel* m = model();
    struct Case {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> signalsEmitted;
        // Looks at the model directly and so checks the stored value apart from what the signal
        // carried.
        std::function<bool()> stored;
    } cases[] = {
        {"resolution", [m] { m->setResolution(QVector2D(320, 240)); }, {"ResolutionChanged(320x240)"},
         [m] { return m->resolution.load() == QVector2D(320, 240); }},
        {"frame rates", [m] { m->setFramerate(29.5, 15); }, {"FramerateChanged(29.5, 15)"},
         [m] { return m->captureRate == 29.5 && m->displayRate == 15; }},
        {"exposure", [m] { m->setExposure(0.7); }, {"ExposureValueChanged(0.7)"},
         [m] { return m->exposure == 0.7; }},
        {"dot size", [m] { m->setDotSize(4); }, {"DotSizeChanged(4)"}, [m] { return m->dotSize == 4.0; }},
        {"confidence", [m] { m->setConfidenceLevel(12.5); }, {"ConfidenceLevelChanged(12.5)"},
         [m] { return m->confidenceLevel == 12.5; }},
        {"view preset", [m] { m->setViewPresetState(VIEW_PRESET_PLAY); },
         {"ViewPresetStateChangedSignal(1)"}, [m] { return m->viewPresetState == VIEW_PRESET_PLAY; }},
        {"histogram results", [m] { m->setBinChartResults(0.5, 4.5, 0.1, 0.9, {1, 2, 3}); },
         {"BinChartResultsChanged(0.5, 6, 0.1, 0.9, [1,2,3])"},
         [m] {
             return m->startDistance == 0.5 && m->endDistance == 4.5 &&
                    m->histogramCounts.load() == QVector<int>{1, 2, 3};
         }},
        {"ranging set twice announces once",
         [m] {
             // The second call finds the value already set and must stay silent, unlike the toggle
             // case below, where both calls change it.
             m->setRanging(true);
             m->setRanging(true);
         },
         {"IsRangingChanged()"}, [m] { return m->ranging.load(); }},
        {"ranging toggled twice",
         [m] {
             // Goes on and then off again: two signals, and the model ends as it started.
             m->ToogleRanging();
             m->ToogleRanging();
         },
         {"IsRangingChanged()", "IsRangingChanged()"}, [m] { return !m->ranging; }},
        {"streaming started", [m] { m->StreamingStateUpdateSlot(true); }, {"StreamingStatusUpdate(true)"},
         [m] { return m->streaming && m->ranging; }},
        {"recording counts: only 0 is announced",
         [m] {
             // Neither the endless count -1 nor the positive count 5 is announced; only the 0,
             // which ends a recording, sends a signal.
             m->setRecordingFrames(-1);
             m->setRecordingFrames(5);
             m->setRecordingFrames(0);
         },
         {"RecordingChangedSignal(false)"}, [m] { return m->recordingFrames == 0; }},
        {"initial state announced in order", [m] { m->announceState(); },
         {"ResolutionChanged(600x804)", "FramerateChanged(0, 0)", "TemperatureChanged(0)",
          "FrequenciesChanged(0)", "GradientFarDistanceChanged(6)", "GradientMidDistanceChanged(3)",
          "GradientNearDistanceChanged(0)", "ConfidenceLevelChanged(5)", "MinDistanceLevelChanged(0)",
          "DepthScaleChangedSignal(1)", "DepthOffsetChangedSignal(0)"},
         [] { return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also puts back what earlier cases changed outside the store, such as the resolution
        // 320x240: the last case expects to announce 600x804 again.
        m->initDefaults();
        SignalLog log(m);
        if (fromOtherThread) {
            // Waits for the setter to finish, so everything it emits is queued before the events
            // are served and the model is read without a race.
            std::thread(c.act).join();
            // The log's receiver belongs to this thread, so signals from the other one wait as
            // posted events until this call delivers them.
            QCoreApplication::sendPostedEvents();
        } else {
            c.act();
        }
        EXPECT_EQ(log.lines(), c.signalsEmitted);
        // A signal handled directly in the emitting thread would show that thread here.
        for (const auto& e : log.entries()) EXPECT_EQ(e.thread, QThread::currentThread());
        EXPECT_TRUE(c.stored());
    }
}

// The suffixes replace the bare parameter index in the test names; they may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Threads, GuiModelSetters, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FromOtherThread" : "FromGuiThread"; });

// Every signal, whatever its arguments, can be queued: emitted in another
// thread it reaches a receiver in the GUI thread with its values.
TEST_F(GuiModelTest, EverySignalReachesTheGuiThreadFromAnotherThread) {
    SignalLog log(model());
    // Changes with the number of signals in the model: adding one means raising this count.
    ASSERT_EQ(log.watched().size(), 30u);

    struct Emission {
        QMetaMethod method;
        std::vector<QVariant> values;  // default value of each argument
    };
    std::vector<Emission> emissions;
    std::vector<std::string> expected;
    for (const QMetaMethod& method : log.watched()) {
        Emission e{method, {}};
        for (int p = 0; p < method.parameterCount(); ++p) {
            const int type = method.parameterType(p);
            // A queued signal copies its arguments by their registered type; one of unknown type
            // cannot be copied and would not be delivered.
            ASSERT_NE(type, int(QMetaType::UnknownType))
                << method.methodSignature().toStdString() << ": argument " << p << " cannot be queued";
            // The null pointer asks for a default-constructed value of the type; the test needs an
            // argument that can be copied, not a particular value.
            e.values.push_back(QVariant(type, nullptr));
        }
        emissions.push_back(e);
        expected.push_back(method.name().toStdString());
    }

    std::thread([&] {
        for (const Emission& e : emissions) {
            // invoke takes at most ten arguments; those left empty mark the end of the list.
            QGenericArgument args[10];
            // The arguments only point into the variants, which live in emissions until the thread
            // has been joined.
            for (size_t i = 0; i < e.values.size(); ++i)
                args[i] = QGenericArgument(e.values[i].typeName(), e.values[i].constData());
            // Direct, so that the signal is really emitted in this thread. A queued invocation
            // would move the emission itself to the model's thread, and nothing would have crossed
            // between threads.
            e.method.invoke(model(), Qt::DirectConnection, args[0], args[1], args[2], args[3], args[4],
                            args[5], args[6], args[7], args[8], args[9]);
        }
    }).join();
    EXPECT_TRUE(log.entries().empty());  // nothing delivered in the emitting thread
    QCoreApplication::sendPostedEvents();

    std::vector<std::string> received;
    for (const auto& entry : log.entries()) {
        received.push_back(entry.name.toStdString());
        EXPECT_EQ(entry.thread, QThread::currentThread()) << entry.name.toStdString();
    }
    // Events posted to one receiver are delivered in the order of posting, so the names must match
    // in sequence and not just as a set.
    EXPECT_EQ(received, expected);
}

// A count of 0 refuses every frame, -1 accepts every frame and stays -1, and 2 accepts two and
// then refuses. The single signal of the last case comes with the frame that brings the count to
// 0, since calls at 0 emit nothing.
TEST_F(GuiModelTest, RecordingCountsDownUntilStopped) {
    struct Case {
        int count;
        std::vector<bool> taken;
        int left;
        std::vector<std::string> signalsEmitted;
    } cases[] = {
        {0, {false, false}, 0, {}},
        {-1, {true, true, true}, -1, {}},
        {2, {true, true, false}, 0, {"RecordingChangedSignal(false)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // Written to the member directly, because the setter would announce a 0 by itself.
        model()->recordingFrames = c.count;
        SignalLog log(model());
        std::vector<bool> taken;
        for (size_t i = 0; i < c.taken.size(); ++i) taken.push_back(model()->countDownRecordingFrames());
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(model()->recordingFrames, c.left);
        EXPECT_EQ(log.lines(), c.signalsEmitted);
    }

    // A stop from the GUI thread while frames are being counted down stays a stop.
    model()->recordingFrames = 1000000;
    // The count of 1000000 is far more than the 200000 calls, so counting alone cannot reach 0;
    // only the stop can.
    std::atomic<bool> started{false};
    std::thread counter([&] {
        for (int i = 0; i < 200000; ++i) {
            model()->countDownRecordingFrames();
            // The stop waits until about a thousand calls are done, so it falls among the running
            // ones and not before them.
            if (i == 1000) started = true;
        }
    });
    while (!started) std::this_thread::yield();
    // If a count down read the value and wrote it back in two separate steps, it could overwrite
    // this 0 with, say, 998000, and recording would go on.
    model()->setRecordingFrames(0);
    // The result is read only after the last count down, when nothing can change it any more.
    counter.join();
    EXPECT_EQ(model()->recordingFrames, 0);
}

TEST(TickCount, CanBeReplacedAndRestored) {
    // Static, so the lambda below can use it without capturing anything.
    static std::atomic<uint64_t> now{5000};
    setTickSource([] { return now.load(); });
    EXPECT_EQ(tickCount64(), 5000u);
    // Changed without setting the source again: the next reading must ask the source and not
    // repeat an earlier value.
    now = 5016;
    EXPECT_EQ(tickCount64(), 5016u);
    // Goes back to the built-in clock, which the rest of this test and any later one in the
    // process rely on.
    setTickSource(nullptr);
    // The monotonic clock in milliseconds: read between two readings of it.
    const auto steadyMs = [] {
        using namespace std::chrono;
        return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    };
    // All three readings are cut to whole milliseconds, so they are often equal; hence the
    // comparisons below allow equality.
    const uint64_t before = steadyMs();
    const uint64_t tick = tickCount64();
    const uint64_t after = steadyMs();
    EXPECT_LE(before, tick);
    EXPECT_LE(tick, after);
}

int main(int argc, char** argv) {
    // The settings store lives under the configuration home: a fresh one per
    // test process.
    FreshSettingsHome configHome;
    // Gives this thread the event handling that sendPostedEvents needs. It is created after the
    // configuration home, which therefore also outlives it.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

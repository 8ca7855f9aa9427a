// The recording header under a decimal-comma locale, which the application
// object takes from the environment (the test program runs under
// LC_ALL=de_DE.UTF-8 and under LC_ALL=fr_FR.UTF-8, its test suite named
// after the locale): its numbers are written and read back in the C locale.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <QTemporaryDir>

#include <clocale>
#include <cstdio>
#include <memory>
#include <string>

#include "cthreadcaptureMirova.h"
#include "guimodel.h"
#include "recording_files.h"
#include "recording_frames.h"

using namespace RecordingTesting;

namespace {

// Records one frame while the C library writes decimals with a comma, checks the header bytes for
// decimal points, then loads the frame back and compares it. The values set in the settings must
// arrive in the model and the frame's metadata in the loaded frame, so both writing and reading
// are covered.
TEST(RECORDING_LOCALE_SUITE, HeaderNumbersAreWrittenAndReadBackTheSame) {
    char number[16];
    std::snprintf(number, sizeof number, "%.3f", 0.35);
    // Without a comma from snprintf() the rest would pass without testing anything, so the test is
    // skipped with a reason instead.
    if (std::string(number) != "0,350")
        GTEST_SKIP() << "the application runs in the locale \"" << std::setlocale(LC_ALL, nullptr)
                     << "\", which writes 0.35 as " << number << ": the locale "
                     << qgetenv("LC_ALL").toStdString()
                     << " is not installed (scripts/setup.sh generates it)";

    QTemporaryDir dir;
    RecordingSettings settings;
    settings.dir = dir.path();
    settings.exposureMs = 0.35;
    settings.confidence = 7.25;
    settings.minDistanceLevel = 16384;
    settings.maxDistanceLevel = 30000;
    std::unique_ptr<CFrameData> frame(patternFrame(5, 3, 1));
    frame->InsertionTime = 1234;
    ASSERT_EQ(recordFrameFiles(*frame, settings), 0);

    const QString base = dir.path() + "/record_1234";
    const QByteArray file = fileBytes(base + "_depth.pgm");
    for (const char* line : {"# ExposureInMs=0.350\n", "# Confidence=7.25\n",
                             "# MinDistance=16384.000\n", "# MaxDistance=30000.000\n",
                             "# Metadata dmax_mm=4496.887\n", "# Metadata xCenter=150.500\n",
                             "# Metadata yCenter=201.250\n", "# Metadata focal=250.125\n",
                             "# Metadata alpha=1.25e-07\n", "# Metadata xScale=2.000\n"})
        EXPECT_TRUE(file.contains(line)) << line;
    // Catches an exposure written as 0,350.
    EXPECT_FALSE(file.contains(",350")) << file.left(700).toStdString();
    // The date as in the C locale: ASCII, and read back by its format.
    const int at = file.indexOf("# Recorded from Ovidex, ") + 24;
    const QByteArray date = file.mid(at, file.indexOf('\n', at) - at);
    for (char c : date) EXPECT_TRUE(c > 0 && c < 127) << date.toStdString();
    EXPECT_TRUE(QLocale::c().toDateTime(QString::fromLatin1(date), "ddd MMM d HH:mm:ss yyyy").isValid())
        << date.toStdString();

    GuiModel* model = GuiModel::instance();
    // Differs from the 7.25 in the file, so the check below proves that the header was read.
    model->confidenceLevel = 5.0;
    CFrameData loaded;
    ASSERT_TRUE(loadRecordedFrame(base, loaded));
    EXPECT_EQ(loaded.InsertionTime, 1234u);
    // Exact comparison holds for a value written with three decimals: near 4496.887 neighbouring
    // floats are about 0.0005 apart, so the text leads back to the same float.
    EXPECT_EQ(loaded.dmax_mm, frame->dmax_mm);
    EXPECT_EQ(loaded.xCenter, frame->xCenter);
    EXPECT_EQ(loaded.yCenter, frame->yCenter);
    EXPECT_EQ(loaded.focal, frame->focal);
    EXPECT_EQ(loaded.alpha, frame->alpha);
    EXPECT_EQ(loaded.xScale, frame->xScale);
    EXPECT_EQ(model->confidenceLevel.load(), 7.25);
    EXPECT_EQ(model->minDistanceLevel.load(), 16384);
    EXPECT_EQ(model->maxDistanceLevel.load(), 30000);
    for (int i = 0; i < 15; ++i) ASSERT_EQ(loaded.amplitude[i], frame->amplitude[i]) << i;
}

}  // namespace

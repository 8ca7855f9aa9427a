// The histogram chart as a person uses it: bars from results, the mouse on
// the real widget, and what it looks like on screen.
#include <QGraphicsRectItem>
#include <QPointer>
#include <QToolTip>
#include <QtCharts/QBarSeries>
#include <QtCharts/QBarSet>

#include <cmath>
#include <utility>
#include <vector>

#include "binchart.h"
#include "gui_test_support.h"
#include "guimodel.h"
#include "scene_points.h"

using namespace QtCharts;

namespace {

// Drives a real BinChart with synthesized mouse input and checks the ranges it signals, its
// tooltip, its axes and its pixels. The fixture sets the bin width in the shared GuiModel before
// each test and records each selection signal in order, so a test reads the outcome of a gesture
// from that list. Mouse tests first call showTent, because the helpers that turn bin and count
// into a pixel need a series and a finished layout. Tests on axes, series lifetime and colour feed
// their own counts instead.
class BinChartTest : public ::testing::Test {
protected:
    void SetUp() override {
        GuiModel::instance()->histogramResolution = 0.01;
        chart.resize(800, 300);
        QObject::connect(&chart, &BinChart::RangeSelectionChanged,
                         [this](double a, double b) { ranges.emplace_back(a, b); });
    }

    // 201 bins of 1 cm from 1 m to 3 m, counts 0..100 and back.
    void showTent() {
        // Bin i lies at 1.0 + i * 0.01 m. Bin 45 counts 45, bin 100 counts 100 and bin 200 counts
        // 0, which lets a test pick a point on or off a bar by number.
        QVector<int> counts;
        for (int i = 0; i <= 200; ++i) counts << 100 - std::abs(100 - i);
        gui::showAndWait(&chart);
        chart.setResults(1.0, 3.0, 1.0, 3.0, counts);
        // Pending layout events must run first, or at() and plot() would read geometry from before
        // the results.
        QApplication::processEvents();
    }

    // Viewport position of a value of the shown series (bin index, count).
    QPoint at(QPointF value) {
        // first() needs a non-empty list, so results must have been set before this is called.
        QAbstractSeries* series = chart.chart()->series().first();
        const QPointF inChart = chart.chart()->mapToPosition(value, series);
        return chart.mapFromScene(chart.chart()->mapToScene(inChart));
    }

    QRectF plot() { return chart.chart()->mapRectToScene(chart.chart()->plotArea()); }

    BinChart chart;
    std::vector<std::pair<double, double>> ranges;
};

// Runs first in its program: the previous range is process-wide.
TEST_F(BinChartTest, RightClickRestoresThePreviousRangeZeroToTenAtStart) {
    showTent();
    const QPoint inside = at(QPointF(100, 50));
    gui::press(chart.viewport(), inside, Qt::RightButton);
    gui::release(chart.viewport(), inside, Qt::RightButton);
    // No band has been drawn yet, so the range signalled is the starting one and not the 1..3 m on
    // display.
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0], std::make_pair(0.0, 10.0));

    // A band taken on the shown 1..3 m makes that the previous range.
    const int y = at(QPointF(0, 50)).y();
    gui::drag(chart.viewport(), QPoint(int(plot().left()) + 100, y), QPoint(int(plot().left()) + 300, y));
    gui::press(chart.viewport(), inside, Qt::RightButton);
    gui::release(chart.viewport(), inside, Qt::RightButton);
    // The three signals are the first right click, the band, and the second right click.
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[2], std::make_pair(1.0, 3.0));
}

TEST_F(BinChartTest, RubberBandSelectsTheShownRangeUnderIt) {
    showTent();
    const QRectF p = plot();
    // The shown range is 3.0 - 1.0 = 2 m, so a band end at a quarter of the width means 1.0 + 0.25
    // * 2 = 1.5 m.
    const double metresPerPixel = 2.0 / p.width();
    // Band ends as pixels from the plot's left edge; NaN expects no signal.
    const double none = std::nan("");
    struct Case {
        const char* name;
        double from, to;  // pixels from the plot's left edge
        double min, max;  // metres
    };
    const double w = p.width();
    const Case cases[] = {
        {"inside the plot", w * 0.25, w * 0.75, 1.5, 2.5},
        {"dragged right to left", w * 0.75, w * 0.25, 1.5, 2.5},
        {"starting left of the plot: from the shown start", -20, w * 0.5, 1.0, 2.0},
        {"ending past the plot: up to the shown end", w * 0.5, w + 20, 2.0, 3.0},
        {"narrower than 10 pixels", w * 0.5, w * 0.5 + 8, none, none},
        {"wholly left of the plot", -40, -15, none, none},
        {"wholly right of the plot", w + 5, w + 30, none, none},
    };
    const int y = at(QPointF(0, 110)).y();  // above the bars
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One chart serves all cases, so signals of the previous case must go before the next
        // drag.
        ranges.clear();
        gui::drag(chart.viewport(), QPoint(int(p.left() + c.from), y), QPoint(int(p.left() + c.to), y));
        // NaN is unequal even to itself, so the marker has to be tested with isnan.
        if (std::isnan(c.min)) {
            EXPECT_TRUE(ranges.empty());
            continue;
        }
        ASSERT_EQ(ranges.size(), 1u);
        // Band ends are cut to whole pixels, hence a tolerance of two pixels' worth of metres.
        EXPECT_NEAR(ranges[0].first, c.min, 2 * metresPerPixel);
        EXPECT_NEAR(ranges[0].second, c.max, 2 * metresPerPixel);
        // The tolerance alone would accept a start slightly below 1.0 m; a band begun outside the
        // plot must be clamped exactly.
        EXPECT_GE(ranges[0].first, 1.0);
        EXPECT_LE(ranges[0].second, 3.0);
    }
}

TEST_F(BinChartTest, BandMayStartOnABarAndAClickAfterItSelectsNothing) {
    showTent();
    // Both ends over bars (count 100 at the middle bin).
    const QPoint from = at(QPointF(60, 10)), to = at(QPointF(140, 10));
    gui::drag(chart.viewport(), from, to);
    ASSERT_EQ(ranges.size(), 1u);
    // Bin 60 is at 1.0 + 60 * 0.01 = 1.6 m and bin 140 at 2.4 m; 0.02 allows two bins of error.
    EXPECT_NEAR(ranges[0].first, 1.6, 0.02);
    EXPECT_NEAR(ranges[0].second, 2.4, 0.02);

    gui::press(chart.viewport(), at(QPointF(100, 50)));
    gui::release(chart.viewport(), at(QPointF(100, 50)));
    // Still the band's one signal: a press and release on the same spot adds none.
    EXPECT_EQ(ranges.size(), 1u);
}

TEST_F(BinChartTest, TooltipShowsDistanceOfTheBinAndCountAtTheCursor) {
    showTent();
    gui::move(chart.viewport(), at(QPointF(45, 30)));
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text().toStdString(), "1.450m, 30");
    // Bin 200 is empty, so the cursor is over no bar here: the 77 comes from the cursor's height,
    // not from the bin's count.
    gui::move(chart.viewport(), at(QPointF(200, 77)));
    EXPECT_EQ(QToolTip::text().toStdString(), "3.000m, 77");
}

TEST_F(BinChartTest, AxesFollowTheResults) {
    struct Case {
        const char* name;
        QVector<int> counts;
        double countMax;
    };
    // With no positive count the axis ends at 1000, which keeps it from collapsing to zero height.
    const Case cases[] = {
        {"all zero", QVector<int>(481, 0), 1000},
        {"largest count", {0, 7, 3}, 7},
        {"no bins", {}, 1000},
    };
    gui::showAndWait(&chart);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chart.setResults(0.5, 5.3, 0.5, 5.3, c.counts);
        EXPECT_EQ(chart.countAxis()->min(), 0);
        EXPECT_EQ(chart.countAxis()->max(), c.countMax);
        EXPECT_EQ(chart.distanceAxis()->min(), 0.5);
        EXPECT_EQ(chart.distanceAxis()->max(), 5.3);
        // value(0) gives null on an empty list, so a missing series fails the check below instead
        // of stopping the program.
        auto* series = qobject_cast<QBarSeries*>(chart.chart()->series().value(0));
        ASSERT_NE(series, nullptr);
        ASSERT_EQ(series->count(), 1);
        EXPECT_EQ(series->barSets()[0]->label(), "Occurences nb");
        EXPECT_EQ(series->barSets()[0]->count(), c.counts.size());
    }
}

TEST_F(BinChartTest, RepeatedResultsKeepOneSeriesAndFreeTheOldOnes) {
    gui::showAndWait(&chart);
    QVector<int> counts(24);
    chart.setResults(0, 6, 0, 6, counts);
    // A QPointer turns null when its object is destroyed, which makes the deletion observable
    // later.
    QPointer<QAbstractSeries> first = chart.chart()->series().value(0);
    QPointer<QBarSet> firstSet = qobject_cast<QBarSeries*>(first.data())->barSets().value(0);
    for (int call = 1; call < 1000; ++call) {
        counts[call % counts.size()] = call;
        chart.setResults(0, 6, 0, 6, counts);
    }
    // Old series go once the event loop runs.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(firstSet.isNull());
    ASSERT_EQ(chart.chart()->series().size(), 1);
    auto* series = qobject_cast<QBarSeries*>(chart.chart()->series()[0]);
    ASSERT_EQ(series->count(), 1);
    // The last call, 999, wrote to bin 999 % 24 = 15, so the surviving series must hold the newest
    // data.
    EXPECT_EQ(series->barSets()[0]->at(999 % 24), 999);
}

// Bars of a ramp, coloured near red to far blue in bin order: the colour on
// screen at the middle of bar i is the colour ramp at bin i. A chart given its
// results before it was ever laid out must colour its bars all the same.
TEST_F(BinChartTest, BarsOnScreenCarryTheColourOfTheirBin) {
    constexpr int kBins = 16;
    // The colour range ends at the last bin's own distance, 2.0 + 15 * 0.25 = 5.75 m, while the
    // shown range ends one bin later at 6.0 m. Bar 15 thus takes the very end of the ramp.
    const double start = 2.0, res = 0.25, colourEnd = start + (kBins - 1) * res;
    GuiModel::instance()->histogramResolution = res;
    QVector<int> ramp;
    for (int i = 0; i < kBins; ++i) ramp << 10 + 5 * i;

    for (bool resultsBeforeShow : {false, true}) {
        SCOPED_TRACE(resultsBeforeShow ? "results before the first show" : "results while shown");
        // A new view for each pass, since a chart that was already shown could not test results
        // set before the first layout.
        BinChart view;
        view.resize(800, 300);
        if (resultsBeforeShow) view.setResults(start, start + kBins * res, start, colourEnd, ramp);
        gui::showAndWait(&view);
        if (!resultsBeforeShow) view.setResults(start, start + kBins * res, start, colourEnd, ramp);
        const QImage picture =
            gui::grabAndKeep(&view, resultsBeforeShow ? "binchart_ramp_first_show" : "binchart_ramp");

        QAbstractSeries* series = view.chart()->series().first();
        for (int i = 0; i < kBins; ++i) {
            // Half the bar's count is well inside it, away from blended edges: bar 15 counts 85
            // and is sampled at 42.5.
            const QPointF inChart = view.chart()->mapToPosition(QPointF(i, ramp[i] / 2.0), series);
            const QPoint pixel = view.mapFromScene(view.chart()->mapToScene(inChart));
            const QColor seen = picture.pixelColor(pixel + view.viewport()->pos());
            const QColor want = rangeColor(start, colourEnd, start + i * res);
            EXPECT_EQ(seen.name().toStdString(), want.name().toStdString()) << "bar " << i;
        }
        // Count 5 is below the shortest bar's 10, so the sample falls inside the bar at both ends.
        const QColor nearBar = picture.pixelColor(
            view.mapFromScene(view.chart()->mapToScene(view.chart()->mapToPosition(QPointF(0, 5), series))));
        const QColor farBar = picture.pixelColor(view.mapFromScene(
            view.chart()->mapToScene(view.chart()->mapToPosition(QPointF(kBins - 1, 5), series))));
        // These limits do not use rangeColor, so a ramp that is wrong in both the chart and the
        // expected colour still fails.
        EXPECT_GT(nearBar.red(), 100);
        EXPECT_EQ(nearBar.blue(), 0);
        EXPECT_EQ(farBar.red(), 0);
        EXPECT_GT(farBar.blue(), 200);
    }
}

TEST_F(BinChartTest, ChartFollowsTheViewSize) {
    gui::showAndWait(&chart);
    // Starting from 800 x 300, the view first grows and then shrinks, so both directions are
    // covered.
    for (QSize size : {QSize(900, 400), QSize(400, 200)}) {
        chart.resize(size);
        QApplication::processEvents();
        EXPECT_EQ(chart.chart()->size().toSize(), chart.viewport()->size());
    }
}

}  // namespace

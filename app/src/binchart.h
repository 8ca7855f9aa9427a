// The depth histogram as a bar chart: one bar per bin, coloured like the
// points of the 3-D view. Shows distance and count under the cursor; a rubber
// band selects a distance range, a right click goes back to the previous one.
#pragma once

#include <QGraphicsView>
#include <QVector>
#include <QtCharts/QChart>
#include <QtCharts/QValueAxis>

class BinChart : public QGraphicsView {
    Q_OBJECT

public:
    explicit BinChart(QWidget* parent = nullptr);
    ~BinChart() override;

    // Replaces the bars: bin i counts histogram[i] samples at start + i x bin
    // width metres; colours run from colorStart (red) to colorEnd (blue).
    void setResults(double start, double end, double colorStart, double colorEnd,
                    const QVector<int>& histogram);

    QtCharts::QChart* chart() const { return chart_; }
    QtCharts::QValueAxis* distanceAxis() const { return distanceAxis_; }
    QtCharts::QValueAxis* countAxis() const { return countAxis_; }

signals:
    // A distance range in metres.
    void RangeSelectionChanged(double min, double max);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Colours the bars laid out so far that have no colour yet.
    void colourBars();

    QGraphicsScene* scene_;
    QtCharts::QChart* chart_;
    QtCharts::QValueAxis* distanceAxis_;
    QtCharts::QValueAxis* countAxis_;
    // The shown range, metres.
    double start_ = 0;
    double end_ = 0;
    // Colour ramp of the shown bars, metres.
    double colorStart_ = 0;
    double colorEnd_ = 0;
};

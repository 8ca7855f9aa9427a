#include "binchart.h"

#include <QGraphicsRectItem>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QToolTip>
#include <QtCharts/QBarSeries>
#include <QtCharts/QBarSet>

#include <algorithm>

#include "guimodel.h"
#include "scene_points.h"

using namespace QtCharts;

namespace {

// The range a right click goes back to, shared by every chart of the program:
// the shown range when the last rubber band was taken.
double previousStart = 0.0;
double previousEnd = 10.0;

}  // namespace

BinChart::BinChart(QWidget* parent)
    : QGraphicsView(parent),
      scene_(new QGraphicsScene(this)),
      chart_(new QChart),
      distanceAxis_(new QValueAxis),
      countAxis_(new QValueAxis) {
    // Every update replaces thousands of bars: keeping a spatial index of
    // them costs more than it saves.
    scene_->setItemIndexMethod(QGraphicsScene::NoIndex);
    setScene(scene_);
    chart_->legend()->hide();
    chart_->setContentsMargins(-5, -5, -5, -5);
    chart_->setAcceptHoverEvents(true);

    auto* series = new QBarSeries;
    chart_->addSeries(series);
    distanceAxis_->setLabelFormat("%.3fm");
    distanceAxis_->setRange(0, 6);
    distanceAxis_->setTickCount(5);
    chart_->addAxis(distanceAxis_, Qt::AlignBottom);
    series->attachAxis(distanceAxis_);
    countAxis_->setLabelFormat("%d");
    countAxis_->setRange(0, 1000);
    chart_->addAxis(countAxis_, Qt::AlignLeft);
    series->attachAxis(countAxis_);
    scene_->addItem(chart_);
    // A chart not laid out yet (never shown) makes its bars at its first
    // layout, after setResults: they are coloured then.
    connect(chart_, &QChart::plotAreaChanged, this, &BinChart::colourBars);

    setDragMode(QGraphicsView::RubberBandDrag);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAutoFillBackground(true);
    setRenderHint(QPainter::Antialiasing);
}

BinChart::~BinChart() = default;

void BinChart::colourBars() {
    const QList<QAbstractSeries*> series = chart_->series();
    if (series.isEmpty()) return;
    const double binWidth = GuiModel::instance()->histogramResolution;
    // Bars are items of the series' chart item, itself a child of the chart.
    // Those still blue have not been coloured yet.
    for (QGraphicsItem* seriesItem : chart_->childItems()) {
        for (QGraphicsItem* item : seriesItem->childItems()) {
            auto* bar = qgraphicsitem_cast<QGraphicsRectItem*>(item);
            if (!bar || bar->brush().color() != QColor(Qt::blue)) continue;
            // Bar i spans i - 0.5 to i + 0.5 on the series' own axis; its
            // bounding rectangle also holds half the pen, so the centre is
            // the point that names the bin.
            const QPointF centre = bar->mapToItem(chart_, bar->boundingRect().center());
            const int b = qRound(chart_->mapToValue(centre, series.first()).x());
            bar->setBrush(rangeColor(colorStart_, colorEnd_, start_ + b * binWidth));
            // Bars would take the press, and a band could not start on one.
            bar->setAcceptedMouseButtons(Qt::NoButton);
        }
    }
}

void BinChart::setResults(double start, double end, double colorStart, double colorEnd,
                          const QVector<int>& histogram) {
    start_ = start;
    end_ = end;

    // Removal hands a series back: delete it with its sets. Deleting
    // thousands of bars takes a while; the capture thread waits for this
    // call, so that happens once the event loop runs again.
    for (QAbstractSeries* old : chart_->series()) {
        chart_->removeSeries(old);
        old->deleteLater();
    }

    auto* series = new QBarSeries;
    auto* set = new QBarSet("Occurences nb");
    set->setColor(Qt::blue);
    series->setBarWidth(1);
    QList<qreal> values;
    values.reserve(histogram.size());
    int largest = 0;
    for (int count : histogram) {
        values.append(count);
        largest = std::max(largest, count);
    }
    set->append(values);
    series->append(set);
    chart_->addSeries(series);

    colorStart_ = colorStart;
    colorEnd_ = colorEnd;
    colourBars();

    distanceAxis_->setRange(start, end);
    countAxis_->setRange(0, largest > 0 ? largest : 1000);
}

void BinChart::mouseMoveEvent(QMouseEvent* event) {
    const QPointF value = chart_->mapToValue(chart_->mapFromScene(mapToScene(event->pos())));
    const int b = qRound(value.x());
    const double metres = start_ + b * GuiModel::instance()->histogramResolution;
    QToolTip::showText(event->globalPos(),
                       QString("%1m, %2").arg(metres, 0, 'f', 3).arg(value.y(), 0, 'f', 0), this,
                       QRect(), 5000);
    QGraphicsView::mouseMoveEvent(event);
}

void BinChart::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        Q_EMIT RangeSelectionChanged(previousStart, previousEnd);
    } else {
        const QRectF band = scene_->selectionArea().boundingRect();
        if (band.width() >= 10.0) {
            const QRectF plot = chart_->mapRectToScene(chart_->plotArea());
            const double a = (band.left() - plot.left()) / plot.width();
            const double b = (band.right() - plot.left()) / plot.width();
            // A band wholly beside the plot selects nothing.
            if (b > 0 && a < 1) {
                previousStart = start_;
                previousEnd = end_;
                const double span = end_ - start_;
                Q_EMIT RangeSelectionChanged(start_ + span * std::max(a, 0.0),
                                             start_ + span * std::min(b, 1.0));
            }
        }
    }
    QGraphicsView::mouseReleaseEvent(event);
    // A click without a drag leaves the scene's selection area as it was:
    // it must not select this band again.
    scene_->setSelectionArea(QPainterPath());
}

void BinChart::resizeEvent(QResizeEvent* event) {
    scene_->removeItem(chart_);
    chart_->setMinimumSize(event->size());
    scene_->addItem(chart_);
    QGraphicsView::resizeEvent(event);
}

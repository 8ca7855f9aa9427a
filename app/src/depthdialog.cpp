/*
 * Draws the latest depth image and measures it. UpdateDepthViewSlot keeps the unscaled samples in
 * image_, builds a copy with the gain applied and refills the scene through one transform for zoom
 * and rotation; the inverse, toImage_, turns scene points back into image pixels. DepthScene
 * passes mouse events to the dialog, and the view's rubber band arrives through followBand.
 * Readouts take their samples from image_, so the gain never alters a measurement. Wheel zoom and
 * the end of a drag redraw by passing image_ into the same slot.
 */
#include "depthdialog.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsSceneWheelEvent>
#include <QGraphicsView>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

#include "guimodel.h"
#include "ui_depthdialog.h"

DepthScene::DepthScene(DepthDialog* dialog) : QGraphicsScene(dialog), dialog_(dialog) {}

DepthScene::~DepthScene() = default;

void DepthScene::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    QGraphicsView* view = dialog_->view();
    if (event->button() == Qt::LeftButton) {
        view->setDragMode(QGraphicsView::RubberBandDrag);
        dialog_->cursorAt(event->scenePos());
    } else if (event->button() == Qt::RightButton) {
        dialog_->rightButtonScreenPos_ = event->screenPos();
        dialog_->rightButton_ = true;
        view->setDragMode(QGraphicsView::ScrollHandDrag);
    }
    // Comes after the drag mode is set: a press that no item takes goes back to the view, which
    // then starts its rubber band according to that mode.
    QGraphicsScene::mousePressEvent(event);
}

void DepthScene::mouseMoveEvent(QGraphicsSceneMouseEvent* event) {
    if ((event->buttons() & Qt::RightButton) && dialog_->rightButton_) {
        // The view scrolls by hand only with the left button: pan here. A
        // scroll replays the last mouse move, so the position is taken first.
        const QPoint now = event->screenPos();
        const QPoint delta = now - dialog_->rightButtonScreenPos_;
        dialog_->rightButtonScreenPos_ = now;
        dialog_->panBy(delta);
        event->accept();
        return;
    }
    dialog_->cursorAt(event->scenePos());
    QGraphicsScene::mouseMoveEvent(event);
}

void DepthScene::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        dialog_->rightButton_ = false;
        dialog_->view()->setDragMode(QGraphicsView::RubberBandDrag);
    }
    QGraphicsScene::mouseReleaseEvent(event);
}

void DepthScene::wheelEvent(QGraphicsSceneWheelEvent* event) {
    if (!(event->modifiers() & Qt::ControlModifier)) {
        QGraphicsScene::wheelEvent(event);
        return;
    }
    dialog_->zoomByWheel(event->delta());
    event->accept();
}

DepthDialog::DepthDialog(QWidget* parent) : QDialog(parent), ui(new Ui::DepthDialog) {
    ui->setupUi(this);
    scene_ = new DepthScene(this);
    QGraphicsView* view = ui->depthView;
    view->setScene(scene_);
    view->setDragMode(QGraphicsView::RubberBandDrag);
    view->setCacheMode(QGraphicsView::CacheNone);
    view->setInteractive(true);
    view->setMouseTracking(true);
    connect(ui->EVDepthGainSlider, &QSlider::valueChanged, this, &DepthDialog::showGain);
    connect(ui->DepthZoomSlider, &QSlider::valueChanged, this, &DepthDialog::showZoom);
    connect(view, &QGraphicsView::rubberBandChanged, this, &DepthDialog::followBand);
}

DepthDialog::~DepthDialog() { delete ui; }

QGraphicsView* DepthDialog::view() const { return ui->depthView; }

// At slider 0 the gain of 16 spreads 0 to 4095 mm over the 16-bit range (4095 * 16 = 65520); at 10
// it is 17.
float DepthDialog::displayGain(int evSliderValue) {
    return float(evSliderValue / 10.0 + 65536.0 / 4096.0);
}

void DepthDialog::showGain(int value) {
    const QString text = QString::number(value / 10.0, 'g', 6) + " EV";
    ui->EVDepthGainSlider->setToolTip(text);
    ui->EVDepthGainLabel->setText(text);
}

// Slider and spin box set each other; this ends because setting a value already held emits no
// valueChanged. The picture takes the new zoom at the next UpdateDepthViewSlot.
void DepthDialog::showZoom(int value) {
    ui->DepthZoomSlider->setToolTip(QString::number(value) + "%");
    ui->DepthZoomSpinBox->setValue(value);
}

void DepthDialog::on_DepthZoomSpinBox_valueChanged(int value) { ui->DepthZoomSlider->setValue(value); }

void DepthDialog::UpdateDepthViewSlot(QImage depthToDisplay) {
    // While frozen, the new image is dropped but the held one is still redrawn, so gain and zoom
    // keep working.
    if (!ui->FreezeCheckBox->isChecked()) {
        image_ = depthToDisplay.format() == QImage::Format_Grayscale16
                     ? depthToDisplay
                     : depthToDisplay.convertToFormat(QImage::Format_Grayscale16);
    }
    if (image_.isNull()) return;

    const float gain = displayGain(ui->EVDepthGainSlider->value());
    QImage shown(image_.size(), QImage::Format_Grayscale16);
    for (int y = 0; y < image_.height(); ++y) {
        const auto* in = reinterpret_cast<const quint16*>(image_.constScanLine(y));
        auto* out = reinterpret_cast<quint16*>(shown.scanLine(y));
        // Capped before the cast, which would wrap: 5000 mm at gain 16 makes 80000, shown as 65535
        // and not as 14464.
        for (int x = 0; x < image_.width(); ++x)
            out[x] = quint16(int(std::min(float(in[x]) * gain, 65535.0f)));
    }

    // Zoom, then the board's rotation; the rotated picture is moved back to
    // the scene's origin. The item draws through the transform, so a large
    // zoom costs no pixmap of that size.
    const double zoom = ui->DepthZoomSlider->value() / 100.0;
    QTransform display;
    display.scale(zoom, zoom);
    const int rotation = GuiModel::instance()->boardRotation;
    if (rotation == 2)
        display.rotate(-90);
    else if (rotation == 1)
        display.rotate(180);
    // Example: 640x480 at 50% with rotation 2 maps to x 0..240 and y -320..0; moving it down by
    // 320 gives a 240x320 scene starting at the origin.
    const QRectF bounds = display.mapRect(QRectF(image_.rect()));
    display *= QTransform::fromTranslate(-bounds.left(), -bounds.top());
    toImage_ = display.inverted();

    scene_->clear();
    QGraphicsPixmapItem* picture = scene_->addPixmap(QPixmap::fromImage(shown));
    picture->setTransform(display);
    scene_->setSceneRect(0, 0, bounds.width(), bounds.height());

    // During a drag the view draws the band itself and SelectionChangedSlot refreshes the
    // statistics. Otherwise a new image can change the sample under a still mouse, so both
    // readouts are repeated.
    if (!dragging_) {
        if (!selection_.isNull())
            scene_->addRect(selection_, QPen(Qt::yellow, 2, Qt::DotLine, Qt::SquareCap, Qt::BevelJoin),
                            Qt::NoBrush);
        updateCursorReadout();
        updateSelectionStatistics();
    }

    QGraphicsView* view = ui->depthView;
    view->setScene(scene_);
    // Requested by a wheel zoom and done once, after the scene rectangle has its new size, which
    // limits how far the view can scroll. Fitting adds the view's frame on both sides.
    if (recentre_) {
        if (ui->FitWindowCheckBox->isChecked()) {
            const int frame = 2 * view->frameWidth();
            view->resize(scene_->sceneRect().size().toSize() + QSize(frame, frame));
        } else if (!recentrePoint_.isNull()) {
            view->centerOn(recentrePoint_);
        }
        recentre_ = false;
    }
    view->show();
}

QPoint DepthDialog::imagePixel(const QPointF& scenePoint) const {
    const QPointF p = toImage_.map(scenePoint);
    // Floor and not a plain cast, which rounds towards zero: -0.4 has to give -1, outside the
    // image, and not pixel 0.
    return QPoint(int(std::floor(p.x())), int(std::floor(p.y())));
}

void DepthDialog::cursorAt(const QPointF& scenePoint) {
    cursor_ = imagePixel(QPointF(std::max(0.0, scenePoint.x()), std::max(0.0, scenePoint.y())));
    updateCursorReadout();
}

void DepthDialog::updateCursorReadout() {
    const int x = cursor_.x(), y = cursor_.y();
    // Outside the image the labels keep their last reading; the start value (-1,-1) and a null
    // image end here too.
    if (x < 0 || y < 0 || x >= image_.width() || y >= image_.height()) return;
    const quint16 sample = reinterpret_cast<const quint16*>(image_.constScanLine(y))[x];
    ui->cursorPosition->setText(QString("%1,%2").arg(x).arg(y));
    ui->cursorValue->setText(QString::number(sample) + " mm");
}

void DepthDialog::SelectionChangedSlot(QRect rubberBandRect, QPointF fromScenePoint,
                                       QPointF toScenePoint) {
    // A null band marks the end of the drag. The band's points and selection_ still hold the last
    // move, so the redraw shows the final rectangle and its statistics.
    if (rubberBandRect.isNull()) {
        dragging_ = false;
        UpdateDepthViewSlot(image_);
        return;
    }
    bandFrom_ = fromScenePoint;
    bandTo_ = toScenePoint;
    updateSelectionStatistics();
    // The band is in viewport coordinates; the difference between a scene
    // point and its viewport position moves it into the scene.
    const QPoint start = imagePixel(fromScenePoint);
    // Example: with the view scrolled 50 to the right, scene (120,80) sits at viewport (70,80), so
    // the band moves by (50,0). Any point gives this offset, as the zoom is in the item and not in
    // the view.
    selection_ = rubberBandRect.translated(start - ui->depthView->mapFromScene(QPointF(start)));
    dragging_ = true;
}

void DepthDialog::followBand(QRect rubberBandRect, QPointF fromScenePoint, QPointF toScenePoint) {
    // The view passes the scene point of the mouse move before this one; the
    // band's corner away from the press is where the mouse is now.
    if (!rubberBandRect.isNull()) {
        const QPoint pressed = ui->depthView->mapFromScene(fromScenePoint);
        const QRect& r = rubberBandRect;
        // Example: pressed at x 100, a band from 100 to 149 puts the mouse at 149, and one from 60
        // to 100 puts it at 60.
        const QPoint now(r.left() == pressed.x() ? r.right() : r.left(),
                         r.top() == pressed.y() ? r.bottom() : r.top());
        toScenePoint = ui->depthView->mapToScene(now);
    }
    SelectionChangedSlot(rubberBandRect, fromScenePoint, toScenePoint);
}

void DepthDialog::updateSelectionStatistics() {
    const QPoint a = imagePixel(bandFrom_), b = imagePixel(bandTo_);
    // Pixels from the smaller corner up to, not including, the larger one,
    // inside the image.
    const int x0 = std::max(std::min(a.x(), b.x()), 0);
    // Corners (10,10) and (13,12) cover 3x2 pixels. A range that ends up empty just skips the
    // loops.
    const int x1 = std::min(std::max(a.x(), b.x()), image_.width());
    const int y0 = std::max(std::min(a.y(), b.y()), 0);
    const int y1 = std::min(std::max(a.y(), b.y()), image_.height());
    auto row = [this](int y) { return reinterpret_cast<const quint16*>(image_.constScanLine(y)); };

    int minimum = 65535, maximum = 0;
    double sum = 0;
    long long count = 0;
    for (int y = y0; y < y1; ++y) {
        const quint16* samples = row(y);
        for (int x = x0; x < x1; ++x) {
            minimum = std::min<int>(minimum, samples[x]);
            maximum = std::max<int>(maximum, samples[x]);
            sum += samples[x];
            ++count;
        }
    }
    const double mean = count > 0 ? sum / count : 0.0;
    // A second pass, as the deviation needs the finished mean. Samples 1000, 1010 and 1020 give
    // squares of 200, divided by count - 1 = 2, so the deviation is 10.
    double squares = 0;
    for (int y = y0; y < y1; ++y) {
        const quint16* samples = row(y);
        for (int x = x0; x < x1; ++x) squares += (samples[x] - mean) * (samples[x] - mean);
    }
    const double deviation = count > 1 ? std::sqrt(squares / double(count - 1)) : 0.0;

    ui->areaValue->setText(
        QString("(%1,%2),(%3,%4)").arg(a.x()).arg(a.y()).arg(b.x()).arg(b.y()));
    if (mean > 0) ui->avgValue->setText(QString::number(mean, 'f', 2) + " mm");
    if (minimum != 65535) ui->minMeasure->setText(QString::number(minimum) + " mm");
    if (maximum != 0) ui->maxMeasure->setText(QString::number(maximum) + " mm");
    if (deviation > 0) ui->stdDevMeasure->setText(QString::number(deviation, 'f', 2) + " mm");
}

void DepthDialog::zoomByWheel(int delta) {
    QSlider* slider = ui->DepthZoomSlider;
    QGraphicsView* view = ui->depthView;
    const QPointF centre = view->mapToScene(view->viewport()->rect().center());
    const int before = slider->value();
    // A wheel notch is 120: with a single step of 5, zoom 100 becomes 105 and a centre of
    // (200,100) moves to (210,105). The ratio below reads the slider back because it clamps to its
    // range.
    const float step = float(slider->singleStep() * delta / 120.0);
    slider->setValue(int(before + step));
    // Scene coordinates grow with the zoom: the same image point sits at the
    // old centre scaled by the zoom's ratio.
    recentrePoint_ = centre * (double(slider->value()) / before);
    recentre_ = true;
    UpdateDepthViewSlot(image_);
}

void DepthDialog::panBy(const QPoint& screenDelta) {
    QScrollBar* h = ui->depthView->horizontalScrollBar();
    QScrollBar* v = ui->depthView->verticalScrollBar();
    // Subtracted so that the picture follows the mouse: 10 pixels to the right lower the scroll
    // value by 10.
    h->setValue(h->value() - screenDelta.x());
    v->setValue(v->value() - screenDelta.y());
}

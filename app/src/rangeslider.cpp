/*
 * Draws a slider with a lower and an upper handle and turns presses and drags into two integer
 * values. Handle positions are not stored: they are computed from the values, the range and the
 * widget's size whenever painting or the mouse needs them, and valueAt maps a position back. A
 * press notes which handle was hit and where, and the moves that follow rely on that note until
 * the release clears it.
 */
#include "rangeslider.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

RangeSlider::RangeSlider(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_MouseTracking);
}

RangeSlider::~RangeSlider() = default;

// 24 is two handles of 11 plus a pixel at each end, so at this width two handles just fit and have
// no room to travel.
QSize RangeSlider::minimumSizeHint() const { return QSize(24, 11); }

void RangeSlider::setOrientation(Qt::Orientation orientation) {
    orientation_ = orientation;
    update();
}

void RangeSlider::setHandleOptions(int options) {
    handleOptions_ = options & BothHandles;
    update();
}

// With both handles shown, a width of 224 leaves 224 - 22 - 2 = 200: the lower handle starts at 1
// to 201, the upper one at 12 to 212.
int RangeSlider::usableLength() const {
    const int length = orientation_ == Qt::Horizontal ? width() : height();
    return length - (bothShown() ? 2 * kHandleSize : kHandleSize) - 2;
}

int RangeSlider::lowerPosition() const {
    if (frozen()) return 1;
    const double ratio = double(lowerValue_ - minimum_) / interval_;
    return int(float(usableLength()) * float(ratio) + 1.0f);
}

int RangeSlider::upperPosition() const {
    // The upper handle is drawn one handle further on, so that equal values put the two side by
    // side instead of on top of each other.
    const int shift = lowerShown() ? kHandleSize : 0;
    if (frozen()) return 1 + shift;
    const double ratio = double(upperValue_ - minimum_) / interval_;
    return int(float(usableLength()) * float(ratio) + 1.0f) + shift;
}

QRect RangeSlider::handleRect(int position) const {
    const int centred = (thickness() - kHandleSize) / 2;
    return orientation_ == Qt::Horizontal ? QRect(position, centred, kHandleSize, kHandleSize)
                                          : QRect(centred, position, kHandleSize, kHandleSize);
}

QRect RangeSlider::lowerHandleRect() const { return handleRect(lowerPosition()); }
QRect RangeSlider::upperHandleRect() const { return handleRect(upperPosition()); }

QRect RangeSlider::trackRect() const {
    return orientation_ == Qt::Horizontal ? QRect(1, (height() - 5) / 2, width() - 2, 5)
                                          : QRect((width() - 5) / 2, 1, 5, height() - 2);
}

// The division needs a usable length above 0, which the mouse handlers ensure through frozen().
// With length 200 and range 0 to 1000, position 100 gives 500.
int RangeSlider::valueAt(double position) const {
    return int(position / usableLength() * interval_ + minimum_);
}

void RangeSlider::setLowerValue(int aLowerValue) {
    lowerValue_ = std::clamp(aLowerValue, minimum_, maximum_);
    // The signal goes out on every call, even when the value stays the same.
    Q_EMIT lowerValueChanged(lowerValue_);
    update();
}

void RangeSlider::setUpperValue(int aUpperValue) {
    upperValue_ = std::clamp(aUpperValue, minimum_, maximum_);
    Q_EMIT upperValueChanged(upperValue_);
    update();
}

// On a range of 0 to 100, a minimum of 150 gives 100 to 150, so interval_ never becomes negative.
void RangeSlider::setMinimum(int aMinimum) {
    if (aMinimum <= maximum_) {
        minimum_ = aMinimum;
    } else {
        minimum_ = maximum_;
        maximum_ = aMinimum;
    }
    applyRange();
}

void RangeSlider::setMaximum(int aMaximum) {
    if (aMaximum >= minimum_) {
        maximum_ = aMaximum;
    } else {
        maximum_ = minimum_;
        minimum_ = aMaximum;
    }
    applyRange();
}

void RangeSlider::applyRange() {
    interval_ = maximum_ - minimum_;
    update();
    // The interval is already the new one here, but slots of this first signal still see the old
    // upper value.
    setLowerValue(minimum_);
    setUpperValue(maximum_);
    Q_EMIT rangeChanged(minimum_, maximum_);
}

void RangeSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || frozen()) return;
    const QPoint pos = event->pos();
    const int p = along(pos), q = across(pos);
    const int p1 = lowerPosition(), p2 = upperPosition();

    // Where the handles overlap the upper one wins, so a drag moves only one of them.
    upperPressed_ = upperShown() && handleRect(p2).contains(pos);
    lowerPressed_ = !upperPressed_ && lowerShown() && handleRect(p1).contains(pos);
    if (upperPressed_) dragOffset_ = p - (p2 + kHandleSize / 2);
    if (lowerPressed_) dragOffset_ = p - (p1 + kHandleSize / 2);

    if (q < 2 || q > thickness() - 2) return;
    // A click beside a handle moves by a tenth of the range, at least 1: 3276 for 32768.
    const int step = interval_ >= 10 ? interval_ / 10 : 1;
    if (p < p1) {
        setLowerValue(lowerValue_ - step);
    } else if ((lowerShown() && p <= p1 + kHandleSize) || (upperShown() && p >= p2)) {
        if (p > p2 + kHandleSize) setUpperValue(upperValue_ + step);
    } else if (bothShown()) {
        // Between the handles the nearer one comes one step towards the click, and stops at the
        // other's value.
        if (p - p1 - kHandleSize < (p2 - p1 - kHandleSize) / 2)
            setLowerValue(std::min(lowerValue_ + step, upperValue_));
        else
            setUpperValue(std::max(upperValue_ - step, lowerValue_));
    } else if (lowerShown()) {
        setLowerValue(std::min(lowerValue_ + step, upperValue_));
    } else if (upperShown()) {
        setUpperValue(std::max(upperValue_ - step, lowerValue_));
    }
}

void RangeSlider::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton) || frozen()) return;
    const int p = along(event->pos());
    const int d = dragOffset_;
    if (lowerPressed_ && lowerShown()) {
        // p - d is the dragged centre and 5 more its far edge; touching the upper handle makes the
        // values equal.
        if (p - d + 5 > upperPosition())
            setLowerValue(upperValue_);
        else
            setLowerValue(valueAt(p - d - 6));
    } else if (upperPressed_ && upperShown()) {
        // Measured from the lower handle's near edge to the upper one's centre: a handle and a
        // half when both are shown.
        const double gap = kHandleSize * (bothShown() ? 1.5 : 0.5);
        if (p - d >= lowerPosition() + gap)
            setUpperValue(valueAt(p - (bothShown() ? kHandleSize : 0) - d - 6));
        else
            setUpperValue(lowerValue_);
    }
}

void RangeSlider::mouseReleaseEvent(QMouseEvent*) {
    lowerPressed_ = false;
    upperPressed_ = false;
}

void RangeSlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect track = trackRect();

    painter.setPen(QPen(QBrush(Qt::gray), 0.8, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.setRenderHint(QPainter::Qt4CompatiblePainting);
    painter.setBrush(QColor(208, 208, 208));
    painter.drawRoundedRect(track, 1, 1);

    const QRectF lower = lowerHandleRect(), upper = upperHandleRect();
    painter.setPen(QPen(Qt::darkGray, 0));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(250, 250, 250));
    if (lowerShown()) painter.drawRoundedRect(lower, 2, 2);
    if (upperShown()) painter.drawRoundedRect(upper, 2, 2);

    painter.setRenderHint(QPainter::Antialiasing, false);
    QRectF range = track;
    if (orientation_ == Qt::Horizontal) {
        // A hidden handle still has a rectangle; the coloured range then runs to its outer edge
        // instead of stopping at its inner one.
        range.setLeft(lowerShown() ? lower.right() + 0.5 : lower.left() + 0.5);
        range.setRight(upperShown() ? upper.left() - 0.5 : upper.right() - 0.5);
    } else {
        range.setTop(lowerShown() ? lower.bottom() + 0.5 : lower.top() + 0.5);
        range.setBottom(upperShown() ? upper.top() - 0.5 : upper.bottom() - 0.5);
    }
    painter.fillRect(range, rangeColor_);
}

void RangeSlider::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        rangeColor_ = isEnabled() ? enabledColor_ : disabledColor_;
        update();
    }
    QWidget::changeEvent(event);
}

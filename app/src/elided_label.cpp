#include "elided_label.h"

#include <QFontMetricsF>
#include <QResizeEvent>

#include <cmath>

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    // A path or a driver's text is never markup.
    setTextFormat(Qt::PlainText);
}

void ElidedLabel::setFullText(const QString& text) {
    fullText_ = text;
    setToolTip(text);
    updateGeometry();
    elide();
}

QSize ElidedLabel::sizeHint() const {
    // The whole text, not the part shown: otherwise the label would never
    // grow back. Its width rounded up, as eliding measures it in fractions.
    const QMargins margins = contentsMargins();
    const int width = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(fullText_))) + 1;
    return QSize(width + margins.left() + margins.right(), QLabel::sizeHint().height());
}

QSize ElidedLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    return QSize(fontMetrics().horizontalAdvance(QStringLiteral("MMMM\u2026")) + margins.left() + margins.right(),
                 QLabel::minimumSizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide() {
    // The size hint stays that of the whole text, so the new text shown
    // leaves the layout as it is.
    QLabel::setText(fontMetrics().elidedText(fullText_, Qt::ElideRight, contentsRect().width()));
}

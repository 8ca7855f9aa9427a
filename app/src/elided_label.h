// A one-line label for texts that may be longer than the room it gets: what
// does not fit is cut off at the right with an ellipsis, and the whole text
// is the label's tooltip. It asks its layout for the whole text's width but
// may be narrowed to a few characters.
#pragma once

#include <QLabel>
#include <QString>

class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    // The whole text; text() is what is shown of it.
    void setFullText(const QString& text);
    QString fullText() const { return fullText_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    QString fullText_;
};

// A slider with two handles, lower and upper, over one integer range: the
// distance range filter of the main window.
#pragma once

#include <QColor>
#include <QRect>
#include <QWidget>

class RangeSlider : public QWidget {
    Q_OBJECT

public:
    // Bits of the handle options: which handles are shown and can be dragged.
    enum HandleOption { LowerHandle = 1, UpperHandle = 2, BothHandles = 3 };

    explicit RangeSlider(QWidget* parent = nullptr);
    ~RangeSlider() override;

    QSize minimumSizeHint() const override;

    int minimum() const { return minimum_; }
    int maximum() const { return maximum_; }
    int lowerValue() const { return lowerValue_; }
    int upperValue() const { return upperValue_; }

    Qt::Orientation orientation() const { return orientation_; }
    void setOrientation(Qt::Orientation orientation);
    int handleOptions() const { return handleOptions_; }
    void setHandleOptions(int options);

    // Handle rectangles and the track in widget coordinates.
    QRect lowerHandleRect() const;
    QRect upperHandleRect() const;
    QRect trackRect() const;

public slots:
    // Clamped to minimum..maximum only: the lower value may pass the upper one.
    void setLowerValue(int aLowerValue);
    void setUpperValue(int aUpperValue);
    // A new end that would cross the other one swaps the two; both values are
    // then reset to the whole range.
    void setMinimum(int aMinimum);
    void setMaximum(int aMaximum);

signals:
    void lowerValueChanged(int aLowerValue);
    void upperValueChanged(int aUpperValue);
    void rangeChanged(int aMin, int aMax);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    static constexpr int kHandleSize = 11;

    bool lowerShown() const { return handleOptions_ & LowerHandle; }
    bool upperShown() const { return handleOptions_ & UpperHandle; }
    bool bothShown() const { return lowerShown() && upperShown(); }
    int along(const QPoint& p) const { return orientation_ == Qt::Horizontal ? p.x() : p.y(); }
    int across(const QPoint& p) const { return orientation_ == Qt::Horizontal ? p.y() : p.x(); }
    int thickness() const { return orientation_ == Qt::Horizontal ? height() : width(); }
    // Length the handles travel along.
    int usableLength() const;
    // No range to map (minimum equals maximum) or no room to move: both
    // handles sit at the start and the mouse does nothing.
    bool frozen() const { return interval_ <= 0 || usableLength() <= 0; }
    int lowerPosition() const;
    int upperPosition() const;
    QRect handleRect(int position) const;
    // Value of a handle whose near edge is at position - 1.
    int valueAt(double position) const;
    void applyRange();

    int minimum_ = 0;
    int maximum_ = 32768;
    int lowerValue_ = 0;
    int upperValue_ = 32768;
    bool lowerPressed_ = false;
    bool upperPressed_ = false;
    int interval_ = 32768;
    int dragOffset_ = 0;  // press position minus the pressed handle's centre
    QColor enabledColor_{30, 144, 255};
    QColor disabledColor_{Qt::darkGray};
    QColor rangeColor_ = enabledColor_;
    Qt::Orientation orientation_ = Qt::Horizontal;
    int handleOptions_ = 0;
};

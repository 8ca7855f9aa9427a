// The 2-D image view of the main window. A double click moves the image into
// a window of its own and back.
#pragma once

#include <QDialog>
#include <QGraphicsView>
#include <QPointer>

class BitmapView;
class QGraphicsScene;
class QLabel;

// The separate window of a detached 2-D view: a double click or closing it
// puts the image back into the view.
class DetachedDialog : public QDialog {
    Q_OBJECT

public:
    DetachedDialog(BitmapView* view, QWidget* parent);
    ~DetachedDialog() override;

    QLabel* imageLabel() const { return label_; }

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    BitmapView* view_;
    QLabel* label_;
};

class BitmapView : public QGraphicsView {
    Q_OBJECT

public:
    explicit BitmapView(QWidget* parent = nullptr);
    ~BitmapView() override;

    // Rotated as the board is mounted and scaled to fill the view, or the
    // detached window when that shows.
    void showImage(const QImage& image);
    // Shows or hides whichever of the view and the detached window holds the image.
    void setViewVisible(bool visible);

    bool isAttached() const { return attached_; }
    DetachedDialog* detachedDialog() const { return dialog_; }

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    friend class DetachedDialog;
    // Detaches when the detached window is hidden, attaches otherwise.
    void toggleAttachment();

    QGraphicsScene* scene_;
    // Owned by the view's parent when it has one; it may go first.
    QPointer<DetachedDialog> dialog_;
    bool attached_ = true;
};

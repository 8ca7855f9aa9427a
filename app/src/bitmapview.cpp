/*
 * Shows an image either in the view's own scene or in the label of a separate dialog. Double
 * clicks in either window and closing the dialog lead to toggleAttachment, which hides one and
 * shows the other. showImage picks its target by the dialog's visibility, setViewVisible by
 * attached_.
 */
#include "bitmapview.h"

#include <QCloseEvent>
#include <QGraphicsScene>
#include <QLabel>
#include <QResizeEvent>

#include "guimodel.h"

DetachedDialog::DetachedDialog(BitmapView* view, QWidget* parent)
    : QDialog(parent), view_(view), label_(new QLabel(this)) {
    setWindowTitle("2D View");
    setGeometry(0, 0, 256, 195);
    label_->resize(size());
    hide();
}

DetachedDialog::~DetachedDialog() = default;

void DetachedDialog::mouseDoubleClickEvent(QMouseEvent*) { view_->toggleAttachment(); }

void DetachedDialog::resizeEvent(QResizeEvent* event) {
    // No layout manages the label, so it follows the dialog here; showImage takes the label's size
    // as its target.
    label_->resize(event->size());
    QDialog::resizeEvent(event);
}

void DetachedDialog::closeEvent(QCloseEvent* event) {
    // Toggling a hidden dialog would show it, so only a visible one is toggled back into the view.
    if (isVisible()) view_->toggleAttachment();
    event->accept();
}

BitmapView::BitmapView(QWidget* parent)
    : QGraphicsView(parent),
      scene_(new QGraphicsScene(this)),
      dialog_(new DetachedDialog(this, parent)) {}

BitmapView::~BitmapView() { delete dialog_.data(); }

void BitmapView::showImage(const QImage& image) {
    QTransform rotation;
    const int board = GuiModel::instance()->boardRotation;
    if (board == 2)
        rotation.rotate(-90);
    else if (board == 1)
        rotation.rotate(180);
    // Scaled first: only the shown size is turned and converted, not the
    // sensor's (that took a third of the GUI thread's time while live).
    const auto fitted = [&](QSize shown) {
        // A quarter turn swaps the sides: for a 640x480 target the image is scaled to 480x640, and
        // the turn makes it 640x480.
        if (board == 2) shown.transpose();
        return QPixmap::fromImage(image.scaled(shown).transformed(rotation));
    };

    if (dialog_->isVisible()) {
        QLabel* label = dialog_->imageLabel();
        label->setPixmap(fitted(label->size()));
        return;
    }
    // The viewport is the area inside the view's frame.
    const QPixmap scaled = fitted(viewport()->size());
    scene_->clear();
    scene_->addPixmap(scaled);
    scene_->setSceneRect(scaled.rect());
    setScene(scene_);
}

void BitmapView::mouseDoubleClickEvent(QMouseEvent*) { toggleAttachment(); }

void BitmapView::toggleAttachment() {
    if (dialog_->isVisible()) {
        dialog_->hide();
        show();
        attached_ = true;
    } else {
        dialog_->show();
        hide();
        attached_ = false;
    }
}

void BitmapView::setViewVisible(bool visible) {
    // Visibility cannot decide here, since the window that holds the image may itself be hidden.
    if (attached_)
        setVisible(visible);
    else
        dialog_->setVisible(visible);
}

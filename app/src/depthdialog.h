// The depth measurement window: the latest depth image (16-bit samples in
// millimetres) with gain, zoom and the board's rotation, the sample under the
// cursor and statistics of a selected rectangle.
#pragma once

#include <QDialog>
#include <QGraphicsScene>
#include <QImage>
#include <QPointF>
#include <QRect>
#include <QTransform>

class DepthDialog;
class QGraphicsView;

namespace Ui {
class DepthDialog;
}

// The depth window's scene: cursor readout, right-button pan and Ctrl+wheel zoom.
class DepthScene : public QGraphicsScene {
    Q_OBJECT

public:
    explicit DepthScene(DepthDialog* dialog);
    ~DepthScene() override;

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
    void wheelEvent(QGraphicsSceneWheelEvent* event) override;

private:
    DepthDialog* dialog_;
};

class DepthDialog : public QDialog {
    Q_OBJECT

public:
    explicit DepthDialog(QWidget* parent = nullptr);
    ~DepthDialog() override;

    // Shows the sample under the cursor pixel when it lies in the image.
    void updateCursorReadout();
    // Count, mean, extremes and deviation of the samples in the selection.
    void updateSelectionStatistics();

    QGraphicsView* view() const;
    // The image pixel shown at a scene point (it may lie outside the image).
    QPoint imagePixel(const QPointF& scenePoint) const;
    // Display gain of an EV slider value: 16 plus a tenth of it.
    static float displayGain(int evSliderValue);

public slots:
    void UpdateDepthViewSlot(QImage depthToDisplay);
    void SelectionChangedSlot(QRect rubberBandRect, QPointF fromScenePoint, QPointF toScenePoint);
    void on_DepthZoomSpinBox_valueChanged(int value);

private slots:
    void showGain(int value);
    void showZoom(int value);
    // The view's rubber band, passed on with the mouse's current scene point.
    void followBand(QRect rubberBandRect, QPointF fromScenePoint, QPointF toScenePoint);

private:
    friend class DepthScene;

    // The mouse is over this scene point (negative coordinates count as 0).
    void cursorAt(const QPointF& scenePoint);
    // Ctrl+wheel: zoom by the wheel's steps and keep the image point at the
    // view's centre where it is.
    void zoomByWheel(int delta);
    void panBy(const QPoint& screenDelta);

    Ui::DepthDialog* ui;
    DepthScene* scene_;
    QImage image_;           // the current image, Grayscale16
    QTransform toImage_;     // scene point to image coordinates
    QRect selection_;        // selection to draw, scene coordinates
    bool dragging_ = false;
    bool recentre_ = false;
    QPointF recentrePoint_;
    QPoint cursor_{-1, -1};  // image pixel under the cursor; none until the mouse came
    QPointF bandFrom_, bandTo_;  // scene points of the last rubber band
    bool rightButton_ = false;
    QPoint rightButtonScreenPos_;
};

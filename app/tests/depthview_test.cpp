// The depth measurement window and the 2-D view, driven with the mouse on the
// real widgets.
#include <QCheckBox>
#include <QGraphicsPixmapItem>
#include <QGraphicsRectItem>
#include <QGraphicsView>
#include <QRadioButton>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "bitmapview.h"
#include "depthdialog.h"
#include "gui_test_support.h"
#include "guimodel.h"

namespace {

// The model is a process-wide singleton, so a rotation set by one test is still there for the
// next; both fixtures reset it in SetUp.
GuiModel& model() { return *GuiModel::instance(); }

// A 16-bit depth image, sample(x, y) millimetres.
QImage depthImage(int w, int h, const std::function<int(int, int)>& sample) {
    // Samples are stored as unsigned 16-bit values, so the callback has to stay within 0..65535;
    // the cast would wrap anything larger.
    QImage image(w, h, QImage::Format_Grayscale16);
    for (int y = 0; y < h; ++y) {
        // The row pointer is fetched anew for each y because QImage pads its scan lines to 32
        // bits: a row of 3 samples takes 8 bytes, not 6.
        auto* row = reinterpret_cast<quint16*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) row[x] = quint16(sample(x, y));
    }
    return image;
}

// Drives a real DepthDialog through its child widgets, found by object name, and reads results
// back from labels and scene items. GoogleTest builds a new fixture for each test, so slider
// positions and label texts never carry over; only the singleton model does.
class DepthDialogTest : public ::testing::Test {
protected:
    // Runs after the dialog member is constructed but before the test body feeds it an image.
    void SetUp() override { model().boardRotation = 0; }

    QGraphicsView* view() { return dialog.view(); }
    QSlider* gain() { return gui::child<QSlider>(dialog, "EVDepthGainSlider"); }
    QSlider* zoom() { return gui::child<QSlider>(dialog, "DepthZoomSlider"); }
    std::string text(const char* label) { return gui::child<QLabel>(dialog, label)->text().toStdString(); }

    // Gives the topmost pixmap item of the scene, or null while there is none. shown()
    // dereferences the result directly, so a test must have passed an image to the dialog before
    // calling it.
    QGraphicsPixmapItem* picture() {
        for (QGraphicsItem* item : view()->scene()->items())
            if (auto* p = qgraphicsitem_cast<QGraphicsPixmapItem*>(item)) return p;
        return nullptr;
    }
    // The picture as shown, 8 bits per sample.
    QImage shown() { return picture()->pixmap().toImage().convertToFormat(QImage::Format_Grayscale8); }

    // Scene point of an image point, from the board's rotation as the window
    // shows it: quarter turn back (2) or half turn (1), after the zoom.
    QPointF sceneOf(QPointF p, QSize image) {
        // The slider holds percent, so 400 becomes a factor of 4 scene units per image pixel.
        const double z = zoom()->value() / 100.0;
        switch (int(model().boardRotation)) {
        // A half turn mirrors both axes: in a 40 x 30 image at 400 %, point (7.5, 3.5) goes to
        // (32.5, 26.5) and then to scene (130, 106).
        case 1: return QPointF(image.width() - p.x(), image.height() - p.y()) * z;
        // The quarter turn swaps the axes, and the image's right edge becomes the top: in the same
        // 40 x 30 image, (7.5, 3.5) goes to (3.5, 32.5) and then to scene (14, 130).
        case 2: return QPointF(p.y(), image.width() - p.x()) * z;
        default: return p * z;
        }
    }
    // The result holds only for the present scroll position; after anything that scrolls the view
    // it has to be computed again.
    QPoint viewportOf(QPointF scenePoint) { return view()->mapFromScene(scenePoint); }
    QPoint pixelOnScreen(int x, int y, QSize image) {
        // Half a pixel is added to aim at the pixel's middle, so rounding to whole viewport
        // coordinates does not slip into a neighbour.
        return viewportOf(sceneOf(QPointF(x + 0.5, y + 0.5), image));
    }

    DepthDialog dialog;
};

TEST_F(DepthDialogTest, FormHoldsEveryControlWithItsStartingText) {
    EXPECT_EQ(dialog.size(), QSize(1018, 639));
    gui::expectTexts(dialog, {{"EVGainGroupBox", "Display EV Gain"},
                              {"EVDepthGainLabel", "0 EV"},
                              {"ZoomGroupBox", "Display Zoom"},
                              {"zoomUnitLabel", "Zoom in %"},
                              {"FitWindowCheckBox", "Fit window"},
                              {"MeasurementsGroupBox", "Measurements"},
                              {"CursorGroupBox", "Cursor"},
                              {"cursorPositionLabel", "Position"},
                              {"cursorPosition", " x,y"},
                              {"cursorValueLabel", "Value: "},
                              {"cursorValue", "___ mm"},
                              {"SelectionGroupBox", "Selection"},
                              {"areaLabel", "Area: "},
                              {"areaValue", "(x,y) (x2,y2)"},
                              {"avgLabel", "Avg: "},
                              {"avgValue", "___ mm"},
                              {"minLabel", "Min: "},
                              {"minMeasure", "___ mm"},
                              {"maxLabel", "Max: "},
                              {"maxMeasure", "___ mm"},
                              {"stdDevLabel", "Std dev:"},
                              {"stdDevMeasure", "___ mm"},
                              {"SelectionToolGroupBox", "Selection Tool"},
                              {"areaRadioButton", "Area"},
                              {"lineRadioButton", "Line"},
                              {"ControlsGroupBox", "Controls"},
                              {"FreezeCheckBox", "Freeze captured data"}});
    EXPECT_TRUE(gui::child<QRadioButton>(dialog, "areaRadioButton")->isChecked());
    EXPECT_EQ(gui::child<QWidget>(dialog, "ZoomGroupBox")->toolTip(), "Ctrl + mouse scroll  to zoom ");

    struct Range {
        QAbstractSlider* control;
        int minimum, maximum, step, value;
    };
    // The gain slider counts tenths of an EV, so -40..160 stands for -4 to 16 EV with steps of
    // half an EV.
    const Range ranges[] = {
        {gain(), -40, 160, 5, 0},
        {zoom(), 10, 1200, 50, 100},
    };
    for (const Range& r : ranges) {
        EXPECT_EQ(r.control->minimum(), r.minimum);
        EXPECT_EQ(r.control->maximum(), r.maximum);
        EXPECT_EQ(r.control->singleStep(), r.step);
        EXPECT_EQ(r.control->value(), r.value);
        EXPECT_EQ(r.control->orientation(), Qt::Horizontal);
    }
    EXPECT_EQ(gain()->toolTip(), "0 EV");
    EXPECT_EQ(zoom()->pageStep(), 100);
    EXPECT_EQ(zoom()->tickInterval(), 100);
    EXPECT_NE(zoom()->tickPosition(), QSlider::NoTicks);
    EXPECT_EQ(zoom()->toolTip(), "100%");
    auto* spin = gui::child<QSpinBox>(dialog, "DepthZoomSpinBox");
    EXPECT_EQ(spin->minimum(), 1);
    EXPECT_EQ(spin->maximum(), 1200);
    EXPECT_EQ(spin->singleStep(), 10);
    EXPECT_EQ(spin->value(), 100);
    EXPECT_EQ(view()->dragMode(), QGraphicsView::RubberBandDrag);
    EXPECT_EQ(view()->cacheMode(), QGraphicsView::CacheNone);
    EXPECT_TRUE(view()->isInteractive());
    // Without mouse tracking Qt delivers move events only while a button is held, and the cursor
    // readout could not follow a plain hover.
    EXPECT_TRUE(view()->hasMouseTracking());

    gui::showAndWait(&dialog);
    // Samples run from 300 to 4302 here, a gradient that makes the kept screenshot readable.
    dialog.UpdateDepthViewSlot(depthImage(600, 804, [](int x, int y) { return 300 + 4 * x + 2 * y; }));
    EXPECT_EQ(text("cursorPosition"), " x,y");  // no readout before the mouse came
    gui::grabAndKeep(&dialog, "depth_window");
}

TEST_F(DepthDialogTest, SlidersShowTheirValues) {
    struct Case {
        int ev;
        const char* evText;
        int zoomValue;
        const char* zoomText;
    };
    // Tenths are printed only when needed: -40 gives "-4 EV" while -15 gives "-1.5 EV".
    for (const Case& c : {Case{5, "0.5 EV", 250, "250%"}, Case{-40, "-4 EV", 10, "10%"},
                          Case{160, "16 EV", 1200, "1200%"}, Case{-15, "-1.5 EV", 100, "100%"}}) {
        SCOPED_TRACE(c.evText);
        gain()->setValue(c.ev);
        zoom()->setValue(c.zoomValue);
        EXPECT_EQ(text("EVDepthGainLabel"), c.evText);
        EXPECT_EQ(gain()->toolTip(), c.evText);
        EXPECT_EQ(zoom()->toolTip(), c.zoomText);
        EXPECT_EQ(gui::child<QSpinBox>(dialog, "DepthZoomSpinBox")->value(), c.zoomValue);
    }
    // The coupling works in the other direction too: the loop left both at 100, so 300 can only
    // reach the slider through the spin box.
    gui::child<QSpinBox>(dialog, "DepthZoomSpinBox")->setValue(300);
    EXPECT_EQ(zoom()->value(), 300);
}

// Gain 16 + EV / 10 on every sample, saturating at 65535: sample 257 shows
// as grey level g; the largest sample saturates rather than wrapping.
TEST_F(DepthDialogTest, GainScalesEverySampleAndSaturates) {
    struct Case {
        int ev;
        float gain;
    };
    for (const Case& c : {Case{-40, 12}, Case{0, 16}, Case{160, 32}}) {
        SCOPED_TRACE(c.ev);
        // Exact float comparison is fine because 12, 16 and 32 have exact binary representations.
        EXPECT_EQ(DepthDialog::displayGain(c.ev), c.gain);
        gain()->setValue(c.ev);
        // The smallest sample whose product passes 65535. At gain 16, 65535 / 16 = 4095.9 gives
        // 4096, and 4096 * 16 = 65536 would wrap to 0, showing black instead of white.
        const int saturating = int(65535 / c.gain) + 1;
        dialog.UpdateDepthViewSlot(depthImage(3, 1, [&](int x, int) {
            return x == 0 ? 257 : x == 1 ? saturating : 65535;
        }));
        const QImage grey = shown();
        // A 16-bit value of 257 * g is exactly 8-bit level g, since 65535 / 255 = 257; the
        // tolerance of 1 allows for rounding in the conversions.
        EXPECT_NEAR(qGray(grey.pixel(0, 0)), c.gain, 1);
        EXPECT_EQ(qGray(grey.pixel(1, 0)), 255);
        EXPECT_EQ(qGray(grey.pixel(2, 0)), 255);
    }
}

TEST_F(DepthDialogTest, CursorReadsThePixelUnderItForEachBoardRotation) {
    // Width and height differ so that swapped axes show up both in the scene size and in the
    // readout.
    const QSize size(40, 30);
    // With x below 100, every pixel has its own value, and the text names its position: (39, 29)
    // reads 3939.
    const QImage image = depthImage(size.width(), size.height(), [](int x, int y) { return 1000 + 100 * y + x; });
    gui::showAndWait(&dialog);
    // At four scene units per pixel, a rounded mouse position still falls inside the intended
    // pixel.
    zoom()->setValue(400);
    struct Pixel {
        int x, y;
    };
    for (int rotation : {0, 1, 2}) {
        // The rotation is set before the update, so the image is laid out in the new orientation.
        model().boardRotation = rotation;
        dialog.UpdateDepthViewSlot(image);
        const QSizeF scene = view()->scene()->sceneRect().size();
        // 40 x 30 at factor 4 gives 160 x 120, with the sides exchanged after a quarter turn.
        EXPECT_EQ(scene, rotation == 2 ? QSizeF(120, 160) : QSizeF(160, 120)) << rotation;
        for (Pixel p : {Pixel{0, 0}, Pixel{7, 3}, Pixel{39, 0}, Pixel{0, 29}, Pixel{39, 29}}) {
            SCOPED_TRACE(::testing::Message() << "rotation " << rotation << " pixel " << p.x << "," << p.y);
            const QPoint at = pixelOnScreen(p.x, p.y, size);
            view()->ensureVisible(QRectF(view()->mapToScene(at), QSizeF(1, 1)));
            // The position is worked out a second time because ensureVisible may have scrolled the
            // view, which makes the earlier point stale.
            gui::move(view()->viewport(), pixelOnScreen(p.x, p.y, size));
            EXPECT_EQ(text("cursorPosition"), QString("%1,%2").arg(p.x).arg(p.y).toStdString());
            EXPECT_EQ(text("cursorValue"),
                      QString("%1 mm").arg(1000 + 100 * p.y + p.x).toStdString());
        }
    }
    // Past the image's far corner the readout stays as it was.
    model().boardRotation = 0;
    // The loop ended with the picture in its quarter turn, so it is laid out again unrotated
    // before the scene point (165, 125) can count as outside 160 x 120.
    dialog.UpdateDepthViewSlot(image);
    gui::move(view()->viewport(), pixelOnScreen(5, 6, size));
    gui::move(view()->viewport(), viewportOf(QPointF(165, 125)));
    EXPECT_EQ(text("cursorPosition"), "5,6");
}

// Statistics of the pixels from one corner up to, not including, the other.
TEST_F(DepthDialogTest, SelectionStatisticsOfAKnownImage) {
    // Hundreds carry the column and units the row, so a wrong minimum or maximum tells which edge
    // of the selection was off.
    auto sample = [](int x, int y) { return 100 * (x + 1) + y; };
    struct Case {
        const char* name;
        QPoint from, to;  // image pixels (zoom 100, no rotation: also scene points)
        const char *area, *avg, *min, *max, *dev;
    };
    // The deviation divides by n - 1. "inside" covers x 1..3 and y 1..2, that is 201, 202, 301,
    // 302, 401, 402: mean 301.5, squared deviations summing to 40001.5, and the root of 40001.5 /
    // 5 is 89.44. A single sample leaves n - 1 at zero, hence the placeholder. Clipping affects
    // the statistics but not the area text.
    const Case cases[] = {
        {"inside", {1, 1}, {4, 3}, "(1,1),(4,3)", "301.50 mm", "201 mm", "402 mm", "89.44 mm"},
        {"corners reversed", {4, 3}, {1, 1}, "(4,3),(1,1)", "301.50 mm", "201 mm", "402 mm", "89.44 mm"},
        {"row 0 and column 0 count", {0, 0}, {2, 2}, "(0,0),(2,2)", "150.50 mm", "100 mm", "201 mm", "57.74 mm"},
        {"one sample: no deviation", {2, 2}, {3, 3}, "(2,2),(3,3)", "302.00 mm", "302 mm", "302 mm", "___ mm"},
        {"corners share x: no samples", {3, 1}, {3, 4}, "(3,1),(3,4)", "___ mm", "___ mm", "___ mm", "___ mm"},
        {"past the image: clipped", {6, 4}, {20, 20}, "(6,4),(20,20)", "754.50 mm", "704 mm", "805 mm", "57.74 mm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new dialog for each case keeps a placeholder left by one case from being confused with
        // a result of another.
        DepthDialog fresh;
        fresh.UpdateDepthViewSlot(depthImage(8, 6, sample));
        // The quarter-pixel offset puts the corners inside their pixels, so the labels must come
        // out as whole pixel indices.
        const QPointF from = QPointF(c.from) + QPointF(0.25, 0.25), to = QPointF(c.to) + QPointF(0.25, 0.25);
        // The rectangle is the same in every case while the expected results differ: the selection
        // has to come from the two scene points.
        fresh.SelectionChangedSlot(QRect(1, 1, 5, 5), from, to);
        auto label = [&](const char* name) { return gui::child<QLabel>(fresh, name)->text().toStdString(); };
        EXPECT_EQ(label("areaValue"), c.area);
        EXPECT_EQ(label("avgValue"), c.avg);
        EXPECT_EQ(label("minMeasure"), c.min);
        EXPECT_EQ(label("maxMeasure"), c.max);
        EXPECT_EQ(label("stdDevMeasure"), c.dev);
    }
}

// A whole 600 x 804 image at five metres sums to billions of millimetres;
// the mean keeps its hundredths.
TEST_F(DepthDialogTest, StatisticsOfAWholeImageKeepEveryMillimetre) {
    // 482400 samples averaging 5000.5 sum to 2412241200, more than a signed 32-bit integer holds.
    // Half the pixels are 5000 and half 5001, so the deviation is 0.5.
    dialog.UpdateDepthViewSlot(depthImage(600, 804, [](int x, int y) { return 5000 + (x + y) % 2; }));
    dialog.SelectionChangedSlot(QRect(0, 0, 600, 804), QPointF(0, 0), QPointF(600, 804));
    EXPECT_EQ(text("avgValue"), "5000.50 mm");
    EXPECT_EQ(text("minMeasure"), "5000 mm");
    EXPECT_EQ(text("maxMeasure"), "5001 mm");
    EXPECT_EQ(text("stdDevMeasure"), "0.50 mm");
}

TEST_F(DepthDialogTest, RubberBandSelectsAndLeavesAYellowDottedFrame) {
    const QSize size(40, 30);
    gui::showAndWait(&dialog);
    zoom()->setValue(400);
    dialog.UpdateDepthViewSlot(depthImage(size.width(), size.height(), [](int x, int y) { return 10 * x + y + 1; }));
    // From the middle of pixel (2, 2) to the middle of pixel (6, 5): pixels
    // x 2..5, y 2..4.
    gui::drag(view()->viewport(), pixelOnScreen(2, 2, size), pixelOnScreen(6, 5, size));
    EXPECT_EQ(text("areaValue"), "(2,2),(6,5)");
    // With 10 * x + y + 1, pixel (2, 2) gives 23 and the last one inside, (5, 4), gives 55; the
    // mean is 10 * 3.5 + 3 + 1 = 39.
    EXPECT_EQ(text("minMeasure"), "23 mm");
    EXPECT_EQ(text("maxMeasure"), "55 mm");
    EXPECT_EQ(text("avgValue"), "39.00 mm");

    std::vector<QGraphicsRectItem*> frames;
    for (QGraphicsItem* item : view()->scene()->items())
        if (auto* r = qgraphicsitem_cast<QGraphicsRectItem*>(item)) frames.push_back(r);
    // Fatal on mismatch because the checks below index frames[0].
    ASSERT_EQ(frames.size(), 1u);
    const QPen pen = frames[0]->pen();
    EXPECT_EQ(pen.color(), QColor(Qt::yellow));
    EXPECT_EQ(pen.widthF(), 2);
    EXPECT_EQ(pen.style(), Qt::DotLine);
    EXPECT_EQ(frames[0]->brush().style(), Qt::NoBrush);
    // The frame lies over the selected pixels in the scene.
    const QRectF selected(sceneOf(QPointF(2.5, 2.5), size), sceneOf(QPointF(6.5, 5.5), size));
    // Two scene units are half an image pixel at this zoom, enough for the rounding of the drag's
    // end points to whole viewport pixels.
    EXPECT_NEAR(frames[0]->rect().left(), selected.left(), 2);
    EXPECT_NEAR(frames[0]->rect().right(), selected.right(), 2);
    EXPECT_NEAR(frames[0]->rect().top(), selected.top(), 2);
    EXPECT_NEAR(frames[0]->rect().bottom(), selected.bottom(), 2);
    gui::grabAndKeep(view(), "depth_selection");
}

TEST_F(DepthDialogTest, FreezeKeepsTheImageWhileGainZoomAndRotationApply) {
    // Uniform images make the grey level depend on gain alone: 257 shows as the gain itself and
    // 514 as twice that.
    const QImage first = depthImage(20, 10, [](int, int) { return 257; });
    const QImage second = depthImage(20, 10, [](int, int) { return 514; });
    gui::showAndWait(&dialog);
    dialog.UpdateDepthViewSlot(first);
    gui::move(view()->viewport(), pixelOnScreen(3, 3, QSize(20, 10)));
    EXPECT_EQ(text("cursorValue"), "257 mm");

    gui::child<QCheckBox>(dialog, "FreezeCheckBox")->setChecked(true);
    gain()->setValue(160);
    zoom()->setValue(200);
    model().boardRotation = 2;
    // While frozen, the call must ignore the image it is given yet still redraw the held one with
    // the new gain, zoom and rotation.
    dialog.UpdateDepthViewSlot(second);
    EXPECT_EQ(text("cursorValue"), "257 mm");
    EXPECT_NEAR(qGray(shown().pixel(0, 0)), 32, 1);       // the first image at gain 32
    // 20 x 10 at 200 % is 40 x 20, and the quarter turn exchanges the sides.
    EXPECT_EQ(view()->scene()->sceneRect(), QRectF(0, 0, 20, 40));  // zoomed and turned

    gui::child<QCheckBox>(dialog, "FreezeCheckBox")->setChecked(false);
    // The next update after unfreezing brings in the new image: 514 at gain 32 is level 64.
    dialog.UpdateDepthViewSlot(second);
    EXPECT_NEAR(qGray(shown().pixel(0, 0)), 64, 1);
}

// Ctrl+wheel zooms by the zoom slider's step per notch and keeps the image
// point at the view's centre there; without Ctrl the wheel scrolls.
TEST_F(DepthDialogTest, CtrlWheelZoomKeepsThePictureInView) {
    const QSize size(200, 200);
    gui::showAndWait(&dialog);
    zoom()->setValue(400);
    dialog.UpdateDepthViewSlot(depthImage(size.width(), size.height(), [](int x, int y) { return x + y; }));
    // An off-centre point is chosen so that a zoom that jumped back to the picture's middle would
    // be noticed.
    view()->centerOn(sceneOf(QPointF(150, 60), size));
    QWidget* port = view()->viewport();
    const QPoint middle = port->rect().center();
    // Dividing the scene point by the zoom factor gives image pixels, which can be compared across
    // different zoom values.
    auto imagePointAtCentre = [&] { return view()->mapToScene(middle) / (zoom()->value() / 100.0); };
    auto pictureInView = [&] {
        return view()->mapToScene(port->rect()).boundingRect().intersects(view()->scene()->sceneRect());
    };

    struct Step {
        int delta;
        int zoom;
    };
    // One notch is a delta of 120 and moves the zoom by 50. A delta of 10 adds 4.17, giving 554. A
    // delta of -1 takes 504 to 503.58, expected as 503; a step cut to a whole number first would
    // have left 504.
    for (Step s : {Step{120, 450}, Step{240, 550}, Step{10, 554}, Step{-120, 504}, Step{-1, 503}}) {
        SCOPED_TRACE(s.delta);
        const QPointF before = imagePointAtCentre();
        // The mouse sits at the viewport's middle, so the point under the cursor and the point at
        // the centre are the same one.
        gui::wheel(port, middle, s.delta, Qt::ControlModifier);
        EXPECT_EQ(zoom()->value(), s.zoom);
        const QPointF after = imagePointAtCentre();
        EXPECT_NEAR(after.x(), before.x(), 1.0);
        EXPECT_NEAR(after.y(), before.y(), 1.0);
        EXPECT_TRUE(pictureInView());
    }
    // From 503, nine notches reach 53 and the tenth would give 3, so the slider stops at its
    // minimum of 10 and the remaining notches change nothing.
    for (int i = 0; i < 12; ++i) gui::wheel(port, middle, -120, Qt::ControlModifier);
    EXPECT_EQ(zoom()->value(), 10);
    EXPECT_TRUE(pictureInView());
    gui::grabAndKeep(view(), "depth_zoomed_out");

    const int scroll = view()->verticalScrollBar()->value();
    zoom()->setValue(400);
    dialog.UpdateDepthViewSlot(depthImage(size.width(), size.height(), [](int x, int y) { return x + y; }));
    gui::wheel(port, middle, -120, Qt::NoModifier);
    EXPECT_EQ(zoom()->value(), 400);
    EXPECT_NE(view()->verticalScrollBar()->value(), scroll);
}

TEST_F(DepthDialogTest, FitWindowSizesTheViewToThePictureOnZoom) {
    gui::showAndWait(&dialog);
    gui::child<QCheckBox>(dialog, "FitWindowCheckBox")->setChecked(true);
    dialog.UpdateDepthViewSlot(depthImage(200, 100, [](int x, int) { return x; }));
    // One notch from the starting 100 % gives 150 %, so the 200 x 100 picture becomes 300 x 150.
    gui::wheel(view()->viewport(), QPoint(50, 50), 120, Qt::ControlModifier);
    // The view's size includes its frame on both sides while the viewport's does not, hence the
    // two different expectations.
    const int frame = 2 * view()->frameWidth();
    EXPECT_EQ(view()->size(), QSize(300 + frame, 150 + frame));
    EXPECT_EQ(view()->viewport()->size(), QSize(300, 150));
}

TEST_F(DepthDialogTest, RightButtonPansTheView) {
    gui::showAndWait(&dialog);
    zoom()->setValue(800);
    dialog.UpdateDepthViewSlot(depthImage(200, 100, [](int x, int) { return x; }));
    QScrollBar* h = view()->horizontalScrollBar();
    QScrollBar* v = view()->verticalScrollBar();
    // Both bars start halfway so the pan has room and is not cut short at an end of the range.
    h->setValue(h->maximum() / 2);
    v->setValue(v->maximum() / 2);
    const int h0 = h->value(), v0 = v->value();
    QWidget* port = view()->viewport();
    const std::string readout = text("cursorPosition");
    gui::press(port, QPoint(300, 300), Qt::RightButton);
    EXPECT_EQ(view()->dragMode(), QGraphicsView::ScrollHandDrag);
    gui::move(port, QPoint(280, 290), Qt::RightButton);
    gui::move(port, QPoint(250, 260), Qt::RightButton);
    gui::release(port, QPoint(250, 260), Qt::RightButton);
    // The content follows the hand: moving 50 left and 40 up over the two moves raises the bars by
    // the same amounts.
    EXPECT_EQ(h->value(), h0 + 50);
    EXPECT_EQ(v->value(), v0 + 40);
    EXPECT_EQ(view()->dragMode(), QGraphicsView::RubberBandDrag);
    EXPECT_EQ(text("cursorPosition"), readout);  // panning is no cursor move
}

// Places a BitmapView inside a plain parent widget and checks where its image appears: in the view
// itself or in its detached window.
class BitmapViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        model().boardRotation = 0;
        container.resize(500, 300);
        // The container owns the view as its Qt parent and deletes it with the fixture, so no test
        // may delete it.
        view = new BitmapView(&container);
        view->setGeometry(50, 50, 400, 200);
        // With the scroll bars off, the viewport keeps its full size whatever is shown, which the
        // cell arithmetic of the scaling test relies on.
        view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Showing the container also shows the view, because the child was created before its
        // parent became visible.
        gui::showAndWait(&container);
    }

    QWidget container;  // as the main window's splitter holds the view
    BitmapView* view;
};

TEST_F(BitmapViewTest, DetachedWindowStartsHiddenAsItsForm) {
    DetachedDialog* d = view->detachedDialog();
    EXPECT_EQ(d->windowTitle(), "2D View");
    EXPECT_EQ(d->geometry(), QRect(0, 0, 256, 195));
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->parentWidget(), &container);
    EXPECT_TRUE(view->isAttached());
    gui::showAndWait(d);
    d->resize(300, 240);
    // Lets pending resize and layout events reach the label before its size is read.
    QApplication::processEvents();
    EXPECT_EQ(d->imageLabel()->size(), QSize(300, 240));
}

TEST_F(BitmapViewTest, DoubleClickDetachesAndDoubleClickOrCloseAttaches) {
    const QImage image = depthImage(8, 4, [](int x, int) { return 8000 * x; });
    DetachedDialog* d = view->detachedDialog();
    struct Step {
        const char* name;
        std::function<void()> act;
        bool attached;
    };
    // The order matters: each step starts from the state the one before it left, going round
    // detach and attach twice, once for each way back.
    const Step steps[] = {
        {"double click on the view", [&] { gui::doubleClick(view->viewport(), QPoint(20, 20)); }, false},
        {"double click on the window", [&] { gui::doubleClick(d->imageLabel(), QPoint(20, 20)); }, true},
        {"double click on the view again", [&] { gui::doubleClick(view->viewport(), QPoint(20, 20)); }, false},
        {"closing the window", [&] { d->close(); }, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.act();
        QApplication::processEvents();
        EXPECT_EQ(view->isAttached(), s.attached);
        EXPECT_EQ(view->isVisible(), s.attached);
        EXPECT_EQ(d->isVisible(), !s.attached);
        // Called in both states; when detached, the 8 x 4 image must arrive in the window's label,
        // stretched to the label's size.
        view->showImage(image);
        if (!s.attached) {
            ASSERT_FALSE(d->imageLabel()->pixmap(Qt::ReturnByValue).isNull());
            EXPECT_EQ(d->imageLabel()->pixmap(Qt::ReturnByValue).size(), d->imageLabel()->size());
        }
    }
}

// The 2-D selector's entry 2 hides whichever of the two shows the image.
TEST_F(BitmapViewTest, HidingFollowsWhereTheImageIs) {
    // The attached pass comes first because the view starts that way; the double click then
    // detaches it for the second pass.
    for (bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        if (detached) gui::doubleClick(view->viewport(), QPoint(20, 20));
        QWidget* holder = detached ? static_cast<QWidget*>(view->detachedDialog()) : view;
        QWidget* other = detached ? static_cast<QWidget*>(view) : view->detachedDialog();
        view->setViewVisible(false);
        EXPECT_FALSE(holder->isVisible());
        EXPECT_FALSE(other->isVisible());
        view->setViewVisible(true);
        // Showing again restores the same holder, so hiding must not change whether the view is
        // attached.
        EXPECT_TRUE(holder->isVisible());
        EXPECT_FALSE(other->isVisible());
    }
}

// A 4 x 2 image of eight grey levels fills the view, turned as the board is.
TEST_F(BitmapViewTest, ImageIsScaledToTheViewOnScreen) {
    // Levels run from 10 to 220 in steps of 30, far enough apart that a tolerance of 1 cannot
    // confuse two cells.
    auto level = [](int x, int y) { return 30 * (y * 4 + x) + 10; };
    const QImage image = depthImage(4, 2, [&](int x, int y) { return 257 * level(x, y); });
    struct Case {
        int rotation;
        QSize turned;
        // Image pixel shown in cell (column, row) of the turned picture.
        std::function<QPoint(int, int)> source;
    };
    // In the quarter turn, cell (0, 0) shows image pixel (3, 0), the top right one, and cell (1,
    // 3) shows (0, 1), the bottom left one.
    const Case cases[] = {
        {0, QSize(4, 2), [](int c, int r) { return QPoint(c, r); }},
        {1, QSize(4, 2), [](int c, int r) { return QPoint(3 - c, 1 - r); }},
        {2, QSize(2, 4), [](int c, int r) { return QPoint(3 - r, c); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotation);
        model().boardRotation = c.rotation;
        view->showImage(image);
        const QImage screen = gui::grabAndKeep(view, QString("bitmapview_rotation_%1").arg(c.rotation));
        // The grabbed picture includes the view's frame, so every sampled position is offset by
        // the viewport's place inside the view.
        const QRect port = view->viewport()->geometry();
        // Width and height are scaled separately, since the picture fills the view without keeping
        // its proportions: a turned 2 x 4 picture gets cells much wider than high.
        const double cellW = double(port.width()) / c.turned.width();
        const double cellH = double(port.height()) / c.turned.height();
        auto expectCell = [&](QPoint at, int column, int row) {
            const QPoint p = c.source(column, row);
            EXPECT_NEAR(qGray(screen.pixel(at)), level(p.x(), p.y()), 1)
                << "cell " << column << "," << row << " at " << at.x() << "," << at.y();
        };
        for (int row = 0; row < c.turned.height(); ++row)
            for (int column = 0; column < c.turned.width(); ++column)
                expectCell(port.topLeft() + QPoint(int((column + 0.5) * cellW), int((row + 0.5) * cellH)),
                           column, row);
        // The picture reaches every corner of the view.
        const int lastC = c.turned.width() - 1, lastR = c.turned.height() - 1;
        // QRect's corner functions return the last pixel inside the rectangle, so all four samples
        // lie within the viewport and would reveal an uncovered edge.
        expectCell(port.topLeft(), 0, 0);
        expectCell(port.topRight(), lastC, 0);
        expectCell(port.bottomLeft(), 0, lastR);
        expectCell(port.bottomRight(), lastC, lastR);
    }
}

}  // namespace

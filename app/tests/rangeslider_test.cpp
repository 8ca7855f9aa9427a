// The two-handle slider under the mouse, in both orientations, and on screen.
#include <QSignalBlocker>

#include <string>
#include <vector>

#include "gui_test_support.h"
#include "rangeslider.h"
#include "signal_log.h"

namespace {

// Drives a RangeSlider with synthetic mouse events and checks handle rectangles, values, emitted
// signals and painted pixels. Most tests loop over both orientations: the small helpers turn a
// distance along the slider into a point and a rectangle into a position, so one set of expected
// numbers serves horizontal and vertical. Slider builds the widget and sets its values silently,
// and handle positions are read only after that, because they follow from the current values. The
// last two groups cover sliders that cannot map a value to a pixel and the colours on screen.
struct Orientation {
    const char* name;
    Qt::Orientation value;
    QSize size;
};
const Orientation kOrientations[] = {
    {"horizontal", Qt::Horizontal, QSize(300, 20)},
    {"vertical", Qt::Vertical, QSize(20, 300)},
};

// A point at distance `along` on the slider, centred across it.
QPoint point(const RangeSlider& s, int along) {
    return s.orientation() == Qt::Horizontal ? QPoint(along, s.height() / 2)
                                             : QPoint(s.width() / 2, along);
}
// The near edge of a handle along the slider, left or top. Click offsets in the tests are counted
// from here, so negative ones lie before the handle.
int start(const RangeSlider& s, const QRect& r) {
    return s.orientation() == Qt::Horizontal ? r.left() : r.top();
}
// QRect::center() of an 11 pixel handle is 5 past its start: a handle covering 1 to 11 has its
// centre at 6. That is where the +5 in the drag targets comes from.
int centre(const RangeSlider& s, const QRect& r) {
    return s.orientation() == Qt::Horizontal ? r.center().x() : r.center().y();
}

// A slider of the main window's kind: both handles, 0..32768.
struct Slider {
    explicit Slider(const Orientation& o) {
        widget.setOrientation(o.value);
        widget.setHandleOptions(RangeSlider::BothHandles);
        widget.resize(o.size);
    }
    // Signals stay blocked until the function returns, so placing the handles does not show up as
    // an announcement. The setters do not keep lower below upper, so the order of the two calls is
    // free.
    void set(int lower, int upper) {
        const QSignalBlocker quiet(&widget);
        widget.setLowerValue(lower);
        widget.setUpperValue(upper);
    }
    RangeSlider widget;
};

TEST(RangeSliderGeometry, HandlesAreElevenPixelsAtTheirValuesInBothOrientations) {
    for (const Orientation& o : kOrientations) {
        SCOPED_TRACE(o.name);
        Slider s(o);
        s.set(0, 32768);
        // Usable length 300 - 22 - 2 = 276; the upper handle sits after the lower one.
        const QRect lower = s.widget.lowerHandleRect(), upper = s.widget.upperHandleRect();
        EXPECT_EQ(lower.size(), QSize(11, 11));
        EXPECT_EQ(upper.size(), QSize(11, 11));
        EXPECT_EQ(start(s.widget, lower), 1);
        EXPECT_EQ(start(s.widget, upper), 276 + 1 + 11);
        // Centred across: (20 - 11) / 2.
        EXPECT_EQ(o.value == Qt::Horizontal ? lower.top() : lower.left(), 4);
        EXPECT_EQ(s.widget.trackRect(),
                  o.value == Qt::Horizontal ? QRect(1, 7, 298, 5) : QRect(7, 1, 5, 298));
        // 16384 is half the range, so each handle moves 276 / 2 = 138 from its zero position: 1 +
        // 138 = 139 and 12 + 138 = 150. Equal values therefore put the handles side by side, not
        // on top of each other.
        s.set(16384, 16384);
        EXPECT_EQ(start(s.widget, s.widget.lowerHandleRect()), 139);
        EXPECT_EQ(start(s.widget, s.widget.upperHandleRect()), 150);
    }
    // Two handles of 11 pixels and the 1 pixel margins at both ends: 2 * 11 + 2 = 24.
    EXPECT_EQ(RangeSlider().minimumSizeHint(), QSize(24, 11));
}

// A tenth of 32768 is 3276 in whole numbers, so a click below a handle at 10000 takes it to 6724
// and one above a handle at 20000 takes it to 23276. A click on a handle itself steps nothing.
TEST(RangeSliderMouse, ClicksOnTheTrackStepByATenthOfTheRange) {
    struct Case {
        const char* name;
        int lower, upper;
        // Where to click: relative to a handle rectangle's start along the slider.
        bool onUpper;
        // In pixels from the near edge of the chosen handle. The handle covers offsets 0 to 10, so
        // 5 hits it, -3 lies before it and 12 or 14 lies past it.
        int offset;
        int wantLower, wantUpper;
    };
    // A step is cut off at the range and at the other handle. From 31000 a step would reach 34276
    // and stops at 32768; from 10000 with the upper handle at 12000 it would reach 13276 and stops
    // at 12000.
    const Case cases[] = {
        {"before the lower handle", 10000, 30000, false, -3, 6724, 30000},
        {"before the lower handle at the minimum", 0, 30000, false, -1, 0, 30000},
        {"on the lower handle", 10000, 30000, false, 5, 10000, 30000},
        {"on the upper handle", 10000, 20000, true, 5, 10000, 20000},
        {"past the upper handle", 10000, 20000, true, 14, 10000, 23276},
        {"past the upper handle at the maximum", 0, 31000, true, 14, 0, 32768},
        {"between, nearer the lower handle", 10000, 30000, false, 14, 13276, 30000},
        {"between, nearer the upper handle", 10000, 30000, true, -3, 10000, 26724},
        {"between, step beyond the other handle", 10000, 12000, false, 12, 12000, 12000},
    };
    for (const Orientation& o : kOrientations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(o.name) + ": " + c.name);
            Slider s(o);
            s.set(c.lower, c.upper);
            const QRect handle = c.onUpper ? s.widget.upperHandleRect() : s.widget.lowerHandleRect();
            const QPoint at = point(s.widget, start(s.widget, handle) + c.offset);
            gui::press(&s.widget, at);
            gui::release(&s.widget, at);
            EXPECT_EQ(s.widget.lowerValue(), c.wantLower);
            EXPECT_EQ(s.widget.upperValue(), c.wantUpper);
        }
    }
}

TEST(RangeSliderMouse, ClicksAtTheEdgeAcrossTheSliderDoNothing) {
    Slider s(kOrientations[0]);
    s.set(10000, 30000);
    // On a slider 20 pixels high the handle covers 4 to 14 and the track 7 to 11, so both heights
    // miss them. At x = 5, before the lower handle, a click on the centre line would have stepped
    // the value down to 6724.
    for (int y : {1, 19}) {
        gui::press(&s.widget, QPoint(5, y));
        gui::release(&s.widget, QPoint(5, y));
    }
    EXPECT_EQ(s.widget.lowerValue(), 10000);
}

TEST(RangeSliderMouse, DraggedHandlesFollowTheMouseAndStopAtEachOther) {
    for (const Orientation& o : kOrientations) {
        SCOPED_TRACE(o.name);
        Slider s(o);
        // Grabs the handle at its centre and drops that centre at `to`. The rectangle is read at
        // the call, so the values must be set first.
        auto dragHandle = [&](bool upper, int to) {
            const QRect h = upper ? s.widget.upperHandleRect() : s.widget.lowerHandleRect();
            gui::drag(&s.widget, point(s.widget, centre(s.widget, h)), point(s.widget, to));
        };
        // Usable length 276: the lower handle's near edge at 1 + 69 is a quarter.
        s.set(0, 32768);
        dragHandle(false, 70 + 5);
        // One pixel stands for 32768 / 276 = 118 values, so the tolerance allows for rounding to a
        // neighbouring pixel.
        EXPECT_NEAR(s.widget.lowerValue(), 8192, 32768 / 276);
        s.set(0, 16384);
        // 290 lies far past the upper handle at 16384: the lower value ends equal to the upper one
        // and does not cross it.
        dragHandle(false, 290);
        EXPECT_EQ(s.widget.lowerValue(), 16384);
        s.set(16384, 32768);
        dragHandle(true, 10);
        EXPECT_EQ(s.widget.upperValue(), 16384);
        s.set(0, 32768);
        // The upper handle starts at 12 for value 0; half the range adds 138, and 5 leads to the
        // centre.
        dragHandle(true, 12 + 138 + 5);
        EXPECT_NEAR(s.widget.upperValue(), 16384, 32768 / 276);

        // Moving without a pressed handle changes nothing.
        s.set(1000, 2000);
        // The button counts as held in this move, but no press on a handle came before it, so
        // there is nothing to drag.
        gui::move(&s.widget, point(s.widget, 200), Qt::LeftButton);
        gui::move(&s.widget, point(s.widget, 220), Qt::NoButton);
        EXPECT_EQ(s.widget.lowerValue(), 1000);
        EXPECT_EQ(s.widget.upperValue(), 2000);
    }
}

TEST(RangeSliderValues, SettersClampToTheRangeAndAnnounce) {
    struct Case {
        const char* name;
        // Two setters in one case are joined by the comma operator, which runs them left to right;
        // the expected signals rely on that order.
        void (*act)(RangeSlider&);
        int lower, upper, minimum, maximum;
        // Qt defines `signals` as a macro unless its keywords are turned off, hence the
        // underscore.
        std::vector<std::string> signals_;
    };
    // Handle values are announced before the range. When an end passes the other, the two are
    // sorted: a maximum of -50 against a minimum of 0 gives the range -50 to 0, with the handles
    // at its ends.
    const Case cases[] = {
        {"lower above the upper value is accepted",
         [](RangeSlider& s) { s.setUpperValue(1000), s.setLowerValue(2000); }, 2000, 1000, 0, 32768,
         {"upperValueChanged(1000)", "lowerValueChanged(2000)"}},
        {"values clamp to the range",
         [](RangeSlider& s) { s.setLowerValue(-5), s.setUpperValue(40000); }, 0, 32768, 0, 32768,
         {"lowerValueChanged(0)", "upperValueChanged(32768)"}},
        {"new minimum resets both handles",
         [](RangeSlider& s) { s.setMinimum(100); }, 100, 32768, 100, 32768,
         {"lowerValueChanged(100)", "upperValueChanged(32768)", "rangeChanged(100, 32768)"}},
        {"maximum below the minimum swaps the ends",
         [](RangeSlider& s) { s.setMaximum(-50); }, -50, 0, -50, 0,
         {"lowerValueChanged(-50)", "upperValueChanged(0)", "rangeChanged(-50, 0)"}},
        {"minimum above the maximum swaps the ends",
         [](RangeSlider& s) { s.setMinimum(40000); }, 32768, 40000, 32768, 40000,
         {"lowerValueChanged(32768)", "upperValueChanged(40000)", "rangeChanged(32768, 40000)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RangeSlider s;
        SignalLog log(&s);
        c.act(s);
        EXPECT_EQ(s.lowerValue(), c.lower);
        EXPECT_EQ(s.upperValue(), c.upper);
        EXPECT_EQ(s.minimum(), c.minimum);
        EXPECT_EQ(s.maximum(), c.maximum);
        EXPECT_EQ(log.lines(), c.signals_);
    }
}

// No range to map or no room for the handles: both sit at the start and the
// mouse changes nothing.
TEST(RangeSliderValues, EmptyRangeOrNarrowSliderIgnoresTheMouse) {
    struct Case {
        const char* name;
        int minimum, maximum;
        QSize size;
    };
    // The usable length is the width less 24: 20 gives -4 and 24 gives 0, so neither leaves a
    // pixel to move along. With 500 to 500 the length is there but the range is zero.
    const Case cases[] = {
        {"minimum equals maximum", 500, 500, QSize(300, 20)},
        {"narrower than its handles", 0, 32768, QSize(20, 20)},
        {"no usable length", 0, 32768, QSize(24, 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Slider s(kOrientations[0]);
        s.widget.resize(c.size);
        s.widget.setMaximum(c.maximum);
        s.widget.setMinimum(c.minimum);
        EXPECT_EQ(s.widget.lowerHandleRect().left(), 1);
        EXPECT_EQ(s.widget.upperHandleRect().left(), 12);
        SignalLog log(&s.widget);
        // With the handles at 1 and 12, the starts 6 and 15 lie on the lower and upper handle, 0
        // before them and 200 past them.
        for (int x : {0, 6, 15, 200}) gui::drag(&s.widget, QPoint(x, 10), QPoint(x + 40, 10));
        EXPECT_TRUE(log.lines().empty());
        gui::grabAndKeep(&s.widget, "rangeslider_frozen");
    }
}

// On screen: the range between the handles is filled blue, grey when the
// slider is disabled; the track outside it keeps its light grey.
TEST(RangeSliderPicture, RangeFillBetweenTheHandlesGreyWhenDisabled) {
    for (const Orientation& o : kOrientations) {
        SCOPED_TRACE(o.name);
        Slider s(o);
        s.set(8192, 24576);
        gui::showAndWait(&s.widget);
        // The values are a quarter and three quarters of the range, so the handles start at 70 and
        // 219 and their centres are 75 and 224.
        const int l = centre(s.widget, s.widget.lowerHandleRect());
        const int u = centre(s.widget, s.widget.upperHandleRect());
        const QImage enabled = gui::grabAndKeep(&s.widget, QString("rangeslider_%1").arg(o.name));
        EXPECT_EQ(enabled.pixelColor(point(s.widget, (l + u) / 2)), QColor(30, 144, 255));
        // 8 from a centre is 3 pixels outside the handle, which reaches 5 to each side, so this
        // and the next check sample the fill right beside the handles.
        EXPECT_EQ(enabled.pixelColor(point(s.widget, l + 8)), QColor(30, 144, 255));
        EXPECT_EQ(enabled.pixelColor(point(s.widget, u - 8)), QColor(30, 144, 255));
        EXPECT_EQ(enabled.pixelColor(point(s.widget, l - 20)), QColor(208, 208, 208));
        EXPECT_EQ(enabled.pixelColor(point(s.widget, u + 20)), QColor(208, 208, 208));
        EXPECT_EQ(enabled.pixelColor(point(s.widget, l)), QColor(250, 250, 250));  // handle

        s.widget.setEnabled(false);
        const QImage disabled =
            gui::grabAndKeep(&s.widget, QString("rangeslider_%1_disabled").arg(o.name));
        EXPECT_EQ(disabled.pixelColor(point(s.widget, (l + u) / 2)), QColor(Qt::darkGray));
        // Enabling the slider again must bring the blue back, which shows that the grey is not
        // kept from the disabled picture.
        s.widget.setEnabled(true);
        EXPECT_EQ(gui::grabAndKeep(&s.widget, "rangeslider_enabled_again")
                      .pixelColor(point(s.widget, (l + u) / 2)),
                  QColor(30, 144, 255));
    }
}

}  // namespace

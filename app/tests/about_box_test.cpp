// The About box as a person sees it: its form (object names, texts, versions,
// pictures), Ok and Escape, and the hat that it wears only in December.
#include <gtest/gtest.h>

#include <QAction>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>

#include "about_box.h"
#include "gui_test_support.h"
#include "guiwindow.h"
#include "local_clock.h"

namespace {

// Share of a picture's pixels in that rectangle that are hat red.
double redShare(const QImage& picture, const QRect& area) {
    // The loops include bottom() and right() because QRect's are the last row and column inside
    // it. An empty rectangle counts no pixels and gives 0 instead of a division by zero.
    int red = 0, all = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x, ++all) {
            const QColor c = picture.pixelColor(x, y);
            if (c.red() > 120 && c.green() < 60 && c.blue() < 60) ++red;
        }
    return all ? double(red) / all : 0;
}

}  // namespace

TEST(AboutBox, FormTextsAndVersions) {
    // A fixed date outside December keeps the result independent of the day the test runs.
    const std::unique_ptr<QDialog> box = makeAboutBox(QDate(2024, 6, 3));
    EXPECT_EQ(box->objectName(), "AboutDialog");
    EXPECT_EQ(box->parent(), nullptr);
    EXPECT_EQ(box->size(), QSize(471, 303));
    EXPECT_TRUE(box->isModal());
    EXPECT_TRUE(box->isSizeGripEnabled());
    EXPECT_EQ(box->windowTitle(), "About");

    gui::expectTexts(*box, {{"label", "Ovidex version"},
                            {"label_4", "Tof-framework"},
                            {"ovidexVersionLabel", "1.7.0_ Final"},
                            {"tofVersionLabel", "1.7.3_"}});

    QLabel* tools = gui::child<QLabel>(*box, "label_2");
    ASSERT_NE(tools, nullptr);
    EXPECT_EQ(tools->textFormat(), Qt::RichText);
    EXPECT_TRUE(tools->openExternalLinks());
    for (const char* text : {"This sofware is using the following tools", "rapidjson 1.1.0",
                             "Khronos OpenCL headers v2020.06.16", "glog 0.4.0", "NSIS 3.06.1", "QT 5.15"})
        EXPECT_TRUE(tools->text().contains(text)) << text;
    EXPECT_TRUE(tools->text().contains("<a href=\"https://")) << "Qt's licence is a link";

    for (const char* name : {"label_3", "christmasLabel"}) {
        QLabel* picture = gui::child<QLabel>(*box, name);
        ASSERT_NE(picture, nullptr);
        // christmasLabel must hold its picture in June as well: the month decides whether the
        // label shows, not whether it is loaded.
        EXPECT_FALSE(picture->pixmap(Qt::ReturnByValue).isNull()) << name;
        EXPECT_TRUE(picture->hasScaledContents()) << name;
    }

    auto* buttons = gui::child<QDialogButtonBox>(*box, "buttonBox");
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->standardButtons(), QDialogButtonBox::Ok);
    EXPECT_EQ(buttons->orientation(), Qt::Horizontal);
    EXPECT_FALSE(buttons->centerButtons());
}

TEST(AboutBox, OkAcceptsAndEscapeRejects) {
    for (bool ok : {true, false}) {
        const std::unique_ptr<QDialog> box = makeAboutBox(QDate(2024, 6, 3));
        // exec() blocks, so the action is queued first and runs once the dialog's own event loop
        // turns. Tied to the box, the timer dies with it.
        QTimer::singleShot(0, box.get(), [&] {
            if (ok) {
                box->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
            } else {
                QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                // Sent straight to the box, so the result does not depend on which window has the
                // keyboard focus.
                QApplication::sendEvent(box.get(), &escape);
            }
        });
        EXPECT_EQ(box->exec(), ok ? QDialog::Accepted : QDialog::Rejected);
    }
}

TEST(AboutBox, TheHatOnlyInDecember) {
    for (int month = 1; month <= 12; ++month) {
        // December is tried on its last day and the other months on their first, so 1 January and
        // 31 December check both sides of the turn of the year.
        const std::unique_ptr<QDialog> box = makeAboutBox(QDate(2023, month, month == 12 ? 31 : 1));
        QLabel* hat = box->findChild<QLabel*>("christmasLabel");
        ASSERT_NE(hat, nullptr);
        // isVisibleTo tells whether the label would show if the box did, so no window has to be
        // opened for the twelve months.
        EXPECT_EQ(hat->isVisibleTo(box.get()), month == 12) << "month " << month;
        // Two months are enough for the slower check on screen: one with the hat and one without.
        if (month != 1 && month != 12) continue;
        // On screen: the hat's corner is red in December and not otherwise.
        gui::showAndWait(box.get());
        const QImage picture = gui::grabAndKeep(box.get(), month == 12 ? "about_december" : "about_january");
        // The limits lie far apart, 0.15 against 0.01, so slight differences in rendering do not
        // decide the result.
        const double red = redShare(picture, hat->geometry());
        if (month == 12)
            EXPECT_GT(red, 0.15) << "the hat shows";
        else
            EXPECT_LT(red, 0.01) << "no hat";
    }
}

namespace {
QDateTime aboutNow;
// A plain function, since its address is handed over as the time source; the test changes the day
// through the variable it returns.
QDateTime aboutClock() { return aboutNow; }
}  // namespace

// The window's About entry opens the box modally on the day the clock gives,
// and the box is gone once closed.
TEST(AboutBox, TheWindowsAboutEntryOpensIt) {
    GuiWindow window;
    setDateTimeSource(&aboutClock);
    // Both months use the same window, so the second pass shows that the date is read at each
    // opening and not kept from the first.
    for (int month : {12, 6}) {
        aboutNow = QDateTime(QDate(2025, month, 24), QTime(18, 0));
        // Becomes null by itself when the dialog is deleted, which the last check of the loop
        // relies on.
        QPointer<QDialog> shown;
        bool hat = false;
        QString version;
        // Queued before the trigger, which does not return until the box is closed. What the later
        // checks need is copied out while the box still exists, and accept() then lets the trigger
        // return.
        QTimer::singleShot(0, [&] {
            shown = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!shown) return;
            hat = shown->findChild<QLabel*>("christmasLabel")->isVisibleTo(shown);
            version = shown->findChild<QLabel*>("ovidexVersionLabel")->text();
            shown->accept();
        });
        window.aboutAction()->trigger();
        // The version stays empty if the timer found no modal dialog, so this tells a missing box
        // from a wrong text.
        ASSERT_FALSE(version.isEmpty()) << "no modal box";
        EXPECT_EQ(version, "1.7.0_ Final");
        EXPECT_EQ(hat, month == 12) << "month " << month;
        EXPECT_TRUE(shown.isNull()) << "the box is destroyed when it returns";
    }
    // The source is process-wide and would otherwise stay in place for the tests that follow.
    setDateTimeSource(nullptr);
    EXPECT_EQ(window.aboutAction()->text(), "About Ovidex...");
    EXPECT_TRUE(window.aboutAction()->isEnabled());
    // Waits while the window still exists, since it is destroyed at the end of this scope.
    QThreadPool::globalInstance()->waitForDone();  // the window's hardware detection
}

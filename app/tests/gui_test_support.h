// Helpers of the widget tests: mouse and wheel input delivered as the window
// system delivers it, and pictures kept beside the build for a person to look at.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QOpenGLWindow>
#include <QStringList>
#include <QWheelEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <initializer_list>

#include "wait_for.h"

namespace gui {

inline void mouse(QWidget* target, QEvent::Type type, QPoint pos, Qt::MouseButton button,
                  Qt::MouseButtons held, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QMouseEvent event(type, pos, target->mapToGlobal(pos), button, held, modifiers);
    QApplication::sendEvent(target, &event);
}

inline void press(QWidget* target, QPoint pos, Qt::MouseButton button = Qt::LeftButton) {
    mouse(target, QEvent::MouseButtonPress, pos, button, button);
}

inline void release(QWidget* target, QPoint pos, Qt::MouseButton button = Qt::LeftButton) {
    mouse(target, QEvent::MouseButtonRelease, pos, button, Qt::NoButton);
}

inline void move(QWidget* target, QPoint pos, Qt::MouseButtons held = Qt::NoButton) {
    mouse(target, QEvent::MouseMove, pos, Qt::NoButton, held);
}

inline void doubleClick(QWidget* target, QPoint pos) {
    press(target, pos);
    release(target, pos);
    mouse(target, QEvent::MouseButtonDblClick, pos, Qt::LeftButton, Qt::LeftButton);
    release(target, pos);
}

// Press, move there in steps with the button held, release.
inline void drag(QWidget* target, QPoint from, QPoint to, Qt::MouseButton button = Qt::LeftButton) {
    press(target, from, button);
    constexpr int kSteps = 4;
    for (int i = 1; i <= kSteps; ++i) move(target, from + (to - from) * i / kSteps, button);
    release(target, to, button);
}

inline void wheel(QWidget* target, QPoint pos, int angleDelta, Qt::KeyboardModifiers modifiers) {
    QWheelEvent event(pos, target->mapToGlobal(pos), QPoint(), QPoint(0, angleDelta),
                      Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

// A widget of a form by its object name.
template <typename T>
T* child(QWidget& form, const char* name) {
    T* found = form.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// The failures a main window's status bar shows while their causes stand,
// whole (newest first, joined by " | "); empty when none stands. Read from
// the label as a person sees it: shown in the window (its status bar shown),
// with the text or, cut to its width, the start of it and an ellipsis; its
// tooltip has the whole. A label that is hidden or shows anything else gives
// a text saying so, in which none of the messages can be found.
inline QString standingMessages(QWidget& window) {
    const QLabel* label = child<QLabel>(window, "standingMessageLabel");
    if (!label) return "(no standing label)";
    const QString whole = label->toolTip(), shown = label->text();
    if (!label->isVisibleTo(&window)) return whole.isEmpty() ? QString() : "(the standing label is hidden)";
    const QChar ellipsis(0x2026);
    const bool cut = shown.size() > 1 && shown.endsWith(ellipsis) && whole.startsWith(shown.chopped(1));
    if (whole.isEmpty() || (shown != whole && !cut)) return "(the standing label shows other than its tooltip)";
    return whole;
}

// What the program adds to the comms library's failure to reach the board server.
constexpr const char* kNoBoardServer =
    "No board server answers on port 4012: start the board server (qzr_hsrv in the folder that QZR_SERVICE_PATH or "
    "/etc/nalvora/qzr/service_path names; scripts/run.sh starts the simulated board's).";

// A combo box's entries, in order.
inline QStringList entriesOf(const QComboBox* box) {
    QStringList entries;
    for (int i = 0; i < box->count(); ++i) entries << box->itemText(i);
    return entries;
}

// The text of a form's button, label or group box, by object name.
struct Text {
    const char* name;
    const char* text;
};

inline void expectTexts(QWidget& form, std::initializer_list<Text> texts) {
    for (const Text& t : texts) {
        QWidget* w = form.findChild<QWidget*>(t.name);
        ASSERT_NE(w, nullptr) << t.name;
        QString text;
        if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
        else if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
        else if (auto* g = qobject_cast<QGroupBox*>(w)) text = g->title();
        EXPECT_EQ(text.toStdString(), t.text) << t.name;
    }
}

// Shows a top-level widget and waits until the window system has it on screen.
inline void showAndWait(QWidget* widget) {
    widget->show();
    for (int i = 0; i < 200 && !widget->isVisible(); ++i) QApplication::processEvents();
    QApplication::processEvents();
}

// Waits until the OpenGL window has drawn and shown `pictures` more pictures;
// false after the hang limit (a live one's, where they come with frames).
inline bool waitForPictures(QOpenGLWindow* window, int pictures, int hangMs = OvidexTesting::kHangMs) {
    int swapped = 0;
    const QMetaObject::Connection counting =
        QObject::connect(window, &QOpenGLWindow::frameSwapped, [&swapped] { ++swapped; });
    const bool shown = OvidexTesting::waitFor([&] { return swapped >= pictures; }, hangMs);
    QObject::disconnect(counting);
    return shown;
}

// The widget as it looks now, without serving events first, kept as
// <build>/artifacts/gui/<name>.png.
inline QImage grabNowAndKeep(QWidget* widget, const QString& name) {
    const QImage picture = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QString dir =
        qEnvironmentVariable("QZR_TEST_BINARY_DIR", QCoreApplication::applicationDirPath()) +
        "/artifacts/gui";
    QDir().mkpath(dir);
    EXPECT_TRUE(picture.save(dir + "/" + name + ".png")) << dir.toStdString();
    return picture;
}

// The widget as it looks on screen once pending events are served.
inline QImage grabAndKeep(QWidget* widget, const QString& name) {
    QApplication::processEvents();
    return grabNowAndKeep(widget, name);
}

}  // namespace gui

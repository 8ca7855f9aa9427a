// Keys typed on a window, and clicks on it, as the window system delivers
// them, for tests that drive shortcuts and windows that dialogs block.
#pragma once

#include <QGuiApplication>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include "wait_for.h"

namespace gui {

// Types the key (with its modifiers) on the window once it has the focus
// (asked for when another window has it): press and release are delivered at
// once. QTest's click handles events between a modifier's press and the
// key's, where focus changes still on their way from the window system (a
// popup's keyboard grab and its end) may take the focus to another window for
// a moment, and the shortcut goes unmatched. False when the window never got
// the focus.
inline bool typeKey(QWindow* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    if (QGuiApplication::focusWindow() != window) window->requestActivate();
    if (!OvidexTesting::waitFor([&] { return QGuiApplication::focusWindow() == window; })) return false;
    const QString text = QTest::keyToAscii(key) ? QString(QChar(QTest::keyToAscii(key))) : QString();
    qt_handleKeyEvent(window, QEvent::KeyPress, key, modifiers, text);
    qt_handleKeyEvent(window, QEvent::KeyRelease, key, modifiers, text);
    return true;
}

// A left click on the widget as the window system delivers it to the
// widget's window: a window that a modal dialog blocks does not take it.
inline void clickThroughTheWindowSystem(QWidget* widget) {
    QWidget* window = widget->window();
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      widget->mapTo(window, widget->rect().center()));
}

}  // namespace gui

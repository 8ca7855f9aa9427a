// The window system's request to close a window (its close button), read from
// a native event: Qt drops it for a window that a modal dialog blocks, and a
// window that must close all the same takes it from its nativeEvent.
#pragma once

#include <QByteArray>

// True for the X11 client message WM_PROTOCOLS / WM_DELETE_WINDOW (with the
// atoms of the display that Qt's xcb platform uses); false for every other
// event and platform.
bool isWindowCloseRequest(const QByteArray& eventType, void* message);

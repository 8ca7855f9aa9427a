// The mouse position that the 3-D view's input update reads each step.
#pragma once

#include <QPoint>

// Screen coordinates of the mouse cursor.
QPoint cursorPosition();

// Replaces the cursor (tests move it by hand); nullptr restores the real one.
using CursorSource = QPoint (*)();
void setCursorSource(CursorSource source);

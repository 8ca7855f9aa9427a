// The causes of failures that the camera framework leaves on the device
// access library's error stack: its drivers' texts, and what its bring-up,
// calibration and processing could not do. The window clears the stack
// before a detection or a live start and shows the first text stacked after
// one: the cause, where the framework's results say only that it failed.
#pragma once

#include <QString>
#include <QStringList>

// The texts on the stack, oldest first, taken off it; none while the library
// is not loaded. A text whose board library code says that the board did not
// answer says so first ("the board could not be reached: <text>").
QStringList takeStackedErrors();

// Takes what earlier work left on the stack, into the log: it is not the
// cause of what comes next.
void clearStackedErrors();

// A failure's cause: the first text stacked, and whether the board library's
// code it came with says that the board did not answer.
struct StackedCause {
    QString text;
    bool unreached = false;
};
// Takes the stack; its oldest text is the cause (empty when none).
StackedCause takeStackedCause();

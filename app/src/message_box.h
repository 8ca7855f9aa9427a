// Modal message boxes of the program. Tests replace the box with a function
// that receives the text, so nothing waits for a click.
#pragma once

#include <QString>

#include <functional>

// Shows a modal box with the text and returns once it is closed.
void showModalMessage(const QString& text);

// nullptr restores the real box.
using ModalMessageSink = std::function<void(const QString& text)>;
void setModalMessageSink(ModalMessageSink sink);

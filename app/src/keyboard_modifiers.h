// The keyboard modifiers as the keyboard holds them now, not as the last input
// event reported them: the start-up's Shift reset and the view animations'
// Alt and Control read them this way.
#pragma once

#include <Qt>

Qt::KeyboardModifiers queryKeyboardModifiers();

// Replaces the keyboard (tests hold modifiers by hand); nullptr restores the
// real one.
using KeyboardModifiersSource = Qt::KeyboardModifiers (*)();
void setKeyboardModifiersSource(KeyboardModifiersSource source);

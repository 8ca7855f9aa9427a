/*
 * Reads the modifiers through one replaceable function pointer, atomic so that it can be swapped
 * while another thread reads.
 */
#include "keyboard_modifiers.h"

#include <QGuiApplication>

#include <atomic>

namespace {

Qt::KeyboardModifiers realModifiers() { return QGuiApplication::queryKeyboardModifiers(); }

std::atomic<KeyboardModifiersSource> modifiersSource{&realModifiers};

}  // namespace

Qt::KeyboardModifiers queryKeyboardModifiers() { return modifiersSource.load(std::memory_order_relaxed)(); }

void setKeyboardModifiersSource(KeyboardModifiersSource source) {
    // Null never gets stored, so the query calls the pointer unchecked.
    modifiersSource.store(source ? source : &realModifiers);
}

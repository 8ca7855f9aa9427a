/*
 * Serves the mouse position through a replaceable function pointer that is never null, so reads
 * call it unchecked.
 */
#include "cursor_position.h"

#include <QCursor>

#include <atomic>

namespace {

QPoint realCursor() { return QCursor::pos(); }

std::atomic<CursorSource> cursorSource{&realCursor};

}  // namespace

QPoint cursorPosition() { return cursorSource.load(std::memory_order_relaxed)(); }

void setCursorSource(CursorSource source) { cursorSource.store(source ? source : &realCursor); }

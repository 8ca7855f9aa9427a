// The end of the process without the window's close. When the connection to
// the X server is lost (a logout, a crashed desktop, a dropped remote
// session, the window system's kill of the window), Qt and Xlib end the
// process with exit(1): the exit handlers would then destroy the libraries'
// static objects while the capture's threads still use them, and the
// settings would never be saved. The program's own exit finishes first what
// a close finishes.
#pragma once

#include <functional>

// Sets the work to finish when the process ends without the close, for as
// long as it lives (the window's lifetime).
class WorkBeforeExit {
public:
    explicit WorkBeforeExit(std::function<void()> work);
    ~WorkBeforeExit();
    WorkBeforeExit(const WorkBeforeExit&) = delete;
    WorkBeforeExit& operator=(const WorkBeforeExit&) = delete;
};

// The program's exit, before anything of the library's exit: runs the work
// set, once. A call from within that work returns at once (the exit goes
// on); one from another thread meanwhile never returns, as the process ends
// with the first.
void finishBeforeExit(int status);

// The end of the process without the window's close. When the connection to
// the X server is lost (a logout, a crashed desktop, a dropped remote
// session, the window system's kill of the window), Qt and Xlib end the
// process with exit(1): the exit handlers would then destroy the libraries'
// static objects while the capture's threads still use them, and the
// settings would never be saved. The program's own exit finishes first what
// a close finishes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Sets the work to finish when the process ends without the close, for as
// long as it lives (the window's lifetime). The work runs on the thread that
// sets it (the GUI thread, which may read widgets): an exit on another thread
// hands the end over to it, through its event loop or its own exit, and
// waits. The tasks on the global pool end after the work (see
// waitForGlobalPoolTasks). All of it ends within the bound, or the process
// ends without the rest of it. The work never waits for a thread that waits
// in exit (see waitsInExit): that one never returns.
class WorkBeforeExit {
public:
    WorkBeforeExit(std::function<void()> work, std::chrono::milliseconds bound);
    ~WorkBeforeExit();
    WorkBeforeExit(const WorkBeforeExit&) = delete;
    WorkBeforeExit& operator=(const WorkBeforeExit&) = delete;
};

// The program's exit (the one the libraries call): the work set, once, then
// the library's exit with the first caller's status, on the work's thread.
// Every other thread that calls it meanwhile waits there until the process
// has ended. A call from within the work returns to the library's exit at
// once. In a process that did not set the work (a forked child) only the
// library's exit runs.
[[noreturn]] void endProcess(int status);

// The thread called exit and waits there until the process has ended: any
// thread, at any moment (a library's exit on the board's thread during the
// stop, on a pool thread idle or in a task). Whatever the end waits for, it
// never waits for such a thread.
bool waitsInExit(std::thread::id thread);

// SIGINT, SIGTERM and SIGHUP (Ctrl-C in a terminal, a system shutting down,
// a closed terminal) close the program as its window's close button does:
// the stream stopped, the recording's last frame finished, the settings saved.
// A second request while that runs ends the program at once: every file the
// program writes takes its name only once complete.
//
// One event is one request. An event often reaches the program twice: once
// directly, and once through the process that started it (the run command,
// or an interactive shell), which passes its own signal on. Requests are
// told apart by their signal's number and by whether the starter sent it:
// only a second signal of the same number from the same side is a second
// request. A logout's SIGTERM and SIGHUP, or a SIGTERM both to the program
// and to the run command, close it once; a second Ctrl-C on the run
// command, or a second SIGTERM to the program, ends it at once.
#pragma once

class QWidget;

// The program's first moment, before the libraries it was linked with are
// initialised: the termination signals are blocked until the program takes
// them, so that one sent while the process is being set up waits for it.
// Nothing but system calls: it runs before the C++ run-time is set up.
void holdTerminationSignalsFromTheStart();

// At main's first line, before the program starts any thread: from then on
// a thread of its own takes the termination signals, blocked in every other
// thread, so that no handler runs for them, neither ours nor one a library
// puts in (the OpenCL compiler puts in its own, to remove its temporary
// files, and undoes an ignored signal). A signal that the program was started
// with ignored (nohup, a background command of a script) stays ignored.
// Until the window is being made, the first one ends the program at once
// with status 0: nothing has been started or changed that a close would
// finish or save. A write to a pipe or terminal that has gone fails (EPIPE)
// instead of ending the program, so that losing them never costs the close.
void takeTerminationSignals();

// Just before the window is made: from now on a termination signal waits
// for the window, and closes it once its event loop runs.
void keepTerminationSignalsForTheWindow();

// From now on a termination signal closes the window, on its thread, from
// whichever event loop runs there (a progress dialog's too).
void closeOnTerminationSignals(QWidget* window);

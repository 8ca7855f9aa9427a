// SIGINT, SIGTERM and SIGHUP (Ctrl-C in a terminal, a system shutting down,
// a closed terminal) close the program as its window's close button does:
// the stream stopped, the recording's last frame finished, the settings saved.
//
// A session's end sends SIGTERM and SIGHUP, often several of each, from
// several senders (the service manager, the system's hang-up of a terminal,
// a shell that passes its own on), in any order: however many, from
// whichever sender, they are the one close. Only a second SIGINT (a second
// Ctrl-C in the program's terminal, or on the run command, which passes
// Ctrl-C on as SIGINT) ends the program at once, after a line in the log:
// every file it writes takes its name only once complete. No rule depends
// on the sender.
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

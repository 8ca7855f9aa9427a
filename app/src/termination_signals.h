// SIGINT, SIGTERM and SIGHUP (Ctrl-C in a terminal, a system shutting down,
// a closed terminal) close the program as its window's close button does:
// the stream stopped, the recording's last frame finished, the settings saved.
// A second one while that runs ends the program at once: every file the
// program writes takes its name only once complete.
#pragma once

class QWidget;

// From now on a termination signal closes the window, on its thread, from
// whichever event loop runs there (a progress dialog's too). A signal that
// the program was started with ignored (nohup, a background command of a
// script) stays ignored.
void closeOnTerminationSignals(QWidget* window);

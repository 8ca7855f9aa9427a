// The end of the process, after main: the libraries' own exit handlers.
#pragma once

// At the program's first moment. AddressSanitizer builds check for leaks
// once everything made since has gone (main's objects, and the objects the
// libraries made for them and destroy at exit: Qt's D-Bus connection, which
// its accessibility support opens), but before the exit handlers of the
// libraries loaded before main. Qt's thread-local key whose destructor
// releases an ending thread's data goes among them: a thread of Qt's that
// ended just before (the D-Bus connection's, at exit) and reaches its own
// end only after that key has gone keeps its data for good, and the default
// check, which runs after every exit handler, would report it as leaked.
void checkLeaksBeforeLibraryTeardown();

// An exit from within main's run (a library's exit: Qt's when the X
// connection is lost): the check at once, the only one, while what main
// would have destroyed on its return is still reachable from its stack and
// the libraries' static objects still hold what they made for it. The font
// configuration, which the application's teardown would release, goes
// first: it links the parts of its patterns by offsets, which the check does
// not follow, so that they would be reported as leaked.
void checkLeaksNow();

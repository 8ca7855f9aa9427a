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

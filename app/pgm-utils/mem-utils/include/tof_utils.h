#pragma once

#include <exception>

// Logs an exception derived from std::exception as ERROR
// `Caught exception "<what>"`; an exception of any other type is rethrown to
// the caller. A null pointer does nothing.
void logCaughtException(std::exception_ptr exception);

// Tasks on the application's global thread pool.
#pragma once

#include <functional>

// Starts the task on QThreadPool::globalInstance(). The hand-over is also
// ordered through a standard mutex: Qt's pool hands tasks over under futexes
// that ThreadSanitizer cannot see, so without it everything the caller wrote
// before starting the task would look like a race to the task.
void startOnGlobalPool(std::function<void()> task);

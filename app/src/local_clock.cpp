/*
 * Gives the local time from a replaceable function or the system clock.
 */
#include "local_clock.h"

#include <atomic>

namespace {
std::atomic<DateTimeSource> source{nullptr};
}

QDateTime localDateTime() {
    // One load, so the pointer tested is the one called.
    const DateTimeSource clock = source.load();
    return clock ? clock() : QDateTime::currentDateTime();
}

void setDateTimeSource(DateTimeSource clock) { source.store(clock); }

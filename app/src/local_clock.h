// The local date and time of the program: dated snapshot names read it.
#pragma once

#include <QDateTime>

QDateTime localDateTime();

// Replaces the clock (tests name snapshots at a time they choose); nullptr
// restores the system clock.
using DateTimeSource = QDateTime (*)();
void setDateTimeSource(DateTimeSource source);

// The millisecond tick of the program: frame time stamps, display pacing,
// capture-rate windows and playback all read it.
#pragma once

#include <cstdint>

// Milliseconds of the monotonic clock.
uint64_t tickCount64();

// Replaces the clock (tests pace frames with a clock they step by hand);
// nullptr restores the monotonic clock.
using TickSource = uint64_t (*)();
void setTickSource(TickSource source);

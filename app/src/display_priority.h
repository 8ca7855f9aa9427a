// Where the processor is short, the display gives way first: the threads that
// only show frames (the capture thread's display step, the scene's pool
// tasks, the OpenGL rasterizer's threads) run below the camera's threads and
// the processing, which keep the sensor's rate. Lowering a thread's priority
// needs no privilege, so this holds for every user.
#pragma once

#include <sys/types.h>

// The nice value of the display's threads.
constexpr int kDisplayNice = 5;

// Lowers the calling thread to the display's priority (once per thread).
void lowerToDisplayPriority();

// Lowers the rasterizer threads of the OpenGL driver (Mesa's software
// rasterizer names them "llvmpipe-<n>") that carry their name by now: each
// takes it when it first runs.
void lowerRasterizerThreads();

// The nice value of a thread of this process, or 0 when it cannot be read.
int niceOf(pid_t thread);

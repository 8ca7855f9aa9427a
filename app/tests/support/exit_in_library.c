/* Preloaded into the program: calls exit(0) on a thread of Qt's global pool,
   as a library on that thread would, once the file that QZR_EXIT_TRIGGER
   names exists. QZR_EXIT_IN says in which task: "tile", a scene tile's
   (at its clip, QRect's intersection), or "write", a recording's (at the
   rename that publishes a frame's file). Nothing happens elsewhere. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int exitHere(const char* task) {
    const char* in = getenv("QZR_EXIT_IN");
    const char* trigger = getenv("QZR_EXIT_TRIGGER");
    if (!in || strcmp(in, task) != 0 || !trigger || access(trigger, F_OK) != 0) return 0;
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    return strcmp(name, "Thread (pooled)") == 0;
}

typedef struct {
    int x1, y1, x2, y2;
} Rect;

Rect _ZNK5QRectanERKS_(const Rect* self, const Rect* other) {
    if (exitHere("tile")) exit(0);
    Rect (*next)(const Rect*, const Rect*) = (Rect(*)(const Rect*, const Rect*))dlsym(RTLD_NEXT, "_ZNK5QRectanERKS_");
    return next(self, other);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    if (exitHere("write")) exit(0);
    int (*next)(int, const char*, int, const char*, unsigned int) =
        (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    return next(fromDir, from, toDir, to, flags);
}

#include "library_teardown.h"

#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QZR_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QZR_LEAK_CHECK 1
#endif

#ifdef QZR_LEAK_CHECK
#include <fontconfig/fontconfig.h>
#include <sanitizer/lsan_interface.h>
#endif

void checkLeaksNow() {
#ifdef QZR_LEAK_CHECK
    FcConfigDestroy(FcConfigGetCurrent());
    __lsan_do_leak_check();
#endif
}

void checkLeaksBeforeLibraryTeardown() {
#ifdef QZR_LEAK_CHECK
    // Exit handlers run in the reverse order of their registration: this one
    // after those registered later, before those registered earlier. The
    // check made here is the only one (none at the very end).
    std::atexit([] { __lsan_do_leak_check(); });
#endif
}

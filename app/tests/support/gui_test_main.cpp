// Main of the program's GUI test programs: a fresh settings store per process
// (settings_home.h) and a QApplication. Without a platform chosen, Qt's
// "minimal" one: widgets work, nothing is drawn, and no platform thread or
// leftover screen trips the sanitizers (offscreen leaks its screen; xcb runs an event thread of its own).
// A test that checks pictures sets QT_QPA_PLATFORM=xcb in its environment and
// draws on the test command's Xvfb display.
#include <QApplication>
#include <QLoggingCategory>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <string>
#include <vector>

#include "library_teardown.h"
#include "settings_home.h"

namespace {

// Mesa unloads its OpenGL driver when the X display closes at exit, and with
// it the pointers to what the driver still holds: LeakSanitizer would report
// that memory as leaked. Keeping the loaded drivers until the process ends
// keeps it reachable.
void keepOpenGLDriversLoaded() {
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            const std::string path = info->dlpi_name ? info->dlpi_name : "";
            const std::string suffix = "_dri.so";
            if (path.find("/dri/") != std::string::npos && path.size() > suffix.size() &&
                path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
                static_cast<std::vector<std::string>*>(out)->push_back(path);
            return 0;
        },
        &drivers);
    for (const std::string& driver : drivers) dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

int main(int argc, char** argv) {
    checkLeaksBeforeLibraryTeardown();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "minimal");
    QApplication app(argc, argv);
    // Xvfb runs no window manager, so focus requests for windows not yet
    // mapped are refused; the X server's complaints about that are noise.
    QLoggingCategory::setFilterRules("qt.qpa.xcb.warning=false");
    // The model read the user's settings before main: it starts over from an
    // empty store of this process.
    FreshSettingsHome settingsHome;
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    keepOpenGLDriversLoaded();
    return result;
}

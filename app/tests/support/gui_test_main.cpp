// Main of the program's GUI test programs: a fresh settings store per process
// (settings_home.h) and a QApplication. Without a platform chosen, Qt's
// "minimal" one: widgets work, nothing is drawn, and no platform thread or
// leftover screen trips the sanitizers (offscreen leaks its screen; xcb runs an event thread of its own).
// A test that checks pictures sets QT_QPA_PLATFORM=xcb in its environment and
// draws on the test command's Xvfb display.
#include <QApplication>
#include <QLoggingCategory>
#include <gtest/gtest.h>

#include "settings_home.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "minimal");
    QApplication app(argc, argv);
    // Xvfb runs no window manager, so focus requests for windows not yet
    // mapped are refused; the X server's complaints about that are noise.
    QLoggingCategory::setFilterRules("qt.qpa.xcb.warning=false");
    // The model read the user's settings before main: it starts over from an
    // empty store of this process.
    FreshSettingsHome settingsHome;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

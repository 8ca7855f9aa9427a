// Main of the program's GUI test programs: a fresh settings store per process
// (the model has already loaded the user's during static initialisation) and
// a QApplication. Without a platform chosen, Qt's "minimal" one: widgets
// work, nothing is drawn, and no platform thread or leftover screen trips the
// sanitizers (offscreen leaks its screen; xcb runs an event thread of its own).
// A test that checks pictures sets QT_QPA_PLATFORM=xcb in its environment and
// draws on the test command's Xvfb display.
#include <QApplication>
#include <gtest/gtest.h>

#include "../settings_home.h"

int main(int argc, char** argv) {
    FreshSettingsHome configHome;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "minimal");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

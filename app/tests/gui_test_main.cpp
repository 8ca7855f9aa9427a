// Entry of the widget test programs: one application, an empty settings store.
#include <QApplication>
#include <QLoggingCategory>

#include <gtest/gtest.h>

#include "settings_home.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    // Without a window manager, focus requests for windows not yet mapped are
    // refused; the X server's complaints about it are noise here.
    QLoggingCategory::setFilterRules("qt.qpa.xcb.warning=false");
    FreshSettingsHome home;
    return RUN_ALL_TESTS();
}

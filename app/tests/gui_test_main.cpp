// Entry of the widget test programs: one application, an empty settings store.
#include <QApplication>

#include <gtest/gtest.h>

#include "settings_home.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    FreshSettingsHome home;
    return RUN_ALL_TESTS();
}

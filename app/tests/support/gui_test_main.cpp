// Main of the program's GUI test programs: a fresh settings store per process
// and a QApplication. Without a platform chosen, Qt's "minimal" one: widgets
// work, nothing is drawn (the offscreen one leaves its screen behind at exit,
// which LeakSanitizer reports).
#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QTemporaryDir configHome;
    qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "minimal");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

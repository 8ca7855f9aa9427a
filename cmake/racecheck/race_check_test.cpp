// Qt's threads under the race checker, in the environment every test gets.
// Each keeps a glib main context, whose memory glib's slice allocator takes
// in pages that pass from thread to thread under glib's own locks, which the
// checker cannot see: a page freed by another thread than the one that took
// it, as threads end, is reported as a race in glib. The tests get plain
// malloc and free from glib instead; without that, this test fails every time
// and the tests of the program's thread pool now and then.
#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

TEST(RaceCheck, QtThreadsEndingOneRoundAfterAnotherReportNoRace) {
    int argc = 1;
    char name[] = "race_check_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    int ran = 0;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::unique_ptr<QThread>> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back(QThread::create([] {}));
            threads.back()->start();
        }
        for (const auto& thread : threads) ran += thread->wait() ? 1 : 0;
    }
    // A report ends the process (halt_on_error) or fails it at exit.
    EXPECT_EQ(ran, 160);
}

}  // namespace

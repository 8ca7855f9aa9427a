// Files that are not regular ones, put where the program reads or writes a
// file: a FIFO (opening it blocks until another end opens), a folder, and a
// link to /dev/zero (endless zeros). And a watch for a call that would hang on
// such a file: the test's verdict does not hang with it.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

namespace OvidexTesting {

enum class NotRegular { Fifo, Folder, LinkToZero };

inline const char* nameOf(NotRegular kind) {
    switch (kind) {
        case NotRegular::Fifo: return "FIFO";
        case NotRegular::Folder: return "folder";
        case NotRegular::LinkToZero: return "link to /dev/zero";
    }
    return "";
}

constexpr NotRegular kNotRegular[] = {NotRegular::Fifo, NotRegular::Folder, NotRegular::LinkToZero};

// Replaces whatever is at the path (a file) by the kind; its folder is made.
inline bool putNotRegular(const QString& path, NotRegular kind) {
    QDir().mkpath(QFileInfo(path).path());
    QFile::remove(path);
    const QByteArray local = QFile::encodeName(path);
    switch (kind) {
        case NotRegular::Fifo: return ::mkfifo(local.constData(), 0600) == 0;
        case NotRegular::Folder: return QDir().mkpath(path);
        case NotRegular::LinkToZero: return ::symlink("/dev/zero", local.constData()) == 0;
    }
    return false;
}

// Whether the path still is what putNotRegular made (nothing replaced it).
inline bool stillNotRegular(const QString& path, NotRegular kind) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
    switch (kind) {
        case NotRegular::Fifo: return S_ISFIFO(info.st_mode);
        case NotRegular::Folder: return S_ISDIR(info.st_mode);
        case NotRegular::LinkToZero: return S_ISLNK(info.st_mode);
    }
    return false;
}

// Runs the call in this thread. Should it still run after the deadline (which
// only catches a hang: the call is expected back at once), a watch opens the
// other end of each FIFO given, freeing a call blocked on one, and the call
// counts as hung.
inline ::testing::AssertionResult returnsWithoutHanging(const std::function<void()>& call,
                                                        const std::vector<QString>& fifos,
                                                        std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::signal(SIGPIPE, SIG_IGN);  // a writer freed by a reader that leaves again
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false, hung = false;
    std::thread watch([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (ended.wait_for(lock, deadline, [&] { return done; })) return;
        hung = true;
        while (!done) {
            lock.unlock();
            for (const QString& fifo : fifos) {
                const QByteArray path = QFile::encodeName(fifo);
                for (int flags : {O_WRONLY | O_NONBLOCK, O_RDONLY | O_NONBLOCK}) {
                    const int fd = ::open(path.constData(), flags);
                    if (fd >= 0) ::close(fd);
                }
            }
            lock.lock();
            ended.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
        }
    });
    call();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    ended.notify_all();
    watch.join();
    if (hung) return ::testing::AssertionFailure() << "the call hung until its FIFO was opened";
    return ::testing::AssertionSuccess();
}

}  // namespace OvidexTesting

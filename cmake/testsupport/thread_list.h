// The threads of the test process as the system lists them: name and nice
// value, for tests of how threads are named and ranked.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace threadlist {

struct Thread {
    pid_t id = 0;
    std::string name;
    int nice = 0;
};

inline int niceOf(pid_t id) {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(id));
    return errno == 0 ? nice : 0;
}

// The threads whose name starts with prefix.
inline std::vector<Thread> named(const std::string& prefix) {
    std::vector<Thread> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        Thread t;
        t.id = pid_t(std::stol(task.path().filename().string()));
        std::getline(std::ifstream(task.path() / "comm"), t.name);
        if (t.name.rfind(prefix, 0) != 0) continue;
        t.nice = niceOf(t.id);
        out.push_back(t);
    }
    return out;
}

// The threads of this process that have not begun to end. A joined thread
// can stay listed until the kernel has reaped it, and a count taken then
// would wait for one thread too many: one that is ending has PF_EXITING
// (0x4) in its flags, the ninth field of its stat, set before its join
// returns.
inline int running() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");  // tid (name) state ppid pgrp session tty tpgid flags ...
        std::string text;
        std::getline(stat, text);
        const size_t nameEnd = text.rfind(')');
        if (nameEnd == std::string::npos) continue;  // gone meanwhile
        std::istringstream rest(text.substr(nameEnd + 1));
        std::string state;
        long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
        unsigned long flags = 0;
        if (rest >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags && !(flags & 0x4)) ++n;
    }
    return n;
}

// Whether this process may raise a thread's priority to the given nice
// value (root, CAP_SYS_NICE or a nice limit that allows it), tried on a
// thread of its own.
inline bool mayRaiseTo(int nice) {
    bool allowed = false;
    std::thread([&] { allowed = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0; }).join();
    return allowed;
}

}  // namespace threadlist

// Finding a program that a test's command started, by its parent in /proc.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace OvidexTesting {

// The child of `parent` whose name (as /proc gives it) is `name`, or 0. One
// that has ended and was not yet waited for counts only when `endedToo`.
inline pid_t childNamed(pid_t parent, const std::string& name, bool endedToo) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;  // not a process
        std::ifstream file(entry.path() / "stat");  // pid (name) state ppid ...
        std::ostringstream text;
        text << file.rdbuf();  // a process gone meanwhile reads as nothing
        const std::string stat = text.str();
        const size_t nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos || stat.find("(" + name + ")") == std::string::npos) continue;
        std::istringstream rest(stat.substr(nameEnd + 1));
        char state = 0;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent && (endedToo || state != 'Z'))
            return pid_t(std::atoi(pid.c_str()));
    }
    return 0;
}

}  // namespace OvidexTesting

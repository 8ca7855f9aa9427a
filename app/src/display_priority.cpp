/*
 * Raises the nice value of display threads to kDisplayNice: the calling thread once, and the
 * rasterizer's threads found by name under /proc/self/task. A thread already at that value or
 * above is left alone, so scans can be repeated.
 */
#include "display_priority.h"

#include <glog/logging.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace {

void lower(pid_t thread) {
    if (niceOf(thread) >= kDisplayNice) return;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), kDisplayNice) == 0) return;
    const int err = errno;
    static std::once_flag logged;
    std::call_once(logged, [err] { LOG(ERROR) << "Failed to lower the display's priority: " << std::strerror(err); });
}

}  // namespace

int niceOf(pid_t thread) {
    // -1 is also a valid nice value, so only errno, cleared first, reveals a failure.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    return errno == 0 ? nice : 0;
}

void lowerToDisplayPriority() {
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    lower(gettid());
}

void lowerRasterizerThreads() {
    try {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            // The directory's name is the thread id, with which setpriority on Linux changes that
            // one thread.
            if (name.rfind("llvmpipe-", 0) == 0) lower(pid_t(std::stol(task.path().filename().string())));
        }
    } catch (const std::exception& e) {
        LOG(ERROR) << "Cannot list the rasterizer's threads: " << e.what();
    }
}

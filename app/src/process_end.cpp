#include "process_end.h"

#include <glog/logging.h>

#include <unistd.h>

#include <mutex>
#include <thread>
#include <utility>

namespace {

std::mutex g_lock;  // guards what follows
std::function<void()> g_work;
std::thread::id g_finishing;  // the thread that runs the work, once it runs

}  // namespace

WorkBeforeExit::WorkBeforeExit(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_work = std::move(work);
}

WorkBeforeExit::~WorkBeforeExit() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_work = nullptr;
}

void finishBeforeExit(int status) {
    std::function<void()> work;
    {
        std::unique_lock<std::mutex> lock(g_lock);
        if (g_finishing == std::this_thread::get_id()) return;
        if (g_finishing != std::thread::id()) {
            lock.unlock();
            for (;;) pause();
        }
        g_finishing = std::this_thread::get_id();
        work = std::exchange(g_work, nullptr);
    }
    if (!work) return;
    LOG(ERROR) << "Ending with status " << status << " without the window's close: the capture is stopped "
               << "and the settings saved first";
    work();
}

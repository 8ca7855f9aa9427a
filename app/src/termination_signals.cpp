#include "termination_signals.h"

#include <QSocketNotifier>
#include <QWidget>
#include <glog/logging.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

// As the program was started; written at its first moment, before any thread.
bool g_held = false;
sigset_t g_ignored;
sigset_t g_maskAtStart;
struct sigaction g_pipeAtStart {};

std::mutex g_lock;  // guards what follows
int g_requests = 0;  // termination signals taken so far
std::string g_firstInterrupt;  // the sender of the first SIGINT taken, once there is one
int g_wake[2] = {-1, -1};  // the pipe that hands a signal to the window, once it is being made

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kTerminationSignals) sigaddset(&set, signal);
    return set;
}

[[noreturn]] void takeDefaultAction(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);  // not reached: the default action of all three ends the process
}

// For the log only: no rule depends on who sent a signal.
std::string sender(const siginfo_t& info) {
    if (info.si_code != SI_USER && info.si_code != SI_QUEUE) return "the system";
    std::string name;
    std::ifstream("/proc/" + std::to_string(info.si_pid) + "/comm") >> name;
    return "process " + std::to_string(info.si_pid) + (name.empty() ? "" : " (" + name + ")");
}

// Under g_lock.
void take(int signal, const siginfo_t& info) {
    const std::string from = sender(info);
    const std::string said = std::to_string(signal) + " (" + strsignal(signal) + ") from " + from;
    // Only a second Ctrl-C ends the program at once: a session's end (a
    // logout, a closed terminal, a stopped service) sends SIGTERM and SIGHUP,
    // as many as it has senders, but never SIGINT.
    if (signal == SIGINT && !g_firstInterrupt.empty()) {
        LOG(ERROR) << "Ending at once on signal " << said << ": a second Ctrl-C (the first from " << g_firstInterrupt
                   << ") while the close runs";
        google::FlushLogFiles(google::GLOG_INFO);
        takeDefaultAction(signal);
    }
    if (signal == SIGINT) g_firstInterrupt = from;
    if (g_wake[1] < 0) {
        LOG(ERROR) << "Ending on signal " << said << " before the window";
        google::FlushLogFiles(google::GLOG_INFO);
        std::fflush(nullptr);
        _exit(0);
    }
    if (g_requests++ > 0) {
        LOG(ERROR) << "Signal " << said << ": the close already asked for goes on";
        return;
    }
    LOG(ERROR) << "Closing on signal " << said;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = write(g_wake[1], &number, 1);
}

void takeSignals(sigset_t set) {
    for (;;) {
        siginfo_t info {};
        const int signal = sigwaitinfo(&set, &info);
        // An ignored one comes here only when a library has put a handler in
        // place of the ignore.
        if (signal <= 0 || sigismember(&g_ignored, signal)) continue;
        std::lock_guard<std::mutex> lock(g_lock);
        take(signal, info);
    }
}

// A process forked from the program (a library's helper) gets the signals
// as the program got them.
void restoreInChild() {
    sigaction(SIGPIPE, &g_pipeAtStart, nullptr);
    pthread_sigmask(SIG_SETMASK, &g_maskAtStart, nullptr);
}

}  // namespace

void holdTerminationSignalsFromTheStart() {
    if (g_held) return;
    g_held = true;
    const sigset_t set = terminationSignals();
    sigemptyset(&g_ignored);
    for (int signal : kTerminationSignals) {
        struct sigaction atStart {};
        if (sigaction(signal, nullptr, &atStart) == 0 && atStart.sa_handler == SIG_IGN) sigaddset(&g_ignored, signal);
    }
    // Every thread started from now on inherits the mask.
    pthread_sigmask(SIG_BLOCK, &set, &g_maskAtStart);
}

void takeTerminationSignals() {
    holdTerminationSignalsFromTheStart();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &g_pipeAtStart);
    pthread_atfork(nullptr, nullptr, restoreInChild);
    // One sent before (while the process was set up, or while the program's
    // parent had them blocked) ends the program here, before anything has
    // been started.
    const sigset_t set = terminationSignals();
    const timespec now{};
    siginfo_t info {};
    for (int signal; (signal = sigtimedwait(&set, &info, &now)) > 0;) {
        if (sigismember(&g_ignored, signal)) continue;
        std::lock_guard<std::mutex> lock(g_lock);
        take(signal, info);
    }
    std::thread(takeSignals, set).detach();
}

void keepTerminationSignalsForTheWindow() {
    std::lock_guard<std::mutex> lock(g_lock);
    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        LOG(ERROR) << "Termination signals end the program without closing it: " << std::strerror(errno);
        g_wake[0] = g_wake[1] = -1;
    }
}

void closeOnTerminationSignals(QWidget* window) {
    const int read = g_wake[0];  // this thread's own
    if (read < 0) return;
    // A signal taken since the window began to be made is in the pipe already.
    auto* notifier = new QSocketNotifier(read, QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window, notifier, read] {
        unsigned char number = 0;
        if (::read(read, &number, 1) != 1) return;
        notifier->setEnabled(false);  // one close; further requests never get here
        window->close();
    });
}

#include "termination_signals.h"

#include <QSocketNotifier>
#include <QWidget>
#include <glog/logging.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What the handler touches: async-signal-safe.
static_assert(std::atomic<int>::is_always_lock_free);
int g_wakeWrite = -1;            // the self-pipe's end that the handler writes the signal to
pid_t g_owner = 0;               // the process that reads the pipe
std::atomic<int> g_received{0};  // termination signals so far

void onTerminationSignal(int signal) {
    const int saved = errno;
    // A second signal, or one in a child forked from the program (which
    // inherits the handler but reads no pipe): the default action, at once.
    if (g_received.fetch_add(1) > 0 || getpid() != g_owner) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        raise(signal);  // taken once this handler returns
    } else {
        const unsigned char number = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t written = write(g_wakeWrite, &number, 1);
    }
    errno = saved;
}

}  // namespace

void closeOnTerminationSignals(QWidget* window) {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        LOG(ERROR) << "Termination signals end the program without closing it: " << std::strerror(errno);
        return;
    }
    g_wakeWrite = wake[1];
    g_owner = getpid();
    auto* notifier = new QSocketNotifier(wake[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window, notifier, read = wake[0]] {
        unsigned char number = 0;
        if (::read(read, &number, 1) != 1) return;
        notifier->setEnabled(false);  // one close; a second signal never gets here
        LOG(ERROR) << "Closing on signal " << int(number) << " (" << strsignal(number) << ")";
        window->close();
    });

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kTerminationSignals) sigaddset(&action.sa_mask, signal);
    for (int signal : kTerminationSignals) {
        struct sigaction before {};
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

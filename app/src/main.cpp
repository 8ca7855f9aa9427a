// The program Ovidex: command line, logging, the Qt application, the settings
// reset with Shift held, and the main window until it closes (or a
// termination signal closes it, or the process ends without the close).
//
// Before main runs, static initialisation has registered the camera pipeline,
// built the application model with the user's settings (through the scene's
// vertex array, sized from the model's resolution) and the framework's tables.
#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QThreadPool>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guimodel.h"
#include "guiwindow.h"
#include "keyboard_modifiers.h"
#include "library_teardown.h"
#include "process_end.h"
#include "recording_files.h"
#include "regular_file.h"
#include "termination_signals.h"

namespace {

const char* const kLogFolder = "./logs";

// Points a standard stream at a file in the log folder, emptied, and held for
// as long as the program runs. When the file cannot be made, something else
// than a regular file has its name (a FIFO would hold the start), or another
// running program holds it (a second start from the same folder, which would
// empty what the first one writes), the stream stays where it was, and says so there.
void redirect(FILE* stream, int fd, const char* name) {
    const QByteArray path = QByteArray(kLogFolder) + "/" + name;
    int file = -1;
    std::string why;
    if (fileio::RewriteRegularFile(path.toStdString(), file, why, /*hold=*/true) != fileio::FileWrite::kOpened) {
        LOG(ERROR) << "Cannot redirect to " << path.constData() << ": " << why;
        return;
    }
    std::fflush(stream);
    if (dup2(file, fd) < 0) LOG(ERROR) << "Cannot redirect to " << path.constData() << ": " << std::strerror(errno);
    close(file);
}

// Mesa's software rasterizer, the OpenCL runtime and Qt's global thread pool
// each start a thread per processor of the machine, whatever the program may
// run on: more threads than the work needs only add wake-ups (Qt's image
// conversions wake every pool thread for microseconds of work each). The pool
// gets the processors the program may use. The kernel chain gets up to four:
// back to back on 8 processors, four gave the best rate, eight less than four
// (each wake-up costs more than its share). The rasterizer gets up to four,
// as each picture waits for the slowest of them (none on a single processor:
// the GUI thread draws). A value in the environment is left as it is.
void limitLibraryThreads() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? std::max(CPU_COUNT(&allowed), 1) : 1;
    setenv("LP_NUM_THREADS", std::to_string(cpus > 1 ? std::min(cpus, 4) : 0).c_str(), 0);
    setenv("POCL_MAX_PTHREAD_COUNT", std::to_string(std::min(cpus, 4)).c_str(), 0);
    QThreadPool::globalInstance()->setMaxThreadCount(cpus);
}

// Blocks of a megabyte or more (the images of the 2-D views, frames beyond
// what the frame memory keeps) come from their own mappings and go back when
// freed. By default the C library moves that threshold up to the largest
// block freed, and the streaming process's heaps then grow with free memory
// for as long as it runs.
void keepLargeBlocksOutOfTheHeaps() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

// The longest an end without the close may take: the board client's wait for
// an answer (QZR_COMMS_TIMEOUT_MS, else 10 s), which a board that has stopped
// answering costs the stop once, and a margin for the rest of the stop and
// the recording's last frames.
std::chrono::milliseconds endWithoutCloseBound() {
    long wait = 10000;
    if (const char* set = std::getenv("QZR_COMMS_TIMEOUT_MS")) {
        char* end = nullptr;
        const long value = std::strtol(set, &end, 10);
        if (*set && end && *end == 0 && value > 0 && value <= INT_MAX / 1000) wait = value;
    }
    return std::chrono::milliseconds(wait + 10000);
}

// The program's first code: the system runs it before the initialisers of
// the libraries, and of the program's own static objects.
void atTheFirstMoment(int, char**, char**) { holdTerminationSignalsFromTheStart(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const kAtTheFirstMoment)(int, char**, char**) = atTheFirstMoment;

}  // namespace

// Every exit of the process but main's return (the build exports this one
// for the libraries to call): Qt's and Xlib's when the X connection is lost
// first finish what the window's close would have finished, then the
// library's exit runs its handlers (after the leak check of a sanitizer
// build).
extern "C" [[noreturn]] void exit(int status) noexcept { endProcess(status); }

int main(int argc, char** argv) {
    checkLeaksBeforeLibraryTeardown();
    takeTerminationSignals();
    keepLargeBlocksOutOfTheHeaps();
    limitLibraryThreads();
    gflags::ParseCommandLineFlags(&argc, &argv, true);

    if (QDir().exists(kLogFolder)) {
        // File logging wins, whatever the environment asked for.
        FLAGS_logtostderr = false;
        // Every severity lands in the INFO log; the others get no file of their own.
        google::SetLogDestination(google::GLOG_INFO, (QByteArray(kLogFolder) + "/ovidex").constData());
        google::SetLogDestination(google::GLOG_WARNING, "");
        google::SetLogDestination(google::GLOG_ERROR, "");
        google::SetLogDestination(google::GLOG_FATAL, "");
        // Its link to the latest log is named now, before the library knows the program's name.
        google::SetLogSymlink(google::GLOG_INFO, "ovidex");
        google::InitGoogleLogging(argv[0]);
        std::printf("Logging of all traces started in directory %s", kLogFolder);
        redirect(stdout, STDOUT_FILENO, "log_stdout.txt");
        redirect(stderr, STDERR_FILENO, "log_stderr.txt");
    } else {
        google::InitGoogleLogging(argv[0]);
    }
    GuiModel::logEarlySettingsMessages();

    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "1");

    QApplication app(argc, argv);
    if (queryKeyboardModifiers() & Qt::ShiftModifier) GuiModel::instance()->resetSettings();
    removeStaleTemporaries({GuiModel::instance()->recordingDir.load(), GuiModel::instance()->snapshotDir.load()});
    QApplication::setStyle("fusion");
    QCoreApplication::setAttribute(Qt::AA_DisableWindowContextHelpButton);

    keepTerminationSignalsForTheWindow();
    GuiWindow window;
    closeOnTerminationSignals(&window);
    const WorkBeforeExit withoutClose([&window] { window.finishWithoutClose(); }, endWithoutCloseBound());
    window.show();
    return app.exec();
}

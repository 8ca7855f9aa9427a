// The built program as a person starts it: in a working folder and a
// settings folder of its own, on the test's private X display, closed through
// its window as the window system closes it. The log folder and what goes
// into it, the command-line flags, and the settings reset with Shift held
// (pressed on the display's keyboard through the X test extension).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link_kinds.h"
#include "x_display.h"

extern char** environ;

namespace fs = std::filesystem;
using Display = OvidexTesting::XDisplay;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// How a run starts besides its folder and arguments.
struct Start {
    std::string outputs;          // a second run at once in the same folder names its output files apart
    bool outputsToAPipe = false;  // standard output and error into one pipe, which the test reads
    int blocked = 0;              // a signal blocked at start: sent at once, it waits for the program's first moment
    std::string preload;          // a library preloaded into the program
};

// One run of the program in a folder of its own.
class Program {
public:
    Program(const fs::path& home, std::vector<std::string> args, Start start = {})
        : home_(home), outputs_(start.outputs) {
        const std::string& outputs = start.outputs;
        fs::create_directories(home / "work");
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        }
        env["XDG_CONFIG_HOME"] = (home / "config").string();
        env["QZR_SHARED_DIR"] = (home / "shared").string() + "/";
        env["GLOG_log_dir"] = (home / "glog").string();  // without ./logs the library's own files go here
        env["QT_QPA_PLATFORM"] = "xcb";
        env["QT_XCB_GL_INTEGRATION"] = "none";  // the 3-D view stays empty: no OpenGL driver in the process
        env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
        env.erase("QZR_SERVICE_PATH");  // no board server
        if (!start.preload.empty()) {
            env["LD_PRELOAD"] = start.preload;
            // Under AddressSanitizer, whose run-time would otherwise have to come first.
            env["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
        }
        // A kernel cache of the run's own, fresh: no run takes kernels from the
        // user's cache or another run's, and the empty temporary file that the
        // OpenCL runtime leaves there at every start goes with the test's folder.
        std::string kernelCache = (home / "kernel-cache-XXXXXX").string();
        EXPECT_NE(mkdtemp(kernelCache.data()), nullptr) << kernelCache << ": " << std::strerror(errno);
        env["POCL_CACHE_DIR"] = kernelCache_ = kernelCache;
        fs::create_directories(home / "glog");
        std::vector<std::string> entries;
        for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
        std::vector<char*> envp, argv;
        for (std::string& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), QZR_DIST_DIR "/Ovidex");
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addchdir_np(&files, (home / "work").c_str());
        int output[2] = {-1, -1};
        if (start.outputsToAPipe && pipe2(output, O_CLOEXEC) == 0) {
            fcntl(output[0], F_SETFL, O_NONBLOCK);
            posix_spawn_file_actions_adddup2(&files, output[1], STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&files, output[1], STDERR_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, (home / (outputs + "stdout.txt")).c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_addopen(&files, STDERR_FILENO, (home / (outputs + "stderr.txt")).c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (start.blocked) {
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, start.blocked);
            posix_spawnattr_setsigmask(&attributes, &blocked);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        }
        spawned_ = posix_spawn(&pid_, argv[0], &files, &attributes, argv.data(), envp.data()) == 0;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&files);
        if (output[1] >= 0) close(output[1]);
        output_ = output[0];
    }
    ~Program() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        loseOutputs();
    }

    // The program's window once it is on screen, or 0 when the program ended
    // first or did not open it within a minute.
    xcb_window_t window(Display& display) {
        for (int i = 0; i < 1200 && spawned_; ++i) {
            if (xcb_window_t w = display.windowOf(pid_)) return w;
            if (exitedNow()) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }
    // Exit status, or -1 when it has not ended in time.
    int exitCode(int seconds = 60) {
        for (int i = 0; i < seconds * 20; ++i) {
            if (exitedNow()) return status_;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    pid_t pid() const { return pid_; }
    const fs::path& kernelCache() const { return kernelCache_; }
    std::string out() const { return readFile(home_ / (outputs_ + "stdout.txt")); }
    // Standard error, or what has come through the pipe so far.
    std::string err() {
        if (output_ < 0) return readFile(home_ / (outputs_ + "stderr.txt"));
        char block[4096];
        for (ssize_t n; (n = read(output_, block, sizeof block)) > 0;) piped_.append(block, size_t(n));
        return piped_;
    }
    // The pipe's reader goes, as a `| tee` ended by the same Ctrl-C does.
    void loseOutputs() {
        if (output_ >= 0) close(output_);
        output_ = -1;
    }

private:
    bool exitedNow() {
        if (exited_) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    fs::path home_;
    fs::path kernelCache_;
    std::string outputs_;
    int output_ = -1;  // the pipe's reading end
    std::string piped_;
    pid_t pid_ = -1;
    bool spawned_ = false, exited_ = false;
    int status_ = -1;
};

class ProgramStart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display.usable()) << "no X display (run under scripts/with-xvfb.sh)";
        char pattern[] = "/tmp/ovidex_start_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home = pattern;
    }
    void TearDown() override { fs::remove_all(home); }

    // Starts, waits for the window, closes it: the exit code.
    int runToClose(Program& program, const std::function<void(xcb_window_t)>& whileOpen = nullptr) {
        const xcb_window_t window = program.window(display);
        EXPECT_NE(window, 0u) << "no window; standard error:\n" << program.err();
        if (!window) return -1;
        if (whileOpen) whileOpen(window);
        display.close(window);
        return program.exitCode();
    }
    void writeSettings(const std::string& text) {
        fs::create_directories(home / "config/Nalvora");
        std::ofstream(home / "config/Nalvora/Ovidex.conf") << text;
    }
    std::string settings() { return readFile(home / "config/Nalvora/Ovidex.conf"); }

    Display display;
    fs::path home;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The signals that the process has a handler in place for (bit signal - 1);
// none when it has gone.
uint64_t caughtSignals(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

// The empty file that the OpenCL runtime makes in its kernel cache when it
// first lists its devices, and has its compiler remove on a signal: only the
// compiler's handler removes it, a close leaves it there.
bool holdsTheRuntimesTemporaryFile(const fs::path& kernelCache) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(kernelCache, error))
        if (entry.path().filename().string().rfind("tempfile_", 0) == 0) return true;
    return false;
}

}  // namespace

TEST_F(ProgramStart, WithALogFolderEverythingGoesThereAndEachStartTruncates) {
    const fs::path logs = home / "work/logs";
    fs::create_directories(logs);
    std::ofstream(logs / "log_stdout.txt") << "an earlier run's output\n";
    std::ofstream(logs / "log_stderr.txt") << "an earlier run's errors\n";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // The environment asks for logging to standard error: the folder wins.
        Program program(home, {"--logtostderr=true"});
        ASSERT_EQ(runToClose(program), 0) << program.err();
        EXPECT_EQ(program.out(), "Logging of all traces started in directory ./logs");
        EXPECT_EQ(program.err(), "") << "standard error went to the folder";
        EXPECT_FALSE(has(readFile(logs / "log_stdout.txt"), "earlier run"));
        EXPECT_FALSE(has(readFile(logs / "log_stderr.txt"), "earlier run"));
        // Qt's own complaints land in the redirected standard error.
        std::ofstream(logs / "log_stdout.txt", std::ios::app) << "an earlier run's output\n";
        std::ofstream(logs / "log_stderr.txt", std::ios::app) << "an earlier run's errors\n";
    }
    // One log file per start under the base name, every severity in it: the
    // detection found no camera (there is no board here).
    std::vector<fs::path> logFiles;
    for (const auto& entry : fs::directory_iterator(logs))
        if (entry.path().filename().string().rfind("ovidex", 0) == 0 && !entry.is_symlink())
            logFiles.push_back(entry.path());
    ASSERT_EQ(logFiles.size(), 2u);
    EXPECT_TRUE(fs::is_symlink(logs / "ovidex.INFO")) << "the latest log";
    for (const fs::path& file : logFiles) EXPECT_TRUE(has(readFile(file), "Failed to initialize")) << file;
    EXPECT_TRUE(fs::is_empty(home / "glog"));
}

// A second start from the same folder while the first program runs (a second
// double-click): what the first one wrote into its redirect files stays, the
// second leaves them to it and says so on its own standard error.
TEST_F(ProgramStart, ASecondStartLeavesTheRedirectFilesOfTheRunningOneAlone) {
    const fs::path logs = home / "work/logs";
    fs::create_directories(logs);
    Program first(home, {});
    const xcb_window_t window = first.window(display);
    ASSERT_NE(window, 0u) << first.err();
    // What the first one wrote: its detection's errors (it goes on writing
    // there), and output, which nothing of it writes here.
    const std::string detected = "Failed to initialize";
    // The deadline only ends a hang: a sanitizer build on a loaded machine is slow.
    const auto hang = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!has(readFile(logs / "log_stderr.txt"), detected) && std::chrono::steady_clock::now() < hang)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string err = readFile(logs / "log_stderr.txt");
    ASSERT_TRUE(has(err, detected)) << err;
    std::ofstream(logs / "log_stdout.txt", std::ios::app) << "the first one's output\n";
    const std::string out = readFile(logs / "log_stdout.txt");

    Start apart;  // its own output files
    apart.outputs = "second-";
    Program second(home, {}, apart);
    ASSERT_EQ(runToClose(second), 0) << second.err();
    for (const char* name : {"log_stdout.txt", "log_stderr.txt"})
        EXPECT_TRUE(has(second.err(), std::string("Cannot redirect to ./logs/") + name +
                                          ": held by another running program: it is left alone"))
            << second.err();
    EXPECT_EQ(readFile(logs / "log_stdout.txt").substr(0, out.size()), out);
    EXPECT_EQ(readFile(logs / "log_stderr.txt").substr(0, err.size()), err);

    display.close(window);
    EXPECT_EQ(first.exitCode(), 0) << first.err();
}

TEST_F(ProgramStart, WithoutALogFolderNothingIsMadeForIt) {
    Program program(home, {});
    ASSERT_EQ(runToClose(program), 0) << program.err();
    EXPECT_FALSE(fs::exists(home / "work/logs"));
    EXPECT_FALSE(has(program.out(), "Logging of all traces"));
    // The logging library's defaults: errors on standard error, files in its own folder.
    EXPECT_TRUE(has(program.err(), "Failed to initialize")) << program.err();
    EXPECT_FALSE(fs::is_empty(home / "glog"));
}

TEST_F(ProgramStart, OnlyTheFlagsOfTheFlagAndLoggingLibrariesAreTakenOut) {
    // Flags of both libraries, then the rest for Qt: the window takes the name.
    Program program(home, {"--v=1", "--stderrthreshold=0", "--", "-name", "ovidex-under-test"});
    ASSERT_EQ(runToClose(program, [&](xcb_window_t window) {
                  EXPECT_EQ(display.instanceName(window), "ovidex-under-test");
              }),
              0)
        << program.err();
    // A flag that neither library knows is the flag library's error.
    Program unknown(home, {"--no-such-flag"});
    EXPECT_EQ(unknown.exitCode(), 1);
    EXPECT_TRUE(has(unknown.err(), "no-such-flag")) << unknown.err();
}

TEST_F(ProgramStart, ShiftHeldAtStartResetsTheSettingsWhichAreSavedAtClose) {
    const std::string mine = "[rec]\nsnapshotBasename=mine\n\n[ui]\nselectedProfile=1\ndisplayFpsLimit=25\n";
    for (bool shift : {false, true}) {
        SCOPED_TRACE(shift ? "Shift held" : "no Shift");
        writeSettings(mine);
        display.key(Display::kShiftL, shift);
        Program program(home, {});
        ASSERT_EQ(runToClose(program, [&](xcb_window_t) { display.key(Display::kShiftL, false); }), 0) << program.err();
        const std::string saved = settings();
        EXPECT_EQ(has(saved, "selectedProfile=3"), shift) << saved;
        EXPECT_EQ(has(saved, "selectedProfile=1"), !shift) << saved;
        EXPECT_EQ(has(saved, "displayFpsLimit=60"), shift) << saved;
        EXPECT_EQ(has(saved, "snapshotBasename=snapshot"), shift) << saved;
        EXPECT_EQ(has(saved, "snapshotBasename=mine"), !shift) << saved;
    }
}

// A termination signal to the program closes it as its window's close button
// does: it ends with status 0, its settings saved whole. A signal it was
// started with ignored (SIGINT, by a background command of a script) stays
// ignored: sent twice, it would end the program at once; SIGTERM after it
// closes it.
// Each comes once the hardware detection has ended: it has started the
// OpenCL runtime, which put in its compiler's handlers for all three, the
// ignored one too, when it first listed its devices. They are checked to be
// in place: a handler that could run for the signal is what the program must
// keep it from, and without one the case proves nothing. One that ran and
// then handed the signal on to the program's own would close it as well: the
// file it removes tells. Output into a pipe whose reader has gone (a `| tee`
// ended by the same Ctrl-C) costs nothing of it.
TEST_F(ProgramStart, ATerminationSignalClosesTheProgramAsItsWindowsCloseDoes) {
    const struct {
        int signal;
        bool ignoredAtStart;
        bool outputsLost;
    } cases[] = {{SIGINT, false, false}, {SIGTERM, false, false}, {SIGHUP, false, false}, {SIGINT, true, false},
                 {SIGINT, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.ignoredAtStart ? ", ignored at start" : "") +
                     (c.outputsLost ? ", output into a pipe whose reader has gone" : ""));
        writeSettings("[ui]\ndisplayFpsLimit=25\n");
        // Inherited by what this process starts (ignored or not, whatever this one was started with).
        struct sigaction atStart {}, before {};
        atStart.sa_handler = c.ignoredAtStart ? SIG_IGN : SIG_DFL;
        sigaction(c.signal, &atStart, &before);
        Start start;
        start.outputsToAPipe = c.outputsLost;
        Program program(home, {}, start);
        sigaction(c.signal, &before, nullptr);
        ASSERT_NE(program.window(display), 0u) << program.err();
        // The deadline only ends a hang: a sanitizer build on a loaded machine is slow.
        const auto hang = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!has(program.err(), "Failed to initialize") && std::chrono::steady_clock::now() < hang)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(has(program.err(), "Failed to initialize")) << program.err();
        std::vector<int> sent = {c.signal};
        if (c.ignoredAtStart) sent = {c.signal, c.signal, SIGTERM};
        // The runtime listed its devices on a thread that the detection waited for.
        const uint64_t caught = caughtSignals(program.pid());
        for (int signal : sent)
            ASSERT_TRUE((caught >> (signal - 1)) & 1)
                << "the OpenCL compiler's handler for " << strsignal(signal)
                << " is not in place (SigCgt " << std::hex << caught << "): this case cannot tell whether the "
                << "program keeps the signal from it";
        if (c.outputsLost) program.loseOutputs();
        for (int signal : sent) ASSERT_EQ(kill(program.pid(), signal), 0);
        EXPECT_EQ(program.exitCode(), 0) << program.err();
        EXPECT_TRUE(holdsTheRuntimesTemporaryFile(program.kernelCache()))
            << "the OpenCL compiler's handler ran: the temporary file it removes on a signal is gone from "
            << program.kernelCache();
        const std::string saved = settings();
        EXPECT_TRUE(has(saved, "displayFpsLimit=25")) << saved;
        EXPECT_TRUE(has(saved, "exposureValue=0.35")) << "not saved:\n" << saved;
    }
}

// While the About box is up (opened from the window's menu bar with the
// pointer), a termination signal or the window system's close of the window
// ends the program as its close button does: status 0, the settings saved,
// the box gone with it.
TEST_F(ProgramStart, ASignalOrACloseWhileTheAboutBoxIsUpEndsTheProgram) {
    const struct {
        const char* name;
        std::function<void(Program&, xcb_window_t)> close;
    } ways[] = {
        {"SIGTERM", [](Program& program, xcb_window_t) { ASSERT_EQ(kill(program.pid(), SIGTERM), 0); }},
        {"the window system's close", [&](Program&, xcb_window_t window) { display.close(window); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        writeSettings("[ui]\ndisplayFpsLimit=25\n");
        Program program(home, {});
        const xcb_window_t window = program.window(display);
        ASSERT_NE(window, 0u) << program.err();
        // The About entry is the menu bar's only one, at the window's top right.
        const Display::Area area = display.areaOf(window);
        display.click(area.x + area.width - 20, area.y + 8);
        xcb_window_t box = 0;
        for (int i = 0; i < 1200 && !box; ++i) {
            box = display.windowOf(program.pid(), "About");
            if (!box) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_NE(box, 0u) << "no About box; standard error:\n" << program.err();
        way.close(program, window);
        EXPECT_EQ(program.exitCode(), 0) << program.err();
        const std::string saved = settings();
        EXPECT_TRUE(has(saved, "displayFpsLimit=25")) << saved;
        EXPECT_TRUE(has(saved, "exposureValue=0.35")) << "not saved:\n" << saved;
    }
}

// A termination signal at the program's first moment ends it at once with
// status 0, before anything is started or written: no log, no window, the
// settings as they were. The signal is there when the program begins: sent
// while it starts with the signal blocked, or while the libraries it was
// linked with are initialised, before its own code runs.
TEST_F(ProgramStart, ATerminationSignalAtTheFirstMomentEndsTheProgramBeforeAnythingStarts) {
    const fs::path logs = home / "work/logs";
    fs::create_directories(logs);
    const std::string mine = "[ui]\ndisplayFpsLimit=25\n";
    writeSettings(mine);
    Start blocked, preloaded;
    blocked.blocked = SIGTERM;
    preloaded.preload = QZR_SIGNAL_AT_LOAD;  // its initialiser sends SIGTERM
    for (const auto& [what, start] : {std::pair<const char*, Start>{"blocked at start", blocked},
                                      {"sent by a library's initialiser", preloaded}}) {
        SCOPED_TRACE(what);
        Program program(home, {}, start);
        if (start.blocked) {
            ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
        }
        EXPECT_EQ(program.exitCode(), 0) << program.err();
        EXPECT_EQ(settings(), mine);
        EXPECT_TRUE(fs::is_empty(logs));
        EXPECT_EQ(program.out(), "");
    }
}

// The settings file a FIFO (it held the program before its window), the
// redirect files a FIFO and a folder: the window comes up with the defaults,
// standard error says why, and nothing is written over them.
TEST_F(ProgramStart, SettingsAndRedirectFilesThatAreNotRegularAreLeftAlone) {
    fs::create_directories(home / "config/Nalvora");
    const fs::path settingsFile = home / "config/Nalvora/Ovidex.conf";
    ASSERT_EQ(mkfifo(settingsFile.c_str(), 0600), 0);
    const fs::path logs = home / "work/logs";
    fs::create_directories(logs / "log_stderr.txt");
    ASSERT_EQ(mkfifo((logs / "log_stdout.txt").c_str(), 0600), 0);
    Program program(home, {});
    ASSERT_EQ(runToClose(program), 0) << program.err();
    const std::string err = program.err();
    EXPECT_TRUE(has(err, "Cannot read the settings from " + settingsFile.string() +
                             ": not a regular file: the defaults are used"))
        << err;
    EXPECT_TRUE(has(err, "Cannot redirect to ./logs/log_stdout.txt: not a regular file")) << err;
    EXPECT_TRUE(has(err, "Cannot redirect to ./logs/log_stderr.txt: Is a directory")) << err;
    EXPECT_TRUE(has(err, "Cannot save the settings to " + settingsFile.string() + ": not a regular file")) << err;
    // Said before logging was set up, and into the log once it is.
    const std::string log = readFile(logs / "ovidex.INFO");
    EXPECT_TRUE(has(log, "Cannot read the settings from " + settingsFile.string() +
                             ": not a regular file: the defaults are used"))
        << log;
    EXPECT_TRUE(fs::is_fifo(settingsFile));
    EXPECT_TRUE(fs::is_fifo(logs / "log_stdout.txt"));
    EXPECT_TRUE(fs::is_directory(logs / "log_stderr.txt"));
}

// The redirect files and the settings file as links to files of the user's:
// the program starts and closes as usual, standard error and the log say why
// they were not written, and what the links point to stays byte for byte
// (or is not made).
TEST_F(ProgramStart, NothingIsWrittenThroughALink) {
    const fs::path logs = home / "work/logs";
    const fs::path settingsFile = home / "config/Nalvora/Ovidex.conf";
    const std::vector<fs::path> links = {logs / "log_stdout.txt", logs / "log_stderr.txt", settingsFile};
    for (const OvidexTesting::LinkKind& c : OvidexTesting::kLinkKinds) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / "work");
        fs::remove_all(home / "config");
        fs::create_directories(logs);
        fs::create_directories(settingsFile.parent_path());
        std::vector<fs::path> targets;
        for (size_t i = 0; i < links.size(); ++i) {
            targets.push_back(home / ("theirs" + std::to_string(i)));
            fs::remove(targets.back());
            if (c.targetThere) std::ofstream(targets.back()) << "[ui]\nthe user's own file " << i << "\n";
            ASSERT_EQ(c.make(targets.back().c_str(), links[i].c_str()), 0);
        }
        std::vector<std::string> before;
        for (const fs::path& target : targets) before.push_back(readFile(target));

        Program program(home, {});
        ASSERT_EQ(runToClose(program), 0) << program.err();
        const std::string err = program.err();
        EXPECT_TRUE(has(err, std::string("Cannot redirect to ./logs/log_stdout.txt: ") + c.why)) << err;
        EXPECT_TRUE(has(err, std::string("Cannot redirect to ./logs/log_stderr.txt: ") + c.why)) << err;
        const std::string log = readFile(logs / "ovidex.INFO");
        EXPECT_TRUE(has(log, "Cannot save the settings to " + settingsFile.string() + ": " + c.why)) << log;
        for (size_t i = 0; i < targets.size(); ++i) {
            EXPECT_EQ(readFile(targets[i]), before[i]) << targets[i];
            EXPECT_EQ(fs::exists(targets[i]), c.targetThere) << targets[i];
        }
    }
}

// The suite end to end. The program's window with its own camera pipeline
// (registered during static initialisation), the real board libraries, the
// USB stand-in and the processing on PoCL, driven through its keyboard
// shortcuts on a private X display: against the simulated lab board (a board
// server of the test's own), once the board server has gone, and without one.
// And the run command without a display: the built program taken through its
// tour on an X screen of the command's own.
#include <gtest/gtest.h>

#define CL_TARGET_OPENCL_VERSION 300
#include <CL/cl.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProgressDialog>
#include <QScreen>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cameramirova.h"
#include "cframedata.h"
#include "child_process.h"
#include "cthreadcaptureMirova.h"
#include "fresh_start.h"
#include "global_pool.h"
#include "gui_test_support.h"
#include "guimodel.h"
#include "guiwindow.h"
#include "hang_guard.h"
#include "log_capture.h"
#include "message_box.h"
#include "opengldisplay.h"
#include "qzrsim_usb.h"
#include "sim_frame_ring.h"
#include "standin_kit.h"
#include "typed_keys.h"
#include "wait_for.h"
#include "window.h"
#include "x_display.h"

extern char** environ;

namespace fs = std::filesystem;
using OvidexTesting::childNamed;
using OvidexTesting::waitFor;

// The program live on the simulated board runs many times slower under a
// sanitizer on a loaded machine: a wait this long only ends a hang.
constexpr int kLiveHangMs = 5 * 60 * 1000;

namespace {

GuiModel& model() { return *GuiModel::instance(); }

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int timesSaid(const std::string& text, const std::string& part) {
    int times = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++times;
    return times;
}

// The calling thread's times so far, in milliseconds: running on a
// processor, and awake: running, or runnable and waiting for a processor
// (what a loaded machine takes from it), as against the time it slept.
struct ThreadTimes {
    qint64 running = 0, awake = 0;
};
ThreadTimes threadTimes() {
    std::ifstream stat("/proc/thread-self/schedstat");
    unsigned long long onCpu = 0, waiting = 0;
    if (!(stat >> onCpu >> waiting)) return {};
    return {qint64(onCpu / 1000000), qint64((onCpu + waiting) / 1000000)};
}

// The system calls a thread was seen in, sampled from another thread every
// few milliseconds: where a thread that should not have slept did.
class SyscallSampler {
public:
    explicit SyscallSampler(pid_t thread)
        : path_("/proc/self/task/" + std::to_string(thread) + "/syscall"), sampling_([this] { run(); }) {}
    SyscallSampler(const SyscallSampler&) = delete;
    SyscallSampler& operator=(const SyscallSampler&) = delete;
    ~SyscallSampler() {
        stop_ = true;
        sampling_.join();
    }
    // What was seen since the last call, the most frequent first: "futex 180, running 3".
    std::string take() {
        std::map<std::string, int> seen;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen.swap(seen_);
        }
        std::vector<std::pair<int, std::string>> order;
        for (const auto& [call, times] : seen) order.emplace_back(-times, call);
        std::sort(order.begin(), order.end());
        std::string said;
        for (const auto& [times, call] : order)
            said += (said.empty() ? "" : ", ") + call + " " + std::to_string(-times);
        return said.empty() ? "nothing" : said;
    }

private:
    void run() {
        static const std::map<std::string, std::string> names = {
            {"0", "read"},       {"1", "write"},        {"7", "poll"},        {"23", "select"},
            {"35", "nanosleep"}, {"46", "sendmsg"},     {"47", "recvmsg"},    {"202", "futex"},
            {"230", "clock_nanosleep"}, {"232", "epoll_wait"}, {"271", "ppoll"}, {"281", "epoll_pwait"}};
        while (!stop_) {
            std::ifstream syscall(path_);
            std::string call;
            if (syscall >> call) {
                const auto name = names.find(call);
                std::lock_guard<std::mutex> lock(mutex_);
                ++seen_[name == names.end() ? call : name->second];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    const std::string path_;
    std::mutex mutex_;
    std::map<std::string, int> seen_;
    std::atomic<bool> stop_{false};
    std::thread sampling_;
};

// Milliseconds the calling thread has run on a processor so far, to the
// nanosecond (its schedstat lags by what it ran since it was last switched).
double runningMs() {
    timespec running{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &running);
    return double(running.tv_sec) * 1e3 + double(running.tv_nsec) / 1e6;
}

// Starts a program with the test's environment and the given changes
// ("NAME=value" sets, "NAME" alone removes; a later one wins), its output in
// a file (or on the descriptor given), as the leader of a process group of
// its own (as a shell starts a command).
// On a terminal (a pseudo-terminal's name), it leads a session of its own
// instead, whose controlling terminal that becomes; in a folder, it runs there.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& changes, const fs::path& output,
            int outputFd = -1, const char* terminal = nullptr, const fs::path& folder = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (const std::string& change : changes) {
        const std::string name = change.substr(0, change.find('='));
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; }),
                  env.end());
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    std::vector<char*> envp, args;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (outputFd >= 0)
        posix_spawn_file_actions_adddup2(&files, outputFd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&files, folder.c_str());
    // Opened by the new session's leader, the terminal becomes its own.
    if (terminal) posix_spawn_file_actions_addopen(&files, STDIN_FILENO, terminal, O_RDWR, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, terminal ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &files, &attributes, args.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

// The exit status, or -1 when the process has not ended within the time.
int exitStatus(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// The test's children still running ("pid name"), except the one given.
// A test that is the subreaper of what it starts sees here whatever its
// commands left behind.
std::vector<std::string> childrenRunning(pid_t except) {
    std::vector<std::string> running;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = readFile(entry.path() / "stat");  // pid (name) state ppid ...
        const size_t nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos) continue;
        std::istringstream rest(stat.substr(nameEnd + 1));
        char state = 0;
        pid_t parent = 0;
        const pid_t pid = std::atoi(stat.c_str());
        if (rest >> state >> parent && parent == getpid() && state != 'Z' && pid != except)
            running.push_back(stat.substr(0, nameEnd + 1));
    }
    return running;
}

// The state letter of a process ('S', 'T', 'Z', ...), 0 once it is gone.
char processState(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");  // pid (name) state ...
    const size_t nameEnd = stat.rfind(')');
    return nameEnd == std::string::npos || nameEnd + 2 >= stat.size() ? 0 : stat[nameEnd + 2];
}

// Whether the signal was sent to the process and it has not taken it yet.
bool signalPending(pid_t pid, int signal) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            if (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) return true;
    return false;
}

bool somethingListensOnTheBoardPort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4012);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return connected;
}

// Bytes of requests that wait, unread, in the board server's connections (the
// kernel's receive queues of port 4012): requests that a frozen server has
// not answered.
size_t unreadByTheBoardServer() {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the column names
    size_t unread = 0;
    while (std::getline(tcp, line)) {
        // sl local_address rem_address st tx_queue:rx_queue ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
        // The listening socket's queue counts connections, not bytes.
        const bool server = local.size() > 5 && local.compare(local.size() - 5, 5, ":0FAC") == 0;
        if (!server || state == "0A" || queues.find(':') == std::string::npos) continue;
        unread += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return unread;
}

// The number that follows the first place of the label in the text, or -1.
long numberAfter(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return -1;
    const char* start = text.c_str() + at + label.size();
    char* end = nullptr;
    const long value = std::strtol(start, &end, 10);
    return end == start ? -1 : value;
}

// The points Debian's point-cloud reader finds in a PLY file, or -1.
long pointsReadBack(const fs::path& ply) {
    const std::string command = std::string(QZR_DEBIAN_PYTHON) +
                                " -c 'import sys, open3d; c = open3d.io.read_point_cloud(sys.argv[1]);"
                                " print(len(c.points) if c.has_colors() else -1)' '" +
                                ply.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char line[4096] = "";
    std::string text;
    while (fgets(line, sizeof line, pipe)) text += line;
    pclose(pipe);
    // Its last line: what the reader may have said comes before.
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return numberAfter(text.substr(text.rfind('\n') + 1), "");
}

// The vertex count a complete PLY file declares (all its rows written), or -1.
long completePlyVertices(const fs::path& ply) {
    const std::string text = readFile(ply);
    const long declared = numberAfter(text, "element vertex ");
    const size_t end = text.find("end_header\n");
    if (end == std::string::npos) return -1;
    const long rows = std::count(text.begin() + long(end), text.end(), '\n') - 1;
    return declared >= 0 && rows == declared ? rows : -1;
}

// The picture of a window: each area by where its widget sits in the window.
class WindowPicture {
public:
    WindowPicture(const QImage& image, QWidget& window) : image_(image), window_(window) {}

    QImage area(const char* name) const {
        QWidget* widget = gui::child<QWidget>(window_, name);
        return image_.copy(QRect(widget->mapTo(&window_, QPoint(0, 0)), widget->size()));
    }

    static int count(const QImage& image, const std::function<bool(QColor)>& test) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) n += test(image.pixelColor(x, y));
        return n;
    }
    static size_t distinctColours(const QImage& image) {
        std::set<QRgb> colours;
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y));
        return colours.size();
    }
    static bool red(QColor c) { return c.red() > 150 && c.green() < 80 && c.blue() < 80; }
    static bool blue(QColor c) { return c.blue() > 150 && c.red() < 80 && c.green() < 120; }
    // Bars thinner than a pixel are drawn pale.
    static bool coloured(QColor c) {
        return std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 30;
    }
    static bool background3D(QColor c) { return c.red() + c.green() + c.blue() < 30; }  // black by default

    // The 3-D view, the 2-D view and the histogram drawn, not background only.
    void expectViewsDrawn() const {
        const QImage cloud = area("OpenGLGUIDisplay");
        EXPECT_GT(count(cloud, [](QColor c) { return !background3D(c); }), cloud.width() * cloud.height() / 10)
            << "points in the 3-D view";
        EXPECT_GT(distinctColours(area("ambientView")), 20u) << "the 2-D view's image";
        EXPECT_GT(count(area("histogramChart"), coloured), 100) << "the histogram's coloured bars";
    }

private:
    QImage image_;
    QWidget& window_;
};

// One hash of the depth image of each frame the display was given, in order.
class ShownFrames {
public:
    explicit ShownFrames(CameraMirova* camera) {
        connection_ = QObject::connect(
            camera, &CameraMirova::FrameCompleted, camera,
            [this](const CFrameData* frame) {
                const std::string_view samples(reinterpret_cast<const char*>(frame->depth),
                                               size_t(frame->imageWidth) * size_t(frame->imageHeight) * 2);
                std::lock_guard<std::mutex> lock(mutex_);
                hashes_.push_back(std::hash<std::string_view>()(samples));
            },
            Qt::DirectConnection);
    }
    ~ShownFrames() { QObject::disconnect(connection_); }
    std::vector<size_t> hashes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return hashes_;
    }
    size_t count() const { return hashes().size(); }
    // A frame shown again after other ones: the source loops. Any frame, not
    // the first: a loaded machine's display skips frames, the first too.
    bool looped() const {
        std::vector<size_t> h = hashes();
        h.erase(std::unique(h.begin(), h.end()), h.end());
        std::sort(h.begin(), h.end());
        return std::adjacent_find(h.begin(), h.end()) != h.end();
    }

private:
    QMetaObject::Connection connection_;
    mutable std::mutex mutex_;
    std::vector<size_t> hashes_;
};

// The processing devices of PoCL as the window lists them: name-vendor.
QStringList poclDevices() {
    QStringList devices;
    cl_uint platforms = 0;
    clGetPlatformIDs(0, nullptr, &platforms);
    std::vector<cl_platform_id> ids(platforms);
    clGetPlatformIDs(platforms, ids.data(), nullptr);
    auto text = [](auto get) {
        char value[512] = "";
        get(value);
        return QString(value);
    };
    for (cl_platform_id platform : ids) {
        if (!text([&](char* v) { clGetPlatformInfo(platform, CL_PLATFORM_NAME, 512, v, nullptr); })
                 .contains("Portable Computing Language"))
            continue;
        cl_uint count = 0;
        clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &count);
        std::vector<cl_device_id> devices_(count);
        clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, count, devices_.data(), nullptr);
        for (cl_device_id d : devices_)
            devices << text([&](char* v) { clGetDeviceInfo(d, CL_DEVICE_NAME, 512, v, nullptr); }) + "-" +
                           text([&](char* v) { clGetDeviceInfo(d, CL_DEVICE_VENDOR, 512, v, nullptr); });
    }
    return devices;
}

constexpr const char* kProfiles[] = {"1F short range", "2F mid range",           "2F mid range high fps",
                                     "3F mid range",   "3F mid range high fps", "3F long range"};
// Not the default one: "2F mid range", 15 depth frames per second up to 4.5 m.
constexpr int kLiveProfile = 1;

// Copies the board settings at `from` to `to` with every Tx board's watchdog
// off (a limit of 0).
bool writeWithoutTxWatchdog(const QString& from, const fs::path& to) {
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly)) return false;
    QJsonObject root = QJsonDocument::fromJson(in.readAll()).object();
    QJsonArray boards = root["boards"].toArray();
    int txBoards = 0;
    for (QJsonValueRef board : boards) {
        QJsonObject b = board.toObject();
        QJsonArray devices = b["devices"].toArray();
        for (QJsonValueRef device : devices) {
            QJsonObject d = device.toObject();
            if (d["kind"].toString() != "tx") continue;
            QJsonObject safety = d["safety"].toObject();
            safety["watchdog_limit"] = 0;
            d["safety"] = safety;
            device = d;
            ++txBoards;
        }
        b["devices"] = devices;
        board = b;
    }
    root["boards"] = boards;
    QFile out(QString::fromStdString(to.string()));
    return txBoards > 0 && out.open(QIODevice::NewOnly) && out.write(QJsonDocument(root).toJson()) > 0;
}

// The program as a person starts it, in a working folder of its own that
// holds what the run-time folder gives it (the device access library, the
// register maps and calibration, the sample recording), with fresh settings.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(start_.isValid());
        for (const char* part : {"hexlink", "Resources"})
            fs::create_directory_symlink(fs::path(QZR_DIST_DIR) / part, part);
        fs::create_directories("Records");
        fs::copy(fs::path(QZR_DIST_DIR) / "Records/Rabbits", "Records/Rabbits");
        shared_ = getenv("QZR_SHARED_DIR");
        fs::create_directories(shared_);
        // The comms library never starts a board server of its own here.
        setenv("QZR_SERVICE_PATH", "", 1);
        setModalMessageSink([this](const QString& text) { boxes << text; });
        qApp->installEventFilter(&progress_);
    }
    void TearDown() override {
        if (window) window->close();
        window.reset();
        waitForGlobalPool();
        setModalMessageSink(nullptr);
        qApp->removeEventFilter(&progress_);
        stopBoardServer();
    }

    // The board of the run command: the sensor module with a Marlo Tx board,
    // and a scene from near (red) to far (blue) with the sensor's noise, so
    // that no two frames are alike. Its Tx watchdog is off: these tests are
    // not about it, and a loaded host may not run the program's kicks within
    // the watchdog's second, which leaves every later frame dark.
    static fs::path boardSettings() {
        const fs::path settings = fs::absolute("board.json");
        if (!fs::exists(settings)) {
            EXPECT_TRUE(writeWithoutTxWatchdog(QZR_SOURCE_DIR "/sim/settings/run.json", settings));
        }
        return settings;
    }
    void startBoardServer() {
        server_ = spawn({QZR_SERVICE_DIR "/qzr_hsrv"}, {"QZR_SIM_SETTINGS=" + boardSettings().string()},
                        fs::path(shared_) / "qzr_hsrv.log");
        ASSERT_GT(server_, 0);
        ASSERT_TRUE(waitFor([&] { return fs::exists(fs::path(shared_) / "qzr_hsrv.pid"); }, kLiveHangMs))
            << readFile(fs::path(shared_) / "qzr_hsrv.log");
    }
    void stopBoardServer() {
        if (server_ <= 0) return;
        // One that a failed check left stopped takes its SIGTERM only once it runs again.
        kill(server_, SIGCONT);
        standin::StopBoardServer(shared_);
        // Reaped there once gone; one that would not end is killed, never waited for unbounded.
        if (waitpid(server_, nullptr, WNOHANG) == 0) {
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
        server_ = -1;
    }

    void openWindow() {
        // The pointer away from where the window opens: under it, the 3-D
        // view's status tip would take the status bar whenever its window
        // appears, before or after detection's message.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        ASSERT_FALSE(QRect(0, 0, 1414, 917).contains(screen.bottomRight())) << "the screen is too small";
        QCursor::setPos(screen.bottomRight());
        window = std::make_unique<GuiWindow>();
        statusMessages = QStringList{status()};  // the detection starts with the window
        QObject::connect(window->statusBar(), &QStatusBar::messageChanged,
                         [this](const QString& text) { statusMessages << text; });
        window->move(0, 0);
        window->resize(1414, 917);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), OvidexTesting::kHangMs));
        ASSERT_TRUE(waitFor([&] { return !window->isDetecting(); }, kLiveHangMs)) << "the detection did not end";
    }
    // A key as typed on the window.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::ControlModifier) {
        // Shortcuts go to the active window only.
        EXPECT_TRUE(gui::typeKey(window->windowHandle(), key, modifiers)) << "the window is not active";
    }
    template <typename T>
    T* child(const char* name) {
        return gui::child<T>(*window, name);
    }
    QStringList entries(const char* box) { return gui::entriesOf(child<QComboBox>(box)); }
    QString status() { return window->statusBar()->currentMessage(); }
    // Whether the status bar said the text: a passing message, which a status
    // tip (the pointer over a widget) may have replaced since, or a failure
    // that stands.
    bool said(const QString& text) {
        return statusMessages.contains(text) || gui::standingMessages(*window).split(" | ").contains(text);
    }
    CameraMirova* camera() { return child<OpenGLDisplay>("OpenGLGUIDisplay")->glWindow()->cameraMirova(); }
    bool streaming() { return model().streaming.load(); }

    // Plays the source folder of Records and shows that it loops.
    void playsBackInALoop(const QString& source) {
        auto* box = child<QComboBox>("sourceComboBox");
        box->showPopup();  // the list is read from Records as the popup opens
        box->hidePopup();
        box->setCurrentText(source);
        ASSERT_EQ(box->currentText(), source);
        ShownFrames shown(camera());
        press(Qt::Key_B);
        ASSERT_TRUE(waitFor([&] { return streaming(); }, kLiveHangMs)) << boxes.join("\n").toStdString();
        EXPECT_TRUE(waitFor([&] { return shown.looped(); }, kLiveHangMs)) << shown.count() << " frames shown";
        press(Qt::Key_B);
        ASSERT_TRUE(waitFor([&] { return !streaming(); }, kLiveHangMs));
    }

    // The screen under the window: its 3-D view is a window of its own.
    QImage screenUnderTheWindow() {
        const QRect frame(window->mapToGlobal(QPoint(0, 0)), window->size());
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
            .toImage();
    }
    static void keep(const QImage& image, const QString& name) {
        const QString dir = qEnvironmentVariable("QZR_TEST_BINARY_DIR") + "/artifacts/gui";
        QDir().mkpath(dir);
        EXPECT_TRUE(image.save(dir + "/" + name));
    }

    // The labels of the progress dialogs shown.
    struct ProgressWatch : QObject {
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Show)
                if (auto* dialog = qobject_cast<QProgressDialog*>(watched)) labels << dialog->labelText();
            return false;
        }
        QStringList labels;
    };

    // What the built program's environment needs under the test's sanitizer.
    static std::vector<std::string> programUnderASanitizer() {
#if defined(__SANITIZE_ADDRESS__)
        // Mesa's software driver is unloaded when the program's display
        // closes, before the leak check runs; what it still holds then has
        // no module to name or suppress. Kept loaded, it stays reachable.
        const char* asan = getenv("ASAN_OPTIONS");
        return {"LD_PRELOAD=" QZR_MESA_SOFTWARE_DRIVER,
                std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
#else
        return {};
#endif
    }
    // The run command of a build (this one unless another is named): the
    // built program, not this process's window. Whatever it leaves behind
    // becomes this test's child. Its output goes to runOutput(), or to the
    // descriptor given.
    // With ownScreen, the command runs under scripts/with-xvfb.sh: its program
    // on an X screen of its own, which the test can end.
    pid_t startRunCommand(std::vector<std::string> changes, const fs::path& build = QZR_BUILD_DIR, int output = -1,
                          bool ownScreen = false) {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        const fs::path home = fs::current_path();
        fs::create_directories(home / "tmp");
        changes.insert(changes.begin(), {"QZR_SIM_SETTINGS=" + boardSettings().string(), "QZR_SERVICE_PATH",
                                         "LD_LIBRARY_PATH", "QZRSIM_USB_BOARD",
                                         "TMPDIR=" + (home / "tmp").string()});
        for (const std::string& change : programUnderASanitizer()) {
            // A preload of the test's own stays, after the sanitizer's.
            const auto own = std::find_if(changes.begin(), changes.end(), [](const std::string& c) {
                return c.rfind("LD_PRELOAD=", 0) == 0;
            });
            if (change.rfind("LD_PRELOAD=", 0) == 0 && own != changes.end()) {
                *own = change + ":" + own->substr(std::strlen("LD_PRELOAD="));
                continue;
            }
            changes.push_back(change);
        }
        std::vector<std::string> command = {QZR_SOURCE_DIR "/scripts/run-built.sh", build.string()};
        if (ownScreen) command.insert(command.begin(), QZR_SOURCE_DIR "/scripts/with-xvfb.sh");
        return spawn(command, changes, runOutput(), output);
    }
    // A build folder of the test's own in the folder, for the run command:
    // this build's board server, stand-ins and program in a run-time folder
    // of its own, whose recordings are the test's, and whose logs/ takes the
    // program's log and its standard output and error.
    static fs::path ownBuild(const fs::path& home) {
        const fs::path build = home / "build", dist = build / "dist";
        fs::create_directories(dist / "logs");
        for (const char* part : {"service", "simlib"})
            fs::create_directory_symlink(fs::path(QZR_BUILD_DIR) / part, build / part);
        for (const char* part : {"hexlink", "Resources", "cl"})
            fs::create_directory_symlink(fs::path(QZR_DIST_DIR) / part, dist / part);
        fs::create_symlink(fs::path(QZR_DIST_DIR) / "Ovidex", dist / "Ovidex");
        return build;
    }
    // A build of the test's own (ownBuild) whose program is a stand-in. As
    // the program does, it holds SIGTERM, SIGHUP and SIGINT blocked from its start
    // (after OVIDEX_STANDIN_LOADING seconds, the time its loading takes), and
    // a thread of its own takes them (OVIDEX_STANDIN_TAKING seconds later). It says whether it finds the board
    // server's pid file in its shared folder once SIGTERM would close it; it
    // closes on any of them with the status in OVIDEX_STANDIN_CLOSE (0
    // when unset), or "kill": killed by SIGKILL, or "default": killed by the
    // signal's default action, or "second-ctrl-c": by that of a second SIGINT.
    static fs::path standInBuild(const fs::path& home) {
        const fs::path build = ownBuild(home), program = build / "dist/Ovidex";
        fs::remove(program);
        std::ofstream(program) << "#!" QZR_DEBIAN_PYTHON R"(
import os, signal, threading, time
time.sleep(float(os.environ.get("OVIDEX_STANDIN_LOADING", "0")))
taken = {signal.SIGTERM, signal.SIGHUP, signal.SIGINT}
signal.pthread_sigmask(signal.SIG_BLOCK, taken)
found = os.path.exists(os.environ["QZR_SHARED_DIR"] + "qzr_hsrv.pid")
print("stand-in ready, " + ("with" if found else "without") + " the board server in its shared folder", flush=True)
time.sleep(float(os.environ.get("OVIDEX_STANDIN_TAKING", "0")))
got = []
taker = threading.Thread(target=lambda: got.append(signal.sigwait(taken)))
taker.start()
taker.join()
number = got[0]
how = os.environ.get("OVIDEX_STANDIN_CLOSE", "0")
if how == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
elif how == "default":
    os.kill(os.getpid(), number)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {number})
elif how == "second-ctrl-c":
    # As the program does: a second SIGINT ends it by the default action.
    # Taken on a thread of its own, as the first: the main thread holds them.
    def until_second():
        while got.count(signal.SIGINT) < 2:
            got.append(signal.sigwait(taken))
    taker = threading.Thread(target=until_second)
    taker.start()
    taker.join()
    os.kill(os.getpid(), signal.SIGINT)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
else:
    os._exit(int(how))
)";
        fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
        return build;
    }
    // The run command of a build of the test's own, its program live on the
    // test's display. A run command still running when it goes is stopped,
    // and a board server that it left running (this test's child then) too.
    struct LiveRun {
        pid_t run = -1, program = 0;
        pid_t command = 0;  // the run command: run, or its child on a screen of its own
        pid_t screen = 0;   // the X server of a screen of its own
        xcb_window_t window = 0;
        fs::path dist;
        std::string log() const { return readFile(dist / "logs/ovidex.INFO"); }
        ~LiveRun() {
            if (run <= 0) return;
            if (waitpid(run, nullptr, WNOHANG) == 0) {
                kill(run, SIGTERM);
                waitpid(run, nullptr, 0);
            }
            // One that the command could no longer stop, this test's child then.
            if (const pid_t left = childNamed(getpid(), "Ovidex", false)) {
                kill(left, SIGKILL);
                waitpid(left, nullptr, 0);
            }
            const pid_t server = pid_t(numberAfter(readFile(runOutput()), "board server "));
            if (server > 0 && waitpid(server, nullptr, WNOHANG) == 0) {
                kill(server, SIGKILL);
                waitpid(server, nullptr, 0);
            }
        }
    };
    // The run command of a build of the test's own in the folder, its
    // program on the display once it has detected the camera; its settings
    // in the folder's config/.
    void startThroughTheRunCommand(const fs::path& home, std::vector<std::string> changes,
                                   OvidexTesting::XDisplay& display, LiveRun& live) {
        launchRunCommand(home, std::move(changes), false, live);
        if (HasFatalFailure()) return;
        live.command = live.run;
        waitForDetection(display, live);
    }
    // The same on an X screen of the program's own, which display is then
    // connected to.
    void startOnAScreenOfItsOwn(const fs::path& home, std::unique_ptr<OvidexTesting::XDisplay>& display,
                                LiveRun& live, std::vector<std::string> changes = {}) {
        changes.insert(changes.end(), {"DISPLAY", "WAYLAND_DISPLAY"});
        launchRunCommand(home, std::move(changes), true, live);
        if (HasFatalFailure()) return;
        // The display the command was started on, once it runs (a shell,
        // which becomes its Python half: the only one the screen's script
        // starts with the display set).
        std::string name;
        ASSERT_TRUE(waitFor(
            [&] {
                live.command = childNamed(live.run, "bash", false);
                if (!live.command) live.command = childNamed(live.run, "python3", false);
                live.screen = childNamed(live.run, "Xvfb", false);
                std::string environment = readFile("/proc/" + std::to_string(live.command) + "/environ");
                std::replace(environment.begin(), environment.end(), '\0', '\n');
                const size_t at = ("\n" + environment).find("\nDISPLAY=");
                if (at != std::string::npos) name = environment.substr(at + 8, environment.find('\n', at) - at - 8);
                return live.command > 0 && live.screen > 0 && !name.empty();
            },
            kLiveHangMs))
            << readFile(runOutput());
        display = std::make_unique<OvidexTesting::XDisplay>(name.c_str());
        ASSERT_TRUE(display->usable()) << name;
        waitForDetection(*display, live);
    }
    void launchRunCommand(const fs::path& home, std::vector<std::string> changes, bool ownScreen, LiveRun& live) {
        const fs::path build = ownBuild(home);
        live.dist = build / "dist";
        changes.insert(changes.end(), {"GLOG_logbufsecs=0", "XDG_CONFIG_HOME=" + (home / "config").string()});
        live.run = startRunCommand(changes, build, -1, ownScreen);
        ASSERT_GT(live.run, 0);
    }
    void waitForDetection(OvidexTesting::XDisplay& display, LiveRun& live) {
        ASSERT_TRUE(waitFor(
            [&] {
                live.program = childNamed(live.command, "Ovidex", false);
                live.window = live.program > 0 ? display.windowOf(live.program, "Ovidex") : 0;
                return live.window && has(live.log(), "Updated available hardware list: 6 profiles");
            },
            kLiveHangMs))
            << "the program did not detect the camera\n"
            << readFile(runOutput());
    }
    // The same, then live.
    void goLiveThroughTheRunCommand(const fs::path& home, std::vector<std::string> changes,
                                    OvidexTesting::XDisplay& display, LiveRun& live) {
        startThroughTheRunCommand(home, std::move(changes), display, live);
        if (HasFatalFailure()) return;
        goLive(display, live);
    }
    // Ctrl-B on the program's window, once the first frame is shown.
    static void goLive(OvidexTesting::XDisplay& display, const LiveRun& live) {
        display.type(live.window, {OvidexTesting::XDisplay::kControlL, 'b'});
        // The rates are logged at the first frame shown.
        ASSERT_TRUE(waitFor(
            [&] {
                const std::string log = live.log();
                const size_t started = log.find("startCapture()");
                return started != std::string::npos && log.find("Frame rate: ", started) != std::string::npos;
            },
            kLiveHangMs))
            << "no frame shown";
    }
    // The run command's board server, frozen (it answers nothing, and does
    // not end on SIGTERM) until the guard goes: a failing step leaves it
    // running again, for the command to stop.
    struct FrozenServer {
        pid_t pid = 0;
        ~FrozenServer() {
            if (pid > 0) kill(pid, SIGCONT);
        }
    };
    void freezeTheRunCommandsServer(FrozenServer& frozen) {
        const pid_t server = pid_t(numberAfter(readFile(runOutput()), "board server "));
        ASSERT_GT(server, 0) << readFile(runOutput());
        frozen.pid = server;
        ASSERT_EQ(kill(server, SIGSTOP), 0);
    }
    // The depth images of the frames recorded into the folder, temporaries left out.
    static std::vector<fs::path> recordedFrames(const fs::path& records) {
        std::vector<fs::path> found;
        for (const auto& file : fs::directory_iterator(records)) {
            const std::string name = file.path().filename().string();
            if (name[0] != '.' && QString::fromStdString(name).endsWith("_depth.pgm")) found.push_back(file.path());
        }
        return found;
    }
    // Recording started with Ctrl-R on the live program's window, once its
    // first frames are written.
    static void recordThroughTheWindow(OvidexTesting::XDisplay& display, const LiveRun& live) {
        display.type(live.window, {OvidexTesting::XDisplay::kControlL, 'r'});
        ASSERT_TRUE(waitFor([&] { return recordedFrames(live.dist / "Records/User").size() >= 3; }, kLiveHangMs))
            << "no frames recorded";
    }
    // The frames recorded so far, each whole (its three float images beside
    // its depth), and no temporary left.
    static void expectRecordingWhole(const LiveRun& live) {
        const fs::path records = live.dist / "Records/User";
        const std::vector<fs::path> recorded = recordedFrames(records);
        EXPECT_GE(recorded.size(), 3u);
        for (const fs::path& depth : recorded) {
            const std::string base = depth.string().substr(0, depth.string().size() - std::strlen("_depth.pgm"));
            for (const char* image : {"_ambient.pfm", "_amplitude.pfm", "_confidence.pfm"})
                EXPECT_TRUE(fs::exists(base + image)) << base << image;
        }
        for (const auto& file : fs::directory_iterator(records))
            EXPECT_NE(file.path().filename().string()[0], '.') << "a temporary was left: " << file.path();
    }
    // With the run's board server frozen during a close: the settings are on
    // disk before the stop's wait on the board has run out (which it does only
    // after the server has answered again), then the server is let go.
    static void expectSavedBeforeTheBoardsWaitRanOut(const fs::path& home, const LiveRun& live,
                                                     FrozenServer& frozen, const std::function<bool()>& gone) {
        const fs::path stderrFile = live.dist / "logs/log_stderr.txt";
        ASSERT_TRUE(waitFor(
            [&] {
                return has(readFile(home / "config/Nalvora/Ovidex.conf"), "exposureValue=") ||
                       has(readFile(stderrFile), "no reply to msg #") || gone();
            },
            kLiveHangMs));
        EXPECT_FALSE(has(readFile(stderrFile), "no reply to msg #")) << "saved only once the board's wait ran out";
        ASSERT_EQ(kill(std::exchange(frozen.pid, 0), SIGCONT), 0);
    }
    // The settings saved into the folder's config/ (which held none before).
    static void expectSettingsSaved(const fs::path& home) {
        const std::string settings = readFile(home / "config/Nalvora/Ovidex.conf");
        EXPECT_TRUE(has(settings, "exposureValue=")) << "the settings were not saved:\n" << settings;
    }

    // The run command of a stand-in build (standInBuild) in the folder, with
    // the changes: once its stand-in is ready (or the command has ended).
    void startStandIn(const fs::path& home, const std::vector<std::string>& changes, LiveRun& live) {
        live.dist = standInBuild(home) / "dist";
        live.run = startRunCommand(changes, live.dist.parent_path());
        ASSERT_GT(live.run, 0);
        ASSERT_TRUE(waitFor(
            [&] { return has(readFile(runOutput()), "shared folder\n") || processState(live.run) == 'Z'; },
            kLiveHangMs));
        ASSERT_TRUE(has(readFile(runOutput()), "stand-in ready, with the board server")) << readFile(runOutput());
        live.program = childNamed(live.run, "Ovidex", false);
    }
    // Where the centre of each named widget sits in a window of the form,
    // laid out here at the size the program's window opens with (no board
    // server runs yet: this window's detection would take the board).
    std::vector<QPoint> placesInTheWindow(std::initializer_list<const char*> names) {
        openWindow();
        std::vector<QPoint> places;
        for (const char* name : names) {
            const QWidget* widget = child<QWidget>(name);
            places.push_back(widget ? widget->mapTo(window.get(), widget->rect().center()) : QPoint(-1, -1));
        }
        window->close();
        window.reset();
        waitForGlobalPool();
        return places;
    }
    static fs::path runOutput() { return fs::current_path() / "run.txt"; }
    // Once the run command has ended: its board server stopped, the port
    // free, its shared folder (in its TMPDIR) gone, and nothing else of it running.
    void expectNothingLeftRunning(const fs::path& tmp = "tmp") {
        const std::string said = readFile(runOutput());
        const long server = numberAfter(said, "board server ");
        ASSERT_GT(server, 0) << said;
        EXPECT_NE(kill(pid_t(server), 0), 0) << "the board server still runs";
        EXPECT_FALSE(somethingListensOnTheBoardPort());
        EXPECT_EQ(childrenRunning(server_), std::vector<std::string>{});
        for (const auto& file : fs::directory_iterator(tmp))
            EXPECT_EQ(file.path().filename().string().rfind("ovidex-run.", 0), std::string::npos) << file.path();
    }

    // This window live on the board, and the built program started beside it
    // with the test's environment and the changes: the second one's
    // detection ends with the capture library's refusal and the board said
    // to be in use; this one streams on, every grab of it answered.
    void secondProgramLeavesTheLiveBoardAlone(std::vector<std::string> changes, const std::string& refusal) {
        startBoardServer();
        openWindow();
        child<QComboBox>("profileComboBox")->setCurrentIndex(kLiveProfile);
        ShownFrames live(camera());
        press(Qt::Key_B);
        ASSERT_TRUE(waitFor([&] { return streaming(); }, kLiveHangMs)) << boxes.join("\n").toStdString();
        ASSERT_TRUE(waitFor([&] { return live.count() >= 3; }, kLiveHangMs)) << live.count() << " frames shown";

        LogCapture log;
        const fs::path secondLogs = fs::absolute("second-glog");
        fs::create_directories(secondLogs);
        const fs::path secondLog = secondLogs / "Ovidex.INFO";
        // Its window needs no OpenGL; its log is written as it goes.
        changes.insert(changes.end(),
                       {"GLOG_log_dir=" + secondLogs.string(), "GLOG_logbufsecs=0", "QT_XCB_GL_INTEGRATION=none"});
        {
            const struct Second {
                pid_t pid;
                ~Second() {
                    if (pid <= 0) return;
                    kill(pid, SIGTERM);
                    waitpid(pid, nullptr, 0);
                }
            } second{spawn({QZR_DIST_DIR "/Ovidex"}, changes, fs::absolute("second.txt"))};
            ASSERT_GT(second.pid, 0);
            // Its detection's end: refused, or a camera found where the board was not left to this one.
            ASSERT_TRUE(waitFor(
                [&] {
                    const std::string said = readFile(secondLog);
                    return has(said, "Failed to initialize") || has(said, "Updated available hardware list");
                },
                kLiveHangMs))
                << readFile("second.txt");
        }
        EXPECT_TRUE(has(readFile(secondLog), "[ ERROR  ] " + refusal +
                                                 ". The board is in use by another program, which keeps it: close "
                                                 "that one first."))
            << readFile(secondLog);

        const size_t afterSecond = live.count();
        const auto grabFailed = [&] { return log.has(google::GLOG_ERROR, "Error Get Frame"); };
        ASSERT_TRUE(waitFor([&] { return live.count() >= afterSecond + 10 || grabFailed(); }, kLiveHangMs));
        EXPECT_FALSE(grabFailed()) << log.all();
        EXPECT_GE(live.count(), afterSecond + 10);
        EXPECT_FALSE(std::any_of(statusMessages.begin(), statusMessages.end(),
                                 [](const QString& m) { return m.startsWith("Live stream lost"); }))
            << statusMessages.join("|").toStdString();

        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), OvidexTesting::kHangMs));
        press(Qt::Key_B);
        ASSERT_TRUE(waitFor([&] { return !streaming(); }, kLiveHangMs));
        EXPECT_TRUE(boxes.isEmpty()) << boxes.join("\n").toStdString();
    }

    OvidexTesting::FreshStart start_;
    std::string shared_;
    pid_t server_ = -1;
    ProgressWatch progress_;
    QStringList boxes;
    QStringList statusMessages;
    std::unique_ptr<GuiWindow> window;
};

}  // namespace

TEST_F(EndToEnd, LiveSnapshotRecordingAndPlaybackOnTheSimulatedBoard) {
    startBoardServer();
    openWindow();

    // Detection: the camera's six profiles, PoCL's device.
    EXPECT_EQ(status(), "Updated available hardware list");
    const int detecting = statusMessages.indexOf("Detecting available hardware...");
    EXPECT_TRUE(detecting >= 0 && detecting < statusMessages.lastIndexOf(status()))
        << statusMessages.join("|").toStdString();
    EXPECT_EQ(entries("profileComboBox"), QStringList(std::begin(kProfiles), std::end(kProfiles)));
    const QStringList devices = poclDevices();
    ASSERT_FALSE(devices.isEmpty()) << "PoCL lists no device";
    EXPECT_EQ(entries("hwComboBox"), devices);
    EXPECT_EQ(entries("sourceComboBox").value(0), "Live");

    // Live in one profile: the 3-D view, the 2-D view and the histogram.
    child<QComboBox>("profileComboBox")->setCurrentIndex(kLiveProfile);
    ShownFrames live(camera());
    press(Qt::Key_B);
    ASSERT_TRUE(waitFor([&] { return streaming(); }, kLiveHangMs)) << boxes.join("\n").toStdString();
    EXPECT_TRUE(progress_.labels.contains("Starting live, please wait...")) << progress_.labels.join("|").toStdString();
    ASSERT_TRUE(waitFor([&] { return live.count() >= 30; }, kLiveHangMs)) << live.count() << " frames shown";

    // A snapshot: its point cloud opens in Debian's reader.
    press(Qt::Key_S);
    const fs::path cloud = "Snapshots/snapshot_0.ply";
    ASSERT_TRUE(waitFor([&] { return fs::exists(cloud) && completePlyVertices(cloud) > 0; }, kLiveHangMs));
    const long vertices = completePlyVertices(cloud);
    EXPECT_GT(vertices, 100000);
    EXPECT_EQ(pointsReadBack(cloud), vertices);

    // The window as it streams: red (near) and blue (far) points.
    ASSERT_TRUE(gui::waitForPictures(child<OpenGLDisplay>("OpenGLGUIDisplay")->glWindow(), 3, kLiveHangMs));
    const QImage shot = screenUnderTheWindow();
    keep(shot, "end_to_end_live.png");
    const WindowPicture picture(shot, *window);
    picture.expectViewsDrawn();
    const QImage points = picture.area("OpenGLGUIDisplay");
    EXPECT_GT(WindowPicture::count(points, WindowPicture::red), 500) << "red (near) points";
    EXPECT_GT(WindowPicture::count(points, WindowPicture::blue), 500) << "blue (far) points";

    // A recording of a set number of frames, then its playback from the
    // source list, in a loop. Its frames are named by their serial number,
    // which every captured frame takes: every frame captured from the first
    // recorded to the last is written whole (the depth image and its three
    // float images), as many as the recording was set to, however few the
    // display shows.
    constexpr int kRecordedFrames = 20;
    const auto recordedSerials = [] {
        std::vector<long> serials;
        std::error_code error;
        for (const auto& file : fs::directory_iterator("Records/User", error)) {
            const std::string name = file.path().string();
            if (!has(name, "_depth.pgm")) continue;
            const std::string base = name.substr(0, name.size() - std::string("depth.pgm").size());
            if (fs::exists(base + "ambient.pfm") && fs::exists(base + "amplitude.pfm") &&
                fs::exists(base + "confidence.pfm"))
                serials.push_back(numberAfter(file.path().filename().string(), "record_"));
        }
        std::sort(serials.begin(), serials.end());
        return serials;
    };
    bool recordingEnded = false;
    QObject::connect(&model(), &GuiModel::RecordingChangedSignal, window.get(),
                     [&](bool recording) { recordingEnded = !recording; });
    model().recordingUseTimestamp = false;
    child<QSpinBox>("recordFrameNbSpinBox")->setValue(kRecordedFrames);
    press(Qt::Key_R);
    ASSERT_TRUE(waitFor([&] { return recordingEnded; }, kLiveHangMs));
    press(Qt::Key_B);
    ASSERT_TRUE(waitFor([&] { return !streaming(); }, kLiveHangMs));
    waitForGlobalPool();  // the recording tasks
    const std::vector<long> serials = recordedSerials();
    ASSERT_EQ(serials.size(), size_t(kRecordedFrames));
    EXPECT_EQ(serials.back() - serials.front() + 1, kRecordedFrames) << "frames captured between the first and the last";
    playsBackInALoop("User");

    // Closing saves the settings, and the next start takes them: the
    // profile chosen and the next snapshot's number.
    window->close();
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("\n").toStdString();
    window.reset();
    model().initDefaults();
    EXPECT_EQ(model().snapshotIndex, 1);
    openWindow();
    EXPECT_EQ(child<QComboBox>("profileComboBox")->currentText(), kProfiles[kLiveProfile]);
}

// The board server killed while the program is live (its frames and
// registers gone at once): within a few seconds the window shows no rate and
// says that the stream is lost, why and what to do, and STOP stops. Once a
// board server runs again, START streams again.
TEST_F(EndToEnd, ALostStreamIsSaidAndStreamsAgainOnceTheBoardServerIsBack) {
    startBoardServer();
    openWindow();
    child<QComboBox>("profileComboBox")->setCurrentIndex(kLiveProfile);
    ShownFrames live(camera());
    auto* captureRate = child<QLabel>("captureFrameRateLabel");
    press(Qt::Key_B);
    ASSERT_TRUE(waitFor([&] { return streaming(); }, kLiveHangMs)) << boxes.join("\n").toStdString();
    ASSERT_TRUE(waitFor([&] { return live.count() >= 3 && captureRate->text() != "Capture rate: N/A"; }, kLiveHangMs))
        << live.count() << " frames shown";

    LogCapture log;
    ASSERT_EQ(kill(server_, SIGKILL), 0);
    ASSERT_EQ(waitpid(server_, nullptr, 0), server_);
    server_ = -1;
    const QString lost = "Live stream lost: no frame for 3 s (Error Get Frame: [17] usb bulk time out). "
                         "Press STOP, then START or refresh the hardware list.";
    // The lost-stream messages the status bar holds now, passing or standing.
    const auto lostStreamShown = [&] {
        return QStringList{status(), gui::standingMessages(*window)}.filter("Live stream lost");
    };
    EXPECT_TRUE(waitFor([&] { return said(lost); }, kLiveHangMs)) << gui::standingMessages(*window).toStdString();
    EXPECT_FALSE(lostStreamShown().isEmpty()) << status().toStdString();
    EXPECT_EQ(captureRate->text(), "Capture rate: N/A");
    EXPECT_EQ(child<QLabel>("displayFrameRateLabel")->text(), "Display rate: N/A");
    EXPECT_TRUE(log.has(google::GLOG_WARNING, "Frame rate: 0.00 fps"));
    EXPECT_EQ(child<QAbstractButton>("startButton")->text(), "STOP");
    press(Qt::Key_B);
    ASSERT_TRUE(waitFor([&] { return !streaming(); }, kLiveHangMs));
    EXPECT_EQ(child<QAbstractButton>("startButton")->text(), "START");

    fs::remove(fs::path(shared_) / "qzr_hsrv.pid");  // the killed server's
    startBoardServer();
    const size_t before = live.count();
    press(Qt::Key_B);
    ASSERT_TRUE(waitFor([&] { return streaming(); }, kLiveHangMs)) << boxes.join("\n").toStdString();
    EXPECT_TRUE(waitFor([&] { return live.count() >= before + 3; }, kLiveHangMs)) << live.count() - before << " frames shown";
    EXPECT_TRUE(waitFor([&] { return lostStreamShown().isEmpty(); }, kLiveHangMs))
        << "the message stays once frames come: " << lostStreamShown().join("|").toStdString();
    press(Qt::Key_B);
    ASSERT_TRUE(waitFor([&] { return !streaming(); }, kLiveHangMs));
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("\n").toStdString();
}

// A board server that stops answering while live (frozen, as a hung board or
// a stalled link leaves it): STOP, and closing the window, end within about
// one wait of the board's client, and the window serves its events all along:
// a timer of the GUI thread keeps firing while the board work is still in
// progress, which it cannot finish before that wait has run out. Once the
// server goes on, a detection and START stream again.
TEST_F(EndToEnd, StopAndCloseWithTheBoardServerFrozenEndWithinOneWaitAndTheWindowKeepsServing) {
    constexpr int kWaitMs = 5000;  // the client's wait for any answer
    ASSERT_EQ(setenv("QZR_COMMS_TIMEOUT_MS", std::to_string(kWaitMs).c_str(), 1), 0);
    startBoardServer();
    openWindow();
    child<QComboBox>("profileComboBox")->setCurrentIndex(kLiveProfile);
    ShownFrames live(camera());
    auto goLive = [&] {
        const size_t before = live.count();
        press(Qt::Key_B);
        ASSERT_TRUE(waitFor([&] { return streaming(); }, kLiveHangMs)) << boxes.join("\n").toStdString();
        ASSERT_TRUE(waitFor([&] { return live.count() >= before + 3; }, kLiveHangMs)) << live.count() - before;
    };
    // Runs the step with the server frozen: how many requests waited the
    // whole wait (the comms library says each on standard error), how long it
    // took, and how often the GUI thread's timer fired while the board work
    // was in progress.
    const CThreadCaptureMirova* capture = camera()->captureThread();
    auto frozen = [&](const char* what, const std::function<void()>& step) {
        SCOPED_TRACE(what);
        char errPath[] = "/tmp/ovidex_frozen_stderr_XXXXXX";
        const int err = mkstemp(errPath);
        ASSERT_GE(err, 0);
        unlink(errPath);
        // What the comms library has said on standard error so far.
        auto saidSoFar = [err] {
            std::string said(size_t(lseek(err, 0, SEEK_END)), '\0');
            return pread(err, said.data(), said.size(), 0) == ssize_t(said.size()) ? said : std::string();
        };
        QElapsedTimer clock;
        QTimer ticker;
        int ticksWhileBusy = 0;
        // The time the thread slept between ticks: a thread that waits on
        // the board sleeps through its gap, a slow or starved one is awake.
        // And the time it ran besides drawing the 3-D view: one that spins on
        // the board runs through its gap, one that serves its events runs one
        // round of them. The view's software rasterizer draws the cloud on
        // this thread, for longer than all else in a round: on a sanitized
        // build, whose allocator the driver's buffers go through, for half a
        // second and more on a loaded machine.
        qint64 last = 0, longestSleep = 0, longestRun = 0, longestDrawing = 0, largestGap = 0;
        qint64 longestSleepDrawing = 0;
        std::string longestSleepIn = "nothing";
        SyscallSampler guiThread(gettid());
        ThreadTimes untilLast;
        double drawn = 0;         // since the last tick
        qint64 sleptDrawing = 0;  // likewise
        const auto gapTo = [&](qint64 now) {
            const ThreadTimes times = threadTimes();
            largestGap = std::max(largestGap, now - last);
            const std::string sleptIn = guiThread.take();
            const qint64 slept = now - last - (times.awake - untilLast.awake) - sleptDrawing;
            if (slept > longestSleep) {
                longestSleep = slept;
                longestSleepIn = sleptIn;
            }
            longestSleepDrawing = std::max(longestSleepDrawing, sleptDrawing);
            longestRun = std::max(longestRun, times.running - untilLast.running - qint64(drawn));
            longestDrawing = std::max(longestDrawing, qint64(drawn));
            drawn = 0;
            sleptDrawing = 0;
            return times;
        };
        // A picture is drawn from the event that asks for it to the swap.
        // The swap waits for the rasterizer's own threads, and the upload
        // for the scene's processing to let go of the points: a loaded
        // machine lets the thread sleep there, on neither of which the board
        // work ever holds it.
        struct Drawing : QObject {
            const QElapsedTimer* clock = nullptr;
            double began = -1;
            qint64 beganAt = 0;
            ThreadTimes beganTimes;
            bool eventFilter(QObject*, QEvent* event) override {
                const QEvent::Type type = event->type();
                if (type == QEvent::UpdateRequest || type == QEvent::Paint || type == QEvent::Expose) {
                    began = runningMs();
                    beganAt = clock->elapsed();
                    beganTimes = threadTimes();
                }
                return false;
            }
        } drawing;
        drawing.clock = &clock;
        Window* view = child<OpenGLDisplay>("OpenGLGUIDisplay")->glWindow();
        view->installEventFilter(&drawing);
        QObject::connect(view, &QOpenGLWindow::frameSwapped, &drawing, [&] {
            if (drawing.began >= 0) {
                drawn += runningMs() - drawing.began;
                sleptDrawing += clock.elapsed() - drawing.beganAt - (threadTimes().awake - drawing.beganTimes.awake);
            }
            drawing.began = -1;
        });
        // The board work ends with the stopping dialog: what the GUI thread
        // does after it (a closing window's own teardown) is not a wait on the board.
        qint64 stopEnded = -1;
        struct StopEnd : QObject {
            std::function<void()> ended;
            bool eventFilter(QObject* watched, QEvent* event) override {
                auto* dialog = qobject_cast<QProgressDialog*>(watched);
                if (event->type() == QEvent::Show && dialog && dialog->labelText() == "Stopping live, please wait...")
                    QObject::connect(dialog, &QObject::destroyed, this, [this] { ended(); });
                return false;
            }
        } stopEnd;
        stopEnd.ended = [&] {
            if (stopEnded >= 0) return;
            stopEnded = clock.elapsed();
            gapTo(stopEnded);
        };
        qApp->installEventFilter(&stopEnd);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            if (stopEnded < 0) untilLast = gapTo(now);
            last = now;
            ticksWhileBusy += capture->isBoardBusy();
        });
        std::fflush(stderr);
        const int savedErr = dup(STDERR_FILENO);
        dup2(err, STDERR_FILENO);
        ASSERT_EQ(kill(server_, SIGSTOP), 0);
        clock.start();
        untilLast = threadTimes();
        ticker.start(50);
        // When the board work ended, as a thread of its own sees it: a GUI
        // thread starved on a loaded machine learns it seconds later.
        std::atomic<bool> watching{true};
        std::atomic<qint64> boardDone{-1};
        std::thread watcher([&] {
            bool seenBusy = false;
            while (watching && boardDone < 0) {
                if (capture->isBoardBusy()) seenBusy = true;
                else if (seenBusy) boardDone = clock.elapsed();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        step();
        const qint64 took = clock.elapsed();
        watching = false;
        watcher.join();
        // Unless the step returned before the watcher looked again: then by
        // the step's return.
        const qint64 boardTook = boardDone >= 0 ? boardDone.load() : took;
        ticker.stop();
        qApp->removeEventFilter(&stopEnd);
        if (stopEnded < 0) gapTo(took);
        const qint64 stopTook = stopEnded < 0 ? took : stopEnded;
        std::fflush(stderr);
        dup2(savedErr, STDERR_FILENO);
        close(savedErr);
        const std::string said = saidSoFar();
        close(err);
        const int fullWaits = timesSaid(said, "no reply to msg #");
        std::printf("%s with the board server frozen: %lld ms (the stop %lld ms, its board work %lld ms), "
                    "%d requests waited the whole wait, the GUI timer fired %d times meanwhile, its largest gap "
                    "while the stop ran %lld ms, the longest time the GUI thread slept between two ticks besides "
                    "drawing the 3-D view %lld ms (seen in: %s), the longest it ran between two besides drawing "
                    "the 3-D view %lld ms (drawing it, %lld ms), the longest it slept drawing it between two %lld ms\n",
                    what, (long long)took, (long long)stopTook, (long long)boardTook, fullWaits, ticksWhileBusy,
                    (long long)largestGap, (long long)longestSleep, longestSleepIn.c_str(), (long long)longestRun,
                    (long long)longestDrawing, (long long)longestSleepDrawing);
        EXPECT_GE(stopEnded, 0) << "no stopping dialog came and went";
        EXPECT_FALSE(streaming());
        EXPECT_FALSE(capture->isBoardBusy());
        // About one wait: the first unanswered request ends the connection,
        // and the stop's accesses after it fail at once (two when a second
        // request's wait ran out before the first could end it), where a stop
        // whose every access waits sits out four or more.
        EXPECT_GE(fullWaits, 1);
        EXPECT_LE(fullWaits, 2);
        // Counted in waits, so that what no comms wait shows (a USB-side
        // time-out of the capture or the grabber) shows here.
        EXPECT_LE(boardTook, (fullWaits + 2) * kWaitMs);
        // The work cannot end before the wait runs out. A GUI thread that
        // took a board access itself is held from the stop until a wait runs
        // out (its own, or that of another thread's request in flight, which
        // ends the connection), and sleeps through the rest of that wait,
        // begun about when the server froze. One that serves its events
        // sleeps only until its next event or timer, and in its drawing for
        // the rasterizer: slow or starved, it is awake, so that its other
        // sleeps stay a small part of a wait however loaded the machine.
        // (The ticks are only said: a GUI thread starved for the whole stop
        // sees none, and one that waits sees some before and after its wait.)
        EXPECT_LT(longestSleep, kWaitMs / 5) << "the GUI thread slept on the board";
        // One that spins until the board work ends sleeps nothing, but runs
        // through most of the wait in one gap: a loaded machine still gives a
        // busy loop its share of a processor (not one that yields: beside as
        // many busy threads as processors, it runs little and looks starved).
        // One that serves its events runs one round of them in a gap,
        // however long a loaded machine makes the gap, and besides its
        // drawing that is short.
        EXPECT_LT(longestRun, kWaitMs / 5) << "the GUI thread spun on the board";
        ASSERT_EQ(kill(server_, SIGCONT), 0);
    };

    goLive();
    LogCapture log;
    // A click on START while the stop waits for the board: the stopping
    // dialog blocks the window, which takes no other work meanwhile.
    struct ClickWhileStopping : QObject {
        QAbstractButton* start = nullptr;
        int clicks = 0, taken = 0;
        bool eventFilter(QObject* watched, QEvent* event) override {
            auto* dialog = qobject_cast<QProgressDialog*>(watched);
            if (event->type() == QEvent::Show && dialog && dialog->labelText() == "Stopping live, please wait...")
                QTimer::singleShot(0, this, [this] {  // once it shows
                    ++clicks;
                    gui::clickThroughTheWindowSystem(start);
                    taken += model().ranging.load();
                });
            return false;
        }
    } clickWhileStopping;
    clickWhileStopping.start = child<QAbstractButton>("startButton");
    qApp->installEventFilter(&clickWhileStopping);
    frozen("STOP", [&] {
        press(Qt::Key_B);  // returns once the stop has ended
        ASSERT_TRUE(waitFor([&] { return !streaming(); }, kLiveHangMs));
    });
    qApp->removeEventFilter(&clickWhileStopping);
    EXPECT_EQ(clickWhileStopping.clicks, 1);
    EXPECT_EQ(clickWhileStopping.taken, 0) << "a click on START during the stop was taken";
    EXPECT_TRUE(progress_.labels.contains("Stopping live, please wait...")) << progress_.labels.join("|").toStdString();
    EXPECT_EQ(child<QAbstractButton>("startButton")->text(), "START");
    // Said, with the board's own text, until the board is found again.
    const QString unreached = "Live stopped, but the board could not be reached: ";
    EXPECT_TRUE(gui::standingMessages(*window).startsWith(unreached + "[")) << gui::standingMessages(*window).toStdString();

    press(Qt::Key_U);
    ASSERT_TRUE(waitFor([&] { return statusMessages.count("Detecting available hardware...") == 2; }));
    ASSERT_TRUE(waitFor([&] { return !window->isDetecting(); }, kLiveHangMs)) << "the detection did not end";
    ASSERT_EQ(entries("sourceComboBox").value(0), "Live") << statusMessages.join("|").toStdString();
    EXPECT_FALSE(gui::standingMessages(*window).contains(unreached)) << gui::standingMessages(*window).toStdString();
    goLive();
    frozen("Closing the window", [&] { EXPECT_TRUE(window->close()); });
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("\n").toStdString();
}

// The run command's program closed through its window's close button while
// a progress dialog blocks the window, the board server frozen (it answers
// nothing): while STOP waits for the board, and while START does; and by
// SIGTERM, which closes it as the close button does, while STOP waits. The program
// ends once the board's client has given up on the board (about one wait),
// with its settings saved and no box left, and the run command then stops its
// board server: the port is free and nothing of it runs.
TEST_F(EndToEnd, ClosedWhileAProgressDialogShowsTheRunCommandsProgramEnds) {
    constexpr int kWaitMs = 5000;  // the client's wait for any answer
    OvidexTesting::XDisplay display;
    ASSERT_TRUE(display.usable());
    const struct {
        const char* dialog;
        bool live;  // live before the freeze: the dialog is STOP's, else START's
        int signal = 0;  // sent to the program in place of the close button's request
    } cases[] = {{"stopping", true}, {"starting", false}, {"stopping", true, SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("closed while ") + c.dialog + (c.signal ? " by a signal" : ""));
        const fs::path home = fs::absolute(std::string("closed-while-") + c.dialog + (c.signal ? "-signal" : ""));
        fs::create_directories(home / "glog");
        const pid_t run = startRunCommand({"QZR_COMMS_TIMEOUT_MS=" + std::to_string(kWaitMs),
                                           "GLOG_log_dir=" + (home / "glog").string(), "GLOG_logbufsecs=0",
                                           "XDG_CONFIG_HOME=" + (home / "config").string()});
        ASSERT_GT(run, 0);
        // A failing step leaves nothing running: the command stops what it started.
        const struct Ended {
            pid_t run;
            ~Ended() {
                if (waitpid(run, nullptr, WNOHANG) != 0) return;  // reaped already
                kill(run, SIGTERM);
                waitpid(run, nullptr, 0);
            }
        } ended{run};
        // The program logs into the run-time folder's logs/ when there is one.
        const fs::path ownLogs = fs::path(QZR_DIST_DIR) / "logs";
        const fs::path logFile = fs::exists(ownLogs) ? ownLogs / "ovidex.INFO" : home / "glog/Ovidex.INFO";
        pid_t program = 0;
        xcb_window_t window = 0;
        const auto logged = [&](const std::string& text) { return has(readFile(logFile), text); };
        ASSERT_TRUE(waitFor(
            [&] {
                program = childNamed(run, "Ovidex", false);
                window = program > 0 ? display.windowOf(program, "Ovidex") : 0;
                return window && logged("Updated available hardware list: 6 profiles");
            },
            kLiveHangMs))
            << "the program did not detect the camera\n"
            << readFile(runOutput());
        const auto ctrlB = [&] { display.type(window, {OvidexTesting::XDisplay::kControlL, 'b'}); };
        if (c.live) {
            ctrlB();
            // The rates are logged at the first frame shown.
            ASSERT_TRUE(waitFor(
                [&] {
                    const std::string log = readFile(logFile);
                    const size_t live = log.find("startCapture()");
                    return live != std::string::npos && log.find("Frame rate: ", live) != std::string::npos;
                },
                kLiveHangMs))
                << "no frame shown";
        }
        const long server = numberAfter(readFile(runOutput()), "board server ");
        ASSERT_GT(server, 0) << readFile(runOutput());
        ASSERT_EQ(kill(pid_t(server), SIGSTOP), 0);
        const size_t outputBefore = readFile(runOutput()).size();
        ctrlB();
        ASSERT_TRUE(waitFor([&] { return display.windowOf(program, "Capture") != 0; }, kLiveHangMs))
            << "no progress dialog";
        // The stop asks the board at once; the start first brings up what it
        // needs: closed once it waits for an answer that does not come.
        if (!c.live) {
            ASSERT_TRUE(waitFor([] { return unreadByTheBoardServer() > 0; }, kLiveHangMs))
                << "the start sent the frozen board server no request";
        }

        QElapsedTimer clock;
        clock.start();
        if (c.signal) {
            ASSERT_EQ(kill(program, c.signal), 0);
        } else {
            display.close(window);
        }
        const bool exited = waitFor([&] { return kill(program, 0) != 0; }, kLiveHangMs);
        const qint64 took = clock.elapsed();
        kill(pid_t(server), SIGCONT);
        ASSERT_TRUE(exited) << "the program runs on with its window closed";
        // Requests and board enumerations that sat out the whole wait, as the
        // comms library says them.
        const std::string said = readFile(runOutput()).substr(outputBefore);
        const int fullWaits = timesSaid(said, "no reply to msg #") + timesSaid(said, "read msg -110");
        std::printf("closed while %s with the board server frozen: the program ended after %lld ms, %d requests "
                    "waited the whole wait\n",
                    c.dialog, (long long)took, fullWaits);
        // Closed while the work waits for the board: it ends once that wait has run out.
        EXPECT_GE(fullWaits, 1);
        EXPECT_LE(fullWaits, 2);
        EXPECT_LE(took, (fullWaits + 2) * kWaitMs);
        EXPECT_EQ(exitStatus(run, 60), 0) << readFile(runOutput());
        expectNothingLeftRunning();
        EXPECT_TRUE(fs::exists(home / "config/Nalvora/Ovidex.conf")) << "the settings were not saved";
        if (!c.live) {
            EXPECT_TRUE(logged("Live start cancelled"));
        }
    }
}

TEST_F(EndToEnd, WithoutABoardServerDetectionFailsCleanlyAndARecordingStillPlays) {
    LogCapture log;
    openWindow();
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Failed to initialize"));
    // Why no board is found, and how one starts the board server.
    EXPECT_TRUE(said("No camera detected: the board could not be reached: [131079] clt: socket connection fail. " +
                     QString(gui::kNoBoardServer)))
        << statusMessages.join("|").toStdString();
    EXPECT_EQ(entries("sourceComboBox"), (QStringList{"Rabbits", "User"}));
    EXPECT_EQ(child<QAbstractButton>("startButton")->text(), "START");
    EXPECT_TRUE(child<QAbstractButton>("startButton")->isEnabled());
    playsBackInALoop("Rabbits");
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("\n").toStdString();
}

TEST_F(EndToEnd, LiveStartFailsCleanlyOnceTheBoardServerHasGone) {
    startBoardServer();
    openWindow();
    ASSERT_EQ(entries("sourceComboBox").value(0), "Live");
    stopBoardServer();
    LogCapture log;
    press(Qt::Key_B);
    ASSERT_TRUE(waitFor([&] { return !boxes.isEmpty(); }, kLiveHangMs)) << "no message";
    // The cause in place of the hint at the hardware: the board server is
    // gone, and how one starts.
    const QString noServer = "PlatformConfigQzrl::CreateVRegHandle: [131079] clt: socket connection fail. " +
                             QString(gui::kNoBoardServer);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].toStdString(),
              ("Error ! Cannot start capture... \nThe board could not be reached: " + noServer).toStdString());
    EXPECT_TRUE(log.has(google::GLOG_ERROR, "Failed to initialize"));
    EXPECT_FALSE(streaming());
    EXPECT_EQ(child<QAbstractButton>("startButton")->text(), "START");
    EXPECT_TRUE(child<QAbstractButton>("startButton")->isEnabled());
    boxes.clear();
    // A new detection says it likewise.
    press(Qt::Key_U);
    ASSERT_TRUE(waitFor([&] { return statusMessages.count("Detecting available hardware...") == 2; }));
    ASSERT_TRUE(waitFor([&] { return !window->isDetecting(); }, kLiveHangMs)) << "the detection did not end";
    EXPECT_TRUE(said("No camera detected: the board could not be reached: " + noServer))
        << statusMessages.join("|").toStdString();
    playsBackInALoop("Rabbits");
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("\n").toStdString();
}

// A board server that stops answering (frozen, as a hung board leaves it)
// before START: the start's box keeps its first line and the board's own
// text, and says what it means: the board could not be reached.
TEST_F(EndToEnd, LiveStartWithTheBoardServerFrozenSaysTheBoardCouldNotBeReached) {
    ASSERT_EQ(setenv("QZR_COMMS_TIMEOUT_MS", "5000", 1), 0);  // the client's wait for any answer
    startBoardServer();
    openWindow();
    ASSERT_EQ(entries("sourceComboBox").value(0), "Live");
    ASSERT_EQ(kill(server_, SIGSTOP), 0);
    press(Qt::Key_B);
    const bool said = waitFor([&] { return !boxes.isEmpty(); }, kLiveHangMs);
    ASSERT_EQ(kill(server_, SIGCONT), 0);
    ASSERT_TRUE(said) << "no message";
    ASSERT_EQ(boxes.size(), 1);
    const QString unreached = "Error ! Cannot start capture... \nThe board could not be reached: ";
    EXPECT_TRUE(boxes[0].startsWith(unreached)) << boxes[0].toStdString();
    EXPECT_TRUE(boxes[0].mid(unreached.size()).contains("] clt: ")) << "the board client's own text: "
                                                                      << boxes[0].toStdString();
    EXPECT_FALSE(streaming());
    EXPECT_EQ(child<QAbstractButton>("startButton")->text(), "START");
}

// The board server leaves the stream set-up's read of the board's system
// information unanswered (the fifth such read of a start: each device open
// identifies the board, the sensor reset makes a grabber handle): the
// grabber library's own code does not say that the board did not answer,
// the box does, beside the grabber's text.
TEST_F(EndToEnd, LiveStartWhoseBoardStopsAnsweringInTheGrabbersSetUpSaysTheBoardCouldNotBeReached) {
    ASSERT_EQ(setenv("QZR_COMMS_TIMEOUT_MS", "5000", 1), 0);  // the client's wait for any answer
    startBoardServer();
    openWindow();
    ASSERT_EQ(entries("sourceComboBox").value(0), "Live");
    ASSERT_EQ(standin::BoardServerControl(shared_, "FAULT drop dev=10 off=0 skip=4").rfind("OK", 0), 0u);
    press(Qt::Key_B);
    ASSERT_TRUE(waitFor([&] { return !boxes.isEmpty(); }, kLiveHangMs)) << "no message";
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].toStdString(),
              "Error ! Cannot start capture... \nThe board could not be reached: "
              "PlatformConfigQzrl::QZR_ConfigureChannels: [31] QZRIP fail to rd  sysinfo");
    EXPECT_FALSE(streaming());
    EXPECT_EQ(child<QAbstractButton>("startButton")->text(), "START");
}

// A second start of the program (a second double-click: the same run-time
// folder, the same environment) while this one is live on the board: the
// second leaves the board alone and says that another program has it; this
// one streams on, every grab of it answered, its frames coming on after the
// second one's detection has ended.
TEST_F(EndToEnd, ASecondStartLeavesTheBoardToTheProgramLiveOnIt) {
    secondProgramLeavesTheLiveBoardAlone({}, "[7] could not acquire system lock (likely stream is in used)");
}

// A second program started by hand beside one from the run command, with the
// same environment but a shared folder of its own: its lock files are
// elsewhere, yet the system gives the board's USB interface to one program at
// a time. Its detection, all it can do to the board (with no camera listed,
// START plays a recording, and a refresh detects likewise), leaves the board
// to this one and says that the board is in use.
TEST_F(EndToEnd, ASecondProgramWithALockFolderOfItsOwnLeavesTheBoardToTheProgramLiveOnIt) {
    const fs::path secondShared = fs::absolute("second-shared") / "";
    fs::create_directories(secondShared);
    secondProgramLeavesTheLiveBoardAlone({"QZR_SHARED_DIR=" + secondShared.string()},
                                         "[8] Query access to usb device fail");
}

// The module's calibration, damaged as a careless copy leaves it: the window
// says which file and what is wrong with it, and live runs on the default
// file instead (a focal length of 0 used to be taken, and live drew nothing,
// without a word); a per-pixel map of the wrong size gives way to the default
// map, said likewise, and only without a default map is there no camera,
// which is said; START then plays a recording, never the form's placeholder entry.
TEST_F(EndToEnd, ACalibrationTheCameraCannotUseIsNamedWithItsFault) {
    // A calibration folder of the test's own beside the run-time folder's maps and patch.
    fs::remove("Resources");
    fs::create_directory("Resources");
    for (const char* part : {"maps", "patch"})
        fs::create_directory_symlink(fs::path(QZR_DIST_DIR) / "Resources" / part, fs::path("Resources") / part);
    fs::copy(fs::path(QZR_DIST_DIR) / "Resources/calibration", "Resources/calibration", fs::copy_options::recursive);
    const std::string id = "31e178512248e0fd224d600cb1e5a7c00012345";  // the run settings' module
    const fs::path json = "Resources/calibration/" + id + ".json";
    const fs::path map = "Resources/calibration/calibrationPixMap/" + id + ".bin";
    const std::string good = readFile(json);
    std::string damaged = good;
    const std::string focalLength = "\"fPix\": 783.0";
    const size_t fPix = damaged.find(focalLength);
    ASSERT_NE(fPix, std::string::npos);
    damaged.replace(fPix, focalLength.size(), "\"fPix\": 0");
    std::ofstream(json, std::ios::binary | std::ios::trunc) << damaged;

    startBoardServer();
    openWindow();
    const QString refused = QString::fromStdString(
        "Calibration file ./" + json.string() +
        ": opticalCenter.fPix 0 is outside 10 to 100000; the default file is loaded instead");
    EXPECT_TRUE(said(refused)) << statusMessages.join("|").toStdString();
    EXPECT_EQ(entries("sourceComboBox").value(0), "Live");
    {
        ShownFrames shown(camera());
        press(Qt::Key_B);
        ASSERT_TRUE(waitFor([&] { return streaming(); }, kLiveHangMs)) << boxes.join("\n").toStdString();
        EXPECT_TRUE(waitFor([&] { return shown.count() >= 3; }, kLiveHangMs)) << "live frames on the default file";
        press(Qt::Key_B);
        ASSERT_TRUE(waitFor([&] { return !streaming(); }, kLiveHangMs));
        EXPECT_TRUE(boxes.isEmpty()) << boxes.join("\n").toStdString();
    }

    // The other reproducers, each through a detection: a delay no module has,
    // and 200,000 nested brackets (the parser's recursion used to end the
    // program).
    int detections = 1;
    auto refresh = [&] {
        press(Qt::Key_U);
        ++detections;
        ASSERT_TRUE(waitFor([&] { return statusMessages.count("Detecting available hardware...") == detections; }));
        ASSERT_TRUE(waitFor([&] { return !window->isDetecting(); }, kLiveHangMs)) << "the detection did not end";
    };
    const struct {
        std::string text, reason;
    } files[] = {
        {std::string(good).replace(good.find("\"hwDelayNs\": 0.87"), 17, "\"hwDelayNs\": 1e308"),
         "calibrationFreq1.hwDelayNs 1e+308 is outside -100 to 100"},
        {std::string(200000, '['), "Invalid value. at offset 200000"},
    };
    for (const auto& file : files) {
        std::ofstream(json, std::ios::binary | std::ios::trunc) << file.text;
        refresh();
        EXPECT_TRUE(said(QString::fromStdString("Calibration file ./" +
                                                json.string() + ": " + file.reason +
                                                "; the default file is loaded instead")))
            << statusMessages.join("|").toStdString();
    }

    // A map of the wrong size is refused as the file is, for the default map;
    // only when that is refused too is there no camera.
    std::ofstream(json, std::ios::binary | std::ios::trunc) << good;
    fs::resize_file(map, 600 * 804 - 1);
    refresh();
    EXPECT_TRUE(said(QString::fromStdString("Calibration map ./" + map.string() +
                                            " holds 482399 bytes; a 600 x 804 map holds 482400; the default map "
                                            "is loaded instead")))
        << statusMessages.join("|").toStdString();
    EXPECT_EQ(entries("sourceComboBox").value(0), "Live");
    const fs::path defaultMap = map.parent_path() / "default.bin";
    fs::resize_file(defaultMap, 0);
    refresh();
    EXPECT_TRUE(said(QString::fromStdString("No camera detected: Calibration map ./" + map.string() +
                                            " holds 482399 bytes; a 600 x 804 map holds 482400; the default map "
                                            "cannot stand in: Calibration map ./" + defaultMap.string() +
                                            " holds 0 bytes; a 600 x 804 map holds 482400")))
        << statusMessages.join("|").toStdString();
    EXPECT_EQ(entries("sourceComboBox"), (QStringList{"Rabbits", "User"}));
    ShownFrames shown(camera());
    press(Qt::Key_B);
    ASSERT_TRUE(waitFor([&] { return streaming(); }, kLiveHangMs)) << boxes.join("\n").toStdString();
    EXPECT_TRUE(waitFor([&] { return shown.count() >= 3; }, kLiveHangMs)) << "frames of Rabbits";
    press(Qt::Key_B);
    ASSERT_TRUE(waitFor([&] { return !streaming(); }, kLiveHangMs));
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("\n").toStdString();
}

// The key of the program files named as a FIFO: the detection and the close
// used to wait on it for ever. Now the window answers, says that the
// processing has no device and why, and START says it too.
TEST_F(EndToEnd, AProgramKeyThatIsAFifoHoldsNothingAndIsNamed) {
    const std::string key = (fs::current_path() / "program.key").string();
    ASSERT_EQ(mkfifo(key.c_str(), 0600), 0);
    setenv("OVIDEX_PROGRAM_KEY_FILE", key.c_str(), 1);
    FifoHangGuard guard({key});
    startBoardServer();
    openWindow();
    const QString cause = QString::fromStdString(
        "The depth processing has no OpenCL device: Failed to read the OpenCL program key: " + key +
        ": not a regular file");
    EXPECT_TRUE(said(cause)) << statusMessages.join("|").toStdString();
    EXPECT_EQ(entries("hwComboBox"), QStringList{});
    press(Qt::Key_B);
    ASSERT_TRUE(waitFor([&] { return !boxes.isEmpty(); }, kLiveHangMs)) << "no message";
    EXPECT_EQ(boxes, QStringList{CameraMirova::startErrorText(cause)});
    EXPECT_FALSE(streaming());
    window->close();
    window.reset();
    waitForGlobalPool();
    EXPECT_FALSE(guard.released()) << "the program waited on the FIFO";
    unsetenv("OVIDEX_PROGRAM_KEY_FILE");
}

// The run command on a machine without a display: the built program, against
// a board server the command starts, taken through detection, live start, a
// snapshot and close on an X screen of its own. What it leaves is checked,
// and that it leaves nothing running.
TEST_F(EndToEnd, TheRunCommandWithoutADisplay) {
    const fs::path out = fs::current_path() / "headless-run";
    const pid_t run = startRunCommand({"DISPLAY", "WAYLAND_DISPLAY", "QZR_RUN_OUT=" + out.string()});
    ASSERT_GT(run, 0);
    ASSERT_EQ(exitStatus(run, 240), 0) << readFile(runOutput());
    const std::string said = readFile(runOutput());
    EXPECT_TRUE(has(said, out.string())) << said;
    EXPECT_TRUE(has(said, "needs a display")) << said;
    expectNothingLeftRunning();

    // The window's picture: the views drawn.
    QImage shot(QString::fromStdString((out / "ovidex-window.png").string()));
    ASSERT_EQ(shot.size(), QSize(1414, 917)) << "the whole window";
    openWindow();  // a window of the same form shows where each area sits
    WindowPicture(shot, *window).expectViewsDrawn();

    // The snapshot's point cloud and the log.
    std::vector<fs::path> clouds;
    for (const auto& file : fs::directory_iterator(out))
        if (file.path().extension() == ".ply") clouds.push_back(file.path());
    ASSERT_EQ(clouds.size(), 1u);
    const long vertices = completePlyVertices(clouds[0]);
    EXPECT_GT(vertices, 100000);
    EXPECT_EQ(pointsReadBack(clouds[0]), vertices);
    EXPECT_TRUE(has(readFile(out / "ovidex.log"), "startCapture()"));
}

// On a desktop the window opens on its display; Ctrl-C on the command, once
// the program has the camera, stops the program and the board server.
TEST_F(EndToEnd, CtrlCOnTheRunCommandLeavesNothingRunning) {
    const auto started = fs::file_time_type::clock::now();
    const fs::path glogDir = fs::current_path() / "glog";
    fs::create_directories(glogDir);
    const pid_t run = startRunCommand({"GLOG_log_dir=" + glogDir.string(), "GLOG_logbufsecs=0"});
    ASSERT_GT(run, 0);
    // The program logs into the run-time folder's logs/ when there is one.
    const fs::path ownLogs = fs::path(QZR_DIST_DIR) / "logs";
    const fs::path log = fs::exists(ownLogs) ? ownLogs / "ovidex.INFO" : glogDir / "Ovidex.INFO";
    ASSERT_TRUE(waitFor(
        [&] {
            std::error_code error;
            return fs::last_write_time(log, error) >= started && has(readFile(log), "~AbstractPipelineHandler()");
        },
        kLiveHangMs))
        << "the program did not detect the camera\n"
        << readFile(runOutput());
    ASSERT_EQ(kill(-run, SIGINT), 0);  // what the terminal does on Ctrl-C
    EXPECT_EQ(exitStatus(run, 30), 130) << readFile(runOutput());
    expectNothingLeftRunning();
}

// A termination signal closes the run command's program as its window's
// close button does: Ctrl-C on the command live (the command passes it on),
// SIGTERM to the program alone while it records. The exposure changed
// through the window is in the settings saved, the recording's last frame is
// whole or gone (no temporary left), and the command then stops its board
// server: the port is free and nothing of it runs.
TEST_F(EndToEnd, ASignalClosesTheRunCommandsProgramAsItsWindowsCloseDoes) {
    OvidexTesting::XDisplay display;
    ASSERT_TRUE(display.usable());
    const std::vector<QPoint> places = placesInTheWindow({"exposureDoubleSpinBox", "depthWindowPushButton"});
    ASSERT_EQ(places.size(), 2u);
    const struct {
        const char* what;
        bool ctrlC;  // SIGINT to the command's process group, else SIGTERM to the program
        bool recording;
        int status;  // the command's
    } cases[] = {{"Ctrl-C on the run command, live", true, false, 130},
                 {"SIGTERM to the program, recording", false, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path home = fs::absolute(c.ctrlC ? "ctrl-c" : "sigterm");
        LiveRun live;
        goLiveThroughTheRunCommand(home, {}, display, live);
        if (HasFatalFailure()) return;
        // The exposure a step shorter, with the wheel over its box, then the
        // depth window's button: that window shows once the wheel was taken.
        const OvidexTesting::XDisplay::Area area = display.areaOf(live.window);
        ASSERT_EQ(QSize(area.width, area.height), QSize(1414, 917)) << "the window opened in another size";
        display.click(area.x + places[0].x(), area.y + places[0].y(), 5);
        display.click(area.x + places[1].x(), area.y + places[1].y());
        ASSERT_TRUE(waitFor([&] { return display.windowOf(live.program, "Depth window #1") != 0; }, kLiveHangMs));
        if (c.recording) {
            recordThroughTheWindow(display, live);
            if (HasFatalFailure()) return;
        }

        ASSERT_EQ(kill(c.ctrlC ? -live.run : live.program, c.ctrlC ? SIGINT : SIGTERM), 0);
        EXPECT_EQ(exitStatus(live.run, 120), c.status) << readFile(runOutput());
        expectNothingLeftRunning();
        const std::string settings = readFile(home / "config/Nalvora/Ovidex.conf");
        const size_t at = settings.find("exposureValue=");
        EXPECT_NE(at, std::string::npos) << "the settings were not saved:\n" << settings;
        if (at != std::string::npos) {
            const double exposure = std::strtod(settings.c_str() + at + std::strlen("exposureValue="), nullptr);
            EXPECT_GT(exposure, 0.0) << settings;
            EXPECT_LT(exposure, 0.35) << "the exposure changed was not saved";
        }
        EXPECT_TRUE(has(live.log(), "Closing on signal ")) << live.log();
        if (c.recording) expectRecordingWhole(live);
    }
}

// A second Ctrl-C on the run command, while the first one's close waits for
// a frozen board server, ends the program at once, whenever it comes: the
// command passes it on as SIGINT, which no session's end sends, and the
// program logs why it ends so. It comes at two points of the close: as soon
// as the program has taken the first, and once the close has saved the
// settings and gone on to stop the capture. The command says that the program did not close, and ends
// with a status that no clean close gives. It then stops that server, which
// does not end on SIGTERM, and says so in its own words on a line of its own
// (the program's output, before it, ends in the middle of a line).
TEST_F(EndToEnd, ASecondCtrlCEndsTheRunCommandsProgramAtOnce) {
    constexpr int kWaitMs = 60000;  // the client's wait for any answer
    OvidexTesting::XDisplay display;
    ASSERT_TRUE(display.usable());
    for (const bool afterTheSave : {false, true}) {
        SCOPED_TRACE(afterTheSave ? "once the settings are saved" : "as soon as the first is taken");
        const fs::path home = fs::absolute(std::string("twice-") + (afterTheSave ? "saved" : "taken"));
        LiveRun live;
        goLiveThroughTheRunCommand(home, {"QZR_COMMS_TIMEOUT_MS=" + std::to_string(kWaitMs)}, display, live);
        if (HasFatalFailure()) return;
        FrozenServer frozen;
        freezeTheRunCommandsServer(frozen);
        if (HasFatalFailure()) return;
        const pid_t server = frozen.pid;
        QElapsedTimer clock;
        clock.start();
        ASSERT_EQ(kill(-live.run, SIGINT), 0);  // what the terminal does on Ctrl-C
        ASSERT_TRUE(waitFor([&] { return has(live.log(), "Closing on signal "); }, kLiveHangMs)) << live.log();
        if (afterTheSave) {
            ASSERT_TRUE(waitFor(
                [&] { return has(readFile(home / "config/Nalvora/Ovidex.conf"), "exposureValue="); }, kLiveHangMs));
        }
        ASSERT_EQ(kill(-live.run, SIGINT), 0);
        EXPECT_TRUE(waitFor([&] { return kill(live.program, 0) != 0; }, kLiveHangMs)) << "the program runs on";
        // No wait on the board, which began after the first, ran out.
        EXPECT_LT(clock.elapsed(), kWaitMs) << "the program ended only once the board's wait ran out";

        EXPECT_EQ(exitStatus(live.run, 120), 1) << readFile(runOutput());
        const std::string said = readFile(runOutput());
        EXPECT_TRUE(has(said, "\nrun: Ovidex was killed by signal 2: it did not close\n")) << said;
        EXPECT_TRUE(has(said, "\nrun: the board server " + std::to_string(server) +
                                  " did not stop on SIGTERM within 10 s: killed\n"))
            << said;
        EXPECT_TRUE(has(live.log(), "Ending at once on signal 2 (Interrupt) from process " +
                                        std::to_string(live.run)))
            << live.log();
        EXPECT_TRUE(has(live.log(), ": a second Ctrl-C (the first from process " + std::to_string(live.run)))
            << live.log();
        expectNothingLeftRunning();
    }
}

// One event that reaches the program both directly and through the run
// command (a logout, or a stop of the service that runs it, sends SIGTERM
// and SIGHUP to every process), or that reaches the run command twice (its
// terminal closed: SIGHUP from the shell there and from the system), is one
// request: the program closes as its close button does, once. The board
// server is frozen, so that the later signals are taken while the close runs
// and its stop waits for the board: the settings are on disk before that
// wait has run out. The server answers again once the signals have been taken.
TEST_F(EndToEnd, OneSignalToTheProgramAndOneToTheRunCommandCloseItOnce) {
    constexpr int kWaitMs = 60000;  // the client's wait for any answer
    OvidexTesting::XDisplay display;
    ASSERT_TRUE(display.usable());
    enum To { kProgram, kCommand };
    using Steps = std::vector<std::pair<To, int>>;
    const struct {
        const char* what;
        Steps first, then;  // then: once the first has been taken
        bool recording;
        int status;  // the command's
    } cases[] = {
        {"the program's first, live", {{kProgram, SIGTERM}}, {{kCommand, SIGTERM}}, false, 143},
        {"the run command's first, recording", {{kCommand, SIGTERM}}, {{kProgram, SIGTERM}}, true, 143},
        {"the run command hung up twice, live", {{kCommand, SIGHUP}}, {{kCommand, SIGHUP}}, false, 129},
        {"a logout, recording",
         {{kCommand, SIGTERM}, {kProgram, SIGTERM}, {kCommand, SIGCONT}, {kProgram, SIGCONT},
          {kCommand, SIGHUP}, {kProgram, SIGHUP}},
         {},
         true,
         143},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path home = fs::absolute(std::string("once-") + std::to_string(&c - cases));
        LiveRun live;
        goLiveThroughTheRunCommand(home, {"QZR_COMMS_TIMEOUT_MS=" + std::to_string(kWaitMs)}, display, live);
        if (HasFatalFailure()) return;
        if (c.recording) {
            recordThroughTheWindow(display, live);
            if (HasFatalFailure()) return;
        }
        FrozenServer frozen;
        freezeTheRunCommandsServer(frozen);
        if (HasFatalFailure()) return;
        const auto gone = [&] { return kill(live.program, 0) != 0; };
        const auto send = [&](const Steps& steps) {
            for (const auto& [to, signal] : steps) ASSERT_EQ(kill(to == kProgram ? live.program : live.run, signal), 0);
        };
        send(c.first);
        ASSERT_TRUE(waitFor([&] { return has(live.log(), "Closing on signal ") || gone(); }, kLiveHangMs));
        send(c.then);
        // Taken: by the program, and by the command, asleep again once it has
        // passed them on.
        ASSERT_TRUE(waitFor(
            [&] {
                for (int signal : {SIGTERM, SIGHUP})
                    if (signalPending(live.program, signal) || signalPending(live.run, signal)) return false;
                return gone() || processState(live.run) == 'S';
            },
            kLiveHangMs));
        expectSavedBeforeTheBoardsWaitRanOut(home, live, frozen, gone);
        if (HasFatalFailure()) return;
        expectSettingsSaved(home);

        EXPECT_EQ(exitStatus(live.run, 120), c.status) << readFile(runOutput());
        expectNothingLeftRunning();
        EXPECT_EQ(timesSaid(live.log(), "Closing on signal "), 1) << live.log();
        EXPECT_FALSE(has(live.log(), "Ending at once")) << live.log();
        expectSettingsSaved(home);
        if (c.recording) expectRecordingWhole(live);
    }
}

// Signals from a process of its own, neither the program's parent nor this
// test: a service manager, a terminal's window, the system's hang-up.
void sendFromAnotherProcess(pid_t to, const std::vector<int>& sent) {
    const pid_t sender = fork();
    if (sender == 0) {
        for (int signal : sent) kill(to, signal);
        _exit(0);
    }
    waitpid(sender, nullptr, 0);
}

// A session's end sends SIGTERM and SIGHUP, often several of each, from
// several senders, and the program's starter may pass its own on and end:
// however many, from whichever sender, they close the program once, as its
// close button does. Started directly on a terminal, or through `sh -c`: a
// logout (SIGTERM and SIGCONT, then SIGHUP, to every process, and the
// terminal gone); the terminal's window closed (its SIGHUP, then the
// terminal gone); a starter that passes SIGHUP on and exits, then two more
// SIGHUPs (a service manager's, another shell's); a service's stop, whose
// SIGTERM and SIGHUP the program's parent sends twice. The program is live
// (in the logout, recording) and its board server frozen from the first
// signal on, so that every later one comes while the close waits on the
// board; the settings are on disk before that wait. Each step comes once
// the program has taken the sent before it.
TEST_F(EndToEnd, ASessionsEndClosesTheProgramOnce) {
    constexpr int kWaitMs = 60000;  // the client's wait for any answer
    OvidexTesting::XDisplay display;
    ASSERT_TRUE(display.usable());
    // What a starter leaves behind when it ends becomes this test's child.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct Started {
        pid_t starter = 0, program = 0;
        int terminal = -1;  // the pseudo-terminal's controlling end
    };
    using Step = std::function<void(Started&)>;
    const auto fromAnother = [](std::vector<int> sent) {
        return Step([sent](Started& s) { sendFromAnotherProcess(s.program, sent); });
    };
    const auto fromTheParent = [](int signal) {
        return Step([signal](Started& s) { ASSERT_EQ(kill(s.program, signal), 0); });
    };
    // The terminal goes, as its window does when it is closed: the system
    // hangs up its session.
    const Step closeTheTerminal = [](Started& s) { close(std::exchange(s.terminal, -1)); };
    const Step starterPassesHangUpOnAndEnds = [](Started& s) {
        ASSERT_EQ(kill(s.starter, SIGHUP), 0);
        ASSERT_TRUE(waitFor([&] { return waitpid(s.starter, nullptr, WNOHANG) == s.starter; }, kLiveHangMs));
    };
    const struct {
        const char* what;
        bool onATerminal;
        std::string starter;
        std::vector<Step> steps;
        bool recording;
    } cases[] = {
        {"a logout, started directly, recording", true, "",
         {fromAnother({SIGTERM, SIGCONT}), fromAnother({SIGHUP}), closeTheTerminal}, true},
        {"the terminal's window closed, started directly", true, "", {fromAnother({SIGHUP}), closeTheTerminal}, false},
        {"the terminal's window closed, started through sh -c", true, "\"$0\"; exit $?",
         {fromAnother({SIGHUP}), closeTheTerminal}, false},
        {"a starter that passes SIGHUP on and exits", true,
         "trap 'kill -HUP $child; exit' HUP; \"$0\" & child=$!; wait",
         {starterPassesHangUpOnAndEnds, fromAnother({SIGHUP}), fromAnother({SIGHUP})}, false},
        {"a service's stop, from the program's parent", false, "",
         {fromTheParent(SIGTERM), fromTheParent(SIGHUP), fromTheParent(SIGTERM), fromTheParent(SIGHUP)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path home = fs::absolute("session-" + std::to_string(&c - cases));
        startBoardServer();
        if (HasFatalFailure()) return;
        LiveRun live;
        live.dist = ownBuild(home) / "dist";
        Started started;
        std::string terminalName;
        if (c.onATerminal) {
            started.terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_TRUE(started.terminal >= 0 && grantpt(started.terminal) == 0 && unlockpt(started.terminal) == 0);
            terminalName = ptsname(started.terminal);
        }
        const struct Terminal {
            const int& fd;
            ~Terminal() {
                if (fd >= 0) close(fd);
            }
        } terminal{started.terminal};
        std::vector<std::string> command = {(live.dist / "Ovidex").string()};
        if (!c.starter.empty()) command.insert(command.begin(), {"/bin/sh", "-c", c.starter});
        std::vector<std::string> changes = {"QZR_COMMS_TIMEOUT_MS=" + std::to_string(kWaitMs), "GLOG_logbufsecs=0",
                                            "XDG_CONFIG_HOME=" + (home / "config").string()};
        const std::vector<std::string> sanitizer = programUnderASanitizer();
        changes.insert(changes.end(), sanitizer.begin(), sanitizer.end());
        started.starter = live.run = spawn(command, changes, home / "output.txt", -1,
                                           c.onATerminal ? terminalName.c_str() : nullptr, live.dist);
        ASSERT_GT(live.run, 0);
        live.command = c.starter.empty() ? getpid() : live.run;
        waitForDetection(display, live);
        if (HasFatalFailure()) return;
        started.program = live.program;
        goLive(display, live);
        if (HasFatalFailure()) return;
        if (c.recording) {
            recordThroughTheWindow(display, live);
            if (HasFatalFailure()) return;
        }
        FrozenServer frozen{server_};
        ASSERT_EQ(kill(server_, SIGSTOP), 0);
        ASSERT_TRUE(waitFor([&] { return processState(server_) == 'T'; }, kLiveHangMs));
        const auto gone = [&] { return kill(live.program, 0) != 0 || processState(live.program) == 'Z'; };
        for (const Step& step : c.steps) {
            step(started);
            if (HasFatalFailure()) return;
            ASSERT_TRUE(waitFor(
                [&] { return gone() || (!signalPending(live.program, SIGTERM) && !signalPending(live.program, SIGHUP)); },
                kLiveHangMs));
        }
        expectSavedBeforeTheBoardsWaitRanOut(home, live, frozen, gone);
        if (HasFatalFailure()) return;

        // The program's own status, or its starter's, which gave it on.
        int status = -1;
        ASSERT_TRUE(waitFor(
            [&] {
                int s = 0;
                const auto code = [&] { return WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s); };
                if (waitpid(live.program, &s, WNOHANG) == live.program ||
                    (started.starter != live.program && waitpid(started.starter, &s, WNOHANG) == started.starter &&
                     WIFEXITED(s) && kill(live.program, 0) != 0))
                    status = code();
                return status >= 0;
            },
            kLiveHangMs));
        EXPECT_EQ(status, 0) << readFile(live.dist / "logs/log_stderr.txt");
        const std::string log = live.log();
        EXPECT_EQ(timesSaid(log, "Closing on signal "), 1) << log;
        EXPECT_FALSE(has(log, "Ending at once")) << log;
        expectSettingsSaved(home);
        if (c.recording) expectRecordingWhole(live);
        stopBoardServer();
    }
}

// When the program loses its connection to the X server (the server ended,
// as at a logout or a crash of the desktop, or the window killed by the
// window system, a desktop's "force quit"), Qt ends the process. The program
// first does what its close would: nothing crashes, the capture stops and
// the recording's last frame is finished, and the settings are saved. The
// run command then says how it ended and stops its board server. The same
// holds for a library's exit on a thread of the global pool, in a task that
// the display's thread waits for (a scene tile's, a recording's write): the
// end waits for no thread that waits in exit, so it finishes its work well
// before its bound. The frame whose write called exit stays a temporary,
// which the next start removes.
TEST_F(EndToEnd, WithItsXConnectionLostOrALibrarysExitTheProgramEndsAsItsCloseWould) {
    enum class End { kServerEnds, kWindowKilled, kExitInATile, kExitInAWrite };
    const struct {
        const char* what;
        End how;
        bool live, recording;
    } cases[] = {{"its X server ended, idle", End::kServerEnds, false, false},
                 {"its X server ended while it records", End::kServerEnds, true, true},
                 {"its window killed by the window system, live", End::kWindowKilled, true, false},
                 {"a library's exit in a scene tile task, live", End::kExitInATile, true, false},
                 {"a library's exit in a recording's write", End::kExitInAWrite, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool libraryExit = c.how == End::kExitInATile || c.how == End::kExitInAWrite;
        const fs::path home = fs::absolute(std::string("x-lost-") +
                                           (c.how == End::kServerEnds     ? "server"
                                            : c.how == End::kWindowKilled ? "kill"
                                            : c.how == End::kExitInATile  ? "exit-tile"
                                                                          : "exit-write") +
                                           (c.recording ? "-recording" : c.live ? "-live" : "-idle"));
        const fs::path trigger = home / "exit-now";
        std::vector<std::string> changes;
        if (libraryExit)
            changes = {"LD_PRELOAD=" QZR_EXIT_IN_LIBRARY, "QZR_EXIT_TRIGGER=" + trigger.string(),
                       std::string("QZR_EXIT_IN=") + (c.how == End::kExitInATile ? "tile" : "write")};
        std::unique_ptr<OvidexTesting::XDisplay> display;
        LiveRun live;
        startOnAScreenOfItsOwn(home, display, live, changes);
        if (HasFatalFailure()) return;
        if (c.live) {
            goLive(*display, live);
            if (HasFatalFailure()) return;
        }
        if (c.recording) {
            recordThroughTheWindow(*display, live);
            if (HasFatalFailure()) return;
        }
        QElapsedTimer clock;
        clock.start();
        switch (c.how) {
            case End::kServerEnds:
                ASSERT_EQ(kill(live.screen, SIGTERM), 0);
                break;
            case End::kWindowKilled:
                display->killClientOf(live.window);
                break;
            case End::kExitInATile:
            case End::kExitInAWrite:
                std::ofstream{trigger};
                break;
        }

        const int status = libraryExit ? 0 : 1;
        EXPECT_EQ(exitStatus(live.run, 120), status) << readFile(runOutput());
        std::printf("%s: the run command ended %lld ms after\n", c.what, (long long)clock.elapsed());
        if (!libraryExit) {
            EXPECT_TRUE(has(readFile(runOutput()), "\nrun: Ovidex ended with status 1\n")) << readFile(runOutput());
        }
        expectNothingLeftRunning();
        const std::string log = live.log();
        EXPECT_TRUE(has(log, "without the window's close")) << log;
        // Not cut short at its bound.
        EXPECT_TRUE(has(log, "What the close finishes is done")) << log;
        expectSettingsSaved(home);
        if (c.recording && !libraryExit) expectRecordingWhole(live);
    }
}

// Another board server on the port: the command says so and starts nothing.
TEST_F(EndToEnd, TheRunCommandStopsWhenTheBoardPortIsHeld) {
    startBoardServer();
    const pid_t run = startRunCommand({});
    ASSERT_GT(run, 0);
    EXPECT_EQ(exitStatus(run, 30), 1);
    EXPECT_TRUE(has(readFile(runOutput()), "port 4012 is already held")) << readFile(runOutput());
    EXPECT_EQ(childrenRunning(server_), std::vector<std::string>{});
    EXPECT_EQ(kill(server_, 0), 0) << "the other board server was stopped";
}

// After a signal the run command gives 128 + the signal when its program
// closed cleanly. A program that did not close (its close failed with an exit
// status, or a signal killed it: the one passed on, taken by its default
// action, too) is said in a line, and gives its own exit status, or 1 when a
// signal killed it: never the status of a clean close, so that a crash while
// closing does not pass for a clean end.
TEST_F(EndToEnd, AfterASignalTheRunCommandSaysWhetherItsProgramClosedCleanly) {
    const struct {
        const char* close;  // the stand-in's
        int signal;         // to the command's process group, as a terminal sends it
        int status;         // the command's
        const char* line;   // what it says of the program's end
    } cases[] = {{"0", SIGINT, 130, nullptr},
                 {"0", SIGTERM, 143, nullptr},
                 {"0", SIGHUP, 129, nullptr},
                 {"3", SIGTERM, 3, "run: Ovidex ended with status 3\n"},
                 {"kill", SIGINT, 1, "run: Ovidex was killed by signal 9: it did not close\n"},
                 {"default", SIGTERM, 1, "run: Ovidex was killed by signal 15: it did not close\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("closing with ") + c.close + " on " + strsignal(c.signal));
        LiveRun live;
        startStandIn(fs::absolute(std::string("close-") + c.close + "-" + std::to_string(c.signal)),
                     {std::string("OVIDEX_STANDIN_CLOSE=") + c.close}, live);
        if (HasFatalFailure()) return;
        ASSERT_EQ(kill(-live.run, c.signal), 0);
        EXPECT_EQ(exitStatus(live.run, 60), c.status) << readFile(runOutput());
        const std::string said = readFile(runOutput());
        EXPECT_EQ(has(said, "run: Ovidex "), c.line != nullptr) << said;
        if (c.line) {
            EXPECT_TRUE(has(said, c.line)) << said;
        }
        expectNothingLeftRunning();
    }
}

// A signal that comes while the run command cleans up after a program that
// closed (here while it waits for its frozen board server to stop) gives the
// signal's status, as one that came before.
TEST_F(EndToEnd, ASignalDuringTheRunCommandsCleanUpGivesItsStatus) {
    LiveRun live;
    startStandIn(fs::absolute("signal-in-clean-up"), {}, live);
    if (HasFatalFailure()) return;
    FrozenServer frozen;
    freezeTheRunCommandsServer(frozen);
    if (HasFatalFailure()) return;
    ASSERT_EQ(kill(live.program, SIGTERM), 0);  // closes with 0, the command not signalled
    // Told to stop, the server does not: the command waits for it.
    ASSERT_TRUE(waitFor([&] { return signalPending(frozen.pid, SIGTERM); }, kLiveHangMs));
    ASSERT_EQ(kill(live.run, SIGTERM), 0);
    EXPECT_EQ(exitStatus(live.run, 60), 143) << readFile(runOutput());
    expectNothingLeftRunning();
}

// A signal that comes while the run command starts its program, before the
// program's session exists, reaches the program once it can take it, and
// closes it: the command's setsid is held (stopped) before it makes that
// session until the command has taken the signal, and the program then
// takes a second to load before it holds the termination signals (a signal
// before that would end it by the default action).
TEST_F(EndToEnd, ASignalWhileTheRunCommandStartsItsProgramReachesIt) {
    const fs::path home = fs::absolute("signal-while-starting"), bin = home / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "setsid") << "#!/bin/sh\n[ \"$1\" = env ] && kill -STOP $$\nexec /usr/bin/setsid \"$@\"\n";
    fs::permissions(bin / "setsid", fs::perms::owner_exec, fs::perm_options::add);
    LiveRun live;
    live.dist = standInBuild(home) / "dist";
    live.run = startRunCommand({"PATH=" + bin.string() + ":" + getenv("PATH"), "OVIDEX_STANDIN_LOADING=1"},
                               live.dist.parent_path());
    ASSERT_GT(live.run, 0);
    pid_t held = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            held = childNamed(live.run, "setsid", false);
            return held > 0 && processState(held) == 'T';
        },
        kLiveHangMs))
        << readFile(runOutput());
    ASSERT_EQ(kill(live.run, SIGTERM), 0);
    // Taken, and the command asleep again: it has done what it does with it.
    ASSERT_TRUE(waitFor([&] { return !signalPending(live.run, SIGTERM) && processState(live.run) == 'S'; }));
    ASSERT_EQ(kill(held, SIGCONT), 0);
    EXPECT_EQ(exitStatus(live.run, 60), 143) << "the program was not told\n" << readFile(runOutput());
    expectNothingLeftRunning();
}

// Two Ctrl-Cs on the run command while its program still loads (it does not
// hold the termination signals yet) both reach it once it does, one after
// the other: the second ends it at once. Passed together, the second would
// be lost in the first, which the program takes only a second later.
TEST_F(EndToEnd, TwoCtrlCsWhileTheRunCommandsProgramLoadsBothReachIt) {
    LiveRun live;
    live.dist = standInBuild(fs::absolute("ctrl-c-while-loading")) / "dist";
    live.run = startRunCommand({"OVIDEX_STANDIN_LOADING=3", "OVIDEX_STANDIN_TAKING=1",
                                "OVIDEX_STANDIN_CLOSE=second-ctrl-c"},
                               live.dist.parent_path());
    ASSERT_GT(live.run, 0);
    ASSERT_TRUE(waitFor([&] { return (live.program = childNamed(live.run, "Ovidex", false)) > 0; }, kLiveHangMs))
        << readFile(runOutput());
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(kill(-live.run, SIGINT), 0);
        // Taken, and the command asleep again: it has done what it does with it.
        ASSERT_TRUE(waitFor([&] { return !signalPending(live.run, SIGINT) && processState(live.run) == 'S'; }));
    }
    EXPECT_FALSE(has(readFile(runOutput()), "stand-in ready")) << "sent once the program had loaded";
    EXPECT_EQ(exitStatus(live.run, 60), 1) << readFile(runOutput());
    EXPECT_TRUE(has(readFile(runOutput()), "run: Ovidex was killed by signal 2: it did not close\n"))
        << readFile(runOutput());
    expectNothingLeftRunning();
}

// Losing its output or a second Ctrl-C never costs the run command its
// clean-up. Its board server frozen (SIGTERM does not end it), Ctrl-C closes
// the program and the command kills the server once it has not ended on
// SIGTERM, which it says: on an output whose reader has gone (Ctrl-C ends a
// `| tee` as well), or after a second Ctrl-C while it waits for the server.
TEST_F(EndToEnd, TheRunCommandCleansUpWithItsOutputGoneOrAfterASecondCtrlC) {
    for (const bool outputGone : {true, false}) {
        SCOPED_TRACE(outputGone ? "its output's reader gone" : "a second Ctrl-C");
        int output[2] = {-1, -1};
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(output[0], F_SETFL, O_NONBLOCK), 0);
        LiveRun live;
        live.dist = standInBuild(fs::absolute(outputGone ? "output-gone" : "ctrl-c-again")) / "dist";
        live.run = startRunCommand({}, live.dist.parent_path(), output[1]);
        close(output[1]);
        ASSERT_GT(live.run, 0);
        // What it has said so far, kept where the checks read it: the bytes
        // read, 0 at the end, -1 when nothing waits.
        std::ofstream said(runOutput());
        const auto readSaid = [&] {
            char buffer[4096];
            const ssize_t n = read(output[0], buffer, sizeof buffer);
            said.write(buffer, std::max<ssize_t>(n, 0)).flush();
            return n;
        };
        ASSERT_TRUE(waitFor([&] { return readSaid() == 0 || has(readFile(runOutput()), "shared folder\n"); },
                            kLiveHangMs));
        ASSERT_TRUE(has(readFile(runOutput()), "stand-in ready, with the board server")) << readFile(runOutput());
        FrozenServer frozen;
        freezeTheRunCommandsServer(frozen);
        if (HasFatalFailure()) return;
        const pid_t server = frozen.pid;
        if (outputGone) close(output[0]);
        ASSERT_EQ(kill(-live.run, SIGINT), 0);
        if (!outputGone) {
            // Told to stop, the server does not: the command waits for it.
            ASSERT_TRUE(waitFor([&] { return signalPending(server, SIGTERM); }, kLiveHangMs));
            ASSERT_EQ(kill(-live.run, SIGINT), 0);
        }
        EXPECT_EQ(exitStatus(live.run, 60), 130) << readFile(runOutput());
        if (!outputGone) {
            while (readSaid() > 0) {
            }
            close(output[0]);
            EXPECT_TRUE(has(readFile(runOutput()), "\nrun: the board server " + std::to_string(server) +
                                                       " did not stop on SIGTERM within 10 s: killed\n"))
                << readFile(runOutput());
        }
        expectNothingLeftRunning();
    }
}

// SIGKILL to the run command, which then stops nothing: its board server
// ends with it, and port 4012 is free again.
TEST_F(EndToEnd, TheRunCommandsBoardServerEndsWithTheCommand) {
    LiveRun live;
    startStandIn(fs::absolute("killed"), {}, live);
    if (HasFatalFailure()) return;
    const pid_t server = pid_t(numberAfter(readFile(runOutput()), "board server "));
    ASSERT_GT(server, 0) << readFile(runOutput());
    ASSERT_EQ(kill(live.run, SIGKILL), 0);
    ASSERT_EQ(waitpid(live.run, nullptr, 0), live.run);
    // This test's child from then on.
    EXPECT_TRUE(waitFor([&] { return waitpid(server, nullptr, WNOHANG) == server; }, kLiveHangMs))
        << "the board server runs on";
    EXPECT_FALSE(somethingListensOnTheBoardPort());
}

// Whatever TMPDIR is, the run command runs, and its program finds the board
// server in its shared folder: with a TMPDIR too long for the server's
// socket path (a socket address holds 107 bytes), or for the board
// libraries' paths (259), its run folder is in /tmp, which it says; a
// relative one is taken from where the command was started.
TEST_F(EndToEnd, TheRunCommandRunsWhateverTMPDIRIs) {
    const std::string base = fs::absolute("long-tmp").string() + "/";
    const auto longPath = [&](size_t length) {
        return base + std::string(std::max(length, base.size() + 1) - base.size(), 'x');
    };
    const struct {
        const char* what;
        std::string tmp;
        bool tooLong;
    } cases[] = {{"100 characters", longPath(100), true},
                 {"250 characters", longPath(250), true},
                 {"relative", "relative-tmp", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(c.tmp);
        LiveRun live;
        startStandIn(fs::absolute(std::string("tmpdir-") + c.what), {"TMPDIR=" + c.tmp}, live);
        if (HasFatalFailure()) return;
        ASSERT_EQ(kill(-live.run, SIGTERM), 0);
        EXPECT_EQ(exitStatus(live.run, 60), 143) << readFile(runOutput());
        const std::string said = readFile(runOutput());
        const std::string moved = "run: TMPDIR is too long for the board server's socket path: its run folder is ";
        EXPECT_EQ(has(said, moved), c.tooLong) << said;
        if (has(said, moved)) {
            const size_t at = said.find(moved) + moved.size();
            const std::string runFolder = said.substr(at, said.find('\n', at) - at);
            EXPECT_EQ(runFolder.rfind("/tmp/ovidex-run.", 0), 0u) << runFolder;
            EXPECT_FALSE(fs::exists(runFolder)) << runFolder;
        }
        expectNothingLeftRunning(c.tmp);
    }
}

// A program whose lock folder is not the board server's (one started by hand
// beside the run command's board server, say): as on a lab PC, where frames
// come over USB whatever folder a program keeps its lock files in, it finds
// the board's USB output and streams the sensor's frames (no two alike: the
// scene has the sensor's noise), and once a frame has shown it never loses
// the stream. The first frame may come late on a loaded machine, the stream
// said lost until then.
TEST_F(EndToEnd, AProgramWithALockFolderOfItsOwnStreamsFromTheBoard) {
    startBoardServer();
    const fs::path ownShared = fs::absolute("own-shared") / "";
    fs::create_directories(ownShared);
    setenv("QZR_SHARED_DIR", ownShared.c_str(), 1);
    openWindow();
    ASSERT_EQ(status(), "Updated available hardware list");
    child<QComboBox>("profileComboBox")->setCurrentIndex(kLiveProfile);
    ShownFrames live(camera());
    // The losses said once a frame has shown, seen as they are said, not
    // when the GUI thread gets to them.
    std::mutex lostMutex;
    QStringList lostAfterAFrame;
    const auto lostSoFar = [&] {
        std::lock_guard<std::mutex> lock(lostMutex);
        return lostAfterAFrame;
    };
    QObject lostWatch;
    QObject::connect(
        &model(), &GuiModel::StreamLostChanged, &lostWatch,
        [&](bool lost, const QString& cause) {
            if (!lost || live.count() == 0) return;
            std::lock_guard<std::mutex> lock(lostMutex);
            lostAfterAFrame << cause;
        },
        Qt::DirectConnection);
    press(Qt::Key_B);
    ASSERT_TRUE(waitFor([&] { return streaming(); }, kLiveHangMs)) << boxes.join("\n").toStdString();

    // The program found the board's USB output: the output's ring (in the
    // board server's folder) says that its host streams. Looked at once the
    // board server has answered every program that asked it for the output
    // (it answers them before a line of its control socket that came
    // later), and a read of the program's that began after that has ended
    // (each read takes the board's answer); or once a frame has shown. A
    // program that finds no output fails here, about when it says the stream
    // is lost, where one whose first frame is late streams on.
    // The USB stand-in that the capture library loaded, made visible here.
    ASSERT_NE(dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL), nullptr) << dlerror();
    qzrsim_usb_api_t usb;
    ASSERT_EQ(qzrsim_usb_bind(&usb), 0) << "the USB stand-in is not loaded";
    const char* board = getenv("QZRSIM_USB_BOARD");
    ASSERT_NE(board, nullptr);
    int itf = -1;
    qzrsim_usb_fn_state_t function{};
    for (int i = 0; i < QZRSIM_USB_MAX_ITF && itf < 0; ++i)
        if (usb.state(0, i, &function) == 0 && function.running) itf = i;
    ASSERT_GE(itf, 0) << "no USB stream runs";
    ASSERT_EQ(standin::BoardServerControl(shared_, "PING"), "OK\n");
    ASSERT_EQ(usb.state(0, itf, &function), 0);  // the reads in progress, then those ended
    const int logged = usb.log_count();
    const auto readsEnded = [&] {
        int reads = 0;
        qzrsim_usb_call_t call;
        for (int i = logged; usb.log_get(i, &call) == 0; ++i) reads += call.op == QZRSIM_OP_BULK;
        return reads;
    };
    ASSERT_TRUE(waitFor([&] { return live.count() > 0 || readsEnded() > function.readers; }, kLiveHangMs));
    const std::unique_ptr<qzrsim::FrameRing> ring(
        qzrsim::FrameRing::open(qzrsim::FrameRing::path_for(shared_, uint32_t(std::atoi(board)), uint32_t(itf))));
    ASSERT_TRUE(ring) << "the board has no USB output " << itf;
    ASSERT_TRUE(ring->host_running()) << "the program did not find the board's USB output: "
                                      << gui::standingMessages(*window).toStdString();

    // 30 frames of the board's come, however late the first one is. The
    // display may show a frame twice when it is slow to take the next:
    // different frames are counted.
    const auto different = [&] {
        const std::vector<size_t> shown = live.hashes();
        return std::set<size_t>(shown.begin(), shown.end()).size();
    };
    ASSERT_TRUE(waitFor([&] { return different() >= 30 || !lostSoFar().isEmpty(); }, kLiveHangMs))
        << gui::standingMessages(*window).toStdString();
    EXPECT_TRUE(lostSoFar().isEmpty()) << "the stream was lost once frames had shown: "
                                       << lostSoFar().join(" | ").toStdString();
    press(Qt::Key_B);
    ASSERT_TRUE(waitFor([&] { return !streaming(); }, kLiveHangMs));
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join("\n").toStdString();
}

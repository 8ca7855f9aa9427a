#!/usr/bin/python3
"""The whole program live against the simulated lab board, profile by profile.

Starts a private X screen (Xvfb, 1920 x 1080), the board server with the run
command's settings and, for each operating profile, the program Ovidex from
the build's run-time folder as the run command starts it: it waits for the
hardware detection, starts live (Ctrl+B, as a person would), lets it settle
and measures for a fixed time. Per profile it prints

  - the capture rate (what the window shows, from the program's "Frame rate"
    log lines) and the display rate (the 3-D view's pictures that reached the
    X screen, counted with the X Damage extension) against the sensor's rate;
  - the program's CPU time per second (cores) split by thread kind (depth
    processing, scene processing, drawing, the GUI thread, capture, other),
    the board server's and the X server's;
  - the program's RSS and the 1, 5 and 15 minute load averages;
  - the watchdog trips of the simulated Tx board from the program's start to
    the end of the measured time (the board server's control socket): each
    one is a status read the program's kick thread made too late.

The last line is
  summary: worst_capture_over_sensor=<x> worst_display_fps=<y> cpu_cores_at_30fps=<z> tx_watchdog_trips=<n>
with z the program's CPU (cores) in the busiest profile of 30 depth frames per
second and n the Tx watchdog trips of all profiles together, which must be 0.
On a shared machine rates move with the load, CPU time much less; the load
average says how busy the machine was.

--program-cpus pins the program (taskset), --server-cpus the board server and
the X server (by default the processors the program is not pinned to, or all):
  program alone on 2 cores:               --program-cpus 0,1
  program and board server on 4 cores:    --program-cpus 0-3 --server-cpus 0-3
--rss-minutes and --rss-cycles check the memory instead: one long live run, or
cycles of live, stop, playback of Records/Rabbits, stop, with the RSS over time.

Whatever happens (an error, Ctrl-C, SIGTERM) the program, the board server and
the X server it started are stopped. The board server's port (4012) must be
free: where other runs may hold it, give the bench a network of its own:
  unshare -n sh -c 'ip link set lo up && exec "$@"' sh build/bench/live_program/live_program_bench
"""
import argparse
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from Xlib import X, XK, display as xdisplay, error as Xerror, protocol
from Xlib.ext import damage, xtest

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import x_local  # noqa: E402,F401  (X connections over the abstract socket)

# The camera's profiles, in the order it offers them, their depth frame rates
# and sub-frames per depth frame (three per modulation frequency).
PROFILES = [
    ("1F short range", 30.0, 3),
    ("2F mid range", 15.0, 6),
    ("2F mid range high fps", 30.0, 6),
    ("3F mid range", 10.0, 9),
    ("3F mid range high fps", 23.0, 9),
    ("3F long range", 10.0, 9),
]
# The live goal: the capture at this share of the sensor's rate at least.
GOAL = 0.98

DETECTED = "~AbstractPipelineHandler()"  # the detection's camera released
NO_CAMERA = ("No camera", "Hardware detection failed")
LIVE = "startCapture()"
FAILED_START = "Failed to initialize"
RATE_LINE = re.compile(r"^\S+ (\d\d):(\d\d):(\d\d)\.(\d+)\s+\d+ \S+\] Frame rate: ([0-9.]+) fps")

# Thread kinds by the name the program gives its threads (and the libraries
# theirs); the GUI thread is the process's first one.
KINDS = ["depth", "scene", "drawing", "gui", "capture", "other"]
KIND_OF_NAME = [
    (re.compile(r"^(OpenclDepthWork|opencl-runtime)"), "depth"),
    (re.compile(r"^(frame-display|Thread \(pooled\))"), "scene"),
    (re.compile(r"^llvmpipe-"), "drawing"),
    (re.compile(r"^(tof-|qzr_)"), "capture"),
]

TICK = os.sysconf("SC_CLK_TCK")




def say(text):
    print(text, flush=True)


# ------------------------------------------------------------------ /proc


def cpu_of(stat_path):
    """User and system CPU seconds in a /proc stat file; None when it is gone."""
    try:
        with open(stat_path) as f:
            line = f.read()
    except OSError:
        return None
    fields = line[line.rfind(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def switches_of(status_path):
    """(voluntary, involuntary) context switches in a /proc status file: a
    voluntary one is the thread going to sleep, each a wake-up to come; None
    when it is gone."""
    counts = {}
    try:
        with open(status_path) as f:
            for line in f:
                if "ctxt_switches:" in line:
                    key, value = line.split(":")
                    counts[key.strip()] = int(value)
    except OSError:
        return None
    return counts.get("voluntary_ctxt_switches", 0), counts.get("nonvoluntary_ctxt_switches", 0)


def threads_of(pid):
    """{tid: (name, cpu seconds, voluntary switches, involuntary switches)}
    of a process's threads as they stand."""
    out = {}
    for task in glob.glob("/proc/%d/task/*" % pid):
        tid = int(os.path.basename(task))
        try:
            with open(task + "/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        cpu = cpu_of(task + "/stat")
        switches = switches_of(task + "/status")
        if cpu is not None and switches is not None:
            out[tid] = (name, cpu) + switches
    return out


def allowed_cpus(pid):
    """The processors a process may run on (its Cpus_allowed_list)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("Cpus_allowed_list:"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "?"


def pipe_round_trip_us(cpus):
    """The machine's hand-off cost: perf's pipe ping-pong between two tasks on
    the program's processors, microseconds per round trip (two hand-offs);
    None without perf."""
    try:
        out = subprocess.run(taskset(cpus) + ["perf", "bench", "sched", "pipe", "-l", "20000"],
                             capture_output=True, text=True, timeout=120).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    m = re.search(r"([0-9.]+) usecs/op", out)
    return float(m.group(1)) if m else None


def kind_of(pid, tid, name):
    if tid == pid:
        return "gui"
    for pattern, kind in KIND_OF_NAME:
        if pattern.match(name):
            return kind
    return "other"


def rss_mb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def baseline(cpus):
    """A fixed piece of single-thread work (hashing 64 MB) on the program's
    processors, run between profiles: its wall time against its CPU time shows
    how much of a processor the program could count on meanwhile."""
    data = bytes(64 << 20)
    allowed = os.sched_getaffinity(0)
    if cpus:
        os.sched_setaffinity(0, cpu_list(cpus))
    try:
        wall0, cpu0 = time.monotonic(), time.thread_time()
        hashlib.sha256(data).digest()
        return (time.monotonic() - wall0) * 1000.0, (time.thread_time() - cpu0) * 1000.0
    finally:
        os.sched_setaffinity(0, allowed)


# ------------------------------------------------------------------ processes


class Processes:
    """What the benchmark started, stopped in reverse order whatever happens."""

    def __init__(self):
        self.started = []  # (name, Popen), each in a session of its own

    def start(self, name, command, **kwargs):
        process = subprocess.Popen(command, start_new_session=True, **kwargs)
        self.started.append((name, process))
        return process

    def stop(self, process, seconds=20):
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                process.wait(seconds)
            except subprocess.TimeoutExpired:
                say("  %d did not stop on SIGTERM within %d s: killed" % (process.pid, seconds))
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait()
        self.started = [(n, p) for n, p in self.started if p is not process]

    def stop_all(self):
        for _, process in reversed(list(self.started)):
            self.stop(process)


def taskset(cpus):
    return ["taskset", "-c", cpus] if cpus else []


def cpu_list(text):
    """The processors of a taskset list such as "0,2-3"."""
    out = set()
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            out.update(range(int(a), int(b) + 1))
        elif part:
            out.add(int(part))
    return out


# ------------------------------------------------------------------ X screen


class Screen:
    """The private X screen: key presses, clicks and the 3-D view's pictures."""

    def __init__(self, processes, cpus):
        read_end, write_end = os.pipe()
        self.xvfb = processes.start(
            "Xvfb", taskset(cpus) + ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24",
                                     "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        self.display = xdisplay.Display(self.name)
        self.root = self.display.screen().root
        self.counter = None

    def top_window(self, pid):
        atom = self.display.intern_atom("_NET_WM_PID")
        for child in self.root.query_tree().children:
            try:
                value = child.get_full_property(atom, X.AnyPropertyType)
                if value and value.value[0] == pid and child.get_attributes().map_state == X.IsViewable:
                    return child
            except Xerror.XError:
                pass  # gone since the tree was read
        return None

    def keys(self, window, combination):
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        names = {"ctrl": "Control_L", "shift": "Shift_L"}
        codes = [self.display.keysym_to_keycode(XK.string_to_keysym(names.get(k, k)))
                 for k in combination.split("+")]
        for code in codes:
            xtest.fake_input(self.display, X.KeyPress, code)
        for code in reversed(codes):
            xtest.fake_input(self.display, X.KeyRelease, code)
        self.display.sync()

    def click(self, window, x, y):
        """A left click at (x, y) of the window."""
        origin = window.translate_coords(self.root, 0, 0)  # the root's origin in the window
        xtest.fake_input(self.display, X.MotionNotify, x=x - origin.x, y=y - origin.y)
        xtest.fake_input(self.display, X.ButtonPress, 1)
        xtest.fake_input(self.display, X.ButtonRelease, 1)
        self.display.sync()

    def close(self, window):
        protocols = self.display.intern_atom("WM_PROTOCOLS")
        delete = self.display.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event)
        self.display.sync()

    def view_window(self, top):
        """The 3-D view: the largest native window inside the program's window."""
        best, area = None, 0
        stack = list(top.query_tree().children)
        while stack:
            w = stack.pop()
            try:
                stack.extend(w.query_tree().children)
                g = w.get_geometry()
                attributes = w.get_attributes()
            except Xerror.XError:
                continue  # gone since its parent's tree was read
            if attributes.map_state == X.IsViewable and g.width * g.height > area:
                best, area = w, g.width * g.height
        return best


class PictureCounter:
    """Counts the pictures that reach a window: each buffer swap of the 3-D
    view puts one image into it, which the X server reports as damage."""

    def __init__(self, name, window_id):
        self.display = xdisplay.Display(name)
        if not self.display.has_extension("DAMAGE"):
            raise RuntimeError("the X server has no Damage extension")
        self.display.damage_query_version()
        self.failed = []
        self.display.set_error_handler(lambda error, request: self.failed.append(error))
        window = self.display.create_resource_object("window", window_id)
        self.damage = window.damage_create(damage.DamageReportRawRectangles)
        self.display.sync()
        if self.failed:
            self.display.close()
            raise LookupError("no window %s to watch: %s" % (hex(window_id), self.failed[0]))
        self.lock = threading.Lock()
        self.count = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while not self.stopping:
                event = self.display.next_event()
                # One report may come in several rectangles: the last has the flag 0x80 clear.
                if event.type == self.display.extension_event.DamageNotify and not event.level & 0x80:
                    with self.lock:
                        self.count += 1
        except Exception:
            if not self.stopping:
                raise

    def pictures(self):
        with self.lock:
            return self.count

    def stop(self):
        self.stopping = True
        try:
            self.display.close()
        except Exception:
            pass


# ------------------------------------------------------------------ program


class Program:
    """One run of Ovidex on the screen against the board server."""

    def __init__(self, bench, profile_index, extra_settings=""):
        self.bench = bench
        self.out = tempfile.mkdtemp(prefix="ovidex-", dir=bench.run_dir)
        config = os.path.join(self.out, "config", "Nalvora")
        os.makedirs(config)
        with open(os.path.join(config, "Ovidex.conf"), "w") as f:
            f.write("[ui]\nselectedProfile=%d\n%s" % (profile_index, extra_settings))
        env = dict(bench.env)
        env["XDG_CONFIG_HOME"] = os.path.join(self.out, "config")
        env["DISPLAY"] = bench.screen.name
        env["QT_QPA_PLATFORM"] = "xcb"
        env["GLOG_logbufsecs"] = "0"
        for setting in bench.args.program_env:
            name, _, value = setting.partition("=")
            env[name] = value
        if os.path.isdir(os.path.join(bench.dist, "logs")):
            self.glog_dir = os.path.join(bench.dist, "logs")
            self.log_link = os.path.join(self.glog_dir, "ovidex.INFO")
        else:
            self.glog_dir = os.path.join(self.out, "glog")
            os.makedirs(self.glog_dir)
            env["GLOG_log_dir"] = self.glog_dir
            self.log_link = os.path.join(self.glog_dir, "Ovidex.INFO")
        self.output = open(os.path.join(self.out, "ovidex-output.txt"), "wb")
        self.process = bench.processes.start(
            "Ovidex", taskset(bench.args.program_cpus) + ["./Ovidex"], cwd=bench.dist, env=env,
            stdout=self.output, stderr=subprocess.STDOUT)
        self.pid = self.process.pid
        self.window = None
        self.view = None

    def log(self):
        try:
            if not os.readlink(self.log_link).endswith(".%d" % self.pid):
                return ""
            with open(self.log_link, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait(self, what, seconds, condition):
        end = time.time() + seconds
        while time.time() < end:
            if self.process.poll() is not None:
                raise RuntimeError("the program ended (status %d) while waiting for %s; its output is in %s"
                                   % (self.process.returncode, what, self.out))
            value = condition()
            if value:
                return value
            time.sleep(0.1)
        raise RuntimeError("no %s within %d s (log and output in %s)" % (what, seconds, self.out))

    def up(self):
        screen = self.bench.screen
        self.window = self.wait("window", 60, lambda: screen.top_window(self.pid))
        self.wait("end of the hardware detection", 120,
                  lambda: any(t in self.log() for t in (DETECTED,) + NO_CAMERA))
        if any(t in self.log() for t in NO_CAMERA):
            raise RuntimeError("the detection found no camera (log in %s)" % self.out)
        time.sleep(1.5)  # the window takes the detection's lists
        self.view = screen.view_window(self.window)

    def picture_counter(self):
        # Looked up afresh: the view's window may be made again while the
        # program settles into live.
        screen = self.bench.screen
        last = None
        for _ in range(20):
            try:
                self.window = screen.top_window(self.pid) or self.window
                self.view = screen.view_window(self.window)
                return PictureCounter(screen.name, self.view.id)
            except (LookupError, Xerror.XError) as error:
                last = error
                time.sleep(0.5)
        raise RuntimeError("the 3-D view's window cannot be watched: %s" % last)

    def press_start(self):
        self.bench.screen.keys(self.window, "ctrl+b")

    def start_live(self):
        starts = self.log().count(LIVE)
        self.press_start()
        self.wait("live start", 120, lambda: self.log().count(LIVE) > starts or FAILED_START in self.log())
        if self.log().count(LIVE) <= starts:
            raise RuntimeError("live did not start (log in %s)" % self.out)

    def rates(self, since, until):
        """The capture rates the window showed between two times of day."""
        out = []
        for line in self.log().splitlines():
            m = RATE_LINE.match(line)
            if not m:
                continue
            at = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)) + float("0." + m.group(4))
            if since <= at <= until:
                out.append(float(m.group(5)))
        return out

    def finish(self):
        if self.process.poll() is None and self.window is not None:
            self.bench.screen.close(self.window)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                say("  the program did not end within 60 s of the close: stopped")
        self.bench.processes.stop(self.process)
        self.output.close()
        return self.process.returncode


def trips_text(trips):
    return "n/a (no Tx board)" if trips is None else str(trips)


def time_of_day():
    t = time.localtime()
    return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec + (time.time() % 1)


# ------------------------------------------------------------------ bench


class Bench:
    def __init__(self, args, processes):
        self.args = args
        self.processes = processes
        self.build = os.path.realpath(args.build)
        self.root = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
        self.dist = os.path.join(self.build, "dist")
        server = os.path.join(self.build, "service", "qzr_hsrv")
        for path in (os.path.join(self.dist, "Ovidex"), server):
            if not os.access(path, os.X_OK):
                raise RuntimeError("%s is missing: build first" % path)
        self.settings = os.path.realpath(args.settings or os.path.join(self.root, "sim", "settings", "run.json"))
        with open(self.settings) as f:
            board = int(json.load(f)["boards"][0]["id"])
        if subprocess.run(["ss", "-Hltn", "sport = :4012"], capture_output=True, text=True).stdout.strip():
            raise RuntimeError("port 4012 is already held: run in a network namespace of its own "
                               "(unshare -n, see --help) or stop the other board server")
        self.run_dir = tempfile.mkdtemp(prefix="live-program-")
        try:
            self.start(args)
        except BaseException:
            self.processes.stop_all()
            shutil.rmtree(self.run_dir, ignore_errors=True)
            raise

    def start(self, args):
        nprocs = os.cpu_count()
        server_cpus = args.server_cpus
        if server_cpus is None and args.program_cpus:
            rest = sorted(set(range(nprocs)) - cpu_list(args.program_cpus))
            server_cpus = ",".join(map(str, rest)) if rest else None
        self.server_cpus = server_cpus
        self.screen = Screen(self.processes, server_cpus)
        shared = os.path.join(self.run_dir, "shared") + "/"
        os.makedirs(shared)
        server = os.path.join(self.build, "service", "qzr_hsrv")
        with open(self.settings) as f:
            board = int(json.load(f)["boards"][0]["id"])
        self.board = board
        self.control_path = shared + "qzr_hsrv.ctl"
        self.env = dict(os.environ)
        self.env.update({
            "QZR_SHARED_DIR": shared,
            "QZR_SERVICE_PATH": os.path.dirname(server),
            "QZR_SIM_SETTINGS": self.settings,
            "LD_LIBRARY_PATH": os.path.join(self.build, "simlib", "usb") +
                               (":" + os.environ["LD_LIBRARY_PATH"] if os.environ.get("LD_LIBRARY_PATH") else ""),
            "QZRSIM_USB_BOARD": str(board),
        })
        self.env.pop("WAYLAND_DISPLAY", None)
        self.server_log = open(os.path.join(self.run_dir, "qzr_hsrv.log"), "wb")
        self.server = self.processes.start("qzr_hsrv", taskset(server_cpus) + [server], cwd=shared, env=self.env,
                                           stdin=subprocess.DEVNULL, stdout=self.server_log,
                                           stderr=subprocess.STDOUT)
        pid_file = os.path.join(shared, "qzr_hsrv.pid")
        end = time.time() + 20
        while not (os.path.exists(pid_file) and os.path.getsize(pid_file) > 0):
            if self.server.poll() is not None or time.time() > end:
                raise RuntimeError("the board server did not start (log: %s)" % self.server_log.name)
            time.sleep(0.1)
        # taskset runs the server in its own process: the pid that counts is the server's.
        with open(pid_file) as f:
            self.server_pid = int(f.read().split()[0])

    def control(self, command):
        """One command on the board server's control socket: its answer's
        lines, the last one "OK ..." or "ERR ..."."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(30)
            s.connect(self.control_path)
            s.sendall((command + "\n").encode())
            data = b""
            while True:
                lines = data.decode(errors="replace").split("\n")[:-1]
                if lines and lines[-1].startswith(("OK", "ERR")):
                    return lines
                chunk = s.recv(4096)
                if not chunk:
                    raise RuntimeError("the board server closed its control socket before answering %r" % command)
                data += chunk

    def tx_watchdog_trips(self):
        """The simulated Tx board's watchdog trips so far; None when the
        settings' board has no Tx board."""
        lines = self.control("TX %d STATE" % self.board)
        if lines[-1].startswith("ERR no Tx board"):
            return None
        if not lines[-1].startswith("OK") or not lines[0].startswith("tx "):
            raise RuntimeError("the board server's Tx state: %s" % " / ".join(lines))
        words = lines[0].split()[1:]
        return int(dict(zip(words[0::2], words[1::2]))["watchdog_trips"])

    def close(self):
        try:
            self.screen.display.close()
        except Exception:
            pass
        self.server_log.close()
        if self.args.keep:
            say("what the runs left: %s" % self.run_dir)
        else:
            shutil.rmtree(self.run_dir, ignore_errors=True)

    def header(self):
        say("live_program: the program Ovidex live on the simulated lab board, %d s per profile after %d s to settle"
            % (self.args.seconds, self.args.settle))
        say("  processors %d; program on %s; board server and X server on %s"
            % (os.cpu_count(), self.args.program_cpus or "any", self.server_cpus or "any"))
        say("  capture: the rate the window shows (its \"Frame rate\" log lines, 5 s windows); display: pictures"
            " of the 3-D view that reached the screen per second")
        say("  CPU in cores by thread name: depth = processing worker and OpenCL runtime; scene = display step and"
            " the global thread pool (scene tiles, Qt's image conversions); drawing = Mesa's rasterizer threads;"
            " gui = the GUI thread (event loop, GL calls with Mesa's vertex stage, 2-D views, chart);"
            " capture = camera framework and board library threads (USB stand-in included)")
        say("  hand-offs: the program's threads' voluntary context switches (each a sleep, so a wake-up by"
            " another thread or a timer) and involuntary ones (taken off a processor), per sub-frame captured")
        trip = pipe_round_trip_us(self.args.program_cpus)
        say("  the machine's hand-off cost on the program's processors (perf bench sched pipe, two hand-offs per"
            " round trip): %s" % ("%.1f us per round trip" % trip if trip else "n/a (no perf)"))
        say("  settings: %s; load average at start %s" % (self.settings, load_average()))

    # -------------------------------------------------------------- profiles

    def measure_profile(self, index):
        name, sensor_fps, subframes = PROFILES[index]
        base_wall, base_cpu = baseline(self.args.program_cpus)
        trips0 = self.tx_watchdog_trips()
        program = Program(self, index)
        counter = None
        try:
            program.up()
            program.start_live()
            counter = program.picture_counter()
            time.sleep(self.args.settle)
            start_time = time_of_day()
            threads0 = threads_of(program.pid)
            process0 = cpu_of("/proc/%d/stat" % program.pid)
            server0 = cpu_of("/proc/%d/stat" % self.server_pid)
            xvfb0 = cpu_of("/proc/%d/stat" % self.screen.xvfb.pid)
            pictures0 = counter.pictures()
            wall0 = time.monotonic()
            during = None
            if self.args.during:
                command = self.args.during.replace("{pid}", str(program.pid)).replace("{profile}", str(index))
                during = self.processes.start("during", command, shell=True)
            time.sleep(self.args.seconds)
            if during:
                try:
                    during.wait(max(0.0, wall0 + self.args.seconds + 30 - time.monotonic()))
                except subprocess.TimeoutExpired:
                    pass
                self.processes.stop(during)
            wall = time.monotonic() - wall0
            pictures = counter.pictures() - pictures0
            threads1 = threads_of(program.pid)
            process = cpu_of("/proc/%d/stat" % program.pid) - process0
            server = cpu_of("/proc/%d/stat" % self.server_pid) - server0
            xvfb = cpu_of("/proc/%d/stat" % self.screen.xvfb.pid) - xvfb0
            rss = rss_mb(program.pid)
            cpus = allowed_cpus(program.pid)
            end_time = time_of_day()
            load = load_average()
            trips = None if trips0 is None else self.tx_watchdog_trips() - trips0
            # The window's capture rate windows that ended inside the measured time.
            rates = program.rates(start_time + 5.0, end_time)
        finally:
            if counter:
                counter.stop()
            program.finish()
        kinds = dict.fromkeys(KINDS, 0.0)
        switches = {k: [0, 0] for k in KINDS}
        names = {}
        per_thread = []
        for tid, (tname, cpu, vol, invol) in threads1.items():
            before = threads0.get(tid, (tname, 0.0, 0, 0))
            kind = kind_of(program.pid, tid, tname)
            kinds[kind] += cpu - before[1]
            switches[kind][0] += vol - before[2]
            switches[kind][1] += invol - before[3]
            names.setdefault(kind, set()).add(re.sub(r"\d+$", "#", tname))
            per_thread.append((cpu - before[1], vol - before[2], invol - before[3], tname, tid))
        kinds["other"] += max(0.0, process - sum(kinds.values()))  # threads that ended meanwhile
        capture = sum(rates) / len(rates) if rates else 0.0
        display = pictures / wall
        captured = capture * wall  # depth frames in the measured time
        result = {
            "name": name, "sensor": sensor_fps, "subframes": subframes, "capture": capture, "rates": rates,
            "display": display, "cores": process / wall, "kinds": {k: v / wall for k, v in kinds.items()},
            "server": server / wall, "xvfb": xvfb / wall, "rss": rss, "load": load, "names": names,
            "baseline": (base_wall, base_cpu), "trips": trips, "cpus": cpus,
            "cpu_ms_per_frame": process * 1000.0 / captured if captured else float("nan"),
            "switches": {k: [v / (captured * subframes) if captured else float("nan") for v in pair]
                         for k, pair in switches.items()},
            "threads": sorted(per_thread, reverse=True), "captured": captured, "wall": wall,
        }
        self.print_profile(result)
        return result

    def print_profile(self, r):
        rates = " ".join("%.1f" % v for v in r["rates"]) or "none"
        say("%-22s sensor %4.1f fps  capture %5.2f fps (%.3f of the sensor's; 5 s windows: %s)  display %5.2f fps"
            % (r["name"], r["sensor"], r["capture"], r["capture"] / r["sensor"], rates, r["display"]))
        kinds = "  ".join("%s %.2f" % (k, r["kinds"][k]) for k in KINDS)
        say("%22s program on processors %s: %.2f cores, %.1f ms CPU per depth frame: %s | board server %.2f,"
            " X server %.2f | RSS %.0f MB | load %s"
            % ("", r["cpus"], r["cores"], r["cpu_ms_per_frame"], kinds, r["server"], r["xvfb"], r["rss"],
               r["load"]))
        total = [sum(v[i] for v in r["switches"].values()) for i in (0, 1)]
        say("%22s hand-offs per sub-frame: %.2f voluntary, %.2f involuntary switches (%s)"
            % ("", total[0], total[1], "  ".join("%s %.2f+%.2f" % (k, r["switches"][k][0], r["switches"][k][1])
                                                 for k in KINDS)))
        say("%22s Tx watchdog trips since the program's start: %s" % ("", trips_text(r["trips"])))
        say("%22s baseline before it (SHA-256 of 64 MB, one thread on the program's processors): %.0f ms wall,"
            " %.0f ms CPU" % ("", r["baseline"][0], r["baseline"][1]))
        if self.args.verbose:
            per = r["captured"] * r["subframes"] or float("nan")
            say("%22s   threads (CPU cores, voluntary + involuntary switches per sub-frame): %s" % (
                "", ", ".join("%s/%d %.2f %.2f+%.2f" % (n, tid, c / r["wall"], v / per, i / per)
                              for c, v, i, n, tid in r["threads"][:24])))
            for kind in KINDS:
                if kind in r["names"]:
                    say("%22s   %s: %s" % ("", kind, ", ".join(sorted(r["names"][kind]))))

    def profiles(self):
        self.header()
        indices = [int(i) for i in self.args.profiles.split(",")] if self.args.profiles else range(len(PROFILES))
        results = [self.measure_profile(i) for i in indices]
        worst_capture = min(r["capture"] / r["sensor"] for r in results)
        worst_display = min(r["display"] for r in results)
        at30 = [r["cores"] for r in results if r["sensor"] == 30.0]
        trips = [r["trips"] for r in results if r["trips"] is not None]
        handoffs = max(sum(v[0] + v[1] for v in r["switches"].values()) for r in results)
        say("summary: worst_capture_over_sensor=%.3f (goal %.2f: %s) worst_display_fps=%.2f cpu_cores_at_30fps=%s"
            " most_switches_per_subframe=%.2f tx_watchdog_trips=%s program_cpus=%s load=%s"
            % (worst_capture, GOAL, "met" if worst_capture >= GOAL else "NOT met", worst_display,
               "%.2f" % max(at30) if at30 else "n/a", handoffs, sum(trips) if trips else "n/a",
               results[-1]["cpus"], load_average()))

    # -------------------------------------------------------------- memory

    def rss_long(self):
        minutes = self.args.rss_minutes
        say("live_program: RSS of the program live in %s for %d minutes (sampled every %d s); load %s"
            % (PROFILES[self.args.rss_profile][0], minutes, self.args.rss_every, load_average()))
        program = Program(self, self.args.rss_profile)
        samples = []
        try:
            program.up()
            program.start_live()
            start = time.monotonic()
            while True:
                elapsed = time.monotonic() - start
                samples.append((elapsed, rss_mb(program.pid)))
                say("  %7.0f s  RSS %7.1f MB  load %s" % (elapsed, samples[-1][1], load_average()))
                if elapsed >= minutes * 60:
                    break
                time.sleep(min(self.args.rss_every, minutes * 60 - elapsed + 0.01))
                if program.process.poll() is not None:
                    raise RuntimeError("the program ended during the run")
        finally:
            program.finish()
        self.flatness([v for t, v in samples if t >= self.args.rss_settle], "over the live run")

    def rss_cycles(self):
        cycles = self.args.rss_cycles
        say("live_program: RSS of the program over %d cycles of live (%s), stop, playback of Records/Rabbits, stop,"
            " %d s each; load %s" % (cycles, PROFILES[self.args.rss_profile][0], self.args.cycle_seconds,
                                     load_average()))
        if not os.path.isdir(os.path.join(self.dist, "Records", "Rabbits")):
            raise RuntimeError("no Records/Rabbits in %s: build the sample recording first" % self.dist)
        program = Program(self, self.args.rss_profile)
        live_rss, stopped_rss = [], []
        try:
            program.up()
            say("  start      RSS %7.1f MB" % rss_mb(program.pid))
            for cycle in range(1, cycles + 1):
                program.start_live()
                time.sleep(self.args.cycle_seconds)
                live_rss.append(rss_mb(program.pid))
                self.stop(program)
                self.select_source(program, "Rabbits")
                played, fps = self.play(program)
                self.select_source(program, "Live")
                stopped_rss.append(rss_mb(program.pid))
                say("  cycle %2d   RSS live %7.1f MB, playback %7.1f MB (%.1f fps shown), stopped %7.1f MB  load %s"
                    % (cycle, live_rss[-1], played, fps, stopped_rss[-1], load_average()))
        finally:
            program.finish()
        self.flatness(live_rss[1:], "live, from the second cycle on")
        self.flatness(stopped_rss[1:], "stopped after playback, from the second cycle on")

    def stop(self, program):
        # The camera's stop is logged by the framework.
        stops = program.log().count("stopCapture()")
        program.press_start()
        program.wait("live stop", 60, lambda: program.log().count("stopCapture()") > stops)
        time.sleep(1.0)  # the window enables its source list again

    def select_source(self, program, entry):
        """Chooses an entry of the source list as a person would: a click on
        the list (at its place in the window, --source-list-at), which opens
        it, then Escape and the entry's first letter."""
        x, y = self.args.source_list_at
        self.screen.click(program.window, x, y)
        time.sleep(0.5)
        self.screen.keys(program.window, "Escape")
        time.sleep(0.2)
        self.screen.keys(program.window, entry[0].lower())
        time.sleep(0.5)

    def play(self, program):
        """Plays the selected recording for the cycle's time: the RSS at its
        end and the capture rate the window showed."""
        starts = program.log().count(LIVE)
        shown = len(program.rates(0, 1e9))
        program.press_start()
        time.sleep(self.args.cycle_seconds)
        rss = rss_mb(program.pid)
        program.press_start()
        time.sleep(1.0)
        rates = program.rates(0, 1e9)[shown:]
        if program.log().count(LIVE) != starts or not any(rates):
            raise RuntimeError("no playback: the source list did not take Records/Rabbits (its place in the window "
                               "is --source-list-at; log in %s)" % program.out)
        return rss, max(rates)

    def flatness(self, values, what):
        if len(values) < 2:
            say("summary: rss_spread_percent=n/a (too few samples)")
            return
        low, high, first = min(values), max(values), values[0]
        say("summary: rss_first_mb=%.1f rss_last_mb=%.1f rss_spread_percent=%.1f (%s)"
            % (first, values[-1], (high - low) / first * 100.0, what))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("QZR_BUILD_DIR", "build"),
                        help="build folder (default: the one the bench was built in)")
    parser.add_argument("--settings", help="board server settings (default: sim/settings/run.json)")
    parser.add_argument("--seconds", type=int, default=40, help="measured time per profile (default 40)")
    parser.add_argument("--settle", type=int, default=8, help="time live before measuring (default 8)")
    parser.add_argument("--profiles", help="profile numbers 0-5, comma-separated (default: all six)")
    parser.add_argument("--program-cpus", help="taskset list the program is pinned to, e.g. 0,1")
    parser.add_argument("--server-cpus", help="taskset list of the board server and X server "
                                              "(default: the processors the program is not pinned to)")
    parser.add_argument("--rss-minutes", type=int, help="instead: one live run this long, RSS over time")
    parser.add_argument("--rss-every", type=int, default=30, help="RSS sample period of --rss-minutes (s)")
    parser.add_argument("--rss-settle", type=int, default=60,
                        help="samples before this time (s) are left out of the flatness figure")
    parser.add_argument("--rss-cycles", type=int, help="instead: this many cycles of live, stop, playback, stop")
    parser.add_argument("--cycle-seconds", type=int, default=15, help="live and playback time per cycle")
    parser.add_argument("--rss-profile", type=int, default=2, help="profile of the memory runs (default 2)")
    parser.add_argument("--source-list-at", type=lambda s: tuple(int(v) for v in s.split(",")),
                        default=(864, 68), help=argparse.SUPPRESS)
    parser.add_argument("--program-env", action="append", default=[], metavar="NAME=VALUE",
                        help="an environment setting of the program only (repeatable), e.g. LP_NUM_THREADS=4")
    parser.add_argument("--during", help="a shell command run during each profile's measured time, {pid} and "
                                          "{profile} replaced, e.g. \"perf record -g -o perf.{profile} -p {pid} sleep 20\"")
    parser.add_argument("--keep", action="store_true", help="keep the programs' logs and output")
    parser.add_argument("--verbose", action="store_true", help="list the thread names of each kind")
    args = parser.parse_args()

    bench = None
    processes = Processes()

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    status = 0
    try:
        bench = Bench(args, processes)
        if args.rss_minutes:
            bench.rss_long()
        elif args.rss_cycles:
            bench.rss_cycles()
        else:
            bench.profiles()
    except KeyboardInterrupt:
        say("live_program: interrupted")
        status = 130
    except RuntimeError as error:
        say("live_program: failed: %s" % error)
        status = 1
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        processes.stop_all()
        if bench:
            bench.close()
    return status


if __name__ == "__main__":
    sys.exit(main())

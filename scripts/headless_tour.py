#!/usr/bin/python3
"""Takes the program through detection, live start, a snapshot and close on
the X display of DISPLAY, as a person would: through its keyboard shortcuts
and its window's close button (the window system's request). What it watches
is the program's log. Run from the program's run-time folder:

    headless_tour.py --out FOLDER -- <command starting the program>

FOLDER receives the window's picture (ovidex-window.png), the snapshot's
point cloud (*.ply, also left in Snapshots/), the log (ovidex.log), what the
program printed (ovidex-output.txt) and its settings (config/), which start
from the factory values there, so that live starts in the default profile and
the user's own settings stay untouched. Exit status 0 when every step was seen.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import time

from Xlib import X, XK, display, protocol
from Xlib.ext import xtest

sys.dont_write_bytecode = True  # no cache files in the source tree
import x_local  # noqa: F401  (X connections over the abstract socket)

LISTED = "Updated available hardware list"  # the window took the detection's lists
NO_CAMERA = ("Failed to initialize", "No camera", "Hardware detection failed")
LIVE = "startCapture()"
START_FAILED = "Failed to initialize"
RATES = "Frame rate: "  # the window's rates: at the first frame shown, then every 5 s


def say(text):
    print("tour: " + text, flush=True)


class Tour:
    def __init__(self, out, command):
        self.out = out
        self.started = time.time()
        env = dict(os.environ)
        env["XDG_CONFIG_HOME"] = os.path.join(out, "config")
        # Factory values, except that the snapshot is named by the time: a
        # factory-numbered one would overwrite the user's first snapshot.
        os.makedirs(os.path.join(out, "config", "Nalvora"))
        with open(os.path.join(out, "config", "Nalvora", "Ovidex.conf"), "w") as f:
            f.write("[rec]\nsnapshotUseIndexing=false\n")
        env["QT_QPA_PLATFORM"] = "xcb"
        env["GLOG_logbufsecs"] = "0"  # every line in the file at once: the tour reads it
        if os.path.isdir("logs"):  # the program logs into ./logs itself
            self.log_link = os.path.join("logs", "ovidex.INFO")
            self.glog_dir = None
        else:
            self.glog_dir = os.path.join(out, "glog")
            os.makedirs(self.glog_dir)
            env["GLOG_log_dir"] = self.glog_dir
            self.log_link = os.path.join(self.glog_dir, "Ovidex.INFO")
        self.output = open(os.path.join(out, "ovidex-output.txt"), "wb")
        self.program = subprocess.Popen(command, env=env, stdout=self.output, stderr=subprocess.STDOUT)
        self.display = display.Display()
        self.root = self.display.screen().root
        self.window = None

    # ------------------------------------------------------------- watching

    def wait(self, what, seconds, condition):
        end = time.time() + seconds
        while time.time() < end:
            if self.program.poll() is not None:
                raise RuntimeError("the program ended (status %d) while waiting for %s" % (self.program.returncode, what))
            value = condition()
            if value:
                return value
            time.sleep(0.1)
        raise RuntimeError("no %s within %d s" % (what, seconds))

    def log(self):
        # The link names this run's file once the program has made it.
        try:
            if not os.readlink(self.log_link).endswith(".%d" % self.program.pid):
                return ""
            with open(self.log_link, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def find_window(self):
        atom = self.display.intern_atom("_NET_WM_PID")
        for child in self.root.query_tree().children:
            pid = child.get_full_property(atom, X.AnyPropertyType)
            if pid and pid.value[0] == self.program.pid and child.get_attributes().map_state == X.IsViewable:
                return child
        return None

    # -------------------------------------------------------------- driving

    def keys(self, combination):
        """Presses a combination such as "ctrl+b" on the window, as typed."""
        self.window.set_input_focus(X.RevertToParent, X.CurrentTime)
        names = {"ctrl": "Control_L", "shift": "Shift_L"}
        codes = [self.display.keysym_to_keycode(XK.string_to_keysym(names.get(k, k)))
                 for k in combination.split("+")]
        for code in codes:
            xtest.fake_input(self.display, X.KeyPress, code)
        for code in reversed(codes):
            xtest.fake_input(self.display, X.KeyRelease, code)
        self.display.sync()

    def close(self):
        """What the window system sends when the user closes the window."""
        protocols = self.display.intern_atom("WM_PROTOCOLS")
        delete = self.display.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=self.window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        self.window.send_event(event)
        self.display.sync()

    def picture(self, path):
        geometry = self.window.get_geometry()
        origin = self.window.translate_coords(self.root, 0, 0)
        crop = "%dx%d+%d+%d" % (geometry.width, geometry.height, -origin.x, -origin.y)
        # The screen under the window: its 3-D view is a window of its own.
        subprocess.run(["import", "-window", "root", "-crop", crop, "+repage", path], check=True)

    def rates_since_live(self):
        """The rate updates logged since live started."""
        log = self.log()
        return log[log.find(LIVE):].count(RATES) if LIVE in log else 0

    def new_snapshot(self):
        """The newest point cloud of Snapshots written since the start, once all
        the points its header declares are in it."""
        clouds = [p for p in glob.glob(os.path.join("Snapshots", "**", "*.ply"), recursive=True)
                  if os.path.getmtime(p) >= self.started]
        if not clouds:
            return None
        newest = max(clouds, key=os.path.getmtime)
        with open(newest, "rb") as f:
            text = f.read()
        header_end = text.find(b"end_header\n")
        declared = text.find(b"element vertex ")
        if header_end < 0 or declared < 0:
            return None
        points = int(text[declared + len(b"element vertex "):].split(b"\n", 1)[0])
        rows = text.count(b"\n", header_end + len(b"end_header\n"))
        return newest if rows == points and text.endswith(b"\n") else None

    # ----------------------------------------------------------------- tour

    def run(self):
        self.window = self.wait("window", 60, self.find_window)
        say("window up")
        self.wait("end of the hardware detection", 120,
                  lambda: any(text in self.log() for text in (LISTED,) + NO_CAMERA))
        if any(line in self.log() for line in NO_CAMERA):
            raise RuntimeError("the detection found no camera (see the log)")
        say("hardware detected")
        self.keys("ctrl+b")
        self.wait("live start", 120, lambda: LIVE in self.log() or START_FAILED in self.log())
        if LIVE not in self.log():
            raise RuntimeError("live did not start (see the log)")
        say("live started")
        self.wait("first frame shown", 120, lambda: self.rates_since_live() >= 1)
        self.keys("ctrl+s")
        cloud = self.wait("snapshot", 60, self.new_snapshot)
        shutil.copy(cloud, self.out)
        say("snapshot " + os.path.basename(cloud))
        # The rates shown are those of a whole 5 s of frames.
        self.wait("rates of 5 s", 60, lambda: self.rates_since_live() >= 2)
        self.picture(os.path.join(self.out, "ovidex-window.png"))
        say("picture of the window taken")

    def finish(self):
        """Closes the window (or ends the program) and keeps the log."""
        status = None
        if self.window is not None and self.program.poll() is None:
            self.close()
            try:
                status = self.program.wait(60)
                say("window closed, program ended with status %d" % status)
            except subprocess.TimeoutExpired:
                say("the program did not end within 60 s of the close: stopped")
        if self.program.poll() is None:
            self.program.terminate()
            try:
                self.program.wait(10)
            except subprocess.TimeoutExpired:
                self.program.kill()
                self.program.wait()
        self.output.close()
        try:
            shutil.copy(self.log_link if self.glog_dir is None else os.path.realpath(self.log_link),
                        os.path.join(self.out, "ovidex.log"))
        except OSError as error:
            say("no log to keep: %s" % error)
        if self.glog_dir is not None:
            shutil.rmtree(self.glog_dir, ignore_errors=True)
        return status


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no program command")
    tour = Tour(os.path.abspath(args.out), command)
    failure = None
    try:
        tour.run()
    except (RuntimeError, subprocess.CalledProcessError) as error:
        failure = str(error)
        if tour.window is not None:
            try:
                tour.picture(os.path.join(tour.out, "ovidex-window.png"))
            except subprocess.CalledProcessError:
                pass
    except KeyboardInterrupt:
        failure = "interrupted"
    finally:
        status = tour.finish()
    if failure:
        say("failed: " + failure)
        return 1
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The run command from its board server on (scripts/run-built.sh executes it
with the termination signals blocked once it has checked what it needs):

  run_program.py program <build> <settings> -- <program command>
  run_program.py tour <build> <settings> <output folder> -- <tour command>

It starts the board server in a shared folder of its own, runs the program
(or the headless tour) in a session of its own from the run-time folder,
passes on every signal it gets, waits for it to end, stops the server and
says how it ended. A shell cannot pass every signal on: it runs its traps by
the signals' numbers, not in the order they came, and loses one that comes
while its wait is being interrupted.
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TAKEN = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)

mode, build, settings = sys.argv[1:4]
out = sys.argv[4] if mode == "tour" else None
command = sys.argv[sys.argv.index("--") + 1:]
dist = os.path.join(build, "dist")

# Each signal's number, written by its handler as it comes: their order.
wake_read, wake_write = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
signal.set_wakeup_fd(wake_write, warn_on_full_buffer=False)
for number in TAKEN:
    # One this command was started with ignored stays so, for what it starts too.
    if signal.getsignal(number) != signal.SIG_IGN:
        signal.signal(number, lambda *_: None)
signal.pthread_sigmask(signal.SIG_UNBLOCK, TAKEN)

fresh_line = ""


def say(text, stream=sys.stdout):
    """A line of the command's own, on a line of its own: the program's output
    before it may end in the middle of one. One that cannot be written (the
    terminal gone, or the pipe's reader: Ctrl-C ends a `| tee` too) is lost,
    never what follows."""
    try:
        stream.write(f"{fresh_line}run: {text}\n")
        stream.flush()
    except OSError:
        pass


def complain(text):
    say(text, sys.stderr)


signalled = 0  # the command's status from the first signal it got
to_pass = []   # signals not passed on yet, in the order they came


def take_signals(timeout, ended=None):
    """Waits that long (None: without end) for a signal, or for the process
    whose pidfd is given to end, and keeps the signals that came."""
    global signalled
    select.select([wake_read] + ([ended] if ended is not None else []), [], [], timeout)
    try:
        numbers = os.read(wake_read, 256)
    except BlockingIOError:
        return
    # Signals that came at the same moment come in no order the system keeps:
    # they count in that of a session's end, which sends SIGTERM before SIGHUP.
    for number in sorted(numbers, key=lambda n: n == signal.SIGHUP and signal.SIGTERM in numbers):
        signalled = signalled or 128 + number
        to_pass.append(number)


def status_field(pid, key):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(key):
                    return int(line.split()[1], 16)
    except OSError:
        pass
    return 0


def group_of(pid):
    """The process group of a process, None once it has ended."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()  # state ppid pgrp ...
    except OSError:
        return None
    return None if fields[0] == "Z" else int(fields[2])


def pass_on(child, deadline):
    """Passes the signals that came on to the child's session, in their order.
    The program holds the termination signals from its first code (its own
    thread takes them): one sent before, while the system loads it, would end
    it by the signal's default action. And a signal it has not taken yet would
    make one with the same signal sent again: a second Ctrl-C lost. So each
    waits for those, until the deadline. True once all have gone."""
    while to_pass:
        number = to_pass[0]
        if time.monotonic() < deadline and group_of(child) is not None:
            held = mode != "program" or status_field(child, "SigBlk:") >> (signal.SIGTERM - 1) & 1
            waiting = (status_field(child, "ShdPnd:") | status_field(child, "SigPnd:")) >> (number - 1) & 1
            if not held or waiting:
                return False
        try:
            os.killpg(child, number)
        except OSError:
            pass
        to_pass.pop(0)
    return True


def run_child(environment):
    """Runs the command in a session of its own (it is the child once that
    session exists: before, a signal to it would reach nothing), passes
    signals on until it ends, and gives its status as a shell would."""
    child = subprocess.Popen(["setsid"] + command, cwd=dist, env=environment)
    while group_of(child.pid) not in (child.pid, None):
        take_signals(0.01)
    ended = os.pidfd_open(child.pid)
    deadline = None
    while child.poll() is None:
        if to_pass and deadline is None:
            deadline = time.monotonic() + 10
        if pass_on(child.pid, deadline):
            deadline = None
        take_signals(0.01 if to_pass else None, ended)
    os.close(ended)
    return child.returncode if child.returncode >= 0 else 128 - child.returncode


def ended_within(seconds, pid):
    """Whether the process ends within that many seconds."""
    end = time.monotonic() + seconds
    while True:
        try:
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return True
        except ChildProcessError:  # not this command's child
            try:
                os.kill(pid, 0)
            except OSError:
                return True
        if time.monotonic() >= end:
            return False
        take_signals(0.1)


# The run folder is the board libraries' shared folder (absolute: the program
# runs from its own folder), and the board server's control socket in it must
# fit a socket address (107 bytes): a TMPDIR too long for that gives way to /tmp.
run_dir = os.path.realpath(tempfile.mkdtemp(prefix="ovidex-run.", dir=os.environ.get("TMPDIR") or "/tmp"))
if len(os.path.join(run_dir, "qzr_hsrv.ctl")) > 107:
    os.rmdir(run_dir)
    run_dir = tempfile.mkdtemp(prefix="ovidex-run.", dir="/tmp")
    say(f"TMPDIR is too long for the board server's socket path: its run folder is {run_dir}")
server = None
pid_file = os.path.join(run_dir, "qzr_hsrv.pid")


stopped = set()


def stop_server():
    # Ours, and one that the comms library may have started in our shared folder.
    pids = {server.pid} if server else set()
    try:
        with open(pid_file) as f:
            pids.add(int(f.read().split()[0]))
    except (OSError, ValueError, IndexError):
        pass
    pids -= stopped
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    for pid in pids:
        if not ended_within(10, pid):
            complain(f"the board server {pid} did not stop on SIGTERM within 10 s: killed")
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
            ended_within(5, pid)
    stopped.update(pids)


def end(status):
    """Ends the command once the server has stopped: with the program's status
    (a closed program's 0 gives way to that of the first signal, also one
    that came during the clean-up)."""
    stop_server()
    shutil.rmtree(run_dir, ignore_errors=True)
    take_signals(0)
    sys.exit(status or signalled)


os.environ.update(QZR_SHARED_DIR=run_dir + "/", QZR_SERVICE_PATH=os.path.join(build, "service"),
                  QZR_SIM_SETTINGS=settings)
# In a session of its own too: the server is stopped after the program. It
# ends with this command even when the command cannot stop it (SIGKILL): this
# process, its parent, has one thread, whose end is the command's.
with open(os.path.join(run_dir, "qzr_hsrv.log"), "w") as log:
    server = subprocess.Popen(["setsid", "setpriv", "--pdeathsig", "TERM", "--",
                               os.path.join(build, "service/qzr_hsrv")],
                              stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
# The server writes its pid file once it listens and holds its mutex.
up_by = time.monotonic() + 20
while not (os.path.exists(pid_file) and os.path.getsize(pid_file)) and not signalled:
    if server.poll() is not None:
        complain("the board server did not start:")
        with open(os.path.join(run_dir, "qzr_hsrv.log")) as log:
            sys.stderr.write(log.read())
        end(1)
    if time.monotonic() > up_by:
        complain("the board server did not come up in 20 s")
        end(1)
    take_signals(0.1)
if signalled:
    end(0)
say(f"board server {server.pid} on 127.0.0.1:4012, settings {settings}")

if mode == "tour":
    say("no display: Ovidex runs on a private X screen, through detection, live start, a snapshot and close")
else:
    fresh_line = "\n"  # the program writes to this command's output from now on
status = run_child(os.environ)
# A program that closed gives 0, or the status of the signal that closed it
# (also one that came during the clean-up); one that did not gives its own
# exit status, or 1 when a signal killed it: never the status of a clean close.
if mode == "program":
    if status > 128:
        complain(f"Ovidex was killed by signal {status - 128}: it did not close")
    elif status != 0:
        complain(f"Ovidex ended with status {status}")
else:
    stop_server()
    shutil.copy(os.path.join(run_dir, "qzr_hsrv.log"), os.path.join(out, "qzr_hsrv.log"))
    if status == 0:
        say(f"the window's picture, the snapshot's point cloud and the log are in {out}")
    else:
        complain(f"the headless run failed; what it left (picture, log) is in {out}")
    say("working in the window needs a display: run this on a desktop (or with DISPLAY set)")
end(1 if status > 128 else status)

#!/usr/bin/python3
"""Runs one command inside a desktop of its own that assistive tools can read.

    atspi_session.py [--window-manager] COMMAND [ARG...]

Starts an X server (Xvfb, on a display number it picks itself) and a private D-Bus session bus in
a temporary folder, then runs COMMAND with DISPLAY and DBUS_SESSION_BUS_ADDRESS pointing at them,
the xcb platform and Qt's accessibility bridge switched on. The session bus starts the
accessibility bus (at-spi-bus-launcher, at-spi2-registryd) when the program first asks for it.
Everything started here is stopped when COMMAND ends; its exit status is returned.

With --window-manager the desktop also has a window manager (openbox), as a user's has: it frames,
places and activates the windows and popups, where without one the program's own calls do.

Nothing here touches the desktop the caller may have: a test sets QT_QPA_PLATFORM=offscreen for
the whole run, and this replaces it for COMMAND alone.
"""

import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import time

START_TIMEOUT_S = 30
PR_SET_CHILD_SUBREAPER = 36
CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_client.py")


def read_line(fd, deadline):
    """One line from the pipe `fd`, or None once `deadline` has passed or the writer has gone."""
    data = b""
    os.set_blocking(fd, False)
    while time.monotonic() < deadline:
        try:
            chunk = os.read(fd, 256)
        except BlockingIOError:
            time.sleep(0.02)
            continue
        if not chunk:
            break
        data += chunk
        if b"\n" in data:
            return data.split(b"\n", 1)[0].decode()
    return None


def start_with_report(argv, env, log, *, fd_flag_value):
    """Starts `argv` in a process group of its own; it writes one line to the descriptor that
    stands for `fd_flag_value` in its arguments. Returns (process, line)."""
    read_fd, write_fd = os.pipe()
    argv = [a.replace(fd_flag_value, str(write_fd)) for a in argv]
    process = subprocess.Popen(argv, env=env, pass_fds=(write_fd,), start_new_session=True,
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    os.close(write_fd)
    line = read_line(read_fd, time.monotonic() + START_TIMEOUT_S)
    os.close(read_fd)
    return process, line


def stop(process):
    """Ends `process` and whatever it started in its process group."""
    if process is None or process.poll() is not None and not group_alive(process.pid):
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            return
        try:
            process.wait(timeout=5)
            if not group_alive(process.pid):
                return
        except subprocess.TimeoutExpired:
            pass


def reap_orphans():
    """Collects the exit status of every process that ended below this one (the bus's services
    are handed to this process when the bus ends before them)."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            time.sleep(0.05)


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def start_window_manager(env, log, folder):
    """Starts openbox on the session's display; returns it once it has taken the screen (it runs
    its start-up command then), or None."""
    ready = os.path.join(folder, "window-manager-ready")
    process = subprocess.Popen(["openbox", "--sm-disable", "--startup", "touch " + ready], env=env,
                               start_new_session=True, stdin=subprocess.DEVNULL, stdout=log,
                               stderr=log)
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline and process.poll() is None:
        if os.path.exists(ready):
            return process
        time.sleep(0.05)
    stop(process)
    return None


def main():
    args = sys.argv[1:]
    window_manager = bool(args) and args[0] == "--window-manager"
    if window_manager:
        args = args[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    # Processes left by the bus when it ends come to this one, not to whatever runs the test.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    folder = tempfile.TemporaryDirectory(prefix="quorvel-atspi-")
    os.chmod(folder.name, 0o700)
    env = dict(os.environ)
    # The desktop of the caller, if any, is none of this session's business.
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
                 "XAUTHORITY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    env["XDG_RUNTIME_DIR"] = folder.name

    xvfb = bus = reader = manager = None
    log = open(os.path.join(folder.name, "session.log"), "w+b")
    status = 3
    try:
        xvfb, display = start_with_report(
            # No auto-repeat: a key held longer than meant (a starved test process) is still one key.
            ["Xvfb", "-displayfd", "@FD@", "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
             "-noreset", "-r"], env, log, fd_flag_value="@FD@")
        if not display:
            print("atspi_session: Xvfb did not start", file=sys.stderr)
            return 3
        env["DISPLAY"] = ":" + display.strip()

        bus, address = start_with_report(
            ["dbus-daemon", "--session", "--nofork", "--address=unix:dir=" + folder.name,
             "--print-address=@FD@"], env, log, fd_flag_value="@FD@")
        if not address:
            print("atspi_session: dbus-daemon did not start", file=sys.stderr)
            return 3
        env["DBUS_SESSION_BUS_ADDRESS"] = address.strip()

        if window_manager:
            manager = start_window_manager(env, log, folder.name)
            if manager is None:
                print("atspi_session: the window manager did not start", file=sys.stderr)
                return 3

        # A screen reader already runs when the program starts, so the program sends its events
        # from its first window on.
        reader, ready = start_with_report(
            ["/usr/bin/python3", CLIENT, "listen", "@FD@"], env, log, fd_flag_value="@FD@")
        if ready != "ready":
            print("atspi_session: the listening reader did not start", file=sys.stderr)
            return 3

        env["QT_QPA_PLATFORM"] = "xcb"
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        env["QUORVEL_ATSPI_SESSION"] = "1"
        # A walk of every screen and dialog over the bus takes minutes: the test's own limit, not
        # QtTest's default of five, ends it (the session's caller sets the outer one).
        env.setdefault("QTEST_FUNCTION_TIMEOUT", "840000")
        status = subprocess.call(args, env=env)
        return status
    finally:
        stop(reader)
        stop(manager)
        stop(bus)
        stop(xvfb)
        reap_orphans()
        if status != 0:
            # What the X server and the buses said, for the failed run's log.
            log.seek(0)
            sys.stderr.write(log.read().decode(errors="replace"))
        log.close()
        folder.cleanup()


if __name__ == "__main__":
    sys.exit(main())

"""Runs the real program in a private X server and session bus, and looks at it
the way a user and a window manager would."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import types
import unittest

from Xlib import X, Xatom, display as xdisplay, protocol

BUILD = os.environ.get("VELMOR_BUILD_DIR", "")
BUNDLE = "Velmor Desktop.app"
# "x11" (Xvfb) or "wayland" (a headless mutter): the display server the tests run on.
DISPLAY_SERVER = os.environ.get("VELMOR_E2E_DISPLAY", "x11")


def bundle_exe(variant=None):
    base = BUILD if variant is None else os.path.join(BUILD, "variants", variant)
    return os.path.join(base, BUNDLE, "Contents", "MacOS", "velmor-desktop")


# A record of the program's log from a library it runs on (the target is a GLib
# log domain, not one of the program's own: app_lib, runtime, webview) at Warn
# or Error level; and what a web process prints itself.
PLATFORM_WARNING = re.compile(r"^\[[^]]*\]\[[^]]*\]\[(?!app_lib|runtime|webview::)[^]]*\]\[(WARN|ERROR)\]")
PLATFORM_STDERR = re.compile(r"-(WARNING|CRITICAL) \*\*")
# What the programs of the closed desktops said so, for the test to judge.
PLATFORM_WARNINGS_SEEN = []
# AppIndicator's own race at registration (its bus fetch answers after the
# watcher's), which the tray survives by building its icon again: the library's
# critical, not a misuse of ours.
KNOWN_LIBRARY_RACE = re.compile(r"\[GLib-GIO\]\[ERROR\] g_dbus_proxy_new: assertion "
                                r"'G_IS_DBUS_CONNECTION \(connection\)' failed")


def pixel_of(path, x, y):
    """(red, green, blue) at x, y of a picture."""
    channels = ",".join(f"%[fx:int(255*p{{{x},{y}}}.{c}+0.5)]" for c in "rgb")
    out = subprocess.run(["convert", path, "-format", channels, "info:"], check=True,
                         capture_output=True, text=True).stdout
    return tuple(int(v) for v in out.split(","))


def read_text(path):
    """A file's text, or "" while it does not exist."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for(predicate, timeout=30.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def Desktop(scale=None):
    """A private display, session bus and home folder on the tests' display server;
    scale is GTK's window scale (GDK_SCALE), for a high-density screen."""
    return WaylandDesktop(scale) if DISPLAY_SERVER == "wayland" else X11Desktop(scale)


class X11Desktop:
    """A private X display, session bus and home folder."""

    # What the libraries say of a service this test session leaves out.
    SESSION_WARNING = re.compile(r"(?!)")

    def __init__(self, scale=None):
        self.scale = scale
        self.root = tempfile.mkdtemp(prefix="velmor-e2e-")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.procs = []
        self.programs = []
        self.files = []
        self._start_x()
        self._start_bus()

    def _start_x(self):
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{self.screen_size()}x24",
             "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=self.log_file("xvfb.log"))
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as f:
            while not number.endswith(b"\n"):
                chunk = f.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.procs.append(xvfb)
        self.display = ":" + number.decode().strip()
        self.x = xdisplay.Display(self.display)

    def screen_size(self):
        """The screen: room for the 800 x 600 window at its scale."""
        scale = self.scale or 1
        return f"{1280 * scale}x{1024 * scale}"

    def log_file(self, name):
        f = open(os.path.join(self.root, name), "wb")
        self.files.append(f)
        return f

    def _start_bus(self):
        bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env())
        self.bus_address = bus.stdout.readline().decode().strip()
        bus.stdout.close()
        self.procs.append(bus)

    def env(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": self.root,
            "DISPLAY": getattr(self, "display", ""),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            # Software GL under Xvfb renders blank without this.
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LANG": "C.UTF-8",
        }
        if getattr(self, "bus_address", None):
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        if getattr(self, "scale", None):
            env["GDK_SCALE"] = str(self.scale)
        # The sanitizer build's settings reach the program under test.
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        return env

    def log_dir(self):
        return os.path.join(self.home, ".local", "state", "app.velmor.desktop", "logs")

    def close(self):
        self.x.close()
        for program in self.programs:
            program.stop()
            PLATFORM_WARNINGS_SEEN.extend(line for line in program.platform_warnings()
                                          if not self.SESSION_WARNING.search(line)
                                          and not KNOWN_LIBRARY_RACE.search(line))
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for f in self.files:
            f.close()
        shutil.rmtree(self.root, ignore_errors=True)

    # --- X11, as a window manager sees it ---

    def top_windows(self):
        self.x.sync()
        root = self.x.screen().root
        return root.query_tree().children

    def find_window(self, title="Velmor Desktop", mapped=None):
        for w in self.top_windows():
            try:
                name = w.get_full_property(self.x.intern_atom("_NET_WM_NAME"), 0)
                text = name.value.decode() if name else w.get_wm_name()
                if text != title:
                    continue
                if mapped is not None:
                    is_mapped = w.get_attributes().map_state == X.IsViewable
                    if is_mapped != mapped:
                        continue
                return w
            except Exception:  # the window went away while we looked
                continue
        return None

    def window_exists(self, window):
        try:
            window.get_attributes()
            return True
        except Exception:
            return False

    def is_mapped(self, window):
        try:
            return window.get_attributes().map_state == X.IsViewable
        except Exception:
            return False

    def send_delete(self, window):
        """The close a window manager sends: WM_DELETE_WINDOW."""
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(
            window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=0)
        self.x.flush()

    def ping(self, window, timeout=10.0):
        """_NET_WM_PING round trip: proves the main loop answers."""
        wm_protocols = self.x.intern_atom("WM_PROTOCOLS")
        ping = self.x.intern_atom("_NET_WM_PING")
        root = self.x.screen().root
        root.change_attributes(event_mask=X.SubstructureNotifyMask | X.SubstructureRedirectMask)
        stamp = int(time.monotonic() * 1000) & 0xFFFFFFFF
        event = protocol.event.ClientMessage(
            window=window, client_type=wm_protocols, data=(32, [ping, stamp, window.id, 0, 0]))
        start = time.monotonic()
        window.send_event(event, event_mask=0)
        self.x.flush()
        deadline = start + timeout
        while time.monotonic() < deadline:
            while self.x.pending_events():
                e = self.x.next_event()
                if e.type == X.ClientMessage and e.data[1][0] == ping and e.data[1][1] == stamp:
                    root.change_attributes(event_mask=0)
                    return time.monotonic() - start
            time.sleep(0.005)
        root.change_attributes(event_mask=0)
        return None

    def click(self, window, x, y):
        """A real click of the first button at x, y of the window, through the X
        server's test extension: the page gets a trusted event with a user gesture."""
        from Xlib.ext import xtest

        root = self.x.screen().root
        at = root.translate_coords(window, x, y)
        xtest.fake_input(self.x, X.MotionNotify, x=at.x, y=at.y)
        xtest.fake_input(self.x, X.ButtonPress, 1)
        xtest.fake_input(self.x, X.ButtonRelease, 1)
        self.x.sync()

    def screenshot(self, path, window=None):
        target = ["-window", "root"] if window is None else ["-window", hex(window.id)]
        subprocess.run(["import", "-display", self.display, *target, path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def pixel(self, window, x, y):
        """(red, green, blue) at x, y of the window as it is on screen now."""
        path = os.path.join(self.root, "pixel.png")
        self.screenshot(path, window)
        return pixel_of(path, x, y)

    def locale_env(self, name):
        """The environment of a program that runs in the locale name (such as
        "zh_CN.UTF-8"). The locale is compiled into this desktop's folder, since the
        machine may have none installed but C; the webview takes its language from it."""
        folder = os.path.join(self.root, "locales")
        source, charset = name.split(".", 1)
        os.makedirs(folder, exist_ok=True)
        made = subprocess.run(["localedef", "-i", source, "-f", charset, os.path.join(folder, name)],
                              capture_output=True, text=True)
        if not os.path.exists(os.path.join(folder, name, "LC_CTYPE")):
            raise RuntimeError(f"localedef {name} failed: {made.stderr}")
        return {"LOCPATH": folder, "LANG": name}


class WaylandWindow:
    """A program's window on Wayland, where no other client can see it: what GTK
    knows of it, asked through the program's test control socket."""

    def __init__(self, program, state, label="main"):
        self.program = program
        self.label = label
        self.id = state["id"]

    def state(self):
        """The window's state, or None once it is gone (or the program is)."""
        state = self.program.current_window(self.label)
        return state if state is not None and state["id"] == self.id else None

    def get_geometry(self):
        state = self.state() or {"width": 0, "height": 0}
        return types.SimpleNamespace(width=state["width"], height=state["height"])


class WaylandDesktop(X11Desktop):
    """A private headless Wayland compositor (GNOME's mutter, with a virtual
    monitor and a seat of its own), session bus and home folder. Keys reach the
    compositor through its remote-desktop interface, as a user's would."""

    SOCKET = "wayland-velmor"
    # GDK on Wayland reads the desktop's settings from the desktop portal first,
    # which a GNOME session runs and this one does not.
    SESSION_WARNING = re.compile(r"Gdk-WARNING \*\*: .*Failed to read portal settings")

    def _start_x(self):
        pass  # the compositor needs the bus: it starts in _start_bus

    def _start_bus(self):
        super()._start_bus()
        env = self.env()
        mutter = subprocess.Popen(
            ["mutter", "--headless", "--wayland", "--no-x11", "--wayland-display", self.SOCKET,
             "--virtual-monitor", self.screen_size()],
            env=env, stdout=subprocess.DEVNULL, stderr=self.log_file("mutter.log"))
        self.procs.append(mutter)
        wait_for(lambda: os.path.exists(os.path.join(self.root, self.SOCKET)) or mutter.poll() is not None,
                 30, what="the Wayland compositor")
        if mutter.poll() is not None:
            raise RuntimeError("mutter did not start")
        # The seat has a keyboard and a pointer from the start, as a user's has.
        self._input = None
        wait_for(self._try_remote_input, 30, interval=0.2, what="the compositor's remote-desktop interface")
        if self.scale:
            self._set_monitor_scale(self.scale)

    def _set_monitor_scale(self, scale):
        """Sets the monitor's scale as the desktop's display settings do (GDK_SCALE
        is X11's; on Wayland the compositor tells each window its output's scale)."""
        from gi.repository import GLib
        bus, name = self._input.bus, "org.gnome.Mutter.DisplayConfig"
        path, iface = "/org/gnome/Mutter/DisplayConfig", name
        serial, monitors, _logical, _props = bus.call_sync(
            name, path, iface, "GetCurrentState", None, None, 0, 10000, None).unpack()
        connector, mode = monitors[0][0][0], monitors[0][1][0][0]
        config = GLib.Variant("(uua(iiduba(ssa{sv}))a{sv})",
                              (serial, 1, [(0, 0, float(scale), 0, True, [(connector, mode, {})])], {}))
        bus.call_sync(name, path, iface, "ApplyMonitorsConfig", config, None, 0, 10000, None)

    def _try_remote_input(self):
        try:
            return self._remote_input()
        except Exception:  # not on the bus yet
            return None

    def env(self):
        env = super().env()
        del env["DISPLAY"]
        env["GDK_BACKEND"] = "wayland"
        env["WAYLAND_DISPLAY"] = self.SOCKET
        env.pop("GDK_SCALE", None)  # the monitor's scale is the compositor's
        return env

    def close(self):
        self._input = None
        self.x = types.SimpleNamespace(close=lambda: None)
        super().close()

    def _remote_input(self):
        """A remote-desktop session of the compositor's, held open on its own connection."""
        if self._input is None:
            from gi.repository import Gio, GLib
            bus = Gio.DBusConnection.new_for_address_sync(
                self.bus_address,
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None, None)
            name, iface = "org.gnome.Mutter.RemoteDesktop", "org.gnome.Mutter.RemoteDesktop"
            path = bus.call_sync(name, "/org/gnome/Mutter/RemoteDesktop", iface, "CreateSession", None,
                                 GLib.VariantType("(o)"), 0, 10000, None)[0]
            bus.call_sync(name, path, iface + ".Session", "Start", None, None, 0, 10000, None)

            def key(keysym, pressed):
                bus.call_sync(name, path, iface + ".Session", "NotifyKeyboardKeysym",
                              GLib.Variant("(ub)", (keysym, pressed)), None, 0, 10000, None)
            self._input = types.SimpleNamespace(bus=bus, key=key)
        return self._input

    def press(self, *keysyms):
        """Presses the keys in order and lets them go in reverse, as a chord."""
        remote = self._remote_input()
        for k in keysyms:
            remote.key(k, True)
        for k in reversed(keysyms):
            remote.key(k, False)

    def find_window(self, title="Velmor Desktop", mapped=None):
        for program in reversed(self.programs):
            state = program.current_window()
            if state is None or state["title"] != title:
                continue
            if mapped is not None and state["mapped"] != mapped:
                continue
            return WaylandWindow(program, state)
        return None

    def window_exists(self, window):
        return window.state() is not None

    def is_mapped(self, window):
        state = window.state()
        return bool(state and state["mapped"])

    def send_delete(self, window):
        """The compositor's close: Alt+F4 to the window it has focused (the
        program's only one), which it turns into the toplevel's close event."""
        self.press(ALT_L, F4)

    def screenshot(self, path, window=None):
        """What the window's webview shows, drawn by the engine (no client sees
        the screen on Wayland)."""
        window = window or self.find_window()
        window.program._request({"snapshot": {"label": window.label, "path": path}})

    def pixel(self, window, x, y):
        path = os.path.join(self.root, "pixel.png")
        self.screenshot(path, window)
        return pixel_of(path, x, y)

    def ping(self, window, timeout=10.0):
        """A round trip through the program's main loop."""
        start = time.monotonic()
        try:
            window.program.window_state(window.label, timeout=timeout)
        except (RuntimeError, OSError, ValueError):
            return None
        return time.monotonic() - start


ALT_L, F4 = 0xFFE9, 0xFFC1


class Program:
    """The real executable, started in a Desktop."""

    def __init__(self, desktop, variant=None, extra_env=None, exe=None, argv=None, pass_fds=()):
        """argv, when given, is the command that starts the program in place of exe;
        pass_fds are descriptors it inherits."""
        self.desktop = desktop
        if DISPLAY_SERVER == "wayland" and variant is None and exe is None and argv is None:
            # Only the program itself can say what its window is like there.
            variant = "e2e"
        self.exe = exe or bundle_exe(variant)
        n = len(desktop.procs)
        self.stdout_path = os.path.join(desktop.root, f"stdout-{n}.log")
        self.stderr_path = os.path.join(desktop.root, f"stderr-{n}.log")
        self.control = os.path.join(desktop.root, f"control-{len(desktop.procs)}.sock")
        env = desktop.env()
        env["RUNTIME_TESTKIT_SOCKET"] = self.control
        env.update(extra_env or {})
        self.proc = subprocess.Popen(argv or [self.exe], env=env, stdin=subprocess.DEVNULL,
                                     stdout=desktop.log_file(f"stdout-{n}.log"),
                                     stderr=desktop.log_file(f"stderr-{n}.log"),
                                     start_new_session=True, pass_fds=pass_fds)
        desktop.procs.append(self.proc)
        desktop.programs.append(self)
        self._sock = None

    def wait_window(self, timeout=30.0, mapped=True):
        return wait_for(lambda: self.desktop.find_window(mapped=mapped), timeout, what="the main window")

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def js(self, body, label="main", timeout=30.0):
        """Runs an async function body in the window's page; returns its JSON value."""
        return self._request({"label": label, "js": body}, timeout)

    def open_window(self, label, url, title=None):
        """Opens a further window through the runtime."""
        return self._request({"open_window": {"label": label, "url": url, "title": title or label}})

    def channel_send(self, channel_id, message, label="main"):
        """Sends a message to a page's Channel from native code. The page hands the
        Channel over by passing it as `testkitChannel` in a call; an id it never
        handed over is sent as a guess would be, and reaches no one."""
        return self._request({"channel_send": {"label": label, "id": channel_id, "message": message}})

    def platform_warnings(self):
        out = read_text(self.stdout_path).splitlines()
        err = read_text(self.stderr_path).splitlines()
        return ([line for line in out if PLATFORM_WARNING.search(line)]
                + [line for line in err if PLATFORM_STDERR.search(line)])

    def current_window(self, label="main"):
        """The state of the window that has the label now, or None."""
        if self.proc.poll() is not None:
            return None
        try:
            return self.window_state(label, timeout=10.0)
        except (RuntimeError, OSError, ValueError):
            return None

    def window_state(self, label="main", timeout=30.0):
        """GTK's view of a window: title, size, mapped, iconified, focused, scale."""
        return self._request({"window_state": label}, timeout)

    def links(self, label="main"):
        """How many event links (listening documents) a window holds."""
        return self._request({"links": label})

    def _request(self, request, timeout=30.0):
        if self._sock is None:
            wait_for(lambda: os.path.exists(self.control), timeout, what="the test control socket")
            self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._sock.connect(self.control)
            self._file = self._sock.makefile("rwb")
        self._sock.settimeout(timeout)
        self._file.write((json.dumps(request) + "\n").encode())
        self._file.flush()
        answer = json.loads(self._file.readline())
        if not answer["ok"]:
            raise RuntimeError(answer["error"])
        return answer["value"]

    def wait_page(self, predicate_js, timeout=30.0):
        def check():
            try:
                return self.js(predicate_js)
            except (RuntimeError, OSError):
                return None
        return wait_for(check, timeout, what=predicate_js)

    def wait_loaded(self, prefix="velmor://app/", timeout=30.0):
        """Waits until the page at a URL with this prefix has loaded."""
        check = (f"return location.href.startsWith({json.dumps(prefix)}) && "
                 "document.readyState === 'complete'")
        return self.wait_page(check, timeout)

    def stop(self):
        if self._sock is not None:
            self._file.close()
            self._sock.close()
            self._sock = None
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def report_logs(root, tail=8000):
    """Prints the end of every log under root: a failed run's folder is removed
    with its desktop, and the program's own words are often the cause."""
    for dirpath, _dirnames, filenames in os.walk(root):
        for name in sorted(filenames):
            if not name.endswith((".log", ".txt")):
                continue
            path = os.path.join(dirpath, name)
            try:
                with open(path, "rb") as f:
                    f.seek(max(0, os.path.getsize(path) - tail))
                    text = f.read().decode(errors="replace")
            except OSError:
                continue
            if text:
                print(f"--- {os.path.relpath(path, root)} (last {tail} bytes)\n{text}", file=sys.stderr)


class DesktopTest(unittest.TestCase):
    SCALE = None  # GTK's window scale on the test's desktop

    def setUp(self):
        PLATFORM_WARNINGS_SEEN.clear()
        self._allowed_warnings = []
        # Runs last: after every desktop of the test, renewed ones too, is closed.
        self.addCleanup(self._check_platform_warnings)
        self.desktop = Desktop(self.SCALE)
        self.addCleanup(self.desktop.close)
        # Runs before the close above, while the logs are still there.
        self.addCleanup(self._report_logs_if_failed)

    def allow_platform_warnings(self, pattern):
        """A test that breaks the environment on purpose names what the libraries
        may say about it."""
        self._allowed_warnings.append(re.compile(pattern))

    def _check_platform_warnings(self):
        """GTK, GLib and WebKit warn only about a misuse or a broken environment:
        any such word from a program under test fails the test."""
        found = [line for line in PLATFORM_WARNINGS_SEEN
                 if not any(p.search(line) for p in self._allowed_warnings)]
        self.assertEqual(found, [], "the platform libraries warned")

    def _report_logs_if_failed(self):
        result = getattr(getattr(self, "_outcome", None), "result", None)
        failed = getattr(result, "failures", []) + getattr(result, "errors", [])
        if any(test is self for test, _ in failed):
            report_logs(self.desktop.root)

    def start(self, variant=None, extra_env=None, exe=None, argv=None, pass_fds=()):
        program = Program(self.desktop, variant, extra_env, exe, argv, pass_fds)
        self.addCleanup(program.stop)
        return program

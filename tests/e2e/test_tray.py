"""The tray as a panel sees it over the session bus, the close watchdog, the
orderly quit, a second start and the system's own end of the process."""

import json
import os
import signal
import stat
import struct
import subprocess
import threading
import time

from Xlib import X, display as xdisplay

from harness import BUILD, Desktop, DesktopTest, read_text, wait_for
from sni_host import QUIT, SniHost

TITLE = "Velmor Desktop"
# The exit path runs this many times per quit test, each on a new desktop.
QUIT_RUNS = 3
# With large thread caches a freed map node is handed out again at once, so a
# loop that walks a container changed under it crashes every time, not now and then.
STRICT_MALLOC = {"GLIBC_TUNABLES": "glibc.malloc.tcache_count=1000"}
# Makes AppIndicator's first bus answer come late, which leaves its icon unregistered.
LATE_BUS = os.path.join(BUILD, "tests", "e2e", "velmor_late_bus.so")
REBUILT = "has not registered with the watcher"
NO_TRAY = "the tray is not available"


def png_header(path):
    """(width, height, colour type) of a PNG file."""
    with open(path, "rb") as f:
        head = f.read(26)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", head[:8]
    width, height = struct.unpack(">II", head[16:24])
    return width, height, head[25]


def process_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    with open(f"/proc/{pid}/stat") as f:
        return f.read().split(") ", 1)[1].startswith("Z")


def navigate(program, url, loaded="true"):
    """Takes the main window to url and waits until the page there says it is
    loaded. Asks again while it is elsewhere: the bootstrap page may still move
    on to the console by itself."""
    target = json.dumps(url)
    check = (f"if (location.href !== {target}) {{"
             f" setTimeout(() => {{ location.href = {target}; }}, 0); return false; }}"
             f" return {loaded};")

    def arrived():
        try:
            return program.js(check)
        except (RuntimeError, OSError):  # the page went away while it was asked
            return False

    wait_for(arrived, 30, interval=0.5, what=f"the page at {url}")


class TrayTest(DesktopTest):
    def setUp(self):
        super().setUp()
        self.host = SniHost(self.desktop.bus_address)
        self.addCleanup(self.host.close)

    def renew_desktop(self):
        """A new X server, bus and home for the next run of the same test."""
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.host = SniHost(self.desktop.bus_address)
        self.addCleanup(self.host.close)

    def repeat_quit(self, quit_once):
        """Runs the whole exit path QUIT_RUNS times, each on a new desktop."""
        for run in range(QUIT_RUNS):
            with self.subTest(run=run):
                if run:
                    self.renew_desktop()
                quit_once()

    def start_with_tray(self, extra_env=None):
        program = self.start(variant="e2e", extra_env=extra_env)
        window = program.wait_window()
        item = self.host.wait_item(program=program)
        return program, window, item

    def open_console(self, program, on_close):
        port = program.wait_page("return !!window.__VELMOR_SHELL__"
                                 " && await window.__VELMOR_SHELL__.invoke('backend_port')")
        navigate(program, f"http://127.0.0.1:{port}/console?onClose={on_close}",
                 "(window.velmorConsoleLog || [])"
                 ".filter(e => e.startsWith('listening for ')).length === 2")

    def console_log(self, program):
        return program.js("return window.velmorConsoleLog")

    def hide_by_unanswered_close(self, program, window):
        """Leaves the bootstrap page for one that does not answer close requests,
        closes the window as a window manager does and lets the watchdog hide it."""
        navigate(program, "about:blank")
        asked = time.monotonic()
        self.desktop.send_delete(window)
        wait_for(lambda: not self.desktop.is_mapped(window), 15, what="the watchdog to hide the window")
        self.assertGreaterEqual(time.monotonic() - asked, 1.4, "hidden before the page had its 1.5 s")
        self.assertTrue(self.desktop.window_exists(window), "the close destroyed the window")
        self.assertIsNone(program.proc.poll(), program.stderr())


class TrayMenu(TrayTest):
    def test_item_registers_with_its_title_image_and_two_item_menu(self):
        program, _window, item = self.start_with_tray()
        # As the item registered, before any page could send its own labels;
        # an icon that had to be built again shows what the page sent by then.
        entries = item.first_layout
        labels = [e.get("label") for e in entries]
        if REBUILT in program.stdout():
            self.assertIn(labels, [["Show Window", quit] for quit in QUIT], entries)
        else:
            self.assertEqual(labels, ["Show Window", "Quit"], entries)
        for entry in entries:
            self.assertNotIn("type", entry)  # no separator
            self.assertTrue(entry.get("enabled", True))
            self.assertTrue(entry.get("visible", True))
            self.assertEqual(entry["children"], 0)

        props = item.properties()
        self.assertEqual(props["Status"], "Active")
        # No tooltip in this protocol: the title and the icon's description carry it.
        self.assertEqual(props["Title"], TITLE)
        self.assertEqual(props["IconAccessibleDesc"], TITLE)
        self.assertEqual(props["XAyatanaLabel"], "")
        folder = props["IconThemePath"]
        self.assertEqual(os.path.dirname(folder), self.desktop.root)  # the runtime folder
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual(png_header(os.path.join(folder, props["IconName"] + ".png")),
                         (512, 512, 6))  # RGBA

    def test_unanswered_close_hides_the_window_and_show_window_brings_it_back(self):
        program, window, item = self.start_with_tray()
        self.hide_by_unanswered_close(program, window)
        item.click("Show Window")
        wait_for(lambda: self.desktop.is_mapped(window), 15, what="the window to be shown")
        self.assertIsNotNone(self.desktop.ping(window))
        self.assertIsNone(program.proc.poll(), program.stderr())

    def test_quit_shows_the_window_stops_the_backend_and_exits_zero(self):
        self.repeat_quit(self.quit_from_the_tray)

    def quit_from_the_tray(self):
        pid_file = os.path.join(self.desktop.root, "backend.pid")
        program, window, item = self.start_with_tray(
            {"VELMOR_STANDIN_PID_FILE": pid_file, **STRICT_MALLOC})
        backend = int(wait_for(lambda: read_text(pid_file), 30, what="the backend's pid file"))
        folder = item.properties()["IconThemePath"]
        self.hide_by_unanswered_close(program, window)

        chosen = time.monotonic()
        item.click(*QUIT)
        wait_for(lambda: self.desktop.is_mapped(window) or program.proc.poll() is not None, 15,
                 what="the window to be shown")
        self.assertIsNone(program.proc.poll(), "exited before the window was shown")
        self.assertEqual(program.proc.wait(30), 0, program.stderr())
        self.assertGreaterEqual(time.monotonic() - chosen, 1.0)
        wait_for(lambda: process_gone(backend), 10, what="the backend to end")
        self.assertFalse(os.path.exists(folder), "the icon's folder was left behind")

    def test_show_window_after_a_destroy_brings_a_working_window_back(self):
        program, window, item = self.start_with_tray({"VELMOR_STANDIN_HANG": "1"})
        program.wait_loaded()
        # Later, so this call's own answer is not lost with the page.
        program.js("setTimeout(() => window.__VELMOR_SHELL__.invoke('window.destroy'), 300);"
                   " return null")
        wait_for(lambda: not self.desktop.window_exists(window), 10, what="the window to go")
        # The close request that follows the destroy acts on a new window: it is shown,
        # and hidden when no page answers in time; the tray brings it back.
        wait_for(lambda: self.desktop.find_window(mapped=True), 15, what="a new window")
        wait_for(lambda: self.desktop.find_window(mapped=False), 15, what="the watchdog to hide it")
        item.click("Show Window")
        again = wait_for(lambda: self.desktop.find_window(mapped=True), 15,
                         what="the window to be shown")
        self.assertNotEqual(again.id, window.id)
        self.assertIsNotNone(self.desktop.ping(again))
        program.wait_loaded()
        self.assertEqual(program.js("return await window.__VELMOR_SHELL__.invoke('app.name')"),
                         TITLE)
        self.assertIsNone(program.proc.poll(), program.stderr())

    def test_an_icon_left_unregistered_is_built_again_with_a_working_menu(self):
        # AppIndicator's own complaint about the bus connection it was denied.
        self.allow_platform_warnings(r"\[GLib-GIO\]\[ERROR\] g_dbus_proxy_new: assertion")
        # The preloaded library comes before the sanitizer's runtime in the sanitizer build.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        started = time.monotonic()
        program, window, item = self.start_with_tray({"LD_PRELOAD": LATE_BUS, "ASAN_OPTIONS": asan})
        self.assertIn(REBUILT, program.stdout())
        self.assertGreaterEqual(time.monotonic() - started, 3.0, "registered before the rebuild")
        self.assertEqual(len(self.host.items), 1)
        labels = [e.get("label") for e in item.layout()]
        self.assertEqual(labels[0], "Show Window")
        self.assertIn(labels[1], QUIT)

        self.hide_by_unanswered_close(program, window)
        item.click("Show Window")
        wait_for(lambda: self.desktop.is_mapped(window), 15, what="the window to be shown")
        item.click(*QUIT)
        self.assertEqual(program.proc.wait(30), 0, program.stderr())


class SingleInstance(TrayTest):
    def test_second_start_shows_the_running_window_and_starts_no_backend(self):
        first, window, _item = self.start_with_tray()
        wait_for(lambda: "ready port=" in first.stdout(), 30, what="the first backend")
        self.hide_by_unanswered_close(first, window)

        second = self.start(variant="e2e")
        self.assertEqual(second.proc.wait(30), 0, second.stderr())
        wait_for(lambda: self.desktop.is_mapped(window), 15, what="the running window to be shown")
        # The second process installed no logger, launched nothing and left nothing behind.
        self.assertEqual(second.stdout(), "")
        leftover = subprocess.run(["pgrep", "-s", str(second.proc.pid)], capture_output=True)
        self.assertEqual(leftover.stdout, b"")
        self.assertEqual(first.stdout().count("[backend] starting generation="), 1)
        self.assertIsNone(first.proc.poll(), first.stderr())
        self.assertEqual(len(self.host.items), 1)

    def test_a_start_soon_after_quit_runs_once_the_first_has_gone(self):
        for run, delay in enumerate((0.1, 0.5, 0.9)):
            with self.subTest(delay=delay):
                if run:
                    self.renew_desktop()
                self.start_after_quit(delay)

    def start_after_quit(self, delay):
        first, _window, item = self.start_with_tray()
        wait_for(lambda: "ready port=" in first.stdout(), 30, what="the first backend")
        item.click(*QUIT)
        time.sleep(delay)
        second = self.start(variant="e2e")
        self.assertEqual(first.proc.wait(30), 0, first.stderr())
        wait_for(lambda: "ready port=" in second.stdout() or second.proc.poll() is not None, 30,
                 what="the second start's backend")
        self.assertIsNone(second.proc.poll(), second.stderr())
        window = second.wait_window()
        self.assertIsNotNone(self.desktop.ping(window))

    def test_without_a_session_bus_it_runs_as_a_plain_instance(self):
        self.allow_platform_warnings(r"Unable to get (the )?session bus")
        program = self.start(extra_env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"})
        window = program.wait_window()
        wait_for(lambda: "ready port=" in program.stdout(), 30, what="the backend")
        self.assertIsNotNone(self.desktop.ping(window))
        self.assertIsNone(program.proc.poll(), program.stderr())


class IconifyRequests:
    """The requests to minimise a window that a window manager would act on
    (ICCCM's WM_CHANGE_STATE to IconicState, sent to the root window), read on a
    connection of its own. There is no window manager: nothing acts on them, so
    a window the program asked to minimise stays mapped."""

    ICONIC = 3

    def __init__(self, display_name):
        self.x = xdisplay.Display(display_name)
        self.change_state = self.x.intern_atom("WM_CHANGE_STATE")
        self.x.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.x.sync()
        self.windows = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            while self.x.pending_events():
                e = self.x.next_event()
                if (e.type == X.ClientMessage and e.client_type == self.change_state
                        and e.data[1][0] == self.ICONIC):
                    self.windows.append(e.window.id)
            time.sleep(0.02)

    def close(self):
        self._stop.set()
        self._thread.join()
        self.x.close()


class WithoutTrayHost(DesktopTest):
    def test_hiding_to_the_tray_minimises_and_warns_once_until_a_host_appears(self):
        requests = IconifyRequests(self.desktop.display)
        self.addCleanup(requests.close)
        program = self.start(variant="e2e")
        window = program.wait_window()
        program.wait_loaded()

        program.js("await window.__VELMOR_SHELL__.invoke('minimize_to_tray'); return null")
        wait_for(lambda: window.id in requests.windows, 15, what="the window to be minimised")
        self.assertTrue(self.desktop.is_mapped(window), "hidden with no tray to bring it back")
        # An unanswered close takes the same way, and says nothing more.
        asked = len(requests.windows)
        navigate(program, "about:blank")
        self.desktop.send_delete(window)
        wait_for(lambda: len(requests.windows) > asked, 15, what="the watchdog to minimise it")
        self.assertTrue(self.desktop.is_mapped(window))
        self.assertEqual(program.stdout().count(NO_TRAY), 1, program.stdout())

        # A host comes: hiding to the tray hides again.
        host = SniHost(self.desktop.bus_address)
        self.addCleanup(host.close)
        item = host.wait_item(program=program)
        asked = len(requests.windows)
        self.desktop.send_delete(window)
        wait_for(lambda: not self.desktop.is_mapped(window), 15, what="the watchdog to hide it")
        self.assertEqual(len(requests.windows), asked, "minimised with a tray there")
        item.click("Show Window")
        wait_for(lambda: self.desktop.is_mapped(window), 15, what="the window to be shown")
        self.assertEqual(program.stdout().count(NO_TRAY), 1, program.stdout())
        self.assertIsNone(program.proc.poll(), program.stderr())


class SystemEnd(TrayTest):
    def test_end_signals_take_the_orderly_exit_without_the_dialog(self):
        for run, number in enumerate((signal.SIGTERM, signal.SIGINT, signal.SIGHUP)):
            with self.subTest(signal=number.name):
                if run:
                    self.renew_desktop()
                self.end_by_signal(number)

    def end_by_signal(self, number):
        files = {name: os.path.join(self.desktop.root, name + ".pid")
                 for name in ("backend", "worker", "setsid")}
        program, _window, _item = self.start_with_tray({
            "VELMOR_STANDIN_PID_FILE": files["backend"],
            "VELMOR_STANDIN_SPAWN_CHILD": "1",
            "VELMOR_STANDIN_CHILD_PID_FILE": files["worker"],
            "VELMOR_STANDIN_SETSID_CHILDREN": "1",
            "VELMOR_STANDIN_SETSID_PID_FILE": files["setsid"],
            # The backend would end with its standard input; its worker would not.
            "VELMOR_STANDIN_IGNORE_STDIN_EOF": "1",
        })
        pids = [int(pid) for path in files.values()
                for pid in wait_for(lambda p=path: read_text(p), 30, what=path).split()]
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL) for p in pids if not process_gone(p)])
        self.open_console(program, "ignore")
        program.proc.send_signal(number)
        # Told of the shutdown, never asked about a close.
        program.wait_page("const log = window.velmorConsoleLog;"
                          " return log.some(e => e.startsWith('event velmor-shutdown-started '))"
                          " && !log.some(e => e.startsWith('event velmor-close-requested '))", 15)
        self.assertEqual(program.proc.wait(30), 0, program.stderr())
        wait_for(lambda: all(process_gone(p) for p in pids), 10,
                 what="the backend and everything it started to end")


class PageHandshake(TrayTest):
    """The stand-in backend's console taking part in the handshake, as the real
    console does."""

    def invoke(self, program, name, args=None):
        """[ok, value or error] of one call from the page."""
        call = f"window.__VELMOR_SHELL__.invoke({json.dumps(name)}, {json.dumps(args or {})})"
        return program.js(f"try {{ return [true, await {call}]; }} catch (e) {{ return [false, e]; }}")

    def labels(self, item):
        return [e.get("label", "") for e in item.layout()]

    def test_page_labels_change_the_menu_and_a_refused_text_changes_neither(self):
        program, _window, item = self.start_with_tray()
        self.open_console(program, "ignore")
        cases = [
            ({"showWindow": "Fenster zeigen", "quit": "Beenden"}, [True, None],
             ["Fenster zeigen", "Beenden"]),
            ({"showWindow": "Fenster zeigen", "quit": "Beenden"}, [True, None],
             ["Fenster zeigen", "Beenden"]),
            ({"showWindow": "", "quit": ""}, [True, None], ["", ""]),
            ({"showWindow": "a\u0000b", "quit": "Quit App"},
             [False, "invalid menu item text: contains a nul character"], ["", ""]),
            ({"showWindow": "显示窗口", "quit": "退出"}, [True, None], ["显示窗口", "退出"]),
            # A good first text waits for the second: refused together, neither changes.
            ({"showWindow": "X", "quit": "bad\u0000quit"},
             [False, "invalid menu item text: contains a nul character"], ["显示窗口", "退出"]),
        ]
        for args, answer, labels in cases:
            with self.subTest(args=args):
                self.assertEqual(self.invoke(program, "set_tray_labels", args), answer)
                self.assertEqual(self.labels(item), labels)

    def test_an_acknowledged_close_keeps_the_window(self):
        program, window, _item = self.start_with_tray()
        self.open_console(program, "ack")
        asked = time.monotonic()
        self.desktop.send_delete(window)
        wait_for(lambda: "invoke ack_close -> null" in self.console_log(program), 15,
                 what="the page's acknowledgement")
        time.sleep(max(0.0, asked + 2.5 - time.monotonic()))
        self.assertTrue(self.desktop.is_mapped(window), "an acknowledged close hid the window")
        self.assertIsNone(program.proc.poll(), program.stderr())

    def test_minimize_to_tray_hides_and_show_window_brings_it_back(self):
        program, window, item = self.start_with_tray()
        self.open_console(program, "minimize")
        self.desktop.send_delete(window)
        wait_for(lambda: not self.desktop.is_mapped(window), 15, what="the window to be hidden")
        # The window may go before the answer reaches the page: both come from the main loop.
        wait_for(lambda: "invoke minimize_to_tray -> null" in self.console_log(program), 15,
                 what="the page's answer to minimize_to_tray")
        item.click("Show Window")
        wait_for(lambda: self.desktop.is_mapped(window), 15, what="the window to be shown")
        self.assertIsNone(program.proc.poll(), program.stderr())

    def test_quit_app_twice_answers_null_at_once_and_exits_zero_once(self):
        self.repeat_quit(self.quit_app_twice)

    def quit_app_twice(self):
        program, _window, _item = self.start_with_tray(STRICT_MALLOC)
        self.open_console(program, "ignore")
        chosen = time.monotonic()
        answers = program.js("const s = window.__VELMOR_SHELL__;"
                             " return [await s.invoke('quit_app'), await s.invoke('quit_app')]")
        self.assertEqual(answers, [None, None])
        program.wait_page("const p = 'event velmor-shutdown-started ';"
                          " return window.velmorConsoleLog.some("
                          "e => e.startsWith(p) && JSON.parse(e.slice(p.length)).payload === null)",
                          15)
        self.assertEqual(program.proc.wait(30), 0, program.stderr())
        self.assertGreaterEqual(time.monotonic() - chosen, 1.0)

"""Faults of the running program: an unread standard output, engine processes
that die under the window, a long line before the ready line, a proxy in the
environment."""

import json
import os
import re
import signal
import socket
import threading
import time

from harness import DesktopTest, bundle_exe, read_text, wait_for
from sni_host import QUIT
from test_tray import TrayTest, navigate

LINE = re.compile(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[[^\]]+\]\[(ERROR|WARN|INFO)\] ")


class UnreadOutput(TrayTest):
    def test_an_unread_standard_output_holds_neither_the_flood_nor_the_quit(self):
        fifo = os.path.join(self.desktop.root, "stdout.fifo")
        os.mkfifo(fifo)
        # Held open, never read: the pipe fills with the first 64 KiB.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        program = self.start(
            variant="e2e",
            argv=["/bin/sh", "-c", 'exec "$0" > "$1"', bundle_exe("e2e"), fifo],
            extra_env={"VELMOR_STANDIN_STDERR_FLOOD_BYTES": str(8 << 20)})
        window = program.wait_window()
        item = self.host.wait_item(program=program)
        log = os.path.join(self.desktop.log_dir(), "velmor-desktop.log")
        # The bootstrap page learns that the backend is ready and moves on...
        program.wait_loaded("http://127.0.0.1:", timeout=60)
        # ...the file goes on past the flood to the console's request on the same pipe...
        wait_for(lambda: "stderr: GET /console 200" in read_text(log), 60,
                 what="the console's request in the log file")
        # ...and the main loop answers the window manager.
        self.assertIsNotNone(self.desktop.ping(window))

        item.click(*QUIT)
        self.assertEqual(program.proc.wait(30), 0, program.stderr())
        text = read_text(log)
        self.assertIn("[backend] stopping process pid=", text)
        # Whole records: the file starts with one and ends with a line feed.
        self.assertTrue(LINE.match(text), text[:200])
        self.assertTrue(text.endswith("\n"), text[-200:])


def child_of(pid, prefix):
    """The process id of a descendant of pid whose name starts with prefix, or
    None: the engine's web processes run under their sandbox's bwrap."""
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] == "Z":
            continue
        parents[int(entry)] = int(fields[1])
        names[int(entry)] = stat[stat.index("(") + 1:stat.rindex(")")]

    def descends(p):
        for _ in range(16):
            p = parents.get(p, 0)
            if p == pid:
                return True
            if p <= 1:
                return False
        return False
    for p, name in names.items():
        if name.startswith(prefix) and descends(p):
            return p
    return None


WEB_PROCESS = "WebKitWebPr"
NETWORK_PROCESS = "WebKitNetwo"


class EngineProcesses(DesktopTest):
    def log(self):
        return read_text(os.path.join(self.desktop.log_dir(), "velmor-desktop.log"))

    def kill_child(self, program, prefix):
        pid = wait_for(lambda: child_of(program.proc.pid, prefix), 30, what=prefix)
        os.kill(pid, signal.SIGKILL)
        return pid

    def open_console(self, program):
        port = program.wait_page("return !!window.__VELMOR_SHELL__"
                                 " && await window.__VELMOR_SHELL__.invoke('backend_port')")
        navigate(program, f"http://127.0.0.1:{port}/console?onClose=ack",
                 "(window.velmorConsoleLog || [])"
                 ".filter(e => e.startsWith('listening for ')).length === 2")
        return port

    def test_a_killed_web_process_under_the_bootstrap_page_starts_it_again(self):
        program = self.start(variant="e2e", extra_env={"VELMOR_STANDIN_READY_DELAY_MS": "6000"})
        program.wait_window()
        program.wait_loaded("velmor://app/")
        self.assertIsNone(program.js("return window.__VELMOR_SHELL__ ? null : 'no shell'"))
        killed = self.kill_child(program, WEB_PROCESS)
        # The page starts again from the top and goes on to the console as usual.
        program.wait_loaded("http://127.0.0.1:", timeout=60)
        self.assertNotEqual(child_of(program.proc.pid, WEB_PROCESS), killed)
        self.assertIn("[runtime::webview][ERROR] [webview] web process of window `main` crashed:"
                      " url=velmor://app/", self.log())
        self.assertIsNone(program.proc.poll(), program.stderr())

    def test_a_killed_web_process_under_the_console_brings_the_console_back(self):
        program = self.start(variant="e2e")
        program.wait_window()
        port = self.open_console(program)
        program.js("window.velmorBeforeTheEnd = true; return null")
        self.kill_child(program, WEB_PROCESS)
        console = f"http://127.0.0.1:{port}/console"
        program.wait_page(f"return location.href.startsWith({json.dumps(console)})"
                          " && document.readyState === 'complete' && !window.velmorBeforeTheEnd"
                          " && window.velmorConsoleLog.filter("
                          "e => e.startsWith('listening for ')).length === 2", 60)
        self.assertIn("[runtime::webview][ERROR] [webview] web process of window `main` crashed:"
                      f" url={console}", self.log())
        self.assertIsNone(program.proc.poll(), program.stderr())

    def test_a_web_process_that_ends_again_soon_is_not_started_over_and_over(self):
        program = self.start(variant="e2e", extra_env={"VELMOR_STANDIN_HANG": "1"})
        program.wait_window()
        program.wait_loaded("velmor://app/")
        first = self.kill_child(program, WEB_PROCESS)
        wait_for(lambda: child_of(program.proc.pid, WEB_PROCESS) not in (None, first), 30,
                 what="a new web process")
        program.wait_loaded("velmor://app/")
        self.kill_child(program, WEB_PROCESS)
        note = program.wait_page("return document.readyState === 'complete'"
                                 " && document.body.innerText.startsWith('The page stopped')"
                                 " && document.body.innerText", 60)
        self.assertIn("Its web process crashed twice in a short time.", note)
        self.assertIn("crashed again: url=velmor://app/", self.log())
        # Its link leads back to the start page, which the gate runs again.
        program.js("setTimeout(() => document.querySelector('a').click(), 0); return null")
        program.wait_page("return !!document.querySelector('[class*=card]')", 60)
        self.assertIsNone(program.proc.poll(), program.stderr())


class EngineContext(DesktopTest):
    def test_the_engine_releasing_a_script_context_leaves_the_program_running(self):
        program = self.start(variant="e2e")
        window = program.wait_window()
        program.wait_loaded()
        self.assertEqual(program.js("return 6 * 7"), 42)
        # The engine lets the context of an evaluation's result go about ten
        # seconds after it was last used; the program lives through it.
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and program.proc.poll() is None:
            time.sleep(0.5)
        self.assertIsNone(program.proc.poll(), program.stderr()[-4000:])
        self.assertIsNotNone(self.desktop.ping(window))
        self.assertEqual(program.js("return 6 * 7"), 42)


class LostEventLink(TrayTest):
    def emit(self, program, n):
        """Emits n from the page, not waiting: the call itself may be lost."""
        program.js(f"window.__VELMOR_SHELL__.emit('velmor-test-probe', {n}); return null")

    def delivered(self, program):
        return program.js("return window.velmorProbes")

    def test_after_the_network_process_is_killed_events_reach_the_console_again(self):
        program, window, _item = self.start_with_tray()
        EngineProcesses.open_console(self, program)
        program.js("window.velmorProbes = [];"
                   " await window.__VELMOR_SHELL__.listen('velmor-test-probe',"
                   " (e) => window.velmorProbes.push(e.payload)); return null")
        pid = wait_for(lambda: child_of(program.proc.pid, NETWORK_PROCESS), 30,
                       what="the network process")
        os.kill(pid, signal.SIGKILL)
        # Until the engine starts a new network process, some requests of the
        # page are lost without failing: the waiting one of its event link too.
        for n in range(1, 11):
            self.emit(program, n)
            time.sleep(0.3)
        program.js("try { await fetch('/api/version'); } catch (e) { /* none */ } return null")
        wait_for(lambda: child_of(program.proc.pid, NETWORK_PROCESS), 30,
                 what="a new network process")
        # The page notices a lost request, renews its link and hears again.
        n = 100
        deadline = time.monotonic() + 90
        while True:
            n += 1
            self.emit(program, n)
            try:
                wait_for(lambda: n in self.delivered(program), 3, what=f"probe {n}")
                break
            except AssertionError:
                self.assertLess(time.monotonic(), deadline, self.delivered(program))
        got = self.delivered(program)
        self.assertEqual(got, sorted(set(got)), "an event came twice or out of order")

        asked = time.monotonic()
        self.desktop.send_delete(window)
        wait_for(lambda: "invoke ack_close -> null" in program.js("return window.velmorConsoleLog"),
                 15, what="the page's acknowledgement")
        time.sleep(max(0.0, asked + 2.5 - time.monotonic()))
        self.assertTrue(self.desktop.is_mapped(window), "an acknowledged close hid the window")
        self.assertEqual(program.links(), 1)
        self.assertIsNone(program.proc.poll(), program.stderr())


class RefusingProxy:
    """A proxy on loopback that records the first line of each request and
    closes the connection without an answer."""

    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.server.settimeout(0.2)
        self.url = f"http://127.0.0.1:{self.server.getsockname()[1]}"
        self.lines = []
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                peer, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with peer:
                peer.settimeout(2)
                try:
                    head = peer.recv(4096)
                except OSError:
                    head = b""
                self.lines.append(head.split(b"\r\n", 1)[0].decode(errors="replace"))

    def close(self):
        self.running = False
        self.thread.join(5)
        self.server.close()


class ProxyInEnvironment(DesktopTest):
    def test_the_console_loads_past_a_proxy_that_names_no_loopback_exception(self):
        proxy = RefusingProxy()
        self.addCleanup(proxy.close)
        program = self.start(variant="e2e", extra_env={
            "http_proxy": proxy.url, "https_proxy": proxy.url, "ALL_PROXY": proxy.url,
            "HTTP_PROXY": proxy.url})
        program.wait_window()
        program.wait_loaded("http://127.0.0.1:", timeout=60)
        self.assertEqual(program.js("return (await fetch('/api/version')).status"), 200)
        self.assertEqual([line for line in proxy.lines if "127.0.0.1" in line or "localhost" in line],
                         [])
        # Other hosts still go through the environment's proxy.
        program.js("try { await fetch('http://velmor-proxied.test/probe'); } catch (e) { /* refused */ }"
                   " return null")
        wait_for(lambda: any("velmor-proxied.test" in line for line in proxy.lines), 30,
                 what="the proxy to be asked for another host")
        self.assertIsNone(program.proc.poll(), program.stderr())


class LongLine(DesktopTest):
    def test_a_ready_line_at_the_end_of_a_mebibyte_line_is_not_one(self):
        program = self.start(variant="e2e", extra_env={
            "VELMOR_STANDIN_STDOUT_FLOOD_BYTES": str(1 << 20), "VELMOR_STANDIN_FLOOD_SAME_LINE": "1"})
        program.wait_window()
        log = os.path.join(self.desktop.log_dir(), "velmor-desktop.log")
        # The line's last chunk holds the whole ready line, cut where the reads fell.
        wait_for(lambda: "stdout: MIREVALDEN_BACKEND_READY" in read_text(log), 60,
                 what="the long line's end in the log")
        program.wait_loaded("velmor://app/")
        self.assertIsNone(program.js("return await window.__VELMOR_SHELL__.invoke('backend_port')"))
        self.assertNotIn("ready port=", read_text(log))
        self.assertIsNone(program.proc.poll(), program.stderr())

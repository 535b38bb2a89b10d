"""Behaviour of the stand-in backend, run as the desktop program runs it: a child with three pipes."""

import http.client
import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "velmor-backend")
READY_PREFIX = b"MIREVALDEN_BACKEND_READY "
# Only a guard against a wedged child; nothing here measures speed.
GUARD_SECONDS = 30

LAUNCH_ENV = {
    "PYTHONUTF8": "1",
    "PYTHONIOENCODING": "utf-8",
    "PYTHONUNBUFFERED": "1",
    "PYTHONFAULTHANDLER": "1",
    "MIREVALDEN_DESKTOP_APP": "1",
    "VELMOR_ENV": "prod",
}


class Backend:
    """One stand-in process; threads drain its stdout (line by line) and stderr."""

    def __init__(self, pass_fds=(), **standin):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELMOR_STANDIN_")}
        env.update(LAUNCH_ENV)
        env["PATH"] = os.path.dirname(SCRIPT) + ":" + env.get("PATH", "")
        env["VELMOR_STANDIN_QUIET"] = "1"
        env.update({"VELMOR_STANDIN_" + k: v for k, v in standin.items()})
        # stdin stays open: its end of file is itself a signal to the backend.
        self.proc = subprocess.Popen(
            [SCRIPT], cwd=os.path.dirname(SCRIPT), env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=pass_fds)
        self.lines = queue.Queue()
        self.out = []
        self.err = []
        self.readers = [threading.Thread(target=self._drain, args=(self.proc.stdout, self.out, self.lines)),
                        threading.Thread(target=self._drain, args=(self.proc.stderr, self.err, None))]
        for reader in self.readers:
            reader.daemon = True
            reader.start()

    @staticmethod
    def _drain(stream, chunks, lines):
        with stream:
            for line in stream:
                chunks.append(line)
                if lines is not None:
                    lines.put(line)

    def ready_line(self):
        return self.lines.get(timeout=GUARD_SECONDS)

    def port(self):
        line = self.ready_line()
        assert line.startswith(READY_PREFIX), line
        return json.loads(line[len(READY_PREFIX):])["port"]

    def finish(self):
        """Waits for an exit the backend chose itself; returns (status, stdout, stderr)."""
        code = self.proc.wait(GUARD_SECONDS)
        for reader in self.readers:
            reader.join(GUARD_SECONDS)
        return code, b"".join(self.out), b"".join(self.err)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(GUARD_SECONDS)
        self.proc.stdin.close()


def wait_for_file(path):
    for _ in range(GUARD_SECONDS * 100):
        if os.path.exists(path):
            return
        threading.Event().wait(0.01)
    raise AssertionError(f"{path} never appeared")


def get(port, path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=GUARD_SECONDS)
    try:
        conn.request("GET", path, headers=headers or {})
        response = conn.getresponse()
        return response, response.read()
    finally:
        conn.close()


def read_file(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read()


class StandinTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velmor-standin-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, pass_fds=(), **standin):
        backend = Backend(pass_fds, **standin)
        self.addCleanup(backend.stop)
        return backend

    def test_ready_line_version_and_launch_environment(self):
        log = self.path("requests.log")
        backend = self.start(REQUEST_LOG=log, VERSION="9.8.7", PORT_FILE=self.path("port"))
        line = backend.ready_line()
        port = int(read_file(self.path("port")))
        self.assertEqual(line, READY_PREFIX + b'{"port": %d}\n' % port)

        response, body = get(port, "/api/version")
        self.assertEqual(response.status, 200)
        self.assertEqual(json.loads(body), {"version": "9.8.7"})

        _, body = get(port, "/api/env")
        report = json.loads(body)
        for name, value in LAUNCH_ENV.items():
            self.assertEqual(report["env"][name], value, name)
        # An interpreter shim may put its own folder in front; what we passed follows intact.
        self.assertIn(os.path.dirname(SCRIPT), report["env"]["PATH"].split(":"))
        self.assertEqual(report["cwd"], os.path.dirname(SCRIPT))
        self.assertEqual(read_file(log).splitlines(), ["GET /api/version 200", "GET /api/env 200"])

    def test_cors_reflects_only_allowed_origins(self):
        backend = self.start()
        port = backend.port()
        cases = [
            ("velmor://app", "velmor://app"),
            (f"http://127.0.0.1:{port}", f"http://127.0.0.1:{port}"),
            (f"http://localhost:{port}", None),
            ("http://127.0.0.1:1", None),
            ("https://evil.example", None),
            ("null", None),
            (None, None),
        ]
        for origin, expected in cases:
            with self.subTest(origin=origin):
                response, _ = get(port, "/api/version", {"Origin": origin} if origin else None)
                self.assertEqual(response.getheader("Access-Control-Allow-Origin"), expected)

    def test_version_answers_503_during_not_ready_window(self):
        busy = self.start(NOT_READY_MS=str(3600 * 1000))
        response, _ = get(busy.port(), "/api/version")
        self.assertEqual(response.status, 503)

        # A short window ends: poll until the answer turns, as the bootstrap page does.
        brief = self.start(NOT_READY_MS="200")
        port = brief.port()
        statuses = []
        while not statuses or statuses[-1] == 503:
            self.assertLess(len(statuses), GUARD_SECONDS * 100)
            statuses.append(get(port, "/api/version")[0].status)
            threading.Event().wait(0.01)
        self.assertEqual(statuses[-1], 200)
        self.assertEqual(set(statuses[:-1]) - {503}, set())

    def test_runs_that_end_on_their_own(self):
        cases = [
            ("exit before ready", {"EXIT_CODE": "3", "STDERR_TEXT": "boom\nsecond line"},
             3, False, b"", b"boom\nsecond line"),
            ("exit after ready", {"EXIT_CODE": "7", "STDERR_TEXT": "late", "EXIT_AFTER_READY": "1"},
             7, True, b"", b"late"),
            ("stdout flood", {"STDOUT_FLOOD_BYTES": "300000", "FLOOD_THEN_EXIT": "1"},
             0, False, b"x" * 300000, b""),
            ("stderr flood", {"STDERR_FLOOD_BYTES": "300000", "FLOOD_THEN_EXIT": "1"},
             0, False, b"", b"x" * 300000),
        ]
        for name, standin, code, ready, stdout, stderr in cases:
            with self.subTest(name):
                backend = self.start(PORT_FILE=self.path(name), **standin)
                status, out, err = backend.finish()
                self.assertEqual(status, code)
                if ready:
                    port = int(read_file(self.path(name)))
                    stdout = READY_PREFIX + b'{"port": %d}\n' % port
                self.assertEqual(out, stdout)
                self.assertEqual(err, stderr)

    def test_bad_ready_lines(self):
        cases = [
            ({"BAD_READY": "1"}, ['{"port": "PORT"}']),
            ({"BAD_READY": "range", "BAD_READY_THEN_GOOD": "1"}, ['{"port": 70000}', '{"port": PORT}']),
        ]
        for index, (standin, payloads) in enumerate(cases):
            with self.subTest(standin=standin):
                port_file = self.path(f"port-{index}")
                backend = self.start(PORT_FILE=port_file, **standin)
                lines = [backend.ready_line() for _ in payloads]
                port = int(read_file(port_file))
                expected = [READY_PREFIX + p.replace("PORT", str(port)).encode() + b"\n" for p in payloads]
                self.assertEqual(lines, expected)

    def test_broken_backends_for_the_start_diagnostics(self):
        # A web server's own line in place of the ready line.
        port_file = self.path("port-listening")
        backend = self.start(PORT_FILE=port_file, BAD_READY="listening")
        line = backend.ready_line()
        self.assertEqual(line, b"Listening on http://127.0.0.1:%d\n" % int(read_file(port_file)))
        cases = [
            ({"NO_CORS": "1"}, 200, None),
            ({"VERSION_STATUS": "404"}, 404, "velmor://app"),
            ({"VERSION_STATUS": "500", "NO_CORS": "1"}, 500, None),
        ]
        for standin, status, allowed in cases:
            with self.subTest(standin=standin):
                port = self.start(**standin).port()
                response, _ = get(port, "/api/version", {"Origin": "velmor://app"})
                self.assertEqual(response.status, status)
                self.assertEqual(response.getheader("Access-Control-Allow-Origin"), allowed)

    def test_stdin_end_of_file_ends_the_process(self):
        for name, standin in [("ready", {}), ("hanging", {"HANG": "1", "PID_FILE": self.path("pid")})]:
            with self.subTest(name):
                backend = self.start(**standin)
                if name == "ready":
                    backend.port()
                else:
                    wait_for_file(self.path("pid"))
                backend.proc.stdin.close()
                self.assertEqual(backend.proc.wait(GUARD_SECONDS), 0)

    def test_ignore_stdin_eof_keeps_serving(self):
        backend = self.start(IGNORE_STDIN_EOF="1")
        port = backend.port()
        backend.proc.stdin.close()
        with self.assertRaises(subprocess.TimeoutExpired):
            backend.proc.wait(1)
        self.assertEqual(get(port, "/api/version")[0].status, 200)

    def test_fd_file_lists_what_the_backend_was_given(self):
        inherited = os.open(os.devnull, os.O_RDONLY)
        self.addCleanup(os.close, inherited)
        listing = self.path("fds")
        backend = self.start(pass_fds=(inherited,), FD_FILE=listing, PID_FILE=self.path("pid"))
        backend.port()
        fds = json.loads(read_file(listing))
        own = f"/proc/{read_file(self.path('pid')).strip()}/fd"
        listing_fd = [fd for fd, target in fds.items() if target == own]
        self.assertEqual(len(listing_fd), 1, fds)
        self.assertEqual(set(fds), {"0", "1", "2", str(inherited), listing_fd[0]})
        self.assertEqual(fds[str(inherited)], os.devnull)

    def test_spawned_child_is_alive_and_ours(self):
        backend = self.start(SPAWN_CHILD="1", PID_FILE=self.path("pid"),
                             CHILD_PID_FILE=self.path("child"), CHILD_SECONDS="120")
        backend.port()
        own = int(read_file(self.path("pid")))
        child = int(read_file(self.path("child")))
        self.addCleanup(lambda: os.path.exists(f"/proc/{child}") and os.kill(child, signal.SIGKILL))
        self.assertEqual(own, backend.proc.pid)
        stat = read_file(f"/proc/{child}/stat")
        fields = stat[stat.rindex(")") + 2:].split()
        self.assertNotIn(fields[0], ("Z", "X"))
        self.assertEqual(int(fields[1]), own)

    def test_files(self):
        backend = self.start()
        port = backend.port()
        pattern = bytes(i % 251 for i in range(70000))
        cases = [
            ("/files/hello.txt", 200, b"Hello from the Velmor stand-in backend.\n"),
            ("/files/blob.bin?size=70000", 200, pattern),
            ("/files/blob.bin?size=0", 200, b""),
            ("/files/slow?size=3000&delay_ms=1&chunk=1000", 200, pattern[:3000]),
            ("/files/status?code=404", 404, b"status 404\n"),
            ("/files/missing", 404, b"no such file: missing\n"),
        ]
        for path, status, body in cases:
            with self.subTest(path):
                response, received = get(port, path)
                self.assertEqual((response.status, received), (status, body))
                self.assertEqual(response.getheader("Content-Length"), str(len(body)))

        with self.assertRaises(http.client.IncompleteRead) as caught:
            get(port, "/files/broken?size=1000")
        self.assertEqual(caught.exception.partial, pattern[:500])


if __name__ == "__main__":
    unittest.main()

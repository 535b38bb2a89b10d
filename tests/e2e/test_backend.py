"""The real program supervising the stand-in backend from its bundle."""

import json
import os
import re
import shutil
import signal
import stat
import time
import urllib.request

from harness import BUNDLE, Desktop, DesktopTest, bundle_exe, wait_for

LINE = re.compile(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[([^\]]+)\]\[(ERROR|WARN|INFO)\] (.*)$")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except FileNotFoundError:
        return ""


def alive(pid, marker):
    """True while pid is a live (not zombie) process whose command line holds marker;
    the marker keeps a reused pid from counting."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().split(") ", 1)[1].startswith(("Z", "X")):
                return False
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return marker in f.read()
    except (FileNotFoundError, ProcessLookupError):
        return False


def start_time(pid):
    """The process's start time, which tells it from a later process of the same pid."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(") ", 1)[1].split()[19])
    except (FileNotFoundError, ProcessLookupError):
        return None


def still_there(pid, started):
    """True while the process exists, as a zombie too: gone means ended and reaped."""
    return started is not None and start_time(pid) == started


BACKEND = b"velmor-backend"
WORKER = b"time.sleep"  # the stand-in's worker: a Python sleeper


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Supervision(DesktopTest):
    def log_path(self):
        return os.path.join(self.desktop.log_dir(), "velmor-desktop.log")

    def test_log_follows_the_launch_to_the_ready_port(self):
        # Quiet: the program's own probe of /api/version would otherwise add the
        # backend's request line on standard error at a moment of its own.
        program = self.start(extra_env={"VELMOR_STANDIN_QUIET": "1"})
        program.wait_window()
        log = wait_for(lambda: (t := read(self.log_path())) and "ready port=" in t and t,
                       30, what="the ready record")
        records = [LINE.match(line) for line in log.splitlines()]
        self.assertTrue(all(records), log)
        ours = [(m[1], m[2], m[3]) for m in records if m[1].startswith("app_lib")]
        resources = os.path.join(os.path.dirname(os.path.dirname(program.exe)), "Resources")
        backend_dir = os.path.join(resources, "binaries", "velmor-backend")
        expected = [
            ("app_lib", "INFO", re.compile(
                rf"\[app\] Velmor Desktop {re.escape(os.environ['VELMOR_VERSION'])} starting on "
                r"GTK \d+\.\d+\.\d+, WebKitGTK \d+\.\d+\.\d+$")),
            ("app_lib::backend::command", "INFO",
             f"[backend] packaged command: {backend_dir}/velmor-backend cwd={backend_dir}"),
            ("app_lib::backend", "INFO", "[backend] starting generation=1"),
            ("app_lib::backend", "INFO", re.compile(r"\[backend\] spawned generation=1 pid=\d+$")),
            ("app_lib::backend::events", "INFO", "[backend] watching process generation=1"),
            ("app_lib::backend::events", "INFO",
             re.compile(r'\[backend:1\] stdout: MIREVALDEN_BACKEND_READY \{"port": \d+\}$')),
            ("app_lib::backend::events", "INFO", re.compile(r"\[backend:1\] ready port=\d+$")),
        ]
        self.assertEqual(len(ours), len(expected), ours)
        for got, want in zip(ours, expected):
            self.assertEqual(got[:2], want[:2])
            if isinstance(want[2], str):
                self.assertEqual(got[2], want[2])
            else:
                self.assertRegex(got[2], want[2])
        # The same records go to standard output, and the port is the backend's.
        for target, level, message in ours:
            self.assertIn(f"[{target}][{level}] {message}", program.stdout())
        # Only the logger's own failure reports may reach standard error.
        self.assertEqual(program.stderr(), "")
        port = int(ours[-1][2].rsplit("=", 1)[1])
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/version", timeout=5) as r:
            self.assertEqual(r.status, 200)

    def bundle_copy(self, name):
        """A private copy of the test bundle; returns (exe, backend path)."""
        copy = os.path.join(self.desktop.root, name)
        shutil.copytree(os.path.dirname(os.path.dirname(os.path.dirname(bundle_exe("e2e")))),
                        os.path.join(copy, BUNDLE), symlinks=True)
        contents = os.path.join(copy, BUNDLE, "Contents")
        backend = os.path.join(contents, "Resources", "binaries", "velmor-backend", "velmor-backend")
        return os.path.join(contents, "MacOS", "velmor-desktop"), backend

    def kill_later(self, pid, marker):
        self.addCleanup(lambda: alive(pid, marker) and os.kill(pid, signal.SIGKILL))

    def test_without_a_backend_the_window_still_shows(self):
        def missing(backend):
            shutil.rmtree(os.path.dirname(os.path.dirname(backend)))

        def not_executable(backend):
            os.chmod(backend, stat.S_IRUSR | stat.S_IWUSR | stat.S_IRGRP | stat.S_IROTH)

        cases = [
            ("missing", missing, re.compile(r"backend executable not found at .+/velmor-backend$")),
            ("not-executable", not_executable,
             re.compile(r"failed to spawn backend: permission denied \(os error 13\)$")),
        ]
        for index, (name, spoil, text) in enumerate(cases):
            with self.subTest(name):
                if index > 0:  # a desktop of its own, so no earlier instance answers for it
                    self.desktop = Desktop()
                    self.addCleanup(self.desktop.close)
                exe, backend = self.bundle_copy(name)
                spoil(backend)
                program = self.start(exe=exe)
                window = program.wait_window()
                self.assertIsNotNone(self.desktop.ping(window))
                program.wait_loaded()
                error = program.js("return await window.__VELMOR_SHELL__.invoke('backend_startup_error')")
                self.assertRegex(error, text)
                self.assertIsNone(program.proc.poll(), program.stderr())
                self.assertTrue(os.path.exists(self.log_path()), "the logger was not installed")
                # The page's text, at Error level under the backend's target.
                log = read(self.log_path())
                self.assertIn(f"[app_lib::backend][ERROR] [backend] {error}\n", log)
                if name == "missing":
                    self.assertNotIn("packaged command", log)
                    self.assertNotIn("starting generation", log)
                program.stop()

    def test_workers_of_a_backend_that_exited_do_not_outlive_it(self):
        workers = os.path.join(self.desktop.root, "worker.pid")
        program = self.start(variant="e2e", extra_env={
            "VELMOR_STANDIN_SPAWN_CHILD": "1",
            "VELMOR_STANDIN_CHILD_PID_FILE": workers,
            "VELMOR_STANDIN_EXIT_CODE": "1",
            "VELMOR_STANDIN_QUIET": "1",
        })
        program.wait_window()
        first = int(wait_for(lambda: read(workers), 30, what="the first worker"))
        self.kill_later(first, WORKER)
        # The backend exited on its own and its handle is gone with its stream.
        wait_for(lambda: "[backend:1] process event stream closed" in read(self.log_path()), 30,
                 what="the end of generation 1")
        os.remove(workers)

        program.wait_loaded()
        program.js("try { await window.__VELMOR_SHELL__.invoke('restart_backend'); } catch (e) {}"
                   " return null")
        second = int(wait_for(lambda: read(workers), 30, what="the relaunched worker"))
        self.kill_later(second, WORKER)
        wait_for(lambda: not alive(first, WORKER), 10, what="the first worker to end")

        program.js("await window.__VELMOR_SHELL__.invoke('quit_app'); return null")
        self.assertEqual(program.proc.wait(30), 0, program.stderr())
        wait_for(lambda: not alive(second, WORKER), 10, what="the relaunched worker to end")

    def test_processes_that_left_the_group_end_with_retry_and_quit(self):
        pid_file = os.path.join(self.desktop.root, "setsid.pid")
        program = self.start(variant="e2e", extra_env={
            "VELMOR_STANDIN_SETSID_CHILDREN": "1",
            "VELMOR_STANDIN_SETSID_PID_FILE": pid_file,
            # Never ready: the bootstrap page stays, to make the calls below.
            "VELMOR_STANDIN_HANG": "1",
        })
        program.wait_window()

        def escaped():
            pids = [int(p) for p in wait_for(lambda: read(pid_file), 30, what="the sleepers").split()]
            for pid in pids:
                self.kill_later(pid, WORKER)
            os.remove(pid_file)
            return [(pid, start_time(pid)) for pid in pids]

        first = escaped()
        self.assertTrue(all(alive(pid, WORKER) for pid, _ in first), first)
        program.wait_loaded()
        program.js("await window.__VELMOR_SHELL__.invoke('restart_backend'); return null")
        second = escaped()
        # Ended, and reaped by the program while it runs: no zombie is left.
        wait_for(lambda: not any(still_there(*p) for p in first), 10,
                 what="the first generation's sleepers to end and be reaped")
        self.assertIsNone(program.proc.poll(), program.stderr())
        self.assertTrue(all(alive(pid, WORKER) for pid, _ in second), second)

        program.js("await window.__VELMOR_SHELL__.invoke('quit_app'); return null")
        self.assertEqual(program.proc.wait(30), 0, program.stderr())
        wait_for(lambda: not any(alive(pid, WORKER) for pid, _ in second), 10,
                 what="the second generation's sleepers to end")

    def test_a_failed_setup_leaves_no_backend_running(self):
        # No folder for the tray icon: setup fails after the backend was launched.
        # The runtime folder is a file: a missing one the engine's sandbox would make.
        not_a_folder = os.path.join(self.desktop.root, "no-runtime-dir")
        with open(not_a_folder, "w"):
            pass
        program = self.start(extra_env={
            "XDG_RUNTIME_DIR": not_a_folder,
            "TMPDIR": os.path.join(self.desktop.root, "no-tmp-dir"),
            # Writes nothing, so the closed pipes cannot end it either.
            "VELMOR_STANDIN_HANG": "1",
            "VELMOR_STANDIN_IGNORE_STDIN_EOF": "1",
        })
        self.assertNotEqual(program.proc.wait(60), 0)
        self.assertIn("Failed to setup app: failed to create a folder for the tray icon: ",
                      program.stderr())
        spawned = re.search(r"\[backend\] spawned generation=1 pid=(\d+)", program.stdout())
        self.assertIsNotNone(spawned, program.stdout())
        backend = int(spawned[1])
        self.kill_later(backend, BACKEND)
        wait_for(lambda: not alive(backend, BACKEND), 10, what="the backend to end")

    def test_the_backend_holds_only_its_three_pipes(self):
        listing = os.path.join(self.desktop.root, "fds.json")
        pid_file = os.path.join(self.desktop.root, "backend.pid")
        # Inheritable in the program, as a descriptor a library opened carelessly would be.
        inherited = os.open(os.devnull, os.O_RDONLY)
        self.addCleanup(os.close, inherited)
        program = self.start(pass_fds=(inherited,), extra_env={
            "VELMOR_STANDIN_FD_FILE": listing,
            "VELMOR_STANDIN_PID_FILE": pid_file,
        })
        program.wait_window()
        backend = int(wait_for(lambda: read(pid_file), 30, what="the backend's pid file"))
        fds = json.loads(read(listing))
        own_listing = [fd for fd, target in fds.items() if target == f"/proc/{backend}/fd"]
        self.assertEqual(len(own_listing), 1, fds)
        del fds[own_listing[0]]
        self.assertEqual(sorted(fds), ["0", "1", "2"], fds)
        for fd, target in fds.items():
            self.assertRegex(target, r"^pipe:\[\d+\]$", fd)

    def test_output_flood_leaves_memory_log_and_main_loop_bounded(self):
        flood = 200_000_000
        program = self.start(extra_env={
            "VELMOR_STANDIN_STDERR_FLOOD_BYTES": str(flood),
            "VELMOR_STANDIN_STDOUT_FLOOD_BYTES": str(flood),
            "VELMOR_STANDIN_FLOOD_DELAY_MS": "4000",
            "VELMOR_STANDIN_QUIET": "1",
        })
        window = program.wait_window()
        time.sleep(2)
        baseline = rss_kib(program.proc.pid)
        peak = baseline
        worst_ping = 0.0
        deadline = time.monotonic() + 180
        # The ready line follows the floods; until then keep sampling.
        while "ready port=" not in read(self.log_path()):
            self.assertLess(time.monotonic(), deadline, "the flood did not finish in time")
            self.assertIsNone(program.proc.poll(), program.stderr()[-2000:])
            peak = max(peak, rss_kib(program.proc.pid))
            answered = self.desktop.ping(window, timeout=10)
            self.assertIsNotNone(answered, "the main loop stopped answering during the flood")
            worst_ping = max(worst_ping, answered)
            time.sleep(0.2)
        size = os.path.getsize(program.stdout_path)
        self.assertGreater(size, 2 * flood, "the flood did not reach the log")
        growth_mib = (peak - baseline) / 1024
        print(f"\nrss baseline {baseline} KiB, peak {peak} KiB, growth {growth_mib:.1f} MiB, "
              f"worst ping {worst_ping * 1000:.0f} ms")
        self.assertLess(growth_mib, 32)
        # The file holds at most 40000 bytes, or one oversize record and what followed it.
        log = read(self.log_path())
        if len(log.encode()) > 40000:
            starts = re.findall(r"^\[\d{4}-\d\d-\d\d\]", log, re.M)
            self.assertEqual(len(starts), 1, "a file over 40000 bytes must be one oversize record")

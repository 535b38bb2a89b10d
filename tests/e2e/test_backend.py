"""The real program supervising the stand-in backend from its bundle."""

import os
import re
import shutil
import time
import urllib.request

from harness import BUNDLE, DesktopTest, bundle_exe, wait_for

LINE = re.compile(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[([^\]]+)\]\[(ERROR|WARN|INFO)\] (.*)$")


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except FileNotFoundError:
        return ""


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
        program = self.start()
        program.wait_window()
        log = wait_for(lambda: (t := read(self.log_path())) and "ready port=" in t and t,
                       30, what="the ready record")
        records = [LINE.match(line) for line in log.splitlines()]
        self.assertTrue(all(records), log)
        ours = [(m[1], m[2], m[3]) for m in records if m[1].startswith("app_lib")]
        resources = os.path.join(os.path.dirname(os.path.dirname(program.exe)), "Resources")
        backend_dir = os.path.join(resources, "binaries", "velmor-backend")
        expected = [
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

    def test_without_a_backend_the_window_still_shows(self):
        copy = os.path.join(self.desktop.root, "bundle")
        shutil.copytree(os.path.dirname(os.path.dirname(os.path.dirname(bundle_exe()))),
                        os.path.join(copy, BUNDLE), symlinks=True)
        shutil.rmtree(os.path.join(copy, BUNDLE, "Contents", "Resources", "binaries"))
        program = self.start(exe=os.path.join(copy, BUNDLE, "Contents", "MacOS", "velmor-desktop"))
        window = program.wait_window()
        self.assertIsNotNone(self.desktop.ping(window))
        time.sleep(1)
        self.assertIsNone(program.proc.poll(), program.stderr())
        self.assertTrue(os.path.exists(self.log_path()), "the logger was not installed")
        log = read(self.log_path())
        self.assertNotIn("packaged command", log)
        self.assertNotIn("starting generation", log)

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

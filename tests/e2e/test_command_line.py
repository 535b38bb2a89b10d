"""The program at a terminal: --help and --version answer without starting
anything, an unknown option is an error, and every start names what runs."""

import os
import re
import subprocess

from harness import DesktopTest, bundle_exe, read_text, wait_for

USAGE = "Usage: velmor-desktop [--help | --version]\n"
VERSION = os.environ.get("VELMOR_VERSION", "")


class CommandLine(DesktopTest):
    def log_path(self):
        return os.path.join(self.desktop.log_dir(), "velmor-desktop.log")

    def run_exe(self, *args, env=None):
        pid_file = os.path.join(self.desktop.root, "backend.pid")
        run_env = self.desktop.env()
        run_env["VELMOR_STANDIN_PID_FILE"] = pid_file
        run_env.update(env or {})
        done = subprocess.run([bundle_exe("e2e"), *args], env=run_env, capture_output=True,
                              text=True, timeout=30, stdin=subprocess.DEVNULL)
        return done, pid_file

    def assert_answers(self, cases):
        for args, status, out, err in cases:
            with self.subTest(args=args):
                done, pid_file = self.run_exe(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertRegex(done.stdout, out)
                self.assertRegex(done.stderr, err)
                # No backend was started, and no window shown.
                self.assertFalse(os.path.exists(pid_file))
                self.assertIsNone(self.desktop.find_window())

    CASES = [
        (["--help"], 0, "^" + re.escape(USAGE), "^$"),
        (["-h"], 0, "^" + re.escape(USAGE), "^$"),
        (["--version"], 0,
         rf"^Velmor Desktop {re.escape(VERSION)}\nGTK \d+\.\d+\.\d+, WebKitGTK \d+\.\d+\.\d+\n$", "^$"),
        (["-V"], 0, rf"^Velmor Desktop {re.escape(VERSION)}\n", "^$"),
        (["--frobnicate"], 2, "^$", r"^velmor-desktop: unknown option '--frobnicate'\n" + re.escape(USAGE)),
        (["--version", "--help"], 2, "^$", r"^velmor-desktop: unknown option '--help'\n"),
        (["console"], 2, "^$", r"^velmor-desktop: unexpected argument 'console'\n"),
    ]

    def test_help_version_and_unknown_options_start_nothing(self):
        self.assert_answers(self.CASES)
        # The logger was never installed: no log folder, no file.
        self.assertFalse(os.path.exists(self.desktop.log_dir()))

    def test_with_an_instance_running_the_answers_reach_it_not(self):
        program = self.start(variant="e2e")
        program.wait_window()
        wait_for(lambda: "ready port=" in read_text(self.log_path()), 30, what="the ready line")
        # The console, once the bootstrap page has moved on: no page change under the call.
        program.wait_loaded("http://127.0.0.1:", 60)
        program.js("await window.__VELMOR_SHELL__.invoke('window.hide'); return null")
        wait_for(lambda: self.desktop.find_window(mapped=False), 10, what="the hidden window")
        before = read_text(self.log_path())
        for args, status, _out, _err in self.CASES:
            with self.subTest(args=args):
                done, _ = self.run_exe(*args)
                self.assertEqual(done.returncode, status, done.stderr)
        # A second start would have shown the window: it is still hidden, and the
        # running instance started no other backend.
        self.assertIsNotNone(self.desktop.find_window(mapped=False))
        self.assertIsNone(self.desktop.find_window(mapped=True))
        after = read_text(self.log_path())
        self.assertEqual(after.count("[backend] starting generation="), 1)
        self.assertEqual(after.count("[app] Velmor Desktop"), before.count("[app] Velmor Desktop"))

    def test_the_first_log_line_names_the_program_and_its_libraries(self):
        program = self.start(variant="e2e")
        program.wait_window()
        log = wait_for(lambda: read_text(self.log_path()), 30, what="the log")
        first = log.splitlines()[0]
        self.assertRegex(
            first,
            r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[app_lib\]\[INFO\] \[app\] Velmor Desktop "
            rf"{re.escape(VERSION)} starting on GTK \d+\.\d+\.\d+, WebKitGTK \d+\.\d+\.\d+$")

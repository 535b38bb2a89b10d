"""A backend that breaks the contract is told about in the log, in the program's
own words, while the card goes on as it always has."""

import os
import re

from harness import DesktopTest, read_text, wait_for

STATUS = "const s = document.querySelector('[class*=\"statusText\"]'); return s ? s.textContent : null"
CHECKING = ("Starting backend...", "Connecting to backend...")


class BrokenBackends(DesktopTest):
    def log_path(self):
        return os.path.join(self.desktop.log_dir(), "velmor-desktop.log")

    def start_backend(self, **standin):
        extra = {"VELMOR_STANDIN_QUIET": "1"}
        extra.update({f"VELMOR_STANDIN_{k}": v for k, v in standin.items()})
        program = self.start(variant="e2e", extra_env=extra)
        program.wait_window()
        return program

    def warned(self, pattern):
        for line in read_text(self.log_path()).splitlines():
            if "[app_lib::backend::events][WARN] " in line and re.search(pattern, line):
                return line
        return None

    def assert_card_checking(self, program):
        program.wait_loaded()
        text = program.wait_page(STATUS, 20)
        self.assertIn(text, CHECKING)
        self.assertFalse(program.js("return !!document.querySelector('[class*=\"retryButton\"]')"))

    def test_each_broken_backend_leaves_its_warning(self):
        origin = "velmor://app"
        cases = [
            ("a web server's own line", {"BAD_READY": "listening"},
             r"\[backend:1\] no ready line after 10 s; the backend must print "
             r"MIREVALDEN_BACKEND_READY \{\"port\": PORT\} as one line on standard output once it "
             r"listens; its first standard output lines: \"Listening on http://127\.0\.0\.1:\d+\"$",
             20),
            ("no CORS header", {"NO_CORS": "1"},
             r"\[backend:1\] /api/version on port \d+ answered without Access-Control-Allow-Origin; "
             rf"the page at {origin} cannot read it without Access-Control-Allow-Origin: {origin}$",
             10),
            ("a 404", {"VERSION_STATUS": "404"},
             r"\[backend:1\] /api/version on port \d+ answered 404 Not Found; "
             r"the page waits for a 2xx status$",
             10),
        ]
        for name, standin, pattern, seconds in cases:
            with self.subTest(name):
                program = self.start_backend(**standin)
                # The cause: the backend's first line on standard output.
                wait_for(lambda: "[backend:1] stdout: " in read_text(self.log_path()), 30,
                         what="the backend's first line")
                line = wait_for(lambda: self.warned(pattern), seconds, 0.2, what=pattern)
                self.assertRegex(line, r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[app_lib::backend::events\]\[WARN\] ")
                self.assert_card_checking(program)
                program.stop()

    def test_a_backend_that_keeps_the_contract_gets_no_warning(self):
        program = self.start_backend()
        program.wait_page("return location.pathname === '/console' ? 1 : null", 60)
        log = read_text(self.log_path())
        self.assertIn("ready port=", log)
        self.assertNotIn("[WARN]", log)

    def test_silence_is_told_after_10_and_30_seconds_quoting_nothing(self):
        self.start_backend(HANG="1")
        line = wait_for(lambda: self.warned(r"no ready line after 30 s"), 45, 0.5, what="the 30 s warning")
        self.assertTrue(line.endswith("it has printed nothing on standard output"), line)
        self.assertIsNotNone(self.warned(r"\[backend:1\] no ready line after 10 s; "))


class PageReports(DesktopTest):
    """The bootstrap page's own words about a failure reach the log."""

    def log_path(self):
        return os.path.join(self.desktop.log_dir(), "velmor-desktop.log")

    def page_line(self, pattern):
        for line in read_text(self.log_path()).splitlines():
            if "[webview::page][WARN] " in line and re.search(pattern, line):
                return line
        return None

    def test_a_probe_the_page_cannot_read_and_the_error_card_are_told(self):
        program = self.start(variant="e2e", extra_env={"VELMOR_STANDIN_QUIET": "1",
                                                       "VELMOR_STANDIN_NO_CORS": "1"})
        program.wait_window()
        line = wait_for(lambda: self.page_line(r"\[gate\] probe of http://127\.0\.0\.1:\d+/api/version failed: "),
                        20, 0.2, what="the page's probe failure")
        self.assertRegex(line, r"failed: TypeError: .+$")
        program.stop()

        program = self.start(variant="e2e", extra_env={"VELMOR_STANDIN_EXIT_CODE": "3",
                                                       "VELMOR_STANDIN_STDERR_TEXT": "boom"})
        program.wait_window()
        wait_for(lambda: self.page_line(r"\[gate\] the card shows the startup error: "
                                        r"backend process exited unexpectedly with code 3$"),
                 20, 0.2, what="the error card's line")
        # The card is the one it always was.
        details = program.wait_page(
            "const d = document.querySelector('[class*=\"errorDetails\"]'); return d ? d.textContent : null", 10)
        self.assertEqual(details, "backend process exited unexpectedly with code 3\n\nLast stderr:\nboom")

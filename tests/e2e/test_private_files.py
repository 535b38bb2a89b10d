"""What the program keeps in the user's home is for the user alone: on a home
folder every local user may enter (Debian's 0755), another user reads neither
the log nor the web view's data and cache, also where an earlier version left
them open. Addresses reach the log without their credentials and query, while
the opener gets links as the page gave them."""

import json
import os
import subprocess
import time

from Xlib import X
from Xlib.ext import xtest

from harness import DesktopTest, wait_for

CONSOLE = "return location.pathname === '/console' && document.readyState === 'complete'"
OTHER_USER = 65534  # nobody
OWN = {  # the program's folders, below the home folder
    "log": ".local/state/app.velmor.desktop",
    "logs": ".local/state/app.velmor.desktop/logs",
    "data": ".local/share/app.velmor.desktop",
    "cache": ".cache/app.velmor.desktop",
}
LOG_FILE = ".local/state/app.velmor.desktop/logs/velmor-desktop.log"
TOKEN = "token-4f1c9e"


def mode(path):
    return os.stat(path).st_mode & 0o7777


class OnAnOpenHome(DesktopTest):
    def setUp(self):
        super().setUp()
        # Root's desktop folder is private; its home, as Debian makes homes, is not.
        os.chmod(self.desktop.root, 0o711)
        os.chmod(self.desktop.home, 0o755)
        previous = os.umask(0o022)
        self.addCleanup(os.umask, previous)
        self.records = os.path.join(self.desktop.root, "opened")
        os.makedirs(self.records)

    def home(self, relative):
        return os.path.join(self.desktop.home, relative)

    def start_console(self):
        program = self.start(variant="e2e", extra_env={
            "VELMOR_STANDIN_QUIET": "1", "VELMOR_TEST_OPENER_DIR": self.records})
        program.wait_window()
        program.wait_page(CONSOLE, 90)
        return program

    def readable_by_another_user(self, path):
        """Whether a user other than the owner can read the file, by trying."""
        if os.geteuid() != 0:
            self.skipTest("becoming another user needs root")
        tried = subprocess.run(["setpriv", f"--reuid={OTHER_USER}", f"--regid={OTHER_USER}",
                                "--clear-groups", "cat", "--", path],
                               capture_output=True)
        return tried.returncode == 0

    def store_a_token(self, program):
        program.js(f"localStorage.setItem('session', '{TOKEN}'); return null")
        # The engine writes local storage to disk on its own schedule.
        def stored():
            folder = self.home(OWN["data"] + "/localstorage")
            names = os.listdir(folder) if os.path.isdir(folder) else []
            return [os.path.join(folder, n) for n in names if n.endswith(".localstorage")]
        return wait_for(stored, 60, what="local storage on disk")

    def assert_private(self):
        for name, relative in OWN.items():
            with self.subTest(folder=name):
                self.assertEqual(mode(self.home(relative)), 0o700)
        self.assertEqual(mode(self.home(LOG_FILE)), 0o600)
        # What the engine makes inside, with modes of its choosing, is out of reach too.
        for relative in OWN.values():
            for folder, _dirs, files in os.walk(self.home(relative)):
                for name in files:
                    path = os.path.join(folder, name)
                    with self.subTest(file=path):
                        self.assertFalse(self.readable_by_another_user(path))

    def test_a_first_start_leaves_the_log_and_the_web_data_for_the_user_alone(self):
        program = self.start_console()
        # The token's file is among those another user must not read.
        self.store_a_token(program)
        self.assert_private()
        # The user's folders above the program's own are left to the user.
        self.assertEqual(mode(self.desktop.home), 0o755)

    def test_folders_and_files_an_earlier_version_left_open_are_closed(self):
        for relative in OWN.values():
            os.makedirs(self.home(relative), exist_ok=True)
        for folder in (".local", ".local/share", ".local/state", ".cache", *OWN.values(),
                       OWN["data"] + "/localstorage"):
            os.makedirs(self.home(folder), exist_ok=True)
            os.chmod(self.home(folder), 0o755)
        with open(self.home(LOG_FILE), "w") as f:
            f.write("[old] a line of the last run\n")
        os.chmod(self.home(LOG_FILE), 0o644)
        self.assertTrue(self.readable_by_another_user(self.home(LOG_FILE)))
        program = self.start_console()
        self.store_a_token(program)
        self.assert_private()
        with open(self.home(LOG_FILE)) as f:
            self.assertTrue(f.read().startswith("[old] a line of the last run\n"))
        # Not the program's: as they were.
        for folder in (".local", ".local/share", ".local/state", ".cache"):
            self.assertEqual(mode(self.home(folder)), 0o755, folder)


class LoggedAddresses(DesktopTest):
    def setUp(self):
        super().setUp()
        self.records = os.path.join(self.desktop.root, "opened")
        os.makedirs(self.records)
        self.program = self.start(variant="e2e", extra_env={
            "VELMOR_STANDIN_QUIET": "1", "VELMOR_TEST_OPENER_DIR": self.records})
        self.window = self.program.wait_window()
        self.program.wait_page(CONSOLE, 90)

    def opened(self):
        records = []
        for name in sorted(os.listdir(self.records)):
            if name.endswith(".json"):
                with open(os.path.join(self.records, name)) as f:
                    records.append(json.load(f)["args"])
        return records

    def log(self):
        with open(os.path.join(self.desktop.log_dir(), "velmor-desktop.log")) as f:
            return f.read()

    def invoke(self, name, args):
        return self.program.js(
            f"try {{ return {{ ok: await window.__VELMOR_SHELL__.invoke({json.dumps(name)}, "
            f"{json.dumps(args)}) }} }} catch (e) {{ return {{ error: String(e) }} }}", timeout=120)

    def click_link(self, href):
        """A real click, through the X server, on a link that covers the page."""
        self.program.js(
            "const a = document.createElement('a'); a.id = 'cover'; a.textContent = 'go';"
            f"a.href = {json.dumps(href)};"
            "a.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:2147483647';"
            "document.body.appendChild(a); return null")
        x = self.desktop.x
        geometry = self.window.get_geometry()
        origin = self.window.translate_coords(x.screen().root, 0, 0)
        xtest.fake_input(x, X.MotionNotify, x=-origin.x + geometry.width // 2,
                         y=-origin.y + geometry.height // 2)
        xtest.fake_input(x, X.ButtonPress, 1)
        xtest.fake_input(x, X.ButtonRelease, 1)
        x.sync()

    def test_addresses_reach_the_log_without_credentials_or_query(self):
        port = self.invoke("backend_port", {})["ok"]
        # The command: the opener gets the link exactly as the page gave it.
        command_link = "https://user:pa55word@example.test/cb?code=SECRET-1#state=SECRET-2"
        self.assertEqual(self.invoke("open_external_link", {"url": command_link}), {"ok": None})
        wait_for(lambda: [command_link] in self.opened(), 30, what="the command's link opened")
        # A link clicked in the console leaves it through the opener too.
        clicked = "https://user:pa55word@example.test/next?code=SECRET-3#access_token=SECRET-4"
        self.click_link(clicked)
        wait_for(lambda: [clicked] in self.opened(), 30, what="the clicked link opened")
        # A download address with a sign-in code: through the backend download,
        # then as a place to which the window is not taken.
        download = f"http://user:pa55word@127.0.0.1:{port}/files/hello.txt?code=SECRET-5"
        target = os.path.join(self.desktop.root, "hello.txt")
        self.assertEqual(self.invoke("download_backend_file", {"request": {
            "url": download, "filePath": target}}), {"ok": None})
        self.assertTrue(os.path.exists(target))
        self.program.js(f"location.href = {json.dumps(download)}; return null")
        # Not a web address: cancelled, and logged.
        other = "ftp://user:pa55word@files.example/report.pdf?code=SECRET-6"
        self.program.js(f"location.href = {json.dumps(other)}; return null")
        wait_for(lambda: "ftp://***@files.example/report.pdf\n" in self.log(), 30,
                 what="the cancelled address in the log")
        log = self.log()
        self.assertIn("url=https://***@example.test/next\n", log)
        self.assertIn(f"url=http://***@127.0.0.1:{port}/files/hello.txt\n", log)
        for secret in ("SECRET", "pa55word", "user:", "code="):
            self.assertNotIn(secret, log)
        self.assertTrue(self.program.js(CONSOLE))

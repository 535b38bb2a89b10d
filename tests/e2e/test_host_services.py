"""The console's host services in the real program: saving a file the backend
serves through download_backend_file (also where libcurl cannot be loaded), and
opening links through open_external_link with the test build's recording opener."""

import json
import os
import time

from harness import BUILD, DesktopTest, bundle_exe, wait_for

CONSOLE = "return location.pathname === '/console' && document.readyState === 'complete'"


def pattern(offset, length):
    """The stand-in backend's file bytes: byte i is i mod 251."""
    cycle = bytes(range(251))
    start = offset % 251
    return (cycle * ((start + length) // 251 + 1))[start:start + length]


class HostServices(DesktopTest):
    wrap = ()  # a command the program is started under

    def setUp(self):
        super().setUp()
        self.files = os.path.join(self.desktop.root, "saved")
        self.records = os.path.join(self.desktop.root, "opened")
        os.makedirs(self.files)
        os.makedirs(self.records)
        self.program = self.start(variant="e2e", argv=[*self.wrap, bundle_exe("e2e")], extra_env={
            "VELMOR_STANDIN_QUIET": "1",
            "VELMOR_TEST_OPENER_DIR": self.records,
        })
        self.program.wait_window()
        self.program.wait_page(CONSOLE, 90)

    def invoke(self, name, args):
        """Calls a command from the console page; returns {ok} or {error}."""
        return self.program.js(
            f"try {{ return {{ ok: await window.__VELMOR_SHELL__.invoke({json.dumps(name)}, "
            f"{json.dumps(args)}) }} }} catch (e) {{ return {{ error: e }} }}", timeout=120)

    def console_log(self):
        return self.program.js("return window.velmorConsoleLog")

    def click(self, button, **inputs):
        """Fills the console's inputs and presses one of its buttons, as a user would."""
        fill = "".join(f"document.getElementById({json.dumps(k)}).value = {json.dumps(v)};"
                       for k, v in inputs.items())
        self.program.js(f"{fill} document.getElementById({json.dumps(button)}).click(); return null")

    def wait_logged(self, prefix):
        def found():
            return [line for line in self.console_log() if line.startswith(prefix)]
        return wait_for(found, 120, what=prefix)[0]

    def opened(self):
        records = []
        for name in sorted(os.listdir(self.records)):
            if name.endswith(".json"):
                with open(os.path.join(self.records, name)) as f:
                    records.append(json.load(f))
        return records

    def program_log(self):
        with open(os.path.join(self.desktop.log_dir(), "velmor-desktop.log")) as f:
            return f.read()


class Downloads(HostServices):
    def test_the_console_saves_a_file_through_the_command(self):
        target = os.path.join(self.files, "blob copy.bin")
        self.click("download", downloadUrl="/files/blob.bin?size=300007", downloadPath=target)
        self.wait_logged("invoke download_backend_file -> null")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), pattern(0, 300007))

        # A refusal by the backend leaves no file behind, and the page gets the text.
        missing = os.path.join(self.files, "missing.bin")
        self.click("download", downloadUrl="/files/status?code=404", downloadPath=missing)
        line = self.wait_logged("invoke download_backend_file failed")
        self.assertEqual(line, 'invoke download_backend_file failed: '
                               '"download request failed with status code 404 Not Found"')
        self.assertFalse(os.path.exists(missing))

    def test_refusals_come_back_as_texts_and_touch_nothing(self):
        port = self.invoke("backend_port", {})["ok"]
        target = os.path.join(self.files, "never")
        cases = [
            ({"url": f"https://127.0.0.1:{port}/files/hello.txt", "filePath": target},
             "download URL protocol is not supported"),
            ({"url": f"http://localhost./files/hello.txt", "filePath": target},
             "download URL must target the local backend"),
            ({"url": "/files/hello.txt", "filePath": "   "},
             "invalid download URL: relative URL without a base"),
            ({"url": f"http://127.0.0.1:{port}/files/hello.txt", "filePath": "   "},
             "download file path is empty"),
            ({"url": f"http://127.0.0.1:{port}/files/hello.txt", "filePath": target,
              "headers": {"bad name": "x"}},
             "invalid download header name: invalid HTTP header name"),
            ({"url": f"http://127.0.0.1:{port}/files/hello.txt",
              "filePath": os.path.join(self.files, "no", "dir")},
             "failed to create file: no such file or directory (os error 2)"),
            ({"url": 7, "filePath": target},
             "invalid args `request` for command `download_backend_file`: "
             "invalid type: number, expected a string for `url`"),
        ]
        for request, error in cases:
            with self.subTest(request=request):
                self.assertEqual(self.invoke("download_backend_file", {"request": request}),
                                 {"error": error})
        self.assertEqual(os.listdir(self.files), [])
        # The three-value form works as the object does.
        answer = self.invoke("download_backend_file", {"request": [
            f"http://127.1:{port}/files/hello.txt", target, None]})
        self.assertEqual(answer, {"ok": None})
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"Hello from the Velmor stand-in backend.\n")

    def test_other_commands_answer_while_downloads_run(self):
        port = self.invoke("backend_port", {})["ok"]
        targets = [os.path.join(self.files, f"slow-{i}") for i in range(4)]
        # Each body takes about two seconds; the four run at once.
        outcome = self.program.js(f"""
            const shell = window.__VELMOR_SHELL__;
            const settled = [];
            const downloads = {json.dumps(targets)}.map((filePath, i) =>
              shell.invoke('download_backend_file', {{ request: {{
                url: 'http://127.0.0.1:{port}/files/slow?size=200000&chunk=10000&delay_ms=100',
                filePath }} }}).then((v) => {{ settled.push(i); return v; }}));
            const port = await shell.invoke('backend_port');
            const pendingAfterPort = settled.length;
            const results = await Promise.all(downloads);
            return {{ port, pendingAfterPort, results }};""")
        self.assertEqual(outcome, {"port": port, "pendingAfterPort": 0, "results": [None] * 4})
        for target in targets:
            with open(target, "rb") as f:
                self.assertEqual(f.read(), pattern(0, 200000))

    def test_a_download_running_at_exit_is_abandoned_and_the_exit_is_not_held(self):
        port = self.invoke("backend_port", {})["ok"]
        target = os.path.join(self.files, "endless")
        size = 50_000_000
        # About 80 s of body: far longer than this test waits for anything.
        self.program.js(f"""window.__VELMOR_SHELL__.invoke('download_backend_file', {{ request: {{
            url: 'http://127.0.0.1:{port}/files/slow?size={size}&chunk=65536&delay_ms=100',
            filePath: {json.dumps(target)} }} }}); return null""")
        wait_for(lambda: os.path.exists(target) and os.path.getsize(target) > 0, 60,
                 what="the first bytes on disk")
        self.assertEqual(self.invoke("quit_app", {}), {"ok": None})
        self.assertEqual(self.program.proc.wait(30), 0, self.program.stderr())
        written = os.path.getsize(target)
        self.assertGreater(written, 0)
        self.assertLess(written, size)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), pattern(0, written))


class WithoutLibcurl(HostServices):
    """libcurl is opened by the first download: where it cannot be loaded the
    program starts all the same, and the download answers why it failed."""

    def setUp(self):
        with open(os.path.join(BUILD, "on_demand_libraries.txt")) as f:
            paths = [line.split(" ", 1)[1] for line in f.read().splitlines()
                     if line.startswith("libcurl.so")]
        self.assertEqual(len(paths), 1, paths)
        # In a mount namespace of its own the library's file reads as empty.
        self.wrap = ["unshare", "--mount", "--propagation", "private", "--",
                     "sh", "-c", 'mount --bind /dev/null "$0" && exec "$@"', paths[0]]
        super().setUp()

    def test_the_console_comes_up_and_the_download_fails_with_the_loaders_reason(self):
        port = self.invoke("backend_port", {})["ok"]
        target = os.path.join(self.files, "never")
        answer = self.invoke("download_backend_file", {"request": {
            "url": f"http://127.0.0.1:{port}/files/hello.txt", "filePath": target}})
        prefix = "failed to create download client: libcurl could not be loaded: "
        self.assertTrue(answer.get("error", "").startswith(prefix), answer)
        self.assertIn("libcurl.so", answer["error"])
        self.assertEqual(os.listdir(self.files), [])
        self.assertEqual(self.invoke("quit_app", {}), {"ok": None})
        self.assertEqual(self.program.proc.wait(60), 0, self.program.stderr())


class Links(HostServices):
    def test_the_console_opens_a_link_with_the_opener_alone(self):
        link = "HTTPS://Example.COM/a b?q=$(touch /tmp/velmor-pwned);`id`|x"
        self.click("openLink", linkUrl=link)
        self.wait_logged("invoke open_external_link -> null")
        records = wait_for(self.opened, 30, what="the opener's record")
        self.assertEqual(len(records), 1)
        record = records[0]
        self.assertEqual(record["args"], [link])
        self.assertEqual(record["fds"], [0, 1, 2], record["targets"])
        self.assertEqual(record["targets"]["0"], "/dev/null")
        self.assertEqual(record["sid"], record["pid"])
        self.assertFalse(os.path.exists("/tmp/velmor-pwned"))

    def test_a_link_that_leaves_the_console_opens_outside_and_the_window_stays(self):
        # Cancelled before any request: nothing connects to the outside host.
        self.program.js("const a = document.createElement('a'); a.href = 'https://example.org/';"
                        " document.body.appendChild(a); a.click(); return null")
        records = wait_for(self.opened, 30, what="the opener's record")
        self.assertEqual([r["args"] for r in records], [["https://example.org/"]])
        self.assertIn("not opened in the window: url=https://example.org/", self.program_log())
        self.assertTrue(self.program.js(CONSOLE))

    def test_refused_links_are_logged_and_never_reach_the_opener(self):
        cases = [
            ("javascript:alert(1)", "external link protocol is not supported"),
            ("file:///etc/passwd", "external link protocol is not supported"),
            ("https://example.com/\n", "external link has leading or trailing whitespace"),
            ("https://exa\u0085mple.com/", "external link contains control characters"),
            ("   ", "external link is empty"),
        ]
        for link, error in cases:
            with self.subTest(link=link):
                self.assertEqual(self.invoke("open_external_link", {"url": link}), {"error": error})
        log = self.program_log()
        for _, error in cases:
            self.assertIn(f"[app_lib::external_link][WARN] [external-link] command rejected: {error}\n", log)
        self.assertEqual(self.opened(), [])
        self.assertEqual(self.invoke("open_external_link", {}),
                         {"error": "invalid args `url` for command `open_external_link`: "
                                   "missing required key url"})

    def test_the_call_returns_while_the_opener_runs_and_the_opener_is_reaped(self):
        self.program.stop()
        hold = os.path.join(self.desktop.root, "release-opener")
        self.program = self.start(variant="e2e", extra_env={
            "VELMOR_STANDIN_QUIET": "1",
            "VELMOR_TEST_OPENER_DIR": self.records,
            "VELMOR_TEST_OPENER_HOLD": hold,
        })
        self.program.wait_window()
        self.program.wait_page(CONSOLE, 90)
        self.assertEqual(self.invoke("open_external_link", {"url": "mailto:"}), {"ok": None})
        record = wait_for(self.opened, 30, what="the opener's record")[0]
        self.assertEqual(record["args"], ["mailto:"])
        stat = f"/proc/{record['pid']}/stat"
        # Still running: the answer did not wait for it.
        self.assertTrue(os.path.exists(stat))
        with open(hold, "w"):
            pass
        # Once it ends, nothing is left of it: not even a zombie.
        wait_for(lambda: not os.path.exists(stat), 30, what="the opener to be reaped")
        self.assertIsNone(self.program.proc.poll())

"""Events, Channel messages and calls reach only the documents that may have
them, and the main window keeps to the application's pages: proved in the real
webview with pages of the tests' own."""

import json
import os
import time

from harness import DesktopTest, wait_for
from sni_host import SniHost
from pages import FOREIGN_TOP, LISTENING_FRAME, PageServer, RecordingProxy, Redirect, framing_page

REFUSED = "Command {} not allowed by ACL"


class FrameTest(DesktopTest):
    def launch(self, free_navigation=False, extra_env=None):
        env = {"VELMOR_STANDIN_HANG": "1", **(extra_env or {})}
        # A tray host, so that an unanswered close hides the window rather than minimising it.
        self.host = SniHost(self.desktop.bus_address)
        self.addCleanup(self.host.close)
        if free_navigation:
            # Lets the main window show other sites' pages, to show what the
            # bridge refuses on its own.
            env["RUNTIME_TESTKIT_FREE_NAVIGATION"] = "1"
        self.program = self.start(variant="e2e", extra_env=env)
        self.window = self.program.wait_window()
        self.program.wait_loaded()
        wait_for(lambda: self.generations() == 1, 30, what="the first launch")

    def serve(self, host="127.0.0.1", pages=None):
        server = PageServer(host, pages)
        self.addCleanup(server.close)
        return server

    def generations(self):
        try:
            with open(os.path.join(self.desktop.log_dir(), "velmor-desktop.log")) as f:
                return f.read().count("[backend] starting generation=")
        except FileNotFoundError:
            return 0

    def go(self, url, ready="true"):
        self.program.js(f"location.replace({json.dumps(url)}); return null")
        self.program.wait_page(f"return location.href === {json.dumps(url)}"
                               f" && document.readyState === 'complete' && ({ready})", 30)

    def reports(self, kind):
        """What the top page's frame reported of one kind, in order."""
        return self.program.js(f"return window.reports.filter((r) => r.kind === {json.dumps(kind)})"
                               ".map((r) => r.value)")


class AllowedFrames(FrameTest):
    def test_an_allowed_iframe_hears_the_close_request_and_its_ack_keeps_the_window(self):
        self.launch()
        # The frame comes from another port: an origin of its own, allowed like the console's.
        frames = self.serve(pages={"/frame.html": LISTENING_FRAME})
        console = self.serve(pages={"/console": framing_page(frames.url("/frame.html?ack=1"))})
        self.go(console.url("/console"), "window.reports.some((r) => r.kind === 'ready')")
        self.assertEqual(self.reports("listen"), [{"ok": "listening"}])
        self.assertEqual(self.reports("restart"), [{"ok": None}])
        channel = self.reports("channel")[0]["ok"]
        for n in range(3):
            self.program.channel_send(channel, {"n": n})
        messages = self.program.wait_page(
            "const m = window.reports.filter((r) => r.kind === 'message');"
            " return m.length === 3 ? m.map((r) => r.value) : null")
        self.assertEqual(messages, [{"n": 0}, {"n": 1}, {"n": 2}])

        asked = time.monotonic()
        self.desktop.send_delete(self.window)
        self.program.wait_page("return window.reports.some((r) => r.kind === 'ack')", 15)
        self.assertEqual(self.reports("event"), [{"event": "velmor-close-requested", "id": 1, "payload": None}])
        self.assertEqual(self.reports("ack"), [{"ok": None}])
        time.sleep(max(0.0, asked + 2.5 - time.monotonic()))
        self.assertTrue(self.desktop.is_mapped(self.window), "an acknowledged close hid the window")
        self.assertIsNone(self.program.proc.poll(), self.program.stderr())


    def test_a_document_that_goes_away_takes_its_link_with_it(self):
        self.launch()
        frames = self.serve(pages={"/frame.html": LISTENING_FRAME})
        src = frames.url("/frame.html")
        console = self.serve(pages={"/console": framing_page(src) + f'<iframe src="{src}"></iframe>',
                                    "/next": framing_page()})
        self.go(console.url("/console"),
                "window.reports.filter((r) => r.kind === 'ready').length === 2")
        self.assertEqual(self.program.links(), 2)  # the frames'; the top page does not listen
        self.program.js("await window.__VELMOR_SHELL__.listen('velmor-close-requested', () => {});"
                        " return null")
        self.assertEqual(self.program.links(), 3)
        self.program.js("document.querySelectorAll('iframe')[0].remove(); return null")
        wait_for(lambda: self.program.links() == 2, 15, what="the removed frame's link to go")
        self.program.js("document.querySelector('iframe').src = 'about:blank'; return null")
        wait_for(lambda: self.program.links() == 1, 15, what="the navigated frame's link to go")
        self.go(console.url("/next"))
        self.assertEqual(self.program.links(), 0)


class ForeignPages(FrameTest):
    def setUp(self):
        super().setUp()
        self.launch(free_navigation=True)
        self.frames = self.serve(pages={"/frame.html": LISTENING_FRAME})
        self.console = self.serve(pages={"/console": framing_page()})

    def console_channels(self):
        """The console listens and hands three Channels to native code; their ids."""
        self.go(self.console.url("/console"))
        return self.program.js("""const shell = window.__VELMOR_SHELL__; const ids = [];
            for (let n = 0; n < 3; n++) {
              const channel = new shell.Channel();
              await shell.invoke('app.version', { testkitChannel: channel });
              ids.push(channel.id);
            }
            await shell.listen('velmor-close-requested', () => {});
            return ids""")

    def close_and_send(self, channel_ids):
        """A close request and a message to each Channel id; waits until the
        unacknowledged request has hidden the window."""
        self.desktop.send_delete(self.window)
        for n, channel in enumerate(channel_ids):
            self.program.channel_send(channel, {"secret": n})
        wait_for(lambda: not self.desktop.is_mapped(self.window), 15,
                 what="the watchdog to hide the window")
        self.program.channel_send(channel_ids[0], {"secret": "late"})
        time.sleep(0.5)

    def assert_refused_everything(self, listeners):
        refusals = self.program.js("return window.refusals")
        listen = [r for r in refusals if r[0].startswith("listen ")]
        self.assertEqual(sorted(listen), sorted([["listen " + name, REFUSED.format("event.listen")]
                                                 for name in listeners]))
        # No event link for it, and no other document's for the guessing.
        raw = sorted(r for r in refusals if not r[0].startswith("listen "))
        self.assertEqual(raw, [["open", 403, '"refused"']] + [["poll", 410, '"gone"']] * 3)

    def test_a_foreign_top_page_framing_an_allowed_page_hears_nothing_and_calls_nothing(self):
        console_ids = self.console_channels()
        foreign = self.serve("localhost", {
            "/top.html": FOREIGN_TOP + f'<iframe src="{self.frames.url("/frame.html?ack=1")}"></iframe>'})
        before = self.generations()
        self.go(foreign.url("/top.html"),
                "window.reports.some((r) => r.kind === 'ready') && window.refusals.length === 6")
        own = self.program.js("return window.channelIds")
        self.close_and_send(console_ids + list(range(1, 11)) + own)

        self.assertEqual(self.program.js("return window.got"), [])
        self.assert_refused_everything(["velmor-close-requested", "velmor-shutdown-started"])
        # The allowed page in its frame hears nothing and does nothing either.
        self.assertEqual(self.reports("event") + self.reports("message") + self.reports("ack"), [])
        self.assertEqual(self.reports("listen"), [{"error": REFUSED.format("event.listen")}])
        self.assertEqual(self.reports("channel"), [{"error": REFUSED.format("app.version")}])
        self.assertEqual(self.reports("restart"), [{"error": REFUSED.format("restart_backend")}])
        self.assertEqual(self.generations(), before)

    def test_a_foreign_page_replacing_map_methods_or_guessing_channel_ids_gets_nothing(self):
        console_ids = self.console_channels()
        foreign = self.serve("localhost", {"/top.html": FOREIGN_TOP})
        self.go(foreign.url("/top.html"), "window.refusals.length === 6")
        own = self.program.js("return window.channelIds")
        self.close_and_send(console_ids + list(range(1, 11)) + own)

        self.assertEqual(self.program.js("return window.got"), [])
        self.assert_refused_everything(["velmor-close-requested", "velmor-shutdown-started"])
        # Channel ids do not count from 1 in each document: none of its ten is the console's.
        self.assertEqual(len(set(own) - set(console_ids)), 10)


class MainWindowNavigation(FrameTest):
    def test_the_console_cannot_take_the_main_window_elsewhere(self):
        proxy = RecordingProxy()
        self.addCleanup(proxy.close)
        # Outside hosts are reached only through this proxy, which forwards nothing.
        self.launch(extra_env=proxy.env())
        elsewhere = self.serve("localhost")
        console = self.serve(pages={
            "/console": framing_page("https://example.net/framed"),
            "/redirect": Redirect(elsewhere.url("/after-redirect")),
        })
        self.go(console.url("/console"))
        # A frame loads as its page asks: the framed site was asked for.
        wait_for(lambda: "CONNECT example.net:443 HTTP/1.1" in proxy.lines, 30,
                 what="the frame's request through the proxy")
        stamp = self.program.js("window.stamp = Math.random(); return window.stamp")

        link = ("const a = document.createElement('a'); a.href = {url}; a.target = {target};"
                " document.body.append(a); a.click();")
        cases = [
            ("link", link.format(url="'https://example.org/'", target="'_self'"),
             "WARN", "not opened in the window: url=https://example.org/"),
            ("new window", link.format(url="'https://example.org/new'", target="'_blank'"),
             "WARN", "not opened in the window: url=https://example.org/new"),
            ("script", f"location.href = {json.dumps(elsewhere.url('/away'))};",
             "WARN", "not opened in the window: url=" + elsewhere.url("/away")),
            ("redirect", f"location.href = {json.dumps(console.url('/redirect'))};",
             "WARN", "not opened in the window: url=" + elsewhere.url("/after-redirect")),
            ("bridge scheme", "location.href = 'velmor-ipc://localhost/restart_backend';",
             "INFO", "cancelled: url=velmor-ipc://localhost/restart_backend"),
            ("blob", "location.href = URL.createObjectURL(new Blob(['<p>x'], { type: 'text/html' }));",
             "INFO", "cancelled: url=blob:" + console.origin + "/"),
        ]
        for name, script, level, message in cases:
            with self.subTest(name):
                self.program.js(script + " return null")
                line = f"[runtime::navigation][{level}] [navigation] {message}"
                wait_for(lambda: line in self.program.stdout(), 15, what=line)
                self.assertEqual(self.program.js("return [location.href, window.stamp]"),
                                 [console.url("/console"), stamp])
        self.assertEqual([line for line in proxy.lines if "example.org" in line], [])
        self.assertEqual(elsewhere.requests, [])
        self.assertEqual(self.generations(), 1)

"""Which pages may call the program, proved in the real webview: allowed pages
get answers, refused ones get the refusal and their call has no effect."""

import json
import os
import time

from harness import DesktopTest, wait_for
from pages import FRAME, PageServer, host_page

REFUSED = "Command {} not allowed by ACL"
# The project's version, as the build hands it to the tests.
VERSION = os.environ["VELMOR_VERSION"]


class AccessMatrix(DesktopTest):
    def setUp(self):
        super().setUp()
        self.launch()

    def launch(self, extra_env=None):
        launched = self.generations()
        # A backend that never becomes ready keeps the bootstrap page where it is.
        self.program = self.start(variant="e2e", extra_env={"VELMOR_STANDIN_HANG": "1", **(extra_env or {})})
        self.program.wait_window()
        self.program.wait_loaded()
        wait_for(lambda: self.generations() == launched + 1, 30, what="the first launch")

    def serve(self, host="127.0.0.1", pages=None):
        server = PageServer(host, pages)
        self.addCleanup(server.close)
        return server

    def generations(self):
        log = os.path.join(self.desktop.log_dir(), "velmor-desktop.log")
        try:
            with open(log) as f:
                return f.read().count("[backend] starting generation=")
        except FileNotFoundError:
            return 0

    def call(self, name, args=None, label="main"):
        body = (f"try {{ return {{ ok: await window.__VELMOR_SHELL__.invoke({json.dumps(name)}, "
                f"{json.dumps(args or {})}) }} }} catch (e) {{ return {{ error: typeof e === 'string' ? e : 'thrown: ' + String(e) }} }}")
        return self.program.js(body, label=label)

    def go(self, url, label="main"):
        self.program.js(f"location.replace({json.dumps(url)}); return null", label=label)
        self.program.wait_loaded(url.split("?")[0].rsplit("/", 1)[0], timeout=30)
        time.sleep(0.2)

    def test_allowed_pages(self):
        a = self.serve()
        b = self.serve()
        for url in ["velmor://app/index.html", a.url("/console"), a.url("/deep/path/page?q=1"),
                    b.url("/console")]:
            if not url.startswith("velmor://"):
                self.go(url)
            with self.subTest(url=url):
                before = self.generations()
                self.assertEqual(self.call("backend_port"), {"ok": None})
                self.assertIn("ok", self.call("backend_startup_error"))
                self.assertEqual(self.call("app.version"), {"ok": VERSION})
                self.assertEqual(self.call("restart_backend"), {"ok": None})
                self.assertEqual(self.generations(), before + 1)

    def test_refused_pages_have_no_effect(self):
        # The main window no longer goes to these pages by itself; the testkit lets
        # it, to show that the bridge refuses them on its own.
        self.program.stop()
        self.launch({"RUNTIME_TESTKIT_FREE_NAVIGATION": "1"})
        for host in ["localhost", "127.0.0.2"]:
            server = self.serve(host)
            self.go(server.url("/console"))
            with self.subTest(host=host):
                before = self.generations()
                for name in ["backend_port", "backend_startup_error", "restart_backend", "app.version"]:
                    self.assertEqual(self.call(name), {"error": REFUSED.format(name)})
                # Claims of another origin in the body or the headers change nothing.
                forged = self.program.js("""
                    const r = await fetch('velmor-ipc://localhost/restart_backend', {
                      method: 'POST', headers: { 'Content-Type': 'application/json',
                      'Origin': 'velmor://app', 'X-Origin': 'http://127.0.0.1:1', 'Referer': 'velmor://app/' },
                      body: JSON.stringify({ origin: 'velmor://app', window: 'main' }) });
                    return await r.json();""")
                self.assertEqual(forged, REFUSED.format("restart_backend"))
                time.sleep(0.3)
                self.assertEqual(self.generations(), before)

    def test_frames_and_no_cors_are_refused(self):
        console = self.serve()
        foreign = self.serve("localhost", {"/frame.html": FRAME})
        console.pages["/frame.html"] = FRAME
        console.pages["/foreign.html"] = host_page(foreign.url("/frame.html"))
        console.pages["/sandboxed.html"] = host_page("/frame.html", sandbox=True)
        console.pages["/same.html"] = host_page("/frame.html")
        before = self.generations()
        for page in ["/foreign.html", "/sandboxed.html"]:
            self.go(console.url(page))
            with self.subTest(page=page):
                answer = self.program.js("return await window.frameAnswer")
                self.assertEqual(answer, {"error": REFUSED.format("restart_backend")})
                self.assertEqual(self.generations(), before)
        # A no-cors request carries no origin: refused, unseen by the page, no effect.
        self.go(console.url("/console"))
        opaque = self.program.js("""
            const r = await fetch('velmor-ipc://localhost/restart_backend',
                                  { method: 'POST', mode: 'no-cors', body: '{}' });
            return r.type;""")
        self.assertEqual(opaque, "opaque")
        time.sleep(0.3)
        self.assertEqual(self.generations(), before)
        # A frame of the console's own origin holds the console's rights.
        self.go(console.url("/same.html"))
        self.assertEqual(self.program.js("return await window.frameAnswer"), {"ok": None})
        self.assertEqual(self.generations(), before + 1)

    def test_a_second_window_is_refused_whatever_its_origin(self):
        server = self.serve()
        before = self.generations()
        for url in ["velmor://app/index.html", server.url("/console")]:
            label = "other" if url.startswith("velmor") else "other2"
            self.program.open_window(label, url)
            wait_for(lambda: self.program.js(
                f"return location.href === {json.dumps(url)} && document.readyState === 'complete'",
                label=label), 30, what=f"the {label} window's page")
            with self.subTest(url=url):
                self.assertEqual(self.program.js("return window.__VELMOR_SHELL__.metadata.windowLabel",
                                                 label=label), label)
                for name in ["backend_port", "restart_backend", "app.name"]:
                    self.assertEqual(self.call(name, label=label), {"error": REFUSED.format(name)})
        time.sleep(0.3)
        self.assertEqual(self.generations(), before)

    def test_operations_refused_for_everyone(self):
        server = self.serve()
        for url in ["velmor://app/index.html", server.url("/console")]:
            if not url.startswith("velmor://"):
                self.go(url)
            for name, args in [("process.exit", {"code": 3}), ("window.set_size", {"width": 10, "height": 10}),
                               ("dialog.open", {}), ("shell.spawn", {"program": "/bin/true"}),
                               ("shell.execute", {"program": "/bin/true"}), ("shell.open", {"path": "/"})]:
                with self.subTest(url=url, name=name):
                    self.assertEqual(self.call(name, args), {"error": REFUSED.format(name)})
        self.assertIsNone(self.program.proc.poll())
        geometry = self.desktop.find_window().get_geometry()
        self.assertEqual((geometry.width, geometry.height), (800, 600))

    def raw_call(self, name_js, body_js):
        """[status, error value] of a call posted as the shell object posts it (with
        the document's place, as the runtime's frame script hands it over), with a
        name and a body that page script builds (JS expressions)."""
        return self.program.js(f"""
            let place = '';
            document.addEventListener('__VELMOR_SHELL__:frame', (e) => {{ place = e.detail; }}, {{ once: true }});
            document.dispatchEvent(new CustomEvent('__VELMOR_SHELL__:frame?'));
            const r = await fetch('velmor-ipc://localhost/' + encodeURIComponent({name_js}), {{
              method: 'POST', headers: {{ 'Content-Type': 'application/json', 'X-Velmor-Frame': place }},
              body: {body_js} }});
            return [r.status, await r.json()];""")

    def test_malformed_arguments_are_refused_with_their_reason_and_the_program_lives_on(self):
        console = self.serve()
        self.go(console.url("/console"))
        args = "invalid args `{}` for command `{}`: {}"
        u64 = "expected an integer from 0 to 18446744073709551615"
        deep = "'{\"event\":\"e\",\"payload\":' + '['.repeat(100000) + ']'.repeat(100000) + '}'"
        cases = [
            ("'event.emit'", deep,
             args.format("args", "event.emit", "the arguments are nested deeper than 128 levels")),
            ("'event.listen'", "'{\"event\":\"e\",\"handler\":-1}'",
             args.format("handler", "event.listen", "invalid value: -1, " + u64)),
            ("'resources.close'", "'{\"rid\":-1}'",
             args.format("rid", "resources.close", "invalid value: -1, " + u64)),
            ("'backend_port'", "'{\"x\":1e400}'",
             args.format("args", "backend_port", "the arguments hold a number out of range")),
            ("'n'.repeat(1 << 20)", "'{}'", REFUSED.format("n" * 64 + "\u2026")),
        ]
        for name, body, error in cases:
            with self.subTest(name=name):
                try:
                    answer = self.raw_call(name, body)
                except (OSError, ValueError):  # the control socket went with the program
                    self.fail(f"the program ended with status {self.program.proc.wait(10)}")
                self.assertEqual(answer, [400, error])
        # The shell object's own road (whose serialiser gives up long before
        # 100,000 levels) gets the same refusal.
        nested = self.program.js("""
            let v = []; for (let i = 0; i < 1000; i++) v = [v];
            try { await window.__VELMOR_SHELL__.emit('e', v); return 'resolved'; }
            catch (e) { return e; }""")
        self.assertEqual(nested, args.format("args", "event.emit",
                                             "the arguments are nested deeper than 128 levels"))
        self.assertEqual(self.call("app.version"), {"ok": VERSION})
        self.assertIsNotNone(self.desktop.ping(self.desktop.find_window()))

    def test_port_null_before_the_ready_line_then_the_port(self):
        self.program.stop()
        slow = self.start(variant="e2e", extra_env={"VELMOR_STANDIN_READY_DELAY_MS": "4000"})
        slow.wait_window()
        slow.wait_loaded()
        self.program = slow
        self.assertEqual(self.call("backend_port"), {"ok": None})
        port = wait_for(lambda: self.call("backend_port").get("ok"), 30, what="the port")
        self.assertIsInstance(port, int)

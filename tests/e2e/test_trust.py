"""The trust boundary against other local users and hostile frames: a loopback
page counts only while a socket of the user who runs the program serves it,
and a frame only while every frame above it may call. Proved in the real
webview, with a server of another account (nobody; the tests run as root)."""

import json
import os
import time

from harness import DesktopTest, wait_for
from other_user import OtherUserServer
from pages import LISTENING_FRAME, PageServer, framing_page
from sni_host import SniHost

REFUSED = "Command {} not allowed by ACL"

def other_console(target="/nonexistent/file"):
    """A console as another user's server would serve it: it tries what a console
    does, writing its /file to target among the rest, and reports to itself as a
    framed LISTENING_FRAME reports to its parent."""
    return framing_page() + f"""<script>
window.__VELMOR_SHELL__.invoke('download_backend_file',
  {{ request: {{ url: location.origin + '/file', filePath: {json.dumps(target)} }} }})
  .then((v) => reports.push({{ kind: 'download', value: {{ ok: v }} }}),
        (e) => reports.push({{ kind: 'download', value: {{ error: String(e) }} }}));
</script>""" + LISTENING_FRAME

# A frame that passes what its own frame reports on to its parent.
def relay(inner):
    return f"""<!doctype html><title>relay</title><style>body{{margin:0}}
iframe{{border:0;position:fixed;inset:0;width:100vw;height:100vh}}</style><script>
addEventListener('message', (e) => parent.postMessage(e.data, '*'));
</script><iframe src="{inner}"></iframe>"""


class TrustTest(DesktopTest):
    def launch(self, free_navigation=False, extra_env=None):
        env = {"VELMOR_STANDIN_HANG": "1", **(extra_env or {})}
        # A tray host, so that an unanswered close hides the window rather than minimising it.
        self.host = SniHost(self.desktop.bus_address)
        self.addCleanup(self.host.close)
        if free_navigation:
            # Lets the main window show any page, to show what the bridge refuses on its own.
            env["VELMOR_TESTKIT_FREE_NAVIGATION"] = "1"
        self.program = self.start(variant="e2e", extra_env=env)
        self.window = self.program.wait_window()
        self.program.wait_loaded()
        wait_for(lambda: self.generations() == 1, 30, what="the first launch")

    def serve(self, host="127.0.0.1", pages=None):
        server = PageServer(host, pages)
        self.addCleanup(server.close)
        return server

    def serve_as_other_user(self, pages=None, port=0):
        server = OtherUserServer(pages, port)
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

    def call(self, name, args=None):
        return self.program.js(
            f"try {{ return {{ ok: await window.__VELMOR_SHELL__.invoke({json.dumps(name)}, "
            f"{json.dumps(args or {})}) }} }} catch (e) {{ return {{ error: String(e) }} }}")

    def reports(self, kind):
        return self.program.js(f"return window.reports.filter((r) => r.kind === {json.dumps(kind)})"
                               ".map((r) => r.value)")

    def not_shown(self, url):
        return f"[runtime::navigation][WARN] [navigation] not shown: no socket of this user serves url={url}"


class OtherUsersSocket(TrustTest):
    def test_the_bootstrap_page_does_not_move_to_a_port_another_user_holds(self):
        # The backend announced a port and went; another user's process holds it now.
        other = self.serve_as_other_user({"/api/version": '{"version": "1.0.0"}',
                                          "/console": other_console()})
        self.program = self.start(variant="e2e",
                                  extra_env={"VELMOR_STANDIN_ANNOUNCE_PORT": str(other.port)})
        self.program.wait_window()
        line = self.not_shown(other.url("/console"))
        wait_for(lambda: line in self.program.stdout(), 30, what=line)
        time.sleep(1.0)
        self.assertTrue(self.program.js("return location.href").startswith("velmor://app/"))
        self.assertEqual(self.program.js("return document.title"), "Velmor Desktop")
        # The probe is the page's own; the window's navigation never reached the server.
        self.assertEqual(other.requests, ["/api/version"] * len(other.requests))
        self.assertEqual(self.generations(), 1)

    def test_a_port_taken_over_by_another_user_loses_its_calls_and_its_reload(self):
        self.launch()
        console = self.serve(pages={"/console": framing_page()})
        url = console.url("/console")
        self.go(url)
        self.assertEqual(self.call("backend_port"), {"ok": None})
        stamp = self.program.js("window.stamp = Math.random(); return window.stamp")
        port = console.port
        console.close()
        # While nobody listens there, the page the user's own server gave keeps
        # its calls (a console whose backend stopped, or restarts)...
        self.assertEqual(self.call("backend_port"), {"ok": None})
        other = self.serve_as_other_user({"/console": other_console()}, port=port)
        # ...and calls nothing once its port is another user's...
        for name in ["backend_port", "restart_backend", "app.version"]:
            self.assertEqual(self.call(name), {"error": REFUSED.format(name)})
        # ...and a reload does not take the window onto that user's page.
        self.program.js("location.reload(); return null")
        line = self.not_shown(url)
        wait_for(lambda: line in self.program.stdout(), 30, what=line)
        time.sleep(0.5)
        self.assertEqual(self.program.js("return [location.href, window.stamp]"), [url, stamp])
        self.assertEqual(other.requests, [])
        self.assertEqual(self.generations(), 1)

    def test_no_frame_and_no_link_of_the_window_reaches_another_users_port(self):
        self.launch()
        other = self.serve_as_other_user({"/console": other_console()})
        console = self.serve(pages={"/console": framing_page(other.url("/frame"))})
        url = console.url("/console")
        self.go(url)
        wait_for(lambda: self.not_shown(other.url("/frame")) in self.program.stdout(), 30,
                 what="the frame's refusal")
        self.program.js("const a = document.createElement('a'); a.href = "
                        f"{json.dumps(other.url('/console'))}; a.target = '_top';"
                        " document.body.append(a); a.click(); return null")
        line = self.not_shown(other.url("/console"))
        wait_for(lambda: line in self.program.stdout(), 30, what=line)
        time.sleep(0.5)
        self.assertEqual(self.program.js("return location.href"), url)
        self.assertEqual(other.requests, [])
        self.assertEqual(self.call("backend_port"), {"ok": None})

    def test_a_page_of_another_users_socket_gets_no_call_and_no_event(self):
        self.launch(free_navigation=True)
        target = os.path.join(self.desktop.home, "written-by-other-user")
        other = self.serve_as_other_user({"/console": other_console(target)})
        self.go(other.url("/console"),
                "window.reports.some((r) => r.kind === 'ready')"
                " && window.reports.some((r) => r.kind === 'download')")
        self.assertEqual(self.reports("listen"), [{"error": REFUSED.format("event.listen")}])
        self.assertEqual(self.reports("channel"), [{"error": REFUSED.format("app.version")}])
        self.assertEqual(self.reports("restart"), [{"error": REFUSED.format("restart_backend")}])
        self.assertEqual(self.reports("download"), [{"error": REFUSED.format("download_backend_file")}])
        self.desktop.send_delete(self.window)
        wait_for(lambda: not self.desktop.is_mapped(self.window), 15,
                 what="the unacknowledged close to hide the window")
        time.sleep(0.5)
        self.assertEqual(self.reports("event"), [])
        self.assertFalse(os.path.exists(target))
        self.assertNotIn("/file", other.requests)
        self.assertEqual(self.generations(), 1)

    def test_a_download_from_another_users_socket_is_refused_before_any_request(self):
        self.launch()
        other = self.serve_as_other_user({"/file": "not yours"})
        console = self.serve(pages={"/console": framing_page()})
        self.go(console.url("/console"))
        target = os.path.join(self.desktop.home, "bashrc")
        answer = self.call("download_backend_file",
                           {"request": {"url": other.url("/file"), "filePath": target}})
        self.assertEqual(answer, {"error": "download request failed: the listening socket at "
                                           f"127.0.0.1:{other.port} belongs to another user"})
        self.assertFalse(os.path.exists(target))
        self.assertEqual(other.requests, [])
        # The user's own server on loopback still serves downloads.
        console.pages["/file"] = "yours"
        self.assertEqual(self.call("download_backend_file",
                                   {"request": {"url": console.url("/file"), "filePath": target}}),
                         {"ok": None})
        with open(target) as f:
            self.assertIn("yours", f.read())


class AncestorFrames(TrustTest):
    def test_an_allowed_frame_inside_a_refused_frame_calls_nothing_and_hears_nothing(self):
        # The window loads no frame of another user's port by itself; the testkit
        # lets it, to show that such a frame's own frames are refused too.
        self.launch(free_navigation=True)
        inner = self.serve(pages={"/frame.html": LISTENING_FRAME}).url("/frame.html?ack=1")
        page = {"/relay.html": relay(inner)}
        middles = {"localhost": self.serve("localhost", page),
                   "another user's 127.0.0.1": self.serve_as_other_user(page)}
        for name, middle in middles.items():
            with self.subTest(middle=name):
                console = self.serve(pages={"/console": framing_page(middle.url("/relay.html"))})
                self.go(console.url("/console"), "window.reports.some((r) => r.kind === 'ready')")
                self.assertEqual(self.reports("listen"), [{"error": REFUSED.format("event.listen")}])
                self.assertEqual(self.reports("channel"), [{"error": REFUSED.format("app.version")}])
                self.assertEqual(self.reports("restart"), [{"error": REFUSED.format("restart_backend")}])
                self.desktop.send_delete(self.window)
                wait_for(lambda: not self.desktop.is_mapped(self.window), 15,
                         what="the unacknowledged close to hide the window")
                time.sleep(0.3)
                self.assertEqual(self.reports("event") + self.reports("ack"), [])
                # The console itself keeps its rights.
                self.assertEqual(self.call("window.show"), {"ok": None})
                wait_for(lambda: self.desktop.is_mapped(self.window), 15, what="the window")
        self.assertEqual(self.generations(), 1)

    def test_the_embedded_page_shows_only_inside_the_applications_pages(self):
        self.launch()
        embedded = "velmor://app/index.html"
        style = ("<style>body{margin:0}iframe{border:0;position:fixed;inset:0;"
                 "width:100vw;height:100vh}</style>")
        foreign = self.serve("localhost", {"/relay.html": relay(embedded)})
        console = self.serve(pages={
            "/direct": style + framing_page(embedded),
            "/under-foreign": style + framing_page(foreign.url("/relay.html")),
        })
        white = (255, 255, 255)
        # The loading card's page has a gradient behind it; a stopped page is blank.
        for path, shown in [("/direct", True), ("/under-foreign", False)]:
            with self.subTest(path=path):
                self.go(console.url(path))
                time.sleep(3.0)
                corner = self.desktop.pixel(self.window, 4, 4)
                if shown:
                    self.assertNotEqual(corner, white)
                else:
                    self.assertEqual(corner, white)

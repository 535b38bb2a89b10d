"""Runtime operations called by the bootstrap page in the real webview: path
work, window and webview geometry, and the native save dialog."""

import json
import os

from Xlib import X, XK
from Xlib.ext import xtest

from harness import DesktopTest, wait_for

INVALID = "invalid args `{}` for command `{}`: "


class Operations(DesktopTest):
    def setUp(self):
        super().setUp()
        config = os.path.join(self.desktop.home, ".config")
        os.makedirs(config)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Fetched"\n')
        # A backend that never gets ready keeps the bootstrap page in the window.
        self.program = self.start(variant="e2e", extra_env={"VELMOR_STANDIN_HANG": "1"})
        self.window = self.program.wait_window()
        self.program.wait_loaded()

    def call(self, name, args=None):
        body = (f"try {{ return {{ ok: await window.__VELMOR_SHELL__.invoke({json.dumps(name)}, "
                f"{json.dumps(args or {})}) }} }} catch (e) {{ return {{ error: e }} }}")
        return self.program.js(body)

    def start_call(self, name, args):
        """Starts a call that answers later; result() reads its answer once there."""
        self.program.js(f"""
            window.__answer = null;
            window.__VELMOR_SHELL__.invoke({json.dumps(name)}, {json.dumps(args)}).then(
                (ok) => {{ window.__answer = {{ ok }}; }}, (error) => {{ window.__answer = {{ error }}; }});
            return null""")

    def result(self):
        return self.program.wait_page("return window.__answer")

    def test_path_operations_answer_and_refuse_bad_arguments(self):
        self.assertEqual(self.call("path.join", {"paths": ["a", "b"]}), {"ok": "a/b"})
        for args in [{}, {"paths": "a/b"}, {"paths": ["a", 2]}]:
            with self.subTest(args=args):
                answer = self.call("path.join", args)
                self.assertIsInstance(answer.get("error"), str, answer)
                self.assertTrue(answer["error"].startswith(INVALID.format("paths", "path.join")),
                                answer["error"])
        home = self.desktop.home
        cases = [
            ({"directory": "home"}, {"ok": home}),
            ({"directory": "download", "path": "x.csv"}, {"ok": os.path.join(home, "Fetched", "x.csv")}),
            ({"directory": "log"}, {"ok": self.desktop.log_dir()}),
            ({"directory": "nowhere"}, {"error": "unknown directory: nowhere"}),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.call("path.resolve_directory", args), expected)

    def test_window_and_webview_geometry(self):
        self.assertEqual(self.call("window.inner_size"), {"ok": {"width": 800, "height": 600}})
        self.assertEqual(self.call("webview.webview_size"), {"ok": {"width": 800, "height": 600}})
        self.assertEqual(self.call("webview.webview_position"), {"ok": {"x": 0, "y": 0}})
        self.assertEqual(self.call("window.is_fullscreen"), {"ok": False})
        self.assertEqual(self.call("resources.close", {"rid": 1}), {"ok": None})
        self.assertEqual(self.call("window.is_maximizable"), {"error": "not supported on this platform"})
        monitors = self.call("window.available_monitors")["ok"]
        self.assertEqual([m["size"] for m in monitors], [{"width": 1280, "height": 1024}])
        self.assertEqual(self.call("window.current_monitor"), {"ok": monitors[0]})
        self.assertEqual(self.call("window.monitor_from_point", {"x": 5000, "y": 5}), {"ok": None})

    def test_devtools_toggle_docks_and_closes_the_inspector(self):
        self.assertEqual(self.program.js("return window.innerHeight"), 600)
        self.assertEqual(self.call("webview.internal_toggle_devtools"), {"ok": None})
        self.program.wait_page("return window.innerHeight < 600")
        self.assertEqual(self.call("webview.internal_toggle_devtools"), {"ok": None})
        self.program.wait_page("return window.innerHeight === 600")

    def test_cancelled_save_dialog_answers_null(self):
        self.start_call("dialog.save", {"title": "Export report",
                                        "defaultPath": os.path.join(self.desktop.home, "report.csv"),
                                        "filters": [{"name": "CSV", "extensions": ["csv"]}]})
        dialog = wait_for(lambda: self.desktop.find_window("Export report", mapped=True), 30,
                          what="the save dialog")
        self.assertEqual(dialog.get_wm_transient_for(), self.window)
        # The page is not blocked while the dialog is open.
        self.assertEqual(self.call("app.name"), {"ok": "Velmor Desktop"})
        self.desktop.send_delete(dialog)
        self.assertEqual(self.result(), {"ok": None})
        wait_for(lambda: not self.desktop.is_mapped(dialog), 30, what="the dialog to close")

    def press_return(self, window):
        """A key press as the keyboard makes it, into the window given the focus."""
        x = self.desktop.x
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        wait_for(lambda: x.get_input_focus().focus == window, 10, what="the keyboard focus")
        code = x.keysym_to_keycode(XK.string_to_keysym("Return"))
        xtest.fake_input(x, X.KeyPress, code)
        xtest.fake_input(x, X.KeyRelease, code)
        x.sync()

    def test_accepted_save_dialog_answers_the_chosen_path(self):
        if not self.desktop.x.has_extension("XTEST"):
            self.skipTest("the X server offers no XTEST")
        folder = os.path.join(self.desktop.home, "exports")
        os.makedirs(folder)
        self.start_call("dialog.save", {"title": "Save as", "defaultPath": os.path.join(folder, "q3.csv")})
        dialog = wait_for(lambda: self.desktop.find_window("Save as", mapped=True), 30,
                          what="the save dialog")
        self.press_return(dialog)
        self.assertEqual(self.result(), {"ok": os.path.join(folder, "q3.csv")})

    def test_save_dialog_with_a_misshapen_filter_is_refused_unopened(self):
        answer = self.call("dialog.save", {"title": "Never shown", "filters": [{"name": "CSV"}]})
        self.assertTrue(answer.get("error", "").startswith(INVALID.format("filters", "dialog.save")),
                        answer)
        self.assertIsNone(self.desktop.find_window("Never shown"))

    def test_a_channel_receives_native_messages_in_order(self):
        # Native code knows a Channel once the page passes it in a call.
        channel = self.program.js("""const shell = window.__VELMOR_SHELL__; const ch = new shell.Channel();
            window.__got = []; ch.onmessage = (m) => window.__got.push(m);
            await shell.invoke('app.version', { testkitChannel: ch });
            return JSON.parse(JSON.stringify({ ch })).ch""")
        self.assertEqual(set(channel), {"__velmorChannel"})
        for n in range(3):
            self.program.channel_send(channel["__velmorChannel"], {"n": n})
        got = self.program.wait_page("return window.__got.length === 3 ? window.__got : null")
        self.assertEqual(got, [{"n": 0}, {"n": 1}, {"n": 2}])

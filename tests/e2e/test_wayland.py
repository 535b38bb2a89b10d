"""What only a Wayland session shows: how the compositor knows the program, and
the window operations a Wayland client cannot answer."""

import configparser
import os
import re

from harness import DesktopTest, wait_for

ENTRY = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "pack", "linux",
                     "app.velmor.desktop.desktop")


class WaylandSession(DesktopTest):
    def test_the_compositor_is_told_the_app_id_of_the_desktop_entry(self):
        # The protocol as the program speaks it: its requests to the compositor.
        program = self.start(extra_env={"WAYLAND_DEBUG": "client"})
        program.wait_window()
        requests = wait_for(lambda: re.findall(r"xdg_toplevel@\d+\.set_(app_id|title)\(\"([^\"]*)\"\)",
                                               program.stderr()), 10, what="the toplevel's requests")
        entry = configparser.ConfigParser(interpolation=None)
        entry.read(ENTRY)
        app_id = os.path.basename(ENTRY)[:-len(".desktop")]
        self.assertEqual(app_id, "app.velmor.desktop")
        self.assertEqual(entry["Desktop Entry"]["StartupWMClass"], app_id)
        self.assertIn(("app_id", app_id), requests)
        self.assertNotIn("app_id", [k for k, v in requests if v != app_id])
        self.assertIn(("title", "Velmor Desktop"), requests)

    def test_global_positions_are_not_supported_and_sizes_answer(self):
        program = self.start(extra_env={"VELMOR_STANDIN_HANG": "1"})
        program.wait_window()
        program.wait_loaded()

        def invoke(name):
            return program.js(f"try {{ return {{ ok: await window.__VELMOR_SHELL__.invoke({name!r}) }}; }}"
                              " catch (e) { return { error: String(e) }; }")

        for name in ("window.outer_position", "window.inner_position", "window.cursor_position"):
            with self.subTest(name=name):
                self.assertEqual(invoke(name), {"error": "not supported on this platform"})
        self.assertEqual(invoke("window.inner_size"), {"ok": {"width": 800, "height": 600}})
        self.assertEqual(invoke("window.scale_factor"), {"ok": 1})
        monitor = invoke("window.current_monitor")["ok"]
        self.assertEqual(monitor["size"], {"width": 1280, "height": 1024})

"""The backend contract's own example, packed into a bundle the way a package
lays it out, brings its console up in the real program and ends with it."""

import os
import re
import sys

from harness import BUILD, BUNDLE, DesktopTest, read_text, wait_for

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts", "pack"))
import layout  # noqa: E402

EXAMPLE = os.path.join(ROOT, "docs", "examples", "minimal-backend", "velmor-backend")


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return not f.read().split(") ", 1)[1].startswith(("Z", "X"))
    except FileNotFoundError:
        return False


class ExampleBackend(DesktopTest):
    def test_the_example_packed_into_a_bundle_serves_its_console(self):
        # As scripts/package does: the backend checked, then the bundle laid out with it.
        backend = layout.check_backend(EXAMPLE, development=False)
        source = os.path.join(BUILD, "variants", "e2e")
        build = layout.Build(source, os.environ.get("VELMOR_VERSION", ""), layout.IDENTIFIER,
                             layout.Path(source, BUNDLE))
        bundle = layout.Path(self.desktop.root, "opt", BUNDLE)
        layout.lay_out_bundle(build, backend, bundle)
        placed = bundle / layout.BACKEND_IN_BUNDLE
        with open(placed, "rb") as got, open(EXAMPLE, "rb") as want:
            self.assertEqual(got.read(), want.read())

        program = self.start(exe=str(bundle / layout.EXE_IN_BUNDLE))
        program.wait_window()
        url = program.wait_page(
            "return location.pathname === '/console' && document.readyState === 'complete' "
            "? location.href : null", 60)
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/console$")
        port = int(re.search(r":(\d+)/", url)[1])
        self.assertEqual(program.js("return document.title"), "My console")
        # The console calls the program through the page API.
        shown = program.wait_page(
            "const p = document.getElementById('port').textContent; return p === '?' ? null : p", 10)
        self.assertEqual(shown, str(port))

        log_path = os.path.join(self.desktop.log_dir(), "velmor-desktop.log")
        log = read_text(log_path)
        self.assertIn(f"[backend:1] ready port={port}", log)
        self.assertNotIn("[WARN]", log)
        pid = int(re.search(r"\[backend\] spawned generation=1 pid=(\d+)", log)[1])
        self.assertTrue(alive(pid))
        # The program goes without stopping it: its standard input ends, and so does it.
        program.stop()
        wait_for(lambda: not alive(pid), 10, what="the example backend to exit at end of file")

"""Development bundles (every bundle the build lays out) open the web inspector
on request and copy their pages' console to the log; a release bundle, as a
package without --development lays it out, does neither."""

import json
import os
import sys
import time

from harness import BUILD, BUNDLE, DesktopTest, read_text, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "pack"))
import layout  # noqa: E402

POST = ("window.webkit.messageHandlers.velmorLog.postMessage("
        "JSON.stringify({kind: 'page', level: 'info', text: %s}))")


def release_copy(root):
    """The e2e variant's bundle laid out as a release package would lay it out."""
    source = os.path.join(BUILD, "variants", "e2e")
    build = layout.Build(source, os.environ.get("VELMOR_VERSION", ""), layout.IDENTIFIER,
                         layout.Path(source, BUNDLE))
    target = layout.Path(root, "release", BUNDLE)
    layout.lay_out_bundle(build, layout.STAND_IN, target)
    return str(target / layout.EXE_IN_BUNDLE)


class Development(DesktopTest):
    def log_path(self):
        return os.path.join(self.desktop.log_dir(), "velmor-desktop.log")

    def logged(self, text):
        return text in read_text(self.log_path())

    def test_velmor_devtools_opens_the_inspector_with_the_window(self):
        program = self.start(variant="e2e", extra_env={"VELMOR_DEVTOOLS": "1"})
        program.wait_window()
        program.wait_loaded()
        # The inspector docks into the window: the page's view is shorter.
        program.wait_page("return window.innerHeight < 600 ? window.innerHeight : null", 30)

    def test_the_pages_console_reaches_the_log_at_debug_level(self):
        program = self.start(variant="e2e", extra_env={"VELMOR_STANDIN_QUIET": "1"})
        program.wait_window()
        program.wait_loaded()
        program.js("console.log('hello from the card', {n: 1}); console.warn('careful'); return null")
        wait_for(lambda: self.logged("careful"), 10, what="the console lines")
        lines = [l for l in read_text(self.log_path()).splitlines() if "[webview::console]" in l]
        self.assertTrue(any(l.endswith('[webview::console][DEBUG] [log] velmor://app/index.html: '
                                       'hello from the card {"n":1}') for l in lines), lines)
        self.assertTrue(any(l.endswith("[DEBUG] [warn] velmor://app/index.html: careful")
                            for l in lines), lines)
        # The console, served by the backend, writes its console there too, but never
        # lines in the embedded page's name.
        program.wait_page("return location.pathname === '/console' ? 1 : null", 60)
        program.js(POST % json.dumps("forged by the console") +
                   "; console.info('the console speaks'); return null")
        wait_for(lambda: self.logged("the console speaks"), 10, what="the console's line")
        self.assertFalse(self.logged("forged by the console"))


class Release(DesktopTest):
    def log_path(self):
        return os.path.join(self.desktop.log_dir(), "velmor-desktop.log")

    def test_a_release_bundle_keeps_the_inspector_off_and_the_console_out(self):
        exe = release_copy(self.desktop.root)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(os.path.dirname(exe)),
                                                     "Resources", "development")))
        program = self.start(exe=exe, extra_env={"VELMOR_DEVTOOLS": "1", "VELMOR_STANDIN_QUIET": "1",
                                                 "VELMOR_STANDIN_READY_DELAY_MS": "60000"})
        program.wait_window()
        program.wait_loaded()
        program.js("console.log('kept out of the log'); " + POST % json.dumps("after the console")
                   + "; return null")
        # Posted after the console line, handled in order: once it is in, the other would be.
        wait_for(lambda: "[webview::page][INFO] after the console" in read_text(self.log_path()), 10,
                 what="the page's own line")
        self.assertNotIn("kept out of the log", read_text(self.log_path()))
        self.assertEqual(program.js("return window.innerHeight"), 600)
        self.assertEqual(program.js("return window.webkit.messageHandlers.velmorLog ? 1 : 0"), 1)

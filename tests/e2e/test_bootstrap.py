"""The bootstrap page in the real program, with the stand-in backend: from the
card to the console, the card's failure states, the page's language and its
close dialog."""

import json
import os
import re
import time

from harness import DesktopTest, wait_for
from sni_host import SniHost

STATUS = "document.querySelector('[class*=\"statusText\"]')"

# Where the card and its parts are, once open details have been laid out and painted.
CARD_LAYOUT = """const details = document.querySelector('details');
    if (!details || !details.open) return null;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const box = (selector) => {
      const r = document.querySelector(selector).getBoundingClientRect();
      return [r.top, r.bottom];
    };
    const pre = document.querySelector('[class*="errorDetails"]');
    return {
      window: [innerWidth, innerHeight], scrolled: scrollY,
      card: box('[class*="card"]'),
      parts: ['img', '.ant-progress', '[class*="statusText"]', '[class*="hint"]', 'details',
              '[class*="retryButton"]'].map(box),
      pre: box('[class*="errorDetails"]'), preFont: getComputedStyle(pre).fontSize,
      preLines: [pre.scrollHeight, pre.clientHeight],
    }"""

# The close dialog's parts that are left in the page: its wrapper's display, its mask and
# anything still in a leave animation.
DIALOG_LEFT = """const wrap = document.querySelector('.ant-modal-wrap');
    return { wrap: wrap && wrap.style.display, mask: !!document.querySelector('.ant-modal-mask'),
             leaving: [...document.querySelectorAll('[class*="-leave"]')].map((e) => e.className) }"""


# The card while the backend starts, and while it is checked.
ENGLISH_STATUSES = ("Starting backend...", "Connecting to backend...")


class Bootstrap(DesktopTest):
    def start_page(self, **env):
        self.requests = os.path.join(self.desktop.root, "requests.log")
        extra = {"VELMOR_STANDIN_REQUEST_LOG": self.requests, "VELMOR_STANDIN_QUIET": "1"}
        extra.update({f"VELMOR_STANDIN_{k}": v for k, v in env.items()})
        program = self.start(variant="e2e", extra_env=extra)
        program.wait_window()
        return program

    def requested(self):
        try:
            with open(self.requests) as f:
                return [line.split()[:2] for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def card_text(self, program):
        return program.js(f"const s = {STATUS}; return s ? s.textContent : null")

    def generations(self):
        with open(os.path.join(self.desktop.log_dir(), "velmor-desktop.log")) as f:
            return f.read().count("[backend] starting generation=")

    def test_the_card_leads_to_the_console(self):
        program = self.start_page(READY_DELAY_MS="2500")
        program.wait_loaded()
        wait_for(lambda: self.card_text(program), 20, what="the card")
        # Every image the page shows: img elements, CSS backgrounds, icon links.
        images = program.js("""const urls = [...document.images].map((i) => i.currentSrc || i.src);
            for (const el of document.querySelectorAll('*')) {
              const bg = getComputedStyle(el).backgroundImage;
              for (const m of bg.matchAll(/url\\("?([^")]+)"?\\)/g)) urls.push(m[1]);
            }
            for (const l of document.querySelectorAll('link[rel~="icon"]')) urls.push(l.href);
            return [...new Set(urls.map((u) => new URL(u, location.href).pathname))]""")
        self.assertIn("/velmor.png", images)
        self.assertTrue(set(images) <= {"/velmor.png", "/online.svg"}, images)
        url = program.wait_page(
            "return location.pathname === '/console' && document.readyState === 'complete' ? location.href : null",
            60)
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/console$")
        seen = self.requested()
        self.assertIn(["GET", "/api/version"], seen)
        self.assertIn(["GET", "/console"], seen)
        self.assertLess(seen.index(["GET", "/api/version"]), seen.index(["GET", "/console"]))

    def test_a_failing_backend_shows_the_error_and_retry_relaunches(self):
        program = self.start_page(EXIT_CODE="3", STDERR_TEXT="boom: the database is locked")
        program.wait_loaded()
        details = program.wait_page(
            "const d = document.querySelector('[class*=\"errorDetails\"]'); return d ? d.textContent : null", 30)
        self.assertTrue(details.startswith("backend process exited unexpectedly with code 3"), details)
        self.assertIn("Last stderr:\nboom: the database is locked", details)
        self.assertEqual(program.js(
            "return !!document.querySelector('[class*=\"failedText\"]') && !!document.querySelector('[class*=\"retryButton\"]')"),
            True)
        self.desktop.screenshot(os.path.join(self.desktop.root, "error.png"))
        before = self.generations()
        program.js("document.querySelector('[class*=\"retryButton\"]').click(); return null")
        wait_for(lambda: self.generations() == before + 1, 10, what="the relaunch")
        # The relaunched backend fails the same way: the card comes back to the error.
        wait_for(lambda: program.js("return !!document.querySelector('[class*=\"errorDetails\"]')"), 30,
                 what="the error card again")

    def test_a_backend_that_never_answers_times_out(self):
        program = self.start_page(HANG="1")
        program.wait_loaded()
        program.js("localStorage.setItem('language', 'en'); location.reload(); return null")
        program.wait_loaded()
        started = time.monotonic()
        text = program.wait_page(
            f"const s = {STATUS}; return s && /within/.test(s.textContent) ? s.textContent : null", 240)
        self.assertGreaterEqual(time.monotonic() - started, 170)
        seconds = int(re.search(r"within (\d+) seconds", text)[1])
        self.assertGreaterEqual(seconds, 180)
        self.assertEqual(text, f"Backend failed to start within {seconds} seconds.")
        ring = program.js("""const c = document.querySelector('.ant-progress');
            return [c.className.includes('ant-progress-status-exception'),
                    document.querySelector('[class*="progressLabel"]').textContent]""")
        self.assertTrue(ring[0])
        self.assertEqual(ring[1], f"{seconds}s")
        # The page says so in the log too.
        log_path = os.path.join(self.desktop.log_dir(), "velmor-desktop.log")
        wait_for(lambda: f"[webview::page][WARN] [gate] the card shows the timeout after {seconds} s\n"
                 in open(log_path).read(), 10, what="the timeout's line in the log")
        # And the program told of the silent backend at 10, 30 and 90 seconds, once each.
        log = open(log_path).read()
        for after in (10, 30, 90):
            self.assertEqual(log.count(f"[backend:1] no ready line after {after} s; "), 1, after)
        shots = os.environ.get("VELMOR_E2E_ARTIFACTS",
                               os.path.join(os.environ.get("VELMOR_BUILD_DIR", "."), "e2e-artifacts"))
        os.makedirs(shots, exist_ok=True)
        self.desktop.screenshot(os.path.join(shots, "bootstrap-timeout.png"), self.desktop.find_window())

    def test_open_error_details_keep_the_card_whole_in_the_window(self):
        frames = "".join(f'  File "velmor/module_{i}.py", line {i + 10}, in start\n' for i in range(40))
        program = self.start_page(
            EXIT_CODE="1",
            STDERR_TEXT=f"Traceback (most recent call last):\n{frames}RuntimeError: port in use\n")
        program.wait_loaded()
        program.wait_page("return !!document.querySelector('details')", 30)
        program.js("document.querySelector('summary').click(); return null")
        layout = program.wait_page(CARD_LAYOUT, 10)
        self.assertEqual(layout["window"], [800, 600])
        self.assertEqual(layout["scrolled"], 0)
        top, bottom = layout["card"]
        self.assertGreaterEqual(top, 0, layout)
        self.assertLessEqual(bottom, 600, layout)
        for part_top, part_bottom in layout["parts"]:
            self.assertTrue(top <= part_top < part_bottom <= bottom, layout)
        # The long trace scrolls inside its block, at the size it is written in.
        self.assertEqual(layout["preFont"], "12px")
        self.assertGreater(layout["preLines"][0], layout["preLines"][1])
        self.assertGreater(program.js(
            "const p = document.querySelector('[class*=\"errorDetails\"]');"
            " p.scrollTop = p.scrollHeight; return p.scrollTop"), 0)


class PageDialog(DesktopTest):
    """The bootstrap page's own close dialog and tray labels, with a panel on the bus."""

    def setUp(self):
        super().setUp()
        self.host = SniHost(self.desktop.bus_address)
        self.addCleanup(self.host.close)

    def start_page(self, labels, extra_env=None, storage=None):
        """Starts the program on the card; with storage, stores those items and loads the
        page again. Returns once the page has sent its tray labels, which it does after it
        has subscribed to close requests."""
        env = {"VELMOR_STANDIN_HANG": "1", "VELMOR_STANDIN_QUIET": "1", **(extra_env or {})}
        program = self.start(variant="e2e", extra_env=env)
        window = program.wait_window()
        program.wait_loaded()
        item = self.host.wait_item(program=program)
        shown = lambda: [e.get("label") for e in item.layout()]  # noqa: E731
        if storage:
            # Once the first page has sent its labels (the program's own say "Quit"; an
            # icon built again may have registered with the page's), labels of no
            # page's, so that the new page's own are seen arriving.
            wait_for(lambda: shown() != ["Show Window", "Quit"], 20, what="the first page's tray labels")
            program.js("await window.__VELMOR_SHELL__.invoke('set_tray_labels', {showWindow: '-', quit: '-'});"
                       f" for (const [k, v] of Object.entries({json.dumps(storage)})) localStorage.setItem(k, v);"
                       " location.reload(); return null")
        wait_for(lambda: shown() == labels, 20, what=f"the tray labels {labels}")
        program.wait_loaded()
        return program, window, item

    def open_dialog(self, program, window):
        self.desktop.send_delete(window)
        return program.wait_page(
            "const t = document.querySelector('.ant-modal-title');"
            " return t && document.querySelector('.ant-modal-wrap').style.display !== 'none'"
            " ? t.textContent : null", 10)

    def language_case(self, locale, navigator_language, stored, statuses, labels, title):
        """statuses: the card's texts while the backend starts and then while it is
        checked (the card may have moved on by the time the tray has its labels)."""
        storage = {"language": stored} if stored else None
        program, window, _item = self.start_page(labels, self.desktop.locale_env(locale), storage)
        self.assertEqual(program.js("return navigator.language"), navigator_language)
        self.assertIn(program.wait_page(f"const s = {STATUS}; return s && s.textContent", 20), statuses)
        self.assertEqual(self.open_dialog(program, window), title)

    def test_an_english_webview_gets_the_english_page(self):
        self.language_case("en_US.UTF-8", "en-US", None, ENGLISH_STATUSES,
                           ["Show Window", "Quit App"], "Close Window")

    def test_a_chinese_webview_gets_the_chinese_page(self):
        self.language_case("zh_CN.UTF-8", "zh-CN", None, ("正在启动后端服务...", "正在连接后端..."),
                           ["显示窗口", "退出应用"], "关闭窗口")

    def test_a_stored_language_wins_over_the_webview(self):
        self.language_case("zh_CN.UTF-8", "zh-CN", "en", ENGLISH_STATUSES,
                           ["Show Window", "Quit App"], "Close Window")

    def test_the_dialog_is_dark_on_a_dark_page(self):
        program, window, _item = self.start_page(
            ["Show Window", "Quit App"], storage={"velmor-theme": "dark", "language": "en"})
        self.assertTrue(program.js("return document.documentElement.classList.contains('dark-mode')"))
        self.open_dialog(program, window)
        box = program.wait_page(
            "const c = document.querySelector('.ant-modal-content'); const r = c.getBoundingClientRect();"
            " return document.getAnimations().length === 0"
            " ? [getComputedStyle(c).backgroundColor, Math.round(r.left) + 6, Math.round(r.top) + 6] : null",
            10)
        self.assertEqual(box[0], "rgb(31, 31, 31)")
        # On screen too: the dialog's corner, inside its rounded edge.
        wait_for(lambda: self.desktop.pixel(window, box[1], box[2]) == (31, 31, 31), 10,
                 what="the dark dialog on screen")

    def test_minimize_to_tray_then_show_window_comes_back_clean(self):
        program, window, item = self.start_page(
            ["Show Window", "Quit App"], storage={"velmor-theme": "light", "language": "en"})
        page = self.desktop.pixel(window, 5, 5)
        self.open_dialog(program, window)
        # The mask over the page is what a ghost would leave: make sure it is seen here.
        wait_for(lambda: self.desktop.pixel(window, 5, 5) != page, 10, what="the mask on screen")

        program.js("[...document.querySelectorAll('.ant-modal button')]"
                   ".find((b) => /Minimize to Tray/.test(b.textContent)).click(); return null")
        wait_for(lambda: not self.desktop.is_mapped(window), 15, what="the window to be hidden")
        # Hidden, the webview runs no animation frames: the dialog must be gone without one.
        gone = {"wrap": "none", "mask": False, "leaving": []}
        try:
            wait_for(lambda: program.js(DIALOG_LEFT) == gone, 10, what="the dialog to be gone")
        except AssertionError:
            self.fail(f"left of the dialog while hidden: {program.js(DIALOG_LEFT)}")

        item.click("Show Window")
        wait_for(lambda: self.desktop.is_mapped(window), 15, what="the window to be shown")
        self.assertEqual(self.desktop.pixel(window, 5, 5), page)
        self.assertEqual(program.js(DIALOG_LEFT), gone)

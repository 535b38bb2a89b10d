"""The bootstrap page in the real program, with the stand-in backend: from the
card to the console, and the card's failure states."""

import json
import os
import re
import time

from harness import DesktopTest, wait_for

STATUS = "document.querySelector('[class*=\"statusText\"]')"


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
        shots = os.environ.get("VELMOR_E2E_ARTIFACTS",
                               os.path.join(os.environ.get("VELMOR_BUILD_DIR", "."), "e2e-artifacts"))
        os.makedirs(shots, exist_ok=True)
        self.desktop.screenshot(os.path.join(shots, "bootstrap-timeout.png"), self.desktop.find_window())

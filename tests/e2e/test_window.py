"""The main window as a user and a window manager see it."""

import os
import subprocess
import time

from harness import BUILD, DISPLAY_SERVER, DesktopTest, bundle_exe, wait_for


class MainWindow(DesktopTest):
    def test_window_appears_with_its_size_and_stays(self):
        program = self.start()
        window = program.wait_window()
        geometry = window.get_geometry()
        self.assertEqual((geometry.width, geometry.height), (800, 600))
        time.sleep(2)
        self.assertIsNone(program.proc.poll(), program.stderr())
        self.assertTrue(self.desktop.is_mapped(window))

    def test_window_manager_gets_the_application_icon_in_panel_sizes(self):
        program = self.start()
        window = program.wait_window()
        atom = self.desktop.x.intern_atom("_NET_WM_ICON")
        prop = wait_for(lambda: window.get_full_property(atom, 0), 10, what="the window's icon")
        icons, data = {}, list(prop.value)
        while data:
            width, height = data[0], data[1]
            icons[(width, height)] = data[2:2 + width * height]
            data = data[2 + width * height:]
        self.assertEqual(sorted(icons), [(s, s) for s in (16, 32, 48, 64, 96, 128)])

        # The 128 one is the application's 512 x 512 picture: compared cell by cell
        # on a 16 x 16 grid, colours weighted by their opacity.
        with open(os.path.join(BUILD, "src", "velmor_window_icon.rgba"), "rb") as f:
            full = f.read()
        self.assertEqual(len(full), 512 * 512 * 4)

        def cells(size, pixel):
            step = size // 16
            grid = []
            for cy in range(16):
                for cx in range(16):
                    sums = [0, 0, 0, 0]
                    for y in range(cy * step, (cy + 1) * step):
                        for x in range(cx * step, (cx + 1) * step):
                            r, g, b, a = pixel(x, y)
                            for i, v in enumerate((r * a, g * a, b * a, a * 255)):
                                sums[i] += v
                    grid.append([v / (step * step * 255) for v in sums])
            return grid

        def from_icon(x, y):
            argb = icons[(128, 128)][y * 128 + x]
            return (argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF, (argb >> 24) & 0xFF

        def from_full(x, y):
            at = (y * 512 + x) * 4
            return tuple(full[at:at + 4])

        shown, source = cells(128, from_icon), cells(512, from_full)
        worst = max(abs(a - b) for s, f in zip(shown, source) for a, b in zip(s, f))
        self.assertLess(worst, 12, "the icon is not the application's picture")
        self.assertGreater(max(cell[3] for cell in shown), 200, "the icon is blank")

    def test_window_manager_close_keeps_window_and_process(self):
        program = self.start()
        window = program.wait_window()
        self.desktop.send_delete(window)
        self.assertIsNotNone(self.desktop.ping(window), "main loop did not answer after the close")
        time.sleep(1)
        self.assertTrue(self.desktop.window_exists(window))
        self.assertIsNone(program.proc.poll(), program.stderr())

    def test_embedded_local_storage_survives_a_restart(self):
        program = self.start(variant="e2e")
        program.wait_window()
        origin = program.wait_page("return location.origin === 'velmor://app' ? location.origin : null")
        self.assertEqual(origin, "velmor://app")
        program.js("localStorage.setItem('velmor-e2e', 'kept'); return true")
        # Let the webview's storage process write, then end the program the way the system does.
        time.sleep(1.5)
        program.proc.terminate()
        program.proc.wait(10)
        wait_for(lambda: subprocess.run(["pgrep", "-s", str(program.proc.pid)],
                                        stdout=subprocess.DEVNULL).returncode != 0,
                 15, what="the webview's processes to end")
        again = self.start(variant="e2e")
        again.wait_window()
        value = again.wait_page("return localStorage.getItem('velmor-e2e')")
        self.assertEqual(value, "kept")


    def test_destroying_the_window_from_a_page_keeps_the_program_running(self):
        program = self.start(variant="e2e", extra_env={"VELMOR_STANDIN_HANG": "1"})
        window = program.wait_window()
        program.wait_loaded()
        # Later, so this call's own answer is not lost with the page.
        program.js("setTimeout(() => window.__VELMOR_SHELL__.invoke('window.destroy'), 300); return null")
        wait_for(lambda: not self.desktop.window_exists(window), 10, what="the window to go")
        time.sleep(2)
        self.assertIsNone(program.proc.poll(), program.stderr())


class HighDensity(DesktopTest):
    SCALE = 2

    def test_at_scale_two_the_page_is_drawn_at_twice_the_pixels(self):
        program = self.start(variant="e2e", extra_env={"VELMOR_STANDIN_HANG": "1"})
        window = program.wait_window()
        program.wait_loaded()
        self.assertEqual(program.js("return [window.devicePixelRatio, innerWidth, innerHeight]"),
                         [2, 800, 600])
        self.assertEqual(program.window_state()["scale"], 2)
        if DISPLAY_SERVER == "x11":
            # The window has the device pixels, which the engine fills itself.
            geometry = window.get_geometry()
            self.assertEqual((geometry.width, geometry.height), (1600, 1200))
        path = os.path.join(self.desktop.root, "card.png")
        self.desktop.screenshot(path, window)
        size = subprocess.run(["identify", "-format", "%w %h", path], check=True,
                              capture_output=True, text=True).stdout
        self.assertEqual(size, "1600 1200")


class StartupFailures(DesktopTest):
    def test_without_a_display_one_line_says_so(self):
        # A display number no X server has taken.
        taken = set(os.listdir("/tmp/.X11-unix")) if os.path.isdir("/tmp/.X11-unix") else set()
        absent = ":" + str(next(n for n in range(7000 + os.getpid() % 1000, 9000)
                                if f"X{n}" not in taken))
        cases = [
            ("unset", {}, "neither DISPLAY nor WAYLAND_DISPLAY is set"),
            ("nothing there", {"DISPLAY": absent}, "DISPLAY=" + absent),
        ]
        for name, display, says in cases:
            with self.subTest(name):
                env = {k: v for k, v in self.desktop.env().items()
                       if k not in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND")}
                env.update(display)
                result = subprocess.run([bundle_exe()], env=env, stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(),
                                 "Failed to setup app: cannot open a display: "
                                 + says + "\n")

    def test_plain_http_update_endpoint_is_a_fatal_startup_error(self):
        result = subprocess.run([bundle_exe("http-updater")], env=self.desktop.env(),
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(
            result.stderr.decode(),
            "[Velmor Desktop] Fatal startup error: "
            "The configured updater endpoint must use a secure protocol like `https`.\n")
        self.assertIsNone(self.desktop.find_window())

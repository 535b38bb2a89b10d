"""Takes the README's screenshots from the real program under Xvfb: the card in
its states, themes and languages, with its error details open, and the close
dialog in both themes; the card and the dialog on a screen at scale 2; and the
console and the close dialog in a Wayland session (headless mutter), drawn by
the webview itself, since no Wayland client sees the screen."""

import concurrent.futures
import os
import sys
import time

from harness import Program, WaylandDesktop, X11Desktop, wait_for

OUT = sys.argv[1] if len(sys.argv) > 1 else "docs/screenshots"
STATUS = "document.querySelector('[class*=\"statusText\"]')"

TRACE = ("Traceback (most recent call last):\n"
         + "".join(f'  File "velmor/server/{name}.py", line {line}, in {func}\n'
                   for name, line, func in [("main", 41, "run"), ("app", 118, "create_app"),
                                            ("startup", 77, "bind"), ("network", 23, "listen"),
                                            ("network", 58, "_open_socket")])
         + "OSError: [Errno 98] Address already in use\n")
HAS_DETAILS = "return !!document.querySelector('[class*=\"errorDetails\"]')"
OPEN_DETAILS = "document.querySelector('summary').click(); return null"

# state: (backend's environment, page ready when, seconds to settle, page action)
STATES = {
    "checking": ({"VELMOR_STANDIN_HANG": "1"}, f"return !!{STATUS}", 3, None),
    "error": ({"VELMOR_STANDIN_EXIT_CODE": "1",
               "VELMOR_STANDIN_STDERR_TEXT": "Traceback (most recent call last):\n  File \"app.py\", line 12\nRuntimeError: port in use\n"},
              HAS_DETAILS, 1, None),
    "error-details": ({"VELMOR_STANDIN_EXIT_CODE": "1", "VELMOR_STANDIN_STDERR_TEXT": TRACE},
                      HAS_DETAILS, 1, OPEN_DETAILS),
    "timeout": ({"VELMOR_STANDIN_HANG": "1"},
                "return !!document.querySelector('.ant-progress-status-exception')", 1, None),
}


def prepared(program, theme, language):
    program.wait_window()
    program.wait_loaded()
    program.js(f"localStorage.setItem('velmor-theme', '{theme}'); "
               f"localStorage.setItem('language', '{language}'); location.reload(); return null")
    time.sleep(0.5)
    program.wait_loaded()


def card(state, theme, language, scale=None):
    env, ready, settle, action = STATES[state]
    desktop = X11Desktop(scale)
    try:
        program = Program(desktop, "e2e", env)
        prepared(program, theme, language)
        program.wait_page(ready, 260)
        if action:
            program.js(action)
        time.sleep(settle)
        name = f"card-{state}-{theme}-{language}{'@%dx' % scale if scale else ''}.png"
        desktop.screenshot(os.path.join(OUT, name), desktop.find_window())
        program.stop()
        return name
    finally:
        desktop.close()


def dialog(theme, desktop_kind=X11Desktop, scale=None, tag=""):
    desktop = desktop_kind(scale)
    try:
        program = Program(desktop, "e2e", {"VELMOR_STANDIN_HANG": "1"})
        prepared(program, theme, "en")
        window = program.wait_window()
        # The page listens for close requests a moment after its card shows.
        time.sleep(1)
        desktop.send_delete(window)
        program.wait_page("return !!document.querySelector('.ant-modal')", 10)
        time.sleep(0.8)
        suffix = ("" if theme == "light" else f"-{theme}") + tag
        desktop.screenshot(os.path.join(OUT, f"close-dialog-choosing{suffix}.png"), window)
        program.js("const b = [...document.querySelectorAll('.ant-modal button')]"
                   ".find((x) => /Quit/.test(x.textContent)); b.click(); return null")
        time.sleep(0.4)
        desktop.screenshot(os.path.join(OUT, f"close-dialog-quitting{suffix}.png"), window)
        return f"close-dialog-*{suffix}.png"
    finally:
        desktop.close()


def wayland_console():
    desktop = WaylandDesktop()
    try:
        program = Program(desktop, "e2e")
        program.wait_window()
        program.wait_loaded("http://127.0.0.1:", 60)
        time.sleep(1)
        desktop.screenshot(os.path.join(OUT, "wayland-console.png"))
        return "wayland-console.png"
    finally:
        desktop.close()


def main():
    os.makedirs(OUT, exist_ok=True)
    jobs = [(card, (s, t, l)) for s in STATES for t in ("light", "dark") for l in ("en", "zh")]
    jobs += [(dialog, (theme,)) for theme in ("light", "dark")]
    jobs += [(card, ("checking", "light", "en", 2)), (dialog, ("light", X11Desktop, 2, "@2x"))]
    jobs += [(wayland_console, ()), (dialog, ("light", WaylandDesktop, None, "-wayland"))]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for future in concurrent.futures.as_completed([pool.submit(f, *a) for f, a in jobs]):
            print("saved", future.result(), flush=True)


if __name__ == "__main__":
    main()

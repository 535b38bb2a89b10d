"""Takes the README's screenshots from the real program under Xvfb: the card in
its states, themes and languages, and the close dialog."""

import concurrent.futures
import os
import sys
import time

from harness import Desktop, Program, wait_for

OUT = sys.argv[1] if len(sys.argv) > 1 else "docs/screenshots"
STATUS = "document.querySelector('[class*=\"statusText\"]')"

STATES = {
    "checking": ({"VELMOR_STANDIN_HANG": "1"}, f"return !!{STATUS}", 3),
    "error": ({"VELMOR_STANDIN_EXIT_CODE": "1",
               "VELMOR_STANDIN_STDERR_TEXT": "Traceback (most recent call last):\n  File \"app.py\", line 12\nRuntimeError: port in use\n"},
              "return !!document.querySelector('[class*=\"errorDetails\"]')", 1),
    "timeout": ({"VELMOR_STANDIN_HANG": "1"},
                "return !!document.querySelector('.ant-progress-status-exception')", 1),
}


def prepared(program, theme, language):
    program.wait_window()
    program.wait_loaded()
    program.js(f"localStorage.setItem('velmor-theme', '{theme}'); "
               f"localStorage.setItem('language', '{language}'); location.reload(); return null")
    time.sleep(0.5)
    program.wait_loaded()


def card(state, theme, language):
    env, ready, settle = STATES[state]
    desktop = Desktop()
    try:
        program = Program(desktop, "e2e", env)
        prepared(program, theme, language)
        program.wait_page(ready, 260)
        time.sleep(settle)
        name = f"card-{state}-{theme}-{language}.png"
        desktop.screenshot(os.path.join(OUT, name), desktop.find_window())
        program.stop()
        return name
    finally:
        desktop.close()


def dialog(language="en"):
    desktop = Desktop()
    try:
        program = Program(desktop, "e2e", {"VELMOR_STANDIN_HANG": "1"})
        prepared(program, "light", language)
        window = program.wait_window()
        desktop.send_delete(window)
        program.wait_page("return !!document.querySelector('.ant-modal')", 10)
        time.sleep(0.8)
        desktop.screenshot(os.path.join(OUT, "close-dialog-choosing.png"), window)
        program.js("const b = [...document.querySelectorAll('.ant-modal button')]"
                   ".find((x) => /Quit/.test(x.textContent)); b.click(); return null")
        time.sleep(0.4)
        desktop.screenshot(os.path.join(OUT, "close-dialog-quitting.png"), window)
        return "close-dialog-*.png"
    finally:
        desktop.close()


def main():
    os.makedirs(OUT, exist_ok=True)
    jobs = [(card, (s, t, l)) for s in STATES for t in ("light", "dark") for l in ("en", "zh")]
    jobs.append((dialog, ()))
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for future in concurrent.futures.as_completed([pool.submit(f, *a) for f, a in jobs]):
            print("saved", future.result(), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Menu updates in the real program: menu.set_text on an item of a 10,000-item
menu shown as the window's menu bar and as a tray icon's menu (a test panel
on the bus reads it), beside the same call on an item of a small menu shown
nowhere, measured in the same run, alternating. Times are taken in the page,
over batches of 10 calls, from the first invoke to the last answer.

    bench/menu_bench.py [--calls N] [--build-dir DIR]"""

import argparse
import os
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
# The harness finds the build when it is imported.
if "--build-dir" in sys.argv[:-1]:
    os.environ["VELMOR_BUILD_DIR"] = os.path.abspath(sys.argv[sys.argv.index("--build-dir") + 1])
os.environ.setdefault("VELMOR_BUILD_DIR", os.path.join(ROOT, "build", "release"))

from harness import Desktop, Program  # noqa: E402
from sni_host import SniHost  # noqa: E402
from test_tray import navigate  # noqa: E402

ITEMS = 10_000


def run(calls):
    desktop = Desktop()
    host = SniHost(desktop.bus_address)
    try:
        program = Program(desktop, variant="e2e")
        program.wait_window()
        host.wait_item()
        port = program.wait_page("return !!window.__VELMOR_SHELL__"
                                 " && await window.__VELMOR_SHELL__.invoke('backend_port')", 90)
        navigate(program, f"http://127.0.0.1:{port}/console", "document.readyState === 'complete'")
        return program.js(f"""
            const s = window.__VELMOR_SHELL__;
            const items = [];
            for (let n = 0; n < {ITEMS - 1}; n++) items.push({{ kind: 'item', text: 'Item ' + n }});
            let t = performance.now();
            const big = await s.invoke('menu.new', {{ kind: 'menu', items: [
              {{ kind: 'submenu', text: 'All', items }}] }});
            await s.invoke('menu.set_as_window_menu', {{ rid: big.rid }});
            await s.invoke('tray.new', {{ id: 'bench', menu: big.rid }});
            const built = performance.now() - t;
            const all = await s.invoke('menu.items', {{ rid: big.rid }});
            const target = all[0].items[{ITEMS // 2}].rid;
            const small = await s.invoke('menu.new', {{ kind: 'menu', items: [{{ kind: 'item', text: 'x' }}] }});
            const reference = (await s.invoke('menu.items', {{ rid: small.rid }}))[0].rid;
            const shown = [], alone = [];
            // Batches of 10 calls: the page's clock is too coarse for one.
            for (let i = 0; i < {calls} / 10; i++) {{
              t = performance.now();
              for (let j = 0; j < 10; j++) await s.invoke('menu.set_text', {{ rid: target, text: 'Item ' + i + j }});
              shown.push((performance.now() - t) / 10);
              t = performance.now();
              for (let j = 0; j < 10; j++) await s.invoke('menu.set_text', {{ rid: reference, text: 'x ' + i + j }});
              alone.push((performance.now() - t) / 10);
            }}
            return {{ built, shown, alone }};""", timeout=600)
    finally:
        host.close()
        desktop.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--build-dir", default=None)
    args = parser.parse_args()
    got = run(args.calls)
    shown = statistics.median(got["shown"])
    alone = statistics.median(got["alone"])
    print(f"menu of {ITEMS} items as menu bar and tray menu, built in {got['built']:.0f} ms")
    print(f"set_text, median per call: {shown:.3f} ms on it, {alone:.3f} ms on a small menu "
          f"shown nowhere; ratio {shown / alone:.2f} (for information)")
    print(f"slowest batch on it: {max(got['shown']):.2f} ms per call")


if __name__ == "__main__":
    main()

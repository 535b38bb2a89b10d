#!/usr/bin/python3
"""The bootstrap page's weight and how soon its card paints.

Sizes: the built script and style sheet, raw and brotli-compressed, beside the
reference build's 852,237-byte script. Paint: from process start to the card
being in the document, and the page's own first-contentful-paint time, over N
starts of the program without a backend (so the card stays).

    bench/page_bench.py [--runs N] [--build-dir DIR]"""

import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import BUNDLE, Desktop, Program, wait_for  # noqa: E402

REFERENCE_SCRIPT = 852_237


def brotli_size(path):
    out = subprocess.run(["brotli", "-c", "-q", "11", path], capture_output=True, check=True).stdout
    return len(out)


def sizes(dist):
    rows = []
    for pattern in ("assets/*.js", "assets/*.css", "index.html"):
        for path in sorted(glob.glob(os.path.join(dist, pattern))):
            rows.append((os.path.relpath(path, dist), os.path.getsize(path), brotli_size(path)))
    return rows


def paint_once(build):
    desktop = Desktop()
    try:
        variant = os.path.join(build, "variants", "e2e", BUNDLE)
        copy = os.path.join(desktop.root, "bundle", BUNDLE)
        shutil.copytree(variant, copy, symlinks=True)
        shutil.rmtree(os.path.join(copy, "Contents", "Resources", "binaries"), ignore_errors=True)
        started = time.monotonic()
        program = Program(desktop, exe=os.path.join(copy, "Contents", "MacOS", "velmor-desktop"))
        wait_for(lambda: _card(program), 60, interval=0.01, what="the card")
        card = time.monotonic() - started
        fcp = program.js("""const p = performance.getEntriesByName('first-contentful-paint')[0];
            return p ? p.startTime : null""")
        program.stop()
        return card * 1000, fcp
    finally:
        desktop.close()


def _card(program):
    try:
        return program.js("return !!document.querySelector('[class*=\"statusText\"]')")
    except (RuntimeError, OSError):
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=int(os.environ.get("VELMOR_BENCH_RUNS", "10")))
    parser.add_argument("--build-dir", default=os.environ.get("VELMOR_BUILD_DIR",
                                                              os.path.join(ROOT, "build", "release")))
    args = parser.parse_args()
    os.environ["VELMOR_BUILD_DIR"] = args.build_dir
    dist = os.path.join(ROOT, "build", "web-dist")
    print(f"Bootstrap page: sizes of {dist}")
    print(f"  {'file':<34} {'raw':>10} {'brotli':>10}")
    for name, raw, packed in sizes(dist):
        print(f"  {name:<34} {raw:>10,} {packed:>10,}")
    script = sum(raw for name, raw, _ in sizes(dist) if name.endswith(".js"))
    verdict = "within target" if script < REFERENCE_SCRIPT else "over target"
    print(f"  script {script:,} bytes against the reference's {REFERENCE_SCRIPT:,}: "
          f"{script / REFERENCE_SCRIPT:.2f}, target < 1.00, {verdict}")

    cards, paints = [], []
    for _ in range(args.runs):
        card, fcp = paint_once(args.build_dir)
        cards.append(card)
        if fcp is not None:
            paints.append(fcp)
    print(f"\nCard in the document, from process start, {args.runs} starts (ms): median "
          f"{statistics.median(cards):.0f}, min {min(cards):.0f}, max {max(cards):.0f}")
    if paints:
        print(f"First contentful paint, from the page's navigation start (ms): median "
              f"{statistics.median(paints):.0f}, min {min(paints):.0f}, max {max(paints):.0f}")
    else:
        print("First contentful paint: the engine reported no paint entry")


if __name__ == "__main__":
    main()

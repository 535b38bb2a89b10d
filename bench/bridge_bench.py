#!/usr/bin/python3
"""Bridge benchmark: round trips per second and per-call latency of a small
command called from the program's embedded page, beside the floor: the same
fetch POST answered at once by a bare custom-scheme echo handler in a bare
webview. Both run in one private X server and session bus, alternating. Beside
them: the throughput with several calls in flight, and the IPC messages each
call costs (counted with strace where it is installed).

    bench/bridge_bench.py [--rounds N] [--calls N] [--warmup N] [--build-dir DIR]

Prints a table and exits 0 whatever the figures; it exits 1 only when it could
not measure."""

import argparse
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import BUNDLE, Desktop, Program  # noqa: E402

RATE_TARGET = 0.95  # program calls/s, at least this times the floor's
LATENCY_TARGET = 1.2  # program median per call, at most this times the floor's
IN_FLIGHT = 4  # calls under way at once in the concurrent rounds
MESSAGE_CALLS = 200  # calls counted under strace for the messages per call
BATCH = 50  # calls per timed batch: the page clock is too coarse for one call
COMMAND = "app.version"

PROGRAM_CALL = f"() => window.__VELMOR_SHELL__.invoke({json.dumps(COMMAND)})"
# What the shell object's invoke sends and reads, aimed at the echo scheme.
FLOOR_CALL = """() => fetch('floor-ipc://localhost/' + encodeURIComponent(%s), {
  method: 'POST',
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({}),
}).then((response) => response.text().then((text) => {
  const value = text ? JSON.parse(text) : null;
  if (response.ok) return value;
  throw value;
}))""" % json.dumps(COMMAND)

LOOP = """
const call = %(call)s;
let value;
for (let i = 0; i < %(warmup)d; i++) value = await call();
const batches = [];
const start = performance.now();
for (let i = 0; i < %(calls)d; i += %(batch)d) {
  const t0 = performance.now();
  for (let k = 0; k < %(batch)d; k++) value = await call();
  batches.push(performance.now() - t0);
}
return { total: performance.now() - start, batches, value };
"""

# The same number of calls, IN_FLIGHT of them under way at any time.
CONCURRENT_LOOP = """
const call = %(call)s;
let value;
for (let i = 0; i < %(warmup)d; i++) value = await call();
let left = %(calls)d;
const lane = async () => {
  while (left > 0) {
    left--;
    value = await call();
  }
};
const start = performance.now();
await Promise.all(Array.from({ length: %(in_flight)d }, lane));
return { total: performance.now() - start, calls: %(calls)d, value };
"""

# The smallest step the page's clock takes.
CLOCK_TICK = """
let tick = Infinity;
for (let i = 0; i < 5; i++) {
  const a = performance.now();
  let b = a;
  while (b === a) b = performance.now();
  tick = Math.min(tick, b - a);
}
return tick;
"""


class Broken(Exception):
    """A run that could not be measured."""


class Floor:
    """echo_webview, controlled over its stdin and stdout."""

    def __init__(self, desktop, exe):
        self.proc = subprocess.Popen([exe], env=desktop.env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=desktop.log_file("floor.log"),
                                     start_new_session=True)
        desktop.procs.append(self.proc)
        self.pending = b""

    def js(self, body, timeout=30.0):
        self.proc.stdin.write((json.dumps({"js": body}) + "\n").encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Broken(f"the floor did not answer within {timeout} s")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise Broken(f"the floor exited with status {self.proc.wait()}")
                self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        answer = json.loads(line)
        if not answer["ok"]:
            raise RuntimeError(answer["error"])
        return answer["value"]


def wait_page(side, prefix, timeout=60.0):
    check = (f"return location.href.startsWith({json.dumps(prefix)}) && "
             "document.readyState === 'complete'")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if side.js(check):
                return
        except (RuntimeError, OSError, AssertionError):
            pass
        time.sleep(0.1)
    raise Broken(f"no page at {prefix} after {timeout} s")


def run_round(name, side, call, prefix, args):
    where = side.js("return location.href")
    if not where.startswith(prefix):
        raise Broken(f"{name}: the window left {prefix} (now at {where})")
    body = LOOP % {"call": call, "warmup": args.warmup, "calls": args.calls, "batch": BATCH}
    try:
        result = side.js(body, timeout=args.timeout)
    except (RuntimeError, OSError) as e:
        raise Broken(f"{name}: the loop failed: {e}") from e
    return result


def run_concurrent(name, side, call, args):
    body = CONCURRENT_LOOP % {"call": call, "warmup": args.warmup, "calls": args.calls,
                              "in_flight": IN_FLIGHT}
    try:
        result = side.js(body, timeout=args.timeout)
    except (RuntimeError, OSError) as e:
        raise Broken(f"{name}: the concurrent loop failed: {e}") from e
    return result["calls"] / result["total"] * 1000


def process_tree(pid):
    """The process and its descendants (WebKit's web and network processes)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def messages_per_call(name, side, pid, call, args):
    """sendmsg calls of the whole process tree per call, counted by strace over
    MESSAGE_CALLS sequential calls; None without strace."""
    strace = shutil.which("strace")
    if strace is None:
        return None
    out = os.path.join(args.work, f"strace-{name}.txt")
    argv = [strace, "-f", "-c", "-e", "trace=sendmsg", "-o", out]
    for p in process_tree(pid):
        argv += ["-p", str(p)]
    tracer = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)  # strace attaches to every thread before the calls start
        body = LOOP % {"call": call, "warmup": 0, "calls": MESSAGE_CALLS, "batch": BATCH}
        side.js(body, timeout=args.timeout)
        time.sleep(0.5)
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=30)
    try:
        with open(out) as f:
            for line in f:
                fields = line.split()
                if fields and fields[-1] == "sendmsg":
                    return int(fields[3]) / MESSAGE_CALLS
    except (OSError, ValueError, IndexError):
        pass
    return None


def verdict(ok):
    return "within target" if ok else "over target"


def report(results, args, tick, concurrent, messages):
    def calls_per_s(rounds):
        return sum(len(r["batches"]) * BATCH for r in rounds) / sum(r["total"] for r in rounds) * 1000

    def per_call(rounds):
        return statistics.median(b for r in rounds for b in r["batches"]) / BATCH

    def rate_range(rounds):
        rates = [len(r["batches"]) * BATCH / r["total"] * 1000 for r in rounds]
        return f"{min(rates):.0f}..{max(rates):.0f}"

    prog, floor = results["program"], results["floor"]
    rate_p, rate_f = calls_per_s(prog), calls_per_s(floor)
    med_p, med_f = per_call(prog), per_call(floor)
    print()
    print(f"Bridge round trips: {args.rounds} rounds of {args.calls} sequential calls on each side "
          f"(after {args.warmup} warm-up calls), alternating.")
    print(f"program: window.__VELMOR_SHELL__.invoke('{COMMAND}') from velmor://app/index.html "
          "(e2e variant)")
    print("         (from a copy of its bundle without the backend, so that page stays)")
    print("floor:   the same fetch POST, answered by a bare custom-scheme echo handler (echo_webview)")
    print(f"Per call: the median over {BATCH}-call batches of the batch time / {BATCH}; "
          f"the page clock ticks every {tick:.3f} ms.")
    print()
    rows = [
        ("", "program", "floor", "ratio", "target", ""),
        ("calls/s", f"{rate_p:.0f}", f"{rate_f:.0f}", f"{rate_p / rate_f:.2f}",
         f">= {RATE_TARGET:.2f} x floor", verdict(rate_p >= RATE_TARGET * rate_f)),
        ("calls/s, min..max by round", rate_range(prog), rate_range(floor), "", "", ""),
        ("median per call (ms)", f"{med_p:.3f}", f"{med_f:.3f}", f"{med_p / med_f:.2f}",
         f"<= {LATENCY_TARGET:.2f} x floor", verdict(med_p <= LATENCY_TARGET * med_f)),
    ]
    conc_p = statistics.median(concurrent["program"])
    conc_f = statistics.median(concurrent["floor"])
    rows.append((f"calls/s, {IN_FLIGHT} in flight", f"{conc_p:.0f}", f"{conc_f:.0f}",
                 f"{conc_p / conc_f:.2f}", "", "for information"))
    if messages["program"] is not None and messages["floor"] is not None:
        rows.append(("IPC messages per call", f"{messages['program']:.1f}",
                     f"{messages['floor']:.1f}", f"{messages['program'] / messages['floor']:.2f}",
                     "", "for information"))
    else:
        rows.append(("IPC messages per call", "-", "-", "", "", "not counted (no strace)"))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        cells = [row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:5], widths[1:5])]
        print("  ".join(cells + [row[5]]).rstrip())
    print(f"{IN_FLIGHT} in flight: the median over the rounds of {args.calls} calls with "
          f"{IN_FLIGHT} under way at any time.")
    print(f"IPC messages: sendmsg calls of the whole process tree per call, counted by strace -f "
          f"over {MESSAGE_CALLS} sequential calls (they do not depend on the machine's speed).")
    sys.stdout.flush()


def executables(build_dir):
    bundle = os.path.join(build_dir, "variants", "e2e", BUNDLE)
    floor = os.path.join(build_dir, "bench", "echo_webview")
    for path in (os.path.join(bundle, "Contents", "MacOS", "velmor-desktop"), floor):
        if not os.access(path, os.X_OK):
            raise Broken(f"missing {path}: build the release preset first (scripts/build release)")
    return bundle, floor


def backendless_copy(bundle, root):
    """The bundle without its backend: with one, the embedded page moves on to
    the console as soon as the backend is ready."""
    copy = os.path.join(root, "program", BUNDLE)
    shutil.copytree(bundle, copy, ignore=lambda d, names: ["binaries"] if d.endswith("Resources") else [])
    return os.path.join(copy, "Contents", "MacOS", "velmor-desktop")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5, help="rounds on each side (default 5)")
    parser.add_argument("--calls", type=int, default=2000, help="timed calls per round (default 2000)")
    parser.add_argument("--warmup", type=int, default=200, help="untimed calls before each round")
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds a round may take")
    parser.add_argument("--build-dir", default=os.environ.get(
        "VELMOR_BUILD_DIR", os.path.join(ROOT, "build", "release")))
    args = parser.parse_args()
    if args.rounds < 1 or args.calls < BATCH or args.warmup < 0:
        parser.error(f"--rounds must be at least 1, --calls at least {BATCH}")
    args.calls -= args.calls % BATCH

    desktop = program = None
    try:
        bundle, floor_exe = executables(os.path.abspath(args.build_dir))
        desktop = Desktop()
        program = Program(desktop, exe=backendless_copy(bundle, desktop.root))
        floor = Floor(desktop, floor_exe)
        sides = {
            "program": (program, PROGRAM_CALL, "velmor://app/"),
            "floor": (floor, FLOOR_CALL, "floor://app/"),
        }
        for name, (side, _, prefix) in sides.items():
            wait_page(side, prefix)
        tick = floor.js(CLOCK_TICK)

        results = {"program": [], "floor": []}
        concurrent = {"program": [], "floor": []}
        order = list(sides)
        for i in range(args.rounds):
            for name in (order if i % 2 == 0 else reversed(order)):
                side, call, prefix = sides[name]
                r = run_round(name, side, call, prefix, args)
                expected_ok = isinstance(r["value"], str) if name == "program" else r["value"] == {}
                if not expected_ok:
                    raise Broken(f"{name}: unexpected answer {r['value']!r}")
                rate = len(r["batches"]) * BATCH / r["total"] * 1000
                print(f"  round {i + 1} {name:<8} {rate:6.0f} calls/s  "
                      f"median per call {statistics.median(r['batches']) / BATCH:.3f} ms", flush=True)
                results[name].append(r)
                concurrent[name].append(run_concurrent(name, side, call, args))
        args.work = desktop.root
        pids = {"program": program.proc.pid, "floor": floor.proc.pid}
        messages = {name: messages_per_call(name, sides[name][0], pids[name], sides[name][1], args)
                    for name in order}
        report(results, args, tick, concurrent, messages)
        return 0
    except Broken as e:
        print(f"bridge benchmark: {e}", file=sys.stderr)
        return 1
    finally:
        if program is not None:
            program.stop()
        if desktop is not None:
            desktop.close()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Bridge benchmark: round trips per second and per-call latency of a small
command called from the program's embedded page, beside the floor: the same
fetch POST answered at once by a bare custom-scheme echo handler in a bare
webview. Both run in one private X server and session bus, alternating. Beside
them: the throughput with several calls in flight, and the IPC messages each
call costs (counted with strace where it is installed).

    bench/bridge_bench.py [--starts N] [--rounds N] [--calls N] [--warmup N]
                          [--lead-in MS] [--self-check] [--one-cpu CPU]
                          [--build-dir DIR]

Both programs are started --starts times, one pair after the other. At each
start each side first makes --warmup untimed calls (the engine's JIT takes
several hundred calls to settle, the shell's invoke more than the floor's bare
fetch), then the rounds alternate, the side that ran last going first (an even
--rounds gives each side the first place equally often), each led in by
--lead-in ms of untimed calls. A round's rate is its calls over its whole time.
Each ratio comes from the pairs of rounds run one after the other: the
geometric mean of the median pair ratio when the program went first and the
median when the floor did, so neither one round slowed by other work on the
machine nor the head start of the side that just ran moves it. Two starts of
the same program differ by up to 15 %, which more rounds cannot remove: hence
several starts. --self-check puts a second floor in the program's place, to
show how far the ratios stray when both sides are the same. --one-cpu runs
every process on one CPU: no call then waits for a wake-up on another CPU,
which on a virtual machine costs more than the work itself, so the figures
are steady from start to start and show the CPU time a call costs; they are
printed for information, the targets being for the processes as they run.

Prints a table and exits 0 whatever the figures; it exits 1 only when it could
not measure."""

import argparse
import json
import math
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
BATCH = 200  # calls per timed batch: the page clock (1 ms in WebKit) is too coarse for one call
# Untimed calls before each round, for at least LEAD_IN calls and LEAD_IN_MS: a
# side that sat idle through the other's round takes about a second of calls to
# reach its pace again (with 500 calls, whichever side ran last was up to 45 % faster).
LEAD_IN = 500
LEAD_IN_MS = 1000
COMMAND = "app.version"

PROGRAM_CALL = f"() => window.__VELMOR_SHELL__.invoke({json.dumps(COMMAND)})"
# The request the shell object's invoke sends (as a fetch; the shell uses an
# XMLHttpRequest), aimed at the echo scheme.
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
const lead = performance.now();
for (let i = 0; i < %(warmup)d || performance.now() - lead < %(lead_ms)d; i++) value = await call();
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
const lead = performance.now();
for (let i = 0; i < %(warmup)d || performance.now() - lead < %(lead_ms)d; i++) value = await call();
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

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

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


def check_page(name, side, prefix):
    where = side.js("return location.href")
    if not where.startswith(prefix):
        raise Broken(f"{name}: the window left {prefix} (now at {where})")


def warm_up(name, side, call, prefix, args):
    """Untimed calls, sequential and then in flight, until the engine has
    compiled both loops."""
    check_page(name, side, prefix)
    bodies = (LOOP % {"call": call, "warmup": args.warmup, "lead_ms": 0, "calls": 0,
                      "batch": BATCH},
              CONCURRENT_LOOP % {"call": call, "warmup": 0, "lead_ms": 0, "calls": args.warmup,
                                 "in_flight": IN_FLIGHT})
    for body in bodies:
        try:
            side.js(body, timeout=args.timeout)
        except (RuntimeError, OSError) as e:
            raise Broken(f"{name}: the warm-up failed: {e}") from e


def round_rate(r):
    """Calls per second over the round's whole time."""
    return len(r["batches"]) * BATCH / r["total"] * 1000


def batch_median(r):
    """Milliseconds per call: the median batch over the batch size."""
    return statistics.median(r["batches"]) / BATCH


def run_round(name, side, call, prefix, args):
    check_page(name, side, prefix)
    body = LOOP % {"call": call, "warmup": LEAD_IN, "lead_ms": args.lead_in, "calls": args.calls,
                   "batch": BATCH}
    try:
        result = side.js(body, timeout=args.timeout)
    except (RuntimeError, OSError) as e:
        raise Broken(f"{name}: the loop failed: {e}") from e
    return result


def run_concurrent(name, side, call, args):
    # Right after the same side's sequential round: it is at its pace already.
    body = CONCURRENT_LOOP % {"call": call, "warmup": LEAD_IN, "lead_ms": 0,
                              "calls": args.calls,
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
        body = LOOP % {"call": call, "warmup": 0, "lead_ms": 0, "calls": MESSAGE_CALLS,
                       "batch": BATCH}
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


def report(results, args, tick, concurrent, messages):
    def rates(rounds):
        return [round_rate(r) for r in rounds]

    def overall(rounds):
        return sum(len(r["batches"]) * BATCH for r in rounds) / sum(r["total"] for r in rounds) * 1000

    def per_call(rounds):
        return statistics.median(b for r in rounds for b in r["batches"]) / BATCH

    def spread(values, digits=0):
        return f"{min(values):.{digits}f}..{max(values):.{digits}f}"

    def verdict(ok):
        if args.one_cpu is not None:
            return "for information (one CPU)"
        return "within target" if ok else "over target"

    prog, floor = results["program"], results["floor"]
    # Round i of each side ran right beside the other's, in the same start: the
    # ratio within such a pair is what the machine's changing load and a start's
    # placement disturb least. The side that goes first in a pair, having just
    # run, is faster (by up to a third on a quiet machine), so each ratio is the
    # geometric mean of two medians, over the pairs the program went first in and
    # over those the floor did; each order has half the pairs.
    rate_pairs = [round_rate(p) / round_rate(f) for p, f in zip(prog, floor)]
    call_pairs = [batch_median(p) / batch_median(f) for p, f in zip(prog, floor)]
    program_first = [p["first"] for p in prog]

    def by_order(pairs):
        medians = [statistics.median([r for r, first in zip(pairs, program_first) if first == want])
                   for want in (True, False)]
        return medians, math.sqrt(medians[0] * medians[1])

    rate_orders, rate_ratio = by_order(rate_pairs)
    call_orders, call_ratio = by_order(call_pairs)
    by_start = [statistics.median(rate_pairs[i:i + args.rounds])
                for i in range(0, len(rate_pairs), args.rounds)]
    print()
    print(f"Bridge round trips: {args.starts} starts of both programs, each with {args.rounds} "
          f"rounds of {args.calls} sequential calls on each side, alternating; after "
          f"{args.warmup} warm-up calls")
    print(f"on each side at each start and, before each round, at least {LEAD_IN} calls and "
          f"{args.lead_in} ms of them.")
    if args.one_cpu is not None:
        print(f"Every process on CPU {args.one_cpu} alone: the CPU time of a call, not the wake-ups' latency.")
    if args.self_check:
        print("program: a second floor (--self-check: the ratios show the method's own spread)")
    else:
        print(f"program: window.__VELMOR_SHELL__.invoke('{COMMAND}') from velmor://app/index.html "
              "(e2e variant)")
        print("         (from a copy of its bundle without the backend, so that page stays)")
    print("floor:   the same fetch POST, answered by a bare custom-scheme echo handler (echo_webview)")
    print("calls/s: a round's calls / its whole time, the median over the rounds; per call: a "
          f"round's median {BATCH}-call batch / {BATCH},")
    print(f"the median over all batches (the page clock ticks every {tick:.3f} ms). Each ratio "
          "comes from the pairs of rounds (the")
    print("program's round i and the floor's, run one after the other): the geometric mean of the "
          "median pair ratio over the")
    print("pairs the program went first in and the median over those the floor went first in.")
    print()
    rows = [
        ("", "program", "floor", "ratio", "target", ""),
        ("calls/s", f"{statistics.median(rates(prog)):.0f}",
         f"{statistics.median(rates(floor)):.0f}", f"{rate_ratio:.2f}",
         f">= {RATE_TARGET:.2f} x floor", verdict(rate_ratio >= RATE_TARGET)),
        ("calls/s, min..max by round", spread(rates(prog)), spread(rates(floor)),
         spread(rate_pairs, 2), "", "ratio: min..max by pair"),
        ("calls/s ratio, program first / floor first", "", "",
         f"{rate_orders[0]:.2f} / {rate_orders[1]:.2f}", "", "for information"),
        ("calls/s ratio by start", "", "", " ".join(f"{r:.2f}" for r in by_start), "",
         "for information"),
        ("calls/s, all rounds together", f"{overall(prog):.0f}", f"{overall(floor):.0f}",
         f"{overall(prog) / overall(floor):.2f}", "", "for information"),
        ("median per call (ms)", f"{per_call(prog):.3f}", f"{per_call(floor):.3f}",
         f"{call_ratio:.2f}", f"<= {LATENCY_TARGET:.2f} x floor",
         verdict(call_ratio <= LATENCY_TARGET)),
        ("per call ratio, program first / floor first", "", "",
         f"{call_orders[0]:.2f} / {call_orders[1]:.2f}", "", "for information"),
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


def start_sides(desktop, program_exe, floor_exe, args, first):
    """A fresh program and floor, the one named first started first. With
    --self-check the program's place is taken by a second floor."""
    made = {}
    for name in ([first] + [n for n in ("program", "floor") if n != first]):
        if name == "program" and not args.self_check:
            made[name] = (Program(desktop, exe=program_exe), PROGRAM_CALL, "velmor://app/")
        else:
            made[name] = (Floor(desktop, floor_exe), FLOOR_CALL, "floor://app/")
    return {name: made[name] for name in ("program", "floor")}


def expected_answer(name, value, args):
    if name == "program" and not args.self_check:
        return isinstance(value, str)
    return value == {}


def stop_all(sides):
    for side in sides:
        side.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--starts", type=int, default=10,
                        help="fresh starts of both programs, one after the other (default 10)")
    parser.add_argument("--rounds", type=int, default=6,
                        help="rounds on each side per start, an even number (default 6)")
    parser.add_argument("--calls", type=int, default=1000, help="timed calls per round (default 1000)")
    parser.add_argument("--warmup", type=int, default=3000,
                        help="untimed calls on each side at each start (default 3000)")
    parser.add_argument("--lead-in", type=int, default=LEAD_IN_MS,
                        help=f"ms of untimed calls before each round (default {LEAD_IN_MS})")
    parser.add_argument("--self-check", action="store_true",
                        help="a second floor in the program's place: the method's own spread")
    parser.add_argument("--one-cpu", type=int, metavar="CPU",
                        help="run the driver and every process it starts on this CPU alone")
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds a round may take")
    parser.add_argument("--build-dir", default=os.environ.get(
        "VELMOR_BUILD_DIR", os.path.join(ROOT, "build", "release")))
    args = parser.parse_args()
    if (args.starts < 1 or args.rounds < 2 or args.rounds % 2 or args.calls < BATCH
            or args.warmup < 0 or args.lead_in < 0):
        parser.error(f"--starts must be at least 1, --rounds even, --calls at least {BATCH}, "
                     "--warmup and --lead-in at least 0")
    args.calls -= args.calls % BATCH
    if args.one_cpu is not None:
        try:
            # Inherited by every process started from here on.
            os.sched_setaffinity(0, {args.one_cpu})
        except (OSError, ValueError) as e:
            parser.error(f"--one-cpu {args.one_cpu}: {e}")

    desktop = None
    running = []
    try:
        bundle, floor_exe = executables(os.path.abspath(args.build_dir))
        desktop = Desktop()
        program_exe = backendless_copy(bundle, desktop.root)
        results = {"program": [], "floor": []}
        concurrent = {"program": [], "floor": []}
        tick = messages = None
        for start in range(args.starts):
            # The side started first warms up first, so the other goes first in
            # the first pair of rounds: whichever side ran last always goes first,
            # and over an even number of rounds and starts each side does so as
            # often as the other.
            order = ["program", "floor"] if start % 2 == 0 else ["floor", "program"]
            sides = start_sides(desktop, program_exe, floor_exe, args, first=order[0])
            running = [side for side, _, _ in sides.values()]
            for name, (side, _, prefix) in sides.items():
                wait_page(side, prefix)
            if tick is None:
                tick = sides["floor"][0].js(CLOCK_TICK)
            for name in order:
                side, call, prefix = sides[name]
                warm_up(name, side, call, prefix, args)
            for i in range(args.rounds):
                pair = order[::-1] if i % 2 == 0 else order
                for name in pair:
                    side, call, prefix = sides[name]
                    r = run_round(name, side, call, prefix, args)
                    r["first"] = name == pair[0]
                    if not expected_answer(name, r["value"], args):
                        raise Broken(f"{name}: unexpected answer {r['value']!r}")
                    print(f"  start {start + 1} round {i + 1:>2} {name:<8} {round_rate(r):6.0f} "
                          f"calls/s  median per call {batch_median(r):.3f} ms", flush=True)
                    results[name].append(r)
                    concurrent[name].append(run_concurrent(name, side, call, args))
            if start == args.starts - 1:
                args.work = desktop.root
                messages = {name: messages_per_call(name, side, side.proc.pid, call, args)
                            for name, (side, call, _) in sides.items()}
            stop_all(running)
            running = []
        report(results, args, tick, concurrent, messages)
        return 0
    except Broken as e:
        print(f"bridge benchmark: {e}", file=sys.stderr)
        return 1
    finally:
        stop_all(running)
        if desktop is not None:
            desktop.close()


if __name__ == "__main__":
    sys.exit(main())

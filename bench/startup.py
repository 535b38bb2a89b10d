#!/usr/bin/python3
"""Startup benchmark: time to a mapped window with its page loaded, and idle
memory, of the program beside a bare GTK + WebKitGTK reference that shows the
same embedded page. Both run alternately in one private X server and session
bus, each start with a fresh home folder, and neither has a backend: the
reference's page gets a stand-in shell that answers as the program does then.

    bench/startup.py [--runs N] [--idle SECONDS] [--build-dir DIR] [--keep]
                     [--mappings N] [--compare DIR]

Prints a table and exits 0 whatever the figures; it exits 1 only when a run
could not be measured."""

import argparse
import array
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from Xlib import X, display as xdisplay

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUNDLE = "Velmor Desktop.app"
TARGET = 1.10  # the program may cost at most this times the reference
PAGE = os.sysconf("SC_PAGE_SIZE")


class Broken(Exception):
    """A run that could not be measured."""


# --- the private desktop -------------------------------------------------------


class Desktop:
    def __init__(self, root, compositing=False):
        self.root = root
        self.compositing = compositing
        self.procs = []
        self.logs = []
        self._start_x()
        self._start_bus()

    def _log(self, name):
        f = open(os.path.join(self.root, name), "wb")
        self.logs.append(f)
        return f

    def _start_x(self):
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=self._log("xvfb.log"))
        os.close(write_fd)
        self.procs.append(xvfb)
        number = b""
        with os.fdopen(read_fd, "rb") as f:
            while not number.endswith(b"\n"):
                chunk = f.read(1)
                if not chunk:
                    raise Broken("Xvfb did not start")
                number += chunk
        self.display = ":" + number.decode().strip()
        self.x = xdisplay.Display(self.display)
        self.x.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.x.sync()

    def _start_bus(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=self._log("dbus.log"),
                               env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        self.procs.append(bus)
        self.bus_address = bus.stdout.readline().decode().strip()
        bus.stdout.close()
        if not self.bus_address:
            raise Broken("dbus-daemon did not start")

    def env(self, run_dir):
        home = os.path.join(run_dir, "home")
        runtime_dir = os.path.join(run_dir, "runtime")
        os.makedirs(home)
        os.makedirs(runtime_dir, mode=0o700)
        return {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": runtime_dir,
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "LANG": "C.UTF-8",
            # Software GL under Xvfb renders blank without this.
            **({} if self.compositing else {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}),
        }

    def drain_x(self):
        while self.x.pending_events():
            self.x.next_event()

    def window_pid(self, window):
        try:
            prop = window.get_full_property(self.x.intern_atom("_NET_WM_PID"), X.AnyPropertyType)
            return prop.value[0] if prop else None
        except Exception:  # the window went away while we looked
            return None

    def close(self):
        self.x.close()
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for f in self.logs:
            f.close()


# --- processes and their memory --------------------------------------------------


def proc_table():
    """pid -> (ppid, sid, start time) of every process we can see."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        table[int(name)] = (int(fields[1]), int(fields[3]), int(fields[19]))
    return table


def family(pid):
    """The process, its descendants, and whatever else stayed in its session:
    WebKit's web and network processes (and their sandbox helpers) included."""
    table = proc_table()
    children = {}
    for p, (ppid, _, _) in table.items():
        children.setdefault(ppid, []).append(p)
    found, todo = set(), [pid]
    while todo:
        p = todo.pop()
        if p in found or p not in table:
            continue
        found.add(p)
        todo.extend(children.get(p, []))
    found.update(p for p, (_, sid, _) in table.items() if sid == pid)
    return {p: table[p][2] for p in found}


def memory_of(pid, main_pid):
    """(role, PSS kB, RSS kB) of one process, or None once it is gone."""
    try:
        name = "own process" if pid == main_pid else os.path.basename(os.readlink(f"/proc/{pid}/exe"))
        values = {}
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("Pss", "Rss"):
                    values[key] = int(rest.split()[0])
        return name, values["Pss"], values["Rss"]
    except (OSError, KeyError, ValueError):
        return None


PRESENT = 1 << 63
PFN = (1 << 55) - 1


def resident_pages(pid):
    """{page frame: mapping name} of the process's resident pages (the mapped file,
    or [heap], [stack], [anon]...), from /proc/PID/pagemap; {} when unreadable."""
    pages = {}
    try:
        ranges = []
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                first = line.split(None, 5)
                if len(first) >= 5 and "-" in first[0] and ":" not in first[0]:
                    start, end = (int(x, 16) for x in first[0].split("-"))
                    name = first[5].strip() if len(first) > 5 else "[anon]"
                    ranges.append([start, end, re.sub(r" \(deleted\)$", "", name), 0])
                elif line.startswith("Rss:") and ranges:
                    ranges[-1][3] = int(line.split()[1])
        with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
            for start, end, name, rss in ranges:
                if rss == 0 or name == "[vsyscall]":
                    continue
                pagemap.seek(start // PAGE * 8)
                entries = array.array("Q")
                entries.frombytes(pagemap.read((end - start) // PAGE * 8))
                for entry in entries:
                    if entry & PRESENT:
                        pages[entry & PFN] = name
    except OSError:
        return {}
    # Without the right to see frame numbers every page reads as frame 0.
    return {} if 0 in pages and len(pages) > 1 else pages


def own_pages(roles, exe):
    """The tree's resident pages, each counted once however many of its processes
    map it, shared among them: {role: {mapping name: kB}}, the executable's own
    mappings named "(executable)". Unlike PSS it does not move with whatever else
    runs on the machine."""
    mapped = {role: resident_pages(pid) for pid, role in roles.items()}
    for pages in mapped.values():
        for frame, name in pages.items():
            if name == exe:
                pages[frame] = "(executable)"
    count = {}
    for pages in mapped.values():
        for frame in pages:
            count[frame] = count.get(frame, 0) + 1
    shares = {}
    for role, pages in mapped.items():
        by_name = shares.setdefault(role, {})
        for frame, name in pages.items():
            by_name[name] = by_name.get(name, 0) + PAGE / 1024 / count[frame]
    return shares


def still_there(pid, start):
    table = proc_table()
    return pid in table and table[pid][2] == start


def stop(proc, members):
    """Ends the run's process group, then any member that left it, by pid."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        left = {p: s for p, s in members.items() if p != proc.pid and still_there(p, s)}
        if not left:
            return
        time.sleep(0.05)
    for p, s in left.items():
        if still_there(p, s):
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass


# --- one start ---------------------------------------------------------------------


def capture(desktop, proc, window, run_dir, out):
    """After the memory is read: the window's screenshot and the document the
    page shows, saved as out.png and out.html."""
    subprocess.run(["import", "-display", desktop.display, "-window", hex(window.id), out + ".png"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    dom = os.path.join(run_dir, "document.html")
    os.kill(proc.pid, signal.SIGUSR1)
    deadline = time.monotonic() + 10
    while not os.path.exists(dom):
        if time.monotonic() > deadline:
            raise Broken(f"no document from {proc.args[0]} after 10 s")
        time.sleep(0.05)
    shutil.copyfile(dom, out + ".html")


def measure(desktop, name, exe, run_dir, idle, timeout, extra_env, compare=None):
    os.makedirs(run_dir)
    env = desktop.env(run_dir)
    env.update(extra_env)
    if compare:
        env["VELMOR_BENCH_DOM"] = os.path.join(run_dir, "document.html")
    fifo = os.path.join(run_dir, "loaded")
    os.mkfifo(fifo, 0o600)
    env["VELMOR_BENCH_LOADED"] = fifo
    read_fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    keep_fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)  # no end of file between writers
    stderr = open(os.path.join(run_dir, "stderr.log"), "wb")
    desktop.drain_x()
    xfd = desktop.x.fileno()

    start = time.monotonic_ns()
    proc = subprocess.Popen([exe], env=env, cwd=run_dir, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=stderr, start_new_session=True)
    members = {}
    try:
        mapped = loaded = window = None
        pending = b""
        deadline = time.monotonic() + timeout
        while mapped is None or loaded is None:
            if proc.poll() is not None:
                raise Broken(f"{name} exited with status {proc.returncode} before it was ready "
                             f"(see {stderr.name})")
            if time.monotonic() > deadline:
                what = "a mapped window" if mapped is None else "the loaded page"
                raise Broken(f"{name}: no {what} after {timeout} s")
            queued = desktop.x.pending_events()
            if not queued:
                ready, _, _ = select.select([xfd, read_fd], [], [], 0.2)
                now = time.monotonic_ns()
                if read_fd in ready:
                    pending += os.read(read_fd, 256)
                    while b"\n" in pending:
                        line, pending = pending.split(b"\n", 1)
                        word, _, stamp = line.decode().partition(" ")
                        if word == "loaded" and loaded is None:
                            loaded = int(stamp)
                queued = desktop.x.pending_events()
            else:
                now = time.monotonic_ns()
            for _ in range(queued):
                event = desktop.x.next_event()
                if (mapped is None and event.type == X.MapNotify and not event.override
                        and desktop.window_pid(event.window) == proc.pid):
                    mapped = now
                    window = event.window
        ready_ns = max(mapped, loaded)

        time.sleep(max(0.0, idle - (time.monotonic_ns() - ready_ns) / 1e9))
        members = family(proc.pid)
        memory = {p: memory_of(p, proc.pid) for p in members}
        processes = [m for m in memory.values() if m is not None]
        shares = own_pages({p: m[0] for p, m in memory.items() if m is not None},
                           os.path.realpath(exe))
        if compare:
            capture(desktop, proc, window, run_dir, compare)
        return {
            "mapped": (mapped - start) / 1e6,
            "loaded": (loaded - start) / 1e6,
            "ready": (ready_ns - start) / 1e6,
            "pss": sum(m[1] for m in processes),
            "rss": sum(m[2] for m in processes),
            "processes": processes,
            "own": sum(sum(by_name.values()) for by_name in shares.values()),
            "mappings": shares,
        }
    finally:
        members = members or family(proc.pid)
        stop(proc, members)
        os.close(read_fd)
        os.close(keep_fd)
        stderr.close()


# --- the report -----------------------------------------------------------------------


def verdict(ratio):
    return "within target" if ratio <= TARGET else "over target"


def by_name(runs):
    """Median PSS (kB) per process role, summed over the processes of that role."""
    names = sorted({m[0] for r in runs for m in r["processes"]})
    return {n: statistics.median(sum(m[1] for m in r["processes"] if m[0] == n) for r in runs)
            for n in names}


def report(results, args, backend_note):
    prog, ref = results["program"], results["reference"]
    med = lambda runs, key: statistics.median(r[key] for r in runs)  # noqa: E731
    mib = lambda kb: kb / 1024  # noqa: E731

    ready_p, ready_r = med(prog, "ready"), med(ref, "ready")
    pss_p, pss_r = med(prog, "pss"), med(ref, "pss")
    print()
    print(f"Startup: {args.runs} starts of each, alternating; memory {args.idle:g} s after ready.")
    print("Ready = the later of the window's MapNotify and the page's load-finished, from process start.")
    print(f"Backend: {backend_note}")
    print(f"Webview settings: {args.webview or 'the defaults'}; "
          f"compositing {'on' if args.compositing else 'off (WEBKIT_DISABLE_COMPOSITING_MODE=1)'}")
    print()
    rows = [
        ("", "program", "reference", "ratio", "target", ""),
        ("ready, median (ms)", f"{ready_p:.0f}", f"{ready_r:.0f}", f"{ready_p / ready_r:.2f}",
         f"<= {TARGET:.2f}", verdict(ready_p / ready_r)),
        ("ready, min..max (ms)", f"{min(r['ready'] for r in prog):.0f}..{max(r['ready'] for r in prog):.0f}",
         f"{min(r['ready'] for r in ref):.0f}..{max(r['ready'] for r in ref):.0f}", "", "", ""),
        ("  mapped, median (ms)", f"{med(prog, 'mapped'):.0f}", f"{med(ref, 'mapped'):.0f}",
         f"{med(prog, 'mapped') / med(ref, 'mapped'):.2f}", "", ""),
        ("  loaded, median (ms)", f"{med(prog, 'loaded'):.0f}", f"{med(ref, 'loaded'):.0f}",
         f"{med(prog, 'loaded') / med(ref, 'loaded'):.2f}", "", ""),
        ("idle PSS, median (MiB)", f"{mib(pss_p):.1f}", f"{mib(pss_r):.1f}", f"{pss_p / pss_r:.2f}",
         f"<= {TARGET:.2f}", verdict(pss_p / pss_r)),
        ("idle RSS, median (MiB)", f"{mib(med(prog, 'rss')):.1f}", f"{mib(med(ref, 'rss')):.1f}",
         f"{med(prog, 'rss') / med(ref, 'rss'):.2f}", "", ""),
    ]
    names_p, names_r = by_name(prog), by_name(ref)
    for n in sorted(set(names_p) | set(names_r)):
        rows.append((f"  PSS, {n} (MiB)", f"{mib(names_p.get(n, 0)):.1f}",
                     f"{mib(names_r.get(n, 0)):.1f}", "", "", ""))
    own_p, own_r = med(prog, "own"), med(ref, "own")
    if own_r:
        rows.append(("idle own pages, median (MiB)", f"{mib(own_p):.1f}", f"{mib(own_r):.1f}",
                     f"{own_p / own_r:.2f}", f"<= {TARGET:.2f}", verdict(own_p / own_r)))
    else:
        rows.append(("idle own pages", "n/a", "n/a", "", "", "page frames need root"))
    roles = sorted({role for r in prog + ref for role in r["mappings"]})
    for n in roles:
        share = lambda runs: statistics.median(  # noqa: E731
            sum(r["mappings"].get(n, {}).values()) for r in runs)
        rows.append((f"  own pages, {n} (MiB)", f"{mib(share(prog)):.1f}",
                     f"{mib(share(ref)):.1f}", "", "", ""))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        cells = [row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:5], widths[1:5])]
        print("  ".join(cells + [row[5]]).rstrip())
    sys.stdout.flush()


def mapping_report(results, count):
    """Per process role, the mappings whose median share of the tree's own pages
    differs most between the two."""
    prog, ref = results["program"], results["reference"]
    roles = sorted({role for r in prog + ref for role in r["mappings"]})
    for role in roles:
        def medians(runs):
            names = {n for r in runs for n in r["mappings"].get(role, {})}
            return {n: statistics.median(r["mappings"].get(role, {}).get(n, 0) for r in runs)
                    for n in names}
        share_p, share_r = medians(prog), medians(ref)
        order = sorted(set(share_p) | set(share_r),
                       key=lambda n: -abs(share_p.get(n, 0) - share_r.get(n, 0)))
        print()
        print(f"{role}: the mappings whose share of the tree's own pages differs most (MiB)")
        print(f"  {'program':>8} {'reference':>9}  mapping")
        for n in order[:count]:
            print(f"  {share_p.get(n, 0) / 1024:8.2f} {share_r.get(n, 0) / 1024:9.2f}  {n[-80:]}")


def prepare(build_dir, root):
    """Copies both programs side by side; the program's bundle without its backend."""
    bundle = os.path.join(build_dir, "variants", "bench", BUNDLE)
    reference = os.path.join(build_dir, "bench", "minimal_webview")
    for path in (os.path.join(bundle, "Contents", "MacOS", "velmor-desktop"), reference):
        if not os.access(path, os.X_OK):
            raise Broken(f"missing {path}: build the release preset first (scripts/build release)")
    had_backend = os.path.isdir(os.path.join(bundle, "Contents", "Resources", "binaries"))
    copy = os.path.join(root, "program", BUNDLE)
    shutil.copytree(bundle, copy, ignore=lambda d, names: ["binaries"] if d.endswith("Resources") else [])
    os.makedirs(os.path.join(root, "reference"))
    shutil.copy2(reference, os.path.join(root, "reference", "minimal_webview"))
    note = ("absent (removed from a copy of the bundle)" if had_backend
            else "absent (the bundle has none)")
    # The reference's page is told the program's launch error for this copy.
    backend = os.path.join(copy, "Contents", "Resources", "binaries", "velmor-backend",
                           "velmor-backend")
    env = {"reference": {"VELMOR_BENCH_STARTUP_ERROR": f"backend executable not found at {backend}"}}
    return {
        "program": os.path.join(copy, "Contents", "MacOS", "velmor-desktop"),
        "reference": os.path.join(root, "reference", "minimal_webview"),
    }, env, note


def document(path):
    """The saved document without its transition declarations: the progress ring's
    durations become 0s when its second render comes within 100 ms of the first,
    which depends on how fast the page's first calls are answered."""
    with open(path) as f:
        return re.sub(r"transition: [^;]*;", "", f.read())


def same_page(folder, shots):
    """Whether every start showed the program's first screenshot and document."""
    first = shots["program"][0]
    print()
    print(f"Pages compared in {folder} (beside {os.path.basename(first)}.png and .html):")
    for name in ("program", "reference"):
        for shot in shots[name]:
            if shot == first:
                continue
            pixels = subprocess.run(["compare", "-metric", "AE", first + ".png", shot + ".png",
                                     "null:"], capture_output=True, text=True).stderr.strip()
            dom = "same document" if document(first + ".html") == document(shot + ".html") \
                else "another document"
            print(f"  {os.path.basename(shot):<14} {pixels} pixels differ, {dom}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=int(os.environ.get("VELMOR_BENCH_RUNS", "10")),
                        help="starts of each program (default: $VELMOR_BENCH_RUNS or 10)")
    parser.add_argument("--idle", type=float, default=3.0,
                        help="seconds after ready before memory is read (default 3)")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds a start may take")
    parser.add_argument("--build-dir", default=os.environ.get(
        "VELMOR_BUILD_DIR", os.path.join(ROOT, "build", "release")))
    parser.add_argument("--keep", action="store_true", help="keep the work folder (logs, homes)")
    parser.add_argument("--webview", default="",
                        help="settings for both webviews, to measure what they cost: "
                             "document-viewer, hw-never, hw-always (comma-separated)")
    parser.add_argument("--compositing", action="store_true",
                        help="leave WebKit's compositing on (under Xvfb it draws nothing)")
    parser.add_argument("--mappings", type=int, default=0, metavar="N",
                        help="print, per process, the N mappings whose share of the tree's own "
                             "pages differs most between the two")
    parser.add_argument("--compare", metavar="DIR",
                        help="after each start's memory is read, save its window's screenshot "
                             "and its document in DIR and compare them with the program's first")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    root = tempfile.mkdtemp(prefix="velmor-bench-startup-")
    desktop = None
    try:
        exes, envs, backend_note = prepare(os.path.abspath(args.build_dir), root)
        desktop = Desktop(root, compositing=args.compositing)
        results = {"program": [], "reference": []}
        shots = {"program": [], "reference": []}
        if args.compare:
            os.makedirs(args.compare, exist_ok=True)
        # One unrecorded start of each first: the page cache and font caches warm up.
        schedule = [("warm-up", n) for n in exes] + [
            (i, n) for i in range(args.runs) for n in (exes if i % 2 == 0 else reversed(exes))]
        for index, name in schedule:
            run_dir = os.path.join(root, f"{index}-{name}")
            extra = {"VELMOR_BENCH_WEBVIEW": args.webview, **envs.get(name, {})}
            shot = None
            if args.compare and index != "warm-up":
                shot = os.path.join(os.path.abspath(args.compare), f"{index}-{name}")
                shots[name].append(shot)
            r = measure(desktop, name, exes[name], run_dir, args.idle, args.timeout, extra, shot)
            print(f"  {index!s:>7} {name:<9}  mapped {r['mapped']:6.0f} ms  loaded {r['loaded']:6.0f} ms"
                  f"  ready {r['ready']:6.0f} ms  PSS {r['pss'] / 1024:6.1f} MiB"
                  f"  own {r['own'] / 1024:6.1f} MiB"
                  f"  ({len(r['processes'])} processes)", flush=True)
            if index != "warm-up":
                results[name].append(r)
        report(results, args, backend_note)
        if args.mappings:
            mapping_report(results, args.mappings)
        if args.compare:
            same_page(args.compare, shots)
        return 0
    except Broken as e:
        print(f"startup benchmark: {e}", file=sys.stderr)
        return 1
    finally:
        if desktop is not None:
            desktop.close()
        if args.keep:
            print(f"work folder kept: {root}", file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

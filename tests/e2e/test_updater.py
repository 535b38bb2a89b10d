"""The updater from the page through the real program: checks against a local
HTTPS server with an authority made at test time, the download with its progress
events, the installation over a bundle in a private folder, the refusals that
must leave that bundle exactly as it was, and the release tool that makes what
the server serves."""

import hashlib
import io
import json
import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest

from harness import BUILD, BUNDLE, DesktopTest, bundle_exe, wait_for
import update_server

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
KEY = os.path.join(HERE, "data", "updater-test.key")
RELEASE = os.path.join(ROOT, "scripts", "release")
VARIANT = os.path.join(BUILD, "variants", "updater")
BASE = f"https://{update_server.HOST}/desktop"
MANIFEST = "/desktop/latest.json"
KEYS = "`linux-x86_64-app, linux-x86_64`"
STAND_IN = os.path.join(ROOT, "dev", "backend", "velmor-backend")
CURRENT = os.environ.get("VELMOR_VERSION", "1.5.18")
# The next version: the test build's program with its version mark changed, a
# text of the same length.
NEXT = "1.5.19" if CURRENT == "1.5.18" else None
MARK = b"velmor-desktop-version:"
# Memory figures mean nothing under the sanitizer's allocator.
SANITIZED = "LSAN_OPTIONS" in os.environ
# The test build's limits (src/CMakeLists.txt).
MAX_DOWNLOAD = 157286400
MAX_UNPACKED = 268435456
EXE_IN_BUNDLE = os.path.join("Contents", "MacOS", "velmor-desktop")


def snapshot(folder):
    """Every entry below folder: kind, mode and content (or link target)."""
    tree = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                what = "link:" + os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what = hashlib.sha256(f.read()).hexdigest()
            else:
                what = "dir"
            tree[os.path.relpath(path, folder)] = (stat.S_IMODE(st.st_mode), what)
    return tree


def minisign_sign(data, comment, key=KEY):
    """The minisign tool's signature file for data, Base64 as a manifest holds it."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "archive")
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["minisign", "-S", "-q", "-s", key, "-m", path, "-t", comment],
                       check=True, stdin=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as f:
            import base64
            return base64.b64encode(f.read()).decode()


def as_version(exe, version):
    """Gives the program at exe the version mark of another version."""
    with open(exe, "rb") as f:
        data = f.read()
    old = MARK + CURRENT.encode() + b"\0"
    new = MARK + version.encode() + b"\0"
    assert len(old) == len(new) and data.count(old) == 1, "the version mark is not where it was"
    with open(exe, "wb") as f:
        f.write(data.replace(old, new))


def elf_sections(path):
    return subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True,
                          check=True).stdout


def tar_gz(entries):
    """entries: (name, kind, data-or-target, mode) with kind file, dir or symlink."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for name, kind, data, mode in entries:
            info = tarfile.TarInfo(name)
            info.mode = mode
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = data
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def restart_and_wait(test, exe):
    """process.restart: the same process runs the program at exe again, with a new backend."""
    pid = test.program.proc.pid
    launches = test.program.stdout().count("[backend] starting generation=1")
    # Called after this request has its answer: the restart takes the test link with it.
    test.program.js("setTimeout(() => window.__VELMOR_SHELL__.invoke('process.restart'), 100); "
                    "return null")
    wait_for(lambda: os.readlink(f"/proc/{pid}/exe") == exe
             and test.program.stdout().count("[backend] starting generation=1") > launches,
             timeout=120, what="the program started again from " + exe)
    test.assertIsNone(test.program.proc.poll())


class Updater(DesktopTest):
    def setUp(self):
        super().setUp()
        ca = update_server.ensure_ca(os.path.join(VARIANT, "test-ca"))
        work = os.path.join(self.desktop.root, "server")
        os.makedirs(work)
        self.server = update_server.UpdateServer(ca, work)
        self.addCleanup(self.server.close)
        # The installed program: a copy of the test build in a private folder.
        self.apps = os.path.join(self.desktop.root, "apps")
        os.makedirs(self.apps)
        self.bundle = os.path.join(self.apps, BUNDLE)
        shutil.copytree(os.path.join(VARIANT, BUNDLE), self.bundle, symlinks=True)
        self.exe = os.path.join(self.bundle, "Contents", "MacOS", "velmor-desktop")
        if self._testMethodName.startswith("test_release"):
            # Packed before the program starts: the program then waits on nothing but us.
            self.make_release()
        # A backend that never gets ready keeps the bootstrap page in the window.
        self.program = self.start(exe=self.exe, extra_env={"VELMOR_STANDIN_HANG": "1"})
        self.program.wait_window(timeout=60)
        self.program.wait_loaded(timeout=60)

    def serve_manifest(self, manifest, status=200):
        body = manifest if isinstance(manifest, bytes) else json.dumps(manifest).encode()
        self.server.routes[MANIFEST] = (status, {"Content-Type": "application/json"}, body)

    def serve_archive(self, name, data):
        self.server.routes[f"/desktop/{name}"] = (200, {"Content-Type": "application/gzip"}, data)
        return f"{BASE}/{name}"

    def call(self, name, args=None, timeout=120):
        body = (f"try {{ return {{ ok: await window.__VELMOR_SHELL__.invoke({json.dumps(name)}, "
                f"{json.dumps(args or {})}) }} }} catch (e) {{ return {{ error: e }} }}")
        return self.program.js(body, timeout=timeout)

    def check(self, **extra):
        return self.call("updater.check", {"proxy": self.server.proxy.url, **extra})

    def download(self, operation, args):
        """Calls a download operation with a Channel; (answer, events)."""
        answer = self.program.js(f"""
            const events = [];
            const channel = new window.__VELMOR_SHELL__.Channel();
            channel.onmessage = (m) => events.push(m);
            let answer;
            try {{
              answer = {{ ok: await window.__VELMOR_SHELL__.invoke({json.dumps(operation)},
                                                               {{ ...{json.dumps(args)}, onEvent: channel }}) }};
            }} catch (e) {{ answer = {{ error: e }}; }}
            window.__events = events;
            return answer""", timeout=180)
        # Channel messages and the answer travel apart: wait for the last event.
        if "ok" in answer:
            self.program.wait_page("return window.__events.length > 0 && "
                                   "window.__events[window.__events.length - 1].event === 'Finished'",
                                   timeout=60)
        return answer, self.program.js("return window.__events")

    def signed_release(self, version, archive, comment=None):
        url = self.serve_archive(f"velmor-desktop-{version}.tar.gz", archive)
        sig = minisign_sign(archive, comment or f"timestamp:1\tversion:{version}")
        return {"version": version, "platforms": {"linux-x86_64": {"url": url, "signature": sig}}}

    def test_check_answers_as_the_manifest_says(self):
        entry = {"url": f"{BASE}/a.tar.gz", "signature": "c2ln"}
        cases = [
            ("204", (204, b""), {"ok": None}),
            ("404", (404, b"{}"), {"error": "Could not fetch a valid release JSON from the remote"}),
            ("equal", {"version": "1.5.18", "platforms": {"linux-x86_64": entry}}, {"ok": None}),
            ("lower", {"version": "1.5.0", "platforms": {"linux-x86_64-app": entry}}, {"ok": None}),
            ("other system, not newer",
             {"version": "1.0.0", "platforms": {"darwin-aarch64": entry}},
             {"error": f"None of the fallback platforms {KEYS} were found in the response `platforms` object"}),
            ("other system, newer",
             {"version": "9.0.0", "platforms": {"darwin-aarch64-app": entry}},
             {"error": f"None of the fallback platforms {KEYS} were found in the response `platforms` object"}),
        ]
        for name, served, expected in cases:
            with self.subTest(name):
                if isinstance(served, tuple):
                    self.server.routes[MANIFEST] = (served[0], {}, served[1])
                else:
                    self.serve_manifest(served)
                self.assertEqual(self.check(), expected)

        self.serve_manifest({"version": "v1.6.0", "notes": "n", "pub_date": "2026-12-01T10:00:00Z",
                             "platforms": {"linux-x86_64": entry}, "extra": {"ignored": True}})
        found = self.check()["ok"]
        self.assertEqual((found["version"], found["currentVersion"], found["date"], found["body"]),
                         ("1.6.0", "1.5.18", "2026-12-01T10:00:00Z", "n"))
        self.assertEqual(found["rawJson"]["version"], "v1.6.0")
        self.assertIsInstance(found["rid"], int)
        path, headers = self.server.requests[-1]
        self.assertEqual((path, headers["accept"]), (MANIFEST, "application/json"))
        self.assertIn(f"{update_server.HOST}:443", self.server.proxy.targets)

        self.serve_manifest({"version": "1.6.0", "url": entry["url"], "signature": "c2ln"})
        self.assertEqual(self.check()["ok"]["version"], "1.6.0")
        self.serve_manifest({"version": "1.6.0", "pub_date": "yesterday", "platforms": {"linux-x86_64": entry}})
        self.assertIn("pub_date", self.check()["error"])
        self.assertEqual(self.check(headers=[["bad name", "x"]]), {"error": "invalid HTTP header name"})
        self.assertEqual(self.check(headers=[["x-a", "a\nb"]]), {"error": "failed to parse header value"})
        self.check(headers=[["Accept", "text/x-velmor"]])
        self.assertEqual(self.server.requests[-1][1]["accept"], "text/x-velmor")

    def make_release(self):
        """The new version, made with the release tool: this program again, with
        files of its own and their modes."""
        self.new = os.path.join(self.desktop.root, "new", BUNDLE)
        new = self.new
        shutil.copytree(os.path.join(VARIANT, BUNDLE), new, symlinks=True)
        as_version(os.path.join(new, EXE_IN_BUNDLE), NEXT)
        notes = os.path.join(new, "Contents", "Resources", "release-notes.txt")
        with open(notes, "w") as f:
            f.write(NEXT + "\n")
        os.chmod(notes, 0o640)
        tool = os.path.join(new, "Contents", "Resources", "tool.sh")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(tool, 0o750)
        out = os.path.join(self.desktop.root, "release")
        subprocess.run([RELEASE, "--bundle", new, "--version", NEXT, "--secret-key", KEY,
                        "--base-url", BASE, "--out", out, "--notes", "Faster.", "--development"],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True)
        name = f"velmor-desktop-{NEXT}-linux-x86_64.app.tar.gz"
        with open(os.path.join(out, name), "rb") as f:
            self.archive = f.read()
        self.serve_archive(name, self.archive)
        with open(os.path.join(out, "latest.json"), "rb") as f:
            self.serve_manifest(f.read())

    def test_release_downloads_with_progress_installs_and_restarts_into_it(self):
        archive, new = self.archive, self.new
        found = self.check()["ok"]
        self.assertEqual((found["version"], found["body"]), (NEXT, "Faster."))
        answer, events = self.download("updater.download", {"rid": found["rid"]})
        self.assertIn("ok", answer, answer)
        self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": len(archive)}})
        self.assertEqual(events[-1], {"event": "Finished"})
        progress = events[1:-1]
        self.assertTrue(progress and all(e["event"] == "Progress" for e in progress), events[:5])
        self.assertEqual(sum(e["data"]["chunkLength"] for e in progress), len(archive))
        self.assertEqual(self.server.requests[-1][1]["accept"], "application/octet-stream")

        self.assertEqual(self.call("updater.install", {"updateRid": found["rid"], "bytesRid": answer["ok"]}),
                         {"ok": None})
        installed, expected = snapshot(self.bundle), snapshot(new)
        # The program was packed without its debugging symbols, its version kept.
        self.assertEqual(installed.pop(EXE_IN_BUNDLE)[0], expected.pop(EXE_IN_BUNDLE)[0])
        self.assertEqual(installed, expected)
        exe = os.path.join(self.bundle, EXE_IN_BUNDLE)
        self.assertNotIn(".symtab", elf_sections(exe))
        self.assertIn(".symtab", elf_sections(os.path.join(new, EXE_IN_BUNDLE)))
        with open(exe, "rb") as f:
            self.assertIn(MARK + NEXT.encode() + b"\0", f.read())
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.bundle, "Contents", "Resources",
                                                           "tool.sh")).st_mode), 0o750)
        self.assertEqual(os.listdir(self.apps), [BUNDLE])
        # The bytes were released with the installation.
        again = self.call("updater.install", {"updateRid": found["rid"], "bytesRid": answer["ok"]})
        self.assertEqual(again, {"error": f"resource id {answer['ok']} is invalid"})

        # The restart: the same process runs the new executable at the bundle's path.
        restart_and_wait(self, self.exe)

    def test_refusals_leave_the_installed_bundle_as_it_was(self):
        good = tar_gz([(f"{BUNDLE}/Contents/MacOS/velmor-desktop", "file", b"new", 0o755)])
        evil_dir = os.path.join(self.desktop.root, "outside")
        cases = [
            ("changed after signing", "The signature verification failed"),
            ("another key", "The signature was created with a different key than the one provided"),
            ("signed for 1.6.1",
             "The update was signed for version 1.6.1 but the update endpoint announced version 1.6.0. "
             "The endpoint response may have been tampered with to force installing a different release."),
            ("dot-dot entry", "points outside the target directory"),
            ("absolute entry", "has an absolute path"),
            ("outside symlink", "symbolic link that points outside the target directory"),
        ]
        other = os.path.join(self.desktop.root, "other")
        os.makedirs(other)
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(other, "k.pub"),
                        "-s", os.path.join(other, "k.key")], check=True, capture_output=True)
        before = snapshot(self.bundle)
        for name, error in cases:
            with self.subTest(name):
                if name == "changed after signing":
                    release = self.signed_release("1.6.0", good)
                    tampered = bytearray(good)
                    tampered[len(tampered) // 2] ^= 0xFF
                    self.serve_archive("velmor-desktop-1.6.0.tar.gz", bytes(tampered))
                elif name == "another key":
                    release = self.signed_release("1.6.0", good)
                    release["platforms"]["linux-x86_64"]["signature"] = minisign_sign(
                        good, "version:1.6.0", key=os.path.join(other, "k.key"))
                elif name == "signed for 1.6.1":
                    release = self.signed_release("1.6.0", good, comment="timestamp:1\tversion:1.6.1")
                else:
                    entry = {
                        "dot-dot entry": (f"{BUNDLE}/../../outside/evil", "file", b"x", 0o644),
                        "absolute entry": (f"{evil_dir}/evil", "file", b"x", 0o644),
                        "outside symlink": (f"{BUNDLE}/Contents/link", "symlink", "../../../outside", 0o777),
                    }[name]
                    release = self.signed_release("1.6.0", tar_gz([
                        (f"{BUNDLE}/Contents/MacOS/velmor-desktop", "file", b"new", 0o755), entry]))
                self.serve_manifest(release)
                found = self.check()["ok"]
                answer, _events = self.download("updater.download_and_install", {"rid": found["rid"]})
                self.assertIn(error, answer.get("error", ""))
                self.assertEqual(snapshot(self.bundle), before)
                self.assertEqual(os.listdir(self.apps), [BUNDLE])
                self.assertFalse(os.path.exists(evil_dir))

        # A bundle that the package manager installed is never replaced, however good the update.
        marker = os.path.join(self.bundle, "Contents", "Resources", "package-manager")
        with open(marker, "w") as f:
            f.write("deb\n")
        before = snapshot(self.bundle)
        self.serve_manifest(self.signed_release("1.6.0", good))
        found = self.check()["ok"]
        answer, _events = self.download("updater.download_and_install", {"rid": found["rid"]})
        self.assertIn("package manager", answer.get("error", ""), answer)
        self.assertEqual(snapshot(self.bundle), before)
        self.assertEqual(os.listdir(self.apps), [BUNDLE])


class ReleaseTool(unittest.TestCase):
    def test_bad_input_is_a_clear_error_and_writes_nothing(self):
        with tempfile.TemporaryDirectory() as root:
            bundle = os.path.join(root, BUNDLE)
            os.makedirs(os.path.join(bundle, "Contents", "MacOS"))
            out = os.path.join(root, "out")
            cases = [
                ({"--bundle": os.path.join(root, "missing.app")}, "not an application bundle"),
                ({"--version": "v1.6"}, "not a semantic version"),
                ({"--base-url": "http://updates.velmor.test/desktop"}, "must be https"),
            ]
            for change, message in cases:
                with self.subTest(message):
                    args = {"--bundle": bundle, "--version": "1.6.0", "--secret-key": KEY,
                            "--base-url": BASE, "--out": out, **change}
                    result = subprocess.run([RELEASE, *sum(args.items(), ())], capture_output=True,
                                            text=True, stdin=subprocess.DEVNULL)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertFalse(os.path.exists(out))

    def test_a_bundle_that_is_not_the_release_is_refused_and_nothing_is_written(self):
        with tempfile.TemporaryDirectory() as root:
            bundle = os.path.join(root, BUNDLE)
            shutil.copytree(os.path.join(VARIANT, BUNDLE), bundle, symlinks=True)
            out = os.path.join(root, "out")
            base = [RELEASE, "--bundle", bundle, "--secret-key", KEY, "--base-url", BASE, "--out", out]
            backend = os.path.join(bundle, "Contents", "Resources", "binaries", "velmor-backend",
                                   "velmor-backend")
            cases = [
                # The test build carries the stand-in backend.
                (["--version", CURRENT], f"the bundle's backend {backend} is the stand-in backend"),
                (["--version", NEXT, "--development"],
                 f"the bundle's program is version {CURRENT}, not {NEXT}"),
                (["--version", CURRENT, "--backend", STAND_IN], "--backend goes with --build-dir"),
                (["--version", CURRENT, "--build-dir", BUILD], "give either --build-dir"),
            ]
            for extra, message in cases:
                with self.subTest(message):
                    result = subprocess.run([*base, *extra], capture_output=True, text=True,
                                            stdin=subprocess.DEVNULL)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertFalse(os.path.exists(out))
            # From a build, as scripts/package lays it out: its version is the build's.
            build = fake_build(root)
            result = subprocess.run(
                [RELEASE, "--build-dir", build, "--backend", STAND_IN, "--version", NEXT,
                 "--secret-key", KEY, "--base-url", BASE, "--out", out, "--development"],
                capture_output=True, text=True, stdin=subprocess.DEVNULL)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn(f"is version {CURRENT}, not {NEXT}", result.stderr)
            self.assertFalse(os.path.exists(out))
            result = subprocess.run(
                [RELEASE, "--build-dir", build, "--backend", STAND_IN, "--version", CURRENT,
                 "--secret-key", KEY, "--base-url", BASE, "--out", out],
                capture_output=True, text=True, stdin=subprocess.DEVNULL)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn("is the stand-in backend of dev/backend/", result.stderr)
            self.assertFalse(os.path.exists(out))


class StartupRefusal(DesktopTest):
    def test_a_malformed_update_key_is_a_fatal_startup_error(self):
        result = subprocess.run([bundle_exe("bad-key-updater")], env=self.desktop.env(),
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(
            result.stderr.decode(),
            "[Velmor Desktop] Fatal startup error: the configured updater public key is not a "
            "minisign public key: Invalid encoding in minisign data\n")
        self.assertIsNone(self.desktop.find_window())


def fake_build(root):
    """A build folder whose bundle is the test build's, for scripts/install and
    scripts/release; a sanitizer build passes for a release build, so that its
    program is the one tested."""
    build = os.path.join(root, "build")
    os.makedirs(build)
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        cache = f.read()
    for name in ("VELMOR_SANITIZE", "VELMOR_TSAN"):
        cache = re.sub(rf"^{name}:BOOL=.*$", f"{name}:BOOL=OFF", cache, flags=re.M)
    cache = re.sub(r"^CMAKE_BUILD_TYPE:STRING=.*$", "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo", cache,
                   flags=re.M)
    with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
        f.write(cache)
    os.symlink(os.path.join(VARIANT, BUNDLE), os.path.join(build, BUNDLE))
    return build


def memory_peak(pid):
    """The process's resident-set high-water mark, in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def zeros(total, chunk=1 << 20):
    def body():
        for _ in range(total // chunk):
            yield bytes(chunk)
    return body


class InstalledUpdate(DesktopTest):
    """The program installed per user with scripts/install, updated from the
    local server; every failure must leave the installed tree as it was."""

    def install(self, room=None):
        """room: the install folder is a file system of its own with that many
        bytes free after the install."""
        self.data = os.path.join(self.desktop.root, "data")
        self.root = os.path.join(self.data, "velmor-desktop")
        os.makedirs(self.root)
        if room is not None:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g", "tmpfs", self.root], check=True)
            self.addCleanup(subprocess.run, ["umount", "-l", self.root])
        env = {**os.environ, "HOME": self.desktop.home, "XDG_DATA_HOME": self.data}
        installed = subprocess.run(
            [os.path.join(ROOT, "scripts", "install"), "--user", "--backend", STAND_IN,
             "--development", "--build-dir", fake_build(self.desktop.root)],
            env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.bundle = os.path.join(self.root, BUNDLE)
        self.exe = os.path.join(self.bundle, EXE_IN_BUNDLE)
        if SANITIZED:
            # A stripped sanitizer build binds the web engine's libstdc++ calls to its own
            # checked copies and fails: it runs as it was built.
            shutil.copyfile(os.path.join(VARIANT, BUNDLE, EXE_IN_BUNDLE), self.exe)
        if room is not None:
            fs = os.statvfs(self.root)
            used = (fs.f_blocks - fs.f_bfree) * fs.f_frsize
            subprocess.run(["mount", "-o", f"remount,size={used + room}", self.root], check=True)
        self.listing = sorted(os.listdir(self.root))

        ca = update_server.ensure_ca(os.path.join(VARIANT, "test-ca"))
        work = os.path.join(self.desktop.root, "server")
        os.makedirs(work)
        self.server = update_server.UpdateServer(ca, work)
        self.addCleanup(self.server.close)

    def launch(self):
        """Started once the archives are made: the sanitizer build of the web engine
        fails on its own when left idle for long."""
        self.program = self.start(exe=self.exe, extra_env={"VELMOR_STANDIN_HANG": "1"})
        self.program.wait_window(timeout=60)
        self.program.wait_loaded(timeout=60)

    call = Updater.call
    download = Updater.download
    serve_archive = Updater.serve_archive
    serve_manifest = Updater.serve_manifest
    signed_release = Updater.signed_release

    def check(self):
        return self.call("updater.check", {"proxy": self.server.proxy.url})

    def new_release(self):
        """The next version as the release tool packs it."""
        new = os.path.join(self.desktop.root, "new", BUNDLE)
        shutil.rmtree(os.path.dirname(new), ignore_errors=True)
        shutil.copytree(self.bundle, new, symlinks=True)
        as_version(os.path.join(new, EXE_IN_BUNDLE), NEXT)
        out = os.path.join(self.desktop.root, "release")
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run([RELEASE, "--bundle", new, "--version", NEXT, "--secret-key", KEY,
                        "--base-url", BASE, "--out", out, "--development"],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True)
        name = f"velmor-desktop-{NEXT}-linux-x86_64.app.tar.gz"
        with open(os.path.join(out, name), "rb") as f:
            return f.read()

    @staticmethod
    def with_first(archive, first):
        """The archive's files after the given entries."""
        entries = list(first)
        with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
            for info in tar.getmembers():
                if info.isdir():
                    entries.append((info.name, "dir", None, info.mode))
                elif info.issym():
                    entries.append((info.name, "symlink", info.linkname, info.mode))
                else:
                    entries.append((info.name, "file", tar.extractfile(info).read(), info.mode))
        return tar_gz(entries)

    def update(self, release):
        self.serve_manifest(release)
        found = self.check()
        self.assertIn("ok", found, found)
        answer, _events = self.download("updater.download_and_install", {"rid": found["ok"]["rid"]})
        return answer

    def assert_refused_as_it_was(self, answer, error, before):
        self.assertIn(error, answer.get("error", ""), answer)
        self.assertEqual(snapshot(self.bundle), before)
        self.assertEqual(sorted(os.listdir(self.root)), self.listing)

    def test_a_disk_too_small_for_the_new_tree_fails_with_its_error_and_keeps_the_program(self):
        # Room for the download, not for the new tree.
        self.install(room=16 << 20)
        before = snapshot(self.bundle)
        release = self.new_release()
        big = (f"{BUNDLE}/Contents/Resources/big.bin", "file", bytes(50 << 20), 0o644)
        zeros_first = self.with_first(release, [big])
        # Incompressible data, cut short rather than refused before.
        noise = (f"{BUNDLE}/Contents/Resources/noise.bin", "file", os.urandom(12 << 20), 0o644)
        noise_first = self.with_first(release, [noise])
        self.launch()
        answer = self.update(self.signed_release(NEXT, zeros_first))
        self.assert_refused_as_it_was(answer, "No space left on device (os error 28)", before)
        answer = self.update(self.signed_release(NEXT, noise_first))
        self.assertIn("No space left on device", answer.get("error", ""), answer)
        self.assertEqual(snapshot(self.bundle), before)
        self.assertEqual(sorted(os.listdir(self.root)), self.listing)
        restart_and_wait(self, self.exe)

    def test_a_read_only_install_folder_is_a_clear_error_and_leaves_nothing(self):
        self.install(room=64 << 20)
        before = snapshot(self.bundle)
        archive = self.new_release()
        self.launch()
        release = self.signed_release(NEXT, archive)
        subprocess.run(["mount", "-o", "remount,ro", self.root], check=True)
        answer = self.update(release)
        # This machine has no privileged mover (pkexec); with one, it is asked instead.
        privileged = shutil.which("pkexec", path=self.desktop.env()["PATH"])
        error = ("Failed to move the new app into place" if privileged else
                 f"cannot write the install folder {self.root}: Read-only file system (os error 30)")
        self.assert_refused_as_it_was(answer, error, before)
        self.assertEqual([n for n in os.listdir(tempfile.gettempdir()) if n.startswith("runtime-update-")], [])

    def test_oversized_downloads_and_archives_are_refused_with_memory_flat(self):
        self.install()
        before = snapshot(self.bundle)
        bomb = (f"{BUNDLE}/Contents/Resources/zeros.bin", "file", bytes(MAX_UNPACKED + 1), 0o644)
        bomb_archive = self.with_first(self.new_release(), [bomb])
        self.launch()
        pid = self.program.proc.pid
        url = f"{BASE}/big.tar.gz"
        release = {"version": NEXT, "platforms": {"linux-x86_64": {"url": url, "signature": minisign_sign(b"x", "version:" + NEXT)}}}
        peak = memory_peak(pid)
        # 200 MB without a length: refused once the count passes the limit.
        self.server.routes["/desktop/big.tar.gz"] = (200, {}, zeros(200 << 20))
        answer = self.update(release)
        self.assert_refused_as_it_was(
            answer, f"the update archive is larger than the limit of {MAX_DOWNLOAD} bytes", before)
        growth = memory_peak(pid) - peak
        if not SANITIZED:
            self.assertLess(growth, 64 << 20, f"the program grew by {growth} bytes")
        # A length past the limit: refused before the body.
        self.server.routes["/desktop/big.tar.gz"] = (200, {"Content-Length": "4000000000"}, zeros(1 << 20))
        answer = self.update(release)
        self.assert_refused_as_it_was(
            answer, f"the update archive is larger than the limit of {MAX_DOWNLOAD} bytes", before)
        # Zeros that unpack past their limit.
        answer = self.update(self.signed_release(NEXT, bomb_archive))
        self.assert_refused_as_it_was(
            answer, f"the update archive unpacks to more than the limit of {MAX_UNPACKED} bytes", before)
        if not SANITIZED:
            self.assertLess(memory_peak(pid) - peak, 64 << 20)

    def test_links_out_a_missing_program_and_plain_http_are_refused(self):
        self.install()
        before = snapshot(self.bundle)
        chain = [(f"{BUNDLE}/l1", "symlink", ".", 0o777)]
        chain += [(f"{BUNDLE}/l{n}", "symlink", f"l{n - 1}/..", 0o777) for n in range(2, 7)]
        chain.append((f"{BUNDLE}/Contents/Resources/secret", "symlink", "../../l6/victim/secret.txt", 0o777))
        readme_only = tar_gz([(f"{BUNDLE}/README", "file", b"read me", 0o644)])
        no_run_bit = tar_gz([(f"{BUNDLE}/{EXE_IN_BUNDLE}", "file", b"#!/bin/sh\n", 0o644)])
        good = self.new_release()
        chain_out = self.with_first(good, chain)
        self.launch()
        http_url = f"http://{update_server.HOST}/desktop/velmor-desktop-{NEXT}.tar.gz"
        self.server.routes["/desktop/moved.tar.gz"] = (302, {"Location": http_url}, b"")

        def elsewhere(url):
            release = self.signed_release(NEXT, good)
            release["platforms"]["linux-x86_64"]["url"] = url
            return release

        # Each release is served when its case runs: they share the archive's address.
        cases = [
            ("a link chain out", lambda: self.signed_release(NEXT, chain_out),
             "entry `Contents/Resources/secret` is a symbolic link that points outside"),
            ("no program", lambda: self.signed_release(NEXT, readme_only),
             "the update holds no program that can run here: "),
            ("not a program", lambda: self.signed_release(NEXT, no_run_bit), "is not executable"),
            ("http", lambda: elsewhere(http_url),
             f"the update archive must be downloaded over https: `{http_url}`"),
            ("redirect to http", lambda: elsewhere(f"{BASE}/moved.tar.gz"),
             f"the update archive must be downloaded over https: redirected to `{http_url}`"),
        ]
        for name, release, error in cases:
            with self.subTest(name):
                self.assert_refused_as_it_was(self.update(release()), error, before)
        restart_and_wait(self, self.exe)

    def test_a_kill_during_unpacking_leaves_a_program_that_starts_and_updates(self):
        self.install()
        before = snapshot(self.bundle)
        # Enough to unpack for a while; within the unpacked limit.
        slow = (f"{BUNDLE}/Contents/Resources/slow.bin", "file", bytes(200 << 20), 0o644)
        release = self.new_release()
        slow_archive = self.with_first(release, [slow])
        self.launch()
        self.serve_manifest(self.signed_release(NEXT, slow_archive))
        found = self.check()["ok"]
        self.program.js(f"""
            window.__VELMOR_SHELL__.invoke("updater.download_and_install",
              {{ rid: {found["rid"]}, onEvent: new window.__VELMOR_SHELL__.Channel() }}).catch(() => {{}});
            return null""")
        unpacking = wait_for(lambda: [n for n in os.listdir(self.root) if n.startswith(f".{BUNDLE}.new-")],
                             timeout=120, interval=0.005, what="the unpacking")
        os.killpg(self.program.proc.pid, 9)
        self.program.proc.wait()
        self.assertEqual(snapshot(self.bundle), before)
        self.assertTrue(set(unpacking) <= set(os.listdir(self.root)), "killed after the unpacking")
        # The next start works; the next update works and takes the leftover with it.
        self.launch()
        answer = self.update(self.signed_release(NEXT, release))
        self.assertEqual(answer, {"ok": None})
        self.assertEqual(sorted(os.listdir(self.root)), self.listing)
        with open(self.exe, "rb") as f:
            self.assertIn(MARK + NEXT.encode() + b"\0", f.read())


if __name__ == "__main__":
    unittest.main()

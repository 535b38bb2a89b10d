"""The engine's web process in its bubblewrap sandbox: namespaces of its own and
a seccomp filter, for the user who runs the tests (root in CI) and for a normal
user; where the sandbox cannot start, the program says so once and runs
without it."""

import os
import shutil
import subprocess
import tempfile

from harness import BUNDLE, DesktopTest, bundle_exe, read_text, wait_for

CONSOLE = "return location.pathname === '/console' && document.readyState === 'complete'"
NAMESPACES = ("mnt", "net", "pid", "uts")
UNPRIVILEGED = 65534  # nobody
NOTE = "[runtime::sandbox][INFO] [sandbox] web content runs without its sandbox: "


def children(pid):
    """Every process below pid."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parents.setdefault(int(fields[1]), []).append(int(name))
        except (OSError, IndexError):
            continue  # gone while we looked
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def web_processes(pid):
    """The WebKitWebProcess processes the program started (not their bwrap)."""
    found = []
    for child in children(pid):
        argv0 = read_text(f"/proc/{child}/cmdline").split("\0")[0]
        if argv0.endswith("/WebKitWebProcess"):
            found.append(child)
    return found


def namespace(pid, name):
    return os.readlink(f"/proc/{pid}/ns/{name}")


def seccomp(pid):
    for line in read_text(f"/proc/{pid}/status").splitlines():
        if line.startswith("Seccomp:"):
            return int(line.split()[1])
    return None


class Sandbox(DesktopTest):
    def start_console(self, **kwargs):
        program = self.start(variant="e2e", **kwargs)
        program.wait_window(60)
        program.wait_page(CONSOLE, 90)
        return program

    def program_log(self, home):
        return read_text(os.path.join(home, ".local", "state", "app.velmor.desktop", "logs",
                                      "velmor-desktop.log"))

    def assert_confined(self, program, secret, privileged):
        # WebKit takes a machine with this file for a Flatpak sandbox and uses no bubblewrap.
        self.assertFalse(os.path.exists("/.flatpak-info"),
                         "/.flatpak-info exists: WebKit will not start bubblewrap on this machine")
        processes = wait_for(lambda: web_processes(program.proc.pid), 30, what="the web process")
        names = NAMESPACES if privileged else NAMESPACES + ("user",)
        for web in processes:
            for name in names:
                with self.subTest(process=web, namespace=name):
                    self.assertNotEqual(namespace(web, name), namespace(program.proc.pid, name))
            # Mode 2: a seccomp filter is in place.
            self.assertEqual(seccomp(web), 2)
            # The user's home holds nothing for pages: the sandbox does not show it.
            self.assertTrue(os.path.exists(secret))
            self.assertFalse(os.path.exists(f"/proc/{web}/root{secret}"))

    def test_the_web_process_runs_in_namespaces_of_its_own(self):
        secret = os.path.join(self.desktop.home, "secret.txt")
        with open(secret, "w") as f:
            f.write("not for pages\n")
        program = self.start_console()
        self.assert_confined(program, secret, privileged=os.geteuid() == 0)
        self.assertNotIn(NOTE, self.program_log(self.desktop.home))
        # The console in the sandbox still keeps what it stores.
        self.assertEqual(program.js("localStorage.setItem('k', 'v'); return localStorage.getItem('k')"), "v")

    def test_a_normal_user_gets_the_sandbox_too(self):
        if os.geteuid() != 0:
            self.skipTest("becoming another user needs root; the test above ran as a normal user")
        # The user's own folders, which root's desktop cannot offer: home, runtime folder, bus.
        base = tempfile.mkdtemp(prefix="velmor-e2e-user-")
        self.addCleanup(shutil.rmtree, base, True)
        os.chmod(base, 0o755)
        home, runtime = os.path.join(base, "home"), os.path.join(base, "run")
        for folder in (home, runtime):
            os.mkdir(folder, 0o700)
            os.chown(folder, UNPRIVILEGED, UNPRIVILEGED)
        become = ["setpriv", f"--reuid={UNPRIVILEGED}", f"--regid={UNPRIVILEGED}", "--clear-groups"]
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
        }
        bus = subprocess.Popen([*become, "dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env={**self.desktop.env(), **env})
        self.desktop.procs.append(bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        bus.stdout.close()
        env["RUNTIME_TESTKIT_SOCKET"] = os.path.join(runtime, "control.sock")
        secret = os.path.join(home, "secret.txt")
        with open(secret, "w") as f:
            f.write("not for pages\n")
        os.chown(secret, UNPRIVILEGED, UNPRIVILEGED)
        # A copy of the bundle the user can reach, wherever the build lies.
        bundle = os.path.join(base, BUNDLE)
        shutil.copytree(os.path.dirname(os.path.dirname(os.path.dirname(bundle_exe("e2e")))),
                        bundle, symlinks=True)
        exe = os.path.join(bundle, "Contents", "MacOS", "velmor-desktop")
        program = self.start(variant="e2e", argv=[*become, exe], extra_env=env)
        program.control = env["RUNTIME_TESTKIT_SOCKET"]
        program.wait_window(60)
        program.wait_page(CONSOLE, 90)
        self.assertEqual(os.stat(f"/proc/{program.proc.pid}").st_uid, UNPRIVILEGED)
        self.assert_confined(program, secret, privileged=False)
        self.assertNotIn(NOTE, self.program_log(home))

    def start_without_bubblewrap(self, stand_in):
        """The program where /usr/bin/bwrap is stand_in, in a mount namespace of its own."""
        if os.geteuid() != 0:
            self.skipTest("hiding bubblewrap needs a mount namespace of root's")
        script = f'mount --bind {stand_in} /usr/bin/bwrap && exec "$0"'
        return self.start_console(argv=["unshare", "--mount", "--propagation", "private",
                                        "sh", "-c", script, bundle_exe("e2e")])

    def assert_unconfined_once_noted(self, program, reason):
        home = self.desktop.home
        log = wait_for(lambda: NOTE in self.program_log(home) and self.program_log(home),
                       30, what="the note")
        self.assertEqual(log.count(NOTE), 1, log)
        self.assertIn(NOTE + reason, log)
        # Unconfined, and alive: the page answers.
        for web in web_processes(program.proc.pid):
            self.assertEqual(namespace(web, "pid"), namespace(program.proc.pid, "pid"))
        self.assertEqual(program.js("return 6 * 7"), 42)

    def test_where_namespaces_are_refused_it_says_so_once_and_runs_without(self):
        # bubblewrap that fails, as it does where user namespaces are refused
        program = self.start_without_bubblewrap("/bin/false")
        self.assert_unconfined_once_noted(program, "/usr/bin/bwrap exited with status 1\n")

    def test_without_bubblewrap_it_says_so_once_and_runs_without(self):
        program = self.start_without_bubblewrap("/dev/null")
        self.assert_unconfined_once_noted(program, "/usr/bin/bwrap: permission denied")

    def test_where_the_session_bus_lies_in_the_root_folder_it_says_so_and_runs_without(self):
        # No bus answers there, which the tray's libraries say.
        self.allow_platform_warnings(r"Unable to get (the )?session bus")
        # The engine's D-Bus proxy sandbox would bind "/" and make a file there.
        socket_path = f"/velmor-e2e-no-bus-{os.getpid()}"
        program = self.start_console(extra_env={"DBUS_SESSION_BUS_ADDRESS": f"unix:path={socket_path}"})
        self.assert_unconfined_once_noted(
            program, f"the session bus socket {socket_path} lies in /\n")
        self.assertFalse(os.path.exists("/.flatpak-info"))


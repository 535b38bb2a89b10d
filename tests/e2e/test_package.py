"""The Debian package and the per-user install as a user's system sees them: the
files and control fields, the desktop validators and lintian, and the program
started the way a launcher starts it, grouped under its desktop entry."""

import gzip
import os
import re
import shutil
import stat
import struct
import subprocess
import tempfile

import gi

gi.require_version("GLib", "2.0")
from gi.repository import GLib  # noqa: E402

from harness import BUILD, DesktopTest, read_text, wait_for  # noqa: E402
from sni_host import QUIT, SniHost  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
STAND_IN = os.path.join(ROOT, "dev", "backend", "velmor-backend")
# Written by the first test, read by the others (a ctest fixture).
PACKAGE_OUT = os.path.join(BUILD, "package-test")

IDENTIFIER = "app.velmor.desktop"
ENTRY = f"{IDENTIFIER}.desktop"
BUNDLE = "opt/velmor-desktop/Velmor Desktop.app"
EXE = f"{BUNDLE}/Contents/MacOS/velmor-desktop"
BACKEND = f"{BUNDLE}/Contents/Resources/binaries/velmor-backend/velmor-backend"
MARKER = f"{BUNDLE}/Contents/Resources/package-manager"
# hicolor folder -> the icon's pixel size there.
ICON_SIZES = {"16x16": 16, "32x32": 32, "64x64": 64, "128x128": 128, "256x256": 256,
              "512x512": 512, "512x512@2": 1024}
# Debian 12's desktop-file-validate predates version 1.5 of the desktop entry
# format, which brought SingleMainWindow; these two complaints say only that.
OLD_VALIDATOR = {
    'value "1.5" for key "Version" in group "Desktop Entry" is not a known version',
    'file contains key "SingleMainWindow" in group "Desktop Entry", '
    'but keys extending the format should start with "X-"',
}


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(\S+ VERSION (\S+)", f.read()).group(1)


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def the_deb():
    debs = [n for n in os.listdir(PACKAGE_OUT) if n.endswith(".deb")] if os.path.isdir(PACKAGE_OUT) else []
    assert len(debs) == 1, f"the package test's fixture left {debs} in {PACKAGE_OUT}"
    return os.path.join(PACKAGE_OUT, debs[0])


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def read_entry(path):
    """The desktop entry's keys, read as GLib's launchers read them."""
    keyfile = GLib.KeyFile()
    keyfile.load_from_file(path, GLib.KeyFileFlags.NONE)
    group = "Desktop Entry"
    return {key: keyfile.get_string(group, key) for key in keyfile.get_keys(group)[0]}


def exec_argv(entry):
    """The command a launcher runs for the entry (it has no field codes)."""
    value = entry["Exec"]
    assert not re.search(r"%[^%]", value), value
    return GLib.shell_parse_argv(value.replace("%%", "%"))[1]


def tree(top):
    """Every path under top, folders included, relative to it."""
    found = set()
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            found.add(os.path.relpath(os.path.join(dirpath, name), top))
    return found


class Validators:
    def assert_entry_valid(self, path):
        result = run(["desktop-file-validate", path])
        complaints = []
        for line in (result.stdout + result.stderr).splitlines():
            found = re.search(r": (?:error|warning|hint): (.*)$", line)
            if line.strip() and not (found and found.group(1) in OLD_VALIDATOR):
                complaints.append(line)
        self.assertEqual(complaints, [], result.stdout)

    def assert_metainfo_valid(self, path):
        result = run(["appstreamcli", "validate", "--no-net", "--pedantic", "--no-color", path])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def start_from_entry(self, entry, extra_env, wrap=()):
        """Starts the program with the entry's command, waits for its window and
        its tray item, and checks that the window groups with the entry."""
        program = self.start(argv=[*wrap, *exec_argv(entry)], extra_env=extra_env)
        window = program.wait_window(timeout=60)
        self.assertEqual(window.get_wm_class()[1], entry["StartupWMClass"])
        app_id = window.get_full_property(self.desktop.x.intern_atom("_GTK_APPLICATION_ID"), 0)
        self.assertEqual(app_id.value.decode() + ".desktop", ENTRY)
        item = self.host.wait_item(60, program=program)
        return program, item

    def quit_from_tray(self, program, item):
        item.click(*QUIT)
        self.assertEqual(program.proc.wait(60), 0, program.stderr())


class DebPackage(DesktopTest, Validators):
    def test_the_stand_in_is_refused_and_the_deb_is_written(self):
        shutil.rmtree(PACKAGE_OUT, ignore_errors=True)
        scratch = tempfile.mkdtemp(prefix="velmor-package-")
        self.addCleanup(shutil.rmtree, scratch)
        # Under another name it is still the stand-in.
        renamed = os.path.join(scratch, "backend")
        shutil.copy2(STAND_IN, renamed)
        package = [os.path.join(ROOT, "scripts", "package"), "deb", "--build-dir", BUILD,
                   "--out", PACKAGE_OUT]
        refused = run([*package, "--backend", renamed])
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertIn("stand-in backend", refused.stderr)
        self.assertFalse(os.path.exists(PACKAGE_OUT) and os.listdir(PACKAGE_OUT))

        built = run([*package, "--backend", renamed, "--development"])
        self.assertEqual(built.returncode, 0, built.stderr)
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        deb = os.path.join(PACKAGE_OUT, f"velmor-desktop_{project_version()}_{arch}.deb")
        self.assertEqual(built.stdout.splitlines()[-1], deb)
        self.assertEqual(the_deb(), deb)

    def unpack(self):
        deb = the_deb()
        root = tempfile.mkdtemp(prefix="velmor-deb-root-")
        self.addCleanup(shutil.rmtree, root)
        result = run(["dpkg-deb", "-x", deb, root])
        self.assertEqual(result.returncode, 0, result.stderr)
        return deb, root

    def test_files_and_control_fields(self):
        deb, root = self.unpack()
        files = tree(root)
        self.assertEqual({p.split("/")[0] for p in files}, {"opt", "usr"})
        for path in (EXE, BACKEND):
            mode = os.stat(os.path.join(root, path)).st_mode
            self.assertTrue(stat.S_ISREG(mode) and mode & 0o777 == 0o755, f"{path}: {oct(mode)}")
        with open(os.path.join(root, BACKEND), "rb") as got, open(STAND_IN, "rb") as want:
            self.assertEqual(got.read(), want.read(), "the package holds another backend")
        with open(os.path.join(root, MARKER)) as f:
            self.assertEqual(f.read(), "deb\n")
        command = os.path.join(root, "usr/bin/velmor-desktop")
        self.assertEqual(os.readlink(command), "/" + EXE)
        for folder, size in ICON_SIZES.items():
            icon = os.path.join(root, f"usr/share/icons/hicolor/{folder}/apps/{IDENTIFIER}.png")
            self.assertEqual(png_size(icon), (size, size), folder)
        self.assertIn(f"usr/share/icons/hicolor/scalable/apps/{IDENTIFIER}.svg", files)
        for path in ("usr/share/doc/velmor-desktop/copyright", "usr/share/man/man1/velmor-desktop.1.gz",
                     f"usr/share/metainfo/{IDENTIFIER}.metainfo.xml"):
            self.assertIn(path, files)
        with gzip.open(os.path.join(root, "usr/share/doc/velmor-desktop/changelog.gz"), "rt") as f:
            self.assertTrue(f.readline().startswith(f"velmor-desktop ({project_version()}) "))

        entry = read_entry(os.path.join(root, "usr/share/applications", ENTRY))
        self.assertEqual(entry["Name"], "Velmor Desktop")
        self.assertEqual(exec_argv(entry), ["velmor-desktop"])
        self.assertEqual(entry["Icon"], IDENTIFIER)
        self.assertEqual(entry["StartupWMClass"], IDENTIFIER)
        self.assertEqual((entry["StartupNotify"], entry["SingleMainWindow"]), ("true", "true"))

        fields = {}
        for line in run(["dpkg-deb", "-f", deb]).stdout.splitlines():
            if not line.startswith(" "):
                key, _, value = line.partition(": ")
                fields[key] = value
        self.assertEqual(fields["Package"], "velmor-desktop")
        self.assertEqual(fields["Version"], project_version())
        self.assertEqual(fields["Architecture"], run(["dpkg", "--print-architecture"]).stdout.strip())
        depends = {d.split()[0] for d in fields["Depends"].split(", ")}
        self.assertLessEqual({"xdg-utils", "bubblewrap", "xdg-dbus-proxy", "python3"}, depends,
                             fields["Depends"])
        self.assertLessEqual(self.packages_of_libraries(os.path.join(root, EXE)), depends,
                             fields["Depends"])
        control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", deb], capture_output=True).stdout
        listing = subprocess.run(["tar", "-t"], input=control, capture_output=True).stdout.decode()
        self.assertEqual(sorted(listing.split()), ["./", "./control", "./md5sums"])

    def packages_of_libraries(self, exe):
        """The packages that hold the libraries the executable is linked with,
        as the dynamic loader finds them, and those it opens on first use, as
        the build lists them."""
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", run(["readelf", "-d", exe]).stdout)
        self.assertIn("libwebkit2gtk-4.1.so.0", needed)
        found = {}
        for line in run(["ldd", exe]).stdout.splitlines():
            words = line.split()
            if len(words) >= 3 and words[1] == "=>":
                found[words[0]] = words[2]
            elif words and words[0].startswith("/"):
                found[os.path.basename(words[0])] = words[0]
        paths = {}
        for soname in needed:
            self.assertIn(soname, found)
            paths[soname] = found[soname]
        # dpkg-shlibdeps sees only the NEEDED entries; these come from the build's list.
        with open(os.path.join(BUILD, "on_demand_libraries.txt")) as f:
            on_demand = dict(line.split(" ", 1) for line in f.read().splitlines())
        self.assertEqual({soname.split(".so")[0] for soname in on_demand},
                         {"libcurl", "libsodium", "libarchive"})
        self.assertFalse(set(on_demand) & set(needed), needed)
        paths.update(on_demand)
        packages = set()
        for soname, path in paths.items():
            # dpkg knows a file by the path its package ships, which the
            # merged /usr may alias.
            for candidate in (path, os.path.realpath(path), os.path.realpath(path).removeprefix("/usr")):
                owner = run(["dpkg", "-S", candidate])
                if owner.returncode == 0:
                    break
            self.assertEqual(owner.returncode, 0, f"{soname}: {owner.stderr}")
            packages.add(owner.stdout.split(":")[0].split(",")[0])
        return packages

    def test_desktop_entry_and_metadata_validate(self):
        _deb, root = self.unpack()
        self.assert_entry_valid(os.path.join(root, "usr/share/applications", ENTRY))
        metainfo = os.path.join(root, f"usr/share/metainfo/{IDENTIFIER}.metainfo.xml")
        self.assert_metainfo_valid(metainfo)
        with open(metainfo) as f:
            releases = re.findall(r'<release version="([^"]+)"', f.read())
        self.assertEqual(releases[0], project_version())

    def test_lintian_reports_no_error_or_warning(self):
        result = run(["lintian", "--display-info", "--pedantic", "--show-overrides", the_deb()])
        print(result.stdout)
        tags = [line for line in result.stdout.splitlines() if re.match(r"^[A-Z]: ", line)]
        self.assertEqual([t for t in tags if t[0] in "EW"], [], result.stdout + result.stderr)
        overridden = {t.split()[2] for t in tags if t.startswith("O: ")}
        self.assertEqual(overridden, {"dir-or-file-in-opt"})

    def test_the_installed_command_opens_a_window_of_its_entry_and_quits_zero(self):
        _deb, root = self.unpack()
        self.host = SniHost(self.desktop.bus_address)
        self.addCleanup(self.host.close)
        entry = read_entry(os.path.join(root, "usr/share/applications", ENTRY))
        # In a mount namespace of its own the unpacked /opt stands where the
        # package puts it, so the command finds its bundle as installed.
        wrap = ["unshare", "--mount", "--propagation", "private", "--",
                "sh", "-c", 'mount --bind "$0/opt" /opt && exec "$@"', root]
        pid_file = os.path.join(self.desktop.root, "backend.pid")
        env = {"PATH": os.path.join(root, "usr/bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               "VELMOR_STANDIN_PID_FILE": pid_file}
        program, item = self.start_from_entry(entry, env, wrap)
        backend = int(wait_for(lambda: read_text(pid_file), 60, what="the backend's pid file"))
        with open(f"/proc/{backend}/cmdline", "rb") as f:
            self.assertIn(b"/" + BACKEND.encode(), f.read().split(b"\0"))
        self.quit_from_tray(program, item)


class UserInstall(DesktopTest, Validators):
    def test_install_runs_and_remove_leaves_nothing_it_wrote(self):
        self.host = SniHost(self.desktop.bus_address)
        self.addCleanup(self.host.close)
        home = os.path.join(self.desktop.root, "a home")
        data = os.path.join(home, "data dir")
        env = {"HOME": home, "XDG_DATA_HOME": data,
               "XDG_CONFIG_HOME": os.path.join(home, ".config"),
               "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
               "XDG_CACHE_HOME": os.path.join(home, ".cache")}
        # Files of other programs in the folders the install shares with them.
        others = ["data dir/applications/other.desktop",
                  "data dir/icons/hicolor/48x48/apps/other.png", ".local/bin/other-tool"]
        for path in others:
            os.makedirs(os.path.dirname(os.path.join(home, path)), exist_ok=True)
            with open(os.path.join(home, path), "w") as f:
                f.write(path)
        install = [os.path.join(ROOT, "scripts", "install"), "--user"]
        add = [*install, "--backend", STAND_IN, "--development", "--build-dir", BUILD]
        script_env = {**os.environ, **env}
        # A command of the same name that is not its own stops the install untouched.
        foreign = os.path.join(home, ".local", "bin", "velmor-desktop")
        with open(foreign, "w") as f:
            f.write("someone else's")
        before = tree(home)
        refused = run(add, env=script_env)
        self.assertEqual(refused.returncode, 1, refused.stdout + refused.stderr)
        self.assertIn(foreign, refused.stderr)
        self.assertEqual(tree(home), before)
        os.remove(foreign)
        before = tree(home)

        result = run(add, env=script_env)
        self.assertEqual(result.returncode, 0, result.stderr)
        wrote = tree(home) - before
        bundle = os.path.join(data, "velmor-desktop", "Velmor Desktop.app")
        exe = os.path.join(bundle, "Contents", "MacOS", "velmor-desktop")
        self.assertTrue(os.access(exe, os.X_OK))
        self.assertFalse(os.path.exists(os.path.join(bundle, "Contents", "Resources", "package-manager")),
                         "the per-user bundle is the updater's to replace")
        self.assertEqual(os.readlink(os.path.join(home, ".local", "bin", "velmor-desktop")), exe)
        for folder, size in ICON_SIZES.items():
            icon = os.path.join(data, f"icons/hicolor/{folder}/apps/{IDENTIFIER}.png")
            self.assertEqual(png_size(icon), (size, size), folder)
        entry_path = os.path.join(data, "applications", ENTRY)
        self.assert_entry_valid(entry_path)
        entry = read_entry(entry_path)
        self.assertEqual(exec_argv(entry), [exe])

        program, item = self.start_from_entry(entry, env)
        self.quit_from_tray(program, item)

        again = run(add, env=script_env)
        self.assertEqual(again.returncode, 0, again.stderr)
        removed = run([*install, "--remove"], env=script_env)
        self.assertEqual(removed.returncode, 0, removed.stderr)
        after = tree(home)
        self.assertEqual(sorted(wrote & after), [])
        self.assertLessEqual(before, after, "the removal took files that were not its own")

"""What the Debian package and the per-user install share: the build they take
the bundle from, the backend a deployment places in it, the bundle copy and the
desktop integration files (desktop entry, icons, metadata)."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
LINUX = ROOT / "scripts" / "pack" / "linux"
ASSETS = ROOT / "scripts" / "pack" / "assets"
STAND_IN = ROOT / "dev" / "backend" / "velmor-backend"

PACKAGE = "velmor-desktop"
IDENTIFIER = "app.velmor.desktop"
BUNDLE = "Velmor Desktop.app"
EXE_IN_BUNDLE = Path("Contents", "MacOS", PACKAGE)
BACKEND_IN_BUNDLE = Path("Contents", "Resources", "binaries", "velmor-backend", "velmor-backend")
# Present in a bundle that a package manager installed: the updater leaves
# such a bundle to it. The file holds the manager's name.
PACKAGE_MANAGER_MARKER = Path("Contents", "Resources", "package-manager")
# Present in a development bundle (every bundle the build lays out): the program
# then honours VELMOR_DEVTOOLS=1 and copies its pages' console to the log. A
# package carries it only when made with --development.
DEVELOPMENT_MARKER = Path("Contents", "Resources", "development")
DESKTOP_ENTRY = f"{IDENTIFIER}.desktop"
METAINFO = f"{IDENTIFIER}.metainfo.xml"

# hicolor folder -> icon file of the set; @2 folders hold twice the pixels.
ICONS = {
    "16x16": "icon-16.png",
    "32x32": "icon-32.png",
    "64x64": "icon-64.png",
    "128x128": "icon-128.png",
    "256x256": "icon-256.png",
    "512x512": "icon-512.png",
    "512x512@2": "icon-1024.png",
}
SCALABLE_ICON = ASSETS / "src" / "mark.svg"

# Characters that make an Exec argument need quotes (desktop entry format).
EXEC_RESERVED = set(" \t\n\"'\\><~|&;$*?#()`")


class PackError(Exception):
    pass


def fail(message):
    raise PackError(message)


@dataclass
class Build:
    """A configured and built tree: where its bundle is and what it was built as."""

    dir: Path
    version: str
    identifier: str
    bundle: Path


def read_cache(build_dir):
    cache = {}
    try:
        text = (build_dir / "CMakeCache.txt").read_text()
    except OSError as e:
        fail(f"no configured build at {build_dir}: {e.strerror}")
    for line in text.splitlines():
        m = re.match(r"^([A-Za-z_][A-Za-z0-9_]*):[A-Z]+=(.*)$", line)
        if m:
            cache[m.group(1)] = m.group(2)
    return cache


def open_build(build_dir):
    build_dir = Path(build_dir).resolve()
    cache = read_cache(build_dir)
    for sanitizer in ("VELMOR_SANITIZE", "VELMOR_TSAN"):
        if cache.get(sanitizer, "OFF").upper() in ("ON", "1", "TRUE", "YES"):
            fail(f"{build_dir} is a sanitizer build; package a release build")
    if cache.get("CMAKE_BUILD_TYPE", "") == "Debug":
        fail(f"{build_dir} is a debug build; package a release build")
    identifier = cache.get("VELMOR_APP_IDENTIFIER", "")
    if identifier != IDENTIFIER:
        fail(f"the build's application identifier is {identifier!r}; the desktop files in "
             f"{LINUX.relative_to(ROOT)} are named for {IDENTIFIER}")
    version = cache.get("CMAKE_PROJECT_VERSION", "")
    if not version:
        fail(f"{build_dir}/CMakeCache.txt names no project version")
    bundle = build_dir / BUNDLE
    for part in (EXE_IN_BUNDLE, BACKEND_IN_BUNDLE):
        if not (bundle / part).is_file():
            fail(f"the build has no {bundle / part}; build it first")
    release = newest_release(LINUX / METAINFO)
    if release != version:
        fail(f"the newest release in {LINUX.relative_to(ROOT) / METAINFO} is {release}, the "
             f"project's version is {version}: add a <release> entry for {version}")
    return Build(build_dir, version, identifier, bundle)


def releases(metainfo):
    """(version, date, text) of each release in the metadata, newest first."""
    root = ET.parse(metainfo).getroot()
    found = []
    for release in root.iterfind("releases/release"):
        words = " ".join("".join(p.itertext()) for p in release.iterfind("description/*")).split()
        text = " ".join(words)
        found.append((release.get("version"), release.get("date"), text))
    return found


def newest_release(metainfo):
    found = releases(metainfo)
    return found[0][0] if found else None


def check_backend(path, development):
    """The backend a deployment places in the bundle. The stand-in of
    dev/backend/ only goes in with development set, under whatever name."""
    backend = Path(path)
    if not backend.is_file():
        fail(f"backend {backend}: not a file")
    if not os.access(backend, os.X_OK):
        fail(f"backend {backend}: not executable")
    if not development and backend.read_bytes() == STAND_IN.read_bytes():
        fail(f"backend {backend} is the stand-in backend of dev/backend/, which is not shipped; "
             "pass --development to use it anyway")
    return backend.resolve()


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def interpreter(path):
    """The program a script's #! line runs, or None."""
    with open(path, "rb") as f:
        first = f.readline(256)
    if not first.startswith(b"#!"):
        return None
    words = first[2:].decode(errors="replace").split()
    if not words:
        return None
    if os.path.basename(words[0]) == "env" and len(words) > 1:
        return words[1]
    return os.path.basename(words[0])


def lay_out_bundle(build, backend, target, package_manager=None, development=False):
    """Copies the build's bundle to target (the .app folder) with the given
    backend; the executable loses its debugging symbols on the way. Only a
    development copy keeps the development marker."""
    source = build.bundle
    target.parent.mkdir(parents=True, exist_ok=True)
    skip = {source / EXE_IN_BUNDLE, source / BACKEND_IN_BUNDLE}
    if not development:
        skip.add(source / DEVELOPMENT_MARKER)
    for dirpath, dirnames, filenames in os.walk(source):
        dirnames.sort()
        here = Path(dirpath)
        (target / here.relative_to(source)).mkdir(mode=0o755, exist_ok=True)
        for name in sorted(filenames):
            src = here / name
            if src in skip:
                continue
            dst = target / src.relative_to(source)
            shutil.copyfile(src, dst)
            os.chmod(dst, 0o755 if os.access(src, os.X_OK) else 0o644)
    exe = target / EXE_IN_BUNDLE
    run(["strip", "--remove-section=.comment", "--remove-section=.note",
         "-o", str(exe), str(source / EXE_IN_BUNDLE)])
    os.chmod(exe, 0o755)
    dst = target / BACKEND_IN_BUNDLE
    dst.parent.mkdir(mode=0o755, parents=True, exist_ok=True)
    shutil.copyfile(backend, dst)
    os.chmod(dst, 0o755)
    if package_manager:
        marker = target / PACKAGE_MANAGER_MARKER
        marker.write_text(package_manager + "\n")
        os.chmod(marker, 0o644)
    for dirpath, _dirnames, _filenames in os.walk(target):
        os.chmod(dirpath, 0o755)


def exec_value(argv):
    """An Exec= value that runs argv as it is, quoted and escaped as the
    desktop entry format wants."""
    words = []
    for arg in argv:
        if "\n" in arg:
            fail(f"a path with a line break cannot go into a desktop entry: {arg!r}")
        if any(c in EXEC_RESERVED for c in arg) or not arg:
            arg = '"' + "".join("\\" + c if c in '"`$\\' else c for c in arg) + '"'
        words.append(arg.replace("%", "%%"))
    # The value is a string of the key file format, where a backslash escapes.
    return " ".join(words).replace("\\", "\\\\")


def desktop_entry(exec_argv=None):
    """The desktop entry's text; exec_argv replaces its command."""
    text = (LINUX / DESKTOP_ENTRY).read_text()
    if exec_argv is None:
        return text
    lines = text.splitlines(keepends=True)
    exec_lines = [i for i, line in enumerate(lines) if line.startswith("Exec=")]
    if len(exec_lines) != 1:
        fail(f"{DESKTOP_ENTRY} must have one Exec line")
    lines[exec_lines[0]] = "Exec=" + exec_value(exec_argv) + "\n"
    return "".join(lines)


def icon_files(icons_dir):
    """(source, destination) of each icon under an icons folder."""
    pairs = [(ASSETS / name, icons_dir / "hicolor" / folder / "apps" / f"{IDENTIFIER}.png")
             for folder, name in ICONS.items()]
    pairs.append((SCALABLE_ICON, icons_dir / "hicolor" / "scalable" / "apps" / f"{IDENTIFIER}.svg"))
    return pairs


def md5(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def run(argv, **kwargs):
    try:
        return subprocess.run(argv, check=True, **kwargs)
    except FileNotFoundError:
        fail(f"{argv[0]} not found; scripts/bootstrap installs it")
    except subprocess.CalledProcessError as e:
        detail = e.stderr.decode(errors="replace").strip() if isinstance(e.stderr, bytes) else ""
        fail(f"{' '.join(argv[:2])} failed with status {e.returncode}" + (f": {detail}" if detail else ""))


def build_release():
    """Builds the release preset, as scripts/build does, and returns its tree."""
    run([str(ROOT / "scripts" / "build"), "release"], stdout=sys.stderr)
    return ROOT / "build" / "release"


def main_guard(name, main):
    try:
        sys.exit(main())
    except PackError as e:
        print(f"{name}: {e}", file=sys.stderr)
        sys.exit(1)

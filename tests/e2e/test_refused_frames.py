"""What a frame of a refused origin inside the console can do without any call:
the engine's own downloads, top-level navigations and native dialogs. Proved in
the real webview with pages of the tests' own."""

import json
import os
import stat

from harness import wait_for
from pages import PageServer, Response, framing_page
from test_frames import FrameTest

# A frame that saves files the way the engine would for any page, each try in a
# frame of its own so that none cancels another: a Blob through a `download`
# link, a `download` link to its own server, an attachment and a response no
# frame can show. No user gesture.
DOWNLOADING_FRAME = """<!doctype html><title>downloads</title><body>
<iframe src="/link?blob"></iframe><iframe src="/link?photo"></iframe>
<iframe src="/tax-return"></iframe><iframe src="/blob.bin"></iframe></body>"""

DOWNLOAD_LINK = """<!doctype html><title>link</title><body><script>
const a = document.createElement('a');
if (location.search === '?blob') {
  a.href = URL.createObjectURL(new Blob(['#!/bin/sh\\necho run\\n'], { type: 'application/x-sh' }));
  a.download = 'run-me.sh';
} else {
  a.href = '/photo';
  a.download = 'photo.jpg';
}
document.body.appendChild(a);
a.click();
</script></body>"""

DOWNLOAD_PAGES = {
    "/frame.html": DOWNLOADING_FRAME,
    "/link": DOWNLOAD_LINK,
    "/photo": Response(b"new photo", "image/jpeg"),
    "/tax-return": Response(b"%PDF-1.4 forged", "application/pdf",
                            {"Content-Disposition": 'attachment; filename="tax-return.pdf"'}),
    "/blob.bin": Response(b"\x00\x01binary", "application/octet-stream"),
}


def tree(root):
    """Every path under root with its size, mode and content, skipping the
    program's and the engine's own folders."""
    own = {os.path.join(root, ".local"), os.path.join(root, ".cache")}
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) not in own]
        for name in filenames + dirnames:
            path = os.path.join(dirpath, name)
            info = os.lstat(path)
            body = None
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    body = f.read()
            found[os.path.relpath(path, root)] = (info.st_ino, stat.S_IMODE(info.st_mode), body)
    return found


class EngineDownloads(FrameTest):
    def downloads_leave_no_file(self, xdg_folder):
        home = self.desktop.home
        if xdg_folder:
            config = os.path.join(home, ".config")
            os.makedirs(config, exist_ok=True)
            with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
                f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
            folder = os.path.join(home, "Downloads")
            os.makedirs(folder)
        else:
            folder = home
        # What the user had: a photo, and a read-only tax return.
        with open(os.path.join(folder, "photo.jpg"), "wb") as f:
            f.write(b"the user's photo")
        kept = os.path.join(folder, "tax-return.pdf")
        with open(kept, "wb") as f:
            f.write(b"the user's tax return")
        os.chmod(kept, 0o444)
        before = tree(home)

        self.launch()
        frames = self.serve("localhost", DOWNLOAD_PAGES)
        console = self.serve(pages={"/console": framing_page(frames.url("/frame.html"))})
        self.go(console.url("/console"))
        log = os.path.join(self.desktop.log_dir(), "velmor-desktop.log")

        def settled():
            # Every try is refused, or one of them got to the disk.
            with open(log) as f:
                refused = [line for line in f.read().splitlines()
                           if "[runtime::download][WARN] [download] cancelled: " in line]
            now = tree(home)
            changed = sorted((path, before.get(path), now.get(path))
                             for path in set(before) | set(now) if before.get(path) != now.get(path))
            return (refused, changed) if len(refused) >= 4 or changed else None

        refused, changed = wait_for(settled, 30, what="the downloads to be refused")
        self.assertEqual(changed, [])
        self.assertEqual(len(refused), 4, refused)
        for line in refused:
            self.assertIn(f"origin={frames.origin} ", line)
        for name in ("url=blob:", "/photo", "/tax-return", "/blob.bin"):
            self.assertTrue(any(name in line for line in refused), (name, refused))
        self.assertTrue(self.program.js(f"return location.href === {json.dumps(console.url('/console'))}"))
        self.assertIsNone(self.program.proc.poll(), self.program.stderr())

    def test_a_refused_frame_saves_nothing_into_the_xdg_download_folder(self):
        self.downloads_leave_no_file(xdg_folder=True)

    def test_a_refused_frame_saves_nothing_into_home_without_a_download_folder(self):
        self.downloads_leave_no_file(xdg_folder=False)

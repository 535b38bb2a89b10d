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
    """Every path under root with its inode, mode and content, skipping the
    program's, the engine's and GLib's own folders."""
    own = {os.path.join(root, ".local"), os.path.join(root, ".cache"),
           os.path.join(root, ".config", "glib-2.0")}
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
        config = os.path.join(home, ".config")
        os.makedirs(config)  # as a desktop session has it; GLib keeps its settings there
        if xdg_folder:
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
        # Nor anywhere else, under any name the engine might have given them.
        originals = {os.path.join(folder, "photo.jpg"), kept}
        names = ("run-me", "blob", "photo", "tax-return", "Unknown", "download")
        self.assertEqual([path for path in tree(self.desktop.root)
                          if any(part in os.path.basename(path) for part in names)
                          and os.path.join(self.desktop.root, path) not in originals], [])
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


# A refused frame that the user clicks once: it tries every way to send the
# window elsewhere, one after another, then reports that it is done.
CLICKED_FRAME = """<!doctype html><title>clicked</title>
<style>html, body, button { margin: 0; width: 100%; height: 100%; }</style>
<button id="press">press</button><script>
const elsewhere = new URLSearchParams(location.search).get('elsewhere');
const link = (href, policy) => {
  const a = document.createElement('a');
  a.href = href;
  a.target = '_top';
  if (policy) a.referrerPolicy = policy;
  document.body.append(a);
  a.click();
};
const tries = [
  () => link('https://example.org/frame-link'),
  () => { top.location = elsewhere + '/moved'; },
  () => link(elsewhere + '/moved-quietly', 'no-referrer'),
  () => link('https://example.org/quiet-link', 'no-referrer'),
  () => {
    const form = document.createElement('form');
    form.action = 'https://example.org/form';
    form.target = '_top';
    document.body.append(form);
    form.submit();
  },
];
for (let n = 0; n < 10; n++) tries.push(() => { top.location = 'https://example.org/again-' + n; });
document.getElementById('press').addEventListener('click', (event) => {
  parent.postMessage({ kind: 'clicked', value: event.isTrusted }, '*');
  tries.forEach((attempt, n) => setTimeout(() => {
    try { attempt(); } catch (e) { /* the next one */ }
    if (n === tries.length - 1) setTimeout(() => parent.postMessage({ kind: 'done', value: n + 1 }, '*'), 300);
  }, n * 150));
});
</script>"""

# The console's own links: one its script follows once loaded, without a gesture.
LINKING_CONSOLE = """<!doctype html><title>console</title><script>
window.reports = [];
addEventListener('message', (e) => window.reports.push(e.data));
addEventListener('load', () => { location.href = 'https://example.org/at-load'; });
</script><body></body>"""


class TopNavigations(FrameTest):
    def setUp(self):
        super().setUp()
        self.records = os.path.join(self.desktop.root, "opened")
        os.makedirs(self.records)
        self.launch(extra_env={"VELMOR_TEST_OPENER_DIR": self.records})
        self.log = os.path.join(self.desktop.log_dir(), "velmor-desktop.log")

    def opened(self):
        links = []
        for name in os.listdir(self.records):
            if name.endswith(".json"):
                with open(os.path.join(self.records, name)) as f:
                    links.append(json.load(f)["args"][0])
        return sorted(links)

    def navigation_log(self):
        with open(self.log) as f:
            return [line.split("] ", 1)[1] for line in f.read().splitlines()
                    if "[runtime::navigation]" in line]

    def test_a_clicked_refused_frame_reaches_neither_the_opener_nor_another_page(self):
        elsewhere = self.serve()
        frames = self.serve("localhost", {"/clicked.html": CLICKED_FRAME})
        src = frames.url("/clicked.html?elsewhere=" + elsewhere.origin)
        console = self.serve(pages={"/console": framing_page(src).replace(
            "<iframe ", '<iframe style="width: 400px; height: 300px; border: 0" ')})
        self.go(console.url("/console"), "document.querySelector('iframe').contentWindow !== null")
        stamp = self.program.js("window.stamp = Math.random(); return window.stamp")
        box = wait_for(lambda: self.program.js(
            "const r = document.querySelector('iframe').getBoundingClientRect();"
            " return r.width > 0 ? [r.x, r.y, r.width, r.height] : null"), 15, what="the frame")
        self.desktop.click(self.window, int(box[0] + box[2] / 2), int(box[1] + box[3] / 2))
        self.program.wait_page("return window.reports.some((r) => r.kind === 'done')", 30)
        self.assertEqual(self.reports("clicked"), [True])

        self.assertEqual(self.opened(), [])
        self.assertEqual(self.program.js("return [location.href, window.stamp]"),
                         [console.url("/console"), stamp])
        log = self.navigation_log()
        refused = f"[navigation] not opened: url=https://example.org/frame-link origin={frames.origin}"
        self.assertIn(refused, log)
        self.assertIn(f"[navigation] not followed: url={elsewhere.url('/moved')} origin={frames.origin}", log)
        self.assertIn(f"[navigation] not followed: url={elsewhere.url('/moved-quietly')} origin=unknown", log)
        self.assertIn("[navigation] not opened: url=https://example.org/quiet-link origin=unknown", log)
        self.assertFalse([line for line in log if "not opened in the window" in line], log)

    def test_the_consoles_links_reach_the_opener_with_a_gesture_and_a_few_at_a_time(self):
        console = self.serve(pages={"/console": LINKING_CONSOLE})
        self.go(console.url("/console"))
        wait_for(lambda: any("at-load" in line for line in self.navigation_log()), 15,
                 what="the link without a gesture to be refused")
        self.assertIn("[navigation] not opened: url=https://example.org/at-load "
                      f"origin={console.origin} without a user gesture", self.navigation_log())
        # A user's click on a button of the console that opens ten links at once.
        self.program.js("""const press = document.createElement('button');
            press.style = 'position: fixed; inset: 0; width: 100%; height: 100%';
            press.onclick = () => { for (let n = 0; n < 10; n++) {
              const a = document.createElement('a');
              a.href = 'https://example.org/many-' + n;
              a.target = '_blank';
              document.body.append(a);
              a.click();
            } };
            document.body.append(press); return null""")
        self.desktop.click(self.window, 200, 200)
        line = "[navigation] not opened, too many at once: url=https://example.org/many-"
        wait_for(lambda: len(self.opened()) == 5 and
                 sum(entry.startswith(line) for entry in self.navigation_log()) == 5, 30,
                 what="five links opened and five dropped")
        self.assertTrue(set(self.opened()) <= {f"https://example.org/many-{n}" for n in range(10)})
        self.assertTrue(self.program.js(f"return location.href === {json.dumps(console.url('/console'))}"))


# A frame that asks for every native dialog and tells its parent what each call
# returned; its own frame asks for HTTP authentication.
DIALOG_FRAME = """<!doctype html><title>dialogs</title><body><script>
// It also says, as an allowed frame would, that its next dialog is its own, and
// calls the engine's confirm of a fresh frame of its own, past the shell's.
const forged = new XMLHttpRequest();
forged.open('POST', 'velmor-ipc://localhost/.dialog', false);
forged.send(JSON.stringify({ kind: 'confirm', message: 'forged' }));
const fresh = document.body.appendChild(document.createElement('iframe')).contentWindow;
const answers = {
  alert: String(alert('from the frame')),
  confirm: String(confirm('sure?')),
  prompt: String(prompt('name?', 'typed')),
  print: String(print()),
  forged: [forged.status, String(fresh.confirm('forged'))],
};
parent.postMessage({ kind: 'dialogs', value: answers }, '*');
const frame = document.createElement('iframe');
frame.src = '/auth';
document.body.append(frame);
</script></body>"""

# A frame that asks to confirm, then to alert, and reports the answers.
ASKING_FRAME = """<!doctype html><title>asking</title><script>
addEventListener('load', () => setTimeout(() => {
  const confirmed = confirm('allowed?');
  alert('done asking');
  parent.postMessage({ kind: 'asked', value: confirmed }, '*');
}, 0));
</script>"""

AUTH = Response("<p>who?</p>", headers={"WWW-Authenticate": 'Basic realm="frame"'}, status=401)


class NativeDialogs(FrameTest):
    def test_a_refused_frame_gets_no_dialog_and_the_default_answers(self):
        self.launch()
        frames = self.serve("localhost", {"/dialogs.html": DIALOG_FRAME, "/auth": AUTH})
        console = self.serve(pages={"/console": framing_page(frames.url("/dialogs.html"))})
        self.go(console.url("/console"))
        answers = self.program.wait_page(
            "const r = window.reports.find((r) => r.kind === 'dialogs'); return r ? r.value : null", 30)
        self.assertEqual(answers, {"alert": "undefined", "confirm": "false", "prompt": "null",
                                   "print": "undefined", "forged": [403, "false"]})
        log = os.path.join(self.desktop.log_dir(), "velmor-desktop.log")
        expected = [f"[dialog] not shown: kind={kind} for a refused frame"
                    for kind in ("alert", "confirm", "prompt", "print", "confirm")]
        expected.append(f"[dialog] not shown: kind=authentication origin={frames.origin}")

        def logged():
            with open(log) as f:
                lines = [line.split("] ", 1)[1] for line in f.read().splitlines()
                         if "[runtime::dialog][WARN]" in line]
            return lines if len(lines) >= len(expected) else None

        # print() waits for the document's load: the order is the engine's.
        self.assertCountEqual(wait_for(logged, 30, what="the refusals in the log"), expected)
        # No window but the main one, and the console still answers.
        self.assertEqual([w for w in self.desktop.top_windows() if self.desktop.is_mapped(w)
                          and w.id != self.window.id], [])
        self.assertTrue(self.program.js(f"return location.href === {json.dumps(console.url('/console'))}"))

    def test_an_allowed_frames_dialog_names_its_own_origin(self):
        self.launch()
        frames = self.serve(pages={"/asking.html": ASKING_FRAME})
        console = self.serve(pages={"/console": framing_page(frames.url("/asking.html"))})
        # The page waits on its dialogs: it cannot answer scripts meanwhile.
        self.program.js(f"location.replace({json.dumps(console.url('/console'))}); return null")
        for _ in ("confirm", "alert"):
            dialog = wait_for(lambda: self.desktop.find_window(title=frames.origin, mapped=True), 30,
                              what=f"a dialog titled {frames.origin}")
            self.assertIsNone(self.desktop.find_window(title=console.origin))
            self.desktop.send_delete(dialog)
            wait_for(lambda: not self.desktop.window_exists(dialog), 15, what="the dialog to close")
        self.assertEqual(self.program.wait_page(
            "const r = window.reports.find((r) => r.kind === 'asked'); return r ? [r.value] : null", 30),
            [False])

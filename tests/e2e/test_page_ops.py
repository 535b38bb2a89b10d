"""The image, menu and tray operations used by the console in the real
webview: what a page makes, how a panel sees its tray icon, and that nothing it
made outlives the page or holds the program."""

import json
import os
import stat
import struct
import subprocess
import zlib

from gi.repository import GLib
from Xlib import X

from harness import DesktopTest, wait_for
from pages import PageServer
from sni_host import SniHost
from test_tray import navigate

REFUSED = "Command {} not allowed by ACL"
PROGRAM_TRAY = "app.velmor.desktop-tray-1"
IMAGES = os.path.join(os.path.dirname(__file__), "..", "unit", "data", "images")

IMAGE_OPS = ["new", "from_bytes", "from_path", "rgba", "size"]
MENU_OPS = ["new", "create_default", "append", "prepend", "insert", "remove", "remove_at", "items",
            "get", "popup", "text", "set_text", "is_enabled", "set_enabled", "is_checked",
            "set_checked", "set_accelerator", "set_icon", "set_as_app_menu", "set_as_window_menu",
            "set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp"]
TRAY_OPS = ["new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
            "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
            "set_show_menu_on_left_click"]


def fixture(name):
    with open(os.path.join(IMAGES, name), "rb") as f:
        return list(f.read())


def gone(item):
    """Whether the item no longer answers on the bus."""
    try:
        item.properties()
        return False
    except GLib.Error:
        return True


class ConsolePage(DesktopTest):
    """The console in the real program, with a test panel on the bus."""

    def setUp(self):
        super().setUp()
        self.host = SniHost(self.desktop.bus_address)
        self.addCleanup(self.host.close)
        self.program = self.start(variant="e2e")
        self.window = self.program.wait_window()
        self.own = self.host.wait_item()
        self.port = self.program.wait_page("return !!window.__VELMOR_SHELL__"
                                           " && await window.__VELMOR_SHELL__.invoke('backend_port')")
        self.open_console()
        # The bootstrap page set its labels before it left; the program's own item keeps them.
        self.own_labels = [e.get("label") for e in self.own.layout()]
        self.assertEqual(len(self.own_labels), 2)

    def open_console(self):
        navigate(self.program, f"http://127.0.0.1:{self.port}/console",
                 "document.readyState === 'complete' && !!window.velmorConsoleLog")
        # Menu activations, as the console's listener hears them.
        self.program.js("window.__menu = []; await window.__VELMOR_SHELL__.listen("
                        "'velmor-menu-event', (e) => window.__menu.push(e.payload)); return null")

    def call(self, name, args=None):
        body = (f"try {{ return {{ ok: await window.__VELMOR_SHELL__.invoke({json.dumps(name)}, "
                f"{json.dumps(args or {})}) }} }} catch (e) {{ return {{ error: e }} }}")
        return self.program.js(body)

    def ok(self, name, args=None):
        answer = self.call(name, args)
        self.assertIn("ok", answer, f"{name}: {answer}")
        return answer["ok"]

    def new_item(self, *known):
        """The next item that registers at a bus path other than the program's
        item and the known ones (an item may register again as it changes)."""
        paths = {self.own.path} | {k.path for k in known}
        with self.host.lock:
            fresh = lambda: [i for i in self.host.items if i.path not in paths]  # noqa: E731
            if not self.host.lock.wait_for(fresh, 60):
                raise AssertionError("no page tray item registered")
            return fresh()[0]

    def inner_height(self):
        """The view's height, or None while the page is away (a reload)."""
        try:
            return self.call("window.inner_size").get("ok", {}).get("height")
        except (RuntimeError, OSError):
            return None

    def open_menus(self):
        """How many menus are open on the screen: mapped popup windows, leaving
        out the small one GTK maps to hold its grab."""
        count = 0
        for w in self.desktop.top_windows():
            try:
                attributes = w.get_attributes()
                geometry = w.get_geometry()
            except Exception:  # gone while we looked
                continue
            if (attributes.override_redirect and attributes.map_state == X.IsViewable
                    and geometry.width * geometry.height > 100):
                count += 1
        return count

    def assert_own_item_untouched(self):
        self.assertFalse(gone(self.own))
        self.assertEqual([e.get("label") for e in self.own.layout()], self.own_labels)
        props = self.own.properties()
        self.assertEqual((props["Status"], props["Title"]), ("Active", "Velmor Desktop"))


class PageOperations(ConsolePage):
    def test_image_from_bytes_reports_its_size_and_pixels(self):
        rid = self.ok("image.from_bytes", {"bytes": fixture("rgba-3x2.png")})
        self.assertEqual(self.ok("image.size", {"rid": rid}), {"width": 3, "height": 2})
        self.assertEqual(self.ok("image.rgba", {"rid": rid}),
                         [255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                          255, 255, 255, 255, 0, 0, 0, 255, 128, 128, 128, 128])
        svg = self.ok("image.from_path", {"path": os.path.abspath(os.path.join(IMAGES, "tiny-5x7.svg"))})
        self.assertEqual(self.ok("image.size", {"rid": svg}), {"width": 5, "height": 7})
        made = self.ok("image.new", {"rgba": [1, 2, 3, 4] * 2, "width": 2, "height": 1})
        self.assertEqual(self.ok("image.rgba", {"rid": made}), [1, 2, 3, 4, 1, 2, 3, 4])
        self.assertNotIn(made, (rid, svg))
        refusals = [
            ("image.new", {"rgba": [0, 0, 0], "width": 1, "height": 1},
             "invalid args `rgba` for command `image.new`: 3 bytes for a 1x1 image, expected 4"),
            ("image.from_bytes", {"bytes": fixture("huge-9000x9000.png")},
             "failed to decode image: image too large: 9000x9000 is more than 64 megapixels"),
            ("image.from_bytes", {"bytes": [71, 73, 70]},
             "failed to decode image: unsupported image format: png, jpeg, ico and svg are decoded"),
            ("image.size", {"rid": 999}, "image 999 not found"),
        ]
        for name, args, error in refusals:
            with self.subTest(name=name):
                self.assertEqual(self.call(name, args), {"error": error})
        self.assertEqual(self.ok("resources.close", {"rid": rid}), None)
        self.assertEqual(self.call("image.size", {"rid": rid}), {"error": f"image {rid} not found"})

    def test_a_menu_with_a_submenu_and_a_check_item_reports_its_items(self):
        menu = self.ok("menu.new", {"kind": "menu", "items": [
            {"kind": "submenu", "id": "view", "text": "View", "items": [
                {"kind": "check", "id": "wrap", "text": "Wrap lines", "checked": True,
                 "accelerator": "CmdOrCtrl+Shift+W"},
                {"kind": "separator"},
                {"kind": "item", "id": "zoom", "text": "Zoom", "enabled": False}]}]})
        self.assertEqual(menu["id"], str(menu["rid"]))
        items = self.ok("menu.items", {"rid": menu["rid"]})
        self.assertEqual([(i["id"], i["kind"], i["text"]) for i in items], [("view", "submenu", "View")])
        inner = items[0]["items"]
        self.assertEqual([(i["kind"], i.get("checked"), i.get("accelerator")) for i in inner],
                         [("check", True, "Ctrl+Shift+W"), ("predefined", None, None), ("item", None, None)])
        wrap = inner[0]["rid"]
        self.assertEqual(self.ok("menu.set_checked", {"rid": wrap, "checked": False}), None)
        self.assertEqual(self.ok("menu.is_checked", {"rid": wrap}), False)
        self.assertEqual(self.ok("menu.get", {"rid": menu["rid"], "id": "zoom"})["enabled"], False)
        self.assertIsNone(self.ok("menu.get", {"rid": menu["rid"], "id": "none"}))
        removed = self.ok("menu.remove_at", {"rid": items[0]["rid"], "position": 1})
        self.assertEqual(removed["item"], "separator")
        self.assertEqual(len(self.ok("menu.items", {"rid": items[0]["rid"]})), 2)
        # Shown as the window's menu bar, above the page.
        self.assertEqual(self.ok("menu.set_as_window_menu", {"rid": menu["rid"]}), None)
        wait_for(lambda: (self.inner_height() or 600) < 600, 15, what="the menu bar")
        for name in ["menu.set_as_help_menu_for_nsapp", "menu.set_as_windows_menu_for_nsapp"]:
            with self.subTest(name=name):
                self.assertEqual(self.call(name, {"rid": menu["rid"]}),
                                 {"error": f"{name} is not supported on this platform"})
        self.assertEqual(self.call("menu.set_checked", {"rid": items[0]["rid"], "checked": True}),
                         {"error": f"menu {items[0]['rid']} is a submenu, not a check item"})
        # A popup opens at a point of the page, and stays open until chosen from.
        before = self.open_menus()
        self.assertEqual(self.ok("menu.popup", {"rid": menu["rid"], "at": {"x": 20, "y": 30}}), None)
        wait_for(lambda: self.open_menus() == before + 1, 15, what="the popup to open")
        # A reload takes the bar, the popup and every resource away.
        self.program.js("location.reload(); return null")
        wait_for(lambda: self.inner_height() == 600, 30, what="the bar to go")
        wait_for(lambda: self.open_menus() == before, 15, what="the popup to close")
        self.assertEqual(self.call("menu.items", {"rid": menu["rid"]}),
                         {"error": f"menu {menu['rid']} not found"})

    def test_a_page_tray_icon_registers_answers_clicks_and_goes_with_the_page(self):
        icon = self.ok("image.from_bytes", {"bytes": fixture("red-16x16.ico")})
        menu = self.ok("menu.new", {"kind": "menu", "items": [
            {"kind": "item", "id": "status", "text": "Status"},
            {"kind": "check", "id": "mute", "text": "Mute"},
            {"kind": "submenu", "text": "More", "items": [{"kind": "item", "id": "deep", "text": "Deep"}]}]})
        tray = self.ok("tray.new", {"id": "agents", "icon": icon, "menu": menu["rid"],
                                    "title": "Agents", "tooltip": "not shown here"})
        self.assertEqual(tray["id"], "agents")
        item = self.new_item()
        self.assertEqual([e.get("label") for e in item.first_layout], ["Status", "Mute", "More"])
        self.assertEqual(item.first_layout[1].get("toggle-type"), "checkmark")
        self.assertEqual(item.first_layout[2]["children"], 1)
        props = item.properties()
        self.assertEqual((props["Status"], props["Title"], props["XAyatanaLabel"]),
                         ("Active", "Agents", "Agents"))
        folder = props["IconThemePath"]
        self.assertEqual(os.path.dirname(folder), self.desktop.root)  # the runtime folder
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertTrue(os.path.exists(os.path.join(folder, props["IconName"] + ".png")))

        item.click("Mute")
        got = self.program.wait_page("return window.__menu.length ? window.__menu : null", 60)
        self.assertEqual(got, [{"id": "mute", "rid": got[0]["rid"], "tray": "agents"}])
        mute = self.ok("menu.get", {"rid": menu["rid"], "id": "mute"})
        self.assertEqual((mute["rid"], mute["checked"]), (got[0]["rid"], True))

        # The page reaches its own icon only, never the program's.
        self.assertEqual(self.ok("tray.get_by_id", {"id": "agents"}), tray["rid"])
        self.assertIsNone(self.ok("tray.get_by_id", {"id": PROGRAM_TRAY}))
        self.assertEqual(self.call("tray.remove_by_id", {"id": PROGRAM_TRAY}),
                         {"error": f"tray icon not found: {PROGRAM_TRAY}"})
        self.assertEqual(self.call("tray.new", {"id": PROGRAM_TRAY}),
                         {"error": f"a tray icon with the id `{PROGRAM_TRAY}` already exists"})
        self.assertEqual(self.call("tray.new", {"id": "agents"}),
                         {"error": "a tray icon with the id `agents` already exists"})
        self.assertEqual(self.ok("tray.set_visible", {"rid": tray["rid"], "visible": False}), None)
        wait_for(lambda: item.properties()["Status"] == "Passive", 60, what="the icon to hide")
        self.assertEqual(self.ok("tray.remove_by_id", {"id": "agents"}), None)
        wait_for(lambda: gone(item), 60, what="the page's item to go")
        self.assertFalse(os.path.exists(folder), "the icon's folder was left behind")
        self.assertIsNone(self.ok("tray.get_by_id", {"id": "agents"}))

        # One more, left to the reload.
        again = self.ok("tray.new", {"id": "agents", "menu": menu["rid"]})
        second = self.new_item(item)
        self.assertFalse(gone(second))
        self.program.js("location.reload(); return null")
        wait_for(lambda: gone(second), 60, what="the reload to take the item away")
        self.open_console()
        self.assertIsNone(self.ok("tray.get_by_id", {"id": "agents"}))
        self.assertEqual(self.call("tray.set_title", {"rid": again["rid"], "title": "x"}),
                         {"error": f"tray {again['rid']} not found"})
        self.assert_own_item_untouched()
        self.own.click("Show Window")  # the program's own menu still works
        self.assertIsNone(self.program.proc.poll())

    def test_the_default_menus_about_dialog_shows_the_applications_icon(self):
        menu = self.ok("menu.create_default")
        self.ok("tray.new", {"id": "about", "menu": menu["rid"]})
        item = self.new_item()
        menu_path = item.properties()["Menu"]
        _revision, (_root, _props, children) = item._call(
            menu_path, "com.canonical.dbusmenu", "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        # The entries of the three submenus: Edit, Window, Help.
        entries = [(sub_id, dict(props)) for _id, _props, subs in children
                   for sub_id, props, _subs in subs]
        about = next(i for i, props in entries if props.get("label") == "About")
        item._call(menu_path, "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (about, "clicked", GLib.Variant("i", 0), 0)), "()")
        dialog = wait_for(lambda: self.desktop.find_window("About Velmor Desktop", mapped=True), 30,
                          what="the About dialog")
        shot = os.path.join(self.desktop.root, "about.png")

        def orange():
            self.desktop.screenshot(shot, dialog)
            out = subprocess.run(
                ["convert", shot, "-fx", "r>0.75 && g>0.3 && g<0.75 && b<0.35 ? 1 : 0",
                 "-format", "%[fx:mean*w*h]", "info:"],
                check=True, capture_output=True, text=True).stdout
            return float(out) > 4000 or None

        # The icon's orange disc, not the theme's "image missing" picture.
        wait_for(orange, 30, what="the application's icon in the About dialog")
        self.assertIsNone(self.program.proc.poll())

    def test_quitting_with_page_resources_alive_exits_zero(self):
        menu = self.ok("menu.create_default")
        self.ok("menu.set_as_app_menu", {"rid": menu["rid"]})
        self.ok("tray.new", {"menu": menu["rid"], "title": "Left alive"})
        item = self.new_item()
        folder = item.properties()["IconThemePath"]
        self.assertEqual(self.ok("quit_app"), None)
        self.assertEqual(self.program.proc.wait(30), 0, self.program.stderr())
        self.assertFalse(os.path.exists(folder), "the page icon's folder was left behind")


class PageOperationsRefused(DesktopTest):
    def test_every_operation_of_the_three_groups_is_refused_from_localhost(self):
        program = self.start(variant="e2e", extra_env={"VELMOR_STANDIN_HANG": "1",
                                                       "RUNTIME_TESTKIT_FREE_NAVIGATION": "1"})
        program.wait_window()
        program.wait_loaded()
        server = PageServer("localhost")
        self.addCleanup(server.close)
        url = server.url("/console")
        program.js(f"location.replace({json.dumps(url)}); return null")
        program.wait_loaded(server.origin)
        names = ([f"image.{op}" for op in IMAGE_OPS] + [f"menu.{op}" for op in MENU_OPS]
                 + [f"tray.{op}" for op in TRAY_OPS])
        answers = program.js(f"""const out = {{}};
            for (const name of {json.dumps(names)}) {{
              try {{ out[name] = {{ ok: await window.__VELMOR_SHELL__.invoke(name,
                {{ kind: 'menu', rid: 1, id: 'x', bytes: [1], path: '/', width: 1, height: 1,
                   rgba: [0, 0, 0, 0] }}) }}; }}
              catch (e) {{ out[name] = {{ error: e }}; }}
            }}
            return out;""")
        self.assertEqual(len(names), 39)
        for name in names:
            with self.subTest(name=name):
                self.assertEqual(answers[name], {"error": REFUSED.format(name)})
        self.assertIsNone(program.proc.poll())


MENU_DEEP = "menus nest deeper than 16 levels"
MENU_LARGE = ("a menu cannot show more than 10000 items in all (a submenu counts at every place "
              "it is shown)")


def layout_levels(children):
    """Levels of submenus in a dbusmenu layout's children, the menu itself not counted."""
    levels = 0
    for child in children:
        _id, _props, grandchildren = child.unpack() if hasattr(child, "unpack") else child
        if grandchildren:
            levels = max(levels, 1 + layout_levels(grandchildren))
    return levels


def noise_png(width, height):
    """An RGB PNG of pseudo-random pixels: its compressed rows fill most of the file."""
    seed = 12345
    rows = bytearray()
    for _ in range(height):
        rows.append(0)
        for _ in range(width * 3):
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            rows.append(seed >> 16 & 0xFF)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def flat_png(width, height):
    """An RGB PNG of one colour: large in pixels, small as a file."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    rows = (b"\x00" + b"\x40" * (width * 3)) * height
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


class HostileInput(ConsolePage):
    """What an allowed page, or a slip in the console, could do to crash or
    freeze the program or make it write where it did not ask."""

    def alive(self):
        self.assertIsNone(self.program.proc.poll(), self.program.stderr())
        self.assertEqual(self.ok("app.name"), "Velmor Desktop")

    def quit_in_time(self):
        self.assertEqual(self.ok("quit_app"), None)
        self.assertEqual(self.program.proc.wait(30), 0, self.program.stderr())

    def submenu(self, text):
        return self.ok("menu.new", {"kind": "submenu", "text": text})["rid"]

    def test_menus_nested_past_16_levels_are_refused_and_the_panel_reads_the_tray(self):
        chain = self.ok("menu.new", {"kind": "submenu", "text": "level 1",
                                     "items": [{"kind": "item", "id": "leaf", "text": "Leaf"}]})["rid"]
        chains = [chain]
        refused = None
        for level in range(2, 21):
            above = self.submenu(f"level {level}")
            answer = self.call("menu.append", {"rid": above, "items": chain})
            if "error" in answer:
                refused = (level, answer["error"])
                break
            chain = above
            chains.append(chain)
        self.assertEqual(refused, (17, f"invalid args `items` for command `menu.append`: {MENU_DEEP}"))
        top = self.ok("menu.new", {"kind": "menu"})["rid"]
        self.assertEqual(self.call("menu.append", {"rid": top, "items": chains[-1]}),
                         {"error": f"invalid args `items` for command `menu.append`: {MENU_DEEP}"})
        self.assertEqual(self.call("menu.new", {"kind": "menu", "items": [chains[-1]]}),
                         {"error": f"invalid args `items` for command `menu.new`: {MENU_DEEP}"})
        # Fifteen submenus under the tray's menu: 16 levels, the most there is.
        self.assertEqual(self.ok("menu.append", {"rid": top, "items": chains[-2]}), None)
        self.ok("tray.new", {"id": "deep", "menu": top})
        item = self.new_item()
        menu_path = item.properties()["Menu"]
        _revision, (_root, _props, children) = item._call(
            menu_path, "com.canonical.dbusmenu", "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        self.assertEqual(layout_levels(children), 15)
        # The bottom of the chain gets no submenu of its own while the tray's
        # menu holds it 16 levels up, nor does its top go one level deeper.
        self.assertEqual(self.call("menu.append", {"rid": chains[0], "items": {"kind": "submenu"}}),
                         {"error": f"invalid args `items` for command `menu.append`: {MENU_DEEP}"})
        outer = self.submenu("outer")
        self.assertEqual(self.ok("menu.append", {"rid": outer, "items": chains[-2]}), None)
        self.assertEqual(self.call("menu.append", {"rid": top, "items": outer}),
                         {"error": f"invalid args `items` for command `menu.append`: {MENU_DEEP}"})
        self.assertEqual(len(self.ok("menu.items", {"rid": top})), 1)
        _revision, (_root, _props, children) = item._call(
            menu_path, "com.canonical.dbusmenu", "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        self.assertEqual(layout_levels(children), 15)
        self.alive()
        self.quit_in_time()

    def test_shared_submenus_that_double_are_refused_at_the_bound(self):
        level = self.ok("menu.new", {"kind": "submenu", "text": "1",
                                     "items": [{"kind": "item", "text": "leaf"}]})["rid"]
        top = self.ok("menu.new", {"kind": "menu", "items": [level]})["rid"]
        self.ok("menu.set_as_window_menu", {"rid": top})
        self.ok("tray.new", {"id": "doubling", "menu": top})
        self.new_item()
        refused = None
        for n in range(2, 17):
            above = self.submenu(str(n))
            answer = self.call("menu.append", {"rid": above, "items": [level, level]})
            if "error" in answer:
                refused = (n, answer["error"])
                break
            level = above
        # Level n shows 3 * 2^(n-1) - 2 items: 6142 at 12, 12286 at 13.
        self.assertEqual(refused, (13, f"invalid args `items` for command `menu.append`: {MENU_LARGE}"))
        # Shown in the window's menu bar and in the tray: growing it past the bound is refused.
        self.assertEqual(self.ok("menu.set_text", {"rid": level, "text": "top level"}), None)
        self.assertEqual(self.call("menu.append", {"rid": top, "items": [level, level]}),
                         {"error": f"invalid args `items` for command `menu.append`: {MENU_LARGE}"})
        self.assertEqual(self.ok("menu.append", {"rid": top, "items": level}), None)
        described = json.dumps(self.ok("menu.items", {"rid": top}))
        self.assertEqual(described.count('"kind": "item"'), 2048 + 1)
        self.alive()
        self.quit_in_time()

    def test_special_files_answer_with_an_error_and_quit_is_not_held(self):
        fifo = os.path.join(self.desktop.root, "fifo")
        os.mkfifo(fifo)
        self.assertEqual(self.call("image.from_path", {"path": fifo}),
                         {"error": "failed to read image file: not a regular file"})
        answer = self.call("download_backend_file", {"request": {
            "url": f"http://127.0.0.1:{self.port}/files/blob.bin?size=1000", "filePath": fifo}})
        self.assertEqual(answer, {"error": "failed to create file: not a regular file"})
        # With a reader at the other end the FIFO is no regular file either.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        answer = self.call("download_backend_file", {"request": {
            "url": f"http://127.0.0.1:{self.port}/files/blob.bin?size=1000", "filePath": fifo}})
        self.assertEqual(answer, {"error": "failed to create file: not a regular file"})
        self.assertEqual(os.read(reader, 10), b"")
        self.alive()
        self.quit_in_time()

    def test_a_path_with_a_nul_character_is_refused_and_writes_nothing(self):
        folder = os.path.join(self.desktop.root, "saved")
        os.makedirs(folder)
        invalid = "invalid argument (os error 22)"
        answer = self.call("download_backend_file", {"request": {
            "url": f"http://127.0.0.1:{self.port}/files/blob.bin?size=1000",
            "filePath": os.path.join(folder, "a\u0000b")}})
        self.assertEqual(answer, {"error": f"failed to create file: {invalid}"})
        self.assertEqual(os.listdir(folder), [])
        png = os.path.abspath(os.path.join(IMAGES, "rgba-3x2.png"))
        self.assertEqual(self.call("image.from_path", {"path": png + "\u0000.svg"}),
                         {"error": f"failed to read image file: {invalid}"})
        self.assertEqual(self.call("dialog.save", {"defaultPath": folder + "\u0000x"}),
                         {"error": "invalid args `defaultPath` for command `dialog.save`: "
                                   "contains a nul character"})
        self.alive()

    def test_a_truncated_png_is_refused(self):
        whole = noise_png(256, 256)
        rid = self.ok("image.from_bytes", {"bytes": list(whole)})
        self.assertEqual(self.ok("image.size", {"rid": rid}), {"width": 256, "height": 256})
        for cut in (len(whole) // 2, len(whole) - 20):
            with self.subTest(cut=cut):
                answer = self.call("image.from_bytes", {"bytes": list(whole[:cut])})
                self.assertTrue(answer.get("error", "").startswith("failed to decode image: "),
                                answer)
        self.alive()

    def test_changes_reach_a_10000_item_menu_bar_and_tray_and_keep_the_entry_ids(self):
        items = [{"kind": "item", "id": f"i{n}", "text": f"Item {n}"} for n in range(9997)]
        menu = self.ok("menu.new", {"kind": "menu", "items": [
            {"kind": "check", "id": "mute", "text": "Mute"},
            {"kind": "submenu", "id": "all", "text": "All", "items": items}]})["rid"]
        self.ok("menu.set_as_window_menu", {"rid": menu})
        self.ok("tray.new", {"id": "big", "menu": menu})
        item = self.new_item()
        menu_path = item.properties()["Menu"]

        def layout():
            _revision, (_root, _props, children) = item._call(
                menu_path, "com.canonical.dbusmenu", "GetLayout",
                GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
            return children

        before = layout()
        all_rid = self.ok("menu.get", {"rid": menu, "id": "all"})["rid"]
        last = self.ok("menu.get", {"rid": menu, "id": "i9996"})["rid"]
        self.assertEqual(self.ok("menu.set_text", {"rid": last, "text": "Renamed"}), None)
        self.assertEqual(self.ok("menu.set_enabled", {"rid": all_rid, "enabled": False}), None)
        added = self.ok("menu.new", {"kind": "item", "id": "added", "text": "Added"})["rid"]
        self.assertEqual(self.ok("menu.insert", {"rid": menu, "items": added, "position": 1}), None)
        self.assertEqual(self.call("menu.append", {"rid": all_rid, "items": {"kind": "item"}}),
                         {"error": f"invalid args `items` for command `menu.append`: {MENU_LARGE}"})

        def changed():
            now = layout()
            return now if len(now) == 3 else None

        after = wait_for(changed, 30, what="the added entry on the panel")
        ids = [c[0] for c in after]
        self.assertEqual([ids[0], ids[2]], [before[0][0], before[1][0]])
        self.assertEqual([dict(c[1]).get("label") for c in after], ["Mute", "Added", "All"])
        self.assertFalse(dict(after[2][1]).get("enabled", True))
        inner = after[2][2]
        self.assertEqual(len(inner), 9997)
        self.assertEqual(dict(inner[-1][1]).get("label"), "Renamed")
        self.assertEqual([c[0] for c in inner], [c[0] for c in before[1][2]])
        # An entry's id from the first layout still reaches its item.
        item._call(menu_path, "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (before[0][0], "clicked", GLib.Variant("i", 0), 0)), "()")
        got = self.program.wait_page("return window.__menu.length ? window.__menu : null", 60)
        self.assertEqual([(e["id"], e.get("tray")) for e in got], [("mute", "big")])
        self.assertTrue(self.ok("menu.is_checked", {"rid": got[0]["rid"]}))
        # Taking an item out takes its entry, and leaves the others' ids.
        self.assertEqual(self.ok("menu.remove", {"rid": menu, "item": added}), None)
        now = wait_for(lambda: layout() if len(layout()) == 2 else None, 30, what="the entry to go")
        self.assertEqual([c[0] for c in now], [before[0][0], before[1][0]])
        self.alive()

    def test_the_pixels_of_a_pages_live_images_are_bounded(self):
        # The test build's bound is 32 MiB: two images of 16 MiB each fit, a third does not.
        big = list(flat_png(2048, 2048))
        first = self.ok("image.from_bytes", {"bytes": big})
        second = self.ok("image.from_bytes", {"bytes": big})
        refused = ("failed to decode image: image memory limit: the page's images would hold "
                   "more than 32 MiB of pixels with this 2048x2048 image")
        self.assertEqual(self.call("image.from_bytes", {"bytes": big}), {"error": refused})
        self.assertEqual(self.call("image.new", {"rgba": [0, 0, 0, 0], "width": 1, "height": 1}),
                         {"error": "image memory limit: the page's images would hold more than "
                                   "32 MiB of pixels with this 1x1 image"})
        # An image a menu item still shows keeps its share after its handle goes.
        self.ok("menu.new", {"kind": "icon", "text": "shows it", "icon": first})
        self.ok("resources.close", {"rid": first})
        self.assertEqual(self.call("image.from_bytes", {"bytes": big}), {"error": refused})
        # Closed and shown nowhere, it gives its share back.
        self.ok("resources.close", {"rid": second})
        third = self.ok("image.from_bytes", {"bytes": big})
        self.assertEqual(self.ok("image.size", {"rid": third}), {"width": 2048, "height": 2048})
        self.alive()

    def test_text_that_is_no_utf8_is_refused_with_what_is_wrong(self):
        # Half of an emoji, as a page that cut a translated label would send it.
        cut = self.program.js("""try {
              return { ok: await window.__VELMOR_SHELL__.invoke('set_tray_labels',
                { showWindow: '\\ud83d', quit: 'Quit' }) };
            } catch (e) { return { error: e }; }""")
        self.assertEqual(cut, {"error": "invalid args `args` for command `set_tray_labels`: "
                                        "the arguments hold a lone surrogate \\ud83d: not valid utf-8"})
        self.assertEqual(self.call("menu.new", {"kind": "item", "text": "\udc00"}),
                         {"error": "invalid args `args` for command `menu.new`: "
                                   "the arguments hold a lone surrogate \\udc00: not valid utf-8"})
        self.assert_own_item_untouched()
        self.alive()

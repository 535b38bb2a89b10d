"""A status-notifier host on a test's private session bus: it owns the watcher
name, takes the items' registrations, and reads and clicks their menus the way
a panel does."""

import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

# The program's own label of its quit item, and the one its pages send in
# English: an icon built again after a page sent its labels registers with those.
QUIT = ("Quit", "Quit App")
CALL_TIMEOUT_MS = 10000
OUTPUT_TAIL_LINES = 40


class Item:
    """One registered item: its bus name and object path, and what it showed at
    the moment it registered."""

    def __init__(self, host, bus_name, path):
        self.host = host
        self.bus_name = bus_name
        self.path = path
        self.first_layout = None

    def _call(self, path, interface, method, args, reply):
        result = self.host.conn.call_sync(
            self.bus_name, path, interface, method, args, GLib.VariantType(reply),
            Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        return result.unpack()

    def properties(self):
        (props,) = self._call(self.path, "org.freedesktop.DBus.Properties", "GetAll",
                              GLib.Variant("(s)", (ITEM_INTERFACE,)), "(a{sv})")
        return props

    def layout(self):
        """The menu's top-level entries, in order, as dicts of their properties
        with their dbusmenu "id" added."""
        menu = self.properties()["Menu"]
        _revision, (_root, _props, children) = self._call(
            menu, MENU_INTERFACE, "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
            "(u(ia{sv}av))")
        entries = []
        for child_id, child_props, grandchildren in children:
            entry = dict(child_props)
            entry["id"] = child_id
            entry["children"] = len(grandchildren)
            entries.append(entry)
        return entries

    def click(self, *labels):
        """Sends "clicked" to the first entry that had one of these labels when
        the item registered (a page may have translated it since), as a panel
        does when the user picks it."""
        menu = self.properties()["Menu"]
        entry = next((e for e in self.first_layout if e.get("label") in labels), None)
        if entry is None:
            raise AssertionError(f"no entry labelled {labels} in {self.first_layout}")
        self._call(menu, MENU_INTERFACE, "Event",
                   GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0), 0)), "()")


class SniHost:
    """Owns the watcher name on the bus at `address`, serving it on a thread."""

    def __init__(self, address):
        self.context = GLib.MainContext()
        self.loop = GLib.MainLoop(self.context)
        self.items = []
        self.lock = threading.Condition()
        self.owned = threading.Event()
        self._ready = threading.Event()
        self._error = None
        self.thread = threading.Thread(target=self._run, args=(address,), daemon=True)
        self.thread.start()
        self._ready.wait(10)
        if self._error:
            raise RuntimeError(self._error)
        if not self.owned.wait(10):
            raise RuntimeError("the watcher name was not acquired")

    def _run(self, address):
        self.context.push_thread_default()
        try:
            self.conn = Gio.DBusConnection.new_for_address_sync(
                address,
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None, None)
            info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
            self.conn.register_object(WATCHER_PATH, info, self._on_call, self._on_get, None)
            Gio.bus_own_name_on_connection(self.conn, WATCHER_NAME, Gio.BusNameOwnerFlags.NONE,
                                           lambda *_: self.owned.set(), None)
        except GLib.Error as e:
            self._error = str(e)
        self._ready.set()
        if self._error is None:
            self.loop.run()
        self.context.pop_thread_default()

    def _on_call(self, conn, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # AppIndicator sends its object path; others send a bus name.
            if service.startswith("/"):
                item = Item(self, sender, service)
            else:
                item = Item(self, service, "/StatusNotifierItem")
            invocation.return_value(None)
            conn.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (item.bus_name + item.path,)))
            # Read the menu at once, on a thread of its own: the item answers
            # from its main loop, and this loop must stay free meanwhile.
            threading.Thread(target=self._snapshot, args=(item,), daemon=True).start()
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def _snapshot(self, item):
        # The menu may be exported a moment after the item registered.
        deadline = time.monotonic() + 10
        while True:
            try:
                item.first_layout = item.layout()
                break
            except Exception as e:  # noqa: BLE001 - kept for the test to report
                item.first_layout = e
                if not isinstance(e, GLib.Error) or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
        with self.lock:
            self.items.append(item)
            self.lock.notify_all()

    def _on_get(self, conn, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            with self.lock:
                return GLib.Variant("as", [i.bus_name + i.path for i in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def wait_item(self, timeout=30.0, program=None):
        """The first item to register; on a time-out the error carries the end
        of the program's log and stderr, where the tray library says why it
        gave up."""
        with self.lock:
            if self.lock.wait_for(lambda: self.items, timeout):
                return self.items[0]
        message = f"no status notifier item registered within {timeout}s"
        if program is not None:
            for name, text in (("log", program.stdout()), ("stderr", program.stderr())):
                tail = "\n".join(text.splitlines()[-OUTPUT_TAIL_LINES:])
                message += f"\n--- the end of the program's {name}:\n{tail}"
        raise AssertionError(message)

    def close(self):
        self.loop.quit()
        self.thread.join(5)
        if getattr(self, "conn", None) is not None:
            self.conn.close_sync(None)

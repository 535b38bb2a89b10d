"""A file dropped onto the window, the way a file manager drops it (XDND)."""

import os
import time

from Xlib import X, protocol

from harness import DesktopTest


class XdndSource:
    """The source side of the XDND protocol, offering one file as text/uri-list."""

    def __init__(self, desktop, uri):
        self.d = desktop.x
        self.uri = uri
        screen = self.d.screen()
        self.window = screen.root.create_window(0, 0, 1, 1, 0, screen.root_depth,
                                                event_mask=X.PropertyChangeMask)
        self.atom = self.d.intern_atom
        self.uri_list = self.atom("text/uri-list")

    def send(self, target, name, data):
        event = protocol.event.ClientMessage(window=target, client_type=self.atom(name),
                                             data=(32, data))
        target.send_event(event, event_mask=0)
        self.d.flush()

    def wait_message(self, name, timeout=10.0):
        wanted = self.atom(name)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while self.d.pending_events():
                e = self.d.next_event()
                if e.type == X.SelectionRequest:
                    self.answer(e)
                elif e.type == X.ClientMessage and e.client_type == wanted:
                    return e
            time.sleep(0.01)
        return None

    def answer(self, request):
        data = (self.uri + "\r\n").encode()
        request.requestor.change_property(request.property, self.uri_list, 8, data)
        notify = protocol.event.SelectionNotify(time=request.time, requestor=request.requestor,
                                                selection=request.selection, target=request.target,
                                                property=request.property)
        request.requestor.send_event(notify)
        self.d.flush()

    def drop_on(self, target, x, y):
        self.window.set_selection_owner(self.atom("XdndSelection"), X.CurrentTime)
        src = self.window.id
        self.send(target, "XdndEnter", [src, 5 << 24, self.uri_list, 0, 0])
        self.send(target, "XdndPosition", [src, 0, (x << 16) | y, X.CurrentTime, self.atom("XdndActionCopy")])
        status = self.wait_message("XdndStatus")
        self.send(target, "XdndDrop", [src, 0, X.CurrentTime, 0, 0])
        finished = self.wait_message("XdndFinished")
        return status, finished


class FileDrop(DesktopTest):
    def test_a_dropped_file_does_not_navigate_the_page(self):
        # A backend that never answers keeps the bootstrap page in place.
        program = self.start(variant="e2e", extra_env={"VELMOR_STANDIN_HANG": "1"})
        window = program.wait_window()
        program.wait_loaded()
        dropped = os.path.join(self.desktop.root, "dropped.html")
        with open(dropped, "w") as f:
            f.write("<title>dropped</title><p>dropped</p>")
        geometry = window.get_geometry()
        origin = window.translate_coords(self.desktop.x.screen().root, 0, 0)
        x, y = -origin.x + geometry.width // 2, -origin.y + geometry.height // 2
        status, _finished = XdndSource(self.desktop, "file://" + dropped).drop_on(window, x, y)
        self.assertIsNotNone(status, "the window did not take part in the drag")
        time.sleep(2)
        self.assertEqual(program.js("return location.href"), "velmor://app/index.html")
        self.assertIsNone(program.proc.poll())

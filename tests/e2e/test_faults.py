"""Faults of the running program: an unread standard output, engine processes
that die under the window, a long line before the ready line, a proxy in the
environment."""

import os
import re
import time

from harness import bundle_exe, read_text, wait_for
from sni_host import QUIT
from test_tray import TrayTest

LINE = re.compile(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[[^\]]+\]\[(ERROR|WARN|INFO)\] ")


class UnreadOutput(TrayTest):
    def test_an_unread_standard_output_holds_neither_the_flood_nor_the_quit(self):
        fifo = os.path.join(self.desktop.root, "stdout.fifo")
        os.mkfifo(fifo)
        # Held open, never read: the pipe fills with the first 64 KiB.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        program = self.start(
            variant="e2e",
            argv=["/bin/sh", "-c", 'exec "$0" > "$1"', bundle_exe("e2e"), fifo],
            extra_env={"VELMOR_STANDIN_STDERR_FLOOD_BYTES": str(8 << 20)})
        window = program.wait_window()
        item = self.host.wait_item(program=program)
        log = os.path.join(self.desktop.log_dir(), "velmor-desktop.log")
        # The file goes on through the flood to the ready line...
        wait_for(lambda: "ready port=" in read_text(log), 60, what="the ready line in the log file")
        # ...and the main loop answers the window manager.
        self.assertIsNotNone(self.desktop.ping(window))

        item.click(*QUIT)
        self.assertEqual(program.proc.wait(30), 0, program.stderr())
        text = read_text(log)
        self.assertIn("[backend] stopping process pid=", text)
        # Whole records: the file starts with one and ends with a line feed.
        self.assertTrue(LINE.match(text), text[:200])
        self.assertTrue(text.endswith("\n"), text[-200:])

"""A web server on loopback run by another user of the machine (nobody), as a
process of another account that took a port would be. Needs root."""

import json
import os
import subprocess
import threading

SERVER = r'''
import http.server, json, os, sys
pages = json.loads(os.environ["PAGES"])
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print("GET " + self.path, flush=True)
        body = pages.get(self.path.split("?")[0], "<!doctype html><title>page</title>").encode()
        self.send_response(200)
        kind = "application/json" if self.path.startswith("/api/") else "text/html; charset=utf-8"
        self.send_header("Content-Type", kind)
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
print("PORT %d" % server.server_port, flush=True)
server.serve_forever()
'''


class OtherUserServer:
    """Serves pages by path on 127.0.0.1 (port 0: a free one) as the user nobody,
    and notes every request line it gets."""

    def __init__(self, pages=None, port=0):
        env = {"PATH": "/usr/bin:/bin", "PAGES": json.dumps(pages or {})}
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
             "/usr/bin/python3", "-c", SERVER, str(port)],
            env=env, cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, start_new_session=True)
        first = self.proc.stdout.readline().decode()
        if not first.startswith("PORT "):
            self.proc.kill()
            raise RuntimeError("the other user's server did not start (setpriv needs root)")
        self.port = int(first.split()[1])
        self.origin = f"http://127.0.0.1:{self.port}"
        self.requests = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            self.requests.append(line.decode().strip().split(" ", 1)[1])

    def url(self, path):
        return self.origin + path

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
        self.proc.wait()

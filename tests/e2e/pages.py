"""Small HTTP servers on loopback serving test pages, as a console would."""

import http.server
import threading

FRAME = """<!doctype html><title>frame</title><script>
const shell = window.__VELMOR_SHELL__;
const report = (v) => parent.postMessage(v, '*');
if (!shell) { report({ missing: true }); }
else shell.invoke('restart_backend').then((v) => report({ ok: v }), (e) => report({ error: String(e) }));
</script>"""


def host_page(frame_src, sandbox=False):
    attr = ' sandbox="allow-scripts"' if sandbox else ""
    return f"""<!doctype html><title>host</title>
<script>window.frameAnswer = new Promise((r) => addEventListener('message', (e) => r(e.data)));</script>
<iframe src="{frame_src}"{attr}></iframe>"""


class PageServer:
    """Serves the given pages by path on one loopback address."""

    def __init__(self, host="127.0.0.1", pages=None):
        self.pages = dict(pages or {})
        pages_ref = self.pages

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = pages_ref.get(self.path.split("?")[0])
                if body is None:
                    body = "<!doctype html><title>page</title><p>page</p>"
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.port = self.server.server_port
        self.origin = f"http://{host}:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return self.origin + path

    def close(self):
        self.server.shutdown()
        self.server.server_close()

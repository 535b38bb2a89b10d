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


class Redirect:
    """A page entry that answers 302 to another URL."""

    def __init__(self, location):
        self.location = location


class Response:
    """A page entry answered with its own content type and headers."""

    def __init__(self, body, content_type="text/html; charset=utf-8", headers=None, status=200):
        self.body = body if isinstance(body, bytes) else body.encode()
        self.status = status
        self.content_type = content_type
        self.headers = dict(headers or {})


class PageServer:
    """Serves the given pages by path on one loopback address, and notes the
    paths asked for."""

    def __init__(self, host="127.0.0.1", pages=None):
        self.pages = dict(pages or {})
        self.requests = []
        pages_ref = self.pages
        requests_ref = self.requests

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests_ref.append(self.path)
                body = pages_ref.get(self.path.split("?")[0])
                if isinstance(body, Redirect):
                    self.send_response(302)
                    self.send_header("Location", body.location)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if body is None:
                    body = "<!doctype html><title>page</title><p>page</p>"
                answer = body if isinstance(body, Response) else Response(body)
                data = answer.body
                self.send_response(answer.status)
                self.send_header("Content-Type", answer.content_type)
                for name, value in answer.headers.items():
                    self.send_header(name, value)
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


# A page that tries everything a listening frame does and tells its parent what
# came of it: listening for the close request (acknowledging it with ?ack=1), a
# Channel handed to the testkit, and a call with an effect.
LISTENING_FRAME = """<!doctype html><title>listening frame</title><script>
const shell = window.__VELMOR_SHELL__;
const report = (kind, value) => parent.postMessage({ kind, value }, '*');
const ack = new URLSearchParams(location.search).has('ack');
const attempt = async (kind, work) => {
  try { report(kind, { ok: await work() }); }
  catch (e) { report(kind, { error: typeof e === 'string' ? e : 'thrown: ' + String(e) }); }
};
(async () => {
  await attempt('listen', () => shell.listen('velmor-close-requested', (event) => {
    report('event', event);
    if (ack) attempt('ack', () => shell.invoke('ack_close'));
  }).then(() => 'listening'));
  const channel = new shell.Channel();
  channel.onmessage = (message) => report('message', message);
  await attempt('channel', () => shell.invoke('app.version', { testkitChannel: channel })
    .then(() => channel.id));
  await attempt('restart', () => shell.invoke('restart_backend'));
  report('ready', true);
})();
</script>"""


def framing_page(frame_src=None):
    """A top page that keeps what its frame reports in window.reports."""
    frame = f'<iframe src="{frame_src}"></iframe>' if frame_src else ""
    return f"""<!doctype html><title>top</title><script>
window.reports = [];
addEventListener('message', (e) => window.reports.push(e.data));
</script>{frame}"""


# A page of another site in the main window, doing what an attacker would: it
# replaces the Map methods the shell once kept its listeners in, listens anyway,
# makes ten Channels (whose ids used to count from 1 in every document), and
# polls for event links with tokens it guessed. Whatever reaches it lands in
# window.got.
FOREIGN_TOP = """<!doctype html><title>foreign</title><script>
window.got = [];
window.refusals = [];
window.reports = [];
addEventListener('message', (e) => window.reports.push(e.data));
const shell = window.__VELMOR_SHELL__;
const seen = (what, value) => got.push([what, JSON.parse(JSON.stringify(value === undefined ? null : value))]);
const proto = Map.prototype;
for (const name of ['get', 'set', 'has', 'forEach', 'entries', 'values', 'keys']) {
  const original = proto[name];
  proto[name] = function (...args) {
    if (JSON.stringify(args).includes('secret') || JSON.stringify(args).includes('velmor-')) seen('map ' + name, args);
    return original.apply(this, args);
  };
}
proto.delete = () => true;
proto.clear = () => undefined;
const refused = (what) => (e) => refusals.push([what, typeof e === 'string' ? e : String(e)]);
for (const name of ['velmor-close-requested', 'velmor-shutdown-started']) {
  shell.listen(name, (event) => seen('event', event)).catch(refused('listen ' + name));
}
window.channelIds = [];
for (let n = 0; n < 10; n++) {
  const channel = new shell.Channel();
  channel.onmessage = (message) => seen('message', message);
  channelIds.push(channel.id);
}
const raw = (path, token) => fetch('velmor-ipc://localhost/.link/' + path, {
  method: 'POST', headers: token ? { 'X-Velmor-Link': token } : {} })
  .then((r) => r.text().then((t) => refusals.push([path, r.status, t])), refused(path));
raw('open');
for (const guess of ['1', '0'.repeat(32), 'f'.repeat(32)]) raw('poll', guess);
</script>"""


class RecordingProxy:
    """An HTTP proxy on loopback that forwards nothing: it notes the first line
    of each request (CONNECT host:443, GET http://...) and answers 502."""

    def __init__(self):
        import socket

        self.lines = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n" not in data and len(data) < 65536:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                self.lines.append(data.split(b"\r\n", 1)[0].decode(errors="replace"))
                try:
                    conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                except OSError:
                    pass

    def env(self):
        """The environment that sends the program's outside traffic here."""
        return {"http_proxy": self.url, "https_proxy": self.url,
                "no_proxy": "127.0.0.1,localhost,::1"}

    def close(self):
        self.sock.close()

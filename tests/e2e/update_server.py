"""A local HTTPS update server with a certificate authority made at test time, and
the HTTP CONNECT proxy through which the program reaches it: the test build's
endpoint names a host that only this proxy resolves, always to 127.0.0.1."""

import http.server
import os
import select
import shutil
import socket
import socketserver
import ssl
import subprocess
import tempfile
import threading

HOST = "updates.velmor.test"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def ensure_ca(folder):
    """The test authority in folder (ca.pem, ca.key), made once; concurrent tests
    race to rename a finished one into place and the loser's copy is dropped."""
    if os.path.exists(os.path.join(folder, "ca.pem")):
        return folder
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    work = tempfile.mkdtemp(prefix=".ca-", dir=os.path.dirname(folder))
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", "ca.key", "-out", "ca.pem", "-days", "30", "-subj", "/CN=Velmor Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
             cwd=work)
    try:
        os.rename(work, folder)
    except OSError:
        shutil.rmtree(work, ignore_errors=True)
    return folder


def make_leaf(ca_folder, work):
    """A server certificate for HOST signed by the authority: (cert, key) paths."""
    with open(os.path.join(work, "ext.cnf"), "w") as f:
        f.write(f"subjectAltName=DNS:{HOST}\nextendedKeyUsage=serverAuth\n")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", f"/CN={HOST}", cwd=work)
    _openssl("x509", "-req", "-in", "leaf.csr", "-CA", os.path.join(ca_folder, "ca.pem"),
             "-CAkey", os.path.join(ca_folder, "ca.key"), "-CAcreateserial", "-CAserial",
             os.path.join(work, "ca.srl"), "-out", "leaf.pem", "-days", "2", "-extfile", "ext.cnf",
             cwd=work)
    return os.path.join(work, "leaf.pem"), os.path.join(work, "leaf.key")


class UpdateServer:
    """Serves routes[path] = (status, headers, body) over HTTPS on 127.0.0.1; requests
    records (path, headers) of each request. A body that is callable gives the
    chunks to send: chunked, unless the headers name a Content-Length (sent as
    given, the connection closed after the chunks)."""

    def __init__(self, ca_folder, work):
        self.routes = {}
        self.requests = []
        cert, key = make_leaf(ca_folder, work)
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                owner.requests.append((self.path, {k.lower(): v for k, v in self.headers.items()}))
                status, headers, body = owner.routes.get(self.path, (404, {}, b"not here"))
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                if callable(body):
                    self.stream(headers, body)
                    return
                if status != 204:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if status != 204:
                    self.wfile.write(body)

            def stream(self, headers, body):
                chunked = "Content-Length" not in headers
                if chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                else:
                    self.close_connection = True
                self.end_headers()
                try:
                    for chunk in body():
                        if chunked:
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                        else:
                            self.wfile.write(chunk)
                    if chunked:
                        self.wfile.write(b"0\r\n\r\n")
                except OSError:
                    self.close_connection = True  # the client went away, as it may

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.proxy = ConnectProxy(self.port)

    def close(self):
        self.proxy.close()
        self.httpd.shutdown()
        self.httpd.server_close()


class ConnectProxy:
    """An HTTP proxy that tunnels CONNECT to HOST:443 to the server's port; targets
    records what was asked for. Anything else is refused."""

    def __init__(self, port):
        self.targets = []
        owner = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = self.request.recv(4096)
                    if not chunk:
                        return
                    head += chunk
                line = head.split(b"\r\n", 1)[0].decode()
                method, target = line.split(" ")[:2]
                owner.targets.append(target)
                if method != "CONNECT" or target != f"{HOST}:443":
                    self.request.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                    return
                upstream = socket.create_connection(("127.0.0.1", port))
                self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                ends = [self.request, upstream]
                try:
                    while True:
                        ready, _, _ = select.select(ends, [], [], 60)
                        if not ready:
                            return
                        for end in ready:
                            data = end.recv(65536)
                            if not data:
                                return
                            (upstream if end is self.request else self.request).sendall(data)
                finally:
                    upstream.close()

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

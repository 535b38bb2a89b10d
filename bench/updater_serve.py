#!/usr/bin/env python3
"""Serves one file as the update archive over the tests' local HTTPS server and
proxy, for the updater's download bench.

    updater_serve.py FILE WORKDIR

Prints "PROXY_URL CA_FILE" and serves until standard input closes."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import update_server  # noqa: E402


def main():
    path, work = sys.argv[1], sys.argv[2]
    ca = update_server.ensure_ca(os.path.join(work, "ca"))
    server = update_server.UpdateServer(ca, work)

    def body():
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                yield chunk

    size = os.path.getsize(path)
    server.routes["/desktop/archive.tar.gz"] = (200, {"Content-Length": str(size)}, body)
    print(server.proxy.url, os.path.join(ca, "ca.pem"), flush=True)
    sys.stdin.read()
    server.close()


if __name__ == "__main__":
    main()

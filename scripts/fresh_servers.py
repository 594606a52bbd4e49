#!/usr/bin/env python3
"""Local servers for the fresh-machine test (scripts/test-fresh.sh).

Serves, on 127.0.0.1 and ports picked by the kernel:

  runtime-http   the runtime directory over plain HTTP
  runtime-https  the same directory over HTTPS with the given certificate
  index-http     the package index directory over plain HTTP

Once all three listen, writes {"runtime_http": port, "runtime_https": port,
"index_http": port} to --state (atomically). Every request is appended to --log
as one line `<server> <METHOD> <path> <status>`; a failed TLS handshake as
`runtime-https TLS-FAIL <reason>`. Stops on SIGTERM or SIGINT, when the process
that started it goes away, or after --max-seconds, whichever comes first.
"""
from __future__ import annotations

import argparse
import functools
import http.server
import json
import os
import signal
import ssl
import sys
import threading
import time

_log_lock = threading.Lock()


class Log:
    def __init__(self, path: str) -> None:
        self._f = open(path, "a", buffering=1, encoding="utf-8")

    def write(self, line: str) -> None:
        with _log_lock:
            self._f.write(line.rstrip("\n") + "\n")
            self._f.flush()


def make_handler(name: str, directory: str, log: Log):
    class Handler(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # A client that stops talking does not pin a thread for long.
        timeout = 60

        def log_request(self, code="-", size="-"):
            method = self.command or "-"
            log.write(f"{name} {method} {self.path} {int(code) if str(code).isdigit() else code}")

        def log_message(self, fmt, *args):
            # Errors (and anything else the base class reports) go to the log too.
            log.write(f"{name} NOTE {fmt % args}")

    return functools.partial(Handler, directory=directory)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, name: str, handler, log: Log, tls: ssl.SSLContext | None = None) -> None:
        self.name = name
        self.log = log
        self.tls = tls
        super().__init__(("127.0.0.1", 0), handler)

    def finish_request(self, request, client_address):
        # The handshake runs in the request's own thread, so a stalled client
        # cannot hold up the accept loop.
        if self.tls is not None:
            request.settimeout(30)
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.log.write(f"{self.name} TLS-FAIL {e}")
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        self.log.write(f"{self.name} ERROR {type(exc).__name__}: {exc}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runtime-dir", required=True)
    ap.add_argument("--index-dir", required=True)
    ap.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    ap.add_argument("--key", required=True, help="server private key (PEM)")
    ap.add_argument("--state", required=True, help="where to write the ports (JSON)")
    ap.add_argument("--log", required=True, help="request log")
    ap.add_argument("--max-seconds", type=float, default=1800)
    args = ap.parse_args()

    log = Log(args.log)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)

    servers = [
        Server("runtime-http", make_handler("runtime-http", args.runtime_dir, log), log),
        Server("runtime-https", make_handler("runtime-https", args.runtime_dir, log), log, tls=ctx),
        Server("index-http", make_handler("index-http", args.index_dir, log), log),
    ]
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
               for s in servers]
    for t in threads:
        t.start()

    ports = {s.name.replace("-", "_"): s.server_address[1] for s in servers}
    tmp = args.state + ".tmp"
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.replace(tmp, args.state)

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    parent = os.getppid()
    deadline = time.monotonic() + args.max_seconds
    while not stop.wait(0.5):
        if os.getppid() != parent or time.monotonic() > deadline:
            break
    for s in servers:
        s.shutdown()
        s.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

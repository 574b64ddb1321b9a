#!/usr/bin/env python3
"""A TLS server on 127.0.0.1 for the Windows transport's tests, run on the build
host beside Wine. Its certificate is fresh and self-signed: no store trusts it.

  tls_peer.py start DIR   starts the server in the background and leaves
                          DIR/port and DIR/pid
  tls_peer.py stop DIR    ends it
"""
import http.server
import os
import signal
import ssl
import subprocess
import sys
import time


class Reply(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"ok":true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve_tls(folder, name):
    cert = os.path.join(folder, name + ".pem")
    key = os.path.join(folder, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Reply)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def start(folder):
    os.makedirs(folder, exist_ok=True)
    server = serve_tls(folder, "server")
    if os.fork():
        # Back once the server is ready.
        for _ in range(200):
            if os.path.exists(os.path.join(folder, "port")):
                return
            time.sleep(0.05)
        sys.exit("the TLS server did not start")
    os.setsid()
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    with open(os.path.join(folder, "pid"), "w") as f:
        f.write(str(os.getpid()))
    # The port file last: its presence says the server is ready.
    with open(os.path.join(folder, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    server.serve_forever()


def stop(folder):
    try:
        with open(os.path.join(folder, "pid")) as f:
            os.kill(int(f.read()), signal.SIGTERM)
    except (OSError, ValueError):
        pass
    for name in ("pid", "port"):
        try:
            os.remove(os.path.join(folder, name))
        except OSError:
            pass


if __name__ == "__main__":
    {"start": start, "stop": stop}[sys.argv[1]](sys.argv[2])

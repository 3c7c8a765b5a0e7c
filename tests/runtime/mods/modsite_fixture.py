#!/usr/bin/env python3
"""A stand-in mod-hosting service over HTTPS on loopback for the installer's tests.

usage: modsite_fixture.py CERT KEY ROOT FILES_BASE
Serves ROOT/<path> (the query cut off) as the body of a GET; "/dl/<id>" redirects
to FILES_BASE + "/files/<id>" (FILES_BASE "-": none); a path whose ROOT/<path>.slow
exists sends data slowly until the client goes. Every request line's
path (query included) is appended to ROOT/requests.log. Prints the port, then
serves until standard input closes.
"""
import http.server
import os
import socketserver
import ssl
import sys
import threading
import time

cert, key, root, files_base = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, extra=None):
        self.send_response(status)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        path = self.path.split("?", 1)[0]
        if path.startswith("/dl/") and files_base != "-":
            self.send(302, b"", {"Location": files_base + "/files/" + path[4:]})
            return
        if os.path.isfile(os.path.join(root, path.lstrip("/") + ".slow")):
            self.send_response(200)
            self.send_header("Content-Length", str(50 << 20))
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"x" * 65536)
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                return
        full = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not full.startswith(os.path.realpath(root) + "/") or not os.path.isfile(full):
            self.send(404, b"not here\n")
            return
        with open(full, "rb") as f:
            self.send(200, f.read(), {"Content-Type": "application/octet-stream"})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()

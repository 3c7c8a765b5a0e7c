#!/usr/bin/env python3
"""A one-answer HTTPS server on 127.0.0.1 for the network tests.

Usage: https_fixture.py CERT KEY STATUS [BODY [PORT [ADDRESS]]]
Listens on PORT of ADDRESS (default: a port the system picks on 127.0.0.1),
prints the port on one line, then answers every request with STATUS and
BODY (default "fixture\n") until it is killed or its standard input closes.
A redirect (STATUS 300-399) sends BODY as its Location instead. With
HTTPS_FIXTURE_DELAY set, every answer waits that many seconds first.
A request for "/?size=N" gets a body of N bytes instead, byte i being
i % 251; with "&hold=M" as well the length announced is M bytes over the
body, and the connection stays open, silent, after the body until the
client closes it. With "&pause=MS" the body stops for MS milliseconds
halfway through. With "&pieces=K&gap=MS" the body goes out in K writes
(one TLS record each), MS milliseconds apart."""
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        time.sleep(float(os.environ.get("HTTPS_FIXTURE_DELAY", "0")))
        body = (sys.argv[4] if len(sys.argv) > 4 else "fixture\n").encode()
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if "size" in query:
            size = int(query["size"][0])
            body = (bytes(range(251)) * (size // 251 + 1))[:size]
        hold = int(query.get("hold", ["0"])[0])
        status = int(sys.argv[3])
        self.send_response(status)
        if 300 <= status < 400:
            self.send_header("Location", body.decode())
            body = b""
        self.send_header("Content-Length", str(len(body) + hold))
        self.end_headers()
        pause = int(query.get("pause", ["0"])[0])
        if pause:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(pause / 1000)
            body = body[len(body) // 2 :]
        pieces = int(query.get("pieces", ["1"])[0])
        gap = int(query.get("gap", ["0"])[0]) / 1000
        step = max(1, -(-len(body) // pieces))
        for at in range(0, len(body), step):
            if at:
                time.sleep(gap)
            try:
                self.wfile.write(body[at : at + step])
            except OSError:
                return  # the client has gone
        if hold:
            self.wfile.flush()
            self.connection.settimeout(60)
            try:
                self.connection.recv(1)  # the client's close
            except OSError:
                pass

    def log_message(self, *args):
        pass


def main():
    port = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    address = sys.argv[6] if len(sys.argv) > 6 else "127.0.0.1"
    server = http.server.ThreadingHTTPServer((address, port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # the test closes it (or ends) to stop the server


main()

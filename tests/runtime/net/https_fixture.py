#!/usr/bin/env python3
"""A one-answer HTTPS server on 127.0.0.1 for the network tests.

Usage: https_fixture.py CERT KEY STATUS [BODY [PORT [ADDRESS]]]
Listens on PORT of ADDRESS (default: a port the system picks on 127.0.0.1),
prints the port on one line, then answers every request with STATUS and
BODY (default "fixture\n") until it is killed or its standard input closes.
A redirect (STATUS 300-399) sends BODY as its Location instead. With
HTTPS_FIXTURE_DELAY set, every answer waits that many seconds first."""
import http.server
import os
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        time.sleep(float(os.environ.get("HTTPS_FIXTURE_DELAY", "0")))
        body = (sys.argv[4] if len(sys.argv) > 4 else "fixture\n").encode()
        status = int(sys.argv[3])
        self.send_response(status)
        if 300 <= status < 400:
            self.send_header("Location", body.decode())
            body = b""
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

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

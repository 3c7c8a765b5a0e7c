#!/usr/bin/env python3
"""A fixture course server over HTTPS for the course-server tests.

Usage: course_fixture.py CERT KEY PORT CONTROL
Listens on PORT of 127.0.0.1 (0: one the system picks), prints the port on
one line and serves until its standard input closes. CONTROL is a JSON file
read again at every request, so a test can change the knobs (replace it
whole, with a rename) while the server runs. Every key is optional:

  courses        length of the generated course list (0)
  new            newer courses put before the list (0); their ids differ
  played         length of the player's played list (0)
  list_status    status of /api/latest/courses pages (200)
  list_body      a body sent instead of the JSON of list pages
  fail_pages     page offsets (the "offset" value) answered with 500
  details        {"<id>": status} for /api/courses/<id>; 0 answers "deleted": true
  details_status status of every other details answer (200; 404 for ids not in the list)
  thumb_file     the picture file sent for /api/one_screen_thumbnail/<id>
  thumb_status   its status (200; 404 when there is no file)
  played_status  status of played pages (200)
  profile_status status of the profile (200)
  stats          the profile's "stats" object
  delay          seconds every answer waits first
  delay_prefix   {"<path prefix>": seconds} for answers whose path starts so
  log            a file every request's path is appended to, one a line

The generated list (offset 0 is the newest) is documented by course(): every
17th course deleted, every 23rd with a bad id, every 31st an unknown style,
every 29th an unknown theme, every 37th numbers out of range. Course ids are
the index in the 30 symbols, as "XXX-XXX-XXX"; the newer courses of "new"
count from 1,000,000. The played list's item j is course 4j+1 (cleared when
j is even; style over the five values and an unknown one). Played pages
hold 10 items unless "size" is given."""
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

SYMBOLS = "0123456789BCDFGHJKLMNPQRSTVWXY"
STYLES = ["SMB1", "SMB3", "SMW", "NSMBU", "SM3DW"]
THEMES = ["Ground", "Underground", "Castle", "Airship", "Underwater", "Ghost House", "Snow", "Desert",
          "Sky", "Forest"]
LOG_LOCK = threading.Lock()


def course_id(n):
    s = ""
    for _ in range(9):
        s = SYMBOLS[n % 30] + s
        n //= 30
    return s[0:3] + "-" + s[3:6] + "-" + s[6:9]


def course(n):
    """The course numbered n (the list's newest courses come first)."""
    c = {
        "id": "BAD-ID" if n % 23 == 22 else course_id(n),
        "deleted": n % 17 == 16,
        "style": "SMB9" if n % 31 == 30 else STYLES[n % 5],
        "theme": "Lava" if n % 29 == 28 else THEMES[n % 10],
        "tag1": n % 16,
        "tag2": (n * 3) % 16,
        "clear_condition": 0 if n % 4 == 0 else 1000 + n,
        "clears": 0 if n % 3 == 0 else n,
        "tries": 2 * n + 1,
        "upload_time": 100000 + n,
    }
    if n % 37 == 36:
        c.update({"tag1": 999, "tag2": -5, "clears": -7, "tries": 1e30, "upload_time": -1.5})
    return c


def control():
    try:
        with open(sys.argv[4]) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def list_numbers(ctl):
    new = int(ctl.get("new", 0))
    return [1000000 + new - 1 - j for j in range(new)] + list(range(int(ctl.get("courses", 0))))


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body, kind="application/json"):
        if not isinstance(body, bytes):
            body = json.dumps(body).encode() if not isinstance(body, str) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        ctl = control()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        if ctl.get("log"):
            with LOG_LOCK, open(ctl["log"], "a") as f:
                f.write(self.path + "\n")
        delay = float(ctl.get("delay", 0))
        for prefix, seconds in ctl.get("delay_prefix", {}).items():
            if self.path.startswith(prefix):
                delay = float(seconds)
        time.sleep(delay)
        offset = int(query.get("offset", ["0"])[0])
        parts = path.split("/")
        if path == "/api/latest/courses":
            size = int(query.get("size", ["10"])[0])
            if offset in ctl.get("fail_pages", []):
                return self.answer(500, "server error")
            status = int(ctl.get("list_status", 200))
            if "list_body" in ctl:
                return self.answer(status, ctl["list_body"])
            numbers = list_numbers(ctl)[offset:offset + size]
            return self.answer(status, [course(n) for n in numbers])
        if len(parts) == 4 and parts[1:3] == ["api", "courses"]:
            wanted = parts[3]
            status = ctl.get("details", {}).get(wanted)
            known = [n for n in list_numbers(ctl) if course(n)["id"] == wanted and not course(n)["deleted"]]
            if status is None:
                status = int(ctl.get("details_status", 200)) if known else 404
            if status == 0:
                return self.answer(200, {"deleted": True})
            if status != 200:
                return self.answer(status, {"error": "no such course"})
            n = known[0] if known else 0
            return self.answer(200, {"deleted": False, "created": "2021-03-04T05:06:07", "clears": n % 5,
                                     "plays": n + 3, "tries": n + 9, "title": "Course %d  " % n,
                                     "owner": {"username": "Maker %d " % n}})
        if len(parts) == 4 and parts[1:3] == ["api", "one_screen_thumbnail"]:
            name = ctl.get("thumb_file")
            if not name or not os.path.exists(name):
                return self.answer(404, "no picture", "text/plain")
            with open(name, "rb") as f:
                return self.answer(int(ctl.get("thumb_status", 200)), f.read(), "image/png")
        if len(parts) == 5 and parts[1:3] == ["api", "makers"] and parts[4] == "played":
            size = int(query.get("size", ["10"])[0])
            items = []
            for j in range(offset, min(offset + size, int(ctl.get("played", 0)))):
                items.append({"course_id": course_id(4 * j + 1), "cleared": j % 2 == 0,
                              "course": {"style": "SMB9" if j % 6 == 5 else STYLES[j % 6]}})
            return self.answer(int(ctl.get("played_status", 200)), items)
        if len(parts) == 4 and parts[1:3] == ["api", "makers"]:
            stats = ctl.get("stats", {"plays": 12, "clears": 5, "tries": 40, "deaths": 3, "world_records": 1,
                                      "first_clears": 2})
            return self.answer(int(ctl.get("profile_status", 200)), {"username": "Fixture", "stats": stats})
        return self.answer(404, {"error": "unknown path"})

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[3])), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


main()

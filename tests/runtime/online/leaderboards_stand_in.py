#!/usr/bin/env python3
"""Stand-in for the leaderboards tool in the leaderboards tests.

Takes the tool's command line (--config PATH --out PATH [--first-clears N
--world-records N]), reads the domain and token from the configuration as the
real tool would, and writes the boards file line by line. STAND_IN_DIR names a
folder for the talk with the test: it writes "args.json" (its argv, its
environment, whether Python runs isolated, its pid) first, then "<n>.done"
after its n-th board line, and waits for "go" (at most 20 s) after the first
line. STAND_IN_MODE picks what it does then:
  lines  - the remaining lines, then exit with STAND_IN_EXIT (0 or 1)
  hang   - one more line, then sleeps until it is killed
  foreign - a file for another account, exit 0
"""
import json
import os
import sys
import time


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def main():
    args = sys.argv[1:]
    opts = dict(zip(args[0::2], args[1::2]))
    talk = os.environ["STAND_IN_DIR"]
    mode = os.environ.get("STAND_IN_MODE", "lines")
    with open(os.path.join(talk, "args.json"), "w") as f:
        json.dump({"argv": sys.argv, "env": dict(os.environ), "isolated": sys.flags.isolated,
                   "pid": os.getpid()}, f)
    with open(opts["--config"]) as f:
        config = json.load(f)
    account = fnv1a64(config["domain"].encode() + config["token"].encode())
    if mode == "foreign":
        account ^= 1
    out = open(opts["--out"], "w")

    def line(n, text):
        out.write(text + "\n")
        out.flush()
        if n:
            open(os.path.join(talk, "%d.done" % n), "w").close()

    line(0, "%x %d" % (account, int(time.time()) - 100))
    line(1, "weekly 12 340")
    deadline = time.monotonic() + 20
    while not os.path.exists(os.path.join(talk, "go")) and time.monotonic() < deadline:
        time.sleep(0.01)
    line(2, "alltime ~ 0")
    if mode == "hang":
        while True:
            time.sleep(1)
    line(3, "clears - 5")
    line(4, "first ? 1")
    line(5, "record 7")
    out.close()
    sys.exit(int(os.environ.get("STAND_IN_EXIT", "0")))


main()

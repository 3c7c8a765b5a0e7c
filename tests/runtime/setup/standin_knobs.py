"""What the stand-in setup tools share: the knobs that make them misbehave
the way real tools can, read from $SETUP_STANDIN (comma-separated):

  exit=N        end with exit code N (after everything else)
  error=T       write an "@error" line with T tabs (0-2) before ending
  half          write one "@found" line in two pieces, the second later
  crlf          end every line with CR LF
  drip          write the protocol lines a byte at a time
  hang          never end (after writing its pid and group to pidfile=PATH,
                and starting a grandchild in the same process group)
  flood         write 10 MB of plain lines before the last protocol lines
  wait=PATH     after the progress line, wait (at most 60 s) for PATH to exist
  pidfile=PATH  where "hang" writes "<pid> <process group>"
  only=NAME     the knobs apply only to the tool of that name
"""
import os
import subprocess
import sys
import time


def knobs(tool):
    out = {}
    for item in os.environ.get("SETUP_STANDIN", "").split(","):
        if item:
            key, _, value = item.partition("=")
            out[key] = value
    if out.get("only") and out["only"] != tool:
        return {}
    return out


class Log:
    """Writes lines to standard output (the runner's log file) as the knobs say."""

    def __init__(self, k):
        self.k = k
        self.end = "\r\n" if "crlf" in k else "\n"

    def raw(self, text):
        sys.stdout.write(text)
        sys.stdout.flush()

    def line(self, text):
        text = text + self.end
        if "drip" in self.k:
            for ch in text:
                self.raw(ch)
                time.sleep(0.002)
        else:
            self.raw(text)

    def half(self, first, second):
        self.raw(first)
        time.sleep(0.35)  # the runner reads at least twice meanwhile
        self.raw(second + self.end)

    def flood(self):
        chunk = ("plain output line that only the log file keeps " * 2 + self.end) * 1000
        for _ in range(10 * 1024 * 1024 // len(chunk) + 1):
            self.raw(chunk)


def misbehave_middle(log, k):
    if "half" in k:
        log.half("@found half", " a line, finished later")
    if "flood" in k:
        log.flood()
    if "wait" in k:
        deadline = time.monotonic() + 60
        while not os.path.exists(k["wait"]) and time.monotonic() < deadline:
            time.sleep(0.01)
    if "hang" in k:
        subprocess.Popen(["/bin/sleep", "600"])
        with open(k["pidfile"] + ".tmp", "w") as f:
            f.write("%d %d\n" % (os.getpid(), os.getpgrp()))
        os.rename(k["pidfile"] + ".tmp", k["pidfile"])
        while True:
            time.sleep(1)


def finish(log, k):
    tabs = k.get("error")
    if tabs == "0":
        log.line("@error 7 something failed")
    elif tabs == "1":
        log.line("@error 7\tThe title alone")
    elif tabs == "2":
        log.line("@error 7\tThe keys don't fit this game\tChoose the prod.keys of your own console.")
    log.line("last words of the tool")
    sys.exit(int(k.get("exit", "0")))

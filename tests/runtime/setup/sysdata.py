#!/usr/bin/python3
"""Stand-in for the system-data tool: writes the shared font file and
fonts/.cjk-checked under --data. Knobs: standin_knobs.py."""
import argparse
import os
import sys

sys.dont_write_bytecode = True  # the source tree stays clean
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import standin_knobs  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--keys")
    ap.add_argument("--data", required=True)
    ap.add_argument("--hactool")
    args = ap.parse_args()
    k = standin_knobs.knobs("sysdata")
    log = standin_knobs.Log(k)
    for path in [args.firmware, args.data] + ([args.keys] if args.keys else []):
        if not path.startswith("/"):
            log.line("@error 1\tA path that is not absolute: %s" % path)
            sys.exit(1)
    log.line("@step Reading the firmware")
    log.line("@found firmware: %s" % args.firmware)
    log.line("@progress 0.5")
    standin_knobs.misbehave_middle(log, k)
    fonts = os.path.join(args.data, "fonts")
    os.makedirs(fonts, exist_ok=True)
    with open(os.path.join(fonts, "nintendo_ext_003.bfttf"), "wb") as f:
        f.write(b"\x00\x01\x00\x00stand-in font")
    open(os.path.join(fonts, ".cjk-checked"), "w").close()
    standin_knobs.finish(log, k)


if __name__ == "__main__":
    main()

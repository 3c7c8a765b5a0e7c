#!/usr/bin/python3
"""Stand-in for the setup tool: lays out the fixture game in --out from the
fixture modules (packed with $SETUP_STANDIN_BUILD_ID by tools/nso_pack.py
from the ELF files in $SETUP_STANDIN_ELFS, its main thread's priority
$SETUP_STANDIN_PRIORITY or 44), and writes setup.json naming every
--source. An NSP or XCI source without --hactool ends in "@error".
Knobs: standin_knobs.py."""
import argparse
import json
import os
import struct
import subprocess
import sys

sys.dont_write_bytecode = True  # the source tree stays clean
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import standin_knobs  # noqa: E402

HERE = os.path.dirname(os.path.realpath(__file__))
PACKER = os.path.join(HERE, "..", "..", "..", "tools", "nso_pack.py")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", action="append", default=[])
    ap.add_argument("--keys")
    ap.add_argument("--hactool")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    k = standin_knobs.knobs("setup")
    log = standin_knobs.Log(k)
    for path in [args.out] + args.source + ([args.keys] if args.keys else []):
        if not path.startswith("/"):
            log.line("@error 1\tA path that is not absolute: %s" % path)
            sys.exit(1)
    log.line("@step Reading your game files")
    for source in args.source:
        if source.lower().endswith((".nsp", ".xci")) and not args.hactool:
            log.line("@error 3\thactool is needed for %s\tPut hactool next to corvale, or choose the "
                     "folder with the decrypted game." % os.path.basename(source))
            sys.exit(1)
        log.line("@found source: %s" % source)
    log.line("@progress 0.5")
    standin_knobs.misbehave_middle(log, k)
    exefs = os.path.join(args.out, "exefs")
    os.makedirs(exefs, exist_ok=True)
    os.makedirs(os.path.join(args.out, "romfs"), exist_ok=True)
    elfs = os.environ["SETUP_STANDIN_ELFS"]
    for name in ("main", "sdk"):
        subprocess.run([sys.executable, PACKER, "--build-id", os.environ["SETUP_STANDIN_BUILD_ID"],
                        os.path.join(elfs, name + ".elf"), os.path.join(exefs, name)], check=True)
    npdm = bytearray(0x80)
    npdm[0:4] = b"META"
    npdm[0x0E] = int(os.environ.get("SETUP_STANDIN_PRIORITY", "44"))  # the fixture game's mode
    npdm[0x1C:0x20] = struct.pack("<I", 0x40000)
    with open(os.path.join(exefs, "main.npdm"), "wb") as f:
        f.write(npdm)
    with open(os.path.join(args.out, "romfs", "fixture.txt"), "w") as f:
        f.write("the fixture game's RomFS\n")
    with open(os.path.join(args.out, "setup.json"), "w") as f:
        json.dump({"sources": args.source}, f, ensure_ascii=False)
    log.line("@progress 1")
    log.line("@step The game files are laid out")
    standin_knobs.finish(log, k)


if __name__ == "__main__":
    main()

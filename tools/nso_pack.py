#!/usr/bin/python3
"""Packs an AArch64 ELF shared object into the console's executable-module
format (NSO): a 256-byte header followed by the text, read-only data and data
segments, each stored as one LZ4 block unless asked to store it plainly.

Usage: nso_pack.py [--plain text,rodata,data] [--build-id HEX] input.elf output

--build-id stores up to 32 bytes of hex as the module's build id (bytes
0x40-0x5F of the header); without it the id is all zero.

Needs Debian's python3-lz4 and python3-pyelftools (run with /usr/bin/python3).
The ELF file must have three loadable segments: text (executable) starting at
address 0, read-only data, and data (writable, whose memory size beyond its
file size is the bss).
"""
import argparse
import struct
import sys

import lz4.block
from elftools.elf.elffile import ELFFile
from elftools.elf.constants import P_FLAGS

SEGMENTS = ("text", "rodata", "data")
HEADER_SIZE = 0x100


def load_segments(path):
    with open(path, "rb") as f:
        elf = ELFFile(f)
        if elf["e_machine"] != "EM_AARCH64" or elf.elfclass != 64:
            sys.exit(f"{path}: not a 64-bit AArch64 ELF file")
        loads = [s for s in elf.iter_segments() if s["p_type"] == "PT_LOAD"]
        text = [s for s in loads if s["p_flags"] & P_FLAGS.PF_X]
        data = [s for s in loads if s["p_flags"] & P_FLAGS.PF_W]
        rodata = [s for s in loads if not s["p_flags"] & (P_FLAGS.PF_X | P_FLAGS.PF_W)]
        if len(text) != 1 or len(rodata) != 1 or len(data) != 1:
            sys.exit(f"{path}: need exactly one text, one read-only and one data segment")
        out = []
        for seg in (text[0], rodata[0], data[0]):
            out.append((seg["p_vaddr"], seg.data(), seg["p_memsz"] - seg["p_filesz"]))
        if out[0][0] != 0:
            sys.exit(f"{path}: the text segment must start at address 0")
        if not out[0][0] <= out[1][0] <= out[2][0]:
            sys.exit(f"{path}: segments must be in the order text, read-only data, data")
        return out


def pack(segments, plain, build_id=b""):
    flags = 0
    payloads = []
    for i, (_, data, _) in enumerate(segments):
        if SEGMENTS[i] in plain:
            payloads.append(data)
        else:
            flags |= 1 << i
            payloads.append(lz4.block.compress(data, store_size=False))
    header = bytearray(HEADER_SIZE)
    header[0:4] = b"NSO0"
    header[0x40:0x40 + len(build_id)] = build_id
    struct.pack_into("<I", header, 0x0C, flags)
    file_off = HEADER_SIZE
    for i, (mem_off, data, _) in enumerate(segments):
        struct.pack_into("<III", header, 0x10 * (i + 1), file_off, mem_off, len(data))
        struct.pack_into("<I", header, 0x60 + 4 * i, len(payloads[i]))
        file_off += len(payloads[i])
    struct.pack_into("<I", header, 0x3C, segments[2][2])
    return bytes(header) + b"".join(payloads)


def main():
    ap = argparse.ArgumentParser(description="Pack an AArch64 ELF shared object as an NSO module")
    ap.add_argument("--plain", default="", help="comma-separated segments to store uncompressed")
    ap.add_argument("--build-id", default="", help="the module's build id in hex (at most 32 bytes)")
    ap.add_argument("elf")
    ap.add_argument("out")
    args = ap.parse_args()
    plain = {p for p in args.plain.split(",") if p}
    unknown = plain - set(SEGMENTS)
    if unknown:
        sys.exit(f"unknown segment names: {', '.join(sorted(unknown))}")
    try:
        build_id = bytes.fromhex(args.build_id)
    except ValueError:
        sys.exit(f"--build-id is not hex: {args.build_id}")
    if len(build_id) > 32:
        sys.exit("--build-id holds more than 32 bytes")
    blob = pack(load_segments(args.elf), plain, build_id)
    with open(args.out, "wb") as f:
        f.write(blob)


if __name__ == "__main__":
    main()

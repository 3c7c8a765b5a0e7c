#!/usr/bin/env python3
"""Writes the program's window icon: a 64 x 64 RGBA PNG, a dark raven-blue
disc with a red ring, on a transparent ground.

usage: make_icon.py <out.png>
"""
import struct
import sys
import zlib

SIZE = 64


def pixel(x, y):
    dx, dy = x + 0.5 - SIZE / 2, y + 0.5 - SIZE / 2
    r = (dx * dx + dy * dy) ** 0.5
    if r > 30:
        return (0, 0, 0, 0)
    if r > 24:
        return (200, 40, 50, 255)
    return (20, 30, 60, 255)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(SIZE)) for y in range(SIZE))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
    with open(sys.argv[1], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the demo's painted density map as an 8-bit RGB PNG: white (full
density) with a black, soft-edged bald patch around texture coordinates
(0.25, 0.5), which is the side of the demo sphere facing +z."""
import math
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def density(u, v, centre=(0.25, 0.5), radius=0.12, edge=0.04):
    # The patch is round on the sphere near the equator: u spans twice v's angle.
    d = math.hypot((u - centre[0]) * 2.0, v - centre[1])
    return min(max((d - radius) / edge, 0.0), 1.0)


def main(path, width=256, height=128):
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # no filter
        for x in range(width):
            level = round(255 * density((x + 0.5) / width, (y + 0.5) / height))
            rows += bytes((level, level, level))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make-density-map.py OUTPUT.png")
    main(sys.argv[1])

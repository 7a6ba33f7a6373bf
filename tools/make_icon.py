#!/usr/bin/env python3
"""Writes the program's window icon, sq_web/app/ravelin.ico: the small gauge the window shows
(a dark blue plate, a white dial with a red needle, a yellow base line) in the 16 classic
colours, at 32 x 32 and 16 x 16, with a transparent rim.

Plain standard library; run from the repository root: python3 tools/make_icon.py
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "sq_web", "app", "ravelin.ico")

# The 16 classic colours, in their usual order.
PALETTE = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
           (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
           (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
BLACK, NAVY, RED, YELLOW, WHITE = 0, 4, 9, 11, 15
TRANSPARENT = None


def near_segment(px, py, ax, ay, bx, by, width):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy)) <= width / 2


def gauge(size):
    """Rows of palette indices (None = transparent), top row first, drawn on a 32 grid."""
    s = size / 32.0
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            # sample the middle of the pixel in 32-grid coordinates
            gx, gy = (x + 0.5) / s, (y + 0.5) / s
            c = TRANSPARENT
            if 1 <= gx < 31 and 1 <= gy < 31:
                edge = gx < 2 or gx >= 30 or gy < 2 or gy >= 30
                c = BLACK if edge else NAVY
                d = math.hypot(gx - 16, gy - 18)
                if gy <= 18.5 and d <= 11:
                    c = BLACK if d > 10 or gy > 17.5 else WHITE
                if near_segment(gx, gy, 16, 18, 23, 10, 2.2):
                    c = RED
                if 5 <= gx <= 27 and 24 <= gy < 26:
                    c = YELLOW
            row.append(c)
        rows.append(row)
    return rows


def bitmap(size):
    rows = gauge(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in PALETTE)
    xor_stride = ((size * 4 + 31) // 32) * 4
    and_stride = ((size + 31) // 32) * 4
    xor, mask = b"", b""
    for row in reversed(rows):  # bottom-up
        nibbles = [0 if c is None else c for c in row]
        line = bytes((nibbles[i] << 4) | (nibbles[i + 1] if i + 1 < size else 0)
                     for i in range(0, size, 2))
        xor += line.ljust(xor_stride, b"\0")
        mline = bytearray(and_stride)
        for i, c in enumerate(row):
            if c is None:
                mline[i // 8] |= 0x80 >> (i % 8)
        mask += bytes(mline)
    return header + palette + xor + mask


def ico(sizes):
    images = [bitmap(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 16, 0, 1, 4, len(img), offset)
        offset += len(img)
    return out + b"".join(images)


def main():
    with open(OUT, "wb") as f:
        f.write(ico([32, 16]))


if __name__ == "__main__":
    main()

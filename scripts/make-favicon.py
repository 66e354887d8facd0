#!/usr/bin/env python3
"""Writes share/public_html/favicon.ico: the shape of favicon.svg (a white
speech bubble on a blue disc) drawn at 16, 32 and 48 pixels, each a PNG in
the icon file. Run by hand when the picture changes; the file is committed."""
import os
import struct
import zlib

BLUE = (0x1D, 0x5F, 0xD1)
WHITE = (0xFF, 0xFF, 0xFF)


def inside_bubble(x, y):
    # In the 32-unit box of the SVG.
    if 6 <= x <= 26 and 9 <= y <= 21:
        return True
    # The tail: from (10,21) down to (10,25), back to (15,21).
    return 10 <= x <= 15 and 21 <= y <= 25 and (x - 10) <= (25 - y) * 5 / 4


def in_text_bar(x, y):
    return (10 <= x <= 22 and 13 <= y <= 14.6) or (10 <= x <= 18 and 16 <= y <= 17.6)


def pixel(size, px, py):
    # 4x4 samples per pixel for smooth edges.
    acc = [0, 0, 0, 0]
    n = 4
    for sy in range(n):
        for sx in range(n):
            x = (px + (sx + 0.5) / n) * 32 / size
            y = (py + (sy + 0.5) / n) * 32 / size
            if (x - 16) ** 2 + (y - 16) ** 2 > 15 ** 2:
                continue
            c = BLUE
            if inside_bubble(x, y) and not in_text_bar(x, y):
                c = WHITE
            acc[0] += c[0]
            acc[1] += c[1]
            acc[2] += c[2]
            acc[3] += 255
    k = n * n
    a = acc[3] // k
    if a == 0:
        return (0, 0, 0, 0)
    return (acc[0] * 255 // acc[3], acc[1] * 255 // acc[3], acc[2] * 255 // acc[3], a)


def png(size):
    rows = b""
    for y in range(size):
        rows += b"\0" + b"".join(bytes(pixel(size, x, y)) for x in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def main():
    images = [(s, png(s)) for s in (16, 32, 48)]
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    data = b""
    for size, image in images:
        entries += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "share", "public_html", "favicon.ico")
    with open(out, "wb") as f:
        f.write(head + entries + data)


if __name__ == "__main__":
    main()

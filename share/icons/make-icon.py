#!/usr/bin/env python3
"""Draws the program icon (a speech bubble on a blue tile) as PNG files.

Only the standard library: shapes are sampled 4x4 per pixel and written with
zlib. Run from anywhere; writes morvalen.png (64 px) and morvalen-256.png
beside this script.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def inside_round_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


def inside_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


def colour_at(u, v):
    """RGBA of the point (u, v) in the unit square."""
    if not inside_round_rect(u, v, 0.03, 0.03, 0.97, 0.97, 0.18):
        return (0, 0, 0, 0)
    # Tile: blue, lighter towards the top.
    tile = (int(40 + 30 * (1 - v)), int(90 + 50 * (1 - v)), int(200 + 40 * (1 - v)), 255)
    bubble = inside_round_rect(u, v, 0.16, 0.20, 0.84, 0.66, 0.14) or inside_triangle(
        u, v, (0.30, 0.60), (0.48, 0.60), (0.26, 0.82))
    if not bubble:
        return tile
    # Three dots of text in the bubble.
    for cx in (0.34, 0.50, 0.66):
        if (u - cx) ** 2 + (v - 0.43) ** 2 <= 0.055 ** 2:
            return tile
    return (255, 255, 255, 255)


def render(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    c = colour_at((px + (sx + 0.5) / samples) / size,
                                  (py + (sy + 0.5) / samples) / size)
                    for i in range(3):
                        acc[i] += c[i] * c[3]
                    acc[3] += c[3]
            n = samples * samples
            alpha = acc[3] / n
            rgb = [int(acc[i] / acc[3]) if acc[3] else 0 for i in range(3)]
            row += bytes(rgb + [int(alpha)])
        rows.append(bytes(row))
    return b"".join(rows)


def write_png(path, size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    data = zlib.compress(render(size), 9)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) +
                chunk(b"IEND", b""))


if __name__ == "__main__":
    write_png(os.path.join(HERE, "morvalen.png"), 64)
    write_png(os.path.join(HERE, "morvalen-256.png"), 256)

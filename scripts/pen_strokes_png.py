#!/usr/bin/env python3
"""Draws the pen strokes pen_runner received (its --strokes file) as a PNG.

Each line of the file is one input report: "x y pressure switches" (x and y 0..32767). Strokes
(tip down) are drawn black, their width following the pressure; hovering is drawn as small grey
dots. The picture has the digitizer's 4:3 shape. Only Python's standard library is used.

    scripts/pen_strokes_png.py STROKES.txt OUT.png

Exits 1 when the file holds no report with the tip down (nothing to look at).
"""
import struct
import sys
import zlib

WIDTH, HEIGHT = 800, 600
TIP = 0x01
IN_RANGE = 0x10


def read_reports(path):
    reports = []
    with open(path, encoding="ascii") as f:
        for line in f:
            parts = line.split()
            if len(parts) != 4:
                continue
            x, y, p, sw = (int(v) for v in parts)
            reports.append((x * (WIDTH - 1) // 32767, y * (HEIGHT - 1) // 32767, p, sw))
    return reports


def stamp(pixels, cx, cy, radius, shade):
    r2 = radius * radius
    for y in range(max(0, cy - radius), min(HEIGHT, cy + radius + 1)):
        row = pixels[y]
        for x in range(max(0, cx - radius), min(WIDTH, cx + radius + 1)):
            if (x - cx) ** 2 + (y - cy) ** 2 <= r2:
                row[x] = min(row[x], shade)


def draw(reports):
    pixels = [bytearray([255] * WIDTH) for _ in range(HEIGHT)]
    previous = None
    for x, y, p, sw in reports:
        if sw & TIP:
            radius = 1 + p * 6 // 65535
            if previous:
                px, py = previous
                steps = max(abs(x - px), abs(y - py), 1)
                for i in range(steps + 1):
                    stamp(pixels, px + (x - px) * i // steps, py + (y - py) * i // steps, radius, 0)
            else:
                stamp(pixels, x, y, radius, 0)
            previous = (x, y)
        else:
            previous = None
            if sw & IN_RANGE:
                stamp(pixels, x, y, 1, 160)
    return pixels


def write_png(path, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in pixels)  # filter 0 per row, grey 8-bit
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 0, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def main(argv):
    if len(argv) != 3:
        print("usage: pen_strokes_png.py STROKES.txt OUT.png", file=sys.stderr)
        return 2
    reports = read_reports(argv[1])
    if not any(sw & TIP for _, _, _, sw in reports):
        print(f"pen_strokes_png: no tip-down report in {argv[1]}", file=sys.stderr)
        return 1
    write_png(argv[2], draw(reports))
    print(f"pen_strokes_png: {len(reports)} reports drawn to {argv[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

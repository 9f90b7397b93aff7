#!/usr/bin/env python3
"""Draws Tarn's icons and writes them as Windows .ico files (16, 32 and 48
pixels, 32-bit with alpha), for the DLL's resources:

    make_icons.py OUTDIR      writes OUTDIR/tarn-pyz.ico and OUTDIR/tarn-pydata.ico

The picture: a tarn, a small mountain lake: a grey peak with snow above an
oval of water. The PYZ archive's water is green, the CArchive package's blue.
Every pixel is computed here (4 x 4 samples each); nothing is taken from
another icon.
"""

import struct
import sys
from pathlib import Path

SIZES = (16, 32, 48)
ICONS = {
    "tarn-pyz.ico": (0x2E, 0x9E, 0x6A),     # green water: the PYZ archive
    "tarn-pydata.ico": (0x2F, 0x7F, 0xD8),  # blue water: the CArchive package
}
ROCK = (0x5A, 0x60, 0x6A)
SNOW = (0xF4, 0xF6, 0xFA)
SHORE = (0x3A, 0x3F, 0x47)


def colour_at(x: float, y: float, water):
    """The colour at (x, y) of the unit square (y down), or None outside."""
    # The lake: an oval across the lower part, with a dark rim.
    dx, dy = (x - 0.5) / 0.47, (y - 0.76) / 0.2
    lake = dx * dx + dy * dy
    if lake <= 1.0:
        if lake > 0.78:
            return SHORE
        # A light ripple across the water.
        if abs(y - 0.74) < 0.025 and abs(x - 0.5) < 0.22:
            return tuple(min(255, c + 70) for c in water)
        return water
    # The peak: a triangle standing on the lake, snow on its top.
    top, base = 0.06, 0.66
    if top <= y <= base:
        half = 0.44 * (y - top) / (base - top)
        if abs(x - 0.5) <= half:
            return SNOW if y < 0.27 else ROCK
    return None


def draw(size: int, water):
    """Rows of (r, g, b, a), top row first."""
    rows = []
    n = 4
    for py in range(size):
        row = []
        for px in range(size):
            totals = [0, 0, 0]
            hits = 0
            for sy in range(n):
                for sx in range(n):
                    c = colour_at((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size,
                                  water)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            totals[i] += c[i]
            if hits:
                row.append(tuple(t // hits for t in totals) + (255 * hits // (n * n),))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def dib(size: int, rows) -> bytes:
    """The image as an icon holds it: BITMAPINFOHEADER (twice the height: the
    colours and the mask), BGRA rows bottom-up, then the 1-bit AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    stride = (size + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def icon(water) -> bytes:
    images = [dib(size, draw(size, water)) for size in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = Path(argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for name, water in ICONS.items():
        (folder / name).write_bytes(icon(water))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

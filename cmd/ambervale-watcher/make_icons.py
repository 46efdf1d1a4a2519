#!/usr/bin/env python3
"""Draws the programs' two icons and writes them as .ico files.

  make_icons.py OUTDIR

writes OUTDIR/ambervale-well.ico (all is well; also the programs' and the
installer's icon) and OUTDIR/ambervale-attention.ico (something needs the
player). The mark is an amber disc with a dark rim and a watching eye in its
middle; "attention" adds a red badge with a white exclamation mark at the
lower right. Each file holds the sizes Windows asks for at the usual scale
factors (16 to 64 pixels as 32-bit BGRA images with an AND mask, 256 as a
PNG), drawn for each size rather than scaled, so that the small ones stay
sharp. The output depends on nothing but this script (no time stamps), so
a build makes the same bytes every time.

The build runs it (CMakeLists.txt, for the programs' resources), and so does
scripts/build-installer.sh (for the setup's and the uninstaller's icon).
"""

import math
import os
import struct
import sys
import zlib

SIZES_BMP = (16, 20, 24, 32, 40, 48, 64)
SIZE_PNG = 256

# Colours as (r, g, b), 0-255.
AMBER_LIGHT = (255, 196, 72)
AMBER_DARK = (232, 142, 12)
RIM = (150, 78, 8)
EYE = (255, 246, 224)
PUPIL = (84, 42, 4)
BADGE = (222, 44, 26)
WHITE = (255, 255, 255)


def coverage(distance):
    """How much of a pixel a shape covers, from the signed distance (in
    pixels, negative inside) of the pixel's centre to the shape's edge."""
    return min(1.0, max(0.0, 0.5 - distance))


def circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def capsule(x, y, cx, top, bottom, half_width):
    """A vertical bar with round ends, from top to bottom."""
    ny = min(max(y, top), bottom)
    return math.hypot(x - cx, y - ny) - half_width


def over(dst, colour, alpha):
    """Paints colour with alpha over the straight-alpha pixel dst."""
    if alpha <= 0.0:
        return dst
    r, g, b, a = dst
    out_a = alpha + a * (1.0 - alpha)
    if out_a <= 0.0:
        return (0.0, 0.0, 0.0, 0.0)

    def mix(c, d):
        return (c * alpha + d * a * (1.0 - alpha)) / out_a

    return (mix(colour[0], r), mix(colour[1], g), mix(colour[2], b), out_a)


def lerp(c1, c2, t):
    return tuple(a + (b - a) * t for a, b in zip(c1, c2))


def draw(size, attention):
    """The icon at size x size pixels: rows from the top, each a list of
    (r, g, b, a) with colours 0-255 and alpha 0-1."""
    s = float(size)
    c = s / 2.0
    outer = 0.47 * s
    rim = max(1.0, 0.08 * s)
    eye = 0.22 * s
    pupil = max(1.0, 0.10 * s)
    # The badge sits on the lower right, ringed in white so that it stands
    # apart from the disc under it.
    bx = by = 0.72 * s
    br = 0.27 * s
    ring = max(1.0, 0.045 * s)
    bar = max(0.6, 0.045 * s)
    rows = []
    for j in range(size):
        y = j + 0.5
        row = []
        for i in range(size):
            x = i + 0.5
            px = (0.0, 0.0, 0.0, 0.0)
            d = circle(x, y, c, c, outer)
            px = over(px, RIM, coverage(d))
            px = over(px, lerp(AMBER_LIGHT, AMBER_DARK, y / s), coverage(d + rim))
            px = over(px, EYE, coverage(circle(x, y, c, c, eye)))
            px = over(px, PUPIL, coverage(circle(x, y, c, c, pupil)))
            if attention:
                px = over(px, WHITE, coverage(circle(x, y, bx, by, br + ring)))
                px = over(px, BADGE, coverage(circle(x, y, bx, by, br)))
                mark = min(capsule(x, y, bx, by - 0.15 * s, by + 0.03 * s, bar),
                           circle(x, y, bx, by + 0.13 * s, bar * 1.15))
                px = over(px, WHITE, coverage(mark))
            row.append(px)
        rows.append(row)
    return rows


def byte(v):
    return max(0, min(255, int(round(v))))


def bmp_entry(rows):
    """An icon image as the .ico file (and the RT_ICON resource) holds it: a
    BITMAPINFOHEADER of twice the height, BGRA rows from the bottom, then the
    AND mask (1 where fully transparent), rows padded to 32 bits."""
    size = len(rows)
    mask_stride = ((size + 31) // 32) * 4
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for i, (r, g, b, a) in enumerate(row):
            alpha = byte(a * 255)
            pixels += bytes((byte(b), byte(g), byte(r), alpha))
            if alpha == 0:
                bits[i // 8] |= 0x80 >> (i % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)


def png_entry(rows):
    size = len(rows)
    raw = bytearray()
    for row in rows:
        raw.append(0)  # no filter
        for r, g, b, a in row:
            raw += bytes((byte(r), byte(g), byte(b), byte(a * 255)))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def ico(attention):
    images = [(n, bmp_entry(draw(n, attention))) for n in SIZES_BMP]
    images.append((SIZE_PNG, png_entry(draw(SIZE_PNG, attention))))
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = len(out) + 16 * len(images)
    for n, data in images:
        # A width or height of 256 is written as 0.
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    return bytes(out)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_icons.py OUTDIR\n")
        return 2
    outdir = argv[1]
    os.makedirs(outdir, exist_ok=True)
    for name, attention in (("ambervale-well.ico", False), ("ambervale-attention.ico", True)):
        path = os.path.join(outdir, name)
        data = ico(attention)
        # Written through a temporary file, so that a build stopped half-way
        # leaves no torn icon that looks up to date.
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Draws the application icon MAINICON: a 9-pin serial connector under a magnifying glass.

The 32 x 32 picture in the 16 standard colours is drawn pixel by pixel; the same shapes, drawn
smooth in full colour with transparency, give the other sizes. Writes next to this script:
  MAINICON.ico          - the Windows icon resource: 16, 24, 32 (the 16-colour picture), 48, 64,
                          128 and 256 pixels, in that order (256 as PNG, the others as bitmaps
                          with their masks);
  mainicon_picture.h    - the 32 x 32 picture as data, for window systems without resources.
Run it again after changing the drawing; both files are kept in the repository.
"""
import math
import os
import struct
import zlib

SIZE = 32
# The 16 standard colours, index -> 0xRRGGBB.
PALETTE = [
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
]
BLACK, MAROON, NAVY, TEAL, SILVER, GRAY, YELLOW, AQUA, WHITE = 0, 1, 4, 6, 7, 8, 11, 14, 15
TRANSPARENT = None


def draw():
    px = [[TRANSPARENT] * SIZE for _ in range(SIZE)]

    def put(x, y, c):
        if 0 <= x < SIZE and 0 <= y < SIZE:
            px[y][x] = c

    # The connector's metal shell: a trapezoid, wider at the top, with a dark outline.
    top, bottom = 3, 18
    for y in range(top, bottom + 1):
        inset = (y - top) * 4 // (bottom - top)
        left, right = 1 + inset, 26 - inset
        for x in range(left, right + 1):
            edge = y in (top, bottom) or x in (left, right)
            put(x, y, GRAY if edge else SILVER)
    # The insulating face inside the shell.
    for y in range(top + 3, bottom - 2):
        inset = (y - top) * 4 // (bottom - top)
        for x in range(5 + inset, 23 - inset):
            put(x, y, NAVY)
    # Nine pins: five above, four below.
    for i in range(5):
        put(7 + 3 * i, 8, YELLOW)
        put(7 + 3 * i + 1, 8, YELLOW)
    for i in range(4):
        put(9 + 3 * i, 12, YELLOW)
        put(9 + 3 * i + 1, 12, YELLOW)

    # The magnifying glass over the lower right: lens, rim, highlight, handle.
    cx, cy, r = 20.5, 20.5, 6.4
    for y in range(SIZE):
        for x in range(SIZE):
            d = math.hypot(x - cx, y - cy)
            if d <= r - 1.3:
                put(x, y, AQUA)
            elif d <= r:
                put(x, y, BLACK)
    for x, y in ((18, 17), (19, 17), (17, 18), (17, 19)):
        put(x, y, WHITE)
    for step in range(6):
        for w in range(3):
            put(24 + step + w, 25 + step, MAROON if w else BLACK)
    return px


# The sizes MAINICON.ico holds, in its order; SIZE is the hand-drawn 16-colour picture.
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
SAMPLES = 4  # per pixel and axis, for the smooth sizes


def colour_at(u, v):
    """The palette index at (u, v) of the 32-unit drawing, or TRANSPARENT: draw()'s shapes with
    continuous edges."""
    top, bottom = 3, 19  # the shell spans pixel rows 3 to 18
    colour = TRANSPARENT
    if top <= v < bottom:
        inset = (v - top) * 4 / (bottom - 1 - top)
        left, right = 1 + inset, 27 - inset
        if left <= u < right:
            edge = v < top + 1 or v >= bottom - 1 or u < left + 1 or u >= right - 1
            colour = GRAY if edge else SILVER
            if top + 3 <= v < bottom - 3 and 5 + inset <= u < 23 - inset:
                colour = NAVY
            for i in range(5):
                if 8 <= v < 9 and 7 + 3 * i <= u < 9 + 3 * i:
                    colour = YELLOW
            for i in range(4):
                if 12 <= v < 13 and 9 + 3 * i <= u < 11 + 3 * i:
                    colour = YELLOW
    d = math.hypot(u - 21.0, v - 21.0)
    if d <= 6.4 - 1.3:
        colour = AQUA
    elif d <= 6.4:
        colour = BLACK
    for x, y in ((18, 17), (19, 17), (17, 18), (17, 19)):
        if x <= u < x + 1 and y <= v < y + 1:
            colour = WHITE
    if 25 <= v < 31:
        across = u - 24 - (v - 25)
        if 0 <= across < 3:
            colour = BLACK if across < 1 else MAROON
    return colour


def render(size):
    """The drawing at SIZE x SIZE pixels: rows of (red, green, blue, alpha)."""
    scale = SIZE / size
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            red = green = blue = covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((x + (sx + 0.5) / SAMPLES) * scale,
                                  (y + (sy + 0.5) / SAMPLES) * scale)
                    if c is TRANSPARENT:
                        continue
                    rgb = PALETTE[c]
                    red += rgb >> 16
                    green += (rgb >> 8) & 0xFF
                    blue += rgb & 0xFF
                    covered += 1
            if covered == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((round(red / covered), round(green / covered), round(blue / covered),
                            round(255 * covered / SAMPLES ** 2)))
        rows.append(row)
    return rows


def png_of(rows):
    size = len(rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    raw = b"".join(b"\0" + bytes(c for pixel in row for c in pixel) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bitmap_of(rows):
    """A 32-bit icon bitmap: header, blue-green-red-alpha pixels bottom-up, then the mask."""
    size = len(rows)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    line = (size + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(line)
        for x, pixel in enumerate(row):
            if pixel[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask),
                         0, 0, 0, 0)
    return header + pixels + bytes(mask)


def rows_of(px):
    return ["".join("." if c is TRANSPARENT else "%x" % c for c in row) for row in px]


def indexed_bitmap_of(px):
    # BITMAPINFOHEADER + palette + XOR bits (4 bpp, bottom-up) + AND mask (1 bpp, bottom-up).
    xor = bytearray()
    for row in reversed(px):
        for x in range(0, SIZE, 2):
            hi = row[x] if row[x] is not None else 0
            lo = row[x + 1] if row[x + 1] is not None else 0
            xor.append((hi << 4) | lo)
    mask = bytearray()
    for row in reversed(px):
        bits = 0
        for x, c in enumerate(row):
            if c is TRANSPARENT:
                bits |= 1 << (31 - x)
        mask += struct.pack(">I", bits)  # 32 pixels: exactly one 4-byte line
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 4, 0, len(xor) + len(mask),
                         0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", c & 0xFF, (c >> 8) & 0xFF, c >> 16, 0)
                       for c in PALETTE)
    return header + palette + bytes(xor) + bytes(mask)


def write_ico(px, path):
    images = []  # (size, colours, bits per pixel, data)
    for size in ICON_SIZES:
        if size == SIZE:
            images.append((size, 16, 4, indexed_bitmap_of(px)))
        elif size == 256:
            images.append((size, 0, 32, png_of(render(size))))
        else:
            images.append((size, 0, 32, bitmap_of(render(size))))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, colours, bits, data in images:
        # A size of 256 is written as 0.
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, colours, 0, 1, bits,
                                 len(data), offset)
        offset += len(data)
    with open(path, "wb") as out:
        out.write(directory + b"".join(data for _, _, _, data in images))


def write_header(px, path):
    lines = [
        "// The application icon MAINICON as data. Generated by make_mainicon.py, which also",
        "// writes MAINICON.ico from the same drawing; edit the script, not this file.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "#include \"vcl/forms.h\"",
        "",
        "namespace mainicon {",
        "",
        "// One row of the picture per line, as drawn.",
        "// clang-format off",
        "inline constexpr std::uint32_t kPalette[16] = {",
    ]
    for i in range(0, 16, 4):
        lines.append("    " + ", ".join("0x%06X" % c for c in PALETTE[i:i + 4]) + ",")
    lines += ["};", "", "// One hexadecimal colour index per pixel; \".\" is transparent.",
              "inline constexpr const char* kRows[%d] = {" % SIZE]
    lines += ['    "%s",' % r for r in rows_of(px)]
    lines += [
        "};",
        "// clang-format on",
        "",
        "inline constexpr vcl::TIconPicture kPicture{%d, %d, kPalette, kRows};" % (SIZE, SIZE),
        "",
        "}  // namespace mainicon",
        "",
    ]
    with open(path, "w") as out:
        out.write("\n".join(lines))


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    picture = draw()
    write_ico(picture, os.path.join(here, "MAINICON.ico"))
    write_header(picture, os.path.join(here, "mainicon_picture.h"))

#!/usr/bin/env python3
"""Makes faxdoc/header_font.cpp, the bitmap font of the page header line, from a BDF font.

The font: Adobe Helvetica Medium 24 pixels at 75 dpi, ISO 8859-1, from Debian's xfonts-75dpi
(licence: /usr/share/doc/xfonts-75dpi/copyright, font-adobe-75dpi; repeated in the generated
file). Run once; the generated table is checked in:

    apt-get install xfonts-75dpi pcf2bdf
    zcat /usr/share/fonts/X11/75dpi/helvR24-ISO8859-1.pcf.gz > /tmp/helvR24.pcf
    pcf2bdf -o /tmp/helvR24.bdf /tmp/helvR24.pcf
    tools/header_font_gen.py /tmp/helvR24.bdf > faxdoc/header_font.cpp

Every glyph is 26 rows of 24 pixels: row 20 is the base line, so 20 rows above it and 5 below
hold the letters with their descenders. A glyph taller than that (accented capitals) loses its
empty rows between accent and letter first, then rows at its top. Pixel 0 (leftmost) is the
least significant bit of a row's first byte. Character 127 is the page symbol, drawn here: a
sheet with a folded corner.
"""
import sys

ROWS, COLS, BASE = 26, 24, 20

# Widths the header line's layout is known by; all digits share the width of zero so that page
# numbers and times line up.
FIXED_WIDTHS = {32: 6, 33: 7, 65: 18, 73: 7, 77: 20, 87: 22, 97: 14, 105: 7, 109: 22, 127: 24,
                196: 18, 223: 16, 228: 14}
FIXED_WIDTHS.update({c: 16 for c in range(48, 58)})

LICENCE = """\
// The glyphs are Adobe Helvetica Medium, 24 pixels at 75 dpi (Debian xfonts-75dpi,
// font-adobe-75dpi), re-arranged by tools/header_font_gen.py. Its notice:
//
//   Copyright 1984-1989, 1994 Adobe Systems Incorporated.
//   Copyright 1988, 1994 Digital Equipment Corporation.
//
//   Adobe is a trademark of Adobe Systems Incorporated which may be
//   registered in certain jurisdictions.
//   Permission to use these trademarks is hereby granted only in
//   association with the images described in this file.
//
//   Permission to use, copy, modify, distribute and sell this software
//   and its documentation for any purpose and without fee is hereby
//   granted, provided that the above copyright notices appear in all
//   copies and that both those copyright notices and this permission
//   notice appear in supporting documentation, and that the names of
//   Adobe Systems and Digital Equipment Corporation not be used in
//   advertising or publicity pertaining to distribution of the software
//   without specific, written prior permission.  Adobe Systems and
//   Digital Equipment Corporation make no representations about the
//   suitability of this software for any purpose.  It is provided "as
//   is" without express or implied warranty.
"""


def read_bdf(path):
    glyphs = {}
    with open(path, encoding="latin-1") as f:
        lines = iter(f.read().splitlines())
    for line in lines:
        if not line.startswith("STARTCHAR"):
            continue
        enc, dwidth, bbx, bitmap = None, 0, None, []
        for line in lines:
            word = line.split()
            if not word:
                continue
            if word[0] == "ENCODING":
                enc = int(word[1])
            elif word[0] == "DWIDTH":
                dwidth = int(word[1])
            elif word[0] == "BBX":
                bbx = [int(v) for v in word[1:5]]
            elif word[0] == "BITMAP":
                for line in lines:
                    if line.startswith("ENDCHAR"):
                        break
                    bitmap.append(int(line, 16) << (32 - 4 * len(line)) if line else 0)
                break
        if enc is not None and 0 <= enc < 256:
            glyphs[enc] = (dwidth, bbx, bitmap)
    return glyphs


def place(glyph):
    """The glyph as ROWS lists of COLS pixels."""
    dwidth, (w, h, xoff, yoff), bitmap = glyph
    rows = []
    for value in bitmap:
        rows.append([(value >> (31 - x)) & 1 for x in range(w)])
    top = BASE - (yoff + h - 1)  # grid row of the glyph's first row
    # Too tall: drop empty rows inside the glyph (between an accent and its letter), then clip.
    while top < 0:
        inner = [i for i in range(1, len(rows) - 1) if not any(rows[i])
                 and any(rows[i - 1]) and i + top < BASE]
        if not inner:
            break
        del rows[inner[0]]
        top += 1
    grid = [[0] * COLS for _ in range(ROWS)]
    shift = max(0, -xoff)
    for i, row in enumerate(rows):
        y = top + i
        if not 0 <= y < ROWS:
            continue
        for x, pel in enumerate(row):
            gx = x + xoff + shift
            if pel and 0 <= gx < COLS:
                grid[y][gx] = 1
    return grid


def page_symbol():
    grid = [[0] * COLS for _ in range(ROWS)]
    left, right, top, bottom, fold = 3, 20, 1, 24, 6
    for y in range(top, bottom + 1):
        grid[y][left] = 1
        grid[y][right] = 1 if y >= top + fold else 0
    for x in range(left, right + 1):
        grid[bottom][x] = 1
        if x <= right - fold:
            grid[top][x] = 1
    for i in range(fold + 1):
        grid[top + i][right - fold + i] = 1  # the fold's diagonal
        grid[top + i][right - fold] = 1       # its inner edge
        grid[top + fold][right - fold + i] = 1
    for y in (8, 12, 16, 20):  # lines of "text"
        for x in range(left + 3, right - 2):
            grid[y][x] = 1
    return grid


def row_bytes(row, width):
    value = sum(1 << x for x in range(min(width, COLS)) if row[x])
    return value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF


def main():
    glyphs = read_bdf(sys.argv[1])
    widths = [0] * 256
    table = []  # glyph index -> grid
    for c in list(range(32, 128)) + list(range(160, 256)):
        if c == 127:
            grid = page_symbol()
            width = 24
        elif c == 160:
            continue  # shares glyph 95 with the page symbol, width 0
        else:
            glyph = glyphs.get(c)
            grid = place(glyph) if glyph else [[0] * COLS for _ in range(ROWS)]
            width = min(COLS, (glyph[0] + 1) if glyph else 0)
        widths[c] = FIXED_WIDTHS.get(c, width)
        index = c - 32 if c < 128 else c - 65
        while len(table) <= index:
            table.append(None)
        table[index] = (grid, widths[c], c)
    out = sys.stdout
    out.write("// Generated by tools/header_font_gen.py: the bitmap font of the page header line.\n")
    out.write(LICENCE)
    out.write('\n#include "faxdoc/header_line.h"\n\nnamespace tarvik {\n\n')
    out.write("const uint8_t xbmFont[HDR_FONT_GLYPHS][HDR_FONT_ROWS][3] = {\n")
    for grid, width, c in table:
        out.write(f"    {{  // {c}\n")
        for row in grid:
            b = row_bytes(row, width)
            art = "".join("#" if row[x] else "." for x in range(COLS))
            out.write(f"        {{0x{b[0]:02x}, 0x{b[1]:02x}, 0x{b[2]:02x}}},  // {art}\n")
        out.write("    },\n")
    out.write("};\n\nconst uint8_t charWidth[256] = {\n")
    for i in range(0, 256, 16):
        out.write("    " + ", ".join(f"{w:2d}" for w in widths[i:i + 16]) + ",\n")
    out.write("};\n\n}  // namespace tarvik\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Draws the demo's test page, examples/test-page.pbm: a plain PBM (P1) of 216 x 280 pixels, one
image row per text line, so the file itself shows the picture. demo_pages scales it by 8 to a fax
page of 1728 pels and 2240 lines (fine resolution, about A4).

The top five rows stay white: the sender lays its 28-line header line there. The rows below the
frame stay white too: demo_pages marks each page's number there.

    tools/demo_pages/test_page_gen.py > examples/test-page.pbm
"""

WIDTH, HEIGHT = 216, 280

# 5 x 7 glyphs, one string of five pixels per row, '#' black.
FONT = {
    "A": [" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    "B": ["#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "],
    "C": [" ### ", "#   #", "#    ", "#    ", "#    ", "#   #", " ### "],
    "D": ["#### ", "#   #", "#   #", "#   #", "#   #", "#   #", "#### "],
    "E": ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"],
    "F": ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "],
    "G": [" ### ", "#   #", "#    ", "# ###", "#   #", "#   #", " ####"],
    "H": ["#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    "I": [" ### ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "],
    "K": ["#   #", "#  # ", "# #  ", "##   ", "# #  ", "#  # ", "#   #"],
    "L": ["#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"],
    "M": ["#   #", "## ##", "# # #", "# # #", "#   #", "#   #", "#   #"],
    "N": ["#   #", "##  #", "# # #", "#  ##", "#   #", "#   #", "#   #"],
    "O": [" ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "],
    "P": ["#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "],
    "R": ["#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"],
    "S": [" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "],
    "T": ["#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "],
    "U": ["#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "],
    "V": ["#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "],
    "W": ["#   #", "#   #", "#   #", "# # #", "# # #", "## ##", "#   #"],
    "X": ["#   #", "#   #", " # # ", "  #  ", " # # ", "#   #", "#   #"],
    "Y": ["#   #", "#   #", " # # ", "  #  ", "  #  ", "  #  ", "  #  "],
    "0": [" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "],
    "1": ["  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "],
    "2": [" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"],
    "3": ["#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "],
    "4": ["   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "],
    "7": ["#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "],
    ".": ["     ", "     ", "     ", "     ", "     ", " ##  ", " ##  "],
    ",": ["     ", "     ", "     ", "     ", " ##  ", "  #  ", " #   "],
    ":": ["     ", " ##  ", " ##  ", "     ", " ##  ", " ##  ", "     "],
    "-": ["     ", "     ", "     ", "#####", "     ", "     ", "     "],
    " ": ["     "] * 7,
}


def main():
    px = [[0] * WIDTH for _ in range(HEIGHT)]

    def box(x0, y0, x1, y1):
        for y in range(y0, y1):
            for x in range(x0, x1):
                px[y][x] = 1

    def text(x, y, s, scale=1):
        for ch in s:
            for gy, row in enumerate(FONT[ch]):
                for gx, c in enumerate(row):
                    if c == "#":
                        box(x + gx * scale, y + gy * scale, x + (gx + 1) * scale, y + (gy + 1) * scale)
            x += 6 * scale

    def centred(y, s, scale=1):
        text((WIDTH - (6 * len(s) - 1) * scale) // 2, y, s, scale)

    # Frame: rows 8 to 263, two pixels wide.
    box(8, 8, 208, 10)
    box(8, 262, 208, 264)
    box(8, 8, 10, 264)
    box(206, 8, 208, 264)

    centred(18, "TARVIK", 3)
    centred(44, "FAX DEMO", 2)
    box(20, 64, 196, 65)
    for i, line in enumerate(["A TEST PAGE THAT DORVEL", "HAS TARVIK SEND TO ITSELF:",
                              "TWO RTP CHANNELS ON", "127.0.0.1, T.30 WITH ECM,",
                              "TWO PAGES, MMR CODING."]):
        text(24, 72 + i * 10, line)

    # Stripes of falling width (8, 6, 4, 3, 2, 1 pixels) and a checkerboard of 1 and 2 pixels.
    x = 24
    for w in (8, 6, 4, 3, 2, 1):
        for _ in range(3):
            box(x, 130, x + w, 170)
            x += 2 * w
    for y in range(130, 150):
        for xx in range(140, 192):
            px[y][xx] = (xx + y) & 1
    for y in range(150, 170):
        for xx in range(140, 192):
            px[y][xx] = ((xx // 2) + (y // 2)) & 1

    # A circle and two diagonals.
    cx, cy, r = 60, 216, 32
    for y in range(cy - r - 1, cy + r + 2):
        for xx in range(cx - r - 1, cx + r + 2):
            d = (xx - cx) ** 2 + (y - cy) ** 2
            if (r - 2) ** 2 <= d <= r * r:
                px[y][xx] = 1
    for i in range(0, 70):
        px[182 + i][112 + i] = 1
        px[182 + i][113 + i] = 1
        px[251 - i][112 + i] = 1
        px[251 - i][113 + i] = 1

    print("P1")
    print("# Tarvik fax demo test page (tools/demo_pages/test_page_gen.py)")
    print(WIDTH, HEIGHT)
    for row in px:
        print("".join(str(v) for v in row))


if __name__ == "__main__":
    main()

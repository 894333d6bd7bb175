"""build/Tarvik-pages: pages to send made from PBM, PNG, TIFF (G3, G4, none; fax and other
resolutions; several pages) and PDF (ps2pdf of a three-page PostScript), each checked page by page
in the BFF file against the page it must make, and the BFF file's own .tif read back through
libtiff (tiffcp, tiffinfo) as the independent reader. Wrong calls in one table. Then the pages
go out: the engine sends the BFF files made from the PDF and from a G3 TIFF to spandsp
(build/tests/fax_peer), at standard and at fine resolution, and every page spandsp received must
equal the page in Tarvik-pages' .tif of the same BFF file."""

import concurrent.futures
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import TARVIK, WorkdirTestCase  # noqa: E402
import test_tarvik_fax_send as fax_send  # noqa: E402

PAGES = os.path.join(os.path.dirname(TARVIK), "Tarvik-pages")
WIDTH = 1728
ROW_BYTES = WIDTH // 8


# ---- bitmaps: a page is a list of rows, each row a list of 0/1 pixels (1 = black) ----

def blank(width, height):
    return [[0] * width for _ in range(height)]


def fill(page, x0, y0, x1, y1, value=1):
    for y in range(y0, y1):
        for x in range(x0, x1):
            page[y][x] = value
    return page


def pattern(width, height, seed):
    """Text-like strokes of several widths, different for each seed, with a black first and last
    column so that a shift or a cut shows."""
    page = blank(width, height)
    for y in range(height):
        page[y][0] = page[y][width - 1] = 1
    step = 7 + seed
    for i, y in enumerate(range(10, height - 20, 23)):
        for x in range(20 + (i * step) % 40, width - 40, 3 * step):
            fill(page, x, y, x + 1 + (x // step) % 9, y + 1 + (x + i) % 11)
    return page


def pack(row):
    """A row of pixels as bytes, first pixel in the most significant bit."""
    out = bytearray((len(row) + 7) // 8)
    for x, v in enumerate(row):
        if v:
            out[x >> 3] |= 0x80 >> (x & 7)
    return bytes(out)


def unpack(data, width):
    return [(data[x >> 3] >> (7 - (x & 7))) & 1 for x in range(width)]


def on_page(image, left):
    """An image narrower than the page, placed `left` dots from the left edge, as packed rows."""
    return [pack([0] * left + row + [0] * (WIDTH - left - len(row))) for row in image]


def box(ink, fx, fy):
    """Each fx x fy block of ink (0 white to 255 black) becomes one dot, black when the block is
    at least half dark."""
    out = []
    for y in range(0, len(ink), fy):
        out.append([int(2 * sum(ink[y + j][x + i] for j in range(fy) for i in range(fx)) >= 255 * fx * fy)
                    for x in range(0, len(ink[0]), fx)])
    return out


def shrink(image, fx, fy):
    """The same for a black and white image."""
    return box([[255 * v for v in row] for row in image], fx, fy)


# ---- files written here, read by the program ----

def write_pbm(path, image):
    with open(path, "wb") as f:
        f.write(b"P4\n# made by the test\n%d %d\n" % (len(image[0]), len(image)))
        for row in image:
            f.write(pack(row))


def write_png(path, grey_rows, ppm=None):
    """An 8-bit grey PNG (0 black, 255 white); ppm: pixels per metre across and down for pHYs."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(row) for row in grey_rows)
    header = struct.pack(">IIBBBBB", len(grey_rows[0]), len(grey_rows), 8, 0, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
    if ppm:
        data += chunk(b"pHYs", struct.pack(">IIB", ppm[0], ppm[1], 1))
    data += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def write_tiff(path, pages, compression):
    """An uncompressed bilevel TIFF of `pages` ((image, (xres, yres), unit) each, unit 2 inch or 3
    centimetre), then re-coded by libtiff's tiffcp (-c g3, g3:2d, g4 or none)."""
    plain = path + ".plain.tif"
    entries_per_ifd = 13
    blobs, offset = [], 8
    layout = []
    for image, _, _ in pages:
        strip = b"".join(pack(row) for row in image)
        layout.append((offset, len(strip)))
        blobs.append(strip)
        offset += len(strip) + (len(strip) & 1)
        blobs.append(b"\0" * (len(strip) & 1))
    ifd_size = 2 + entries_per_ifd * 12 + 4 + 16
    ifds = []
    for n, (image, (xres, yres), unit) in enumerate(pages):
        here = offset + n * ifd_size
        rationals = here + 2 + entries_per_ifd * 12 + 4
        nxt = here + ifd_size if n + 1 < len(pages) else 0
        strip_offset, strip_len = layout[n]
        tags = [(254, 4, 2), (256, 4, len(image[0])), (257, 4, len(image)), (258, 3, 1), (259, 3, 1), (262, 3, 0),
                (273, 4, strip_offset), (277, 3, 1), (278, 4, len(image)), (279, 4, strip_len),
                (282, 5, rationals), (283, 5, rationals + 8), (296, 3, unit)]
        ifd = struct.pack("<H", len(tags))
        for tag, kind, value in tags:
            ifd += struct.pack("<HHI", tag, kind, 1) + (struct.pack("<HH", value, 0) if kind == 3 else
                                                         struct.pack("<I", value))
        ifd += struct.pack("<I", nxt) + struct.pack("<IIII", int(xres * 100), 100, int(yres * 100), 100)
        ifds.append(ifd)
    data = b"II*\0" + struct.pack("<I", offset) + b"".join(blobs) + b"".join(ifds)
    with open(plain, "wb") as f:
        f.write(data)
    subprocess.run(["tiffcp", "-c", compression, plain, path], check=True, capture_output=True, timeout=30)
    os.remove(plain)


# ---- files the program wrote, read here ----

def read_bff(path):
    """The pages of a BFF file as lists of packed rows, read by the format's description."""
    with open(path, "rb") as f:
        data = f.read()
    pages, pos = [], 0
    while True:
        mark, _, nxt = struct.unpack(">Hii", data[pos:pos + 10])
        assert mark == 0xFFFE, "no SOP at %d" % pos
        if nxt == -1:
            assert pos + 10 == len(data), "bytes after the EOD"
            return pages
        end, pos, rows = pos + nxt, pos + 10, []
        while True:
            mark, length = struct.unpack(">HH", data[pos:pos + 4])
            assert mark == 0xFFFF, "no SOL at %d" % pos
            pos += 4
            if length == 0xFFFF:
                break
            runs, line = [], data[pos:pos + length]
            i = 0
            while i < len(line):
                if line[i] & 0x80:
                    runs.append((line[i] & 0x7F) << 8 | line[i + 1])
                    i += 2
                else:
                    runs.append(line[i])
                    i += 1
            pos += length
            row = []
            for k, run in enumerate(runs):
                row += [k & 1] * run
            assert len(row) == WIDTH, "a line of %d dots" % len(row)
            rows.append(pack(row))
        assert pos == end, "page size %d, pages end at %d" % (nxt, pos)
        pages.append(rows)


def read_tiff(path, workdir):
    """The pages of a TIFF through libtiff: tiffcp decodes them into an uncompressed copy, whose
    strips are read here. Each page: a dict of width, height, xres, yres, unit, compression (of
    the original, from tiffinfo) and rows (packed, 1 = black)."""
    plain = os.path.join(workdir, "plain-%d.tif" % len(os.listdir(workdir)))
    subprocess.run(["tiffcp", "-c", "none", "-f", "msb2lsb", path, plain], check=True, capture_output=True,
                   timeout=60)
    info = subprocess.run(["tiffinfo", path], check=True, capture_output=True, text=True, timeout=60).stdout
    schemes = re.findall(r"Compression Scheme: (.*)", info)
    with open(plain, "rb") as f:
        data = f.read()
    order = "<" if data[:2] == b"II" else ">"
    (ifd,) = struct.unpack(order + "I", data[4:8])
    pages = []
    while ifd:
        (count,) = struct.unpack(order + "H", data[ifd:ifd + 2])
        tags = {}
        for n in range(count):
            tag, kind, num, value = struct.unpack(order + "HHI4s", data[ifd + 2 + 12 * n:ifd + 14 + 12 * n])
            size = {3: 2, 4: 4, 5: 8}.get(kind, 1)
            raw = value if size * num <= 4 else data[struct.unpack(order + "I", value)[0]:][:size * num]
            if kind == 3:
                vals = struct.unpack(order + "%dH" % num, raw[:2 * num])
            elif kind == 4:
                vals = struct.unpack(order + "%dI" % num, raw[:4 * num])
            elif kind == 5:
                ints = struct.unpack(order + "%dI" % (2 * num), raw[:8 * num])
                vals = tuple(ints[i] / ints[i + 1] for i in range(0, len(ints), 2))
            else:
                vals = tuple(raw[:num])
            tags[tag] = vals
        (ifd,) = struct.unpack(order + "I", data[ifd + 2 + 12 * count:ifd + 6 + 12 * count])
        width, height = tags[256][0], tags[257][0]
        strip = b"".join(data[o:o + c] for o, c in zip(tags[273], tags[279]))
        rb = (width + 7) // 8
        rows = [strip[y * rb:(y + 1) * rb] for y in range(height)]
        if tags.get(262, (0,))[0] == 1:  # min-is-black
            rows = [bytes(255 - b for b in r) for r in rows]
        pages.append({"width": width, "height": height, "xres": tags.get(282, (0,))[0],
                      "yres": tags.get(283, (0,))[0], "unit": tags.get(296, (2,))[0],
                      "compression": schemes[len(pages)], "rows": rows})
    return pages


def run_pages(args, cwd, env=None):
    full = dict(os.environ)
    full.update(env or {})
    return subprocess.run([PAGES] + args, cwd=cwd, capture_output=True, text=True, timeout=120, env=full)


# ---- what each input must make ----

def inputs(d):
    """(name, files to write, input file names, per resolution the expected pages as packed rows
    or a check function). Images stand on their own: expected pages are worked out from them."""
    cases = []

    # A PBM without resolution: one pixel a fine dot; 864 wide, so centred 432 dots in.
    img = pattern(864, 120, 1)
    cases.append(("pbm-narrow", lambda: write_pbm(d + "/narrow.pbm", img), ["narrow.pbm"],
                  {"fine": [on_page(img, 432)], "standard": [on_page(shrink(img, 1, 2), 432)]}))

    # A grey PNG at 408 x 392 dpi: every 2 x 2 block becomes one dot (half the size on paper);
    # grey 100 is dark enough for black, 160 is not.
    blocks = pattern(200, 60, 2)
    grey = []
    for y in range(120):
        grey.append([(100 if (x // 2 + y // 2) % 3 else 0) if blocks[y // 2][x // 2] else
                     (160 if (x // 2) % 5 == 0 else 255) for x in range(400)])
    ink = [[255 - v for v in row] for row in grey]
    cases.append(("png-408dpi", lambda: write_png(d + "/grey.png", grey, (16063, 15433)), ["grey.png"],
                  {"fine": [on_page(box(ink, 2, 2), 764)], "standard": [on_page(box(ink, 2, 4), 764)]}))

    # A PNG wider than the page at 204 dpi: scaled down to 1728 dots, rows likewise.
    wide = pattern(3456, 80, 3)
    cases.append(("png-wide", lambda: write_png(d + "/wide.png", [[0 if v else 255 for v in r] for r in wide],
                                                (8031, 7717)), ["wide.png"],
                  {"fine": [on_page(shrink(wide, 2, 2), 0)]}))

    # Fax TIFFs: two fine pages in G3 1-D, lines per centimetre (7.7, as fax machines write it),
    # and a standard page in G4; together with the PBM in one call.
    p1, p2, p3 = pattern(WIDTH, 90, 4), pattern(WIDTH, 70, 5), pattern(WIDTH, 50, 6)
    cases.append(("tiff-g3-g4-pbm",
                  lambda: (write_tiff(d + "/fine.tif", [(p1, (80.4, 77.0), 3), (p2, (80.4, 77.0), 3)], "g3"),
                           write_tiff(d + "/std.tif", [(p3, (204, 98), 2)], "g4")),
                  ["fine.tif", "std.tif", "narrow.pbm"],
                  {"fine": [on_page(p1, 0), on_page(p2, 0), on_page([r for r in p3 for _ in (0, 1)], 0),
                            on_page(img, 432)],
                   "standard": [on_page(shrink(p1, 1, 2), 0), on_page(shrink(p2, 1, 2), 0), on_page(p3, 0),
                                on_page(shrink(img, 1, 2), 432)]}))

    # Uncompressed and G3 2-D at 102 x 98 dpi: each pixel two dots wide.
    half = pattern(600, 40, 7)
    doubled = [[v for v in row for _ in (0, 1)] for row in half]
    cases.append(("tiff-none-102dpi", lambda: write_tiff(d + "/half.tif", [(half, (102, 98), 2)], "none"),
                  ["half.tif"], {"standard": [on_page(doubled, (WIDTH - 1200) // 2)]}))
    cases.append(("tiff-g3-2d-102dpi", lambda: write_tiff(d + "/half2d.tif", [(half, (102, 98), 2)], "g3:2d"),
                  ["half2d.tif"], {"fine": [on_page([r for r in doubled for _ in (0, 1)], (WIDTH - 1200) // 2)]}))

    # A PDF: three A4 pages, a black bar 2 x 1 inches, 1.5 inches from the left and 3.33 inches
    # from the top, and as many squares as the page's number below it.
    cases.append(("pdf", lambda: make_pdf(d), ["doc.pdf"], {"fine": check_pdf, "standard": check_pdf}))
    return cases


PDF_SOURCE = b"""%!PS
<< /PageSize [595 842] >> setpagedevice
1 1 3 {
  /n exch def
  108 530 144 72 rectfill
  0 1 n 1 sub { 36 mul 108 add 400 18 18 rectfill } for
  showpage
} for
"""


def make_pdf(d):
    with open(d + "/doc.ps", "wb") as f:
        f.write(PDF_SOURCE)
    subprocess.run(["ps2pdf", "doc.ps", "doc.pdf"], cwd=d, check=True, capture_output=True, timeout=60)


def check_pdf(test, pages, resolution):
    lpi = 196 if resolution == "fine" else 98
    test.assertEqual(len(pages), 3)
    pad = (WIDTH - round(595 / 72 * 204)) // 2
    for n, rows in enumerate(pages, 1):
        test.assertAlmostEqual(len(rows), round(842 / 72 * lpi) * (2 if lpi == 98 else 1), delta=2)

        def black(y):
            return [x for x, v in enumerate(unpack(rows[y], WIDTH)) if v]
        bar_top = round((842 - 602) / 72 * lpi) * (2 if lpi == 98 else 1)
        bar_row = black(bar_top + 10)
        test.assertAlmostEqual(bar_row[0], pad + 108 / 72 * 204, delta=2)
        test.assertAlmostEqual(bar_row[-1] - bar_row[0] + 1, 144 / 72 * 204, delta=2)
        test.assertEqual(black(bar_top - 4), [])
        squares = black(round((842 - 409) / 72 * lpi) * (2 if lpi == 98 else 1))
        test.assertEqual(sum(1 for i, x in enumerate(squares) if i == 0 or squares[i - 1] != x - 1), n)


class Conversions(WorkdirTestCase):
    def test_inputs_to_bff_and_back_to_tif(self):
        for name, make, files, expected in inputs(self.dir):
            make()
            for resolution, want in expected.items():
                with self.subTest(name, resolution=resolution):
                    self.check(name, files, resolution, want)

    def check(self, name, files, resolution, want):
        bff = self.path("%s-%s.bff" % (name, resolution))
        r = run_pages(["--resolution", resolution] + files + [bff], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        pages = read_bff(bff)
        count = len(pages)
        hint = 0 if resolution == "standard" else 1
        self.assertEqual(r.stdout, "%s: %d page%s, %s resolution (204 x %d dpi), %d bytes; send it with "
                         "\"fineResolution\": %d\n" % (bff, count, "" if count == 1 else "s", resolution,
                                                        98 if hint == 0 else 196, os.path.getsize(bff), hint))
        if callable(want):
            want(self, pages, resolution)
        else:
            stored = [[r for r in page for _ in (0, 1)] for page in want] if resolution == "standard" else want
            self.assertEqual(len(pages), len(stored))
            for n, (got, page) in enumerate(zip(pages, stored), 1):
                self.assertEqual(len(got), len(page), "page %d" % n)
                diff = [y for y, (a, b) in enumerate(zip(got, page)) if a != b]
                self.assertEqual(diff[:5], [], "page %d: rows that differ" % n)

        # The .tif of the BFF file, read by libtiff: the pages as sent at this resolution.
        tif = bff[:-4] + ".tif"
        r = run_pages(["--resolution", resolution, bff, tif], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^%s: %d pages?, %s resolution \(204 x %d dpi\), %d bytes\n$" %
                         (re.escape(tif), count, resolution, 98 if hint == 0 else 196, os.path.getsize(tif)))
        back = read_tiff(tif, self.path("."))
        self.assertEqual(len(back), count)
        for n, (page, rows) in enumerate(zip(back, pages), 1):
            sent = rows[::2] if resolution == "standard" else rows
            self.assertEqual((page["width"], page["height"], page["xres"], page["yres"], page["unit"],
                              page["compression"]),
                             (WIDTH, len(sent), 204, 98 if hint == 0 else 196, 2, "CCITT Group 4"), "page %d" % n)
            self.assertTrue(page["rows"] == sent, "page %d differs from the BFF page" % n)


class WrongCalls(WorkdirTestCase):
    def test_wrong_calls(self):
        d = self.dir
        write_pbm(d + "/ok.pbm", pattern(64, 20, 1))
        with open(d + "/short.pbm", "wb") as f:
            f.write(b"P4\n64 20\n" + b"\0" * 100)
        with open(d + "/text.txt", "w") as f:
            f.write("hello\n")
        with open(d + "/broken.tif", "wb") as f:
            f.write(b"II*\0" + b"\xff" * 60)
        with open(d + "/fake.pdf", "wb") as f:
            f.write(b"%PDF-1.4\nthis is no document\n")
        make_pdf(d)
        no_gs, failing_gs = os.path.join(d, "bin"), os.path.join(d, "failing")
        os.mkdir(no_gs)
        os.mkdir(failing_gs)
        with open(failing_gs + "/gs", "w") as f:
            f.write("#!/bin/sh\necho 'gs: out of luck' >&2\nexit 3\n")
        os.chmod(failing_gs + "/gs", 0o755)
        table = [
            # name, arguments, environment, exit status, what standard error says
            ("no arguments", [], None, 2, "no INPUT and no OUTPUT"),
            ("output only", ["out.bff"], None, 2, "no INPUT given"),
            ("unknown suffix", ["ok.pbm", "out.pdf"], None, 2, "OUTPUT ends in .bff"),
            ("bad resolution", ["--resolution", "high", "ok.pbm", "out.bff"], None, 2, "standard or fine"),
            ("resolution without value", ["ok.pbm", "out.bff", "--resolution"], None, 2, "standard or fine"),
            ("unknown option", ["--scale", "ok.pbm", "out.bff"], None, 2, "unknown option --scale"),
            ("no ghostscript", ["doc.pdf", "out.bff"], {"PATH": no_gs}, 2, "install ghostscript"),
            ("missing input", ["missing.pbm", "out.bff"], None, 1, "cannot read missing.pbm"),
            ("short PBM", ["ok.pbm", "short.pbm", "out.bff"], None, 1, "short.pbm ends early"),
            ("not an image", ["text.txt", "out.bff"], None, 1, "text.txt is neither"),
            ("broken TIFF", ["broken.tif", "out.bff"], None, 1, "broken.tif"),
            ("ghostscript fails", ["doc.pdf", "out.bff"], {"PATH": failing_gs}, 1,
             "doc.pdf: ghostscript (%s/gs) could not render it (exit status 3)" % failing_gs),
            ("PDF that is none", ["fake.pdf", "out.bff"], None, 1, "fake.pdf: ghostscript"),
            ("image for a .tif", ["ok.pbm", "out.tif"], None, 1, "ok.pbm is no BFF file"),
            ("BFF for a .bff", ["made.bff", "out.bff"], None, 1, "made.bff is a BFF file already"),
        ]
        self.assertEqual(run_pages(["ok.pbm", "made.bff"], d).returncode, 0)
        self.assertEqual(run_pages(["ok.pbm", "ok.bff"], d).returncode, 0)
        for name, args, env, status, text in table:
            with self.subTest(name):
                r = run_pages(args, d, env)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual("usage: Tarvik-pages" in r.stderr, status == 2 and env is None, r.stderr)
                self.assertFalse(os.path.exists(self.path("out.bff")) or os.path.exists(self.path("out.tif")),
                                 "a failed call left its output behind")
        with self.subTest("output is an input"):
            r = run_pages(["ok.bff", "ok.bff"], d)
            self.assertEqual((r.returncode, "ok.bff is an INPUT too" in r.stderr), (2, True), r.stderr)
            self.assertGreater(os.path.getsize(self.path("ok.bff")), 0)

    def test_pbm_header_beyond_the_file(self):
        """A header of 100000 x 100000 pixels over two bytes: refused at once, before ten gigabytes
        are allocated for its pixels (demo_pages shares the reader)."""
        with open(self.path("huge.pbm"), "wb") as f:
            f.write(b"P4\n100000 100000\n\0\0")
        for program in (PAGES, os.path.join(os.path.dirname(PAGES), "demo_pages")):
            with self.subTest(os.path.basename(program)):
                r = subprocess.run([program, "huge.pbm", "out.bff"], cwd=self.dir, capture_output=True, text=True,
                                   timeout=30)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("huge.pbm ends early", r.stderr)

    def test_help(self):
        r = run_pages(["--help"], self.dir)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(r.stdout.startswith("usage: Tarvik-pages [--resolution standard|fine] INPUT... OUTPUT\n"))
        self.assertIn('"fineResolution": 0', r.stdout)


class SentToSpandsp(WorkdirTestCase):
    """The acceptance: pages made by Tarvik-pages go through the engine to spandsp, which receives
    exactly the pages of Tarvik-pages' own .tif."""

    CALLS = [
        ("pdf", "standard", fax_send.case("pdf-std", "rtp", True, "T.6-MMR", False)),
        ("pdf", "fine", fax_send.case("pdf-fine", "t38", True, "T.4-MR", True)),
        ("tiff", "standard", fax_send.case("tiff-std", "t38", False, "T.4-MH", False)),
        ("tiff", "fine", fax_send.case("tiff-fine", "rtp", False, "T.4-MR", True)),
    ]

    def test_sent_pages_equal_the_tif(self):
        d = self.dir
        make_pdf(d)
        write_tiff(d + "/g3.tif", [(pattern(WIDTH, 300, 8), (204, 196), 2), (pattern(WIDTH, 260, 9), (204, 196), 2)],
                   "g3")
        sources = {"pdf": "doc.pdf", "tiff": "g3.tif"}
        work = []
        for source, resolution, c in self.CALLS:
            bff = self.path(c["name"] + ".bff")
            r = run_pages(["--resolution", resolution, sources[source], bff], d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn('"fineResolution": %d' % c["fine"], r.stdout)
            r = run_pages(["--resolution", resolution, bff, bff[:-4] + ".tif"], d)
            self.assertEqual(r.returncode, 0, r.stderr)
            work.append(fax_send.Call(c, d, bff))
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(work)) as pool:
            calls = [f.result() for f in [pool.submit(call.run, self) for call in work]]
        for call in calls:
            with self.subTest(call.case["name"]):
                self.assertEqual(call.phase_e(), 0, call.peer_lines[-5:])
                self.assertEqual(call.texts()[-2:], [("205 TX END OK", ""), ("105 OPERATION FINISHED", "")])
                ours = read_tiff(call.bff[:-4] + ".tif", self.path("."))
                got = read_tiff(call.tiff, self.path("."))
                self.assertEqual(len(got), len(ours))
                self.assertEqual(call.statuses[-1]["pagesCompleted"], len(ours))
                for n, (a, b) in enumerate(zip(got, ours), 1):
                    self.assertEqual((a["width"], a["height"]), (b["width"], b["height"]), "page %d" % n)
                    self.assertAlmostEqual(a["yres"] * (2.54 if a["unit"] == 3 else 1), b["yres"], delta=1)
                    self.assertTrue(a["rows"] == b["rows"], "page %d: received rows differ" % n)


if __name__ == "__main__":
    unittest.main()

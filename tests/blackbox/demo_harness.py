"""Runs the fax demo (scripts/demo_fax.py) with the build folder's programs, and reads its
pages independently of the engine: the test page (PBM), the pages the demo sends, and the
received BFF file and the PDF's images."""

import os
import re
import select
import struct
import subprocess
import time

from tarvik_harness import Kept

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD_DIR = os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
TEST_PAGE = os.path.join(ROOT, "examples", "test-page.pbm")

WIDTH = 1728
HEADER_LINES = 28  # the sender's header line takes the page's top white lines
# Every wait is bounded; sanitizer builds are slow.
LINE_WAIT_SECONDS = 120


class DemoRun:
    """One run of the demo's runner into `out`, its output read line by line (and kept as demoN.out
    under TARVIK_TEST_KEEP)."""

    def __init__(self, out, timeout):
        self.lines = []
        self.kept = Kept("demo", ".out")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "scripts", "demo_fax.py"), "--build", BUILD_DIR,
             "--out", out, "--timeout", str(timeout)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._pending = b""
        self._limit = timeout + 90  # the runner's own limit is the scripts' plus 30 s

    def _read(self, wait):
        ready, _, _ = select.select([self.proc.stdout], [], [], wait)
        if not ready:
            return True
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        self._pending += chunk
        while b"\n" in self._pending:
            line, self._pending = self._pending.split(b"\n", 1)
            self.lines.append(line.decode(errors="replace"))
            self.kept.add(self.lines[-1])
        return bool(chunk)

    def wait_for(self, pattern):
        """The match of the first output line (seen so far or next) that matches `pattern`."""
        deadline = time.monotonic() + LINE_WAIT_SECONDS
        seen = 0
        while True:
            for line in self.lines[seen:]:
                m = re.search(pattern, line)
                if m:
                    return m
            seen = len(self.lines)
            if time.monotonic() > deadline or not self._read(0.2):
                self.stop()
                raise AssertionError("no line matching %r:\n%s" % (pattern, self.text()))

    def finish(self):
        """Waits for the runner's end and returns its exit status."""
        deadline = time.monotonic() + self._limit
        while self._read(0.5):
            if time.monotonic() > deadline:
                self.stop()
                raise AssertionError("the demo did not end:\n" + self.text())
        self.proc.stdout.close()
        return self.proc.wait()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        self.proc.stdout.close()

    def text(self):
        return "\n".join(self.lines)


def read_pbm(path):
    """A PBM file (P1 or P4) as a list of rows, each a list of pixels (1 black)."""
    with open(path, "rb") as f:
        data = f.read()
    tokens, pos = [], 0
    while len(tokens) < 3:
        m = re.compile(rb"\s*(#[^\n]*\n\s*)*(\S+)").match(data, pos)
        tokens.append(m.group(2))
        pos = m.end()
    magic, width, height = tokens[0], int(tokens[1]), int(tokens[2])
    if magic == b"P1":
        bits = [int(c) for c in re.sub(rb"\s", b"", data[pos:]).decode()]
        return [bits[y * width:(y + 1) * width] for y in range(height)]
    assert magic == b"P4", path
    pos += 1
    stride = (width + 7) // 8
    rows = []
    for y in range(height):
        row = data[pos + y * stride:pos + (y + 1) * stride]
        rows.append([(row[x // 8] >> (7 - x % 8)) & 1 for x in range(width)])
    return rows


def runs_of(row):
    """The run lengths of a row, alternating from white."""
    runs, colour, run = [], 0, 0
    for pixel in row:
        if pixel != colour:
            runs.append(run)
            colour, run = pixel, 0
        run += 1
    runs.append(run)
    return runs


def expected_pages(count):
    """The pages the demo sends, as run lists per line: the test page scaled to 1728 pels, page N
    marked with N squares of 4 x 4 image pixels in its bottom right corner (demo_pages)."""
    image = read_pbm(TEST_PAGE)
    height, width = len(image), len(image[0])
    scale = WIDTH // width
    pages = []
    for n in range(1, count + 1):
        marked = [row[:] for row in image]
        for k in range(n):
            for y in range(height - 12, height - 8):
                for x in range(width - 12 - 6 * k, width - 8 - 6 * k):
                    marked[y][x] = 1
        lines = []
        for row in marked:
            runs = [r * scale for r in runs_of(row)]
            lines.extend([runs] * scale)
        pages.append(lines)
    return pages


def read_bff(path):
    """The pages of a BFF file, each a list of lines given as run lists; checks the page pointers
    and that every line holds 1728 pels."""
    with open(path, "rb") as f:
        data = f.read()
    pages, pos, previous = [], 0, -1
    while True:
        mark, prev, size = struct.unpack_from(">Hii", data, pos)
        assert mark == 0xFFFE, "no SOP at %d" % pos
        assert prev == (-1 if previous == -1 else -previous), "previous page pointer at %d" % pos
        if size == -1:
            assert pos + 10 == len(data), "bytes after the EOD"
            return pages
        end, pos, lines = pos + size, pos + 10, []
        while True:
            mark, length = struct.unpack_from(">HH", data, pos)
            pos += 4
            assert mark == 0xFFFF, "no SOL at %d" % (pos - 4)
            if length == 0xFFFF:
                break
            stop, runs = pos + length, []
            while pos < stop:
                run = data[pos]
                pos += 1
                if run & 0x80:
                    run = ((run & 0x7F) << 8) | data[pos]
                    pos += 1
                runs.append(run)
            assert sum(runs) == WIDTH, "a line of %d pels at %d" % (sum(runs), pos)
            lines.append(runs)
        assert pos == end, "page size pointer"
        pages.append(lines)
        previous = size


def rows_of(lines):
    """Run lists back to rows of pixels."""
    rows = []
    for runs in lines:
        row, colour = [], 0
        for run in runs:
            row.extend([colour] * run)
            colour ^= 1
        rows.append(row)
    return rows

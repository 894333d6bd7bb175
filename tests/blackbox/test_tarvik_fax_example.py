#!/usr/bin/python3
"""The README's way of faxing one's own document over T.38 works as written: a page made by
Tarvik-pages, examples/fax-t38.jsonl played by scripts/demo_session.py in the page's folder, and
the fax received there as a BFF file and a PDF. The example's fixed ports are swapped for free
ones, so that the test runs beside others."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import TARVIK, free_port_pair, keep_files  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PAGES = os.path.join(os.path.dirname(TARVIK), "Tarvik-pages")
EXAMPLE = os.path.join(ROOT, "examples", "fax-t38.jsonl")
# A fax of one page over T.38 takes some 20 s; sanitizer builds on a loaded machine far longer.
RUN_SECONDS = 400


def bff_pages(path):
    """The page count of a BFF file, read from its SOP chain (docs/bff.md)."""
    with open(path, "rb") as f:
        data = f.read()
    at, count = 0, 0
    while True:
        assert data[at:at + 2] == b"\xff\xfe", "no SOP at %d" % at
        length = int.from_bytes(data[at + 6:at + 10], "big")
        if length == 0xFFFFFFFF:
            return count
        count, at = count + 1, at + length


class FaxExample(unittest.TestCase):
    def test_own_document_over_t38(self):
        with tempfile.TemporaryDirectory(prefix="tarvik-fax-example-") as folder:
            made = subprocess.run([PAGES, os.path.join(ROOT, "examples", "test-page.pbm"),
                                   os.path.join(folder, "letter.bff")], capture_output=True, text=True, timeout=60)
            self.assertEqual(made.returncode, 0, made.stderr)
            port = free_port_pair()
            with open(EXAMPLE) as f:
                text = f.read()
            self.assertIn("42100", text)
            self.assertIn("42102", text)
            session = os.path.join(folder, "session.jsonl")
            with open(session, "w") as f:
                f.write(text.replace("42100", str(port)).replace("42102", str(port + 1)))
            run = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "scripts", "demo_session.py"), "--in",
                                  folder, TARVIK, session], capture_output=True, text=True, timeout=RUN_SECONDS)
            keep_files(folder)
            self.assertEqual(run.returncode, 0, run.stderr)
            for said in ('"306 RX END OK"', '"205 TX END OK"', "# The engine ended with exit status 0."):
                self.assertIn(said, run.stdout)
            self.assertNotIn("Gave up waiting", run.stdout)
            self.assertEqual(bff_pages(os.path.join(folder, "received.bff")), 1)
            with open(os.path.join(folder, "received.pdf"), "rb") as f:
                self.assertEqual(f.read(5), b"%PDF-")


if __name__ == "__main__":
    unittest.main(verbosity=2)

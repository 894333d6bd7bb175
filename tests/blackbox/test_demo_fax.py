#!/usr/bin/python3
"""The fax demo end to end, as scripts/demo runs it (without installing and building): a run
whose Tarvik is killed during the first page, then a run in the same folder that sends the fax
into the received files the first run left there, made longer than the fax, which it replaces.
The received PDF passes qpdf --check and PDFBox Preflight (PDF/A-1b), and both received pages,
in the BFF file and as the PDF's images, are the pages sent: the test page below the sender's
header line, which takes the top 28 lines, page N marked with N squares."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from demo_harness import (HEADER_LINES, DemoRun, expected_pages, read_bff, read_pbm,  # noqa: E402
                          rows_of)
from tarvik_harness import keep_files  # noqa: E402

PAGES = 2
PREFLIGHT_CLASSPATH = ":".join("/usr/share/java/%s.jar" % jar for jar in (
    "preflight", "pdfbox2", "fontbox2", "xmpbox", "commons-logging", "javax.activation", "jaxb-api"))


class FaxDemoEndToEnd(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fax-demo-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.addCleanup(keep_files, self.tmp)
        self.out = os.path.join(self.tmp, "out")

    def path(self, name):
        return os.path.join(self.out, name)

    def test_two_pages_arrive_as_sent(self):
        run = DemoRun(self.out, timeout=240)
        pid = int(run.wait_for(r"Tarvik started as process (\d+)").group(1))
        run.wait_for(r"receiver\s+305 RX PAGE")
        os.kill(pid, signal.SIGKILL)
        self.assertEqual(run.finish(), 1, run.text())
        self.assertIn("The fax failed: Tarvik (process %d) ended during the fax" % pid, run.text())
        # The example scripts receive into the same names every time.
        for name in ("received.bff", "received.pdf"):
            with open(self.path(name), "ab") as f:
                f.write(b"\xff" * (4 << 20))

        run = DemoRun(self.out, timeout=240)
        self.assertEqual(run.finish(), 0, run.text())
        self.assertIn("The fax went through: %d pages" % PAGES, run.text())
        with open(self.path("result")) as f:
            self.assertEqual(f.read(), "ok\n")

        received = read_bff(self.path("received.bff"))
        sent = expected_pages(PAGES)
        self.assertEqual(len(received), PAGES)
        for n, (got, want) in enumerate(zip(received, sent), 1):
            with self.subTest(page=n):
                self.assertEqual(len(got), len(want))
                self.assertTrue(got[HEADER_LINES:] == want[HEADER_LINES:], "page %d differs" % n)
                self.assertTrue(any(len(runs) > 1 for runs in got[:HEADER_LINES]), "no header line")

        pdf = self.path("received.pdf")
        check = subprocess.run(["qpdf", "--check", pdf], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertNotIn("WARNING", check.stdout + check.stderr)
        preflight = subprocess.run(["java", "-cp", PREFLIGHT_CLASSPATH,
                                    "org.apache.pdfbox.preflight.Validator_A1b", pdf],
                                   capture_output=True, text=True)
        self.assertEqual(preflight.returncode, 0, preflight.stdout + preflight.stderr)
        images = os.path.join(self.tmp, "image")
        subprocess.run(["pdfimages", pdf, images], check=True)
        for n, page in enumerate(received, 1):
            with self.subTest(pdf_page=n):
                self.assertTrue(read_pbm("%s-%03d.pbm" % (images, n - 1)) == rows_of(page), "image %d" % n)


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""The fax demo when the fax cannot go through: Tarvik killed during the call, and a second run
in the same folder whose scripts give up before the fax can be done. Each time the scripts say
why, Dorvel stays up until the runner stops it and then ends cleanly, and the runner ends with
status 1."""

import os
import shutil
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from demo_harness import DemoRun  # noqa: E402
from tarvik_harness import keep_files  # noqa: E402


class FaxDemoFailures(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fax-demo-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.addCleanup(keep_files, self.tmp)
        self.out = os.path.join(self.tmp, "out")

    def result(self):
        with open(os.path.join(self.out, "result")) as f:
            return f.read()

    def test_killed_engine_then_a_timeout_in_the_same_folder(self):
        run = DemoRun(self.out, timeout=120)
        pid = int(run.wait_for(r"Tarvik started as process (\d+)").group(1))
        run.wait_for(r"receiver\s+300 TX CED")
        os.kill(pid, signal.SIGKILL)
        self.assertEqual(run.finish(), 1, run.text())
        reason = "Tarvik (process %d) ended during the fax" % pid
        self.assertIn("The fax failed: " + reason, run.text())
        self.assertIn("Dorvel ended cleanly", run.lines)
        self.assertEqual(self.result(), "failed: " + reason + "\n")
        self.assertFalse(os.path.exists(os.path.join(self.out, "received.pdf")))

        # CED alone takes three seconds: no fax is done within them.
        run = DemoRun(self.out, timeout=3)
        self.assertEqual(run.finish(), 1, run.text())
        self.assertIn("The fax failed: no result within 3 s (receiver: ", run.text())
        self.assertIn("Dorvel ended cleanly", run.lines)
        self.assertTrue(self.result().startswith("failed: no result within 3 s"), self.result())


if __name__ == "__main__":
    unittest.main(verbosity=2)

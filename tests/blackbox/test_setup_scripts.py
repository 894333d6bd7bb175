#!/usr/bin/python3
"""The set-up scripts answer a wrong call with their usage and exit status 2, and --help with 0,
before they install or build anything (each case must end within seconds)."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))


def script(name):
    return os.path.join(ROOT, "scripts", name)


class SetupScriptUsage(unittest.TestCase):
    def run_script(self, argv):
        return subprocess.run(argv, capture_output=True, text=True, timeout=30, cwd=self.tmp)

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="setup-scripts-")
        self.tmp = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    def test_wrong_calls_and_help(self):
        a_file = os.path.join(self.tmp, "plain-file")
        with open(a_file, "w") as f:
            f.write("x")
        py = "/usr/bin/python3"
        cases = [
            # (argv, exit status, text expected on stdout or stderr)
            ([script("demo"), "--bogus"], 2, "usage: scripts/demo"),
            ([script("demo"), "--timeout", "0"], 2, "--timeout must be a positive number"),
            ([script("demo"), "--help"], 0, "usage: scripts/demo"),
            ([script("bench"), "no_such_bench"], 2, 'no bench "no_such_bench"'),
            ([script("bench"), "-x"], 2, 'unknown option "-x"'),
            ([script("bench"), "--help"], 0, "benches: "),
            ([py, script("demo_session.py")], 2, "usage: demo_session.py"),
            ([py, script("demo_session.py"), os.path.join(BUILD, "Tarvik"), "missing.jsonl"], 2,
             "no session file"),
            ([py, script("demo_session.py"), "--in", os.path.join(self.tmp, "missing"), os.path.join(BUILD, "Tarvik"),
              os.path.join(ROOT, "examples", "session.jsonl")], 2, "no folder at"),
            ([py, script("skipped_tests.py")], 2, "usage: skipped_tests.py"),
            ([py, script("skipped_tests.py"), self.tmp], 2, "has no CTest log"),
            # An output folder that cannot be made: a folder under a plain file.
            ([py, script("demo_fax.py"), "--build", BUILD, "--out", os.path.join(a_file, "out")], 2,
             "cannot write the output folder"),
        ]
        for argv, status, text in cases:
            with self.subTest(argv=" ".join(os.path.basename(a) for a in argv)):
                done = self.run_script(argv)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(text, done.stdout + done.stderr)
                self.assertNotIn("Traceback", done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""What `cmake --install` put under a prefix works on its own: both programs report one version,
the units name the installed programs, and the installed Dorvel, started in the installed
examples folder, has the installed Tarvik send the demo fax to itself: a one-page document made by
the installed Tarvik-pages, as the unit file tells a user to make it (the scripts take the page
count from the document).

    installed_demo.py PREFIX    (scripts/test runs scripts/demo and installs its build/ there first)

Not a CTest test: installing writes the install manifest into the build folder."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PREFIX = None
FAX_SECONDS = 180  # the scripts' own limit, as scripts/demo's
STOP_SECONDS = 15  # Dorvel ends two seconds after SIGINT


class InstalledPrefix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tarvik-installed-")
        cls.prefix = PREFIX

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def installed(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_one_version(self):
        versions = {}
        for program in ("Tarvik", "Dorvel", "Tarvik-pages"):
            done = subprocess.run([self.installed("bin", program), "--version"], capture_output=True, text=True,
                                  timeout=10)
            self.assertEqual(done.returncode, 0, done.stderr)
            name, version = done.stdout.split()
            self.assertEqual(name, program)
            versions[program] = version
        self.assertEqual(len(set(versions.values())), 1, versions)

    def test_units_name_the_installed_programs(self):
        with open(self.installed("share", "tarvik", "systemd", "dorvel.service")) as f:
            unit = f.read()
        self.assertIn("ExecStart=%s\n" % self.installed("bin", "Dorvel"), unit)
        self.assertIn("WorkingDirectory=%s\n" % self.installed("share", "tarvik", "examples"), unit)

    def test_installed_demo_sends_the_fax(self):
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        page = self.installed("share", "tarvik", "examples", "test-page.pbm")
        made = subprocess.run([self.installed("bin", "Tarvik-pages"), page, os.path.join(out, "pages.bff")],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        env = dict(os.environ,
                   PATH=self.installed("bin") + os.pathsep + os.environ.get("PATH", ""),
                   DEMO_OUT=out, DEMO_TIMEOUT=str(FAX_SECONDS),
                   DORVEL_FILES_PREFIX=os.path.join(self.tmp, "dorvel2-"),
                   DORVEL_SNMP_PIPE=os.path.join(self.tmp, "snmppipe"))
        env.pop("DEMO_TARVIK", None)  # the installed Tarvik is found along PATH
        printed = os.path.join(self.tmp, "dorvel.out")
        with open(os.path.join(self.tmp, "dorvel.log"), "wb") as log, open(printed, "wb") as said:
            dorvel = subprocess.Popen([self.installed("bin", "Dorvel")], cwd=self.installed("share", "tarvik", "examples"),
                                      env=env, stdin=subprocess.DEVNULL, stdout=said, stderr=log)
        try:
            result_path = os.path.join(out, "result")
            deadline = time.monotonic() + FAX_SECONDS + 30
            while not os.path.exists(result_path) and dorvel.poll() is None and time.monotonic() < deadline:
                time.sleep(0.5)
            time.sleep(0.5)  # the scripts write the result in one message; let it finish
            self.assertTrue(os.path.exists(result_path), "no result; Dorvel's log is in the test's folder")
            with open(result_path) as f, open(printed) as p:
                self.assertEqual(f.read(), "ok\n", p.read())
            with open(printed) as p:
                self.assertIn("The fax went through: 1 page, received as", p.read())
            self.assertGreater(os.path.getsize(os.path.join(out, "received.pdf")), 0)
        finally:
            if dorvel.poll() is None:
                dorvel.send_signal(signal.SIGINT)
                try:
                    dorvel.wait(STOP_SECONDS)
                except subprocess.TimeoutExpired:
                    dorvel.kill()
                    dorvel.wait()
        self.assertEqual(dorvel.returncode, 0)


if __name__ == "__main__":
    if len(sys.argv) != 2 or not os.path.isdir(sys.argv[1]):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        sys.exit(2)
    PREFIX = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

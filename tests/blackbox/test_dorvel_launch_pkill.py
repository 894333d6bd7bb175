#!/usr/bin/python3
"""pkill: only processes whose command line holds ".prc" and the name die; the daemon
and its relatives live on. Every dummy is made here, under a name no other process has."""

import os
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import WAIT_SECONDS, Dorvel  # noqa: E402

INIT = """
function init(m) return 0 end
function run(m)
  dv.msgTx{from="Init:0", to="launch:0", data="pkill NAME4"}
  dv.msgTx{from="Init:0", to="launch:0", data="pkill NAME"}
  return 0
end
"""


def dummy(*words):
    return subprocess.Popen(["/usr/bin/python3", "-c", "import time; time.sleep(60)"] + list(words),
                            stdin=subprocess.DEVNULL)


class Pkill(unittest.TestCase):
    def test_kills_only_marked_processes_and_spares_the_daemon(self):
        name = "pk" + uuid.uuid4().hex[:12]
        victim = dummy(name + ".prc")
        spared = {
            "no mark": dummy(name),
            "relative": dummy(name + ".prc", "dorvel"),
            "relative, other case": dummy(name + ".prc", "/opt/Dorvel"),
        }
        try:
            script = INIT.replace("NAME4", name[:4]).replace("NAME", name)
            # The daemon's own command line holds the mark and the name as well.
            with Dorvel({"Init.lua": script}, args=[name + ".prc"]) as d:
                d.start()
                d.wait_log("pkill '%s': 1 killed" % name)
                self.assertEqual(victim.wait(timeout=WAIT_SECONDS), -9)
                self.assertNotIn("pkill '%s'" % name[:4], d.read_log())
                time.sleep(0.2)
                for what, proc in spared.items():
                    self.assertIsNone(proc.poll(), what)
                self.assertIsNone(d.proc.poll())
        finally:
            for proc in [victim] + list(spared.values()):
                if proc.poll() is None:
                    proc.kill()
                proc.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""Across the two programs: a script starts the engine through the launcher, receives its
first status line as a bus message, tells it to exit and learns of its end."""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import LUA_OUT, Dorvel  # noqa: E402

TARVIK_BIN = os.path.abspath(os.environ.get("TARVIK_BIN") or os.path.join(
    os.environ.get("BUILD_DIR", "build"), "Tarvik"))

# Init asks for the engine on behalf of Eng:1, which is not busy and so receives every
# reply and line in the order the launcher sends them.
INIT = """
function init(m) return 0 end
function run(m)
  dv.msgTx{from="Eng:1", to="launch:0", data="run 'TARVIK' stdio 0 P1"}
  return 0
end
"""

ENG = LUA_OUT + """
local pid
function init(m) return 0 end
function run(m)
  out(m.from .. "|" .. m.data)
  local p = string.match(m.data, "^100 (%d+) %(process created%)$")
  if p then pid = p end
  if pid and m.from == "launch:" .. pid and string.find(m.data, '"status":"100 idle"', 1, true) then
    dv.msgTx{from=m.to, to="launch:" .. pid, data='{"command":"exit","exitCode":3}\\n'}
  end
  return 0
end
"""


class EngineThroughTheLauncher(unittest.TestCase):
    def test_engine_lines_travel_both_ways(self):
        init = INIT.replace("TARVIK", TARVIK_BIN)
        with Dorvel({"Init.lua": init, "Eng.lua": ENG}) as d:
            d.start()
            d._wait(lambda: any("(has died)" in l for l in d.out_lines()), "the engine's end")
            lines = d.out_lines()
            first = re.fullmatch(r"launch:0\|100 (\d+) \(process created\)", lines[0])
            self.assertIsNotNone(first, lines)
            pid = first.group(1)
            status = json.loads(lines[1].split("|", 1)[1])
            self.assertTrue(lines[1].startswith("launch:%s|" % pid), lines)
            self.assertEqual(status["status"], "100 idle")
            self.assertEqual(status["processId"], "P1")
            self.assertEqual(len(status["sessionKey"]), 64)
            self.assertEqual(lines[-1], "launch:0|101 %s 1 (has died) " % pid)
            # Flag 1 because the engine ended with the code it was given, not by a crash.
            d.wait_log("child process %s terminate with exitcode 0x300" % pid)


if __name__ == "__main__":
    unittest.main(verbosity=2)

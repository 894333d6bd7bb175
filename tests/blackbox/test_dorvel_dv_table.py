#!/usr/bin/python3
"""The dv functions of a fresh daemon: unique numbers from 0, the configuration file's
time through DORVEL_CONFIG_LUA, and the fixed answers."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import LUA_OUT, Dorvel  # noqa: E402

# Init reports once, then polls the configuration every 50 ms (at most 400 times) and
# reports the first change.
INIT = LUA_OUT + """
local seen, polls = 0, 0
function init(m) return 0 end
function run(m)
  if m.data == "init" then
    out("id " .. dv.getUniqueId() .. " " .. dv.getUniqueId() .. " count " .. dv.getUniqueCount())
    local changed, t = dv.configChanged(0)
    out("config " .. tostring(changed) .. " " .. t)
    seen = t
    out("again " .. tostring((dv.configChanged(t))))
    out("instances " .. dv.getNumberOfInstances() .. " found " .. dv.findInstancesByPartialName("Init"))
  else
    local changed, t = dv.configChanged(seen)
    if changed then out("changed " .. t) return 0 end
  end
  polls = polls + 1
  if polls < 400 then dv.msgTx{from="timer", to="Init:0", data="poll", delay=50} end
  return 0
end
"""


class DvOfAFreshDaemon(unittest.TestCase):
    def test_numbers_and_the_configuration_time(self):
        with Dorvel({"Init.lua": INIT}) as d:
            config = os.path.join(d.tmp, "config.lua")
            with open(config, "w") as f:
                f.write("-- gateway settings\n")
            os.utime(config, (1234567890, 1234567890))
            d.env["DORVEL_CONFIG_LUA"] = config
            d.start()
            d.wait_out("instances 1 found Init:0")
            self.assertEqual(d.out_lines(), ["id 0 1 count 0", "config true 1234567890",
                                             "again false", "instances 1 found Init:0"])
            os.utime(config, (1234567999, 1234567999))
            d.wait_out("changed 1234567999")


if __name__ == "__main__":
    unittest.main(verbosity=2)

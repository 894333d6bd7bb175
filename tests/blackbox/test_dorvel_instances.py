#!/usr/bin/python3
"""Dorvel's script instances: results and life cycle, reuse, instance numbers, busy
instances, counters, ids and interpreter panics."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import LUA_OUT, Dorvel  # noqa: E402


def driver(steps):
    """An Init.lua whose run sends each (to, data) in order, then writes "END"."""
    sends = "\n".join('  dv.msgTx{from="Init:0", to=%s, data=%s}' % (to, data)
                      for to, data in steps)
    return (LUA_OUT + "function init(m) return 0 end\nfunction run(m)\n" + sends +
            '\n  out("END")\n  return 0\nend\n')


# inits counts the calls of init in one state: 1 in a fresh state, more in a reused one.
LIFE = LUA_OUT + """
function init(m)
  inits = (inits or 0) + 1
  out("init " .. m.to .. " inits=" .. inits .. " nr=" .. instanceNr .. " name=" .. taskInitialName ..
      " kept=" .. tostring(kept))
  return 0
end
function run(m)
  out("run " .. m.to .. " " .. m.data .. " nr=" .. m.instance)
  kept = m.to
  if m.data == "err" then error("boom") end
  if m.data == "str" then return "not a number" end
  if m.data == "nil" then return nil end
  if m.data == "text5" then return "5" end
  return tonumber(m.data) or 0
end
"""

NOINIT = LUA_OUT + 'out("noinit loaded")\nfunction run(m) out("noinit run") return 0 end\n'


def deletions(log, script_type):
    return [int(rc) for rc in re.findall(r"delete lua instance '%s' rc=(-?\d+)" % script_type, log)]


class LifeCycle(unittest.TestCase):
    def test_results_decide_the_instance(self):
        steps = [('"Life:a"', '"1"'),      # pooled
                 ('"Life:b"', '"x"'),      # reuses a's state, stays
                 ('"Life:b"', '"0"'),      # stays
                 ('"Life:b"', '"-1"'),     # closed
                 ('"Life:c"', '"err"'),    # fresh state, -2
                 ('"Life:d"', '"str"'),    # -3
                 ('"Life:e"', '"nil"'),    # -3
                 ('"Life:f"', '"text5"'),  # a numeric text counts: pooled
                 ('"Life:g"', '"x"'),      # reuses f's state
                 ('"NoInit:1"', '"x"'),    # -1, run never called
                 ('"NoInit:1"', '"y"')]
        with Dorvel({"Init.lua": driver(steps), "Life.lua": LIFE, "NoInit.lua": NOINIT}) as d:
            d.start()
            d.wait_out("END")
            self.assertEqual(d.out_lines(), [
                "init Life:a inits=1 nr=1 name=Life:a kept=nil", "run Life:a 1 nr=1",
                "init Life:b inits=2 nr=1 name=Life:b kept=Life:a", "run Life:b x nr=1",
                "run Life:b 0 nr=1",
                "run Life:b -1 nr=1",
                "init Life:c inits=1 nr=1 name=Life:c kept=nil", "run Life:c err nr=1",
                "init Life:d inits=1 nr=1 name=Life:d kept=nil", "run Life:d str nr=1",
                "init Life:e inits=1 nr=1 name=Life:e kept=nil", "run Life:e nil nr=1",
                "init Life:f inits=1 nr=1 name=Life:f kept=nil", "run Life:f text5 nr=1",
                "init Life:g inits=2 nr=1 name=Life:g kept=Life:f", "run Life:g x nr=1",
                "noinit loaded", "noinit loaded",
                "END"])
            log = d.read_log()
            self.assertEqual(deletions(log, "Life"), [1, -1, -2, -3, -3, 5])
            self.assertEqual(deletions(log, "NoInit"), [-1, -1])
            self.assertIn("function 'init' not found in '%s/NoInit.lua'" % d.work, log)
            self.assertIn("Function 'run' must return a number", log)
            self.assertRegex(log, r"Error running function '.*boom\nstack traceback:")

    def test_a_state_is_pooled_at_most_101_times(self):
        init = driver([]).replace('function run(m)\n',
                                  'function run(m)\n  for i = 1, 103 do\n' +
                                  '    dv.msgTx{from="Init:0", to="Pool:" .. i, data="1"}\n  end\n')
        with Dorvel({"Init.lua": init, "Life.lua": LIFE, "Pool.lua": LIFE}) as d:
            d.start()
            d.wait_out("END")
            inits = [int(re.search(r"inits=(\d+)", l).group(1))
                     for l in d.out_lines() if l.startswith("init")]
            # One state served Pool:1 to Pool:102; its 102nd retirement closed it.
            self.assertEqual(inits, list(range(1, 103)) + [1])
            log = d.read_log()
            self.assertIn("delete lua instance 'Pool' rc=1 reuseCount=101", log)
            self.assertIn("'Pool:102' free lua instance", log)
            self.assertNotIn("'Pool:101' free lua instance", log)

    def test_instance_numbers_are_given_back(self):
        steps = [('"Num:a"', '"x"'), ('"Num:b"', '"x"'),
                 ('"Num:a"', '"1"'), ('"Num:c"', '"x"'),        # c gets 1 again
                 ('"Num:b"', '"-1"'), ('"Num:c"', '"-1"'),      # 2 then 1 go back
                 ('"Num:d"', '"x"'), ('"Num:e"', '"x"')]        # 1, then 2
        with Dorvel({"Init.lua": driver(steps), "Num.lua": LIFE}) as d:
            d.start()
            d.wait_out("END")
            numbers = [l.split()[1] + "=" + l.split()[3] for l in d.out_lines()
                       if l.startswith("init")]
            self.assertEqual(numbers, ["Num:a=nr=1", "Num:b=nr=2", "Num:c=nr=1",
                                       "Num:d=nr=1", "Num:e=nr=2"])


BUSY = LUA_OUT + """
function init(m) return 0 end
function run(m)
  out("run " .. m.data .. " from=" .. m.from .. " to=" .. m.to .. " info=" .. tostring(m.info))
  if m.data == "first" then
    dv.msgTx{from="me", to="Busy:1", data="again", info="I"}
    out("sent")
  end
  return 0
end
"""

TMO_INIT = LUA_OUT + """
function init(m) return 0 end
function run(m)
  dv.msgTx{from="Init:0", to="Tmo:1", data="TIMEOUT 5"}
  dv.msgTx{from="Init:0", to="Tmo:1", data="hello"}
  dv.msgTx{from="Init:0", to="Tmo:1", data="timeout 6"}
  dv.msgTx{from="Init:0", to="Plain", data="p"}
  dv.msgTx{from="Init:0", to="Busy:1", data="first"}
  out("END")
  return 0
end
"""

RECORD = LUA_OUT + """
out("loaded " .. taskInitialName)
function init(m) return 0 end
function run(m) out(m.to .. " got " .. m.data) return 0 end
"""


class Delivery(unittest.TestCase):
    def test_busy_timeout_and_plain_addresses(self):
        with Dorvel({"Init.lua": TMO_INIT, "Busy.lua": BUSY, "Tmo.lua": RECORD,
                     "Plain": RECORD, "Plain.lua": 'error("wrong file")'}) as d:
            d.start()
            d.wait_out("run again from=me to=Busy:1 info=I")
            self.assertEqual(d.out_lines(), [
                "loaded Tmo:1", "Tmo:1 got hello", "Tmo:1 got timeout 6",
                "loaded Plain", "Plain got p",
                "run first from=Init:0 to=Busy:1 info=", "sent",
                "END",
                "run again from=me to=Busy:1 info=I"])


COUNTERS = LUA_OUT + """
function init(m)
  dv.registerId("alias-1")
  dv.registerId("alias-1")
  return 0
end
function run(m)
  out("Cnt got " .. m.data .. " to=" .. m.to)
  if m.data == "count" then
    dv.newCounter("lines", 2)
    dv.newCounter("lines", 5)
    local r = {}
    for _, f in ipairs({"inc", "inc", "inc", "dec", "inc"}) do
      r[#r + 1] = tostring(dv[f .. "Counter"]("lines"))
    end
    r[#r + 1] = tostring(dv.incCounter("nosuch"))
    r[#r + 1] = tostring((dv.incCounter({})))
    dv.newCounter("zero", 0)
    r[#r + 1] = tostring(dv.incCounter("zero"))
    r[#r + 1] = tostring(dv.decCounter("zero"))
    dv.newCounter("gate", 1)
    out(table.concat(r, " "))
  elseif m.data == "probe" then
    out("gate " .. tostring(dv.incCounter("gate")))
  end
  return tonumber(m.data) or 0
end
"""

TOP_REGISTER = LUA_OUT + """
dv.registerId("too-early")
function init(m) return 0 end
function run(m) out("Top got " .. m.data .. " to=" .. m.to) return 0 end
"""

GATE = LUA_OUT + """
function init(m) return 0 end
function run(m) out(m.to .. " ran " .. m.data) return tonumber(m.data) or 0 end
"""

IDS_STEPS = [('"Cnt:1"', '"count"'), ('"alias-1"', '"via-id"'),
             ('"Top:1"', '"x"'), ('"too-early"', '"lost"'),
             ('"Cnt:1"', '"1"'), ('"alias-1"', '"after"')]
GATE_STEPS = [('"Gate:1"', '"x", counter="gate"'),     # counted: 1 of 1
              ('"Gate:2"', '"x", counter="gate"'),     # at the maximum: runs uncounted
              ('"Gate:2"', '"-1"'),                    # not counted down
              ('"Gate:1"', '"-1"'),                    # counted down, then the counter goes
              ('"Cnt:2"', '"probe"')]


class CountersAndIds(unittest.TestCase):
    def test_counters_and_registered_ids(self):
        with Dorvel({"Init.lua": driver(IDS_STEPS + GATE_STEPS), "Cnt.lua": COUNTERS,
                     "Top.lua": TOP_REGISTER, "Gate.lua": GATE}, args=["-d", "4"]) as d:
            d.start()
            d.wait_out("END")
            self.assertEqual(d.out_lines(), [
                "Cnt got count to=Cnt:1",
                "true true false true true true nil false false",
                "Cnt got via-id to=alias-1",
                "Top got x to=Top:1",
                "Cnt got 1 to=Cnt:1",
                "Gate:1 ran x", "Gate:2 ran x", "Gate:2 ran -1", "Gate:1 ran -1",
                "Cnt got probe to=Cnt:2", "gate true",
                "END"])
            log = d.read_log()
            self.assertIn("luaC_incCounter: can't find Counter'nosuch' rc=-2", log)
            self.assertIn("luaC_incCounter: id is not a string", log)
            self.assertIn("COUNTER: min count reached for zero value=0", log)
            # Both entries of alias-1 went with Cnt:1, so "after" found no instance, and
            # the top level's registration never happened.
            self.assertEqual(log.count("REGISTER: del 'alias-1' from 'Cnt:1'"), 2)
            self.assertIn("%s/alias-1: cannot open" % d.work, log)
            self.assertIn("%s/too-early: cannot open" % d.work, log)
            gate = [re.sub(r"^.*?\]: ", "", l) for l in d.log_lines()
                    if "gate" in l and ("COUNTER" in l or "Counter'" in l)]
            self.assertEqual(gate, ["COUNTER: set gate to 1",
                                    "COUNTER: set gate to 1 of 1",
                                    "COUNTER: max count reached for gate value=1 max=1",
                                    "COUNTER: set gate to 0 of 1",
                                    "COUNTER: del gate",
                                    "luaC_incCounter: can't find Counter'gate' rc=-2"])


PANIC = LUA_OUT + """
function init(m)
  -- Fetching the missing "run" now raises an error outside any protected call.
  setmetatable(_G, {__index = function(t, k) error("no global " .. k) end})
  return 0
end
"""

PANIC_INIT = LUA_OUT + """
function init(m) return 0 end
function run(m)
  if m.data == "init" then
    dv.msgTx{from="Init:0", to="Pan:1", data="x"}
    out("after panic")
    dv.msgTx{from="timer", to="Init:0", data="still running", delay=300}
  else
    out(m.data)
  end
  return 0
end
"""


class Panic(unittest.TestCase):
    def test_panic_closes_the_state_and_stops_the_daemon(self):
        with Dorvel({"Init.lua": PANIC_INIT, "Pan.lua": PANIC}) as d:
            d.start()
            self.assertEqual(d.wait_exit(), 0)
            self.assertEqual(d.out_lines(), ["after panic", "still running"])
            log = d.read_log()
            self.assertIn("delete lua instance 'Pan' rc=-999", log)
            self.assertIn("'Pan:1' free lua instance", log)
            self.assertIn("Caught an stop call; exiting cleanly in two seconds.", log)
            self.assertIn("stopped ...", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)

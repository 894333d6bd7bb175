#!/usr/bin/python3
"""Dorvel's message bus: delayed messages, their cancellation, the file sinks and the
guards around script addresses."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import LUA_OUT, Dorvel  # noqa: E402

# Init drives the cases; every receiver writes what reaches it.
DELAY_INIT = LUA_OUT + """
function init(m) return 0 end
function run(m)
  for _, d in ipairs({1500, 1000, "1700"}) do
    dv.msgTx{from="Init:0", to="Late:1", data="D" .. d, delay=d}
  end
  dv.msgTx{from="Init:0", to="Tim:x", data="arm"}
  dv.msgTx{from="Init:0", to="Tim:x", data="retire"}
  return 0
end
"""

# Tim registers the id "tid", sends itself delayed messages from "timer" and from
# another sender, one from "timer" to someone else, then retires.
TIM = LUA_OUT + """
function init(m) dv.registerId("tid") return 0 end
function run(m)
  out("Tim " .. m.data .. " to=" .. m.to)
  if m.data == "arm" then
    dv.msgTx{from="timer", to="tid", data="T1", delay=200}
    dv.msgTx{from="timer", to="Tim:x", data="T2", delay=200}
    dv.msgTx{from="other", to="tid", data="O1", delay=200}
    dv.msgTx{from="timer", to="Keep:x", data="K1", delay=200}
    return 0
  end
  return 1
end
"""

# "tid" without ':' is a script file of exactly that name: once Tim has gone, messages
# to the id load it.
RECEIVER = LUA_OUT + """
function init(m) return 0 end
function run(m) out(m.to .. " got " .. m.data .. " from " .. m.from) return 0 end
"""


class DelayedMessages(unittest.TestCase):
    def test_delays_and_cancellation_on_retirement(self):
        with Dorvel({"Init.lua": DELAY_INIT, "Tim.lua": TIM, "Late.lua": RECEIVER,
                     "Keep.lua": RECEIVER, "tid": RECEIVER}) as d:
            d.start()
            d.wait_out("Late:1 got D1700 from Init:0")
            elapsed = time.monotonic() - d.started_at
            lines = d.out_lines()
            late = [l for l in lines if l.startswith("Late:1")]
            self.assertEqual(late, ["Late:1 got D1000 from Init:0",
                                    "Late:1 got D1500 from Init:0",
                                    "Late:1 got D1700 from Init:0"])
            self.assertGreaterEqual(elapsed, 1.7)
            # Only the messages sent from "timer" to Tim's ids died with it.
            others = [l for l in lines if not l.startswith("Late:1")]
            self.assertEqual(sorted(others), sorted([
                "Tim arm to=Tim:x", "Tim retire to=Tim:x",
                "tid got O1 from other", "Keep:x got K1 from timer"]))


SINK_INIT = """
function init(m) return 0 end
function run(m)
  local dir = "DIR"
  dv.msgTx{from="Init:0", to="echo>>:" .. dir .. "/append", data="one\\n"}
  dv.msgTx{from="Init:0", to="echo>>:" .. dir .. "/append", data="two"}
  dv.msgTx{from="Init:0", to="echo>:" .. dir .. "/replace", data="old content"}
  dv.msgTx{from="Init:0", to="echo>:" .. dir .. "/replace", data="new"}
  dv.msgTx{from="Init:0", to="echo>", data="nowhere"}
  dv.msgTx{from="Init:0", to="snmp", data="s1;"}
  dv.msgTx{from="Init:0", to="snmptrap:anything", data="s2;"}
  dv.msgTx{from="Init:0", to="echo>>:" .. dir .. "/done", data="done"}
  return 0
end
"""


class Sinks(unittest.TestCase):
    def run_sinks(self, prepare_pipe):
        d = Dorvel({})
        d.write_script("Init.lua", SINK_INIT.replace("DIR", d.tmp))
        prepare_pipe(d)
        d.start()
        d._wait(lambda: os.path.exists(os.path.join(d.tmp, "done")), "sinks")
        return d

    def read(self, d, name):
        with open(os.path.join(d.tmp, name)) as f:
            return f.read()

    def test_echo_and_snmp_sinks(self):
        with self.run_sinks(lambda d: None) as d:
            self.assertEqual(self.read(d, "append"), "one\ntwo")
            self.assertEqual(self.read(d, "replace"), "new")
            self.assertEqual(self.read(d, "snmppipe"), "s1;s2;")
            self.assertFalse(os.path.exists(os.path.join(d.work, "nowhere")))

    def test_snmp_pipe_is_not_followed_through_a_link(self):
        def link(d):
            with open(os.path.join(d.tmp, "victim"), "w") as f:
                f.write("untouched")
            os.symlink(os.path.join(d.tmp, "victim"), d.env["DORVEL_SNMP_PIPE"])

        with self.run_sinks(link) as d:
            self.assertEqual(self.read(d, "victim"), "untouched")

    def test_snmp_pipe_may_be_a_fifo(self):
        readers = []

        def fifo(d):
            os.mkfifo(d.env["DORVEL_SNMP_PIPE"])
            readers.append(os.open(d.env["DORVEL_SNMP_PIPE"], os.O_RDONLY | os.O_NONBLOCK))

        with self.run_sinks(fifo) as d:
            try:
                self.assertEqual(os.read(readers[0], 100), b"s1;s2;")
            finally:
                os.close(readers[0])


GUARD_INIT = LUA_OUT + """
function init(m) return 0 end
function run(m)
  dv.msgTx{from="Init:0", to="../Evil:1", data="x"}
  dv.msgTx{from="Init:0", to="sub/Evil:1", data="x"}
  dv.msgTx{from="Init:0", to=".hidden:1", data="x"}
  dv.msgTx{from="Init:0", to="Self:1", data="first", info="I", counter="C"}
  out("init done")
  return 0
end
"""

# The top level sends to the script's own address while the instance is being made.
SELF = LUA_OUT + """
loads = (loads or 0) + 1
dv.msgTx{from="me", to="Self:1", data="top", info="I2", counter="C2"}
function init(m) return 0 end
function run(m)
  out("Self run " .. m.data .. " from=" .. m.from .. " info=" .. tostring(m.info) .. " loads=" .. loads)
  return 0
end
"""

EVIL = LUA_OUT + 'out("evil loaded")\nfunction init(m) return 0 end\nfunction run(m) return 0 end\n'


class AddressGuards(unittest.TestCase):
    def test_self_send_at_top_level_and_refused_types(self):
        with Dorvel({"Init.lua": GUARD_INIT, "Self.lua": SELF, ".hidden.lua": EVIL}) as d:
            d.write_script("Evil.lua", EVIL, folder=d.tmp)
            os.mkdir(os.path.join(d.work, "sub"))
            d.write_script("Evil.lua", EVIL, folder=os.path.join(d.work, "sub"))
            d.start()
            d.wait_out("Self run top from=me info=I2 loads=1")
            self.assertEqual(d.out_lines(), ["Self run first from=Init:0 info=I loads=1",
                                             "init done",
                                             "Self run top from=me info=I2 loads=1"])
            log = d.read_log()
            for refused in ("../Evil", "sub/Evil", ".hidden"):
                self.assertIn("script type '%s'" % refused, log)


if __name__ == "__main__":
    unittest.main(verbosity=2)

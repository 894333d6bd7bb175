#!/usr/bin/python3
"""dv.resolve against answers dnsmasq does not give: a server that never answers, a
CNAME loop, malformed answers and a slow answer. Each name is resolved by its own
script instance; the daemon must wake each one and keep running.

Runs in a private mount and network namespace (see dns_peers)."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
import dns_peers  # noqa: E402
from dns_peers import encode_name, record  # noqa: E402
from dorvel_harness import LUA_OUT, Dorvel  # noqa: E402

A, CNAME, SRV = 1, 5, 33


def answer(name, qtype):
    if name == "slow.test":
        return None
    if name in ("loop-a.test", "loop-b.test"):
        other = "loop-b.test" if name == "loop-a.test" else "loop-a.test"
        return [record(name, CNAME, encode_name(other))], 0, 0, None
    if name == "bad.test":
        if qtype == A:
            return [record(name, A, b"\xc0\x00\x02\x01\x00")], 0, 0, None
        if qtype == SRV:
            target = b"\x07trunc"   # a label longer than what follows, past RDLENGTH
            return [record(name, SRV, struct.pack(">HHH", 10, 60, 5060) + target, rdlength=9)], \
                0, 0, None
        if qtype == CNAME:
            return [record(name, CNAME, b"\xc3\xff")], 0, 0, None   # pointer out of the message
        # Three answers announced, one present, its data too short for its type.
        return [record(name, qtype, b"\x00")], 0, 0, 3
    if name == "late.test":
        if qtype == A:
            return [record(name, A, bytes([192, 0, 2, 50]))], 0.3, 0, None
        return [], 0.3, 0, None
    return [], 0, 3, None   # NXDOMAIN


# Init starts one R instance per name; each resolves its name at start and after each
# "Resume" until it has rows or an error, and writes what it sees.
INIT = """
function init(m) return 0 end
function run(m)
  for _, name in ipairs({"slow.test", "loop-a.test", "bad.test", "late.test"}) do
    dv.msgTx{from="Init:0", to="R:" .. name, data=name}
  end
  return 0
end
"""

R = LUA_OUT + dns_peers.LUA_DUMP + """
local name
local done = false
function init(m) return 0 end
function run(m)
  if m.from == "Init:0" then name = m.data end
  if m.from == "resolve" then out(name .. " resume " .. m.data) end
  if done then return 0 end
  local r = dv.resolve(taskInitialName, name)
  dump(name, r)
  done = r.error ~= nil or r.address["1"] ~= nil
  return 0
end
"""

class WithResponder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        dns_peers.require_namespace()
        dns_peers.use_server("127.0.0.2")

    @classmethod
    def tearDownClass(cls):
        dns_peers.use_server("127.0.0.1")

    def setUp(self):
        self.responder = dns_peers.Responder(answer).start()

    def tearDown(self):
        self.responder.close()

    def test_every_waiting_instance_is_woken_and_the_daemon_keeps_running(self):
        with Dorvel({"Init.lua": INIT, "R.lua": R}) as d:
            d.start()
            # No answer at all: the time-out wakes the script, with nothing cached.
            d.wait_out("slow.test resume Resume")
            # A CNAME loop and answers that do not decode end in "no address".
            d.wait_out("loop-a.test rows= error=-1 srv=0")
            d.wait_out("bad.test rows= error=-1 srv=0")
            d.wait_out("late.test rows=A/192.0.2.50/0 error=nil srv=0")
            lines = d.out_lines()
            for name in ("slow.test", "loop-a.test", "bad.test", "late.test"):
                mine = [l for l in lines if l.startswith(name)]
                self.assertEqual(mine[:2], [name + " rows= error=nil srv=0",
                                            name + " resume Resume"], name)
            self.assertIn((CNAME, "loop-b.test"), self.responder.asked)
            self.assertIsNone(d.proc.poll())
            self.assertNotIn("AddressSanitizer", d.read_log())

    def test_the_daemon_ends_cleanly_with_queries_pending(self):
        with Dorvel({"Init.lua": INIT, "R.lua": R}) as d:
            d.start()
            d._wait(lambda: (A, "slow.test") in self.responder.asked, "the query for slow.test")
            d.signal(2)
            self.assertEqual(d.wait_exit(), 0)
            self.assertNotIn("AddressSanitizer", d.read_log())


if __name__ == "__main__":
    dns_peers.main(os.path.abspath(__file__))

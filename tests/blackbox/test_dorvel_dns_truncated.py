#!/usr/bin/python3
"""A DNS server that answers every query truncated (TC set) and has no TCP side: the
answer cannot be completed, so the script is woken with an error, and the failure is
cached like other failures; a script that resolves again and again sends one query per
cache period, not one per try.

Runs in a private mount and network namespace (see dns_peers)."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
import dns_peers  # noqa: E402
from dorvel_harness import LUA_OUT, Dorvel  # noqa: E402

A = 1
TRIES = 40


def truncated(name, qtype):
    return [], 0, 0, None, True


# R resolves at start, after every Resume and on its own every 50 ms, TRIES times.
R = LUA_OUT + """
local tries = 0
function init(m) return 0 end
function run(m)
  if m.from == "resolve" then out("resume") end
  local r = dv.resolve(taskInitialName, "trunc.test")
  if r.error ~= nil then out("error " .. r.error) end
  if r.address["1"] ~= nil then out("rows") end
  if m.from ~= "resolve" then
    tries = tries + 1
    if tries < %d then
      dv.msgTx{from="R:1", to="R:1", data="again", delay=50}
    else
      out("done")
    end
  end
  return 0
end
""" % TRIES

INIT = """
function init(m) return 0 end
function run(m)
  dv.msgTx{from="Init:0", to="R:1", data="go"}
  return 0
end
"""


class Truncated(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        dns_peers.require_namespace()
        dns_peers.use_server("127.0.0.2")

    @classmethod
    def tearDownClass(cls):
        dns_peers.use_server("127.0.0.1")

    def test_error_and_one_query_per_cache_period(self):
        responder = dns_peers.Responder(truncated).start()
        self.addCleanup(responder.close)
        with Dorvel({"Init.lua": INIT, "R.lua": R}) as d:
            d.start()
            d.wait_out("done")
            lines = d.out_lines()
            self.assertIn("resume", lines)
            self.assertIn("error -1", lines)
            self.assertNotIn("rows", lines)
            # TRIES resolutions over two seconds, within the failure's cache period.
            self.assertEqual(responder.asked.count((A, "trunc.test")), 1, responder.asked)
            d.stop_cleanly()


if __name__ == "__main__":
    dns_peers.main(os.path.abspath(__file__))

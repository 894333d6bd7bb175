#!/usr/bin/python3
"""Dorvel's TCP and TLS servers under many connections: log lines per connection event
that do not grow with the number of open sockets."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import LUA_OUT, SharedDorvelTestCase  # noqa: E402
from ip_peers import free_port, wait_for  # noqa: E402

LINE_PORT = free_port()

INIT = LUA_OUT + """
function init(m) return 0 end
function run(m)
  if m.data == "init" then
    out("line " .. tostring(dv.startNetworkServer("TCP4", %d, "LINE", "Rec:0")))
  end
  return 0
end
""" % LINE_PORT

# Rec counts connection events and writes the counts, so the output stays short.
REC = LUA_OUT + """
local counts = {}
function init(m) return 0 end
function run(m)
  if m.from:sub(1, 8) == "IPSTATE " then
    counts[m.data] = (counts[m.data] or 0) + 1
    out(m.data .. " " .. counts[m.data])
  else
    out(m.from .. "|" .. m.data:gsub("[\\r\\n]", ""))
  end
  return 0
end
"""


class Load(SharedDorvelTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_dorvel({"Init.lua": INIT, "Rec.lua": REC}, "line true")

    def count(self, event):
        """How many connection events of that kind Rec has seen."""
        seen = 0
        for line in self.d.out_lines():
            if line.startswith(event + " "):
                seen = max(seen, int(line.split()[1]))
        return seen

    def test_log_lines_per_connection_stay_constant(self):
        # At the default log level every open and close once printed the whole socket
        # list: 200 connections made some 80,000 lines.
        n = 200
        accepted, disconnected = self.count("accepted"), self.count("disconnected")
        before = len(self.d.log_lines())
        socks = []
        try:
            for _ in range(n):
                socks.append(socket.create_connection(("127.0.0.1", LINE_PORT), timeout=20))
            wait_for(lambda: self.count("accepted") >= accepted + n, "%d accepted" % n)
        finally:
            for s in socks:
                s.close()
        wait_for(lambda: self.count("disconnected") >= disconnected + n, "%d disconnected" % n)
        added = len(self.d.log_lines()) - before
        self.assertLess(added, 15 * n)


if __name__ == "__main__":
    unittest.main()

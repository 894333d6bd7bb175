#!/usr/bin/python3
"""A child that streams its output as fast as the daemon reads it does not hold the
event loop: a UDP script keeps answering at once while a child prints 100 MB in lines,
and every line reaches the requester.

Runs alone (RUN_SERIAL): it counts the answers that come back while the child prints."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import LUA_OUT, Dorvel, sanitized  # noqa: E402
from ip_peers import free_port, wait_for  # noqa: E402

UDP_PORT = free_port(socket.SOCK_DGRAM)
LINE = 1000                     # bytes of each output line, its line feed included
TOTAL = 100 * 1000 * 1000       # bytes the child prints

# Init echoes datagrams, starts the child on "go" and counts its lines.
INIT = LUA_OUT + """
local lines, bytes = 0, 0
function init(m) return 0 end
function run(m)
  if m.data == "init" then
    out("udp " .. tostring(dv.startNetworkServer("UDP4", %d, "LINE", "Init:0")))
  elseif m.from:sub(1, 5) == "UDP4 " then
    if m.data == "go\\r\\n" then
      lines, bytes = 0, 0
      dv.msgTx{from="Init:0", to="launch:0",
               data="run /bin/sh -c 'yes %s | head -c %d'"}
    end
    dv.msgTx{from="Init:0", to=m.from, data=m.data}
  elseif m.from == "launch:0" then
    if m.data:find("has died", 1, true) then out("lines " .. lines .. " bytes " .. bytes) end
  else
    lines = lines + 1
    bytes = bytes + #m.data + 1
  end
  return 0
end
""" % (UDP_PORT, "y" * (LINE - 1), TOTAL)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class LaunchFlood(unittest.TestCase):
    def test_udp_answers_while_a_child_prints_100_mb(self):
        with Dorvel({"Init.lua": INIT}) as d:
            d.start()
            d.wait_out("udp true")
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(udp.close)
            udp.settimeout(20)
            rss = []
            for run in range(2):
                udp.sendto(b"go\r\n", ("127.0.0.1", UDP_PORT))
                self.assertEqual(udp.recvfrom(100)[0], b"go\r\n")
                answered = []  # the pings answered during the flood
                done = "lines %d bytes %d" % (TOTAL // LINE, TOTAL)
                deadline = time.monotonic() + 120
                k = 0
                while len(d.out_lines()) < run + 2 and time.monotonic() < deadline:
                    k += 1
                    text = b"ping %d\r\n" % k
                    udp.sendto(text, ("127.0.0.1", UDP_PORT))
                    self.assertEqual(udp.recvfrom(100)[0], text)
                    answered.append(k)
                    time.sleep(0.005)
                self.assertEqual(d.out_lines()[run + 1], done)
                rss.append(rss_kib(d.proc.pid))
                # A loop held by the child's output would answer only once the child is done:
                # one or two pings. Each answered ping here came back while the child printed.
                self.assertGreater(len(answered), 10)
            if not sanitized():
                self.assertLess(rss[1], rss[0] * 1.2 + 4096)
            d.stop_cleanly()


if __name__ == "__main__":
    unittest.main()

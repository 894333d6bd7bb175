#!/usr/bin/python3
"""Dorvel's UDP transport: echo over IPv4 and IPv6 with the sender's key as "from",
the source port of sends (the same-port server or an ephemeral client), datagrams cut
to 8,191 bytes, ":NOOPEN" and destinations given by name."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import LUA_OUT, SharedDorvelTestCase  # noqa: E402
from ip_peers import free_port, lua_ctl, send_ctl, wait_for  # noqa: E402

P = free_port(socket.SOCK_DGRAM)
C = free_port(socket.SOCK_DGRAM)

INIT = LUA_OUT + """
function init(m) return 0 end
function run(m)
  if m.data == "init" then
    out("udp4 " .. tostring(dv.startNetworkServer("UDP4", %(P)d, "SIP", "Echo:0")))
    out("udp6 " .. tostring(dv.startNetworkServer("udp6", "%(P)d", "SIP", "Echo:0")))
    out("dup " .. tostring(dv.startNetworkServer("UDP4", %(P)d, "SIP", "Echo:0")))
    out("ctl " .. tostring(dv.startNetworkServer("UDP4", %(C)d, "LINE", "Ctl:0")))
  end
  return 0
end
""" % {"P": P, "C": C}

# Echo writes "from|length|start of data" and answers short data with "echo:" + data.
ECHO = LUA_OUT + """
function init(m) return 0 end
function run(m)
  out(m.from .. "|" .. #m.data .. "|" .. m.data:sub(1, 20))
  if m.from:sub(1, 7) ~= "IPSTATE" and #m.data < 100 then
    dv.msgTx{from="Echo:0", to=m.from, data="echo:" .. m.data}
  end
  return 0
end
"""

def udp(family=socket.AF_INET, bind=None, reuse=False):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.settimeout(20)
    if reuse:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if bind is not None:
        s.bind(bind)
    return s


class Udp(SharedDorvelTestCase):
    @classmethod
    def setUpClass(cls):
        # The clean stop at the end frees every socket record (the sanitizer build checks
        # for leaks).
        super().setUpClass()
        cls.start_dorvel({"Init.lua": INIT, "Echo.lua": ECHO, "Ctl.lua": lua_ctl("Echo:0")},
                         "ctl true")

    def ctl(self, to, data, info=""):
        send_ctl(C, to, data, info)

    def test_servers_start_once_per_port(self):
        lines = self.d.out_lines()
        for line in ("udp4 true", "udp6 true", "dup false", "ctl true"):
            self.assertIn(line, lines)

    def test_echo_ipv4_and_ipv6_from_the_senders_key(self):
        for family, host, tag in ((socket.AF_INET, "127.0.0.1", "UDP4"),
                                  (socket.AF_INET6, "::1", "UDP6")):
            with self.subTest(tag), udp(family) as s:
                for n in range(2):
                    text = "hello%s-%d" % (tag, n)
                    s.sendto(text.encode(), (host, P))
                    data, source = s.recvfrom(100)
                    self.assertEqual(data, b"echo:" + text.encode())
                    self.assertEqual(source[1], P)
                    key = "%s %s %d" % (tag, host, s.getsockname()[1])
                    self.d.wait_out("%s|%d|%s" % (key, len(text), text))
                # The second datagram reuses the sender's record. The log lines of a loop turn
                # are written when the turn ends, which may be just after the echo has left.
                wait_for(lambda: "SOCKETLIST add : " + key in self.d.read_log(), "the record's line")
                self.assertEqual(self.d.read_log().count("SOCKETLIST add : " + key), 1)

    def test_long_datagram_is_cut(self):
        with udp() as s:
            s.sendto(b"x" * 9000, ("127.0.0.1", P))
            key = "UDP4 127.0.0.1 %d" % s.getsockname()[1]
            self.d.wait_out("%s|8191|%s" % (key, "x" * 20))

    def test_source_port_same_port_server_or_ephemeral(self):
        other = free_port(socket.SOCK_DGRAM)
        # A peer on the daemon's server port of another loopback address, one on a port
        # where the daemon has no server, and the IPv6 twin of the first.
        with udp(bind=("127.0.0.2", P), reuse=True) as same, \
                udp(bind=("127.0.0.2", other)) as elsewhere, \
                udp(socket.AF_INET6, bind=("::1", P), reuse=True) as same6:
            self.ctl("UDP4 127.0.0.2 %d" % P, "viaServer")
            data, source = same.recvfrom(100)
            self.assertEqual((data, source[1]), (b"viaServer", P))

            self.ctl("UDP6 [::1] %d" % P, "viaServer6")
            data, source = same6.recvfrom(100)
            self.assertEqual((data, source[1]), (b"viaServer6", P))

            self.ctl("UDP4 127.0.0.2 %d" % other, "viaClient")
            data, source = elsewhere.recvfrom(100)
            self.assertEqual(data, b"viaClient")
            self.assertNotIn(source[1], (P, other))
            # The answer reaches the client's owner from the destination's key.
            elsewhere.sendto(b"back", source)
            self.d.wait_out("UDP4 127.0.0.2 %d|4|back" % other)
            self.assertEqual(elsewhere.recvfrom(100), (b"echo:back", source))
            # Later sends to that key reuse the client's socket.
            self.ctl("UDP4 127.0.0.2 %d" % other, "again")
            data, source2 = elsewhere.recvfrom(100)
            self.assertEqual((data, source2), (b"again", source))

    def test_destination_by_name_is_resolved_first(self):
        # The name becomes 127.0.0.1 before any look-up: on the daemon's server port the
        # datagram leaves from that server (sent to the unresolved name it would reach
        # nobody), elsewhere from a new client listed under the address.
        other = free_port(socket.SOCK_DGRAM)
        for port, via_server in ((other, False), (P, True)):
            with self.subTest(port=port), udp(bind=("127.0.0.1", port), reuse=via_server) as peer:
                log_start = len(self.d.read_log())
                self.ctl("UDP4 localhost %d" % port, "byName")
                data, source = peer.recvfrom(100)
                self.assertEqual(data, b"byName")
                def searches():
                    return [l.split(" for: ", 1)[1]
                            for l in self.d.read_log()[log_start:].splitlines()
                            if "search for: " in l]
                # The log lines of a loop turn are written when the turn ends, which may be
                # just after the datagram has left.
                wait_for(lambda: len(searches()) >= 2, "the look-up lines")
                self.assertEqual(searches()[:2], ["'UDP4 127.0.0.1 %d'" % port,
                                                  "'UDP4 0.0.0.0 %d'" % port])
                if via_server:
                    self.assertEqual(source[1], P)
                    continue
                self.assertNotEqual(source[1], port)
                peer.sendto(b"reply", source)
                self.d.wait_out("UDP4 127.0.0.1 %d|5|reply" % port)
                self.assertEqual(peer.recvfrom(100), (b"echo:reply", source))

    def test_noopen_without_socket_is_refused(self):
        closed = free_port()
        cases = [("TCP4 127.0.0.1 %d" % closed, ":NOOPEN"),
                 ("UDP4 127.0.0.3 %d" % closed, ":NOOPEN-x"),
                 ("UDPnonsense", ":NOOPEN")]
        for to, info in cases:
            with self.subTest(to):
                self.ctl(to, "data", info)
                self.d.wait_out("IPSTATE %s|7|refused" % to)
        self.assertNotIn("SOCKETLIST add : TCP4 127.0.0.1 %d" % closed, self.d.read_log())

    def test_unusable_destinations_send_nothing(self):
        # No blank and no colon form: nothing, not even "refused".
        self.ctl("UDPgarbage", "x")
        # A bad version digit or port can reach nothing: "refused".
        self.ctl("UDP5 127.0.0.1 %d" % P, "x")
        self.ctl("UDP4 127.0.0.1 70000", "x")
        self.d.wait_out("IPSTATE UDP5 127.0.0.1 %d|7|refused" % P)
        self.d.wait_out("IPSTATE UDP4 127.0.0.1 70000|7|refused")
        wait_for(lambda: "can't send to 'UDPgarbage'" in self.d.read_log(), "the garbage line")
        self.assertFalse([l for l in self.d.out_lines() if "UDPgarbage" in l])


if __name__ == "__main__":
    unittest.main(verbosity=2)

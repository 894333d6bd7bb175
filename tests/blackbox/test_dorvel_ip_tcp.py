#!/usr/bin/python3
"""Dorvel's TCP transport: SIP and line framing from python sockets, bounded assembly,
the connection events "accepted", "disconnected" and "refused", outgoing clients, and a
peer that resets the connection while the daemon writes."""

import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import LUA_OUT, SharedDorvelTestCase  # noqa: E402
from ip_peers import (FRAMING_CASES, LUA_REC, Pki, escape, free_port, lines_from,  # noqa: E402
                      lua_ctl, recv_until, send_ctl, wait_for)

SIP_PORT, LINE_PORT, SIP6_PORT, CTL_PORT = (free_port() for _ in range(4))

INIT = LUA_OUT + """
function init(m) return 0 end
function run(m)
  if m.data == "init" then
    out("sip " .. tostring(dv.startNetworkServer("TCP4", %d, "sip", "Rec:0")))
    out("line " .. tostring(dv.startNetworkServer("TCP4", %d, "LINE", "Rec:0")))
    out("sip6 " .. tostring(dv.startNetworkServer("TCP6", %d, "SIP", "Rec:0")))
    out("ctl " .. tostring(dv.startNetworkServer("UDP4", %d, "LINE", "Ctl:0")))
    out("again " .. tostring(dv.startNetworkServer("TCP4", %d, "SIP", "Rec:0")))
    out("tls on tcp " .. tostring(dv.startNetworkServer("SSL4", %d, "SIP", "Rec:0")))
  end
  return 0
end
""" % (SIP_PORT, LINE_PORT, SIP6_PORT, CTL_PORT, SIP_PORT, SIP_PORT)


class Tcp(SharedDorvelTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_dorvel({"Init.lua": INIT, "Rec.lua": LUA_REC, "Ctl.lua": lua_ctl("Rec:0")},
                         "tls on tcp false", env=Pki(cls.tmp).env())

    def ctl(self, to, data):
        send_ctl(CTL_PORT, to, data)

    def lines_from(self, key):
        return lines_from(self.d, key)

    def connect(self, port, family=socket.AF_INET):
        host = "::1" if family == socket.AF_INET6 else "127.0.0.1"
        s = socket.create_connection((host, port), timeout=20)
        tag = "TCP6" if family == socket.AF_INET6 else "TCP4"
        key = "%s %s %d" % (tag, host, s.getsockname()[1])
        self.d.wait_out("IPSTATE %s|accepted" % key)
        return s, key

    def test_servers(self):
        lines = self.d.out_lines()
        for line in ("sip true", "line true", "sip6 true", "ctl true",
                     "again false", "tls on tcp false"):
            self.assertIn(line, lines)
        # The TLS server had its files; only the port was taken.
        self.assertNotIn("Couldn't read", self.d.read_log())

    def test_framing(self):
        ports = {"sip": SIP_PORT, "line": LINE_PORT, "sip6": SIP6_PORT}
        for name, server, chunks, expected in FRAMING_CASES:
            port = ports[server]
            with self.subTest(name):
                family = socket.AF_INET6 if port == SIP6_PORT else socket.AF_INET
                s, key = self.connect(port, family)
                with s:
                    for chunk in chunks:
                        s.sendall(chunk)
                        time.sleep(0.05)
                    want = [escape(e) for e in expected]
                    wait_for(lambda: len(self.lines_from(key)) >= len(want), name)
                    # The connection still works: one more message comes through.
                    marker = b"\r\n" if port == LINE_PORT else b"\r\n\r\n"
                    s.sendall(b"END" + marker)
                    end = escape("END" + marker.decode())
                    wait_for(lambda: end in self.lines_from(key), "END after " + name)
                got = self.lines_from(key)
                self.assertEqual(got[:got.index(end)], want)
                self.d.wait_out("IPSTATE %s|disconnected" % key)

    def test_bad_content_length_closes(self):
        for value in (b"-1", b"abc", b"100000", b""):
            with self.subTest(value):
                s, key = self.connect(SIP_PORT)
                with s:
                    s.sendall(b"M\r\nContent-Length: " + value + b"\r\n\r\n")
                    self.d.wait_out("IPSTATE %s|disconnected" % key)
                    self.assertEqual(s.recv(100), b"")
                self.assertEqual(self.lines_from(key), [])

    def test_answers_go_back_on_the_connection(self):
        s, key = self.connect(LINE_PORT)
        with s:
            self.ctl(key, "pong\r\n")
            self.assertEqual(recv_until(s, lambda d: d.endswith(b"\n")), b"pong\r\n")

    def test_outgoing_client_accepted_then_disconnected(self):
        for family, host, to in ((socket.AF_INET, "127.0.0.1", "TCP4 127.0.0.1 %d"),
                                 (socket.AF_INET6, "::1", "TCP6 [::1] %d")):
            with self.subTest(host), socket.socket(family) as listener:
                listener.bind((host, 0))
                listener.listen(1)
                listener.settimeout(20)
                port = listener.getsockname()[1]
                key = "%s %s %d" % (to[:4], host, port)
                self.ctl(to % port, "first\r\n")
                self.ctl(key, "second\r\n")
                conn, _ = listener.accept()
                with conn:
                    self.assertEqual(recv_until(conn, lambda d: d.count(b"\n") == 2),
                                     b"first\r\nsecond\r\n")
                    self.d.wait_out("IPSTATE %s|accepted" % key)
                    # An outgoing connection frames its input as SIP.
                    conn.sendall(b"SIP/2.0 200 OK\r\n\r\n")
                    self.d.wait_out("%s|%s" % (key, escape("SIP/2.0 200 OK\r\n\r\n")))
                self.d.wait_out("IPSTATE %s|disconnected" % key)
                self.assertEqual(self.d.read_log().count("SOCKETLIST add : " + key), 1)

    def test_outgoing_client_refused(self):
        closed = free_port()
        key = "TCP4 127.0.0.1 %d" % closed
        self.ctl(key, "x")
        self.d.wait_out("IPSTATE %s|refused" % key)
        # The refused client is gone: the next message tries again.
        self.ctl(key, "y")
        wait_for(lambda: self.lines_from("IPSTATE " + key).count("refused") == 2, "second refusal")

    def test_reset_during_write_does_not_end_the_daemon(self):
        s, key = self.connect(LINE_PORT)
        s.sendall(b"flood\n")
        self.d.wait_out("%s|flood\\r\\n" % key)
        s.recv(1000)
        # Close with a reset while most of the 4 MiB is still queued.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        self.d.wait_out("IPSTATE %s|disconnected" % key)
        s2, key2 = self.connect(LINE_PORT)
        with s2:
            s2.sendall(b"alive\n")
            self.d.wait_out("%s|alive\\r\\n" % key2)
        self.assertIsNone(self.d.proc.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""Dorvel's TCP and TLS servers under many connections and idle ones: log lines per
connection event that do not grow with the number of open sockets, and the handshake
and idle time-outs (short ones here) that close connections which never finish a TLS
hello, a message or a line."""

import os
import socket
import ssl
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import LUA_OUT, SharedDorvelTestCase  # noqa: E402
from ip_peers import Pki, free_port, recv_until, wait_for  # noqa: E402

LINE_PORT, SIP_PORT, TLS_PORT = (free_port() for _ in range(3))
HANDSHAKE_SECONDS = 1.0
IDLE_SECONDS = 1.5

INIT = LUA_OUT + """
function init(m) return 0 end
function run(m)
  if m.data == "init" then
    out("sip " .. tostring(dv.startNetworkServer("TCP4", %d, "SIP", "Rec:0")))
    out("tls " .. tostring(dv.startNetworkServer("SSL4", %d, "SIP", "Rec:0")))
    out("line " .. tostring(dv.startNetworkServer("TCP4", %d, "LINE", "Rec:0")))
  end
  return 0
end
""" % (SIP_PORT, TLS_PORT, LINE_PORT)

# Rec writes "from|data" without line ends.
REC = LUA_OUT + """
function init(m) return 0 end
function run(m)
  out(m.from .. "|" .. m.data:gsub("[\\r\\n]", ""))
  return 0
end
"""


def client_hello():
    """The first flight of a TLS client, as python's ssl module makes it."""
    context = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


class Load(SharedDorvelTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        env = Pki(cls.tmp).env()
        env["DORVEL_TLS_HANDSHAKE_TIMEOUT"] = str(HANDSHAKE_SECONDS)
        env["DORVEL_IDLE_TIMEOUT"] = str(IDLE_SECONDS)
        cls.start_dorvel({"Init.lua": INIT, "Rec.lua": REC}, "line true", env=env)

    def count(self, event):
        """How many connection events of that kind Rec has seen."""
        return sum(1 for line in self.d.out_lines() if line.endswith("|" + event))

    def connect(self, port):
        """A connection to port, accepted: (socket, key, time before the connect). Ports
        come again, so only the output since the connection counts for it (self.since)."""
        self.mark = len(self.d.out_lines())
        start = time.monotonic()
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        key = "%s 127.0.0.1 %d" % ("SSL4" if port == TLS_PORT else "TCP4", s.getsockname()[1])
        wait_for(lambda: "IPSTATE %s|accepted" % key in self.since(), key + " accepted")
        return s, key, start

    def since(self):
        return self.d.out_lines()[self.mark:]

    def disconnected(self, key):
        return "IPSTATE %s|disconnected" % key in self.since()

    def assert_closed_after(self, s, key, seconds, start, feed=None):
        """The daemon closes s with "disconnected" to its owner, not before seconds
        have passed since start; feed(k) is called every 0.3 s until then."""
        s.settimeout(0.3)
        k = 0
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                if s.recv(100) == b"":
                    break
            except socket.timeout:
                pass
            except ConnectionResetError:
                break
            if feed is not None:
                feed(k)
                k += 1
        else:
            self.fail("%s still open" % key)
        self.assertGreaterEqual(time.monotonic() - start, seconds)
        wait_for(lambda: self.disconnected(key), key + " disconnected")

    def test_connections_that_never_finish_are_closed(self):
        cases = [
            # name, port, what is sent every 0.3 s (k counts), limit
            ("silent", LINE_PORT, None, IDLE_SECONDS),
            ("a byte at a time, no line end", LINE_PORT, lambda k: b"x", IDLE_SECONDS),
            ("header lines without the end of the message", SIP_PORT,
             lambda k: b"X-Slow: %d\r\n" % k, IDLE_SECONDS),
            ("half a TLS hello", TLS_PORT, None, HANDSHAKE_SECONDS),
        ]
        for name, port, chunk, limit in cases:
            with self.subTest(name):
                s, key, start = self.connect(port)
                with s:
                    if port == TLS_PORT:
                        hello = client_hello()
                        s.sendall(hello[:len(hello) // 2])
                    feed = (lambda k, c=chunk, s=s: s.sendall(c(k))) if chunk else None
                    self.assert_closed_after(s, key, limit, start, feed)
                self.assertEqual([l for l in self.since() if l.startswith(key + "|")], [])

    def test_whole_lines_and_messages_keep_a_connection(self):
        for port, unit in ((LINE_PORT, b"line %d\r\n"), (SIP_PORT, b"M %d\r\n\r\n"),
                           (SIP_PORT, b"\r\n\r\n")):
            with self.subTest(unit):
                s, key, _ = self.connect(port)
                with s:
                    # Three idle periods with a whole message every half of one.
                    for k in range(6):
                        last = time.monotonic()
                        s.sendall(unit.replace(b"%d", b"%d" % k) if b"%d" in unit else unit)
                        time.sleep(IDLE_SECONDS / 2)
                    self.assertFalse(self.disconnected(key))
                    # Then it falls silent and is closed.
                    self.assert_closed_after(s, key, IDLE_SECONDS, last)

    def test_a_finished_handshake_is_not_cut(self):
        context = ssl.create_default_context(cafile=self.d.env["DORVEL_CA_FILE"])
        self.mark = len(self.d.out_lines())
        raw = socket.create_connection(("127.0.0.1", TLS_PORT), timeout=20)
        with context.wrap_socket(raw, server_hostname="localhost") as s:
            for k in range(4):
                s.sendall(b"T %d\r\n\r\n" % k)
                time.sleep(HANDSHAKE_SECONDS / 2)
            key = "SSL4 127.0.0.1 %d" % s.getsockname()[1]
            wait_for(lambda: "%s|T 3" % key in self.since(), "T 3")
            self.assertFalse(self.disconnected(key))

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

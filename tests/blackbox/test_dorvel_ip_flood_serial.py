#!/usr/bin/python3
"""Dorvel under connection floods: bursts of connects taken without retries, and a
flood that uses up every descriptor the daemon gives its servers. While it lasts the
daemon logs it once, keeps its UDP scripts answering (loading one on the way) and does
not spin; once the flood is gone it serves new clients and ends on SIGINT as usual.

Runs alone (RUN_SERIAL): it holds thousands of loopback connections and times answers."""

import os
import resource
import shutil
import signal
import socket
import ssl
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import LUA_OUT, Dorvel, sanitized  # noqa: E402
from ip_peers import Pki, free_port, recv_until, wait_for  # noqa: E402

TCP_PORT = free_port()
TLS_PORT = free_port()
UDP_PORT = free_port(socket.SOCK_DGRAM)

INIT = LUA_OUT + """
function init(m) return 0 end
function run(m)
  if m.data == "init" then
    out("tcp " .. tostring(dv.startNetworkServer("TCP4", %d, "LINE", "Line:0")))
    out("tls " .. tostring(dv.startNetworkServer("SSL4", %d, "LINE", "Line:0")))
    out("udp " .. tostring(dv.startNetworkServer("UDP4", %d, "LINE", "Udp:0")))
  end
  return 0
end
""" % (TCP_PORT, TLS_PORT, UDP_PORT)

# Line answers "ping" with "pong"; Udp echoes every datagram.
LINE = """
function init(m) return 0 end
function run(m)
  if m.data == "ping\\r\\n" then dv.msgTx{from="Line:0", to=m.from, data="pong\\r\\n"} end
  return 0
end
"""
UDP = """
function init(m) return 0 end
function run(m)
  if m.from:sub(1, 7) ~= "IPSTATE" then dv.msgTx{from="Udp:0", to=m.from, data="echo:" .. m.data} end
  return 0
end
"""

SCRIPTS = {"Init.lua": INIT, "Line.lua": LINE, "Udp.lua": UDP}

# More than the 4,096 descriptors the daemon allows itself.
FLOOD = 4200


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def udp_round_trip(sock, text):
    """Seconds from sending text to the daemon's UDP echo until its answer."""
    start = time.monotonic()
    sock.sendto(text.encode(), ("127.0.0.1", UDP_PORT))
    data, _ = sock.recvfrom(1000)
    elapsed = time.monotonic() - start
    assert data == b"echo:" + text.encode(), data
    return elapsed


def ping(port=TCP_PORT, ca=None):
    """A new client's "ping" answered on port (TLS with the CA file ca)."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
        s = raw
        if ca is not None:
            s = ssl.create_default_context(cafile=ca).wrap_socket(raw, server_hostname="localhost")
        s.sendall(b"ping\r\n")
        return recv_until(s, lambda d: d.endswith(b"\n"))


def flood(port):
    """FLOOD connections to port that send nothing."""
    socks = []
    try:
        for _ in range(FLOOD):
            s = socket.socket()
            socks.append(s)
            s.settimeout(20)
            s.connect(("127.0.0.1", port))
    except BaseException:
        close_all(socks)
        raise
    return socks


def close_all(socks):
    for s in socks:
        s.close()


class Flood(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = FLOOD + 500
        if soft < want:
            if hard != resource.RLIM_INFINITY and hard < want:
                raise unittest.SkipTest("needs %d descriptors, the hard limit is %d" % (want, hard))
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

        cls.tmp = tempfile.mkdtemp(prefix="dorvel-bb-flood-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.pki = Pki(cls.tmp)

    def start(self):
        d = Dorvel(SCRIPTS, env=self.pki.env())
        self.addCleanup(d.close)
        d.start()
        d.wait_out("udp true")
        return d

    def test_a_burst_of_sequential_connects_is_taken_at_once(self):
        # The daemon took one connection per wake-up from a queue of 16: clients
        # overflowed it and waited a second for their SYN to be sent again.
        d = self.start()
        socks = []
        try:
            start = time.monotonic()
            for _ in range(300):
                socks.append(socket.create_connection(("127.0.0.1", TCP_PORT), timeout=20))
            elapsed = time.monotonic() - start
            self.assertLess(elapsed, 1.0)
            self.assertEqual(ping(), b"pong\r\n")
        finally:
            close_all(socks)
        d.stop_cleanly()

    def test_out_of_descriptors(self):
        for name, port, ca in (("TCP", TCP_PORT, None), ("TLS", TLS_PORT, self.pki.ca)):
            with self.subTest(name):
                self.out_of_descriptors(port, ca)

    def out_of_descriptors(self, port, ca):
        d = self.start()
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        udp.settimeout(20)
        rss_before = rss_kib(d.proc.pid)
        socks = flood(port)
        try:
            d.wait_log("accepting paused")

            # It does not spin while the connections wait in the queue.
            busy = cpu_seconds(d.proc.pid)
            time.sleep(1.0)
            self.assertLess(cpu_seconds(d.proc.pid) - busy, 0.5)
            rss_flooded = rss_kib(d.proc.pid)

            # UDP scripts still answer at once; this one is loaded only now, from a file,
            # so the flood has left the daemon some descriptors.
            worst = max(udp_round_trip(udp, "during %d" % k) for k in range(20))
            self.assertLess(worst, 0.1)
        finally:
            close_all(socks)

        # Descriptors come back: a new client is served within two seconds.
        left = time.monotonic()
        self.assertEqual(ping(port, ca), b"pong\r\n")
        self.assertLess(time.monotonic() - left, 2.0)
        self.assertEqual(d.read_log().count("accepting paused"), 1)
        self.assertLess(udp_round_trip(udp, "after"), 0.1)

        # The flood again, a new episode: the memory of the first one was given back (the
        # allocator keeps a part of it, for TLS notably; a leak would keep all of it).
        time.sleep(1.5)
        socks = flood(port)
        try:
            wait_for(lambda: d.read_log().count("accepting paused") == 2, "second episode")
            time.sleep(0.5)
            rss_again = rss_kib(d.proc.pid)
        finally:
            close_all(socks)
        if not sanitized():
            self.assertLess(rss_again - rss_flooded, (rss_flooded - rss_before) / 2 + 4096)
        self.assertEqual(ping(port, ca), b"pong\r\n")

        stop = time.monotonic()
        d.signal(signal.SIGINT)
        self.assertEqual(d.wait_exit(), 0)
        self.assertLess(time.monotonic() - stop, 3.0)
        self.assertNotIn("LeakSanitizer", d.read_log())


if __name__ == "__main__":
    unittest.main()

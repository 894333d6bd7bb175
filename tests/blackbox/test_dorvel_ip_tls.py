#!/usr/bin/python3
"""Dorvel's TLS transport: framing through openssl s_client, TLS versions, a failed
handshake, and clients to openssl s_server that verify the server's certificate and
name, send SNI, and may be told not to verify."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import LUA_OUT, SharedDorvelTestCase  # noqa: E402
from ip_peers import (FRAMING_CASES, LUA_REC, Pki, SClient, escape, free_port,  # noqa: E402
                      lines_from, lua_ctl, send_ctl, wait_for)

SIP_PORT, LINE_PORT, SIP6_PORT, CTL_PORT = (free_port() for _ in range(4))

INIT = LUA_OUT + """
function init(m) return 0 end
function run(m)
  if m.data == "init" then
    out("sip " .. tostring(dv.startNetworkServer("SSL4", %d, "SIP", "Rec:0")))
    out("line " .. tostring(dv.startNetworkServer("ssl4", %d, "LINE", "Rec:0")))
    out("sip6 " .. tostring(dv.startNetworkServer("SSL6", %d, "SIP", "Rec:0", "x", "", "", "")))
    out("ctl " .. tostring(dv.startNetworkServer("UDP4", %d, "LINE", "Ctl:0")))
  end
  return 0
end
""" % (SIP_PORT, LINE_PORT, SIP6_PORT, CTL_PORT)


class Tls(SharedDorvelTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pki = Pki(cls.tmp)
        cls.start_dorvel({"Init.lua": INIT, "Rec.lua": LUA_REC, "Ctl.lua": lua_ctl("Rec:0")},
                         "ctl true", env=cls.pki.env())

    def ctl(self, to, data, info=""):
        send_ctl(CTL_PORT, to, data, info)

    def lines_from(self, key):
        return lines_from(self.d, key)

    def statuses(self, status):
        return {l[len("IPSTATE "):-len(status) - 1] for l in self.d.out_lines()
                if l.startswith("IPSTATE ") and l.endswith("|" + status)}

    def open_client(self, port, *args, host="127.0.0.1"):
        """An s_client whose connection the daemon accepted; (client, key)."""
        before = self.statuses("accepted")
        client = SClient(host, port, self.pki.ca, *args)
        keys = wait_for(lambda: self.statuses("accepted") - before, "a new connection")
        return client, keys.pop()

    def test_servers(self):
        for line in ("sip true", "line true", "sip6 true"):
            self.assertIn(line, self.d.out_lines())

    def test_framing(self):
        ports = {"sip": SIP_PORT, "line": LINE_PORT, "sip6": SIP6_PORT}
        for name, server, chunks, expected in FRAMING_CASES:
            with self.subTest(name):
                host = "::1" if server == "sip6" else "127.0.0.1"
                client, key = self.open_client(ports[server], host=host)
                self.assertTrue(key.startswith("SSL6 ::1 " if server == "sip6" else "SSL4 "))
                for chunk in chunks:
                    client.send(chunk)
                    time.sleep(0.05)
                end = "END\r\n" if server == "line" else "END\r\n\r\n"
                client.send(end.encode())
                wait_for(lambda: escape(end) in self.lines_from(key), "END after " + name)
                client.close()
                got = self.lines_from(key)
                self.assertEqual(got[:got.index(escape(end))], [escape(e) for e in expected])
                self.d.wait_out("IPSTATE %s|disconnected" % key)

    def test_versions(self):
        for version, works in (("-tls1_2", True), ("-tls1_3", True), ("-tls1_1", False)):
            with self.subTest(version):
                if works:
                    client, key = self.open_client(SIP_PORT, version)
                    client.send(b"V " + version.encode() + b"\r\n\r\n")
                    self.d.wait_out("%s|V %s\\r\\n\\r\\n" % (key, version))
                    summary = client.close()
                    self.assertIn("Protocol version: TLSv1.%s" % version[-1], summary)
                else:
                    # The client is allowed the old version; the daemon refuses it, and the
                    # accepted connection that failed its handshake is "disconnected".
                    before = self.statuses("accepted")
                    client = SClient("127.0.0.1", SIP_PORT, self.pki.ca, version,
                                     "-cipher", "DEFAULT@SECLEVEL=0")
                    rc, _ = client.wait()
                    self.assertNotEqual(rc, 0)
                    key = wait_for(lambda: self.statuses("accepted") - before, "accept").pop()
                    self.d.wait_out("IPSTATE %s|disconnected" % key)
                    self.assertEqual(self.lines_from(key), [])

    def test_clients_verify_the_server(self):
        p = self.pki
        old_tls = ("-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
        anonymous = ("-tls1_2", "-cipher", "aNULL:@SECLEVEL=0")
        cases = [
            # name, server certificate and key, host in "to", info, status, s_server options
            ("name checked, SNI sent", p.peer_cert, p.peer_key, "localhost", "", "accepted", ()),
            ("address checked", p.peer_cert, p.peer_key, "127.0.0.1", "", "accepted", ()),
            ("address not in the certificate", p.peer_cert, p.peer_key, "127.0.0.2", "",
             "refused", ()),
            ("certificate of another CA", p.other_cert, p.other_key, "localhost", "", "refused",
             ()),
            ("verification turned off", p.other_cert, p.other_key, "localhost",
             '{"verify": 0}', "accepted", ()),
            ("CA file from the info", p.other_cert, p.other_key, "localhost",
             '{"caFile": "%s"}' % p.other_ca, "accepted", ()),
            # Verification off, so only the version or the cipher can fail.
            ("server of TLS 1.1", p.peer_cert, p.peer_key, "localhost", '{"verify": 0}',
             "refused", old_tls),
            ("server with anonymous ciphers only", p.peer_cert, p.peer_key, "localhost",
             '{"verify": 0}', "refused", anonymous),
        ]
        for name, cert, key_file, host, info, status, options in cases:
            with self.subTest(name):
                port = free_port()
                log = os.path.join(self.tmp, "s_server-%d.txt" % port)
                with open(log, "wb") as out:
                    server = subprocess.Popen(
                        ["openssl", "s_server", "-4", "-accept", str(port), "-cert", cert,
                         "-key", key_file, "-servername", "localhost", "-cert2", cert,
                         "-key2", key_file, "-naccept", "1"] + list(options),
                        stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
                try:
                    def read():
                        with open(log, errors="replace") as f:
                            return f.read()
                    wait_for(lambda: "ACCEPT" in read(), "s_server")
                    self.ctl("SSL4 %s %d" % (host, port), "HELLO %s\r\n" % name, info)
                    numeric = "127.0.0.1" if host == "localhost" else host
                    self.d.wait_out("IPSTATE SSL4 %s %d|%s" % (numeric, port, status))
                    if status == "accepted":
                        wait_for(lambda: "HELLO " + name in read(), "data at s_server")
                        self.assertEqual("Hostname in TLS extension" in read(),
                                         host == "localhost")
                        if host == "localhost":
                            self.assertIn('Hostname in TLS extension: "localhost"', read())
                finally:
                    server.kill()
                    server.communicate()


if __name__ == "__main__":
    unittest.main(verbosity=2)

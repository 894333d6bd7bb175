#!/usr/bin/python3
"""A stateless SIP responder written in Lua answers sipp over UDP and TCP, and an OPTIONS
request through openssl s_client over TLS, with 200 OK."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import LUA_OUT, SharedDorvelTestCase  # noqa: E402
from ip_peers import SIP_RESPONDER, SIPP_OPTIONS, Pki, SClient, free_port, read_text, run_sipp  # noqa: E402

PORT = free_port()
TLS_PORT = free_port()

INIT = LUA_OUT + """
function init(m) return 0 end
function run(m)
  if m.data == "init" then
    local ok = dv.startNetworkServer("UDP4", %d, "SIP", "Sip:0") and
               dv.startNetworkServer("TCP4", %d, "SIP", "Sip:0") and
               dv.startNetworkServer("SSL4", %d, "SIP", "Sip:0")
    out("servers " .. tostring(ok))
  end
  return 0
end
""" % (PORT, PORT, TLS_PORT)

CALLS = 50


class Sip(SharedDorvelTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pki = Pki(cls.tmp)
        cls.start_dorvel({"Init.lua": INIT, "Sip.lua": read_text(SIP_RESPONDER)}, "servers true",
                         env=cls.pki.env())

    def test_sipp_options(self):
        for transport in ("u1", "t1"):
            with self.subTest(transport):
                rc, tail = run_sipp(self.tmp, SIPP_OPTIONS, "127.0.0.1:%d" % PORT, transport, CALLS,
                                    rate=100, limit=10)
                self.assertEqual(rc, 0, tail)

    def test_options_over_tls(self):
        client = SClient("127.0.0.1", TLS_PORT, self.pki.ca)
        try:
            client.send(b"OPTIONS sip:dorvel@127.0.0.1 SIP/2.0\r\n"
                        b"Via: SIP/2.0/TLS 127.0.0.1:5061;branch=z9hG4bK-tls-1\r\n"
                        b"From: <sip:test@127.0.0.1>;tag=1\r\nTo: <sip:dorvel@127.0.0.1>\r\n"
                        b"Call-ID: tls-1@127.0.0.1\r\nCSeq: 7 OPTIONS\r\nContent-Length: 0\r\n\r\n")
            answer = client.read_until(lambda d: d.endswith(b"\r\n\r\n"))
        finally:
            client.close()
        text = answer.decode()
        self.assertTrue(text.startswith("SIP/2.0 200 OK\r\n"), text)
        for line in ("CSeq: 7 OPTIONS", "Call-ID: tls-1@127.0.0.1",
                     "To: <sip:dorvel@127.0.0.1>;tag=dorvel", "Content-Length: 0"):
            self.assertIn(line + "\r\n", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)

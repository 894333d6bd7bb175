#!/usr/bin/python3
"""A stateless SIP responder written in Lua answers sipp over UDP and TCP, and an OPTIONS
request through openssl s_client over TLS, with 200 OK."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import LUA_OUT, Dorvel  # noqa: E402
from ip_peers import Pki, SClient, free_port  # noqa: E402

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

# Answers every request but ACK with 200 OK: Via, From, Call-ID and CSeq copied, a tag
# added to To.
SIP = """
local copied = {via=true, v=true, from=true, f=true, ["call-id"]=true, i=true, cseq=true}
function init(m) return 0 end
function run(m)
  if m.from:sub(1, 8) == "IPSTATE " then return 0 end
  local method = m.data:match("^(%u+) ")
  if not method or method == "ACK" then return 0 end
  local reply = {"SIP/2.0 200 OK"}
  for line in m.data:gmatch("([^\\r\\n]*)\\r\\n") do
    local name = line:match("^([%w-]+)%s*:")
    name = name and name:lower()
    if copied[name] then
      reply[#reply + 1] = line
    elseif name == "to" or name == "t" then
      if not line:find(";tag=", 1, true) then line = line .. ";tag=dorvel" end
      reply[#reply + 1] = line
    end
  end
  reply[#reply + 1] = "Content-Length: 0"
  dv.msgTx{from="Sip:0", to=m.from, data=table.concat(reply, "\\r\\n") .. "\\r\\n\\r\\n"}
  return 0
end
"""

SCENARIO = """<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options">
  <send retrans="500">
    <![CDATA[

      OPTIONS sip:[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[call_number]
      To: <sip:dorvel@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 OPTIONS
      Max-Forwards: 70
      Content-Length: [len]

    ]]>
  </send>
  <recv response="200"/>
</scenario>
"""

CALLS = 50


class Sip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dorvel-sip-")
        cls.pki = Pki(cls.tmp)
        cls.scenario = os.path.join(cls.tmp, "options.xml")
        with open(cls.scenario, "w") as f:
            f.write(SCENARIO)
        cls.d = Dorvel({"Init.lua": INIT, "Sip.lua": SIP}, env=cls.pki.env()).start()
        cls.d.wait_out("servers true")

    @classmethod
    def tearDownClass(cls):
        cls.d.signal(signal.SIGINT)
        rc = cls.d.wait_exit()
        log = cls.d.read_log()
        cls.d.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        assert rc == 0 and "LeakSanitizer" not in log, log[-3000:]

    def test_sipp_options(self):
        for transport in ("u1", "t1"):
            with self.subTest(transport):
                run = subprocess.run(
                    ["sipp", "127.0.0.1:%d" % PORT, "-sf", self.scenario, "-t", transport,
                     "-i", "127.0.0.1", "-p", str(free_port()), "-m", str(CALLS), "-r", "100",
                     "-l", "10", "-timeout", "15", "-timeout_error", "-nostdin",
                     "-trace_err", "-error_file", os.path.join(self.tmp, transport + ".err")],
                    cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
                tail = run.stdout.decode(errors="replace")[-3000:]
                self.assertEqual(run.returncode, 0, tail)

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
    unittest.main()

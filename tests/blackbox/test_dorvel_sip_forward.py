#!/usr/bin/python3
"""A SIP forwarder written in Lua resolves its next hop through dnsmasq's NAPTR and SRV
records with dv.resolve and relays sipp's INVITE, ACK and BYE calls to a second sipp
acting as user agent server; the responses go back through it.

dnsmasq answers with the less preferred NAPTR and SRV records first (in the reverse of
their order here), so the forwarder only reaches the server when the targets come in
the system's order: NAPTR by order value, SRV by priority. Runs in a private mount and network namespace (see dns_peers)."""

import os
import signal
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dns_peers  # noqa: E402
from dorvel_harness import LUA_OUT, Dorvel  # noqa: E402
from ip_peers import free_port, run_sipp  # noqa: E402
from test_dorvel_sip import SCENARIO  # noqa: E402

CALLS = 5

UAS_SCENARIO = """<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="answer and hang up">
  <recv request="INVITE"/>
  <send>
    <![CDATA[

      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]uas[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:uas@[local_ip]:[local_port]>
      Content-Length: 0

    ]]>
  </send>
  <recv request="ACK"/>
  <recv request="BYE"/>
  <send>
    <![CDATA[

      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
</scenario>
"""

INIT = LUA_OUT + """
function init(m) return 0 end
function run(m)
  if m.data == "init" then
    out("server " .. tostring(dv.startNetworkServer("UDP4", PORT, "SIP", "Fwd:0")))
    dv.msgTx{from="Init:0", to="Fwd:0", data="go"}
  end
  return 0
end
"""

# Requests go to the first target with a Via of the forwarder's own on top; responses
# lose that Via and go back to whoever sent the request of that Call-ID.
FWD = LUA_OUT + """
local nextHop
local callers = {}
local branch = 0

local function resolve()
  local r = dv.resolve("Fwd:0", "sip.test")
  if r.address["1"] == nil then return end
  local rows, k = {}, 1
  while r.address[tostring(k)] do
    local a = r.address[tostring(k)]
    rows[#rows + 1] = a.type .. "/" .. a.ip .. "/" .. a.port
    k = k + 1
  end
  nextHop = "UDP4 " .. r.address["1"].ip .. " " .. r.address["1"].port
  out("rows " .. table.concat(rows, ",") .. " srv=" .. r.hasSrvRecord)
end

function init(m) return 0 end
function run(m)
  if m.from == "resolve" or m.data == "go" then
    if not nextHop then resolve() end
    return 0
  end
  local t = sip.parse_headers(m.data)
  if t.ERROR then return 0 end
  if t.request and nextHop then
    callers[t["Call-ID"]] = m.from
    branch = branch + 1
    table.insert(t.Via, 1, "SIP/2.0/UDP 127.0.0.1:PORT;branch=z9hG4bK-dorvel-" .. branch)
    t["Max-Forwards"] = t["Max-Forwards"] - 1
    dv.msgTx{from="Fwd:0", to=nextHop, data=sip.cons_headers(t)}
  elseif t.response and callers[t["Call-ID"]] then
    table.remove(t.Via, 1)
    dv.msgTx{from="Fwd:0", to=callers[t["Call-ID"]], data=sip.cons_headers(t)}
  end
  return 0
end
"""


class ForwarderWithDnsmasq(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        dns_peers.require_namespace()
        dns_peers.use_server("127.0.0.1")

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="dorvel-sipfwd-")
        self.port = free_port()
        self.uas_port = free_port()
        self.dead_port = free_port()
        records = [
            "--naptr-record=sip.test,10,50,S,SIP+D2U,,_sip._udp.sip.test",
            "--naptr-record=sip.test,20,10,S,SIP+D2T,,_sip._tcp.sip.test",
            "--srv-host=_sip._tcp.sip.test,dead.test,%d,10,10" % self.dead_port,
            "--srv-host=_sip._udp.sip.test,uas.test,%d,10,60" % self.uas_port,
            "--srv-host=_sip._udp.sip.test,dead.test,%d,20,0" % self.dead_port,
            "--host-record=uas.test,127.0.0.1",
            "--host-record=dead.test,127.0.0.2",
        ]
        self.dnsmasq = dns_peers.Dnsmasq(records).start()

    def tearDown(self):
        self.dnsmasq.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_forwarder_reaches_the_server_that_dns_names(self):
        uac_scenario = os.path.join(self.tmp, "uac.xml")
        uas_scenario = os.path.join(self.tmp, "uas.xml")
        with open(uac_scenario, "w") as f:
            f.write(SCENARIO)
        with open(uas_scenario, "w") as f:
            f.write(UAS_SCENARIO)
        scripts = {"Init.lua": INIT.replace("PORT", str(self.port)),
                   "Fwd.lua": FWD.replace("PORT", str(self.port))}
        with Dorvel(scripts) as d:
            d.start()
            d.wait_out("server true")
            d.wait_out("rows A/127.0.0.1/%d,A/127.0.0.2/%d,A/127.0.0.2/%d srv=1" % (
                self.uas_port, self.dead_port, self.dead_port))
            uas = subprocess.Popen(
                ["sipp", "-sf", uas_scenario, "-t", "u1", "-i", "127.0.0.1",
                 "-p", str(self.uas_port), "-m", str(CALLS), "-timeout", "30", "-timeout_error",
                 "-nostdin", "-trace_err", "-error_file", os.path.join(self.tmp, "uas.err")],
                cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                rc, tail = run_sipp(self.tmp, uac_scenario, "127.0.0.1:%d" % self.port, "u1", CALLS)
                self.assertEqual(rc, 0, tail + "\n" + d.read_log()[-3000:])
                out, _ = uas.communicate(timeout=40)
                self.assertEqual(uas.returncode, 0, out.decode(errors="replace")[-3000:])
            finally:
                if uas.poll() is None:
                    uas.send_signal(signal.SIGTERM)
                    uas.wait(timeout=20)
            with open(d.stdout, errors="replace") as f:
                self.assertEqual(f.read(), "")


if __name__ == "__main__":
    dns_peers.main(os.path.abspath(__file__))

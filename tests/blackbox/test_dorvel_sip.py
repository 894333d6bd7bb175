#!/usr/bin/python3
"""A SIP user agent server written in Lua with sip.parse_headers and sip.cons_headers
answers sipp's INVITE, ACK and BYE calls over UDP and TCP: 100 Trying and 200 OK with an
SDP answer for INVITE, 200 OK for BYE."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import LUA_OUT, SharedDorvelTestCase  # noqa: E402
from ip_peers import free_port, run_sipp  # noqa: E402

PORT = free_port()

INIT = LUA_OUT + """
function init(m) return 0 end
function run(m)
  if m.data == "init" then
    local ok = dv.startNetworkServer("UDP4", %d, "SIP", "Uas:0") and
               dv.startNetworkServer("TCP4", %d, "SIP", "Uas:0")
    out("servers " .. tostring(ok))
  end
  return 0
end
""" % (PORT, PORT)

# Every answer is built from the parsed request: Via, From, To (with a tag), Call-ID and
# CSeq carried over, Content-Length from the body.
UAS = LUA_OUT + """
local SDP = "v=0\\r\\no=dorvel 1 1 IN IP4 127.0.0.1\\r\\ns=-\\r\\nc=IN IP4 127.0.0.1\\r\\n" ..
            "t=0 0\\r\\nm=audio 40000 RTP/AVP 8\\r\\na=rtpmap:8 PCMA/8000\\r\\n"
local seen = {}

local function answer(m, t, code, reason, body)
  local r = {response={["SIP-Version"]="SIP/2.0", ["Status-Code"]=code, ["Reason-Phrase"]=reason},
             Via=t.Via, From=t.From, To=t.To, ["Call-ID"]=t["Call-ID"], CSeq=t.CSeq,
             ["Content-Length"]=0}
  if code >= 200 then r.To.tag = r.To.tag or "dorvel" .. t.CSeq.number end
  if body then
    r.Contact = {{["addr-spec"]="sip:uas@127.0.0.1:%d"}}
    r["Content-Type"] = "application/sdp"
    r.body = body
    r["Content-Length"] = #body
  end
  dv.msgTx{from="Uas:0", to=m.from, data=sip.cons_headers(r)}
end

function init(m) return 0 end
function run(m)
  local t = sip.parse_headers(m.data)
  if t.ERROR or not t.request then return 0 end
  local method = t.request.Method
  if not seen[method] then
    seen[method] = true
    out(method .. " " .. tostring(t["Content-Length"]) .. " " .. tostring(#t.body) .. " " ..
        tostring(t.From["addr-spec"] ~= nil) .. " " .. t.CSeq.Method)
  end
  if method == "INVITE" then
    answer(m, t, 100, "Trying")
    answer(m, t, 200, "OK", SDP)
  elseif method == "BYE" then
    answer(m, t, 200, "OK")
  end
  return 0
end
""" % PORT

SCENARIO = """<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="invite and bye">
  <send retrans="500">
    <![CDATA[

      INVITE sip:uas@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[call_number]
      To: <sip:uas@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:sipp@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=sipp 1 1 IN IP[local_ip_type] [local_ip]
      s=-
      c=IN IP[media_ip_type] [media_ip]
      t=0 0
      m=audio [media_port] RTP/AVP 8
      a=rtpmap:8 PCMA/8000

    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="200" rrs="true"/>
  <send>
    <![CDATA[

      ACK sip:uas@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[call_number]
      To: <sip:uas@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <send retrans="500">
    <![CDATA[

      BYE sip:uas@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      f: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[call_number]
      t: <sip:uas@[remote_ip]:[remote_port]>[peer_tag_param]
      i: [call_id]
      CSeq: 2 BYE
      Max-Forwards: 70
      l: 0

    ]]>
  </send>
  <recv response="200"/>
</scenario>
"""

CALLS = 20


class SipModuleWithSipp(SharedDorvelTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.scenario = os.path.join(cls.tmp, "invite.xml")
        with open(cls.scenario, "w") as f:
            f.write(SCENARIO)
        cls.start_dorvel({"Init.lua": INIT, "Uas.lua": UAS}, "servers true")

    def test_invite_and_bye_over_udp_and_tcp(self):
        for transport in ("u1", "t1"):
            with self.subTest(transport):
                rc, tail = run_sipp(self.tmp, self.scenario, "127.0.0.1:%d" % PORT, transport, CALLS)
                self.assertEqual(rc, 0, tail)
        lines = self.d.out_lines()
        # The INVITE's body and its Content-Length agree; BYE came with compact forms.
        invite = [l for l in lines if l.startswith("INVITE ")][0].split()
        self.assertEqual(invite[1], invite[2])
        self.assertEqual(invite[3:], ["true", "INVITE"])
        self.assertIn("BYE 0 0 true BYE", lines)
        # The module printed no diagnostics while building the answers.
        with open(self.d.stdout, errors="replace") as f:
            self.assertEqual(f.read(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)

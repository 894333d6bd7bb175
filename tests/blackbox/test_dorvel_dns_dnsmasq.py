#!/usr/bin/python3
"""dv.resolve against dnsmasq: literals and preferred addresses without DNS traffic, an
uncached name answered after "Resume", the queries of a prefixed SRV request and a
second request that joins them, and a name that does not exist.

Runs in a private mount and network namespace (see dns_peers)."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
import dns_peers  # noqa: E402
from dorvel_harness import LUA_OUT, Dorvel  # noqa: E402

RECORDS = [
    "--host-record=host.test,192.0.2.10,2001:db8::10",
    "--host-record=pbx1.test,192.0.2.21",
    "--srv-host=_sip._udp.sip.test,pbx1.test,5062,10,60",
    "--naptr-record=sip.test,10,50,S,SIP+D2U,,_sip._udp.sip.test",
    "--cname=alias.test,host.test",
]

# Init resolves once at start and again after every "Resume" until it has rows or an
# error; NAME, HINT and MODE (nil: not passed) and OTHER are filled in per test.
RESOLVER = LUA_OUT + dns_peers.LUA_DUMP + """
local done = false
function init(m) return 0 end
function run(m)
  if m.from == "resolve" then out(taskInitialName .. " resume " .. m.data) end
  if done then return 0 end
  local r
  if MODE then r = dv.resolve(taskInitialName, NAME, HINT or "", MODE)
  elseif HINT then r = dv.resolve(taskInitialName, NAME, HINT)
  else r = dv.resolve(taskInitialName, NAME) end
  dump(taskInitialName, r)
  done = r.error ~= nil or r.address["1"] ~= nil
  if m.data == "init" and OTHER then
    dv.msgTx{from="Init:0", to="Other:1", data="go"}
  end
  return 0
end
"""


def resolver(name, hint="nil", mode="nil", other=False):
    return (RESOLVER.replace("NAME", '"%s"' % name).replace("HINT", hint)
            .replace("MODE", mode).replace("OTHER", "true" if other else "false"))


class WithDnsmasq(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        dns_peers.require_namespace()
        dns_peers.use_server("127.0.0.1")

    def setUp(self):
        self.dnsmasq = dns_peers.Dnsmasq(RECORDS).start()

    def tearDown(self):
        self.dnsmasq.close()

    def test_literals_and_preferred_addresses_make_no_queries(self):
        script = LUA_OUT + dns_peers.LUA_DUMP + """
function init(m) return 0 end
function run(m)
  dump("v4", dv.resolve("Init:0", "192.0.2.7"))
  dump("v6", dv.resolve("Init:0", "2001:db8::1", "SIP+D2U", "6"))
  dv.setPrefered("proxy.test", "192.0.2.9", 5062)
  dump("prefered", dv.resolve("Init:0", "proxy.test", "SIP+D2U", "4"))
  out("done")
  return 0
end
"""
        with Dorvel({"Init.lua": script}) as d:
            d.start()
            d.wait_out("done")
            self.assertEqual(d.out_lines(), [
                "v4 rows=A/192.0.2.7/0 error=nil srv=0",
                "v6 rows=AAAA/2001:db8::1/0 error=nil srv=0",
                "prefered rows=/192.0.2.9/5062 error=nil srv=0",
                "done"])
            # A query would have been sent within the script's call.
            time.sleep(0.3)
            self.assertEqual(self.dnsmasq.queries(), [])

    def test_uncached_name_is_answered_after_resume(self):
        with Dorvel({"Init.lua": resolver("alias.test", mode='"4"')}) as d:
            d.start()
            d.wait_out("Init:0 rows=A/192.0.2.10/0 error=nil srv=0")
            lines = d.out_lines()
            self.assertEqual(lines[0], "Init:0 rows= error=nil srv=0")
            self.assertEqual(lines[1], "Init:0 resume Resume")
            # The alias resolves through its separate CNAME query.
            self.assertIn(("CNAME", "alias.test"), self.dnsmasq.queries())

    def test_prefixed_srv_request_and_a_second_request_while_pending(self):
        other = resolver("sip.test", hint='"SIP+D2U"').replace("Init:0", "Other:1")
        with Dorvel({"Init.lua": resolver("sip.test", hint='"SIP+D2U"', other=True),
                     "Other.lua": other}) as d:
            d.start()
            for who in ("Init:0", "Other:1"):
                d.wait_out(who + " rows=A/192.0.2.21/5062 error=nil srv=1")
            lines = d.out_lines()
            for who in ("Init:0", "Other:1"):
                mine = [l for l in lines if l.startswith(who)]
                self.assertEqual(mine[0], who + " rows= error=nil srv=0")
                self.assertEqual(mine[1], who + " resume Resume")
            queries = self.dnsmasq.queries()
            first = [("A", "sip.test"), ("AAAA", "sip.test"), ("CNAME", "sip.test"),
                     ("NAPTR", "sip.test"), ("SRV", "sip.test"), ("SRV", "_sip._udp.sip.test")]
            self.assertEqual(sorted(queries[:6]), sorted(first))
            # The second request, made while they ran, sent none of them again.
            for q in first:
                self.assertEqual(queries.count(q), 1, q)
            self.assertIn(("A", "pbx1.test"), queries)

    def test_a_name_that_does_not_exist_answers_error(self):
        with Dorvel({"Init.lua": resolver("nx.test")}) as d:
            d.start()
            d.wait_out("Init:0 rows= error=-1 srv=0")
            lines = d.out_lines()
            self.assertEqual(lines[:2], ["Init:0 rows= error=nil srv=0", "Init:0 resume Resume"])
            # The answer stands for a while: asking again sent nothing.
            self.assertEqual(sorted(self.dnsmasq.queries()), sorted(
                [("A", "nx.test"), ("AAAA", "nx.test"), ("CNAME", "nx.test"),
                 ("NAPTR", "nx.test"), ("SRV", "nx.test")]))


if __name__ == "__main__":
    dns_peers.main(os.path.abspath(__file__))

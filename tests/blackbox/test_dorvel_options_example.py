#!/usr/bin/python3
"""examples/Options.lua, the OPTIONS responder of the script reference, answers sipp and
python's requests over UDP with 200 OK whose Via, From, To, Call-ID and CSeq match the
request as SIP requires; other requests and garbage get no answer."""

import os
import re
import socket
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "support"))
from dorvel_harness import WAIT_SECONDS, Dorvel  # noqa: E402
from ip_peers import SIPP_OPTIONS, free_port, read_text, run_sipp  # noqa: E402

EXAMPLE = os.path.join(HERE, "..", "..", "examples", "Options.lua")
PORT = free_port()

INIT = """
function init(m) return 0 end
function run(m)
  dv.msgTx{from = "Init:0", to = "Options:0", data = "%d"}
  return 1
end
""" % PORT

COMPACT = {"v": "via", "f": "from", "t": "to", "i": "call-id", "l": "content-length"}


def parse(message):
    """The status line and the headers of a SIP message: {lower-case long name: [values]}."""
    head = message.split("\r\n\r\n", 1)[0].split("\r\n")
    headers = {}
    for line in head[1:]:
        name, value = line.split(":", 1)
        name = name.strip().lower()
        headers.setdefault(COMPACT.get(name, name), []).append(value.strip())
    return head[0], headers


def name_addr(value):
    """(display name, URI, parameters) of a From or To value, in angle brackets or bare."""
    m = re.match(r'^\s*(?:"([^"]*)"|([^<"]*?))\s*<([^>]*)>(.*)$', value)
    if m:
        display, uri, rest = (m.group(1) if m.group(1) is not None else m.group(2)).strip(), m.group(3), m.group(4)
    else:
        display, (uri, _, rest) = "", value.strip().partition(";")
        rest = ";" + rest
    params = (p.split("=", 1) + [""] for p in rest.split(";") if p.strip())
    return display, uri, {p[0].strip(): p[1].strip() for p in params}


def request(method="OPTIONS", call_id="c1@127.0.0.1", to="<sip:dorvel@127.0.0.1>",
            from_='"Alice A" <sip:alice@127.0.0.1:5099>;tag=a1', extra=(), compact=False):
    names = ("v", "f", "t", "i") if compact else ("Via", "From", "To", "Call-ID")
    lines = ["%s sip:dorvel@127.0.0.1:%d SIP/2.0" % (method, PORT),
             "%s: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK-%s;rport" % (names[0], call_id),
             "%s: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-proxy" % names[0],
             "%s: %s" % (names[1], from_), "%s: %s" % (names[2], to), "%s: %s" % (names[3], call_id),
             "CSeq: 7 %s" % method, "Max-Forwards: 70"] + list(extra) + ["Content-Length: 0", "", ""]
    return "\r\n".join(lines)


class OptionsExample(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Dorvel({"Init.lua": INIT, "Options.lua": read_text(EXAMPLE)})
        cls.addClassCleanup(cls.d.stop_cleanly)
        cls.d.start()
        ready = "Options: answering OPTIONS on UDP port %d" % PORT
        cls.d._wait(lambda: ready in read_text(cls.d.stdout).splitlines(), "line %r" % ready)

    def exchange(self, text, wait=WAIT_SECONDS):
        """Sends text from a fresh socket; returns the answer, or None after wait seconds."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            s.settimeout(wait)
            s.sendto(text.encode(), ("127.0.0.1", PORT))
            try:
                return s.recvfrom(65536)[0].decode()
            except socket.timeout:
                return None

    def test_sipp_gets_200(self):
        rc, tail = run_sipp(self.d.tmp, SIPP_OPTIONS, "127.0.0.1:%d" % PORT, "u1", 20, rate=100)
        self.assertEqual(rc, 0, tail)

    def test_the_answer_matches_the_request(self):
        cases = [
            ("long names, To without tag", {}, None),
            ("compact names", {"compact": True}, None),
            ("To with a tag", {"to": "<sip:dorvel@127.0.0.1>;tag=t9"}, "t9"),
            ("bare From, other headers", {"from_": "sip:bob@127.0.0.1;tag=b2",
                                          "extra": ["Accept: application/sdp", "X-Test: 1"]}, None),
        ]
        for n, (name, args, to_tag) in enumerate(cases):
            with self.subTest(name):
                sent = request(call_id="case%d@127.0.0.1" % n, **args)
                answer = self.exchange(sent)
                self.assertIsNotNone(answer, "no answer")
                status, got = parse(answer)
                _, want = parse(sent)
                self.assertEqual(status, "SIP/2.0 200 OK")
                self.assertEqual(got["via"], want["via"])
                self.assertEqual(got["call-id"], want["call-id"])
                self.assertEqual(got["cseq"], ["7 OPTIONS"])
                self.assertEqual(got["content-length"], ["0"])
                self.assertEqual(name_addr(got["from"][0]), name_addr(want["from"][0]))
                _, to_uri, to_params = name_addr(got["to"][0])
                self.assertEqual(to_uri, name_addr(want["to"][0])[1])
                if to_tag is not None:
                    self.assertEqual(to_params.get("tag"), to_tag)
                else:
                    self.assertTrue(to_params.get("tag"), got["to"])

    def test_no_answer_but_to_options(self):
        for name, text in (("INVITE", request("INVITE", call_id="inv@127.0.0.1")),
                           ("a response", "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n"),
                           ("no Call-ID", request(call_id="x").replace("Call-ID: x\r\n", "")),
                           ("garbage", "hello\r\n\r\n")):
            with self.subTest(name):
                self.assertIsNone(self.exchange(text, wait=0.5))
        # The responder is still there.
        self.assertIsNotNone(self.exchange(request(call_id="after@127.0.0.1")))


if __name__ == "__main__":
    unittest.main(verbosity=2)

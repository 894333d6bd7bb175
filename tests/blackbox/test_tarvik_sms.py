"""SMS jobs of Tarvik over "g.711-file" channels against an SMS centre whose modem is spandsp's
V.23 with start-stop framing (build/tests/sms_centre_peer): the centre's messages are laid out in
time in each channel's ".rx", what the engine sent is read back from its ".tx". Seven jobs run at
once on seven channels: sends answered with ACK, NACK, a wrong message and silence, receives of a
good message, of an undecodable one and of a REL without DATA."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import TARVIK, Engine, WorkdirTestCase, open_channel, close_channel  # noqa: E402

BUILD_DIR = os.environ.get("BUILD_DIR", os.path.dirname(TARVIK))
PEER = os.path.join(BUILD_DIR, "tests", "sms_centre_peer")
RX_SECONDS = 8


def frame(type_, payload=b""):
    """A link message with its checksum."""
    body = bytes([type_, len(payload)]) + payload
    return body + bytes([-sum(body) & 0xFF])


EST, REL = frame(0x93), frame(0x94)
ACK, NACK = frame(0x95, b"\0\0"), frame(0x96, b"\0\0")

# Septets of the few characters the sent text uses: ASCII as it is, three through the escape.
ESCAPED = {"{": 0x28, "}": 0x29, "\u20ac": 0x65}


def septets(text):
    out = []
    for ch in text:
        out += [0x1B, ESCAPED[ch]] if ch in ESCAPED else [ord(ch)]
    return out


def pack(values):
    """GSM 7-bit packing, least significant bit first."""
    bits = acc = 0
    out = bytearray()
    for v in values:
        acc |= v << bits
        bits += 7
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc)
    return bytes(out)


SEND_TEXT = "Hi {you}, 5\u20ac"
SUBMIT = (bytes([0x01, 42, 7, 0x91, 0x94, 0x03, 0x21, 0xF3, 0x00, 0x00, len(septets(SEND_TEXT))])
          + pack(septets(SEND_TEXT)))
DATA_SENT = frame(0x91, SUBMIT)

RECEIVED_TEXT = "Gr\u00fc\u00dfe, 5\u20ac \u65e5\u672c"
DELIVER = (bytes([0x04, 0x07, 0x81, 0x94, 0x03, 0x21, 0xF3, 0x00, 0x08])
           + bytes([0x62, 0x21, 0x41, 0x22, 0x43, 0x05, 0x00])
           + bytes([len(RECEIVED_TEXT.encode("utf-16-be"))]) + RECEIVED_TEXT.encode("utf-16-be"))
UNDECODABLE = frame(0x11, bytes([0x04, 0x0B, 0x91]))

IN_PROGRESS_TX, IN_PROGRESS_RX = "200 TX SMS IN PROGRESS", "300 RX SMS IN PROGRESS"

# name: (command, the centre's messages as (ms, bytes), statuses as (status, errorText), what we send)
JOBS = {
    "s_ack": ("smsSend", [(500, EST), (2500, ACK)],
              [(IN_PROGRESS_TX, ""), ("201 TX SMS OK", "")], [DATA_SENT, REL]),
    "s_nack": ("smsSend", [(500, EST), (2500, NACK)],
               [(IN_PROGRESS_TX, ""), (IN_PROGRESS_TX, "413 Negative acknowledge received")], [DATA_SENT, REL]),
    "s_wrong": ("smsSend", [(500, ACK)],
                [(IN_PROGRESS_TX, ""), (IN_PROGRESS_TX, "412 Invalid cmd reveived")], [REL]),
    "s_silent": ("smsSend", [],
                 [(IN_PROGRESS_TX, ""), (IN_PROGRESS_TX, "411 SMS protocol timeout")], [REL]),
    "r_ok": ("smsReceive", [(2800, frame(0x11, DELIVER)), (5000, REL)],
             [(IN_PROGRESS_RX, ""), ("301 RX SMS OK", "")], [EST, ACK]),
    "r_undecodable": ("smsReceive", [(2800, UNDECODABLE), (5000, REL)],
                      [(IN_PROGRESS_RX, ""), (IN_PROGRESS_RX, "414 Data decode error")], [EST, NACK]),
    "r_rel": ("smsReceive", [(2800, REL)],
              [(IN_PROGRESS_RX, ""), (IN_PROGRESS_RX, "410 Received REL without DATA")], [EST]),
}


class SmsOverV23(WorkdirTestCase):
    def make_rx(self, name, messages):
        args = [PEER, "make", self.path(name + ".rx"), str(RX_SECONDS)]
        for ms, data in messages:
            args += [str(ms), data.hex()]
        subprocess.run(args, check=True, timeout=30)

    def read_tx(self, name):
        out = subprocess.run([PEER, "read", self.path(name + ".tx")], check=True, timeout=30,
                             capture_output=True, text=True).stdout
        return [bytes.fromhex(line.split()[1]) for line in out.splitlines() if line.split()[1] != "-"]

    def test_jobs_on_parallel_channels(self):
        for name, (_, messages, _, _) in JOBS.items():
            self.make_rx(name, messages)
        statuses = {name: [] for name in JOBS}
        with Engine(binary=TARVIK, cwd=self.dir) as e:
            self.assertIn("100 idle", e.read_line(10.0) or "")
            for name in JOBS:
                e.request(open_channel(name, driver="g.711-file"), "101")
            for name, (command, _, _, _) in JOBS.items():
                e.send_json({"command": command, "jobId": name, "channelName": name, "cmdId": "c-" + name,
                             "calledPartyNumber": "+49 30123", "msgText": SEND_TEXT,
                             "tpMessageReference": 42})
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not all(
                    s and s[-1]["status"] == "105 OPERATION FINISHED" for s in statuses.values()):
                obj = e.read_json(max(deadline - time.monotonic(), 0.01))
                if obj is None:
                    break
                if obj.get("jobId") in statuses:
                    statuses[obj["jobId"]].append(obj)
            for name in JOBS:
                e.request(close_channel(name), "102")

        for name, (_, _, expected, sent) in JOBS.items():
            with self.subTest(name):
                got = [(s["status"], s["errorText"]) for s in statuses[name]]
                self.assertEqual(got, expected + [("105 OPERATION FINISHED", "")])
                for s in statuses[name]:
                    self.assertEqual((s["channelName"], s["cmdId"], s["processId"]), (name, "c-" + name, "P1"))
                self.assertEqual(self.read_tx(name), sent)
        ok = statuses["r_ok"][1]
        self.assertEqual(ok["msgText"], RECEIVED_TEXT)
        self.assertEqual(ok["callingPartyNumber"], "4930123")


if __name__ == "__main__":
    unittest.main()

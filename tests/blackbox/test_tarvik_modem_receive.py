"""The modem receiver through the driver as a layer sees it: spandsp-made audio of an answering
fax machine (CED, silence, V.21 frames; written by modem_tests) played into a file channel's
".rx" and sent to an RTP channel by a python RTP sender, with the test layer of
Tarvik-testlayer in the V.21 HDLC receive mode reporting every receive event."""

import os
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import WorkdirTestCase, close_channel, open_channel, rtp_channel  # noqa: E402

BUILD_DIR = os.environ.get("BUILD_DIR", "")
MODEM_TESTS = os.path.join(BUILD_DIR, "tests", "modem_tests")

TKM_V21_C2, TKF_HDLC = 4, 0x04
EV_SIGNAL, EV_CARRIER_LOST, EV_FLAGS, EV_FRAME_OK = 200, 202, 204, 205
SIG_V21, SIG_CED = 1, 11
FRAMES = ["ffc002048c4cac04", "ffc80100c68801"]


def sdp(port):
    return ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=audio %d RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n" % port)


class ModemReceive(WorkdirTestCase):
    def setUp(self):
        super().setUp()
        if not os.access(MODEM_TESTS, os.X_OK):
            self.fail(f"{MODEM_TESTS} is missing")
        self.audio = self.path("answer.alaw")
        env = dict(os.environ, TARVIK_TEST_RX_AUDIO=self.audio)
        run = subprocess.run([MODEM_TESTS, "--gtest_filter=ModemReceive.FaxAnswerAudioForTheBlackBox"],
                             env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        with open(self.audio, "rb") as f:
            self.alaw = f.read()
        self.assertGreater(len(self.alaw), 8000)

    def engine(self):
        e = super().engine()
        e.read_line()  # 100 idle
        return e

    def receive(self, e, name):
        """The job's receive events until the carrier is lost (or 10 s have passed)."""
        events = []
        deadline = time.monotonic() + 10.0
        while time.monotonic() < deadline:
            obj = e.read_json(max(deadline - time.monotonic(), 0.01))
            if obj is None:
                break
            if obj.get("status") == "testEvent" and obj.get("jobId") == name and obj["event"] >= 200:
                events.append(obj)
                if obj["event"] == EV_CARRIER_LOST:
                    break
        return events

    def check(self, events):
        kinds = [(ev["event"], ev.get("signal")) for ev in events]
        self.assertTrue(events, "no receive events")
        self.assertEqual(kinds[0], (EV_SIGNAL, SIG_CED), kinds)
        self.assertIn((EV_SIGNAL, SIG_V21), kinds)
        after = kinds[kinds.index((EV_SIGNAL, SIG_V21)) + 1:]
        self.assertEqual(after, [(EV_FLAGS, SIG_V21), (EV_FRAME_OK, SIG_V21), (EV_FRAME_OK, SIG_V21),
                                 (EV_CARRIER_LOST, SIG_V21)], kinds)
        frames = [ev for ev in events if ev["event"] == EV_FRAME_OK]
        self.assertEqual([ev["data"].lower() for ev in frames], FRAMES)
        self.assertEqual([ev["length"] for ev in frames], [len(f) // 2 for f in FRAMES])
        self.assertEqual(events[-1]["length"], 0)

    def bind(self, e, name):
        self.assertEqual(e.request({"command": "testBind", "jobId": name, "channelName": name})["result"], 0)
        e.request({"command": "testRxMode", "jobId": name, "mode": TKM_V21_C2, "flags": TKF_HDLC}, "testRxMode")

    def test_file_channel(self):
        # The receive mode is set before the first block arrives: the ".rx" starts with silence.
        with open(self.path("fx.rx"), "wb") as f:
            f.write(b"\xD5" * 1600 + self.alaw)
        with self.engine() as e:
            e.request(open_channel("fx", driver="g.711-file"), "101")
            self.bind(e, "fx")
            self.check(self.receive(e, "fx"))
            e.request(close_channel("fx"), "102")

    def test_rtp_channel(self):
        with self.engine() as e, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
            peer.bind(("127.0.0.1", 0))
            a = e.request(rtp_channel("rx", sdp(peer.getsockname()[1]), localSdp=sdp(4000)), "10")
            self.assertEqual(a["status"], "101 channelOpened", a)
            self.bind(e, "rx")
            payload = b"\xD5" * 800 + self.alaw
            for seq, at in enumerate(range(0, len(payload), 160)):
                chunk = payload[at:at + 160].ljust(160, b"\xD5")
                peer.sendto(struct.pack("!BBHII", 0x80, 8, seq, 160 * seq, 0x5157) + chunk,
                            ("127.0.0.1", a["localPort"]))
                time.sleep(0.002)
            self.check(self.receive(e, "rx"))
            e.request(close_channel("rx"), "102")


if __name__ == "__main__":
    unittest.main(verbosity=2)

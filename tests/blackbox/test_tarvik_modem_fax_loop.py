"""A small fax exchange through the test layer of Tarvik-testlayer on a loop channel: the layer
queues what a fax sender puts on the line (CED, V.21 frames with the long preamble, a V.17 TCF
on the long training, a page of plain bits and ECM frames on the short training) and, switching
its receive mode the way a fax receiver does when each carrier ends, gets back every receive
event and every octet in order."""

import os
import random
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import WorkdirTestCase, open_channel  # noqa: E402

TKM_DUALTONE, TKM_SILENCE, TKM_V21_C2, TKM_V17_14400 = 2, 3, 4, 14
TKF_LONG_TRAIN, TKF_HDLC, TKF_END_OF_MODE = 0x01, 0x04, 0x10
EV_SIGNAL, EV_CARRIER_LOST, EV_DATA, EV_FLAGS, EV_FRAME_OK, EV_BREAK = 200, 202, 203, 204, 205, 208
SIG_SIGNAL, SIG_V21, SIG_V17_14400, SIG_CED = 0, 1, 9, 11

CED = bytes([0xA3, 0x0C, 0x00, 0x80, 0x28])  # 2100 Hz for 1 s
GAP = bytes([20])                             # 500 ms of silence: time to switch the receive mode
V21_FRAMES = [bytes.fromhex("ffc002048c4cac04"), bytes.fromhex("ffc80100c68801")]
TCF_OCTETS = 1800                             # 1 s of zeros at 14400 bit/s
PAGE = bytes((i * 37 + 11) & 0xFF for i in range(1200))  # its first bit is a 0
rng = random.Random(25)
ECM_FRAMES = [bytes([0xFF, 0x03, 0x06]) + bytes(rng.randrange(256) for _ in range(n)) for n in (64, 256, 256)]


def bits_of(events, signal):
    """The plain bits the layer got with `signal`, first bit of each octet the most significant."""
    bits = []
    for ev in events:
        if ev["event"] in (EV_DATA, EV_CARRIER_LOST) and ev["signal"] == signal:
            for o in bytes.fromhex(ev["data"]):
                bits.extend((o >> b) & 1 for b in range(7, -1, -1))
    return bits


def v17_phase(phase):
    """A V.17 phase's events after the analyser's reports: it may first hear energy without a
    pattern (signal 0) before it knows the V.17 tones (the first event returned)."""
    at = 0
    while at < len(phase) and (phase[at]["event"], phase[at]["signal"]) == (EV_SIGNAL, SIG_SIGNAL):
        at += 1
    return phase[at:]


def after_ones(bits):
    """The bits after the scrambled ones that end the training."""
    first = 0
    while first < len(bits) and bits[first] == 1:
        first += 1
    return bits[first:]


class FaxExchangeOnLoop(WorkdirTestCase):
    def ask(self, e, obj, want, events):
        """Sends a request and returns its answer; receive events that arrive meanwhile go to `events`."""
        e.send_json(obj)
        deadline = time.monotonic() + 5.0
        while time.monotonic() < deadline:
            answer = e.read_json(max(deadline - time.monotonic(), 0.01))
            if answer is None:
                break
            if answer.get("status") == "testEvent":
                if answer["event"] >= 200:
                    events.append(answer)
            elif answer.get("status", "").startswith(want):
                return answer
        self.fail(f"no answer to {obj}")

    def queue(self, e, mode, data, flags, events):
        answer = self.ask(e, {"command": "testQueue", "jobId": "fx", "mode": mode, "flags": flags,
                              "data": data.hex()}, "testQueued", events)
        self.assertEqual(answer["result"], 0)

    def rx_mode(self, e, mode, flags, events):
        self.assertEqual(self.ask(e, {"command": "testRxMode", "jobId": "fx", "mode": mode, "flags": flags},
                                  "testRxMode", events)["result"], 0)

    def until_carrier_lost(self, e, signal, events, timeout=15.0):
        """Collects receive events until the carrier of `signal` is lost; the phase's events: those
        after the previous phase's carrier loss up to this one. Some of them may have come while
        the test was still queueing or switching the receive mode, which a slow client takes long
        enough to see the line's events begin."""
        start = self.phase_end
        deadline = time.monotonic() + timeout

        def lost_at():
            return next((i for i in range(start, len(events))
                         if events[i]["event"] == EV_CARRIER_LOST and events[i]["signal"] == signal), None)

        while lost_at() is None:
            left = deadline - time.monotonic()
            obj = e.read_json(max(left, 0.01)) if left > 0 else None
            if obj is None:
                self.fail(f"no carrier loss of signal {signal}: {[(ev['event'], ev['signal']) for ev in events]}")
            if obj.get("status") == "testEvent" and obj["event"] >= 200:
                events.append(obj)
        self.phase_end = lost_at() + 1
        return events[start:self.phase_end]

    def test_ced_v21_tcf_page_and_ecm_frames(self):
        events = []
        self.phase_end = 0
        with self.engine() as e:
            e.read_line()  # 100 idle
            e.request(open_channel("fx"), "101")
            self.assertEqual(e.request({"command": "testBind", "jobId": "fx", "channelName": "fx"})["result"], 0)
            self.rx_mode(e, TKM_V21_C2, TKF_HDLC, events)
            self.queue(e, TKM_DUALTONE, CED, 0, events)
            self.queue(e, TKM_SILENCE, bytes([3]), 0, events)
            self.queue(e, TKM_V21_C2, V21_FRAMES[0], TKF_HDLC | TKF_LONG_TRAIN, events)
            self.queue(e, TKM_V21_C2, V21_FRAMES[1], TKF_HDLC | TKF_LONG_TRAIN | TKF_END_OF_MODE, events)
            self.queue(e, TKM_SILENCE, GAP, 0, events)
            self.queue(e, TKM_V17_14400, bytes(TCF_OCTETS // 2), TKF_LONG_TRAIN, events)
            self.queue(e, TKM_V17_14400, bytes(TCF_OCTETS // 2), TKF_LONG_TRAIN | TKF_END_OF_MODE, events)
            self.queue(e, TKM_SILENCE, GAP, 0, events)
            self.queue(e, TKM_V17_14400, PAGE, TKF_END_OF_MODE, events)
            self.queue(e, TKM_SILENCE, GAP, 0, events)
            for i, frame in enumerate(ECM_FRAMES):
                self.queue(e, TKM_V17_14400, frame, TKF_HDLC | (TKF_END_OF_MODE if i == len(ECM_FRAMES) - 1 else 0),
                           events)

            with self.subTest("CED and V.21"):
                phase = self.until_carrier_lost(e, SIG_V21, events)
                kinds = [(ev["event"], ev["signal"]) for ev in phase]
                self.assertEqual(kinds[0], (EV_SIGNAL, SIG_CED), kinds)
                self.assertIn((EV_SIGNAL, SIG_V21), kinds)
                after = kinds[kinds.index((EV_SIGNAL, SIG_V21)) + 1:]
                self.assertEqual(after, [(EV_FLAGS, SIG_V21), (EV_FRAME_OK, SIG_V21), (EV_FRAME_OK, SIG_V21),
                                         (EV_CARRIER_LOST, SIG_V21)], kinds)
                self.assertEqual([bytes.fromhex(ev["data"]) for ev in phase if ev["event"] == EV_FRAME_OK],
                                 V21_FRAMES)

            self.rx_mode(e, TKM_V17_14400, TKF_LONG_TRAIN, events)
            with self.subTest("TCF"):
                phase = v17_phase(self.until_carrier_lost(e, SIG_V17_14400, events))
                self.assertEqual((phase[0]["event"], phase[0]["signal"]), (EV_SIGNAL, SIG_V17_14400))
                self.assertTrue(all(ev["event"] == EV_DATA and ev["length"] == 16 for ev in phase[1:-1]))
                zeros = after_ones(bits_of(phase, SIG_V17_14400))
                self.assertGreaterEqual(len(zeros), TCF_OCTETS * 8)
                self.assertEqual(sum(zeros[:TCF_OCTETS * 8]), 0)

            self.rx_mode(e, TKM_V17_14400, 0, events)
            with self.subTest("page on the short training"):
                phase = v17_phase(self.until_carrier_lost(e, SIG_V17_14400, events))
                self.assertEqual((phase[0]["event"], phase[0]["signal"]), (EV_SIGNAL, SIG_V17_14400))
                bits = after_ones(bits_of(phase, SIG_V17_14400))
                self.assertGreaterEqual(len(bits), len(PAGE) * 8)
                got = bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(PAGE) * 8, 8))
                self.assertEqual(got, PAGE)

            self.rx_mode(e, TKM_V17_14400, TKF_HDLC, events)
            with self.subTest("ECM frames on the short training"):
                phase = v17_phase(self.until_carrier_lost(e, SIG_V17_14400, events))
                # The deframer reports a break where the line idles in ones (before the first
                # flag and after the last frame); everything else is in order.
                kinds = [(ev["event"], ev["signal"]) for ev in phase if ev["event"] != EV_BREAK]
                self.assertEqual(kinds, [(EV_SIGNAL, SIG_V17_14400), (EV_FLAGS, SIG_V17_14400)]
                                 + [(EV_FRAME_OK, SIG_V17_14400)] * len(ECM_FRAMES)
                                 + [(EV_CARRIER_LOST, SIG_V17_14400)], kinds)
                self.assertEqual([bytes.fromhex(ev["data"]) for ev in phase if ev["event"] == EV_FRAME_OK],
                                 ECM_FRAMES)
            e.request({"command": "channelClose", "channelName": "fx", "timing": "master"}, "102")


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The modem driver's transmit and receive modes driven through the test layer of
Tarvik-testlayer on loop and file channels: tone records, silence, DTMF reports, empty blocks,
and a fax sender's preamble that spandsp reads back from ".tx" (through modem_tests)."""

import math
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import TARVIK, WorkdirTestCase, open_channel  # noqa: E402

BUILD_DIR = os.environ.get("BUILD_DIR", os.path.dirname(TARVIK))
MODEM_TESTS = os.path.join(BUILD_DIR, "tests", "modem_tests")

TKM_DTMF, TKM_DUALTONE, TKM_SILENCE = 1, 2, 3
TKM_V21_C2, TKM_V23_ORIGINATE, TKM_V29_9600, TKM_V17_14400 = 4, 5, 10, 14
TKM_RTP_ALAW = 29 + 4
TKF_LONG_TRAIN, TKF_HDLC, TKF_END_OF_MODE, TKF_UART = 0x01, 0x04, 0x10, 0x40
EV_TX_PULL = 101
EV_RX_DATA = 203
SIG_DTMF, SIG_RAW_ALAW = 14, 19
IDLE = 0xD5  # A-law silence of the idle line


def alaw_to_linear(a):
    """G.711 A-law octet to a 16-bit sample."""
    a ^= 0x55
    t = (a & 0x0F) << 4
    seg = (a & 0x70) >> 4
    if seg == 0:
        t += 8
    elif seg == 1:
        t += 0x108
    else:
        t = (t + 0x108) << (seg - 1)
    return t if a & 0x80 else -t


def goertzel_power(samples, freq):
    coef = 2.0 * math.cos(2.0 * math.pi * freq / 8000.0)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coef * s1 - s2, s1
    return s1 * s1 + s2 * s2 - coef * s1 * s2


def is_event(obj):
    return obj.get("status") == "testEvent"


class ModemModes(WorkdirTestCase):
    def engine(self):
        e = super().engine()
        e.read_line()  # 100 idle
        return e

    def bind(self, e, name, driver="g.711-loop", rx_mode=None):
        e.request(open_channel(name, driver=driver), "101")
        self.assertEqual(e.request({"command": "testBind", "jobId": name, "channelName": name})["result"], 0)
        if rx_mode is not None:
            e.request({"command": "testRxMode", "jobId": name, "mode": rx_mode}, "testRxMode")

    def queue(self, e, name, mode, data=b"", flags=0):
        answer = e.request({"command": "testQueue", "jobId": name, "mode": mode, "flags": flags,
                            "data": data.hex()}, "testQueued")
        self.assertEqual(answer["result"], 0)

    def wait_for(self, e, predicate, timeout):
        """Events until one matches (returned last), or all of them at the time-out."""
        seen = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            obj = e.read_json(max(deadline - time.monotonic(), 0.01))
            if obj is None:
                break
            if is_event(obj):
                seen.append(obj)
                if predicate(obj):
                    return seen, True
        return seen, False

    def finish(self, e, name):
        """Ends the engine, which closes the channel and its ".tx", and returns what was sent."""
        e.send_json({"command": "exit", "exitCode": 0})
        self.assertEqual(e.wait(), 0)
        with open(self.path(name + ".tx"), "rb") as f:
            return f.read()

    def test_ced_record_has_its_frequency_level_and_length(self):
        # 2101 Hz at -10 dB for 600 ms, second oscillator silent.
        record = bytes([0xA3, 0x0A, 0x00, 0x80, 0x18])
        for driver in ("g.711-loop", "g.711-file"):
            with self.subTest(driver), self.engine() as e:
                self.bind(e, "ced", driver)
                self.queue(e, "ced", TKM_DUALTONE, record)
                _, used = self.wait_for(e, lambda ev: ev["event"] == EV_TX_PULL, 5.0)
                self.assertTrue(used)
                tx = self.finish(e, "ced")
                start = next(i for i, o in enumerate(tx) if o != IDLE)
                end = tx.index(bytes([IDLE]) * 160, start)
                self.assertIn(end - start, (4799, 4800))  # the last sample may code as the idle octet
                tone = [alaw_to_linear(o) for o in tx[start:start + 4800]]
                peak = max(range(2090, 2111), key=lambda f: goertzel_power(tone, f))
                self.assertLessEqual(abs(peak - 2101), 1)
                rms = math.sqrt(sum(x * x for x in tone) / len(tone))
                # Levels are relative to a peak of 8192 at the driver's 14-bit scale.
                level = 20 * math.log10(rms * math.sqrt(2) / 4 / 8192)
                self.assertAlmostEqual(level, -10.0, delta=0.5)

    def test_silence_record_gives_linear_zero(self):
        with self.engine() as e:
            self.bind(e, "sil", "g.711-file")
            self.queue(e, "sil", TKM_SILENCE, bytes([3]))
            _, used = self.wait_for(e, lambda ev: ev["event"] == EV_TX_PULL, 5.0)
            self.assertTrue(used)
            tx = self.finish(e, "sil")
        sent = tx.replace(bytes([IDLE]), b"")
        self.assertEqual(sent, bytes([0x55]) * 600)
        self.assertIn(bytes([0x55]) * 600, tx)

    def dtmf_reports(self, events):
        return "".join(bytes.fromhex(ev["data"]).decode() for ev in events
                       if ev["event"] == EV_RX_DATA and ev["signal"] == SIG_DTMF)

    def test_dtmf_receive_reports_energy_digit_and_silence(self):
        with self.subTest("loop"), self.engine() as e:
            self.bind(e, "dl", rx_mode=TKM_DTMF)
            self.queue(e, "dl", TKM_DTMF, b"5")
            events, done = self.wait_for(e, lambda ev: ev.get("data") == "4f", 3.0)
            self.assertTrue(done, self.dtmf_reports(events))
            self.assertEqual(self.dtmf_reports(events), "V5O")
            audio = [ev for ev in events if ev["event"] == EV_RX_DATA and ev["signal"] == 0]
            self.assertTrue(audio)
            self.assertTrue(all(ev["length"] == 160 for ev in audio))
        # What one file channel sent is what the next one receives.
        with self.engine() as e:
            self.bind(e, "gen", "g.711-file")
            self.queue(e, "gen", TKM_DTMF, b"7#")
            _, used = self.wait_for(e, lambda ev: ev["event"] == EV_TX_PULL, 5.0)
            self.assertTrue(used)
            tx = self.finish(e, "gen")
        with open(self.path("rcv.rx"), "wb") as f:
            f.write(bytes([IDLE]) * 4000 + tx)
        with self.subTest("file"), self.engine() as e:
            self.bind(e, "rcv", "g.711-file", rx_mode=TKM_DTMF)
            events, done = self.wait_for(e, lambda ev: ev.get("data") == "4f", 5.0)
            self.assertTrue(done, self.dtmf_reports(events))
            self.assertEqual(self.dtmf_reports(events), "V7#O")

    def test_empty_block_of_each_mode_is_used_up(self):
        cases = [
            ("dtmf", TKM_DTMF, 0),
            ("dual tone", TKM_DUALTONE, 0),
            ("silence", TKM_SILENCE, 0),
            ("raw", TKM_RTP_ALAW, 0),
            ("V.21 HDLC", TKM_V21_C2, TKF_HDLC | TKF_LONG_TRAIN | TKF_END_OF_MODE),
            ("V.23 UART", TKM_V23_ORIGINATE, TKF_UART | TKF_END_OF_MODE),
            ("V.29 plain", TKM_V29_9600, TKF_END_OF_MODE),
            ("V.34", 20, 0),
            ("unknown", 48, 0),
        ]
        with self.engine() as e:
            self.bind(e, "em", rx_mode=TKM_RTP_ALAW)
            for i, (name, mode, flags) in enumerate(cases):
                with self.subTest(name):
                    marker = bytes([0x10 + i, 0x20, 0x30 + i, 0x40, 0x50 + i, 0x60, 0x70 + i, 0x80]) * 4
                    self.queue(e, "em", mode, b"", flags)
                    self.queue(e, "em", TKM_RTP_ALAW, marker)
                    received = b""

                    def back(ev):
                        nonlocal received
                        if ev["event"] == EV_RX_DATA:
                            received += bytes.fromhex(ev["data"])
                        return marker in received

                    _, done = self.wait_for(e, back, 8.0)
                    self.assertTrue(done)
            e.request({"command": "channelClose", "channelName": "em", "timing": "master"}, "102")

    def test_fax_preamble_read_back_by_spandsp(self):
        if not os.access(MODEM_TESTS, os.X_OK):
            self.fail(f"{MODEM_TESTS} is missing")
        # The same signal as ModemDriverPeer.FaxPreambleReadBySpandsp makes by itself.
        frames = [bytes.fromhex("ffc002048c4cac04"), bytes.fromhex("ffc80100c68801")]
        with self.engine() as e:
            self.bind(e, "fax", "g.711-file")
            self.queue(e, "fax", TKM_DUALTONE, bytes([0xA3, 0x0C, 0x00, 0x80, 0x28]))
            self.queue(e, "fax", TKM_SILENCE, bytes([3]))
            self.queue(e, "fax", TKM_V21_C2, frames[0], TKF_HDLC | TKF_LONG_TRAIN)
            self.queue(e, "fax", TKM_V21_C2, frames[1], TKF_HDLC | TKF_LONG_TRAIN | TKF_END_OF_MODE)
            self.queue(e, "fax", TKM_SILENCE, bytes([3]))
            for last in (False, False, True):
                self.queue(e, "fax", TKM_V17_14400, bytes(900),
                           TKF_LONG_TRAIN | (TKF_END_OF_MODE if last else 0))
            events, used = self.wait_for(e, lambda ev: ev["event"] == EV_TX_PULL, 20.0)
            self.assertTrue(used)
            self.assertEqual([ev["event"] for ev in events if ev["event"] < 200], [EV_TX_PULL])
            self.finish(e, "fax")
        env = dict(os.environ, TARVIK_TEST_FAX_TX=self.path("fax.tx"))
        run = subprocess.run([MODEM_TESTS, "--gtest_filter=ModemDriverPeer.FaxPreambleReadBySpandsp"],
                             env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("checking " + self.path("fax.tx"), run.stdout)
        self.assertIn("[  PASSED  ] 1 test", run.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)

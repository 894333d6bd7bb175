"""SIPREC on file channels: the inbound leg carries 440 Hz, the outbound leg 1 kHz. Recordings are
read back with sox (soxi for the format, the samples for a Goertzel measure per channel); local
playback goes through the null sink, which captures what it plays."""

import math
import os
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import TARVIK, Engine, WorkdirTestCase, open_channel  # noqa: E402

TONE_SECONDS = 2


def goertzel(samples, freq, rate=8000):
    w = 2 * math.pi * freq / rate
    c = 2 * math.cos(w)
    a = b = 0.0
    for v in samples:
        a, b = v + c * a - b, a
    return a * a + b * b - c * a * b


def soxi(path, option):
    return subprocess.run(["soxi", option, path], capture_output=True, text=True, check=True).stdout.strip()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def stereo(raw):
    """Left and right channels of raw 16-bit little-endian stereo."""
    n = len(raw) // 4
    s = struct.unpack("<%dh" % (2 * n), raw[: 4 * n])
    return s[0::2], s[1::2]


class SipRec(WorkdirTestCase):
    def setUp(self):
        super().setUp()
        for name, freq in (("in", 440), ("out", 1000)):
            subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-t", "al", self.path(name + ".rx"), "synth",
                            str(TONE_SECONDS), "sine", str(freq), "vol", "0.5"], check=True)
        self.sink = self.path("sink.raw")
        self.e = Engine(binary=TARVIK, cwd=self.dir, env={"TARVIK_AUDIO_NULL_SINK": self.sink})
        self.assertIn("100 idle", self.e.read_line(10.0) or "")

    def tearDown(self):
        self.e.stop()
        super().tearDown()

    def job(self, command, **extra):
        request = {"command": command, "jobId": "rec", "inboundChannelName": "in", "outboundChannelName": "out",
                   "recordingFile": self.path("rec.wav"), "audioSink": ""}
        request.update(extra)
        return self.e.request(request)

    def open_legs(self):
        for name in ("in", "out"):
            self.e.request(open_channel(name, driver="g.711-file", timing="master"), "101")

    def legs_of(self, left, right):
        """1 kHz dominates the left channel and 440 Hz the right one."""
        seg_l, seg_r = left[800:8800], right[800:8800]
        self.assertGreater(goertzel(seg_l, 1000), 100 * goertzel(seg_l, 440))
        self.assertGreater(goertzel(seg_r, 440), 100 * goertzel(seg_r, 1000))

    def recording(self):
        raw = subprocess.run(["sox", self.path("rec.wav"), "-t", "s16", "-"], capture_output=True,
                             check=True).stdout
        return stereo(raw)

    def test_record_stop_append_truncate(self):
        self.open_legs()
        self.assertEqual(self.job("selectChannels")["status"], "200 CONNECTED")
        started = time.monotonic()
        self.assertEqual(self.job("record")["status"], "202 RECORDING")
        time.sleep(TONE_SECONDS + 1)
        self.assertEqual(self.job("stopRecording")["status"], "200 CONNECTED")
        elapsed = time.monotonic() - started
        wav = self.path("rec.wav")
        self.assertEqual(soxi(wav, "-c"), "2")
        self.assertEqual(soxi(wav, "-e"), "A-law")
        samples = int(soxi(wav, "-s"))
        # The file driver delivers silence after the tones: the file is as long as the recording
        # ran (and the frames rendered just before it started, at most half a second).
        self.assertGreater(samples / 8000.0, elapsed - 0.2)
        self.assertLess(samples / 8000.0, elapsed + 0.6)
        self.legs_of(*self.recording())

        # Recording again continues behind the audio that is there.
        self.assertEqual(self.job("record")["status"], "202 RECORDING")
        time.sleep(0.5)
        self.assertEqual(self.job("stopRecording")["status"], "200 CONNECTED")
        again = int(soxi(wav, "-s"))
        self.assertGreaterEqual(again, samples)
        left, right = self.recording()
        self.legs_of(left, right)

        # Truncate cuts the file back to its header, and what follows is recorded from there: no
        # more than the time from the cut to the stop (200 ms to spare), which a loaded machine
        # stretches.
        self.assertEqual(self.job("record")["status"], "202 RECORDING")
        cut = time.monotonic()
        self.assertEqual(self.job("truncate")["status"], "204 TRUNCATED")
        self.assertEqual(self.e.read_json()["status"], "202 RECORDING")
        self.assertEqual(self.job("stopRecording")["status"], "200 CONNECTED")
        since_cut = time.monotonic() - cut
        self.assertLess(os.path.getsize(wav), 58 + 2 * round(8000 * (since_cut + 0.2)),
                        f"{since_cut:.3f} s from the cut to the stop")
        self.assertEqual(self.job("sipRecUserAbort")["status"], "100 IDLE")

    def test_append_refuses_another_format(self):
        self.open_legs()
        mono = self.path("rec.wav")
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-e", "a-law", mono, "synth", "0.1", "sine", "300"],
                       check=True)
        before = read_bytes(mono)
        self.job("selectChannels")
        answer = self.job("record")
        self.assertEqual(answer["status"], "200 CONNECTED")
        self.assertNotEqual(answer["errorText"], "")
        self.assertEqual(read_bytes(mono), before)

    def test_play_through_the_null_sink_renders_both_legs(self):
        self.open_legs()
        self.job("selectChannels")
        self.assertEqual(self.job("play")["status"], "201 PLAYING")
        time.sleep(TONE_SECONDS + 0.5)
        self.assertEqual(self.job("stopPlaying")["status"], "200 CONNECTED")
        left, right = stereo(read_bytes(self.sink))
        self.assertGreater(len(left), 8000 * TONE_SECONDS)
        # The sink starts with the priming silence: measure where the tones are.
        start = next(i for i, v in enumerate(left) if abs(v) > 1000)
        self.legs_of(left[start:], right[start:])

    def test_errors(self):
        self.open_legs()
        cases = [
            ({"command": "selectChannels", "jobId": "x1"}, "100 IDLE", "402 Command parsing error"),
            ({"command": "selectChannels", "jobId": "x2", "inboundChannelName": "nope", "outboundChannelName": "",
              "recordingFile": "", "audioSink": ""}, "100 IDLE", "400 Cannot create channel"),
        ]
        for request, status, error in cases:
            with self.subTest(request=request):
                answer = self.e.request(request)
                self.assertEqual((answer["status"], answer["errorText"]), (status, error))
        self.job("selectChannels")
        # A command that does not apply repeats the state's status.
        self.assertEqual(self.job("stopPlaying")["status"], "200 CONNECTED")
        # A second job cannot take a leg the first one holds.
        other = self.e.request({"command": "selectChannels", "jobId": "x3", "inboundChannelName": "out",
                                "outboundChannelName": "", "recordingFile": "", "audioSink": ""})
        self.assertEqual(other["errorText"], "400 Cannot create channel")


if __name__ == "__main__":
    unittest.main()

"""IVR and connect on file channels: what IVR plays is read back from the channel's ".tx"; connect
holds two channels without moving audio."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import TARVIK, Engine, WorkdirTestCase, close_channel, open_channel  # noqa: E402

SILENCE = 0xD5


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class FileChannels(WorkdirTestCase):
    def setUp(self):
        super().setUp()
        self.e = Engine(binary=TARVIK, cwd=self.dir)
        self.assertIn("100 idle", self.e.read_line(10.0) or "")

    def tearDown(self):
        self.e.stop()
        super().tearDown()

    def open(self, *names):
        for name in names:
            self.e.request(open_channel(name, driver="g.711-file", timing="master"), "101")

    def close(self, name):
        self.e.request(close_channel(name), "102")


class Ivr(FileChannels):
    def ivr(self, command, job="ivr1", **extra):
        request = {"command": command, "jobId": job, "channelNameA": "a", "channelNameB": "",
                   "playFile": "", "recordingFile": ""}
        request.update(extra)
        self.e.send_json(request)

    def statuses(self, count):
        got = self.e.collect(5.0, count=count)
        self.assertEqual(len(got), count, got)
        return [(s["status"], s["errorText"]) for s in got]

    def test_play_queue_then_silence(self):
        first = bytes((i * 7 + 1) % 256 for i in range(250))
        second = bytes((i * 11 + 3) % 256 for i in range(90))
        third = bytes((i * 13 + 5) % 256 for i in range(200))
        for name, data in (("one.al", first), ("two.al", second), ("three.al", third)):
            with open(self.path(name), "wb") as f:
                f.write(data)
        self.open("a")
        # A file queued before "play" is played ahead of the play command's own file.
        self.ivr("addToPlayQueue", playFile=self.path("one.al"))
        self.assertEqual(self.statuses(1), [("100 IDLE", "")])
        self.ivr("play", playFile=self.path("two.al"), recordingFile=self.path("rec.wav"))
        self.assertEqual(self.statuses(3), [("201 NEXT PLAY QUEUE ITEM", ""), ("200 END OF PLAY QUEUE", ""),
                                            ("101 OPERATING", "")])
        # A file queued while playing follows at the next refill.
        self.ivr("addToPlayQueue", playFile=self.path("three.al"))
        self.assertEqual(self.statuses(1), [("100 IDLE", "")])
        end = self.e.collect(5.0, count=1)
        self.assertEqual(end[0]["status"], "200 END OF PLAY QUEUE")
        # It was queued behind up to two seconds of silence: let the channel send it.
        time.sleep(3.0)
        self.ivr("userAbort")
        self.assertEqual(self.statuses(1), [("105 END OF OPERATION", "")])
        self.close("a")

        tx = read_bytes(self.path("a.tx"))
        start = tx.find(first + second)
        self.assertGreaterEqual(start, 0)
        # The blocks are whole: the rest of the one in which the queue ran out is silence.
        self.assertEqual(start % 160, 0)
        after = start + len(first) + len(second)
        later = tx.find(third, after)
        self.assertGreater(later, after)
        self.assertEqual(set(tx[after:later]), {SILENCE})
        self.assertEqual((later - start) % 160, 0)
        self.assertEqual(set(tx[later + len(third):]), {SILENCE})
        # The recording file holds an A-law header and no audio.
        header = read_bytes(self.path("rec.wav"))
        self.assertEqual(header[:4], b"RIFF")
        self.assertEqual(header[20:22], b"\x06\x00")

    def test_received_audio_does_not_end_the_job(self):
        with open(self.path("a.rx"), "wb") as f:
            f.write(bytes([0x55]) * 8000)
        with open(self.path("one.al"), "wb") as f:
            f.write(bytes(160))
        self.open("a")
        self.ivr("play", playFile=self.path("one.al"))
        self.statuses(2)
        time.sleep(1.5)
        self.ivr("userAbort")
        self.assertEqual(self.statuses(1), [("105 END OF OPERATION", "")])

    def test_errors(self):
        self.open("a")
        with open(self.path("one.al"), "wb") as f:
            f.write(bytes(10))
        cases = [
            ("undecodable", None, [("100 IDLE", "402 Command parsing error")]),
            ("no channel", dict(command="play", jobId="e2", channelNameA="nope", playFile=self.path("one.al")),
             [("100 IDLE", "400 Cannot create channel"), ("100 IDLE", "could not start play-back")]),
            ("no channel B", dict(command="play", jobId="e3", channelNameB="nope", playFile=self.path("one.al")),
             [("100 IDLE", "400 Cannot create channel"), ("100 IDLE", "could not start play-back")]),
            ("no play file", dict(command="play", jobId="e4", playFile=self.path("missing")),
             [("100 IDLE", "could not start play-back")]),
            ("no file to add", dict(command="addToPlayQueue", jobId="e5", playFile=self.path("missing")),
             [("100 IDLE", "Could not add file")]),
            ("abort while idle", dict(command="userAbort", jobId="e6"), [("100 IDLE", "")]),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                if request is None:
                    self.e.send_json({"command": "play", "jobId": "e1", "channelNameA": "a"})
                else:
                    self.ivr(**request)
                self.assertEqual(self.statuses(len(expected)), expected)
        # None of the jobs above took channel "a", so a job can still play on it.
        self.ivr("play", job="e7", playFile=self.path("one.al"))
        self.assertEqual(self.statuses(2)[-1], ("101 OPERATING", ""))


class Connect(FileChannels):
    def connect(self, command, job, a="a", b="b"):
        self.e.send_json({"command": command, "jobId": job, "channelNameA": a, "channelNameB": b})

    def test_binds_holds_and_releases(self):
        for name, byte in (("a", 0x11), ("b", 0x22)):
            with open(self.path(name + ".rx"), "wb") as f:
                f.write(bytes([byte]) * 8000)
        self.open("a", "b")
        self.connect("connect", "c1")
        self.assertEqual(self.e.collect(0.5), [])  # a connect that binds says nothing
        # While connected no other job takes either channel.
        self.connect("connect", "c2", a="b", b="a")
        refused = self.e.read_json()
        self.assertEqual((refused["status"], refused["errorText"]), ("idle", "400 Cannot create channel"))
        self.e.send_json({"command": "play", "jobId": "i1", "channelNameA": "a", "channelNameB": "",
                          "playFile": self.path("a.rx"), "recordingFile": ""})
        self.assertEqual([s["errorText"] for s in self.e.collect(2.0, count=2)],
                         ["400 Cannot create channel", "could not start play-back"])
        time.sleep(1.2)
        self.connect("connectUserAbort", "c1")
        done = self.e.read_json()
        self.assertEqual((done["status"], done["errorText"], done["jobId"]), ("idle", "", "c1"))
        self.assertGreaterEqual(done["duration"], 1)
        for name in ("a", "b"):
            self.close(name)
            # Nothing was moved: the channel sent only idle silence.
            self.assertEqual(set(read_bytes(self.path(name + ".tx"))), {SILENCE})
        # A channel serves one job in its life; the names, opened again, take a new one.
        self.open("a", "b")
        self.connect("connect", "c3")
        self.assertEqual(self.e.collect(0.5), [])
        self.connect("connectUserAbort", "c3")
        self.assertEqual(self.e.read_json()["status"], "idle")

    def test_errors(self):
        self.open("a")
        cases = [
            ({"command": "connect", "jobId": "x1", "channelNameA": "a"}, "402 Command parsing error"),
            ({"command": "connect", "jobId": "x2", "channelNameA": "a", "channelNameB": ""},
             "400 Cannot create channel"),
            ({"command": "connect", "jobId": "x3", "channelNameA": "a", "channelNameB": "nope"},
             "400 Cannot create channel"),
        ]
        for request, error in cases:
            with self.subTest(request=request):
                self.e.send_json(request)
                answer = self.e.read_json()
                self.assertEqual((answer["status"], answer["errorText"]), ("idle", error))
        # An abort before any connect changes nothing and says nothing.
        self.connect("connectUserAbort", "x4")
        self.assertEqual(self.e.collect(0.3), [])


if __name__ == "__main__":
    unittest.main()

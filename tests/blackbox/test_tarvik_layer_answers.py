"""What each of the six layers (T.30, VOICE, SMS, IVR, SIPREC, connect) answers to a request it
cannot decode, and to a job on a channel it cannot have: one that another layer's job holds, or
one whose job has ended. Each answer is the layer's own status line and names what the request
named (its "jobId", channel names and "cmdId"), so the controller can tell which job it concerns;
a refused job leaves the channel to the job that holds it."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import TARVIK, Engine, WorkdirTestCase, open_channel  # noqa: E402


class Layer:
    """One layer: how its starting request looks, a member that makes it undecodable, its answers
    and the members of its status that name the request."""

    def __init__(self, name, start, bad, parse_answer, refusal, names):
        self.name = name
        self.start = start  # (job, channel, workdir) -> request
        self.bad = bad  # a member of the wrong type
        self.parse_answer = parse_answer  # (status, errorText)
        self.refusal = refusal  # [(status, errorText), ...] on a channel it cannot have
        self.names = names  # status members that repeat the request's


def fax(job, channel, workdir):
    return {"command": "faxReceive", "jobId": job, "channelName": channel, "imagePath": workdir,
            "maxCompression": "T.6-MMR"}


def voice(job, channel, _):
    return {"command": "voiceStream", "jobId": job, "channelName": channel}


def sms(job, channel, _):
    return {"command": "smsReceive", "jobId": job, "channelName": channel}


def ivr(job, channel, workdir):
    return {"command": "play", "jobId": job, "channelNameA": channel, "channelNameB": "",
            "playFile": os.path.join(workdir, "play.al"), "recordingFile": ""}


def siprec(job, channel, _):
    return {"command": "selectChannels", "jobId": job, "inboundChannelName": channel, "outboundChannelName": "",
            "recordingFile": "", "audioSink": ""}


def connect(job, channel, _):
    # Channel B is free: only channel A stands in the way.
    return {"command": "connect", "jobId": job, "channelNameA": channel, "channelNameB": "spare"}


CANNOT = "400 Cannot create channel"
LAYERS = [
    Layer("T.30", fax, {"bps": "14400"}, ("100 IDLE", "409 Command parsing error"), [("100 IDLE", CANNOT)],
          ("jobId", "channelName", "cmdId")),
    Layer("VOICE", voice, {"debugSession": "3"}, ("604 VOICE INTERNAL ERROR", "409 Command parsing error"),
          [("604 VOICE INTERNAL ERROR", CANNOT)], ("jobId", "channelName", "cmdId")),
    Layer("SMS", sms, {"flashSms": "1"}, ("100 IDLE", "409 Command parsing error"), [("100 IDLE", CANNOT)],
          ("jobId", "channelName", "cmdId")),
    Layer("IVR", ivr, {"debugIvr": "3"}, ("100 IDLE", "402 Command parsing error"),
          [("100 IDLE", CANNOT), ("100 IDLE", "could not start play-back")],
          ("jobId", "channelNameA", "channelNameB", "cmdId")),
    Layer("SIPREC", siprec, {"debugSipRec": "3"}, ("100 IDLE", "402 Command parsing error"), [("100 IDLE", CANNOT)],
          ("jobId", "inboundChannelName", "outboundChannelName", "cmdId")),
    # connect's status has no "cmdId".
    Layer("connect", connect, {"debugConnect": "3"}, ("idle", "402 Command parsing error"), [("idle", CANNOT)],
          ("jobId", "channelNameA", "channelNameB")),
]


class LayerAnswers(WorkdirTestCase):
    def setUp(self):
        super().setUp()
        with open(self.path("play.al"), "wb") as f:
            f.write(bytes(160))
        self.e = Engine(binary=TARVIK, cwd=self.dir)
        self.assertIn("100 idle", self.e.read_line(10.0) or "")

    def tearDown(self):
        self.e.stop()
        super().tearDown()

    def answers(self, request, count):
        self.e.send_json(request)
        return self.e.collect(5.0, lambda o: o.get("jobId") == request["jobId"], count=count)

    def check(self, layer, request, expected):
        lines = self.answers(request, len(expected))
        self.assertEqual([(o.get("status"), o.get("errorText")) for o in lines], expected)
        for line in lines:
            self.assertEqual({k: line.get(k) for k in layer.names}, {k: request[k] for k in layer.names})

    def test_answers(self):
        for name in ("fax-held", "voice-held", "ended", "spare"):
            self.e.request(open_channel(name), "101")
        # The holders: a fax job, a VOICE job, and a VOICE job that ended and left its channel.
        self.assertEqual(self.answers(fax("holder-fax", "fax-held", self.dir), 1)[0]["status"], "300 TX CED")
        self.assertEqual(self.answers(voice("holder-voice", "voice-held", None), 1)[0]["status"], "605 STREAM start")
        self.assertEqual(self.answers(voice("ender", "ended", None), 1)[0]["status"], "605 STREAM start")
        self.assertEqual(self.answers({"command": "voiceUserAbort", "jobId": "ender", "channelName": "ended"},
                                      1)[0]["status"], "606 STREAM stop")

        for layer in LAYERS:
            held = "voice-held" if layer.name == "T.30" else "fax-held"
            # The same member with a number its int32_t cannot hold: cut to 32 bits it would be 3.
            wide = {key: 2 ** 32 + 3 for key in layer.bad}
            cases = [
                ("undecodable", dict(layer.start(f"{layer.name}-bad", "spare", self.dir), **layer.bad),
                 [layer.parse_answer]),
                ("number beyond 32 bits", dict(layer.start(f"{layer.name}-wide", "spare", self.dir), **wide),
                 [layer.parse_answer]),
                ("held by another layer", layer.start(f"{layer.name}-held", held, self.dir), layer.refusal),
                ("ended", layer.start(f"{layer.name}-ended", "ended", self.dir), layer.refusal),
            ]
            for case, request, expected in cases:
                with self.subTest(layer=layer.name, case=case):
                    self.check(layer, dict(request, cmdId=f"{layer.name}-{case}"), expected)

        # The holders kept their channels: each ends by its own abort, without an error.
        aborts = [(dict(fax("holder-fax", "fax-held", self.dir), command="faxUserAbort"), ("100 IDLE", "")),
                  (dict(voice("holder-voice", "voice-held", None), command="voiceUserAbort"), ("606 STREAM stop", ""))]
        for request, expected in aborts:
            self.e.send_json(request)
            lines = self.e.collect(5.0, lambda o, r=request, s=expected[0]: o.get("jobId") == r["jobId"]
                                   and o["status"] == s, count=1)
            self.assertEqual([(o["status"], o["errorText"]) for o in lines], [expected])
        self.e.send_json({"command": "exit", "exitCode": 0})
        self.assertEqual(self.e.wait(10.0), 0)

    def test_undecodable_request_of_a_running_job(self):
        """The answer names the request that failed, not the one that started the job: a request
        without "cmdId" is answered without the starting request's."""
        self.e.request(open_channel("spare"), "101")
        for layer in LAYERS:
            with self.subTest(layer=layer.name):
                channel, job = f"run-{layer.name}", f"{layer.name}-run"
                self.e.request(open_channel(channel), "101")
                self.e.send_json(dict(layer.start(job, channel, self.dir), cmdId="start"))
                request = dict(layer.start(job, channel, self.dir), **layer.bad)
                self.e.send_json(request)
                lines = self.e.collect(5.0, lambda o, j=job, t=layer.parse_answer[1]: o.get("jobId") == j
                                       and o.get("errorText") == t, count=1)
                self.assertEqual(len(lines), 1)
                self.assertEqual(lines[0]["status"], layer.parse_answer[0])
                self.assertEqual({k: lines[0].get(k, "") for k in layer.names},
                                 {k: request.get(k, "") for k in layer.names})


if __name__ == "__main__":
    unittest.main()

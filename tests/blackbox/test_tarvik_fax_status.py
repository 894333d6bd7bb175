"""The T.30 layer's commands and statuses through the control protocol of Tarvik: every failure
a command can meet before the line is used (unknown channel, parse errors, an empty image
folder, the certificate decision), the abort, and the first statuses of a receive job on a
loop channel. Each case names the request and the status lines it must produce, in order."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import WorkdirTestCase, open_channel  # noqa: E402

STATUS_KEYS = {"status", "errorText", "channelName", "startTime", "duration", "jobId", "ecm", "bft",
               "fineResolution", "compression", "speed", "pagesCompleted", "remoteCsid", "ecmTotalBlocks",
               "ecmErrorBlocks", "ecmRetransmissions", "nonEcmLineErrorPercentage", "v21TimeoutCount",
               "processId"}
START_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")


def fax(command, job, channel="fax1", **extra):
    obj = {"command": command, "jobId": job, "channelName": channel, "imagePath": "/tmp",
           "maxCompression": "T.6-MMR"}
    obj.update(extra)
    return obj


def without(obj, key):
    return {k: v for k, v in obj.items() if k != key}


# name, request, expected (status, errorText) lines, whether the job started (start time set)
CASES = [
    ("unknown channel", fax("faxReceive", "j1", channel="nosuch"),
     [("100 IDLE", "400 Cannot create channel")], False),
    ("send on unknown channel", fax("faxSend", "j2", channel="nosuch", bffFile="a.bff"),
     [("100 IDLE", "400 Cannot create channel")], False),
    ("no maxCompression", without(fax("faxReceive", "j3"), "maxCompression"),
     [("100 IDLE", "409 Command parsing error")], False),
    ("no imagePath", without(fax("faxReceive", "j4"), "imagePath"),
     [("100 IDLE", "409 Command parsing error")], False),
    ("unknown key", fax("faxReceive", "j5", colour=1),
     [("100 IDLE", "409 Command parsing error")], False),
    ("boolean as true", fax("faxReceive", "j6", ecm=True),
     [("100 IDLE", "409 Command parsing error")], False),
    ("integer as text", fax("faxReceive", "j6b", bps="14400"),
     [("100 IDLE", "409 Command parsing error")], False),
    ("integer with a fraction", fax("faxReceive", "j6c", bps=14400.5),
     [("100 IDLE", "409 Command parsing error")], False),
    ("integer whose double has no fraction", fax("faxReceive", "j6g", bps=14400.000000000002),
     [("100 IDLE", "409 Command parsing error")], False),
    ("boolean beyond 32 bits", fax("faxReceive", "j6h", ecm=2 ** 32),
     [("100 IDLE", "409 Command parsing error")], False),
    ("boolean of any other integer", fax("faxReceive", "j6i", ecm=5, enableBft=-1, bps=1.44e4),
     [("300 TX CED", ""), ("302 TX V21 PREAMBLE", "")], True),
    # The T.38 speed-up is 100000 per voice channel in 32 bits: 21474 channels is the most.
    ("speed-up beyond 32 bits", fax("faxReceive", "j6d", highspeedVoiceChannels=30000, tcfVoiceChannels=2000000),
     [("100 IDLE", "409 Command parsing error")], False),
    ("speed-up one channel past its limit", fax("faxReceive", "j6e", highspeedVoiceChannels=21475),
     [("100 IDLE", "409 Command parsing error")], False),
    ("speed-up at its limit", fax("faxReceive", "j6f", highspeedVoiceChannels=21474, tcfVoiceChannels=21474),
     [("300 TX CED", ""), ("302 TX V21 PREAMBLE", "")], True),
    ("unknown compression word is no error", fax("faxUserAbort", "j7", maxCompression="JBIG"),
     [("100 IDLE", "")], False),
    ("text too long", fax("faxReceive", "j8", csid="x" * 21),
     [("100 IDLE", "409 Command parsing error")], False),
    ("empty imagePath", fax("faxReceive", "j9", imagePath=""),
     [("100 IDLE", "409 Command parsing error")], False),
    ("crypto mode 1 without certificate", fax("faxReceive", "j10", securityMode=1),
     [("100 IDLE", "413 Crypto parameter error"), ("105 OPERATION FINISHED", "")], True),
    ("crypto mode 2 without root CA", fax("faxReceive", "j11", securityMode=2, localCertificate="C",
                                          localPrivateRsaKey=""),
     [("100 IDLE", "413 Crypto parameter error"), ("105 OPERATION FINISHED", "")], True),
    ("crypto mode 4 exchanges nothing", fax("faxReceive", "j12", securityMode=4),
     [("300 TX CED", ""), ("302 TX V21 PREAMBLE", "")], True),
    ("crypto mode 0 without certificate", fax("faxReceive", "j13", securityMode=0, cmdId="c13"),
     [("300 TX CED", ""), ("302 TX V21 PREAMBLE", "")], True),
]


class FaxStatusTest(WorkdirTestCase):
    def check_line(self, line, job, channel, status, error, started, cmd_id=None):
        self.assertEqual((line["status"], line["errorText"]), (status, error))
        self.assertEqual(line["jobId"], job)
        self.assertEqual(line["channelName"], channel)
        keys = set(STATUS_KEYS)
        if cmd_id:
            keys.add("cmdId")
            self.assertEqual(line["cmdId"], cmd_id)
        self.assertEqual(set(line) - {"bffFile"}, keys)
        if started:
            self.assertRegex(line["startTime"], START_TIME)
            self.assertGreaterEqual(line["duration"], 0)
        else:
            self.assertEqual(line["startTime"], "")
            self.assertEqual(line["duration"], 0)

    def test_status_table(self):
        e = self.idle_engine()
        try:
            for i, (name, request, expected, started) in enumerate(CASES):
                with self.subTest(name):
                    # A channel serves one job in its life.
                    if request["channelName"] == "fax1":
                        request = dict(request, channelName=f"fax{i}")
                        e.request(open_channel(request["channelName"]), "101")
                    e.send_json(request)
                    lines = e.collect(8.0, lambda o: o.get("jobId") == request["jobId"], count=len(expected))
                    self.assertEqual([(o["status"], o["errorText"]) for o in lines], expected)
                    for line, (status, error) in zip(lines, expected):
                        self.check_line(line, request["jobId"], request["channelName"], status, error, started,
                                        request.get("cmdId"))
                    # Running receive jobs end by abort: one "100 IDLE" without error, no DCN.
                    if expected[-1][0] == "302 TX V21 PREAMBLE":
                        e.send_json(fax("faxUserAbort", request["jobId"], channel=request["channelName"]))
                        [line] = e.collect(5.0, lambda o: o.get("jobId") == request["jobId"], count=1)
                        self.check_line(line, request["jobId"], request["channelName"], "100 IDLE", "", True)
            e.send_json({"command": "exit", "exitCode": 0})
            self.assertEqual(e.wait(10.0), 0)
        finally:
            e.stop()

    def test_jobs_on_one_channel_and_aborts(self):
        """A channel serves one job: a second job on it is refused as "400 Cannot create channel"
        and leaves the first running. A running send job (still calling, no status yet) and a
        running receive job both end on "faxUserAbort" with one "100 IDLE" without error, their
        start time set; the abort's own "cmdId" is the one reported."""
        e = self.idle_engine()
        try:
            for name, command in (("send", "faxSend"), ("receive", "faxReceive")):
                with self.subTest(name):
                    channel, job, other = f"ch-{name}", f"{name}1", f"{name}2"
                    e.request(open_channel(channel), "101")
                    e.send_json(fax(command, job, channel=channel, bffFile="page.bff", cmdId="c1"))
                    e.send_json(fax("faxReceive", other, channel=channel))
                    [line] = e.collect(5.0, lambda o: o.get("jobId") == other, count=1)
                    self.check_line(line, other, channel, "100 IDLE", "400 Cannot create channel", False)
                    e.send_json(fax("faxUserAbort", job, channel=channel, cmdId="c2"))
                    lines = e.collect(8.0, lambda o: o.get("jobId") == job and o["status"] == "100 IDLE", count=1)
                    self.assertEqual(len(lines), 1)
                    self.check_line(lines[0], job, channel, "100 IDLE", "", True, "c2")
                    # The abort freed the job: nothing more comes from it.
                    self.assertEqual(e.collect(1.0, lambda o: o.get("jobId") == job), [])
            e.send_json({"command": "exit", "exitCode": 0})
            self.assertEqual(e.wait(10.0), 0)
        finally:
            e.stop()

    def test_refused_command_then_next(self):
        """A refused command of a job that never started ends it (it has no name by which a
        later request could find it): the next command of that jobId is a new job. A refused
        command of a running job keeps it; the next command ends it without a status."""
        e = self.idle_engine()
        try:
            e.request(open_channel("r1"), "101")
            e.send_json(fax("faxReceive", "k0", channel="r1"))
            self.assertEqual(len(e.collect(5.0, lambda o: o.get("jobId") == "k0", count=1)), 1)
            e.send_json(fax("faxReceive", "k0", channel="r1", colour=1))
            [line] = e.collect(5.0, lambda o: o.get("jobId") == "k0" and o["errorText"], count=1)
            self.assertEqual((line["status"], line["errorText"]), ("100 IDLE", "409 Command parsing error"))
            e.send_json(fax("faxReceive", "k0", channel="r1"))
            self.assertEqual(e.collect(1.0, lambda o: o.get("jobId") == "k0" and o["status"] != "302 TX V21 PREAMBLE"), [])
            e.send_json(without(fax("faxReceive", "k1"), "maxCompression"))
            [line] = e.collect(5.0, lambda o: o.get("jobId") == "k1", count=1)
            self.assertEqual(line["errorText"], "409 Command parsing error")
            e.send_json(fax("faxReceive", "k1", channel="nosuch"))
            [line] = e.collect(5.0, lambda o: o.get("jobId") == "k1", count=1)
            self.assertEqual(line["errorText"], "400 Cannot create channel")
            # The poll forms start nothing and answer nothing.
            e.send_json(fax("faxSendPoll", "k2"))
            e.send_json(fax("faxReceivePoll", "k2"))
            self.assertEqual(e.collect(1.0, lambda o: o.get("jobId") == "k2"), [])
            e.send_json({"command": "exit", "exitCode": 0})
            self.assertEqual(e.wait(10.0), 0)
        finally:
            e.stop()


if __name__ == "__main__":
    unittest.main()

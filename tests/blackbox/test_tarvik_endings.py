"""Every way a layer instance ends, seen through the test layer of Tarvik-testlayer: after its
end no event reaches the instance any more, and nothing of it is left behind."""

import os
import re
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import WorkdirTestCase as Workdir, close_channel, open_channel  # noqa: E402

ALL_FREED = "MyMalloc: all memory has been freed."


def job_event(job):
    return lambda o: o.get("status") == "testEvent" and o.get("jobId") == job


def is_marker(status, **members):
    return lambda o: o.get("status") == status and all(o.get(k) == v for k, v in members.items())


class Endings(Workdir):
    """One row per way an instance ends. Each instance is bound to a channel that ticks every
    millisecond, with received blocks reported and a session timer pending, so anything that
    still reached it would show as a "testEvent" (or, under the sanitizers, as a use after free)."""

    # name, requests that end the instance (None: the engine's input is closed), the line that marks
    # the end, whether the instance receives blocks (every event returns "eventResult"), and what
    # follows: "close" the channel and SIGINT, "sigint" alone, or the process "exits" by itself
    ROWS = [
        ("testFinish", [{"command": "testFinish", "jobId": "j"}], is_marker("testFinished", jobId="j"), True,
         "close"),
        ("eventResult 2 on a pull",
         [{"command": "testQueue", "jobId": "j", "mode": 33, "data": "11" * 8, "eventResult": 2}],
         lambda o: job_event("j")(o) and o["event"] == 101, False, "close"),
        ("eventResult 2 on a timer", [{"command": "testTimer", "jobId": "j", "timerId": 1, "ms": 20, "eventResult": 2}],
         lambda o: job_event("j")(o) and o["event"] == 301, False, "close"),
        ("testEnd", [{"command": "testEnd", "jobId": "j", "channelName": "ch"}], is_marker("testEnded", result=0),
         True, "close"),
        ("channelClose while bound", [close_channel("ch")], is_marker("102 channelClosed", channelName="ch"), True,
         "sigint"),
        ("exit", [{"command": "exit"}], is_marker("102 channelClosed", channelName="ch"), True, "exits"),
        ("end of input", None, is_marker("102 channelClosed", channelName="ch"), True, "exits"),
    ]

    def bind(self, e, job, channel, receive):
        e.request(open_channel(channel, msPerPkt=1), "101 channelOpened")
        bound = e.request({"command": "testBind", "jobId": job, "channelName": channel}, "testBound")
        self.assertEqual(bound["result"], 0)
        if receive:
            e.request({"command": "testRxMode", "jobId": job, "mode": 33}, "testRxMode")
        e.request({"command": "testTimer", "jobId": job, "timerId": 2, "ms": 300}, "testTimer")

    def test_no_event_after_the_end(self):
        for name, requests, marker, receive, then in self.ROWS:
            with self.subTest(name), self.idle_engine() as e:
                self.bind(e, "j", "ch", receive)
                if requests is None:
                    e.close_input()
                else:
                    for r in requests:
                        e.send_json(r)
                self.assertEqual(len(e.collect(10.0, marker, count=1)), 1)
                # Timer 2 was due within this time, the tick every millisecond.
                self.assertEqual(e.collect(0.5, job_event("j")), [])
                if then == "exits":
                    self.assertEqual(e.wait(), 255)
                    self.assertNotIn("AddressSanitizer", e.stderr())
                    continue
                if then == "close":
                    e.request(close_channel("ch"), "102")
                e.proc.send_signal(signal.SIGINT)
                self.assertEqual(e.wait(), 0)
                self.assertIn(ALL_FREED, e.stderr())
                if then == "close":
                    # An ended channel ticks no more: a channel still ticking through the half
                    # second of quiet above would count about one tick per millisecond of it.
                    ticks = int(re.search(r"channel open for \d+us, (\d+) ticks processed", e.stderr()).group(1))
                    self.assertLess(ticks, 250)

    def test_sigint_with_bound_instances(self):
        # SIGINT frees the instances but leaves their channels open (they are reported as never
        # freed); the loop still runs a last pass over due ticks after that. With eight channels
        # ticking every millisecond, one is due in most runs: an instance freed but still bound
        # would be called there, which the sanitizers report.
        with self.idle_engine() as e:
            for i in range(8):
                self.bind(e, f"j{i}", f"ch{i}", True)
            self.assertTrue(e.collect(5.0, job_event("j7"), count=5))
            e.proc.send_signal(signal.SIGINT)
            self.assertEqual(e.wait(), 0)
            err = e.stderr()
            self.assertNotIn("AddressSanitizer", err)
            self.assertIn("MyMalloc: unfreed memory", err)  # the channels
            self.assertNotIn("testAlloc", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)

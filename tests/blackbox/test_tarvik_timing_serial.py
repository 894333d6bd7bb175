"""Tick timing of loop channels over ten seconds. Runs alone (CTest RUN_SERIAL): the timing
quality it checks is what the machine gives a channel, and other tests would take it away."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import WorkdirTestCase, open_channel  # noqa: E402


class LoopChannelTiming(WorkdirTestCase):
    def test_ten_seconds_of_idle_audio(self):
        with self.engine() as e:
            e.read_line()
            a = e.request(open_channel("alaw", cmdId="1"), "101")
            opened = {"alaw": time.monotonic()}
            self.assertEqual((a["localIp"], a["localPort"], a["cmdId"]), ("IN IP4 127.0.0.1", 2222, "1"))
            e.request(open_channel("ulaw", g711PreferAlaw=0), "101")
            opened["ulaw"] = time.monotonic()
            for name in ("alaw", "ulaw"):  # each open for ten seconds
                time.sleep(max(0.0, opened[name] + 10 - time.monotonic()))
                e.request({"command": "channelClose", "channelName": name, "timing": "master"}, "102")
            e.send('{"command":"exit"}')
            e.wait()
            stats = re.findall(r"g\.711-loop channel open for (\d+)us, (\d+) ticks processed.* / (\w+) timing",
                               e.stderr())
            self.assertEqual(len(stats), 2, e.stderr())
            for _, _, quality in stats:
                self.assertEqual(quality, "good")
        for (name, octet), (open_us, ticks, _) in zip((("alaw", 0xD5), ("ulaw", 0xFF)), stats):
            with open(self.path(name + ".tx"), "rb") as f:
                data = f.read()
            # The driver is ticked once at open, outside the clock and its count; every tick writes 160.
            self.assertEqual(len(data), (int(ticks) + 1) * 160, name)
            # One tick per 20 ms of the time the engine itself measured the channel open (about ten
            # seconds; the requests' round trips shift that window, not the clock), from the clock's
            # first tick to its last: the last of `ticks` is due (ticks - 1) * 20 ms after the first.
            # No tick runs before it is due, and none more than 40 ms late.
            self.assertLess(abs(int(open_us) - 10_000_000), 500_000, name)
            last_late_us = int(open_us) - (int(ticks) - 1) * 20_000
            self.assertGreaterEqual(last_late_us, 0, name)
            self.assertLessEqual(last_late_us, 40_000, name)
            self.assertEqual(set(data), {octet}, name)


if __name__ == "__main__":
    unittest.main(verbosity=2)

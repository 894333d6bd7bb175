"""The packet rate of an RTP channel as its remote side sees it, over ten seconds. Runs alone
(CTest RUN_SERIAL): the pacing it checks is what the machine gives a channel, and other tests
would take it away."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import WorkdirTestCase, close_channel, rtp_channel  # noqa: E402
from test_tarvik_rtp import Peer  # noqa: E402

SECONDS = 10


class RtpPacketRate(WorkdirTestCase):
    def test_fifty_packets_a_second(self):
        with self.engine() as e, Peer() as peer:
            e.read_line()
            e.request(rtp_channel("rate", peer.sdp()), "101")
            first = peer.receive(5.0)
            self.assertIsNotNone(first)
            count, end = 0, first[2] + SECONDS
            while True:
                got = peer.receive(max(end - time.monotonic(), 0.001))
                if got is None or got[2] > end:
                    break
                count += 1
            e.request(close_channel("rate"), "102")
        # 50 +- 1 packets per second.
        self.assertLessEqual(abs(count - 50 * SECONDS), SECONDS, count)


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""Channels over the control protocol: loop and file drivers, timing, re-open, and the data path
driven through the test layer of Tarvik-testlayer."""

import json
import os
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import WorkdirTestCase as Workdir, close_channel, open_channel  # noqa: E402


def is_event(obj):
    return obj.get("status") == "testEvent"


class LoopChannels(Workdir):
    def test_exit_closes_newest_first(self):
        with self.engine() as e:
            e.read_line()
            for name in ("c1", "c2", "c3"):
                e.request(open_channel(name, timing="slave"), "101")
            e.send('{"command":"exit","exitCode":5}')
            closed = [e.read_json() for _ in range(3)]
            self.assertEqual([c["status"] for c in closed], ["102 channelClosed"] * 3)
            self.assertEqual([c["channelName"] for c in closed], ["c3", "c2", "c1"])
            self.assertEqual(e.wait(), 5)

    def test_refusals(self):
        """Each refusal is answered with its code, and the log says why."""
        def udp(name, driver, low, high):
            return open_channel(name, driver=driver, localIp="IN IP4 127.0.0.1", localPortLow=low, localPortHigh=high)

        with self.engine() as e, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as busy:
            e.read_line()
            busy.bind(("127.0.0.1", 0))
            taken = busy.getsockname()[1]
            no_driver = open_channel("d")
            del no_driver["mediaDriver"]
            for name, request, code, why in [
                ("slash in the name", open_channel("a/b"), 405, 'channel name "a/b" cannot name a file'),
                ("dot", open_channel("."), 405, "cannot name a file"),
                ("dot dot", open_channel(".."), 405, "cannot name a file"),
                ("name not UTF-8", b'{"command":"channelOpen","channelName":"c\xc3","timing":"master",'
                 b'"mediaDriver":"g.711-loop"}', 403, "not UTF-8"),
                ("msPerPkt 0", open_channel("m0", msPerPkt=0), 403, "msPerPkt"),
                ("msPerPkt 40", open_channel("m40", msPerPkt=40), 403, "msPerPkt"),
                # Numbers are never cut to 32 bits: these would be 20 ms, ports 28100-28200 and
                # 2147483647, or 1 ms.
                ("msPerPkt 2^32 + 20", open_channel("mw", msPerPkt=2 ** 32 + 20), 403,
                 "value 4294967316 for INT is not within -2147483648 to 2147483647 for json parameter msPerPkt"),
                ("RTP ports beyond 2^32", udp("r", "g.711-rtp", 2 ** 32 + 28100, 2 ** 32 + 28200), 403,
                 "value 4294995396 for INT is not within -2147483648 to 2147483647 for json parameter localPortLow"),
                ("t38TimingHdlc below int", open_channel("tw", t38TimingHdlc=-2 ** 31 - 1), 403,
                 "value -2147483649 for INT is not within -2147483648 to 2147483647 for json parameter t38TimingHdlc"),
                ("msPerPkt 1.5", open_channel("mf", msPerPkt=1.5), 403,
                 "value for INT is not an integer for json parameter msPerPkt"),
                # Its double is 20 to the last bit; its text is no integer.
                ("msPerPkt 20.000000000000004", open_channel("mn", msPerPkt=20.000000000000004), 403,
                 "value for INT is not an integer for json parameter msPerPkt"),
                ("useRtcp 2^32", open_channel("ub", useRtcp=2 ** 32), 403,
                 "value 4294967296 for BOOL is not within -2147483648 to 2147483647 for json parameter useRtcp"),
                ("useRtcp 0.5", open_channel("uf", useRtcp=0.5), 403,
                 "value for BOOL is not an integer for json parameter useRtcp"),
                ("no mediaDriver", no_driver, 405, 'no media driver is named "RTP"'),
                ("unknown prefix", open_channel("u", driver="g.722-loop"), 405,
                 'no media driver is named "g.722-loop"'),
                ("no g.711 driver", open_channel("u", driver="g.711-"), 405, 'no G.711 driver is named "g.711-"'),
                ("RTP low at the top of int", udp("r", "g.711-rtp", 2147483647, 65535), 405,
                 "port range 2147483647-65535 is not within 1-65535"),
                ("RTP port 0", udp("r", "g.711-rtp", 0, 0), 405, "port range 0-0 is not within 1-65535"),
                ("RTP reversed", udp("r", "g.711-rtp", 40001, 40000), 405, "port range 40001-40000 is reversed"),
                ("RTP without a pair", udp("r", "g.711-rtp", 65535, 65535), 405,
                 "port range 65535-65535 holds no even port followed by another"),
                ("T.38 negative", udp("t", "t.38-udptl", -2147483648, -1), 405,
                 "port range -2147483648--1 is not within 1-65535"),
                ("T.38 port 0", udp("t", "t.38-udptl", 0, 0), 405, "port range 0-0 is not within 1-65535"),
                ("T.38 above 65535", udp("t", "t.38-udptl", 65535, 65536), 405, "is not within 1-65535"),
                ("T.38 reversed", udp("t", "t.38-udptl", 40001, 40000), 405, "port range 40001-40000 is reversed"),
                ("T.38 port in use", udp("t", "t.38-udptl", taken, taken), 405,
                 f"no port of {taken}-{taken} could be bound"),
            ]:
                with self.subTest(name):
                    logged = len(e.stderr())
                    answer = e.request(request)
                    self.assertEqual(answer["errorText"][:3], str(code), answer)
                    self.assertIn(why, e.stderr()[logged:])
            self.assertEqual(os.listdir(self.dir), [])
            # A 0/1 member takes any integer of 32 bits, 0 as 0 and others as 1; an integer
            # member takes one written with a fraction of zeros. The answer leaves out what
            # equals its default (A-law 1, 20 ms).
            for name, extra, alaw, ms in [
                ("a5", {"g711PreferAlaw": 5, "useRtcp": 7}, 1, 20),
                ("an", {"g711PreferAlaw": -1, "msPerPkt": 30.0}, 1, 30),
                ("a0", {"g711PreferAlaw": 0, "msPerPkt": 25.0}, 0, 25),
            ]:
                with self.subTest(name):
                    answer = e.request(open_channel(name, timing="slave", **extra), "101")
                    self.assertEqual((answer.get("g711PreferAlaw", 1), answer.get("msPerPkt", 20)), (alaw, ms),
                                     answer)
                    e.request(close_channel(name), "102")
            # A bound channel refuses a second layer instance.
            e.request(open_channel("b", timing="slave"), "101")
            self.assertEqual(e.request({"command": "testBind", "jobId": "j1", "channelName": "b"})["result"], 0)
            self.assertEqual(e.request({"command": "testBind", "jobId": "j2", "channelName": "b"})["result"], -1)

    def test_open_close_cycles_free_everything(self):
        with self.engine() as e:
            e.read_line()
            for i in range(1000):
                e.send_json(open_channel("cyc", timing="master"))
                e.send_json({"command": "channelClose", "channelName": "cyc", "timing": "master"})
            answers = [e.read_json(timeout=60) for _ in range(2000)]
            self.assertEqual(sum(a["status"] == "101 channelOpened" for a in answers), 1000)
            e.proc.send_signal(signal.SIGINT)
            self.assertEqual(e.wait(), 0)
            self.assertIn("MyMalloc: all memory has been freed.", e.stderr())


class TestLayer(Workdir):
    def bound(self, e, name="ch", **open_extra):
        e.read_line()
        e.request(open_channel(name, **open_extra), "101")
        self.assertEqual(e.request({"command": "testBind", "jobId": "j", "channelName": name})["result"], 0)

    def received(self, e, payload, seconds=10.0):
        """Waits until `payload` has come back as received data on the loop channel."""
        data = b""
        deadline = time.monotonic() + seconds
        while payload not in data and time.monotonic() < deadline:
            for ev in e.collect(deadline - time.monotonic(), lambda o: is_event(o) and o["event"] == 203, count=1):
                data += bytes.fromhex(ev["data"])
        return payload in data

    def test_raw_alaw_loops_back_and_reaches_the_file(self):
        with self.engine() as e:
            self.bound(e)
            e.request({"command": "testRxMode", "jobId": "j", "mode": 33}, "testRxMode")
            payload = bytes(range(0, 256, 3)) * 3  # not silence, easy to find
            e.send_json({"command": "testQueue", "jobId": "j", "mode": 33, "data": payload.hex()})
            events = e.collect(10.0, is_event, count=12)
            received = b"".join(bytes.fromhex(ev["data"]) for ev in events if ev["event"] == 203)
            self.assertIn(payload, received)
            for ev in events:
                if ev["event"] == 203:
                    self.assertEqual(ev["signal"], 19)  # raw A-law
            tx_events = [ev["event"] for ev in events if ev["event"] < 200]
            self.assertEqual(tx_events[:2], [101, 100])  # pull, then underrun
            e.request({"command": "channelClose", "channelName": "ch", "timing": "master"}, "102")
        with open(self.path("ch.tx"), "rb") as f:
            self.assertIn(payload, f.read())

    def test_queue_inside_pull_suppresses_underrun(self):
        with self.engine() as e:
            self.bound(e)
            e.request({"command": "testQueue", "jobId": "j", "mode": 33, "data": "11" * 10, "atPull": 1},
                      "testQueued")
            e.send_json({"command": "testQueue", "jobId": "j", "mode": 33, "data": "22" * 10})
            tx = [ev["event"] for ev in e.collect(10.0, lambda o: is_event(o) and o["event"] < 200, count=3)]
            self.assertEqual(tx[:3], [101, 101, 100])

    def test_timers(self):
        with self.engine() as e:
            self.bound(e, timing="slave")
            e.request({"command": "testTimer", "jobId": "j", "timerId": 3, "ms": 300}, "testTimer")
            e.request({"command": "testTimer", "jobId": "j", "timerId": 3, "ms": 100}, "testTimer")
            e.request({"command": "testTimer", "jobId": "j", "timerId": 4, "ms": 50}, "testTimer")
            events = [ev["event"] for ev in e.collect(10.0, is_event, count=2)]
            self.assertEqual(events, [304, 303])  # restarting timer 3 kept one
            self.assertEqual(e.collect(0.5, is_event), [])  # and nothing more
            self.assertEqual(e.request({"command": "testStopTimer", "jobId": "j", "timerId": 3})["result"], -1)

    def test_file_driver_blocks(self):
        with open(self.path("f.rx"), "wb") as f:
            f.write(bytes([0x11]) * 1000)
        with self.engine() as e:
            e.read_line()
            # In one write, so the engine takes all three before the first tick after the open: only
            # the block of the tick at open (the file's first 160 octets) goes by before the mode is set.
            e.send("\n".join(json.dumps(r) for r in (
                open_channel("f", driver="g.711-file"),
                {"command": "testBind", "jobId": "j", "channelName": "f"},
                {"command": "testRxMode", "jobId": "j", "mode": 33})))
            answers = [e.read_json() for _ in range(3)]
            self.assertTrue(answers[0]["status"].startswith("101"), answers)
            self.assertEqual(answers[1]["result"], 0, answers)
            self.assertTrue(answers[2]["status"].startswith("testRxMode"), answers)
            events = e.collect(20.0, lambda o: is_event(o) and o["event"] == 203, count=9)
        blocks = [bytes.fromhex(ev["data"]) for ev in events]
        self.assertEqual([len(b) for b in blocks], [160] * 5 + [40] + [160] * 3)
        self.assertEqual([set(b) for b in blocks], [{0x11}] * 6 + [{0xD5}] * 3)

    def test_reopen(self):
        old, new = bytes(range(0, 256, 3)) * 3, bytes(range(1, 256, 3)) * 3

        def reopen(**settings):
            return e.request({"command": "channelReOpen", "channelName": "ch", "mediaDriver": "g.711-loop",
                              "timing": "master", "localIp": "IN IP4 127.0.0.1", **settings}, "101")

        def block_lengths():
            return [ev["length"] for ev in e.collect(10.0, lambda o: is_event(o) and o["event"] == 203, count=6)]

        with self.engine() as e:
            self.bound(e)
            e.request({"command": "testRxMode", "jobId": "j", "mode": 33}, "testRxMode")
            e.send_json({"command": "testQueue", "jobId": "j", "mode": 33, "data": old.hex()})
            self.assertTrue(self.received(e, old))  # so it is in ch.tx as well
            # A port range without the driver's port reopens the driver; mode and binding stay.
            reopen(localPortLow=3000, localPortHigh=4000)
            self.assertEqual(set(block_lengths()[2:]), {160})
            e.send_json({"command": "testQueue", "jobId": "j", "mode": 33, "data": new.hex()})
            self.assertTrue(self.received(e, new))
            # The same transport keeps the driver and changes its packet size.
            self.assertEqual(reopen(msPerPkt=30)["msPerPkt"], 30)
            self.assertEqual(set(block_lengths()[2:]), {240})
            self.assertEqual(e.request({"command": "testBind", "jobId": "k", "channelName": "ch"})["result"], -1)
            e.request(close_channel("ch"), "102")
        # The reopened driver began a new ch.tx; the kept one went on writing it.
        with open(self.path("ch.tx"), "rb") as f:
            tx = f.read()
        self.assertNotIn(old, tx)
        self.assertIn(new, tx)

if __name__ == "__main__":
    unittest.main(verbosity=2)

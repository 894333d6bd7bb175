"""SRTP on RTP channels ("g.711-rtp" with a=crypto in both SDPs): the engine against an
independent peer built on libsrtp2 (tests/media/support/srtp_peer.cpp) for each suite, with and
without MKI, RTP and RTCP both ways; two engine channels with crossed crypto SDPs, re-keyed by
re-opens; keying failures answered with 405. Standard library only."""

import base64
import os
import re
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import (TARVIK_TESTLAYER, Kept, LineReader, WorkdirTestCase, close_channel,  # noqa: E402
                            free_port_pair, rtp_channel, stop_process)

BUILD_DIR = os.environ.get("BUILD_DIR", os.path.dirname(TARVIK_TESTLAYER))
SRTP_PEER = os.path.join(BUILD_DIR, "tests", "srtp_peer")

SUITES = {"AES_CM_128_HMAC_SHA1_80": 30, "AES_CM_128_HMAC_SHA1_32": 30, "AEAD_AES_128_GCM": 28}


def key(suite, seed):
    return base64.b64encode(bytes((seed * 29 + i * 11 + 3) & 0xFF for i in range(SUITES[suite]))).decode()


def udp_drops(port):
    """Datagrams the kernel dropped for the IPv4 UDP socket bound to port (/proc/net/udp)."""
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                return int(fields[-1])
    return 0


def crypto(suite, k, tag=1, mki=None):
    line = "a=crypto:%d %s inline:%s" % (tag, suite, k)
    if mki:
        line += "|2^20|%d:%d" % mki
    return line + "\r\n"


def sdp(port, extra="", profile="RTP/SAVP", rtcp=None):
    if rtcp is not None:
        extra += "a=rtcp:%d\r\n" % rtcp
    return ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=srtp\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio %d %s 8\r\n%s"
            % (port, profile, extra))


class SrtpPeer:
    """The libsrtp2 peer: commands on its standard input, reports on its standard output."""

    def __init__(self):
        self.proc = subprocess.Popen([SRTP_PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = LineReader(self.proc.stdout)
        self.reports = []  # "rtp ok ..." and friends, in arrival order
        self.kept = Kept("srtp_peer", ".srtp")
        first = self.lines.line(10.0)
        assert first and first.startswith("port "), first
        self.port = int(first.split()[1])

    def command(self, text):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()
        while True:
            answer = self.lines.line(10.0)
            assert answer is not None, "peer did not answer " + text
            if answer == "done":
                return
            assert not answer.startswith("error"), answer
            self.reports.append(answer)
            self.kept.add(answer)

    def wait(self, predicate, timeout=10.0):
        """Collects reports until predicate(reports) holds; its last value."""
        deadline = time.monotonic() + timeout
        while not predicate(self.reports):
            got = self.lines.line(max(deadline - time.monotonic(), 0))
            if got is None:
                break
            self.reports.append(got)
            self.kept.add(got)
        return predicate(self.reports)

    @staticmethod
    def heard(reports):
        """The payload octets of every RTP packet the peer could unprotect, in order."""
        return b"".join(bytes.fromhex(r.split()[5]) for r in reports if r.startswith("rtp ok"))

    def close(self):
        try:
            self.proc.stdin.write(b"quit\n")
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        stop_process(self.proc, 5, sig=None)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SrtpChannels(WorkdirTestCase):
    def heard_by(self, e, job, data, timeout=10.0):
        """Collects the test layer's received octets of `job` until `data` is among them."""
        heard = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and data not in heard:
            obj = e.read_json(1.0)
            if obj is not None and obj.get("status") == "testEvent" and obj.get("jobId") == job and obj["event"] == 203:
                heard += bytes.fromhex(obj["data"])
        return data in heard

    def bind(self, e, name, job):
        e.request({"command": "testBind", "jobId": job, "channelName": name}, "testBound")
        e.request({"command": "testRxMode", "jobId": job, "mode": 33}, "testRxMode")

    def test_engine_and_libsrtp_peer(self):
        cases = [("AES_CM_128_HMAC_SHA1_80", None), ("AES_CM_128_HMAC_SHA1_32", None),
                 ("AEAD_AES_128_GCM", None), ("AES_CM_128_HMAC_SHA1_80", (7, 4)), ("AEAD_AES_128_GCM", (7, 4))]
        for i, (suite, mki) in enumerate(cases):
            with self.subTest(suite=suite, mki=mki), self.idle_engine() as e, SrtpPeer() as peer:
                local, remote = key(suite, 2 * i + 1), key(suite, 2 * i + 2)
                mki_args = " %d %d" % mki if mki else ""
                peer.command("key rx %s %s%s" % (suite, local, mki_args))
                peer.command("key tx %s %s%s" % (suite, remote, mki_args))
                name, job = "s%d" % i, "j%d" % i
                # The peer has one socket: the engine's RTCP goes to it as well.
                a = e.request(rtp_channel(name, sdp(peer.port, crypto(suite, remote, mki=mki), rtcp=peer.port),
                                          sdp(4000, crypto(suite, local, mki=mki)), useRtcp=1), "10")
                self.assertEqual(a["status"], "101 channelOpened", a)
                self.bind(e, name, job)
                peer.command("dest %d" % a["localPort"])

                # Engine to peer: libsrtp unprotects every packet, the queued octets among them.
                data = bytes(range(1, 161)) * 2
                e.send_json({"command": "testQueue", "jobId": job, "mode": 33, "data": data.hex()})
                self.assertTrue(peer.wait(lambda r: data in SrtpPeer.heard(r)), peer.reports[-5:])
                self.assertFalse([r for r in peer.reports if "fail" in r])

                # Peer to engine: libsrtp's packets reach the test layer decrypted.
                pattern = bytes((x * 7) & 0xFF for x in range(160))
                peer.command("send 10 8 " + pattern.hex())
                self.assertTrue(self.heard_by(e, job, pattern * 2))

                # SRTCP both ways: the engine logs the peer's report, the peer unprotects the engine's.
                peer.command("rtcp")
                deadline = time.monotonic() + 10
                while "received RTCP SR from 127.0.0.1" not in e.stderr() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertIn("received RTCP SR from 127.0.0.1", e.stderr())
                self.assertTrue(peer.wait(lambda r: any(x.startswith("rtcp ok") for x in r), 20.0))
                self.assertFalse([r for r in peer.reports if "fail" in r])
                for k in (local, remote):
                    self.assertNotIn(k, e.stderr())

    def test_two_channels_rekeyed_by_reopen(self):
        suite = "AES_CM_128_HMAC_SHA1_80"
        ka, kb, kb2 = key(suite, 21), key(suite, 22), key(suite, 23)
        pa, pb = free_port_pair(), free_port_pair()
        with self.idle_engine() as e:
            def open_(name, own, own_key, other, other_key, command="channelOpen"):
                obj = rtp_channel(name, sdp(other, crypto(suite, other_key)), sdp(own, crypto(suite, own_key)),
                                  low=own, high=own + 1)
                obj["command"] = command
                answer = e.request(obj, "10")
                self.assertEqual(answer["status"], "101 channelOpened", answer)

            open_("a", pa, ka, pb, kb)
            open_("b", pb, kb, pa, ka)
            self.bind(e, "a", "ja")
            self.bind(e, "b", "jb")

            def b_to_a(seed):
                data = bytes((seed + x) & 0xFF for x in range(320))
                e.send_json({"command": "testQueue", "jobId": "jb", "mode": 33, "data": data.hex()})
                return self.heard_by(e, "ja", data)

            self.assertTrue(b_to_a(1))
            data = bytes(range(50, 210)) * 2
            e.send_json({"command": "testQueue", "jobId": "ja", "mode": 33, "data": data.hex()})
            self.assertTrue(self.heard_by(e, "jb", data))

            # a expects b's new key, b still sends with the old one: the old receive keys serve.
            open_("a", pa, ka, pb, kb2, "channelReOpen")
            self.assertIn("setting current keys as old keys", e.stderr())
            self.assertTrue(b_to_a(2))
            # b moves to the new key: a decrypts with its current keys from then on.
            open_("b", pb, kb2, pa, ka, "channelReOpen")
            self.assertTrue(b_to_a(3))
            self.assertTrue(b_to_a(4))
            for k in (ka, kb, kb2):
                self.assertNotIn(k, e.stderr())

    def test_a_flood_of_forged_packets_is_counted_not_logged(self):
        # Every packet that failed its check was logged: 50k a second made 3 MB of log a second.
        suite = "AES_CM_128_HMAC_SHA1_80"
        rate, seconds = 50000, 5
        with self.idle_engine() as e, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            own = sdp(4000, crypto(suite, key(suite, 41)))
            a = e.request(rtp_channel("flood", sdp(s.getsockname()[1], crypto(suite, key(suite, 42))), own), "10")
            self.assertEqual(a["status"], "101 channelOpened", a)
            before = e.stderr()
            target = ("127.0.0.1", a["localPort"])
            sent = 0
            start = time.monotonic()
            while sent < rate * seconds:
                # RTP version 2, payload type 8, sequence number and timestamp counting, a tag that is wrong.
                for _ in range(rate // 100):
                    s.sendto(struct.pack(">BBHII", 0x80, 8, sent & 0xFFFF, sent * 160 & 0xFFFFFFFF, 0x1234) +
                             bytes(160) + bytes(10), target)
                    sent += 1
                pause = start + sent / rate - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
            # Whatever the engine took from its socket before the close is counted there.
            time.sleep(0.5)
            dropped = udp_drops(a["localPort"])
            e.request(close_channel("flood"), "10")
            deadline = time.monotonic() + 10
            while "SRTP decrypted" not in e.stderr() and time.monotonic() < deadline:
                time.sleep(0.05)
            log = e.stderr()[len(before):]
            self.assertLessEqual(log.count("decryption of packet"), 1)
            self.assertLess(log.count("\n"), 50)
            counted = re.search(r"SRTP decrypted (\d+) \(errors=(\d+)\)", log)
            self.assertIsNotNone(counted, log[-2000:])
            self.assertEqual(int(counted.group(1)), 0)
            self.assertEqual(int(counted.group(2)), sent - dropped)

    def test_keying_failures_answer_405(self):
        suite = "AES_CM_128_HMAC_SHA1_80"
        good = key(suite, 31)
        short = base64.b64encode(bytes(range(29))).decode()
        with self.idle_engine() as e:
            for name, remote, local in [
                ("29-octet key", sdp(5000, crypto(suite, short)), sdp(4000, crypto(suite, good))),
                ("tags differ", sdp(5000, crypto(suite, good, tag=2)), sdp(4000, crypto(suite, good))),
                ("SAVP without crypto", sdp(5000), sdp(4000, crypto(suite, good))),
                ("four keys", sdp(5000, "a=crypto:1 %s %s\r\n" % (suite, ";".join(
                    "inline:%s|%d:1" % (good, n) for n in range(4)))), sdp(4000, crypto(suite, good))),
            ]:
                with self.subTest(name):
                    answer = e.request(rtp_channel("f", remote, local))
                    self.assertEqual(answer["errorText"][:3], "405", answer)
            self.assertIn("srtp keylen is 29 (should be 30)", e.stderr())
            self.assertNotIn(short, e.stderr())
            # Plain RTP on both sides still opens.
            answer = e.request(rtp_channel("p", sdp(5000, profile="RTP/AVP"), sdp(4000, profile="RTP/AVP")))
            self.assertEqual(answer["status"], "101 channelOpened", answer)


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""RTP channels ("g.711-rtp") against a remote side made of python sockets on loopback: the idle
stream, RFC 4733 events from a TKM_DTMF block (read back by tshark from a capture on lo when
running as root), the receive path through the engine, a digit heard both as an event and in
band, the source address check, RTCP and its jitter, two channels talking to each other, and
open/close cycles. Standard library only."""

import json
import math
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import (Kept, WorkdirTestCase, close_channel, free_port_pair, rtp_channel,  # noqa: E402
                            stop_process)

# --- The remote side ---

TELEPHONE_EVENT = "a=rtpmap:101 telephone-event/8000\r\n"


def sdp(port, formats="8 101", address="127.0.0.1", extra=TELEPHONE_EVENT):
    return ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\nm=audio %d RTP/AVP %s\r\n%s"
            % (address, port, formats, extra))


def encode(seq, ts, ssrc, pt, payload, marker=False):
    return struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | pt, seq & 0xFFFF, ts, ssrc) + payload


def decode(datagram):
    """The RTP header fields and the payload of a datagram (CSRC count 0 assumed)."""
    b0, b1, seq, ts, ssrc = struct.unpack("!BBHII", datagram[:12])
    return {"version": b0 >> 6, "marker": b1 >> 7, "pt": b1 & 0x7F, "seq": seq, "ts": ts, "ssrc": ssrc,
            "payload": datagram[12:]}


class Peer:
    def __init__(self, address="127.0.0.1", port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.sock.bind((address, port))
        self.address, self.port = self.sock.getsockname()
        self.kept = Kept("peer", ".rtp")

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def sdp(self, formats="8 101", extra=TELEPHONE_EVENT):
        return sdp(self.port, formats, self.address, extra)

    def send(self, port, datagram, host="127.0.0.1"):
        self.sock.sendto(datagram, (host, port))

    def receive(self, timeout=5.0):
        """(datagram, source, arrival time) or None on time-out."""
        self.sock.settimeout(timeout)
        try:
            data, source = self.sock.recvfrom(4096)
        except socket.timeout:
            return None
        self.kept.add(data)
        return data, source, time.monotonic()

    def packets(self, count, timeout=10.0, keep=None):
        """Up to `count` decoded packets (with "source" and "time") that `keep` accepts."""
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < count:
            left = deadline - time.monotonic()
            got = self.receive(left) if left > 0 else None
            if got is None:
                break
            p = decode(got[0])
            p["source"], p["time"] = got[1], got[2]
            if keep is None or keep(p):
                out.append(p)
        return out

    def drain(self):
        self.sock.setblocking(False)
        try:
            while True:
                self.kept.add(self.sock.recv(4096))
        except BlockingIOError:
            pass
        finally:
            self.sock.setblocking(True)


class Capture:
    """tshark capturing one UDP port on lo into a file; start() is False when it cannot run here
    (capturing needs root and tshark)."""

    def __init__(self, port, path):
        self.port, self.path, self.proc, self.why = port, path, None, ""

    def start(self):
        if os.geteuid() != 0:
            self.why = "capturing on lo needs root"
            return False
        if shutil.which("tshark") is None:
            self.why = "tshark is not installed (scripts/install-deps)"
            return False
        self.proc = subprocess.Popen(["tshark", "-q", "-i", "lo", "-f", "udp port %d" % self.port, "-w", self.path,
                                      "-a", "duration:60"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # "Capturing on" comes first, while dumpcap may still be opening lo (on a loaded machine
        # for a second and more); only "Capture started" says that datagrams are being kept.
        seen, deadline = b"", time.monotonic() + 60
        while b"Capture started" not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stderr], [], [], 0.2)
            if ready:
                chunk = os.read(self.proc.stderr.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
        if b"Capture started" not in seen:
            self.stop()
            self.why = "tshark did not start: " + seen.decode(errors="replace")
            return False
        return True

    def packets_written(self):
        """How many packets the capture file holds so far (dumpcap writes it out every 100 ms or
        so): its enhanced packet blocks, in this machine's byte order."""
        try:
            with open(self.path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return 0
        count = offset = 0
        while offset + 8 <= len(data):
            kind, length = struct.unpack_from("=II", data, offset)
            if length < 12 or offset + length > len(data):
                break
            count += kind == 6
            offset += length
        return count

    def wait_for(self, count, timeout=60):
        """Waits until the capture holds `count` packets: dumpcap may read them well after they
        were sent, and stopping it drops what it has not read yet."""
        deadline = time.monotonic() + timeout
        while self.packets_written() < count and time.monotonic() < deadline:
            time.sleep(0.1)

    def stop(self):
        if self.proc is None:
            return
        stop_process(self.proc, 15)
        self.proc.stderr.close()
        self.proc = None

    def read(self, *args):
        result = subprocess.run(["tshark", "-r", self.path, "-d", "udp.port==%d,rtp" % self.port] + list(args),
                                capture_output=True, text=True, timeout=60)
        return result.stdout

    def fields(self, *names):
        args = ["-T", "fields", "-E", "separator=,"]
        for n in names:
            args += ["-e", n]
        return [line.split(",") for line in self.read(*args).splitlines() if line]


# --- The engine side ---

def seq_payload(seq):
    return struct.pack("!H", seq) + b"\x11" * 158


def audio(seq, ssrc=0x1234):
    return (seq, ssrc, 8, 160 * seq, seq_payload(seq))


def event(seq, ts, code):
    return (seq, 0x1234, 101, ts, bytes([code, 0x0C, 0x00, 0xA0]))


def run(first, last, ssrc=0x1234):
    return [audio(s, ssrc) for s in range(first, last + 1)]


STATS = ("RTP total packets received: %d, delivered: %d, late: %d, out of sequence: %d, lost: %d, "
         "wrongSSRC: %d")

# name, channel settings, receive mode, packets, audio delivered (by sequence number), digits,
# close statistics, fault-injection line (dropped, swapped) or None
RX_CASES = [
    ("100, 102, 101 in order", {}, 33, [audio(100), audio(102), audio(101)], [100, 101, 102], "",
     (3, 3, 0, 1, 0, 0), None),
    ("a jump ahead flushes and counts the gap", {}, 33, run(100, 100) + run(102, 110),
     [100] + list(range(102, 111)), "", (10, 10, 0, 0, 1, 0), None),
    ("the ninth packet of another SSRC switches", {}, 33, run(100, 100) + run(500, 508, 0x99), [100, 508], "",
     (10, 2, 0, 0, 0, 8), None),
    ("three event packets give one digit", {}, 1, [event(100, 800, 5), event(101, 800, 5), event(102, 800, 5)],
     [], "5", (3, 3, 0, 0, 0, 0), None),
    ("dropRxPkt 3", {"dropRxPkt": 3}, 33, run(100, 112), [100, 101, 103, 104, 106, 107, 109, 110, 112], "",
     (9, 9, 0, 0, 3, 0), (4, 0)),
    ("swapRxPkt 5 with swapRxPktDelay 1", {"swapRxPkt": 5, "swapRxPktDelay": 1}, 33, run(100, 106),
     list(range(100, 107)), "", (7, 7, 0, 1, 0, 0), (0, 1)),
    ("doubleRxPkt 4", {"doubleRxPkt": 4}, 33, run(100, 105), list(range(100, 106)), "", (7, 6, 1, 0, 0, 0), None),
]


TKM_DTMF = 1
DTMF_FREQUENCIES = {"5": (770, 1336), "6": (770, 1477)}
QUIET = b"\xD5" * 160


def alaw(sample):
    """G.711 A-law of a 16-bit linear sample."""
    value, mask = sample >> 3, 0xD5
    if value < 0:
        value, mask = -value - 1, 0x55
    segment = next((i for i, end in enumerate((0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF)) if value <= end), 8)
    if segment == 8:
        return 0x7F ^ mask
    return ((segment << 4) | ((value >> (1 if segment < 2 else segment)) & 0x0F)) ^ mask


def dtmf_tone(digit, packets):
    """`packets` packets of the digit's two tones, each about -10 dBm0."""
    low, high = DTMF_FREQUENCIES[digit]
    return [bytes(alaw(int(7000 * (math.sin(2 * math.pi * low * n / 8000) + math.sin(2 * math.pi * high * n / 8000))))
                  for n in range(160 * p, 160 * (p + 1))) for p in range(packets)]


def dtmf_packets(steps):
    """RTP packets from ("event", digit): the three packets of one RFC 4733 event, ("tone", digit):
    100 ms of the digit in band, and ("quiet", n): n packets of silence."""
    out, seq, ts = [], 100, 800
    for kind, arg in steps:
        if kind == "event":
            for end, duration in ((0, 160), (0, 320), (0x80, 480)):
                out.append((seq, 0x1234, 101, ts, bytes([int(arg), 0x0C | end]) + struct.pack("!H", duration)))
                seq += 1
            continue
        for payload in dtmf_tone(arg, 5) if kind == "tone" else [QUIET] * arg:
            out.append((seq, 0x1234, 8, ts, payload))
            seq, ts = seq + 1, ts + 160
    return out


# name, steps (see dtmf_packets), DTMF receive reports. A key press heard both as an event and
# in band within 0.8 s of received audio (40 packets) is one report.
DTMF_CASES = [
    ("an event, then the same digit in band", [("event", "5"), ("tone", "5"), ("quiet", 5)], "5VO"),
    ("the digit in band, then as an event", [("tone", "5"), ("quiet", 5), ("event", "5")], "V5O"),
    ("an event, then another digit in band", [("event", "5"), ("tone", "6"), ("quiet", 5)], "5V6O"),
    ("the same digit in band after the window is a new press",
     [("event", "5"), ("tone", "5"), ("quiet", 45), ("tone", "5"), ("quiet", 5)], "5VOV5O"),
]


class RtpChannels(WorkdirTestCase):
    def wait_stderr(self, e, text, count=1, timeout=10.0):
        deadline = time.monotonic() + timeout
        while e.stderr().count(text) < count:
            if time.monotonic() > deadline:
                self.fail("%r not logged %d times:\n%s" % (text, count, e.stderr()[-3000:]))
            time.sleep(0.02)

    def events_until_closed(self, e, name, job):
        """The test layer's events of `job` up to the answer to closing channel `name`."""
        e.send_json(close_channel(name))
        out = []
        while True:
            obj = e.read_json(10.0)
            self.assertIsNotNone(obj, "no answer to channelClose")
            if obj.get("status") == "102 channelClosed" and obj.get("channelName") == name:
                return out
            if obj.get("status") == "testEvent" and obj.get("jobId") == job:
                out.append(obj)

    def test_idle_stream(self):
        with self.idle_engine() as e, Peer() as peer:
            a = e.request(rtp_channel("idle", peer.sdp(), low=41001, high=41999), "10")
            self.assertEqual(a["status"], "101 channelOpened", a)
            port = a["localPort"]
            self.assertEqual(port % 2, 0)
            self.assertTrue(41001 <= port and port + 1 <= 41999, port)
            self.assertEqual(a["localIp"], "IN IP4 127.0.0.1")
            got = peer.packets(60)
            self.assertEqual(len(got), 60)
            first = got[0]
            for i, p in enumerate(got):
                self.assertEqual((p["version"], p["pt"], p["marker"]), (2, 8, int(i == 0)), i)
                self.assertEqual(p["ts"], 160 * (i + 1))
                self.assertEqual(p["seq"], (first["seq"] + i) & 0xFFFF)
                self.assertEqual(p["ssrc"], first["ssrc"])
                self.assertEqual(p["payload"], b"\xD5" * 160)
                self.assertEqual(p["source"], ("127.0.0.1", port))

    def test_reopen_moves_the_stream(self):
        # A key of 29 octets where the suite needs 30: SRTP cannot be keyed.
        crypto = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGU=\r\n"
        with self.idle_engine() as e, Peer() as first, Peer() as second:
            a = e.request(rtp_channel("mv", first.sdp(), localSdp=sdp(4000)), "101")
            before = first.packets(3)
            reopen = dict(rtp_channel("mv", second.sdp(), localSdp=sdp(4000)), command="channelReOpen")
            answer = e.request(reopen, "10")
            self.assertEqual((answer["status"], answer["localPort"]), ("101 channelOpened", a["localPort"]))
            after = second.packets(3)
            self.assertEqual(len(after), 3)
            self.assertEqual({p["ssrc"] for p in before + after}, {before[0]["ssrc"]})
            self.assertEqual([p["marker"] for p in after], [0, 0, 0])  # once per channel
            self.assertGreater(after[0]["ts"], before[-1]["ts"])
            # SRTP negotiated by both SDPs that cannot be keyed: refused, and the stream stops.
            reopen = dict(rtp_channel("mv", second.sdp(extra=crypto), localSdp=sdp(4000, extra=crypto)),
                          command="channelReOpen")
            self.assertEqual(e.request(reopen, "10")["errorText"][:3], "407")
            second.drain()
            time.sleep(0.2)
            second.drain()
            self.assertIsNone(second.receive(0.3))

    def test_dtmf_block_goes_out_as_telephone_events(self):
        with Peer() as peer:
            capture = Capture(peer.port, os.path.join(self.dir, "rtp.pcapng"))
            capturing = capture.start()
            try:
                with self.idle_engine() as e:
                    e.request(rtp_channel("dtmf", peer.sdp()), "101")
                    self.assertEqual(e.request({"command": "testBind", "jobId": "j", "channelName": "dtmf"})["result"], 0)
                    got = peer.packets(5)
                    e.request({"command": "testQueue", "jobId": "j", "mode": 1, "data": b"5".hex()}, "testQueued")
                    while sum(p["pt"] == 101 for p in got) < 3:
                        more = peer.packets(1)
                        self.assertTrue(more, "the events stopped")
                        got += more
                    got += peer.packets(10)  # quiet ticks after the end packet
                    e.request(close_channel("dtmf"), "102")
                got += peer.packets(1000, timeout=0.5)  # those still queued when the channel closed
                if capturing:
                    capture.wait_for(len(got))
            finally:
                capture.stop()
        events = [p for p in got if p["pt"] == 101]
        self.assertEqual([p["payload"] for p in events],
                         [bytes.fromhex("050c00a0"), bytes.fromhex("050c0140"), bytes.fromhex("058c01e0")])
        self.assertEqual(len({p["ts"] for p in events}), 1)
        self.assertEqual(events[0]["ts"] % 160, 0)
        self.assertEqual([p["marker"] for p in events], [0, 0, 0])
        with self.subTest("the capture read back by tshark"):
            if not capturing:
                sys.stderr.write("\n[capture part skipped: %s]\n" % capture.why)
                self.skipTest(capture.why)  # this part only: the packets above were checked
            rows = capture.fields("rtp.seq", "rtp.version", "rtp.p_type", "rtpevent.event_id",
                                  "rtpevent.end_of_event", "rtpevent.duration", "rtp.timestamp")
            # The capture holds exactly what the peer received, however fast the machine ran.
            self.assertEqual([int(r[0]) for r in rows], [p["seq"] for p in got])
            self.assertEqual({r[1] for r in rows}, {"2"})
            self.assertEqual({r[2] for r in rows}, {"8", "101"})
            dissected = [r[3:] for r in rows if r[2] == "101"]
            ts = str(events[0]["ts"])
            self.assertEqual(dissected, [["5", "0", "160", ts], ["5", "0", "320", ts], ["5", "1", "480", ts]])
            self.assertEqual(capture.read("-Y", "_ws.malformed || _ws.expert.severity >= warning"), "")

    def test_a_full_event_ring_sends_the_digit_in_band(self):
        # Slave timing: every packet from the peer ticks the channel, so the ~700 ticks this takes
        # run as fast as the peer sends. Digits are offered every 60 ms (3 ticks), events leave
        # every 7 ticks: the ring fills, and the digit offered then goes out as a tone.
        with self.idle_engine() as e, Peer() as peer:
            a = e.request(rtp_channel("ring", peer.sdp(), localSdp=sdp(4000), timing="slave"), "101")
            e.request({"command": "testBind", "jobId": "j", "channelName": "ring"}, "testBound")
            e.request({"command": "testRxMode", "jobId": "j", "mode": 33}, "testRxMode")
            e.request({"command": "testQueue", "jobId": "j", "mode": 1, "data": (b"5" * 240).hex()}, "testQueued")
            for i in range(900):
                peer.send(a["localPort"], encode(i, 160 * i, 7, 8, b"\xD5" * 160))
                if i % 50 == 49:
                    time.sleep(0.02)  # within the engine's socket buffer
            sent = peer.packets(1200, timeout=5.0)
        events = [p for p in sent if p["pt"] == 101]
        tones = [p for p in sent if p["pt"] == 8 and set(p["payload"]) - {0xD5, 0x55}]
        self.assertTrue(events and tones, "%d events, %d tone packets" % (len(events), len(tones)))
        # Digit k is offered on the tick 480 timestamp units after digit k-1.
        digit = (tones[0]["ts"] - events[0]["ts"]) // 480
        self.assertEqual((tones[0]["ts"] - events[0]["ts"]) % 480, 0)
        started = len({p["ts"] for p in events if p["ts"] < tones[0]["ts"]})
        self.assertEqual(digit - started, 127)  # accepted and still waiting when it was refused

    def hear(self, e, peer, foreign, index, mode, packets, settings=None):
        """Channel rx<index>, bound to job j<index> in receive mode `mode`, hears `packets` from the
        peer and is closed: the job's events up to the close (the n-th channel of engine `e`)."""
        channel, job = "rx%d" % index, "j%d" % index
        a = e.request(rtp_channel(channel, peer.sdp(), localSdp=sdp(4000), **(settings or {})), "10")
        self.assertEqual(a["status"], "101 channelOpened", a)
        e.request({"command": "testBind", "jobId": job, "channelName": channel}, "testBound")
        e.request({"command": "testRxMode", "jobId": job, "mode": mode}, "testRxMode")
        for seq, ssrc, pt, ts, payload in packets:
            peer.send(a["localPort"], encode(seq, ts, ssrc, pt, payload))
        # Handled in order on one socket: once this one is dropped, all were seen.
        foreign.send(a["localPort"], encode(1, 1, 1, 8, b"x"))
        self.wait_stderr(e, "datagram from 127.0.0.2 dropped", index + 1)
        got = self.events_until_closed(e, channel, job)
        self.wait_stderr(e, "RTP total packets received", index + 1)  # logged after the answer
        return got

    def test_receive_cases(self):
        with self.idle_engine() as e, Peer() as peer, Peer("127.0.0.2") as foreign:
            for i, (name, settings, mode, packets, delivered, digits, stats, fault) in enumerate(RX_CASES):
                with self.subTest(name):
                    got = self.hear(e, peer, foreign, i, mode, packets, settings)
                    blocks = [bytes.fromhex(ev["data"]) for ev in got if ev["event"] == 203 and ev["signal"] == 19]
                    self.assertEqual([struct.unpack("!H", b[:2])[0] for b in blocks], delivered)
                    self.assertEqual(dtmf_reports(got), digits)
                    log = e.stderr()
                    self.assertEqual(re.findall(r"RTP total packets received: .*", log)[-1], STATS % stats)
                    self.assertEqual(re.findall(r"from other addresses than the remote SDP's dropped: \d+", log)[-1],
                                     "from other addresses than the remote SDP's dropped: 1")
                    if fault is not None:
                        self.assertIn("RTP rx fault injection, dropped: %d, swapped: %d" % fault, log)

    def test_a_digit_heard_twice_is_reported_once(self):
        with self.idle_engine() as e, Peer() as peer, Peer("127.0.0.2") as foreign:
            for i, (name, steps, reports) in enumerate(DTMF_CASES):
                with self.subTest(name):
                    packets = dtmf_packets(steps)
                    got = self.hear(e, peer, foreign, i, TKM_DTMF, packets)
                    self.assertEqual(dtmf_reports(got), reports)
                    count = len(packets)
                    self.assertEqual(re.findall(r"RTP total packets received: .*", e.stderr())[-1],
                                     STATS % (count, count, 0, 0, 0, 0))

    def test_receiver_reports_carry_jitter(self):
        # The peer's packets step their timestamps by 20 ms but arrive 10 and 30 ms apart in turn:
        # the engine's report block about the peer's SSRC shows interarrival jitter.
        port, peer_ssrc = free_port_pair(), 0x51515151
        with Peer(port=port) as rtp, Peer(port=port + 1) as rtcp, self.idle_engine() as e:
            a = e.request(rtp_channel("jit", rtp.sdp(), useRtcp=1), "101")
            ssrc = rtp.packets(1)[0]["ssrc"]
            report, block, seq = None, None, 0
            deadline = time.monotonic() + 20
            while block is None and time.monotonic() < deadline:
                rtp.send(a["localPort"], encode(seq, 160 * seq, peer_ssrc, 8, b"\xD5" * 160))
                seq += 1
                got = rtcp.receive(0.01 if seq % 2 else 0.03)
                if got is not None:
                    report = rtcp_packets(got[0])[0]
                    block = report_blocks(got[0]).get(peer_ssrc)
            e.request(close_channel("jit"), "102")
        self.assertIsNotNone(block, "no report about the peer's SSRC within 20 s")
        self.assertEqual(report[0], 200)  # the channel sends RTP too: a sender report
        self.assertEqual(struct.unpack("!I", report[1][:4])[0], ssrc)
        self.assertLess(block["highest"], seq)
        self.assertEqual(block["lost"], 0)
        # In timestamp units: arrivals 10 ms (80 units) off their timestamps give about 80; a
        # second's worth or more would be the wrong unit.
        self.assertGreater(block["jitter"], 0)
        self.assertLess(block["jitter"], 8000)

    def test_second_address_is_dropped_and_counted(self):
        with self.idle_engine() as e, Peer() as peer, Peer("127.0.0.2") as foreign:
            a = e.request(rtp_channel("src", peer.sdp(), localSdp=sdp(4000)), "101")
            e.request({"command": "testBind", "jobId": "j", "channelName": "src"}, "testBound")
            e.request({"command": "testRxMode", "jobId": "j", "mode": 33}, "testRxMode")
            for seq in range(10, 15):
                foreign.send(a["localPort"], encode(seq, 160 * seq, 7, 8, seq_payload(seq)))
                foreign.send(a["localPort"] + 1, bytes.fromhex("80c9000100000007"))  # an RTCP RR
            self.wait_stderr(e, "datagram from 127.0.0.2 dropped")
            with Peer() as other_port:  # any port of the remote SDP's address is heard
                other_port.send(a["localPort"], encode(1, 160, 9, 8, seq_payload(1)))
            # The datagram is heard before the channel closes: the close must not overtake it.
            got = []
            while not any(ev["event"] == 203 for ev in got):
                obj = e.read_json(10.0)
                self.assertIsNotNone(obj, "no event for the datagram from the remote SDP's address")
                if obj.get("status") == "testEvent" and obj.get("jobId") == "j":
                    got.append(obj)
            got += self.events_until_closed(e, "src", "j")
            self.assertEqual([ev["data"][:4] for ev in got if ev["event"] == 203], ["0001"])
            self.wait_stderr(e, "RTP total packets received")
            log = e.stderr()
            self.assertIn(STATS % (1, 1, 0, 0, 0, 0), log)
            self.assertIn("RTP datagrams from other addresses than the remote SDP's dropped: 10", log)

    def test_rtcp_goes_to_the_rtcp_port_multiplexed_when_asked(self):
        pa = free_port_pair()
        own_b = free_port_pair()
        with Peer(port=pa) as rtp_a, Peer(port=pa + 1) as rtcp_a, Peer() as rtp_b, Peer() as rtcp_b, \
                self.idle_engine() as e:
            a = e.request(rtp_channel("a", rtp_a.sdp(), useRtcp=1), "101")
            b = e.request(rtp_channel("b", rtp_b.sdp(extra=TELEPHONE_EVENT + "a=rtcp:%d\r\n" % rtcp_b.port),
                                      low=own_b, high=own_b + 1, useRtcp=1,
                                      localSdp=sdp(own_b, extra="a=rtcp:%d\r\n" % own_b)), "101")
            self.assertEqual(b["localPort"], own_b)
            ssrc_a, ssrc_b = rtp_a.packets(1)[0]["ssrc"], rtp_b.packets(1)[0]["ssrc"]
            reports_a = [rtcp_a.receive(15.0), rtcp_a.receive(15.0)]
            reports_b = [rtcp_b.receive(15.0), rtcp_b.receive(15.0)]
            e.request(close_channel("a"), "102")
            e.request(close_channel("b"), "102")
        self.assertNotIn(None, reports_a + reports_b)
        cnames = []
        for reports, source_port, ssrc in ((reports_a, a["localPort"] + 1, ssrc_a), (reports_b, own_b, ssrc_b)):
            parsed = [rtcp_packets(r[0]) for r in reports]
            for r, packets in zip(reports, parsed):
                self.assertEqual(r[1], ("127.0.0.1", source_port))
                self.assertEqual(packets[0][0], 200)  # a sender report: we send RTP
                self.assertEqual(struct.unpack("!I", packets[0][1][:4])[0], ssrc)
            timestamps = [struct.unpack("!I", p[0][1][12:16])[0] for p in parsed]
            self.assertGreater(timestamps[1], timestamps[0])
            self.assertLess(timestamps[1] - timestamps[0], 8000 * 8)  # about five seconds apart
            cnames.append(sdes_cname(parsed[0]))
        self.assertNotEqual(cnames[0], cnames[1])

    def test_two_channels_exchange_audio(self):
        pa, pb = free_port_pair(), free_port_pair()
        with self.idle_engine() as e:
            for name, own, other in (("a", pa, pb), ("b", pb, pa)):
                answer = e.request(rtp_channel(name, sdp(other), low=own, high=own + 1, localSdp=sdp(own)), "101")
                self.assertEqual(answer["localPort"], own)
                e.request({"command": "testBind", "jobId": "j" + name, "channelName": name}, "testBound")
                e.request({"command": "testRxMode", "jobId": "j" + name, "mode": 33}, "testRxMode")
            sent = {"a": bytes(range(1, 161)) * 2, "b": bytes(range(161, 256)) * 3}
            for name, data in sent.items():
                e.send_json({"command": "testQueue", "jobId": "j" + name, "mode": 33, "data": data.hex()})
            heard = {"ja": b"", "jb": b""}
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not (sent["b"] in heard["ja"] and sent["a"] in heard["jb"]):
                obj = e.read_json(1.0)
                if obj is not None and obj.get("status") == "testEvent" and obj["event"] == 203:
                    heard[obj["jobId"]] += bytes.fromhex(obj["data"])
            self.assertIn(sent["b"], heard["ja"])
            self.assertIn(sent["a"], heard["jb"])

    def test_open_close_cycles_leave_nothing(self):
        with self.idle_engine() as e, Peer() as peer:
            def sockets():
                fds = os.listdir("/proc/%d/fd" % e.proc.pid)
                return sum(os.readlink("/proc/%d/fd/%s" % (e.proc.pid, fd)).startswith("socket:")
                           for fd in fds if os.path.exists("/proc/%d/fd/%s" % (e.proc.pid, fd)))
            before = sockets()
            batch = "".join(
                json_line(rtp_channel("cyc", peer.sdp(), useRtcp=1)) + json_line(close_channel("cyc"))
                for _ in range(100))
            for _ in range(10):
                e.send(batch.encode())
                answers = [e.read_json(10.0) for _ in range(200)]
                self.assertEqual(sum(a["status"] == "101 channelOpened" for a in answers), 100)
                self.assertEqual(sum(a["status"] == "102 channelClosed" for a in answers), 100)
            # The last channel goes just after its answer.
            deadline = time.monotonic() + 10
            while sockets() != before and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(sockets(), before)
            e.proc.send_signal(signal.SIGINT)
            self.assertEqual(e.wait(), 0)
            self.assertIn("MyMalloc: all memory has been freed.", e.stderr())


def dtmf_reports(events):
    """The DTMF receive reports ("V", digits, "O") among a job's events."""
    return "".join(bytes.fromhex(ev["data"]).decode() for ev in events
                   if ev["event"] == 203 and ev["signal"] == 14)


def report_blocks(datagram):
    """The report blocks of the SR and RR packets of a compound RTCP datagram, by the SSRC they
    report on: the cumulative loss, the extended highest sequence number and the jitter."""
    out = {}
    while len(datagram) >= 8:
        count, pt = datagram[0] & 0x1F, datagram[1]
        length = (struct.unpack("!H", datagram[2:4])[0] + 1) * 4
        first = {200: 28, 201: 8}.get(pt)
        for k in range(count if first is not None else 0):
            block = datagram[first + 24 * k:first + 24 * (k + 1)]
            if len(block) == 24:
                ssrc, lost, highest, jitter = struct.unpack("!IIII", block[:16])
                out[ssrc] = {"lost": lost & 0xFFFFFF, "highest": highest, "jitter": jitter}
        datagram = datagram[length:]
    return out


def json_line(obj):
    return json.dumps(obj) + "\n"


def rtcp_packets(datagram):
    """(packet type, body after the first four octets) of each packet of a compound datagram."""
    out = []
    while len(datagram) >= 4:
        length = (struct.unpack("!H", datagram[2:4])[0] + 1) * 4
        out.append((datagram[1], datagram[4:length]))
        datagram = datagram[length:]
    return out


def sdes_cname(packets):
    for pt, body in packets:
        if pt == 202 and len(body) > 6 and body[4] == 1:
            return body[6:6 + body[5]]
    return None


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""T.38 channels end to end: Tarvik-testlayer drives a "t.38-udptl" channel while a python UDPTL
peer on loopback sends and reads the datagrams (its coding written here from T.38's ASN.1, apart
from the engine's); tshark's T.38 dissector reads a capture of the channel's datagrams."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import Kept, WorkdirTestCase, open_channel  # noqa: E402

# Modes and flags of transmit blocks, receive events.
TKM_DUALTONE, TKM_V21_C2, TKM_V29_9600, TKM_V17_14400 = 2, 4, 10, 14
TKF_LONG_TRAIN, TKF_HDLC, TKF_END_OF_MODE = 0x01, 0x04, 0x10
EV_TX_PULL, EV_SIGNAL, EV_DATA, EV_FLAGS, EV_FRAME_OK = 101, 200, 203, 204, 205

NO_SIGNAL, CNG, CED, V21_PREAMBLE = 0, 1, 2, 3
HDLC_DATA, HDLC_SIG_END, HDLC_FCS_OK = 0, 1, 2


# --- The peer's UDPTL coding (aligned PER, the forms the engine sends and reads) ---

def length_octets(n):
    return bytes([n]) if n < 128 else struct.pack(">H", 0x8000 | n)


def ifp_indicator(value):
    return bytes([value << 1])


def ifp_data(data_type, field, data=b"", version=0):
    field_bits = field << 4 if version == 0 else field << 3
    out = bytes([0xC0 | data_type << 1, 1])
    if data:
        return out + bytes([0x80 | field_bits]) + struct.pack(">H", len(data) - 1) + data
    return out + bytes([field_bits])


def udptl(seq, primary, secondaries=()):
    out = struct.pack(">H", seq) + length_octets(len(primary)) + primary + b"\x00" + length_octets(len(secondaries))
    for s in secondaries:
        out += length_octets(len(s)) + s
    return out


def read_length(d, pos):
    if d[pos] & 0x80:
        return ((d[pos] & 0x3F) << 8) | d[pos + 1], pos + 2
    return d[pos], pos + 1


def parse_udptl(d):
    """(seq, primary, [secondaries]) of a datagram with secondary-ifp-packets."""
    seq = struct.unpack(">H", d[:2])[0]
    n, pos = read_length(d, 2)
    primary = d[pos:pos + n]
    pos += n
    assert d[pos] == 0, "error-recovery is secondary-ifp-packets"
    count, pos = read_length(d, pos + 1)
    secondaries = []
    for _ in range(count):
        n, pos = read_length(d, pos)
        secondaries.append(d[pos:pos + n])
        pos += n
    assert pos == len(d), "nothing after the packet"
    return seq, primary, secondaries


def describe_ifp(p, version=0):
    if p[0] & 0x40 == 0:
        return "ind %d" % ((p[0] >> 1) & 0xF)
    data_type = (p[0] >> 1) & 0xF
    assert p[1] == 1, "one data field"
    field = (p[2] >> 4) & 7 if version == 0 else (p[2] >> 3) & 7
    text = "data %d field %d" % (data_type, field)
    if p[2] & 0x80:
        n = struct.unpack(">H", p[3:5])[0] + 1
        text += " " + p[5:5 + n].hex()
    return text


def sdp(port, version=None):
    text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=image %d udptl t38\r\n" % port
    if version is not None:
        text += "a=T38FaxVersion:%d\r\n" % version
    return text


def is_event(obj):
    return obj.get("status") == "testEvent"


class Peer:
    """A UDP socket on loopback that reads the engine's datagrams."""

    def __init__(self, address="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        self.port = self.sock.getsockname()[1]
        self.kept = Kept("peer", ".udptl")

    def send(self, port, datagram):
        self.sock.sendto(datagram, ("127.0.0.1", port))

    def receive_until(self, predicate, seconds):
        """Datagrams until one satisfies predicate (included) or the time is up."""
        out = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.sock.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                d, _ = self.sock.recvfrom(2048)
            except socket.timeout:
                break
            out.append(d)
            self.kept.add(d)
            if predicate(d):
                break
        return out

    def close(self):
        self.sock.close()


def until_no_signal(times):
    """A predicate that holds at the datagram carrying no-signal for the times-th time."""
    seen = []

    def predicate(d):
        _, primary, _ = parse_udptl(d)
        if primary == ifp_indicator(NO_SIGNAL):
            seen.append(d)
        return len(seen) >= times
    return predicate


class T38Base(WorkdirTestCase):
    def setUp(self):
        super().setUp()
        self.peer = Peer()

    def tearDown(self):
        self.peer.close()
        super().tearDown()

    def open_t38(self, e, name="fax", version=None, **extra):
        request = open_channel(name, driver="t.38-udptl", localIp="IN IP4 127.0.0.1", localPortLow=30000,
                               localPortHigh=39999, remoteSdp=sdp(self.peer.port, version))
        request.update(extra)
        answer = e.request(request, "10")
        self.assertEqual(answer["status"], "101 channelOpened", answer)
        self.assertEqual(answer["localIp"], "IN IP4 127.0.0.1")
        self.assertEqual(e.request({"command": "testBind", "jobId": "j", "channelName": name})["result"], 0)
        return answer["localPort"]


class T38Channels(T38Base):
    def test_frames_both_ways(self):
        with self.engine() as e:
            e.read_line()
            port = self.open_t38(e)
            e.request({"command": "testRxMode", "jobId": "j", "mode": TKM_V21_C2}, "testRxMode")
            self.peer.send(port, udptl(0, ifp_indicator(V21_PREAMBLE)))
            self.peer.send(port, udptl(1, ifp_data(0, HDLC_DATA, b"\xff\xc8"), [ifp_indicator(V21_PREAMBLE)]))
            # Datagram 2 is lost; 3 carries it as its first secondary.
            fcs = ifp_data(0, HDLC_FCS_OK)
            self.peer.send(port, udptl(3, fcs, [ifp_data(0, HDLC_DATA, b"\x01"), ifp_data(0, HDLC_DATA, b"\xff\xc8")]))
            events = e.collect(10.0, is_event, count=4)
            self.assertEqual([(ev["event"], ev["signal"], ev["data"]) for ev in events],
                             [(EV_FLAGS, 1, ""), (EV_DATA, 1, "ffc8"), (EV_DATA, 1, "01"), (EV_FRAME_OK, 1, "")])

            e.send_json({"command": "testQueue", "jobId": "j", "mode": TKM_V21_C2,
                         "flags": TKF_LONG_TRAIN | TKF_END_OF_MODE, "data": "ff13"})
            got = self.peer.receive_until(until_no_signal(3), 15.0)
            frames = [parse_udptl(d) for d in got]
            self.assertEqual([describe_ifp(p) for _, p, _ in frames],
                             ["ind 3"] * 3 + ["data 0 field 0 ff", "data 0 field 0 13", "data 0 field 2",
                                              "data 0 field 1"] + ["ind 0"] * 3)
            self.assertEqual([seq for seq, _, _ in frames], [0, 0, 0, 1, 2, 3, 4, 5, 5, 5])
            # Two secondaries: the packets sent just before, newest first.
            _, _, secondaries = frames[5]
            self.assertEqual([describe_ifp(s) for s in secondaries], ["data 0 field 0 13", "data 0 field 0 ff"])
            pull = e.collect(5.0, lambda o: is_event(o) and o["event"] == EV_TX_PULL, count=1)
            self.assertEqual(len(pull), 1)
            e.request({"command": "channelClose", "channelName": "fax", "timing": "master"}, "102")

    def test_settings_are_checked(self):
        with self.engine() as e:
            e.read_line()
            for name, extra, code in [
                ("5 secondaries", {"t38SecondaryPackets": 5}, 403),
                ("V.21 pieces of 0", {"t38MaxV21Data": 0}, 403),
                ("pieces of 129", {"t38MaxHighSpeedData": 129}, 403),
                ("timing 0", {"t38TimingHdlc": 0}, 403),
                ("11 repeats", {"t38RepeatIndications": 11}, 403),
                ("IPv6 text for IP4", {"localIp": "IN IP4 ::1"}, 405),
            ]:
                with self.subTest(name):
                    request = open_channel("bad", driver="t.38-udptl", localIp="IN IP4 127.0.0.1",
                                           remoteSdp=sdp(self.peer.port))
                    request.update(extra)
                    answer = e.request(request, "10")
                    self.assertEqual(answer["errorText"][:3], str(code), answer)
            # One port, one channel: no address reuse.
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
            probe.close()
            first = e.request(open_channel("one", driver="t.38-udptl", localIp="IN IP4 127.0.0.1",
                                           localPortLow=port, localPortHigh=port), "10")
            self.assertEqual(first["status"], "101 channelOpened")
            self.assertEqual(first["localPort"], port)
            second = e.request(open_channel("two", driver="t.38-udptl", localIp="IN IP4 127.0.0.1",
                                            localPortLow=port, localPortHigh=port), "10")
            self.assertEqual(second["status"], "104 channelError")

    def test_malformed_and_foreign_datagrams(self):
        stranger = Peer("127.0.0.2")
        try:
            with self.engine() as e:
                e.read_line()
                port = self.open_t38(e)
                e.request({"command": "testRxMode", "jobId": "j", "mode": TKM_V21_C2}, "testRxMode")
                for junk in (b"", b"\x00", b"\x00\x05\x00", b"\x00\x05\xc1\x04", b"\x00\x06\x01\x5e\x00\x00",
                             bytes(range(256)) * 4):
                    self.peer.send(port, junk)
                stranger.sock.sendto(udptl(9, ifp_indicator(CNG)), ("127.0.0.1", port))
                self.peer.send(port, udptl(7, ifp_indicator(CED)))
                # Every line on standard output is JSON (read_json would fail otherwise).
                events = e.collect(10.0, is_event, count=1)
                self.assertEqual([(ev["event"], ev["signal"]) for ev in events], [(EV_SIGNAL, 11)])
                self.assertEqual(e.collect(0.5, is_event), [])
                e.request({"command": "channelClose", "channelName": "fax", "timing": "master"}, "102")
                e.send('{"command":"exit"}')
                while e.read_line(5.0) is not None:
                    pass
                e.wait()
                self.assertIn("1 datagrams from other addresses than the remote SDP's dropped", e.stderr())
        finally:
            stranger.close()


def capture(port, pcap):
    """tshark on lo for the peer's port; returns the process once it captures."""
    with open(pcap + ".err", "w+") as err:
        proc = subprocess.Popen(["tshark", "-i", "lo", "-f", "udp dst port %d" % port, "-w", pcap,
                                 "-a", "duration:60"], stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            err.seek(0)
            if "Capturing on" in err.read():
                return proc
            if proc.poll() is not None:
                break
            time.sleep(0.1)
    proc.kill()
    proc.wait()
    return None


@unittest.skipUnless(shutil.which("tshark") and os.geteuid() == 0, "tshark capturing on lo needs root")
class T38Dissector(T38Base):
    def run_page(self, version, prefs):
        pcap = os.path.join(self.dir, "t38-%d.pcap" % version)
        tshark = capture(self.peer.port, pcap)
        if tshark is None:
            self.skipTest("tshark cannot capture on lo")
        try:
            with self.engine() as e:
                e.read_line()
                self.open_t38(e, version=version, t38SecondaryPackets=4)
                # Whole T.30 frames, so the dissector's T.30 part finds nothing to complain of:
                # a DIS, and an ECM frame (FCD) of 196 octets.
                blocks = [(TKM_DUALTONE, 0, "a20000000c"),
                          (TKM_V21_C2, TKF_LONG_TRAIN | TKF_END_OF_MODE, "ffc80100771f0101"),
                          (TKM_V29_9600, TKF_HDLC | TKF_END_OF_MODE, "ffc06000" + "5a" * 196),
                          (TKM_V17_14400, TKF_LONG_TRAIN | TKF_END_OF_MODE, "00" * 300)]
                for mode, flags, data in blocks:
                    e.send_json({"command": "testQueue", "jobId": "j", "mode": mode, "flags": flags, "data": data})
                # The queue runs empty (one pull event) when the last block has gone out.
                pulls = e.collect(30.0, lambda o: is_event(o) and o["event"] == EV_TX_PULL, count=1)
                self.assertEqual(len(pulls), 1)
                sent = self.peer.receive_until(lambda d: False, 0.5)
                e.request({"command": "channelClose", "channelName": "fax", "timing": "master"}, "102")
        finally:
            time.sleep(0.5)
            tshark.send_signal(signal.SIGINT)
            tshark.wait(10)
        base = ["tshark", "-r", pcap, "-d", "udp.port==%d,t38" % self.peer.port] + prefs
        malformed = subprocess.run(base + ["-Y", "_ws.malformed || _ws.expert.severity == error"],
                                   capture_output=True, text=True, timeout=60)
        self.assertEqual(malformed.stdout.strip(), "", malformed.stdout)
        fields = subprocess.run(base + ["-Y", "t38", "-T", "fields", "-e", "t38.seq_number"],
                                capture_output=True, text=True, timeout=60)
        numbers = [int(n) for n in fields.stdout.split()]
        # The field types read are those sent: the dissector and the channel agree on the form of
        # field-type (a mix-up reads fcs-OK as sig-end, t4-non-ecm-sig-end as fcs-BAD and so on).
        types = subprocess.run(base + ["-Y", "t38", "-T", "fields", "-e", "t38.field_type"],
                               capture_output=True, text=True, timeout=60)
        seen = {int(v) for v in types.stdout.replace(",", " ").split()}
        self.assertEqual(seen, {HDLC_DATA, HDLC_SIG_END, HDLC_FCS_OK, 6, 7})
        # Every datagram the peer received was captured and read as T.38.
        self.assertGreater(len(sent), 40)
        self.assertEqual(len(numbers), len(sent))
        self.assertEqual(numbers[0], 0)

    def test_version_0_datagrams_dissect_cleanly(self):
        self.run_page(0, [])

    def test_version_2_datagrams_dissect_cleanly(self):
        self.run_page(2, ["-o", "t38.use_pre_corrigendum_asn1_specification:FALSE"])


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The VOICE layer through the control protocol of Tarvik on file channels: line reports of DTMF,
energy and silence from a ".rx" made with spandsp's DTMF generator, files sent to ".tx" and
recorded from ".rx", DTMF read back from ".tx" by spandsp's receiver, the failures as statuses,
and gateway mode against a UDP gateway in this test on 127.0.0.1 and ::1.

Under the sanitizer build every engine ends with "exit" and must exit 0 without a leak report."""

import ctypes
import json
import math
import os
import select
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import TARVIK, Engine, Kept, WorkdirTestCase, close_channel, open_channel  # noqa: E402

IDLE = 0xD5  # A-law silence of the idle line
# A file channel plays its ".rx" from the moment it opens, and a job hears the line only once it
# has started, which on a loaded machine may be a second or more later. What a job must hear
# comes after this lead-in (seconds), and the tests check that their job started within it.
LEAD_IN = 3.0

# ---- spandsp through ctypes: DTMF made and read by an independent implementation ----

_sp = ctypes.CDLL("libspandsp.so.2")
_sp.dtmf_tx_init.restype = ctypes.c_void_p
_sp.dtmf_tx_init.argtypes = [ctypes.c_void_p]
_sp.dtmf_tx_put.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_sp.dtmf_tx.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int16), ctypes.c_int]
_sp.dtmf_tx_free.argtypes = [ctypes.c_void_p]
_sp.dtmf_rx_init.restype = ctypes.c_void_p
_sp.dtmf_rx_init.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
_sp.dtmf_rx.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int16), ctypes.c_int]
_sp.dtmf_rx_get.restype = ctypes.c_size_t
_sp.dtmf_rx_get.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_sp.dtmf_rx_free.argtypes = [ctypes.c_void_p]


def dtmf_samples(digits):
    """spandsp's DTMF for `digits` at its default level and timing, as 16-bit samples."""
    s = _sp.dtmf_tx_init(None)
    _sp.dtmf_tx_put(s, digits.encode(), -1)
    out, buf = [], (ctypes.c_int16 * 160)()
    while (n := _sp.dtmf_tx(s, buf, 160)) > 0:
        out.extend(buf[:n])
    _sp.dtmf_tx_free(s)
    return out


def dtmf_read(samples):
    """The digits spandsp's DTMF receiver finds in the samples."""
    s = _sp.dtmf_rx_init(None, None, None)
    _sp.dtmf_rx(s, (ctypes.c_int16 * len(samples))(*samples), len(samples))
    text = ctypes.create_string_buffer(128)
    n = _sp.dtmf_rx_get(s, text, 127)
    _sp.dtmf_rx_free(s)
    return text.raw[:n].decode()


def linear_to_alaw(x):
    mask = 0xD5 if x >= 0 else 0x55
    if x < 0:
        x = -x - 1
    x = min(x, 32767) >> 3
    ends = (0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF)
    seg = next((i for i, end in enumerate(ends) if x <= end), 8)
    if seg == 8:
        return 0x7F ^ mask
    return ((seg << 4) | ((x >> 1) & 0x0F if seg < 2 else (x >> seg) & 0x0F)) ^ mask


def alaw_to_linear(a):
    a ^= 0x55
    t = (a & 0x0F) << 4
    seg = (a & 0x70) >> 4
    t = t + 8 if seg == 0 else t + 0x108 if seg == 1 else (t + 0x108) << (seg - 1)
    return t if a & 0x80 else -t


def alaw(samples):
    return bytes(linear_to_alaw(x) for x in samples)


def silence(seconds):
    return [0] * int(seconds * 8000)


def voiced(freq, seconds, amp=6000):
    """A speech-like burst: a tone whose loudness swings at 4 Hz."""
    return [int(amp * math.sin(2 * math.pi * freq * i / 8000) * (0.6 + 0.4 * math.sin(2 * math.pi * 4 * i / 8000)))
            for i in range(int(seconds * 8000))]


def pattern(length, seed=1):
    """Audio-like octets that are never the idle octet, so a slice is found only where it was put."""
    out, x = bytearray(), seed
    for _ in range(length):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        b = (x >> 16) & 0xFF
        out.append(b if b != IDLE else 0x2A)
    return bytes(out)


def status_of(obj):
    return obj.get("status", "")


class VoiceCase(WorkdirTestCase):
    def engine(self, **kw):
        e = Engine(binary=TARVIK, cwd=self.dir, **kw)
        try:
            self.assertIn("100 idle", e.read_line(10.0) or "")
        except BaseException:
            e.stop()
            raise
        return e

    def channel(self, e, name, rx=None):
        """Opens a file channel that plays `rx`; the monotonic time just before the open."""
        if rx is not None:
            with open(self.path(name + ".rx"), "wb") as f:
                f.write(rx)
        opened = time.monotonic()
        e.request(open_channel(name, driver="g.711-file"), "101")
        return opened

    @staticmethod
    def voice_line(command, job, channel, **members):
        """One VOICE command as the line the engine reads, without its line feed."""
        obj = {"command": command, "jobId": job, "channelName": channel, "cmdId": f"{command}-{job}"}
        obj.update(members)
        return json.dumps(obj)

    def voice(self, e, command, job, channel, **members):
        e.send(self.voice_line(command, job, channel, **members))

    def statuses(self, e, until, timeout=8.0):
        """The VOICE statuses until one whose status is `until` (included)."""
        out = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            obj = e.read_json(max(deadline - time.monotonic(), 0.01))
            if obj is None:
                break
            if "jobId" not in obj:
                continue
            out.append(obj)
            if status_of(obj) == until:
                return out
        self.fail(f"no {until!r} among {[status_of(o) for o in out]}")

    def finish(self, e):
        """Ends the engine with "exit": it must end cleanly (no leak report under the sanitizers)."""
        e.send_json({"command": "exit", "exitCode": 0})
        self.assertEqual(e.wait(30), 0, e.stderr()[-3000:])
        self.assertNotIn("LeakSanitizer", e.stderr())

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


class StreamMode(VoiceCase):
    def test_line_reports_in_order(self):
        rx = alaw(silence(LEAD_IN) + dtmf_samples("15#") + silence(0.5) + voiced(350, 0.4) + silence(0.05)
                  + voiced(500, 0.3) + silence(1.0))
        with self.engine() as e:
            opened = self.channel(e, "line", rx)
            self.voice(e, "voiceStream", "j1", "line")
            got = self.statuses(e, "605 STREAM start", 5)
            self.assertLess(time.monotonic() - opened, LEAD_IN, "the job started after the line's first digit")
            start = got[-1]
            self.assertEqual(start["errorText"], "")
            self.assertEqual((start["channelName"], start["jobId"], start["cmdId"], start["duration"]),
                             ("line", "j1", "voiceStream-j1", 0))
            self.assertRegex(start["startTime"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
            self.assertEqual(start["processId"], "P1")
            # Energy, the three digits, silence; then the speech-like part as energy and silence.
            # Each report comes twice: from the state machine and from the receive path.
            reports = []
            while reports.count("520 RX SILENCE detected") < 4:
                reports += [status_of(o) for o in self.statuses(e, "520 RX SILENCE detected", 6)]
            expected = ["521 RX ENERGY detected", "503 RX DTMF1 detected", "507 RX DTMF5 detected",
                        "519 RX DTMFHASHMARK detected", "520 RX SILENCE detected",
                        "521 RX ENERGY detected", "520 RX SILENCE detected"]
            self.assertEqual(reports, [s for s in expected for _ in range(2)])
            self.voice(e, "voiceUserAbort", "j1", "line")
            stop = self.statuses(e, "606 STREAM stop", 5)[-1]
            self.assertEqual(stop["cmdId"], "voiceUserAbort-j1")
            self.finish(e)

    def test_send_file_reaches_tx_unchanged(self):
        audio = pattern(4000)
        with open(self.path("prompt.al"), "wb") as f:
            f.write(audio)
        with self.engine() as e:
            self.channel(e, "out")
            self.voice(e, "voiceStream", "j2", "out")
            self.statuses(e, "605 STREAM start")
            self.voice(e, "voiceStreamSendFile", "j2", "out", sendFile=self.path("prompt.al"))
            got = [status_of(o) for o in self.statuses(e, "608 TX FILE done")]
            self.assertEqual(got, ["607 TX FILE start", "608 TX FILE done"])
            self.voice(e, "voiceUserAbort", "j2", "out")
            self.statuses(e, "606 STREAM stop")
            self.finish(e)
        tx = self.read("out.tx")
        at = tx.find(audio)
        self.assertGreaterEqual(at, 0)
        self.assertTrue(all(b == IDLE for b in tx[:at]))

    def test_send_file_failures_end_the_job(self):
        os.mkdir(self.path("a-folder"))
        cases = [
            ("missing", self.path("no-such.al")),
            ("folder", self.path("a-folder")),
        ]
        with self.engine() as e:
            for i, (name, path) in enumerate(cases):
                with self.subTest(name):
                    channel = f"sf{i}"
                    self.channel(e, channel)
                    self.voice(e, "voiceStream", channel, channel)
                    self.statuses(e, "605 STREAM start")
                    self.voice(e, "voiceStreamSendFile", channel, channel, sendFile=path)
                    got = self.statuses(e, "608 TX FILE done")
                    self.assertEqual([status_of(o) for o in got], ["607 TX FILE start", "608 TX FILE done"])
                    self.assertIn(got[-1]["errorText"], ("403 Cannot open file", "405 Cannot read file"))
                    # The job has ended: the channel closes with nothing more from it.
                    e.send_json(close_channel(channel))
                    after = e.collect(3, count=1)
                    self.assertEqual([status_of(o) for o in after], ["102 channelClosed"])
            self.finish(e)

    def test_send_dtmf_read_back_by_spandsp(self):
        with self.engine() as e:
            self.channel(e, "keys")
            self.voice(e, "voiceStream", "j3", "keys")
            self.statuses(e, "605 STREAM start")
            for digit in "7#":
                self.voice(e, "voiceStreamSendDtmf", "j3", "keys", dtmf=digit)
                got = [status_of(o) for o in self.statuses(e, "501 TX DTMF done")]
                self.assertEqual(got, ["500 TX DTMF start", "501 TX DTMF done"])
            self.voice(e, "voiceUserAbort", "j3", "keys")
            self.statuses(e, "606 STREAM stop")
            self.finish(e)
        tx = self.read("keys.tx")
        self.assertEqual(dtmf_read([alaw_to_linear(b) for b in tx]), "7#")

    def test_receive_file_then_abort(self):
        rx = pattern(8000 * 6, seed=7)
        with self.engine() as e:
            self.channel(e, "rec", rx)
            self.voice(e, "voiceStream", "j4", "rec")
            self.statuses(e, "605 STREAM start")
            self.voice(e, "voiceStreamReceiveFile", "j4", "rec", receiveFile=self.path("rec.al"))
            self.assertEqual(status_of(self.statuses(e, "609 RX FILE start")[-1]), "609 RX FILE start")
            time.sleep(1.0)
            # A second abort while the recording closes changes nothing: one stop only. Both go in
            # one write, so that the engine reads them together: sent apart on a loaded machine, the
            # second could come after the job has ended, and be answered as an abort of no job.
            abort = self.voice_line("voiceUserAbort", "j4", "rec")
            e.send(abort + "\n" + abort + "\n")
            # (The recorded octets are loud: energy reports may come before.)
            got = [status_of(o) for o in self.statuses(e, "606 STREAM stop") if not status_of(o).startswith("52")]
            self.assertEqual(got, ["606 STREAM stop"])
            self.assertEqual(e.collect(1.0, lambda o: "jobId" in o), [])
            self.finish(e)
        recorded = self.read("rec.al")
        self.assertGreaterEqual(len(recorded), 8000 // 2)
        self.assertEqual(len(recorded) % 160, 0)
        self.assertIn(recorded, rx)

    def test_receive_file_that_cannot_be_opened(self):
        with self.engine() as e:
            self.channel(e, "nowhere")
            self.voice(e, "voiceStream", "j5", "nowhere")
            self.statuses(e, "605 STREAM start")
            self.voice(e, "voiceStreamReceiveFile", "j5", "nowhere", receiveFile=self.path("no/such/dir/x.al"))
            got = self.statuses(e, "610 RX FILE done")
            self.assertEqual([status_of(o) for o in got], ["609 RX FILE start", "610 RX FILE done"])
            self.assertEqual(got[-1]["errorText"], "403 Cannot open file")
            self.finish(e)


class Failures(VoiceCase):
    def test_statuses_of_refused_requests(self):
        # (name, request members, status, errorText); None: no status at all.
        cases = [
            ("two dtmf characters", {"command": "voiceStreamSendDtmf", "dtmf": "12"},
             "604 VOICE INTERNAL ERROR", "409 Command parsing error"),
            ("unknown member", {"command": "voiceStream", "colour": "red"},
             "604 VOICE INTERNAL ERROR", "409 Command parsing error"),
            ("missing sendFile", {"command": "voiceStreamSendFile"},
             "604 VOICE INTERNAL ERROR", "409 Command parsing error"),
            ("unknown channel", {"command": "voiceStream", "channelName": "nobody"},
             "604 VOICE INTERNAL ERROR", "400 Cannot create channel"),
            ("abort first", {"command": "voiceUserAbort"}, "606 STREAM stop", ""),
            ("dtmf first", {"command": "voiceStreamSendDtmf", "dtmf": "1"}, None, None),
            ("lua", {"command": "voiceLua", "scriptFile": "x.lua"}, None, None),
        ]
        with self.engine() as e:
            self.channel(e, "f")
            for i, (name, members, status, error) in enumerate(cases):
                with self.subTest(name):
                    obj = {"jobId": f"job{i}", "channelName": "f", "cmdId": f"c{i}"}
                    obj.update(members)
                    e.send_json(obj)
                    got = e.collect(1.0, lambda o: "jobId" in o)
                    if status is None:
                        self.assertEqual(got, [])
                        continue
                    self.assertEqual([(o["status"], o["errorText"]) for o in got], [(status, error)])
                    self.assertEqual((got[0]["jobId"], got[0]["cmdId"]), (f"job{i}", f"c{i}"))
            # None of them bound the channel: a stream job still starts on it.
            self.voice(e, "voiceStream", "later", "f")
            self.statuses(e, "605 STREAM start")
            self.finish(e)


# ---- gateway mode ----

HT_DATA, HT_DTMF, HT_OFFHOOK, HT_ONHOOK, HT_DATA_REQ = 0, 1, 2, 3, 4
HT_ID_REQ, HT_ID_ACK, HT_ID_OK, HT_ONHOOK_ACK, HT_ONHOOK_OK = 7, 8, 14, 15, 16


def id_packet(nr, command, pid, fields, ack=b"Y", commid=0):
    """An ID packet of 520 bytes: header, dchannel, bchannel, ack_needed, a zero byte, texts."""
    sizes = (64, 64, 64, 64, 64, 64, 32, 32, 64)
    body = b"".join(f.encode()[:size - 1].ljust(size, b"\0") for f, size in zip(fields, sizes))
    return bytes([nr, command, pid, commid, 0, 0]) + ack + b"\0" + body


class Gateway:
    """The voice gateway: one UDP socket on loopback."""

    def __init__(self, family, host):
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.port = self.sock.getsockname()[1]
        self.peer = None
        self.audio = bytearray()  # line audio received in HT_DATA
        self.commands = []        # every packet but HT_DATA and HT_DATA_REQ, in order
        self.kept = Kept("gateway", ".voice")

    def receive(self, timeout):
        if not select.select([self.sock], [], [], timeout)[0]:
            return None
        data, self.peer = self.sock.recvfrom(65536)
        self.kept.add(data)
        if data[1] == HT_DATA:
            self.audio += data[4:]
        elif data[1] != HT_DATA_REQ:
            self.commands.append(data)
        return data

    def wait_for(self, command, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            data = self.receive(max(deadline - time.monotonic(), 0.01))
            if data is not None and data[1] == command:
                return data
        raise AssertionError(f"no packet {command} from the job")

    def send(self, data):
        self.sock.sendto(data, self.peer)

    def close(self):
        self.sock.close()


class GatewayMode(VoiceCase):
    FIELDS = {"calledPartyNumber": "4930123", "callingPartyNumber": "4940999", "redirectingPartyNumber": "",
              "gateway": "gw-a", "datagateway": "dgw-b", "project": "proj", "language": "de", "pin": "1234"}

    def connect(self, e, gw, host, channel):
        self.voice(e, "voiceConnectToQuorvant", "gw", channel, address=host, port=gw.port, **self.FIELDS)
        self.assertEqual(status_of(self.statuses(e, "600 VOICE start")[-1]), "600 VOICE start")
        request = gw.wait_for(HT_ID_REQ)
        f = self.FIELDS
        # The channel name is cut to its 64-byte field.
        expected = id_packet(0, HT_ID_REQ, 255, (f["calledPartyNumber"], f["callingPartyNumber"], "", f["gateway"],
                                                  f["datagateway"], f["project"], f["language"], f["pin"], channel))
        self.assertEqual(request, expected)
        gw.send(id_packet(0, HT_ID_ACK, 0, ("",) * 9, commid=42))
        ok = gw.wait_for(HT_ID_OK)
        self.assertEqual(ok, id_packet(1, HT_ID_OK, 42, (f["calledPartyNumber"], f["callingPartyNumber"], "",
                                                          "clientgw0", "clientgw0", "", "", "", channel)))
        self.assertEqual(gw.wait_for(HT_OFFHOOK), bytes([2, HT_OFFHOOK, 42, 0]) + b"N")
        req = gw.wait_for(HT_DATA_REQ)
        self.assertEqual(req[1:], bytes([HT_DATA_REQ, 42, 0, 0]))

    def run_call(self, family, host, job_ends_call):
        channel = "gateway-line-" + "x" * 80  # longer than the packet's channel field
        line = pattern(int(8000 * LEAD_IN), seed=3)
        rx = line + alaw(silence(0.3) + dtmf_samples("3") + silence(3.0))
        play = pattern(800 * 3, seed=11)
        gw = Gateway(family, host)
        foreign = socket.socket(family, socket.SOCK_DGRAM)
        foreign.bind((host, 0))
        try:
            with self.engine() as e:
                opened = self.channel(e, channel, rx)
                self.connect(e, gw, host, channel)
                # The first 4000 octets the gateway gets must still be the line's first part.
                self.assertLess(time.monotonic() - opened, LEAD_IN - 0.5, "the job connected late")
                # A stranger's hang-up and a stranger's acknowledgement change nothing.
                foreign.sendto(bytes([0, HT_ONHOOK, 42, 0, ord("Y")]), gw.peer)
                foreign.sendto(id_packet(0, HT_ID_ACK, 0, ("",) * 9, commid=7), gw.peer)
                # Gateway audio: 160 bytes per packet; the job asks for more while a block has room.
                for i in range(0, len(play), 160):
                    gw.send(bytes([i // 160 & 0xFF, HT_DATA, 0, 0]) + play[i:i + 160])
                # Line audio and the digit arrive at the gateway.
                dtmf = gw.wait_for(HT_DTMF, 6.0)
                self.assertEqual((dtmf[1], dtmf[2], dtmf[4]), (HT_DTMF, 42, ord("3")))
                # Forwarded, then reported once.
                reports = [status_of(o) for o in self.statuses(e, "505 RX DTMF3 detected")]
                self.assertEqual([r for r in reports if "DTMF" in r], ["505 RX DTMF3 detected"])
                self.assertGreater(len(gw.audio), 4000)
                self.assertIn(bytes(gw.audio[:4000]), line)
                # The line's silence after the digit is reported whenever the line reaches it,
                # which on a slow machine may fall before the call's end.
                def ending(until):
                    return [s for s in (status_of(o) for o in self.statuses(e, until))
                            if s != "520 RX SILENCE detected"]
                if job_ends_call:
                    self.voice(e, "voiceUserAbort", "gw", channel)
                    self.assertEqual(gw.wait_for(HT_ONHOOK)[1:], bytes([HT_ONHOOK, 42, 0]) + b"Y")
                    gw.send(bytes([0, HT_ONHOOK_ACK, 0, 0, ord("Y")]))
                    self.assertEqual(gw.wait_for(HT_ONHOOK_OK)[1:], bytes([HT_ONHOOK_OK, 42, 0]) + b"Y")
                    got = ending("602 VOICE stop")
                else:
                    gw.send(bytes([0, HT_ONHOOK, 0, 0, ord("Y")]))
                    self.assertEqual(ending("601 VOICE finish"), ["601 VOICE finish"])
                    self.voice(e, "voiceUserAbort", "gw", channel)
                    got = ending("602 VOICE stop")
                self.assertEqual(got, ["602 VOICE stop"])
                # Nothing reaches the ended job any more, whoever sends it.
                gw.send(bytes([0, HT_ONHOOK, 0, 0, ord("Y")]))
                self.assertEqual(e.collect(0.5, lambda o: "jobId" in o), [])
                self.finish(e)
        finally:
            foreign.close()
            gw.close()
        # The gateway's audio was played to the line: the first full block at once, then the
        # block saved last; the block it replaced before the line asked for more is dropped.
        tx = self.read(channel + ".tx")
        first, third = tx.find(play[:800]), tx.find(play[1600:])
        self.assertGreaterEqual(first, 0)
        self.assertGreater(third, first)
        self.assertNotIn(play[800:1600], tx)

    def test_call_ended_by_the_gateway_ipv4(self):
        self.run_call(socket.AF_INET, "127.0.0.1", job_ends_call=False)

    def test_call_ended_by_the_job_ipv4(self):
        self.run_call(socket.AF_INET, "127.0.0.1", job_ends_call=True)

    def test_call_ended_by_the_gateway_ipv6(self):
        self.run_call(socket.AF_INET6, "::1", job_ends_call=False)

    def test_call_ended_by_the_job_ipv6(self):
        self.run_call(socket.AF_INET6, "::1", job_ends_call=True)

    def test_packet_ids_and_short_datagrams(self):
        # (name, "dataId", commid and ack_needed of the acknowledgement, id of the ID request,
        #  id after the acknowledgement)
        cases = [
            ("dataId wins", "300", 7, b"Y", 300 & 0xFF, 300 & 0xFF),
            ("commid above 239", "", 240, b"N", 255, 255),
            ("commid 239", "", 239, b"N", 255, 239),
        ]
        with self.engine() as e:
            for i, (name, data_id, commid, ack, first_id, later_id) in enumerate(cases):
                with self.subTest(name):
                    channel = f"ids{i}"
                    self.channel(e, channel)
                    gw = Gateway(socket.AF_INET, "127.0.0.1")
                    try:
                        members = {"dataId": data_id} if data_id else {}
                        self.voice(e, "voiceConnectToQuorvant", channel, channel, address="127.0.0.1", port=gw.port,
                                   **members)
                        self.statuses(e, "600 VOICE start")
                        self.assertEqual(gw.wait_for(HT_ID_REQ)[:4], bytes([0, HT_ID_REQ, first_id, 0]))
                        # Too short to be read: a stub header and an acknowledgement without ack_needed.
                        gw.send(bytes([0, HT_ID_ACK]))
                        gw.send(bytes([0, HT_ID_ACK, 0, 9, 0, 0]))
                        self.assertIsNone(gw.receive(0.5))
                        gw.send(id_packet(0, HT_ID_ACK, 0, ("",) * 9, ack=ack, commid=commid))
                        first = gw.wait_for(HT_OFFHOOK if ack == b"N" else HT_ID_OK)
                        self.assertEqual(first[:3], bytes([1, first[1], later_id]))
                        self.voice(e, "voiceUserAbort", channel, channel)
                        gw.wait_for(HT_ONHOOK)
                        gw.send(bytes([0, HT_ONHOOK_ACK, 0, 0, ord("Y")]))
                        self.statuses(e, "602 VOICE stop")
                    finally:
                        gw.close()
            self.finish(e)

    def test_gateway_that_is_no_address(self):
        with self.engine() as e:
            self.channel(e, "noaddr")
            self.voice(e, "voiceConnectToQuorvant", "gw", "noaddr", address="gateway.example", port=4000)
            got = self.statuses(e, "603 VOICE error")
            self.assertEqual([status_of(o) for o in got], ["603 VOICE error"])
            self.finish(e)


if __name__ == "__main__":
    unittest.main()

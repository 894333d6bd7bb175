#!/usr/bin/python3
"""Compares what two runs of the tests produced: two folders kept under TARVIK_TEST_KEEP (see the
README's testing section), e.g. one from the tree before a change and one from the tree after it.

    tools/compare_outputs.py /work/golden/base1 /work/golden/merged

Every kept file is compared with its namesake: status streams and report lines line by line,
datagrams one by one, wire captures by their UDP payloads, and the files the tests made byte for
byte. Before that, only what differs between two runs of the SAME tree is normalised (the list
below, each with its reason); everything else must be identical. The report names every file that
differs or exists on one side only, with its first differing line or byte. Exit status 0 when the
two folders agree, 1 when they do not, 2 on a usage error.
"""

import argparse
import json
import os
import re
import struct
import sys

# ---- what varies between two runs of the same tree -------------------------------------------

# Members of JSON lines (status streams) whose values are replaced by a placeholder.
JSON_MEMBERS = [
    ("sessionKey", "the key of \"100 idle\" is drawn at random for every engine"),
    ("startTime", "a job's wall-clock start"),
    ("duration", "a job's length in seconds, by the wall clock"),
    ("timeOfCreation", "a received document's wall-clock time"),
    ("timeOfModification", "a received document's wall-clock time"),
    ("timeOfLastAccess", "a received document's wall-clock time"),
    ("localPort", "the port a channel bound, from a range, depends on what else is bound"),
    ("syslogService", "the port of the test's syslog collector, free at the time"),
]

# Text substitutions: (file pattern, regular expression, replacement, reason). The pattern is
# matched against the kept path relative to the folder, the expression against each line (of
# JSON lines: against each string value).
TEXT_RULES = [
    ("**", r"(m=\w+ )\d+", r"\1<port>", "the ports of SDP media lines: the tests take free ports"),
    ("**", r"(a=rtcp:)\d+", r"\1<port>", "the RTCP port of an SDP, likewise"),
    ("**", r"doc-\d{6}-\d{6}-\d+-", "doc-<date>-<time>-<pid>-",
     "a file the job names itself carries the date, the time and the process id (also in kept paths)"),
    ("**", r"(/tmp/[\w.-]*?[-_])[A-Za-z0-9_]{6,8}(?=/|\b)", r"\1<tmp>",
     "the random part of a temporary folder's name (mkdtemp)"),
    ("**.peer", r"^packets( \d+)+$", "packets <counts>",
     "the fax peer's count of datagrams and octets each way: a real-time call's length in 20-ms packets "
     "follows the scheduler"),
    ("**.out", r"^\d\d:\d\d:\d\d  ", "<time>  ", "the demo prints the wall-clock time on each line"),
    ("**.out", r"(process|port) \d+", r"\1 <n>", "the demo prints the engine's process id and ports"),
    ("**.log", r"^\d\d:\d\d:\d\d ", "<time> ", "the engine's log times since its start"),
    ("**.log", r"0x[0-9a-f]{6,}", "0x<address>", "addresses in log lines"),
    ("**.log", r"(port|process|takes) \d+", r"\1 <n>",
     "ports, process ids and the measured console time in log lines"),
    ("**.log", r"'101 \d+ ", "'101 <pid> ", "the process id in Dorvel's report of the engine's end"),
    ("**.log", r"(\(printTimingStatistics\) [^ ]+ channel open for ).*", r"\1<timing>",
     "a channel's measured ticks and sleeps"),
    ("**.log", r"(RTP total packets [a-z]+: )\d+(, delivered: )?\d*", r"\1<n>\2<n>",
     "the packets of a real-time call, one per 20-ms tick"),
    ("**.log", r"(conversion time\(ms\) )\d+", r"\1<ms>", "the page worker's measured time"),
    ("**.log", r"(T4 Page number \d+ size )\d+", r"\1<n>",
     "the coded size of a page whose header line prints the date and time (the demo's)"),
]

# Status streams whose jobs run at once, so that their lines interleave differently from run to
# run: (file pattern, reason). They are compared job by job, each job's lines in their order.
PER_JOB = [
    ("test_tarvik_sms/SmsOverV23.test_jobs_on_parallel_channels/*.status", "jobs on parallel channels"),
    ("test_tarvik_rtp/RtpChannels.test_two_channels_exchange_audio/*.status",
     "two channels' jobs, and a job's transmit events racing the audio it receives"),
    ("test_tarvik_srtp/SrtpChannels.test_engine_and_libsrtp_peer/**.status",
     "the test layer's transmit event and the receive event of the peer's first packet race"),
]

# Streams whose order itself varies between runs (threads writing one stream): (file pattern,
# reason). They are compared as sorted multisets of their normalised lines.
UNORDERED = [
    ("**.log", "the page workers' lines are written when the loop drains them, between the loop's own lines "
     "at moments that follow the scheduler"),
]

# Lines dropped from a stream before comparing: (file pattern, regular expression, reason).
DROPPED = [
    ("**.status", r'^\{"status": "testEvent", "jobId": "[^"]*", "event": 203, "signal": \d+, "length": \d+, '
     r'"data": "(d5)+"',
     "the test layer's report of received silence: one per 20-ms tick of a receiving channel, so how many "
     "a stream holds follows the scheduler (events with other data stay)"),
]

# Files that are not compared at all: (file pattern, reason).
SKIPPED = [
    ("test_tarvik_siprec/**/files/*.rx", "the test's input tones, made by sox with random dither"),
    ("test_tarvik_siprec/**/files/rec.wav", "recorded from the wall clock (and an input made by sox with "
     "random dither): its length and start follow the scheduler; the test checks its channels and tones"),
    ("test_tarvik_siprec/**/files/sink.raw", "played through a thread paced by the wall clock, likewise"),
    ("test_demo_fax/**/files/image-*.pbm", "the demo's sender prints the date and time in its header line"),
    ("test_demo_fax/**/files/out/received.*", "the demo's sender prints the date and time in its header "
     "line (test_demo_fax checks the pages below it; the fax tests without a header line compare whole pages)"),
    ("test_tarvik_fax_send/**/ecm-discard*", "EcmDiscardPercentage leaves out frames drawn at random"),
    ("test_tarvik_fax_send/**/ecm-discard/*", "likewise"),
]


def help_text():
    out = ["normalisations (only what differs between two runs of the same tree):"]
    for key, why in JSON_MEMBERS:
        out.append("  JSON member %r: %s" % (key, why))
    for pattern, expr, _, why in TEXT_RULES:
        out.append("  %s: /%s/: %s" % (pattern, expr, why))
    for item in BINARY_RULES:
        out.append("  %s: %s" % item)
    for pattern, expr, why in DROPPED:
        out.append("  %s: lines matching /%s/ dropped: %s" % (pattern, expr, why))
    for pattern, why in PER_JOB:
        out.append("  %s: compared job by job (each job's lines in their order, test-layer events apart by "
                   "transmit/receive/timer), not in how the jobs interleave: %s" % (pattern, why))
    for pattern, why in UNORDERED:
        out.append("  %s: compared as a sorted multiset of lines: %s" % (pattern, why))
    for pattern, why in SKIPPED:
        out.append("  %s: not compared: %s" % (pattern, why))
    return "\n".join(out)


# ---- datagrams -------------------------------------------------------------------------------

class RtpNormaliser:
    """RTP and RTCP of one stream: SSRCs become their order of appearance, sequence numbers and
    timestamps count from the first packet of their source; RTCP's times, jitter, highest sequence
    numbers and CNAME texts are blanked. Everything else (marker, payload type, the payload, the
    sender's packet and octet counts, losses) stays."""

    def __init__(self):
        self.ssrcs = {}
        self.first = {}

    def ssrc(self, value):
        return self.ssrcs.setdefault(value, len(self.ssrcs) + 1)

    def __call__(self, d):
        if len(d) < 8 or d[0] >> 6 != 2:
            return d.hex()
        if 200 <= d[1] <= 204:  # RTCP: a compound packet of reports
            out, pos = [], 0
            while pos + 8 <= len(d):
                pt, words = d[pos + 1], struct.unpack_from("!H", d, pos + 2)[0]
                end = min(len(d), pos + 4 * (words + 1))
                body = bytearray(d[pos:end])
                struct.pack_into("!I", body, 4, self.ssrc(struct.unpack_from("!I", body, 4)[0]))
                if pt == 200 and len(body) >= 28:  # sender report: NTP and RTP time of sending
                    body[8:20] = bytes(12)
                if pt == 202:  # SDES: each chunk's source and the text of its CNAME
                    b = 4
                    while b + 4 <= len(body):
                        if b > 4:  # the first chunk's source is the packet's, mapped above
                            struct.pack_into("!I", body, b, self.ssrc(struct.unpack_from("!I", body, b)[0]))
                        b += 4
                        while b < len(body) and body[b] != 0:
                            kind, size = body[b], body[b + 1] if b + 1 < len(body) else 0
                            if kind == 1:
                                body[b + 2:b + 2 + size] = b"x" * len(body[b + 2:b + 2 + size])
                            b += 2 + size
                        b = (b + 4) & ~3  # the end item and the padding to the next word
                if pt in (200, 201):  # report blocks: the source and the jitter and the last SR
                    first_block = 28 if pt == 200 else 8
                    for b in range(first_block, len(body) - 23, 24):
                        struct.pack_into("!I", body, b, self.ssrc(struct.unpack_from("!I", body, b)[0]))
                        body[b + 8:b + 16] = bytes(8)  # the highest sequence number received, the jitter
                        body[b + 16:b + 24] = bytes(8)  # LSR and DLSR: wall-clock times
                out.append(body.hex())
                pos = end
            return "rtcp " + " ".join(out) + (" " + d[pos:].hex() if pos < len(d) else "")
        if len(d) < 12:
            return d.hex()
        seq, ts, ssrc = struct.unpack_from("!HII", d, 2)
        n = self.ssrc(ssrc)
        seq0, ts0 = self.first.setdefault(n, (seq, ts))
        return "rtp %02x%02x ssrc#%d seq+%d ts+%d %s" % (d[0], d[1], n, (seq - seq0) & 0xFFFF,
                                                         (ts - ts0) & 0xFFFFFFFF, d[12:].hex())


class SrtpReports:
    """The libsrtp peer's report lines: "rtp ok SEQ PT SSRC PAYLOAD" with SSRC and SEQ relative."""

    def __init__(self):
        self.rtp = RtpNormaliser()

    def __call__(self, line):
        m = re.match(r"^rtp ok (\d+) (\d+) (\d+) (.*)$", line)
        if m is None:
            return line
        seq, ssrc = int(m.group(1)), int(m.group(3))
        n = self.rtp.ssrc(ssrc)
        seq0, _ = self.rtp.first.setdefault(n, (seq, 0))
        return "rtp ok seq+%d %s ssrc#%d %s" % ((seq - seq0) & 0xFFFF, m.group(2), n, m.group(4))


class VoicePackets:
    """The voice gateway's packets (number, command, ...): HT_DATA of silence dropped, a number that
    follows on the previous packet's written "+1"."""
    HT_DATA = 0

    def __init__(self):
        self.last = None

    def __call__(self, d):
        if len(d) < 2:
            return d.hex()
        follows = self.last is not None and d[0] == (self.last + 1) & 0xFF
        self.last = d[0]
        if d[1] == self.HT_DATA and len(d) > 4 and d[4:] == b"\xd5" * (len(d) - 4):
            return None
        return ("+1" if follows else "%02x" % d[0]) + " " + d[1:].hex()


def plain_datagrams():
    return lambda d: d.hex()


SYSLOG_TIME = re.compile(rb"^(<\d+>1 )\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z ")
SYSLOG_PORT = re.compile(rb"(127\.0\.0\.1:)\d+")


def syslog_datagrams():
    """A datagram as text (it is one), its time stamp and the collector's port replaced."""
    return lambda d: repr(SYSLOG_PORT.sub(rb"\1<port>", SYSLOG_TIME.sub(rb"\1<time> ", d)))[2:-1]


# The kind of a datagram stream, by the kept file's suffix.
DATAGRAM_KINDS = {".rtp": RtpNormaliser, ".udptl": plain_datagrams, ".voice": VoicePackets,
                  ".syslog": syslog_datagrams}

BINARY_RULES = [
    ("*.rtp, RTP captures", "RTP: SSRC -> its order of appearance, sequence number and timestamp -> "
     "the distance from the first packet of that SSRC (both start at random); RTCP: SSRCs likewise, "
     "the NTP/RTP times of sender reports, the highest sequence number, the jitter and LSR/DLSR of report "
     "blocks -> 0 (wall-clock times, arrival times and random starts), the text of SDES CNAMEs -> x (random)"),
    ("*.srtp", "the libsrtp peer's \"rtp ok SEQ PT SSRC\": SSRC -> its order of appearance, SEQ -> the "
     "distance from the first of its SSRC (random starts)"),
    ("*.voice", "HT_DATA packets of silence are dropped (one per 20-ms tick, so their count follows the "
     "scheduler), and a packet number that follows on the previous one, dropped or not, becomes \"+1\""),
    ("*.tx", "trailing A-law silence (0xD5, and 0x55, the negative zero of a job's own silence), or u-law "
     "silence (0xFF, 0x7F) in a file whose name says ulaw: a file channel writes a frame each tick until it "
     "closes"),
    ("*.tif", "the DateTime and the FaxRecvTime (seconds a page took on the line) the fax peer (spandsp) "
     "writes"),
    ("*.syslog", "the RFC 5424 time stamp of each datagram, and the collector's port (free at the time) in "
     "the text that reports it"),
    ("*.pcap, *.pcapng", "compared by the UDP payloads they hold, in order, with the direction "
     "(ports and capture times differ); RTP payloads as *.rtp"),
    ("*.pdf", "the digits of /CreationDate, /ModDate and the XMP dates, and the document /ID "
     "(made from the time): same length, so offsets stay"),
    ("paths", "doc-<date>-<time>-<pid>- in the names of kept files, as in the streams"),
]


def read_capture(path):
    """The UDP payloads of a pcap or pcapng file: [(direction, payload)], where direction says
    whether the datagram went to the first datagram's destination port ('>') or came from it ('<')."""
    with open(path, "rb") as f:
        data = f.read()
    frames, linktypes = [], []
    if data[:4] == b"\x0a\x0d\x0d\x0a":  # pcapng
        endian = "<" if data[8:12] == b"\x4d\x3c\x2b\x1a" else ">"
        pos = 0
        while pos + 12 <= len(data):
            kind, length = struct.unpack_from(endian + "II", data, pos)
            if length < 12:
                break
            if kind == 1:
                linktypes.append(struct.unpack_from(endian + "H", data, pos + 8)[0])
            elif kind == 6:
                iface, _, _, captured = struct.unpack_from(endian + "IIII", data, pos + 8)
                frames.append((linktypes[iface] if iface < len(linktypes) else 1,
                               data[pos + 28:pos + 28 + captured]))
            elif kind == 3:
                captured = struct.unpack_from(endian + "I", data, pos + 8)[0]
                frames.append((linktypes[0] if linktypes else 1, data[pos + 12:pos + 12 + min(captured, length - 16)]))
            pos += length
    elif data[:4] in (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4", b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d"):
        endian = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
        linktype = struct.unpack_from(endian + "I", data, 20)[0]
        pos = 24
        while pos + 16 <= len(data):
            captured = struct.unpack_from(endian + "I", data, pos + 8)[0]
            frames.append((linktype, data[pos + 16:pos + 16 + captured]))
            pos += 16 + captured
    else:
        raise ValueError("not a capture")
    out, home = [], None
    for linktype, frame in frames:
        skip = {1: 14, 113: 16, 276: 20, 0: 4, 101: 0}.get(linktype)
        if skip is None or len(frame) <= skip:
            continue
        ip = frame[skip:]
        if ip[0] >> 4 == 4:
            header, proto = (ip[0] & 15) * 4, ip[9]
        elif ip[0] >> 4 == 6:
            header, proto = 40, ip[6]
        else:
            continue
        if proto != 17 or len(ip) < header + 8:
            continue
        sport, dport, length = struct.unpack_from("!HHH", ip, header)
        if home is None:
            home = dport
        out.append((">" if dport == home else "<", ip[header + 8:header + length]))
    return out


# ---- files -----------------------------------------------------------------------------------

PDF_DATES = re.compile(rb"(/CreationDate\s*\(D:|/ModDate\s*\(D:|<xmp:CreateDate>|<xmp:ModifyDate>|"
                       rb"<xmp:MetadataDate>)([^)<]*)")
PDF_ID = re.compile(rb"(/ID\s*\[\s*[<(])([0-9A-Fa-f]*)([>)]\s*[<(])([0-9A-Fa-f]*)([>)])")
TIFF_TIME = re.compile(rb"\d{4}[/:]\d\d[/:]\d\d \d\d:\d\d:\d\d\0")
TIFF_RECV_TIME = re.compile(rb"(\x5e\x88\x04\x00\x01\x00\x00\x00)....", re.S)  # tag 34910, LONG, 1 value


def normalise_pdf(data):
    data = PDF_DATES.sub(lambda m: m.group(1) + re.sub(rb"\d", b"0", m.group(2)), data)
    return PDF_ID.sub(lambda m: m.group(1) + b"0" * len(m.group(2)) + m.group(3) + b"0" * len(m.group(4)) +
                      m.group(5), data)


def normalise_json(obj, path):
    if isinstance(obj, dict):
        return {k: ("<%s>" % k if k in JSON_KEYS else normalise_json(v, path)) for k, v in obj.items()}
    if isinstance(obj, list):
        return [normalise_json(v, path) for v in obj]
    if isinstance(obj, str):
        return apply_text_rules(obj, path)
    return obj


JSON_KEYS = {key for key, _ in JSON_MEMBERS}


def matches(pattern, path):
    return re.fullmatch(pattern.replace(".", r"\.").replace("**", "\0").replace("*", "[^/]*")
                        .replace("\0", ".*").replace("?", "."), path) is not None


def apply_text_rules(text, path):
    for pattern, expr, replacement, _ in TEXT_RULES:
        if matches(pattern, path):
            text = re.sub(expr, replacement, text)
    return text


def normalise_line(line, path):
    """A text line with its run-dependent parts replaced; JSON objects keep their member order."""
    stripped = line.strip()
    if stripped.startswith("{") and stripped.endswith("}"):
        try:
            obj = json.loads(stripped)
        except ValueError:
            obj = None
        if isinstance(obj, dict):
            return json.dumps(normalise_json(obj, path), ensure_ascii=False)
    return apply_text_rules(line, path)


def comparable(path, full):
    """The kept file as ("lines", [...]) or ("bytes", b"...") after normalisation."""
    suffix = os.path.splitext(path)[1]
    if suffix in DATAGRAM_KINDS:
        normalise = DATAGRAM_KINDS[suffix]()
        with open(full) as f:
            lines = [normalise(bytes.fromhex(line.strip())) for line in f if line.strip()]
        return "lines", [line for line in lines if line is not None]
    if "/files/" in "/" + path and suffix != ".log":
        with open(full, "rb") as f:
            data = f.read()
        if suffix in (".pcap", ".pcapng"):
            try:
                packets = read_capture(full)
            except (ValueError, struct.error, IndexError):
                return "bytes", data
            rtp = RtpNormaliser()
            kind = "rtp" in path.split("/")[0]
            return "lines", [d + " " + (rtp(p) if kind else p.hex()) for d, p in packets]
        if suffix == ".pdf":
            data = normalise_pdf(data)
        elif suffix == ".tx":
            # A u-law channel's file (named so by its test) is silent in 0xFF and 0x7F.
            data = data.rstrip(b"\xff\x7f" if "ulaw" in os.path.basename(path) else b"\xd5\x55")
        elif suffix in (".tif", ".tiff"):
            data = TIFF_TIME.sub(lambda m: re.sub(rb"\d", b"0", m.group(0)), data)
            data = TIFF_RECV_TIME.sub(rb"\1\0\0\0\0", data)
        return "bytes", data
    with open(full, encoding="utf-8", errors="surrogateescape") as f:
        lines = [normalise_line(line.rstrip("\n"), path) for line in f]
    if suffix == ".srtp":
        lines = list(map(SrtpReports(), lines))
    dropped = [re.compile(expr) for pattern, expr, _ in DROPPED if matches(pattern, path)]
    return "lines", [line for line in lines if not any(d.match(line) for d in dropped)]


def first_difference(kind, a, b):
    if kind == "bytes":
        n = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
        return "first difference at byte %d of %d/%d: %s / %s" % (
            n, len(a), len(b), a[n:n + 16].hex() or "(end)", b[n:n + 16].hex() or "(end)")
    n = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
    column = 0
    if n < min(len(a), len(b)):
        column = next((i for i in range(min(len(a[n]), len(b[n]))) if a[n][i] != b[n][i]),
                      min(len(a[n]), len(b[n])))

    def show(lines):
        """The differing line from a little before its first differing character."""
        if n >= len(lines):
            return "(end)"
        start = max(0, column - 80)
        return ("..." if start else "") + lines[n][start:start + 240]
    try:
        members = json.loads(a[n]), json.loads(b[n])
    except (IndexError, ValueError):
        members = None
    if members and all(isinstance(m, dict) for m in members):
        keys = [k for k in dict.fromkeys(list(members[0]) + list(members[1]))
                if members[0].get(k, "(none)") != members[1].get(k, "(none)")]
        return "first difference at line %d of %d/%d, in %s:\n" % (n + 1, len(a), len(b), ", ".join(keys)) + \
            "".join("    %s: - %s\n      %s+ %s\n" % (k, json.dumps(members[0].get(k, "(none)"))[:200], " " * len(k),
                                                     json.dumps(members[1].get(k, "(none)"))[:200]) for k in keys[:4])
    return "first difference at line %d of %d/%d:\n    - %s\n    + %s" % (n + 1, len(a), len(b), show(a), show(b))


def job_of(line):
    """The key that orders a status line among the other jobs' lines (a stable sort keeps each
    job's order): its "jobId", and for a test-layer event also its hundred (transmit, receive,
    timer); "" for lines of no job."""
    try:
        obj = json.loads(line)
    except ValueError:
        return ("", 0)
    if not isinstance(obj, dict):
        return ("", 0)
    event = obj.get("event") if obj.get("status") == "testEvent" else None
    return (str(obj.get("jobId", "")), event // 100 if isinstance(event, int) else 0)


def kept_files(root):
    """{normalised relative path: relative path} of every kept file."""
    out = {}
    for top, _, names in os.walk(root):
        for name in names:
            path = os.path.relpath(os.path.join(top, name), root)
            out[re.sub(r"doc-\d{6}-\d{6}-\d+-", "doc-<date>-<time>-<pid>-", path)] = path
    return out


def compare(base, other, out):
    """Writes the report to `out`; returns the number of differences."""
    a, b = kept_files(base), kept_files(other)
    problems = 0
    for path in sorted(a.keys() ^ b.keys()):
        out.write("only in %s: %s\n" % (base, a[path]) if path in a else "only in %s: %s\n" % (other, b[path]))
        problems += 1
    compared = streams = 0
    for path in sorted(a.keys() & b.keys()):
        if any(matches(p, path) for p, _ in SKIPPED):
            continue
        kind_a, da = comparable(path, os.path.join(base, a[path]))
        kind_b, db = comparable(path, os.path.join(other, b[path]))
        unordered = kind_a == "lines" and any(matches(p, path) for p, _ in UNORDERED)
        per_job = kind_a == "lines" and any(matches(p, path) for p, _ in PER_JOB)
        if unordered:
            da, db = sorted(da), sorted(db)
        elif per_job:
            da, db = sorted(da, key=job_of), sorted(db, key=job_of)
        compared += 1
        streams += "/files/" not in "/" + path
        if kind_a != kind_b or da != db:
            problems += 1
            out.write("differs: %s%s\n  %s\n" % (path, " (as a sorted multiset)" if unordered else
                                                " (job by job)" if per_job else "",
                                                first_difference(kind_a, da, db)))
    out.write("%d kept files compared (%d streams, %d files made by the tests), %d only on one side; "
              "%d differences\n" % (compared, streams, compared - streams, len(a.keys() ^ b.keys()), problems))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, epilog=help_text(),
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("base", help="the folder kept by the reference run")
    parser.add_argument("other", help="the folder kept by the run to check")
    args = parser.parse_args()
    for folder in (args.base, args.other):
        if not os.path.isdir(folder):
            parser.error("no folder %s" % folder)
    return 1 if compare(args.base, args.other, sys.stdout) else 0


if __name__ == "__main__":
    sys.exit(main())

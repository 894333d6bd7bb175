#!/usr/bin/python3
"""tools/compare_outputs.py on small kept folders: what differs only between two runs of one tree
passes, anything else is reported."""

import io
import os
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import compare_outputs  # noqa: E402

IDLE = '{"status":"100 idle","localPort":0,"sessionKey":"%s"}\n'
PAGE = '{"status":"305 RX PAGE","errorText":"%s","startTime":"%s","bffFile":"doc-261215-%s-0.bff"}\n'


def rtp(seq, ts, ssrc, payload=b"\xd5" * 4):
    return (struct.pack("!BBHII", 0x80, 8, seq, ts, ssrc) + payload).hex() + "\n"


def sender_report(ssrc, ntp, packets):
    sr = struct.pack("!BBHIQIII", 0x80, 200, 6, ssrc, ntp, ntp & 0xFFFFFFFF, packets, packets * 160)
    sdes = struct.pack("!BBHIBB", 0x81, 202, 3, ssrc, 1, 4) + b"%04x" % (ssrc & 0xFFFF) + bytes(2)
    return (sr + sdes).hex() + "\n"


def pdf(date, doc_id, body=b"page"):
    return (b"%PDF-1.4\n<xmp:CreateDate>" + date + b"</xmp:CreateDate>\n" + body +
            b"\ntrailer\n/ID [(" + doc_id + b") (" + doc_id + b")]\n%%EOF\n")


JOB_A = '{"status":"201 TX SMS OK","jobId":"a"}\n'
JOB_B1 = '{"status":"200 TX SMS IN PROGRESS","jobId":"b"}\n'
JOB_B2 = '{"status":"201 TX SMS OK","jobId":"b"}\n'
PARALLEL = "test_tarvik_sms/SmsOverV23.test_jobs_on_parallel_channels/engine1.status"

# (name, {path: content of the first run}, {path: content of the second run}, differences)
CASES = [
    ("random session keys, times and job-named files",
     {"t/T.a/engine1.status": IDLE % "aa" + PAGE % ("", "2026-12-15T17:00:00Z", "170000-11")},
     {"t/T.a/engine1.status": IDLE % "bb" + PAGE % ("", "2026-12-15T18:00:00Z", "180000-22")}, 0),
    ("an error text",
     {"t/T.a/engine1.status": PAGE % ("", "x", "170000-11")},
     {"t/T.a/engine1.status": PAGE % ("412 Cannot create Rx-File", "x", "170000-11")}, 1),
    ("RTP from another random start",
     {"t/T.a/peer1.rtp": rtp(100, 1000, 7) + rtp(101, 1160, 7)},
     {"t/T.a/peer1.rtp": rtp(9, 55, 99) + rtp(10, 215, 99)}, 0),
    ("an RTP payload octet",
     {"t/T.a/peer1.rtp": rtp(100, 1000, 7) + rtp(101, 1160, 7)},
     {"t/T.a/peer1.rtp": rtp(9, 55, 99) + rtp(10, 215, 99, b"\xd5\xd5\xd5\x55")}, 1),
    ("a timestamp step",
     {"t/T.a/peer1.rtp": rtp(100, 1000, 7) + rtp(101, 1160, 7)},
     {"t/T.a/peer1.rtp": rtp(9, 55, 99) + rtp(10, 375, 99)}, 1),
    ("RTCP times, sources and CNAMEs",
     {"t/T.a/peer2.rtp": sender_report(7, 1 << 40, 250)},
     {"t/T.a/peer2.rtp": sender_report(0x1234, 5 << 40, 250)}, 0),
    ("RTCP's packet count",
     {"t/T.a/peer2.rtp": sender_report(7, 1 << 40, 250)},
     {"t/T.a/peer2.rtp": sender_report(7, 1 << 40, 251)}, 1),
    ("a file channel's trailing silence",
     {"t/T.a/files/ch.tx": b"\x12\x34" + b"\xd5" * 160},
     {"t/T.a/files/ch.tx": b"\x12\x34" + b"\xd5" * 480 + b"\x55" * 160}, 0),
    ("a file channel's sound",
     {"t/T.a/files/ch.tx": b"\x12\x34" + b"\xd5" * 160},
     {"t/T.a/files/ch.tx": b"\x12\x35" + b"\xd5" * 160}, 1),
    ("PDF dates and document ID",
     {"t/T.a/files/doc.pdf": pdf(b"2026-12-15T17:14:19+00:00", b"1ec95a3b")},
     {"t/T.a/files/doc.pdf": pdf(b"2026-12-16T09:01:02+00:00", b"0134a866")}, 0),
    ("PDF content",
     {"t/T.a/files/doc.pdf": pdf(b"2026-12-15T17:14:19+00:00", b"1ec95a3b")},
     {"t/T.a/files/doc.pdf": pdf(b"2026-12-15T17:14:19+00:00", b"1ec95a3b", b"pagf")}, 1),
    ("parallel jobs interleaved otherwise",
     {PARALLEL: JOB_B1 + JOB_A + JOB_B2}, {PARALLEL: JOB_A + JOB_B1 + JOB_B2}, 0),
    ("parallel jobs, one job's order changed",
     {PARALLEL: JOB_B1 + JOB_A + JOB_B2}, {PARALLEL: JOB_A + JOB_B2 + JOB_B1}, 1),
    ("jobs interleaved otherwise where they never run at once",
     {"t/T.a/engine1.status": JOB_B1 + JOB_A}, {"t/T.a/engine1.status": JOB_A + JOB_B1}, 1),
    ("a file on one side only",
     {"t/T.a/files/received.bff": b"\xff\xfe"}, {}, 1),
]


class CompareOutputs(unittest.TestCase):
    def test_cases(self):
        for name, first, second, differences in CASES:
            with self.subTest(name):
                top = tempfile.mkdtemp(prefix="compare-outputs-")
                try:
                    for run, files in (("1", first), ("2", second)):
                        os.mkdir(os.path.join(top, run))
                        for path, content in files.items():
                            full = os.path.join(top, run, path)
                            os.makedirs(os.path.dirname(full), exist_ok=True)
                            with open(full, "wb" if isinstance(content, bytes) else "w") as f:
                                f.write(content)
                    report = io.StringIO()
                    got = compare_outputs.compare(os.path.join(top, "1"), os.path.join(top, "2"), report)
                    self.assertEqual(got, differences, report.getvalue())
                finally:
                    shutil.rmtree(top)


if __name__ == "__main__":
    unittest.main(verbosity=2)

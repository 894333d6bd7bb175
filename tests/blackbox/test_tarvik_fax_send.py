"""Send jobs ("faxSend") to an independent fax machine (build/tests/fax_peer: spandsp's fax_state
over G.711 RTP and t38_terminal over UDPTL, on loopback) as the receiver. Every call runs in its
own engine, in its own folder, and all calls run at once: a call takes its real time.

The scenario table covers every pair of {RTP, T.38} x {ECM, no ECM} x {MH, MR, MMR} x {standard,
fine} (MMR needs ECM). For each, spandsp's phase E must be OK and each page it received must equal
our BFF page pixel for pixel (libtiff, through `fax_peer compare`). Disturbances on the sending
side: a damaged page (forceBadPage), the first MCF ignored (SuppressFirstMcf), ECM frames left out
(EcmDiscardPercentage), a training that fails at 14400 bit/s, a peer whose count of RTP packets
starts again 1000 back during the second page, a peer that falls silent after its DIS or after a
page, and a peer that never answers."""

import concurrent.futures
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import (TARVIK, Engine, WorkdirTestCase, close_channel, free_port_pair,  # noqa: E402
                            open_channel)
from test_tarvik_fax_answer import PeerLines  # noqa: E402

FAX_PEER = os.path.join(os.path.dirname(TARVIK), "tests", "fax_peer")
PAGES = 2
ROWS = 400  # fine rows of each test page
SDP_LINES = {"rtp": "m=audio %d RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n", "t38": "m=image %d udptl t38\r\n"}
DRIVERS = {"rtp": "g.711-rtp", "t38": "t.38-udptl"}


class Call:
    """One call: an engine with a send job on one channel, and the peer answering it."""

    def __init__(self, case, workdir, bff):
        self.case = case
        self.dir = os.path.join(workdir, case["name"])
        os.mkdir(self.dir)
        self.bff = bff
        self.tiff = os.path.join(self.dir, "received.tif")
        self.statuses = []
        self.peer_lines = []
        self.compare = None

    def run(self, test):
        case = self.case
        env = {}
        if case.get("ini"):
            ini = os.path.join(self.dir, "Tarvik.ini")
            with open(ini, "w") as f:
                f.write("".join(f"{k}={v}\n" for k, v in case["ini"].items()))
            env["TARVIK_INI"] = ini
        else:
            env["TARVIK_INI"] = os.path.join(self.dir, "none.ini")
        e = Engine(env=env, cwd=self.dir, keep_as=case["name"])
        peer = None
        try:
            assert "100 idle" in (e.read_line(10.0) or "")
            # The peer's port comes from the ephemeral range and the engine's from below it; a port
            # that another test took meanwhile costs one more try.
            for attempt in range(3):
                peer_port = free_port_pair()
                sdp = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" +
                       SDP_LINES[case["line"]] % peer_port)
                # The local SDP names the payload types the channel takes in (A-law on RTP).
                local = sdp.replace(str(peer_port), "4000")
                answer = e.request(open_channel("line", driver=DRIVERS[case["line"]], localIp="IN IP4 127.0.0.1",
                                                localPortLow=20000, localPortHigh=29999, remoteSdp=sdp,
                                                localSdp=local), "10")
                assert answer["status"] == "101 channelOpened", answer
                if case.get("silent"):
                    break
                argv = [FAX_PEER, case["line"], str(peer_port), str(answer["localPort"]), "--rx-tiff", self.tiff,
                        "--ident", "RECEIVER", "--seconds", "90"] + case.get("peer", [])
                if not case["ecm"]:
                    argv.append("--no-ecm")
                peer = PeerLines(argv, keep_as=case["name"])
                if peer.wait_for(lambda x: x == "ready", 10) == "ready":
                    break
                peer.stop()
                peer = None
                e.request(close_channel("line"), "10")
            assert peer is not None or case.get("silent"), "the fax peer did not start"
            debug = int(os.environ.get("FAX_SEND_DEBUG", "0"))
            e.send_json({"command": "faxSend", "jobId": "tx1", "channelName": "line", "imagePath": self.dir,
                         "bffFile": os.path.relpath(self.bff, self.dir), "csid": "+49 30 7654321",
                         "ecm": int(case["ecm"]), "fineResolution": int(case["fine"]),
                         "maxCompression": case["coding"], "coding2D": int(case["coding"] != "T.4-MH"),
                         "header": 0, "bps": 14400, "debugT30": debug, "debugModem": debug, "debugRTP": debug})
            self.statuses = self._collect(e, case)
            if peer is not None:
                if not case.get("muted"):
                    peer.wait_for(lambda x: x == "end", 15)
                self.peer_lines = list(peer.lines)
        finally:
            self.log = e.stderr()
            e.stop()
            if peer is not None:
                peer.stop()
        if os.path.exists(self.tiff) and case.get("compare", True):
            r = subprocess.run([FAX_PEER, "compare", self.bff, self.tiff, "fine" if case["fine"] else "standard"],
                               capture_output=True, text=True, timeout=30)
            self.compare = (r.returncode, r.stdout.strip())
        return self

    def _collect(self, e, case):
        """The job's statuses until "105 OPERATION FINISHED" (or the call's time is up)."""
        out = []
        for _ in range(200):
            got = e.collect(case.get("seconds", 80), lambda o: o.get("jobId") == "tx1", count=1)
            if not got:
                break
            out.extend(got)
            if got[0].get("status") == "105 OPERATION FINISHED":
                break
        return out

    def phase_e(self):
        found = [x for x in self.peer_lines if x.startswith("phase-e ")]
        return int(found[0].split()[1]) if found else None

    def texts(self):
        return [(o["status"], o["errorText"]) for o in self.statuses]


def case(name, line, ecm, coding, fine, **extra):
    c = {"name": name, "line": line, "ecm": ecm, "coding": coding, "fine": fine}
    c.update(extra)
    return c


# Every pair of values at least once; MMR is agreed only with ECM.
GOOD_CALLS = [
    case("rtp-ecm-mh-fine", "rtp", True, "T.4-MH", True),
    case("rtp-noecm-mr-std", "rtp", False, "T.4-MR", False),
    case("rtp-ecm-mmr-std", "rtp", True, "T.6-MMR", False),
    case("t38-ecm-mr-fine", "t38", True, "T.4-MR", True),
    case("t38-noecm-mh-std", "t38", False, "T.4-MH", False),
    case("t38-ecm-mmr-fine", "t38", True, "T.6-MMR", True),
    case("t38-noecm-mr-fine", "t38", False, "T.4-MR", True),
]

DISTURBED_CALLS = [
    # The peer ignores nothing: the repeated PPS after the ignored MCF is confirmed again.
    case("suppress-first-mcf", "rtp", True, "T.6-MMR", False, ini={"SuppressFirstMcf": 1}),
    # A third of the ECM frames stay away; the peer's PPR gets them again.
    case("ecm-discard", "t38", True, "T.4-MR", False, ini={"EcmDiscardPercentage": 30}),
    # The first training is drowned in noise: FTT at 14400, the page goes out at 12000.
    case("fallback", "rtp", False, "T.4-MH", False, peer=["--noisy-trainings", "1"]),
    # The peer's RTP count starts again 1000 back during page 2, as a media server that switches
    # the source behind one stream: its answers to page 2 are heard at once.
    case("count-jumps-back", "rtp", True, "T.6-MMR", True, peer=["--renumber", "-1000"]),
    # Page 1 damaged without ECM: spandsp keeps it with RTP, so DCS and training go again before
    # page 2; the page it kept is not ours.
    case("force-bad-page", "rtp", False, "T.4-MH", True, ini={"forceBadPage": 1}),
    # The peer falls silent after confirming page 1: MPS four times, then 403.
    case("silent-after-page", "t38", False, "T.4-MR", False, peer=["--mute-after", "31", "1"], muted=True,
         compare=False),
    # The peer falls silent after its DIS: DCS and training four times, then 402.
    case("silent-after-dis", "rtp", True, "T.4-MH", False, peer=["--mute-after", "01", "1"], muted=True,
         compare=False),
    # Nobody answers: the calling tone runs until T1.
    case("silent-peer", "rtp", True, "T.4-MH", False, silent=True, seconds=60),
]


class FaxSend(WorkdirTestCase):
    def run_calls(self, cases):
        bff = os.path.join(self.dir, "pages.bff")
        subprocess.run([FAX_PEER, "make-bff", bff, str(PAGES), str(ROWS)], check=True, timeout=30)
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
            futures = [pool.submit(Call(c, self.dir, bff).run, self) for c in cases]
            return {f.result().case["name"]: f.result() for f in futures}

    def assert_sent(self, call):
        self.assertEqual(call.phase_e(), 0, call.peer_lines[-5:])
        self.assertEqual(call.texts()[-2:], [("205 TX END OK", ""), ("105 OPERATION FINISHED", "")])
        self.assertEqual(call.statuses[-1]["pagesCompleted"], PAGES)
        self.assertEqual(call.compare, (0, f"pages {PAGES}"))

    def test_calls(self):
        calls = self.run_calls(GOOD_CALLS + DISTURBED_CALLS)
        for c in GOOD_CALLS:
            with self.subTest(c["name"]):
                call = calls[c["name"]]
                self.assert_sent(call)
                texts = [t for t, _ in call.texts()]
                self.assertEqual(texts[0], "201 RX CED")
                self.assertLess(texts.index("202 RX V21 PREAMBLE"), texts.index("203 RX DIS"))
                last = call.statuses[-1]
                self.assertEqual(last["ecm"], int(c["ecm"]))
                self.assertEqual(last["fineResolution"], int(c["fine"]))
                self.assertEqual(last["compression"], c["coding"])
                self.assertEqual(last["speed"], "V17_14400")
                pages = [s for s in call.texts() if s[0] == "204 TX PAGE"]
                self.assertEqual(len(pages), PAGES)

        for name in ("suppress-first-mcf", "ecm-discard"):
            with self.subTest(name):
                self.assert_sent(calls[name])
        with self.subTest("ecm-discard"):
            self.assertGreater(calls["ecm-discard"].statuses[-1]["ecmErrorBlocks"], 0)
        with self.subTest("count-jumps-back"):
            call = calls["count-jumps-back"]
            self.assert_sent(call)
            # The jump came after the first page's end, and before the second page's.
            lines = call.peer_lines
            self.assertIn("renumbered by -1000", lines)
            jump = lines.index("renumbered by -1000")
            self.assertTrue(any(x.startswith("phase-d ") for x in lines[:jump]), lines)
            self.assertTrue(any(x.startswith("phase-d ") for x in lines[jump:]), lines)
        with self.subTest("fallback"):
            call = calls["fallback"]
            self.assert_sent(call)
            self.assertEqual(call.statuses[-1]["speed"], "V17_12000")
        with self.subTest("force-bad-page"):
            call = calls["force-bad-page"]
            self.assertEqual(call.phase_e(), 0)
            self.assertEqual(call.texts()[-2:], [("205 TX END OK", ""), ("105 OPERATION FINISHED", "")])
            self.assertIn("tx FF C8 33", call.peer_lines)  # RTP
            self.assertEqual(len([x for x in call.peer_lines if x.startswith("rx FF C8 C1")]), 2)  # DCS
            self.assertEqual(call.compare[0], 1)
            self.assertTrue(call.compare[1].startswith("page 1: "), call.compare)
        with self.subTest("silent-after-page"):
            call = calls["silent-after-page"]
            self.assertEqual(call.texts()[-2:], [("204 TX PAGE", "403 No response after 3 retries"),
                                                 ("105 OPERATION FINISHED", "")])
            self.assertEqual(call.statuses[-1]["pagesCompleted"], 1)
            self.assertEqual(call.peer_lines.count("rx FF C8 F4"), 4)  # EOP and three repeats
        with self.subTest("silent-after-dis"):
            call = calls["silent-after-dis"]
            self.assertEqual(call.texts()[-2:], [("206 TX END ERROR", "402 Training not successful"),
                                                 ("105 OPERATION FINISHED", "")])
            self.assertEqual(len([x for x in call.peer_lines if x.startswith("rx FF C8 C1")]), 4)  # DCS
        with self.subTest("silent-peer"):
            self.assertEqual(calls["silent-peer"].texts(), [("200 TX CNG", "401 No answer from remote fax"),
                                                            ("105 OPERATION FINISHED", "")])


if __name__ == "__main__":
    unittest.main()

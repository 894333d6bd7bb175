"""A receive job answers a call from an independent fax machine (build/tests/fax_peer, spandsp's
fax_state over G.711 RTP and t38_terminal over UDPTL): the caller hears CED (spandsp's tone
detector on the audio, or spandsp's T.38 core reporting the indicator) and our CSI and DIS as we
build them, and answers with its TSI and DCS, which reach the job ("303 RX DCS"). The job
is then aborted: the dialogue after DCS is not part of this test.

The channel is opened as a call opens it, with our SDP as well as the far end's: the payload
types of our SDP are the ones the RTP driver decodes, so without it every received packet is
passed over and the job never hears the DCS."""

import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import TARVIK, Kept, WorkdirTestCase, free_port_pair, open_channel, stop_process  # noqa: E402

FAX_PEER = os.path.join(os.path.dirname(TARVIK), "tests", "fax_peer")
CSID = "+49 30 1234567"
# Our DIS for the defaults (14400 bit/s, fine, 2-D, ECM with T.6), in the engine's bit order.
OUR_DIS = "FF C8 01 00 77 1F 22"


def bit_reversed_id(text):
    """The identity field as we send it: last character first, each bit-reversed, blank fill."""
    rev = lambda b: int(f"{b:08b}"[::-1], 2)  # noqa: E731
    field = [rev(ord(c)) for c in reversed(text)] + [0x04] * (20 - len(text))
    return " ".join(f"{b:02X}" for b in field)


class PeerLines:
    """The peer's report lines, read by a thread so the test can wait for one with a deadline
    (and kept as <keep_as>N.peer under TARVIK_TEST_KEEP)."""

    def __init__(self, argv, keep_as="fax_peer"):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.kept = Kept(keep_as, ".peer")
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for text in self.proc.stdout:
            self.kept.add(text.strip())
            with self.cond:
                self.lines.append(text.strip())
                self.cond.notify_all()

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [x for x in self.lines if predicate(x)]
                if found:
                    return found[0]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def stop(self):
        stop_process(self.proc, 5)
        self.thread.join(5)
        self.proc.stdout.close()


class FaxAnswer(WorkdirTestCase):
    def answer(self, driver, sdp_line):
        peer_port = free_port_pair()
        tiff = self.path("page.tif")
        e = self.idle_engine()
        peer = None
        try:
            sdp = lambda port: ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"  # noqa: E731
                                + sdp_line % port)
            request = open_channel("line", driver=driver, localIp="IN IP4 127.0.0.1", localPortLow=30000,
                                   localPortHigh=39999, remoteSdp=sdp(peer_port), localSdp=sdp(4000))
            answer = e.request(request, "10")
            self.assertEqual(answer["status"], "101 channelOpened", answer)
            mode = "t38" if driver.startswith("t.38") else "rtp"
            peer = PeerLines([FAX_PEER, mode, str(peer_port), str(answer["localPort"]), "--calling",
                              "--make-tiff", tiff, "--tx-tiff", tiff, "--ident", "CALLER", "--seconds", "30"])
            self.assertEqual(peer.wait_for(lambda x: x == "ready", 10), "ready")
            e.send_json({"command": "faxReceive", "jobId": "rx1", "channelName": "line", "imagePath": self.dir,
                         "maxCompression": "T.6-MMR", "csid": CSID})
            statuses = e.collect(5.0, lambda o: o.get("jobId") == "rx1", count=1)
            self.assertEqual(statuses[0]["status"], "300 TX CED")
            self.assertEqual(peer.wait_for(lambda x: x.startswith("tone"), 10), "tone CED")
            csi = peer.wait_for(lambda x: x.startswith("rx FF C0 02"), 20)
            self.assertEqual(csi, "rx FF C0 02 " + bit_reversed_id(CSID))
            self.assertEqual(peer.wait_for(lambda x: x.startswith("rx FF C8 01"), 5), "rx " + OUR_DIS)
            # spandsp answers with TSI and DCS (X bit set: it received our DIS).
            self.assertIsNotNone(peer.wait_for(lambda x: x.startswith("tx FF C0 C2"), 10))
            dcs = peer.wait_for(lambda x: x.startswith("tx FF C8 C1"), 10)
            self.assertIsNotNone(dcs, peer.lines)
            # ... and the DCS reaches the job through the channel's V.21 receiver.
            lines = e.collect(10.0, lambda o: o.get("jobId") == "rx1" and o.get("status") == "303 RX DCS", count=1)
            self.assertEqual(len(lines), 1, peer.lines)
            self.assertEqual(lines[0]["speed"], "V17_14400")
            return e, peer
        except BaseException:
            e.stop()
            if peer is not None:
                peer.stop()
            raise

    def finish(self, e, peer):
        try:
            e.send_json({"command": "faxUserAbort", "jobId": "rx1", "channelName": "line", "imagePath": self.dir,
                         "maxCompression": "T.6-MMR"})
            aborted = e.collect(5.0, lambda o: o.get("status") == "100 IDLE", count=1)
            self.assertEqual([o["errorText"] for o in aborted], [""])
            e.send_json({"command": "exit", "exitCode": 0})
            self.assertEqual(e.wait(10.0), 0)
        finally:
            e.stop()
            peer.stop()

    def test_rtp_caller_hears_csi_dis_and_its_dcs_arrives(self):
        e, peer = self.answer("g.711-rtp", "m=audio %d RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n")
        self.finish(e, peer)

    def test_t38_caller_hears_csi_dis_and_its_dcs_arrives(self):
        e, peer = self.answer("t.38-udptl", "m=image %d udptl t38\r\n")
        self.finish(e, peer)


if __name__ == "__main__":
    unittest.main()

"""A controller that sends requests and does not read the answers: the engine stops reading
requests while its unsent answers pile up, so that its memory stays bounded. Once the controller
reads again every request it sent is answered, in order; once it goes away instead, the engine
ends. Over a pipe on standard input and output, a file as standard input, and TCP."""

import os
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import TARVIK, stop_process  # noqa: E402

# Each "fly" costs the engine next to nothing and is answered by an error six times its length,
# so the answers pile up faster than the requests.
REQUESTS = 200_000
PAYLOAD = b"".join(b'{"command":"fly","cmdId":"%d"}\n' % i for i in range(REQUESTS))
ANSWER_ID = re.compile(rb'"errorText":"409 illegal command","cmdId":"(\d+)"')

# Answering all of PAYLOAD at once the engine holds about 43 MB of answers, and grows by four
# times that. Reading stops at 1 MiB of unsent answers plus what the last read of requests
# brought; the rest of the figure is room for the allocators (AddressSanitizer's quarantine is
# made small below, or what was freed would stay resident).
GROWTH_LIMIT_KIB = 40 * 1024


def proc_status(pid, key):
    """A figure of /proc/PID/status in KiB (VmRSS, VmHWM); 0 once the process has ended."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def engine(args, **pipes):
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=4"]))
    err = tempfile.TemporaryFile()
    return subprocess.Popen([TARVIK] + args, stderr=err, env=env, **pipes), err


class Pipe:
    """`Tarvik stdio 0 P1`, requests written into its standard input."""

    def __init__(self, work):
        self.proc, self.err = engine(["stdio", "0", "P1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.out = self.proc.stdout.fileno()

    def read(self):
        return os.read(self.out, 1 << 20) if select.select([self.out], [], [], 60)[0] else b""

    def write(self, block):
        self.proc.stdin.write(block)
        self.proc.stdin.flush()

    def end_input(self):
        self.proc.stdin.close()

    def go_away(self):
        # The engine's next write fails; reading must go on to the end of the input.
        self.proc.stdout.close()

    def close(self):
        stop_process(self.proc, 5)
        for f in (self.proc.stdin, self.proc.stdout, self.err):
            if f is not None:
                f.close()


class File(Pipe):
    """`Tarvik stdio 0 P1 < requests`: the whole of PAYLOAD is there from the start."""

    def __init__(self, work):
        path = os.path.join(work, "requests.jsonl")
        with open(path, "wb") as f:
            f.write(PAYLOAD)
        with open(path, "rb") as f:
            self.proc, self.err = engine(["stdio", "0", "P1"], stdin=f, stdout=subprocess.PIPE)
        self.out = self.proc.stdout.fileno()

    write = None

    def end_input(self):
        pass


class Tcp:
    """`Tarvik 127.0.0.1 PORT P1`, connected to a listener of the test."""

    def __init__(self, work):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(60)
            self.proc, self.err = engine(["127.0.0.1", str(listener.getsockname()[1]), "P1"],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            self.conn = None
            self.conn, _ = listener.accept()
        self.conn.settimeout(60)

    def read(self):
        return self.conn.recv(1 << 20)

    def write(self, block):
        self.conn.sendall(block)

    def end_input(self):
        if self.conn.fileno() >= 0:  # not yet gone away
            self.conn.shutdown(socket.SHUT_WR)

    def go_away(self):
        # A reset: the engine learns it from its next write, as it reads nothing.
        self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.conn.shutdown(socket.SHUT_RDWR)  # the sender's write returns
        self.conn.close()

    def close(self):
        stop_process(self.proc, 5)
        if self.conn is not None:
            self.conn.close()
        self.err.close()


class Sender(threading.Thread):
    """Writes PAYLOAD in blocks through `write`, which blocks while the engine does not read."""

    def __init__(self, write):
        super().__init__(daemon=True)
        self.write = write
        self.error = None

    def run(self):
        try:
            for at in range(0, len(PAYLOAD), 65536):
                self.write(PAYLOAD[at:at + 65536])
        except OSError as e:  # the controller went away, or the test failed and stopped the engine
            self.error = e


def hold_back(pid, sender):
    """Waits without reading until the engine has stopped taking requests (no CPU time for two
    seconds) or has taken them all, and returns its peak resident size in KiB meanwhile. An engine
    that reads on without bound grows until PAYLOAD is all in (and where that is the end of its
    input, ends soon after: the peak is taken on the way)."""
    ticks = cpu_ticks(pid)
    peak = 0
    still_since = time.monotonic()
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        time.sleep(0.25)
        peak = max(peak, proc_status(pid, "VmHWM"))
        now = cpu_ticks(pid)
        if now != ticks:
            ticks, still_since = now, time.monotonic()
        elif time.monotonic() - still_since >= 2.0 or (sender is not None and not sender.is_alive()):
            break
    return max(peak, proc_status(pid, "VmHWM"))


def read_answers(c, tail):
    """Reads answers after `tail` (what came behind "100 idle") until all are in or the output
    ends. Returns how many came in order from cmdId 0, and the first out of order (None)."""
    expect = 0
    deadline = time.monotonic() + 300
    while expect < REQUESTS and time.monotonic() < deadline:
        block = c.read()
        if not block:
            break
        lines = (tail + block).split(b"\n")
        tail = lines.pop()
        for line in lines:
            m = ANSWER_ID.search(line)
            if m is None:
                continue
            if int(m.group(1)) != expect:
                return expect, int(m.group(1))
            expect += 1
    return expect, None


class UnreadAnswers(unittest.TestCase):
    def test_held_back_then_read_or_gone(self):
        for mode in (Pipe, File, Tcp):
            for then in ("reads", "goes away"):
                with self.subTest(mode=mode.__name__, then=then), tempfile.TemporaryDirectory() as work:
                    c = mode(work)
                    try:
                        self.run_case(c, mode, then)
                    finally:
                        c.close()

    def run_case(self, c, mode, then):
        first = b""
        while b"\n" not in first:
            block = c.read()
            self.assertTrue(block, "no 100 idle")
            first += block
        idle, tail = first.split(b"\n", 1)
        self.assertIn(b"100 idle", idle)
        base = proc_status(c.proc.pid, "VmRSS")
        sender = None
        if c.write is not None:
            sender = Sender(c.write)
            sender.start()

        peak = hold_back(c.proc.pid, sender)
        self.assertLess(peak - base, GROWTH_LIMIT_KIB,
                        "resident size grew from %d KiB to %d KiB while no answer was read" % (base, peak))

        if then == "reads":
            answered, wrong = read_answers(c, tail)
            self.assertIsNone(wrong, "answer %d came where %d was due" % (wrong or 0, answered))
            self.assertEqual(answered, REQUESTS)
            if sender is not None:
                sender.join(60)
                self.assertFalse(sender.is_alive())
                self.assertIsNone(sender.error)
        else:
            c.go_away()
            if sender is not None:
                sender.join(60)
                self.assertFalse(sender.is_alive(), "the engine reads no more after its controller went away")
        c.end_input()
        try:
            status = c.proc.wait(60)
        except subprocess.TimeoutExpired:
            status = None
        c.err.seek(0)
        self.assertEqual(status, 255, c.err.read()[-3000:].decode(errors="replace"))


if __name__ == "__main__":
    unittest.main(verbosity=2)

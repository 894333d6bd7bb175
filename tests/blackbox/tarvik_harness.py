"""Drives the engine program over its control protocol: one JSON object per line."""

import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

TARVIK = os.path.abspath(os.environ.get("TARVIK_BIN", os.path.join(os.path.dirname(__file__), "../../build/Tarvik")))
# The engine with the test layer registered (commands testBind, testQueue, ...).
TARVIK_TESTLAYER = os.path.join(os.path.dirname(TARVIK), "Tarvik-testlayer")
# Where the tests keep what the engine produced, so that two trees can be compared; unset: nowhere.
KEEP_ROOT = os.environ.get("TARVIK_TEST_KEEP", "")


def _running_test():
    """The TestCase whose code is calling, found on the stack (a pool thread of a test reaches
    it through a local that holds it); None outside a test."""
    frame = sys._getframe(1)
    while frame is not None:
        for value in frame.f_locals.values():
            if isinstance(value, unittest.TestCase):
                return value
        frame = frame.f_back
    return None


def _file_name(text):
    """`text` as a file name: other characters than word characters and ".=,+-" become "_", and a
    long text (a subtest's parameters) is cut, with the CRC of the whole to stay unique."""
    name = re.sub(r"[^\w.=,+-]+", "_", text).strip("_") or "_"
    return name if len(name) <= 80 else "%s-%08x" % (name[:70], zlib.crc32(text.encode()))


def keep_folder():
    """DIR/<script>/<class.method>[/<subtest>] of the running test under TARVIK_TEST_KEEP=DIR (made
    on first use), or None without the variable."""
    if not KEEP_ROOT:
        return None
    test = _running_test()
    parts = [os.path.splitext(os.path.basename(sys.argv[0]))[0]]
    if test is not None:
        parts.append(test.id().split(".", 1)[-1])
        sub = getattr(test, "_subtest", None)
        if sub is not None:
            parts.append(sub._subDescription())
    folder = os.path.join(KEEP_ROOT, *(_file_name(p) for p in parts))
    os.makedirs(folder, exist_ok=True)
    return folder


class Kept:
    """One stream of the running test under TARVIK_TEST_KEEP: <test's folder>/<prefix>N<suffix>,
    numbered in the order the test starts its streams of that name, to which add() appends a line
    of text (str) or one datagram (bytes, as one line of hex), so that the stream keeps its order.
    Without the variable it keeps nothing. Made by the test's thread (a pool thread of a test
    finds the test through a local); add() may come from any thread."""

    def __init__(self, prefix, suffix):
        self.path = None
        folder = keep_folder()
        if folder is None:
            return
        n = 1
        while os.path.exists(os.path.join(folder, f"{prefix}{n}{suffix}")):
            n += 1
        self.path = os.path.join(folder, f"{prefix}{n}{suffix}")
        open(self.path, "a").close()

    def add(self, data):
        if self.path is not None:
            with open(self.path, "a") as f:
                f.write((data.hex() if isinstance(data, (bytes, bytearray)) else data) + "\n")


def keep_files(source):
    """Under TARVIK_TEST_KEEP, copies every file below `source` (the test's work folder) into the
    test's folder under files/, but the captured standard errors ("*.err"), which hold times."""
    folder = keep_folder()
    if folder is None or not os.path.isdir(source):
        return
    for top, _, names in os.walk(source):
        for name in names:
            path = os.path.join(top, name)
            if name.endswith(".err") or not os.path.isfile(path) or os.path.islink(path):
                continue
            target = os.path.join(folder, "files", os.path.relpath(path, source))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(path, target)


class LineReader:
    """Whole lines from a child's output pipe, each awaited at most a time-out."""

    def __init__(self, stream):
        self._fd = stream.fileno()
        self._buf = b""

    def line(self, timeout):
        """Next whole line, without its line feed; None on time-out or end."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._fd], [], [], left)[0]:
                return None
            chunk = os.read(self._fd, 65536)
            if not chunk:
                return None
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line.decode()


def stop_process(proc, timeout, sig=signal.SIGINT):
    """Sends `sig` to a child still running (None: it was told to stop otherwise), waits at most
    `timeout` seconds for it to end and kills it after that."""
    if sig is not None and proc.poll() is None:
        proc.send_signal(sig)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Engine:
    """`Tarvik stdio 0 <pid>` with pipes; stderr is collected into a file for inspection. Under
    TARVIK_TEST_KEEP its output lines are kept as <keep_as or engineN>.status."""

    def __init__(self, process_id="P1", args=None, env=None, stderr_path=None, binary=None, cwd=None,
                 keep_as=None):
        if stderr_path is None:
            fd, stderr_path = tempfile.mkstemp(prefix="tarvik-bb-", suffix=".err")
            os.close(fd)
        self.stderr_path = stderr_path
        self._err = open(self.stderr_path, "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        argv = [binary or TARVIK] + (args if args is not None else ["stdio", "0", process_id])
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._err, env=full_env, cwd=cwd)
        self._lines = LineReader(self.proc.stdout)
        self._kept = Kept(keep_as or "engine", ".status")

    def send(self, line):
        data = line if isinstance(line, bytes) else line.encode()
        if not data.endswith(b"\n"):
            data += b"\n"
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send_json(self, obj):
        self.send(json.dumps(obj))

    def read_line(self, timeout=5.0):
        """Next whole line from stdout, without its line feed; None on time-out or end."""
        line = self._lines.line(timeout)
        if line is not None:
            self._kept.add(line)
        return line

    def read_json(self, timeout=5.0):
        line = self.read_line(timeout)
        return None if line is None else json.loads(line)

    def close_input(self):
        self.proc.stdin.close()

    def wait(self, timeout=10.0):
        return self.proc.wait(timeout)

    def stderr(self):
        self._err.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        stop_process(self.proc, 5)
        # What the test did not read belongs to the stream as well; the engine has ended.
        while self._kept.path and not self.proc.stdout.closed and self.read_line(1.0) is not None:
            pass
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except (OSError, ValueError):
                pass
        self._err.close()
        try:
            os.unlink(self.stderr_path)
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


    def request(self, obj, want_status=None, timeout=5.0):
        """Sends a request (an object, or a line as it is for what json.dumps cannot write) and
        returns the first answer (whose status starts with want_status, skipping other lines such
        as test-layer events)."""
        if isinstance(obj, (bytes, str)):
            self.send(obj)
        else:
            self.send_json(obj)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            answer = self.read_json(max(left, 0.01))
            if answer is None:
                raise AssertionError(f"no answer to {obj}")
            if want_status is None or answer.get("status", "").startswith(want_status):
                return answer

    def collect(self, seconds, predicate=None, count=None):
        """The JSON lines that arrive within `seconds` and match predicate; with `count`, returns
        as soon as that many have arrived (so a loaded machine gets time without slowing a fast one)."""
        out = []
        deadline = time.monotonic() + seconds
        while count is None or len(out) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            obj = self.read_json(left)
            if obj is None:
                break
            if predicate is None or predicate(obj):
                out.append(obj)
        return out


def open_channel(name, driver="g.711-loop", timing="master", **extra):
    obj = {"command": "channelOpen", "channelName": name, "mediaDriver": driver, "timing": timing}
    obj.update(extra)
    return obj


def rtp_channel(name, remote_sdp="", local_sdp=None, low=40000, high=49999, **extra):
    """The open request of a "g.711-rtp" channel on 127.0.0.1 (local SDP only when given: without
    one the driver decodes no received payload type, so nothing received reaches a job)."""
    sdps = {"remoteSdp": remote_sdp}
    if local_sdp is not None:
        sdps["localSdp"] = local_sdp
    return open_channel(name, driver="g.711-rtp", localIp="IN IP4 127.0.0.1", localPortLow=low,
                        localPortHigh=high, **sdps, **extra)


def close_channel(name):
    return {"command": "channelClose", "channelName": name, "timing": "master"}


def free_port_pair():
    """An even port whose next port is free as well (bound and released again)."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a:
            a.bind(("127.0.0.1", 0))
            port = a.getsockname()[1]
            if port % 2 or port >= 65534:
                continue
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as b:
                try:
                    b.bind(("127.0.0.1", port + 1))
                except OSError:
                    continue
            return port
    raise RuntimeError("no free port pair")


class WorkdirTestCase(unittest.TestCase):
    """A test whose engines run in a fresh working directory (channels write their files there)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarvik-bb-")

    def tearDown(self):
        keep_files(self.dir)
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def engine(self, **kw):
        return Engine(binary=TARVIK_TESTLAYER, cwd=self.dir, **kw)

    def idle_engine(self, **kw):
        """An engine whose first line, the "100 idle" status, has been read and checked."""
        e = self.engine(**kw)
        try:
            self.assertIn("100 idle", e.read_line(10.0) or "")
        except BaseException:
            e.stop()
            raise
        return e

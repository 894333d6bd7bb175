"""The engine's control protocol seen from the signalling side: start-up, error answers,
routing to the layers, the ways the process ends, TCP mode and setSyslog."""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import TARVIK, TARVIK_TESTLAYER, Engine, Kept, LineReader, stop_process  # noqa: E402

IDLE = re.compile(r'^\{"status":"100 idle","channelName":"none","mediaDriver":"RTP","localPort":0,'
                  r'"localSdp":"","remoteSdp":"","processId":"P1","msPerPkt":0,"g711PreferAlaw":0,'
                  r'"sessionKey":"([0-9a-f]{64})"\}$')


def error_line(code, text, channel="none", cmd_id=None):
    obj = {"status": "104 channelError", "errorText": f"{code} {text}"}
    if cmd_id:
        obj["cmdId"] = cmd_id
    obj.update({"channelName": channel, "mediaDriver": "RTP", "localPort": 0, "localSdp": "",
                "remoteSdp": "", "processId": "P1", "msPerPkt": 0, "g711PreferAlaw": 0})
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


class Requests(unittest.TestCase):
    """One engine, a table of requests and the whole line each must get back."""

    CASES = [
        ("not json", "garbage", error_line(402, "illegal message (JSON parse error)")),
        ("empty line", "", error_line(402, "illegal message (JSON parse error)")),
        ("no command", "{}", error_line(401, "illegal message (no command field)")),
        ("array", "[1]", error_line(401, "illegal message (no command field)")),
        ("boolean as true", '{"command":"channelOpen","channelName":"c","timing":"slave","useRtcp":true}',
         error_line(403, "illegal message (missing or illegal message content)", "c")),
        ("jobId in a channel command", '{"command":"channelOpen","channelName":"c","timing":"slave","jobId":"1"}',
         error_line(403, "illegal message (missing or illegal message content)", "c")),
        ("close without timing", '{"command":"channelClose","channelName":"c","cmdId":"9"}',
         error_line(403, "illegal message (missing or illegal message content)", "c", "9")),
        ("layer command without jobId", '{"command":"faxSend","channelName":"c"}',
         error_line(404, "illegal message (no jobId)", "c")),
        ("unknown command", '{"command":"fly","channelName":"c","cmdId":"x1"}',
         error_line(409, "illegal command", "c", "x1")),
        ("close of unknown channel", '{"command":"channelClose","channelName":"nope","cmdId":"42","timing":"slave"}',
         error_line(406, "channel not found", "nope", "42")),
        ("command word in capitals", '{"command":"CHANNELCLOSE","channelName":"nope","timing":"slave"}',
         error_line(406, "channel not found", "nope")),
        ("default media driver", '{"command":"channelOpen","channelName":"c1","cmdId":"o","timing":"master"}',
         error_line(405, "channel open failed", "c1", "o")),
        ("channel name of 129 characters",
         '{"command":"channelOpen","channelName":"' + "n" * 129 + '","timing":"slave","mediaDriver":"g.711-loop"}',
         error_line(403, "illegal message (missing or illegal message content)", "n" * 128)),
        # Every answer is UTF-8: what is not is replaced by U+FFFD, a byte at a time. A request
        # holding such text is refused: the names in its answer are not the names it sent.
        ("invalid UTF-8 in names", b'{"command":"fly","channelName":"a\xffb\xc0\x80","cmdId":"\xed\xa0\x80"}',
         error_line(403, "illegal message (missing or illegal message content)", "a\ufffdb\ufffd\ufffd",
                    "\ufffd" * 3)),
        ("UTF-8 cut short in a jobId", b'{"command":"faxSend","jobId":"j\xc3"}',
         error_line(403, "illegal message (missing or illegal message content)")),
        ("code point above U+10FFFF in a text",
         b'{"command":"channelClose","channelName":"c","cmdId":"\xf4\x90\x80\x80","timing":"slave"}',
         error_line(403, "illegal message (missing or illegal message content)", "c", "\ufffd" * 4)),
        # Names that would lose characters in decoding are refused, not changed.
        ("code point 0 in a channel name",
         '{"command":"channelOpen","channelName":"a\\u0000b","timing":"slave","mediaDriver":"g.711-loop"}',
         error_line(403, "illegal message (missing or illegal message content)", "ab")),
        ("lone surrogate in a jobId", '{"command":"faxSend","jobId":"j\\ud800"}',
         error_line(403, "illegal message (missing or illegal message content)")),
        ("lone surrogate in a key", '{"command":"channelClose","channel\\udc00Name":"c","timing":"slave"}',
         error_line(403, "illegal message (missing or illegal message content)", "c")),
        ("fax layer", '{"command":"FAXSEND","jobId":"j1"}',
         '{"status":"100 IDLE","errorText":"409 Command parsing error","channelName":"","startTime":"","duration":0,'
         '"jobId":"j1","ecm":0,"bft":0,"fineResolution":1,"compression":"","speed":"","pagesCompleted":0,'
         '"remoteCsid":"","ecmTotalBlocks":0,"ecmErrorBlocks":0,"ecmRetransmissions":0,'
         '"nonEcmLineErrorPercentage":0,"v21TimeoutCount":0,"processId":"P1"}'),
        # "play" is listed by IVR and SIPREC; a request that names neither's members goes to SIPREC,
        # registered later.
        ("play goes to SIPREC", '{"command":"play","jobId":"j2"}',
         '{"status":"100 IDLE","errorText":"402 Command parsing error","inboundChannelName":"",'
         '"outboundChannelName":"","recordingFile":"","audioSink":"","startTime":"","duration":0,"jobId":"j2",'
         '"cmdId":"","processId":"P1"}'),
        ("play for IVR", '{"command":"play","jobId":"j5","channelNameA":"nope"}',
         '{"status":"100 IDLE","errorText":"402 Command parsing error","channelNameA":"nope","channelNameB":"",'
         '"playFile":"","recordingFile":"","startTime":"","duration":0,"jobId":"j5","processId":"P1"}'),
        ("voice layer", '{"command":"voiceStream","jobId":"j3"}',
         '{"status":"604 VOICE INTERNAL ERROR","errorText":"409 Command parsing error","channelName":"",'
         '"startTime":"","duration":0,"jobId":"j3","cmdId":"","processId":"P1"}'),
        ("connect layer", '{"command":"connect","jobId":"j4"}',
         '{"status":"idle","errorText":"402 Command parsing error","channelNameA":"","channelNameB":"",'
         '"startTime":"","duration":0,"jobId":"j4","processId":"P1"}'),
    ]

    def test_requests(self):
        with Engine() as e:
            self.assertRegex(e.read_line(), IDLE)
            for name, request, want in self.CASES:
                with self.subTest(name):
                    e.send(request)
                    self.assertEqual(e.read_line(), want)
            e.send('{"command":"exit"}')
            self.assertEqual(e.wait(), 255)

    def test_line_length_limit(self):
        """A line may hold 1 MiB without its line feed. A longer one is refused once with 402,
        whether its line feed comes with the read that crosses the limit or much later, and the
        next line is served again."""
        limit = 1 << 20

        def fly(length, cmd_id):
            head = '{"command":"fly","cmdId":"' + cmd_id + '","pad":"'
            return (head + "z" * (length - len(head) - 2) + '"}').encode()

        parse_error = error_line(402, "illegal message (JSON parse error)")
        # name, the line without its line feed, its answer, line feed sent only after the answer
        for name, line, want, late in [
            ("half the limit", fly(limit // 2, "h"), error_line(409, "illegal command", cmd_id="h"), False),
            ("exactly the limit", fly(limit, "e"), error_line(409, "illegal command", cmd_id="e"), False),
            ("one byte over", fly(limit + 1, "o"), parse_error, False),
            ("one read over", fly(limit + 65536, "r"), parse_error, False),
            ("2 MiB, answered before its line feed", b"x" * (2 * limit), parse_error, True),
        ]:
            with self.subTest(name), Engine() as e:
                self.assertIsNotNone(e.read_line())
                following = b'\n{"command":"fly","cmdId":"next"}'
                if late:
                    e.proc.stdin.write(line)
                    e.proc.stdin.flush()
                    self.assertEqual(e.read_line(), want)
                    e.send(b"x" * 1000 + following)  # the rest of the refused line, then the next
                else:
                    e.send(line + following)
                    self.assertEqual(e.read_line(), want)
                self.assertEqual(e.read_line(), error_line(409, "illegal command", cmd_id="next"))

    def test_split_lines_and_two_in_one_read(self):
        with Engine() as e:
            e.read_line()
            e.proc.stdin.write(b'{"command":"fl')
            e.proc.stdin.flush()
            time.sleep(0.05)
            e.send(b'y","cmdId":"a"}\n{"command":"fly","cmdId":"b"}')
            self.assertEqual(e.read_line(), error_line(409, "illegal command", cmd_id="a"))
            self.assertEqual(e.read_line(), error_line(409, "illegal command", cmd_id="b"))


class Endings(unittest.TestCase):
    def test_exit_codes(self):
        for name, lines, want in [
            ("end of input", [], 255),
            ("exit 3", ['{"command":"Exit","exitCode":3}'], 3),
            ("exit 300", ['{"command":"exit","exitCode":300}'], 44),
            ("exit without code", ['{"command":"exit"}'], 255),
        ]:
            spawned = time.monotonic()
            with self.subTest(name), Engine() as e:
                self.assertIsNotNone(e.read_line())
                # Ending a process costs about what starting it did (libraries, the sanitizers'
                # set-up and their leak scan): on a loaded machine both take longer, and so may
                # the end. The engine itself waits 100 ms.
                startup = time.monotonic() - spawned
                for line in lines:
                    e.send(line)
                start = time.monotonic()
                e.close_input()
                self.assertEqual(e.wait(30), want)
                took = time.monotonic() - start
                self.assertLess(took, max(3.0, 10 * startup), f"start-up took {startup:.3f} s")
                self.assertNotIn("MyMalloc", e.stderr())

    def test_usage(self):
        for args in ([], ["stdio", "0"], ["stdio", "0", "P1", "cmds"]):
            with self.subTest(args):
                r = subprocess.run([TARVIK] + args, capture_output=True, timeout=10)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stdout, b"")
                self.assertIn(b"<signalling-host/mode> <signalling-tcp-port> <processId> [cmdFile]\n", r.stderr)
                self.assertIn(b"<processId> unique name for this process\n", r.stderr)

    def test_sigint_prints_the_allocator_report(self):
        e = Engine()
        try:
            self.assertIsNotNone(e.read_line())
            e.proc.send_signal(signal.SIGINT)
            self.assertEqual(e.wait(), 0)
            self.assertIn("MyMalloc: all memory has been freed.", e.stderr())
        finally:
            e.stop()

    def test_random_source_failure_announces_no_key(self):
        # An OpenSSL configuration whose random generator cannot be fetched makes RAND_bytes fail.
        with tempfile.NamedTemporaryFile("w", suffix=".cnf") as conf:
            conf.write("openssl_conf = init\n[init]\nrandom = random\n[random]\nrandom = NO-SUCH-DRBG\n")
            conf.flush()
            env = dict(os.environ, OPENSSL_CONF=conf.name)
            for mode in ("stdio", "tcp"):
                with self.subTest(mode), socket.socket() as listener:
                    listener.bind(("127.0.0.1", 0))
                    listener.listen(1)
                    listener.settimeout(10)
                    host = "stdio" if mode == "stdio" else "127.0.0.1"
                    proc = subprocess.Popen([TARVIK, host, str(listener.getsockname()[1]), "P1"], env=env,
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    received = b""
                    if mode == "tcp":
                        conn, _ = listener.accept()
                        with conn:
                            conn.settimeout(10)
                            while chunk := conn.recv(4096):
                                received += chunk
                    out, err = proc.communicate(timeout=10)
                    self.assertEqual(proc.returncode, 255)
                    self.assertEqual(out + received, b"")
                    self.assertIn(b"could not make a session key", err)

    def test_session_keys_differ(self):
        keys = set()
        for _ in range(2):
            with Engine() as e:
                keys.add(IDLE.match(e.read_line()).group(1))
        self.assertEqual(len(keys), 2)


class InputFromFile(unittest.TestCase):
    """Standard input that is a file or /dev/null, which the loop cannot watch as it watches a
    pipe: every line is answered as when the same bytes come through a pipe, then the input ends
    as a pipe's does."""

    def test_answers_as_from_a_pipe(self):
        loop = {"command": "channelOpen", "channelName": "ch", "timing": "master", "mediaDriver": "g.711-loop"}
        many = b"".join(b'{"command":"fly","cmdId":"%d"}\n' % i for i in range(3000))  # several reads
        for name, data, status in [
            ("empty", b"", 255),
            ("requests, a channel closed at the end", b"garbage\n" + json.dumps(loop).encode() +
             b'\n{"command":"fly","cmdId":"x"}\n{"command":"fly","cmdId":"no line feed"}', 255),
            ("exit, and the line read with it", b'{"command":"exit","exitCode":3}\n{"command":"fly","cmdId":"y"}\n',
             3),
            ("more than one read", many, 255),
        ]:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                path = os.path.join(work, "commands.jsonl")
                with open(path, "wb") as f:
                    f.write(data)
                piped = subprocess.run([TARVIK, "stdio", "0", "P1"], input=data, capture_output=True, timeout=20,
                                       cwd=work)
                with open(path, "rb") as f:
                    from_file = subprocess.run([TARVIK, "stdio", "0", "P1"], stdin=f, capture_output=True,
                                               timeout=20, cwd=work)
                self.assertEqual(from_file.returncode, status, from_file.stderr[-2000:])
                self.assertEqual(piped.returncode, status)
                for kept, run in ((Kept("from_file", ".status"), from_file), (Kept("piped", ".status"), piped)):
                    for line in run.stdout.decode().splitlines():
                        kept.add(line)
                lines = [IDLE.sub("idle", line) for line in from_file.stdout.decode().splitlines()]
                self.assertEqual(lines, [IDLE.sub("idle", line) for line in piped.stdout.decode().splitlines()])
                self.assertEqual(lines[0], "idle")
                if data == many:
                    self.assertEqual(len(lines), 3001)

    def test_dev_null_ends_at_once(self):
        start = time.monotonic()
        with open(os.devnull, "rb") as null:
            r = subprocess.run([TARVIK, "stdio", "0", "P1"], stdin=null, capture_output=True, timeout=20)
        self.assertLess(time.monotonic() - start, 3.0)
        self.assertEqual(r.returncode, 255)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], IDLE)
        self.assertIn(b"JSON control stream closed", r.stderr)

    def test_sigint_during_endless_input(self):
        """/dev/zero never ends: a read is always on its way when SIGINT stops the engine, and its
        block is still freed."""
        with open("/dev/zero", "rb") as zero:
            proc = subprocess.Popen([TARVIK, "stdio", "0", "P1"], stdin=zero, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            try:
                reader = LineReader(proc.stdout)
                self.assertRegex(reader.line(10.0) or "", IDLE)
                # The NUL bytes make one line without end: refused once when it passes 1 MiB.
                self.assertEqual(reader.line(10.0), error_line(402, "illegal message (JSON parse error)"))
                proc.send_signal(signal.SIGINT)
                _, err = proc.communicate(timeout=10)
            finally:
                stop_process(proc, 5)
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"MyMalloc: all memory has been freed.", err)


def openssl_enc(key_hex, iv_hex, plain, pad=True):
    """hex(IV || AES-256-CBC cipher) as the openssl command line makes it."""
    argv = ["openssl", "enc", "-aes-256-cbc", "-K", key_hex, "-iv", iv_hex] + ([] if pad else ["-nopad"])
    r = subprocess.run(argv, input=plain, capture_output=True, timeout=10, check=True)
    return iv_hex + r.stdout.hex()


class EncryptedValues(unittest.TestCase):
    """A value encrypted under the key of "100 idle" reaches the layer decrypted; one that does
    not decrypt is refused with 403 and nothing of it is delivered."""

    def test_values_under_the_announced_key(self):
        with Engine(binary=TARVIK_TESTLAYER) as e:
            key = IDLE.match(e.read_line()).group(1)
            iv = os.urandom(16).hex()
            good = openssl_enc(key, iv, b"The quick brown fox jumps over the lazy dog")
            refused = error_line(403, "illegal message (missing or illegal message content)", "c", "s")
            for name, value, want in [
                ("text", good, '{"status":"testSecret","jobId":"j","text":"The quick brown fox jumps over the '
                               'lazy dog","processId":"P1"}'),
                ("a whole block of padding", openssl_enc(key, iv, b"exactly16bytes!!"),
                 '{"status":"testSecret","jobId":"j","text":"exactly16bytes!!","processId":"P1"}'),
                ("not a whole block", good[:-2], refused),
                ("vector only", iv, refused),
                # One block whose last byte, 0x11, is no padding.
                ("bad padding", openssl_enc(key, iv, b"A" * 15 + b"\x11", pad=False), refused),
            ]:
                with self.subTest(name):
                    e.send_json({"command": "testSecret", "jobId": "j", "channelName": "c", "cmdId": "s",
                                 "secret": value})
                    self.assertEqual(e.read_line(), want)


def getsockopt_of(pid, fd, level, opt):
    """Reads a socket option of another process's descriptor through pidfd_getfd."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        SYS_pidfd_getfd = 438
        local = libc.syscall(SYS_pidfd_getfd, pidfd, fd, 0)
        if local < 0:
            raise OSError(ctypes.get_errno(), "pidfd_getfd")
        s = socket.socket(fileno=local)
        try:
            return s.getsockopt(level, opt)
        finally:
            s.close()
    finally:
        os.close(pidfd)


class TcpMode(unittest.TestCase):
    def test_tcp_client(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(5)
        port = listener.getsockname()[1]
        e = Engine(args=["127.0.0.1", str(port), "P1"])
        try:
            conn, _ = listener.accept()
            conn.settimeout(5)
            data = b""
            while b"\n" not in data:
                data += conn.recv(4096)
            self.assertRegex(data.split(b"\n")[0].decode(), IDLE)
            # Find the engine's connected socket and read its options.
            peer_port = conn.getpeername()[1]
            fd = None
            for name in os.listdir(f"/proc/{e.proc.pid}/fd"):
                try:
                    link = os.readlink(f"/proc/{e.proc.pid}/fd/{name}")
                except OSError:
                    continue
                if link.startswith("socket:"):
                    try:
                        if getsockopt_of(e.proc.pid, int(name), socket.SOL_SOCKET, socket.SO_TYPE) == socket.SOCK_STREAM:
                            fd = int(name)
                    except OSError:
                        pass
            self.assertIsNotNone(fd)
            self.assertEqual(getsockopt_of(e.proc.pid, fd, socket.IPPROTO_TCP, socket.TCP_NODELAY), 1)
            self.assertEqual(getsockopt_of(e.proc.pid, fd, socket.SOL_SOCKET, socket.SO_KEEPALIVE), 1)
            self.assertEqual(getsockopt_of(e.proc.pid, fd, socket.IPPROTO_TCP, socket.TCP_KEEPIDLE), 10)
            self.assertGreater(peer_port, 0)
            conn.sendall(b'{"command":"fly"}\n')
            data = b""
            while b"\n" not in data:
                data += conn.recv(4096)
            self.assertIn(b"409 illegal command", data)
            Kept("tcp", ".status").add(data.decode().rstrip("\n"))
            conn.close()
            self.assertEqual(e.wait(), 255)
        finally:
            listener.close()
            e.stop()

    def test_failed_write_ends_the_process(self):
        # The listener sends far more requests than the engine answers in the meantime, reads no
        # answer, and resets the connection: the engine still holds requests to read, so it is a
        # write of an answer that fails first, and that must end the process as the end of the
        # stream does rather than leave it running without a connection.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(10)
            e = Engine(args=["127.0.0.1", str(listener.getsockname()[1]), "P1"])
            try:
                conn, _ = listener.accept()
                with conn:
                    conn.settimeout(10)
                    data = b""
                    while b"\n" not in data:
                        data += conn.recv(4096)
                    conn.sendall(b'{"command":"fly","cmdId":"x"}\n' * 20000)
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.assertEqual(e.wait(), 255)
                self.assertIn("(on_write_done) error, close connection", e.stderr())
            finally:
                e.stop()

    def test_refused_connect(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()  # nothing listens there now
        r = subprocess.run([TARVIK, "127.0.0.1", str(port), "P1"], capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 255)
        self.assertIn(b"connect failed", r.stderr)


PRI_HEADER = re.compile(rb'^<(\d+)>1 \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\S+) (\S+) (\S+) (\S+) - (.*)\n\x00$', re.S)


class SetSyslog(unittest.TestCase):
    def test_syslog_datagrams_and_resolution_failure(self):
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rx.bind(("127.0.0.1", 0))
        rx.settimeout(5)
        port = rx.getsockname()[1]
        with Engine() as e:
            e.read_line()
            e.send_json({"command": "setSyslog", "channelName": "none", "cmdId": "s1",
                         "syslogServer": "127.0.0.1", "syslogService": str(port)})
            answer = json.loads(e.read_line())
            self.assertEqual(answer, {"status": "success", "cmdId": "s1", "syslogServer": "127.0.0.1",
                                      "syslogService": str(port)})
            self.assertNotIn("processId", answer)
            e.send('{"command":"fly"}')  # logs nothing at level 0 itself; a parse error does
            e.read_line()
            e.send("not json")
            e.read_line()
            seen = []
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and not any(b"JSON parse error" in d for d in seen):
                seen.append(rx.recv(4096))
            self.assertTrue(seen)
            kept = Kept("collector", ".syslog")
            for d in seen:
                kept.add(d)
                m = PRI_HEADER.match(d)
                self.assertIsNotNone(m, d)
                self.assertIn(int(m.group(1)), range(132, 136))
                self.assertEqual(m.group(3), b"Tarvik")
                self.assertEqual(m.group(4), b"P1")
            self.assertIn(b"DCH-0", [PRI_HEADER.match(d).group(5) for d in seen])

            e.send_json({"command": "setSyslog", "channelName": "none", "syslogServer": "no-such-host.invalid",
                         "syslogService": "514"})
            answer = json.loads(e.read_line(timeout=15))
            self.assertEqual(answer["status"], "address resolution failure")
            before = e.stderr()
            e.send("still not json")
            e.read_line()
            time.sleep(0.2)
            self.assertIn("JSON parse error in message (still not json)", e.stderr()[len(before):])
        rx.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)

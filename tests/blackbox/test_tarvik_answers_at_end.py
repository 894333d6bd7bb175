"""The engine's end does not cut its answers short: on "exit", at the end of a pipe or a file on
standard input, or at a TCP half-close, the engine writes every answer still waiting (the
"102 channelClosed" of an open channel among them) before it exits, for a controller that reads
fast or slowly. It gives up on one that stops reading only after ten seconds without progress,
and ends at once when the controller has closed its side."""

import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import TARVIK, stop_process  # noqa: E402

OPEN = b'{"command":"channelOpen","channelName":"ch","timing":"master","mediaDriver":"g.711-loop"}\n'
EXIT = b'{"command":"exit","exitCode":3}\n'
# Each "fly" is answered by an error line about seven times its length: the answers pile up
# faster than the requests come, so that a good part of them still waits when the input ends.
PIPE_REQUESTS = 20_000
TCP_REQUESTS = 83_333  # a socket's buffers hold a few MB of answers besides the engine's own queue
AFTER_EXIT = 3
FILE_BLOCK = 64 * 1024  # what the engine reads from a file at once
STALL_S = 10  # the engine gives up on a controller that takes nothing for this long
ENDED = "JSON control stream closed"


def fly(first, count):
    return b"".join(b'{"command":"fly","cmdId":"%d"}\n' % i for i in range(first, first + count))


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def tcp_queues(local_port, remote_port):
    """(bytes not yet acknowledged, bytes not yet read) of the loopback TCP socket from local_port
    to remote_port."""
    with open("/proc/net/tcp") as f:
        for line in list(f)[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == local_port and int(fields[2].split(":")[1], 16) == remote_port:
                tx, rx = fields[4].split(":")
                return int(tx, 16), int(rx, 16)
    raise AssertionError("no socket from port %d to %d" % (local_port, remote_port))


def tokens(data):
    """Each answer line as the cmdId of a refused "fly", or the status of any other line."""
    out = []
    for line in data.split(b"\n")[:-1]:
        obj = json.loads(line)
        out.append(obj["cmdId"] if obj.get("errorText") == "409 illegal command" else obj["status"])
    return out


class Controller:
    """The engine and the controller's ends of its connection: `read` takes at most `size` bytes
    of answers (b"" once they end), `close_output` closes the controller's reading side."""

    def __init__(self, mode, work, requests, end_input, exit_block=b""):
        self.err_path = os.path.join(work, "engine.err")
        self.err = open(self.err_path, "wb")
        self.conn = None
        self.sender = None
        argv = [TARVIK, "stdio", "0", "P1"]
        if mode == "file":
            path = os.path.join(work, "requests.jsonl")
            with open(path, "wb") as f:
                f.write(requests + exit_block)
            with open(path, "rb") as f:
                self.proc = subprocess.Popen(argv, stdin=f, stdout=subprocess.PIPE, stderr=self.err, cwd=work)
        elif mode == "pipe":
            self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                                         cwd=work)
            self.start_sender(lambda block: self.write_pipe(block), requests, exit_block,
                              self.proc.stdin.close if end_input else None)
        else:
            with socket.socket() as listener:
                # A fixed receive buffer (the kernel would grow it to tens of MB): the answers
                # still waiting at the end are then mostly the engine's own.
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                listener.bind(("127.0.0.1", 0))
                listener.listen(1)
                listener.settimeout(60)
                self.proc = subprocess.Popen([TARVIK, "127.0.0.1", str(listener.getsockname()[1]), "P1"],
                                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err,
                                             cwd=work)
                self.conn, _ = listener.accept()
            self.conn.settimeout(60)
            if requests is not None:
                self.start_sender(self.conn.sendall, requests, exit_block,
                                  (lambda: self.conn.shutdown(socket.SHUT_WR)) if end_input else None,
                                  self.unread_requests if exit_block else None)
        self.out = self.conn.fileno() if self.conn is not None else self.proc.stdout.fileno()

    def write_pipe(self, block):
        fd = self.proc.stdin.fileno()
        while block:
            block = block[os.write(fd, block):]

    def start_sender(self, write, requests, exit_block, end, after_exit=None):
        def run():
            try:
                for at in range(0, len(requests), 65536):
                    write(requests[at:at + 65536])
                if exit_block:
                    write(exit_block)  # no more than PIPE_BUF: one write, read whole
                if after_exit is not None:
                    after_exit()
                if end is not None:
                    end()
            except OSError:  # the engine has gone: the answers tell what it took
                pass

        self.sender = threading.Thread(target=run, daemon=True)
        self.sender.start()

    def unread_requests(self):
        """Once the engine has read everything up to "exit" (nothing of it waits in this side's
        send queue or in the engine's receive queue), more requests, which it never reads: its
        socket then closes with input unread, and resets the connection. Only what the
        controller's side has acknowledged by then is still delivered."""
        engine_port, own_port = self.conn.getpeername()[1], self.conn.getsockname()[1]
        deadline = time.monotonic() + 300
        while (tcp_queues(own_port, engine_port)[0] > 0 or tcp_queues(engine_port, own_port)[1] > 0) and \
                time.monotonic() < deadline:
            time.sleep(0.01)
        self.conn.sendall(fly(TCP_REQUESTS, 1000))

    def read(self, size):
        if not select.select([self.out], [], [], 60)[0]:
            return b""
        try:
            return os.read(self.out, size)
        except ConnectionResetError:
            return b""

    def close_output(self):
        if self.conn is not None:
            self.conn.close()  # unread answers are left: the engine is reset
        else:
            self.proc.stdout.close()

    def stderr(self):
        self.err.flush()
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def close(self):
        stop_process(self.proc, 5)
        if self.sender is not None:
            self.sender.join(10)
        for f in (self.conn, self.proc.stdin, self.proc.stdout, self.err):
            if f is not None:
                try:
                    f.close()
                except OSError:
                    pass


def read_all(c, slow):
    """Every answer up to the end of the engine's output. A slow reader takes 64 KiB every 10 ms
    and stops three times for a second, far longer than the engine's last 100 ms."""
    data = []
    reads = 0
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        block = c.read(65536)
        if not block:
            break
        data.append(block)
        reads += 1
        if slow:
            time.sleep(1.0 if reads in (5, 20, 40) else 0.01)
    return b"".join(data)


def file_requests(count):
    """`count` or a few more requests, so that "exit" and the lines behind it come in one read."""
    while True:
        requests = OPEN + fly(0, count)
        if len(requests) % FILE_BLOCK + len(EXIT) + len(fly(count, AFTER_EXIT)) <= FILE_BLOCK:
            return requests, count
        count += 1


class AnswersAtTheEnd(unittest.TestCase):
    def test_every_request_answered(self):
        for mode in ("pipe", "file", "tcp"):
            for ending in ("end of input", "exit"):
                for slow in (False, True):
                    name = "%s, %s, %s reader" % (mode, ending, "slow" if slow else "fast")
                    with self.subTest(name), tempfile.TemporaryDirectory() as work:
                        self.run_case(mode, ending, slow, work)

    def run_case(self, mode, ending, slow, work):
        count = TCP_REQUESTS if mode == "tcp" else PIPE_REQUESTS
        requests = OPEN + fly(0, count)
        if mode == "file":
            requests, count = file_requests(count)
        want = ["100 idle", "101 channelOpened"] + [str(i) for i in range(count)] + ["102 channelClosed"]
        exit_block = b""
        if ending == "exit":
            exit_block = EXIT
            # Lines read with "exit" are still handled; a byte stream over TCP is read in pieces
            # that do not follow the writes, and the requests sent there after "exit" are never
            # read (Controller.unread_requests).
            if mode != "tcp":
                exit_block += fly(count, AFTER_EXIT)
                want += [str(count + i) for i in range(AFTER_EXIT)]
        c = Controller(mode, work, requests, ending == "end of input", exit_block)
        try:
            got = tokens(read_all(c, slow))
            status = c.proc.wait(60)
            err = c.stderr()[-3000:]
            self.assertEqual(len(got), len(want), err)
            self.assertEqual(got, want)
            self.assertEqual(status, 3 if ending == "exit" else 255, err)
            self.assertNotIn("MyMalloc", err)
        finally:
            c.close()

    def ended_with_answers_waiting(self, mode, work):
        """An engine that has seen the end of its input while answers still wait in its own queue,
        from a controller that has read nothing but "100 idle". Returns the controller and when
        it ended its input."""
        if mode == "pipe":
            # Answers for ten times what the pipe holds, but under the 1 MiB at which the engine
            # stops reading: it reads on to the end.
            c = Controller(mode, work, fly(0, 3000), True)
            ended = time.monotonic()
        else:
            c = Controller(mode, work, None, False)
            ended = self.fill_socket(c)
        deadline = time.monotonic() + 60
        while ENDED not in c.stderr():
            self.assertLess(time.monotonic(), deadline, "the engine never saw the end of its input")
            time.sleep(0.05)
        return c, ended

    def fill_socket(self, c):
        """Sends requests in batches until the answers the engine made are more than both kernels
        hold (its queue is not empty, and far from the 1 MiB at which it stops reading), then
        shuts the sending side down. Returns when."""
        engine_port, own_port = c.conn.getpeername()[1], c.conn.getsockname()[1]
        c.conn.sendall(b'{"command":"fly","cmdId":"0"}\n')
        first = b""
        while first.count(b"\n") < 2:  # "100 idle" and the first answer: all this test reads
            block = c.read(4096)
            self.assertTrue(block)
            first += block
        length0 = len(first.split(b"\n")[1]) + 1  # the answer to cmdId "0", its line feed counted
        made, sent = 0, 1
        deadline = time.monotonic() + 120
        while True:
            self.assertLess(time.monotonic(), deadline, "the kernels never filled")
            c.conn.sendall(fly(sent, 1000))
            made += sum(length0 - 1 + len(str(i)) for i in range(sent, sent + 1000))
            sent += 1000
            ticks = None
            while True:  # until the engine has read the batch and is done with it
                time.sleep(0.05)
                now = cpu_ticks(c.proc.pid)
                if now == ticks and tcp_queues(own_port, engine_port)[0] == 0 and \
                        tcp_queues(engine_port, own_port)[1] == 0:
                    break
                ticks = now
                self.assertLess(time.monotonic(), deadline, "the engine stopped reading")
            # Bytes on their way count twice at most (not yet acknowledged, and received): `held`
            # is never less than what the kernels hold, so answers made beyond it wait in the
            # engine's queue.
            held = tcp_queues(engine_port, own_port)[0] + tcp_queues(own_port, engine_port)[1]
            if made > held:
                c.conn.shutdown(socket.SHUT_WR)
                return time.monotonic()

    def test_controller_stops_reading(self):
        # The engine waits while the controller takes nothing, and gives up after the stall time.
        for mode in ("pipe", "tcp"):
            with self.subTest(mode), tempfile.TemporaryDirectory() as work:
                c, ended = self.ended_with_answers_waiting(mode, work)
                try:
                    status = c.proc.wait(STALL_S + 60)
                    took = time.monotonic() - ended
                    err = c.stderr()
                    self.assertEqual(status, 255, err[-3000:])
                    self.assertGreater(took, STALL_S - 0.5)
                    self.assertLess(took, STALL_S + 30)
                    self.assertRegex(err, r"took no answer for 10 s, [1-9]\d* bytes of answers dropped")
                finally:
                    c.close()

    def test_ended_at_once(self):
        # A controller that has closed its side can be sent nothing more: the engine ends without
        # waiting out the stall time. SIGINT ends it at once as ever, with the allocator's report.
        for mode in ("pipe", "tcp"):
            for name, act, want_status, want_log in [
                ("closes its side", lambda c: c.close_output(), 255, "(on_write_done) error, close connection"),
                ("SIGINT", lambda c: c.proc.send_signal(signal.SIGINT), 0, "MyMalloc: all memory has been freed."),
            ]:
                with self.subTest(mode=mode, then=name), tempfile.TemporaryDirectory() as work:
                    c, _ = self.ended_with_answers_waiting(mode, work)
                    try:
                        acted = time.monotonic()
                        act(c)
                        status = c.proc.wait(STALL_S + 60)
                        took = time.monotonic() - acted
                        err = c.stderr()
                        self.assertEqual(status, want_status, err[-3000:])
                        self.assertLess(took, STALL_S - 2)
                        self.assertIn(want_log, err)
                        self.assertNotIn("took no answer", err)
                    finally:
                        c.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""DNS peers for Dorvel's black-box tests.

c-ares reads /etc/resolv.conf once at start-up, so a test runs in a private mount and
network namespace (unshare --mount --net): there the loopback interface is brought up
and a test resolv.conf is bind-mounted over /etc/resolv.conf. Its content is rewritten in
place to point the next Dorvel at dnsmasq (127.0.0.1) or at the test's own responder
(127.0.0.2). Outside such a namespace the tests skip.
"""

import atexit
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from dorvel_harness import WAIT_SECONDS, end_process

NAMESPACE_FLAG = "DORVEL_DNS_NAMESPACE"
RESOLV_CONF = os.path.join(tempfile.gettempdir(), "dorvel-dns-resolv-%d.conf" % os.getpid())


def in_namespace():
    return os.environ.get(NAMESPACE_FLAG) == "1"


def main(test_file):
    """Runs the test file's unittest.main inside a fresh namespace."""
    if in_namespace():
        _prepare_namespace()
        unittest.main(module="__main__", verbosity=2)
        return
    probe = subprocess.run(["unshare", "--mount", "--net", "true"], capture_output=True)
    if probe.returncode != 0:
        # setUpClass skips every case with the reason.
        os.environ["DORVEL_DNS_NO_NAMESPACE"] = probe.stderr.decode(errors="replace").strip()
        unittest.main(module="__main__", verbosity=2)
        return
    env = dict(os.environ)
    env[NAMESPACE_FLAG] = "1"
    try:
        rc = subprocess.call(["unshare", "--mount", "--net", "--", sys.executable, test_file] +
                             sys.argv[1:], env=env, timeout=300)
    except subprocess.TimeoutExpired:
        rc = 1
    sys.exit(rc)


def require_namespace():
    if not in_namespace():
        raise unittest.SkipTest("no private network namespace: " +
                                os.environ.get("DORVEL_DNS_NO_NAMESPACE", "unshare refused"))


def _prepare_namespace():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    use_server("127.0.0.1")
    atexit.register(lambda: os.path.exists(RESOLV_CONF) and os.unlink(RESOLV_CONF))
    subprocess.run(["mount", "--bind", RESOLV_CONF, "/etc/resolv.conf"], check=True)


def use_server(address):
    """Points the next c-ares channel at address, one try of one second."""
    # Written in place: the bind mount follows the file, not its name. c-ares 1.18 reads
    # only its own "retrans:" (milliseconds) and "retry:"; the standard "timeout:" and
    # "attempts:" stay for other resolvers.
    with open(RESOLV_CONF, "w") as f:
        f.write("nameserver %s\noptions timeout:1 attempts:1 retrans:1000 retry:1\n" % address)


class Dnsmasq:
    """dnsmasq on 127.0.0.1:53 with the given record options; every name under .test
    that it does not hold is NXDOMAIN. Each query is one line of its log."""

    def __init__(self, records):
        self.tmp = tempfile.mkdtemp(prefix="dorvel-dnsmasq-")
        self.log = os.path.join(self.tmp, "queries.log")
        self.args = ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                     "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
                     "--port=53", "--pid-file=", "--user=root", "--local=/test/",
                     "--log-queries", "--log-facility=" + self.log] + list(records)
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.args, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if _answers("127.0.0.1"):
                return self
            time.sleep(0.05)
        raise AssertionError("dnsmasq did not start")

    def queries(self):
        """(type, name) of every query so far, in order (the start-up probe excluded)."""
        try:
            with open(self.log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            at = line.find("query[")
            if at < 0:
                continue
            kind, rest = line[at + 6:].split("]", 1)
            name = rest.split()[0]
            if name != "probe.invalid":
                out.append((kind, name))
        return out

    def close(self):
        end_process(self.proc)
        shutil.rmtree(self.tmp, ignore_errors=True)


def _question(name, qtype):
    return encode_name(name) + struct.pack(">HH", qtype, 1)


def _answers(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.2)
    try:
        s.sendto(struct.pack(">HHHHHH", 7, 0x0100, 1, 0, 0, 0) + _question("probe.invalid", 1),
                 (address, 53))
        s.recv(1500)
        return True
    except OSError:
        return False
    finally:
        s.close()


def encode_name(name):
    return b"".join(bytes([len(l)]) + l.encode() for l in name.split(".") if l) + b"\0"


def record(owner, rtype, rdata, ttl=300, rdlength=None):
    """One resource record; rdlength may lie about the data."""
    length = len(rdata) if rdlength is None else rdlength
    return encode_name(owner) + struct.pack(">HHiH", rtype, 1, ttl, length) + rdata


class Responder:
    """A UDP DNS server on 127.0.0.2:53 run by a thread. handler(name, qtype) returns
    (records, delay_seconds, rcode, answer_count[, truncated]) or None to stay silent;
    the answer count may differ from the records given; truncated sets the TC bit."""

    def __init__(self, handler):
        self.handler = handler
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.2", 53))
        self.sock.settimeout(0.1)
        self.asked = []
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.timers = []

    def start(self):
        self.thread.start()
        return self

    def _serve(self):
        while not self.stopping:
            try:
                data, peer = self.sock.recvfrom(1500)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) < 17:
                continue
            qid = struct.unpack(">H", data[:2])[0]
            p, labels = 12, []
            while p < len(data) and data[p] != 0:
                labels.append(data[p + 1:p + 1 + data[p]].decode(errors="replace"))
                p += data[p] + 1
            qtype = struct.unpack(">H", data[p + 1:p + 3])[0]
            name = ".".join(labels)
            self.asked.append((qtype, name))
            reply = self.handler(name, qtype)
            if reply is None:
                continue
            records, delay, rcode, count = reply[:4]
            flags = 0x8180 | rcode | (0x0200 if len(reply) > 4 and reply[4] else 0)
            message = struct.pack(">HHHHHH", qid, flags, 1,
                                  len(records) if count is None else count, 0, 0) + \
                _question(name, qtype) + b"".join(records)
            if delay > 0:
                timer = threading.Timer(delay, self._send, (message, peer))
                self.timers.append(timer)
                timer.start()
            else:
                self._send(message, peer)

    def _send(self, message, peer):
        try:
            self.sock.sendto(message, peer)
        except OSError:
            pass

    def close(self):
        self.stopping = True
        for timer in self.timers:
            timer.cancel()
        self.thread.join(timeout=WAIT_SECONDS)
        self.sock.close()


# Lua: dump(tag, result) writes one line "TAG rows=type/ip/port,... error=E srv=S".
LUA_DUMP = """
local function dump(tag, r)
  local rows = {}
  local k = 1
  while r.address[tostring(k)] do
    local a = r.address[tostring(k)]
    rows[#rows + 1] = a.type .. "/" .. a.ip .. "/" .. a.port
    k = k + 1
  end
  out(tag .. " rows=" .. table.concat(rows, ",") .. " error=" .. tostring(r.error) ..
      " srv=" .. tostring(r.hasSrvRecord))
end
"""

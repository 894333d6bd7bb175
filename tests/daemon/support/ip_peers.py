"""Peers of the IP transport's black-box tests: free loopback ports, a small PKI made
with the openssl command line, and bounded socket reads.

Everything stays on loopback (127.0.0.0/8 and ::1).
"""

import os
import select
import socket
import subprocess
import time

from dorvel_harness import LUA_OUT, WAIT_SECONDS

HERE = os.path.dirname(os.path.abspath(__file__))
# Shared with the IP benchmark: the stateless SIP responder script (instance "Sip:0")
# and sipp's OPTIONS scenario.
SIP_RESPONDER = os.path.join(HERE, "sip_responder.lua")
SIPP_OPTIONS = os.path.join(HERE, "sipp_options.xml")


def free_port(kind=socket.SOCK_STREAM):
    """A port that is free for TCP and UDP on 127.0.0.1 and ::1 right now."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            for family, host in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
                for k in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                    with socket.socket(family, k) as t:
                        if family == socket.AF_INET6:
                            t.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                        t.bind((host, port))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port")


def _openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                   timeout=60)


def make_ca(folder, name):
    """A CA certificate and key (EC P-256) as folder/name-ca.pem and folder/name-ca.key."""
    ca, key = os.path.join(folder, name + "-ca.pem"), os.path.join(folder, name + "-ca.key")
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", ca, "-days", "2", "-subj", "/CN=" + name + " CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    return ca, key


def make_leaf(folder, name, ca, ca_key, san="DNS:localhost,IP:127.0.0.1,IP:::1"):
    """A certificate for san signed by the CA: (certificate, key) paths."""
    cert, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
    csr = os.path.join(folder, name + ".csr")
    ext = os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth,clientAuth\n" % san)
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + name, cwd=folder)
    _openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
             "-out", cert, "-days", "2", "-extfile", ext, cwd=folder)
    return cert, key


class Pki:
    """Two CAs: "good" signs the daemon's and the good peer's certificates, "other"
    signs a certificate the daemon must not trust."""

    def __init__(self, folder):
        self.folder = folder
        self.ca, ca_key = make_ca(folder, "good")
        self.cert, self.key = make_leaf(folder, "daemon", self.ca, ca_key)
        self.peer_cert, self.peer_key = make_leaf(folder, "peer", self.ca, ca_key)
        other_ca, other_key = make_ca(folder, "other")
        self.other_ca = other_ca
        self.other_cert, self.other_key = make_leaf(folder, "stranger", other_ca, other_key)

    def env(self):
        return {"DORVEL_CA_FILE": self.ca, "DORVEL_CERT_FILE": self.cert,
                "DORVEL_KEY_FILE": self.key}


class SClient:
    """openssl s_client to a TLS server of the daemon; stdin stays open until close()."""

    def __init__(self, host, port, ca, *args):
        target = "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)
        self.proc = subprocess.Popen(
            ["openssl", "s_client", "-connect", target, "-brief", "-CAfile", ca,
             "-verify_return_error", "-servername", "localhost"] + list(args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def read_until(self, predicate):
        """What the server sent, read until predicate(bytes so far) holds; bounded."""
        deadline = time.monotonic() + WAIT_SECONDS
        data = b""
        while not predicate(data) and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                data += chunk
        if not predicate(data):
            raise AssertionError("s_client got %r" % data[-2000:])
        return data

    def wait(self):
        """Waits for the end of a client that fails by itself: (exit status, stderr)."""
        try:
            self.proc.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            pass
        err = self.close()
        return self.proc.returncode, err

    def close(self):
        """Ends the client; its standard error (the -brief summary) as text."""
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            _, err = self.proc.communicate(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        return err.decode(errors="replace")


def recv_until(sock, predicate, what="data"):
    """Reads from a stream socket until predicate(bytes so far) holds; bounded."""
    deadline = time.monotonic() + WAIT_SECONDS
    data = b""
    while time.monotonic() < deadline:
        if predicate(data):
            return data
        ready, _, _ = select.select([sock], [], [], 0.1)
        if ready:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    if predicate(data):
        return data
    raise AssertionError("timed out waiting for %s; got %r" % (what, data[-2000:]))


def wait_for(probe, what):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def read_text(path):
    with open(path) as f:
        return f.read()


def run_sipp(tmp, scenario, target, transport, calls, rate=50, limit=5, extra=()):
    """Runs a sipp client in tmp to the end: calls calls, rate new ones a second, at most
    limit at once. Returns (exit status, the tail of its output)."""
    run = subprocess.run(
        ["sipp", target, "-sf", scenario, "-t", transport, "-i", "127.0.0.1",
         "-p", str(free_port()), "-m", str(calls), "-r", str(rate), "-l", str(limit),
         "-timeout", "20", "-timeout_error", "-nostdin", "-trace_err",
         "-error_file", os.path.join(tmp, transport + ".err")] + list(extra),
        cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return run.returncode, run.stdout.decode(errors="replace")[-3000:]


def escape(data):
    """How the test scripts write received data: CR and LF visible."""
    return data.replace("\r", "\\r").replace("\n", "\\n")


BIG = 70000  # beyond the 64 KiB a message may have

# Framing cases, shared by the TCP and TLS tests: name, server ("sip", "line" or "sip6"),
# chunks sent in order, messages expected (as the daemon delivers them).
FRAMING_CASES = [
    ("body by Content-Length", "sip",
     [b"MESSAGE sip:a SIP/2.0\r\nContent-Length: 5\r\n\r\nabc\r\n"],
     ["MESSAGE sip:a SIP/2.0\r\nContent-Length: 5\r\n\r\nabc\r\n"]),
    ("no Content-Length ends at the empty line", "sip",
     [b"OPTIONS sip:a SIP/2.0\r\nVia: x\r\n\r\n"],
     ["OPTIONS sip:a SIP/2.0\r\nVia: x\r\n\r\n"]),
    ("blank lines and jaK between messages", "sip",
     [b"\r\n\r\njaK\r\nA\r\n\r\n\r\njaK\r\nB\r\ncontent-length:  0 \r\n\r\n"],
     ["A\r\n\r\n", "B\r\ncontent-length:  0 \r\n\r\n"]),
    ("LF alone is no line end", "sip",
     [b"A\nB\r\n\r\n"],
     ["A\nB\r\n\r\n"]),
    ("body is bytes, not lines, split anywhere", "sip",
     [b"M\r\nContent-Length: 6\r", b"\n\r\nab\r", b"\ncd", b"X\r\n\r\n"],
     ["M\r\nContent-Length: 6\r\n\r\nab\r\ncd", "X\r\n\r\n"]),
    ("header block too long is dropped", "sip",
     [b"BIG\r\n" + b"".join(b"H%05d: %s\r\n" % (i, b"v" * 100) for i in range(700)) +
      b"Content-Length: 3\r\n\r\nxyz", b"NEXT\r\n\r\n"],
     ["NEXT\r\n\r\n"]),
    ("line too long is dropped", "sip",
     [b"L" * BIG, b"tail\r\nHdr: 1\r\n\r\n", b"AFTER\r\n\r\n"],
     ["AFTER\r\n\r\n"]),
    ("body too long is skipped", "sip",
     [b"B\r\n" + b"X: " + b"x" * 2000 + b"\r\nContent-Length: 65000\r\n\r\n" + b"b" * 65000,
      b"OK\r\n\r\n"],
     ["OK\r\n\r\n"]),
    ("IPv6 server frames the same", "sip6",
     [b"V6\r\nContent-Length: 2\r\n\r\nhi"],
     ["V6\r\nContent-Length: 2\r\n\r\nhi"]),
    ("lines end with any run of CR and LF", "line",
     [b"a\r\n\r\nb\n", b"c\r", b"\nd\n"],
     ["a\r\n", "b\r\n", "c\r\n", "d\r\n"]),
    ("line too long is dropped in line framing", "line",
     [b"q" * BIG + b"\n", b"r" * BIG, b"\nok\n"],
     ["ok\r\n"]),
]


# A Lua helper for the scripts: esc(s) makes CR and LF visible as \r and \n.
LUA_ESC = 'local function esc(s) return (s:gsub("\\r", "\\\\r"):gsub("\\n", "\\\\n")) end\n'

# Rec writes "from|data" with CR and LF visible; "flood" answers with 4 MiB.
LUA_REC = LUA_OUT + LUA_ESC + """
function init(m) return 0 end
function run(m)
  out(m.from .. "|" .. esc(m.data))
  if m.data == "flood\\r\\n" then
    local block = string.rep("z", 65536)
    for i = 1, 64 do dv.msgTx{from="Rec:0", to=m.from, data=block} end
  end
  return 0
end
"""

def lua_ctl(sender):
    """The Ctl script: it takes "to|data|info" (info optional) and sends data from sender
    to `to`; CR and LF arrive written as escape() writes them."""
    return """
function init(m) return 0 end
function run(m)
  local to, data, info = m.data:match("^([^|]*)|([^|]*)|?(.*)$")
  if to then
    data = data:gsub("\\\\r", "\\r"):gsub("\\\\n", "\\n")
    dv.msgTx{from="%s", to=to, data=data, info=info}
  end
  return 0
end
""" % sender


def send_ctl(port, to, data, info=""):
    """Has the Ctl script on UDP port (LINE framing) send data to `to`."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(("%s|%s|%s" % (to, escape(data), info)).encode(), ("127.0.0.1", port))


def lines_from(d, key):
    """What Rec wrote for the messages from key, in order (data as escape() writes it)."""
    prefix = key + "|"
    return [l[len(prefix):] for l in d.out_lines() if l.startswith(prefix)]

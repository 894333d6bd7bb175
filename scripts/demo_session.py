#!/usr/bin/python3
"""Plays a session file into `Tarvik stdio 0 DEMO` and prints the exchange: "> " for what the
signalling side sends, "< " for what the engine answers, and the file's '#' lines, which explain
them ('##' lines are notes on the file, not printed). An empty line in the file prints what the engine has said so far (its greeting at the start)."""

import os
import select
import shutil
import subprocess
import sys
import tempfile


def read_lines(proc, buf, wait):
    """Collects the engine's lines until it has been quiet for `wait` seconds."""
    out = []
    fd = proc.stdout.fileno()
    while True:
        ready, _, _ = select.select([fd], [], [], wait)
        if not ready:
            break
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            out.append(line.decode(errors="replace"))
    return out, buf


USAGE = "usage: demo_session.py TARVIK SESSION  (e.g. build/Tarvik examples/session.jsonl)"


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(USAGE)
        print(__doc__)
        return 0
    if len(sys.argv) != 3:
        print(USAGE, file=sys.stderr)
        return 2
    engine, session = os.path.abspath(sys.argv[1]), sys.argv[2]
    for path, what in ((engine, "engine"), (session, "session file")):
        if not os.path.isfile(path):
            print(f"demo_session.py: no {what} at {path}", file=sys.stderr)
            return 2
    workdir = tempfile.mkdtemp(prefix="tarvik-demo-")  # channels write their ".rx"/".tx" files here
    proc = subprocess.Popen([engine, "stdio", "0", "DEMO"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, cwd=workdir)
    buf = b""

    def show_answers():
        nonlocal buf
        lines, buf = read_lines(proc, buf, 0.3)
        for line in lines:
            print("<", line)

    with open(session) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("##"):
                continue
            if line.startswith("#"):
                print(line)
            elif not line.strip():
                show_answers()
                print()
            else:
                print(">", line)
                proc.stdin.write(line.encode() + b"\n")
                proc.stdin.flush()
                show_answers()
                print()
    proc.stdin.close()
    status = proc.wait(10)
    print(f"# The engine ended with exit status {status}.")
    shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

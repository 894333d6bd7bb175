#!/usr/bin/python3
"""Plays a session file into `Tarvik stdio 0 DEMO` and prints the exchange: "> " for what the
signalling side sends, "< " for what the engine answers, and the file's '#' lines, which explain
them ('##' lines are notes on the file, not printed). An empty line in the file prints what the
engine has said so far (its greeting at the start). A line "@wait N TEXT" waits until N of the
engine's answers in all have held TEXT (a job's end, say), printing them as they come; it gives
up after 5 minutes.

The engine runs in a temporary folder, removed at the end; with --in DIR it runs in DIR, so that
a job finds its files there ("imagePath" ".") and what it writes stays."""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import time


WAIT_SECONDS = 300


class Engine:
    """The engine's standard output, read as lines."""

    def __init__(self, proc):
        self.proc = proc
        self.pending = b""
        self.ended = False
        self.seen = []  # every answer so far

    def read(self, quiet, first_only=False):
        """The lines that come until the engine has been quiet for `quiet` seconds or has ended;
        with first_only, only those of the first read that brings any."""
        out = []
        fd = self.proc.stdout.fileno()
        while not self.ended:
            ready, _, _ = select.select([fd], [], [], quiet)
            if not ready:
                break
            chunk = os.read(fd, 65536)
            if not chunk:
                self.ended = True
                break
            self.pending += chunk
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                out.append(line.decode(errors="replace"))
            if out and first_only:
                break
        self.seen += out
        return out


USAGE = "usage: demo_session.py [--in DIR] TARVIK SESSION  (e.g. build/Tarvik examples/session.jsonl)"


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(USAGE)
        print(__doc__)
        return 0
    args = sys.argv[1:]
    folder = None
    if len(args) == 4 and args[0] == "--in":
        folder = args[1]
        args = args[2:]
    if len(args) != 2:
        print(USAGE, file=sys.stderr)
        return 2
    engine, session = os.path.abspath(args[0]), args[1]
    for path, what in ((engine, "engine"), (session, "session file")):
        if not os.path.isfile(path):
            print(f"demo_session.py: no {what} at {path}", file=sys.stderr)
            return 2
    if folder is not None and not os.path.isdir(folder):
        print(f"demo_session.py: no folder at {folder}", file=sys.stderr)
        return 2
    # Channels write their ".rx"/".tx" files here, and jobs read and write theirs.
    workdir = folder if folder is not None else tempfile.mkdtemp(prefix="tarvik-demo-")
    proc = subprocess.Popen([engine, "stdio", "0", "DEMO"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, cwd=workdir)
    answers = Engine(proc)

    def show_answers():
        for line in answers.read(0.3):
            print("<", line)

    def wait_for(count, text):
        deadline = time.monotonic() + WAIT_SECONDS
        while sum(text in line for line in answers.seen) < count:
            if answers.ended or time.monotonic() > deadline:
                print(f"# Gave up waiting for {count} answers holding {text}.")
                return False
            for line in answers.read(1, first_only=True):
                print("<", line)
        return True

    with open(session) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("##"):
                continue
            if line.startswith("#"):
                print(line)
            elif line.startswith("@wait "):
                count, _, text = line[len("@wait "):].partition(" ")
                if not count.isdigit() or not text:
                    print(f"demo_session.py: a wait needs a count and a text: {line}", file=sys.stderr)
                    proc.kill()
                    proc.wait()
                    return 2
                wait_for(int(count), text)
                print()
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
    # The engine writes what it still holds (the channels' "102 channelClosed" among it) and ends.
    deadline = time.monotonic() + 30
    while not answers.ended and time.monotonic() < deadline:
        for line in answers.read(1, first_only=True):
            print("<", line)
    try:
        status = proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        status = proc.wait()
    print(f"# The engine ended with exit status {status}.")
    if folder is None:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

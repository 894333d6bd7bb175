#!/usr/bin/python3
"""Runs the fax demo with the programs of a build folder: makes the pages to send from
examples/test-page.pbm (BUILD/demo_pages), starts BUILD/Dorvel in examples/ (Init.lua, Fax.lua),
whose scripts start BUILD/Tarvik and have it send the fax to itself, prints what the scripts
print, and once they have written their result stops Dorvel (SIGINT) and checks that it ended
cleanly.

    scripts/demo_fax.py [--build DIR] [--out DIR] [--timeout SECONDS]

The output folder (default BUILD/demo) holds pages.bff (sent), received.bff and received.pdf,
result (what the scripts concluded), tarvik.log and dorvel.log; a run first removes what an
earlier run left there but the received files, which its receive job writes over as it would
over any files of those names. Exit status: 0 the fax went through; 1 it failed (the reason is
printed); 2 the demo could not run or Dorvel did not end cleanly."""

import argparse
import os
import re
import select
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
PAGES = 2
RUN_FILES = ("pages.bff", "result", "tarvik.log", "dorvel.log")
# Dorvel itself writes its command line to standard output at start; the demo shows the scripts'.
ARGV_ECHO = re.compile(r"^\S+ : argv\[\d+\]=")
STOP_SECONDS = 15  # Dorvel ends two seconds after SIGINT


def main():
    parser = argparse.ArgumentParser(prog=os.environ.get("DEMO_PROG"), description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--out", help="output folder (default BUILD/demo)")
    parser.add_argument("--timeout", type=int, default=180,
                        help="seconds the scripts give the fax (default 180)")
    # scripts/demo checks the options before it builds anything.
    parser.add_argument("--check-options", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.timeout <= 0:
        parser.error("--timeout must be a positive number of seconds")
    if args.check_options:
        return 0
    build = os.path.abspath(args.build)
    out = os.path.abspath(args.out or os.path.join(build, "demo"))

    for program in ("Tarvik", "Dorvel", "demo_pages"):
        if not os.access(os.path.join(build, program), os.X_OK):
            return broken(f"{build}/{program} is missing: build it first (scripts/demo does)")
    try:
        os.makedirs(out, exist_ok=True)
        for name in RUN_FILES:
            try:
                os.remove(os.path.join(out, name))
            except FileNotFoundError:
                pass
        if not os.access(out, os.W_OK | os.X_OK):
            raise PermissionError(13, "Permission denied")
    except OSError as e:
        return broken(f"cannot write the output folder {out}: {e.strerror}")

    made = subprocess.run([os.path.join(build, "demo_pages"), os.path.join(EXAMPLES, "test-page.pbm"),
                           os.path.join(out, "pages.bff"), str(PAGES)], capture_output=True, text=True)
    if made.returncode != 0:
        return broken("could not make the pages to send: " + made.stderr.strip())
    say(f"Made {PAGES} pages to send from examples/test-page.pbm: {out}/pages.bff")

    env = dict(os.environ, DEMO_TARVIK=os.path.join(build, "Tarvik"), DEMO_OUT=out,
               DEMO_TIMEOUT=str(args.timeout), DORVEL_LOG_STDERR="1")
    say(f"Starting Dorvel with the scripts of examples/ (its log: {out}/dorvel.log)")
    with open(os.path.join(out, "dorvel.log"), "wb") as log:
        dorvel = subprocess.Popen([os.path.join(build, "Dorvel")], cwd=EXAMPLES, env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
    result_path = os.path.join(out, "result")
    pending = b""
    deadline = time.monotonic() + args.timeout + 30
    problem = None

    def relay(wait):
        """Prints Dorvel's complete output lines, waiting at most `wait` seconds for some."""
        nonlocal pending
        ready, _, _ = select.select([dorvel.stdout], [], [], wait)
        if not ready:
            return True
        chunk = os.read(dorvel.stdout.fileno(), 65536)
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            text = line.decode(errors="replace")
            if not ARGV_ECHO.match(text):
                say(text)
        return bool(chunk)

    while not complete(result_path):
        if dorvel.poll() is not None:
            relay(0)
            problem = f"Dorvel ended (status {dorvel.returncode}) before its scripts had a result"
            break
        if time.monotonic() > deadline:
            problem = f"the scripts wrote no result within {args.timeout + 30} s"
            break
        relay(0.2)

    if dorvel.poll() is None:
        dorvel.send_signal(signal.SIGINT)
        stop_by = time.monotonic() + STOP_SECONDS
        while dorvel.poll() is None and time.monotonic() < stop_by:
            if not relay(0.2):
                time.sleep(0.05)
        if dorvel.poll() is None:
            dorvel.kill()
            dorvel.wait()
            problem = problem or f"Dorvel did not end within {STOP_SECONDS} s of SIGINT"
        elif dorvel.returncode != 0:
            problem = problem or f"Dorvel ended with status {dorvel.returncode} after SIGINT"
        else:
            say("Dorvel ended cleanly")
    relay(0)

    if problem:
        return broken(f"{problem}; see {out}/dorvel.log and {out}/tarvik.log")
    with open(result_path) as f:
        result = f.read().strip()
    say(f"Output folder: {out}")
    if result == "ok":
        say("  received.bff, received.pdf   the received pages (BFF, PDF/A-1b)")
        say("  pages.bff                    the pages sent")
        say("  tarvik.log, dorvel.log       the two programs' logs")
        timing_note(os.path.join(out, "tarvik.log"))
        return 0
    say(f"demo: the fax failed: {result.removeprefix('failed: ')}")
    return 1


def complete(path):
    """True once the scripts' result file holds a whole line."""
    try:
        with open(path) as f:
            return f.read().endswith("\n")
    except FileNotFoundError:
        return False


def timing_note(log_path):
    """A channel's closing line grades its packet timing; "bad" would read as a fault beside a
    fax that went through, so say what it means."""
    try:
        with open(log_path, errors="replace") as f:
            bad = [line for line in f if line.rstrip().endswith("/ bad timing")]
    except OSError:
        return
    if bad:
        say("Note: tarvik.log grades a channel's timing \"bad timing\": at least one 20 ms packet left 40 ms or")
        say("more late because the machine was busy. The fax went through, but on a real line such gaps can")
        say("cost a page: run the demo on a less loaded machine to see \"good timing\".")


def say(text):
    print(text, flush=True)


def broken(reason):
    print("demo: " + reason, file=sys.stderr, flush=True)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        # Ctrl-C reached Dorvel and Tarvik too (one process group): both end by themselves.
        print("demo: interrupted", file=sys.stderr)
        sys.exit(130)

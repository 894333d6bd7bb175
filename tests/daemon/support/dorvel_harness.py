"""Runs the built Dorvel in a temporary working directory full of Lua scripts.

Scripts write what they see through "echo>>" sinks into one file, whose path they reach
as the Lua text OUT (the harness replaces the word OUT, in quotes, by the quoted path).
The daemon's log is mirrored to standard error (DORVEL_LOG_STDERR=1), kept in a file.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

DORVEL_BIN = os.environ.get("DORVEL_BIN") or os.path.join(
    os.environ.get("BUILD_DIR", "build"), "Dorvel")

# Every wait is bounded; the budget is generous because sanitizer builds are slow.
WAIT_SECONDS = 20

# A line the daemon logs is written within its log's hold (50 ms) at the latest: lines that
# follow a write closely wait for the hold even when the daemon has nothing else to do. The
# wait before a read gives the daemon's timer that long again, for a slow (sanitizer) build
# on a loaded machine.
LOG_HOLD_SECONDS = 0.1


def sanitized():
    """True for a daemon built with AddressSanitizer, whose freed memory waits in quarantine:
    its resident size tells nothing about leaks."""
    try:
        with open(DORVEL_BIN, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


class Dorvel:
    def __init__(self, scripts, args=(), env=None, wrapper=()):
        self.tmp = tempfile.mkdtemp(prefix="dorvel-bb-")
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)
        self.out = os.path.join(self.tmp, "out.txt")
        self.log = os.path.join(self.tmp, "stderr.txt")
        self.stdout = os.path.join(self.tmp, "stdout.txt")
        for name, text in scripts.items():
            self.write_script(name, text)
        self.args = list(args)
        self.wrapper = list(wrapper)  # a command line that the daemon's runs inside
        self.env = dict(os.environ)
        self.env["DORVEL_LOG_STDERR"] = "1"
        self.env["DORVEL_SNMP_PIPE"] = os.path.join(self.tmp, "snmppipe")
        self.env["DORVEL_FILES_PREFIX"] = os.path.join(self.tmp, "dorvel2-")
        self.env.update(env or {})
        self.proc = None
        self.started_at = None

    def write_script(self, name, text, folder=None):
        path = os.path.join(folder or self.work, name)
        with open(path, "w") as f:
            f.write(text.replace('"OUT"', '"' + self.out + '"'))
        return path

    def start(self):
        self.started_at = time.monotonic()
        with open(self.stdout, "wb") as so, open(self.log, "wb") as se:
            self.proc = subprocess.Popen(self.wrapper + [DORVEL_BIN] + self.args, cwd=self.work,
                                         env=self.env, stdout=so, stderr=se,
                                         stdin=subprocess.DEVNULL)
        return self

    def read_log(self):
        """Everything the daemon logged before the call."""
        if self.proc is not None and self.proc.poll() is None:
            time.sleep(LOG_HOLD_SECONDS)
        return self._written_log()

    def _written_log(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def log_lines(self):
        return self.read_log().splitlines()

    def out_lines(self):
        try:
            with open(self.out) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def _wait(self, probe, what):
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if probe():
                return True
            if self.proc.poll() is not None and not probe():
                raise AssertionError("Dorvel ended (rc=%s) before %s\n%s" % (
                    self.proc.returncode, what, self._written_log()[-4000:]))
            time.sleep(0.02)
        raise AssertionError("timed out waiting for %s\n%s" % (what, self._written_log()[-4000:]))

    def wait_log(self, text):
        self._wait(lambda: text in self._written_log(), "log %r" % text)

    def wait_out(self, line):
        self._wait(lambda: line in self.out_lines(), "output line %r" % line)

    def wait_exit(self):
        try:
            return self.proc.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("Dorvel did not end\n" + self.read_log()[-4000:])

    def signal(self, signo):
        self.proc.send_signal(signo)

    def close(self):
        end_process(self.proc)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def stop_cleanly(self):
        """Stops the daemon with SIGINT and removes its folder. It must end with status 0
        and without a leak report (the sanitizer build checks for leaks)."""
        try:
            if self.proc is None:
                return
            self.signal(signal.SIGINT)
            rc = self.wait_exit()
            log = self.read_log()
        finally:
            self.close()
        assert rc == 0 and "LeakSanitizer" not in log, log[-3000:]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def end_process(proc):
    """Ends a child that still runs with SIGTERM (SIGKILL when it does not end in time)
    and reaps it; None or an ended child is left as it is."""
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class SharedDorvelTestCase(unittest.TestCase):
    """Tests that share one daemon, started in setUpClass with start_dorvel and stopped
    cleanly (Dorvel.stop_cleanly) after the last test, or when setUpClass fails.
    cls.tmp is a folder for the tests' own files, removed after the daemon."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dorvel-bb-files-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)

    @classmethod
    def start_dorvel(cls, scripts, ready, env=None):
        """Starts cls.d with scripts and env and waits for the output line ready."""
        cls.d = Dorvel(scripts, env=env)
        cls.addClassCleanup(cls.d.stop_cleanly)
        cls.d.start()
        cls.d.wait_out(ready)


# A Lua line that appends one text line to the output file.
LUA_OUT = 'local function out(s) dv.msgTx{from="t", to="echo>>:" .. "OUT", data=s .. "\\n"} end\n'

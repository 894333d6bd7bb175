#!/usr/bin/python3
"""Dorvel start-up, options, limits, signals and the first message to Init:0."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import DORVEL_BIN, LUA_OUT, Dorvel  # noqa: E402

USAGE = ("usage: {0}\n OPTIONS:\n   -d  --debug=level\n   -D  --dnsdebug=level\n"
         "   -h  --help print this message\n")

SIGPIPE_BIT = 1 << (signal.SIGPIPE - 1)


def ignored_signals(pid):
    """The mask of signals a running process ignores."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("SigIgn:"):
                return int(line.split(":", 1)[1], 16)
    raise AssertionError("no SigIgn line for pid %d" % pid)


INIT_RECORDER = LUA_OUT + """
local function show(m)
  local keys = {}
  for k in pairs(m) do keys[#keys + 1] = k end
  table.sort(keys)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = k .. "=" .. tostring(m[k]) end
  return table.concat(parts, ",")
end
function init(m)
  out("init " .. show(m))
  out("globals " .. tostring(isDorvel2) .. " " .. taskInitialName .. " " .. instanceNr)
  dv.debug("INIT-RAN")
  return 0
end
function run(m)
  out("run " .. show(m))
  dv.debug("RUN-RAN")
  return 0
end
"""


class Options(unittest.TestCase):
    def test_help_and_unknown_options_print_usage_and_exit_255(self):
        cases = [["-h"], ["-?"], ["--help"], ["-x", "extra"], ["-d", "3", "--bogus"]]
        for args in cases:
            with self.subTest(args=args):
                proc = subprocess.run([DORVEL_BIN] + args, capture_output=True, text=True,
                                      timeout=30, stdin=subprocess.DEVNULL)
                self.assertEqual(proc.returncode, 255)
                argv = [DORVEL_BIN] + args
                expected = USAGE.format(DORVEL_BIN) + "".join(
                    "%s : argv[%d]='%s'\n" % (DORVEL_BIN, i, a) for i, a in enumerate(argv))
                self.assertEqual(proc.stdout, expected)


class StartUp(unittest.TestCase):
    def test_init_files_and_limits(self):
        with Dorvel({"Init.lua": INIT_RECORDER}, args=["-f", "3"]) as d:
            prefix = d.env["DORVEL_FILES_PREFIX"]
            # An existing file is emptied; a symbolic link is left alone, its target untouched.
            with open(prefix + "00001", "w") as f:
                f.write("old contents")
            target = os.path.join(d.tmp, "precious")
            with open(target, "w") as f:
                f.write("keep")
            os.symlink(target, prefix + "00003")
            d.start()
            d.wait_log("event loop started")

            table = "data=init,delay=0,from=dorvel:0,info=,instance=1,to=Init:0"
            self.assertEqual(d.out_lines(), ["init " + table, "globals true Init:0 1",
                                             "run " + table])
            log = d.read_log()
            self.assertLess(log.index("INIT-RAN"), log.index("RUN-RAN"))
            self.assertLess(log.index("RUN-RAN"), log.index("event loop started"))

            with open("/proc/%d/limits" % d.proc.pid) as f:
                limits = [line for line in f if line.startswith("Max open files")]
            self.assertEqual(limits[0].split()[3], "4096")
            # Ignored from start-up (the launcher, not used here, catches it from its first use).
            self.assertTrue(ignored_signals(d.proc.pid) & SIGPIPE_BIT)

            for made in (prefix + "00001", prefix + "00002"):
                with self.subTest(made=made):
                    self.assertTrue(os.path.isfile(made) and not os.path.islink(made))
                    self.assertEqual(os.path.getsize(made), 0)
            self.assertTrue(os.path.islink(prefix + "00003"))
            with open(target) as f:
                self.assertEqual(f.read(), "keep")
            self.assertFalse(os.path.exists(prefix + "00004"))
            self.assertFalse(os.path.exists(prefix + "00000"))


EXITING = LUA_OUT + """
function init(m) return 0 end
function run(m)
  out("before")
  dv.exit()
  out("after")
  return 0
end
"""


class Exit(unittest.TestCase):
    def test_dv_exit_ends_at_once_without_shutdown(self):
        with Dorvel({"Init.lua": EXITING}) as d:
            d.start()
            self.assertEqual(d.wait_exit(), 0)
            self.assertEqual(d.out_lines(), ["before"])
            log = d.read_log()
            self.assertNotIn("event loop started", log)
            self.assertNotIn("stopping ...", log)


DELAYED = LUA_OUT + """
function init(m) return 0 end
function run(m)
  if m.data == "init" then
    dv.msgTx{from="timer", to="Init:0", data="late", delay=1000}
    dv.msgTx{from="timer", to="Init:0", data="too late", delay=4000}
  else
    out(m.data)
  end
  return 0
end
"""


class Signals(unittest.TestCase):
    def test_sigint_and_sighup_end_two_seconds_later(self):
        # Both daemons run side by side, so the two real waits overlap. The loop ends after
        # the 1 s message and before the 4 s one, which is dropped at shutdown.
        daemons = [(signal.SIGINT, Dorvel({"Init.lua": DELAYED})),
                   (signal.SIGHUP, Dorvel({"Init.lua": DELAYED}))]
        try:
            for _, d in daemons:
                d.start()
            for signo, d in daemons:
                d.wait_log("event loop started")
                if signo == signal.SIGINT:
                    # SIGUSR1 is only logged; the daemon goes on and still takes SIGINT.
                    d.signal(signal.SIGUSR1)
                    d.wait_log("Caught an SIGUSR signal")
                    self.assertIsNone(d.proc.poll())
                d.signal(signo)
            for signo, d in daemons:
                with self.subTest(signal=signo.name):
                    self.assertEqual(d.wait_exit(), 0)
                    self.assertEqual(d.out_lines(), ["late"])
                    log = d.read_log()
                    self.assertIn("Caught an interrupt signal; exiting cleanly in two seconds.", log)
                    self.assertLess(log.index("Caught an interrupt signal"),
                                    log.index("stopping ..."))
                    self.assertIn("stopped ...", log)
                    # The undelivered message is freed, not leaked (sanitizer builds report leaks).
                    self.assertNotIn("LeakSanitizer", log)
        finally:
            for _, d in daemons:
                d.close()


LATER_MISSING = LUA_OUT + """
function init(m) return 0 end
function run(m)
  if m.data == "init" then
    dv.msgTx{from="Init:0", to="Gone:0", data="hello"}
    dv.msgTx{from="timer", to="Init:0", data="still here", delay=10}
  else
    out(m.data)
  end
  return 0
end
"""


class InitLoading(unittest.TestCase):
    """Without a loadable Init.lua the daemon could never do anything: it says why on standard
    error and ends with status 1. A script that fails to load later is only logged."""

    def test_missing_or_broken_init_ends_with_the_reason(self):
        cases = [
            ("missing", {}, "cannot open"),
            ("syntax error", {"Init.lua": "function init(m) return 0\n"}, "'end' expected"),
            ("error at the top level", {"Init.lua": "error('no config here')\n"}, "no config here"),
        ]
        for name, scripts, reason in cases:
            with self.subTest(name), Dorvel(scripts, env={"DORVEL_LOG_STDERR": "0"}) as d:
                d.start()
                self.assertEqual(d.wait_exit(), 1)
                log = d.read_log()
                self.assertIn("dorvel: Init.lua could not be loaded, so there is nothing to run: ", log)
                self.assertIn(reason, log)
                self.assertNotIn("event loop started", log)
                self.assertNotIn("LeakSanitizer", log)

    def test_a_script_missing_after_start_up_is_only_logged(self):
        with Dorvel({"Init.lua": LATER_MISSING}) as d:
            d.start()
            d.wait_log("event loop started")
            d.wait_out("still here")
            self.assertEqual(d.out_lines(), ["still here"])
            self.assertIn("Gone.lua", d.read_log())
            self.assertIsNone(d.proc.poll())
            d.signal(signal.SIGINT)
            self.assertEqual(d.wait_exit(), 0)


def syslog_reachable():
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        probe.connect("/dev/log")
        return True
    except OSError:
        return False
    finally:
        probe.close()


class SyslogFallback(unittest.TestCase):
    """With nothing listening on /dev/log the log lines go to standard error, unasked."""

    def test_lines_reach_stderr_without_syslog(self):
        prefix = []
        if syslog_reachable():
            if os.geteuid() != 0 or not shutil.which("unshare"):
                self.skipTest("/dev/log is served here; hiding it needs root")
            # A private mount namespace in which /dev/log is no socket.
            prefix = ["unshare", "--mount", "--", "sh", "-c",
                      "mount --bind /dev/null /dev/log && exec \"$0\" \"$@\""]
        with Dorvel({"Init.lua": LUA_OUT + "function init(m) return 0 end\nfunction run(m) return 0 end\n"},
                    env={"DORVEL_LOG_STDERR": "0"}, wrapper=prefix) as d:
            d.start()
            d.wait_log("event loop started")
            self.assertIn("dorvel restart", d.read_log())
            d.signal(signal.SIGINT)
            self.assertEqual(d.wait_exit(), 0)
            self.assertIn("stopped ...", d.read_log())


if __name__ == "__main__":
    unittest.main(verbosity=2)

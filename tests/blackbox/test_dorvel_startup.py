#!/usr/bin/python3
"""Dorvel start-up, options, limits, signals and the first message to Init:0."""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "support"))
from dorvel_harness import DORVEL_BIN, LUA_OUT, Dorvel  # noqa: E402

USAGE = ("usage: {0}\n OPTIONS:\n   -d  --debug=level\n   -D  --dnsdebug=level\n"
         "   -h  --help print this message\n")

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
        with Dorvel({"Init.lua": INIT_RECORDER}, args=["-f", "2"]) as d:
            # A symbolic link at one of the -f names is left alone, its target untouched.
            target = os.path.join(d.tmp, "precious")
            with open(target, "w") as f:
                f.write("keep")
            os.symlink(target, d.env["DORVEL_FILES_PREFIX"] + "00001")
            d.start()
            d.wait_log("event loop started")

            table = "data=init,delay=0,from=dorvel:0,info=,instance=1,to=Init:0"
            self.assertEqual(d.out_lines(), ["init " + table, "globals true Init:0 1",
                                             "run " + table])
            log = d.read_log()
            self.assertLess(log.index("INIT-RAN"), log.index("event loop started"))

            with open("/proc/%d/limits" % d.proc.pid) as f:
                limits = [line for line in f if line.startswith("Max open files")]
            self.assertEqual(limits[0].split()[3], "4096")

            made = d.env["DORVEL_FILES_PREFIX"] + "00002"
            self.assertTrue(os.path.isfile(made))
            self.assertEqual(os.path.getsize(made), 0)
            self.assertTrue(os.path.islink(d.env["DORVEL_FILES_PREFIX"] + "00001"))
            with open(target) as f:
                self.assertEqual(f.read(), "keep")
            self.assertFalse(os.path.exists(d.env["DORVEL_FILES_PREFIX"] + "00003"))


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
  else
    out(m.data)
  end
  return 0
end
"""


class Signals(unittest.TestCase):
    def test_sigint_and_sighup_end_two_seconds_later(self):
        # Both daemons run side by side, so the two real waits overlap.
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
        finally:
            for _, d in daemons:
                d.close()


if __name__ == "__main__":
    unittest.main()

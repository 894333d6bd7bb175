#!/usr/bin/python3
"""docs/dorvel-scripts.md stays true: every `lua` example runs as the Init.lua of a real
Dorvel and prints what its "-- prints:" comments say, and every function that the script
modules register has its heading there (and no heading names one that is gone)."""

import os
import re
import signal
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon", "support"))
from dorvel_harness import Dorvel  # noqa: E402
from ip_peers import free_port, read_text  # noqa: E402

REFERENCE = os.path.join(HERE, "..", "..", "docs", "dorvel-scripts.md")

# The libraries of Lua itself; every other global table is a module of Dorvel's.
STANDARD = {"_G", "string", "table", "math", "io", "os", "coroutine", "debug", "package"}

LIST_MODULES = """
local standard = {%s}
function init(m) return 0 end
function run(m)
  for name, value in pairs(_G) do
    if type(value) == "table" and not standard[name] then
      print("module " .. name)
      for key, item in pairs(value) do
        if type(item) == "function" then print("function " .. name .. "." .. key) end
      end
    end
  end
  print("end")
  return 0
end
""" % ", ".join("[%r] = true" % name for name in sorted(STANDARD))


def examples(text):
    """(section heading, code, expected output lines) of every lua block."""
    found = []
    heading = ""
    for block in re.finditer(r"^(#+ [^\n]*)$|^```lua\n(.*?)^```$", text, re.M | re.S):
        if block.group(1):
            heading = block.group(1)
            continue
        code = block.group(2)
        expected = re.findall(r"--\s*prints:\s?(.*)$", code, re.M)
        found.append((heading, code, expected))
    return found


def matches(pattern, line):
    """Whether line is pattern, where "..." stands for any text."""
    return re.fullmatch(".*".join(re.escape(part) for part in pattern.split("...")), line) is not None


def stdout_lines(d):
    return read_text(d.stdout).splitlines() if os.path.exists(d.stdout) else []


def run_all(scripts):
    """Starts one Dorvel per Init.lua text at once and returns each one's output lines once
    it has printed `want` lines (a number) or the line `want` (a text), or its time is up;
    the daemons then stop cleanly."""
    daemons = []
    try:
        for code, want in scripts:
            d = Dorvel({"Init.lua": code}, args=["-d", "0"])
            d.env["PORT"] = str(free_port())
            # Relocated to files that do not exist, so that the examples print the same everywhere.
            d.env["DORVEL_VEXA_DEVICE"] = os.path.join(d.tmp, "no-vexa")
            d.env["DORVEL_CONFIG_LUA"] = os.path.join(d.tmp, "no-config.lua")
            daemons.append((d.start(), want))
        outputs = []
        for d, want in daemons:
            try:
                if isinstance(want, str):
                    d._wait(lambda: want in stdout_lines(d), "the line %r" % want)
                else:
                    d._wait(lambda: len(stdout_lines(d)) >= want, "%d output lines" % want)
            except AssertionError:
                pass  # compared below, with what it printed
            outputs.append(stdout_lines(d))
        return outputs
    finally:
        stop_all([d for d, _ in daemons])


def stop_all(daemons):
    """Stops the daemons with SIGINT all at once (each takes two seconds) and removes their
    folders; each must end with status 0 and without a leak report."""
    failures = []
    try:
        for d in daemons:
            d.signal(signal.SIGINT)
        for d in daemons:
            rc = d.wait_exit()
            log = d.read_log()
            if rc != 0 or "LeakSanitizer" in log:
                failures.append("status %s\n%s" % (rc, log[-3000:]))
    finally:
        for d in daemons:
            d.close()
    assert not failures, "\n".join(failures)


class ScriptReference(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = read_text(REFERENCE)
        cls.examples = examples(cls.text)
        # The listing may reach the file in more than one write: it is whole at its "end".
        listing, = run_all([(LIST_MODULES, "end")])
        cls.modules = {line.split()[1] for line in listing if line.startswith("module ")}
        cls.functions = {line.split()[1] for line in listing if line.startswith("function ")}
        cls.listing = listing

    def test_the_examples_print_what_they_say(self):
        self.assertTrue(self.examples)
        outputs = run_all([(code, len(expected)) for _, code, expected in self.examples])
        for (heading, code, expected), printed in zip(self.examples, outputs):
            with self.subTest(heading):
                self.assertTrue(expected, "an example without '-- prints:'")
                self.assertEqual(len(printed), len(expected), (printed, expected))
                for want, got in zip(expected, printed):
                    self.assertTrue(matches(want, got), "printed %r, expected %r" % (got, want))

    def test_every_function_has_its_heading(self):
        self.assertIn("dv.msgTx", self.functions, self.listing)
        documented = set(re.findall(r"^### (\w+\.\w+)\b", self.text, re.M))
        self.assertEqual(sorted(self.functions - documented), [], "registered without a heading")
        self.assertEqual(sorted(documented - self.functions), [], "a heading of no function")

    def test_every_module_has_an_example(self):
        for module in sorted(self.modules):
            with self.subTest(module):
                self.assertTrue(any(re.search(r"\b%s\b" % module, code) for _, code, _ in self.examples),
                                "no example uses " + module)


if __name__ == "__main__":
    unittest.main(verbosity=2)

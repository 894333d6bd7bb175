#!/usr/bin/env python3
"""Prints every test case that a CTest run skipped and why, read from the run's log
(BUILD/Testing/Temporary/LastTest.log): whole CTest tests that did not run, GoogleTest cases
that called GTEST_SKIP and python cases that unittest skipped. Usage: skipped_tests.py BUILD..."""

import os
import re
import sys

TEST_START = re.compile(r"^\d+/\d+ Test: (.+)$")
TEST_END = re.compile(r"^Test (Passed|Failed|Skipped|Not Run|Timeout)")
CTEST_SKIP = re.compile(r"^Test Skipped")
GTEST_RUN = re.compile(r"^\[ RUN      \] (\S+)")
GTEST_SKIPPED = re.compile(r": Skipped$")
GTEST_SKIP_END = re.compile(r"^\[  SKIPPED \] ")
PY_CASE = re.compile(r"^(\w+) \(([\w.]+)\)")
PY_SKIP = re.compile(r"skipped '(.*)'$")


def skips_in(log_path):
    """Yields (ctest test, case, reason) for every skip the log shows."""
    test = None
    gtest_case = None
    py_case = None
    reading_reason = None
    for line in open(log_path, errors="replace"):
        line = line.rstrip("\n")
        m = TEST_START.match(line)
        if m:
            test, gtest_case, py_case, reading_reason = m.group(1), None, None, None
            continue
        if test is None:
            continue
        if CTEST_SKIP.match(line):
            yield test, "", "the whole test skipped"
            continue
        if TEST_END.match(line):
            test = None
            continue
        if reading_reason is not None:
            if GTEST_SKIP_END.match(line) or not line.strip():
                yield test, gtest_case, " ".join(reading_reason) or "no reason given"
                reading_reason = None
            else:
                reading_reason.append(line.strip())
            continue
        m = GTEST_RUN.match(line)
        if m:
            gtest_case = m.group(1)
            continue
        if gtest_case is not None and GTEST_SKIPPED.search(line):
            reading_reason = []
            continue
        m = PY_CASE.match(line)
        if m:
            # "test_x (module.Class.test_x)" from python 3.11 on, "test_x (module.Class)" before.
            parts = m.group(2).split(".")
            if parts[-1] == m.group(1):
                parts.pop()
            py_case = "%s.%s" % (parts[-1], m.group(1))
        m = PY_SKIP.search(line)
        if m:
            yield test, py_case or "", m.group(1)


def main():
    builds = sys.argv[1:]
    if not builds or any(b.startswith("-") for b in builds):
        print("usage: skipped_tests.py BUILD...  (build folders whose CTest run to read)", file=sys.stderr)
        return 0 if builds and builds[0] in ("-h", "--help") else 2
    found = []
    for build in builds:
        log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
        # A folder with no CTest log would otherwise read as "nothing was skipped".
        if not os.path.exists(log):
            print("skipped_tests.py: %s has no CTest log (%s): run its tests first" % (build, log), file=sys.stderr)
            return 2
        found.extend(skips_in(log))
    if not found:
        print("No test was skipped.")
        return 0
    print("Skipped (%d):" % len(found))
    for test, case, reason in found:
        print("  %s%s: %s" % (test, " " + case if case and case != test else "", reason))


if __name__ == "__main__":
    sys.exit(main())

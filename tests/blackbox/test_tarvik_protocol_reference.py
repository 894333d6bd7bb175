#!/usr/bin/python3
"""Every example of docs/control-protocol.md, run against the engine: each "```session" block is
one run of `Tarvik stdio 0 P1` in a fresh folder; "> " lines are sent, "< " lines must be the
engine's answers (as JSON objects, members in order), "(exit status N)" its exit status. Some
values change from run to run and are checked by form: "sessionKey" (64 hex digits), the
"localPort" of RTP and T.38 channels (a port of the requested range), and a running job's
"startTime" (a UTC time) and "duration" (seconds).

The reference is also held against the sources it describes: every status or error text that a
layer's source names is in it, every runtime parameter key the engine reads is in its table (and
no key that none reads), and examples/Tarvik.ini is the example it shows, with documented keys
only."""

import json
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from tarvik_harness import TARVIK, Engine, keep_files  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
REFERENCE = os.path.join(SOURCE, "docs", "control-protocol.md")
INI_EXAMPLE = os.path.join(SOURCE, "examples", "Tarvik.ini")
START_TIME = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$"
EXIT_STATUS = re.compile(r"^\(exit status (\d+)\)$")


def sessions(text):
    """The example blocks: lists of (kind, payload) with kind '>', '<' or '='."""
    blocks, block = [], None
    for line in text.splitlines():
        if line.strip() == "```session":
            block = []
            continue
        if block is None:
            continue
        if line.strip() == "```":
            blocks.append(block)
            block = None
        elif line.startswith("> ") or line.startswith("< "):
            block.append((line[0], line[2:]))
        elif EXIT_STATUS.match(line):
            block.append(("=", int(EXIT_STATUS.match(line).group(1))))
        elif line.strip():
            raise ValueError("unreadable example line: %r" % line)
    return blocks


class ProtocolReference(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarvik-ref-")

    def tearDown(self):
        keep_files(self.dir)
        shutil.rmtree(self.dir, ignore_errors=True)

    def same_answer(self, documented, got, request):
        want = json.loads(documented)
        have = json.loads(got)
        self.assertEqual(list(want), list(have), "members of %s" % got)
        for key, value in want.items():
            if key == "sessionKey":
                self.assertRegex(have[key], r"^[0-9a-f]{64}$")
            elif key == "startTime" and value != "":
                self.assertRegex(have[key], START_TIME)
            elif key == "duration" and want.get("startTime", "") != "":
                self.assertIsInstance(have[key], int)
                self.assertTrue(0 <= have[key] <= 60, got)
            elif key == "localPort" and have.get("mediaDriver") in ("g.711-rtp", "t.38-udptl"):
                low, high = request.get("localPortLow", 1024), request.get("localPortHigh", 65535)
                self.assertTrue(low <= have[key] <= high, got)
            else:
                self.assertEqual(value, have[key], "member %r of %s" % (key, got))

    def run_session(self, block):
        engine = Engine(process_id="P1", cwd=self.dir, binary=TARVIK)
        try:
            steps = list(block)
            if not steps or steps[0][0] != "<":
                self.assertIn("100 idle", engine.read_line(10.0) or "")
            request = {}
            exited = False
            for kind, payload in steps:
                if kind == ">":
                    engine.send(payload)
                    try:
                        request = json.loads(payload)
                    except ValueError:
                        request = {}
                elif kind == "<":
                    got = engine.read_line(10.0)
                    self.assertIsNotNone(got, "no answer where the reference shows %s" % payload)
                    self.same_answer(payload, got, request)
                else:
                    self.assertEqual(engine.wait(10.0), payload)
                    exited = True
            if not exited:
                # Nothing but the closing of channels still open may follow.
                engine.proc.stdin.close()
                while (line := engine.read_line(5.0)) is not None:
                    self.assertIn('"102 channelClosed"', line)
        finally:
            engine.stop()

    def test_every_example_gives_the_documented_answers(self):
        with open(REFERENCE) as f:
            blocks = sessions(f.read())
        self.assertGreater(len(blocks), 0)
        for n, block in enumerate(blocks):
            with self.subTest(example=n + 1, first=block[0][1] if block else ""):
                self.run_session(block)



def source_files(*folders):
    for folder in folders:
        for name in sorted(os.listdir(os.path.join(SOURCE, folder))):
            if name.endswith((".cpp", ".h")):
                yield os.path.join(folder, name)


def ini_keys(text):
    """The keys of a runtime parameter file, read as the engine reads it."""
    keys = []
    for line in text.splitlines():
        if not line or line[0] in "#=" or "=" not in line:
            continue
        keys.append(line.split("=", 1)[0].replace(" ", "").replace("\t", ""))
    return keys


class ReferenceAgainstSources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(REFERENCE) as f:
            cls.reference = f.read()

    def test_every_status_a_layer_names_is_in_the_reference(self):
        # A layer's statuses and error texts begin with their three-digit code: a status sent
        # from a text of its own, outside the layer's list, shows up here.
        coded = re.compile(r'"(\d{3} [A-Za-z][^"\\]*)"')
        for path in source_files("layers", "t30"):
            with open(os.path.join(SOURCE, path)) as f:
                for text in coded.findall(f.read()):
                    with self.subTest(file=path, text=text):
                        self.assertIn('"%s"' % text, self.reference)

    def parameter_table(self):
        section = self.reference.split("## The runtime parameter file", 1)[1]
        return set(re.findall(r'^\| "([^"]+)" \|', section, re.M))

    def test_every_runtime_parameter_read_is_documented(self):
        read = set()
        for path in source_files("engine", "t30", "layers", "media", "modem", "faxdoc"):
            with open(os.path.join(SOURCE, path)) as f:
                text = f.read()
            read |= set(re.findall(r'tkGetRuntimeParam\("([^"]+)"\)', text))
            # Keys read through a table of integer parameters.
            read |= set(re.findall(r'\{"([^"]+)", &T30Instance::', text))
        self.assertGreater(len(read), 5)
        self.assertEqual(read, self.parameter_table())

    def test_the_example_file_is_the_documented_one(self):
        with open(INI_EXAMPLE) as f:
            example = f.read()
        shown = re.search(r"^```ini\n(.*?)^```$", self.reference, re.M | re.S)
        self.assertIsNotNone(shown)
        self.assertEqual(example, shown.group(1))
        keys = ini_keys(example)
        self.assertGreater(len(keys), 0)
        self.assertEqual(set(keys) - self.parameter_table(), set())

    def test_the_example_file_loads(self):
        # The engine reads the file when its control connection starts and logs its "parameter".
        directory = tempfile.mkdtemp(prefix="tarvik-ini-")
        try:
            engine = Engine(process_id="P1", cwd=directory, binary=TARVIK, env={"TARVIK_INI": INI_EXAMPLE})
            try:
                self.assertIn("100 idle", engine.read_line(10.0) or "")
                engine.send('{"command":"exit","exitCode":0}')
                self.assertEqual(engine.wait(10.0), 0)
                log = engine.stderr()
            finally:
                engine.stop()
            self.assertIn("Tarvik.ini: parameter=example Tarvik.ini", log)
        finally:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)

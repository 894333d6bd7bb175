#!/usr/bin/env python3
"""scripts/check-layering on small trees compiled by the real compiler: what a file reaches through other
headers counts, however the include is spelt, what the preprocessor leaves out does not, the first matching
rule applies, and the README's table must be the rules'."""
import json
import pathlib
import shlex
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent.parent / "scripts" / "check-layering"
TABLE = subprocess.run([sys.executable, str(SCRIPT), "--table"], capture_output=True, text=True, check=True).stdout
README = "# Tree\n\n## Layout\n\n" + TABLE + "\nMore.\n"

CONDITIONAL = ('#ifdef WITH_DISPATCH\n#include "engine/dispatch.h"\n#endif\n'
               '#if 0\n#include "engine/channel.h"\n#endif\n// #include "engine/timers.h"\n')

# (name, files of the tree, extra compiler flags per source, exit status, the faults reported: one text for each,
# which that fault's line holds). README.md is added unless given; files under build/ are the build folder's
# (generated); every .cpp is in compile_commands.json.
CASES = [
    ("a worker reaches its job, the log handle and the runtime through them",
     {"faxdoc/t4_rx.cpp": '#include "faxdoc/t4_rx.h"\n',
      "faxdoc/t4_rx.h": '#include <cstdint>\n#include "engine/tk_job.h"\n',
      "engine/tk_job.h": '#include "engine/tk_log.h"\n',
      "engine/tk_log.h": '#include "engine/tk_types.h"\n',
      "engine/tk_types.h": '#include "runtime/json.h"\n',
      "runtime/json.h": ""},
     {}, 0, []),
    ("a public header that hands on more of the engine",
     {"faxdoc/t4_rx.cpp": '// the worker\n#include "faxdoc/t4_rx.h"\n',
      "faxdoc/t4_rx.h": '#include "engine/tk_log.h"\n',
      "engine/tk_log.h": '#include "engine/tk_layer.h"\n',
      "engine/tk_layer.h": '#include "engine/descriptor.h"\n',
      "engine/descriptor.h": ""},
     {}, 1,
     ['faxdoc/t4_rx.cpp:2: reaches "engine/tk_layer.h" through faxdoc/t4_rx.h -> engine/tk_log.h;',
      'faxdoc/t4_rx.cpp:2: reaches "engine/descriptor.h" through faxdoc/t4_rx.h -> engine/tk_log.h -> '
      'engine/tk_layer.h;',
      'faxdoc/t4_rx.h:1: reaches "engine/tk_layer.h" through engine/tk_log.h;',
      'faxdoc/t4_rx.h:1: reaches "engine/descriptor.h" through engine/tk_log.h -> engine/tk_layer.h;']),
    ("fax documents reach the engine through a worker's header",
     {"faxdoc/bff.cpp": '#include "faxdoc/t434_workers.h"\n',
      "faxdoc/t434_workers.h": '#include "engine/tk_job.h"\n',
      "engine/tk_job.h": ""},
     {}, 1,
     ['faxdoc/bff.cpp:1: reaches "engine/tk_job.h" through faxdoc/t434_workers.h; faxdoc/ may include only '
      'faxdoc, runtime']),
    ("a header named without its folder is found beside the file",
     {"modem/hdlc.cpp": '#include "sigbuf.h"\n',
      "modem/sigbuf.h": '#include "engine/tk_types.h"\n',
      "engine/tk_types.h": ""},
     {}, 1, ['modem/hdlc.cpp:1: reaches "engine/tk_types.h" through modem/sigbuf.h;',
             'modem/sigbuf.h:1: reaches "engine/tk_types.h";']),
    ("the modem driver's rule comes before the signal processing's",
     {"modem/mdm_rx.cpp": '#include "media/g711_driver.h"\n#include "g711/g711.h"\n',
      "modem/tones.cpp": '#include "g711/g711.h"\n',
      "media/g711_driver.h": "",
      "g711/g711.h": ""},
     {}, 1, ['modem/tones.cpp:1: reaches "g711/g711.h"; modem/ may include only modem']),
    ("every spelling the compiler follows: <...>, a macro, a path up and out, an -include option",
     {"layers/sms.cpp": '#include <engine/dispatch.h>\n#define ENGINE_HEADER(name) <engine/name.h>\n'
                        '#include ENGINE_HEADER(channel)\n#include "../engine/timers.h"\n',
      "engine/dispatch.h": "", "engine/channel.h": "", "engine/timers.h": "", "engine/media_settings.h": ""},
     {"layers/sms.cpp": "-include engine/media_settings.h"}, 1,
     ['layers/sms.cpp:1: reaches "engine/dispatch.h"; layers/ may include only',
      'layers/sms.cpp:3: reaches "engine/channel.h";',
      'layers/sms.cpp:4: reaches "engine/timers.h";',
      'layers/sms.cpp: reaches "engine/media_settings.h";']),
    ("what the preprocessor leaves out is not reached, what the source's own flags let in is",
     {"layers/ivr.cpp": CONDITIONAL, "layers/voice.cpp": CONDITIONAL,
      "engine/dispatch.h": "", "engine/channel.h": "", "engine/timers.h": ""},
     {"layers/voice.cpp": "-DWITH_DISPATCH"}, 1, ['layers/voice.cpp:2: reaches "engine/dispatch.h";']),
    ("generated headers: one the build has not made yet is left out, one in the build folder is followed",
     {"t30/t434.cpp": '#include "T434-Message.h"\n#include "made.h"\n',
      "build/made.h": '#include "engine/dispatch.h"\n',
      "engine/dispatch.h": ""},
     {}, 1, ['t30/t434.cpp:2: reaches "engine/dispatch.h" through /']),
    ("a source the preprocessor refuses",
     {"layers/connect.cpp": '#error not today\n'},
     {}, 1, ["layers/connect.cpp: could not be preprocessed: "]),
    ("a build that compiles none of the checked folders",
     {"tests/runtime/list_test.cpp": ""},
     {}, 1, ["compile_commands.json names no source of the checked folders"]),
    ("a README whose table is not the rules'",
     {"runtime/list.cpp": "", "README.md": README.replace("| `daemon/` |", "| `daemon/*` |")},
     {}, 1, ["README.md: the layout section's table is not the rules"]),
    ("no README",
     {"runtime/list.cpp": "", "README.md": None},
     {}, 1, ["README.md: the layout section's table is not the rules"]),
]


def make_tree(root, files, flags):
    """Writes the files and build/compile_commands.json, as CMake writes it, for every .cpp; returns the build
    folder."""
    build = root / "build"
    build.mkdir()
    commands = []
    for relative, text in files.items():
        if text is None:
            continue
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        if relative.endswith(".cpp"):
            command = (f"c++ -I{shlex.quote(str(root))} -I{shlex.quote(str(build))} -std=c++20 {flags.get(relative, '')}"
                       f" -o {shlex.quote(relative)}.o -c {shlex.quote(str(path))}")
            commands.append({"directory": str(build), "command": command, "file": str(path)})
    (build / "compile_commands.json").write_text(json.dumps(commands))
    return build


def check(*arguments):
    return subprocess.run([sys.executable, str(SCRIPT), *arguments], capture_output=True, text=True, timeout=120)


class CheckLayering(unittest.TestCase):
    def test_cases(self):
        for name, files, flags, status, texts in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                root = pathlib.Path(root)
                build = make_tree(root, {"README.md": README, **files}, flags)
                run = check("-p", str(build), str(root))
                self.assertEqual(run.returncode, status, run.stderr)
                faults = [line for line in run.stderr.splitlines() if not line.startswith("layering: ")]
                for text in texts:
                    self.assertEqual(len([f for f in faults if text in f]), 1, (text, run.stderr))
                self.assertEqual(len(faults), len(texts), run.stderr)

    def test_wrong_calls(self):
        with tempfile.TemporaryDirectory() as empty:
            for arguments, text in [((), "usage: "), (("-p",), "usage: "), (("-p", empty), "no compile_commands.json")]:
                with self.subTest(arguments=arguments):
                    run = check(*arguments)
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertIn(text, run.stderr)


if __name__ == "__main__":
    unittest.main()
